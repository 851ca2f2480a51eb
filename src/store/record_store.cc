#include "store/record_store.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "common/check.h"
#include "common/json_util.h"

namespace tarndb {

namespace {
std::string dimension_mismatch(uint32_t expected, size_t got) {
  return "Vector dimension mismatch: expected " + std::to_string(expected) + ", got " +
         std::to_string(got);
}
}  // namespace

Record::Record(const Record& other)
    : id(other.id),
      vector(other.vector),
      metadata(other.metadata ? std::optional<nlohmann::json>(json_deep_copy(*other.metadata))
                              : std::nullopt) {}

Record& Record::operator=(const Record& other) {
  if (this != &other) *this = Record(other);
  return *this;
}

RecordStore::RecordStore(uint32_t dimensions) : dimensions_(dimensions) {}

RecordStore::RecordStore(SnapshotTag, std::vector<std::optional<Record>> slots, Roaring deleted,
                         uint32_t dimensions)
    : slots_(std::move(slots)), deleted_(std::move(deleted)), dimensions_(dimensions) {
  TARN_CHECK(slots_.size() <= std::numeric_limits<uint32_t>::max(),
             "snapshot holds more slots than a u32 can number");
  uint32_t live = 0;
  for (uint32_t slot = 0; slot < slots_.size(); ++slot) {
    if (!slots_[slot] || deleted_.contains(slot)) continue;
    std::optional<uint32_t> prev = id_to_slot_.insert(slots_[slot]->id, slot);
    if (prev) {
      // The same id in two live slots: only the later one can be reached by id, so the
      // earlier one is retired rather than left live but unreachable.
      deleted_.add(*prev);
    } else {
      ++live;
    }
  }
  live_count_.store(live, std::memory_order_release);
}

RecordStore RecordStore::from_snapshot(std::vector<std::optional<Record>> slots, Roaring deleted,
                                       uint32_t dimensions) {
  return RecordStore(SnapshotTag{}, std::move(slots), std::move(deleted), dimensions);
}

bool RecordStore::tombstone_locked(uint32_t slot) {
  if (!deleted_.addChecked(slot)) return false;
  mark_dirty(slot);
  live_count_.fetch_sub(1, std::memory_order_acq_rel);
  return true;
}

void RecordStore::mark_dirty(uint32_t slot) {
  std::unique_lock lock(dirty_mu_);
  dirty_slots_.add(slot);
}

Status RecordStore::admit(size_t len) {
  // The first writer of a dimension-0 table fixes the dimension; a racing first writer with
  // another length loses the compare-and-swap and is rejected.
  const uint32_t dims = dimensions_.load(std::memory_order_acquire);
  if (len > std::numeric_limits<uint32_t>::max()) {
    return Status::Error(dimension_mismatch(dims, len));
  }
  const uint32_t n = static_cast<uint32_t>(len);
  if (n == 0) {
    // A record without a dense vector (a sparse vector alone): zeros of the table's dimension,
    // given by `set` or once the dimension is fixed.
  } else if (dims == 0) {
    const uint32_t fixed = fix_dimensions(n);
    if (fixed != n) return Status::Error(dimension_mismatch(fixed, len));
  } else if (dims != n) {
    return Status::Error(dimension_mismatch(dims, len));
  }
  std::shared_lock lock(slots_mu_);
  if (slots_.size() >= std::numeric_limits<uint32_t>::max()) {
    return Status::Error("Record table is full: no slot number left before compaction");
  }
  return Status::OK();
}

Result<uint32_t> RecordStore::set(std::string id, std::vector<float> vector,
                                  std::optional<nlohmann::json> metadata) {
  // The checks come before any change, so a rejected replacement leaves the old record live.
  TARN_RETURN_IF_ERROR(admit(vector.size()));
  TARN_ASSIGN_OR_RETURN(const uint32_t slot, reserve_slot());
  fill(slot, std::move(id), std::move(vector), std::move(metadata));
  return slot;
}

Result<uint32_t> RecordStore::reserve_slot() {
  std::unique_lock slots_lock(slots_mu_);
  if (slots_.size() >= std::numeric_limits<uint32_t>::max()) {
    return Status::Error("Record table is full: no slot number left before compaction");
  }
  const uint32_t slot = static_cast<uint32_t>(slots_.size());
  slots_.emplace_back(std::nullopt);
  // A tombstone until filled (but not counted as a live record that went), so that searches
  // that meet its node treat it as they treat deleted records.
  std::unique_lock lock(deleted_mu_);
  deleted_.add(slot);
  return slot;
}

void RecordStore::fill(uint32_t slot, std::string id, std::vector<float> vector,
                       std::optional<nlohmann::json> metadata) {
  // Both steps in one hold of the slot lock, so that a reader that looks the id up under it
  // (get, live_slot) finds the id at its old slot or at its new one, never in between.
  std::unique_lock slots_lock(slots_mu_);
  // 1. Tombstone the id's current slot.
  if (std::optional<uint32_t> old = id_to_slot_.get(id)) {
    std::unique_lock lock(deleted_mu_);
    tombstone_locked(*old);
  }

  // 2. Put the record in its slot and map the id to it.
  TARN_CHECK(slot < slots_.size() && !slots_[slot], "filling a slot that was not reserved");
  // An empty vector passed `admit` while the table had no dimension; a concurrent writer may
  // have fixed one since (and padded the records already here).
  if (const uint32_t now = dimensions_.load(std::memory_order_acquire); vector.size() != now) {
    TARN_CHECK(vector.empty(), "record vector of another length than the table's");
    vector.assign(now, 0.0f);
  }
  std::optional<uint32_t> prev = id_to_slot_.insert(id, slot);
  slots_[slot] = Record::New(std::move(id), std::move(vector), std::move(metadata));
  {
    std::unique_lock lock(deleted_mu_);
    deleted_.remove(slot);
  }
  live_count_.fetch_add(1, std::memory_order_acq_rel);
  mark_dirty(slot);
  if (prev) {
    // Normally `prev` is the slot tombstoned in step 1. A concurrent writer of the same id can
    // have mapped it to a slot of its own meanwhile; that slot is then live but no longer
    // reachable by id, so it is retired here to keep one live slot per id.
    std::unique_lock lock(deleted_mu_);
    tombstone_locked(*prev);
  }
}

uint32_t RecordStore::fix_dimensions(uint32_t d) {
  const uint32_t current = dimensions_.load(std::memory_order_acquire);
  if (current != 0 || d == 0) return current;
  // Under the slot lock, so that no reader sees the new dimension with an unpadded vector.
  std::unique_lock slots_lock(slots_mu_);
  uint32_t expected = 0;
  if (!dimensions_.compare_exchange_strong(expected, d, std::memory_order_acq_rel)) {
    return expected;
  }
  for (uint32_t slot = 0; slot < slots_.size(); ++slot) {
    if (slots_[slot] && slots_[slot]->vector.empty()) {
      slots_[slot]->vector.assign(d, 0.0f);
      mark_dirty(slot);
    }
  }
  return d;
}

std::pair<bool, uint32_t> RecordStore::remove(std::string_view id) {
  std::optional<uint32_t> slot = id_to_slot_.get(id);
  if (!slot) return {false, 0};
  std::unique_lock lock(deleted_mu_);
  if (!tombstone_locked(*slot)) return {false, *slot};
  // Only drop the mapping if a concurrent replacement has not moved the id meanwhile.
  id_to_slot_.remove_if_maps_to(id, *slot);
  return {true, *slot};
}

std::optional<Record> RecordStore::get(std::string_view id) const {
  std::shared_lock lock(slots_mu_);
  const std::optional<uint32_t> slot = live_slot_locked(id);
  if (!slot) return std::nullopt;
  return *slots_[*slot];
}

std::optional<uint32_t> RecordStore::live_slot(std::string_view id) const {
  std::shared_lock lock(slots_mu_);
  return live_slot_locked(id);
}

std::optional<uint32_t> RecordStore::live_slot_locked(std::string_view id) const {
  const std::optional<uint32_t> slot = id_to_slot_.get(id);
  if (!slot || *slot >= slots_.size() || !slots_[*slot]) return std::nullopt;
  std::shared_lock lock(deleted_mu_);
  if (deleted_.contains(*slot)) return std::nullopt;
  return slot;
}

std::optional<uint32_t> RecordStore::get_slot(std::string_view id) const {
  return id_to_slot_.get(id);
}

std::optional<Record> RecordStore::get_by_slot(uint32_t slot) const {
  if (!is_live(slot)) return std::nullopt;
  std::shared_lock lock(slots_mu_);
  if (slot >= slots_.size() || !slots_[slot]) return std::nullopt;
  return *slots_[slot];
}

std::optional<std::string> RecordStore::get_id(uint32_t slot) const {
  std::shared_lock lock(slots_mu_);
  if (slot >= slots_.size() || !slots_[slot]) return std::nullopt;
  return slots_[slot]->id;
}

std::optional<std::vector<float>> RecordStore::get_vector(uint32_t slot) const {
  std::shared_lock lock(slots_mu_);
  if (slot >= slots_.size() || !slots_[slot]) return std::nullopt;
  return slots_[slot]->vector;
}

std::optional<std::pair<std::string, std::optional<nlohmann::json>>>
RecordStore::get_result_fields_by_slot(uint32_t slot) const {
  if (!is_live(slot)) return std::nullopt;
  std::shared_lock lock(slots_mu_);
  if (slot >= slots_.size() || !slots_[slot]) return std::nullopt;
  const std::optional<nlohmann::json>& metadata = slots_[slot]->metadata;
  return std::make_pair(slots_[slot]->id,
                        metadata ? std::optional<nlohmann::json>(json_deep_copy(*metadata))
                                 : std::nullopt);
}

bool RecordStore::is_live(uint32_t slot) const {
  {
    std::shared_lock lock(deleted_mu_);
    if (deleted_.contains(slot)) return false;
  }
  std::shared_lock lock(slots_mu_);
  return slot < slots_.size() && slots_[slot].has_value();
}

Status RecordStore::update_metadata(uint32_t slot, nlohmann::json metadata) {
  std::unique_lock lock(slots_mu_);
  if (slot >= slots_.size() || !slots_[slot]) {
    return Status::Error("Slot " + std::to_string(slot) + " not found");
  }
  mark_dirty(slot);
  slots_[slot]->metadata = std::move(metadata);
  return Status::OK();
}

std::vector<std::pair<uint32_t, Record>> RecordStore::iter_live() const {
  std::vector<std::optional<Record>> table;
  {
    std::shared_lock lock(slots_mu_);
    table = slots_;
  }
  Roaring deleted = deleted_bitmap();
  std::vector<std::pair<uint32_t, Record>> out;
  out.reserve(table.size());
  for (uint32_t slot = 0; slot < table.size(); ++slot) {
    if (table[slot] && !deleted.contains(slot)) out.emplace_back(slot, std::move(*table[slot]));
  }
  return out;
}

std::vector<std::pair<uint32_t, nlohmann::json>> RecordStore::iter_metadata() const {
  std::shared_lock lock(slots_mu_);
  std::vector<std::pair<uint32_t, nlohmann::json>> out;
  for (uint32_t slot = 0; slot < slots_.size(); ++slot) {
    if (slots_[slot] && slots_[slot]->metadata) {
      out.emplace_back(slot, json_deep_copy(*slots_[slot]->metadata));
    }
  }
  return out;
}

std::vector<uint32_t> RecordStore::live_slots() const {
  std::vector<uint32_t> out;
  for_each_live([&](uint32_t slot, const Record&) { out.push_back(slot); });
  return out;
}

std::vector<std::string> RecordStore::live_ids() const {
  std::shared_lock slots_lock(slots_mu_);
  std::shared_lock deleted_lock(deleted_mu_);
  std::vector<std::string> out;
  out.reserve(slots_.size());
  for (uint32_t slot = 0; slot < slots_.size(); ++slot) {
    if (slots_[slot] && !deleted_.contains(slot)) out.push_back(slots_[slot]->id);
  }
  return out;
}

size_t RecordStore::live_vector_bytes() const {
  std::shared_lock slots_lock(slots_mu_);
  std::shared_lock deleted_lock(deleted_mu_);
  size_t bytes = 0;
  for (uint32_t slot = 0; slot < slots_.size(); ++slot) {
    if (slots_[slot] && !deleted_.contains(slot)) bytes += 4 * slots_[slot]->vector.size();
  }
  return bytes;
}

std::unordered_map<std::string, uint32_t> RecordStore::id_to_slot_ref() const {
  return id_to_slot_.to_map();
}

bool RecordStore::copy_vector(uint32_t slot, std::span<float> dst) const {
  return with_vector_by_slot(slot, [&](const std::vector<float>* v) {
    if (v == nullptr || v->size() != dst.size()) return false;
    std::copy(v->begin(), v->end(), dst.begin());
    return true;
  });
}

size_t RecordStore::slot_count() const {
  std::shared_lock lock(slots_mu_);
  return slots_.size();
}

size_t RecordStore::deleted_count() const {
  std::shared_lock lock(deleted_mu_);
  return static_cast<size_t>(deleted_.cardinality());
}

Roaring RecordStore::deleted_bitmap() const {
  std::shared_lock lock(deleted_mu_);
  return deleted_;
}

void RecordStore::remove_deleted_from(Roaring& bitmap) const {
  std::shared_lock lock(deleted_mu_);
  bitmap -= deleted_;
}

Roaring RecordStore::take_dirty_slots() {
  Roaring taken;
  std::unique_lock lock(dirty_mu_);
  taken.swap(dirty_slots_);
  return taken;
}

void RecordStore::restore_dirty_slots(const Roaring& bitmap) {
  std::unique_lock lock(dirty_mu_);
  dirty_slots_ |= bitmap;
}

Roaring RecordStore::dirty_slots() const {
  std::shared_lock lock(dirty_mu_);
  return dirty_slots_;
}

SlotRemap RecordStore::compact() {
  // Both table locks are held for writing throughout, so no writer can slip a record in
  // between reading the old table and installing the new one.
  std::unique_lock slots_lock(slots_mu_);
  std::unique_lock deleted_lock(deleted_mu_);
  std::vector<std::optional<Record>> table;
  table.reserve(slots_.size() - std::min<size_t>(slots_.size(), deleted_.cardinality()));
  SlotRemap remap;
  for (uint32_t slot = 0; slot < slots_.size(); ++slot) {
    if (!slots_[slot] || deleted_.contains(slot)) continue;
    const uint32_t fresh = static_cast<uint32_t>(table.size());
    remap.emplace(slot, fresh);
    table.push_back(std::move(slots_[slot]));
  }
  slots_ = std::move(table);
  renumberings_.fetch_add(1, std::memory_order_release);
  id_to_slot_.clear();
  for (uint32_t slot = 0; slot < slots_.size(); ++slot) id_to_slot_.insert(slots_[slot]->id, slot);
  deleted_ = Roaring();
  Roaring all;
  if (!slots_.empty()) all.addRange(0, slots_.size());
  std::unique_lock dirty_lock(dirty_mu_);
  dirty_slots_.swap(all);
  return remap;
}

}  // namespace tarndb
