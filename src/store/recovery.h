// The steps of opening a persistent store, in calling order: read what the container, the records
// snapshot and the vector file hold (`load_recovery_context`), lay the slots out
// (`build_initial_records`), apply the log (`replay_wal_into_records`, which the side indexes
// follow) and reuse, catch up or rebuild the engine (`initialize_segments`). `VectorStore::open`
// strings them together, loading the side indexes before the replay and finishing them after.
//
// Which source wins for each piece of state:
//   - vectors: the ".vecs" file when the container says it exists, else the container's
//     Vectors blobs (never written by this system, still read);
//   - id map, tombstones, metadata: the ".records" snapshot when it is at least as new as the
//     container, else the container's manifest;
//   - everything after either: the log entries `read_wal_for_replay` selects.
//
// What does not check out fails the open with a message naming the file, rather than open a
// store that lacks acknowledged writes (and would make the loss final at its next flush): a
// vector file shorter than the slots the container and the snapshot name, or missing; a
// records snapshot that does not read, decode or match its CRC, unless the container and the
// log still hold every write it held (then it is set aside, said on standard error). A log
// whose last entry was cut short by the end of the file loses just that entry, never
// acknowledged; that too is said on standard error.
//
// Thread safety: the open runs on one thread over objects nobody else can reach yet; the
// engine build inside `initialize_segments` fans out on the worker pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <roaring/roaring.hh>

#include "common/coding.h"
#include "common/status.h"
#include "distance/distance.h"
#include "hnsw/params.h"
#include "hnsw/segment_manager.h"
#include "storage/checkpoint_options.h"
#include "storage/container.h"
#include "storage/wal_entry.h"
#include "store/record_store.h"

namespace tarndb {

class SideIndexes;

//! What the container (overlaid with the records snapshot) yields.
struct TarnSnapshot {
  //! Indexed by slot; absent where the slot has no vector.
  std::vector<std::optional<std::vector<float>>> vectors;
  std::unordered_map<std::string, uint32_t> id_to_slot;
  std::vector<uint32_t> deleted;
  std::map<uint32_t, nlohmann::json> metadata;
  uint32_t dimensions = 0;
  std::optional<ByteBuffer> hnsw_bytes;
  std::optional<ByteBuffer> metadata_index_bytes;
  std::optional<ByteBuffer> multivec_bytes;
  std::optional<ByteBuffer> multivec_offsets;
  std::optional<PersistedMuveraConfig> multivec_config;
  std::optional<ByteBuffer> sparse_index_bytes;
  std::optional<ByteBuffer> edge_store_bytes;
};

struct RecoveryContext {
  TarnSnapshot snapshot;
  bool slim_snapshot_loaded = false;
  //! The loaded ".records" file's log epoch; 0 when none was loaded.
  uint64_t slim_wal_epoch = 0;
  //! Slots the vectors-only checkpoints wrote since the container was last rewritten.
  std::vector<uint32_t> slim_dirty_slots;
  HNSWParams hnsw_params;
  //! 0 when the header holds none (the store then uses its default).
  size_t ef_search = 0;
  Metric distance_metric = Metric::L2;
  bool quantization = false;
  uint32_t dimensions = 0;
};

//! The slot array and tombstones `RecordStore::from_snapshot` adopts.
struct InitialRecords {
  std::vector<std::optional<Record>> slots;
  Roaring deleted;
  uint32_t dimensions = 0;
};

//! What the replay did to the record table.
struct ReplayOutcome {
  //! Slots the applied insert entries wrote, ascending.
  std::vector<uint32_t> inserted_slots;
  //! Record entries applied (inserts and deletes that changed something or not).
  size_t applied = 0;
  //! Edge entries applied.
  size_t edge_entries = 0;
  //! Entries skipped because their body did not decode or did not fit the table.
  size_t skipped = 0;
};

//! How `initialize_segments` obtained the engine.
enum class EngineSource { None, Reused, CaughtUp, Rebuilt };

struct InitializedSegments {
  std::unique_ptr<SegmentManager> engine;
  EngineSource source = EngineSource::None;
};

//! Reads the container, the records snapshot and the vector file of an open container.
Result<RecoveryContext> load_recovery_context(TarnFile& storage);

//! Lays out the slots: a vector without an id becomes "__slot_<n>", an id without a vector a
//! record with an empty vector, a deleted slot stays empty. Takes the snapshot's vectors, ids
//! and metadata (they are left empty); its other fields stay for the side indexes.
InitialRecords build_initial_records(TarnSnapshot& snapshot, uint32_t dimensions);

//! Applies the log entries chosen by `read_wal_for_replay` to `records` in file order, and
//! reports each record written or deleted to `side_indexes`. Bodies that do not decode (or
//! whose vector does not fit the table) are skipped. Edge entries fail the open: this build has
//! no edge store to restore them into.
Result<ReplayOutcome> replay_wal_into_records(TarnFile& storage, RecordStore& records,
                                              SideIndexes& side_indexes,
                                              const RecoveryContext& ctx);

//! Reuses the saved segments when they hold every live record, catches them up with the live
//! records they lack (those written after the save: by vectors-only checkpoints or the log)
//! when those are at most half of the records, and otherwise builds a new engine from every
//! live record. No engine for a table without live records or without a dimension.
Result<InitializedSegments> initialize_segments(const std::filesystem::path& base_path,
                                                const TarnFile& storage,
                                                const RecordStore& records,
                                                const RecoveryContext& ctx);

}  // namespace tarndb
