/*
 * Checks the adjacency lists and the atomic bit set at their limits, on one thread: appends up to
 * and past the slot count, rewrites that are too long or shorter than before, levels a node lacks,
 * and bits at word edges.
 */
#include "hnsw/build_neighbor_storage.h"

#include <gtest/gtest.h>

namespace tarndb {
namespace {

TEST(NeighborStorageTest, ListsSpillIntoOverflowAndStopAtSlotCount) {
  const size_t m = 2;  // level-0 slots 64 (8 inline), upper slots 16
  NeighborStorage s(3, m, 4);
  s.allocate_upper(1, 2);
  for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(s.add_neighbor(0, 0, 1000 + i), i + 1);
  EXPECT_EQ(s.add_neighbor(0, 0, 7), 0u) << "a full list must refuse to append";
  std::vector<uint32_t> out;
  s.get_neighbors(0, 0, out);
  ASSERT_EQ(out.size(), 64u);
  for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(out[i], 1000 + i);
  EXPECT_TRUE(s.contains_neighbor(0, 0, 1063));

  std::vector<uint32_t> many(100, 5);
  // A set that is too long is cut rather than refused: 64 of the 100 ids are kept.
  s.set_neighbors(2, 0, many);
  EXPECT_EQ(s.neighbor_count(2, 0), 64u);
  // Node 0 shrinks from 64 ids to 2, so none of its former ids may show up in the next read.
  s.set_neighbors(0, 0, std::vector<uint32_t>{9, 8});
  s.get_neighbors(0, 0, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{9, 8}));

  EXPECT_TRUE(s.has_level(1, 2));
  EXPECT_FALSE(s.has_level(1, 3));
  EXPECT_FALSE(s.has_level(0, 1));
  EXPECT_EQ(s.add_neighbor(0, 1, 3), 0u) << "a node without level 1 stores nothing there";
  for (uint32_t i = 0; i < 16; ++i) ASSERT_EQ(s.add_neighbor(1, 2, i), i + 1);
  EXPECT_EQ(s.add_neighbor(1, 2, 99), 0u);
  // Level 1 of node 1 was allocated together with level 2, so ids written to level 2 must not
  // appear here.
  s.get_neighbors(1, 1, out);
  EXPECT_TRUE(out.empty());
}

TEST(AtomicBitVecTest, SetsAndTestsWithinCapacityOnly) {
  AtomicBitVec bits(130);
  // 63 and 64 lie on either side of a 64-bit word boundary, and 129 is the last valid index.
  for (size_t i : {0, 63, 64, 129}) bits.set(i);
  bits.set(130);  // beyond the capacity: ignored
  for (size_t i = 0; i < 131; ++i) {
    EXPECT_EQ(bits.test(i), i == 0 || i == 63 || i == 64 || i == 129) << i;
  }
}

}  // namespace
}  // namespace tarndb
