/*
 * Stores, reads and removes the small JSON marker of a finished but unpublished merge. Writing
 * goes through a temporary file that is synced and then renamed, so the final name never refers to
 * a half-written marker. Reading is lenient about fields, while removal ignores failures.
 */
#include "hnsw/pending_merge_marker.h"

#include "common/json_util.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "hnsw/params.h"

namespace tarndb {

namespace {

// Writes all of `text` to `path` and forces it to stable storage.
Status write_and_sync(FileSystem* fs, const std::string& path, const std::string& text) {
  // Truncation matters because an earlier attempt may have left a longer temporary file, whose
  // tail would otherwise follow the new text.
  auto file = fs->open(path, OpenOptions::create_truncate());
  if (!file.ok()) return HNSWError::io(file.status().message());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  Status st = (*file)->write_at(0, ByteSpan(bytes, text.size()));
  // Sync runs only after a successful write, and its failure counts as a failed write, so the
  // caller never renames a file that may not be on disk.
  if (st.ok()) st = (*file)->sync();
  if (!st.ok()) return HNSWError::io(st.message());
  return Status::OK();
}

}  // namespace

std::string segment_file_name(uint64_t id) { return "segment_" + std::to_string(id) + ".bin"; }

std::string pending_merge_marker_json(const PendingMergeMarker& marker) {
  // nlohmann's default object is an ordered std::map, so keys come out in byte order.
  nlohmann::json j = nlohmann::json::object();
  j["merged_segment_id"] = marker.merged_segment_id;
  j["source_ids"] = marker.source_ids;
  j["total_vectors"] = marker.total_vectors;
  return j.dump(2);
}

Result<PendingMergeMarker> parse_pending_merge_marker(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Status::InvalidData("invalid JSON text");
  PendingMergeMarker marker;
  // Replaces the struct's default of 0, which could be read as a real segment id. Valid JSON that
  // is not an object, such as [], returns with this value.
  marker.merged_segment_id = std::numeric_limits<uint64_t>::max();
  if (!j.is_object()) return marker;
  if (auto it = j.find("source_ids"); it != j.end()) {
    if (auto ids = json_u64_array(*it)) marker.source_ids = std::move(*ids);
  }
  // A negative number, a fraction or a string fails the unsigned test and leaves the default in
  // place.
  if (auto it = j.find("total_vectors"); it != j.end() && it->is_number_unsigned()) {
    marker.total_vectors = it->get<uint64_t>();
  }
  if (auto it = j.find("merged_segment_id"); it != j.end() && it->is_number_unsigned()) {
    marker.merged_segment_id = it->get<uint64_t>();
  }
  return marker;
}

Status write_pending_merge_marker(const std::filesystem::path& dir,
                                  const PendingMergeMarker& marker, FileSystem* fs) {
  // Both names are in the same directory, so the rename stays within one file system and replaces
  // an older marker in a single step. If writing fails, that older marker is untouched.
  const std::string tmp = (dir / kPendingMergeTempFileName).string();
  const std::string final_path = (dir / kPendingMergeFileName).string();
  Status st = write_and_sync(fs, tmp, pending_merge_marker_json(marker));
  if (st.ok()) {
    Status renamed = fs->rename(tmp, final_path);
    if (!renamed.ok()) st = HNSWError::io(renamed.message());
  }
  if (!st.ok()) {
    (void)fs->remove_file(tmp);
    return st;
  }
  (void)fs->sync_dir(dir.string());  // best effort: the marker is advisory until published
  return Status::OK();
}

void clear_pending_merge_meta(const std::filesystem::path& dir, FileSystem* fs) {
  (void)fs->remove_file((dir / kPendingMergeFileName).string());
}

void discard_pending_merge_artifacts(const std::filesystem::path& dir, uint64_t merged_id,
                                     FileSystem* fs) {
  // The marker goes first: if the process stops between the two removals, a segment without a
  // marker remains, not a marker naming a deleted segment.
  clear_pending_merge_meta(dir, fs);
  (void)fs->remove_file((dir / segment_file_name(merged_id)).string());
}

}  // namespace tarndb
