#include "store/query_helpers.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdlib>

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
                                               const MetadataFilter& filter, const Roaring* bitmap,
                                               Metric metric) {
  const float q_norm_sq = query_norm_sq(query);
  std::vector<EngineHit> hits;
  records.for_each_live([&](uint32_t slot, const Record& r) {
    const bool pass = bitmap != nullptr ? bitmap->contains(slot)
                                        : filter.matches(r.metadata ? *r.metadata
                                                                    : DEFAULT_METADATA());
    if (pass) hits.push_back({slot, exact_distance(metric, query, q_norm_sq, r.vector)});
  });
  keep_k_best_in_scan_order(hits, k);
  return slots_to_search_results(records, hits);
}

namespace {
// CALIBRATION PLACEHOLDERS
double env_or(const char* name, double v) {
  const char* e = std::getenv(name);
  return e ? std::atof(e) : v;
}
}  // namespace

FilteredPath choose_filtered_path(size_t matches, size_t graph_nodes, size_t segments,
                                  size_t dimensions, size_t k, size_t ef) {
  const double kScanNsPerVector = env_or("TARN_SCAN_NS_VEC", 20.0);
  const double kScanNsPerDim = env_or("TARN_SCAN_NS_DIM", 0.1);
  const double kGraphNsPerBeam = env_or("TARN_GRAPH_NS_BEAM", 200.0);
  const double kGraphNsPerBeamDim = env_or("TARN_GRAPH_NS_BEAM_DIM", 1.0);
  const double kWidenAt = env_or("TARN_WIDEN_AT", 0.1);
  const double kMaxWiden = env_or("TARN_MAX_WIDEN", 8.0);
  const double kPostFilterAbove = env_or("TARN_POST_ABOVE", 0.4);
  const double kOversample = env_or("TARN_OVERSAMPLE", 2.0);
  FilteredPath p;
  if (graph_nodes == 0 || segments == 0 || matches <= k) return p;
  const double s = std::min(1.0, static_cast<double>(matches) / static_cast<double>(graph_nodes));
  p.selectivity = static_cast<float>(s);
  if (s > kPostFilterAbove) {
    p.kind = FilteredPath::Kind::PostFilter;
    p.ef = std::max(ef, static_cast<size_t>(std::ceil(static_cast<double>(k) * kOversample / s)));
  } else {
    p.kind = FilteredPath::Kind::Acorn;
    const double widen = std::clamp(std::sqrt(kWidenAt / s), 1.0, kMaxWiden);
    p.ef = static_cast<size_t>(std::ceil(static_cast<double>(ef) * widen));
  }
  const double graph = static_cast<double>(segments) * static_cast<double>(p.ef) *
                       (kGraphNsPerBeam + static_cast<double>(dimensions) * kGraphNsPerBeamDim);
  const double scan = static_cast<double>(matches) *
                      (kScanNsPerVector + static_cast<double>(dimensions) * kScanNsPerDim);
  if (const char* f = std::getenv("TARN_FILTER_PATH")) {
    if (f[0] == 'e') p.kind = FilteredPath::Kind::ExactScan;
    if (f[0] == 'a') { p.kind = FilteredPath::Kind::Acorn; p.ef = static_cast<size_t>(std::ceil(static_cast<double>(ef) * std::clamp(std::sqrt(kWidenAt / s), 1.0, kMaxWiden))); }
    if (f[0] == 'p') { p.kind = FilteredPath::Kind::PostFilter; p.ef = std::max(ef, static_cast<size_t>(std::ceil(static_cast<double>(k) * kOversample / s))); }
    return p;
  }
  if (scan <= graph) p.kind = FilteredPath::Kind::ExactScan;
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
