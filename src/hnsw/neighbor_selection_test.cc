#include "hnsw/neighbor_selection.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>

namespace tarndb {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Distances between candidates from a table; loading an id in `missing` fails.
struct TableSpace {
  std::map<std::pair<uint32_t, uint32_t>, float> between;  // keyed (smaller id, larger id)
  std::set<uint32_t> missing;
  std::vector<uint32_t> loaded;
  std::vector<uint32_t> accepted;
  uint32_t tested = 0;

  Status load(uint32_t id) {
    loaded.push_back(id);
    if (missing.count(id) != 0) return Status::Error("missing " + std::to_string(id));
    tested = id;
    return Status::OK();
  }
  float to_accepted(size_t i, uint32_t id) {
    EXPECT_EQ(accepted.at(i), id);
    return between.at(std::minmax(tested, id));
  }
  void accept() { accepted.push_back(tested); }
};

// Candidates 1..4 at distances 1, 1.2, 2, 2.5 from the node. 2 lies closer to 1 than to the
// node; 1 and 4 are at NaN from each other; 3 and 4 at `d34`.
TEST(NeighborSelection, Rules) {
  const std::vector<NodeDistance> candidates = {{1, 1.0f}, {2, 1.2f}, {3, 2.0f}, {4, 2.5f}};
  struct Case {
    const char* what;
    size_t m;
    float d34;
    std::set<uint32_t> missing;
    std::optional<std::vector<uint32_t>> want;  // absent: the selection fails
    std::vector<uint32_t> loaded;
  };
  const Case cases[] = {
      {"at most m: all kept in order, none measured", 4, 1.0f, {}, {{1, 2, 3, 4}}, {}},
      {"NaN and a tie do not reject", 3, 2.5f, {}, {{1, 3, 4}}, {1, 2, 3, 4}},
      {"rejected ones fill the gap in order", 3, 1.0f, {}, {{1, 3, 2}}, {1, 2, 3, 4}},
      {"past m nothing is measured", 2, 1.0f, {4}, {{1, 3}}, {1, 2, 3}},
      {"a failed load ends the selection", 3, 1.0f, {3}, std::nullopt, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    TableSpace space;
    space.between = {{{1, 2}, 0.5f}, {{1, 3}, 3.0f}, {{1, 4}, kNaN},
                     {{2, 3}, 9.0f}, {{2, 4}, 9.0f}, {{3, 4}, c.d34}};
    space.missing = c.missing;
    Result<std::vector<uint32_t>> got = select_neighbors(candidates, c.m, space);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.status().message();
      EXPECT_EQ(*got, *c.want) << c.what;
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.status().message(), "missing 3") << c.what;
    }
    EXPECT_EQ(space.loaded, c.loaded) << c.what;
  }
}

// Points in the plane measured with squared L2. Coordinates are random reals, so no two entries
// lie at the same distance from the owner: with such a tie the order of the two, and so the
// verdicts, may differ between a walk over one list and a walk over the next.
struct PlaneSpace {
  std::vector<std::pair<float, float>> points;
  uint32_t tested = 0;
  std::vector<uint32_t> accepted;
  size_t measured = 0;

  float between(uint32_t a, uint32_t b) const {
    const float dx = points[a].first - points[b].first;
    const float dy = points[a].second - points[b].second;
    return dx * dx + dy * dy;
  }
  Status load(uint32_t id) {
    tested = id;
    return Status::OK();
  }
  float to(uint32_t id) {
    ++measured;
    return between(tested, id);
  }
  float to_accepted(size_t /*i*/, uint32_t id) { return to(id); }
  void accept() {}
};

// A list grown one entry at a time, each time both by the plain selection over the list plus
// the new entry and incrementally from the kept verdicts, must stay the same list in the same
// order, for short lists (kept whole), full ones, and small m where the first m accepted cut
// the walk short.
TEST(NeighborSelection, IncrementalAddMatchesPlainSelection) {
  std::mt19937 rng(7);
  for (size_t m : {2u, 4u, 8u, 32u}) {
    for (int round = 0; round < 40; ++round) {
      PlaneSpace space;
      // Clustered points (many entries close to each other) or spread out ones.
      const float spread = round % 2 == 0 ? 1.0f : 100.0f;
      std::normal_distribution<float> coord(0.0f, spread);
      for (int i = 0; i < 200; ++i) space.points.emplace_back(coord(rng), coord(rng));
      const uint32_t owner = 0;
      std::vector<uint32_t> plain;
      std::vector<SelectedNeighbor> kept, scratch;
      size_t plain_measured = 0, incremental_measured = 0;
      for (uint32_t v = 1; v < 200; ++v) {
        const float dv = space.between(owner, v);
        // The plain rule: appended while the list has room, else the list's ids followed by v,
        // sorted and selected.
        if (plain.size() < m) {
          plain.push_back(v);
        } else {
          std::vector<NodeDistance> pairs;
          for (uint32_t id : plain) pairs.emplace_back(id, space.between(owner, id));
          pairs.emplace_back(v, dv);
          sort_by_distance(pairs);
          space.measured = 0;
          plain = select_neighbors(pairs, m, space).value();
          plain_measured += space.measured + pairs.size();
        }
        space.measured = 0;
        ASSERT_TRUE(add_selected_neighbor(kept, v, dv, m, space, scratch).ok());
        incremental_measured += space.measured + 1;
        std::vector<uint32_t> ids;
        for (const SelectedNeighbor& e : kept) ids.push_back(e.id);
        ASSERT_EQ(ids, plain) << "m=" << m << " round " << round << " after " << v;
        // The verdicts are those of the heuristic over the list itself.
        std::vector<NodeDistance> own;
        for (const SelectedNeighbor& e : kept) own.emplace_back(e.id, e.distance);
        sort_by_distance(own);
        std::vector<SelectedNeighbor> fresh;
        ASSERT_TRUE(select_neighbors_with_state(own, m, space, fresh).ok());
        for (const SelectedNeighbor& e : kept) {
          const auto it = std::find_if(fresh.begin(), fresh.end(),
                                 [&](const SelectedNeighbor& f) { return f.id == e.id; });
          ASSERT_NE(it, fresh.end());
          EXPECT_EQ(it->accepted, e.accepted) << "m=" << m << " id " << e.id;
        }
      }
      if (m >= 8) {
        EXPECT_LT(incremental_measured, plain_measured) << "m=" << m;
      }
    }
  }
}

// The selection with verdicts selects what select_neighbors selects, and measures even a
// candidate list that is kept whole.
TEST(NeighborSelection, SelectionWithStateMatchesPlain) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> coord(-50.0f, 50.0f);
  for (size_t m : {3u, 16u, 40u}) {
    PlaneSpace space;
    for (int i = 0; i < 41; ++i) space.points.emplace_back(coord(rng), coord(rng));
    std::vector<NodeDistance> pairs;
    for (uint32_t id = 1; id < 41; ++id) pairs.emplace_back(id, space.between(0, id));
    sort_by_distance(pairs);
    const std::vector<uint32_t> plain = select_neighbors(pairs, m, space).value();
    std::vector<SelectedNeighbor> out;
    space.measured = 0;
    ASSERT_TRUE(select_neighbors_with_state(pairs, m, space, out).ok());
    std::vector<uint32_t> ids;
    for (const SelectedNeighbor& e : out) ids.push_back(e.id);
    EXPECT_EQ(ids, plain) << "m=" << m;
    EXPECT_GT(space.measured, 0u) << "m=" << m;
  }
}

}  // namespace
}  // namespace tarndb
