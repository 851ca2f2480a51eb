// EdgeStore: typed, weighted, directed edges between ids, and the graph questions asked of them
// (neighbours, breadth-first traversals, paths, ego subgraphs, degrees). Edges are keyed by id
// strings; an id need not name a record.
//
// An edge is identified by (from, to, type): adding it again replaces its weight and metadata.
// Every node keeps a list of its outgoing records and one of its incoming records; the outgoing
// record of an edge has a mirror in the target's incoming list. Ids and type names are interned:
// each distinct string is held once and records refer to it by number.
//
// Costs. Finding an edge is O(1) whatever the degree: a list longer than kIndexedListLength
// keeps a map from (peer, type) to position. Lists keep insertion order, except that removing
// one edge moves the list's last record into its place. Removing every edge of an id (a record
// delete) is O(the id's own degree): it leaves a hole in each peer's list, which reads skip and
// which is squeezed out, keeping the other records' order, once holes make up half the list.
//
// Thread safety: none. The owning store calls the const methods under its side-index lock held
// shared (several readers at once) and the others under it held exclusively.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/coding.h"
#include "common/status.h"

namespace tarndb {

enum class EdgeDirection : uint8_t { Outgoing = 0, Incoming = 1, Both = 2 };

//! An edge as handed to or returned by the store.
struct Edge {
  std::string from_id;
  std::string to_id;
  std::string edge_type;
  std::optional<nlohmann::json> metadata;
  float weight = 1.0f;
};

//! A node reached by a traversal, the edge it was first reached through, and its hop count
//! (1 for a direct neighbour).
struct TraversalHit {
  std::string id;
  Edge edge;
  size_t depth = 0;
};

struct Subgraph {
  std::vector<std::string> node_ids;
  std::vector<Edge> edges;
};

//! The identity of an edge.
struct EdgeKey {
  std::string from_id;
  std::string to_id;
  std::string edge_type;
  bool operator==(const EdgeKey&) const = default;
};

//! An optional edge-type filter: absent matches every type.
using EdgeTypeFilter = std::optional<std::string_view>;

class EdgeStore {
 public:
  //! Lists longer than this keep a position map for O(1) lookups; shorter ones are scanned.
  static constexpr size_t kIndexedListLength = 16;

  EdgeStore();
  ~EdgeStore();
  EdgeStore(EdgeStore&&) noexcept;
  EdgeStore& operator=(EdgeStore&&) noexcept;

  // ---- Changes

  //! Inserts the edge, or replaces the weight and metadata of the edge with its identity.
  //! Returns true when the edge is new.
  bool add_edge(const Edge& edge);
  //! Removes the edge; false when there is none.
  bool remove_edge(std::string_view from, std::string_view to, std::string_view edge_type);
  //! Removes every edge starting or ending at `id` and returns their identities: the id's
  //! outgoing edges in list order, then its incoming ones in list order, a self-loop once.
  std::vector<EdgeKey> remove_all_for(std::string_view id);

  // ---- Lookups

  std::optional<Edge> get_edge(std::string_view from, std::string_view to,
                               std::string_view edge_type) const;
  //! Peers of the matching records: outgoing, incoming, or the outgoing peers followed by the
  //! incoming ones for Both (duplicates kept). Empty for an unknown id.
  std::vector<std::string> neighbors(std::string_view id, EdgeDirection direction,
                                     EdgeTypeFilter type) const;
  //! The matching edges in list order; for Both the outgoing ones followed by the incoming ones
  //! that are not self-loops, so a self-loop appears once.
  std::vector<Edge> get_edges(std::string_view id, EdgeDirection direction,
                              EdgeTypeFilter type) const;
  //! Matching records; a self-loop counts once for Both.
  size_t node_degree(std::string_view id, EdgeDirection direction, EdgeTypeFilter type) const;
  //! Every id with at least one edge, in no particular order.
  std::vector<std::string> node_ids() const;
  //! Every type some edge has, in no particular order.
  std::vector<std::string> edge_types() const;
  size_t edge_count() const { return edge_count_; }
  //! Every edge, source by source, each source's edges in list order.
  std::vector<Edge> all_edges() const;

  // ---- Traversals (breadth-first, neighbours in list order)

  //! Ids reached within `max_depth` hops, start excluded, in discovery order.
  std::vector<std::string> traverse(std::string_view start, EdgeDirection direction,
                                    size_t max_depth, EdgeTypeFilter type) const;
  //! The same walk over edges: each newly reached node with the edge that reached it.
  std::vector<TraversalHit> traverse_edges(std::string_view start, EdgeDirection direction,
                                           size_t max_depth, EdgeTypeFilter type) const;
  //! A path with the fewest edges (ids from `from` to `to` inclusive), the first found in
  //! neighbour order; [from] when from equals to; none when `to` is not reached.
  std::optional<std::vector<std::string>> shortest_path(std::string_view from,
                                                        std::string_view to,
                                                        EdgeDirection direction,
                                                        size_t max_depth,
                                                        EdgeTypeFilter type) const;
  bool has_path(std::string_view from, std::string_view to, EdgeDirection direction,
                size_t max_depth, EdgeTypeFilter type) const;
  //! `id` and the ids `traverse` reaches, with every matching edge between two of them.
  Subgraph subgraph(std::string_view id, size_t max_depth, EdgeDirection direction,
                    EdgeTypeFilter type) const;

  // ---- Persistence

  //! A count, then per edge (source by source, list order): from, to, type, f32 weight and the
  //! optional compact JSON text of its metadata. Error: "Failed to serialize edge metadata: "
  //! followed by the JSON error.
  Result<ByteBuffer> to_bytes() const;
  //! Decodes `to_bytes` output, adding the edges in order (duplicates collapse). Metadata text
  //! that does not parse leaves its edge without metadata. Errors describe the decode failure.
  static Result<EdgeStore> from_bytes(ByteSpan bytes);

  //! Approximate heap bytes held.
  size_t memory_bytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  size_t edge_count_ = 0;
};

}  // namespace tarndb
