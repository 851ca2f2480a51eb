// Helpers for the builder and segment tests: seeded random vectors, exact k-NN and recall.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "distance/distance.h"

namespace tarndb::testing {

//! n row-major vectors of `dims` values from a fixed seed: standard-normal noise around a few
//! overlapping standard-normal centres, so that graphs have some structure.
inline std::vector<float> random_vectors(size_t n, size_t dims, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  constexpr size_t kCentres = 8;
  std::vector<float> centres(kCentres * dims);
  for (float& x : centres) x = normal(rng);
  std::vector<float> out(n * dims);
  for (size_t i = 0; i < n; ++i) {
    const float* c = &centres[(i % kCentres) * dims];
    for (size_t d = 0; d < dims; ++d) out[i * dims + d] = c[d] + normal(rng);
  }
  return out;
}

//! Base vectors and queries drawn from the same distribution.
struct DataSet {
  std::vector<float> base;
  std::vector<float> queries;
};
inline DataSet make_dataset(size_t n, size_t queries, size_t dims, uint64_t seed) {
  std::vector<float> all = random_vectors(n + queries, dims, seed);
  DataSet d;
  d.base.assign(all.begin(), all.begin() + static_cast<ptrdiff_t>(n * dims));
  d.queries.assign(all.begin() + static_cast<ptrdiff_t>(n * dims), all.end());
  return d;
}

//! Spans over consecutive rows of `flat`.
inline std::vector<std::span<const float>> rows(const std::vector<float>& flat, size_t dims) {
  std::vector<std::span<const float>> out;
  for (size_t i = 0; i + dims <= flat.size(); i += dims) out.emplace_back(&flat[i], dims);
  return out;
}

//! Indices of the k nearest rows under `metric` (exact).
inline std::vector<uint32_t> brute_force_knn(std::span<const std::span<const float>> base,
                                             std::span<const float> query, size_t k,
                                             Metric metric) {
  std::vector<std::pair<float, uint32_t>> all;
  all.reserve(base.size());
  for (size_t i = 0; i < base.size(); ++i) {
    all.emplace_back(distance_for_comparison(metric, query.data(), base[i].data(), query.size()),
                     static_cast<uint32_t>(i));
  }
  k = std::min(k, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<ptrdiff_t>(k), all.end());
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < k; ++i) ids.push_back(all[i].second);
  return ids;
}

//! |found ∩ truth| / |truth|.
inline double recall(std::span<const uint32_t> found, std::span<const uint32_t> truth) {
  size_t hit = 0;
  for (uint32_t t : truth) {
    if (std::find(found.begin(), found.end(), t) != found.end()) ++hit;
  }
  return truth.empty() ? 1.0 : static_cast<double>(hit) / static_cast<double>(truth.size());
}

}  // namespace tarndb::testing
