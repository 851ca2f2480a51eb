/*
 * Tests the breadth-first renumbering on small hand-built graphs and on a random SQ8 index. Stored
 * ids do not change when nodes move, so they serve to translate new node ids back to old ones. The
 * large test records lists, norms, code sums and search results before the reorder and compares
 * them afterwards.
 */
#include "hnsw/reorder.h"

#include <gtest/gtest.h>

#include <map>

#include "hnsw/index.h"
#include "hnsw/test_util.h"

namespace tarndb {
namespace {

using testing::build_index;
using testing::random_vectors;
using testing::row;

// A 1-d graph with hand-written level-0 lists; node i holds value i and stored id 100 + i.
HNSWIndex line_graph(const std::vector<std::vector<uint32_t>>& links, uint32_t entry) {
  // Nodes are allocated in ascending order, so the loop index is also the node id. The vectors
  // have one dimension, and no upper-level lists are set.
  NodeStorage s = NodeStorage::create(1, 4, 8);
  for (uint32_t i = 0; i < links.size(); ++i) {
    s.allocate_node();
    const float x = static_cast<float>(i);
    EXPECT_TRUE(s.set_vector(i, std::span<const float>(&x, 1)).ok());
    s.set_stored_id(i, 100 + i);
    s.set_neighbors(i, links[i]);
  }
  return HNSWIndex::from_parts(std::move(s), entry, HNSWParams{}, Metric::L2, 42);
}

// An index without an entry point gives an error instead of an empty map. A single node maps to
// itself and stays the entry point.
TEST(Reorder, EmptyAndSingle) {
  auto empty = HNSWIndex::create(2, HNSWParams{}, Metric::L2, false);
  EXPECT_EQ(empty->optimize_cache_locality().status().message(), "Index is empty (no entry point)");
  HNSWIndex one = line_graph({{}}, 0);
  auto map = one.optimize_cache_locality();
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(*map, std::vector<uint32_t>{0});
  EXPECT_EQ(one.entry_point(), 0u);
}

TEST(Reorder, BreadthFirstThenUnreachedAscending) {
  // Entry 3 is a star centre over 5, 1, 0 (in that list order); 0 links to 2; 4 and 6 are
  // unreachable through level 0.
  HNSWIndex g = line_graph({{2}, {}, {}, {5, 1, 0}, {6}, {}, {}}, 3);
  // The returned map is indexed by old id. Starting at 3, the walk takes 5, 1, 0 in list order,
  // then 2 through 0, and appends the unreached 4 and 6. Old 0 is at position 3, so map[0] = 3,
  // and old 3 comes first, so map[3] = 0.
  auto map = g.optimize_cache_locality();
  ASSERT_TRUE(map.ok());
  // New order: 3, 5, 1, 0, 2, then 4, 6.
  EXPECT_EQ(*map, (std::vector<uint32_t>{3, 2, 4, 0, 5, 1, 6}));
  const NodeStorage& s = g.storage();
  EXPECT_EQ(g.entry_point(), 0u);
  // The id field and the vector travel with the record; neighbour ids are rewritten.
  const uint32_t old_of_new[] = {3, 5, 1, 0, 2, 4, 6};
  // At new id 0 sits old node 3: stored id 103, value 3 and norm 9, which shows that the norm is
  // the squared length.
  for (uint32_t i = 0; i < 7; ++i) {
    EXPECT_EQ(s.stored_id(i), 100 + old_of_new[i]);
    EXPECT_EQ(s.get_vector_ref(i)[0], static_cast<float>(old_of_new[i]));
    EXPECT_EQ(*s.get_norm(i), static_cast<float>(old_of_new[i] * old_of_new[i]));
  }
  // The old list 5, 1, 0 becomes 1, 2, 3: ids are rewritten but their order within the list is
  // kept.
  EXPECT_EQ(std::vector<uint32_t>(s.neighbors(0).begin(), s.neighbors(0).end()),
            (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(s.neighbors(3)[0], 4u);  // old 0 → old 2
  EXPECT_EQ(s.neighbors(5)[0], 6u);  // old 4 → old 6
  // After the reorder the storage has room for exactly its 7 nodes.
  EXPECT_EQ(s.capacity(), 7u);
}

TEST(Reorder, PreservesGraphAndSearchResults) {
  const size_t dim = 8;
  auto data = random_vectors(1200, dim, 31);
  HNSWParams p;
  // A factor above the default of about 0.36 puts more nodes on upper levels, so more upper lists
  // get compared.
  p.ml = 0.6f;
  HNSWIndex g = build_index(data, dim, Metric::L2, /*sq8=*/true, p);
  // Record the graph by stored id (ids equal node ids before the reorder).
  const NodeStorage& before = g.storage();
  // Entry 0 of each node's value is its level-0 list and entry lv its list at level lv. Everything
  // is copied out now because the reorder changes the storage in place.
  std::map<uint32_t, std::vector<std::vector<uint32_t>>> lists;
  std::map<uint32_t, std::pair<float, int32_t>> side;
  for (uint32_t i = 0; i < g.len(); ++i) {
    auto& l = lists[i];
    l.emplace_back(before.neighbors(i).begin(), before.neighbors(i).end());
    for (size_t lv = 1; lv <= before.upper_level_count(i); ++lv) {
      const NeighborList ids_list = before.neighbors_at_level_cow(i, lv);
      auto ids = ids_list.ids();
      l.emplace_back(ids.begin(), ids.end());
    }
    side[i] = {before.norms()[i], before.sq8_sums()[i]};
  }
  std::vector<std::vector<EngineSearchResult>> results;
  // Queries are data rows 0, 7, 14 up to 133, each with k = 10 and ef = 50; the same calls are
  // repeated after the reorder.
  for (size_t q = 0; q < 20; ++q) results.push_back(*g.search(row(data, dim, q * 7), 10, 50));

  auto map = g.optimize_cache_locality();
  ASSERT_TRUE(map.ok());
  const NodeStorage& s = g.storage();
  for (uint32_t i = 0; i < g.len(); ++i) {
    const uint32_t old = s.stored_id(i);
    EXPECT_EQ((*map)[old], i);
    const auto& l = lists[old];
    // The added 1 stands for level 0. This is an ASSERT because the loop below indexes l by level.
    ASSERT_EQ(s.upper_level_count(i) + 1, l.size());
    for (size_t lv = 0; lv < l.size(); ++lv) {
      const NeighborList ids_list = s.neighbors_at(i, lv);
      auto ids = ids_list.ids();
      ASSERT_EQ(ids.size(), l[lv].size());
      // Neighbour ids are new node ids, so each is turned back into its old id before comparing.
      // Going position by position also checks the order of the list.
      for (size_t j = 0; j < ids.size(); ++j) EXPECT_EQ(s.stored_id(ids[j]), l[lv][j]);
    }
    EXPECT_EQ(s.norms()[i], side[old].first);
    EXPECT_EQ(s.sq8_sums()[i], side[old].second);
  }
  for (size_t q = 0; q < 20; ++q) {
    auto r = *g.search(row(data, dim, q * 7), 10, 50);
    ASSERT_EQ(r.size(), results[q].size());
    for (size_t j = 0; j < r.size(); ++j) {
      EXPECT_EQ(r[j].id, results[q][j].id);
      // Distances must match exactly, with no tolerance: moving a node must not alter the data it
      // is scored from.
      EXPECT_EQ(r[j].distance, results[q][j].distance);
    }
  }
}

}  // namespace
}  // namespace tarndb
