// The file-system operations of the storage layer: opening files and the directory operations
// (rename, removal, creation, listing, existence, modification time, directory fsync).
//
// Storage code receives a `FileSystem*` and never calls the OS itself, so tests can substitute
// `FaultInjectionFileSystem` to make a chosen fsync, write or rename fail. `posix_file_system()`
// is the real one.
//
// Thread safety: the POSIX file system is stateless and may be used from any thread. Other
// implementations state their own rules.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "io/file.h"

namespace tarndb {

//! A modification time with nanosecond resolution.
struct FileTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  auto operator<=>(const FileTime&) const = default;
};

//! What a path names.
enum class EntryType : uint8_t { kMissing, kRegular, kDirectory, kSymlink, kOther };

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual Result<std::unique_ptr<File>> open(const std::string& path, OpenOptions options) = 0;
  //! Atomically replaces `to` with `from` (rename(2)).
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  virtual Status remove_file(const std::string& path) = 0;
  //! Removes a file or a directory tree; a missing path is not an error.
  virtual Status remove_all(const std::string& path) = 0;
  //! Creates the directory and its missing parents (mode 0777 before the umask).
  virtual Status create_dir_all(const std::string& path) = 0;
  //! The names (not paths) of the entries of a directory, in byte order, without "." and "..".
  virtual Result<std::vector<std::string>> list_dir(const std::string& path) = 0;
  //! False only when the path does not exist; other failures of stat are errors.
  virtual Result<bool> exists(const std::string& path) = 0;
  //! What the path names; a final symbolic link is followed when `follow_symlinks` is set and
  //! reported as kSymlink otherwise. A path that does not exist (or runs through a
  //! non-directory) is kMissing; other failures of stat are errors.
  virtual Result<EntryType> entry_type(const std::string& path, bool follow_symlinks) = 0;
  virtual Result<FileTime> modified_time(const std::string& path) = 0;
  //! The identity of the file the path names now (following symbolic links).
  virtual Result<FileIdentity> identity(const std::string& path) = 0;
  //! Forces a directory's entries (names created, renamed or removed in it) to stable storage.
  virtual Status sync_dir(const std::string& path) = 0;
};

//! The process-wide POSIX file system.
FileSystem* posix_file_system();

//! The directory holding `path`: the text before its last '/', "/" for a top-level entry and
//! "." for a bare name.
std::string parent_directory(const std::string& path);

}  // namespace tarndb
