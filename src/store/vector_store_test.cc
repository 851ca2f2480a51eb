/*
 * Pins down the observable contract of the vector store: option defaults and overrides, info
 * figures, record access, query validation and score conversion. Most tests turn a
 * VectorStoreOptions into a store through one shared helper and then compare accessors or an
 * info() snapshot with exact values. Records enter by two routes: set() on the store, after which
 * the graph figures are non-zero, and set() on the table from records(), which leaves the graph
 * out. The figures expected for memory and rebuild need depend on which route a test takes. No
 * state is shared between tests.
 */
#include "store/vector_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarndb {
namespace {

using nlohmann::json;

// Meant for options that are expected to build. EXPECT_TRUE logs the status message but does not
// stop, so value() is taken even after a failed build; tests of failing options call build() on
// the options themselves and inspect the result.
std::unique_ptr<VectorStore> build(const VectorStoreOptions& o) {
  auto r = o.build();
  EXPECT_TRUE(r.ok()) << r.status().message();
  return std::move(r).value();
}

TEST(VectorStoreTest, DefaultsOfAnEmptyOptionsRecord) {
  auto store = build({});
  EXPECT_EQ(store->hnsw_m(), 16u);
  EXPECT_EQ(store->hnsw_ef_construction(), 100u);
  EXPECT_EQ(store->ef_search(), 100u);
  EXPECT_EQ(store->metric(), Metric::L2);
  EXPECT_FALSE(store->is_quantized());
  EXPECT_FALSE(store->rescore());
  EXPECT_EQ(store->oversample(), 3.0f);
  EXPECT_EQ(store->auto_compact_threshold(), 0.25f);
  EXPECT_EQ(store->dimensions(), 0u);
  EXPECT_FALSE(store->is_multi_vector());
  EXPECT_FALSE(store->is_persistent());
  EXPECT_FALSE(store->has_engine());
  EXPECT_FALSE(store->segment_capacity().has_value());
  EXPECT_TRUE(store->is_empty());
  EXPECT_EQ(store->tombstone_ratio(), 0.0f);
}

TEST(VectorStoreTest, RescoreFollowsQuantizationUnlessGiven) {
  struct Case {
    bool quantization;
    std::optional<bool> rescore;
    bool expected;
  };
  // An unset rescore takes the value of quantization, while a given one wins in both directions:
  // quantization on with rescore false yields false, and quantization off with rescore true yields
  // true.
  for (const Case& c : {Case{true, std::nullopt, true}, Case{true, false, false},
                        Case{false, std::nullopt, false}, Case{false, true, true}}) {
    VectorStoreOptions o;
    o.quantization = c.quantization;
    o.rescore = c.rescore;
    EXPECT_EQ(build(o)->rescore(), c.expected);
  }
}

TEST(VectorStoreTest, GivenOptionsAreApplied) {
  VectorStoreOptions o;
  o.dimensions = 8;
  o.m = 32;
  o.ef_construction = 200;
  o.ef_search = 50;
  o.metric = Metric::Cosine;
  o.quantization = true;
  o.oversample = 5.5f;
  o.max_memory_bytes = 1 << 20;
  auto store = build(o);
  StoreInfo info = store->info();
  EXPECT_EQ(info.dimensions, 8u);
  EXPECT_EQ(info.hnsw_m, 32u);
  EXPECT_EQ(info.hnsw_ef_construction, 200u);
  EXPECT_EQ(info.hnsw_ef_search, 50u);
  EXPECT_EQ(info.metric, Metric::Cosine);
  EXPECT_TRUE(info.quantization);
  EXPECT_EQ(store->oversample(), 5.5f);
  EXPECT_EQ(store->max_memory_bytes(), std::optional<size_t>(1 << 20));

  // The setters act on a store that is already built, and ef_search takes 0 as it is, without
  // raising it to a minimum.
  store->set_ef_search(0);
  store->set_rescore(false);
  store->set_oversample(1.5f);
  EXPECT_EQ(store->ef_search(), 0u);
  EXPECT_FALSE(store->rescore());
  EXPECT_EQ(store->oversample(), 1.5f);
}

TEST(VectorStoreTest, BuildFailuresAndTextIndex) {
  VectorStoreOptions too_wide;
  // The maximum is widened to size_t before 1 is added. In uint32_t the sum would wrap to 0, which
  // is the default dimension count and builds without error.
  too_wide.dimensions = size_t{std::numeric_limits<uint32_t>::max()} + 1;
  auto r = too_wide.build();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("dimension"), std::string::npos);

  VectorStoreOptions text;
  text.text_search_config = TextSearchConfig{64};
  auto with_text = text.build();
  ASSERT_TRUE(with_text.ok());
  EXPECT_TRUE((*with_text)->has_text_search());

  auto mv = VectorStore::multi_vector_with(128, MultiVectorConfig{});
  ASSERT_TRUE(mv.ok());
  EXPECT_TRUE((*mv)->is_multi_vector());
  // The store reports 2048 dimensions, not the 128 passed in, so callers must not expect
  // dimensions() to echo that argument.
  EXPECT_EQ((*mv)->dimensions(), 2048u);
  EXPECT_EQ((*mv)->metric(), Metric::InnerProduct);
}

TEST(VectorStoreTest, InfoOfFreshStoreIsAllZero) {
  StoreInfo info = build({})->info();
  EXPECT_EQ(info.vector_count, 0u);
  EXPECT_EQ(info.deleted_count, 0u);
  EXPECT_EQ(info.frozen_segment_count, 0u);
  EXPECT_EQ(info.mutable_segment_vectors, 0u);
  EXPECT_EQ(info.vector_bytes, 0u);
  EXPECT_EQ(info.graph_bytes, 0u);
  EXPECT_EQ(info.total_memory_bytes, 0u);
  EXPECT_EQ(info.wal_entries, 0u);
  EXPECT_FALSE(info.is_persistent);
  // A capacity that was never set reads as 0 here, whereas segment_capacity() on the store returns
  // an empty optional.
  EXPECT_EQ(info.segment_capacity, 0u);
}

TEST(VectorStoreTest, SegmentConfigAndEngineFiguresInInfo) {
  VectorStoreOptions o;
  o.dimensions = 4;
  o.m = 8;
  o.ef_construction = 40;
  o.metric = Metric::Cosine;
  auto store = build(o);
  // Taken before any insert, so the config comes from the options alone. Seed and segment capacity
  // were not given and fall back to their defaults.
  SegmentConfig config = store->segment_config();
  EXPECT_EQ(config.dimensions, 4u);
  EXPECT_EQ(config.params.m, 8u);
  EXPECT_EQ(config.params.ef_construction, 40u);
  EXPECT_EQ(config.params.seed, HNSWParams().seed);
  EXPECT_EQ(config.distance_fn, Metric::Cosine);
  EXPECT_FALSE(config.quantization);
  EXPECT_EQ(config.segment_capacity, kDefaultSegmentCapacity);

  for (int i = 0; i < 5; ++i) {
    // The leading 1 keeps each vector non-zero under the cosine metric; without it, i = 0 would
    // give an all-zero vector.
    ASSERT_TRUE(store->set(std::to_string(i), {1, float(i), 0, 0}, json::object()).ok());
  }
  ASSERT_TRUE(store->delete_batch(std::vector<std::string>{"0"}).ok());
  StoreInfo info = store->info();
  EXPECT_EQ(info.vector_count, 4u);
  EXPECT_EQ(info.deleted_count, 1u);
  EXPECT_EQ(info.mutable_segment_vectors, 5u);  // the graph keeps deleted slots
  // Only live vectors count: 4 of them, each 4 floats of 4 bytes, make 64 bytes. The deleted one
  // still shows in mutable_segment_vectors above.
  EXPECT_EQ(info.vector_bytes, 4u * 16u);
  EXPECT_GT(info.graph_bytes, 0u);
  EXPECT_EQ(info.total_memory_bytes, info.vector_bytes + info.graph_bytes);
  EXPECT_EQ(info.segment_capacity, kDefaultSegmentCapacity);
}

TEST(VectorStoreTest, RecordAccessorsThroughTheTable) {
  VectorStoreOptions o;
  o.dimensions = 2;
  auto store = build(o);
  // Writing to the table directly bypasses the store's own set(), so the total memory checked
  // below consists of vector bytes with no graph share.
  RecordStore& rs = store->records();
  ASSERT_TRUE(rs.set("a", {1, 2}, std::nullopt).ok());
  ASSERT_TRUE(rs.set("b", {3, 4}, json{{"k", 1}}).ok());
  ASSERT_TRUE(rs.set("c", {5, 6}, json::object()).ok());
  ASSERT_TRUE(rs.set("d", {7, 8}, json::object()).ok());
  rs.remove("c");
  rs.remove("d");

  // A record without metadata reads back as {} through get and as null through items.
  auto a = store->get("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->first, (std::vector<float>{1, 2}));
  EXPECT_EQ(a->second, json::object());
  auto items = store->items();
  // Must be an ASSERT, since the lines below index into items. Removed records are skipped, and
  // the remaining ones come back in the order they were inserted.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, "a");
  EXPECT_TRUE(items[0].metadata.is_null());
  EXPECT_EQ(items[1].metadata, json({{"k", 1}}));

  EXPECT_TRUE(store->contains("a"));
  EXPECT_FALSE(store->contains("c"));
  EXPECT_FALSE(store->get("c").has_value());
  EXPECT_EQ(store->ids(), (std::vector<std::string>{"a", "b"}));

  StoreInfo info = store->info();
  EXPECT_EQ(info.vector_count, 2u);
  EXPECT_EQ(info.deleted_count, 2u);
  // Two live vectors of 2 floats at 4 bytes each give 16 bytes; the removed records add nothing.
  EXPECT_EQ(info.vector_bytes, 16u);
  EXPECT_EQ(info.total_memory_bytes, 16u);
  // Two removed out of four slots gives 2 / 4 = 0.5.
  EXPECT_EQ(store->tombstone_ratio(), 0.5f);
  EXPECT_FALSE(store->needs_index_rebuild());
}

TEST(VectorStoreTest, NeedsRebuildAboveOneHundredRecordsWithoutEngine) {
  auto store = build({});
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(store->records().set(std::to_string(i), {1}, std::nullopt).ok());
  // The boundary is exclusive: exactly 100 records without an engine need no rebuild, and the
  // 101st tips it over.
  EXPECT_FALSE(store->needs_index_rebuild());
  ASSERT_TRUE(store->records().set("x", {1}, std::nullopt).ok());
  EXPECT_TRUE(store->needs_index_rebuild());
}

TEST(VectorStoreTest, ValidateSearchQueryOrder) {
  const float nan = std::nanf("");
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    Metric metric;
    std::vector<float> query;
    size_t dims;
    size_t k;
    std::string message;  // empty: accepted
  };
  // Several rows break two rules at once to fix the order of the checks: k first, then dimension,
  // then NaN or infinity, then the zero vector. The first row has both k = 0 and a wrong length,
  // yet must report k. A zero query is refused only for cosine, and the last row shows that a
  // small but non-zero one passes.
  const Case cases[] = {
      {Metric::L2, {1, 2, 3}, 2, 0, "Invalid search parameters: k=0. Requirement: k > 0"},
      {Metric::L2, {1, 2, 3}, 2, 1, "Query dimension mismatch: expected 2, got 3"},
      {Metric::L2, {1, nan}, 2, 1, "Query vector contains invalid values (NaN or Infinity)"},
      {Metric::Cosine, {-inf, 0}, 2, 1, "Query vector contains invalid values (NaN or Infinity)"},
      {Metric::Cosine, {0, 0}, 2, 1, "Cannot search cosine index with zero vector query"},
      {Metric::Cosine, {nan, 0}, 2, 1, "Query vector contains invalid values (NaN or Infinity)"},
      {Metric::L2, {0, 0}, 2, 1, ""},
      {Metric::InnerProduct, {0, 0}, 2, 1, ""},
      {Metric::Cosine, {0, 1e-3f}, 2, 5, ""},
  };
  for (const Case& c : cases) {
    Status st = validate_search_query(c.metric, c.query, c.dims, c.k);
    EXPECT_EQ(st.message(), c.message);
    EXPECT_EQ(st.ok(), c.message.empty());
  }
}

TEST(VectorStoreTest, EffectiveEf) {
  auto store = build({});
  // With no ef given, the store's default of 100 applies, and the result is never below k: k = 500
  // gives 500, k = 10 gives 100. A given ef replaces the default even when smaller, so 20 stays
  // 20, but 5 is raised to k = 10.
  EXPECT_EQ(store->compute_effective_ef(std::nullopt, 500), 500u);
  EXPECT_EQ(store->compute_effective_ef(std::nullopt, 10), 100u);
  EXPECT_EQ(store->compute_effective_ef(20, 10), 20u);
  EXPECT_EQ(store->compute_effective_ef(5, 10), 10u);
}

TEST(VectorStoreTest, ScoresAndSearchTypes) {
  // Scores grow as distances shrink. The L2 values fit 1 / (1 + d), so 1.0 maps to 0.5; cosine
  // fits 1 - d, so 0.25 maps to 0.75; inner product flips the sign, so -3 becomes 3.
  EXPECT_DOUBLE_EQ(score_from_distance(Metric::L2, 0.0f), 1.0);
  EXPECT_DOUBLE_EQ(score_from_distance(Metric::L2, 1.0f), 0.5);
  EXPECT_DOUBLE_EQ(score_from_distance(Metric::Cosine, 0.25f), 0.75);
  EXPECT_DOUBLE_EQ(score_from_distance(Metric::InnerProduct, -3.0f), 3.0);

  EXPECT_EQ(DEFAULT_METADATA(), json::object());
  // Equal addresses show that the calls return a reference to one shared object, not a fresh one
  // each time.
  EXPECT_EQ(&DEFAULT_METADATA(), &DEFAULT_METADATA());

  SearchOptions base;
  EXPECT_FALSE(base.ef.has_value());
  EXPECT_FALSE(base.max_distance.has_value());
  EXPECT_EQ(base.filter, nullptr);
  // Each with_ call hands back options that carry the earlier settings along, so the chain ends
  // with all three set.
  SearchOptions o = base.with_ef(7).with_max_distance(0.5f).with_rerank(Rerank::Factor(4));
  EXPECT_EQ(o.ef, std::optional<size_t>(7));
  EXPECT_EQ(o.max_distance, std::optional<float>(0.5f));
  EXPECT_EQ(o.rerank, Rerank::Factor(4));
  EXPECT_FALSE(base.ef.has_value());  // the original is untouched
}

}  // namespace
}  // namespace tarndb
