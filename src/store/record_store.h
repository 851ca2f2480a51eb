// RecordStore: the authoritative slot table of one store's records.
//
// Every record lives in a numbered slot (a u32); the HNSW engine, the side indexes and the
// persisted snapshots all refer to records by slot. The table is append-only between
// compactions: writing an id always takes a fresh slot at the end, and deleting or replacing a
// record only adds its old slot to the tombstone set `deleted_`. `compact()` is the only
// operation that renumbers slots. The dirty set tracks the slots written, replaced or deleted
// since the persistence layer last took it, for incremental checkpoints.
//
// Thread safety: every method may be called concurrently from any thread. The id map is
// sharded (see id_map.h); `live_count_` and `dimensions_` are atomics. Locks nest only in this
// order, each one optional:
//     slots_mu_  ->  deleted_mu_  ->  an id-map shard  ->  dirty_mu_
// `is_live` takes `deleted_mu_` and then `slots_mu_` one after the other, never nested. A
// replacement (`fill`) tombstones the old slot and maps the id to the new one within one hold
// of `slots_mu_`, and `get` and `live_slot` look the id up under that lock, so they see the id
// either at its old slot or at its new one. Readers that take `get_slot` and `is_live` one
// after the other may run between the two steps and see the id unmapped, or mapped to its old,
// already deleted slot. Callers that need a consistent view across records serialise their
// writers (the store's write lock); the table's own invariants hold whatever the interleaving.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <roaring/roaring.hh>

#include "common/slot_remap.h"
#include "common/status.h"
#include "storage/checkpoint_records.h"
#include "store/id_map.h"

namespace tarndb {

//! One stored record. Handed out as copies; copying never recurses into the metadata's nesting
//! (json_deep_copy), so arbitrarily deep metadata copies safely on any thread.
struct Record {
  std::string id;
  std::vector<float> vector;
  //! Absent for records written without metadata (merge may copy such a record).
  std::optional<nlohmann::json> metadata;

  Record() = default;
  Record(std::string id, std::vector<float> vector, std::optional<nlohmann::json> metadata)
      : id(std::move(id)), vector(std::move(vector)), metadata(std::move(metadata)) {}
  Record(const Record& other);
  Record& operator=(const Record& other);
  Record(Record&&) noexcept = default;
  Record& operator=(Record&&) noexcept = default;

  static Record New(std::string id, std::vector<float> vector,
                    std::optional<nlohmann::json> metadata) {
    return Record(std::move(id), std::move(vector), std::move(metadata));
  }
};

// Final: calls made through a RecordStore (all but the checkpoint's) bind without the vtable.
class RecordStore final : public CheckpointRecords {
 public:
  //! An empty table. `dimensions` 0 means the first vector stored fixes it.
  explicit RecordStore(uint32_t dimensions);
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  //! Adopts a restored slot array and tombstone bitmap. The id map is rebuilt from the
  //! non-empty, non-deleted slots in slot order; when a snapshot holds the same id in several
  //! live slots, the last one wins and the earlier ones are tombstoned so that every live slot
  //! stays reachable through its id. The dirty set starts empty.
  static RecordStore from_snapshot(std::vector<std::optional<Record>> slots, Roaring deleted,
                                   uint32_t dimensions);

  //! Fails, changing nothing, when `set` would refuse a vector of `len` floats (another length
  //! than the table's dimension, or no slot number left). On a table without a dimension a
  //! non-empty vector fixes it here, as its write would. Lets a writer log a record only once
  //! the table is known to take it.
  Status admit(size_t len);

  //! Appends an empty slot and returns its number. Until `fill` puts a record there it is a
  //! tombstone that no id maps to, skipped by every reader; left empty, it goes at the next
  //! compaction. Lets a writer give the graph a node for the slot before the record appears.
  Result<uint32_t> reserve_slot();
  //! Puts the record of `id` into `slot`, reserved and still empty, as `set` does into its new
  //! slot (the id's previous slot becomes a tombstone). `vector` was admitted.
  void fill(uint32_t slot, std::string id, std::vector<float> vector,
            std::optional<nlohmann::json> metadata);

  //! Inserts or replaces the record of `id` in a fresh slot at the end and returns that slot.
  //! The id's previous slot becomes a tombstone. Fails, changing nothing, when the vector's
  //! length differs from the table's dimension. An empty vector stands for a record without a
  //! dense vector: it is stored as zeros of the table's dimension (once the table has one).
  Result<uint32_t> set(std::string id, std::vector<float> vector,
                       std::optional<nlohmann::json> metadata);
  //! Tombstones the live record of `id`: (true, slot) when it was deleted, (false, slot) when
  //! its slot was already deleted, (false, 0) when the id is unknown.
  std::pair<bool, uint32_t> remove(std::string_view id);

  //! Copy of the live record of `id`. During a replacement of `id` it is the old record or the
  //! new one, never absent.
  std::optional<Record> get(std::string_view id) const;
  //! The live slot of `id`, with the same guarantee as `get`.
  std::optional<uint32_t> live_slot(std::string_view id) const;
  //! The slot `id` maps to, without a liveness check.
  std::optional<uint32_t> get_slot(std::string_view id) const;
  //! Copy of the record in `slot` unless it is deleted, out of range or empty.
  std::optional<Record> get_by_slot(uint32_t slot) const;
  //! The id / vector in `slot` unless out of range or empty; tombstones are not consulted.
  std::optional<std::string> get_id(uint32_t slot) const;
  std::optional<std::vector<float>> get_vector(uint32_t slot) const;
  //! (id, metadata) of a live slot: what a search hit needs.
  std::optional<std::pair<std::string, std::optional<nlohmann::json>>> get_result_fields_by_slot(
      uint32_t slot) const;
  //! Below the table length, holding a record, and not a tombstone.
  bool is_live(uint32_t slot) const;
  //! Replaces the metadata of the record in `slot` (live or not) without moving it.
  Status update_metadata(uint32_t slot, nlohmann::json metadata);

  //! (slot, record) of every non-empty, non-deleted slot in slot order, as copies.
  std::vector<std::pair<uint32_t, Record>> iter_live() const;
  //! Calls `f(slot, const Record&)` for every non-empty, non-deleted slot in slot order, without
  //! copying, while holding the table's read lock and then its tombstone lock (read side). `f`
  //! must not call back into the table's writers.
  template <typename F>
  void for_each_live(F&& f) const {
    std::shared_lock slots_lock(slots_mu_);
    std::shared_lock deleted_lock(deleted_mu_);
    for (uint32_t slot = 0; slot < slots_.size(); ++slot) {
      if (slots_[slot] && !deleted_.contains(slot)) f(slot, *slots_[slot]);
    }
  }
  //! As for_each_live, restricted to the slots in `bitmap` (ascending): the cost follows the
  //! bitmap's cardinality, not the table's length.
  template <typename F>
  void for_each_live_in(const Roaring& bitmap, F&& f) const {
    std::shared_lock slots_lock(slots_mu_);
    std::shared_lock deleted_lock(deleted_mu_);
    const size_t n = slots_.size();
    for (uint32_t slot : bitmap) {
      if (slot >= n) break;
      if (slots_[slot] && !deleted_.contains(slot)) f(slot, *slots_[slot]);
    }
  }
  //! Slots of the live records, ascending.
  std::vector<uint32_t> live_slots() const;
  //! (slot, metadata) of every non-empty slot that has metadata, deleted ones included.
  std::vector<std::pair<uint32_t, nlohmann::json>> iter_metadata() const override;
  //! Ids of the live records in slot order.
  std::vector<std::string> live_ids() const;
  //! Sum over live records of 4 x vector length.
  size_t live_vector_bytes() const;
  //! A plain copy of the id map, for the snapshot writers.
  std::unordered_map<std::string, uint32_t> id_to_slot_ref() const override;

  //! Calls `f` with the vector in `slot` (nullptr when out of range or empty) while holding
  //! the table's read lock; the pointer is only valid inside `f`.
  template <typename F>
  decltype(auto) with_vector_by_slot(uint32_t slot, F&& f) const {
    std::shared_lock lock(slots_mu_);
    const std::vector<float>* v = nullptr;
    if (slot < slots_.size() && slots_[slot]) v = &slots_[slot]->vector;
    return std::forward<F>(f)(v);
  }
  //! Copies the vector in `slot` into `dst` when it is exactly `dst.size()` floats long.
  bool copy_vector(uint32_t slot, std::span<float> dst) const override;
  //! Calls `f` with the record in `slot` (nullptr when out of range or empty; tombstones are not
  //! consulted) while holding the table's read lock; the pointer is only valid inside `f`.
  template <typename F>
  decltype(auto) with_record_by_slot(uint32_t slot, F&& f) const {
    std::shared_lock lock(slots_mu_);
    const Record* r = nullptr;
    if (slot < slots_.size() && slots_[slot]) r = &*slots_[slot];
    return std::forward<F>(f)(r);
  }
  //! Calls `f` with (slot, vector) for each of `slots` that is in range and non-empty, in the
  //! given order, while holding the table's read lock; the spans are only valid inside `f`.
  template <typename F>
  decltype(auto) with_vectors_by_slots(std::span<const uint32_t> slots, F&& f) const {
    std::shared_lock lock(slots_mu_);
    std::vector<std::pair<uint32_t, std::span<const float>>> found;
    found.reserve(slots.size());
    for (uint32_t s : slots) {
      if (s < slots_.size() && slots_[s]) found.emplace_back(s, slots_[s]->vector);
    }
    return std::forward<F>(f)(std::span<const std::pair<uint32_t, std::span<const float>>>(found));
  }

  //! Number of live records.
  size_t len() const override { return live_count_.load(std::memory_order_acquire); }
  bool is_empty() const { return len() == 0; }
  //! Table length, tombstones and empty slots included.
  size_t slot_count() const override;
  //! Size of the tombstone set.
  size_t deleted_count() const;
  Roaring deleted_bitmap() const override;
  //! Removes the tombstoned slots from `bitmap` (without copying the tombstone set).
  void remove_deleted_from(Roaring& bitmap) const;
  uint32_t dimensions() const { return dimensions_.load(std::memory_order_acquire); }
  void set_dimensions(uint32_t d) { dimensions_.store(d, std::memory_order_release); }
  //! Fixes the dimension to `d` if it is still 0 (compare-and-swap) and returns the dimension in
  //! force afterwards: another value when a concurrent writer fixed it first. Records written
  //! while the table had no dimension (a sparse vector alone) hold an empty vector; fixing the
  //! dimension gives each of them zeros of the new length, so every record's vector always has
  //! the table's length once it has one.
  uint32_t fix_dimensions(uint32_t d);

  //! Returns the dirty set and leaves an empty one in its place.
  Roaring take_dirty_slots();
  //! Unions `bitmap` back into the dirty set (a checkpoint that took it failed).
  void restore_dirty_slots(const Roaring& bitmap);
  //! Copy of the dirty set.
  Roaring dirty_slots() const;

  //! Rewrites the table densely: live records keep their relative order, tombstones and empty
  //! slots disappear, the whole new table is dirty. Returns old slot -> new slot for every
  //! surviving record.
  SlotRemap compact();
  //! How many times `compact` has renumbered the slots. It changes inside the exclusive hold of
  //! the slot lock that renumbers, so a reader that resolves slots over several lock holds
  //! (a bitmap taken first, a graph search, the hits' records last) and reads the same count
  //! before and after has seen one numbering throughout.
  uint64_t renumberings() const { return renumberings_.load(std::memory_order_acquire); }

 private:
  struct SnapshotTag {};
  RecordStore(SnapshotTag, std::vector<std::optional<Record>> slots, Roaring deleted,
              uint32_t dimensions);

  // Adds `slot` to the tombstones unless it is one already; returns whether it was added.
  // Requires deleted_mu_ held for writing.
  bool tombstone_locked(uint32_t slot);
  // `live_slot` with slots_mu_ held (either way).
  std::optional<uint32_t> live_slot_locked(std::string_view id) const;
  void mark_dirty(uint32_t slot);

  mutable std::shared_mutex slots_mu_;
  std::vector<std::optional<Record>> slots_;  // guarded by slots_mu_
  mutable std::shared_mutex deleted_mu_;
  Roaring deleted_;  // guarded by deleted_mu_
  IdMap id_to_slot_;
  std::atomic<uint32_t> live_count_{0};
  //! See `renumberings`; written with slots_mu_ held exclusively.
  std::atomic<uint64_t> renumberings_{0};
  //! 0 until the first vector fixes it; set once by compare-and-swap from 0.
  std::atomic<uint32_t> dimensions_{0};
  mutable std::shared_mutex dirty_mu_;
  Roaring dirty_slots_;  // guarded by dirty_mu_
};

}  // namespace tarndb
