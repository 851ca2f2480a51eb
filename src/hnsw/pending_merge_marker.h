// The files a background merge leaves in a persistent store's segments directory: the merged
// segment "segment_{id}.bin" and the marker "pending_merge.meta", which says that the merged
// segment is complete on disk but not yet published in place of its sources.
//
// Every file-system call goes through a `FileSystem` (the POSIX one unless a test passes a
// fault-injecting one).
//
// Thread safety: stateless functions. The merge thread writes the marker; the manager's owner
// thread removes it. They never run on the same directory at the same time because the owner
// only removes artifacts after joining the merge thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "io/file_system.h"

namespace tarndb {

inline constexpr const char* kPendingMergeFileName = "pending_merge.meta";
inline constexpr const char* kPendingMergeTempFileName = "pending_merge.meta.tmp";

struct PendingMergeMarker {
  uint64_t merged_segment_id = 0;
  std::vector<uint64_t> source_ids;  //!< in frozen-list order
  uint64_t total_vectors = 0;        //!< node count of the sources together
};

//! "segment_{id}.bin".
std::string segment_file_name(uint64_t id);

//! The marker as a JSON object, two-space indented, keys in byte order.
std::string pending_merge_marker_json(const PendingMergeMarker& marker);

//! Writes "pending_merge.meta.tmp" in `dir`, forces it to disk and renames it to
//! "pending_merge.meta". On failure the temporary file is removed and an Io error returned.
Status write_pending_merge_marker(const std::filesystem::path& dir,
                                  const PendingMergeMarker& marker,
                                  FileSystem* fs = posix_file_system());

//! Reads a marker's JSON text: "source_ids" (non-negative integers, else empty),
//! "total_vectors" (default 0), "merged_segment_id" (default the largest u64). Only text that
//! is not JSON at all is an error.
Result<PendingMergeMarker> parse_pending_merge_marker(std::string_view text);

//! Removes "pending_merge.meta" from `dir`; a missing file or a failed removal is ignored.
void clear_pending_merge_meta(const std::filesystem::path& dir,
                              FileSystem* fs = posix_file_system());

//! Removes the marker and "segment_{merged_id}.bin" from `dir` (a merge that is discarded).
void discard_pending_merge_artifacts(const std::filesystem::path& dir, uint64_t merged_id,
                                     FileSystem* fs = posix_file_system());

}  // namespace tarndb
