// The store's sparse vectors: durability through the log (replacements, deletes and flushes
// included), records that have only a sparse vector, filters, fusion, and writers racing
// compactions and searches.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "io/test_temp_dir.h"
#include "store/store_test_util.h"
#include "store/vector_store.h"

namespace tarndb {
namespace {

using nlohmann::json;
using Pairs = std::vector<std::pair<uint32_t, float>>;
using Scores = std::map<std::string, float>;

SparseVector sv(Pairs pairs) { return std::move(SparseVector::from_pairs(std::move(pairs))).value(); }

std::unique_ptr<VectorStore> open_ok(const std::string& base, size_t dimensions = 0) {
  auto r = VectorStore::open_with_dimensions(base, dimensions);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? std::move(r).value() : nullptr;
}

// Every record's score for `query`, by id.
Scores scores(const VectorStore& store, const SparseVector& query,
              const MetadataFilter* filter = nullptr) {
  auto hits = store.sparse_search(query, 100, filter);
  EXPECT_TRUE(hits.ok()) << hits.status().message();
  Scores out;
  if (!hits.ok()) return out;
  for (const SearchResult& h : *hits) {
    EXPECT_TRUE(out.emplace(h.id, -h.distance).second) << h.id << " returned twice";
  }
  return out;
}

// Dimension 1 is shared by every vector written here; 10 + i is record i's own.
const SparseVector kAll = sv({{1, 1.0f}});

TEST(SparseOpsTest, AcknowledgedSparseVectorsSurviveACrashAndFollowTheirRecords) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  {
    auto store = open_ok(base, 2);
    ASSERT_TRUE(store->set_sparse("a", sv({{1, 1.0f}}), json::object()).ok());
    ASSERT_TRUE(store->set_hybrid_sparse("b", {1, 0}, sv({{1, 2.0f}}), {{"k", 1}}).ok());
    ASSERT_TRUE(store->set_sparse("c", sv({{1, 3.0f}}), json::object()).ok());
    // In place: keeps b's dense vector, replaces its metadata and sparse vector.
    ASSERT_TRUE(store->set_sparse("b", sv({{1, 4.0f}}), {{"k", 2}}).ok());
    // A dense write moves "a" to a new slot; its sparse vector goes with it.
    ASSERT_TRUE(store->set("a", {0, 1}, json::object()).ok());
    ASSERT_EQ(store->delete_batch(std::vector<std::string>{"c"}).value(), 1u);
    EXPECT_EQ(scores(*store, kAll), (Scores{{"a", 1.0f}, {"b", 4.0f}}));
  }  // dropped without a flush: only the log holds these writes
  {
    auto store = open_ok(base);
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(store->has_sparse());
    EXPECT_EQ(scores(*store, kAll), (Scores{{"a", 1.0f}, {"b", 4.0f}}));
    EXPECT_EQ(store->get("b")->first, (std::vector<float>{1, 0}));
    EXPECT_EQ(store->get("b")->second, (json{{"k", 2}}));
    ASSERT_TRUE(store->flush().ok());
    // After the flush the vectors come from the container; each logged write below replays
    // into a fresh slot, and the loaded vectors must move with their records.
    ASSERT_TRUE(store->update("a", std::nullopt, json{{"k", 3}}).ok());
    ASSERT_TRUE(store->set("b", {0, 2}, json::object()).ok());
    ASSERT_TRUE(store->set_hybrid_sparse("d", {1, 1}, sv({{1, 5.0f}}), json::object()).ok());
    ASSERT_TRUE(store->set_hybrid_sparse("d", {1, 1}, sv({{1, 6.0f}}), json::object()).ok());
  }
  {
    auto store = open_ok(base);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(scores(*store, kAll), (Scores{{"a", 1.0f}, {"b", 4.0f}, {"d", 6.0f}}));
    ASSERT_TRUE(store->delete_batch(std::vector<std::string>{"a"}).ok());
    ASSERT_TRUE(store->compact().ok());
    ASSERT_TRUE(store->flush().ok());
  }
  auto store = open_ok(base);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(scores(*store, kAll), (Scores{{"b", 4.0f}, {"d", 6.0f}}));
}

// A sparse-only record written before any dense vector gets zeros once a dense write fixes
// the dimension, so exact scans, graph builds and flushes never meet a vector of another length.
TEST(SparseOpsTest, SparseOnlyRecordBeforeTheDimensionIsFixedGetsZeros) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  {
    auto store = open_ok(base, 0);
    ASSERT_TRUE(store->set_sparse("s", sv({{1, 1.0f}}), json::object()).ok());
    EXPECT_EQ(store->dimensions(), 0u);
    ASSERT_TRUE(store->set("d", {1, 2, 3}, json::object()).ok());
    EXPECT_EQ(store->get("s")->first, (std::vector<float>{0, 0, 0}));
    auto hits = store->search_with_options(std::vector<float>{1, 2, 3}, 5, SearchOptions());
    ASSERT_TRUE(hits.ok()) << hits.status().message();
    EXPECT_EQ(testing::ids_of(*hits), (std::vector<std::string>{"d", "s"}));
  }
  {
    // The log held "s" with an empty vector; replayed into a table of dimension 3 it takes
    // zeros there too.
    auto store = open_ok(base);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->get("s")->first, (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(scores(*store, kAll), (Scores{{"s", 1.0f}}));
    ASSERT_TRUE(store->flush().ok());
  }
  auto store = open_ok(base);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->get("s")->first, (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(scores(*store, kAll), (Scores{{"s", 1.0f}}));
}

TEST(SparseOpsTest, FiltersRestrictTheScoringOrTestTheBestCandidates) {
  auto store = testing::make_store(2);
  for (int i = 0; i < 10; ++i) {
    const json meta = {{"group", i % 2 == 0 ? "even" : "odd"}, {"tag", i == 8 ? "x" : "y"}};
    ASSERT_TRUE(store
                    ->set_sparse("r" + std::to_string(i),
                                 sv({{1, static_cast<float>(10 - i)}}), meta)
                    .ok());
  }
  const MetadataFilter even = MetadataFilter::Eq("group", "even");
  EXPECT_EQ(testing::ids_of(*store->sparse_search(kAll, 2, &even)),
            (std::vector<std::string>{"r0", "r2"}));
  // Not answerable from the index: only the 8 best candidates are tested, and r8 is ninth.
  const MetadataFilter tagged = MetadataFilter::Contains("tag", "x");
  EXPECT_TRUE(store->sparse_search(kAll, 2, &tagged)->empty());
  EXPECT_EQ(testing::ids_of(*store->sparse_search(kAll, 3, &tagged)),
            (std::vector<std::string>{"r8"}));

  ASSERT_TRUE(store->delete_batch(std::vector<std::string>{"r0", "r1"}).ok());
  EXPECT_EQ(testing::ids_of(*store->sparse_search(kAll, 2, &even)),
            (std::vector<std::string>{"r2", "r4"}));
  ASSERT_TRUE(store->compact().ok());
  EXPECT_EQ(scores(*store, kAll).at("r9"), 1.0f);
  EXPECT_EQ(scores(*store, kAll).size(), 8u);
}

TEST(SparseOpsTest, HybridSearchFusesRanks) {
  auto store = testing::make_store(2);
  ASSERT_TRUE(store->set("only_dense", {1, 0}, json::object()).ok());
  auto dense_only = store->hybrid_sparse_search(std::vector<float>{1, 0}, kAll, 5, 1.0f, nullptr);
  ASSERT_TRUE(dense_only.ok()) << dense_only.status().message();
  EXPECT_EQ(testing::ids_of(*dense_only), (std::vector<std::string>{"only_dense"}));
  EXPECT_EQ(store->hybrid_sparse_search(std::vector<float>{1, 0}, kAll, 5, 0.5f, nullptr)
                .status()
                .message(),
            "Sparse index not enabled. Call enable_sparse() first");

  ASSERT_TRUE(store->set_hybrid_sparse("both", {1, 0.1f}, sv({{1, 9.0f}}), json::object()).ok());
  ASSERT_TRUE(store->set_hybrid_sparse("far", {-1, 5}, sv({{1, 1.0f}}), json::object()).ok());
  auto fused =
      store->hybrid_sparse_search(std::vector<float>{1, 0.1f}, kAll, 5, 0.5f, nullptr);
  ASSERT_TRUE(fused.ok());
  ASSERT_EQ(fused->size(), 3u);
  EXPECT_EQ(fused->at(0).id, "both");
  EXPECT_FLOAT_EQ(fused->at(0).distance, -(0.5f / 61 + 0.5f / 61));
  // Out-of-range alpha is clamped: 2 behaves as dense only.
  auto clamped = store->hybrid_sparse_search(std::vector<float>{-1, 5}, kAll, 1, 2.0f, nullptr);
  EXPECT_EQ(testing::ids_of(*clamped), (std::vector<std::string>{"far"}));
}

TEST(SparseOpsTest, MergeCopiesSparseVectorsToTheNewSlots) {
  auto target = testing::make_store(2);
  auto source = testing::make_store(2);
  ASSERT_TRUE(target->set("x", {1, 1}, json::object()).ok());
  ASSERT_TRUE(source->set("plain", {1, 0}, json::object()).ok());
  ASSERT_TRUE(source->set_hybrid_sparse("a", {0, 1}, sv({{1, 2.0f}}), json::object()).ok());
  ASSERT_TRUE(source->set_sparse("b", sv({{1, 3.0f}}), json::object()).ok());
  ASSERT_EQ(target->merge_from_with_prefix(*source, "s_").value(), 3u);
  EXPECT_EQ(scores(*target, kAll), (Scores{{"s_a", 2.0f}, {"s_b", 3.0f}}));
  // A store merged into itself (a prefix makes the ids new) reads its own index first.
  ASSERT_EQ(target->merge_from_with_prefix(*target, "t_").value(), 4u);
  EXPECT_EQ(scores(*target, kAll),
            (Scores{{"s_a", 2.0f}, {"s_b", 3.0f}, {"t_s_a", 2.0f}, {"t_s_b", 3.0f}}));
}

// Writers of sparse vectors race compactions, deletes and filtered searches; at the end every
// live record has exactly the sparse vector last written for it, at its current slot.
TEST(SparseOpsTest, ConcurrentWritersCompactionsAndSearchesStayInStep) {
  auto store = testing::make_store(2);
  store->enable_sparse();  // the searcher may run before the first write
  constexpr int kWriters = 3;
  constexpr int kRounds = 300;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        const std::string id = "w" + std::to_string(w) + "_" + std::to_string(r % 20);
        const float weight = static_cast<float>(r + 1);
        const uint32_t own = static_cast<uint32_t>(100 + w * 20 + r % 20);
        Status st = r % 3 == 0
                        ? store->set_hybrid_sparse(id, {weight, 1}, sv({{1, weight}, {own, 1}}),
                                                   {{"w", w}})
                        : store->set_sparse(id, sv({{1, weight}, {own, 1}}), {{"w", w}});
        ASSERT_TRUE(st.ok()) << st.message();
        if (r % 7 == 0) ASSERT_TRUE(store->set(id, {weight, 2}, {{"w", w}}).ok());
        if (r % 11 == 0) ASSERT_TRUE(store->delete_batch(std::vector<std::string>{id}).ok());
      }
    });
  }
  threads.emplace_back([&] {
    while (!done.load()) ASSERT_TRUE(store->compact().ok());
  });
  threads.emplace_back([&] {
    const MetadataFilter f = MetadataFilter::Eq("w", 1);
    while (!done.load()) {
      auto filtered = store->sparse_search(kAll, 5, &f);
      ASSERT_TRUE(filtered.ok()) << filtered.status().message();
      auto all = store->sparse_search(kAll, 5, nullptr);
      ASSERT_TRUE(all.ok()) << all.status().message();
    }
  });
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done.store(true);
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();

  // The last write of each id decides; ids whose last round deleted them are gone.
  Scores expected;
  for (int w = 0; w < kWriters; ++w) {
    for (int slot = 0; slot < 20; ++slot) {
      int last = -1;
      for (int r = 0; r < kRounds; ++r) {
        if (r % 20 == slot) last = r;
      }
      if (last % 11 == 0) continue;
      expected["w" + std::to_string(w) + "_" + std::to_string(slot)] =
          static_cast<float>(last + 1);
    }
  }
  EXPECT_EQ(scores(*store, kAll), expected);
  for (const auto& [id, weight] : expected) {
    const uint32_t own = static_cast<uint32_t>(100 + (id[1] - '0') * 20 + std::stoi(id.substr(3)));
    auto hits = store->sparse_search(sv({{own, 1.0f}}), 5, nullptr);
    ASSERT_EQ(hits->size(), 1u) << id;
    EXPECT_EQ(hits->at(0).id, id);
  }
}

}  // namespace
}  // namespace tarndb
