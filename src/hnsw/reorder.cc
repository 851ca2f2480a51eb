// Breadth-first renumbering of a graph so that nodes a search reaches early, and each node's
// neighbours, sit close together in memory.
#include "hnsw/reorder.h"

#include "hnsw/index.h"

namespace tarndb {

std::vector<uint32_t> invert_order(std::span<const uint32_t> order) {
  std::vector<uint32_t> old_to_new(order.size());
  for (size_t i = 0; i < order.size(); ++i) old_to_new[order[i]] = static_cast<uint32_t>(i);
  return old_to_new;
}

Result<std::vector<uint32_t>> HNSWIndex::optimize_cache_locality() {
  if (!entry_point_) return HNSWError::empty_index().status();
  if (storage_.empty()) return std::vector<uint32_t>{};
  kept_.clear();  // the kept verdicts name nodes by their old ids
  std::vector<uint32_t> order = storage_.reorder_bfs(*entry_point_);
  std::vector<uint32_t> old_to_new = invert_order(order);
  Status st = storage_.apply_reorder(order, old_to_new);
  if (!st.ok()) return HNSWError::storage(st.message()).status();
  entry_point_ = old_to_new[*entry_point_];
  return old_to_new;
}

}  // namespace tarndb
