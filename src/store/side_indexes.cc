/*
 * Keeps a store's side indexes in one list and passes each event on to them in list order. The
 * list is built once, in the constructor, from the built-in kinds followed by those added at run
 * time. The calls that `SideIndexes` makes under `mu_` take it exclusively to load, finish
 * recovery or sync files, and shared to prepare a compaction or answer a question. The `Writer`
 * methods and `encode` take no lock themselves, so their caller has to keep the indexes from
 * changing underneath them.
 */
#include "store/side_indexes.h"

#include <algorithm>
#include <utility>

#include "common/check.h"
#include "index/edges/edge_side_index.h"
#include "index/metadata_side_index.h"
#include "index/muvera/multi_vec_side_index.h"
#include "index/sparse/sparse_side_index.h"
#include "index/text/text_side_index.h"

namespace tarndb {
namespace {

// The registration list: the side indexes every store carries, in the order they are called.
// Adding a side index is one entry here.
std::vector<SideIndexKind> builtin_kinds() {
  // The metadata index has to stay first, because the `SideIndexes` constructor casts the front
  // entry to it. The order of the others is free.
  return {
      {"metadata index", [] { return std::make_unique<MetadataSideIndex>(); },
       &CheckpointOptions::metadata_index_bytes, &TarnSnapshot::metadata_index_bytes},
      {"edge store", [] { return std::make_unique<EdgeSideIndex>(); },
       &CheckpointOptions::edge_store_bytes, &TarnSnapshot::edge_store_bytes},
      {"sparse index", [] { return std::make_unique<SparseSideIndex>(); },
       &CheckpointOptions::sparse_index_bytes, &TarnSnapshot::sparse_index_bytes},
      // The offset table in the container, the tokens in a file of their own beside it.
      {"multi-vector tokens", [] { return std::make_unique<MultiVecSideIndex>(); },
       &CheckpointOptions::multivec_offsets, &TarnSnapshot::multivec_offsets},
      // Keeps its own directory beside the container, nothing in it.
      {"text index", [] { return std::make_unique<TextSideIndex>(); }},
  };
}

// A function-local static is built on first use, so a kind can be registered during static
// initialisation of another source file.
std::mutex& added_kinds_mu() {
  static std::mutex mu;
  return mu;
}

// Hands out a bare reference, so the caller must hold the mutex for as long as it uses the list.
std::vector<SideIndexKind>& added_kinds() {
  static std::vector<SideIndexKind> kinds;  // guarded by added_kinds_mu()
  return kinds;
}

}  // namespace

// Returns a copy, which lets callers run `make` without holding the mutex.
std::vector<SideIndexKind> registered_side_index_kinds() {
  std::vector<SideIndexKind> kinds = builtin_kinds();
  std::lock_guard lock(added_kinds_mu());
  kinds.insert(kinds.end(), added_kinds().begin(), added_kinds().end());
  return kinds;
}

bool side_index_restores(std::optional<ByteBuffer> TarnSnapshot::*field) {
  const std::vector<SideIndexKind> kinds = registered_side_index_kinds();
  return std::any_of(kinds.begin(), kinds.end(),
                     [&](const SideIndexKind& k) { return k.snapshot_field == field; });
}

// `name_` is copied before `kind` is moved into the list. Only a `SideIndexes` constructed while
// this object lives picks the kind up; one built earlier keeps its own entries.
ScopedSideIndexKind::ScopedSideIndexKind(SideIndexKind kind) : name_(kind.name) {
  std::lock_guard lock(added_kinds_mu());
  added_kinds().push_back(std::move(kind));
}

ScopedSideIndexKind::~ScopedSideIndexKind() {
  std::lock_guard lock(added_kinds_mu());
  // Erases by name, so kinds registered at the same time need distinct names: ending one scope
  // removes every added kind called the same.
  std::erase_if(added_kinds(), [&](const SideIndexKind& k) { return k.name == name_; });
}

// ---- RecordStoreSource

void RecordStoreSource::read(uint32_t slot,
                             const std::function<void(const RecordView*)>& fn) const {
  records_.with_record_by_slot(slot, [&](const Record* r) {
    if (r == nullptr) return fn(nullptr);
    // The view points into the record, so `fn` must not keep it after returning. Missing metadata
    // is passed as null, not as an empty object.
    const RecordView view{slot, r->id, r->metadata ? &*r->metadata : nullptr};
    fn(&view);
  });
}

void RecordStoreSource::for_each_live(const std::function<void(const RecordView&)>& fn) const {
  records_.for_each_live([&](uint32_t slot, const Record& r) {
    fn(RecordView{slot, r.id, r.metadata ? &*r.metadata : nullptr});
  });
}

bool RecordStoreSource::is_live_id(std::string_view id) const {
  return records_.live_slot(id).has_value();
}

// ---- SideIndexes

SideIndexes::SideIndexes() {
  for (SideIndexKind& kind : registered_side_index_kinds()) {
    // `make` has to run before `kind` is moved into the entry on the next line.
    std::unique_ptr<SideIndex> index = kind.make();
    entries_.push_back(Entry{std::move(kind), std::move(index)});
  }
  TARN_CHECK(!entries_.empty(), "no metadata index registered");
  // A borrowed pointer: the entry's `unique_ptr` owns the index, so the pointer holds even if
  // `entries_` moves its elements.
  metadata_ = dynamic_cast<MetadataSideIndex*>(entries_.front().index.get());
  TARN_CHECK(metadata_ != nullptr, "the first side index registered is not the metadata index");
}

SideIndexes::~SideIndexes() = default;

const MetadataIndex& SideIndexes::metadata() const { return metadata_->index(); }

void SideIndexes::Writer::follow_write(const SlotWrite& write, const RecordStore& records) {
  const RecordStoreSource source(records);
  for (Entry& e : indexes_.entries_) e.index->follow_write(write, source);
}

void SideIndexes::Writer::forget(uint32_t slot, std::string_view id) {
  for (Entry& e : indexes_.entries_) e.index->forget(slot, id);
}

void SideIndexes::Writer::follow_replayed_write(const SlotWrite& write,
                                                const RecordStore& records) {
  const RecordStoreSource source(records);
  for (Entry& e : indexes_.entries_) e.index->follow_replayed_write(write, source);
}

void SideIndexes::Writer::follow_replayed_delete(uint32_t slot, std::string_view id) {
  for (Entry& e : indexes_.entries_) e.index->follow_replayed_delete(slot, id);
}

// States are matched to indexes by position. Nothing here reports an error; the steps that can
// fail belong in `prepare_compaction`.
void SideIndexes::Writer::commit_compaction(PreparedCompaction prepared) {
  TARN_CHECK(prepared.size() == indexes_.entries_.size(), "compaction prepared for other indexes");
  for (size_t i = 0; i < prepared.size(); ++i) {
    indexes_.entries_[i].index->commit_compaction(std::move(prepared[i]));
  }
}

Result<SideIndexes::PreparedCompaction> SideIndexes::prepare_compaction(
    const SlotRemap& remap, const RecordStore& records) const {
  const RecordStoreSource source(records);
  std::shared_lock lock(mu_);
  PreparedCompaction prepared;
  prepared.reserve(entries_.size());
  for (const Entry& e : entries_) {
    // A failure returns at once and drops the states prepared so far, before any index has been
    // asked to commit.
    TARN_ASSIGN_OR_RETURN(std::unique_ptr<SideIndex::Prepared> state,
                          e.index->prepare_compaction(remap, source));
    prepared.push_back(std::move(state));
  }
  return prepared;
}

Status SideIndexes::load(TarnSnapshot& snapshot) {
  std::unique_lock lock(mu_);
  for (Entry& e : entries_) {
    std::optional<ByteBuffer> bytes;
    // Takes the buffer out of the snapshot to avoid a copy. The moved-from optional still reports
    // a value, so the field must not be read after this.
    if (e.kind.snapshot_field != nullptr) bytes = std::move(snapshot.*e.kind.snapshot_field);
    TARN_RETURN_IF_ERROR(e.index->load(std::move(bytes)));
  }
  return Status::OK();
}

Status SideIndexes::finish_recovery(const RecordStore& records, bool bytes_current) {
  const RecordStoreSource source(records);
  std::unique_lock lock(mu_);
  for (Entry& e : entries_) TARN_RETURN_IF_ERROR(e.index->finish_recovery(source, bytes_current));
  return Status::OK();
}

void SideIndexes::Encoded::fill(CheckpointOptions& options) const {
  // The options only get views of the buffers, so this `Encoded` must outlive their use.
  for (const auto& [field, bytes] : fields_) options.*field = ByteSpan(bytes);
}

Result<SideIndexes::Encoded> SideIndexes::encode() const {
  Encoded out;
  for (const Entry& e : entries_) {
    // Config entries are gathered before the field test, so an index that stores no bytes in the
    // container still contributes them.
    for (auto& entry : e.index->config_entries()) out.config_.push_back(std::move(entry));
    if (e.kind.checkpoint_field == nullptr) continue;
    TARN_ASSIGN_OR_RETURN(std::optional<ByteBuffer> bytes, e.index->encode());
    // An index that yields no bytes leaves its checkpoint option as it was.
    if (bytes) out.fields_.emplace_back(e.kind.checkpoint_field, std::move(*bytes));
  }
  return out;
}

// On success `hold` owns `mu_`, shared if there was nothing to sync and exclusive otherwise; on
// failure it owns neither.
Status SideIndexes::hold_for_checkpoint(CheckpointHold& hold) {
  hold.shared_ = std::shared_lock(mu_);
  const auto unsynced = [](const Entry& e) { return e.index->has_unsynced_files(); };
  if (std::none_of(entries_.begin(), entries_.end(), unsynced)) return Status::OK();
  // A shared lock can't be upgraded in place, and asking for the exclusive one while holding it
  // would deadlock. Another thread may get in between the two, so the loop below asks each index
  // again.
  hold.shared_.unlock();
  hold.exclusive_ = std::unique_lock(mu_);
  for (Entry& e : entries_) {
    if (!e.index->has_unsynced_files()) continue;
    const Status st = e.index->sync_files();
    if (!st.ok()) {
      hold.exclusive_.unlock();
      return st;
    }
  }
  return Status::OK();
}

bool SideIndexes::needs_container_checkpoint() const {
  std::shared_lock lock(mu_);
  return std::any_of(entries_.begin(), entries_.end(),
                     [](const Entry& e) { return e.index->needs_container_checkpoint(); });
}

size_t SideIndexes::memory_bytes() const {
  std::shared_lock lock(mu_);
  size_t bytes = 0;
  for (const Entry& e : entries_) bytes += e.index->memory_bytes();
  return bytes;
}

}  // namespace tarndb
