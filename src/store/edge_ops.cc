// The store's edge operations: changes that are logged before they are applied, and the graph
// queries, which read the edge store under the side-index lock.
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include "common/check.h"
#include "common/encoding.h"
#include "index/edges/edge_side_index.h"
#include "storage/wal_entry.h"
#include "store/vector_store.h"

namespace tarndb {
namespace {

// The span points into the string and copies nothing, so the string must outlive it and stay
// unmodified.
ByteSpan span_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The limit is inclusive: a length equal to max passes.
Status check_length(const char* what, size_t n, uint32_t max) {
  if (n <= max) return Status::OK();
  return Status::InvalidArgument(std::string(what) + " " + std::to_string(n) +
                                 " exceeds maximum " + std::to_string(max));
}

// The edge's metadata as the log and the container hold it, after the checks the log makes,
// so that an edge that passes here is one the log accepts.
Result<std::optional<std::string>> checked_metadata_text(const Edge& e) {
  // The two ids and the edge type share one limit and one error text, so the message does not tell
  // which of the three was too long.
  for (const std::string* s : {&e.from_id, &e.to_id, &e.edge_type}) {
    TARN_RETURN_IF_ERROR(check_length("String ID length", s->size(), kMaxWalStringLen));
  }
  // An edge without metadata is valid and yields an empty optional, which is logged as absent and
  // not as empty text.
  if (!e.metadata) return std::optional<std::string>();
  TARN_ASSIGN_OR_RETURN(std::string text, json_to_compact_text(*e.metadata));
  // The limit applies to the compact JSON text, so it can be checked only after serialisation.
  TARN_RETURN_IF_ERROR(check_length("Edge metadata length", text.size(), kMaxWalMetadataLen));
  return std::optional<std::string>(std::move(text));
}

}  // namespace

// Common path of the graph queries. The shared lock is held while read runs, so callers return
// values and not references into the edge store, which a writer may change once the lock is gone.
// If edges were never enabled the result is absent, which the caller builds before the lock is
// taken.
template <typename T, typename Read>
T VectorStore::read_edges(T absent, Read&& read) const {
  std::shared_lock lock(side_indexes_.mutex());
  const EdgeSideIndex* index = side_indexes_.find<EdgeSideIndex>();
  if (index == nullptr || index->edges() == nullptr) return absent;
  return read(*index->edges());
}

// Turns edges on without adding one and without writing to the log. It takes the edge mutex and
// then the side-index writer, the same order as the other edge changes.
void VectorStore::enable_edges() {
  std::lock_guard edge_lock(edge_write_mu_);
  SideIndexes::Writer side = side_indexes_.writer();
  EdgeSideIndex* index = side.find<EdgeSideIndex>();
  TARN_CHECK(index != nullptr, "every store has an edge side index");
  index->enable();
  // The flag is set while the writer is still held, after enable() has run, so a reader that
  // acquires it as true also sees the enabling that came before.
  has_edges_.store(true, std::memory_order_release);
}

// Runs as a batch of one and keeps only the status, so the caller does not learn whether the edge
// was counted as added.
Status VectorStore::add_edge(Edge edge) {
  return add_edges(std::vector<Edge>{std::move(edge)}).status();
}

Result<size_t> VectorStore::add_edges(std::vector<Edge> edges) {
  // An empty batch returns before any lock is taken, so it neither enables edges nor triggers a
  // checkpoint.
  if (edges.empty()) return size_t{0};
  // Held in shared mode through the checkpoint test as well, because checkpoint_if_due expects its
  // caller to hold it.
  std::shared_lock write(write_lock_);
  TARN_ASSIGN_OR_RETURN(const size_t added, add_edges_locked(edges));
  TARN_RETURN_IF_ERROR(checkpoint_if_due());
  return added;
}

// Works in three stages: check the whole batch, log and sync it, then apply it in memory. The
// caller must hold write_lock_. Memory changes only after the sync succeeds, so readers do not see
// an edge whose log entry failed.
Result<size_t> VectorStore::add_edges_locked(std::span<const Edge> edges) {
  std::vector<std::optional<std::string>> metadata;
  metadata.reserve(edges.size());
  // All edges are checked before the first is logged: if the third of five is too long, the batch
  // is refused with the log and the memory untouched. The texts are kept by index for the logging
  // loop.
  for (const Edge& e : edges) {
    TARN_ASSIGN_OR_RETURN(std::optional<std::string> text, checked_metadata_text(e));
    metadata.push_back(std::move(text));
  }

  // Held across logging and applying, so two batches reach memory in the order they entered the
  // log.
  std::lock_guard edge_lock(edge_write_mu_);
  if (storage_) {
    // This lock ends with the block, before the side-index writer is taken, so readers of the
    // graph are not blocked during the sync.
    std::unique_lock lock(storage_->mu);
    StorageBackend& backend = *storage_->backend;
    for (size_t i = 0; i < edges.size(); ++i) {
      const Edge& e = edges[i];
      TARN_RETURN_IF_ERROR(backend.log_insert_edge(
          e.from_id, e.to_id, e.edge_type, e.weight,
          metadata[i] ? std::optional<ByteSpan>(span_of(*metadata[i])) : std::nullopt));
    }
    // One sync covers the whole batch, however many edges it has.
    TARN_RETURN_IF_ERROR(backend.sync());
  }
  SideIndexes::Writer side = side_indexes_.writer();
  EdgeSideIndex* index = side.find<EdgeSideIndex>();
  TARN_CHECK(index != nullptr, "every store has an edge side index");
  // enable() returns the edge store to write to, so the first batch turns edges on without a prior
  // call to enable_edges.
  EdgeStore& store = index->enable();
  has_edges_.store(true, std::memory_order_release);
  size_t added = 0;
  // Only edges for which the store returns true are counted; three edges with one false give 2.
  for (const Edge& e : edges) added += store.add_edge(e) ? 1 : 0;
  // The total is copied from the store instead of being raised by added, so it cannot drift from
  // the real count.
  edge_total_.store(store.edge_count(), std::memory_order_relaxed);
  return added;
}

// Returns false when edges are off or the edge is not found. The in-memory removal comes first
// because it tells whether the edge existed, and a miss therefore writes no log entry and needs no
// sync.
Result<bool> VectorStore::remove_edge(std::string_view from, std::string_view to,
                                      std::string_view edge_type) {
  std::shared_lock write(write_lock_);
  {
    std::lock_guard edge_lock(edge_write_mu_);
    {
      // The writer lives only in this block and is released before the storage lock is taken; the
      // two are not held together here or in add_edges_locked.
      SideIndexes::Writer side = side_indexes_.writer();
      EdgeSideIndex* index = side.find<EdgeSideIndex>();
      // Tested before enable() is called below, so that removing from a store without edges does
      // not switch them on.
      if (index == nullptr || index->edges() == nullptr) return false;
      if (!index->enable().remove_edge(from, to, edge_type)) return false;
      edge_total_.store(index->edges()->edge_count(), std::memory_order_relaxed);
    }
    if (storage_) {
      std::unique_lock lock(storage_->mu);
      StorageBackend& backend = *storage_->backend;
      TARN_RETURN_IF_ERROR(backend.log_delete_edge(from, to, edge_type));
      TARN_RETURN_IF_ERROR(backend.sync());
    }
  }
  // Runs after the edge mutex is released but with write_lock_ still held.
  TARN_RETURN_IF_ERROR(checkpoint_if_due());
  return true;
}

// The caller must hold write_lock_. In-memory stores have no log and return at once.
Status VectorStore::checkpoint_if_due() {
  if (!storage_) return Status::OK();
  bool due = false;
  {
    // A shared lock is enough to read the length. It is dropped before the checkpoint starts, so
    // the answer is a snapshot that other writers may already have outgrown.
    std::shared_lock lock(storage_->mu);
    due = storage_->backend->wal_len() >= log_checkpoint_threshold();
  }
  return due ? checkpoint_wal_locked() : Status::OK();
}

// ---- Queries

std::optional<Edge> VectorStore::get_edge(std::string_view from, std::string_view to,
                                          std::string_view edge_type) const {
  return read_edges(std::optional<Edge>(),
                    [&](const EdgeStore& e) { return e.get_edge(from, to, edge_type); });
}

std::vector<Edge> VectorStore::get_edges(std::string_view id, EdgeDirection direction,
                                         EdgeTypeFilter type) const {
  return read_edges(std::vector<Edge>(),
                    [&](const EdgeStore& e) { return e.get_edges(id, direction, type); });
}

std::vector<std::string> VectorStore::neighbors(std::string_view id, EdgeDirection direction,
                                                EdgeTypeFilter type) const {
  return read_edges(std::vector<std::string>(),
                    [&](const EdgeStore& e) { return e.neighbors(id, direction, type); });
}

// Returns the given ids together with their direct neighbours. Without edges the input comes back
// as it is, order and duplicates included; with edges it passes through a set, so {a, a} yields a
// once and the order is unspecified.
std::vector<std::string> VectorStore::expand(std::span<const std::string> ids,
                                             EdgeDirection direction,
                                             EdgeTypeFilter type) const {
  return read_edges(std::vector<std::string>(ids.begin(), ids.end()), [&](const EdgeStore& e) {
    std::unordered_set<std::string> set(ids.begin(), ids.end());
    for (const std::string& id : ids) {
      // Depth 1 from each id. With edges a to b and c to b, expanding {a, c} outward gives a, b
      // and c, b being kept once although it is reached twice.
      for (std::string& reached : e.traverse(id, direction, 1, type)) set.insert(std::move(reached));
    }
    return std::vector<std::string>(set.begin(), set.end());
  });
}

std::vector<std::string> VectorStore::traverse(std::string_view start, EdgeDirection direction,
                                               size_t max_depth, EdgeTypeFilter type) const {
  return read_edges(std::vector<std::string>(), [&](const EdgeStore& e) {
    return e.traverse(start, direction, max_depth, type);
  });
}

std::vector<TraversalHit> VectorStore::traverse_edges(std::string_view start,
                                                      EdgeDirection direction, size_t max_depth,
                                                      EdgeTypeFilter type) const {
  return read_edges(std::vector<TraversalHit>(), [&](const EdgeStore& e) {
    return e.traverse_edges(start, direction, max_depth, type);
  });
}

// The fallback for a store without edges comes from asking an empty EdgeStore, so the same code
// decides the case of equal ids whether edges are on or off.
std::optional<std::vector<std::string>> VectorStore::shortest_path(std::string_view from,
                                                                   std::string_view to,
                                                                   EdgeDirection direction,
                                                                   size_t max_depth,
                                                                   EdgeTypeFilter type) const {
  // From an id to itself the path is that id, with or without edges.
  return read_edges(EdgeStore().shortest_path(from, to, direction, max_depth, type),
                    [&](const EdgeStore& e) {
                      return e.shortest_path(from, to, direction, max_depth, type);
                    });
}

bool VectorStore::has_path(std::string_view from, std::string_view to, EdgeDirection direction,
                           size_t max_depth, EdgeTypeFilter type) const {
  // Without edges an id still reaches itself, in line with shortest_path.
  return read_edges(from == to, [&](const EdgeStore& e) {
    return e.has_path(from, to, direction, max_depth, type);
  });
}

// The depth comes before the direction here, the reverse of traverse and shortest_path.
Subgraph VectorStore::subgraph(std::string_view id, size_t max_depth, EdgeDirection direction,
                               EdgeTypeFilter type) const {
  return read_edges(Subgraph(), [&](const EdgeStore& e) {
    return e.subgraph(id, max_depth, direction, type);
  });
}

std::vector<std::string> VectorStore::node_ids() const {
  return read_edges(std::vector<std::string>(), [](const EdgeStore& e) { return e.node_ids(); });
}

size_t VectorStore::node_degree(std::string_view id, EdgeDirection direction,
                                EdgeTypeFilter type) const {
  return read_edges(size_t{0},
                    [&](const EdgeStore& e) { return e.node_degree(id, direction, type); });
}

// Counts under the side-index lock and does not read the edge_total_ copy that the writers
// maintain.
size_t VectorStore::edge_count() const {
  return read_edges(size_t{0}, [](const EdgeStore& e) { return e.edge_count(); });
}

std::vector<std::string> VectorStore::edge_types() const {
  return read_edges(std::vector<std::string>(), [](const EdgeStore& e) { return e.edge_types(); });
}

}  // namespace tarndb
