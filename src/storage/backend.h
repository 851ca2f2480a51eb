// StorageBackend: the persistence interface a store writes through (the container file and its
// write-ahead log implement it), and SharedStorage, the lock that every call goes through.
//
// Thread safety: a backend is not internally synchronised. It is reached only through
// SharedStorage: every call holds `SharedStorage::mu` for writing, except the plain reads
// (`wal_len`), which may hold it for reading. In the store's lock order this lock comes last:
// it is never taken while the engine lock is held.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>
#include <roaring/roaring.hh>

#include "common/coding.h"
#include "common/status.h"
#include "distance/distance.h"
#include "storage/checkpoint_options.h"
#include "storage/checkpoint_records.h"

namespace tarndb {

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  // ---- Header settings (in memory until the next container rewrite). The defaults suit a
  // backend without a container header (test doubles).
  virtual uint32_t dimensions() const { return 0; }
  virtual Metric metric() const { return Metric::L2; }
  virtual void set_dimensions(uint32_t /*d*/) {}
  virtual void set_metric(Metric /*m*/) {}
  virtual void set_hnsw_params(uint16_t /*m*/, uint16_t /*ef_construction*/,
                               uint16_t /*ef_search*/) {}

  //! Appends an insert entry (the record's id, vector and metadata) to the log. Not durable
  //! until `sync`.
  virtual Status log_insert(std::string_view id, std::span<const float> vector,
                            const nlohmann::json& metadata) = 0;
  //! Appends a delete entry for `id`.
  virtual Status log_delete(std::string_view id) = 0;
  //! Appends an edge insert entry; `metadata` is the edge's serialized metadata, if any.
  virtual Status log_insert_edge(std::string_view /*from_id*/, std::string_view /*to_id*/,
                                 std::string_view /*edge_type*/, float /*weight*/,
                                 std::optional<ByteSpan> /*metadata*/) {
    return Status::Error("edge logging is not supported by this backend");
  }
  //! Appends the sparse vector of the record `id` (dimensions strictly ascending, weights
  //! finite), logged after the record's own insert entry.
  virtual Status log_set_sparse(std::string_view /*id*/, std::span<const uint32_t> /*indices*/,
                                std::span<const float> /*values*/) {
    return Status::Error("sparse vector logging is not supported by this backend");
  }
  //! Appends the token embeddings of the multi-vector record `id` (whole tokens of `dim`
  //! values), logged after the record's own insert entry.
  virtual Status log_set_tokens(std::string_view /*id*/, uint32_t /*dim*/,
                                std::span<const float> /*values*/) {
    return Status::Error("token logging is not supported by this backend");
  }
  //! Appends the removal of the edge (from_id, to_id, edge_type).
  virtual Status log_delete_edge(std::string_view from_id, std::string_view to_id,
                                 std::string_view edge_type) = 0;
  //! Forces the log to stable storage.
  virtual Status sync() = 0;
  //! Entries in the log since it was opened or last emptied.
  virtual uint64_t wal_len() const = 0;
  //! Records a persistent setting in the container's configuration map.
  virtual Status put_config(std::string_view key, uint64_t value) = 0;
  //! A setting of the configuration map, if present.
  virtual std::optional<uint64_t> get_config(std::string_view /*key*/) const {
    return std::nullopt;
  }
  //! Empties the log into the container. The write path calls it (through
  //! `VectorStore::checkpoint_wal_locked`) once the log holds kWalCheckpointThreshold entries.
  virtual Status checkpoint() = 0;

  // ---- Snapshot checkpoints. Each reads the record table (taking its own locks) and, on
  // success, leaves the log empty. The caller has taken `dirty` from the table and restores it
  // there when the checkpoint fails.
  //! Whether the flat vector file is mapped (incremental checkpoints are possible).
  virtual bool has_vec_file() const { return false; }
  //! Writes the vectors of the `dirty` slots into the vector file and a slim records snapshot,
  //! then empties the log. Nothing happens for an empty `dirty`.
  virtual Status checkpoint_vectors_only(const CheckpointRecords& /*records*/,
                                         const Roaring& /*dirty*/) {
    return checkpoint();
  }
  //! Updates the `dirty` slots of the vector file, then rewrites the container.
  virtual Status checkpoint_incremental(const CheckpointRecords& /*records*/,
                                        const Roaring& /*dirty*/,
                                        const CheckpointOptions& /*options*/) {
    return checkpoint();
  }
  //! Rewrites the whole vector file and the container.
  virtual Status checkpoint_full(const CheckpointRecords& /*records*/,
                                 const CheckpointOptions& /*options*/) {
    return checkpoint();
  }
};

//! Entries after which a logged write checkpoints the log.
inline constexpr uint64_t kWalCheckpointThreshold = 10'000;

//! The persistence backend and the lock every backend call takes. Shared by the store and its
//! engine, which reports merges through it.
//!
//! Writers that need a log entry durable do it in steps, so that several writers share one
//! sync and a writer can work while its entry is being synced: `note_appended` when the entry
//! is appended (under `mu`), then `begin_sync` and later `sync_through` with the number it got,
//! both without `mu`. A background thread (started by the first request) runs the syncs: each
//! makes durable every entry appended before it began.
struct SharedStorage {
  SharedStorage() = default;
  SharedStorage(const SharedStorage&) = delete;
  SharedStorage& operator=(const SharedStorage&) = delete;
  //! Stops the sync thread (after the sync it may be running) before the backend goes.
  ~SharedStorage();

  std::shared_mutex mu;
  std::unique_ptr<StorageBackend> backend;  // guarded by mu
  //! Log entries counted by `note_appended` so far; guarded by mu (held for writing).
  uint64_t appended = 0;

  //! Counts one appended entry and returns the number to pass to `begin_sync` and
  //! `sync_through`. Requires mu held for writing.
  uint64_t note_appended() { return ++appended; }

  //! Asks for the entries counted up to `seq` to be made durable, without waiting.
  void begin_sync(uint64_t seq);
  //! Returns once every entry counted up to `seq` is durable, or with the error of the sync
  //! that should have made it so (the log keeps a failed sync's error, so later syncs fail
  //! too). Must be called without mu.
  Status sync_through(uint64_t seq);

 private:
  void sync_loop();
  // Starts the sync thread unless it runs; sync_mu_ held.
  void start_locked();

  std::mutex sync_mu_;
  std::condition_variable work_;  // a sync was asked for, or stop
  std::condition_variable done_;  // a sync ended
  uint64_t requested_ = 0;        // guarded by sync_mu_
  uint64_t synced_ = 0;           // guarded by sync_mu_
  uint64_t failed_through_ = 0;   // guarded by sync_mu_
  Status failure_;                // guarded by sync_mu_
  bool stop_ = false;             // guarded by sync_mu_
  std::thread syncer_;            // started under sync_mu_; joined by the destructor
};

}  // namespace tarndb
