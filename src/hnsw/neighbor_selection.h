// The neighbour-selection heuristic of graph construction, shared by one-at-a-time insertion
// (HNSWIndex) and the parallel builder, so that both build the same kind of graph.
//
// Thread safety: pure functions; the space passed in is used by the calling thread only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/status.h"
#include "hnsw/search.h"

namespace tarndb {

//! Sorts ascending by distance, NaN last.
inline void sort_by_distance(std::vector<NodeDistance>& pairs) {
  std::sort(pairs.begin(), pairs.end(), [](const NodeDistance& a, const NodeDistance& b) {
    return distance_less(a.second, b.second);
  });
}

//! Chooses up to `m` neighbours for a node among `candidates`, given as (id, distance to the
//! node) in ascending distance. Walking the candidates in that order, one is accepted unless an
//! already accepted neighbour is closer to it than the node is (a NaN distance never rejects);
//! once `m` are accepted the rest are passed over unmeasured. While fewer than `m` are accepted,
//! the rejected candidates fill the list in their order, so the graph keeps its degree. With at
//! most `m` candidates all are kept, in the given order.
//!
//! `space` measures between candidates and keeps what it needs of the accepted ones:
//!   Status load(uint32_t id)          the candidate `id` is the one being tested; an error
//!                                     ends the selection with that error
//!   float to_accepted(size_t i, uint32_t id)
//!                                     distance from the tested candidate to the i-th accepted
//!                                     neighbour, whose id is `id`
//!   void accept()                     the tested candidate was accepted
template <class Space>
Result<std::vector<uint32_t>> select_neighbors(std::span<const NodeDistance> candidates,
                                               size_t m, Space& space) {
  std::vector<uint32_t> result;
  if (candidates.size() <= m) {
    result.reserve(candidates.size());
    for (const auto& [id, d] : candidates) result.push_back(id);
    return result;
  }
  result.reserve(m);
  std::vector<uint32_t> rejected;
  for (const auto& [c, dc] : candidates) {
    if (result.size() >= m) {
      rejected.push_back(c);
      continue;
    }
    TARN_RETURN_IF_ERROR(space.load(c));
    bool keep = true;
    for (size_t i = 0; i < result.size(); ++i) {
      if (space.to_accepted(i, result[i]) < dc) {
        keep = false;
        break;
      }
    }
    if (!keep) {
      rejected.push_back(c);
      continue;
    }
    result.push_back(c);
    space.accept();
  }
  for (size_t i = 0; i < rejected.size() && result.size() < m; ++i) result.push_back(rejected[i]);
  return result;
}

}  // namespace tarndb
