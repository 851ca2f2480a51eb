/*
 * Checks an edge store against small graphs worked out by hand, then against a simple model under
 * many random changes. Most tests build a store from a list of edges, so the order of that list
 * fixes the neighbour order which the expected values rely on. Results with no promised order are
 * sorted before comparison, while neighbour lists and walks are compared exactly. The last test
 * applies each change to the store and to two ordered maps, one per direction, and compares them
 * only after all the steps.
 */
#include "index/edges/edge_store.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

namespace tarndb {
namespace {

using nlohmann::json;
using Ids = std::vector<std::string>;
constexpr auto Out = EdgeDirection::Outgoing;
constexpr auto In = EdgeDirection::Incoming;
constexpr auto Both = EdgeDirection::Both;

// The weight comes before the metadata here, whereas Edge holds metadata first, so the last two
// arguments swap places in the initialiser.
Edge edge(std::string from, std::string to, std::string type = "t", float weight = 1.0f,
          std::optional<json> metadata = std::nullopt) {
  return Edge{std::move(from), std::move(to), std::move(type), std::move(metadata), weight};
}

// Adds the edges in the given order, which becomes the list order at both ends. A repeated
// identity would silently replace the earlier edge, as the result of add_edge is dropped.
EdgeStore store_of(const std::vector<Edge>& edges) {
  EdgeStore s;
  for (const Edge& e : edges) s.add_edge(e);
  return s;
}

Ids sorted(Ids v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(EdgeStoreTest, IdentityIsFromToAndType) {
  EdgeStore s;
  EXPECT_TRUE(s.add_edge(edge("a", "b", "cites", 1.0f)));
  EXPECT_FALSE(s.add_edge(edge("a", "b", "cites", 2.0f, json{{"k", 1}})));
  EXPECT_TRUE(s.add_edge(edge("a", "b", "likes")));
  EXPECT_EQ(s.edge_count(), 2u);
  const auto got = s.get_edge("a", "b", "cites");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->weight, 2.0f);
  EXPECT_EQ(got->metadata, (json{{"k", 1}}));
  // The replacement reaches the incoming mirror too.
  EXPECT_EQ(s.get_edges("b", In, "cites").at(0).weight, 2.0f);
  // The two edges differ only in type, so the peer is listed once for each of them.
  EXPECT_EQ(s.neighbors("a", Out, std::nullopt), (Ids{"b", "b"}));
  EXPECT_FALSE(s.get_edge("b", "a", "cites"));
  EXPECT_FALSE(s.get_edge("a", "b", "nope"));
  EXPECT_EQ(sorted(s.edge_types()), (Ids{"cites", "likes"}));
}

TEST(EdgeStoreTest, SelfLoopCountsOnceUnderBoth) {
  EdgeStore s = store_of({edge("x", "x"), edge("x", "y"), edge("z", "x")});
  // The self-loop has a record in both lists of x: outgoing is x, y and incoming is x, z.
  // neighbors joins them unchanged, giving four peers, while get_edges and node_degree drop the
  // second sight of the loop, giving 2 + 2 - 1 = 3.
  EXPECT_EQ(s.neighbors("x", Both, std::nullopt), (Ids{"x", "y", "x", "z"}));
  EXPECT_EQ(s.get_edges("x", Both, std::nullopt).size(), 3u);
  EXPECT_EQ(s.node_degree("x", Both, std::nullopt), 3u);
  EXPECT_EQ(s.node_degree("x", Out, std::nullopt), 2u);
  // With a single direction nothing is dropped, so the loop counts in the incoming degree as well.
  EXPECT_EQ(s.node_degree("x", In, "t"), 2u);
  const std::vector<EdgeKey> removed = s.remove_all_for("x");
  EXPECT_EQ(removed, (std::vector<EdgeKey>{{"x", "x", "t"}, {"x", "y", "t"}, {"z", "x", "t"}}));
  EXPECT_EQ(s.edge_count(), 0u);
  EXPECT_TRUE(s.node_ids().empty());
  EXPECT_TRUE(s.edge_types().empty());
}

TEST(EdgeStoreTest, RemovalMovesTheLastRecordIntoTheGap) {
  EdgeStore s = store_of({edge("a", "b"), edge("a", "c"), edge("a", "d")});
  EXPECT_TRUE(s.remove_edge("a", "b", "t"));
  EXPECT_FALSE(s.remove_edge("a", "b", "t"));
  // The list was b, c, d. The last record, d, fills the place of b, so the order is d, c and not
  // c, d.
  EXPECT_EQ(s.neighbors("a", Out, std::nullopt), (Ids{"d", "c"}));
  EXPECT_EQ(s.edge_count(), 2u);
  // b has no edge left, so it is no node any more.
  EXPECT_EQ(sorted(s.node_ids()), (Ids{"a", "c", "d"}));
}

TEST(EdgeStoreTest, RemovingAnIdsEdgesKeepsItsPeersOrder) {
  EdgeStore s = store_of({edge("h", "a"), edge("h", "b"), edge("h", "c"), edge("h", "d"),
                          edge("b", "c"), edge("x", "b")});
  const std::vector<EdgeKey> removed = s.remove_all_for("b");
  EXPECT_EQ(removed, (std::vector<EdgeKey>{{"b", "c", "t"}, {"h", "b", "t"}, {"x", "b", "t"}}));
  // Unlike remove_edge, this removal must not move d into the gap: the peer's list a, b, c, d
  // becomes a, c, d.
  EXPECT_EQ(s.neighbors("h", Out, std::nullopt), (Ids{"a", "c", "d"}));
  EXPECT_EQ(s.edge_count(), 3u);
  // c had incoming edges from b and h, and only the one from h is left.
  EXPECT_EQ(s.node_degree("c", In, std::nullopt), 1u);
  EXPECT_TRUE(s.remove_all_for("nobody").empty());
}

TEST(EdgeStoreTest, TraversalsWalkBreadthFirst) {
  // a -> b -> c, a -> c, c -> d (type u), e -> a
  EdgeStore s = store_of({edge("a", "b"), edge("b", "c"), edge("a", "c"), edge("c", "d", "u"),
                          edge("e", "a")});
  EXPECT_TRUE(s.traverse("a", Out, 0, std::nullopt).empty());
  EXPECT_EQ(s.traverse("a", Out, 1, std::nullopt), (Ids{"b", "c"}));
  EXPECT_EQ(s.traverse("a", Out, 5, std::nullopt), (Ids{"b", "c", "d"}));
  EXPECT_EQ(s.traverse("a", Out, 5, "t"), (Ids{"b", "c"}));
  // Against the arrows, c leads to b and then a, in the order those edges were added. b leads back
  // to a, already seen, and a leads to e.
  EXPECT_EQ(s.traverse("c", In, 5, std::nullopt), (Ids{"b", "a", "e"}));
  EXPECT_EQ(s.traverse("a", Out, 5, "missing"), Ids{});
  EXPECT_EQ(s.shortest_path("a", "c", Out, 10, std::nullopt), (Ids{"a", "c"}));
  EXPECT_EQ(s.shortest_path("e", "d", Out, 10, std::nullopt), (Ids{"e", "a", "c", "d"}));
  // The only route is e, a, c, d, which takes three hops, so a limit of two must fail. has_path is
  // held to the same boundary below.
  EXPECT_FALSE(s.shortest_path("e", "d", Out, 2, std::nullopt));
  EXPECT_FALSE(s.shortest_path("d", "a", Out, 10, std::nullopt));
  EXPECT_EQ(s.shortest_path("d", "a", Both, 10, std::nullopt), (Ids{"d", "c", "a"}));
  // An id without edges still has a path to itself, even with no hops allowed, because the start
  // is not looked up as a node first.
  EXPECT_EQ(s.shortest_path("zz", "zz", Out, 0, std::nullopt), (Ids{"zz"}));
  EXPECT_TRUE(s.has_path("x", "x", Out, 0, std::nullopt));
  EXPECT_FALSE(s.has_path("a", "b", Out, 0, std::nullopt));
  EXPECT_TRUE(s.has_path("e", "d", Out, 3, std::nullopt));
  EXPECT_FALSE(s.has_path("e", "d", Out, 2, std::nullopt));

  const std::vector<TraversalHit> hits = s.traverse_edges("c", Both, 1, std::nullopt);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].id, "d");
  EXPECT_EQ(hits[1].id, "b");
  // The hit for b was reached backwards from c, yet its edge keeps the stored direction, b to c.
  EXPECT_EQ(hits[1].edge.from_id, "b");
  EXPECT_EQ(hits[1].edge.to_id, "c");
  EXPECT_EQ(hits[2].depth, 1u);
  // The walk from e finds a at depth 1, b and c at 2 and d at 3, so the last hit is the deepest.
  EXPECT_EQ(s.traverse_edges("e", Out, 3, std::nullopt).back().depth, 3u);

  const Subgraph g = s.subgraph("a", 1, Out, std::nullopt);
  EXPECT_EQ(sorted(g.node_ids), (Ids{"a", "b", "c"}));
  std::set<std::tuple<std::string, std::string>> pairs;
  for (const Edge& e : g.edges) pairs.emplace(e.from_id, e.to_id);
  // b to c is included although the walk did not need it, since both ends are in the node set. c
  // to d is left out because d lies two hops away.
  EXPECT_EQ(pairs, (std::set<std::tuple<std::string, std::string>>{
                       {"a", "b"}, {"a", "c"}, {"b", "c"}}));
}

TEST(EdgeStoreTest, BytesRoundTripAndDamage) {
  EdgeStore s = store_of({edge("a", "b", "cites", 0.5f, json{{"page", 3}}), edge("b", "a"),
                          edge("a", "a", "self")});
  const Result<ByteBuffer> bytes = s.to_bytes();
  ASSERT_TRUE(bytes.ok());
  Result<EdgeStore> back = EdgeStore::from_bytes(*bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->edge_count(), 3u);
  EXPECT_EQ(back->get_edge("a", "b", "cites")->metadata, (json{{"page", 3}}));
  EXPECT_EQ(back->get_edge("a", "b", "cites")->weight, 0.5f);
  // Only outgoing order is compared. Edges are written source by source, so an incoming list may
  // be rebuilt in another order.
  EXPECT_EQ(back->neighbors("a", Out, std::nullopt), s.neighbors("a", Out, std::nullopt));

  // Tries every third proper prefix, starting with the empty one, which lacks even the edge count.
  // Each must be reported as an error and not yield a shorter graph.
  for (size_t cut = 0; cut + 1 < bytes->size(); cut += 3) {
    const ByteBuffer part(bytes->begin(), bytes->begin() + cut);
    EXPECT_FALSE(EdgeStore::from_bytes(part).ok()) << "cut at " << cut;
  }
  // Metadata that is not JSON leaves the edge without metadata.
  EdgeStore bad = store_of({edge("a", "b", "t", 1.0f, json("zz"))});
  ByteBuffer raw = *bad.to_bytes();
  // The search covers the JSON text with its quotes; the - 1 leaves out the literal's terminating
  // NUL. Overwriting the opening quote with a brace keeps the length, so the framing stays valid
  // and just the metadata fails to parse.
  const auto at = std::search(raw.begin(), raw.end(), std::begin("\"zz\""), std::end("\"zz\"") - 1);
  ASSERT_NE(at, raw.end());
  *at = '{';
  Result<EdgeStore> lenient = EdgeStore::from_bytes(raw);
  ASSERT_TRUE(lenient.ok());
  EXPECT_EQ(lenient->edge_count(), 1u);
  EXPECT_FALSE(lenient->get_edge("a", "b", "t")->metadata);
}

// A reference model: the ordered outgoing list of every node, changed as the store documents.
// Random changes on a few hubs (long lists with position maps and holes) must keep the store
// equal to it in neighbour order, degrees and counts.
TEST(EdgeStoreTest, AgreesWithAReferenceModelUnderRandomChanges) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(7);
  EdgeStore s;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> out;  // peer, type
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> in;
  const auto name = [&](int n) { return "n" + std::to_string(n); };
  const auto find = [](auto& list, const std::string& peer, const std::string& type) {
    return std::find(list.begin(), list.end(), std::make_pair(peer, type));
  };
  // Mirrors the way remove_edge fills a gap. When the record is already the last one it is
  // assigned to itself and then popped.
  const auto swap_remove = [](auto& list, auto it) {
    *it = list.back();
    list.pop_back();
  };
  for (int step = 0; step < 20000; ++step) {
    // Node 0 and 1 are hubs: most edges touch them.
    const int pick = std::uniform_int_distribution<int>(0, 99)(rng);
    // Picks node 0 for 45 percent of the steps and node 1 for 25 percent; the rest draw from all
    // 300 names, which may hit a hub again.
    const std::string a = pick < 45 ? name(0) : pick < 70 ? name(1) : name(rng() % 300);
    const std::string b = name(rng() % 300);
    const std::string type = rng() % 3 == 0 ? "u" : "t";
    const int op = std::uniform_int_distribution<int>(0, 99)(rng);
    // Out of 100 steps about 60 add, 35 remove one edge and 5 clear an id. Adds outweigh removals,
    // so the hub lists can grow long.
    if (op < 60) {
      const bool fresh = find(out[a], b, type) == out[a].end();
      EXPECT_EQ(s.add_edge(edge(a, b, type)), fresh);
      if (fresh) {
        out[a].emplace_back(b, type);
        in[b].emplace_back(a, type);
      }
    } else if (op < 95) {
      auto it = find(out[a], b, type);
      const bool exists = it != out[a].end();
      EXPECT_EQ(s.remove_edge(a, b, type), exists);
      if (exists) {
        swap_remove(out[a], it);
        swap_remove(in[b], find(in[b], a, type));
      }
    } else {
      // One time in four the victim is hub 1, which clears a long list; otherwise it is a random
      // target, which leaves a hole in the lists of its sources.
      const std::string victim = rng() % 4 == 0 ? name(1) : b;
      s.remove_all_for(victim);
      for (auto& [node, list] : out) {
        if (node == victim) continue;
        // erase_if keeps the order of the remaining records, as the store must when an id is
        // cleared. The victim's own lists are skipped here and erased whole after the loops, so no
        // map element vanishes during iteration.
        std::erase_if(list, [&](const auto& r) { return r.first == victim; });
      }
      for (auto& [node, list] : in) {
        if (node == victim) continue;
        std::erase_if(list, [&](const auto& r) { return r.first == victim; });
      }
      out.erase(victim);
      in.erase(victim);
    }
  }
  // Summing the outgoing lists alone counts every edge once, self-loops included.
  size_t total = 0;
  for (const auto& [node, list] : out) {
    Ids expected;
    for (const auto& r : list) expected.push_back(r.first);
    EXPECT_EQ(s.neighbors(node, Out, std::nullopt), expected) << node;
    total += list.size();
  }
  for (const auto& [node, list] : in) {
    Ids expected;
    for (const auto& r : list) expected.push_back(r.first);
    EXPECT_EQ(s.neighbors(node, In, std::nullopt), expected) << node;
  }
  EXPECT_EQ(s.edge_count(), total);
  Result<EdgeStore> back = EdgeStore::from_bytes(*s.to_bytes());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->edge_count(), total);
  EXPECT_EQ(back->neighbors(name(0), Out, std::nullopt), s.neighbors(name(0), Out, std::nullopt));
}

}  // namespace
}  // namespace tarndb
