// The store's edges: durability through the log and the container, the order of replay, record
// deletes taking their edges, and compaction leaving them alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "io/test_temp_dir.h"
#include "storage/container.h"
#include "store/vector_store.h"

namespace tarndb {
namespace {

using nlohmann::json;
using EdgeSet = std::set<std::tuple<std::string, std::string, std::string, float>>;

std::unique_ptr<VectorStore> open_ok(const std::string& base, size_t dimensions = 0) {
  auto r = VectorStore::open_with_dimensions(base, dimensions);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? std::move(r).value() : nullptr;
}

Edge edge(std::string from, std::string to, std::string type = "t", float weight = 1.0f) {
  return Edge{std::move(from), std::move(to), std::move(type), std::nullopt, weight};
}

EdgeSet edge_set(const VectorStore& store) {
  EdgeSet out;
  for (const std::string& id : store.node_ids()) {
    for (const Edge& e : store.get_edges(id, EdgeDirection::Outgoing, std::nullopt)) {
      out.emplace(e.from_id, e.to_id, e.edge_type, e.weight);
    }
  }
  EXPECT_EQ(out.size(), store.edge_count());
  return out;
}

// Fills the log of the closed store at `base` up to one entry below the checkpoint threshold,
// so that the next logged write runs the log checkpoint.
void fill_log_to_threshold(const std::string& base) {
  auto file = TarnFile::open(base);
  ASSERT_TRUE(file.ok());
  const uint64_t have = (*file)->wal_len();
  for (uint64_t i = have; i + 1 < kWalCheckpointThreshold; ++i) {
    ASSERT_TRUE((*file)->log_delete("absent").ok());
  }
  ASSERT_TRUE((*file)->sync().ok());
}

TEST(EdgeOpsTest, AcknowledgedChangesSurviveWithoutFlushInLogOrder) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  {
    auto store = open_ok(base, 2);
    // Deleted and added again: replay must not apply every add before every delete.
    ASSERT_TRUE(store->add_edge(edge("a", "b", "t", 1.0f)).ok());
    ASSERT_TRUE(*store->remove_edge("a", "b", "t"));
    ASSERT_TRUE(store->add_edge(edge("a", "b", "t", 3.0f)).ok());
    // Added and deleted.
    ASSERT_TRUE(store->add_edge(edge("a", "c")).ok());
    ASSERT_TRUE(*store->remove_edge("a", "c", "t"));
    EXPECT_FALSE(*store->remove_edge("a", "c", "t"));
    // Replaced in a batch, with metadata.
    Edge with_meta = edge("c", "d", "u", 2.0f);
    with_meta.metadata = json{{"k", "v"}};
    EXPECT_EQ(*store->add_edges({edge("c", "d", "u"), with_meta, edge("d", "a")}), 2u);
  }
  auto store = open_ok(base);
  const EdgeSet expected = {{"a", "b", "t", 3.0f}, {"c", "d", "u", 2.0f}, {"d", "a", "t", 1.0f}};
  EXPECT_EQ(edge_set(*store), expected);
  EXPECT_EQ(store->get_edge("c", "d", "u")->metadata, (json{{"k", "v"}}));
  // The same after a flush, from the container alone.
  ASSERT_TRUE(store->flush().ok());
  store.reset();
  store = open_ok(base);
  EXPECT_EQ(edge_set(*store), expected);
}

// Removing the last edge and then letting a writer checkpoint the log must rewrite the
// container: emptying the log alone would bring the container's old edges back.
TEST(EdgeOpsTest, LogCheckpointAfterRemovingEveryEdgeKeepsThemRemoved) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  {
    auto store = open_ok(base, 2);
    ASSERT_TRUE(store->set("seed", {1, 2}, {}).ok());
    ASSERT_TRUE(store->add_edges({edge("a", "b"), edge("b", "c")}).ok());
    ASSERT_TRUE(store->flush().ok());  // the container holds both edges
    ASSERT_TRUE(*store->remove_edge("a", "b", "t"));
    ASSERT_TRUE(*store->remove_edge("b", "c", "t"));
  }
  fill_log_to_threshold(base);
  {
    auto store = open_ok(base);
    ASSERT_EQ(store->edge_count(), 0u);
    ASSERT_TRUE(store->set("crossing", {3, 4}, {}).ok());
    EXPECT_EQ(store->info().wal_entries, 0u);  // the log was checkpointed
  }
  auto store = open_ok(base);
  EXPECT_EQ(store->edge_count(), 0u);
  EXPECT_EQ(store->len(), 2u);
}

TEST(EdgeOpsTest, DeletingARecordRemovesItsEdgesDurably) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  {
    auto store = open_ok(base, 2);
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(store->set(id, {1, 1}, {}).ok());
    ASSERT_TRUE(store->add_edges({edge("a", "b"), edge("b", "c"), edge("a", "c"),
                                  edge("b", "b", "self"), edge("ghost", "b")})
                    .ok());
    ASSERT_TRUE(store->flush().ok());
    // An id without a record keeps its edges; deleting it deletes nothing.
    const std::vector<std::string> ghost = {"ghost"};
    EXPECT_EQ(*store->delete_batch(ghost), 0u);
    EXPECT_EQ(store->edge_count(), 5u);
    const std::vector<std::string> b = {"b"};
    EXPECT_EQ(*store->delete_batch(b), 1u);
    EXPECT_EQ(edge_set(*store), (EdgeSet{{"a", "c", "t", 1.0f}}));
    // An edge added after the delete stays, even though its end is no record.
    ASSERT_TRUE(store->add_edge(edge("a", "b", "late")).ok());
  }
  const EdgeSet expected = {{"a", "c", "t", 1.0f}, {"a", "b", "late", 1.0f}};
  auto store = open_ok(base);
  EXPECT_EQ(edge_set(*store), expected);
  EXPECT_EQ(store->node_degree("b", EdgeDirection::Both, std::nullopt), 1u);
}

// Compaction renumbers slots; edges are keyed by id, and ids that are no records keep theirs,
// also through the compaction a flush runs on its own above a quarter of tombstones.
TEST(EdgeOpsTest, CompactionLeavesEdgesAlone) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  const EdgeSet expected = {{"doc1", "topic", "about", 1.0f}, {"x", "y", "t", 0.5f}};
  {
    auto store = open_ok(base, 2);
    std::vector<std::string> gone;
    for (int i = 0; i < 8; ++i) {
      gone.push_back("r" + std::to_string(i));
      ASSERT_TRUE(store->set(gone.back(), {float(i), 1}, {}).ok());
    }
    ASSERT_TRUE(store->set("doc1", {0, 0}, {}).ok());
    ASSERT_TRUE(store->add_edges({edge("doc1", "topic", "about"), edge("x", "y", "t", 0.5f)}).ok());
    ASSERT_EQ(*store->delete_batch(gone), 8u);
    ASSERT_TRUE(store->flush().ok());  // compacts: 8 of 9 slots are tombstones
    EXPECT_EQ(store->info().deleted_count, 0u);
    EXPECT_EQ(edge_set(*store), expected);
  }
  auto store = open_ok(base);
  EXPECT_EQ(edge_set(*store), expected);
}

TEST(EdgeOpsTest, RejectedEdgesChangeNothing) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  auto store = open_ok(base, 2);
  Edge bad_meta = edge("a", "c");
  bad_meta.metadata = json("\xff\xfe");  // not UTF-8: cannot be serialized
  EXPECT_FALSE(store->add_edges({edge("a", "b"), bad_meta}).ok());
  EXPECT_FALSE(store->add_edge(edge(std::string(70000, 'x'), "b")).ok());
  EXPECT_EQ(store->edge_count(), 0u);
  EXPECT_EQ(store->info().wal_entries, 0u);
  // Without any edge the queries answer as an empty graph.
  const std::vector<std::string> ids = {"a", "a"};
  EXPECT_EQ(store->expand(ids, EdgeDirection::Outgoing, std::nullopt), ids);
  EXPECT_TRUE(store->has_path("a", "a", EdgeDirection::Outgoing, 0, std::nullopt));
  EXPECT_EQ(store->shortest_path("a", "a", EdgeDirection::Outgoing, 0, std::nullopt),
            std::vector<std::string>{"a"});
  EXPECT_TRUE(store->subgraph("a", 1, EdgeDirection::Outgoing, std::nullopt).node_ids.empty());
}

// Edge writers, record deleters and re-setters run together; whatever order they took, the
// edges read back after a reopen are exactly those the store held when it closed.
TEST(EdgeOpsTest, ConcurrentEdgeAndRecordWritesReplayToTheSameGraph) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  EdgeSet before;
  {
    auto store = open_ok(base, 2);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(store->set("n" + std::to_string(i), {1, 0}, {}).ok());
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 150; ++i) {
          const std::string a = "n" + std::to_string((i * 7 + t) % 20);
          const std::string b = "n" + std::to_string((i * 3 + 5 * t) % 20);
          if (i % 4 == 3) {
            ASSERT_TRUE(store->remove_edge(a, b, "t").ok());
          } else {
            ASSERT_TRUE(store->add_edge(edge(a, b, "t", float(i))).ok());
          }
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 60; ++i) {
        const std::vector<std::string> id = {"n" + std::to_string(i % 20)};
        ASSERT_TRUE(store->delete_batch(id).ok());
        ASSERT_TRUE(store->set(id[0], {0, 1}, {}).ok());
        (void)store->traverse(id[0], EdgeDirection::Both, 2, std::nullopt);
      }
    });
    for (std::thread& t : threads) t.join();
    before = edge_set(*store);
  }
  auto store = open_ok(base);
  EXPECT_EQ(edge_set(*store), before);
}

}  // namespace
}  // namespace tarndb
