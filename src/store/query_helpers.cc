#include "store/query_helpers.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "store/metadata_filter.h"

namespace tarndb {

bool distance_total_less(float a, float b) {
  const bool a_nan = std::isnan(a);
  const bool b_nan = std::isnan(b);
  if (a_nan || b_nan) return !a_nan && b_nan;
  if (a != b) return a < b;
  return std::signbit(a) && !std::signbit(b);  // -0 before +0
}

void sort_hits(std::vector<EngineHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const EngineHit& a, const EngineHit& b) {
    return distance_total_less(a.distance, b.distance);
  });
}

float query_norm_sq(std::span<const float> query) { return norm_squared(query); }

float exact_distance(Metric metric, std::span<const float> query, float q_norm_sq,
                     std::span<const float> v) {
  switch (metric) {
    case Metric::L2:
      return std::sqrt(l2_distance_squared(query, v));
    case Metric::Cosine:
      return exact_cosine_distance(dot_product(query, v), norm_squared(v), q_norm_sq);
    case Metric::InnerProduct:
      return -dot_product(query, v);
  }
  return std::numeric_limits<float>::quiet_NaN();
}

void keep_k_best_in_scan_order(std::vector<EngineHit>& hits, size_t k) {
  // Slots ascend in scan order, so breaking distance ties by slot gives exactly the order a
  // stable sort of the scan would.
  auto less = [](const EngineHit& a, const EngineHit& b) {
    if (distance_total_less(a.distance, b.distance)) return true;
    if (distance_total_less(b.distance, a.distance)) return false;
    return a.slot < b.slot;
  };
  if (hits.size() > 4 * k) {
    std::nth_element(hits.begin(), hits.begin() + static_cast<ptrdiff_t>(k), hits.end(), less);
    hits.resize(k);
    std::sort(hits.begin(), hits.end(), less);
  } else {
    std::sort(hits.begin(), hits.end(), less);
    if (hits.size() > k) hits.resize(k);
  }
}

std::vector<EngineHit> brute_force_search(const RecordStore& records, std::span<const float> query,
                                          size_t k, Metric metric) {
  const float q_norm_sq = query_norm_sq(query);
  std::vector<EngineHit> hits;
  hits.reserve(records.len());
  records.for_each_live([&](uint32_t slot, const Record& r) {
    hits.push_back({slot, exact_distance(metric, query, q_norm_sq, r.vector)});
  });
  keep_k_best_in_scan_order(hits, k);
  return hits;
}

std::vector<SearchResult> brute_force_filtered(const RecordStore& records,
                                               std::span<const float> query, size_t k,
                                               const MetadataFilter& filter, Metric metric) {
  const float q_norm_sq = query_norm_sq(query);
  std::vector<EngineHit> hits;
  records.for_each_live([&](uint32_t slot, const Record& r) {
    if (filter.matches(r.metadata ? *r.metadata : DEFAULT_METADATA())) {
      hits.push_back({slot, exact_distance(metric, query, q_norm_sq, r.vector)});
    }
  });
  keep_k_best_in_scan_order(hits, k);
  return slots_to_search_results(records, hits);
}

namespace {

// The cost model of choose_filtered_path, in units of one exact distance of the exact scan
// (one stored record's vector read in full and compared with the query). Measured with every
// path forced in turn (M = 16, ef_construction = 100, one segment, k = 10) on Fashion-MNIST
// (60,000 x 784, L2) on a 2-core AVX2 machine (medians of 60 queries from Python), and on
// Fashion-MNIST and kernel-docs (100,000 x 384, cosine) on a 15-core AVX-512 machine (means of
// 200-400 queries in C++, one thread):
//   exact scan, per matching record: 0.30-0.37 us (AVX2, 784-d) and about 0.10 us (AVX-512, at
//     384 and at 784 dimensions alike: the records' vectors are read one by one) up to 5,000
//     matches, 1.5-2.3 times that from 6,000 on (the vectors no longer fit in the cache);
//   post-filter, unfiltered search at beam ef then the filter: 500 us + 1.19 us x ef (AVX2:
//     1,650 + 4 x ef scan distances) and 60 us + 1.25-1.8 us x ef (AVX-512: 600 + 12.5-18 x ef).
//     The graph's random reads cost about the same on both machines, the scan is 3 times
//     faster with the wider vectors;
//   ACORN-1, per unit of its level-0 beam: 13 us (AVX2: 36-43 scan distances) and 3.7-5.7 us
//     (AVX-512: 37-57). ACORN-1 reads the neighbour lists of the failing neighbours too (up to
//     M² filter tests and as many random reads per expansion).
// The constants sit between the machines where they agree on the cheaper path: 5 % of either
// set is scanned exactly (3,000 or 5,000 records against a post-filter beam of 400), 10 % and
// more goes to the post-filter.
// The graph costs count once per searched segment. Costs are per vector at the store's
// dimension, so the constants carry over to other dimensions as long as distances dominate.
constexpr double kPostFixed = 1400.0;
constexpr double kPostPerEf = 9.0;
constexpr double kAcornPerEf = 45.0;
// ACORN-1's recall falls at low selectivity (measured 0.887 at 1 % on Fashion-MNIST even at a
// beam of 317), so it is never the first path below this selectivity; it stays the fallback of
// a short post-filter answer.
constexpr double kAcornMinSelectivity = 0.05;
// Above this selectivity the post-filter's candidates are few (2k / s) and its unfiltered search
// is cheaper than ACORN-1's filtered one at any beam that reaches the same recall (measured at
// 25 %, 50 % and 90 % on both sets).
constexpr double kAcornMaxSelectivity = 0.2;
// ACORN-1 recalls less than an unfiltered search at the same beam: on kernel-docs, 0.93-0.97 at
// 1x the default beam of 100 (unfiltered: 0.986), 0.96-0.99 at 1.4x and 0.975-0.995 at 2x, at
// selectivities from 7 % to 50 %, whether the filter is uniform or follows the documents'
// subsystems. So its beam is at least twice the caller's, and widened as 2 sqrt(0.1 / s) below
// 10 %, up to 4 times.
constexpr double kAcornMinWiden = 2.0;
constexpr double kAcornWidenAt = 0.1;
constexpr double kAcornMaxWiden = 4.0;
// A short post-filter answer means the filter excludes much of the query's neighbourhood (on
// kernel-docs a third to a half of the queries filtered by a subsystem of 7-18 % of the
// documents). ACORN-1 then answers if it is at least this many times cheaper than the exact
// scan. When the matches form several islands ACORN-1 stays in the one nearest the entry point
// and misses the others whatever its beam (measured: recall 0.90 with 4 of 10 well separated
// clusters allowed, at twice the beam), so the exact scan answers unless ACORN-1 is clearly
// cheaper. Real filters are seldom such islands: on kernel-docs' subsystems ACORN-1 at twice
// the beam recalls 0.975-0.995.
constexpr double kAcornAfterPostAdvantage = 2.0;
// Beyond this many matches the scanned vectors no longer fit in the cache, and each further one
// costs this much more (1.5-2.3 times on the AVX-512 machine, 1.5-3.5 on the AVX2 one).
constexpr double kScanCachedMatches = 5000.0;
constexpr double kScanBeyondCache = 0.8;

}  // namespace

FilteredPath choose_filtered_path(size_t matches, size_t graph_nodes, size_t segments, size_t k,
                                  size_t ef, bool skip_post) {
  FilteredPath p;
  if (graph_nodes == 0 || segments == 0 || matches <= k) return p;
  const double s = std::min(1.0, static_cast<double>(matches) / static_cast<double>(graph_nodes));
  p.selectivity = static_cast<float>(s);
  const double widen =
      std::clamp(kAcornMinWiden * std::sqrt(kAcornWidenAt / s), kAcornMinWiden, kAcornMaxWiden);
  p.acorn_ef = static_cast<size_t>(std::ceil(static_cast<double>(ef) * widen));
  const double post_k = std::ceil(static_cast<double>(k) * kPostFilterOversample / s);
  p.post_ef =
      std::max(ef, static_cast<size_t>(std::min(post_k, static_cast<double>(graph_nodes))));
  const double segs = static_cast<double>(segments);
  const double scan = static_cast<double>(matches) +
                      kScanBeyondCache * std::max(0.0, static_cast<double>(matches) -
                                                           kScanCachedMatches);
  const double post = segs * (kPostFixed + kPostPerEf * static_cast<double>(p.post_ef));
  const double acorn = segs * kAcornPerEf * static_cast<double>(p.acorn_ef);
  const bool acorn_first = s >= kAcornMinSelectivity && s < kAcornMaxSelectivity && acorn < post;
  p.acorn_after_post = kAcornAfterPostAdvantage * acorn < scan;
  if (skip_post) {
    // What a short post-filter answer would have led to, without the post-filter first.
    if (p.acorn_after_post) p.kind = FilteredPath::Kind::Acorn;
    return p;
  }
  if (scan <= (acorn_first ? acorn : post)) return p;
  p.kind = acorn_first ? FilteredPath::Kind::Acorn : FilteredPath::Kind::PostFilter;
  return p;
}

std::vector<EngineHit> brute_force_in_bitmap(const RecordStore& records,
                                             std::span<const float> query, size_t k,
                                             const Roaring& bitmap, Metric metric) {
  const float q_norm_sq = query_norm_sq(query);
  std::vector<EngineHit> hits;
  hits.reserve(bitmap.cardinality());
  records.for_each_live_in(bitmap, [&](uint32_t slot, const Record& r) {
    hits.push_back({slot, exact_distance(metric, query, q_norm_sq, r.vector)});
  });
  keep_k_best_in_scan_order(hits, k);
  return hits;
}

std::vector<EngineHit> rescore_results(const RecordStore& records, std::span<const float> query,
                                       std::span<const EngineHit> hits, size_t k, Metric metric) {
  const float q_norm_sq = query_norm_sq(query);
  std::vector<EngineHit> out;
  out.reserve(hits.size());
  for (const EngineHit& h : hits) {
    if (h.slot > std::numeric_limits<uint32_t>::max()) continue;
    const uint32_t slot = static_cast<uint32_t>(h.slot);
    if (!records.is_live(slot)) continue;
    records.with_vector_by_slot(slot, [&](const std::vector<float>* v) {
      if (v != nullptr) out.push_back({h.slot, exact_distance(metric, query, q_norm_sq, *v)});
    });
  }
  sort_hits(out);
  if (out.size() > k) out.resize(k);
  return out;
}

std::vector<SearchResult> slots_to_search_results(const RecordStore& records,
                                                  std::span<const EngineHit> hits) {
  std::vector<SearchResult> out;
  out.reserve(hits.size());
  for (const EngineHit& h : hits) {
    if (h.slot > std::numeric_limits<uint32_t>::max()) continue;
    auto fields = records.get_result_fields_by_slot(static_cast<uint32_t>(h.slot));
    if (!fields) continue;
    out.push_back(SearchResult::New(
        std::move(fields->first), h.distance,
        fields->second ? std::move(*fields->second) : nlohmann::json::object()));
  }
  return out;
}

}  // namespace tarndb
