// The store's text operations: weighted reciprocal rank fusion, what survives a crash (texts
// the index had not committed, deletes), and writers, searches, commits and flushes together.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "io/test_temp_dir.h"
#include "store/rank_fusion.h"
#include "store/store_test_util.h"
#include "store/vector_store.h"

namespace tarndb {
namespace {

using nlohmann::json;

// The ids matching `query`, failing the test if one comes back twice. The default `k` of 100
// exceeds the number of records in these tests, so nothing is cut off.
std::set<std::string> found(const VectorStore& store, std::string_view query, size_t k = 100) {
  auto hits = store.search_text(query, k);
  EXPECT_TRUE(hits.ok()) << hits.status().message();
  std::set<std::string> out;
  if (!hits.ok()) return out;
  for (const TextHit& h : *hits) EXPECT_TRUE(out.insert(h.id).second) << h.id << " twice";
  return out;
}

// Returns null after recording a failure, so a caller that dereferences the result relies on the
// open having worked.
std::unique_ptr<VectorStore> open_ok(const std::string& base) {
  auto r = VectorStore::open_with_dimensions(base, 2);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? std::move(r).value() : nullptr;
}

TEST(RankFusionTest, PositionsWeightsAndSubscores) {
  // Both lists are best first: rising distances here, falling scores in the text list.
  const std::vector<RankedValue> vec = {{"a", 0.1f}, {"b", 0.2f}, {"c", 0.3f}};
  const std::vector<RankedValue> text = {{"c", 9.0f}, {"d", 5.0f}, {"a", 1.0f}};

  const std::vector<FusedHit> even = weighted_reciprocal_rank_fusion(vec, text, 10, 60, 0.5f);
  ASSERT_EQ(even.size(), 4u);
  // a: 1st and 3rd; c: 3rd and 1st. Equal scores keep first-appearance order (a before c).
  EXPECT_EQ(even[0].id, "a");
  EXPECT_EQ(even[1].id, "c");
  // About 0.01613. For c the same two terms are added in the other order, which gives exactly the
  // same float, so the tie is real.
  EXPECT_FLOAT_EQ(even[0].score, (1.0f / 61.0f) * 0.5f + (1.0f / 63.0f) * 0.5f);
  EXPECT_EQ(even[0].semantic_score, 0.1f);
  EXPECT_EQ(even[0].keyword_score, 1.0f);
  // b and d are both second in one list and score 0.5/62; finding d by id keeps these checks
  // independent of their order.
  const FusedHit& d = *std::find_if(even.begin(), even.end(),
                                    [](const FusedHit& h) { return h.id == "d"; });
  EXPECT_FALSE(d.semantic_score.has_value());
  EXPECT_EQ(d.keyword_score, 5.0f);

  struct Case {
    float alpha;
    std::vector<std::string> order;
  };
  // Weights outside 0 to 1 are clamped: 7 must order like 1, and -3 like 0. At either end the id
  // listed solely on the zero-weight side earns nothing, and k = 3 leaves it out.
  for (const Case& c : {Case{1.0f, {"a", "b", "c"}}, Case{7.0f, {"a", "b", "c"}},
                        Case{0.0f, {"c", "d", "a"}}, Case{-3.0f, {"c", "d", "a"}}}) {
    const std::vector<FusedHit> hits = weighted_reciprocal_rank_fusion(vec, text, 3, 60, c.alpha);
    std::vector<std::string> ids;
    for (const FusedHit& h : hits) ids.push_back(h.id);
    EXPECT_EQ(ids, c.order) << "alpha " << c.alpha;
  }
  // An id listed twice in one list gains twice; k truncates.
  const std::vector<RankedValue> twice = {{"x", 1.0f}, {"x", 2.0f}};
  // With a rank constant of 1 the two places give 1/2 and 1/3, about 0.833 together.
  const std::vector<FusedHit> x = weighted_reciprocal_rank_fusion(twice, {}, 1, 1, 1.0f);
  ASSERT_EQ(x.size(), 1u);
  EXPECT_FLOAT_EQ(x[0].score, 1.0f / 2.0f + 1.0f / 3.0f);
  // The subscore is not summed: the later entry's value replaces the earlier one.
  EXPECT_EQ(x[0].semantic_score, 2.0f);
}

// Leaves texts in different states before dropping the store: flushed, replaced after the flush,
// committed without a flush, and not committed. Reopening has to bring all of them to the last
// acknowledged state.
TEST(TextSearchTest, UncommittedTextsAndDeletesSurviveACrash) {
  TestTempDir dir;
  const std::string base = dir.path() + "/db";
  {
    auto store = open_ok(base);
    ASSERT_TRUE(store->enable_text_search_with_config(std::nullopt).ok());
    ASSERT_TRUE(store->set_with_text("a", {1, 0}, "alpha words", json::object()).ok());
    ASSERT_TRUE(store->set_with_text("b", {0, 1}, "beta words", json::object()).ok());
    ASSERT_TRUE(store->flush().ok());
    // After the flush: a text replaced, a record deleted, a text committed by a search only,
    // then one more text never committed anywhere.
    ASSERT_TRUE(store->set_with_text("a", {1, 0}, "gamma words", json::object()).ok());
    // b was part of the flush, so the reopened store has to apply this delete on top of the
    // flushed data.
    ASSERT_TRUE(store->delete_batch(std::vector<std::string>{"b"}).ok());
    ASSERT_TRUE(store->commit_text().ok());
    ASSERT_TRUE(store->set_with_text("c", {1, 1}, "delta words", json{{"k", 1}}).ok());
    // A plain write keeps the id's text.
    ASSERT_TRUE(store->set("a", {1, 0.5f}, json{{"k", 2}}).ok());
    // Dropped without a flush: what a crash leaves.
  }
  // Text search is not enabled again here: opening the store must find the existing index by
  // itself.
  auto store = open_ok(base);
  ASSERT_TRUE(store->has_text_search());
  ASSERT_TRUE(store->commit_text().ok());
  EXPECT_EQ(found(*store, "words"), (std::set<std::string>{"a", "c"}));
  // The last write of a was a plain `set` whose metadata had no text, so its text must still be
  // the one from the write before.
  EXPECT_EQ(found(*store, "gamma"), (std::set<std::string>{"a"}));
  // Flushed texts that were later replaced (a) or deleted (b) must not come back.
  EXPECT_TRUE(found(*store, "alpha").empty());
  EXPECT_TRUE(found(*store, "beta").empty());
  EXPECT_EQ(found(*store, "delta"), (std::set<std::string>{"c"}));
}

TEST(TextSearchTest, TextWritesNeedTheIndexAndRejectedWritesChangeNothing) {
  auto store = testing::make_store(2);
  EXPECT_EQ(store->set_with_text("a", {1, 0}, "x", json::object()).status().message(),
            "Text search not enabled. Call enable_text_search() first.");
  EXPECT_EQ(store->search_text("x", 3).status().message(),
            "Text search not enabled. Call enable_text_search() first.");
  // The missing index is detected before the record is written, so the refused call leaves no
  // record behind.
  EXPECT_FALSE(store->contains("a"));
  ASSERT_TRUE(store->enable_text_search_with_config(std::nullopt).ok());
  ASSERT_TRUE(store->set_with_text("a", {1, 0}, "old words", json::object()).ok());
  // Three components against dimension 2. The new text must not reach the index when the vector is
  // refused, which the two searches after the commit confirm.
  EXPECT_FALSE(store->set_with_text("a", {1, 0, 0}, "new words", json::object()).ok());
  ASSERT_TRUE(store->commit_text().ok());
  EXPECT_EQ(found(*store, "old"), (std::set<std::string>{"a"}));
  EXPECT_TRUE(found(*store, "new").empty());
  EXPECT_EQ(store->search_hybrid(std::vector<float>{1, 0, 0}, "old", 3, nullptr, {}, {})
                .status()
                .message(),
            "Query vector dimension 3 does not match store dimension 2");
}

// Two writers, a thread that commits and flushes, and a searcher share one store. The final text
// index must agree with the last write or delete of each id.
TEST(TextSearchTest, WritersSearchesCommitsAndFlushesTogether) {
  TestTempDir dir;
  auto store = open_ok(dir.path() + "/db");
  ASSERT_TRUE(store->enable_text_search_with_config(TextSearchConfig{1}).ok());
  constexpr int kWriters = 2;
  constexpr int kRounds = 150;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        // The ids carry the writer's number, so no two writers touch the same record and the
        // outcome does not depend on how threads interleave. Each of the 25 ids is written 6 times
        // in 150 rounds.
        const std::string id = "w" + std::to_string(w) + "_" + std::to_string(r % 25);
        const std::string text = "common writer" + std::to_string(w) + " round" + std::to_string(r);
        ASSERT_TRUE(store->set_with_text(id, {1, static_cast<float>(r)}, text, json{{"w", w}}).ok());
        // Since 9 and 25 share no factor, the deletes wander over different ids, and most deleted
        // ids are written again later.
        if (r % 9 == 0) ASSERT_TRUE(store->delete_batch(std::vector<std::string>{id}).ok());
      }
    });
  }
  threads.emplace_back([&] {
    while (!done.load()) {
      ASSERT_TRUE(store->commit_text().ok());
      ASSERT_TRUE(store->flush().ok());
    }
  });
  threads.emplace_back([&] {
    const MetadataFilter f = MetadataFilter::Eq("w", 1);
    while (!done.load()) {
      auto hits = store->search_text("common", 10);
      ASSERT_TRUE(hits.ok()) << hits.status().message();
      // The text "writer1" occurs only in writer 1's records, but the vector side could return
      // either writer's, so the filter has to hold there too.
      auto fused = store->search_hybrid(std::vector<float>{1, 3}, "writer1", 5, &f, {}, {});
      ASSERT_TRUE(fused.ok()) << fused.status().message();
      for (const HybridResult& h : *fused) EXPECT_EQ(h.metadata.value("w", -1), 1) << h.id;
    }
  });
  // Writers are joined before `done` is set, and the two looping threads after it; joining those
  // first would wait forever.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done.store(true);
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();

  // Makes the writers' last texts visible to the search below, whatever the committing thread had
  // reached when it stopped.
  ASSERT_TRUE(store->commit_text().ok());
  std::set<std::string> expected;
  for (int w = 0; w < kWriters; ++w) {
    for (int slot = 0; slot < 25; ++slot) {
      int last = -1;
      for (int r = 0; r < kRounds; ++r) {
        // Ends as 125 + slot, the final round that wrote this id.
        if (r % 25 == slot) last = r;
      }
      // A last round divisible by 9 ended in a delete. Those are 126, 135 and 144, so slots 1, 10
      // and 19 are gone, leaving 22 ids per writer and 44 in all.
      if (last % 9 != 0) expected.insert("w" + std::to_string(w) + "_" + std::to_string(slot));
    }
  }
  EXPECT_EQ(found(*store, "common"), expected);
}

}  // namespace
}  // namespace tarndb
