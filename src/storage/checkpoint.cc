// The snapshot checkpoints of TarnFile: the flat vector file (".vecs": slot i's D little-endian
// floats at byte i * D * 4, zeros for empty and wrongly sized slots and for slots deleted before
// the last container rewrite; a slot deleted since keeps its old vector), the slim records
// snapshot, and the container rewrite that closes a full or incremental checkpoint.
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "common/encoding.h"
#include "storage/container.h"
#include "storage/paths.h"
#include "storage/records_snapshot.h"

namespace tarndb {
namespace {

// Bytes of one slot's vector, and of `slots` of them; fails when that overflows 64 bits or
// cannot be mapped.
Result<uint64_t> vec_file_length(uint32_t dims, size_t slots) {
  const uint64_t per_slot = uint64_t{dims} * 4;
  if (slots != 0 && per_slot > std::numeric_limits<uint64_t>::max() / slots) {
    return Status::InvalidInput(kMapTooLargeMessage);
  }
  return per_slot * slots;
}

// Copies `slot`'s vector (zeros when it is deleted, empty or not `dims` long) to `dst`. Maps start
// aligned and slots are whole floats apart, so `dst` can be written as floats; the host is
// little-endian (x86-64), so they go in as they are.
void write_slot(const CheckpointRecords& records, const Roaring& deleted, uint32_t slot,
                uint32_t dims, uint8_t* dst) {
  const size_t bytes = size_t{dims} * 4;
  if (deleted.contains(slot) ||
      !records.copy_vector(slot, std::span<float>(reinterpret_cast<float*>(dst), dims))) {
    std::memset(dst, 0, bytes);
  }
}

// The record-table state a container rewrite persists.
Result<ManifestRecords> manifest_records(const CheckpointRecords& records) {
  ManifestRecords m;
  m.id_to_index = records.id_to_slot_ref();
  m.deleted = records.deleted_bitmap();
  for (auto& [slot, metadata] : records.iter_metadata()) {
    if (m.deleted.contains(slot)) continue;
    TARN_ASSIGN_OR_RETURN(std::string text, json_to_compact_text(metadata));
    m.metadata.emplace(slot, std::move(text));
  }
  m.live_count = records.len();
  return m;
}

}  // namespace

Status TarnFile::checkpoint_full(const CheckpointRecords& records,
                                 const CheckpointOptions& options) {
  const uint32_t dims = header_.dimensions;
  const size_t slots = records.slot_count();
  if (dims == 0 || slots == 0) {
    TARN_ASSIGN_OR_RETURN(ManifestRecords m, manifest_records(records));
    return write_tarn_manifest(std::move(m), options);
  }

  // The new vectors go into the vector file the current container does not refer to. The
  // current file stays intact (and mapped) until the new container, which names the new file,
  // has been renamed into place: a crash at any point leaves a container and a vector file
  // that agree, even when the slot numbering changed (after a compaction).
  // A container that never referred to a vector file has nothing to protect: its first one
  // is written under the current name.
  const bool first_file = vec_file_ == nullptr && config_.count(kConfigVecFile) == 0;
  const bool current_alt = vec_path_ != compute_vecs_path(base_path_);
  const bool to_alt = first_file ? current_alt : !current_alt;
  const std::string target =
      to_alt ? compute_alt_vecs_path(base_path_) : compute_vecs_path(base_path_);
  TARN_ASSIGN_OR_RETURN(const uint64_t length, vec_file_length(dims, slots));
  std::unique_ptr<File> file;
  std::unique_ptr<MappedRegion> map;
  const Status written = [&]() -> Status {
    TARN_ASSIGN_OR_RETURN(file, fs_->open(target, OpenOptions::create_truncate()));
    TARN_RETURN_IF_ERROR(file->set_len(length));
    TARN_ASSIGN_OR_RETURN(map, file->map(MapMode::kSharedWritable, length));
    const Roaring deleted = records.deleted_bitmap();
    const size_t slot_bytes = size_t{dims} * 4;
    for (uint32_t slot = 0; slot < slots; ++slot) {
      write_slot(records, deleted, slot, dims, map->data() + size_t{slot} * slot_bytes);
    }
    TARN_RETURN_IF_ERROR(map->sync());
    TARN_RETURN_IF_ERROR(file->sync());
    return fs_->sync_dir(parent_directory(target));
  }();
  if (!written.ok()) {
    map.reset();
    file.reset();
    (void)fs_->remove_file(target);
    return written;
  }

  TARN_ASSIGN_OR_RETURN(ManifestRecords m, manifest_records(records));
  std::unique_ptr<File> old_file = std::move(vec_file_);
  std::unique_ptr<MappedRegion> old_map = std::move(vec_mmap_);
  const std::string old_path = vec_path_;
  const std::map<std::string, uint64_t> old_config = config_;
  install_vec_file(std::move(file), std::move(map));
  vec_path_ = target;
  config_[kConfigVecFileAlt] = to_alt ? 1 : 0;

  const Status st = write_tarn_manifest(std::move(m), options);
  const auto committed_alt = manifest_.config.find(kConfigVecFileAlt);
  const uint64_t committed_alt_value =
      committed_alt == manifest_.config.end() ? 0 : committed_alt->second;
  const bool committed = manifest_.config.count(kConfigVecFile) != 0 &&
                         committed_alt_value == (to_alt ? 1u : 0u);
  if (!st.ok() && !committed) {
    // The container on disk still names the old file: go back to it.
    vec_mmap_.reset();
    vec_file_.reset();
    install_vec_file(std::move(old_file), std::move(old_map));
    vec_path_ = old_path;
    config_ = old_config;
    (void)fs_->remove_file(target);
    return st;
  }
  old_map.reset();
  old_file.reset();
  if (old_path == target) return st;
  TARN_ASSIGN_OR_RETURN(const bool old_present, fs_->exists(old_path));
  if (old_present) {
    (void)fs_->remove_file(old_path);
    (void)fs_->sync_dir(parent_directory(old_path));
  }
  return st;
}

Status TarnFile::write_dirty_vectors(const CheckpointRecords& records, const Roaring& dirty,
                                     uint32_t dims, size_t slots, bool zero_deleted) {
  if (vec_file_ == nullptr) return Status::NotFound(".vecs file not open");
  TARN_ASSIGN_OR_RETURN(const uint64_t length, vec_file_length(dims, slots));
  TARN_ASSIGN_OR_RETURN(const uint64_t current, vec_file_->size());
  if (current >= length) {
    if (vec_mmap_ == nullptr) return Status::NotFound(".vecs mmap not available");
  } else {
    vec_mmap_.reset();
    TARN_RETURN_IF_ERROR(vec_file_->set_len(length));
    TARN_ASSIGN_OR_RETURN(vec_mmap_, vec_file_->map(MapMode::kSharedWritable, length));
  }

  const Roaring deleted = records.deleted_bitmap();
  const uint64_t slot_bytes = uint64_t{dims} * 4;
  const uint64_t mapped = vec_mmap_->size();
  for (const uint32_t slot : dirty) {
    const uint64_t offset = uint64_t{slot} * slot_bytes;
    if (offset + slot_bytes > mapped) break;  // ascending: every later slot is outside too
    if (!zero_deleted && deleted.contains(slot)) continue;
    write_slot(records, deleted, slot, dims, vec_mmap_->data() + offset);
  }

  // Per-slot page flushes while few slots changed; one whole-map flush beyond a quarter.
  if (dirty.cardinality() * 4 > slots) {
    TARN_RETURN_IF_ERROR(vec_mmap_->sync());
  } else {
    for (const uint32_t slot : dirty) {
      const uint64_t offset = uint64_t{slot} * slot_bytes;
      if (offset + slot_bytes > mapped) break;
      TARN_RETURN_IF_ERROR(vec_mmap_->sync_range(offset, slot_bytes));
    }
  }
  return vec_file_->sync();
}

Status TarnFile::checkpoint_incremental(const CheckpointRecords& records, const Roaring& dirty,
                                        const CheckpointOptions& options) {
  const uint32_t dims = header_.dimensions;
  const size_t slots = records.slot_count();
  if (dims > 0 && slots > 0) {
    TARN_RETURN_IF_ERROR(write_dirty_vectors(records, dirty, dims, slots, /*zero_deleted=*/true));
  } else if (slots == 0) {
    // No slots, no vector data: the file is unmapped so that the rewrite does not claim one.
    vec_mmap_.reset();
  }
  TARN_ASSIGN_OR_RETURN(ManifestRecords m, manifest_records(records));
  TARN_RETURN_IF_ERROR(write_tarn_manifest(std::move(m), options));
  // Cut only once the new container, which names no slot, is in place: the old one may name
  // slots whose vectors are in the file, and open refuses a vector file shorter than that.
  if (slots == 0 && vec_file_ != nullptr) TARN_RETURN_IF_ERROR(vec_file_->set_len(0));
  return Status::OK();
}

Status TarnFile::checkpoint_vectors_only(const CheckpointRecords& records, const Roaring& dirty) {
  const uint32_t dims = header_.dimensions;
  const size_t slots = records.slot_count();
  if (dims == 0 || slots == 0 || dirty.isEmpty()) return Status::OK();
  // The container is not rewritten here, so the slots it names keep their vectors.
  TARN_RETURN_IF_ERROR(write_dirty_vectors(records, dirty, dims, slots, /*zero_deleted=*/false));

  // Built before `accumulated_dirty_` changes, so a failure leaves it as it was.
  SlimRecordsSnapshot snapshot;
  snapshot.id_to_slot = records.id_to_slot_ref();
  snapshot.deleted = records.deleted_bitmap();
  for (auto& [slot, metadata] : records.iter_metadata()) {
    Result<std::string> text = json_to_compact_text(metadata);
    if (!text.ok()) return Status::InvalidData(text.status().message());
    snapshot.metadata.emplace(slot, std::move(*text));
  }
  snapshot.dirty_since_flush = accumulated_dirty_ | dirty;
  snapshot.wal_truncation_epoch = wal_->truncation_epoch();
  TARN_RETURN_IF_ERROR(write_records_snapshot(fs_, records_path_, snapshot));
  accumulated_dirty_ = std::move(snapshot.dirty_since_flush);
  return wal_->truncate();
}

}  // namespace tarndb
