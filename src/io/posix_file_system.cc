// The POSIX implementation of `FileSystem`.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "io/file_system.h"
#include "io/os_error.h"
#include "io/posix_file.h"

namespace tarndb {

namespace {

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> open(const std::string& path, OpenOptions options) override {
    return PosixFile::open(path, options);
  }

  // Replaces an existing file at `to` in one step, so other processes see the old file or the new
  // one. A crash may still undo the rename until sync_dir has run on the directory.
  Status rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return os_error(errno);
    return Status::OK();
  }

  Status remove_file(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return os_error(errno);
    return Status::OK();
  }

  // A path that does not exist counts as success, because the library call sets no error for it.
  Status remove_all(const std::string& path) override {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return os_error(ec.value());
    return Status::OK();
  }

  Status create_dir_all(const std::string& path) override {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return os_error(ec.value());
    return Status::OK();
  }

  Result<std::vector<std::string>> list_dir(const std::string& path) override {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return os_error(errno);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; clearing errno first lets the check
    // after the loop tell them apart.
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    // Saved before closedir, which may overwrite errno.
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return os_error(err);
    // readdir promises no order; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
  }

  // stat follows links, so a dangling symlink counts as absent. ENOTDIR arises when a parent is
  // not a directory, as for "a/b" where "a" is a regular file.
  Result<bool> exists(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return os_error(errno);
  }

  Result<EntryType> entry_type(const std::string& path, bool follow_symlinks) override {
    struct stat st;
    const int rc = follow_symlinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return EntryType::kMissing;
      return os_error(errno);
    }
    if (S_ISREG(st.st_mode)) return EntryType::kRegular;
    if (S_ISDIR(st.st_mode)) return EntryType::kDirectory;
    // Reached only after lstat, since stat resolves the link first.
    if (S_ISLNK(st.st_mode)) return EntryType::kSymlink;
    return EntryType::kOther;
  }

  Result<FileTime> modified_time(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return os_error(errno);
    return FileTime{static_cast<int64_t>(st.st_mtim.tv_sec),
                    static_cast<int64_t>(st.st_mtim.tv_nsec)};
  }

  // Gives the same device and inode pair as PosixFile::identity, so a path can be compared with a
  // file already open.
  Result<FileIdentity> identity(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return os_error(errno);
    return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }

  // Makes created, renamed or removed names in the directory durable, which syncing the files
  // themselves does not guarantee.
  Status sync_dir(const std::string& path) override {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_error(errno);
    int rc;
    do {
      rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return os_error(err);
    return Status::OK();
  }
};

}  // namespace

// One instance serves the whole process; callers must not delete it.
FileSystem* posix_file_system() {
  static PosixFileSystem fs;
  return &fs;
}

// Works on the text alone: "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".", so the result
// is never empty.
std::string parent_directory(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace tarndb
