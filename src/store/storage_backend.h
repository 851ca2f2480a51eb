// StorageBackend: the persistence interface a store writes through (the container file and its
// write-ahead log implement it), and SharedStorage, the lock that every call goes through.
//
// Only the operations the write path needs are declared so far; the persistence layer adds the
// header setters and the checkpoints beside them.
//
// Thread safety: a backend is not internally synchronised. It is reached only through
// SharedStorage: every call holds `SharedStorage::mu` for writing, except the plain reads
// (`wal_len`), which may hold it for reading. In the store's lock order this lock comes last:
// it is never taken while the engine lock is held.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/status.h"

namespace tarndb {

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  //! Appends an insert entry (the record's id, vector and metadata) to the log. Not durable
  //! until `sync`.
  virtual Status log_insert(std::string_view id, std::span<const float> vector,
                            const nlohmann::json& metadata) = 0;
  //! Appends a delete entry for `id`.
  virtual Status log_delete(std::string_view id) = 0;
  //! Appends the removal of the edge (from_id, to_id, edge_type).
  virtual Status log_delete_edge(std::string_view from_id, std::string_view to_id,
                                 std::string_view edge_type) = 0;
  //! Forces the log to stable storage.
  virtual Status sync() = 0;
  //! Entries in the log since it was opened or last emptied.
  virtual uint64_t wal_len() const = 0;
  //! Records a persistent setting in the container's configuration map.
  virtual Status put_config(std::string_view key, uint64_t value) = 0;
  //! Empties the log into the container. The write path calls it (through
  //! `VectorStore::checkpoint_wal_locked`) once the log holds kWalCheckpointThreshold entries.
  virtual Status checkpoint() = 0;
};

//! Entries after which a logged write checkpoints the log.
inline constexpr uint64_t kWalCheckpointThreshold = 10'000;

//! The persistence backend and the lock every backend call takes. Shared by the store and its
//! engine, which reports merges through it.
struct SharedStorage {
  std::shared_mutex mu;
  std::unique_ptr<StorageBackend> backend;  // guarded by mu
};

}  // namespace tarndb
