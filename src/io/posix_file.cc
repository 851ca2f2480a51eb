/*
 * Carries out file operations as system calls on one owned descriptor and turns their failures
 * into a Status through os_error. Reads and writes name their own offset, so they neither use nor
 * move the descriptor's file position, and they loop because one call may transfer only part of
 * the span. Opening, transfers, truncation, syncing and locking restart when a signal interrupts
 * them (EINTR).
 */
#include "io/posix_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "io/os_error.h"

namespace tarndb {

namespace {

// pread/pwrite take off_t; offsets beyond its range cannot name a byte of any file.
bool offset_ok(uint64_t offset, size_t length) {
  // Subtracting keeps the sum from overflowing: with length 10, the largest accepted offset is
  // INT64_MAX - 10.
  return offset <= static_cast<uint64_t>(INT64_MAX) - length;
}

}  // namespace

Result<std::unique_ptr<File>> PosixFile::open(const std::string& path, OpenOptions options) {
  int flags = O_CLOEXEC | (options.write ? O_RDWR : O_RDONLY);
  if (options.create) flags |= O_CREAT;
  if (options.truncate) flags |= O_TRUNC;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  return std::unique_ptr<File>(new PosixFile(path, fd));
}

PosixFile::~PosixFile() {
  if (fd_ >= 0) ::close(fd_);
}

// A short count with an OK status means the file ended: asking for 100 bytes at offset 50 of a
// 120-byte file returns 70.
Result<size_t> PosixFile::read_at(uint64_t offset, std::span<uint8_t> dst) {
  if (!offset_ok(offset, dst.size())) return Status::InvalidInput("read offset out of range");
  size_t done = 0;
  while (done < dst.size()) {
    const ssize_t n = ::pread(fd_, dst.data() + done, dst.size() - done,
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;  // end of file
    done += static_cast<size_t>(n);
  }
  return done;
}

// On an error, part of src may already be in the file, since earlier rounds of the loop are not
// undone.
Status PosixFile::write_at(uint64_t offset, ByteSpan src) {
  if (!offset_ok(offset, src.size())) return Status::InvalidInput("write offset out of range");
  size_t done = 0;
  while (done < src.size()) {
    const ssize_t n = ::pwrite(fd_, src.data() + done, src.size() - done,
                               static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return os_error(EIO);  // a regular file never accepts zero bytes
    done += static_cast<size_t>(n);
  }
  return Status::OK();
}

Result<uint64_t> PosixFile::size() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return os_error(errno);
  return static_cast<uint64_t>(st.st_size);
}

Status PosixFile::set_len(uint64_t length) {
  if (length > static_cast<uint64_t>(INT64_MAX)) return Status::InvalidInput("length out of range");
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return os_error(errno);
  return Status::OK();
}

// fdatasync flushes the data and the metadata needed to read it back, such as a changed length,
// but may skip timestamps.
Status PosixFile::sync() {
  int rc;
  do {
    rc = ::fdatasync(fd_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return os_error(errno);
  return Status::OK();
}

// LOCK_NB makes a lock held elsewhere fail at once, reported as kWouldBlock. The lock belongs to
// the open file description, so a second open of the same file conflicts even within one process.
Status PosixFile::try_lock_exclusive() {
  int rc;
  do {
    rc = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return os_error(errno);
  return Status::OK();
}

Result<FileIdentity> PosixFile::identity() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return os_error(errno);
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Result<std::unique_ptr<MappedRegion>> PosixFile::map(MapMode mode, uint64_t length) {
  return map_descriptor(fd_, mode, length);
}

}  // namespace tarndb
