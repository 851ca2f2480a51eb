// The neighbour-selection heuristic of graph construction, shared by one-at-a-time insertion
// (HNSWIndex) and the parallel builder, so that both build the same kind of graph.
//
// Besides the plain selection, a list can carry what the heuristic found over it (every entry's
// distance to the list's owner and whether the heuristic accepts it), so that adding one entry
// re-evaluates only what that entry changes instead of measuring the whole list again. Both give
// the same list.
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

// Whether the rejected candidates fill a list up to its capacity (see select_neighbors). Only for
// measuring the fill rule: the build option TARN_NEIGHBOR_FILL=OFF defines this to 0, and lists
// then keep only the accepted neighbours, as hnswlib's do, wherever they are selected or pruned
// (all of which goes through the three functions below). Back-links then take the plain rule
// only (HNSWIndex and ParallelBuilder turn the incremental selection off).
#ifndef TARN_NEIGHBOR_FILL
#define TARN_NEIGHBOR_FILL 1
#endif

namespace tarndb {

inline constexpr bool kNeighborFill = TARN_NEIGHBOR_FILL != 0;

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
//! the rejected candidates fill the list in their order, so the graph keeps its degree (unless
//! built without the fill, see kNeighborFill). With at most `m` candidates all are kept, in the
//! given order.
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
  if constexpr (kNeighborFill) {
    for (size_t i = 0; i < rejected.size() && result.size() < m; ++i) {
      result.push_back(rejected[i]);
    }
  }
  return result;
}

//! One entry of a neighbour list with the heuristic's verdict over that list: `distance` to the
//! list's owner, and whether the heuristic run over the list's entries (as candidates, in
//! ascending distance, whatever the list's length) accepts it.
struct SelectedNeighbor {
  uint32_t id;
  float distance;
  bool accepted;
};

//! What the incremental selection measures candidates with:
//!   Status load(uint32_t id)   the candidate `id` is the one being tested; an error ends the
//!                              selection with that error
//!   float to(uint32_t id)      distance from the tested candidate to the entry `id`
//! The distances must be those the plain selection's space would give for the same pair (the
//! tested candidate first), so that both select the same list.

//! The plain selection over `candidates` (ascending distance), recording every entry's verdict:
//! `out` receives the selected list, in select_neighbors' order, with the verdicts. Unlike
//! select_neighbors, candidates are measured even when at most `m` of them are given (their
//! verdicts are needed once the list overflows).
template <class Space>
Status select_neighbors_with_state(std::span<const NodeDistance> candidates, size_t m,
                                   Space& space, std::vector<SelectedNeighbor>& out) {
  out.clear();
  std::vector<uint32_t> accepted;
  accepted.reserve(m);
  std::vector<SelectedNeighbor> rejected;
  for (const auto& [c, dc] : candidates) {
    bool keep = accepted.size() < m;
    if (keep) {
      TARN_RETURN_IF_ERROR(space.load(c));
      for (uint32_t a : accepted) {
        if (space.to(a) < dc) {
          keep = false;
          break;
        }
      }
    }
    if (keep) accepted.push_back(c);
    if (candidates.size() <= m) {
      out.push_back({c, dc, keep});  // all kept, in the given order
    } else if (keep) {
      out.push_back({c, dc, true});
    } else {
      rejected.push_back({c, dc, false});
    }
  }
  if constexpr (kNeighborFill) {
    for (size_t i = 0; i < rejected.size() && out.size() < m; ++i) out.push_back(rejected[i]);
  }
  return Status::OK();
}

//! Adds `v`, at distance `dv` from the owner, to `list` (a list in its stored order with its
//! verdicts, not containing `v`), leaving in `list` exactly what select_neighbors would choose
//! from the list's ids followed by `v`, ordered by distance the same way, with the new verdicts.
//!
//! Entries closer to the owner than `v` keep their verdicts. `v` is tested against the accepted
//! entries before it; when it is rejected nothing else changes. When it is accepted, every later
//! entry that was accepted is tested against `v` (and against entries that became accepted
//! after it), and a rejected entry is tested again only once some accepted entry before it has
//! been dropped (its rejecting witness may be gone) or when it was past the first m accepted
//! and so never measured. `scratch` is working memory.
template <class Space>
Status add_selected_neighbor(std::vector<SelectedNeighbor>& list, uint32_t v, float dv, size_t m,
                             Space& space, std::vector<SelectedNeighbor>& scratch) {
  struct Ordered {
    SelectedNeighbor e;
    uint32_t order;  // position in the list followed by v
  };
  const size_t n = list.size() + 1;
  // The plain selection sorts (id, distance) pairs of the list followed by v; sorting the same
  // keys with the same comparison yields the same order, ties included.
  std::vector<Ordered> sorted;
  sorted.reserve(n);
  for (size_t i = 0; i < list.size(); ++i) sorted.push_back({list[i], static_cast<uint32_t>(i)});
  sorted.push_back({{v, dv, false}, static_cast<uint32_t>(list.size())});
  std::sort(sorted.begin(), sorted.end(), [](const Ordered& a, const Ordered& b) {
    return distance_less(a.e.distance, b.e.distance);
  });
  size_t pos = 0;
  while (sorted[pos].e.id != v) ++pos;

  std::vector<uint32_t> accepted;  // accepted ids in walking order
  accepted.reserve(m + 1);
  for (size_t i = 0; i < pos; ++i) {
    if (sorted[i].e.accepted) accepted.push_back(sorted[i].e.id);
  }
  size_t old_accepted = accepted.size();  // accepted before the current entry, as it was
  bool v_kept = accepted.size() < m;
  if (v_kept) {
    TARN_RETURN_IF_ERROR(space.load(v));
    for (uint32_t a : accepted) {
      if (space.to(a) < dv) {
        v_kept = false;
        break;
      }
    }
  }
  sorted[pos].e.accepted = v_kept;
  if (v_kept) {
    accepted.push_back(v);
    std::vector<uint32_t> newly;  // accepted now, rejected before (v included)
    newly.push_back(v);
    bool dropped = false;         // an entry accepted before is rejected now
    for (size_t i = pos + 1; i < n; ++i) {
      SelectedNeighbor& e = sorted[i].e;
      const bool was = e.accepted;
      const bool was_unmeasured = !was && old_accepted >= m;
      if (was) ++old_accepted;
      if (accepted.size() >= m) {
        if (was) dropped = true;
        e.accepted = false;
        continue;
      }
      // Which accepted entries might reject e: those it was never tested against.
      std::span<const uint32_t> against;
      if (was) {
        against = newly;
      } else if (was_unmeasured || dropped) {
        against = accepted;
      } else {
        continue;  // its rejecting entry is still accepted
      }
      TARN_RETURN_IF_ERROR(space.load(e.id));
      bool keep = true;
      for (uint32_t a : against) {
        if (space.to(a) < e.distance) {
          keep = false;
          break;
        }
      }
      e.accepted = keep;
      if (keep) {
        accepted.push_back(e.id);
        if (!was) newly.push_back(e.id);
      } else if (was) {
        dropped = true;
      }
    }
  }

  scratch.clear();
  if (n <= m) {
    scratch.resize(n);
    for (const Ordered& o : sorted) scratch[o.order] = o.e;  // all kept, in list order
  } else {
    for (const Ordered& o : sorted) {
      if (o.e.accepted) scratch.push_back(o.e);
    }
    if constexpr (kNeighborFill) {
      for (size_t i = 0; i < n && scratch.size() < m; ++i) {
        if (!sorted[i].e.accepted) scratch.push_back(sorted[i].e);
      }
    }
  }
  list.swap(scratch);
  return Status::OK();
}

}  // namespace tarndb
