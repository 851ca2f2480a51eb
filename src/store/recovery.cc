#include "store/recovery.h"

#include "common/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>

#include <oneapi/tbb/task_arena.h>

#include "common/check.h"
#include "common/encoding.h"
#include "common/json_util.h"
#include "index/edges/edge_side_index.h"
#include "index/muvera/multi_vec_side_index.h"
#include "index/sparse/sparse_side_index.h"
#include "storage/paths.h"
#include "storage/records_snapshot.h"
#include "storage/wal_replay.h"
#include "store/side_indexes.h"

namespace tarndb {
namespace {

using nlohmann::json;

ByteSpan text_bytes(std::string_view s) {
  return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// D little-endian floats starting at `bytes` (the caller checked the length).
std::vector<float> read_vector_from_bytes(const uint8_t* bytes, uint32_t dims) {
  std::vector<float> v(dims);
  // The host is little-endian (x86-64), as the files are.
  std::memcpy(v.data(), bytes, size_t{dims} * 4);
  return v;
}

bool has_nonzero(const std::vector<float>& v) {
  // NaN compares unequal to zero, so it counts as a value.
  return std::any_of(v.begin(), v.end(), [](float x) { return !(x == 0.0f); });
}

// What recovery had to set aside without failing the open, for whoever runs the program: the
// store has no caller to return it to.
void report_at_open(const std::string& what) {
  std::fprintf(stderr, "tarndb: %s\n", what.c_str());
}

// Bounds on what a records snapshot may hold; a larger one is taken as damaged.
constexpr size_t kSlimMaxEntries = 100'000'000;
constexpr size_t kSlimMaxIdBytes = 65'536;
constexpr size_t kSlimMaxBitmapBytes = 16'777'216;
constexpr size_t kSlimMaxJsonBytes = 16'777'216;

bool within_slim_limits(const SlimRecordsSnapshot& s) {
  if (s.id_to_slot.size() > kSlimMaxEntries || s.metadata.size() > kSlimMaxEntries) return false;
  for (const auto& [id, slot] : s.id_to_slot) {
    if (id.size() > kSlimMaxIdBytes) return false;
  }
  for (const auto& [slot, text] : s.metadata) {
    if (text.size() > kSlimMaxJsonBytes) return false;
  }
  return s.deleted.getSizeInBytes(true) <= kSlimMaxBitmapBytes &&
         s.dirty_since_flush.getSizeInBytes(true) <= kSlimMaxBitmapBytes;
}

// Whether the container and the log still hold every acknowledged write of any records
// snapshot written since the container. A snapshot is written by a vectors-only checkpoint,
// which then empties the log and so moves its epoch on; the container records the epoch the
// log had when it was written, after which its own rewrite moved the log one epoch on. While
// the log is at most one epoch past the container's, no snapshot written since was followed
// by an emptied log: every write it holds is in the container or still in the log (batch
// writes are not logged, but neither were they durable before a flush, which rewrites the
// container). A container without the epoch was never rewritten, and the log must still be at
// its first epoch.
bool container_and_log_cover_snapshots(const TarnFile& storage) {
  const uint64_t log_epoch = storage.wal().truncation_epoch();
  const std::optional<ReplayCutoff> cutoff = storage.manifest_wal_replay_cutoff();
  return cutoff ? log_epoch <= cutoff->epoch + 1 : log_epoch == 0;
}

using LoadedSlimSnapshot = std::pair<SlimRecordsSnapshot, std::map<uint32_t, json>>;

// The records snapshot, decoded with every metadata text parsed; nothing when the file is absent
// or older than the container (a container rewrite supersedes it), or when it is damaged but
// superfluous (see above; said on standard error). A damaged snapshot that holds writes found
// nowhere else fails the open with a message naming it.
Result<std::optional<LoadedSlimSnapshot>> load_slim_snapshot(TarnFile& storage) {
  FileSystem* fs = storage.file_system();
  const std::string& path = storage.records_path();
  TARN_ASSIGN_OR_RETURN(const bool present, fs->exists(path));
  if (!present) return std::optional<LoadedSlimSnapshot>();

  auto read = [&]() -> Result<std::optional<LoadedSlimSnapshot>> {
    TARN_ASSIGN_OR_RETURN(const FileTime records_time, fs->modified_time(path));
    TARN_ASSIGN_OR_RETURN(const FileTime container_time, fs->modified_time(storage.path()));
    if (records_time < container_time) return std::optional<LoadedSlimSnapshot>();
    TARN_ASSIGN_OR_RETURN(SlimRecordsSnapshot slim, read_records_snapshot(fs, path));
    if (!within_slim_limits(slim)) return Status::InvalidData("a count or length beyond limits");
    std::map<uint32_t, json> metadata;
    for (const auto& [slot, text] : slim.metadata) {
      Result<json> value = json_from_text(text_bytes(text));
      if (!value.ok()) {
        return Status::InvalidData("the metadata of slot " + std::to_string(slot) +
                                   " is not JSON");
      }
      metadata.emplace(slot, std::move(value).value());
    }
    return std::optional<LoadedSlimSnapshot>(std::in_place, std::move(slim),
                                              std::move(metadata));
  };
  Result<std::optional<LoadedSlimSnapshot>> loaded = read();
  if (loaded.ok()) return loaded;

  std::string why = loaded.status().message();
  constexpr std::string_view kPrefix = "Corrupt records snapshot: ";
  if (why.rfind(kPrefix, 0) == 0) why.erase(0, kPrefix.size());
  if (container_and_log_cover_snapshots(storage)) {
    report_at_open("ignored the damaged records snapshot " + path + " (" + why +
                   "): the container and the write-ahead log hold every write it held");
    return std::optional<LoadedSlimSnapshot>();
  }
  return Status::InvalidData("Damaged records snapshot " + path + ": " + why +
                             "; the write-ahead log was emptied since the container was "
                             "written, so writes it holds may be nowhere else");
}

// Every slot that an id names (in the container or in the records snapshot) must lie inside the
// vector file: a file cut short would give those records empty vectors, and the next flush
// would write them back as zeros. The file only grows between container rewrites, and a
// rewrite that shrinks it writes a new one first, so a shorter file is damage.
Status check_vector_file(const TarnFile& storage, uint32_t dims, const Roaring& named_slots) {
  const auto flag = storage.config().find(kConfigVecFile);
  if (flag == storage.config().end() || flag->second != 1 || dims == 0 || named_slots.isEmpty()) {
    return Status::OK();
  }
  const uint32_t last = named_slots.maximum();
  const uint64_t needed = (uint64_t{last} + 1) * dims * 4;
  const std::string& path = storage.vec_path();
  if (storage.vec_file() == nullptr) {
    return Status::InvalidData("Vector file " + path +
                               " is missing, but the database's records need it");
  }
  TARN_ASSIGN_OR_RETURN(const uint64_t size, storage.vec_file()->size());
  if (size < needed) {
    return Status::InvalidData("Vector file " + path + " is " + std::to_string(size) +
                               " bytes long, but the database's records need " +
                               std::to_string(needed) + " bytes: it was cut short or damaged");
  }
  return Status::OK();
}

std::optional<PersistedMuveraConfig> muvera_config_from(const std::map<std::string, uint64_t>& c) {
  auto get = [&](const char* key) -> std::optional<uint64_t> {
    auto it = c.find(key);
    if (it == c.end()) return std::nullopt;
    return it->second;
  };
  const auto repetitions = get(kConfigMuveraRepetitions);
  const auto partition_bits = get(kConfigMuveraPartitionBits);
  const auto seed = get(kConfigMuveraSeed);
  const auto token_dim = get(kConfigMuveraTokenDim);
  if (!repetitions || !partition_bits || !seed || !token_dim) return std::nullopt;
  PersistedMuveraConfig config;
  config.repetitions = static_cast<uint8_t>(*repetitions);
  config.partition_bits = static_cast<uint8_t>(*partition_bits);
  config.seed = *seed;
  config.token_dim = *token_dim;
  if (auto d = get(kConfigMuveraDProj)) config.d_proj = static_cast<uint8_t>(*d);
  if (auto p = get(kConfigMuveraPoolFactor)) config.pool_factor = static_cast<uint8_t>(*p);
  config.max_tokens = get(kConfigMuveraMaxTokens);
  return config;
}

}  // namespace

Result<RecoveryContext> load_recovery_context(TarnFile& storage) {
  if (const std::optional<WalTornTail>& torn = storage.wal().torn_tail()) {
    report_at_open("ignored an incomplete final entry of the write-ahead log " +
                   storage.wal().path() + " (" + std::to_string(torn->bytes) +
                   " bytes from byte " + std::to_string(torn->offset) +
                   "), a write cut short before it was acknowledged");
  }
  RecoveryContext ctx;
  TarnSnapshot& snap = ctx.snapshot;
  const TarnManifest& manifest = storage.manifest();
  const std::map<std::string, uint64_t>& config = storage.config();

  TARN_ASSIGN_OR_RETURN(std::optional<LoadedSlimSnapshot> slim, load_slim_snapshot(storage));
  ctx.slim_snapshot_loaded = slim.has_value();

  // Slots some id names: their vectors are kept even when all zero.
  // (A bitmap: a million slots go in a few milliseconds, where a hash set took 0.2 s.)
  Roaring known_live;
  for (const auto& [id, slot] : manifest.id_to_index) known_live.add(slot);
  if (slim) {
    for (const auto& [id, slot] : slim->first.id_to_slot) known_live.add(slot);
  }

  // Vectors.
  uint32_t dims = storage.header().dimensions;
  TARN_RETURN_IF_ERROR(check_vector_file(storage, dims, known_live));
  auto vec_flag = config.find(kConfigVecFile);
  const MappedRegion* vecs = storage.vec_mmap();
  if (vec_flag != config.end() && vec_flag->second == 1 && vecs != nullptr && dims > 0) {
    const uint64_t slot_bytes = uint64_t{dims} * 4;
    const uint64_t slots = vecs->size() / slot_bytes;
    snap.vectors.resize(slots);
    for (uint64_t slot = 0; slot < slots; ++slot) {
      const uint32_t s = static_cast<uint32_t>(slot);
      if (manifest.deleted.contains(s)) continue;
      std::vector<float> v = read_vector_from_bytes(vecs->data() + slot * slot_bytes, dims);
      if (has_nonzero(v) || known_live.contains(s)) snap.vectors[slot] = std::move(v);
    }
  } else {
    // Vectors blobs: node i holds slot i. Lengths are checked against the mapped file.
    const ByteSpan file = storage.mapped_bytes();
    for (size_t i = 0; i < manifest.nodes.size(); ++i) {
      const NodeLocation& node = manifest.nodes[i];
      if (node.segment_type != SegmentType::Vectors) continue;
      if (i > UINT32_MAX || manifest.deleted.contains(static_cast<uint32_t>(i))) continue;
      if (node.offset > file.size() || node.length > file.size() - node.offset) continue;
      if (node.length % 4 != 0 || node.length == 0) continue;
      const uint32_t n = node.length / 4;
      if (dims == 0) dims = n;
      if (n != dims) continue;
      if (snap.vectors.size() <= i) snap.vectors.resize(i + 1);
      snap.vectors[i] = read_vector_from_bytes(file.data() + node.offset, n);
    }
  }
  snap.dimensions = dims;

  // Blobs and side-index bytes.
  if (storage.hnsw_index_bytes()) snap.hnsw_bytes = storage.hnsw_index_bytes();
  if (auto blob = storage.find_blob(SegmentType::MultiVectors)) {
    snap.multivec_bytes = ByteBuffer(blob->begin(), blob->end());
  }
  snap.metadata_index_bytes = manifest.metadata_index;
  snap.multivec_offsets = manifest.multivec_offsets;
  snap.sparse_index_bytes = manifest.sparse_index_bytes;
  snap.edge_store_bytes = manifest.edge_store_bytes;
  snap.multivec_config = muvera_config_from(config);

  if (slim) {
    snap.id_to_slot = std::move(slim->first.id_to_slot);
    for (const uint32_t s : slim->first.deleted) snap.deleted.push_back(s);
    snap.metadata = std::move(slim->second);
    for (const uint32_t s : slim->first.dirty_since_flush) ctx.slim_dirty_slots.push_back(s);
    ctx.slim_wal_epoch = slim->first.wal_truncation_epoch;
    // New entries must not look covered by the snapshot.
    storage.wal().start_epoch_above(ctx.slim_wal_epoch);
  } else {
    snap.id_to_slot = manifest.id_to_index;
    for (const uint32_t s : manifest.deleted) snap.deleted.push_back(s);
    for (const auto& [slot, text] : manifest.metadata) {
      Result<json> value = json_from_text(text_bytes(text));
      if (value.ok()) snap.metadata.emplace(slot, std::move(value).value());
    }
  }
  // A vector without an id in the vector file was written by a checkpoint that did not finish
  // (the vector file is updated before the container or the records snapshot names the new
  // slots). When the log still holds entries, it describes those writes and the replay
  // recreates them in fresh slots; keeping the vectors as well would add a nameless duplicate
  // of each. The abandoned slots become tombstones, so the next checkpoint records them as
  // deleted: otherwise their bytes stay in the vector file and a later open with an empty log
  // would take them for records.
  if (storage.wal().entry_count() > 0) {
    std::unordered_set<uint32_t> named;
    for (const auto& [id, slot] : snap.id_to_slot) named.insert(slot);
    std::unordered_set<uint32_t> deleted(snap.deleted.begin(), snap.deleted.end());
    for (size_t s = 0; s < snap.vectors.size(); ++s) {
      const uint32_t slot = static_cast<uint32_t>(s);
      if (!snap.vectors[s] || named.count(slot) != 0) continue;
      snap.vectors[s].reset();
      if (deleted.insert(slot).second) snap.deleted.push_back(slot);
    }
  }

  const TarnHeader& header = storage.header();
  ctx.hnsw_params.m = header.hnsw_m;
  ctx.hnsw_params.ef_construction = header.hnsw_ef_construction;
  ctx.hnsw_params.seed = 42;
  ctx.hnsw_params.ml = static_cast<float>(1.0 / std::log(16.0));
  ctx.hnsw_params.max_level = 8;
  ctx.hnsw_params.use_quantized_construction = false;
  ctx.ef_search = header.hnsw_ef_search;
  ctx.distance_metric = header.metric;
  auto q = config.find(kConfigQuantization);
  ctx.quantization = q != config.end() && q->second == 1;
  ctx.dimensions = dims;
  return ctx;
}

InitialRecords build_initial_records(TarnSnapshot& snapshot, uint32_t dimensions) {
  size_t slot_count = snapshot.vectors.size();
  for (const auto& [id, slot] : snapshot.id_to_slot) {
    slot_count = std::max(slot_count, size_t{slot} + 1);
  }
  // The ids are taken out of the map by slot (when two name one slot, the one the map yields
  // last wins, as before). Taking the vectors, ids and metadata rather than copying them spares
  // a copy of every vector: at a million records of 384 dimensions, 1.5 GB and about a second.
  std::vector<std::optional<std::string>> ids(slot_count);
  while (!snapshot.id_to_slot.empty()) {
    auto node = snapshot.id_to_slot.extract(snapshot.id_to_slot.begin());
    ids[node.mapped()] = std::move(node.key());
  }
  InitialRecords out;
  out.dimensions = dimensions;
  for (const uint32_t s : snapshot.deleted) out.deleted.add(s);
  out.slots.resize(slot_count);
  for (size_t i = 0; i < slot_count; ++i) {
    const uint32_t slot = static_cast<uint32_t>(i);
    if (out.deleted.contains(slot)) continue;
    std::optional<std::vector<float>>* vector =
        i < snapshot.vectors.size() && snapshot.vectors[i] ? &snapshot.vectors[i] : nullptr;
    if (vector == nullptr && !ids[i]) continue;
    std::string id = ids[i] ? std::move(*ids[i]) : "__slot_" + std::to_string(i);
    std::optional<json> metadata;
    if (auto m = snapshot.metadata.find(slot); m != snapshot.metadata.end()) {
      metadata = std::move(m->second);
    }
    out.slots[i] = Record(std::move(id), vector ? std::move(**vector) : std::vector<float>(),
                          std::move(metadata));
  }
  snapshot.vectors.clear();
  snapshot.metadata.clear();
  return out;
}

Result<ReplayOutcome> replay_wal_into_records(TarnFile& storage, RecordStore& records,
                                              SideIndexes& side_indexes,
                                              const RecoveryContext& ctx) {
  WalReplayOptions options;
  options.slim_snapshot_loaded = ctx.slim_snapshot_loaded;
  options.slim_wal_epoch = ctx.slim_wal_epoch;
  options.cutoff = storage.manifest_wal_replay_cutoff();
  TARN_ASSIGN_OR_RETURN(std::vector<WalEntry> entries,
                        read_wal_for_replay(storage.wal(), options));
  // When the records snapshot covers the log (it read nothing), the entries there are
  // obsolete; writes from now on start a new epoch instead of joining them.
  if (ctx.slim_snapshot_loaded) storage.wal().discard_entries_covered_by(ctx.slim_wal_epoch);

  ReplayOutcome out;
  Roaring inserted;
  SideIndexes::Writer side = side_indexes.writer();
  const auto edges = [&]() -> EdgeSideIndex& {
    EdgeSideIndex* index = side.find<EdgeSideIndex>();
    TARN_CHECK(index != nullptr, "every store has an edge side index");
    return *index;
  };
  for (const WalEntry& entry : entries) {
    Result<WalRecord> record = decode_wal_record(entry);
    if (!record.ok()) {
      ++out.skipped;
      continue;
    }
    if (auto* insert = std::get_if<WalInsertData>(&*record)) {
      // Metadata text that does not parse leaves the record without metadata; the record
      // itself is still restored.
      std::optional<json> metadata;
      if (insert->metadata) {
        Result<json> value = json_from_text(text_bytes(*insert->metadata));
        if (value.ok()) metadata = std::move(value).value();
      }
      // Only a record written with a sparse vector alone, while the table had no dimension,
      // is logged with an empty vector. It keeps its empty vector while the table still has
      // none (the table gives it zeros once its dimension is fixed), and takes zeros now
      // otherwise.
      if (insert->vector.empty()) insert->vector.assign(records.dimensions(), 0.0f);
      const std::optional<uint32_t> previous = records.get_slot(insert->id);
      Result<uint32_t> slot =
          records.set(std::move(insert->id), std::move(insert->vector), std::move(metadata));
      if (!slot.ok()) {
        // A vector of another length than the table's: no acknowledged write produces one.
        ++out.skipped;
        continue;
      }
      side.follow_replayed_write(SlotWrite{*slot, previous}, records);
      inserted.add(*slot);
      ++out.applied;
    } else if (auto* del = std::get_if<WalDeleteData>(&*record)) {
      const auto [removed, slot] = records.remove(del->id);
      if (removed) side.follow_replayed_delete(slot, del->id);
      ++out.applied;
    } else if (auto* add = std::get_if<WalInsertEdgeData>(&*record)) {
      // Applied in log order, so an edge deleted and added again stays.
      Edge edge{std::move(add->from_id), std::move(add->to_id), std::move(add->edge_type),
                std::nullopt, add->weight};
      if (add->metadata) {
        Result<json> value = json_from_text(text_bytes(*add->metadata));
        if (value.ok()) edge.metadata = std::move(value).value();
      }
      edges().enable().add_edge(edge);
      ++out.edge_entries;
    } else if (auto* del_edge = std::get_if<WalDeleteEdgeData>(&*record)) {
      edges().enable().remove_edge(del_edge->from_id, del_edge->to_id, del_edge->edge_type);
      ++out.edge_entries;
    } else if (auto* sparse = std::get_if<WalSetSparseData>(&*record)) {
      // The record's insert entry came first; a sparse vector whose record is gone (its insert
      // was skipped) has nowhere to go.
      const std::optional<uint32_t> slot = records.get_slot(sparse->id);
      if (!slot || !records.is_live(*slot)) {
        ++out.skipped;
        continue;
      }
      SparseSideIndex* index = side.find<SparseSideIndex>();
      TARN_CHECK(index != nullptr, "every store has a sparse side index");
      index->enable().insert(*slot, SparseVector::from_sorted(std::move(sparse->indices),
                                                              std::move(sparse->values)));
      ++out.applied;
    } else if (auto* tokens = std::get_if<WalSetTokensData>(&*record)) {
      // As for sparse vectors: the record's insert entry came first. Tokens of another length
      // than the store's, or for a store without token storage, fit nowhere.
      const std::optional<uint32_t> slot = records.get_slot(tokens->id);
      MultiVecSideIndex* index = side.find<MultiVecSideIndex>();
      MultiVecStorage* storage = index != nullptr ? index->storage() : nullptr;
      const size_t count = tokens->values.size() / tokens->dim;
      if (!slot || !records.is_live(*slot) || storage == nullptr ||
          storage->dim() != tokens->dim || !storage->check_add(count).ok()) {
        ++out.skipped;
        continue;
      }
      storage->put(*slot, TokenSpan{tokens->values.data(), count, tokens->dim});
      ++out.applied;
    }
  }
  for (const uint32_t s : inserted) out.inserted_slots.push_back(s);
  return out;
}

namespace {

// The record slots of a loaded engine's nodes; none when a slot appears twice (a damaged or
// foreign directory) or when the engine has a non-empty mutable segment (never saved so).
std::optional<Roaring> graph_slots(const SegmentManager& engine) {
  if (engine.mutable_len() != 0) return std::nullopt;
  Roaring slots;
  size_t nodes = 0;
  for (const auto& segment : engine.read_view()->frozen()) {
    const NodeStorage& storage = segment->index().storage();
    for (uint32_t i = 0; i < storage.len(); ++i) slots.add(storage.stored_id_fast(i));
    nodes += storage.len();
  }
  if (slots.cardinality() != nodes) return std::nullopt;
  return slots;
}

}  // namespace

Result<InitializedSegments> initialize_segments(const std::filesystem::path& base_path,
                                                const TarnFile& storage,
                                                const RecordStore& records,
                                                const RecoveryContext& ctx) {
  InitializedSegments out;
  const uint32_t dims = records.dimensions();
  const size_t live = records.len();
  if (live == 0 || dims == 0) return out;

  const std::string dir = segments_dir_for(base_path.string());
  uint64_t stored_generation = 0;
  if (auto it = storage.config().find(kConfigSegmentsGeneration); it != storage.config().end()) {
    stored_generation = it->second;
  }

  std::unique_ptr<SegmentManager> loaded;
  Result<bool> dir_exists = storage.file_system()->exists(dir);
  if (dir_exists.ok() && *dir_exists) {
    // A directory that does not load (or is no directory) leaves the rebuild below.
    Result<std::unique_ptr<SegmentManager>> manager =
        SegmentManager::load_with(dir, storage.file_system());
    if (manager.ok() && (*manager)->generation() == stored_generation &&
        (*manager)->config().dimensions == dims) {
      loaded = std::move(manager).value();
    }
  }
  if (loaded) {
    // The saved graph holds one node per slot written before the save, deleted ones included
    // (deletes leave their nodes, and searches skip slots that are no longer live). It can be
    // kept when none of its nodes belongs to a live record without a vector, and every live
    // record is either in it or can be added now. Slots are only renumbered by a compaction,
    // which also changes the graph's generation, so a slot in the graph still has its vector.
    std::optional<Roaring> in_graph = graph_slots(*loaded);
    std::vector<uint32_t> missing;
    bool usable = in_graph.has_value();
    if (usable) {
      for (const uint32_t slot : records.live_slots()) {
        if (!in_graph->contains(slot)) missing.push_back(slot);
      }
      for (const uint32_t slot : *in_graph) {
        if (!records.is_live(slot)) continue;
        (void)records.with_vector_by_slot(slot, [&](const std::vector<float>* v) {
          if (v == nullptr || v->size() != dims) usable = false;
          return Status::OK();
        });
      }
      // Adding more than half of the records one by one is slower than building them all.
      if (missing.size() > live / 2) usable = false;
    }
    if (usable && missing.empty()) {
      out.source = EngineSource::Reused;
    } else if (usable) {
      bool ok = true;
      Progress* progress = Progress::current();
      progress_add_total(progress, missing.size());
      for (const uint32_t slot : missing) {
        // A stop fails the open; nothing has been written.
        if (progress_stopped(progress)) return Status::Cancelled();
        progress_advance(progress, 1);
        Status st = records.with_vector_by_slot(slot, [&](const std::vector<float>* v) {
          // A record restored from an id alone has no vector and stays out of the graph.
          if (v == nullptr || v->size() != dims) return Status::OK();
          return loaded->insert_into_published_mutable(*v, slot).status();
        });
        if (!st.ok()) {
          ok = false;
          break;
        }
      }
      if (ok) out.source = EngineSource::CaughtUp;
    }
    if (out.source != EngineSource::None) {
      loaded->continue_numbering_in(dir, storage.file_system());
      loaded->set_pending_merge_dir(dir);
      out.engine = std::move(loaded);
      return out;
    }
    loaded.reset();
  }

  SegmentConfig config;
  config.dimensions = dims;
  config.params = ctx.hnsw_params;
  config.distance_fn = ctx.distance_metric;
  config.quantization = ctx.quantization;
  const std::vector<uint32_t> live_slots = records.live_slots();
  Result<std::unique_ptr<SegmentManager>> built = records.with_vectors_by_slots(
      live_slots, [&](std::span<const std::pair<uint32_t, std::span<const float>>> found) {
        std::vector<std::span<const float>> vectors;
        std::vector<uint32_t> slots;
        vectors.reserve(found.size());
        slots.reserve(found.size());
        for (const auto& [slot, v] : found) {
          // Records restored from an id alone have no vector and stay out of the graph.
          if (v.size() != dims) continue;
          vectors.push_back(v);
          slots.push_back(slot);
        }
        return tbb::this_task_arena::isolate([&] {
          return SegmentManager::build_parallel_with_slots_from_refs(config, vectors, slots);
        });
      });
  if (!built.ok()) return built.status();
  out.engine = std::move(built).value();
  // The directory may hold files of another graph (older, or saved by a process that died
  // before its container was written); the new graph's segments must not be mistaken for
  // them. (Each flush saves above the generation the container names.)
  out.engine->continue_numbering_in(dir, storage.file_system());
  out.engine->set_pending_merge_dir(dir);
  out.source = EngineSource::Rebuilt;
  return out;
}

}  // namespace tarndb
