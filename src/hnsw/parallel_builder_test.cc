/*
 * Builds graphs over generated vectors and checks what comes out, mostly through
 * `HNSWIndex::build_parallel_from_refs` and, where the builder's own lists or bits matter, through
 * ParallelBuilder directly. Two helpers carry the shared checks: one walks a packed graph for
 * structural faults, the other scores searches against a brute-force answer. Concurrent insertion
 * leaves the exact lists open, so tests on larger inputs check bounds, levels and recall. Lists
 * are compared id for id only where insertion runs in a fixed order, in a one-thread arena or on
 * the sequential path.
 */
#include "hnsw/parallel_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <random>

#include <tbb/task_arena.h>

#include "hnsw/build_test_util.h"

namespace tarndb {
namespace {

using testing::brute_force_knn;
using testing::random_vectors;
using testing::recall;
using testing::rows;

// Fields not set here keep their HNSWParams defaults, including the seed, so two builds from the
// same arguments draw the same levels. With m = 8 a level-0 list holds at most 16 ids and an upper
// list at most 8.
HNSWParams small_params(size_t m = 8, size_t ef_construction = 64) {
  HNSWParams p;
  p.m = m;
  p.ef_construction = ef_construction;
  return p;
}

// Checks the structure of a packed graph: list bounds, ids in range, no self-links, upper lists
// for exactly the node's own levels, the entry point on the top level, and (at least a given
// share of) the nodes reachable from the entry point over level-0 links. (An upper list may name a node of a lower level: a
// node drawn above the entry point links to it on every level of its own.)
void expect_well_formed(const HNSWIndex& index, double min_reachable = 1.0) {
  const NodeStorage& s = index.storage();
  const size_t n = s.len();
  // A failed ASSERT returns from this helper only, and the calling test carries on. gtest allows
  // ASSERT only in functions returning void, which is why this one returns nothing.
  ASSERT_TRUE(index.entry_point().has_value());
  const uint32_t ep = *index.entry_point();
  // The highest level is recomputed from the nodes themselves, so an entry point left on a lower
  // level after a taller node arrived is caught.
  uint8_t top = 0;
  for (uint32_t i = 0; i < n; ++i) top = std::max(top, s.level(i));
  EXPECT_EQ(s.level(ep), top);
  for (uint32_t i = 0; i < n; ++i) {
    ASSERT_LE(s.neighbor_count(i), 2 * index.params().m) << "node " << i;
    for (uint32_t nb : s.neighbors(i)) {
      ASSERT_LT(nb, n);
      ASSERT_NE(nb, i);
    }
    // This must hold before the loop below, which reads one upper list for each level from 1 to
    // the node's own. A level-0 node has none and skips the loop.
    ASSERT_EQ(s.upper_level_count(i), s.level(i)) << "node " << i;
    for (size_t l = 1; l <= s.level(i); ++l) {
      NeighborList list = s.neighbors_at_level_cow(i, l);
      ASSERT_LE(list.size(), index.params().m);
      for (uint32_t nb : list.ids()) {
        ASSERT_LT(nb, n);
        ASSERT_NE(nb, i);
      }
    }
  }
  // Breadth-first walk along outgoing level-0 links only: a node that links out but that nobody
  // links to counts as unreachable. Nodes are marked when queued, not when popped, so each is
  // counted once and `reached` never exceeds n.
  std::vector<bool> seen(n, false);
  std::deque<uint32_t> queue{ep};
  seen[ep] = true;
  size_t reached = 1;
  while (!queue.empty()) {
    const uint32_t c = queue.front();
    queue.pop_front();
    for (uint32_t nb : s.neighbors(c)) {
      if (!seen[nb]) {
        seen[nb] = true;
        ++reached;
        queue.push_back(nb);
      }
    }
  }
  // With n = 3000 and a share of 0.99, at least 2970 nodes must be reached, so 30 may be stranded.
  // The default of 1.0 allows none.
  EXPECT_GE(static_cast<double>(reached), min_reachable * static_cast<double>(n))
      << n - reached << " nodes unreachable from the entry point on level 0";
}

// Averages recall over the queries, which must not be empty because the sum is divided by their
// number. Result ids are compared directly with positions in `base`, which works only while node i
// is input vector i.
double mean_recall(const HNSWIndex& index, std::span<const std::span<const float>> base,
                   std::span<const std::span<const float>> queries, size_t k, size_t ef,
                   Metric metric) {
  double total = 0.0;
  for (auto q : queries) {
    auto found = index.search(q, k, ef);
    // EXPECT rather than ASSERT, since this function returns a value.
    EXPECT_TRUE(found.ok()) << found.status().message();
    std::vector<uint32_t> ids;
    for (const EngineSearchResult& r : *found) ids.push_back(r.id);
    total += recall(ids, brute_force_knn(base, q, k, metric));
  }
  return total / static_cast<double>(queries.size());
}

TEST(ParallelBuilderTest, RefusesBadInputBeforeBuilding) {
  const size_t dims = 4;
  std::vector<float> good = random_vectors(3, dims, 1);
  std::vector<float> nan_row = {1, 2, std::numeric_limits<float>::quiet_NaN(), 4};
  std::vector<float> inf_row = {1, std::numeric_limits<float>::infinity(), 3, 4};
  std::vector<float> short_row = {1, 2, 3};
  HNSWParams bad_params = small_params();
  // 4 is below the M of 8 that small_params sets, which breaks the rule ef_construction >= M.
  bad_params.ef_construction = 4;

  struct Case {
    const char* name;
    std::vector<std::span<const float>> vectors;
    HNSWParams params;
    Metric metric;
    bool sq8;
    std::string message;
  };
  auto ok_rows = rows(good, dims);
  // The cases hold spans into the vectors declared above, so those must outlive the loop. The
  // first two cases contain the same three rows with the bad ones swapped: the expected message
  // follows whichever bad row comes first, which pins the check to input order rather than to one
  // kind of error before the other.
  const std::vector<Case> cases = {
      {"short vector", {ok_rows[0], short_row, nan_row}, small_params(), Metric::L2, false,
       "Dimension mismatch: expected 4, got 3"},
      {"NaN decides before a later short vector", {ok_rows[0], nan_row, short_row}, small_params(),
       Metric::L2, false, "Vector contains invalid values (NaN or Infinity)"},
      {"infinity", {inf_row}, small_params(), Metric::Cosine, false,
       "Vector contains invalid values (NaN or Infinity)"},
      {"SQ8 with cosine", ok_rows, small_params(), Metric::Cosine, true,
       "Invalid parameters: SQ8 quantization only supports L2 distance function"},
      {"SQ8 with inner product", ok_rows, small_params(), Metric::InnerProduct, true,
       "Invalid parameters: SQ8 quantization only supports L2 distance function"},
      {"bad params", ok_rows, bad_params, Metric::L2, false,
       "Invalid parameters: ef_construction must be >= M"},
  };
  for (const Case& c : cases) {
    auto built = HNSWIndex::build_parallel_from_refs(dims, c.params, c.metric, c.sq8, c.vectors);
    ASSERT_FALSE(built.ok()) << c.name;
    EXPECT_EQ(built.status().message(), c.message) << c.name;
  }
}

TEST(ParallelBuilderTest, EmptyAndSingleInput) {
  auto empty = HNSWIndex::build_parallel_from_refs(8, small_params(), Metric::L2, false, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->len(), 0u);
  EXPECT_FALSE(empty->entry_point().has_value());

  std::vector<float> one = random_vectors(1, 8, 2);
  auto single = HNSWIndex::build_parallel_from_refs(8, small_params(), Metric::L2, false,
                                                    rows(one, 8));
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(single->len(), 1u);
  EXPECT_EQ(single->entry_point(), std::optional<uint32_t>(0));
  EXPECT_TRUE(single->storage().neighbors(0).empty());
  EXPECT_EQ(single->storage().stored_id(0), 0u);
  // The query is the stored vector itself, so its L2 distance is exactly 0. Asking for ef = 10
  // with one node stored must still give just one hit.
  auto hits = single->search(one, 1, 10);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].distance, 0.0f);
}

TEST(ParallelBuilderTest, LevelsFollowTheSeededGenerator) {
  const size_t n = 2000, dims = 8;
  std::vector<float> data = random_vectors(n, dims, 3);
  HNSWParams params = small_params();
  params.seed = 7;
  auto a = HNSWIndex::build_parallel_from_refs(dims, params, Metric::L2, false, rows(data, dims));
  auto b = HNSWIndex::build_parallel_from_refs(dims, params, Metric::L2, false, rows(data, dims));
  ASSERT_TRUE(a.ok() && b.ok());
  // Replays the generator beside the build: the state advances first and the level is then derived
  // from it, so node 0 already uses the state after the seed.
  uint64_t state = params.seed;
  for (uint32_t i = 0; i < n; ++i) {
    state = HNSWIndex::next_rng_state(state);
    const uint8_t expected = HNSWIndex::level_from_state(state, params.ml, params.max_level);
    ASSERT_EQ(a->storage().level(i), expected) << "node " << i;
    ASSERT_EQ(b->storage().level(i), expected) << "node " << i;
  }
  // Equality here shows that the build made exactly one draw per vector, 2000 in all. An extra or
  // missing draw would shift the levels of whatever is inserted later.
  EXPECT_EQ(a->rng_state(), state);
}

TEST(ParallelBuilderTest, WarmupOnlyBuildPicksFirstNodeOfTopLevel) {
  // 500 vectors are all inserted sequentially, so the entry point is exactly the first node
  // drawn on the highest level: later nodes of equal level do not replace it.
  const size_t n = 500, dims = 8;
  std::vector<float> data = random_vectors(n, dims, 4);
  auto built = HNSWIndex::build_parallel_from_refs(dims, small_params(), Metric::L2, false,
                                                   rows(data, dims));
  ASSERT_TRUE(built.ok());
  uint8_t top = 0;
  uint32_t first_top = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // The strict comparison keeps the earliest node of a level: levels 0, 1, 0, 1 give node 1, not
    // node 3. If every level is 0, the expected entry point stays node 0.
    if (built->storage().level(i) > top) {
      top = built->storage().level(i);
      first_top = i;
    }
  }
  EXPECT_EQ(built->entry_point(), std::optional<uint32_t>(first_top));
  expect_well_formed(*built);
}

TEST(ParallelBuilderTest, BuilderStateAfterBuild) {
  // Small M makes hubs collect many back-links; every list must still stay at its target.
  const size_t n = 3000, dims = 12;
  std::vector<float> data = random_vectors(n, dims, 5);
  auto vecs = rows(data, dims);
  // M = 4 gives targets of 8 on level 0 and 4 above, the bounds checked below. Of the 3000
  // vectors, 512 go in during the warm-up and 2488 concurrently.
  auto builder = ParallelBuilder::create(dims, small_params(4, 32), Metric::L2, false, vecs);
  ASSERT_TRUE(builder.ok());
  ASSERT_TRUE((*builder)->build().ok());
  const ParallelBuilder& b = **builder;
  size_t flagged = 0;
  for (uint32_t i = 0; i < n; ++i) {
    ASSERT_TRUE(b.ready_bitmap().test(i)) << "node " << i << " never became ready";
    flagged += b.needs_pruning().test(i);
    ASSERT_LE(b.neighbors().neighbor_count(i, 0), 8u);
    for (size_t l = 1; l <= b.levels()[i]; ++l) ASSERT_LE(b.neighbors().neighbor_count(i, l), 4u);
  }
  EXPECT_EQ(flagged, 0u) << "lists are held at their target throughout the build";
  // This consumes the builder that `b` refers to, so every check on its lists and bits has to come
  // before this line.
  auto index = std::move(**builder).into_index();
  ASSERT_TRUE(index.ok());
  // Lists of 8 on level 0 are short enough for the neighbour heuristic to strand an
  // occasional node (as it does in any HNSW); with the default M every node stays reachable.
  expect_well_formed(*index, 0.99);

  auto full = HNSWIndex::build_parallel_from_refs(dims, HNSWParams{}, Metric::L2, false, vecs);
  ASSERT_TRUE(full.ok());
  expect_well_formed(*full);
}

// Every list of a build on one thread, per level: the builder updating its kept verdicts must
// build exactly the lists the plain rule (re-measuring a full list for every back-link) builds,
// in the same order, for every metric, on clustered data and on uniform data.
TEST(ParallelBuilderTest, IncrementalSelectionBuildsThePlainRulesLists) {
  struct Case {
    const char* what;
    Metric metric;
    size_t n, dims, m;
    bool uniform;
  };
  const Case cases[] = {
      {"clustered L2", Metric::L2, 2500, 16, 8, false},
      {"clustered cosine, default M", Metric::Cosine, 2500, 24, 16, false},
      {"uniform inner product", Metric::InnerProduct, 2000, 8, 6, true},
      {"uniform L2, M = 2", Metric::L2, 1500, 4, 2, true},
  };
  for (const Case& c : cases) {
    std::vector<float> data = random_vectors(c.n, c.dims, 21);
    if (c.uniform) {
      std::mt19937_64 rng(99);
      std::uniform_real_distribution<float> u(-1.0f, 1.0f);
      for (float& x : data) x = u(rng);
    }
    auto vecs = rows(data, c.dims);
    // lists[0] comes from the plain rule and lists[1] from the kept verdicts, each indexed by node
    // and then by level.
    std::vector<std::vector<std::vector<uint32_t>>> lists[2];
    for (int incremental = 0; incremental < 2; ++incremental) {
      auto builder = ParallelBuilder::create(c.dims, small_params(c.m, 48), c.metric, false, vecs);
      ASSERT_TRUE(builder.ok());
      (*builder)->set_incremental_selection(incremental == 1);
      // One thread makes the insertion order repeatable. With more, the two builds could differ
      // through thread timing alone, and a mismatch would say nothing about the selection rule.
      // Every case has more than 512 vectors, so the concurrent phase runs too.
      tbb::task_arena one_thread(1);
      Status st;
      one_thread.execute([&] { st = (*builder)->build(); });
      ASSERT_TRUE(st.ok()) << st.message();
      const ParallelBuilder& b = **builder;
      auto& mine = lists[incremental];
      mine.resize(c.n);
      for (uint32_t i = 0; i < c.n; ++i) {
        // Level 0 is included, so a node of level 2 stores three lists. Both builds draw the same
        // levels from the same seed, which keeps the entries aligned.
        for (size_t l = 0; l <= b.levels()[i]; ++l) {
          std::vector<uint32_t> ids;
          b.neighbors().get_neighbors(i, l, ids);
          mine[i].push_back(ids);
        }
      }
    }
    size_t full_lists = 0;
    for (uint32_t i = 0; i < c.n; ++i) {
      ASSERT_EQ(lists[1][i], lists[0][i]) << c.what << ": node " << i;
      full_lists += lists[0][i][0].size() == 2 * c.m;
    }
    // The two rules differ only when a back-link meets a full list. Without enough lists at 2·M,
    // such as 16 ids for m = 8, the equality above could hold without exercising the difference.
    EXPECT_GT(full_lists, c.n / 2) << c.what << ": most level-0 lists are full";
  }
}

TEST(ParallelBuilderTest, RecallAgainstBruteForce) {
  const size_t n = 4000, dims = 24, k = 10;
  testing::DataSet d = testing::make_dataset(n, 60, dims, 6);
  struct Case {
    Metric metric;
    bool sq8;
    double min_recall_ef16;
    double min_recall_ef64;
  };
  // An ef of 16 barely exceeds k = 10, so a poorly linked graph shows up there first, while 64
  // searches wider and must score higher. The SQ8 bounds are lower because the true neighbours are
  // computed from the full-precision vectors.
  for (const Case& c : {Case{Metric::L2, false, 0.93, 0.98}, Case{Metric::Cosine, false, 0.93, 0.98},
                        Case{Metric::InnerProduct, false, 0.93, 0.98},
                        Case{Metric::L2, true, 0.85, 0.90}}) {
    auto index = HNSWIndex::build_parallel_from_refs(dims, small_params(12, 100), c.metric, c.sq8,
                                                     rows(d.base, dims));
    ASSERT_TRUE(index.ok()) << index.status().message();
    ASSERT_EQ(index->len(), n);
    EXPECT_EQ(index->storage().is_sq8(), c.sq8);
    if (c.sq8) {
      EXPECT_TRUE(index->storage().sq8_trained());
    }
    // Samples 11 nodes, 0 to 3970, to confirm that node i kept id i; the recall checks below
    // depend on it.
    for (uint32_t i = 0; i < n; i += 397) EXPECT_EQ(index->storage().stored_id(i), i);
    const auto base = rows(d.base, dims);
    const auto queries = rows(d.queries, dims);
    EXPECT_GE(mean_recall(*index, base, queries, k, 16, c.metric), c.min_recall_ef16)
        << metric_name(c.metric) << (c.sq8 ? " SQ8" : "");
    EXPECT_GE(mean_recall(*index, base, queries, k, 64, c.metric), c.min_recall_ef64)
        << metric_name(c.metric) << (c.sq8 ? " SQ8" : "");
  }
}

TEST(ParallelBuilderTest, QuantizedConstructionInsertsSequentially) {
  // 600 is past the 512 warm-up vectors, so an ordinary parallel build would insert the last 88
  // concurrently and could not be expected to match one-by-one insertion.
  const size_t n = 600, dims = 8;
  std::vector<float> data = random_vectors(n, dims, 8);
  HNSWParams params = small_params();
  params.use_quantized_construction = true;
  auto index = HNSWIndex::build_parallel_from_refs(dims, params, Metric::L2, true, rows(data, dims));
  ASSERT_TRUE(index.ok()) << index.status().message();
  // The sequential path is the incremental insertion: the same input gives the same graph.
  auto again = HNSWIndex::new_with_sq8(dims, params, Metric::L2);
  ASSERT_TRUE(again.ok());
  for (auto v : rows(data, dims)) ASSERT_TRUE(again->insert(v).ok());
  ASSERT_EQ(index->len(), again->len());
  EXPECT_EQ(index->entry_point(), again->entry_point());
  for (uint32_t i = 0; i < n; ++i) {
    auto x = index->storage().neighbors(i);
    auto y = again->storage().neighbors(i);
    // Passing both end iterators makes std::equal compare lengths as well, so a list that is
    // merely a prefix of the other fails. Order counts too, and only level-0 lists are compared.
    ASSERT_TRUE(std::equal(x.begin(), x.end(), y.begin(), y.end())) << "node " << i;
  }
}

}  // namespace
}  // namespace tarndb
