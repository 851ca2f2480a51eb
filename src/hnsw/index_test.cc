#include "hnsw/index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "hnsw/test_util.h"

namespace tarndb {
namespace {

using testing::build_index;
using testing::random_vectors;
using testing::row;

TEST(HNSWParams, ValidationTexts) {
  struct Case {
    HNSWParams p;
    const char* message;  // nullptr: valid
  };
  HNSWParams base;
  auto with = [&](auto f) {
    HNSWParams p = base;
    f(p);
    return p;
  };
  const Case cases[] = {
      {base, nullptr},
      {with([](HNSWParams& p) { p.m = 0; }), "Invalid parameters: M must be greater than 0"},
      {with([](HNSWParams& p) { p.ef_construction = 8; }), "Invalid parameters: ef_construction must be >= M"},
      {with([](HNSWParams& p) { p.ef_construction = 16; }), nullptr},
      {with([](HNSWParams& p) { p.ml = 0.0f; }), "Invalid parameters: ml must be greater than 0"},
      {with([](HNSWParams& p) { p.ml = std::nanf(""); }), nullptr},
      {with([](HNSWParams& p) { p.max_level = 0; }), "Invalid parameters: max_level must be greater than 0"},
      // m is checked first.
      {with([](HNSWParams& p) { p.m = 0; p.max_level = 0; }), "Invalid parameters: M must be greater than 0"},
  };
  for (const Case& c : cases) {
    Status st = c.p.validate();
    if (c.message == nullptr) {
      EXPECT_TRUE(st.ok()) << st.message();
    } else {
      EXPECT_EQ(st.message(), c.message);
      EXPECT_EQ(hnsw_error_kind(st), HNSWErrorKind::InvalidParams);
    }
  }
  EXPECT_EQ(base.m_for_level(0), 32u);
  EXPECT_EQ(base.m_for_level(3), 16u);
}

TEST(HNSWError, DisplayTexts) {
  struct Case {
    HNSWError e;
    const char* text;
    HNSWErrorKind kind;
  };
  const Case cases[] = {
      {HNSWError::dimension_mismatch(128, 127), "Dimension mismatch: expected 128, got 127", HNSWErrorKind::DimensionMismatch},
      {HNSWError::vector_not_found(5), "Vector not found: id 5", HNSWErrorKind::VectorNotFound},
      {HNSWError::node_not_found(6), "Node not found: id 6", HNSWErrorKind::NodeNotFound},
      {HNSWError::invalid_level(9, 8), "Invalid level: 9 exceeds max_levels 8", HNSWErrorKind::InvalidLevel},
      {HNSWError::empty_index(), "Index is empty (no entry point)", HNSWErrorKind::EmptyIndex},
      {HNSWError::invalid_search_params(10, 5), "Invalid search parameters: k=10, ef=5. Requirements: k > 0, ef >= k", HNSWErrorKind::InvalidSearchParams},
      {HNSWError::invalid_vector(), "Vector contains invalid values (NaN or Infinity)", HNSWErrorKind::InvalidVector},
      {HNSWError::invalid_batch_size(0), "Invalid batch size: 0. Must be > 0 and < max_elements", HNSWErrorKind::InvalidBatchSize},
      {HNSWError::storage("x"), "Storage error: x", HNSWErrorKind::Storage},
      {HNSWError::serialization("y"), "Serialization error: y", HNSWErrorKind::Serialization},
      {HNSWError::io("z"), "IO error: z", HNSWErrorKind::Io},
      {HNSWError::internal("w"), "Internal error: w. This is a bug, please report it.", HNSWErrorKind::Internal},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.message(), c.text);
    EXPECT_EQ(c.e.kind(), c.kind);
    EXPECT_EQ(hnsw_error_kind(c.e.status()), c.kind);
  }
  EXPECT_EQ(HNSWError::io("z").status().kind(), IoKind::kOther);
  EXPECT_EQ(hnsw_error_kind(Status::Error("something else")), std::nullopt);
}

TEST(HNSWIndexCreate, Sq8NeedsL2) {
  for (Metric m : {Metric::Cosine, Metric::InnerProduct}) {
    auto idx = HNSWIndex::create(4, HNSWParams{}, m, true);
    EXPECT_EQ(idx.status().message(),
              "Invalid parameters: SQ8 quantization only supports L2 distance function");
  }
  EXPECT_TRUE(HNSWIndex::new_with_sq8(4, HNSWParams{}, Metric::L2).ok());
  HNSWParams bad;
  bad.ef_construction = 8;
  EXPECT_EQ(HNSWIndex::create(4, bad, Metric::L2, false).status().message(),
            "Invalid parameters: ef_construction must be >= M");
}

TEST(HNSWIndexLevels, SeedFortyTwoSequence) {
  auto idx = HNSWIndex::create(2, HNSWParams{}, Metric::L2, false);
  // Independently computed: the nodes among the first 300 drawn above level 0.
  const std::vector<std::pair<int, int>> expected = {
      {3, 1},   {42, 1},  {56, 1},  {78, 1},  {84, 1},  {88, 1},  {97, 2},  {99, 1},  {103, 1},
      {104, 1}, {105, 1}, {109, 1}, {127, 1}, {129, 1}, {130, 2}, {133, 1}, {161, 1}, {178, 2},
      {180, 1}, {203, 1}, {235, 1}, {243, 1}, {263, 1}, {264, 1}, {268, 1}};
  std::vector<std::pair<int, int>> got;
  for (int i = 0; i < 270; ++i) {
    int l = idx->random_level();
    if (l > 0) got.emplace_back(i, l);
  }
  EXPECT_EQ(got, expected);
  // The generator state is the plain LCG.
  uint64_t s = 42;
  for (int i = 0; i < 270; ++i) s = HNSWIndex::next_rng_state(s);
  EXPECT_EQ(idx->rng_state(), s);
  // r rounding to 0 gives +inf, clamped to 255 and then capped by max_level.
  EXPECT_EQ(HNSWIndex::level_from_state(0, kDefaultMl, 8), 7);
  EXPECT_EQ(HNSWIndex::level_from_state(0, kDefaultMl, 1), 0);
  EXPECT_EQ(HNSWIndex::level_from_state(uint64_t{0xFFFFFFFF} << 32, kDefaultMl, 8), 0);
}

TEST(HNSWIndexInsert, FirstNodeAndValidation) {
  auto idx = HNSWIndex::create(128, HNSWParams{}, Metric::L2, false);
  std::vector<float> v(128, 0.5f);
  v[3] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(hnsw_error_kind(idx->insert(v).status()), HNSWErrorKind::InvalidVector);
  v[3] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(hnsw_error_kind(idx->insert(v).status()), HNSWErrorKind::InvalidVector);
  std::vector<float> short_v(127, 0.5f);
  EXPECT_EQ(idx->insert(short_v).status().message(), "Dimension mismatch: expected 128, got 127");
  EXPECT_EQ(idx->len(), 0u);
  EXPECT_EQ(idx->rng_state(), 42u);  // failed inserts draw no level

  v[3] = 0.5f;
  auto id = idx->insert(v);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, 0u);
  EXPECT_EQ(idx->entry_point(), 0u);
  EXPECT_TRUE(idx->storage().neighbors(0).empty());
  EXPECT_EQ(idx->storage().stored_id(0), 0u);
}

TEST(HNSWIndexInsert, ListBoundsAndLinks) {
  HNSWParams p;
  p.m = 4;
  p.ef_construction = 16;
  p.ml = 1.0f;  // many upper levels, to exercise them
  const size_t dim = 6;
  auto data = random_vectors(300, dim, 11);
  HNSWIndex idx = build_index(data, dim, Metric::L2, false, p);
  const NodeStorage& s = idx.storage();
  size_t upper_nodes = 0;
  for (uint32_t i = 0; i < idx.len(); ++i) {
    EXPECT_LE(s.neighbors(i).size(), 8u);
    EXPECT_FALSE(s.neighbors(i).empty());
    for (uint32_t nb : s.neighbors(i)) EXPECT_NE(nb, i);
    for (size_t l = 1; l <= s.upper_level_count(i); ++l) {
      EXPECT_LE(s.neighbors_at_level_cow(i, l).size(), 4u);
      // Linking above a neighbour's own level may give it lists; it never has a list of a
      // level above the graph's top.
      EXPECT_LE(l, static_cast<size_t>(s.level(*idx.entry_point())));
    }
    if (s.level(i) > 0) ++upper_nodes;
  }
  EXPECT_GT(upper_nodes, 0u);
  // The entry point has the highest level.
  for (uint32_t i = 0; i < idx.len(); ++i) EXPECT_LE(s.level(i), s.level(*idx.entry_point()));
}

TEST(HNSWIndexInsert, MaxLevelOneKeepsEveryNodeOnLevelZero) {
  HNSWParams p;
  p.max_level = 1;
  auto data = random_vectors(100, 4, 5);
  HNSWIndex idx = build_index(data, 4, Metric::L2, false, p);
  for (uint32_t i = 0; i < idx.len(); ++i) EXPECT_EQ(idx.storage().level(i), 0);
  EXPECT_EQ(idx.storage().nodes_with_upper(), 0u);
  EXPECT_EQ(idx.entry_point(), 0u);
}

TEST(HNSWIndexInsert, HigherNodeBecomesEntryPointAndLinksDown) {
  // With seed 42 node 3 is the first drawn at level 1.
  auto data = random_vectors(5, 4, 9);
  HNSWIndex idx = build_index(data, 4, Metric::L2);
  const NodeStorage& s = idx.storage();
  EXPECT_EQ(s.level(3), 1);
  EXPECT_EQ(idx.entry_point(), 3u);
  // Level 1: only the old entry point (node 0) was reachable; it gains a level-1 list.
  auto l1 = s.neighbors_at_level_cow(3, 1);
  ASSERT_EQ(l1.size(), 1u);
  EXPECT_EQ(l1.ids()[0], 0u);
  const NeighborList back = s.neighbors_at_level_cow(0, 1);
  ASSERT_FALSE(back.empty());
  EXPECT_EQ(back.ids()[0], 3u);
  EXPECT_EQ(s.level(0), 0);  // its level byte is unchanged
  EXPECT_EQ(s.neighbors(3).size(), 4u);  // 0, 1, 2 when inserted, then 4 linked back
}

TEST(HNSWIndexInsert, PruningKeepsListsWithinBoundsAfterTwoMPlusOne) {
  HNSWParams p;
  p.m = 2;
  p.ef_construction = 4;
  auto data = random_vectors(5, 3, 2);  // 2·M + 1 vectors
  HNSWIndex idx = build_index(data, 3, Metric::L2, false, p);
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_LE(idx.storage().neighbors(i).size(), 4u);
    for (size_t l = 1; l <= idx.storage().upper_level_count(i); ++l)
      EXPECT_LE(idx.storage().neighbors_at_level_cow(i, l).size(), 2u);
  }
}

TEST(HNSWIndexInsert, IdenticalBuildsAreIdentical) {
  auto data = random_vectors(400, 8, 21);
  HNSWIndex a = build_index(data, 8, Metric::Cosine);
  HNSWIndex b = build_index(data, 8, Metric::Cosine);
  ASSERT_EQ(a.len(), b.len());
  EXPECT_EQ(a.entry_point(), b.entry_point());
  EXPECT_EQ(std::memcmp(a.storage().node_ptr(0), b.storage().node_ptr(0), a.len() * a.storage().node_size()), 0);
  for (uint32_t i = 0; i < a.len(); ++i) {
    for (size_t l = 1; l <= a.storage().upper_level_count(i); ++l) {
      const NeighborList x_list = a.storage().neighbors_at_level_cow(i, l);
      auto x = x_list.ids();
      const NeighborList y_list = b.storage().neighbors_at_level_cow(i, l);
      auto y = y_list.ids();
      EXPECT_TRUE(std::equal(x.begin(), x.end(), y.begin(), y.end()));
    }
  }
}

TEST(HNSWIndexHeuristic, SelectionRules) {
  // Points on a line: 0 at 0, 1 at 1, 2 at 1.1, 3 at -1, 4 at 3.
  auto idx = HNSWIndex::create(1, HNSWParams{}, Metric::L2, false);
  for (float x : {0.0f, 1.0f, 1.1f, -1.0f, 3.0f}) ASSERT_TRUE(idx->insert(std::span<const float>(&x, 1)).ok());
  const float q = 0.0f;
  auto d = [&](uint32_t id) { return std::pow(idx->storage().get_vector_ref(id)[0] - q, 2.0f); };
  std::vector<NodeDistance> c = {{1, d(1)}, {3, d(3)}, {2, d(2)}, {4, d(4)}};
  // Exactly m candidates: all returned, in order, even though 1 and 2 are close together.
  EXPECT_EQ(*idx->select_neighbors_heuristic_with_distances(std::span(c).first(3), 3),
            (std::vector<uint32_t>{1, 3, 2}));
  // More than m: 2 is closer to 1 than to the query, 4 too; both only fill the gap.
  EXPECT_EQ(*idx->select_neighbors_heuristic_with_distances(c, 3), (std::vector<uint32_t>{1, 3, 2}));
  EXPECT_EQ(*idx->select_neighbors_heuristic_with_distances(c, 2), (std::vector<uint32_t>{1, 3}));
  // The id form sorts by distance to the given vector first.
  std::vector<uint32_t> ids = {4, 2, 3, 1};
  // (1 and 3 tie on distance, so their order is open.)
  auto chosen = *idx->select_neighbors_heuristic(0, ids, 2, 0, std::span<const float>(&q, 1));
  std::sort(chosen.begin(), chosen.end());
  EXPECT_EQ(chosen, (std::vector<uint32_t>{1, 3}));
}

}  // namespace
}  // namespace tarndb

namespace tarndb {
namespace {

// Inserting one vector at a time, the lists built by updating the kept verdicts must be exactly
// those of the plain rule (every back-link into a full list measures that list afresh), in the
// same order, for every metric; also after the storage was touched directly (the kept state is
// then dropped and measured again) and under SQ8 (which always takes the plain rule).
TEST(HNSWIndexTest, IncrementalPruningBuildsThePlainRulesLists) {
  struct Case {
    const char* what;
    Metric metric;
    size_t m;
    bool sq8;
  };
  const Case cases[] = {
      {"L2", Metric::L2, 8, false},
      {"cosine, default M", Metric::Cosine, 16, false},
      {"inner product, M = 3", Metric::InnerProduct, 3, false},
      {"SQ8", Metric::L2, 6, true},
  };
  const size_t n = 1200, dims = 16;
  const std::vector<float> data = random_vectors(n, dims, 31);
  for (const Case& c : cases) {
    HNSWParams params;
    params.m = c.m;
    params.ef_construction = 40;
    std::vector<HNSWIndex> built;
    for (int incremental = 0; incremental < 2; ++incremental) {
      auto index = HNSWIndex::create(dims, params, c.metric, c.sq8);
      ASSERT_TRUE(index.ok());
      index->set_incremental_selection(incremental == 1);
      for (size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(index->insert(row(data, dims, i)).ok());
        if (i == n / 2) (void)index->storage_mut();  // forgets the kept verdicts
      }
      built.push_back(std::move(*index));
    }
    const NodeStorage& plain = built[0].storage();
    const NodeStorage& mine = built[1].storage();
    size_t full = 0;
    for (uint32_t i = 0; i < n; ++i) {
      ASSERT_EQ(mine.level(i), plain.level(i));
      for (size_t l = 0; l <= plain.level(i); ++l) {
        const NeighborList a_list = plain.neighbors_at(i, l);
        auto a = a_list.ids();
        const NeighborList b_list = mine.neighbors_at(i, l);
        auto b = b_list.ids();
        ASSERT_EQ(std::vector<uint32_t>(b.begin(), b.end()),
                  std::vector<uint32_t>(a.begin(), a.end()))
            << c.what << ": node " << i << " level " << l;
      }
      full += plain.neighbors_at(i, 0).size() == 2 * c.m;
    }
    EXPECT_GT(full, n / 2) << c.what;
  }
}

// The kept verdicts of pruned lists are memory the index holds: memory_usage counts them (as
// capacities, so the figure grows with the lists and falls to the storage's own once they are
// forgotten).
TEST(HNSWIndexTest, MemoryUsageCountsTheKeptVerdicts) {
  const size_t n = 2000, dims = 8;
  const std::vector<float> data = random_vectors(n, dims, 7);
  for (Metric metric : {Metric::L2, Metric::Cosine}) {
    HNSWParams params;
    params.m = 8;
    params.ef_construction = 40;
    auto index = HNSWIndex::create(dims, params, metric, false);
    ASSERT_TRUE(index.ok());
    size_t previous = 0;
    for (size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(index->insert(row(data, dims, i)).ok());
      if (i % 500 == 499) {
        EXPECT_GT(index->memory_usage(), previous);
        previous = index->memory_usage();
      }
    }
    const size_t storage = index->storage().memory_usage();
    // Most level-0 lists are full and kept: 2M entries of 12 bytes each, at least.
    EXPECT_GT(index->memory_usage(), storage + n / 2 * 2 * params.m * sizeof(SelectedNeighbor));
    (void)index->storage_mut();
    EXPECT_EQ(index->memory_usage(), index->storage().memory_usage());
  }
}

}  // namespace
}  // namespace tarndb
