#include "index/edges/edge_store.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>

#include <xxhash.h>

#include "common/check.h"
#include "common/encoding.h"

namespace tarndb {
namespace {

using nlohmann::json;

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return XXH3_64bits(s.data(), s.size()); }
};
struct StringEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};
using StringTable = std::unordered_map<std::string, uint32_t, StringHash, StringEq>;

// Marks a removed record left in place (a hole) and a node number that names nothing.
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// One record of a node's outgoing or incoming list. The mirror records of one edge share its
// metadata.
struct Rec {
  uint32_t peer = kNone;
  uint32_t type = 0;
  float weight = 1.0f;
  std::shared_ptr<const json> metadata;
  bool is_hole() const { return peer == kNone; }
};

ByteSpan span_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

uint64_t pos_key(uint32_t peer, uint32_t type) { return (uint64_t{peer} << 32) | type; }

// A flat hash index: open addressing with linear probing over an array of (hash, value) slots,
// so that a lookup touches about one cache line even in a table of 100,000 entries, as a scan
// of a short list does. Only hashes and values are stored; `matches(value)` tells whether the
// slot with an equal hash holds the key looked for. Erased slots are marked, and dropped when
// the table grows.
class FlatIndex {
 public:
  static constexpr uint32_t kEmpty = kNone;
  static constexpr uint32_t kErased = kNone - 1;

  template <typename Matches>
  std::optional<uint32_t> find(uint64_t hash, Matches&& matches) const {
    const Slot* slot = locate(hash, matches);
    if (slot == nullptr) return std::nullopt;
    return slot->value;
  }

  //! Changes the value of the entry `matches` picks; false when there is none.
  template <typename Matches>
  bool assign(uint64_t hash, uint32_t value, Matches&& matches) {
    Slot* slot = const_cast<Slot*>(locate(hash, matches));
    if (slot == nullptr) return false;
    slot->value = value;
    return true;
  }

  //! Adds an entry whose key the table does not hold; `value` is below kErased.
  void insert(uint64_t hash, uint32_t value) {
    if ((used_ + 1) * 10 > slots_.size() * 7) rehash(std::max<size_t>(live_ + 1, 8) * 2);
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    while (slots_[i].value != kEmpty && slots_[i].value != kErased) i = (i + 1) & mask;
    if (slots_[i].value == kEmpty) ++used_;
    slots_[i] = Slot{hash, value};
    ++live_;
  }

  template <typename Matches>
  void erase(uint64_t hash, Matches&& matches) {
    Slot* slot = const_cast<Slot*>(locate(hash, matches));
    if (slot == nullptr) return;
    slot->value = kErased;
    --live_;
  }

  void clear() {
    slots_.clear();
    used_ = live_ = 0;
  }
  void reserve(size_t n) {
    if (n * 10 > slots_.size() * 7) rehash(n * 10 / 7 + 1);
  }
  size_t size() const { return live_; }
  size_t memory_bytes() const { return slots_.capacity() * sizeof(Slot); }

 private:
  struct Slot {
    uint64_t hash;
    uint32_t value;
  };

  template <typename Matches>
  const Slot* locate(uint64_t hash, Matches& matches) const {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.value == kEmpty) return nullptr;
      if (slot.value != kErased && slot.hash == hash && matches(slot.value)) return &slot;
    }
  }

  void rehash(size_t min_slots) {
    size_t n = 8;
    while (n < min_slots) n *= 2;
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(n, Slot{0, kEmpty}));
    used_ = live_ = 0;
    for (const Slot& slot : old) {
      if (slot.value != kEmpty && slot.value != kErased) insert(slot.hash, slot.value);
    }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;  // live and erased slots
  size_t live_ = 0;
};

// A long list's positions by (peer, type). The key is mixed before masking (its low bits are
// the type number, shared by most records); the mix is a bijection, so equal hashes mean equal
// keys and no further comparison is needed.
class PosMap {
 public:
  std::optional<uint32_t> find(uint64_t key) const { return index_.find(mix(key), any); }
  void set(uint64_t key, uint32_t pos) {
    if (!index_.assign(mix(key), pos, any)) index_.insert(mix(key), pos);
  }
  void erase(uint64_t key) { index_.erase(mix(key), any); }
  void clear() { index_.clear(); }
  void reserve(size_t n) { index_.reserve(n); }
  size_t memory_bytes() const { return index_.memory_bytes(); }

 private:
  static bool any(uint32_t) { return true; }
  static uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
  }
  FlatIndex index_;
};

// A node's outgoing or incoming records, with holes left by `punch` and, once long, a map
// from (peer, type) to position over its live records.
struct List {
  std::vector<Rec> recs;
  uint32_t holes = 0;
  std::unique_ptr<PosMap> pos;

  size_t live() const { return recs.size() - holes; }

  std::optional<uint32_t> find(uint32_t peer, uint32_t type) const {
    if (pos) {
      return pos->find(pos_key(peer, type));
    }
    for (size_t i = 0; i < recs.size(); ++i) {
      if (recs[i].peer == peer && recs[i].type == type) return static_cast<uint32_t>(i);
    }
    return std::nullopt;
  }

  void index_positions() {
    if (!pos) pos = std::make_unique<PosMap>();
    pos->clear();
    pos->reserve(live());
    for (size_t i = 0; i < recs.size(); ++i) {
      if (!recs[i].is_hole()) pos->set(pos_key(recs[i].peer, recs[i].type), i);
    }
  }

  void push(Rec rec) {
    recs.push_back(std::move(rec));
    if (pos) {
      pos->set(pos_key(recs.back().peer, recs.back().type),
                   static_cast<uint32_t>(recs.size() - 1));
    } else if (recs.size() > EdgeStore::kIndexedListLength) {
      index_positions();
    }
  }

  void drop_trailing_holes() {
    while (!recs.empty() && recs.back().is_hole()) {
      recs.pop_back();
      --holes;
    }
  }

  // Removes the live record at `i` by moving the last live record into its place.
  void swap_remove(uint32_t i) {
    if (pos) pos->erase(pos_key(recs[i].peer, recs[i].type));
    drop_trailing_holes();
    const size_t last = recs.size() - 1;
    if (i != last) {
      recs[i] = std::move(recs[last]);
      if (pos) pos->set(pos_key(recs[i].peer, recs[i].type), i);
    }
    recs.pop_back();
    drop_trailing_holes();
  }

  // Removes the live record at `i` keeping the order of the others: a hole, squeezed out
  // with the others once holes make up half the list.
  void punch(uint32_t i) {
    if (pos) pos->erase(pos_key(recs[i].peer, recs[i].type));
    recs[i].peer = kNone;
    recs[i].metadata.reset();
    ++holes;
    drop_trailing_holes();
    if (holes > 0 && size_t{holes} * 2 >= recs.size()) {
      std::erase_if(recs, [](const Rec& r) { return r.is_hole(); });
      holes = 0;
      if (pos) index_positions();
    }
  }

  size_t memory_bytes() const {
    size_t bytes = recs.capacity() * sizeof(Rec);
    if (pos) bytes += pos->memory_bytes();
    return bytes;
  }
};

struct Node {
  //! The id, held in the node itself so that comparing it costs no further indirection; empty
  //! for a free node number.
  std::optional<std::string> name;
  List out;
  List in;
};

uint64_t hash_name(std::string_view s) { return XXH3_64bits(s.data(), s.size()); }

}  // namespace

struct EdgeStore::Impl {
  std::vector<Node> nodes;
  std::vector<uint32_t> free_nodes;
  //! Node numbers by the hash of their id.
  FlatIndex node_no;
  std::vector<const std::string*> type_names;
  StringTable type_no;
  //! Edges of each type.
  std::vector<size_t> type_edges;

  std::optional<uint32_t> node_of(std::string_view id) const {
    return node_no.find(hash_name(id), [&](uint32_t n) { return *nodes[n].name == id; });
  }

  uint32_t intern_node(std::string_view id) {
    const uint64_t hash = hash_name(id);
    const std::optional<uint32_t> found =
        node_no.find(hash, [&](uint32_t n) { return *nodes[n].name == id; });
    if (found) return *found;
    uint32_t n;
    if (!free_nodes.empty()) {
      n = free_nodes.back();
      free_nodes.pop_back();
    } else {
      TARN_CHECK(nodes.size() < FlatIndex::kErased, "edge store node numbers exhausted");
      n = static_cast<uint32_t>(nodes.size());
      nodes.emplace_back();
    }
    nodes[n].name.emplace(id);
    node_no.insert(hash, n);
    return n;
  }

  // Gives the number of a node left without records back to the free list.
  void release_if_isolated(uint32_t n) {
    Node& node = nodes[n];
    if (!node.name || node.out.live() != 0 || node.in.live() != 0) return;
    node_no.erase(hash_name(*node.name), [n](uint32_t m) { return m == n; });
    node = Node{};
    free_nodes.push_back(n);
  }

  uint32_t intern_type(std::string_view type) {
    if (auto it = type_no.find(type); it != type_no.end()) return it->second;
    const uint32_t t = static_cast<uint32_t>(type_names.size());
    const auto [it, inserted] = type_no.emplace(std::string(type), t);
    type_names.push_back(&it->first);
    type_edges.push_back(0);
    return t;
  }

  // The type number a filter asks for: nullopt for any type, kNone for a type no edge ever had.
  std::optional<uint32_t> resolve(EdgeTypeFilter type) const {
    if (!type) return std::nullopt;
    const auto it = type_no.find(*type);
    return it == type_no.end() ? kNone : it->second;
  }

  static bool matches(const Rec& r, std::optional<uint32_t> type) {
    return !r.is_hole() && (!type || r.type == *type);
  }

  bool add(uint32_t from, uint32_t to, uint32_t type, float weight,
           std::shared_ptr<const json> metadata) {
    List& out = nodes[from].out;
    if (const std::optional<uint32_t> i = out.find(to, type)) {
      out.recs[*i].weight = weight;
      out.recs[*i].metadata = metadata;
      List& in = nodes[to].in;
      if (const std::optional<uint32_t> j = in.find(from, type)) {
        in.recs[*j].weight = weight;
        in.recs[*j].metadata = std::move(metadata);
      }
      return false;
    }
    out.push(Rec{to, type, weight, metadata});
    nodes[to].in.push(Rec{from, type, weight, std::move(metadata)});
    ++type_edges[type];
    return true;
  }

  Edge edge_of(uint32_t node, const Rec& r, bool outgoing) const {
    Edge e;
    e.from_id = outgoing ? *nodes[node].name : *nodes[r.peer].name;
    e.to_id = outgoing ? *nodes[r.peer].name : *nodes[node].name;
    e.edge_type = *type_names[r.type];
    if (r.metadata) e.metadata = *r.metadata;
    e.weight = r.weight;
    return e;
  }

  // Calls fn(peer) for the neighbours of `node` in neighbour order: outgoing peers, incoming
  // peers, or both (a self-loop then twice).
  template <typename F>
  void for_each_neighbor(uint32_t node, EdgeDirection direction, std::optional<uint32_t> type,
                         F&& fn) const {
    if (direction != EdgeDirection::Incoming) {
      for (const Rec& r : nodes[node].out.recs) {
        if (matches(r, type)) fn(r.peer);
      }
    }
    if (direction != EdgeDirection::Outgoing) {
      for (const Rec& r : nodes[node].in.recs) {
        if (matches(r, type)) fn(r.peer);
      }
    }
  }

  // Calls fn(rec, outgoing) for the edges of `node` in `get_edges` order: for Both, the
  // outgoing records and then the incoming ones that are not self-loops.
  template <typename F>
  void for_each_edge(uint32_t node, EdgeDirection direction, std::optional<uint32_t> type,
                     F&& fn) const {
    if (direction != EdgeDirection::Incoming) {
      for (const Rec& r : nodes[node].out.recs) {
        if (matches(r, type)) fn(r, true);
      }
    }
    if (direction != EdgeDirection::Outgoing) {
      for (const Rec& r : nodes[node].in.recs) {
        if (matches(r, type) && (direction == EdgeDirection::Incoming || r.peer != node)) {
          fn(r, false);
        }
      }
    }
  }

  // Breadth-first walk from `start` up to `max_depth` hops; calls visit(node, pred, depth) for
  // each newly reached node, in discovery order, and stops early when it returns true.
  template <typename Visit>
  void bfs(uint32_t start, EdgeDirection direction, size_t max_depth,
           std::optional<uint32_t> type, Visit&& visit) const {
    std::vector<bool> seen(nodes.size(), false);
    seen[start] = true;
    std::vector<std::pair<uint32_t, size_t>> queue{{start, 0}};
    for (size_t head = 0; head < queue.size(); ++head) {
      const auto [node, depth] = queue[head];
      if (depth >= max_depth) continue;
      bool stop = false;
      for_each_neighbor(node, direction, type, [&](uint32_t peer) {
        if (stop || seen[peer]) return;
        seen[peer] = true;
        if (visit(peer, node, depth + 1)) {
          stop = true;
          return;
        }
        queue.emplace_back(peer, depth + 1);
      });
      if (stop) return;
    }
  }
};

EdgeStore::EdgeStore() : impl_(std::make_unique<Impl>()) {}
EdgeStore::~EdgeStore() = default;
EdgeStore::EdgeStore(EdgeStore&&) noexcept = default;
EdgeStore& EdgeStore::operator=(EdgeStore&&) noexcept = default;

bool EdgeStore::add_edge(const Edge& edge) {
  const uint32_t from = impl_->intern_node(edge.from_id);
  const uint32_t to = impl_->intern_node(edge.to_id);
  const uint32_t type = impl_->intern_type(edge.edge_type);
  std::shared_ptr<const json> metadata;
  if (edge.metadata) metadata = std::make_shared<const json>(*edge.metadata);
  const bool added = impl_->add(from, to, type, edge.weight, std::move(metadata));
  if (added) ++edge_count_;
  return added;
}

bool EdgeStore::remove_edge(std::string_view from, std::string_view to,
                            std::string_view edge_type) {
  Impl& s = *impl_;
  const std::optional<uint32_t> f = s.node_of(from);
  const std::optional<uint32_t> t = s.node_of(to);
  const auto type_it = s.type_no.find(edge_type);
  if (!f || !t || type_it == s.type_no.end()) return false;
  const uint32_t type = type_it->second;
  const std::optional<uint32_t> i = s.nodes[*f].out.find(*t, type);
  if (!i) return false;
  s.nodes[*f].out.swap_remove(*i);
  if (const std::optional<uint32_t> j = s.nodes[*t].in.find(*f, type)) {
    s.nodes[*t].in.swap_remove(*j);
  }
  --s.type_edges[type];
  if (edge_count_ > 0) --edge_count_;
  s.release_if_isolated(*f);
  if (*t != *f) s.release_if_isolated(*t);
  return true;
}

std::vector<EdgeKey> EdgeStore::remove_all_for(std::string_view id) {
  Impl& s = *impl_;
  std::vector<EdgeKey> removed;
  const std::optional<uint32_t> found = s.node_of(id);
  if (!found) return removed;
  const uint32_t n = *found;
  List out = std::move(s.nodes[n].out);
  List in = std::move(s.nodes[n].in);
  s.nodes[n].out = List{};
  s.nodes[n].in = List{};
  std::vector<uint32_t> peers;
  const auto drop = [&](const Rec& r, List& mirror_list) {
    if (const std::optional<uint32_t> j = mirror_list.find(n, r.type)) mirror_list.punch(*j);
    --s.type_edges[r.type];
    if (edge_count_ > 0) --edge_count_;
  };
  for (const Rec& r : out.recs) {
    if (r.is_hole()) continue;
    removed.push_back({std::string(id), *s.nodes[r.peer].name, *s.type_names[r.type]});
    if (r.peer == n) {
      // A self-loop: its mirror went with this node's own incoming list.
      --s.type_edges[r.type];
      if (edge_count_ > 0) --edge_count_;
      continue;
    }
    drop(r, s.nodes[r.peer].in);
    peers.push_back(r.peer);
  }
  for (const Rec& r : in.recs) {
    if (r.is_hole() || r.peer == n) continue;
    removed.push_back({*s.nodes[r.peer].name, std::string(id), *s.type_names[r.type]});
    drop(r, s.nodes[r.peer].out);
    peers.push_back(r.peer);
  }
  s.release_if_isolated(n);
  for (const uint32_t p : peers) s.release_if_isolated(p);
  return removed;
}

std::optional<Edge> EdgeStore::get_edge(std::string_view from, std::string_view to,
                                        std::string_view edge_type) const {
  const Impl& s = *impl_;
  const std::optional<uint32_t> f = s.node_of(from);
  const std::optional<uint32_t> t = s.node_of(to);
  const auto type_it = s.type_no.find(edge_type);
  if (!f || !t || type_it == s.type_no.end()) return std::nullopt;
  const std::optional<uint32_t> i = s.nodes[*f].out.find(*t, type_it->second);
  if (!i) return std::nullopt;
  return s.edge_of(*f, s.nodes[*f].out.recs[*i], true);
}

std::vector<std::string> EdgeStore::neighbors(std::string_view id, EdgeDirection direction,
                                              EdgeTypeFilter type) const {
  const Impl& s = *impl_;
  std::vector<std::string> out;
  const std::optional<uint32_t> n = s.node_of(id);
  const std::optional<uint32_t> t = s.resolve(type);
  if (!n || t == kNone) return out;
  s.for_each_neighbor(*n, direction, t, [&](uint32_t peer) { out.push_back(*s.nodes[peer].name); });
  return out;
}

std::vector<Edge> EdgeStore::get_edges(std::string_view id, EdgeDirection direction,
                                       EdgeTypeFilter type) const {
  const Impl& s = *impl_;
  std::vector<Edge> out;
  const std::optional<uint32_t> n = s.node_of(id);
  const std::optional<uint32_t> t = s.resolve(type);
  if (!n || t == kNone) return out;
  s.for_each_edge(*n, direction, t,
                  [&](const Rec& r, bool outgoing) { out.push_back(s.edge_of(*n, r, outgoing)); });
  return out;
}

size_t EdgeStore::node_degree(std::string_view id, EdgeDirection direction,
                              EdgeTypeFilter type) const {
  const Impl& s = *impl_;
  const std::optional<uint32_t> n = s.node_of(id);
  const std::optional<uint32_t> t = s.resolve(type);
  if (!n || t == kNone) return 0;
  const Node& node = s.nodes[*n];
  if (!t) {
    // Without a type filter the lists' live counts answer, except for self-loops under Both.
    if (direction == EdgeDirection::Outgoing) return node.out.live();
    if (direction == EdgeDirection::Incoming) return node.in.live();
  }
  size_t degree = 0;
  s.for_each_edge(*n, direction, t, [&](const Rec&, bool) { ++degree; });
  return degree;
}

std::vector<std::string> EdgeStore::node_ids() const {
  std::vector<std::string> out;
  out.reserve(impl_->node_no.size());
  for (const Node& node : impl_->nodes) {
    if (node.name) out.push_back(*node.name);
  }
  return out;
}

std::vector<std::string> EdgeStore::edge_types() const {
  std::vector<std::string> out;
  for (size_t t = 0; t < impl_->type_names.size(); ++t) {
    if (impl_->type_edges[t] > 0) out.push_back(*impl_->type_names[t]);
  }
  return out;
}

std::vector<Edge> EdgeStore::all_edges() const {
  const Impl& s = *impl_;
  std::vector<Edge> out;
  out.reserve(edge_count_);
  for (uint32_t n = 0; n < s.nodes.size(); ++n) {
    for (const Rec& r : s.nodes[n].out.recs) {
      if (!r.is_hole()) out.push_back(s.edge_of(n, r, true));
    }
  }
  return out;
}

std::vector<std::string> EdgeStore::traverse(std::string_view start, EdgeDirection direction,
                                             size_t max_depth, EdgeTypeFilter type) const {
  const Impl& s = *impl_;
  std::vector<std::string> out;
  const std::optional<uint32_t> n = s.node_of(start);
  const std::optional<uint32_t> t = s.resolve(type);
  if (max_depth == 0 || !n || t == kNone) return out;
  s.bfs(*n, direction, max_depth, t, [&](uint32_t node, uint32_t, size_t) {
    out.push_back(*s.nodes[node].name);
    return false;
  });
  return out;
}

std::vector<TraversalHit> EdgeStore::traverse_edges(std::string_view start,
                                                    EdgeDirection direction, size_t max_depth,
                                                    EdgeTypeFilter type) const {
  const Impl& s = *impl_;
  std::vector<TraversalHit> out;
  const std::optional<uint32_t> n = s.node_of(start);
  const std::optional<uint32_t> t = s.resolve(type);
  if (max_depth == 0 || !n || t == kNone) return out;
  std::vector<bool> seen(s.nodes.size(), false);
  seen[*n] = true;
  std::vector<std::pair<uint32_t, size_t>> queue{{*n, 0}};
  for (size_t head = 0; head < queue.size(); ++head) {
    const auto [node, depth] = queue[head];
    if (depth >= max_depth) continue;
    s.for_each_edge(node, direction, t, [&](const Rec& r, bool outgoing) {
      // A record leads to its peer, whichever list it is in.
      if (seen[r.peer]) return;
      seen[r.peer] = true;
      out.push_back(TraversalHit{*s.nodes[r.peer].name, s.edge_of(node, r, outgoing), depth + 1});
      queue.emplace_back(r.peer, depth + 1);
    });
  }
  return out;
}

std::optional<std::vector<std::string>> EdgeStore::shortest_path(std::string_view from,
                                                                 std::string_view to,
                                                                 EdgeDirection direction,
                                                                 size_t max_depth,
                                                                 EdgeTypeFilter type) const {
  if (from == to) return std::vector<std::string>{std::string(from)};
  const Impl& s = *impl_;
  const std::optional<uint32_t> f = s.node_of(from);
  const std::optional<uint32_t> goal = s.node_of(to);
  const std::optional<uint32_t> t = s.resolve(type);
  if (max_depth == 0 || !f || !goal || t == kNone) return std::nullopt;
  std::unordered_map<uint32_t, uint32_t> pred;
  bool found = false;
  s.bfs(*f, direction, max_depth, t, [&](uint32_t node, uint32_t via, size_t) {
    pred.emplace(node, via);
    found = node == *goal;
    return found;
  });
  if (!found) return std::nullopt;
  std::vector<std::string> path;
  for (uint32_t node = *goal; node != *f; node = pred.at(node)) path.push_back(*s.nodes[node].name);
  path.push_back(std::string(from));
  std::reverse(path.begin(), path.end());
  return path;
}

bool EdgeStore::has_path(std::string_view from, std::string_view to, EdgeDirection direction,
                         size_t max_depth, EdgeTypeFilter type) const {
  if (from == to) return true;
  const Impl& s = *impl_;
  const std::optional<uint32_t> f = s.node_of(from);
  const std::optional<uint32_t> goal = s.node_of(to);
  const std::optional<uint32_t> t = s.resolve(type);
  if (max_depth == 0 || !f || !goal || t == kNone) return false;
  bool found = false;
  s.bfs(*f, direction, max_depth, t, [&](uint32_t node, uint32_t, size_t) {
    found = node == *goal;
    return found;
  });
  return found;
}

Subgraph EdgeStore::subgraph(std::string_view id, size_t max_depth, EdgeDirection direction,
                             EdgeTypeFilter type) const {
  const Impl& s = *impl_;
  Subgraph out;
  out.node_ids.push_back(std::string(id));
  const std::optional<uint32_t> n = s.node_of(id);
  const std::optional<uint32_t> t = s.resolve(type);
  if (!n || t == kNone) return out;
  std::vector<uint32_t> members{*n};
  if (max_depth > 0) {
    s.bfs(*n, direction, max_depth, t, [&](uint32_t node, uint32_t, size_t) {
      members.push_back(node);
      out.node_ids.push_back(*s.nodes[node].name);
      return false;
    });
  }
  std::vector<bool> in_set(s.nodes.size(), false);
  for (const uint32_t m : members) in_set[m] = true;
  // Each edge is found once, from its source's outgoing list.
  for (const uint32_t m : members) {
    for (const Rec& r : s.nodes[m].out.recs) {
      if (Impl::matches(r, t) && in_set[r.peer]) out.edges.push_back(s.edge_of(m, r, true));
    }
  }
  return out;
}

Result<ByteBuffer> EdgeStore::to_bytes() const {
  const Impl& s = *impl_;
  ByteBuffer bytes;
  BinaryWriter w(bytes);
  w.count(edge_count_);
  for (uint32_t n = 0; n < s.nodes.size(); ++n) {
    for (const Rec& r : s.nodes[n].out.recs) {
      if (r.is_hole()) continue;
      w.string(*s.nodes[n].name);
      w.string(*s.nodes[r.peer].name);
      w.string(*s.type_names[r.type]);
      w.f32(r.weight);
      w.option_tag(r.metadata != nullptr);
      if (r.metadata) {
        Result<std::string> text = json_to_compact_text(*r.metadata);
        if (!text.ok()) {
          return Status::Error("Failed to serialize edge metadata: " + text.status().message());
        }
        w.bytes(span_of(*text));
      }
    }
  }
  return bytes;
}

namespace {

// A string of the encoding, as a view into the input.
Result<std::string_view> read_string_view(BinaryReader& r) {
  TARN_ASSIGN_OR_RETURN(const ByteSpan bytes, r.bytes_view());
  const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!is_valid_utf8(s)) return Status::InvalidData(kInvalidUtf8Message);
  return s;
}

}  // namespace

Result<EdgeStore> EdgeStore::from_bytes(ByteSpan bytes) {
  BinaryReader r(bytes);
  TARN_ASSIGN_OR_RETURN(const uint64_t count, r.count());
  EdgeStore store;
  Impl& s = *store.impl_;
  // Decoded in a first pass that interns the names and counts every list's length, so that the
  // lists (and the position maps of long ones) are sized once before the edges go in.
  struct Decoded {
    uint32_t from, to, type;
    float weight;
    std::shared_ptr<const json> metadata;
  };
  std::vector<Decoded> decoded;
  decoded.reserve(bounded_reserve(count, sizeof(Decoded)));
  // Graphs have fewer nodes than edges; the bound keeps damaged counts from reserving much.
  s.node_no.reserve(bounded_reserve(count, sizeof(Decoded)) / 4);
  std::vector<uint32_t> out_len, in_len;
  // Edges come source by source, so the source's number is looked up once per run.
  std::string_view last_from;
  uint32_t from_no = kNone;
  for (uint64_t i = 0; i < count; ++i) {
    TARN_ASSIGN_OR_RETURN(const std::string_view from, read_string_view(r));
    TARN_ASSIGN_OR_RETURN(const std::string_view to, read_string_view(r));
    TARN_ASSIGN_OR_RETURN(const std::string_view type, read_string_view(r));
    TARN_ASSIGN_OR_RETURN(const float weight, r.f32());
    TARN_ASSIGN_OR_RETURN(const bool has_metadata, r.option_tag());
    std::shared_ptr<const json> metadata;
    if (has_metadata) {
      TARN_ASSIGN_OR_RETURN(const ByteSpan text, r.bytes_view());
      Result<json> value = json_from_text(text);
      if (value.ok()) metadata = std::make_shared<const json>(std::move(value).value());
    }
    if (from_no == kNone || from != last_from) {
      from_no = s.intern_node(from);
      last_from = from;
    }
    const uint32_t to_no = s.intern_node(to);
    const size_t nodes = s.nodes.size();
    if (out_len.size() < nodes) {
      out_len.resize(nodes, 0);
      in_len.resize(nodes, 0);
    }
    ++out_len[from_no];
    ++in_len[to_no];
    decoded.push_back(Decoded{from_no, to_no, s.intern_type(type), weight, std::move(metadata)});
  }
  const auto size_list = [](List& list, uint32_t len) {
    list.recs.reserve(len);
    if (len > kIndexedListLength) {
      list.pos = std::make_unique<PosMap>();
      list.pos->reserve(len);
    }
  };
  for (size_t n = 0; n < out_len.size(); ++n) {
    size_list(s.nodes[n].out, out_len[n]);
    size_list(s.nodes[n].in, in_len[n]);
  }
  for (Decoded& e : decoded) {
    if (s.add(e.from, e.to, e.type, e.weight, std::move(e.metadata))) ++store.edge_count_;
  }
  return store;
}

size_t EdgeStore::memory_bytes() const {
  const Impl& s = *impl_;
  size_t bytes = s.nodes.capacity() * sizeof(Node);
  for (const Node& node : s.nodes) bytes += node.out.memory_bytes() + node.in.memory_bytes();
  bytes += s.node_no.memory_bytes();
  for (const Node& node : s.nodes) {
    if (node.name) bytes += sizeof(std::string) + node.name->capacity();
  }
  return bytes;
}

}  // namespace tarndb
