#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <limits>
#include <memory>

#include "common/json_util.h"
#include "store/query_helpers.h"
#include "store/store_test_util.h"
#include "store/vector_store.h"

namespace tarndb {
namespace {

using nlohmann::json;
using testing::exact_ids;
using testing::ids_of;
using testing::make_store;
using testing::random_rows;
using testing::recall;

std::string vid(size_t i) {
  std::string id = "v";
  id += std::to_string(i);
  return id;
}

const Metric kMetrics[] = {Metric::L2, Metric::Cosine, Metric::InnerProduct};

Result<std::vector<SearchResult>> search(const VectorStore& store, const std::vector<float>& q,
                                         size_t k, SearchOptions options = {}) {
  return store.search_with_options(q, k, options);
}

TEST(QueryPathTest, ValidationComesFirst) {
  struct Case {
    Metric metric;
    size_t dims;
    bool populated;
    std::vector<float> query;
    size_t k;
    std::string message;
  };
  const float nan = std::nanf("");
  const Case cases[] = {
      {Metric::L2, 2, false, {1, 2, 3}, 0, "Invalid search parameters: k=0. Requirement: k > 0"},
      {Metric::L2, 2, true, {1, 2, 3}, 0, "Invalid search parameters: k=0. Requirement: k > 0"},
      {Metric::L2, 2, true, {1, 2, 3}, 1, "Query dimension mismatch: expected 2, got 3"},
      {Metric::L2, 0, false, {1}, 1, "Query dimension mismatch: expected 0, got 1"},
      {Metric::L2, 2, true, {nan, 0}, 1, "Query vector contains invalid values (NaN or Infinity)"},
      {Metric::Cosine, 2, true, {0, 0}, 1, "Cannot search cosine index with zero vector query"},
  };
  for (const Case& c : cases) {
    auto store = make_store(c.dims, c.metric);
    if (c.populated) {
      ASSERT_TRUE(store->set("a", {1, 1}, json::object()).ok());
    }
    auto filter = std::make_shared<const MetadataFilter>(MetadataFilter::Gte("x", 0));
    for (const SearchOptions& o : {SearchOptions(), SearchOptions().with_filter(filter)}) {
      auto r = search(*store, c.query, c.k, o);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), c.message);
    }
  }
  // Empty stores answer with nothing, with or without an engine view.
  auto empty = make_store(2);
  auto r = search(*empty, {0, 0}, 3);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  ASSERT_TRUE(empty->set("a", {1, 1}, json::object()).ok());
  ASSERT_TRUE(empty->delete_batch(std::vector<std::string>{"a"}).ok());
  r = search(*empty, {0, 0}, 3);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

// Graph search against brute force for every metric, on a store with a mutable segment and a
// frozen segment (two batches), plus single inserts.
TEST(QueryPathTest, GraphSearchMatchesBruteForce) {
  constexpr size_t kN = 1500, kDim = 16, kK = 10;
  auto vs = random_rows(kN, kDim, 11);
  auto queries = random_rows(20, kDim, 12);
  for (Metric metric : kMetrics) {
    auto store = make_store(kDim, metric);
    std::vector<BatchItem> a, b;
    for (size_t i = 0; i < 1400; ++i) (i < 700 ? a : b).push_back({vid(i), vs[i], json::object()});
    ASSERT_TRUE(store->set_batch(a).ok());
    ASSERT_TRUE(store->set_batch(b).ok());
    for (size_t i = 1400; i < kN; ++i) ASSERT_TRUE(store->set(vid(i), vs[i], json::object()).ok());
    ASSERT_EQ(store->info().frozen_segment_count, 1u);

    double total = 0;
    for (const auto& q : queries) {
      auto r = search(*store, q, kK);
      ASSERT_TRUE(r.ok()) << r.status().message();
      ASSERT_EQ(r->size(), kK);
      for (size_t j = 1; j < r->size(); ++j) EXPECT_LE((*r)[j - 1].distance, (*r)[j].distance);
      total += recall(ids_of(*r), exact_ids(vs, q, kK, metric));
      // The reported distances are the metric's: compare the best hit with the exact value.
      const size_t best = std::stoul((*r)[0].id.substr(1));
      const float exact = exact_distance(metric, q, query_norm_sq(q), vs[best]);
      EXPECT_NEAR((*r)[0].distance, exact, 1e-3f * std::max(1.0f, std::fabs(exact)));
    }
    EXPECT_GE(total / queries.size(), 0.95) << metric_name(metric);
  }
}

// Without an engine (records restored, graph not rebuilt) searches scan exactly: the same
// answer as a brute-force reference, ties in slot order, k above the count returns everything.
TEST(QueryPathTest, ExactScanWithoutEngine) {
  for (Metric metric : kMetrics) {
    auto store = make_store(4, metric);
    auto vs = random_rows(60, 4, 3);
    vs[10] = vs[20] = vs[30];  // ties
    for (size_t i = 0; i < vs.size(); ++i) {
      ASSERT_TRUE(store->records().set(vid(i), vs[i], std::nullopt).ok());
    }
    ASSERT_FALSE(store->has_engine());
    for (size_t k : {1, 5, 14, 60, 100}) {
      auto r = search(*store, vs[30], k);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(ids_of(*r), exact_ids(vs, vs[30], k, metric)) << k;
      EXPECT_EQ((*r)[0].metadata, json::object());
    }
    if (metric != Metric::InnerProduct) {
      auto top3 = search(*store, vs[30], 3);
      EXPECT_EQ(ids_of(*top3), (std::vector<std::string>{"v10", "v20", "v30"}));
    }
  }
}

TEST(QueryPathTest, InnerProductRanksLargerDotFirst) {
  auto store = make_store(2, Metric::InnerProduct);
  ASSERT_TRUE(store->set("small", {1, 0}, json::object()).ok());
  ASSERT_TRUE(store->set("large", {5, 0}, json::object()).ok());
  ASSERT_TRUE(store->set("negative", {-3, 0}, json::object()).ok());
  auto r = search(*store, {1, 0}, 3);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ids_of(*r), (std::vector<std::string>{"large", "small", "negative"}));
  EXPECT_FLOAT_EQ((*r)[0].distance, -5.0f);
}

TEST(QueryPathTest, RescoringReturnsExactDistances) {
  constexpr size_t kN = 400, kDim = 16, kK = 10;
  auto vs = random_rows(kN, kDim, 5);
  auto queries = random_rows(5, kDim, 6);
  std::unique_ptr<VectorStore> stores[2];  // indexed by `rescore`
  for (bool rescore : {false, true}) {
    VectorStoreOptions o;
    o.dimensions = kDim;
    o.quantization = true;
    o.rescore = rescore;
    stores[rescore] = make_store(o);
    for (size_t i = 0; i < kN; ++i) {
      ASSERT_TRUE(stores[rescore]->set(vid(i), vs[i], json::object()).ok());
    }
  }
  size_t same_ranking = 0;
  for (const auto& q : queries) {
    std::vector<EngineHit> answers[2];
    for (bool rescore : {false, true}) {
      Result<std::vector<EngineHit>> hits = stores[rescore]->knn_search(q, kK);
      ASSERT_TRUE(hits.ok()) << hits.status().message();
      ASSERT_EQ(hits->size(), kK);
      // Both return exact distances in exact order; only the candidates differ (the SQ8 k
      // best, or the exact k best of the oversampled candidates).
      for (size_t j = 0; j < hits->size(); ++j) {
        EXPECT_EQ((*hits)[j].distance, exact_distance(Metric::L2, q, 0, vs[(*hits)[j].slot]));
        if (j > 0) EXPECT_LE((*hits)[j - 1].distance, (*hits)[j].distance);
      }
      answers[rescore] = *std::move(hits);
    }
    std::vector<std::string> rescored;
    for (const EngineHit& h : answers[1]) rescored.push_back(vid(h.slot));
    EXPECT_EQ(rescored, exact_ids(vs, q, kK, Metric::L2));
    same_ranking += answers[0] == answers[1];
  }
  // SQ8 alone ranks with approximations and misses some of what rescoring finds.
  EXPECT_LT(same_ranking, queries.size());

  // An explicit ef below the oversampled candidate count widens the beam instead of failing.
  VectorStoreOptions o;
  o.dimensions = 2;
  o.quantization = true;
  auto store = make_store(o);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(store->set(std::to_string(i), {float(i), 0}, {}).ok());
  auto r = search(*store, {0, 0}, 10, SearchOptions().with_ef(10));
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->size(), 10u);
}

// Every path hands back exact distances whatever the graph ranked with (L2 decomposed into
// norms and a dot product, SQ8 codes): a stored vector is at distance 0 from itself and from
// its copies, and a bound of 0 keeps exactly those.
TEST(QueryPathTest, ReturnedDistancesAreExact) {
  constexpr size_t kN = 300, kDim = 128, kCopies = 10;  // SQ8 trains on its first 256
  auto vs = random_rows(kN, kDim, 41);
  for (size_t i = 0; i < kCopies; ++i) vs.push_back(vs[i]);  // slot kN + i copies slot i
  std::vector<json> metas;
  for (size_t i = 0; i < vs.size(); ++i) metas.push_back({{"even", i % 2 == 0}});
  auto twins = [&](size_t i) {
    std::vector<std::string> t = {vid(i)};
    if (i < kCopies) t.push_back(vid(kN + i));
    std::sort(t.begin(), t.end());
    return t;
  };
  auto sorted_ids = [](const std::vector<SearchResult>& r) {
    std::vector<std::string> ids = ids_of(r);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  struct Mode {
    const char* name;
    bool quantization, rescore, engine;
  };
  const Mode modes[] = {{"float", false, false, true},
                        {"sq8+rescore", true, true, true},
                        {"sq8", true, false, true},
                        {"exact scan", false, false, false}};
  const auto bitmap = std::make_shared<const MetadataFilter>(MetadataFilter::Eq("even", true));
  const auto per_record =
      std::make_shared<const MetadataFilter>(MetadataFilter::Ne("even", false));
  for (Metric metric : kMetrics) {
    for (const Mode& mode : modes) {
      if (mode.quantization && metric != Metric::L2) continue;  // SQ8 is L2 only
      SCOPED_TRACE(std::string(metric_name(metric)) + " " + mode.name);
      VectorStoreOptions o;
      o.dimensions = kDim;
      o.metric = metric;
      o.quantization = mode.quantization;
      o.rescore = mode.rescore;
      auto store = make_store(o);
      for (size_t i = 0; i < vs.size(); ++i) {
        ASSERT_TRUE((mode.engine ? store->set(vid(i), vs[i], metas[i])
                                 : store->records().set(vid(i), vs[i], metas[i]))
                        .ok());
      }
      ASSERT_EQ(store->has_engine(), mode.engine);
      std::vector<std::span<const float>> queries(vs.begin(), vs.begin() + kN);
      for (const auto& filter : {std::shared_ptr<const MetadataFilter>(), bitmap, per_record}) {
        auto batch =
            store->search_batch_with_filter(queries, 3, filter.get(), std::nullopt, std::nullopt);
        for (size_t i = 0; i < kN; ++i) {
          ASSERT_TRUE(batch[i].ok()) << batch[i].status().message();
          const std::vector<SearchResult>& r = *batch[i];
          ASSERT_FALSE(r.empty());
          for (size_t j = 0; j < r.size(); ++j) {
            const size_t slot = std::stoul(r[j].id.substr(1));
            EXPECT_EQ(r[j].distance, exact_distance(metric, vs[i], query_norm_sq(vs[i]), vs[slot]));
            if (j > 0) EXPECT_LE(r[j - 1].distance, r[j].distance);
          }
          // Under InnerProduct the largest dot product is not the vector itself.
          if (metric == Metric::InnerProduct || (filter && i % 2 == 1)) continue;
          EXPECT_EQ(r[0].distance, 0.0f) << i;
          auto bounded = search(*store, vs[i], 5,
                                SearchOptions().with_filter(filter).with_max_distance(0.0f));
          ASSERT_TRUE(bounded.ok());
          EXPECT_EQ(sorted_ids(*bounded), twins(i)) << i;
        }
      }
    }
  }
}

// Below 1e-5 the graph's L2 reports 0; the exact distance keeps a near copy apart from a copy.
TEST(QueryPathTest, NearCopyIsNotAtDistanceZero) {
  auto vs = random_rows(50, 8, 43);
  vs[1] = vs[0];
  vs[2] = vs[0];
  vs[2][3] += 1e-3f;
  auto store = make_store(8);
  for (size_t i = 0; i < vs.size(); ++i) ASSERT_TRUE(store->set(vid(i), vs[i], {}).ok());
  auto r = search(*store, vs[0], 3);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[2].id, "v2");
  EXPECT_NEAR((*r)[2].distance, 1e-3f, 1e-5f);
  auto bounded = search(*store, vs[0], 3, SearchOptions().with_max_distance(0.0f));
  ASSERT_TRUE(bounded.ok());
  std::vector<std::string> ids = ids_of(*bounded);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"v0", "v1"}));
}

TEST(QueryPathTest, MaxDistanceDropsFartherAndNaN) {
  auto store = make_store(2, Metric::Cosine);
  ASSERT_TRUE(store->set("same", {1, 0}, json::object()).ok());
  ASSERT_TRUE(store->set("diag", {1, 1}, json::object()).ok());      // 1 - 0.7071
  ASSERT_TRUE(store->set("opposite", {-1, 0}, json::object()).ok());  // 2
  ASSERT_TRUE(store->set("zero", {0, 0}, json::object()).ok());       // NaN
  auto all = search(*store, {1, 0}, 10);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 4u);
  auto near = search(*store, {1, 0}, 10, SearchOptions().with_max_distance(0.5f));
  ASSERT_TRUE(near.ok());
  EXPECT_EQ(ids_of(*near), (std::vector<std::string>{"same", "diag"}));
  auto none = search(*store, {1, 0}, 10, SearchOptions().with_max_distance(-1.0f));
  EXPECT_TRUE(none->empty());

  // The exact scan orders the NaN distance last.
  auto exact = make_store(2, Metric::Cosine);
  for (const char* id : {"zero", "same"}) {
    ASSERT_TRUE(exact->records().set(id, id[0] == 'z' ? std::vector<float>{0, 0}
                                                      : std::vector<float>{1, 0},
                                     std::nullopt).ok());
  }
  auto scanned = search(*exact, {1, 0}, 2);
  EXPECT_EQ(ids_of(*scanned), (std::vector<std::string>{"same", "zero"}));
  EXPECT_TRUE(std::isnan((*scanned)[1].distance));
}

TEST(QueryPathTest, DeletedNeighboursAreSkippedNotCounted) {
  auto store = make_store(1);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(store->set(vid(i), {float(i)}, json::object()).ok());
  ASSERT_TRUE(store->delete_batch(std::vector<std::string>{"v0", "v1", "v2"}).ok());
  // The graph's five nearest include the three tombstones; the answer is still the five
  // nearest live records.
  auto r = search(*store, {0}, 5);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ids_of(*r), (std::vector<std::string>{"v3", "v4", "v5", "v6", "v7"}));
  // All neighbours the graph returns are tombstones: the exact scan answers instead.
  ASSERT_TRUE(store->delete_batch(std::vector<std::string>{"v3", "v4", "v5", "v6"}).ok());
  r = search(*store, {0}, 2);
  EXPECT_EQ(ids_of(*r), (std::vector<std::string>{"v7", "v8"}));
}

// Filtered search (graph, with the bitmap or per-record test) against a brute-force reference.
TEST(QueryPathTest, FilteredSearchMatchesBruteForce) {
  constexpr size_t kN = 1500, kDim = 8, kK = 10;
  auto vs = random_rows(kN, kDim, 21);
  std::vector<json> metas(kN);
  const char* cats[] = {"a", "b", "c", "d", "e"};
  for (size_t i = 0; i < kN; ++i) {
    metas[i] = {{"cat", cats[i % 5]}, {"n", static_cast<int64_t>(i % 100)}, {"even", i % 2 == 0},
                {"name", "item-" + std::to_string(i)}};
  }
  metas[7] = json::object();  // no fields at all
  auto store = make_store(kDim);
  std::vector<BatchItem> batch;
  for (size_t i = 0; i < kN; ++i) batch.push_back({vid(i), vs[i], metas[i]});
  ASSERT_TRUE(store->set_batch(batch).ok());
  ASSERT_TRUE(store->delete_batch(std::vector<std::string>{"v0", "v5"}).ok());

  std::vector<MetadataFilter> filters = {
      MetadataFilter::Eq("cat", "c"),                                        // bitmap, 20%
      MetadataFilter::Lt("n", 3),                                            // bitmap, 3%
      MetadataFilter::And({MetadataFilter::Eq("even", true), MetadataFilter::Gte("n", 50)}),
      MetadataFilter::In("cat", {"a", "b", "d"}),                            // bitmap, 60%
      MetadataFilter::Contains("name", "-1"),                                // per record
      MetadataFilter::Ne("cat", "a"),                                        // per record
      MetadataFilter::Not(MetadataFilter::Eq("cat", "a")),  // per record; matches v7's {}
      MetadataFilter::Eq("cat", "zzz"),                     // no bitmap; matches nothing
  };
  auto queries = random_rows(10, kDim, 22);
  for (const MetadataFilter& f : filters) {
    std::vector<bool> keep(kN);
    for (size_t i = 0; i < kN; ++i) keep[i] = i != 0 && i != 5 && f.matches(metas[i]);
    double total = 0;
    auto shared = std::make_shared<const MetadataFilter>(f);
    for (const auto& q : queries) {
      auto r = search(*store, q, kK, SearchOptions().with_filter(shared));
      ASSERT_TRUE(r.ok()) << r.status().message();
      for (const SearchResult& hit : *r) EXPECT_TRUE(keep[std::stoul(hit.id.substr(1))]);
      auto truth = exact_ids(vs, q, kK, Metric::L2, &keep);
      EXPECT_EQ(r->size(), truth.size());
      total += recall(ids_of(*r), truth);
    }
    EXPECT_GE(total / queries.size(), 0.9);
  }
}

TEST(QueryPathTest, FilteredSearchFallsBackToExactScan) {
  // No engine: records without metadata are tested as {}.
  auto store = make_store(1);
  ASSERT_TRUE(store->records().set("bare", {0}, std::nullopt).ok());
  ASSERT_TRUE(store->records().set("red", {1}, json{{"color", "red"}}).ok());
  ASSERT_TRUE(store->records().set("blue", {2}, json{{"color", "blue"}}).ok());
  auto not_red =
      std::make_shared<const MetadataFilter>(MetadataFilter::Not(MetadataFilter::Eq("color", "red")));
  auto r = search(*store, {0}, 5, SearchOptions().with_filter(not_red));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ids_of(*r), (std::vector<std::string>{"bare", "blue"}));
  EXPECT_EQ((*r)[0].metadata, json::object());
  EXPECT_FLOAT_EQ((*r)[1].distance, 2.0f);

  // The first write builds the engine from the restored records too; the graph now answers.
  ASSERT_TRUE(store->set("late", {3}, json{{"color", "red"}}).ok());
  r = search(*store, {0}, 5, SearchOptions().with_filter(not_red));
  EXPECT_EQ(ids_of(*r), (std::vector<std::string>{"bare", "blue"}));
}

// The exact cardinality of a bitmap filter chooses the path: the exact scan for few matches, a
// graph path otherwise, and the exact scan again when a graph path comes back short.
TEST(QueryPathTest, FilteredPathFollowsExactCardinality) {
  using Kind = FilteredPath::Kind;
  // As many matches as wanted (or fewer): nothing to gain from the graph.
  EXPECT_EQ(choose_filtered_path(10, 100000, 1, 10, 100).kind, Kind::ExactScan);
  EXPECT_EQ(choose_filtered_path(3, 100000, 1, 10, 100).kind, Kind::ExactScan);
  // 0.1 % and 1 % of 60,000: a few hundred vectors, cheaper than any graph search.
  EXPECT_EQ(choose_filtered_path(60, 60000, 1, 10, 100).kind, Kind::ExactScan);
  EXPECT_EQ(choose_filtered_path(600, 60000, 1, 10, 100).kind, Kind::ExactScan);
  // Half of the graph: the post-filter, fetching ceil(2k / s) candidates at least at the beam.
  FilteredPath half = choose_filtered_path(30000, 60000, 1, 10, 100);
  EXPECT_EQ(half.kind, Kind::PostFilter);
  EXPECT_EQ(half.post_ef, 100u);
  EXPECT_FLOAT_EQ(half.selectivity, 0.5f);
  FilteredPath tenth = choose_filtered_path(100000, 1000000, 1, 10, 64);
  EXPECT_EQ(tenth.kind, Kind::PostFilter);
  EXPECT_EQ(tenth.post_ef, 200u);
  // ACORN-1's beam is at least twice the caller's and widens as the selectivity falls (at most
  // 4x).
  EXPECT_EQ(choose_filtered_path(500000, 1000000, 1, 10, 100).acorn_ef, 200u);
  EXPECT_EQ(choose_filtered_path(50000, 1000000, 1, 10, 100).acorn_ef, 283u);
  EXPECT_EQ(choose_filtered_path(10000, 1000000, 1, 10, 100).acorn_ef, 400u);
  EXPECT_EQ(choose_filtered_path(100, 1000000, 1, 10, 100).acorn_ef, 400u);
  // 5 % of 60,000 is scanned exactly; from 10 % on the post-filter answers at the default beam,
  // above 20 % whatever the beam; ACORN-1 goes first only in between, when it is cheaper.
  EXPECT_EQ(choose_filtered_path(3000, 60000, 1, 10, 100).kind, Kind::ExactScan);
  EXPECT_EQ(choose_filtered_path(6000, 60000, 1, 10, 100).kind, Kind::PostFilter);
  FilteredPath acorn = choose_filtered_path(6000, 60000, 1, 10, 10);
  EXPECT_EQ(acorn.kind, Kind::Acorn);
  EXPECT_EQ(acorn.acorn_ef, 20u);
  EXPECT_EQ(choose_filtered_path(15000, 60000, 1, 10, 10).kind, Kind::PostFilter);
  EXPECT_EQ(choose_filtered_path(54000, 60000, 1, 10, 10).kind, Kind::PostFilter);
  EXPECT_EQ(choose_filtered_path(30000, 60000, 1, 10, 16).post_ef, 40u);
  // A filter whose post-filtered searches came back short often goes to ACORN-1 when it is
  // twice as cheap as the scan (whose vectors no longer fit in the cache beyond 5,000), else to
  // the scan.
  EXPECT_EQ(choose_filtered_path(15000, 100000, 1, 10, 100).kind, Kind::PostFilter);
  EXPECT_EQ(choose_filtered_path(15000, 100000, 1, 10, 100, true).kind, Kind::Acorn);
  EXPECT_EQ(choose_filtered_path(9400, 100000, 1, 10, 100, true).kind, Kind::ExactScan);
  // The graph costs once per segment: more segments make the exact scan worth more matches.
  EXPECT_EQ(choose_filtered_path(8000, 60000, 1, 10, 100).kind, Kind::PostFilter);
  EXPECT_EQ(choose_filtered_path(8000, 60000, 8, 10, 100).kind, Kind::ExactScan);
  // No graph: the exact scan.
  EXPECT_EQ(choose_filtered_path(5000, 0, 0, 10, 100).kind, Kind::ExactScan);
}

// Small bitmaps are answered exactly: the same ids, order and distances as brute force over
// the matching records, deleted ones left out.
TEST(QueryPathTest, SmallBitmapGivesExactAnswer) {
  constexpr size_t kN = 4000, kDim = 12, kK = 10;
  auto vs = random_rows(kN, kDim, 31);
  auto store = make_store(kDim);
  std::vector<BatchItem> batch;
  for (size_t i = 0; i < kN; ++i) {
    batch.push_back({vid(i), vs[i], json{{"b", static_cast<int64_t>(i % 500)}, {"g", i % 7 == 0}}});
  }
  ASSERT_TRUE(store->set_batch(batch).ok());
  ASSERT_TRUE(store->delete_batch(std::vector<std::string>{"v3", "v503"}).ok());
  const std::vector<MetadataFilter> filters = {
      MetadataFilter::Lt("b", 4),                                                 // 32 matches
      MetadataFilter::Eq("b", 3),                                                 // 6 live < k
      MetadataFilter::And({MetadataFilter::Eq("g", true), MetadataFilter::Lt("b", 40)}),
      MetadataFilter::In("b", {json(7), json(77), json(177)}),
  };
  auto queries = random_rows(20, kDim, 32);
  for (const MetadataFilter& f : filters) {
    std::vector<bool> keep(kN);
    for (size_t i = 0; i < kN; ++i) keep[i] = i != 3 && i != 503 && f.matches(batch[i].metadata);
    auto shared = std::make_shared<const MetadataFilter>(f);
    for (const auto& q : queries) {
      auto r = search(*store, q, kK, SearchOptions().with_filter(shared));
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_EQ(ids_of(*r), exact_ids(vs, q, kK, Metric::L2, &keep));
      for (size_t j = 0; j < r->size(); ++j) {
        const size_t i = std::stoul((*r)[j].id.substr(1));
        float d2 = 0;
        for (size_t c = 0; c < kDim; ++c) d2 += (vs[i][c] - q[c]) * (vs[i][c] - q[c]);
        EXPECT_FLOAT_EQ((*r)[j].distance, std::sqrt(d2));
        EXPECT_EQ((*r)[j].metadata, batch[i].metadata);
      }
    }
  }
}

// Recall@10 against brute force at every selectivity, on fixed-seed clustered data whose
// cluster is also a field: 0.1 % and 1 % (exact scan), 10 % and 50 % (graph), and filters that
// keep only other clusters than the query's (anti-correlated: the post-filter comes back short
// and the search goes on by ACORN-1 or the exact scan).
TEST(QueryPathTest, FilteredRecallAtEverySelectivity) {
  constexpr size_t kN = 20000, kDim = 16, kK = 10, kClusters = 10;
  std::mt19937 rng(41);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  auto centres = random_rows(kClusters, kDim, 42);
  std::vector<std::vector<float>> vs(kN, std::vector<float>(kDim));
  std::vector<BatchItem> batch;
  std::vector<json> metas(kN);
  for (size_t i = 0; i < kN; ++i) {
    const size_t c = i % kClusters;
    for (size_t d = 0; d < kDim; ++d) vs[i][d] = 4.0f * centres[c][d] + normal(rng);
    metas[i] = {{"c", static_cast<int64_t>(c)}, {"r", static_cast<int64_t>((i * 7919) % 1000)}};
    batch.push_back({vid(i), vs[i], metas[i]});
  }
  auto store = make_store(kDim);
  ASSERT_TRUE(store->set_batch(batch).ok());
  constexpr size_t kQueries = 40;
  std::vector<std::vector<float>> queries(kQueries, std::vector<float>(kDim));
  for (size_t q = 0; q < kQueries; ++q) {
    for (size_t d = 0; d < kDim; ++d) queries[q][d] = 4.0f * centres[q % kClusters][d] + normal(rng);
  }
  struct Case {
    const char* name;
    std::function<MetadataFilter(size_t)> filter;  // by query number
  };
  const std::vector<Case> cases = {
      {"0.1%", [](size_t) { return MetadataFilter::Lt("r", 1); }},
      {"1%", [](size_t) { return MetadataFilter::Lt("r", 10); }},
      {"10%", [](size_t) { return MetadataFilter::Lt("r", 100); }},
      {"50%", [](size_t) { return MetadataFilter::Lt("r", 500); }},
      {"anti 10%", [](size_t q) {
         return MetadataFilter::Eq("c", static_cast<int64_t>((q + 1) % kClusters));
       }},
      // 40 % of the graph, none of it near the query: the post-filter's candidates all fail,
      // and ACORN-1 answers.
      {"anti 40%", [](size_t q) {
         std::vector<json> others;
         for (size_t j = 1; j <= 4; ++j) others.push_back(static_cast<int64_t>((q + j) % kClusters));
         return MetadataFilter::In("c", others);
       }},
  };
  for (const Case& c : cases) {
    double total = 0;
    for (size_t q = 0; q < kQueries; ++q) {
      const MetadataFilter f = c.filter(q);
      std::vector<bool> keep(kN);
      for (size_t i = 0; i < kN; ++i) keep[i] = f.matches(metas[i]);
      auto r = search(*store, queries[q], kK,
                      SearchOptions().with_filter(std::make_shared<const MetadataFilter>(f)));
      ASSERT_TRUE(r.ok()) << r.status().message();
      for (const SearchResult& hit : *r) EXPECT_TRUE(keep[std::stoul(hit.id.substr(1))]);
      auto truth = exact_ids(vs, queries[q], kK, Metric::L2, &keep);
      ASSERT_EQ(r->size(), truth.size()) << c.name;
      total += recall(ids_of(*r), truth);
    }
    EXPECT_GE(total / kQueries, 0.95) << c.name;
  }
}

TEST(QueryPathTest, CountByFilterKeepsIntegerAndFloatApart) {
  auto store = make_store(1);
  ASSERT_TRUE(store->set("int", {0}, json{{"n", 1}}).ok());
  ASSERT_TRUE(store->set("float", {1}, json{{"n", 1.0}}).ok());
  ASSERT_TRUE(store->set("two", {2}, json{{"n", 2}}).ok());
  ASSERT_TRUE(store->set("text", {3}, json{{"n", "1"}}).ok());
  ASSERT_TRUE(store->records().set("bare", {4}, std::nullopt).ok());
  struct Case {
    MetadataFilter filter;
    size_t count;
  };
  const Case cases[] = {
      {MetadataFilter::Eq("n", 1), 1},
      {MetadataFilter::Eq("n", 1.0), 1},
      {MetadataFilter::In("n", {json(1), json(2)}), 2},
      {MetadataFilter::Gte("n", 1.0), 3},
      {MetadataFilter::Ne("n", 1), 3},                           // per record: 1.0, 2, "1"
      {MetadataFilter::Not(MetadataFilter::Eq("n", 2)), 3},      // no metadata never counts
      {MetadataFilter::And({}), 4},
  };
  for (const Case& c : cases) EXPECT_EQ(store->count_by_filter(c.filter), c.count);
  ASSERT_TRUE(store->delete_batch(std::vector<std::string>{"float"}).ok());
  EXPECT_EQ(store->count_by_filter(MetadataFilter::Gte("n", 1.0)), 2u);
  EXPECT_EQ(store->count_by_filter(MetadataFilter::Eq("n", 1.0)), 0u);
}

TEST(QueryPathTest, BatchSearchKeepsQueryOrderAndIsolatesErrors) {
  constexpr size_t kDim = 8;
  auto vs = random_rows(300, kDim, 31);
  auto store = make_store(kDim);
  std::vector<BatchItem> batch;
  for (size_t i = 0; i < vs.size(); ++i) batch.push_back({vid(i), vs[i], json{{"i", i}}});
  ASSERT_TRUE(store->set_batch(batch).ok());

  const std::vector<float> bad(kDim + 1, 0.0f);
  std::vector<std::span<const float>> queries;
  for (size_t i = 0; i < 12; ++i) queries.push_back(i == 4 ? std::span<const float>(bad) : vs[i]);
  const MetadataFilter filter = MetadataFilter::Lt("i", 150);
  auto outcomes = store->search_batch_with_filter(queries, 3, &filter, std::nullopt, 10.0f);
  ASSERT_EQ(outcomes.size(), queries.size());
  for (size_t i = 0; i < queries.size(); ++i) {
    if (i == 4) {
      ASSERT_FALSE(outcomes[i].ok());
      EXPECT_EQ(outcomes[i].status().message(), "Query dimension mismatch: expected 8, got 9");
      continue;
    }
    ASSERT_TRUE(outcomes[i].ok());
    auto single = store->knn_search_with_filter(vs[i], 3, filter);
    ASSERT_TRUE(single.ok());
    EXPECT_EQ(ids_of(*outcomes[i]), ids_of(*single));
    EXPECT_EQ((*outcomes[i])[0].id, vid(i));
  }
  EXPECT_TRUE(store->search_batch_with_filter({}, 3, nullptr, std::nullopt, std::nullopt).empty());
}

TEST(QueryPathTest, LazyRebuildAboveOneHundredRecords) {
  for (size_t n : {100, 101}) {
    auto store = make_store(2);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(store->records().set(vid(i), {float(i), 0}, json{{"i", i}}).ok());
    }
    ASSERT_TRUE(store->records().remove("v3").first);
    ASSERT_TRUE(store->records().set("v3", {3, 0}, json{{"i", 3}}).ok());  // a tombstone too
    EXPECT_EQ(store->needs_index_rebuild(), n == 101);
    ASSERT_TRUE(store->ensure_index_ready().ok());
    EXPECT_EQ(store->has_engine(), n == 101);
    if (n == 101) {
      EXPECT_EQ(store->published_view()->len(), n);
      EXPECT_FALSE(store->needs_index_rebuild());
    }
    auto r = search(*store, {50, 0}, 3);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(ids_of(*r), (std::vector<std::string>{"v50", "v49", "v51"}));
    auto r3 = search(*store, {3, 0}, 1);
    EXPECT_EQ(ids_of(*r3), (std::vector<std::string>{"v3"}));
  }
}

}  // namespace
}  // namespace tarndb
