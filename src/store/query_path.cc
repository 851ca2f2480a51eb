// The store's query path: graph search through the published view, exact scans as the
// fallback, filters answered by the metadata index or record by record, rescoring of quantized
// candidates, exact distances for the hits returned, the distance bound, and batches of queries
// on the worker pool.
//
// Searches take no store-level lock. They hold the published view they loaded for their whole
// duration and take short read locks on the record table and the metadata index.
#include <cmath>
#include <limits>
#include <optional>
#include <shared_mutex>

#include <oneapi/tbb/parallel_for.h>

#include "common/progress.h"
#include "common/tsan_handoff.h"
#include "store/vector_store.h"

namespace tarndb {

namespace {

std::vector<EngineHit> to_engine_hits(const std::vector<SegmentSearchResult>& found) {
  std::vector<EngineHit> hits;
  hits.reserve(found.size());
  for (const SegmentSearchResult& r : found) hits.push_back({r.slot, r.distance});
  return hits;
}

// The calling thread's flat bit array of a bitmap filter's slots (reused; only grows). Not the
// engine's workset: the engine's own bitmap search uses that one.
std::vector<uint64_t>& filter_bits() {
  thread_local std::vector<uint64_t> bits;
  return bits;
}

// Sets the bit of every slot of `bitmap` in `bits`. The slots are decoded in bulk first: that is
// 3-4 times faster than the bitmap's iterator (measured 8 us against 28 us for 6,000 slots).
void set_flat_bits(const Roaring& bitmap, std::vector<uint64_t>& bits) {
  thread_local std::vector<uint32_t> slots;
  slots.resize(bitmap.cardinality());
  bitmap.toUint32Array(slots.data());
  for (uint32_t slot : slots) bits[slot >> 6] |= uint64_t{1} << (slot & 63);
}

Status engine_failure(const Status& st) {
  return Status::Error("Engine search failed: " + st.message(), st.kind());
}

// A filtered graph search's hits with their exact distances (and their order by them), or its
// failure as an engine failure. There is no oversampling here, SQ8 or not.
Result<std::vector<SearchResult>> exact_filtered_results(
    const Result<std::vector<SegmentSearchResult>>& found, const RecordStore& records,
    std::span<const float> query, size_t k, Metric metric) {
  if (!found.ok()) return engine_failure(found.status());
  return slots_to_search_results(
      records, rescore_results(records, query, to_engine_hits(*found), k, metric));
}

}  // namespace

Result<std::vector<SearchResult>> VectorStore::search_with_options(
    std::span<const float> query, size_t k, const SearchOptions& options) const {
  return search_impl(query, k, options.filter.get(), options.ef, options.max_distance);
}

Result<std::vector<SearchResult>> VectorStore::search_impl(std::span<const float> query, size_t k,
                                                           const MetadataFilter* filter,
                                                           std::optional<size_t> ef,
                                                           std::optional<float> max_distance) const {
  return within_one_numbering([&] { return search_once(query, k, filter, ef, max_distance); });
}

Result<std::vector<SearchResult>> VectorStore::search_once(std::span<const float> query, size_t k,
                                                           const MetadataFilter* filter,
                                                           std::optional<size_t> ef,
                                                           std::optional<float> max_distance) const {
  std::vector<SearchResult> results;
  if (filter != nullptr) {
    TARN_ASSIGN_OR_RETURN(results, filtered_search_once(query, k, *filter, ef));
  } else {
    TARN_ASSIGN_OR_RETURN(std::vector<EngineHit> hits,
                          knn_search_ef(query, k, compute_effective_ef(ef, k)));
    results = slots_to_search_results(records_, hits);
    // Deleted records keep their nodes in the graph, so the nearest hits can all be tombstones
    // and the answer comes back short although enough live records exist. The search is then
    // repeated with liveness tested during the traversal, which finds k live records.
    if (results.size() < k && results.size() < records_.len() &&
        records_.deleted_count() > 0) {
      TARN_ASSIGN_OR_RETURN(std::vector<EngineHit> live_hits,
                            knn_search_live(query, k, compute_effective_ef(ef, k)));
      if (live_hits.size() > results.size()) {
        results = slots_to_search_results(records_, live_hits);
      }
    }
    // Every hit may have been a tombstone still in the graph.
    if (results.empty() && !records_.is_empty()) {
      results = slots_to_search_results(records_,
                                        brute_force_search(records_, query, k, distance_metric_));
    }
  }
  if (max_distance) {
    // Every path above returns exact distances, so the bound is tested on those; a vector
    // stored twice is at distance 0 and kept by a bound of 0. A NaN distance compares false
    // and is dropped with the rest.
    std::erase_if(results, [&](const SearchResult& r) { return !(r.distance <= *max_distance); });
  }
  return results;
}

Result<std::vector<EngineHit>> VectorStore::knn_search_ef(std::span<const float> query, size_t k,
                                                          size_t ef) const {
  TARN_RETURN_IF_ERROR(validate_search_query(distance_metric_, query, dimensions(), k));
  const bool rescoring = rescore() && is_quantized();
  const size_t fetch = rescoring ? rescoring_fetch(k) : k;
  TARN_ASSIGN_OR_RETURN(std::vector<EngineHit> hits, knn_search_core(query, fetch, ef));
  // Without rescoring fetch is k, and this is the pass that makes the k distances exact.
  return rescore_results(records_, query, hits, k, distance_metric_);
}

size_t VectorStore::rescoring_fetch(size_t k) const {
  const float want = std::ceil(static_cast<float>(k) * oversample());
  // Saturating conversion; NaN (a NaN oversample) falls back to k.
  size_t wanted = 0;
  if (want >= static_cast<float>(std::numeric_limits<size_t>::max())) {
    wanted = std::numeric_limits<size_t>::max();
  } else if (want > 0.0f) {
    wanted = static_cast<size_t>(want);
  }
  return std::max(k, wanted);
}

Result<std::vector<EngineHit>> VectorStore::knn_search_live(std::span<const float> query,
                                                            size_t k, size_t ef) const {
  std::shared_ptr<const PublishedSegmentView> view = published_view_.load();
  if (!view || view->is_empty()) return std::vector<EngineHit>{};
  const bool rescoring = rescore() && is_quantized();
  const size_t fetch = rescoring ? rescoring_fetch(k) : k;
  auto live = [this](uint32_t slot) { return records_.is_live(slot); };
  Result<std::vector<SegmentSearchResult>> found =
      view->search_with_filter(query, fetch, std::max(ef, fetch), live);
  if (!found.ok()) return engine_failure(found.status());
  return rescore_results(records_, query, to_engine_hits(*found), k, distance_metric_);
}

Result<std::vector<EngineHit>> VectorStore::knn_search_core(std::span<const float> query,
                                                            size_t fetch, size_t ef) const {
  std::shared_ptr<const PublishedSegmentView> view = published_view_.load();
  if (!view) {
    if (records_.is_empty()) return std::vector<EngineHit>{};
    return brute_force_search(records_, query, fetch, distance_metric_);
  }
  if (view->is_empty()) return std::vector<EngineHit>{};
  // The engine wants ef >= k; oversampling for rescoring can ask for more candidates than
  // the beam width given, which widens the beam rather than failing the search.
  Result<std::vector<SegmentSearchResult>> found = view->search(query, fetch, std::max(ef, fetch));
  if (!found.ok()) return engine_failure(found.status());
  std::vector<EngineHit> hits = to_engine_hits(*found);
  if (hits.empty() && !records_.is_empty()) {
    return brute_force_search(records_, query, fetch, distance_metric_);
  }
  return hits;
}

Result<std::vector<EngineHit>> VectorStore::knn_search(std::span<const float> query,
                                                       size_t k) const {
  return knn_search_ef(query, k, compute_effective_ef(std::nullopt, k));
}

Result<std::vector<EngineHit>> VectorStore::knn_search_with_ef(std::span<const float> query,
                                                               size_t k, size_t ef) const {
  return knn_search_ef(query, k, ef);
}

Result<std::vector<SearchResult>> VectorStore::knn_search_with_filter(
    std::span<const float> query, size_t k, const MetadataFilter& filter) const {
  return knn_search_with_filter_ef(query, k, filter, std::nullopt);
}

Result<std::vector<SearchResult>> VectorStore::knn_search_with_filter_ef(
    std::span<const float> query, size_t k, const MetadataFilter& filter,
    std::optional<size_t> ef) const {
  return within_one_numbering([&] { return filtered_search_once(query, k, filter, ef); });
}

Result<std::vector<SearchResult>> VectorStore::filtered_search_once(
    std::span<const float> query, size_t k, const MetadataFilter& filter,
    std::optional<size_t> ef) const {
  TARN_RETURN_IF_ERROR(validate_search_query(distance_metric_, query, dimensions(), k));
  const size_t beam = compute_effective_ef(ef, k);

  FilterBitmapCache::Keyed evaluated;
  {
    std::shared_lock lock(side_indexes_.mutex());
    evaluated = filter_cache_.evaluate_keyed(filter, side_indexes_.metadata());
  }
  std::optional<Roaring>& bitmap = evaluated.bitmap;
  const std::optional<std::string>& key = evaluated.key;

  std::shared_ptr<const PublishedSegmentView> view = published_view_.load();
  const bool has_graph = view && !view->is_empty();
  if (bitmap) {
    // The metadata index knows the matching slots exactly: their count chooses the path.
    // Liveness is folded into the bitmap once per query, so the predicate in the graph's
    // inner loop is one membership test.
    records_.remove_deleted_from(*bitmap);
    const size_t matches = bitmap->cardinality();
    if (matches == 0) return std::vector<SearchResult>{};
    const bool skip_post = has_graph && key && filter_cache_.skip_post_filter(*key);
    const FilteredPath path = has_graph ? choose_filtered_path(matches, view->len(),
                                                               view->searched_segments(), k,
                                                               beam, skip_post)
                                        : FilteredPath{};
    if (path.kind != FilteredPath::Kind::ExactScan) {
      // The post-filter tests the filter once per candidate: a bitmap lookup. ACORN-1 tests it
      // on many more nodes than it scores (up to M² per expansion): a flat bit per slot, built
      // once per query in time proportional to the matches, makes each test two loads.
      const Roaring& allowed = *bitmap;
      auto in_bitmap = [&allowed](uint32_t slot) { return allowed.contains(slot); };
      const uint64_t* flat = nullptr;
      size_t words = 0;
      auto in_flat = [&flat, &words](uint32_t slot) {
        return (slot >> 6) < words && ((flat[slot >> 6] >> (slot & 63)) & 1) != 0;
      };
      auto build_flat = [&] {
        std::vector<uint64_t>& bits = filter_bits();
        words = static_cast<size_t>(allowed.maximum()) / 64 + 1;
        bits.assign(words, 0);
        set_flat_bits(allowed, bits);
        flat = bits.data();
      };
      // A graph path whose answer comes back short (fewer than min(k, matches) hits) goes on
      // to the next one; exact answers replace approximate ones, never the reverse.
      auto run = [&](FilterPlan::Path kind, size_t ef) -> Result<std::vector<SearchResult>> {
        FilterPlan plan;
        plan.path = kind;
        plan.selectivity = path.selectivity;
        plan.ef = ef;
        plan.oversample = kPostFilterOversample;
        plan.short_ok = true;
        if (kind == FilterPlan::Path::Acorn) build_flat();
        Result<std::vector<SegmentSearchResult>> found =
            kind == FilterPlan::Path::Acorn
                ? view->search_with_filter(query, k, ef, in_flat, &plan)
                : view->search_with_filter(query, k, ef, in_bitmap, &plan);
        return exact_filtered_results(found, records_, query, k, distance_metric_);
      };
      const size_t enough = std::min(k, matches);
      bool try_acorn = path.kind == FilteredPath::Kind::Acorn;
      if (path.kind == FilteredPath::Kind::PostFilter) {
        TARN_ASSIGN_OR_RETURN(std::vector<SearchResult> results,
                              run(FilterPlan::Path::PostFilter, path.post_ef));
        if (key) filter_cache_.record_post_filter(*key, results.size() < enough);
        if (results.size() >= enough) return results;
        // The filter excludes the query's neighbourhood (anti-correlated).
        try_acorn = path.acorn_after_post;
      }
      if (try_acorn) {
        TARN_ASSIGN_OR_RETURN(std::vector<SearchResult> results,
                              run(FilterPlan::Path::Acorn, path.acorn_ef));
        if (results.size() >= enough) return results;
      }
    }
    return slots_to_search_results(
        records_, brute_force_in_bitmap(records_, query, k, *bitmap, distance_metric_));
  }

  if (has_graph) {
    // No bitmap: the engine estimates the selectivity from sampled nodes and chooses its path.
    auto predicate = [this, &filter](uint32_t slot) {
      if (!records_.is_live(slot)) return false;
      return records_.with_record_by_slot(slot, [&](const Record* r) {
        return r != nullptr && filter.matches(r->metadata ? *r->metadata : DEFAULT_METADATA());
      });
    };
    Result<std::vector<SegmentSearchResult>> found =
        view->search_with_filter(query, k, beam, predicate);
    TARN_ASSIGN_OR_RETURN(std::vector<SearchResult> results,
                          exact_filtered_results(found, records_, query, k, distance_metric_));
    if (!results.empty()) return results;
  }
  return brute_force_filtered(records_, query, k, filter, distance_metric_);
}

std::vector<Result<std::vector<SearchResult>>> VectorStore::search_batch_with_filter(
    std::span<const std::span<const float>> queries, size_t k, const MetadataFilter* filter,
    std::optional<size_t> ef, std::optional<float> max_distance) const {
  std::vector<std::optional<Result<std::vector<SearchResult>>>> outcomes(queries.size());
  // Captured on the calling thread; the worker threads have none of their own.
  Progress* progress = Progress::current();
  progress_add_total(progress, queries.size());
  TbbHandoff handoff;
  handoff.release();
  tbb::parallel_for(size_t{0}, queries.size(), [&](size_t i) {
    handoff.acquire();
    if (progress_stopped(progress)) {
      outcomes[i].emplace(Status::Cancelled());
    } else {
      outcomes[i].emplace(search_impl(queries[i], k, filter, ef, max_distance));
      progress_advance(progress, 1);
    }
    handoff.release();
  });
  handoff.acquire();
  std::vector<Result<std::vector<SearchResult>>> out;
  out.reserve(queries.size());
  for (auto& o : outcomes) out.push_back(std::move(*o));
  return out;
}

}  // namespace tarndb
