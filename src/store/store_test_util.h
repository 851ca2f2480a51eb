// Helpers shared by the store's tests: building stores, seeded random vectors, a recording
// storage backend, and the exact answers searches are checked against.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "store/vector_store.h"

namespace tarndb::testing {

inline std::unique_ptr<VectorStore> make_store(const VectorStoreOptions& o) {
  auto r = o.build();
  EXPECT_TRUE(r.ok()) << r.status().message();
  return std::move(r).value();
}

inline std::unique_ptr<VectorStore> make_store(size_t dimensions, Metric metric = Metric::L2) {
  VectorStoreOptions o;
  o.dimensions = dimensions;
  o.metric = metric;
  return make_store(o);
}

//! `n` vectors of `dim` standard-normal values from a fixed seed, one row each. (Named apart
//! from the flat `random_vectors` of the graph tests: both are inline in the same namespace.)
inline std::vector<std::vector<float>> random_rows(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out) {
    for (float& x : v) x = normal(rng);
  }
  return out;
}

//! Ids of the exact `k` nearest of `vectors` (id i is "v{i}") to `query`, ties by index.
inline std::vector<std::string> exact_ids(const std::vector<std::vector<float>>& vectors,
                                          const std::vector<float>& query, size_t k,
                                          Metric metric, const std::vector<bool>* keep = nullptr) {
  const float qn = query_norm_sq(query);
  std::vector<EngineHit> hits;
  for (size_t i = 0; i < vectors.size(); ++i) {
    if (keep != nullptr && !(*keep)[i]) continue;
    hits.push_back({i, exact_distance(metric, query, qn, vectors[i])});
  }
  keep_k_best_in_scan_order(hits, k);
  std::vector<std::string> ids;
  for (const EngineHit& h : hits) {
    std::string id = "v";
    id += std::to_string(h.slot);
    ids.push_back(std::move(id));
  }
  return ids;
}

inline std::vector<std::string> ids_of(const std::vector<SearchResult>& results) {
  std::vector<std::string> ids;
  for (const SearchResult& r : results) ids.push_back(r.id);
  return ids;
}

//! Fraction of `truth` found in `got`.
inline double recall(const std::vector<std::string>& got, const std::vector<std::string>& truth) {
  if (truth.empty()) return 1.0;
  size_t found = 0;
  for (const std::string& id : truth) {
    if (std::find(got.begin(), got.end(), id) != got.end()) ++found;
  }
  return static_cast<double>(found) / static_cast<double>(truth.size());
}

//! A backend that records its calls as text ("insert a", "delete a", "sync", ...). The log
//! length counts insert and delete entries and is emptied by `checkpoint`. `fail_on` makes the
//! named operation fail.
class RecordingBackend : public StorageBackend {
 public:
  std::vector<std::string> calls;
  uint64_t entries = 0;
  std::string fail_on;

  Status log_insert(std::string_view id, std::span<const float> vector,
                    const nlohmann::json& metadata) override {
    if (fail_on == "insert") return Status::IoError("insert failed");
    calls.push_back("insert " + std::string(id) + " " + std::to_string(vector.size()) + " " +
                    metadata.dump());
    ++entries;
    return Status::OK();
  }
  Status log_delete(std::string_view id) override {
    if (fail_on == "delete") return Status::IoError("delete failed");
    calls.push_back("delete " + std::string(id));
    ++entries;
    return Status::OK();
  }
  Status log_delete_edge(std::string_view from, std::string_view to,
                         std::string_view type) override {
    calls.push_back("delete_edge " + std::string(from) + " " + std::string(to) + " " +
                    std::string(type));
    ++entries;
    return Status::OK();
  }
  Status sync() override {
    if (fail_on == "sync") return Status::IoError("sync failed");
    calls.push_back("sync");
    return Status::OK();
  }
  uint64_t wal_len() const override { return entries; }
  Status put_config(std::string_view key, uint64_t value) override {
    calls.push_back("config " + std::string(key) + "=" + std::to_string(value));
    return Status::OK();
  }
  Status checkpoint() override {
    calls.push_back("checkpoint");
    entries = 0;
    return Status::OK();
  }
};

//! A store with a RecordingBackend attached; `backend` stays owned by the store.
struct BackedStore {
  std::unique_ptr<VectorStore> store;
  RecordingBackend* backend = nullptr;
};

inline BackedStore make_backed_store(VectorStore::Settings settings) {
  auto shared = std::make_shared<SharedStorage>();
  auto backend = std::make_unique<RecordingBackend>();
  RecordingBackend* raw = backend.get();
  shared->backend = std::move(backend);
  settings.storage = shared;
  return {std::make_unique<VectorStore>(settings), raw};
}

}  // namespace tarndb::testing
