// Building blocks of the store's query path that need only the record table: engine hits and
// their order, the exact distances, the exact scans (plain and filtered), rescoring at full
// precision, and turning hits into SearchResult records.
//
// Thread safety: free functions. They read the record table through its own locks (short read
// locks, or one read lock held for a whole scan) and may run on any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <roaring/roaring.hh>

#include "distance/distance.h"
#include "store/record_store.h"
#include "store/search_types.h"

namespace tarndb {

class MetadataFilter;

//! One hit before it becomes a SearchResult: a record slot and its distance (smaller is closer).
struct EngineHit {
  size_t slot = 0;
  float distance = 0.0f;

  bool operator==(const EngineHit&) const = default;
};

//! The order of hits: ascending distance, -0 before +0, NaN (of either sign) after +inf and
//! equal to itself.
bool distance_total_less(float a, float b);

//! Stable sort of `hits` by distance_total_less: equal distances keep their order.
void sort_hits(std::vector<EngineHit>& hits);

//! The exact distance of the query path between a query and a stored vector: L2 √(squared
//! distance), Cosine 1 − q·v ÷ (|v|·|q|) (NaN when either norm is 0), InnerProduct −q·v.
//! `query_norm_sq` is q·q, computed once per query. A vector is at distance exactly 0 from
//! itself under L2 and Cosine.
float exact_distance(Metric metric, std::span<const float> query, float query_norm_sq,
                     std::span<const float> v);

//! q·q, the squared Euclidean norm handed to exact_distance.
float query_norm_sq(std::span<const float> query);

//! Keeps the k best of `hits`, which are in scan (slot) order, sorted; equal distances keep
//! scan order. More than 4·k candidates go through a partial selection first instead of a full
//! sort.
void keep_k_best_in_scan_order(std::vector<EngineHit>& hits, size_t k);

//! Exact k nearest live records, closest first.
std::vector<EngineHit> brute_force_search(const RecordStore& records, std::span<const float> query,
                                          size_t k, Metric metric);

//! Exact k nearest live records whose metadata (`{}` when they have none) matches `filter`.
//! Closest first. (A filter the metadata index answers goes to brute_force_in_bitmap.)
std::vector<SearchResult> brute_force_filtered(const RecordStore& records,
                                               std::span<const float> query, size_t k,
                                               const MetadataFilter& filter, Metric metric);

//! Exact k nearest live records among the slots of `bitmap`, closest first (equal distances in
//! slot order, as brute_force_filtered). Reads only the bitmap's slots.
std::vector<EngineHit> brute_force_in_bitmap(const RecordStore& records,
                                             std::span<const float> query, size_t k,
                                             const Roaring& bitmap, Metric metric);

//! How a filtered search whose matching slots are known exactly (a metadata-index bitmap) is
//! answered; see choose_filtered_path.
struct FilteredPath {
  enum class Kind : uint8_t { ExactScan, Acorn, PostFilter };
  //! The first path tried. A graph path that comes back with fewer than min(k, matches) hits
  //! goes on to the next: post-filter -> ACORN-1 (when `acorn_after_post`) -> exact scan.
  Kind kind = Kind::ExactScan;
  //! The widened level-0 beam of ACORN-1.
  size_t acorn_ef = 0;
  //! The beam of the post-filter's unfiltered search (also its candidate count's floor).
  size_t post_ef = 0;
  //! After a short post-filter answer, ACORN-1 is tried before the exact scan (it is much
  //! cheaper than the scan).
  bool acorn_after_post = false;
  //! Fraction of the graph's nodes that match (matches / graph nodes, at most 1).
  float selectivity = 0.0f;
};

//! Candidates the post-filter fetches per wanted hit at selectivity 1 (K = k x this / s).
inline constexpr float kPostFilterOversample = 2.0f;

//! The path of a filtered search from the exact number of matching live records `matches`, the
//! graph's node count `graph_nodes` (tombstones included) over `segments` searched segments,
//! k and the caller's beam `ef` (>= k): the cheapest of the exact scan, ACORN-1 and the
//! post-filter by a cost model calibrated in query_helpers.cc (costs are counted in stored
//! vectors read, so the dimension cancels out). `skip_post`: the filter's post-filtered
//! searches came back short often (FilterBitmapCache::skip_post_filter), so the post-filter is
//! not tried: ACORN-1 answers when it is cheap enough against the exact scan, else the scan.
FilteredPath choose_filtered_path(size_t matches, size_t graph_nodes, size_t segments, size_t k,
                                  size_t ef, bool skip_post = false);

//! Recomputes every hit's distance from its full-precision vector (dropping slots that are
//! deleted or missing), sorts stably and keeps the first k. This is both the rescoring of
//! oversampled SQ8 candidates and the pass that makes every returned distance exact: the graph
//! ranks with distances that are fast but not exact (SQ8 codes, L2 decomposed into norms and a
//! dot product), so a vector would not be at distance 0 from itself.
std::vector<EngineHit> rescore_results(const RecordStore& records, std::span<const float> query,
                                       std::span<const EngineHit> hits, size_t k, Metric metric);

//! The hits, in order, as SearchResult records; slots that are deleted, out of range or empty
//! are skipped. A record without metadata yields DEFAULT_METADATA().
std::vector<SearchResult> slots_to_search_results(const RecordStore& records,
                                                  std::span<const EngineHit> hits);

}  // namespace tarndb
