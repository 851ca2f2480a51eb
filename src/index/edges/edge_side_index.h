// EdgeSideIndex: a store's typed edges (edge_store.h) as one of its side indexes.
//
// Edges are keyed by id, not slot, so record writes, compaction and merges leave them as they
// are. A record delete removes its edges, but the store does that itself through `edges()`,
// because it also logs each removed edge. The log carries every edge change (each edge insert
// and delete, the edge removals of a record delete before the record's own delete), and log
// replay applies them here in log order; the container holds the whole store as of the last
// rewrite. Since edges live nowhere else, a store that has edges needs the container rewritten
// before its log may be emptied.
//
// Thread safety: as for every SideIndex (side_index.h); the store changes `edges()` under its
// side-index lock held exclusively and queries it under the lock held shared.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "index/edges/edge_store.h"
#include "index/side_index.h"

namespace tarndb {

class EdgeSideIndex final : public SideIndex {
 public:
  //! The edge store, or null until the first edge (or an open that finds edges) creates it.
  const EdgeStore* edges() const { return edges_ ? &*edges_ : nullptr; }
  //! Creates the empty edge store if there is none, and returns it.
  EdgeStore& enable();

  std::string_view name() const override { return "edge store"; }
  void follow_write(const SlotWrite&, const RecordSource&) override {}
  void forget(uint32_t, std::string_view) override {}
  Result<std::unique_ptr<Prepared>> prepare_compaction(const SlotRemap& remap,
                                                       const RecordSource& records) const override;
  void commit_compaction(std::unique_ptr<Prepared>) override {}
  Status load(std::optional<ByteBuffer> bytes) override;
  void follow_replayed_write(const SlotWrite&, const RecordSource&) override {}
  //! The log holds the deleted record's edge removals as entries of their own.
  void follow_replayed_delete(uint32_t, std::string_view) override {}
  Status finish_recovery(const RecordSource&, bool) override { return Status::OK(); }
  Result<std::optional<ByteBuffer>> encode() const override;
  bool needs_container_checkpoint() const override { return edges_.has_value(); }
  size_t memory_bytes() const override { return edges_ ? edges_->memory_bytes() : 0; }

 private:
  std::optional<EdgeStore> edges_;
};

}  // namespace tarndb
