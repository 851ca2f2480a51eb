#include <roaring/roaring.hh>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "hnsw/index.h"
#include "hnsw/test_util.h"

namespace tarndb {
namespace {

using testing::brute_force;
using testing::build_index;
using testing::clustered_vectors;
using testing::random_vectors;
using testing::recall;
using testing::row;

TEST(SearchValidation, RequestErrors) {
  auto data = random_vectors(20, 4, 1);
  HNSWIndex idx = build_index(data, 4, Metric::Cosine);
  std::vector<float> q(4, 0.25f);
  EXPECT_EQ(idx.search(q, 0, 10).status().message(),
            "Invalid search parameters: k=0, ef=10. Requirements: k > 0, ef >= k");
  EXPECT_EQ(idx.search(q, 5, 4).status().message(),
            "Invalid search parameters: k=5, ef=4. Requirements: k > 0, ef >= k");
  EXPECT_TRUE(idx.search(q, 5, 5).ok());
  std::vector<float> q3(3, 0.25f);
  EXPECT_EQ(idx.search(q3, 1, 1).status().message(), "Dimension mismatch: expected 4, got 3");
  q[2] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(hnsw_error_kind(idx.search(q, 1, 1).status()), HNSWErrorKind::InvalidVector);
  std::vector<float> zero(4, 0.0f);
  EXPECT_EQ(idx.search(zero, 1, 1).status().message(),
            "Invalid parameters: Cosine query vector must have non-zero norm");
  Roaring none;
  EXPECT_EQ(idx.search_with_filter(zero, 1, 1, none).status().message(),
            "Invalid parameters: Cosine query vector must have non-zero norm");

  auto empty = HNSWIndex::create(4, HNSWParams{}, Metric::L2, false);
  std::vector<float> ok(4, 1.0f);
  auto r = empty->search(ok, 3, 10);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

TEST(Search, SmallIndexAndExactMatch) {
  const size_t dim = 16;
  auto data = random_vectors(10, dim, 3);
  HNSWIndex idx = build_index(data, dim, Metric::L2);
  auto r = idx.search(row(data, dim, 7), 20, 20);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 10u);
  EXPECT_EQ((*r)[0].id, 7u);
  // The decomposed internal value may be a tiny non-zero; an exact match reports 0.
  EXPECT_EQ((*r)[0].distance, 0.0f);
  for (size_t i = 1; i < r->size(); ++i) {
    EXPECT_LE((*r)[i - 1].distance, (*r)[i].distance);
    const float exact = std::sqrt(l2_distance_squared(row(data, dim, 7).data(),
                                                      row(data, dim, (*r)[i].id).data(), dim));
    EXPECT_NEAR((*r)[i].distance, exact, 1e-4f);
  }
}

TEST(Search, HugeKIsClampedToTheIndex) {
  const size_t dim = 4;
  auto data = random_vectors(30, dim, 6);
  HNSWIndex idx = build_index(data, dim, Metric::L2);
  const size_t huge = std::numeric_limits<size_t>::max() / 2;
  auto r = idx.search(row(data, dim, 0), huge, huge);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 30u);
  auto f = idx.search_with_filter(row(data, dim, 0), huge, huge, [](uint32_t id) { return id % 3 == 0; });
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->size(), 10u);
}

TEST(Search, EqualDistancesBreakTiesByNodeId) {
  // The accepted heap puts the larger id on top among equals, so it is evicted first; the
  // frontier pops the smaller id first.
  CandidateHeap<true> accepted;
  CandidateHeap<false> frontier;
  for (uint32_t id : {5u, 7u, 6u}) {
    accepted.push({1.0f, id});
    frontier.push({1.0f, id});
  }
  accepted.push({std::numeric_limits<float>::quiet_NaN(), 1});
  EXPECT_EQ(accepted.pop().node_id, 1u);  // NaN is farther than every number
  EXPECT_EQ(accepted.pop().node_id, 7u);
  EXPECT_EQ(frontier.pop().node_id, 5u);

  // Through a layer search: six identical vectors seeded as entries (no ef cap at seeding);
  // the result keeps the smallest ids.
  auto idx = HNSWIndex::create(2, HNSWParams{}, Metric::L2, false);
  const float v[2] = {1.0f, 2.0f};
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(idx->insert(v).ok());
  const uint32_t entries[] = {5, 4, 3, 2, 1, 0};
  auto r = idx->search_layer(v, entries, 6, 0, 3, false);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].first, 0u);
  EXPECT_EQ((*r)[1].first, 1u);
  EXPECT_EQ((*r)[2].first, 2u);
}

TEST(Search, WorksetGenerationsIsolateSearches) {
  const size_t dim = 8;
  auto data = random_vectors(500, dim, 4);
  HNSWIndex idx = build_index(data, dim, Metric::InnerProduct);
  auto q = random_vectors(1, dim, 99);
  auto first = *idx.search(q, 10, 40);
  auto again = *idx.search(q, 10, 40);
  std::vector<EngineSearchResult> fresh;
  std::thread([&] { fresh = *idx.search(q, 10, 40); }).join();
  // Straddle the generation wrap-around: the marks are cleared and searches stay correct.
  local_workset().visited.set_generation_for_testing(std::numeric_limits<uint32_t>::max() - 1);
  auto wrap1 = *idx.search(q, 10, 40);
  auto wrap2 = *idx.search(q, 10, 40);
  EXPECT_LT(local_workset().visited.generation(), 20u);  // restarted from 1
  for (const auto* other : {&again, &fresh, &wrap1, &wrap2}) {
    ASSERT_EQ(other->size(), first.size());
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ((*other)[i].id, first[i].id);
  }
}

// Filtered search path choice is observable through how often the filter is consulted: the
// post-filter path asks about the 100 sampled nodes and the hits of an unfiltered search;
// ACORN-1 asks during traversal, mostly about nodes that are never returned.
TEST(FilteredSearch, PathChoiceAndCorrectness) {
  const size_t dim = 8;
  struct Case {
    size_t n;
    uint32_t modulus;  // nodes with id % modulus == 0 pass
    bool acorn;
  };
  const Case cases[] = {{500, 10, false}, {5000, 10, true}, {5000, 2, false}};
  for (const Case& c : cases) {
    auto data = random_vectors(c.n, dim, 8);
    HNSWParams p;
    p.ef_construction = 40;
    HNSWIndex idx = build_index(data, dim, Metric::L2, false, p);
    auto q = random_vectors(1, dim, 77);
    size_t calls = 0;
    auto filter = [&](uint32_t id) {
      ++calls;
      return testing::hashed_member(id, c.modulus);
    };
    auto r = idx.search_with_filter(q, 10, 64, filter);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 10u);
    for (const auto& hit : *r) EXPECT_TRUE(testing::hashed_member(hit.id, c.modulus));
    const size_t post_filter_calls = 100 + std::max<size_t>(100, std::min<size_t>(c.n, 10 * 10 * c.modulus));
    if (c.acorn) {
      EXPECT_GT(calls, post_filter_calls) << c.n;
    } else {
      EXPECT_LE(calls, post_filter_calls) << c.n;
    }
    EXPECT_NEAR(idx.estimate_selectivity(filter), 1.0f / static_cast<float>(c.modulus), 0.06f);
  }
}

TEST(FilteredSearch, PathBoundaries) {
  EXPECT_FALSE(HNSWIndex::uses_acorn(1000, 0.01f));
  EXPECT_TRUE(HNSWIndex::uses_acorn(1001, 0.4f));
  EXPECT_FALSE(HNSWIndex::uses_acorn(1001, 0.41f));
  EXPECT_TRUE(HNSWIndex::uses_acorn(5000, 0.0f));
}

// Post-filter path with fewer matches than k: the oversampled search doubles until it has
// scored every node, so every match comes back, nearest first.
TEST(FilteredSearch, PostFilterFindsEveryRareMatch) {
  const size_t dim = 4, n = 800;
  auto data = random_vectors(n, dim, 14);
  HNSWParams p;
  p.ef_construction = 32;
  HNSWIndex idx = build_index(data, dim, Metric::L2, false, p);
  const std::vector<uint32_t> rare = {7, 301, 555, 799};
  auto filter = [&](uint32_t id) { return std::find(rare.begin(), rare.end(), id) != rare.end(); };
  auto q = random_vectors(1, dim, 3);
  auto r = idx.search_with_filter(q, 10, 10, filter);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), rare.size());
  auto truth = brute_force(data, dim, Metric::L2, q, 10, filter);
  for (size_t i = 0; i < truth.size(); ++i) EXPECT_EQ((*r)[i].id, truth[i]);
}

// A node-id filter (what a mutable segment passes after mapping node ids to slots) and a
// stored-id filter select the same nodes while stored ids equal node ids; after a remap the
// stored-id filter follows the stored ids.
TEST(FilteredSearch, NodeFilterAndStoredIdFilter) {
  const size_t dim = 6, n = 1500;
  auto data = random_vectors(n, dim, 19);
  HNSWParams p;
  p.ef_construction = 40;
  HNSWIndex idx = build_index(data, dim, Metric::Cosine, false, p);
  auto q = random_vectors(1, dim, 23);
  auto pass = [](uint32_t id) { return testing::hashed_member(id, 5); };
  auto by_node = *idx.search_with_node_filter(q, 10, 50, pass);
  auto by_stored = *idx.search_with_filter(q, 10, 50, pass);
  ASSERT_EQ(by_node.size(), 10u);
  ASSERT_EQ(by_stored.size(), by_node.size());
  for (size_t i = 0; i < by_node.size(); ++i) EXPECT_EQ(by_node[i].id, by_stored[i].id);

  // Slots 10000 + node id: the filter and the results speak in slots.
  for (uint32_t i = 0; i < n; ++i) idx.storage_mut().set_stored_id(i, 10000 + i);
  Roaring slots;
  for (uint32_t i = 0; i < n; ++i) {
    if (pass(i)) slots.add(10000 + i);
  }
  auto by_slot = *idx.search_with_filter(q, 10, 50, slots);
  ASSERT_EQ(by_slot.size(), by_node.size());
  for (size_t i = 0; i < by_node.size(); ++i) EXPECT_EQ(by_slot[i].id, 10000 + by_node[i].id);
}

TEST(Search, Sq8BeforeAndAfterTraining) {
  // Under 256 vectors an SQ8 graph is untrained and searches the buffered exact vectors; after
  // training it scores codes, and an exact match still ranks first.
  const size_t dim = 12;
  auto data = random_vectors(200, dim, 41);
  HNSWIndex idx = build_index(data, dim, Metric::L2, /*sq8=*/true);
  ASSERT_FALSE(idx.storage().sq8_trained());
  auto r = *idx.search(row(data, dim, 17), 5, 20);
  EXPECT_EQ(r[0].id, 17u);
  EXPECT_EQ(r[0].distance, 0.0f);
  ASSERT_TRUE(idx.storage_mut().flush_sq8_training().ok());
  ASSERT_TRUE(idx.storage().sq8_trained());
  r = *idx.search(row(data, dim, 17), 5, 20);
  EXPECT_EQ(r[0].id, 17u);
  EXPECT_LT(r[0].distance, 0.1f);
}

TEST(FilteredSearch, NothingMatchesGivesEmpty) {
  const size_t dim = 4;
  auto data = random_vectors(1500, dim, 12);
  HNSWParams p;
  p.ef_construction = 32;
  HNSWIndex idx = build_index(data, dim, Metric::L2, false, p);
  Roaring none;
  auto q = random_vectors(1, dim, 5);
  auto r = idx.search_with_filter(q, 5, 20, none);  // ACORN-1 path, then the exhaustive fallback
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  // A single match is still found by the fallback.
  Roaring one;
  one.add(1234);
  r = idx.search_with_filter(q, 5, 20, one);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].id, 1234u);
}

TEST(FilteredSearch, TwoHopRuleReachesPastFailingNodes) {
  // A chain 0 - 1 - 2 - 3 on level 0 where only 2 and 3 pass: from entry 0 (failing), the
  // collection looks through 1 to reach 2, and from 2 on to 3.
  NodeStorage s = NodeStorage::create(1, 2, 8);
  for (uint32_t i = 0; i < 4; ++i) {
    s.allocate_node();
    const float x = static_cast<float>(i);
    ASSERT_TRUE(s.set_vector(i, std::span<const float>(&x, 1)).ok());
    s.set_stored_id(i, i);
  }
  const std::vector<std::vector<uint32_t>> links = {{1}, {0, 2}, {1, 3}, {2}};
  for (uint32_t i = 0; i < 4; ++i) s.set_neighbors(i, links[i]);
  HNSWIndex idx = HNSWIndex::from_parts(std::move(s), 0, HNSWParams{}, Metric::L2, 42);
  const float q = 0.0f;
  const uint32_t entry[1] = {0};
  auto pass = [](uint32_t node) { return node >= 2; };
  auto r = idx.search_layer_with_filter(std::span<const float>(&q, 1), entry, 10, 0, 10, pass);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].first, 2u);
  EXPECT_EQ((*r)[1].first, 3u);
  // Only node 3 passes: 0 → 1 (fails) → 2 (fails) is three hops, out of reach.
  auto only3 = [](uint32_t node) { return node == 3; };
  r = idx.search_layer_with_filter(std::span<const float>(&q, 1), entry, 10, 0, 10, only3);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

// ---- recall against brute force ----

struct RecallCase {
  const char* name;
  Metric metric;
  bool sq8;
  bool clustered;
  bool reorder;
  double min_recall;
};

class RecallTest : public ::testing::TestWithParam<RecallCase> {};

TEST_P(RecallTest, MatchesBruteForce) {
  const RecallCase& c = GetParam();
  const size_t n = 3000, dim = 24, nq = 40, k = 10;
  // Clustered queries come from the same clusters as the data (the tail of one draw).
  auto data = c.clustered ? clustered_vectors(n + nq, dim, 30, 17) : random_vectors(n, dim, 17);
  std::vector<float> queries;
  if (c.clustered) {
    queries.assign(data.begin() + n * dim, data.end());
    data.resize(n * dim);
  } else {
    queries = random_vectors(nq, dim, 18);
  }
  HNSWIndex idx = build_index(data, dim, c.metric, c.sq8);
  // The id field travels with its record through a reorder, as slots do in frozen segments.
  if (c.reorder) {
    ASSERT_TRUE(idx.optimize_cache_locality().ok());
  }

  double total = 0;
  for (size_t qi = 0; qi < nq; ++qi) {
    auto q = row(queries, dim, qi);
    auto r = idx.search(q, k, 64);
    ASSERT_TRUE(r.ok());
    total += recall(*r, brute_force(data, dim, c.metric, q, k));
  }
  EXPECT_GE(total / nq, c.min_recall) << c.name;

  // Filtered at several selectivities: 1 %, 10 %, 50 %.
  for (uint32_t mod : {100u, 10u, 2u}) {
    Roaring allowed;
    for (uint32_t i = 0; i < n; ++i) {
      if (testing::hashed_member(i, mod)) allowed.add(i);
    }
    double ftotal = 0;
    for (size_t qi = 0; qi < nq; ++qi) {
      auto q = row(queries, dim, qi);
      auto r = idx.search_with_filter(q, k, 64, allowed);
      ASSERT_TRUE(r.ok());
      for (const auto& hit : *r) ASSERT_TRUE(allowed.contains(hit.id));
      ftotal += recall(*r, brute_force(data, dim, c.metric, q, k,
                                       [&](uint32_t id) { return allowed.contains(id); }));
    }
    EXPECT_GE(ftotal / nq, c.min_recall - 0.05) << c.name << " filter 1/" << mod;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Engine, RecallTest,
    ::testing::Values(RecallCase{"l2_random", Metric::L2, false, false, false, 0.95},
                      RecallCase{"l2_clustered", Metric::L2, false, true, false, 0.95},
                      RecallCase{"cosine_random", Metric::Cosine, false, false, false, 0.95},
                      RecallCase{"ip_clustered", Metric::InnerProduct, false, true, false, 0.85},
                      RecallCase{"l2_sq8", Metric::L2, true, false, false, 0.85},
                      RecallCase{"l2_reordered", Metric::L2, false, true, true, 0.95},
                      RecallCase{"cosine_reordered", Metric::Cosine, false, false, true, 0.95},
                      RecallCase{"l2_sq8_reordered", Metric::L2, true, true, true, 0.85}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarndb
