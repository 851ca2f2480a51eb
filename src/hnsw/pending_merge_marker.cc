#include "hnsw/pending_merge_marker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "hnsw/params.h"

namespace tarndb {

namespace {

Status io_error(const std::string& what, const std::filesystem::path& path, int err) {
  return HNSWError::io(what + " " + path.string() + ": " + std::strerror(err));
}

// Writes all of `text` to `path` and forces it to stable storage.
Status write_and_sync(const std::filesystem::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return io_error("cannot create", path, errno);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return io_error("cannot write", path, err);
    }
    done += static_cast<size_t>(w);
  }
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  const int sync_err = errno;
  if (::close(fd) != 0 && rc == 0) return io_error("cannot close", path, errno);
  if (rc != 0) return io_error("cannot sync", path, sync_err);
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

Status write_pending_merge_marker(const std::filesystem::path& dir,
                                  const PendingMergeMarker& marker) {
  const std::filesystem::path tmp = dir / kPendingMergeTempFileName;
  const std::filesystem::path final_path = dir / kPendingMergeFileName;
  Status st = write_and_sync(tmp, pending_merge_marker_json(marker));
  if (st.ok() && ::rename(tmp.c_str(), final_path.c_str()) != 0) {
    st = io_error("cannot rename", tmp, errno);
  }
  if (!st.ok()) ::unlink(tmp.c_str());
  return st;
}

void clear_pending_merge_meta(const std::filesystem::path& dir) {
  ::unlink((dir / kPendingMergeFileName).c_str());
}

void discard_pending_merge_artifacts(const std::filesystem::path& dir, uint64_t merged_id) {
  clear_pending_merge_meta(dir);
  ::unlink((dir / segment_file_name(merged_id)).c_str());
}

}  // namespace tarndb
