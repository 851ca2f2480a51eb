/*
 * Creates, opens and rewrites the container file, and appends store changes to the write-ahead log
 * beside it. Creating and opening both take the container's exclusive lock before they read or
 * change its contents, and the lock stays with `file_` from then on. Logged changes go through
 * `append_entry`, while settings collect in `header_` and `config_` until `write_tarn_manifest`
 * persists them. That rewrite builds a complete temporary file, renames it over the old one, swaps
 * the open file, map and manifest, and only then empties the log. `manifest_` therefore describes
 * the container on disk, and `config_` what the next one will say.
 */
#include "storage/container.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "common/crc32.h"
#include "common/encoding.h"
#include "storage/paths.h"

namespace tarndb {

namespace {

// Bound for the blob and manifest lengths and the settings that are narrowed to 32 bits below.
constexpr uint64_t kU32Max = 0xFFFFFFFFull;

// A process killed with the database open can hold its lock for a moment after its parent has
// reaped it: the kernel may close the last reference to a file it had mapped only after the
// exit is reported (measured: an open right after a killed writer was reaped found the lock
// taken about once in 20 tries, and a second try a moment later never did). So a lock found
// taken is tried again for up to this long before the database counts as locked.
constexpr auto kLockPatience = std::chrono::milliseconds(250);
// At 5 ms a pause, the 250 ms above allow roughly fifty tries.
constexpr auto kLockRetryPause = std::chrono::milliseconds(5);

// The deadline is looked at after a try, so at least one is made. Only kWouldBlock is retried;
// another error comes back at once, since waiting would not cure it.
Status lock_exclusive_patiently(File& file) {
  const auto give_up = std::chrono::steady_clock::now() + kLockPatience;
  for (;;) {
    Status st = file.try_lock_exclusive();
    if (st.ok() || st.kind() != IoKind::kWouldBlock ||
        std::chrono::steady_clock::now() >= give_up) {
      return st;
    }
    std::this_thread::sleep_for(kLockRetryPause);
  }
}

// Takes the container's lock and checks that `path` still names the locked file: a rewrite in
// another process may have renamed a new container over it between our open and our lock.
Status lock_container(FileSystem* fs, File& file, const std::string& path) {
  if (!lock_exclusive_patiently(file).ok()) return Status::WouldBlock(kDatabaseLockedMessage);
  // `locked` describes the open descriptor and `named` whatever the path refers to now. The
  // comparison has to follow the lock: done earlier, a rename could still slip in between the two.
  // An identity that cannot be read counts as a mismatch.
  auto locked = file.identity();
  auto named = fs->identity(path);
  if (!locked.ok() || !named.ok() || !(*locked == *named)) {
    return Status::WouldBlock(kDatabaseLockedMessage);
  }
  return Status::OK();
}

// The end of a container written from `manifest_offset` on: the manifest header, the manifest
// bytes and the footer pointing back at them. The file ends with the returned bytes.
ByteBuffer manifest_region(ByteSpan manifest_bytes, uint64_t manifest_offset) {
  // The length is narrowed to 32 bits here, so a caller with a manifest of unbounded size checks
  // it first, as `write_tarn_manifest` does.
  ByteBuffer region = encode_manifest_header(static_cast<uint32_t>(manifest_bytes.size()),
                                             crc32_ieee(manifest_bytes));
  region.insert(region.end(), manifest_bytes.begin(), manifest_bytes.end());
  TarnFooter footer;
  footer.manifest_offset = manifest_offset;
  // Taken while `region` holds just the manifest header and manifest, so the value is the offset
  // at which the footer starts. Appending the footer first would change it.
  footer.total_len = manifest_offset + region.size();
  const ByteBuffer footer_bytes = encode_tarn_footer(footer);
  region.insert(region.end(), footer_bytes.begin(), footer_bytes.end());
  return region;
}

// Writes the empty or settings-only manifest of a new container at offset 4096, the footer after
// it, and forces the file.
Status write_initial_container(File& file, const TarnHeader& header,
                               const std::map<std::string, uint64_t>& manifest_config) {
  // `create_impl` has already cut the file to zero length, so nothing old can remain behind the
  // footer written here.
  TARN_RETURN_IF_ERROR(file.write_at(0, encode_tarn_header(header)));
  TarnManifest manifest;
  manifest.config = manifest_config;
  const ByteBuffer bytes = encode_manifest(manifest);
  TARN_RETURN_IF_ERROR(
      file.write_at(kTarnHeaderBlockSize, manifest_region(bytes, kTarnHeaderBlockSize)));
  return file.sync();
}

// Lets the manifest's settings override those of the header block. A missing key, or a value too
// large for a 32-bit field, leaves the header's own value in place.
void apply_config_to_header(const std::map<std::string, uint64_t>& config, TarnHeader& h) {
  auto get = [&](const char* key) -> std::optional<uint64_t> {
    auto it = config.find(key);
    if (it == config.end()) return std::nullopt;
    return it->second;
  };
  auto get_u32 = [&](const char* key, uint32_t& field) {
    if (auto v = get(key); v && *v <= kU32Max) field = static_cast<uint32_t>(*v);
  };
  if (auto v = get(kConfigCount)) h.count = *v;
  get_u32(kConfigDimensions, h.dimensions);
  get_u32(kConfigHnswM, h.hnsw_m);
  get_u32(kConfigHnswEfConstruction, h.hnsw_ef_construction);
  get_u32(kConfigHnswEfSearch, h.hnsw_ef_search);
  if (auto v = get(kConfigMetric)) h.metric = metric_from_byte(static_cast<uint8_t>(*v));
}

// Finds the first segment of `type` that lies wholly inside `file`; segments reaching outside are
// passed over, not reported. The result borrows from `file`.
std::optional<ByteSpan> blob_in(ByteSpan file, const std::vector<NodeLocation>& nodes,
                                SegmentType type) {
  for (const NodeLocation& n : nodes) {
    if (n.segment_type != type) continue;
    // Subtracting avoids the wrap that offset + length could suffer. In a 10000-byte file, offset
    // 9000 leaves 1000 bytes, so a length of 1001 is skipped; the first test keeps the subtraction
    // from going below zero.
    if (n.offset > file.size() || n.length > file.size() - n.offset) continue;
    return file.subspan(static_cast<size_t>(n.offset), n.length);
  }
  return std::nullopt;
}

}  // namespace

// Works out names and touches no file. `vec_path_` starts as the primary vector file; `open` and
// `checkpoint_full` may switch it to the alternate one.
TarnFile::TarnFile(FileSystem* fs, std::string_view base_path)
    : fs_(fs),
      base_path_(base_path),
      path_(compute_tarn_path(base_path)),
      vec_path_(compute_vecs_path(base_path)),
      records_path_(compute_records_path(base_path)) {}

TarnFile::~TarnFile() = default;

// `dimensions` matters only when a container has to be created; an existing one keeps the value it
// was stored with.
Result<std::unique_ptr<TarnFile>> TarnFile::open_or_create(std::string_view base_path,
                                                           uint32_t dimensions, FileSystem* fs) {
  TARN_ASSIGN_OR_RETURN(const bool exists, fs->exists(compute_tarn_path(base_path)));
  if (exists) return open(base_path, fs);
  return create(base_path, dimensions, fs);
}

Result<std::unique_ptr<TarnFile>> TarnFile::create(std::string_view base_path, uint32_t dimensions,
                                                   FileSystem* fs) {
  return create_impl(base_path, dimensions, nullptr, fs);
}

Result<std::unique_ptr<TarnFile>> TarnFile::create(std::string_view base_path,
                                                   const TarnSettings& settings, FileSystem* fs) {
  return create_impl(base_path, settings.dimensions, &settings, fs);
}

// Shared by both `create` overloads. With null `settings` the first manifest has no configuration
// and the dimensions stand in the header block alone; `config_` holds them too. With settings, the
// manifest repeats them.
Result<std::unique_ptr<TarnFile>> TarnFile::create_impl(std::string_view base_path,
                                                        uint32_t dimensions,
                                                        const TarnSettings* settings,
                                                        FileSystem* fs) {
  std::unique_ptr<TarnFile> t(new TarnFile(fs, base_path));
  // The file is emptied only once it is locked, so a failed create cannot wipe a database
  // another process holds.
  TARN_ASSIGN_OR_RETURN(t->file_, fs->open(t->path_, OpenOptions::read_write_create()));
  TARN_RETURN_IF_ERROR(lock_container(fs, *t->file_, t->path_));
  TARN_RETURN_IF_ERROR(t->file_->set_len(0));

  t->header_.dimensions = dimensions;
  t->config_[kConfigDimensions] = dimensions;
  std::map<std::string, uint64_t> manifest_config;
  if (settings != nullptr) {
    t->header_.metric = settings->metric;
    t->header_.hnsw_m = settings->hnsw_m;
    t->header_.hnsw_ef_construction = settings->hnsw_ef_construction;
    t->header_.hnsw_ef_search = settings->hnsw_ef_search;
    t->header_.quantization =
        settings->quantization ? QuantizationCode::Sq8 : QuantizationCode::F32;
    t->config_[kConfigMetric] = static_cast<uint8_t>(settings->metric);
    t->config_[kConfigHnswM] = settings->hnsw_m;
    t->config_[kConfigHnswEfConstruction] = settings->hnsw_ef_construction;
    t->config_[kConfigHnswEfSearch] = settings->hnsw_ef_search;
    // The key is set only when quantization is on; the header field above records either case.
    if (settings->quantization) t->config_[kConfigQuantization] = 1;
    manifest_config = t->config_;
  }
  TARN_RETURN_IF_ERROR(write_initial_container(*t->file_, t->header_, manifest_config));
  // The new name must survive a crash as well as the bytes behind it.
  (void)fs->sync_dir(parent_directory(t->path_));

  // The log is opened under the container's lock, which keeps a second process that goes through
  // `create` or `open` from appending to it.
  TARN_ASSIGN_OR_RETURN(t->wal_, Wal::open(fs, compute_wal_path(base_path)));
  return t;
}

// Reads from the outside in: the footer at the file's end locates the manifest, and the manifest's
// configuration then decides which vector file to use. An early return destroys `t`, which closes
// what was opened so far.
Result<std::unique_ptr<TarnFile>> TarnFile::open(std::string_view base_path, FileSystem* fs) {
  std::unique_ptr<TarnFile> t(new TarnFile(fs, base_path));
  TARN_ASSIGN_OR_RETURN(t->file_, fs->open(t->path_, OpenOptions::read_write()));
  TARN_RETURN_IF_ERROR(lock_container(fs, *t->file_, t->path_));

  TARN_ASSIGN_OR_RETURN(uint64_t size, t->file_->size());
  // Besides rejecting a file too short to hold both parts, this keeps size - kTarnFooterSize below
  // from wrapping around.
  if (size < kTarnHeaderBlockSize + kTarnFooterSize) {
    return Status::InvalidData(kInvalidFooterMessage);
  }
  uint8_t footer_bytes[kTarnFooterSize];
  TARN_RETURN_IF_ERROR(read_exact_at(*t->file_, size - kTarnFooterSize, footer_bytes));
  TARN_ASSIGN_OR_RETURN(TarnFooter footer, decode_tarn_footer(footer_bytes));

  ByteBuffer header_block(kTarnHeaderBlockSize);
  TARN_RETURN_IF_ERROR(read_exact_at(*t->file_, 0, header_block));
  TARN_ASSIGN_OR_RETURN(t->header_, decode_tarn_header(header_block));

  TARN_ASSIGN_OR_RETURN(t->mmap_, t->file_->map(MapMode::kReadOnly, size));
  TARN_ASSIGN_OR_RETURN(t->wal_, Wal::open(fs, compute_wal_path(base_path)));

  TARN_ASSIGN_OR_RETURN(ByteSpan manifest_bytes, locate_manifest(t->mmap_->bytes(), footer));
  auto manifest = decode_manifest(manifest_bytes);
  if (!manifest.ok()) {
    return Status::InvalidData("Failed to decode manifest: " + manifest.status().message());
  }
  t->manifest_ = std::move(manifest).value();
  // `config_` is a working copy: `put_config` changes it, while `manifest_` keeps what the
  // container on disk says.
  t->config_ = t->manifest_.config;
  apply_config_to_header(t->config_, t->header_);
  // Entries logged from now on must not fall under the container's cutoff, even when the
  // epoch file is behind it (damaged, or lost with a crash).
  if (auto cutoff = t->manifest_wal_replay_cutoff()) t->wal_->start_epoch_above(cutoff->epoch);

  if (auto blob = t->find_blob(SegmentType::IndexMetadata)) {
    // Copied because a container rewrite drops the map that `blob` points into.
    t->hnsw_index_bytes_ = ByteBuffer(blob->begin(), blob->end());
  }

  // Full checkpoints alternate between two vector files; the configuration names the current
  // one, and the other (with any temporary file) is what an interrupted checkpoint left behind.
  const auto alt = t->config_.find(kConfigVecFileAlt);
  // Any value other than 1, like a missing key, means the primary name.
  const bool use_alt = alt != t->config_.end() && alt->second == 1;
  t->vec_path_ = use_alt ? compute_alt_vecs_path(base_path) : compute_vecs_path(base_path);
  const std::string stale =
      use_alt ? compute_vecs_path(base_path) : compute_alt_vecs_path(base_path);
  // Deleting is sound only because the lock is held, so no other process can be in the middle of a
  // checkpoint that writes these names. A failed removal is ignored, but a failed existence check
  // ends the open.
  for (const std::string& leftover : {stale, temporary_path(stale), temporary_path(t->vec_path_)}) {
    TARN_ASSIGN_OR_RETURN(const bool present, fs->exists(leftover));
    if (present) (void)fs->remove_file(leftover);
  }

  auto vec_flag = t->config_.find(kConfigVecFile);
  if (vec_flag != t->config_.end() && vec_flag->second == 1) {
    TARN_ASSIGN_OR_RETURN(bool vec_exists, fs->exists(t->vec_path_));
    // When the configured file is absent, `vec_file_` stays null and the open still succeeds.
    if (vec_exists) {
      TARN_ASSIGN_OR_RETURN(t->vec_file_, fs->open(t->vec_path_, OpenOptions::read_write()));
      TARN_ASSIGN_OR_RETURN(uint64_t vec_size, t->vec_file_->size());
      // An empty vector file, as `checkpoint_incremental` leaves when there are no slots, is kept
      // open but unmapped. `write_dirty_vectors` grows and maps it once there are vectors to
      // store.
      if (vec_size != 0) {
        TARN_ASSIGN_OR_RETURN(t->vec_mmap_, t->vec_file_->map(MapMode::kSharedWritable, vec_size));
      }
    }
  }
  return t;
}

// Changing `header_` is enough: the next `write_tarn_manifest` encodes it and also copies these
// three values over their configuration keys.
void TarnFile::set_hnsw_params(uint16_t m, uint16_t ef_construction, uint16_t ef_search) {
  header_.hnsw_m = m;
  header_.hnsw_ef_construction = ef_construction;
  header_.hnsw_ef_search = ef_search;
}

// Changes memory only; the value reaches disk with the next container rewrite.
Status TarnFile::put_config(std::string_view key, uint64_t value) {
  config_.insert_or_assign(std::string(key), value);
  if (key == kConfigQuantization) {
    header_.quantization = quantization_from_byte(static_cast<uint8_t>(value));
  } else if (key == kConfigDimensions) {
    if (value > kU32Max) return Status::Error(kDimensionsOverflowMessage, IoKind::kOther);
    // The header must follow, because `write_tarn_manifest` overwrites the dimensions key with the
    // header's value and the setting would otherwise be lost.
    header_.dimensions = static_cast<uint32_t>(value);
  }
  return Status::OK();
}

// Takes the builder's Result so that a body that could not be built returns its error here, before
// anything is appended. The checksum covers the body alone.
Status TarnFile::append_entry(WalEntryType type, Result<ByteBuffer> body) {
  if (!body.ok()) return body.status();
  return wal_->append(type, *body, crc32_ieee(*body));
}

Status TarnFile::log_insert(std::string_view id, std::span<const float> vector,
                            const nlohmann::json* metadata) {
  // Owns the serialized text, since the body builder gets only a view of it. Null `metadata` gives
  // an entry without metadata.
  std::optional<std::string> text;
  if (metadata != nullptr) {
    TARN_ASSIGN_OR_RETURN(text, json_to_compact_text(*metadata));
  }
  return append_entry(WalEntryType::InsertNode,
                      build_insert_node_body(id, vector,
                                             text ? std::optional<std::string_view>(*text)
                                                  : std::nullopt));
}

Status TarnFile::log_delete(std::string_view id) {
  return append_entry(WalEntryType::DeleteNode, build_delete_node_body(id));
}

Status TarnFile::log_insert_edge(std::string_view from_id, std::string_view to_id,
                                 std::string_view edge_type, float weight,
                                 std::optional<ByteSpan> metadata) {
  return append_entry(WalEntryType::InsertEdge,
                      build_insert_edge_body(from_id, to_id, edge_type, weight, metadata));
}

Status TarnFile::log_delete_edge(std::string_view from_id, std::string_view to_id,
                                 std::string_view edge_type) {
  return append_entry(WalEntryType::DeleteEdge, build_delete_edge_body(from_id, to_id, edge_type));
}

Status TarnFile::log_set_sparse(std::string_view id, std::span<const uint32_t> indices,
                                std::span<const float> values) {
  return append_entry(WalEntryType::SetSparse, build_set_sparse_body(id, indices, values));
}

Status TarnFile::log_set_tokens(std::string_view id, uint32_t dim,
                                std::span<const float> values) {
  return append_entry(WalEntryType::SetTokens, build_set_tokens_body(id, dim, values));
}

// Always fails: a container rewrite needs the record table, which this signature does not carry.
// The checkpoints that take CheckpointRecords do the work.
Status TarnFile::checkpoint() {
  return Status::Error(kCheckpointNeedsSnapshotMessage, IoKind::kOther);
}

// Writes the container that ends a full or incremental checkpoint. The vector file must already be
// synced, because the new manifest may refer to it, and `records` must reflect every entry in the
// log, because the log is emptied at the end.
Status TarnFile::write_tarn_manifest(ManifestRecords records, const CheckpointOptions& options) {
  // Segment lengths are stored in 32 bits. Checking before the temporary file is opened means an
  // oversized blob costs no I/O; the other blobs travel inside the manifest and fall under its own
  // limit.
  for (const auto& blob : {options.hnsw_bytes, options.multivec_bytes}) {
    if (blob && blob->size() > kU32Max) return Status::InvalidData(kSegmentTooLargeMessage);
  }

  const std::string tmp_path = temporary_path(path_);
  TARN_ASSIGN_OR_RETURN(std::unique_ptr<File> tmp,
                        fs_->open(tmp_path, OpenOptions::create_truncate()));
  // Locked before it is renamed into place, so the container's name never refers to an
  // unlocked file.
  if (!tmp->try_lock_exclusive().ok()) return Status::WouldBlock(kDatabaseLockedMessage);
  TARN_RETURN_IF_ERROR(tmp->write_at(0, encode_tarn_header(header_)));

  TarnManifest m;
  uint64_t end = kTarnBlockAlign;
  if (options.hnsw_bytes) {
    TARN_RETURN_IF_ERROR(tmp->write_at(end, *options.hnsw_bytes));
    m.nodes.push_back({end, static_cast<uint32_t>(options.hnsw_bytes->size()),
                       SegmentType::IndexMetadata});
    end += options.hnsw_bytes->size();
  }
  if (options.multivec_bytes) {
    // A first blob that ends one byte past a block boundary pushes this one to the next boundary.
    end = round_up(end, kTarnBlockAlign);
    TARN_RETURN_IF_ERROR(tmp->write_at(end, *options.multivec_bytes));
    m.nodes.push_back({end, static_cast<uint32_t>(options.multivec_bytes->size()),
                       SegmentType::MultiVectors});
    end += options.multivec_bytes->size();
  }

  // Builds the reverse map and the highest slot in use: ids at slots 0 and 7 give 7. It must run
  // before `id_to_index` is moved away.
  for (const auto& [id, slot] : records.id_to_index) {
    m.index_to_id[slot] = id;
    m.max_node_id = std::max(m.max_node_id, slot);
  }
  m.id_to_index = std::move(records.id_to_index);
  m.deleted = std::move(records.deleted);
  for (auto& [slot, text] : records.metadata) {
    // Tests `m.deleted`, as the bitmap has been moved out of `records` by now.
    if (!m.deleted.contains(slot)) m.metadata.emplace(slot, std::move(text));
  }
  // The option bytes are borrowed for this call only, whereas the manifest lives on in
  // `manifest_`.
  auto copy = [](const std::optional<ByteSpan>& b) -> std::optional<ByteBuffer> {
    if (!b) return std::nullopt;
    return ByteBuffer(b->begin(), b->end());
  };
  m.metadata_index = copy(options.metadata_index_bytes);
  m.multivec_offsets = copy(options.multivec_offsets);
  m.sparse_index_bytes = copy(options.sparse_index_bytes);
  m.edge_store_bytes = copy(options.edge_store_bytes);

  // The working settings go in first so that the live values from `header_`, `records` and the log
  // replace any older ones under the same keys.
  m.config = config_;
  m.config[kConfigCount] = records.live_count;
  m.config[kConfigDimensions] = header_.dimensions;
  m.config[kConfigHnswM] = header_.hnsw_m;
  m.config[kConfigHnswEfConstruction] = header_.hnsw_ef_construction;
  m.config[kConfigHnswEfSearch] = header_.hnsw_ef_search;
  m.config[kConfigMetric] = static_cast<uint8_t>(header_.metric);
  m.config[kConfigManifestWalEpoch] = wal_->truncation_epoch();
  if (wal_->entry_count() > 0) {
    // Marks the entries this container already includes, in case a crash comes after the rename
    // but before the log is emptied. With a next timestamp of 42, entries up to 41 of this epoch
    // are covered.
    m.config[kConfigManifestWalMaxTs] = wal_->next_timestamp() - 1;
  } else {
    // `config_` may carry a timestamp loaded from an earlier manifest, which must not be paired
    // with the current epoch.
    m.config.erase(kConfigManifestWalMaxTs);
  }
  // This is why `checkpoint_full` installs its new map before calling: the flag is what makes
  // `open` look for the vector file.
  if (vec_mmap_) m.config[kConfigVecFile] = 1;
  if (const auto& mv = options.multivec_config) {
    m.config[kConfigMuveraRepetitions] = mv->repetitions;
    m.config[kConfigMuveraPartitionBits] = mv->partition_bits;
    m.config[kConfigMuveraSeed] = mv->seed;
    m.config[kConfigMuveraTokenDim] = mv->token_dim;
    if (mv->d_proj) m.config[kConfigMuveraDProj] = *mv->d_proj;
    if (mv->pool_factor) m.config[kConfigMuveraPoolFactor] = *mv->pool_factor;
    if (mv->max_tokens) m.config[kConfigMuveraMaxTokens] = *mv->max_tokens;
  }

  const ByteBuffer manifest_bytes = encode_manifest(m);
  if (manifest_bytes.size() > kU32Max) {
    return Status::InvalidData("Manifest exceeds u32::MAX bytes");
  }
  const uint64_t manifest_offset = round_up(end, kTarnBlockAlign);
  const ByteBuffer region = manifest_region(manifest_bytes, manifest_offset);
  TARN_RETURN_IF_ERROR(tmp->write_at(manifest_offset, region));
  const uint64_t file_len = manifest_offset + region.size();
  // `open` finds the footer by counting back from the end of the file, so the length has to stop
  // exactly there.
  TARN_RETURN_IF_ERROR(tmp->set_len(file_len));
  // Must precede the rename; otherwise a crash could leave the container's name on a file whose
  // bytes never reached the disk.
  TARN_RETURN_IF_ERROR(tmp->sync());

  // Until the rename succeeds the old container stays open and locked, and nothing changed.
  TARN_RETURN_IF_ERROR(fs_->rename(tmp_path, path_));
  (void)fs_->sync_dir(parent_directory(path_));

  // The renamed file is now the durable state; swapping it in closes the old one, whose lock no
  // longer guards the name.
  mmap_.reset();
  file_ = std::move(tmp);
  // Set before the steps that can still fail. After an error, `checkpoint_full` reads `manifest_`
  // to learn whether the new container took effect, and chooses between keeping the new vector
  // file and going back to the old one.
  manifest_ = std::move(m);
  header_.count = records.live_count;
  TARN_ASSIGN_OR_RETURN(mmap_, file_->map(MapMode::kReadOnly, file_len));
  // Comes after the rename because until then the log holds the only durable copy of its entries.
  TARN_RETURN_IF_ERROR(wal_->truncate());
  // The new container covers every slot, so `checkpoint_vectors_only` starts collecting changed
  // slots afresh.
  accumulated_dirty_ = Roaring();
  return Status::OK();
}

// Reads `manifest_`, not `config_`, because the cutoff must match the container on disk. A
// container without an epoch, such as a newly created one, has no cutoff; without a timestamp only
// the epoch is set.
std::optional<ReplayCutoff> TarnFile::manifest_wal_replay_cutoff() const {
  auto epoch = manifest_.config.find(kConfigManifestWalEpoch);
  if (epoch == manifest_.config.end()) return std::nullopt;
  ReplayCutoff cutoff;
  cutoff.epoch = epoch->second;
  if (auto ts = manifest_.config.find(kConfigManifestWalMaxTs); ts != manifest_.config.end()) {
    cutoff.max_timestamp = ts->second;
  }
  return cutoff;
}

// Empty when nothing is mapped, for instance after a rewrite whose final map failed. The span is
// valid only until the next rewrite replaces the map.
ByteSpan TarnFile::mapped_bytes() const {
  if (!mmap_) return {};
  return mmap_->bytes();
}

std::optional<ByteSpan> TarnFile::find_blob(SegmentType type) const {
  return blob_in(mapped_bytes(), manifest_.nodes, type);
}

// Replaces the map before the file, so the old region is unmapped before its descriptor closes.
// `checkpoint_full` moves the old pair out first, to be able to put it back.
void TarnFile::install_vec_file(std::unique_ptr<File> file, std::unique_ptr<MappedRegion> map) {
  vec_mmap_ = std::move(map);
  vec_file_ = std::move(file);
}

}  // namespace tarndb
