// SegmentManager::save, load_with and apply_pending_merge_from_disk: the segments directory of
// a persistent store ("manifest.json", "segment_{id}.bin", "pending_merge.meta").
#include <algorithm>
#include <limits>
#include <set>

#include "hnsw/pending_merge_marker.h"
#include "hnsw/segment_file.h"
#include "hnsw/segment_manager.h"
#include "hnsw/segment_manifest.h"

namespace tarndb {

namespace {

bool ends_with(const std::string& s, const std::string& suffix) {
  // The size test must come first, since the subtraction is unsigned and would wrap for a name
  // shorter than the suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The id of "segment_{digits}.bin", or none for any other name.
std::optional<uint64_t> segment_id_of(const std::string& name) {
  static const std::string prefix = "segment_", suffix = ".bin";
  // Prefix and suffix take 12 characters, so a name needs at least 13 to have a digit;
  // "segment_.bin" stops here.
  if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
      !ends_with(name, suffix)) {
    return std::nullopt;
  }
  const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  uint64_t id = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // A number too large for 64 bits makes the name a foreign one. Wrapping would turn it into
    // some other segment's id, and save could then delete or keep the wrong file.
    if (__builtin_mul_overflow(id, 10, &id) || __builtin_add_overflow(id, c - '0', &id)) {
      return std::nullopt;
    }
  }
  return id;
}

Result<std::string> read_text(FileSystem* fs, const std::string& path) {
  auto file = fs->open(path, OpenOptions::read_only());
  if (!file.ok()) return file.status();
  TARN_ASSIGN_OR_RETURN(ByteBuffer bytes, read_entire_file(**file));
  return std::string(bytes.begin(), bytes.end());
}

// "manifest.json" of `dir`, read and parsed.
Result<SegmentManifest> read_manifest(FileSystem* fs, const std::filesystem::path& dir) {
  auto text = read_text(fs, (dir / kSegmentManifestFileName).string());
  if (!text.ok()) return HNSWError::io("Failed to read manifest: " + text.status().message()).status();
  // With exceptions off, bad text yields a discarded value, which becomes a status below. Valid
  // JSON of any shape goes on to the lenient reader.
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return HNSWError::storage("Failed to parse manifest: invalid JSON text").status();
  return parse_segment_manifest(j);
}

// Loads a segment file that a manifest or marker names and checks that it is the segment it
// is expected to be and fits the configuration.
Result<std::shared_ptr<const FrozenSegment>> load_listed_segment(
    FileSystem* fs, const std::filesystem::path& dir, uint64_t id, const SegmentConfig& config) {
  const std::string path = (dir / segment_file_name(id)).string();
  TARN_ASSIGN_OR_RETURN(FrozenSegment segment, load_segment_file(path, fs));
  // The id in the file must match the id in its name, so a segment file copied or renamed over
  // another is caught here.
  if (segment.id() != id) {
    return HNSWError::storage("Segment file " + segment_file_name(id) + " holds segment " +
                              std::to_string(segment.id()))
        .status();
  }
  // An empty segment passes whatever dimension its storage reports.
  if (segment.len() > 0 && segment.index().storage().dimensions() != config.dimensions) {
    return HNSWError::storage("Segment " + std::to_string(id) + " has dimension " +
                              std::to_string(segment.index().storage().dimensions()) +
                              ", expected " + std::to_string(config.dimensions))
        .status();
  }
  return std::make_shared<const FrozenSegment>(std::move(segment));
}

}  // namespace

// Writes segment files first, then swaps in the manifest by rename, then deletes what the new
// manifest does not list. Until the rename succeeds, the old manifest and the segment files it
// lists stay as they were, so the directory still loads. An early return does not undo the changes
// in memory: the mutable segment stays frozen and the generation stays raised.
Status SegmentManager::save(const std::filesystem::path& dir, FileSystem* fs) {
  const std::string dir_s = dir.string();
  Status created = fs->create_dir_all(dir_s);
  if (!created.ok()) return HNSWError::storage("Failed to create directory: " + created.message());
  // Only frozen segments are stored, so pending vectors must be frozen before the snapshot is
  // taken. Skipping an empty mutable segment lets a repeated save leave the list unchanged.
  if (read_view()->mutable_len() > 0) TARN_RETURN_IF_ERROR(freeze_mutable());
  generation_ += 1;
  // This one snapshot supplies the files to write, the ids in the manifest and the set the cleanup
  // spares, so the three agree.
  const PublishedFrozenSnapshot snap = published_frozen_snapshot();

  // Segment files are immutable and their ids are never reused within a directory (see
  // `continue_numbering_in`): only the missing ones are written. They go first, so that the
  // manifest never lists a file a crash kept from being written.
  for (const auto& segment : snap.segments) {
    const std::string path = (dir / segment_file_name(segment->id())).string();
    auto exists = fs->exists(path);
    // A failed existence check counts as missing, and the file is written.
    if (exists.ok() && *exists) continue;
    TARN_RETURN_IF_ERROR(write_segment_file(*segment, path, fs));
  }

  // Filled by position: generation and next_segment_id have the same type, so swapping them would
  // still compile.
  SegmentManifest manifest{config_, merge_policy_, generation_, next_segment_id_, snap.segment_ids};
  const std::string text = segment_manifest_json(manifest);
  const std::string tmp = (dir / kSegmentManifestTempFileName).string();
  {
    auto file = fs->open(tmp, OpenOptions::create_truncate());
    if (!file.ok()) {
      return HNSWError::storage("Failed to create manifest temp file: " + file.status().message());
    }
    Status st = (*file)->write_at(0, ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    // The contents must be on disk before the rename gives them the final name; otherwise a crash
    // could leave a manifest that is empty or cut short.
    if (st.ok()) st = (*file)->sync();
    if (!st.ok()) return HNSWError::io(st.message());
  }
  Status renamed = fs->rename(tmp, (dir / kSegmentManifestFileName).string());
  if (!renamed.ok()) return HNSWError::storage("Failed to rename manifest file: " + renamed.message());
  (void)fs->sync_dir(dir_s);

  // Cleanup waits for the rename because the previous manifest may still list these files. It is
  // best effort: the save has already succeeded, and a later one can remove what stays behind.
  auto names = fs->list_dir(dir_s);
  if (names.ok()) {
    const std::set<uint64_t> listed(snap.segment_ids.begin(), snap.segment_ids.end());
    for (const std::string& name : *names) {
      const auto id = segment_id_of(name);
      const bool stale_tmp = ends_with(name, ".bin.tmp") || ends_with(name, ".json.tmp");
      if (stale_tmp || (id && !listed.count(*id))) (void)fs->remove_file((dir / name).string());
    }
  }
  return Status::OK();
}

// Raises the counters past everything found in the directory and never lowers them. Since save
// skips a segment whose file exists, an id already used there would leave the new segment
// unwritten.
void SegmentManager::continue_numbering_in(const std::filesystem::path& dir, FileSystem* fs) {
  auto names = fs->list_dir(dir.string());
  if (names.ok()) {
    for (const std::string& name : *names) {
      // Temporary files count too: "segment_3.bin.tmp" moves the next id to at least 4.
      const std::string base = ends_with(name, ".tmp") ? name.substr(0, name.size() - 4) : name;
      const auto id = segment_id_of(base);
      // The largest id has no successor; adding one would wrap to 0.
      if (id && *id < std::numeric_limits<uint64_t>::max()) {
        next_segment_id_ = std::max(next_segment_id_, *id + 1);
      }
    }
  }
  const Result<SegmentManifest> manifest = read_manifest(fs, dir);
  // A directory without a readable manifest is no error, and the ids taken from file names still
  // hold.
  if (!manifest.ok()) return;
  generation_ = std::max(generation_, manifest->generation);
  next_segment_id_ = std::max(next_segment_id_, manifest->next_segment_id);
}

// Builds the whole frozen list before installing it, and one bad listed segment fails the load. A
// left-over merge marker does not: it is either applied or dropped.
Result<std::unique_ptr<SegmentManager>> SegmentManager::load_with(const std::filesystem::path& dir,
                                                                  FileSystem* fs) {
  TARN_ASSIGN_OR_RETURN(const SegmentManifest manifest, read_manifest(fs, dir));
  TARN_ASSIGN_OR_RETURN(std::unique_ptr<SegmentManager> manager, create(manifest.config));

  FrozenList frozen;
  std::set<uint64_t> seen;
  uint64_t next_id = manifest.next_segment_id;
  for (uint64_t id : manifest.segment_ids) {
    // A repeated id would load the same vectors twice.
    if (!seen.insert(id).second) {
      return HNSWError::storage("Duplicate segment id in manifest: " + std::to_string(id)).status();
    }
    TARN_ASSIGN_OR_RETURN(auto segment, load_listed_segment(fs, dir, id, manifest.config));
    frozen.push_back(std::move(segment));
    // A damaged counter must not hand out an id that a listed segment already has: the new
    // segment's file would be taken for the old one and never written.
    if (id != std::numeric_limits<uint64_t>::max()) next_id = std::max(next_id, id + 1);
  }
  manager->merge_policy_ = manifest.merge_policy;
  manager->generation_ = manifest.generation;
  manager->next_segment_id_ = next_id;
  manager->published_.store(manager->read_view()->clone_with_frozen(std::move(frozen),
                                                                    manifest.generation));
  // Must come last, as it works on the published list, the generation and the id counter set
  // above.
  manager->apply_pending_merge_from_disk(dir, fs);
  return manager;
}

// Puts the merged segment in place of its sources if the marker still fits the loaded list. This
// changes memory only: the manifest keeps listing the sources until the next save, which also
// removes their files. Once a marker is found, each way out clears it.
void SegmentManager::apply_pending_merge_from_disk(const std::filesystem::path& dir,
                                                   FileSystem* fs) {
  const std::string marker_path = (dir / kPendingMergeFileName).string();
  auto exists = fs->exists(marker_path);
  if (!exists.ok() || !*exists) return;
  auto text = read_text(fs, marker_path);
  auto marker = text.ok() ? parse_pending_merge_marker(*text) : Result<PendingMergeMarker>(text.status());
  if (!marker.ok()) {
    // An unreadable marker names no merged file, so there is nothing else to remove.
    clear_pending_merge_meta(dir, fs);
    return;
  }
  const auto view = read_view();
  const FrozenList& current = view->frozen();
  std::set<uint64_t> frozen_ids;
  for (const auto& s : current) frozen_ids.insert(s->id());
  // As a set, an id the marker repeats counts once.
  const std::set<uint64_t> sources(marker->source_ids.begin(), marker->source_ids.end());
  const uint64_t merged_id = marker->merged_segment_id;
  size_t source_vectors = 0;
  for (const auto& s : current) {
    if (sources.count(s->id())) source_vectors += s->len();
  }
  const bool all_present = std::all_of(sources.begin(), sources.end(),
                                       [&](uint64_t id) { return frozen_ids.count(id) > 0; });
  // The merged file is only ever removed when no listed segment carries its id: a listed file
  // is live data whatever a stale marker says.
  const bool merged_is_listed = frozen_ids.count(merged_id) > 0;
  // The vector total guards against a marker from another state of the store. Sources 0 and 1 with
  // 50 vectors each fit a total of 100; with 150 the marker is dropped and the sources stay.
  const bool applies = !sources.empty() && all_present && !merged_is_listed &&
                       source_vectors == marker->total_vectors;
  if (!applies) {
    if (!merged_is_listed) (void)fs->remove_file((dir / segment_file_name(merged_id)).string());
    clear_pending_merge_meta(dir, fs);
    return;
  }
  auto merged = load_listed_segment(fs, dir, merged_id, config_);
  if (!merged.ok()) {
    // The sources are still loaded and complete, so a bad merged file costs only the merge.
    clear_pending_merge_meta(dir, fs);
    return;
  }
  FrozenList next;
  // The merged segment goes to the front and the others keep their order: merging 0 and 1 of {0,
  // 1, 2} into 7 gives {7, 2}.
  next.push_back(std::move(merged).value());
  for (const auto& s : current) {
    if (!sources.count(s->id())) next.push_back(s);
  }
  published_.store(view->clone_with_frozen(std::move(next), generation_));
  // Moves the counter past the merged id so that no new segment claims its file. The test keeps
  // the addition from wrapping to 0.
  if (merged_id != std::numeric_limits<uint64_t>::max()) {
    next_segment_id_ = std::max(next_segment_id_, merged_id + 1);
  } else {
    next_segment_id_ = merged_id;
  }
  clear_pending_merge_meta(dir, fs);
}

}  // namespace tarndb
