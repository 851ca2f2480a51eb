/*
 * Keeps an edge store that exists only once enabled or loaded, and carries its absence through
 * load and encode as missing bytes.
 */
#include "index/edges/edge_side_index.h"

#include <utility>

namespace tarndb {

EdgeStore& EdgeSideIndex::enable() {
  if (!edges_) edges_.emplace();
  return *edges_;
}

Result<std::unique_ptr<SideIndex::Prepared>> EdgeSideIndex::prepare_compaction(
    const SlotRemap& /*remap*/, const RecordSource& /*records*/) const {
  // Renumbering slots changes nothing keyed by id; only a record's delete removes its edges.
  return std::make_unique<Prepared>();
}

Status EdgeSideIndex::load(std::optional<ByteBuffer> bytes) {
  // Dropped before decoding, so absent bytes or a failed decode leave no store, not the earlier
  // edges.
  edges_.reset();
  if (!bytes) return Status::OK();
  Result<EdgeStore> decoded = EdgeStore::from_bytes(*bytes);
  if (!decoded.ok()) {
    return Status::Error("Failed to deserialize EdgeStore: " + decoded.status().message());
  }
  edges_ = std::move(decoded).value();
  return Status::OK();
}

Result<std::optional<ByteBuffer>> EdgeSideIndex::encode() const {
  // An enabled store whose edges are all gone still encodes, as a count of zero.
  if (!edges_) return std::optional<ByteBuffer>();
  TARN_ASSIGN_OR_RETURN(ByteBuffer bytes, edges_->to_bytes());
  return std::optional<ByteBuffer>(std::move(bytes));
}

}  // namespace tarndb
