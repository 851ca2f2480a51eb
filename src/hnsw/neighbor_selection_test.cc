#include "hnsw/neighbor_selection.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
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

}  // namespace
}  // namespace tarndb
