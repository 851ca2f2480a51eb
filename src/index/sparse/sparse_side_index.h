// SparseSideIndex: a store's sparse vectors (sparse_index.h) as one of its side indexes.
//
// Entries are keyed by slot, so the index follows every slot move: a record written again
// takes its sparse vector to its new slot (the store then replaces it when the write carried a
// new one), a deleted record drops it, a compaction renumbers it. The log carries every
// acknowledged sparse vector in an entry of its own, written after the record's insert entry;
// replay moves the vectors with their records and applies those entries in log order. Slots
// that are not live records once the table is complete (bytes from a damaged file, or a record
// whose insert entry was skipped) are dropped. The container holds the whole index as of its
// last rewrite, and nothing else can rebuild it, so a store with a sparse index needs the
// container rewritten before its log may be emptied.
//
// Thread safety: as for every SideIndex (side_index.h); the store changes `index()` under its
// side-index lock held exclusively and searches it under the lock held shared.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "index/side_index.h"
#include "index/sparse/sparse_index.h"

namespace tarndb {

class SparseSideIndex final : public SideIndex {
 public:
  //! The sparse index, or null until it is enabled (or an open finds one).
  const SparseIndex* index() const { return index_ ? &*index_ : nullptr; }
  //! Creates the empty index if there is none, and returns it.
  SparseIndex& enable();

  std::string_view name() const override { return "sparse index"; }
  void follow_write(const SlotWrite& write, const RecordSource& records) override;
  void forget(uint32_t slot, std::string_view id) override;
  Result<std::unique_ptr<Prepared>> prepare_compaction(const SlotRemap& remap,
                                                       const RecordSource& records) const override;
  void commit_compaction(std::unique_ptr<Prepared> prepared) override;
  Status load(std::optional<ByteBuffer> bytes) override;
  void follow_replayed_write(const SlotWrite& write, const RecordSource& records) override;
  void follow_replayed_delete(uint32_t slot, std::string_view id) override;
  Status finish_recovery(const RecordSource& records, bool bytes_current) override;
  Result<std::optional<ByteBuffer>> encode() const override;
  bool needs_container_checkpoint() const override { return index_.has_value(); }
  size_t memory_bytes() const override { return index_ ? index_->memory_bytes() : 0; }

 private:
  std::optional<SparseIndex> index_;
};

}  // namespace tarndb
