// Cache-locality reordering lives on HNSWIndex (`optimize_cache_locality`, index.h) and
// NodeStorage (`reorder_bfs`, `apply_reorder`, node_storage.h); this header only names the
// helper that turns an order list into its inverse.
//
// Thread safety: pure function.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarndb {

//! old_to_new[order[i]] = i for every position i.
std::vector<uint32_t> invert_order(std::span<const uint32_t> order);

}  // namespace tarndb
