// TarnFile: the container file of a persistent database, with its write-ahead log and the
// sibling vector and records files it owns.
//
// The container (base path + ".tarn") is never updated in place. `write_tarn_manifest` writes a
// complete new container under a temporary name, forces it to disk, renames it over the old one
// and forces the directory; only then does it empty the log. Between rewrites the container is
// only read, through a read-only memory map, and changes live in memory and in the log.
//
// Locking: the container is held under an exclusive non-blocking flock for the whole life of the
// object, so a second opener, in this process or another, fails with "Database is locked by
// another process". A rewrite locks the temporary file before renaming it into place, so the
// name always refers to a locked file; and an opener that locked a file that a rewrite renamed
// away in the meantime sees that the name no longer refers to it and reports the lock message.
//
// Thread safety: none of its own. The store keeps its TarnFile behind a reader-writer lock; every
// method that changes state (setters, logging, sync, put_config, rewrite, vector-file
// installation) requires the write side, the const accessors at least the read side.
#pragma once

#include <roaring/roaring.hh>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/status.h"
#include "distance/distance.h"
#include "io/file.h"
#include "io/file_system.h"
#include "io/mapped_region.h"
#include "storage/backend.h"
#include "storage/checkpoint_options.h"
#include "storage/checkpoint_records.h"
#include "storage/manifest.h"
#include "storage/tarn_format.h"
#include "storage/wal.h"

namespace tarndb {

inline constexpr const char* kDatabaseLockedMessage = "Database is locked by another process";
inline constexpr const char* kSegmentTooLargeMessage = "Segment data exceeds u32::MAX bytes";
inline constexpr const char* kDimensionsOverflowMessage = "dimensions overflow u32";
inline constexpr const char* kCheckpointNeedsSnapshotMessage =
    "TarnFile::checkpoint requires a snapshot (use checkpoint_from_snapshot)";

// Configuration keys.
inline constexpr const char* kConfigCount = "count";
inline constexpr const char* kConfigDimensions = "dimensions";
inline constexpr const char* kConfigHnswM = "hnsw_m";
inline constexpr const char* kConfigHnswEfConstruction = "hnsw_ef_construction";
inline constexpr const char* kConfigHnswEfSearch = "hnsw_ef_search";
inline constexpr const char* kConfigMetric = "metric";
inline constexpr const char* kConfigQuantization = "quantization";
inline constexpr const char* kConfigSegmentsGeneration = "segments_generation";
inline constexpr const char* kConfigManifestWalEpoch = "manifest_wal_epoch";
inline constexpr const char* kConfigManifestWalMaxTs = "manifest_wal_max_ts";
inline constexpr const char* kConfigVecFile = "vec_file";
//! 1 when the vectors are in the second vector file (`compute_alt_vecs_path`).
inline constexpr const char* kConfigVecFileAlt = "vec_file_alt";
inline constexpr const char* kConfigMuveraRepetitions = "muvera_repetitions";
inline constexpr const char* kConfigMuveraPartitionBits = "muvera_partition_bits";
inline constexpr const char* kConfigMuveraSeed = "muvera_seed";
inline constexpr const char* kConfigMuveraTokenDim = "muvera_token_dim";
inline constexpr const char* kConfigMuveraDProj = "muvera_d_proj";
inline constexpr const char* kConfigMuveraPoolFactor = "muvera_pool_factor";
inline constexpr const char* kConfigMuveraMaxTokens = "muvera_max_tokens";

//! The settings of a new database. Given to `TarnFile::create`, they are in the container from
//! the moment it exists, so a database reopened before its first checkpoint keeps them.
struct TarnSettings {
  uint32_t dimensions = 0;
  Metric metric = Metric::L2;
  uint32_t hnsw_m = 16;
  uint32_t hnsw_ef_construction = 100;
  uint32_t hnsw_ef_search = 100;
  //! SQ8 quantization.
  bool quantization = false;
};

//! The record-table state a rewrite persists, handed over by the checkpoint.
struct ManifestRecords {
  //! Every live id and its slot.
  std::unordered_map<std::string, uint32_t> id_to_index;
  Roaring deleted;
  //! Compact JSON text of the metadata of live slots that have any; entries for deleted slots
  //! are left out of the manifest.
  std::map<uint32_t, std::string> metadata;
  //! Number of live records.
  uint64_t live_count = 0;
};

class TarnFile : public StorageBackend {
 public:
  ~TarnFile() override;
  TarnFile(const TarnFile&) = delete;
  TarnFile& operator=(const TarnFile&) = delete;

  //! Makes a new, empty container (replacing any file of that name) and opens the log. The
  //! header holds `dimensions` and the default HNSW parameters; the manifest is empty and the
  //! in-memory configuration holds only `dimensions`.
  static Result<std::unique_ptr<TarnFile>> create(std::string_view base_path, uint32_t dimensions,
                                                  FileSystem* fs = posix_file_system());
  //! As above, with every setting of `settings` written durably into the header and the
  //! manifest's configuration before this returns.
  static Result<std::unique_ptr<TarnFile>> create(std::string_view base_path,
                                                  const TarnSettings& settings,
                                                  FileSystem* fs = posix_file_system());
  //! Validates, locks and maps an existing container, reads its manifest and opens the log.
  static Result<std::unique_ptr<TarnFile>> open(std::string_view base_path,
                                                FileSystem* fs = posix_file_system());
  //! `open` when the container exists, otherwise `create` with `dimensions`.
  static Result<std::unique_ptr<TarnFile>> open_or_create(std::string_view base_path,
                                                          uint32_t dimensions,
                                                          FileSystem* fs = posix_file_system());

  // ---- Settings (in memory until the next rewrite).
  uint32_t dimensions() const override { return header_.dimensions; }
  Metric metric() const override { return header_.metric; }
  void set_dimensions(uint32_t d) override { header_.dimensions = d; }
  void set_metric(Metric m) override { header_.metric = m; }
  void set_hnsw_params(uint16_t m, uint16_t ef_construction, uint16_t ef_search) override;
  //! Stores a configuration value for the next manifest. "quantization" also sets the header's
  //! quantization code; "dimensions" also sets the header dimension and fails with
  //! "dimensions overflow u32" (keeping the map entry) above 2^32 - 1.
  Status put_config(std::string_view key, uint64_t value) override;

  // ---- Logging (no flush; `sync` makes the appended entries durable).
  //! Logs an insert or replace. `metadata` may be null (no metadata); a value that cannot be
  //! turned into JSON text fails before anything is appended.
  Status log_insert(std::string_view id, std::span<const float> vector,
                    const nlohmann::json* metadata);
  //! The backend form: a JSON null means no metadata.
  Status log_insert(std::string_view id, std::span<const float> vector,
                    const nlohmann::json& metadata) override {
    return log_insert(id, vector, metadata.is_null() ? nullptr : &metadata);
  }
  Status log_delete(std::string_view id) override;
  Status log_insert_edge(std::string_view from_id, std::string_view to_id,
                         std::string_view edge_type, float weight,
                         std::optional<ByteSpan> metadata) override;
  Status log_delete_edge(std::string_view from_id, std::string_view to_id,
                         std::string_view edge_type) override;
  Status log_set_sparse(std::string_view id, std::span<const uint32_t> indices,
                        std::span<const float> values) override;
  Status log_set_tokens(std::string_view id, uint32_t dim,
                        std::span<const float> values) override;
  Status sync() override { return wal_->sync(); }
  uint64_t wal_len() const override { return wal_->entry_count(); }
  //! Always fails: a checkpoint needs the store's state.
  Status checkpoint() override;

  // ---- Snapshot checkpoints (checkpoint.cc).
  //! Rewrites the whole ".vecs" file from the record table (when it has a dimension and slots),
  //! then the container.
  Status checkpoint_full(const CheckpointRecords& records,
                         const CheckpointOptions& options) override;
  //! Writes the dirty slots into the ".vecs" file (grown when the table outgrew it), or cuts it
  //! to nothing when the table has no slots, then rewrites the container.
  Status checkpoint_incremental(const CheckpointRecords& records, const Roaring& dirty,
                                const CheckpointOptions& options) override;
  //! Writes the dirty slots into the ".vecs" file and the ".records" snapshot, then empties the
  //! log; the container is left as it is.
  Status checkpoint_vectors_only(const CheckpointRecords& records, const Roaring& dirty) override;

  // ---- Rewrite.
  //! Writes a complete new container from `records` and `options`, swaps it in and empties the
  //! log. A failure before the rename leaves the old container, its lock and the log untouched;
  //! a failure after it (mapping the new file, emptying the log) is reported with the new
  //! container already in place and locked.
  Status write_tarn_manifest(ManifestRecords records, const CheckpointOptions& options);
  //! Absent unless the manifest holds "manifest_wal_epoch"; then that epoch and, when present,
  //! "manifest_wal_max_ts".
  std::optional<ReplayCutoff> manifest_wal_replay_cutoff() const;

  // ---- State for checkpoints and recovery.
  const std::string& path() const { return path_; }
  const std::string& base_path() const { return base_path_; }
  const std::string& vec_path() const { return vec_path_; }
  const std::string& records_path() const { return records_path_; }
  FileSystem* file_system() const { return fs_; }
  const TarnHeader& header() const { return header_; }
  const std::map<std::string, uint64_t>& config() const { return config_; }
  std::optional<uint64_t> get_config(std::string_view key) const override {
    auto it = config_.find(std::string(key));
    return it == config_.end() ? std::nullopt : std::optional<uint64_t>(it->second);
  }
  const TarnManifest& manifest() const { return manifest_; }
  //! The IndexMetadata blob found at open.
  const std::optional<ByteBuffer>& hnsw_index_bytes() const { return hnsw_index_bytes_; }
  //! The container's bytes; empty right after create, which does not map the file.
  ByteSpan mapped_bytes() const;
  //! Bytes of the first blob of `type` lying inside the mapped file, if any.
  std::optional<ByteSpan> find_blob(SegmentType type) const;
  Wal& wal() { return *wal_; }
  const Wal& wal() const { return *wal_; }

  //! Whether the ".vecs" file is mapped.
  bool has_vec_file() const override { return vec_mmap_ != nullptr; }
  File* vec_file() const { return vec_file_.get(); }
  MappedRegion* vec_mmap() const { return vec_mmap_.get(); }
  //! Replaces the vector file and its map (either may be null), closing the previous ones.
  void install_vec_file(std::unique_ptr<File> file, std::unique_ptr<MappedRegion> map);
  //! Replaces only the map of the vector file.
  void install_vec_mmap(std::unique_ptr<MappedRegion> map) { vec_mmap_ = std::move(map); }
  //! Slots written by vectors-only checkpoints since the last rewrite.
  Roaring& accumulated_dirty() { return accumulated_dirty_; }

 private:
  TarnFile(FileSystem* fs, std::string_view base_path);
  static Result<std::unique_ptr<TarnFile>> create_impl(std::string_view base_path,
                                                       uint32_t dimensions,
                                                       const TarnSettings* settings,
                                                       FileSystem* fs);
  Status append_entry(WalEntryType type, Result<ByteBuffer> body);
  // Steps shared by the incremental and vectors-only checkpoints: grow the mapped vector file to
  // the table's length and write the dirty slots durably. Requires dimension and slots > 0.
  // `zero_deleted` false leaves the bytes of deleted dirty slots as they are: the container on
  // disk may still name such a slot (a record replaced or deleted since it was written), and
  // it must keep finding that slot's vector if the records snapshot is ever unusable.
  Status write_dirty_vectors(const CheckpointRecords& records, const Roaring& dirty,
                             uint32_t dims, size_t slots, bool zero_deleted);

  FileSystem* fs_;
  std::string base_path_;
  std::string path_;
  std::unique_ptr<File> file_;
  std::unique_ptr<MappedRegion> mmap_;
  TarnHeader header_;
  std::map<std::string, uint64_t> config_;
  std::unique_ptr<Wal> wal_;
  std::optional<ByteBuffer> hnsw_index_bytes_;
  TarnManifest manifest_;
  std::unique_ptr<MappedRegion> vec_mmap_;
  std::unique_ptr<File> vec_file_;
  //! The vector file the current container refers to: the ".vecs" file, or the second one when
  //! the configuration holds `vec_file_alt` = 1.
  std::string vec_path_;
  std::string records_path_;
  Roaring accumulated_dirty_;
};

}  // namespace tarndb
