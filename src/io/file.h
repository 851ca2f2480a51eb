// An open file: positioned reads and writes, length, fsync, advisory lock and memory maps.
//
// `File` is an interface so that the storage layer can run over the real file system
// (`PosixFile`), over bytes in memory (`MemoryFile`, for decoders under test) or through a
// wrapper that injects failures (`FaultInjectionFileSystem`). Reads and writes take an explicit
// offset; a file has no cursor. Interrupted system calls are retried inside each method.
//
// Thread safety: one owner calls the mutating methods (`write_at`, `set_len`, `sync`,
// `try_lock_exclusive`, `map`); concurrent `read_at` calls on distinct ranges are safe for the
// implementations in this folder.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/coding.h"
#include "common/status.h"
#include "io/mapped_region.h"

namespace tarndb {

//! Identifies a file independently of its name (device and inode numbers).
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

//! How `FileSystem::open` opens a file. New files get permission bits 0666 before the umask.
struct OpenOptions {
  bool write = false;     // open for reading and writing (reading is always allowed)
  bool create = false;    // create the file when missing
  bool truncate = false;  // cut an existing file to length 0

  static OpenOptions read_only() { return {}; }
  static OpenOptions read_write() { return {true, false, false}; }
  static OpenOptions read_write_create() { return {true, true, false}; }
  static OpenOptions create_truncate() { return {true, true, true}; }
};

class File {
 public:
  virtual ~File() = default;

  virtual const std::string& path() const = 0;
  //! Reads up to `dst.size()` bytes at `offset`; fewer only when the file ends first.
  virtual Result<size_t> read_at(uint64_t offset, std::span<uint8_t> dst) = 0;
  //! Writes all of `src` at `offset`, extending the file as needed.
  virtual Status write_at(uint64_t offset, ByteSpan src) = 0;
  virtual Result<uint64_t> size() = 0;
  //! Sets the length (ftruncate): cuts or extends with zeros.
  virtual Status set_len(uint64_t length) = 0;
  //! Forces the file's data, and the metadata needed to read it back (its length), to stable
  //! storage (fdatasync: timestamps are not flushed, which saves a journal commit per log sync).
  virtual Status sync() = 0;
  //! Takes an exclusive advisory lock without waiting (flock LOCK_EX | LOCK_NB). The lock belongs
  //! to this open file and is released when it is closed, so a second open of the same file in
  //! the same process conflicts like another process would.
  virtual Status try_lock_exclusive() = 0;
  //! The identity of the open file; compared with `FileSystem::identity` it tells whether the
  //! name still refers to this file.
  virtual Result<FileIdentity> identity() = 0;
  //! Maps bytes [0, length) of the file.
  virtual Result<std::unique_ptr<MappedRegion>> map(MapMode mode, uint64_t length) = 0;
};

//! Fills `dst` from `offset`, failing with "failed to fill whole buffer" when the file is short.
Status read_exact_at(File& file, uint64_t offset, std::span<uint8_t> dst);

//! The whole content of the file.
Result<ByteBuffer> read_entire_file(File& file);

}  // namespace tarndb
