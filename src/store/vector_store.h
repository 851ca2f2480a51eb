// VectorStore: everything that belongs to one database or collection: the record table, the
// HNSW engine and the view of it that searches read, the side indexes, the persistence backend
// and the tuning values. The Python handle holds one store and calls only its operations.
//
// Thread safety: every public method may be called from any thread. Record writers (set,
// set_batch, update, delete_batch, delete_by_filter) take `write_lock_` shared and may run
// together; structural operations (flush, compact, optimize, merge, lazy rebuild) take it
// exclusively. Searches and other readers never take `write_lock_`: they load
// `published_view_` atomically and take short read locks on the record table and the side
// indexes. The tuning values are atomics, read and written without locks.
//
// Side indexes (metadata, edges, sparse vectors, multi-vector tokens) sit in `side_indexes_` (store/side_indexes.h) behind
// one lock; the write path, compaction, flush and recovery call them through that class only.
//
// Lock order. A thread that holds several of these locks took them in this order (each one
// optional), and never the other way round:
//
//   1. the Python handle's lock (outside the store)
//   2. write_lock_
//      id_locks_ (one of them): held by a single write of an id from its log entry until the
//      table has it, so that writes of one id apply in log order
//      log_window_mu_: held shared by a write from its log entry until it is applied, and
//      exclusively by the log checkpoint writers run (checkpoint_wal_locked), so that no
//      checkpoint empties the log between a write's entry and its application
//   3. engine_init_mu_ (only while no engine exists: serialises the writers that create it)
//      edge_write_mu_ (never held together with engine_init_mu_): serialises the edge changes,
//      the edge removals of record deletes and a checkpoint's encoding of the side indexes, so
//      that every logged edge change is applied before any checkpoint encodes the edges
//   4. the side indexes' lock (`side_indexes_.mutex()`);
//      the indexes read the record table while it is held
//   5. the record table's slot lock (RecordStore, read side; its inner locks nest after it)
//   6. engine_mu_, then the mutable segment's own lock inside the engine
//   7. the storage backend's lock: never taken while engine_mu_ is held
//
// The record table's tombstone, id-map and dirty-set locks are leaves with respect to all of
// the above (a flush takes the dirty set under the backend lock). In particular no thread calls
// a record-table writer (RecordStore::set, remove, update_metadata) while holding engine_mu_.
//
// One exception is benign by construction: a filtered graph search tests record liveness and
// metadata from inside the engine, that is with the mutable segment's shared lock held, and
// takes the record table's read locks there. Those locks let readers in while a writer waits
// (std::shared_mutex on glibc), so a writer that holds the table's read lock and waits for the
// segment cannot block such a search. The same holds for a checkpoint, which reads the record
// table (read side) under the backend's lock while a single write takes the backend's lock
// with the table's read lock held to log its record.
//
// Parallel work under locks (batch inserts, engine builds) runs isolated on the worker pool, so
// that a thread waiting for its own parallel loop never picks up an unrelated task (a batch
// search, say) that would need a lock it already holds.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/status.h"
#include "distance/distance.h"
#include "hnsw/segment.h"
#include "hnsw/segment_manager.h"
#include "index/edges/edge_store.h"
#include "index/metadata_index.h"
#include "index/muvera/multi_vector_config.h"
#include "index/muvera/token_matrix.h"
#include "index/side_index.h"
#include "index/sparse/sparse_vector.h"
#include "index/text/text_index.h"
#include "storage/backend.h"
#include "store/filter_bitmap_cache.h"
#include "store/id_locks.h"
#include "store/metadata_filter.h"
#include "store/options.h"
#include "store/query_helpers.h"
#include "store/record_store.h"
#include "store/search_types.h"
#include "store/side_indexes.h"

namespace tarndb {

class MuveraEncoder;
struct InitialRecords;

//! One record of a `set_batch` call.
struct BatchItem {
  std::string id;
  std::vector<float> vector;
  nlohmann::json metadata;
  //! A document text; only `set_items` reads it.
  std::optional<std::string> text = std::nullopt;
  //! The kept token embeddings of a multi-vector record, whose encoding is `vector`; only
  //! `store_items` passes them, and a multi-vector store takes no item without them.
  std::optional<TokenMatrix> tokens = std::nullopt;
};

//! One record of `VectorStore::store_items`.
struct MultiVectorItem {
  std::string id;
  std::vector<std::vector<float>> tokens;
  nlohmann::json metadata;
};

//! Live records above which a store without an engine rebuilds it before searching.
inline constexpr size_t kLazyRebuildThreshold = 100;

//! The store report returned by `VectorStore::info`.
struct StoreInfo {
  size_t vector_count = 0;
  size_t deleted_count = 0;
  size_t dimensions = 0;
  Metric metric = Metric::L2;
  size_t frozen_segment_count = 0;
  size_t mutable_segment_vectors = 0;
  size_t vector_bytes = 0;
  size_t graph_bytes = 0;
  //! Heap bytes of the sparse index (posting lists, stored dimensions, slot maps), growth
  //! slack and not yet purged elements included; 0 without one.
  size_t sparse_bytes = 0;
  size_t total_memory_bytes = 0;
  uint64_t wal_entries = 0;
  bool is_persistent = false;
  size_t hnsw_m = 0;
  size_t hnsw_ef_construction = 0;
  size_t hnsw_ef_search = 0;
  bool quantization = false;
  size_t segment_capacity = 0;
};

//! One live record as `VectorStore::items` lists it; metadata is JSON null when the record has
//! none.
struct StoreItem {
  std::string id;
  std::vector<float> vector;
  nlohmann::json metadata;
};

//! What `VectorStore::optimize` did.
struct OptimizationStats {
  size_t vectors_reordered = 0;
  size_t segments_merged = 0;
};

//! Checks a query before a search, returning the first failure in this order: k = 0, length
//! differing from `dimensions`, a NaN or infinite element, a zero vector under Cosine.
Status validate_search_query(Metric metric, std::span<const float> query, size_t dimensions,
                             size_t k);

class VectorStore {
 public:
  //! Initial settings of a store; the factories fill it with the defaults applied.
  struct Settings {
    uint32_t dimensions = 0;
    size_t m = kDefaultM;
    size_t ef_construction = kDefaultEfConstruction;
    size_t ef_search = kDefaultEfSearch;
    Metric metric = Metric::L2;
    bool quantization = false;
    bool rescore = false;
    float oversample = kDefaultOversample;
    std::optional<size_t> segment_capacity;
    std::optional<size_t> max_memory_bytes;
    //! The persistence backend of a persistent store; none in memory.
    std::shared_ptr<SharedStorage> storage;
    //! The database path of a persistent store.
    std::optional<std::filesystem::path> storage_path;
    //! The file system of a persistent store's own files (the text index); POSIX when null.
    FileSystem* file_system = nullptr;
    //! How a text index created later is configured; absent: the default writer buffer.
    std::optional<TextSearchConfig> text_search_config;
  };

  //! An empty in-memory store: no engine, no backend, no side index beyond the metadata index.
  explicit VectorStore(const Settings& settings);
  ~VectorStore();
  VectorStore(const VectorStore&) = delete;
  VectorStore& operator=(const VectorStore&) = delete;

  //! An in-memory multi-vector store for tokens of `token_dimension` values, searched through
  //! the fixed-dimensional encoding described by `config` under InnerProduct.
  static Result<std::unique_ptr<VectorStore>> multi_vector_with(size_t token_dimension,
                                                                const MultiVectorConfig& config);

  // ---- Open and recovery (open.cc) ----

  //! Opens the persistent store at `path` (the base path; the container is `path` + ".tarn"
  //! unless `path` already ends in ".tarn"), creating an empty one when no container exists.
  //! Recovery rebuilds the record table from the container, the records snapshot and the log,
  //! reuses or rebuilds the engine and restores the side indexes.
  //! `file_system` (the POSIX one when null) must outlive the store.
  static Result<std::unique_ptr<VectorStore>> open(const std::filesystem::path& path,
                                                   FileSystem* file_system = nullptr);
  //! `open`, then fixes the dimension to `dimensions` when the store has none yet.
  static Result<std::unique_ptr<VectorStore>> open_with_dimensions(
      const std::filesystem::path& path, size_t dimensions, FileSystem* file_system = nullptr);
  //! The open used by the Python layer: an existing database keeps its stored settings (only
  //! ef_search, rescore, oversample and max_memory_bytes are taken from `options`); a new one is
  //! created with the options' settings, durable from the start.
  static Result<std::unique_ptr<VectorStore>> open_with_options(const std::filesystem::path& path,
                                                                const VectorStoreOptions& options);

  // ---- Accessors (none fails) ----

  //! Number of live records.
  size_t len() const { return records_.len(); }
  bool is_empty() const { return len() == 0; }
  //! The record table's dimension, 0 while not yet fixed.
  size_t dimensions() const { return records_.dimensions(); }
  Metric metric() const { return distance_metric_; }
  size_t ef_search() const { return hnsw_ef_search_.load(std::memory_order_relaxed); }
  //! Takes effect for later searches; no validation.
  void set_ef_search(size_t n) { hnsw_ef_search_.store(n, std::memory_order_relaxed); }
  size_t hnsw_m() const { return hnsw_m_.load(std::memory_order_relaxed); }
  size_t hnsw_ef_construction() const {
    return hnsw_ef_construction_.load(std::memory_order_relaxed);
  }
  bool rescore() const { return rescore_.load(std::memory_order_relaxed); }
  void set_rescore(bool b) { rescore_.store(b, std::memory_order_relaxed); }
  float oversample() const {
    return std::bit_cast<float>(oversample_bits_.load(std::memory_order_relaxed));
  }
  void set_oversample(float x) {
    oversample_bits_.store(std::bit_cast<uint32_t>(x), std::memory_order_relaxed);
  }
  float auto_compact_threshold() const {
    return std::bit_cast<float>(auto_compact_threshold_bits_.load(std::memory_order_relaxed));
  }
  //! SQ8 quantization is requested (the engine is, or will be, created quantized).
  bool is_quantized() const { return pending_quantization_.load(std::memory_order_relaxed); }
  bool is_multi_vector() const { return muvera_encoder_ != nullptr; }
  //! A persistence backend is attached.
  bool is_persistent() const {
    return storage_for_readers_.load(std::memory_order_acquire) != nullptr;
  }
  const std::optional<std::filesystem::path>& storage_path() const { return storage_path_; }
  std::optional<size_t> segment_capacity() const { return segment_capacity_; }
  std::optional<size_t> max_memory_bytes() const { return max_memory_bytes_; }
  //! The engine exists.
  bool has_engine() const;
  //! Tombstones / table length; 0 for an empty table.
  float tombstone_ratio() const;
  //! A live record with this id exists.
  bool contains(std::string_view id) const;
  //! The live record's vector and metadata (`{}` when it has none).
  std::optional<std::pair<std::vector<float>, nlohmann::json>> get(std::string_view id) const;
  //! Ids of the live records in slot order.
  std::vector<std::string> ids() const;
  //! Every live record in slot order.
  std::vector<StoreItem> items() const;
  StoreInfo info() const;
  //! The configuration a new engine of this store gets: the store's dimension, current m and
  //! ef_construction (other graph parameters at their defaults), metric, quantization flag and
  //! segment capacity (100,000 when the store sets none).
  SegmentConfig segment_config() const;
  //! Live records matching `filter`: from the metadata index when it can answer, otherwise by
  //! testing every live record that has metadata.
  size_t count_by_filter(const MetadataFilter& filter) const;
  //! The engine snapshot searches read; null while no engine exists.
  std::shared_ptr<const PublishedSegmentView> published_view() const {
    return published_view_.load();
  }

  //! max(ef, or the store's ef_search when absent, k).
  size_t compute_effective_ef(std::optional<size_t> ef, size_t k) const;

  RecordStore& records() { return records_; }
  const RecordStore& records() const { return records_; }

  // ---- Write path (write_path.cc). Each takes write_lock_ shared. ----
  //
  // Vectors are checked (dimension, finite values) before anything changes, so a rejected
  // write leaves the record table, the engine and the indexes as they were.

  //! Inserts or replaces the record of `id` and returns its new slot; the id's previous slot
  //! becomes a tombstone and its side-index entries move to the new slot. The first vector
  //! of a store fixes its dimension and creates the engine. Logged and synced when persistent.
  //! Errors: "Vector dimension mismatch: store expects {d}, got {n}", "Vector contains invalid
  //! values (NaN or Infinity)", engine and backend errors.
  Result<uint32_t> set(std::string id, std::vector<float> vector, nlohmann::json metadata);
  //! Inserts or replaces many records; their vectors go to the engine in one parallel build.
  //! Returns the new slots: those of the replaced ids first, then those of the new ids, each in
  //! input order. Not logged record by record (the records are dirty until the next flush).
  //! Every vector is checked before the first record is written. A stop requested through the
  //! Progress current on the calling thread (common/progress.h) while the graphs are being
  //! built returns Status::Cancelled() with nothing of the batch applied; once the records are
  //! being written the batch completes.
  Result<std::vector<uint32_t>> set_batch(std::vector<BatchItem> items);
  //! The list form of writing records, some of which may carry a text: without any text it is
  //! `set_batch`. With one, the text index is created when there is none, and every item goes
  //! through `set_with_text` (with a text) or `set` in order (logged one by one); the first
  //! failure ends the loop and the items before it stay written. Returns how many were written.
  Result<size_t> set_items(std::vector<BatchItem> items);
  //! Changes a live record: a new vector goes through `set` (a new slot; the current metadata
  //! is kept when none is given), metadata alone is replaced in place. Neither given: nothing
  //! happens. Errors: "Vector with ID '{id}' not found", "Vector with ID '{id}' has been
  //! deleted", and those of `set`.
  Status update(std::string_view id, std::optional<std::vector<float>> vector,
                std::optional<nlohmann::json> metadata);
  //! `update` with a text: the record is rewritten with the given vector or its current one and
  //! the given metadata or its current one, through `set_with_text` when the store has a text
  //! index and through `set` otherwise (the text then lives only in the metadata's "text", the
  //! only place it goes in any case when the metadata is an object). Errors: "Vector with
  //! ID '{id}' not found" (also for a deleted id; reported as a failure), "Cannot provide both
  //! 'text' parameter and 'metadata.text' - use one or the other", and those of `set`.
  Status update_with_text(std::string_view id, std::optional<std::vector<float>> vector,
                          std::optional<nlohmann::json> metadata, const std::string& text);
  //! Deletes the live records of `ids`; absent, repeated and already deleted ids are skipped.
  //! Returns how many were deleted, or the first backend error.
  Result<size_t> delete_batch(std::span<const std::string> ids);
  //! Deletes every live record whose metadata matches `filter` (records without metadata never
  //! match) and returns how many.
  Result<size_t> delete_by_filter(const MetadataFilter& filter);

  // ---- Query path (query_path.cc). Never takes write_lock_ nor waits for writers. ----

  //! The k nearest live records, closest first: graph search (with the filter applied during
  //! traversal) or an exact scan when the engine cannot answer, then the `max_distance` bound.
  //! Distances are exact (computed from the full-precision vectors), whatever the graph used to
  //! rank its candidates, and the bound is tested on them.
  //! Errors: those of validate_search_query, "Engine search failed: {error}".
  Result<std::vector<SearchResult>> search_with_options(std::span<const float> query, size_t k,
                                                        const SearchOptions& options) const;
  //! Unfiltered hits as (slot, distance), live slots only, with exact distances and ordered by
  //! them. With quantization and rescoring on, ⌈k·oversample⌉ candidates are fetched and the
  //! best k by exact distance kept; otherwise the graph's k are re-measured.
  Result<std::vector<EngineHit>> knn_search_ef(std::span<const float> query, size_t k,
                                               size_t ef) const;
  Result<std::vector<EngineHit>> knn_search(std::span<const float> query, size_t k) const;
  Result<std::vector<EngineHit>> knn_search_with_ef(std::span<const float> query, size_t k,
                                                    size_t ef) const;
  //! Filtered search: the metadata index answers the filter as a bitmap when it can, otherwise
  //! records are tested one by one; the engine applies the test during traversal, and an exact
  //! filtered scan answers when the engine is absent, empty or finds nothing. Never rescored.
  Result<std::vector<SearchResult>> knn_search_with_filter_ef(std::span<const float> query,
                                                              size_t k,
                                                              const MetadataFilter& filter,
                                                              std::optional<size_t> ef) const;
  Result<std::vector<SearchResult>> knn_search_with_filter(std::span<const float> query, size_t k,
                                                           const MetadataFilter& filter) const;
  //! `search_with_options` for every query, in parallel on the worker pool; one outcome per
  //! query, in query order. `filter` may be null. Queries not yet started when a stop is
  //! requested through the calling thread's Progress get Status::Cancelled().
  std::vector<Result<std::vector<SearchResult>>> search_batch_with_filter(
      std::span<const std::span<const float>> queries, size_t k, const MetadataFilter* filter,
      std::optional<size_t> ef, std::optional<float> max_distance) const;

  // ---- Sparse vectors (sparse_ops.cc). Writes take write_lock_ shared and log the sparse
  // vector with its record (an entry of its own after the record's insert entry, synced
  // together), so an acknowledged sparse vector survives a crash like a `set` does. Searches
  // evaluate their filter's bitmap first and then read the sparse index under the side-index
  // lock held shared.

  //! Creates the empty sparse index when there is none; from then on the log's checkpoints
  //! rewrite the container.
  void enable_sparse();
  //! A sparse index exists.
  bool has_sparse() const;
  //! Heap bytes held by the sparse index; 0 when there is none.
  size_t sparse_memory_bytes() const;
  //! Gives the record `id` the sparse vector `sparse` and the metadata `metadata`. An existing
  //! live record keeps its slot and dense vector; a new id gets a record whose dense vector is
  //! zeros of the store's dimension (empty while the store has none, zeros once it is fixed),
  //! which is not added to the graph. Errors: the record table's and the backend's.
  Status set_sparse(std::string id, SparseVector sparse, nlohmann::json metadata);
  //! `set` of the dense record, then the sparse vector at its new slot, logged and synced
  //! together. Errors: those of `set`.
  Status set_hybrid_sparse(std::string id, std::vector<float> vector, SparseVector sparse,
                           nlohmann::json metadata);
  //! The k records with the highest dot product with `query`, best first, `distance` holding
  //! the negated score; `filter` may be null. A filter the metadata index answers restricts the
  //! scoring; any other is tested on the 4·k best candidates, so fewer than k may come back.
  //! Error: "Sparse index not enabled. Call enable_sparse() first".
  Result<std::vector<SearchResult>> sparse_search(const SparseVector& query, size_t k,
                                                  const MetadataFilter* filter) const;
  //! Fuses the dense search and the sparse search (4·k candidates each) by weighted reciprocal
  //! rank: a record at rank r gains alpha/(60 + r) from the dense list and (1 − alpha)/(60 + r)
  //! from the sparse one; `distance` holds the negated fused score. alpha is clamped to [0, 1];
  //! at 1 no sparse search runs, at 0 no dense one. Errors: those of the two searches.
  Result<std::vector<SearchResult>> hybrid_sparse_search(std::span<const float> dense_query,
                                                         const SparseVector& sparse_query,
                                                         size_t k, float alpha,
                                                         const MetadataFilter* filter) const;

  // ---- Text search (text_search.cc). The full-text index is a side index keyed by id. Text
  // writes take write_lock_ shared and index the text together with the record's other index
  // entries once the record is written, so a rejected write changes no text. Searches read the
  // committed documents under the side-index lock held shared and return live records only;
  // `commit_text` publishes the pending changes, and every flush and log checkpoint commits
  // them first.

  //! Creates the text index when there is none: in memory, or in the directory "text_index"
  //! under the database path. The writer buffer comes from `config`, else from the store's
  //! text_search_config, else 50 MB. Errors: the index's own (a damaged directory, say).
  Status enable_text_search_with_config(std::optional<TextSearchConfig> config);
  bool has_text_search() const;
  //! `set`, then `text` becomes the id's document. When the metadata is an object its "text"
  //! key holds the text too (it is how recovery finds texts the index had not committed).
  //! Errors: "Text search not enabled. Call enable_text_search() first.", those of `set`.
  Result<uint32_t> set_with_text(std::string id, std::vector<float> vector, std::string text,
                                 nlohmann::json metadata);
  //! Makes every pending text change searchable (and durable on disk); nothing when there is
  //! none or no text index.
  Status commit_text();
  //! The k best committed documents of live records for `query` by BM25, best first. `stats`,
  //! when given, replaces the index's own collection statistics in the scores: a collection
  //! split over several stores sums their `text_stats` so that each scores like one index.
  //! Errors: "Text search not enabled. Call enable_text_search() first.", "Invalid query: ...".
  Result<std::vector<TextHit>> search_text(std::string_view query, size_t k,
                                           const TextCollectionStats* stats = nullptr) const;
  //! The committed text index's collection statistics for the terms of `query`. Errors: those
  //! of `search_text`.
  Result<TextCollectionStats> text_stats(std::string_view query) const;
  //! Vector and text searches fused by weighted reciprocal rank: a record at rank r gains
  //! alpha/(rrf_k + r) from the vector list and (1 − alpha)/(rrf_k + r) from the text list.
  //! alpha defaults to 0.5 (clamped to [0, 1]) and rrf_k to 60; each side fetches 2·k
  //! candidates (4·k with a filter), the graph with beam width `ef` or twice that. Results
  //! carry each side's raw value when the record was its candidate. Errors: "Query vector
  //! dimension {n} does not match store dimension {d}", "Text search not enabled. Call
  //! enable_text_search() first.", those of the two searches. `text_stats` is passed to the
  //! text search (see search_text).
  Result<std::vector<HybridResult>> search_hybrid(
      std::span<const float> query_vector, std::string_view query_text, size_t k,
      const MetadataFilter* filter, std::optional<float> alpha, std::optional<size_t> rrf_k,
      std::optional<size_t> ef = std::nullopt,
      const TextCollectionStats* text_stats = nullptr) const;

  // ---- Multi-vector records (multi_vector_ops.cc). A multi-vector store keeps, per record, a
  // set of token embeddings (pooled when configured) and, as the record's vector, their
  // fixed-dimensional encoding, which the graph indexes under InnerProduct. Writes take
  // write_lock_ shared, check every limit before the record is written, put the tokens at the
  // record's slot before it is logged, and log the token matrix right after the record's insert
  // entry, synced together: an acknowledged write survives a crash with its tokens. Every other
  // record write is refused in such a store. Searches read the tokens under the side-index lock
  // held shared and score on the worker pool.

  //! The encoder of a multi-vector store; null otherwise.
  const MuveraEncoder* muvera_encoder() const { return muvera_encoder_.get(); }
  //! Writes the record `id` with the token embeddings `tokens` (rows of the token dimension):
  //! pooled when configured, encoded, stored. Errors: "Cannot store token embeddings in
  //! regular store. ...", "Cannot store empty token set", "Token {i} has dimension {n} but
  //! expected {d}", "Token {i} contains invalid values (NaN or Infinity)", "Token count {n}
  //! exceeds max_tokens {m}", "Token count overflow (>65K tokens per doc)", the log's size limit,
  //! and those of `set`.
  Status store(std::string id, const std::vector<std::vector<float>>& tokens,
               nlohmann::json metadata);
  //! `store` for each item in order, the items' pooling and encoding done on the worker pool
  //! first. The first failure ends the loop and is returned; the items before it stay written.
  //! Returns how many were written.
  Result<size_t> store_items(std::vector<MultiVectorItem> items);
  //! The k records with the highest MaxSim against the query tokens, best first, `distance`
  //! holding the negated score (with reranking off, the negated inner product of the
  //! encodings); metadata JSON null for records without any. Reranking on searches every record
  //! exactly while the stored tokens are few, and otherwise rescores k x factor graph
  //! candidates (factor 20 for Rerank::On). Errors: "Cannot query regular store with token
  //! embeddings. ...", "Cannot search with empty query tokens", "Metadata filters are not yet
  //! supported for multi-vector search", "max_distance is not yet supported for multi-vector
  //! search", "Query token {i} has dimension {n} but expected {d}".
  Result<std::vector<SearchResult>> query_with_options(
      const std::vector<std::vector<float>>& query, size_t k, const SearchOptions& options) const;
  //! The kept (pooled) tokens of the live record `id`; none for a missing record or one
  //! without tokens.
  std::optional<TokenMatrix> get_tokens(std::string_view id) const;

  // ---- Edges (edge_ops.cc). Changes take write_lock_ shared; queries take only the
  // side-index lock shared. A store that never had an edge answers as an empty graph, except
  // that `expand` returns its ids as given and `subgraph` nothing at all.

  //! Creates the empty edge store when there is none; from then on the log's checkpoints
  //! rewrite the container.
  void enable_edges();
  //! Adds the edge, or replaces the weight and metadata of the edge (from, to, type). When
  //! persistent it is logged and synced before it is applied, and applied only if that worked.
  //! Errors: "String ID length {n} exceeds maximum 65536" (ids and type), "Edge metadata length
  //! {n} exceeds maximum 16777216", the metadata's serialization error, backend errors.
  Status add_edge(Edge edge);
  //! Adds the edges in order with one sync for all, and returns how many were new. Every edge
  //! is checked before the first is logged, so a rejected batch changes nothing.
  Result<size_t> add_edges(std::vector<Edge> edges);
  //! Removes the edge and logs its removal; false (and nothing logged) when there was none.
  Result<bool> remove_edge(std::string_view from, std::string_view to,
                           std::string_view edge_type);
  std::optional<Edge> get_edge(std::string_view from, std::string_view to,
                               std::string_view edge_type) const;
  std::vector<Edge> get_edges(std::string_view id, EdgeDirection direction,
                              EdgeTypeFilter type) const;
  std::vector<std::string> neighbors(std::string_view id, EdgeDirection direction,
                                     EdgeTypeFilter type) const;
  //! The given ids and everything one hop from them, each once, in no particular order.
  std::vector<std::string> expand(std::span<const std::string> ids, EdgeDirection direction,
                                  EdgeTypeFilter type) const;
  std::vector<std::string> traverse(std::string_view start, EdgeDirection direction,
                                    size_t max_depth, EdgeTypeFilter type) const;
  std::vector<TraversalHit> traverse_edges(std::string_view start, EdgeDirection direction,
                                           size_t max_depth, EdgeTypeFilter type) const;
  std::optional<std::vector<std::string>> shortest_path(std::string_view from,
                                                        std::string_view to,
                                                        EdgeDirection direction,
                                                        size_t max_depth,
                                                        EdgeTypeFilter type) const;
  bool has_path(std::string_view from, std::string_view to, EdgeDirection direction,
                size_t max_depth, EdgeTypeFilter type) const;
  Subgraph subgraph(std::string_view id, size_t max_depth, EdgeDirection direction,
                    EdgeTypeFilter type) const;
  std::vector<std::string> node_ids() const;
  size_t node_degree(std::string_view id, EdgeDirection direction, EdgeTypeFilter type) const;
  size_t edge_count() const;
  std::vector<std::string> edge_types() const;

  // ---- Persistence (flush.cc) ----

  //! Makes every change durable: saves the engine's segments, rewrites the vector file and the
  //! container from the record table and the side indexes, and empties the log. Takes
  //! write_lock_ exclusively. An in-memory store only compacts (when tombstones exceed the
  //! auto-compaction threshold) and freezes the engine's mutable segment.
  Status flush();
  //! `flush` when writes that the log does not hold (batch inserts, merged records) were made
  //! since the last flush; nothing otherwise. What a handle runs when it is dropped, so that a
  //! reader leaves the files as it found them.
  Status flush_unlogged();
  //! Attaches a persistent backend at `path` (the container is created with the table's
  //! dimension when missing, opened otherwise) and copies the graph parameters and the metric
  //! into its header. Nothing is written until the next flush or checkpoint. Errors: "Store
  //! already has persistence enabled", the container's open or create errors.
  Status persist(const std::filesystem::path& path);

  // ---- Compaction, optimisation and merging (compaction.cc) ----

  //! Removes the tombstoned slots: renumbers the live records densely and rebuilds or remaps
  //! everything keyed by slot. Returns how many slots were removed. Takes write_lock_
  //! exclusively. A stop requested through the calling thread's Progress before the new
  //! numbering is switched in returns Status::Cancelled() with the store unchanged.
  Result<size_t> compact();
  //! compact, then merges the engine's frozen segments and reorders them for cache locality.
  //! A stop (see compact) ends it with Status::Cancelled(): a compaction already switched in
  //! stays, a merge of segments in progress is abandoned and the segments stay as they were.
  Result<OptimizationStats> optimize();
  //! Copies `other`'s live records into this store, ids prefixed with `prefix` when given;
  //! ids already present here are skipped. Returns how many records were copied. `other` is
  //! only read. Error: "Dimension mismatch: self={d}, other={d}". A stop requested through the
  //! calling thread's Progress while the engine is rebuilt takes the copies out again and
  //! returns Status::Cancelled().
  Result<size_t> merge_from_with_prefix(const VectorStore& other,
                                        std::optional<std::string_view> prefix);

  // ---- Engine readiness (maintenance.cc) ----

  //! No engine although more than kLazyRebuildThreshold live records exist.
  bool needs_index_rebuild() const;
  //! Builds the engine from every live record when `needs_index_rebuild` holds (checked again
  //! under write_lock_ held exclusively, so concurrent callers build it once).
  Status ensure_index_ready();

 private:
  // A store whose record table adopts `initial` (recovery); the public constructor passes an
  // empty table of the settings' dimension.
  VectorStore(const Settings& settings, InitialRecords&& initial);

  // Runs `read`, a query that resolves slots over several lock holds (a filter's bitmap, the
  // graph's or an index's hits, the hits' records), until no compaction renumbered the record
  // table while it ran: otherwise slots taken under the old numbering would be read under the
  // new one, where they hold other records. Compactions are rare and exclusive, so a second
  // pass is rare and a third practically never happens.
  template <typename Read>
  auto within_one_numbering(Read&& read) const {
    for (;;) {
      const uint64_t before = records_.renumberings();
      auto result = read();
      if (records_.renumberings() == before) return result;
    }
  }
  // Shared body of the searches; `filter` may be null. search_impl runs search_once, one pass,
  // within_one_numbering.
  Result<std::vector<SearchResult>> search_impl(std::span<const float> query, size_t k,
                                                const MetadataFilter* filter,
                                                std::optional<size_t> ef,
                                                std::optional<float> max_distance) const;
  Result<std::vector<SearchResult>> search_once(std::span<const float> query, size_t k,
                                                const MetadataFilter* filter,
                                                std::optional<size_t> ef,
                                                std::optional<float> max_distance) const;
  // One pass of knn_search_with_filter_ef, which repeats it within_one_numbering.
  Result<std::vector<SearchResult>> filtered_search_once(std::span<const float> query, size_t k,
                                                         const MetadataFilter& filter,
                                                         std::optional<size_t> ef) const;
  // The engine part of knn_search_ef: `fetch` hits from the published view, or from an exact
  // scan when there is no view.
  Result<std::vector<EngineHit>> knn_search_core(std::span<const float> query, size_t fetch,
                                                 size_t ef) const;

  // Candidates fetched for a rescored search of k: ⌈k·oversample⌉, at least k.
  size_t rescoring_fetch(size_t k) const;
  // Unfiltered search that tests liveness during the traversal (tombstones are skipped rather
  // than returned); rescored like knn_search_ef. Empty without an engine.
  Result<std::vector<EngineHit>> knn_search_live(std::span<const float> query, size_t k,
                                                 size_t ef) const;
  // Checks a vector about to be written: its length against the store's dimension when that is
  // fixed (and non-zero in any case), then its values for NaN and infinities.
  Status validate_write_vector(std::span<const float> vector) const;
  // Fixes the dimension from a vector of `len` elements and makes sure the engine exists
  // (built from the live records when the table already holds some). write_lock_ held shared.
  Status ensure_segments_initialized(size_t len);
  // Creates the engine; engine_init_mu_ held and no engine present.
  Status create_engine_locked();
  // One graph over the vectors of items[indices] (of `dimensions` values, already checked),
  // configured like the engine (or like a new one when there is none), built on the worker
  // pool under the caller's Progress; nothing of the store changes.
  Result<std::optional<HNSWIndex>> build_batch_index(const std::vector<BatchItem>& items,
                                                     std::span<const size_t> indices,
                                                     size_t dimensions) const;
  // delete_batch without taking write_lock_ (the caller holds it shared).
  Result<size_t> delete_batch_locked(std::span<const std::string> ids);
  // Logs a write of `id` (insert entry, then `sparse` when given) and returns once it is
  // durable: several writers' entries share one sync. Sets `checkpoint_due` when the log reached
  // log_checkpoint_threshold() entries. No-op without a backend. The caller holds the id's lock
  // and log_window_mu_ shared, and applies the write after this returns.
  Status log_write(std::string_view id, std::span<const float> vector,
                   const nlohmann::json& metadata, const SparseVector* sparse,
                   bool& checkpoint_due);
  // The first half of log_write: appends the entries (`tokens` too, when given) and asks for
  // their sync without waiting. Returns the number to pass to `storage_->sync_through` (0
  // without a backend).
  Result<uint64_t> append_write(std::string_view id, std::span<const float> vector,
                                const nlohmann::json& metadata, const SparseVector* sparse,
                                const TokenMatrix* tokens, bool& checkpoint_due);
  // Logs, durably, what undoes a logged write of `id` that could not be applied: the record
  // now in `old_slot` again, or a delete when the id had none. Same locks as log_write.
  Status log_undo_write(std::string_view id, std::optional<uint32_t> old_slot);
  // `set` with write_lock_ held shared; `sparse`, when given, becomes the record's sparse
  // vector at its new slot and is logged with it; `text`, when given, becomes the id's document
  // in the text index (which must exist) once the record is written.
  // `tokens`, when given, become the record's token embeddings at its new slot and are logged
  // with it (a multi-vector store's write; every other write is refused there).
  Result<uint32_t> set_locked(std::string id, std::vector<float> vector, nlohmann::json metadata,
                              const SparseVector* sparse, const std::string* text,
                              const TokenMatrix* tokens = nullptr);
  // Fails with the refusal of single-vector writes when this is a multi-vector store.
  Status check_single_vector_write() const;
  // Logs the records of `slots` with their tokens (a multi-vector batch), one sync for all.
  Status log_multi_vector_slots(std::span<const uint32_t> slots);
  // A multi-vector write checked, pooled and encoded, ready to be written.
  struct PreparedMultiVector;
  Result<PreparedMultiVector> prepare_multi_vector(std::string_view id,
                                                   const std::vector<std::vector<float>>& tokens)
      const;
  // Writes a prepared multi-vector record; write_lock_ held shared.
  Status store_prepared_locked(std::string id, PreparedMultiVector prepared,
                               nlohmann::json metadata);
  // Puts `tokens` at `slot` of the token storage; the side-index lock held by `side`.
  void put_tokens_locked(SideIndexes::Writer& side, uint32_t slot, const TokenMatrix& tokens);
  // Rebuilds the encoder from the persisted settings and points the token storage at its bytes
  // and files, before the side indexes load (open.cc). Errors for invalid settings or settings
  // that do not match the stored vectors.
  Status restore_multi_vector(const TarnFile& file, const RecoveryContext& ctx);
  // Writes the encoder's settings into a newly attached container, durably (persist).
  Status persist_multi_vector_settings();
  // merge_from: `other` can be merged into this store (a multi-vector store takes only a store
  // with the same encoder), and the tokens of its records in `slots` (none where absent).
  Status check_merge_source(const VectorStore& other) const;
  std::vector<std::optional<TokenMatrix>> tokens_of_slots(
      const std::vector<std::pair<uint32_t, Record>>& source) const;
  // The three multi-vector search paths (`query` already checked).
  Result<std::vector<SearchResult>> search_multi_approx(const TokenMatrix& query, size_t k) const;
  Result<std::vector<SearchResult>> search_multi_rerank(const TokenMatrix& query, size_t k,
                                                        size_t factor) const;
  Result<std::vector<SearchResult>> search_multi_bruteforce(const TokenMatrix& query,
                                                            size_t k) const;
  // Text candidates of a hybrid search: the `limit` best live records matching `filter` (may
  // be null), as (id, BM25 score).
  Result<std::vector<TextHit>> text_candidates(std::string_view query, size_t limit,
                                               const MetadataFilter* filter,
                                               const TextCollectionStats* stats) const;
  // Runs `read(const EdgeStore&)` under the side-index lock held shared, or returns `absent`
  // when the store has no edges.
  template <typename T, typename Read>
  T read_edges(T absent, Read&& read) const;
  // Logs and applies `edges` (add_edge / add_edges) and returns how many were new.
  Result<size_t> add_edges_locked(std::span<const Edge> edges);
  // Checkpoints the log once a logged write left it at log_checkpoint_threshold() entries.
  Status checkpoint_if_due();
  // Entries after which a logged write checkpoints the log: kWalCheckpointThreshold, or half
  // the edge count when that is more, up to ten times the threshold. A store with edges
  // rewrites its container at every log checkpoint (edges live nowhere else), so a fixed
  // threshold would make loading edges batch by batch quadratic; the cap bounds how long the
  // log (and the replay at open) can grow when the logged writes are records.
  uint64_t log_checkpoint_threshold() const {
    const uint64_t half_the_edges = edge_total_.load(std::memory_order_relaxed) / 2;
    return std::clamp<uint64_t>(half_the_edges, kWalCheckpointThreshold,
                                10 * kWalCheckpointThreshold);
  }
  // Freezes the mutable segment when the engine exceeds max_memory_bytes_.
  Status check_memory_pressure();
  // Republishes the engine's current view (or none); engine_mu_ held exclusively.
  void publish_view_locked();
  // The log checkpoint run by writers once the log is long: a vectors-only checkpoint when the
  // vector file exists and no side index needs saving, a full flush otherwise. write_lock_
  // held (shared or exclusively).
  Status checkpoint_wal_locked();
  // `flush` with write_lock_ held exclusively.
  Status flush_locked();
  // The full flush behind `flush`; `skip_segments` leaves the engine's segments unsaved.
  // write_lock_ held.
  Status flush_internal(bool skip_segments);
  // compact with write_lock_ held exclusively by the caller.
  Result<size_t> compact_locked();
  // Builds the engine from every live record (nothing when there is none); the caller excludes
  // concurrent writers (write_lock_ exclusively, or engine_init_mu_ while no engine exists).
  Status rebuild_index_locked();
  // Builds a new engine from `vectors` (vectors[i] keeping slots[i]) in parallel and installs
  // it in place of the current one. The caller keeps the vectors alive (normally borrowed
  // under the record table's read lock).
  Status build_and_publish_engine_from_refs(size_t dimensions,
                                            std::span<const std::span<const float>> vectors,
                                            std::span<const uint32_t> slots);
  // The build half of build_and_publish_engine_from_refs: a new engine (configured like
  // segment_config() for `dimensions`) holding vectors[i] at slots[i], not yet installed.
  Result<std::unique_ptr<SegmentManager>> build_engine_from_refs(
      size_t dimensions, std::span<const std::span<const float>> vectors,
      std::span<const uint32_t> slots);
  // Gives a new engine of a persistent store its segments directory, numbering its segments
  // and saves after everything already there (`SegmentManager::continue_numbering_in`).
  void attach_segments_dir(SegmentManager& manager) const;
  // Takes the engine out (after publishing or discarding its background merge) and publishes
  // no view; returns it so the caller can drop it outside engine_mu_. engine_mu_ held
  // exclusively.
  std::unique_ptr<SegmentManager> take_engine_locked();
  // Installs `manager` (null: no engine) and publishes its view. `previous`, an engine already
  // taken out (may be null), passes on its segment-id counter and generation, so that a
  // persistent store never gives a new segment the file name of an old one. engine_mu_ held
  // exclusively.
  void install_engine_locked(std::unique_ptr<SegmentManager> manager,
                             const SegmentManager* previous);

  //! The slot table of ids, vectors and metadata; internally synchronised.
  RecordStore records_;
  //! Guards `engine_`; every engine mutation holds it for writing.
  mutable std::shared_mutex engine_mu_;
  //! The HNSW engine; absent until the first vector is written or a rebuild creates it. Never
  //! goes from present to absent while write_lock_ is held shared.
  std::unique_ptr<SegmentManager> engine_;  // guarded by engine_mu_
  //! What searches read without taking `engine_mu_`: republished, while `engine_mu_` is held
  //! for writing, after every engine change; empty exactly while `engine_` is absent.
  std::atomic<std::shared_ptr<const PublishedSegmentView>> published_view_;
  //! Held by the writer that creates the engine, so that no record reaches the table between
  //! listing the live records for the new engine and installing it.
  std::mutex engine_init_mu_;
  //! Every index kept beside the record table, behind one lock.
  SideIndexes side_indexes_;
  //! Recent filters' bitmaps, read with the side indexes' lock held shared; its own mutex is a
  //! leaf, held while nothing else is taken.
  mutable FilterBitmapCache filter_cache_;
  //! See the lock order above.
  IdLocks id_locks_;
  //! See the lock order above.
  std::shared_mutex log_window_mu_;
  //! See the lock order above.
  std::mutex edge_write_mu_;
  //! The edge store exists (it never goes away again); record deletes then remove and log
  //! their edges under edge_write_mu_.
  std::atomic<bool> has_edges_{false};
  //! The edge count as of the last edge change (for log_checkpoint_threshold).
  std::atomic<size_t> edge_total_{0};
  //! The persistence backend; absent for an in-memory store. Set once, by the constructor or by
  //! `persist` under write_lock_ held exclusively; read by writers under write_lock_.
  std::shared_ptr<SharedStorage> storage_;
  //! `storage_` for the readers that take no write_lock_ (`info`, `is_persistent`): published
  //! with release after `storage_` is set, and valid for the life of the store since `storage_`
  //! is never replaced or reset before the destructor.
  std::atomic<SharedStorage*> storage_for_readers_{nullptr};
  //! The database path; the engine's pending-merge directory is derived from it.
  std::optional<std::filesystem::path> storage_path_;
  //! The file system of the store's own files beyond the backend's (the text index).
  FileSystem* const file_system_;
  //! The configuration a text index created later gets.
  const std::optional<TextSearchConfig> text_search_config_;
  //! SQ8 is requested; also what `is_quantized` reports.
  std::atomic<bool> pending_quantization_;
  std::atomic<size_t> hnsw_m_;
  std::atomic<size_t> hnsw_ef_construction_;
  std::atomic<size_t> hnsw_ef_search_;
  //! Fixed for the life of the store.
  const Metric distance_metric_;
  //! Present exactly for a multi-vector store; never changes afterwards.
  std::shared_ptr<const MuveraEncoder> muvera_encoder_;
  //! Capacity of the mutable segment; the engine's 100,000 when absent.
  std::optional<size_t> segment_capacity_;
  std::atomic<bool> rescore_;
  //! A compaction renumbered the slots since the container was last rewritten, so the vector
  //! file must not be updated in place (an incremental or vectors-only checkpoint would mix
  //! the two numberings if interrupted). Written with write_lock_ held exclusively.
  std::atomic<bool> renumbered_since_rewrite_{false};
  //! Bit pattern of an f32.
  std::atomic<uint32_t> oversample_bits_;
  //! Exceeding it freezes the mutable segment.
  std::optional<size_t> max_memory_bytes_;
  //! Bit pattern of an f32 (always 0.25).
  std::atomic<uint32_t> auto_compact_threshold_bits_;
  //! Batch writes and merges since the last flush: writes the log does not hold.
  std::atomic<uint64_t> unlogged_writes_{0};
  //! Store-level writer gate: shared for record writes, exclusive for structural operations.
  mutable std::shared_mutex write_lock_;
};

}  // namespace tarndb
