// Graph search: the layer search shared by queries and insertion, greedy descent, and filtered
// search (ACORN-1 traversal or oversampled post-filtering). Every routine is a template over
// the distance kind (L2, Cosine, NegDot) and the filter type, so the inner loops carry neither
// a metric branch nor an indirect filter call for the concrete filters.
#include <roaring/roaring.hh>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "hnsw/index.h"

namespace tarndb {

SearchWorkset& local_workset() {
  thread_local SearchWorkset workset;
  return workset;
}

namespace {

constexpr uint32_t kNoFailure = std::numeric_limits<uint32_t>::max();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

inline void prefetch(const void* p) { __builtin_prefetch(p, 0, 3); }

// Cache lines of a vector prefetched ahead of scoring it (the whole vector up to 4 KiB).
// Measured on fashion-mnist (784 floats): the hardware prefetcher streams most of a vector once
// its first lines are requested, so this matters little; requesting all of it does no harm.
constexpr size_t kPrefetchLines = 64;

struct NoFilter {
  bool operator()(uint32_t) const { return true; }
};

// The query side of distance computation for one search (`DistanceContext`). Modes are decided
// once here; `compute` only tests per-search constants, which the branch predictor learns.
template <class Dist>
class DistanceContext {
 public:
  DistanceContext(const NodeStorage& storage, std::span<const float> query, bool full_precision,
                  float* scratch)
      : s_(storage), q_(query.data()), dims_(storage.dimensions()), scratch_(scratch) {
    query_norm_sq_ = dot_product(q_, q_, dims_);
    query_norm_ = std::sqrt(query_norm_sq_);
    if (!full_precision) {
      prep_ = storage.prepare_query(query);
      decompose_ = true;
    }
    sq8_ready_ = prep_.has_value() && storage.sq8_trained();
    const size_t vector_bytes = storage.is_sq8() ? dims_ : 4 * dims_;
    prefetch_bytes_ = std::min(vector_bytes, kPrefetchLines * 64);
    norms_ = storage.norms().data();
    norms_len_ = storage.norms().size();
    sums_len_ = storage.sq8_sums().size();
  }

  bool batched() const { return prep_.has_value(); }
  uint32_t failed_id() const { return failed_; }

  //! Brings the node's vector (up to kPrefetchLines cache lines) towards the cache ahead of
  //! `compute`.
  void prefetch_node(uint32_t id) const {
    const uint8_t* v = s_.record(id) + s_.vector_offset();
    for (size_t off = 0; off < prefetch_bytes_; off += 64) prefetch(v + off);
    if constexpr (std::is_same_v<Dist, L2>) {
      if (decompose_ && id < norms_len_) prefetch(norms_ + id);
    }
  }

  float compute(uint32_t id) {
    if (sq8_ready_ && id < norms_len_ && id < sums_len_) {
      return s_.sq8_params()->distance(*prep_, s_.codes(id), s_.sq8_sums()[id], norms_[id]);
    }
    if (s_.is_sq8()) {
      const float* v = s_.dequantized_view(id, scratch_);
      if (v == nullptr) {
        failed_ = id;
        return kNaN;
      }
      return exact(v);
    }
    const float* v = s_.vector_f32(id);
    if constexpr (std::is_same_v<Dist, L2>) {
      if (decompose_ && id < norms_len_) {
        return norms_[id] + query_norm_sq_ - 2.0f * dot_product(q_, v, dims_);
      }
    }
    return exact(v);
  }

  //! Scores ids together (SQ8 codes), then falls back per id where no SQ8 distance exists.
  void compute_batch(std::span<const uint32_t> ids, std::vector<float>& out) {
    out.resize(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) out[i] = compute(ids[i]);
  }

 private:
  float exact(const float* v) const {
    if constexpr (std::is_same_v<Dist, L2>) {
      return l2_distance_squared(q_, v, dims_);
    } else if constexpr (std::is_same_v<Dist, Cosine>) {
      return distance_for_comparison_precomputed(Metric::Cosine, q_, v, dims_, query_norm_);
    } else {
      return -dot_product(q_, v, dims_);
    }
  }

  const NodeStorage& s_;
  const float* q_;
  size_t dims_;
  float* scratch_;
  std::optional<QueryPrep> prep_;
  float query_norm_sq_ = 0.0f;
  float query_norm_ = 0.0f;
  bool decompose_ = false;
  bool sq8_ready_ = false;
  const float* norms_ = nullptr;
  size_t norms_len_ = 0;
  size_t sums_len_ = 0;
  uint32_t failed_ = kNoFailure;
  size_t prefetch_bytes_ = 64;
};

// ACORN-1 collection: up to `limit` unvisited filter-passing ids among the node's neighbours
// and, through each failing neighbour, its neighbours. Gathered ids are marked visited at once
// (equivalent to marking them when scored: nothing reads the marks in between), which also
// keeps an id from being gathered twice. Failing nodes are never marked.
template <class NodeFilterT>
void collect_matching_neighbors(const NodeStorage& s, uint32_t node, size_t level,
                                VisitedList& visited, const NodeFilterT& filter, size_t limit,
                                std::vector<uint32_t>& out) {
  const uint32_t len = static_cast<uint32_t>(s.len());
  NeighborList first = s.neighbors_at(node, level);
  if (level == 0) {
    // Every neighbour that fails the filter has its own list read next: start those reads
    // together instead of one miss at a time.
    for (uint32_t e : first.ids()) {
      if (e < len) {
        const uint8_t* r = s.record(e);
        prefetch(r);
        prefetch(r + 64);
      }
    }
  }
  for (uint32_t e : first.ids()) {
    if (e >= len || visited.is_visited_fast(e)) continue;
    if (filter(e)) {
      visited.mark_fast(e);
      out.push_back(e);
      if (out.size() >= limit) return;
      continue;
    }
    NeighborList second = s.neighbors_at(e, level);
    for (uint32_t x : second.ids()) {
      // The filter first: with a selective filter it rejects most ids with one lookup, before
      // their visited mark is read.
      if (x >= len || !filter(x) || visited.is_visited_fast(x)) continue;
      visited.mark_fast(x);
      out.push_back(x);
      if (out.size() >= limit) return;
    }
  }
}

// `search_layer_internal`: best-first search of one level from `entries`. Leaves the accepted
// set in ws.accepted. Returns the id of a node whose vector could not be produced, or
// kNoFailure.
template <class Dist, class NodeFilterT>
uint32_t search_layer_internal(const NodeStorage& s, DistanceContext<Dist>& ctx,
                               std::span<const uint32_t> entries, size_t ef, size_t level,
                               const NodeFilterT& filter, size_t acorn_m, SearchWorkset& ws) {
  constexpr bool kFiltered = !std::is_same_v<NodeFilterT, NoFilter>;
  const uint32_t len = static_cast<uint32_t>(s.len());
  VisitedList& visited = ws.visited;
  visited.next_generation();
  visited.reserve_ids(len);
  ws.frontier.clear();
  ws.accepted.clear();
  auto& gathered = ws.neighbors;

  auto push_both = [&](uint32_t id, float d) {
    ws.frontier.push({d, id});
    ws.accepted.push({d, id});
  };
  auto consider = [&](uint32_t id, float d) {
    if (ws.accepted.size() < ef || distance_less(d, ws.accepted.top().distance)) {
      push_both(id, d);
      if (ws.accepted.size() > ef) ws.accepted.pop();
    }
  };
  // Scores the gathered ids and admits them in order.
  auto score_gathered = [&]() {
    const size_t n = gathered.size();
    if (ctx.batched()) {
      ctx.compute_batch(gathered, ws.batch_distances);
      for (size_t i = 0; i < n; ++i) consider(gathered[i], ws.batch_distances[i]);
      return;
    }
    constexpr size_t kAhead = 4;
    for (size_t i = 0; i < n && i < kAhead; ++i) ctx.prefetch_node(gathered[i]);
    for (size_t i = 0; i < n; ++i) {
      if (i + kAhead < n) ctx.prefetch_node(gathered[i + kAhead]);
      consider(gathered[i], ctx.compute(gathered[i]));
    }
  };

  // Seeds: scored and pushed without the ef cap.
  for (uint32_t e : entries) {
    if (e >= len) continue;
    if constexpr (!kFiltered) {
      if (visited.is_visited_fast(e)) continue;
      visited.mark_fast(e);
      push_both(e, ctx.compute(e));
    } else {
      gathered.clear();
      if (filter(e)) {
        if (visited.is_visited_fast(e)) continue;
        visited.mark_fast(e);
        gathered.push_back(e);
      } else {
        collect_matching_neighbors(s, e, level, visited, filter, acorn_m, gathered);
      }
      for (uint32_t id : gathered) push_both(id, ctx.compute(id));
    }
  }
  if (ctx.failed_id() != kNoFailure) return ctx.failed_id();

  while (!ws.frontier.empty()) {
    const Candidate c = ws.frontier.pop();
    if (!ws.accepted.empty() && c.distance > ws.accepted.top().distance) break;
    gathered.clear();
    if constexpr (kFiltered) {
      collect_matching_neighbors(s, c.node_id, level, visited, filter, acorn_m, gathered);
    } else if (level == 0) {
      const auto nb = s.neighbors_unchecked(c.node_id);
      const size_t n = nb.size();
      for (size_t j = 0; j < n && j < 4; ++j) {
        if (nb[j] < len) prefetch(visited.mark_address(nb[j]));
      }
      for (size_t j = 0; j < n; ++j) {
        if (j + 4 < n && nb[j + 4] < len) prefetch(visited.mark_address(nb[j + 4]));
        const uint32_t id = nb[j];
        if (id >= len || visited.is_visited_fast(id)) continue;
        visited.mark_fast(id);
        gathered.push_back(id);
      }
    } else {
      NeighborList nb = s.neighbors_at_level_cow(c.node_id, level);
      for (uint32_t id : nb.ids()) {
        if (id >= len || visited.is_visited_fast(id)) continue;
        visited.mark_fast(id);
        gathered.push_back(id);
      }
    }
    score_gathered();
    if (ctx.failed_id() != kNoFailure) return ctx.failed_id();
  }
  return kNoFailure;
}

// `finalize`: the `limit` smallest accepted candidates, ascending, into `out`.
void finalize(SearchWorkset& ws, size_t limit, std::vector<NodeDistance>& out) {
  auto& f = ws.finalized;
  f.assign(ws.accepted.items().begin(), ws.accepted.items().end());
  ws.accepted.clear();
  if (limit > 0 && limit <= f.size() / 4) {  // (written so a huge k cannot overflow)
    std::nth_element(f.begin(), f.begin() + static_cast<ptrdiff_t>(limit), f.end(),
                     candidate_less);
    f.resize(limit);
  }
  std::sort(f.begin(), f.end(), candidate_less);
  if (f.size() > limit) f.resize(limit);
  out.clear();
  out.reserve(f.size());
  for (const Candidate& c : f) out.emplace_back(c.node_id, c.distance);
}

template <class Dist, class NodeFilterT>
Result<std::vector<NodeDistance>> layer_search_public(const NodeStorage& s,
                                                      std::span<const float> query,
                                                      std::span<const uint32_t> entries, size_t ef,
                                                      size_t level, size_t limit,
                                                      bool full_precision,
                                                      const NodeFilterT& filter, size_t acorn_m) {
  SearchWorkset& ws = local_workset();
  ws.decode_scratch.resize(s.dimensions());
  DistanceContext<Dist> ctx(s, query, full_precision, ws.decode_scratch.data());
  uint32_t failed = search_layer_internal<Dist>(s, ctx, entries, ef, level, filter, acorn_m, ws);
  if (failed != kNoFailure) return HNSWError::vector_not_found(failed).status();
  std::vector<NodeDistance> out;
  finalize(ws, limit, out);
  return out;
}

// Greedy descent from the entry point down to level 1 (ef 1), then the level-0 search.
// `filter` is NoFilter for the plain search. Results are node ids with internal distances.
template <class Dist, class NodeFilterT>
Result<std::vector<NodeDistance>> search_nodes(const NodeStorage& s, uint32_t entry_point,
                                               std::span<const float> query, size_t ef0,
                                               size_t limit, const NodeFilterT& filter,
                                               size_t acorn_m) {
  SearchWorkset& ws = local_workset();
  ws.decode_scratch.resize(s.dimensions());
  DistanceContext<Dist> ctx(s, query, /*full_precision=*/false, ws.decode_scratch.data());
  std::vector<NodeDistance> found;
  uint32_t entries[1] = {entry_point};
  for (size_t lc = s.level(entry_point); lc >= 1; --lc) {
    uint32_t failed = search_layer_internal<Dist>(s, ctx, entries, 1, lc, filter, acorn_m, ws);
    if (failed != kNoFailure) return HNSWError::vector_not_found(failed).status();
    finalize(ws, 1, found);
    // A level that yields nothing (possible only when filtering) keeps the previous entry.
    if (!found.empty()) entries[0] = found.front().first;
  }
  uint32_t failed = search_layer_internal<Dist>(s, ctx, entries, ef0, 0, filter, acorn_m, ws);
  if (failed != kNoFailure) return HNSWError::vector_not_found(failed).status();
  finalize(ws, limit, found);
  return found;
}

// Branch-free, so it vectorises: a value is not finite exactly when its exponent bits are all
// ones.
bool all_finite(std::span<const float> v) {
  uint32_t bad = 0;
  for (float x : v) {
    uint32_t bits;
    std::memcpy(&bits, &x, 4);
    bad |= static_cast<uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
  }
  return bad == 0;
}

std::vector<EngineSearchResult> to_results(const NodeStorage& s, Metric metric,
                                     std::span<const NodeDistance> found, size_t k) {
  std::vector<EngineSearchResult> out;
  out.reserve(std::min(found.size(), k));
  for (const auto& [node, d] : found) {
    if (out.size() >= k) break;
    out.push_back({s.stored_id_fast(node), reported_distance(metric, d)});
  }
  return out;
}

}  // namespace

// ---- validation and plain search ----

Result<SearchValidation> HNSWIndex::validate_search_params(std::span<const float> query,
                                                           size_t k, size_t ef) const {
  if (k == 0) return HNSWError::invalid_search_params(0, ef).status();
  if (ef < k) return HNSWError::invalid_search_params(k, ef).status();
  if (query.size() != storage_.dimensions()) {
    return HNSWError::dimension_mismatch(storage_.dimensions(), query.size()).status();
  }
  if (!all_finite(query)) return HNSWError::invalid_vector().status();
  if (distance_fn_ == Metric::Cosine && norm_squared(query) == 0.0f) {
    return HNSWError::invalid_params("Cosine query vector must have non-zero norm").status();
  }
  if (storage_.empty() || !entry_point_) return SearchValidation::Empty;
  return SearchValidation::Continue;
}

#define TARN_DISPATCH_METRIC(metric, CALL) \
  switch (metric) {                        \
    case Metric::L2: {                     \
      using Dist = L2;                     \
      return CALL;                         \
    }                                      \
    case Metric::Cosine: {                 \
      using Dist = Cosine;                 \
      return CALL;                         \
    }                                      \
    case Metric::InnerProduct:             \
    default: {                             \
      using Dist = NegDot;                 \
      return CALL;                         \
    }                                      \
  }

Result<std::vector<EngineSearchResult>> HNSWIndex::search(std::span<const float> query, size_t k,
                                                    size_t ef) const {
  TARN_ASSIGN_OR_RETURN(SearchValidation v, validate_search_params(query, k, ef));
  if (v == SearchValidation::Empty) return std::vector<EngineSearchResult>{};
  auto run = [&]<class Dist>() -> Result<std::vector<NodeDistance>> {
    return search_nodes<Dist>(storage_, *entry_point_, query, std::max(ef, k), k, NoFilter{},
                              params_.m);
  };
  Result<std::vector<NodeDistance>> found = [&]() -> Result<std::vector<NodeDistance>> {
    TARN_DISPATCH_METRIC(distance_fn_, run.template operator()<Dist>());
  }();
  if (!found.ok()) return found.status();
  return to_results(storage_, distance_fn_, *found, k);
}

Result<std::vector<NodeDistance>> HNSWIndex::search_layer(std::span<const float> query,
                                                          std::span<const uint32_t> entry_points,
                                                          size_t ef, size_t level,
                                                          size_t result_limit,
                                                          bool full_precision) const {
  TARN_DISPATCH_METRIC(distance_fn_,
                       (layer_search_public<Dist>(storage_, query, entry_points, ef, level,
                                                  result_limit, full_precision, NoFilter{},
                                                  params_.m)));
}

Result<std::vector<NodeDistance>> HNSWIndex::search_layer_with_filter(
    std::span<const float> query, std::span<const uint32_t> entry_points, size_t ef, size_t level,
    size_t result_limit, FilterRef node_filter) const {
  TARN_DISPATCH_METRIC(distance_fn_,
                       (layer_search_public<Dist>(storage_, query, entry_points, ef, level,
                                                  result_limit, false, node_filter, params_.m)));
}

Result<std::vector<NodeDistance>> HNSWIndex::search_layer_for_construction(
    std::span<const float> query, std::span<const uint32_t> entry_points, size_t ef,
    size_t level) const {
  const bool full_precision = !(storage_.is_sq8() && params_.use_quantized_construction);
  return search_layer(query, entry_points, ef, level, ef, full_precision);
}

// ---- filtered search ----

float HNSWIndex::estimate_selectivity(FilterRef filter) const {
  const size_t count = storage_.len();
  if (count == 0) return 0.0f;
  const size_t n = std::min<size_t>(100, count);
  const size_t step = std::max<size_t>(1, count / n);
  size_t matches = 0;
  for (size_t i = 0; i < n; ++i) {
    if (filter(storage_.stored_id_fast(static_cast<uint32_t>(i * step)))) ++matches;
  }
  return static_cast<float>(matches) / static_cast<float>(n);
}

template <class NodeFilterT>
Result<std::vector<EngineSearchResult>> HNSWIndex::filtered_search(std::span<const float> query,
                                                             size_t k, size_t ef,
                                                             const NodeFilterT& node_filter,
                                                             float selectivity,
                                                             const FilterPlan* plan) const {
  const size_t count = storage_.len();
  auto plain = [&](size_t kk, size_t eff) -> Result<std::vector<NodeDistance>> {
    TARN_DISPATCH_METRIC(distance_fn_,
                         (search_nodes<Dist>(storage_, *entry_point_, query, std::max(eff, kk), kk,
                                             NoFilter{}, params_.m)));
  };
  auto keep_passing = [&](const std::vector<NodeDistance>& found) {
    std::vector<NodeDistance> kept;
    for (const auto& nd : found) {
      if (node_filter(nd.first)) kept.push_back(nd);
    }
    return kept;
  };

  const bool acorn =
      plan != nullptr ? plan->path == FilterPlan::Path::Acorn : uses_acorn(count, selectivity);
  if (acorn) {
    const size_t ef0 = std::max({k, ef, plan != nullptr ? plan->ef : size_t{0}});
    Result<std::vector<NodeDistance>> found = [&]() -> Result<std::vector<NodeDistance>> {
      TARN_DISPATCH_METRIC(distance_fn_,
                           (search_nodes<Dist>(storage_, *entry_point_, query, ef0, ef0,
                                               node_filter, params_.m)));
    }();
    if (!found.ok()) return found.status();
    if (found->size() >= k || (plan != nullptr && plan->short_ok)) {
      return to_results(storage_, distance_fn_, *found, k);
    }
    // Too few matches reachable through the graph: score everything and filter.
    TARN_ASSIGN_OR_RETURN(auto all, plain(count, count));
    return to_results(storage_, distance_fn_, keep_passing(all), k);
  }

  // Oversampled post-filtering. Without a plan: K = max(ceil(k / max(s, 0.01)), 10k) candidates
  // at a beam of at least min(n, 500). With a plan (exact selectivity): K = ceil(k x oversample
  // / s), at least 2k, at the plan's beam; the doubling below catches a short answer.
  size_t big_k = 0;
  size_t least_ef = 0;
  const auto saturate = [](double want) {
    return want >= 18446744073709551615.0 ? std::numeric_limits<size_t>::max()
                                          : static_cast<size_t>(want);
  };
  if (plan != nullptr) {
    const double s = std::max(static_cast<double>(selectivity), 1e-9);
    big_k = saturate(std::ceil(static_cast<double>(k) * plan->oversample / s));
    big_k = std::max(big_k, k > std::numeric_limits<size_t>::max() / 2
                                ? std::numeric_limits<size_t>::max()
                                : 2 * k);
    least_ef = plan->ef;
  } else {
    const float factor = 1.0f / std::max(selectivity, 0.01f);
    big_k = saturate(std::ceil(static_cast<double>(factor * static_cast<float>(k))));
    const size_t ten_k = k > std::numeric_limits<size_t>::max() / 10 ? std::numeric_limits<size_t>::max() : 10 * k;
    big_k = std::max(big_k, ten_k);
    least_ef = std::min<size_t>(count, 500);
  }
  size_t j = std::min(count, big_k);
  TARN_ASSIGN_OR_RETURN(auto found, plain(j, std::max({ef, j, least_ef})));
  std::vector<NodeDistance> kept = keep_passing(found);
  // With a plan that accepts a short answer the caller goes on by another path (ACORN-1, or
  // the exact scan of the matches) rather than by doubling the plain search.
  const bool doubling = plan == nullptr || !plan->short_ok;
  while (doubling && big_k < count && kept.size() < k) {
    const size_t prev_j = j;
    j = std::min(count / 2 < j ? count : 2 * j, count);
    big_k = prev_j > std::numeric_limits<size_t>::max() / 2 ? std::numeric_limits<size_t>::max() : 2 * prev_j;
    TARN_ASSIGN_OR_RETURN(found, plain(j, j));
    kept = keep_passing(found);
  }
  return to_results(storage_, distance_fn_, kept, k);
}

Result<std::vector<EngineSearchResult>> HNSWIndex::search_with_filter(std::span<const float> query,
                                                                size_t k, size_t ef,
                                                                FilterRef filter,
                                                                const FilterPlan* plan) const {
  TARN_ASSIGN_OR_RETURN(SearchValidation v, validate_search_params(query, k, ef));
  if (v == SearchValidation::Empty) return std::vector<EngineSearchResult>{};
  auto node_filter = [&](uint32_t node) { return filter(storage_.stored_id_fast(node)); };
  const float selectivity = plan != nullptr ? plan->selectivity : estimate_selectivity(filter);
  return filtered_search(query, k, ef, node_filter, selectivity, plan);
}

Result<std::vector<EngineSearchResult>> HNSWIndex::search_with_filter(
    std::span<const float> query, size_t k, size_t ef, const ::Roaring& allowed) const {
  TARN_ASSIGN_OR_RETURN(SearchValidation v, validate_search_params(query, k, ef));
  if (v == SearchValidation::Empty) return std::vector<EngineSearchResult>{};
  auto stored_filter = [&](uint32_t id) { return allowed.contains(id); };
  const float selectivity = estimate_selectivity(stored_filter);
  const size_t count = storage_.len();
  // ACORN-1 tests the filter on many more nodes than it scores; a flat bit per allowed id
  // (built once per search, in time proportional to the allowed ids) makes each test two loads
  // instead of a bitmap lookup. Only for id ranges that keep the bit array small.
  if (uses_acorn(count, selectivity) && !allowed.isEmpty() &&
      allowed.maximum() < std::max<uint64_t>(uint64_t{64} * count, uint64_t{1} << 20)) {
    std::vector<uint64_t>& bits = local_workset().filter_bits;
    const size_t words = static_cast<size_t>(allowed.maximum()) / 64 + 1;
    bits.assign(words, 0);
    for (uint32_t id : allowed) bits[id >> 6] |= uint64_t{1} << (id & 63);
    const uint64_t* b = bits.data();
    auto node_filter = [&, b, words](uint32_t node) {
      const uint32_t id = storage_.stored_id_fast(node);
      return (id >> 6) < words && ((b[id >> 6] >> (id & 63)) & 1) != 0;
    };
    return filtered_search(query, k, ef, node_filter, selectivity);
  }
  auto node_filter = [&](uint32_t node) { return allowed.contains(storage_.stored_id_fast(node)); };
  return filtered_search(query, k, ef, node_filter, selectivity);
}

Result<std::vector<EngineSearchResult>> HNSWIndex::search_with_node_filter(std::span<const float> query,
                                                                     size_t k, size_t ef,
                                                                     FilterRef filter,
                                                                     const FilterPlan* plan) const {
  TARN_ASSIGN_OR_RETURN(SearchValidation v, validate_search_params(query, k, ef));
  if (v == SearchValidation::Empty) return std::vector<EngineSearchResult>{};
  if (plan != nullptr) return filtered_search(query, k, ef, filter, plan->selectivity, plan);
  const size_t count = storage_.len();
  const size_t n = std::min<size_t>(100, count);
  const size_t step = std::max<size_t>(1, count / n);
  size_t matches = 0;
  for (size_t i = 0; i < n; ++i) {
    if (filter(static_cast<uint32_t>(i * step))) ++matches;
  }
  const float selectivity = static_cast<float>(matches) / static_cast<float>(n);
  return filtered_search(query, k, ef, filter, selectivity);
}

}  // namespace tarndb
