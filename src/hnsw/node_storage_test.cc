/*
 * Checks NodeStorage through its public calls: the byte layout of a record, growth, neighbour
 * lists at level 0 and above, vectors with their norms, and mapped read-only memory. A record
 * holds the level-0 list, the vector and the metadata, while lists of higher levels live outside
 * it, either owned or in a mapped region. Nodes are allocated before they are written, and ids
 * come in sequence from 0. GoogleTest runs a death-test statement in a child process, so the
 * storage in the test itself stays unchanged.
 */
#include "hnsw/node_storage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

namespace tarndb {
namespace {

// With m = 16 the list has 32 slots of 4 bytes behind a 4-byte head, so the vector starts at 4 +
// 128 = 132. 128 floats add 512 bytes, which puts the metadata at 644, and the record rounds up to
// a multiple of 64, here 704. SQ8 spends one byte per dimension: 132 + 128 = 260, rounded to 320.
TEST(NodeStorageLayout, OffsetsAndRecordSize) {
  struct Case {
    size_t m, dims;
    bool sq8;
    size_t vector_offset, metadata_offset, node_size;
  };
  const Case cases[] = {
      {16, 128, false, 132, 644, 704},
      {16, 128, true, 132, 260, 320},
      {16, 784, false, 132, 3268, 3328},
      {4, 3, false, 36, 48, 64},
      {16, 0, false, 132, 132, 192},
  };
  for (const Case& c : cases) {
    NodeStorage s = c.sq8 ? NodeStorage::create_sq8(c.dims, c.m, 8) : NodeStorage::create(c.dims, c.m, 8);
    EXPECT_EQ(s.neighbors_offset(), 4u);
    EXPECT_EQ(s.vector_offset(), c.vector_offset) << c.m << "/" << c.dims;
    EXPECT_EQ(s.metadata_offset(), c.metadata_offset);
    EXPECT_EQ(s.node_size(), c.node_size);
    EXPECT_EQ(s.max_neighbors(), 2 * c.m);
    EXPECT_EQ(s.max_neighbors_upper(), c.m);
  }
}

TEST(NodeStorageRecords, GrowthDoublesAndPreservesRecords) {
  NodeStorage s = NodeStorage::create(8, 4, 8);
  EXPECT_EQ(s.capacity(), 0u);
  std::vector<float> v(8);
  for (uint32_t i = 0; i < 64; ++i) {
    ASSERT_EQ(s.allocate_node(), i);
    std::iota(v.begin(), v.end(), static_cast<float>(i));
    ASSERT_TRUE(s.set_vector(i, v).ok());
    uint32_t nb[2] = {i, i + 1000};
    s.set_neighbors(i, nb);
    s.set_stored_id(i, i * 7);
    s.set_level(i, static_cast<uint8_t>(i % 3));
  }
  EXPECT_EQ(s.capacity(), 64u);
  // The 64 records fill the buffer exactly, so the next allocation grows it. The bytes are copied
  // first because growth may move them.
  std::vector<uint8_t> before(s.node_ptr(0), s.node_ptr(0) + 64 * s.node_size());
  EXPECT_EQ(s.allocate_node(), 64u);
  EXPECT_EQ(s.capacity(), 128u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(s.node_ptr(0)) % 64, 0u);
  EXPECT_EQ(std::memcmp(before.data(), s.node_ptr(0), before.size()), 0);
  // The new record is zero-filled: no neighbours, level 0, zero id.
  EXPECT_TRUE(s.neighbors(64).empty());
  EXPECT_EQ(s.level(64), 0u);
  EXPECT_EQ(s.stored_id(64), 0u);
  EXPECT_EQ(s.stored_id(10), 70u);
  EXPECT_EQ(s.level(10), 1u);
  EXPECT_EQ(s.neighbors(10)[1], 1010u);
  EXPECT_EQ(s.memory_usage(), 128 * s.node_size() + 4 * s.norms().size());
}

// m = 3 gives level 0 room for 2 * 3 = 6 ids, so six fit and a seventh aborts.
TEST(NodeStorageRecords, NeighborListCapacity) {
  NodeStorage s = NodeStorage::create(4, 3, 8);
  s.allocate_node();
  std::vector<uint32_t> six = {1, 2, 3, 4, 5, 6};
  s.set_neighbors(0, six);
  EXPECT_EQ(s.neighbor_count(0), 6);
  EXPECT_EQ(std::vector<uint32_t>(s.neighbors(0).begin(), s.neighbors(0).end()), six);
  // Shrinking writes the count; stale ids beyond it are not part of the list.
  std::vector<uint32_t> two = {9, 8};
  s.set_neighbors(0, two);
  EXPECT_EQ(s.neighbors(0).size(), 2u);
  std::vector<uint32_t> seven = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_DEATH(s.set_neighbors(0, seven), "Too many neighbors: 7 > 6");
  EXPECT_DEATH(s.node_ptr(1), "Node ID 1 out of bounds \\(len=1\\)");
}

TEST(NodeStorageUpper, OwnedLevels) {
  NodeStorage s = NodeStorage::create(4, 2, 8);
  s.allocate_node();
  s.allocate_node();
  EXPECT_TRUE(s.neighbors_at_level_cow(0, 0).empty());
  EXPECT_TRUE(s.neighbors_at_level_cow(0, 1).empty());
  std::vector<uint32_t> ids = {1};
  // Writing level 3 creates levels 1 and 2 as empty lists too, so the count is 3 although one list
  // holds ids.
  s.set_neighbors_at_level(0, 3, ids);
  EXPECT_EQ(s.upper_level_count(0), 3u);
  EXPECT_TRUE(s.neighbors_at_level_cow(0, 1).empty());
  EXPECT_TRUE(s.neighbors_at_level_cow(0, 2).empty());
  const NeighborList third = s.neighbors_at_level_cow(0, 3);
  ASSERT_FALSE(third.empty());
  EXPECT_EQ(third.ids()[0], 1u);
  EXPECT_TRUE(s.neighbors_at_level_cow(0, 4).empty());
  s.allocate_upper_levels(0, 1);  // never shrinks
  EXPECT_EQ(s.upper_level_count(0), 3u);
  EXPECT_EQ(s.nodes_with_upper(), 1u);
  // Level 0 through the same entry point goes to the record.
  s.set_neighbors_at_level(1, 0, ids);
  EXPECT_EQ(s.neighbors(1)[0], 1u);
  // 24 bytes per list plus 4 per id.
  EXPECT_EQ(s.memory_usage(), s.capacity() * s.node_size() + 3 * 24 + 4);
}

// A hand-built mapped upper region (the segment-file format) read with and without alignment.
TEST(NodeStorageUpper, MappedRegionReads) {
  auto put32 = [](std::vector<uint8_t>& b, uint32_t v) {
    uint8_t x[4];
    std::memcpy(x, &v, 4);
    b.insert(b.end(), x, x + 4);
  };
  auto put64 = [](std::vector<uint8_t>& b, uint64_t v) {
    uint8_t x[8];
    std::memcpy(x, &v, 8);
    b.insert(b.end(), x, x + 8);
  };
  // 3 nodes: node 1 has two levels ([0, 2] and [2]), node 0 and 2 none.
  std::vector<uint8_t> region;
  // The header takes 16 bytes, followed by 16 per node: a 64-bit payload offset, a 32-bit level
  // count and 4 zero bytes. The payload starts at 16 + 16 * 3 = 64 and holds, level by level, a
  // count and that many ids.
  put32(region, 1);
  put32(region, 0);
  put64(region, 3);
  for (int i = 0; i < 3; ++i) {
    put64(region, 0);
    put32(region, i == 1 ? 2 : 0);
    put32(region, 0);
  }
  put32(region, 2);
  put32(region, 0);
  put32(region, 2);
  put32(region, 1);
  put32(region, 2);
  for (size_t shift : {0u, 1u}) {
    auto holder = std::make_shared<std::vector<uint8_t>>(shift, 0);
    holder->insert(holder->end(), region.begin(), region.end());
    NodeStorage s = NodeStorage::create(4, 2, 8);
    for (int i = 0; i < 3; ++i) s.allocate_node();
    NodeStorage::UpperNeighborsMmap m;
    m.keepalive = holder;
    m.data = holder->data() + shift;
    m.length = region.size();
    m.node_count = 3;
    m.payload_offset = 16 + 16 * 3;
    m.nodes_with_upper = 1;
    m.max_neighbors_upper = 2;
    s.install_mmap_upper(m);
    NeighborList l1 = s.neighbors_at_level_cow(1, 1);
    NeighborList l2 = s.neighbors_at_level_cow(1, 2);
    // Shift 1 puts the ids at an odd address, where they cannot be borrowed as uint32_t, so the
    // list owns a copy.
    EXPECT_EQ(l1.is_borrowed(), shift == 0);
    ASSERT_EQ(l1.size(), 2u);
    EXPECT_EQ(l1.ids()[1], 2u);
    ASSERT_EQ(l2.size(), 1u);
    EXPECT_EQ(l2.ids()[0], 2u);
    EXPECT_TRUE(s.neighbors_at_level_cow(1, 3).empty());
    EXPECT_TRUE(s.neighbors_at_level_cow(0, 1).empty());
    EXPECT_TRUE(s.neighbors_at_level_cow(7, 1).empty());
    EXPECT_EQ(s.upper_level_count(1), 2u);
    EXPECT_EQ(s.nodes_with_upper(), 1u);
    EXPECT_DEATH(s.allocate_upper_levels(0, 1), "Cannot mutate mmap-backed upper neighbors");
    // A truncated region reads as empty, never out of bounds.
    m.length = region.size() - 4;
    // The full region is 84 bytes. Cut to 80, it still has the count of node 1's level 2 at byte
    // 76, but the id at byte 80 lies outside.
    s.install_mmap_upper(m);
    EXPECT_TRUE(s.neighbors_at_level_cow(1, 2).empty());
  }
}

TEST(NodeStorageVectors, SetVectorNormsAndCopies) {
  NodeStorage s = NodeStorage::create(3, 2, 8);
  s.allocate_node();
  const float v[3] = {1.0f, -2.0f, 0.5f};
  ASSERT_TRUE(s.set_vector(0, v).ok());
  // The norm is the squared length, 5.25 here. These values are exact in float, so they can be
  // compared for equality.
  EXPECT_EQ(*s.get_norm(0), 1.0f + 4.0f + 0.25f);
  auto copy = s.get_dequantized(0);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(*copy, std::vector<float>(v, v + 3));
  EXPECT_EQ(s.get_vector_ref(0)[1], -2.0f);

  const float wrong[2] = {9.0f, 9.0f};
  // A span of the wrong length is refused and leaves the earlier vector in place.
  Status st = s.set_vector(0, wrong);
  EXPECT_EQ(st.message(), "Vector dimension mismatch");
  EXPECT_EQ(s.get_vector_ref(0)[0], 1.0f);
  EXPECT_FALSE(s.get_norm(1).has_value());
}

TEST(NodeStorageVectors, MappedBackingIsReadOnly) {
  NodeStorage src = NodeStorage::create(2, 2, 8);
  src.allocate_node();
  const float v[2] = {3.0f, 4.0f};
  ASSERT_TRUE(src.set_vector(0, v).ok());
  auto bytes = std::make_shared<std::vector<uint8_t>>(src.node_ptr(0), src.node_ptr(0) + src.node_size());
  NodeStorage s = NodeStorage::create(2, 2, 8);
  // The shared pointer keeps the record bytes alive while the storage points into them; the
  // trailing 1 is the node count.
  s.install_mmap_backing({bytes, bytes->data(), bytes->size()}, 1);
  EXPECT_EQ(s.get_vector_ref(0)[1], 4.0f);
  EXPECT_DEATH(s.set_stored_id(0, 1), "Cannot mutate mmap-backed storage");
  EXPECT_DEATH(s.allocate_node(), "Cannot grow mmap-backed storage");
  EXPECT_EQ(s.memory_usage(), s.node_size());
}

}  // namespace
}  // namespace tarndb
