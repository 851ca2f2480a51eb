// Fixtures shared by the HNSW tests: seeded random and clustered data, exact brute-force
// neighbours and recall. Test-only; not part of the library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "distance/distance.h"
#include "hnsw/index.h"

namespace tarndb::testing {

//! n row-major vectors of `dim` values, uniform in [-1, 1].
inline std::vector<float> random_vectors(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n * dim);
  for (float& x : v) x = u(rng);
  return v;
}

//! n vectors drawn around `clusters` random centres (spread 0.1), a harder layout for graphs.
inline std::vector<float> clustered_vectors(size_t n, size_t dim, size_t clusters, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::normal_distribution<float> g(0.0f, 0.1f);
  std::vector<float> centres(clusters * dim);
  for (float& x : centres) x = u(rng);
  std::vector<float> v(n * dim);
  for (size_t i = 0; i < n; ++i) {
    const size_t c = rng() % clusters;
    for (size_t d = 0; d < dim; ++d) v[i * dim + d] = centres[c * dim + d] + g(rng);
  }
  return v;
}

//! A pseudo-random subset with about 1/`mod` of the ids, uncorrelated with any regular
//! sampling grid.
inline bool hashed_member(uint32_t id, uint32_t mod) {
  uint32_t h = id * 2654435761u;
  h ^= h >> 15;
  return (h >> 8) % mod == 0;
}

inline std::span<const float> row(const std::vector<float>& data, size_t dim, size_t i) {
  return {data.data() + i * dim, dim};
}

//! The k nearest ids by exact internal distance, optionally restricted by `keep`.
template <class Keep>
std::vector<uint32_t> brute_force(const std::vector<float>& data, size_t dim, Metric metric,
                                  std::span<const float> query, size_t k, Keep keep) {
  std::vector<std::pair<float, uint32_t>> all;
  const size_t n = data.size() / dim;
  for (size_t i = 0; i < n; ++i) {
    if (!keep(static_cast<uint32_t>(i))) continue;
    all.emplace_back(distance_for_comparison(metric, query.data(), data.data() + i * dim, dim),
                     static_cast<uint32_t>(i));
  }
  const size_t kk = std::min(k, all.size());
  std::partial_sort(all.begin(), all.begin() + kk, all.end());
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < kk; ++i) ids.push_back(all[i].second);
  return ids;
}

inline std::vector<uint32_t> brute_force(const std::vector<float>& data, size_t dim,
                                         Metric metric, std::span<const float> query, size_t k) {
  return brute_force(data, dim, metric, query, k, [](uint32_t) { return true; });
}

//! |found ∩ truth| / |truth|.
inline double recall(const std::vector<EngineSearchResult>& found, const std::vector<uint32_t>& truth) {
  if (truth.empty()) return 1.0;
  size_t hits = 0;
  for (const auto& r : found) {
    if (std::find(truth.begin(), truth.end(), r.id) != truth.end()) ++hits;
  }
  return static_cast<double>(hits) / static_cast<double>(truth.size());
}

//! Builds a graph by inserting every row in order.
inline HNSWIndex build_index(const std::vector<float>& data, size_t dim, Metric metric,
                             bool sq8 = false, HNSWParams params = {}) {
  auto index = HNSWIndex::create(dim, params, metric, sq8);
  for (size_t i = 0; i < data.size() / dim; ++i) {
    auto id = index->insert(row(data, dim, i));
    if (!id.ok()) std::abort();
  }
  return std::move(index).value();
}

}  // namespace tarndb::testing
