/*
 * Checks that segments of an HNSW graph answer searches with the slot given to a row at insertion,
 * whatever node number the graph uses inside. The graph tests build their mutable segment through
 * one helper with a fixed slot rule, so an expected result follows by arithmetic from a row
 * number. Freezing takes its segment by move, so a test that still needs the original freezes a
 * clone. The last test needs no graph and feeds hand-made hits to the top-k merge.
 */
#include "hnsw/segment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <set>

#include "hnsw/build_test_util.h"

namespace tarndb {
namespace {

using testing::random_vectors;
using testing::rows;

HNSWParams params() {
  HNSWParams p;
  p.m = 8;
  p.ef_construction = 64;
  return p;
}

// Keeps the order of the hits, so comparing two of these lists checks ranking as well as
// membership.
std::vector<uint32_t> slots_of(const std::vector<SegmentSearchResult>& hits) {
  std::vector<uint32_t> out;
  for (const auto& h : hits) out.push_back(h.slot);
  return out;
}

// Node i of the segment holds slot 1000 + 3·i.
MutableSegment filled_segment(const std::vector<float>& data, size_t dims, bool sq8 = false) {
  // The quantized constructor takes no capacity, so that segment gets kDefaultSegmentCapacity.
  auto seg = sq8 ? MutableSegment::new_quantized(dims, params(), Metric::L2)
                 : MutableSegment::with_capacity(dims, params(), Metric::L2, 100000);
  EXPECT_TRUE(seg.ok());
  uint32_t i = 0;
  for (auto v : rows(data, dims)) {
    // The tests insert at most 700 rows, so node ids stay below 1000 and can't be mistaken for
    // slots.
    auto node = seg->insert_with_slot(v, 1000 + 3 * i);
    EXPECT_TRUE(node.ok());
    EXPECT_EQ(*node, i);
    ++i;
  }
  return std::move(seg).value();
}

TEST(SegmentTest, MutableSearchReportsSlotsAndFiltersBySlot) {
  const size_t dims = 8;
  std::vector<float> data = random_vectors(300, dims, 11);
  MutableSegment seg = filled_segment(data, dims);
  auto vecs = rows(data, dims);

  // The query is a stored row, so the best hit must be that row at distance exactly 0: node 17,
  // slot 1000 + 3·17 = 1051.
  auto hits = seg.search(vecs[17], 5, 32);
  ASSERT_TRUE(hits.ok());
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ((*hits)[0].id, 17u);
  EXPECT_EQ((*hits)[0].slot, 1000u + 51u);
  EXPECT_EQ((*hits)[0].distance, 0.0f);

  std::set<uint32_t> seen_by_filter;
  // Records what the filter is given as well as deciding, so the test can tell slots from node ids
  // afterwards.
  auto even_slots = [&](uint32_t slot) {
    seen_by_filter.insert(slot);
    return slot % 2 == 0;
  };
  // 1000 + 3·i is even just when i is even, so 150 of the 300 nodes pass and ten hits are
  // available. Node 17 itself has the odd slot 1051 and must be left out.
  auto filtered = seg.search_with_filter(vecs[17], 10, 64, even_slots);
  ASSERT_TRUE(filtered.ok());
  ASSERT_EQ(filtered->size(), 10u);
  for (const auto& h : *filtered) {
    EXPECT_EQ(h.slot % 2, 0u);
    EXPECT_EQ(h.slot, seg.slot_of(h.id));
  }
  for (uint32_t slot : seen_by_filter) {
    EXPECT_GE(slot, 1000u) << "the filter must receive slots, not node ids";
    EXPECT_EQ((slot - 1000) % 3, 0u);
  }
  EXPECT_EQ(seg.slot_of(5000), 5000u) << "an id beyond the slot list maps to itself";
}

TEST(SegmentTest, FreezingKeepsAnswersAndStoresSlots) {
  const size_t dims = 8;
  std::vector<float> data = random_vectors(400, dims, 12);
  MutableSegment seg = filled_segment(data, dims);
  auto vecs = rows(data, dims);
  // from_mutable consumes its argument; the clone is frozen so that seg can be searched again at
  // the end.
  auto copy = seg.clone();
  ASSERT_TRUE(copy.ok());
  std::vector<std::vector<uint32_t>> before;
  // Answers are kept as slots because freezing renumbers the nodes. The queries are rows 0, 7, 14
  // and so on up to 133.
  for (size_t q = 0; q < 20; ++q) before.push_back(slots_of(*seg.search(vecs[q * 7], 10, 100)));

  auto frozen = FrozenSegment::from_mutable(std::move(copy).value(), 42);
  ASSERT_TRUE(frozen.ok());
  EXPECT_EQ(frozen->id(), 42u);
  EXPECT_EQ(frozen->len(), 400u);
  // Reordered: the entry point is node 0 and each record carries its slot.
  EXPECT_EQ(frozen->index().entry_point(), std::optional<uint32_t>(0));
  std::set<uint32_t> stored;
  for (uint32_t i = 0; i < 400; ++i) stored.insert(frozen->index().storage().stored_id(i));
  // 400 distinct values mean that no slot was stored twice; the ends must be 1000 and 2197.
  EXPECT_EQ(stored.size(), 400u);
  EXPECT_EQ(*stored.begin(), 1000u);
  EXPECT_EQ(*stored.rbegin(), 1000u + 3 * 399);

  size_t same = 0;
  for (size_t q = 0; q < 20; ++q) {
    auto after = frozen->search(vecs[q * 7], 10, 100);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ((*after)[0].slot, 1000u + 3 * static_cast<uint32_t>(q * 7));
    // A frozen segment reports the slot as the hit's id too, unlike the mutable one, whose id is
    // the node number.
    for (const auto& h : *after) EXPECT_EQ(h.id, h.slot);
    // Counts lists equal in members and order. Up to two of the 20 may differ, while the top hit
    // is checked for every query.
    same += slots_of(*after) == before[q];
  }
  EXPECT_GE(same, 18u) << "freezing changed most answers";

  // The original was not touched by freezing its copy.
  auto again = seg.search(vecs[7], 10, 100);
  ASSERT_TRUE(again.ok());
  // before[1] came from row 1·7, the same query as here.
  EXPECT_EQ(slots_of(*again), before[1]);
  // The mutable storage still holds the node number 7, not slot 1021; its slots are kept in a
  // separate list.
  EXPECT_EQ(seg.index().storage().stored_id(7), 7u);
}

TEST(SegmentTest, FreezingUntrainedSq8SegmentTrainsOnWhatItHas) {
  const size_t dims = 8;
  std::vector<float> data = random_vectors(10, dims, 13);
  // Ten rows are fewer than the 256 at which SQ8 storage trains itself, so the vectors are still
  // waiting in the training buffer.
  MutableSegment seg = filled_segment(data, dims, /*sq8=*/true);
  EXPECT_EQ(seg.capacity(), kDefaultSegmentCapacity);
  EXPECT_FALSE(seg.index().storage().sq8_trained());
  auto clone = seg.clone();
  ASSERT_TRUE(clone.ok());
  // A clone must carry the waiting vectors, or it would have nothing to train on later.
  EXPECT_EQ(clone->index().storage().training_buffer(), seg.index().storage().training_buffer());

  auto frozen = FrozenSegment::from_mutable(std::move(seg), 0);
  ASSERT_TRUE(frozen.ok());
  EXPECT_TRUE(frozen->index().storage().sq8_trained());
  EXPECT_TRUE(frozen->index().storage().training_buffer().empty());
  auto hits = frozen->search(rows(data, dims)[3], 1, 10);
  ASSERT_TRUE(hits.ok());
  // Row 3 has slot 1000 + 9. Only the slot is checked, since distances from codes are approximate.
  EXPECT_EQ((*hits)[0].slot, 1009u);
}

TEST(SegmentTest, CloneOfTrainedGraphIsIdentical) {
  const size_t dims = 8;
  for (bool sq8 : {false, true}) {
    // 700 rows pass the 256-vector training point, so the SQ8 round compares trained storage with
    // codes, norms and sums.
    std::vector<float> data = random_vectors(700, dims, 14);
    MutableSegment seg = filled_segment(data, dims, sq8);
    auto copy = seg.clone();
    ASSERT_TRUE(copy.ok());
    const NodeStorage& a = seg.index().storage();
    const NodeStorage& b = copy->index().storage();
    // Stops the test on a mismatch, because the loop below indexes both storages up to a.len().
    ASSERT_EQ(a.len(), b.len());
    EXPECT_EQ(a.sq8_trained(), b.sq8_trained());
    EXPECT_EQ(a.norms(), b.norms());
    EXPECT_EQ(a.sq8_sums(), b.sq8_sums());
    EXPECT_EQ(seg.index().entry_point(), copy->index().entry_point());
    EXPECT_EQ(seg.slots(), copy->slots());
    for (uint32_t i = 0; i < a.len(); ++i) {
      ASSERT_EQ(0, std::memcmp(a.node_ptr(i), b.node_ptr(i), a.node_size()));
      for (size_t l = 1; l <= a.level(i); ++l) {
        // Each list is held in a named variable so that whatever ids() refers to stays alive
        // through the comparison.
        const NeighborList x_list = a.neighbors_at_level_cow(i, l);
        auto x = x_list.ids();
        const NeighborList y_list = b.neighbors_at_level_cow(i, l);
        auto y = y_list.ids();
        ASSERT_TRUE(std::equal(x.begin(), x.end(), y.begin(), y.end()));
      }
    }
  }
}

TEST(SegmentTest, MergeTopKKeepsTheNearestInOrder) {
  struct Case {
    std::vector<float> distances;
    size_t k;
    std::vector<float> expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // In turn: k above the count returns everything sorted; a smaller k cuts the list; equal
  // distances may straddle the cut; NaN ranks behind real numbers; empty input stays empty.
  const std::vector<Case> cases = {
      {{0.5f, 0.1f, 0.3f}, 10, {0.1f, 0.3f, 0.5f}},
      {{0.9f, 0.2f, 0.7f, 0.1f, 0.4f}, 2, {0.1f, 0.2f}},
      {{0.2f, 0.2f, 0.1f}, 2, {0.1f, 0.2f}},
      {{nan, 0.3f, 0.1f}, 2, {0.1f, 0.3f}},
      {{}, 3, {}},
  };
  for (const Case& c : cases) {
    std::vector<SegmentSearchResult> r;
    for (size_t i = 0; i < c.distances.size(); ++i) {
      r.push_back({static_cast<uint32_t>(i), c.distances[i], static_cast<uint32_t>(i)});
    }
    // Works in place: r comes back sorted and cut to k entries. Only distances are compared
    // afterwards, so either of two tied hits may survive.
    merge_top_k_segment_results(r, c.k);
    std::vector<float> got;
    for (const auto& h : r) got.push_back(h.distance);
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace tarndb
