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
// Lock order. A thread that holds several of these locks took them in this order (each one
// optional), and never the other way round:
//
//   1. the Python handle's lock (outside the store)
//   2. write_lock_
//   3. metadata_index_mu_
//   4. sparse_index_mu_
//   5. the record table's slot lock (RecordStore, read side; its inner locks nest after it)
//   6. engine_mu_, then the mutable segment's own lock inside the engine
//   7. the storage backend's lock: never taken while engine_mu_ is held
//   8. text_index_mu_, multivec_storage_mu_, edge_store_mu_, text_search_config_mu_: leaves
//
// The record table's tombstone, id-map and dirty-set locks are leaves with respect to all of
// the above (a flush takes the dirty set under the backend lock).
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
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
#include "index/muvera/multi_vector_config.h"
#include "store/options.h"
#include "store/record_store.h"
#include "store/search_types.h"

namespace tarndb {

// Built by the engine, index and storage subsystems; the store only holds them.
class SegmentManager;
struct PublishedSegmentView;
class MetadataIndex;
class TextIndex;
class MuveraEncoder;
class MultiVecStorage;
class SparseIndex;
class EdgeStore;
class StorageBackend;

//! The persistence backend and the lock every backend call takes. Shared by the store and its
//! engine, which reports merges through it.
struct SharedStorage {
  std::shared_mutex mu;
  std::unique_ptr<StorageBackend> backend;  // guarded by mu
};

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
  bool is_persistent() const { return storage_ != nullptr; }
  const std::optional<std::filesystem::path>& storage_path() const { return storage_path_; }
  std::optional<size_t> segment_capacity() const { return segment_capacity_; }
  std::optional<size_t> max_memory_bytes() const { return max_memory_bytes_; }
  std::optional<TextSearchConfig> text_search_config() const;
  //! The engine exists.
  bool has_engine() const;
  //! No engine although more than 100 live records exist: the graph must be rebuilt.
  bool needs_index_rebuild() const;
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

  //! max(ef, or the store's ef_search when absent, k).
  size_t compute_effective_ef(std::optional<size_t> ef, size_t k) const;

  RecordStore& records() { return records_; }
  const RecordStore& records() const { return records_; }

 private:
  //! The slot table of ids, vectors and metadata; internally synchronised.
  RecordStore records_;
  //! Guards `engine_`; every engine mutation holds it for writing.
  mutable std::shared_mutex engine_mu_;
  //! The HNSW engine; absent until the first vector is written or a rebuild creates it.
  std::shared_ptr<SegmentManager> engine_;  // guarded by engine_mu_
  //! What searches read without taking `engine_mu_`: republished, while `engine_mu_` is held
  //! for writing, after every engine change; empty exactly while `engine_` is absent.
  std::atomic<std::shared_ptr<const PublishedSegmentView>> published_view_;
  mutable std::shared_mutex metadata_index_mu_;
  //! Per-field inverted index over metadata, keyed by slot.
  std::shared_ptr<MetadataIndex> metadata_index_;  // guarded by metadata_index_mu_
  //! The persistence backend; absent for an in-memory store.
  std::shared_ptr<SharedStorage> storage_;
  //! The database path; the engine's pending-merge directory is derived from it.
  std::optional<std::filesystem::path> storage_path_;
  mutable std::shared_mutex text_index_mu_;
  std::shared_ptr<TextIndex> text_index_;  // guarded by text_index_mu_
  mutable std::shared_mutex text_search_config_mu_;
  std::optional<TextSearchConfig> text_search_config_;  // guarded by text_search_config_mu_
  //! SQ8 is requested; also what `is_quantized` reports.
  std::atomic<bool> pending_quantization_;
  std::atomic<size_t> hnsw_m_;
  std::atomic<size_t> hnsw_ef_construction_;
  std::atomic<size_t> hnsw_ef_search_;
  //! Fixed for the life of the store.
  const Metric distance_metric_;
  //! Present exactly for a multi-vector store; never changes afterwards.
  std::shared_ptr<const MuveraEncoder> muvera_encoder_;
  mutable std::shared_mutex multivec_storage_mu_;
  //! Token embeddings per slot of a multi-vector store.
  std::shared_ptr<MultiVecStorage> multivec_storage_;  // guarded by multivec_storage_mu_
  mutable std::shared_mutex sparse_index_mu_;
  std::shared_ptr<SparseIndex> sparse_index_;  // guarded by sparse_index_mu_
  mutable std::shared_mutex edge_store_mu_;
  std::shared_ptr<EdgeStore> edge_store_;  // guarded by edge_store_mu_
  //! Capacity of the mutable segment; the engine's 100,000 when absent.
  std::optional<size_t> segment_capacity_;
  std::atomic<bool> rescore_;
  //! Bit pattern of an f32.
  std::atomic<uint32_t> oversample_bits_;
  //! Exceeding it freezes the mutable segment.
  std::optional<size_t> max_memory_bytes_;
  //! Bit pattern of an f32 (always 0.25).
  std::atomic<uint32_t> auto_compact_threshold_bits_;
  //! Store-level writer gate: shared for record writes, exclusive for structural operations.
  mutable std::shared_mutex write_lock_;
};

}  // namespace tarndb
