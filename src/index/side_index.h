// SideIndex: what every index kept beside a store's record table does to stay in step with it.
// The store calls its side indexes only through this interface from the write path, compaction,
// flush and recovery; index-specific queries (a filter's bitmap, a text or sparse search) go to
// the concrete index.
//
// Adding a side index:
//   1. its folder, src/index/<name>/: the index itself and a class implementing SideIndex;
//   2. one registration: an entry in the kind list of src/store/side_indexes.cc saying how to
//      make it and which container field holds its bytes;
//   3. one binding file, python/<name>.cc, converting arguments for the store operations that
//      use it (an index that answers queries adds those operations to VectorStore and reaches
//      the index through SideIndexes::find);
//   4. its tests: C++ beside the index, Python for its binding.
// Writes, deletes, compaction, flush and reopening then reach it with no other change.
//
// Slots. Records live in numbered slots (record_store.h). Writing an id takes a fresh slot and
// tombstones the id's old one; deleting tombstones the slot; compaction renumbers the live
// records densely. An index keyed by slot moves or drops its entries on each of these calls; an
// index keyed by id may ignore the slot numbers.
//
// Thread safety: not internally synchronised. The store holds all its side indexes behind one
// reader-writer lock (store/side_indexes.h): const methods run under it held shared, possibly
// together with each other and with searches; non-const methods run under it held exclusively.
// Write-path calls come from record writers, which may run concurrently with each other but
// reach an index one at a time through that lock; `commit_compaction` comes from a compaction,
// which excludes all writers; the recovery calls come from the open, before the store is
// shared. An implementation may read the record table through the RecordSource it is handed
// (the table's locks come after the side-index lock in the store's lock order) but must not
// call back into the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/coding.h"
#include "common/slot_remap.h"
#include "common/status.h"

namespace tarndb {

//! One record as a side index reads it; the pointers are valid only during the call that
//! hands it out.
struct RecordView {
  uint32_t slot = 0;
  std::string_view id;
  //! Null when the record has no metadata.
  const nlohmann::json* metadata = nullptr;
};

//! The record table, read-only, as the store lends it to its side indexes.
class RecordSource {
 public:
  virtual ~RecordSource() = default;
  //! Calls `fn` with the record in `slot`, tombstoned or not, or with null when the slot is
  //! empty or beyond the table.
  virtual void read(uint32_t slot, const std::function<void(const RecordView*)>& fn) const = 0;
  //! Calls `fn` for every live record, in slot order.
  virtual void for_each_live(const std::function<void(const RecordView&)>& fn) const = 0;
  //! A live record has this id.
  virtual bool is_live_id(std::string_view id) const = 0;
};

//! A write of one record, as the write path, a merge and the log replay report it.
struct SlotWrite {
  //! The slot that now holds the record.
  uint32_t slot = 0;
  //! The slot the record's id held before: now a tombstone when it differs from `slot`; equal
  //! to `slot` when the record changed in place (a metadata update); absent for a new id.
  std::optional<uint32_t> previous;
};

class SideIndex {
 public:
  //! The remapped state a compaction prepares, swapped in by `commit_compaction`; each index
  //! derives its own.
  class Prepared {
   public:
    virtual ~Prepared() = default;
  };

  virtual ~SideIndex() = default;

  //! Names the index in messages and tests ("metadata index").
  virtual std::string_view name() const = 0;

  // ---- Record writes

  //! A record was written to `write.slot`: index it there, and move (or drop) the entries of
  //! `write.previous`, which the record no longer occupies unless it equals `write.slot`.
  virtual void follow_write(const SlotWrite& write, const RecordSource& records) = 0;
  //! The record `id` in `slot` was deleted.
  virtual void forget(uint32_t slot, std::string_view id) = 0;

  // ---- Compaction: prepared without touching the live state, then swapped in with the table.

  //! Builds the state this index has once the table is renumbered by `remap` (old slot -> new
  //! slot; absent slots are dropped). `records` is still in the old numbering. A failure
  //! abandons the compaction before anything changes.
  virtual Result<std::unique_ptr<Prepared>> prepare_compaction(
      const SlotRemap& remap, const RecordSource& records) const = 0;
  //! Replaces the live state with what `prepare_compaction` of this index returned. Cannot
  //! fail: the table has already been renumbered.
  virtual void commit_compaction(std::unique_ptr<Prepared> prepared) = 0;

  // ---- Recovery, in this order: load, the replayed writes and deletes, finish_recovery.

  //! Takes the bytes `encode` saved at the last container rewrite; none when the container
  //! holds none. An error fails the open.
  virtual Status load(std::optional<ByteBuffer> bytes) = 0;
  //! The log replay wrote a record (as `follow_write`) after the loaded bytes were saved.
  virtual void follow_replayed_write(const SlotWrite& write, const RecordSource& records) = 0;
  //! The log replay deleted the record `id` in `slot`.
  virtual void follow_replayed_delete(uint32_t slot, std::string_view id) = 0;
  //! Called once the table is complete. `bytes_current` is false when the records snapshot or
  //! the log changed the table after the loaded bytes were saved: what the bytes and the
  //! replay calls cannot tell, the index rebuilds from `records`. An error fails the open.
  virtual Status finish_recovery(const RecordSource& records, bool bytes_current) = 0;

  // ---- Persistence

  //! The bytes the next container rewrite stores in this index's field; none leaves the field
  //! absent.
  virtual Result<std::optional<ByteBuffer>> encode() const = 0;
  //! True when emptying the log without rewriting the container would lose state of this index
  //! that neither the records snapshot nor the log carries (entries keyed by slot that the
  //! records cannot rebuild, or state written only to the log). Such an index turns the
  //! vectors-only checkpoint into a full one.
  virtual bool needs_container_checkpoint() const = 0;
  //! Settings the next container rewrite stores in its configuration map beside the bytes
  //! (which file generation the bytes refer to, say); read back by the index's own open step.
  virtual std::vector<std::pair<std::string, uint64_t>> config_entries() const { return {}; }

  // ---- Files of its own (an index kept outside the container, such as the full-text index)

  //! True when the index keeps state in files of its own that changed since `sync_files` last
  //! made them durable.
  virtual bool has_unsynced_files() const { return false; }
  //! Makes those files durable and current. The store calls it on every flush and before any
  //! checkpoint empties the log, with the side-index lock held exclusively from this call until
  //! the log is emptied, so no change of the index falls between the two. An error fails the
  //! flush or checkpoint before the log changes.
  virtual Status sync_files() { return Status::OK(); }

  //! Approximate heap bytes held, for memory reports.
  virtual size_t memory_bytes() const = 0;
};

}  // namespace tarndb
