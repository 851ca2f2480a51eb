// A `FileSystem` wrapper that makes chosen operations fail, for tests of the storage layer's
// error paths ("the second fsync of the temporary container fails": nothing may be half-done).
//
// Every call passes through to the wrapped file system unless an armed fault matches it: the
// fault names an operation, which matching call fails (1 = the next one), and optionally a
// substring the file's path must contain. A matching call fails with EIO's status and disarms
// the fault. A failing write can first write a prefix of its bytes, as a torn write would.
// Files and maps opened through this object consult it for as long as they live, so it must
// outlive them.
//
// Thread safety: all methods may be called from any thread; the fault table is guarded by mu_.
#pragma once

#include <array>
#include <mutex>
#include <string>

#include "io/file_system.h"

namespace tarndb {

enum class FaultOp : uint8_t {
  kOpen,
  kRead,
  kWrite,
  kSync,     // File::sync
  kSetLen,
  kLock,
  kMap,
  kMapSync,  // MappedRegion::sync and sync_range
  kRename,   // matched against both paths
  kRemove,
  kCreateDir,
  kSyncDir,
  kCount,
};

class FaultInjectionFileSystem final : public FileSystem {
 public:
  explicit FaultInjectionFileSystem(FileSystem* base = posix_file_system()) : base_(base) {}

  //! Arms a fault: the `nth` next call of `op` on a path containing `path_part` fails. Replaces
  //! an earlier fault armed for the same operation.
  void fail(FaultOp op, int nth = 1, std::string path_part = {});
  //! A failing write first writes this many bytes of its buffer (default 0).
  void set_torn_write_bytes(size_t n);
  //! Disarms every fault.
  void clear();
  //! Calls of `op` seen so far, failed ones included.
  int calls(FaultOp op) const;
  //! Faults injected so far.
  int injected() const;

  //! Counts the call and reports whether it must fail (used by the wrapped files and maps).
  bool should_fail(FaultOp op, const std::string& path);
  size_t torn_write_bytes() const;

  Result<std::unique_ptr<File>> open(const std::string& path, OpenOptions options) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status remove_file(const std::string& path) override;
  Status remove_all(const std::string& path) override;
  Status create_dir_all(const std::string& path) override;
  Result<std::vector<std::string>> list_dir(const std::string& path) override;
  Result<bool> exists(const std::string& path) override;
  Result<EntryType> entry_type(const std::string& path, bool follow_symlinks) override;
  Result<FileTime> modified_time(const std::string& path) override;
  Result<FileIdentity> identity(const std::string& path) override;
  Status sync_dir(const std::string& path) override;

 private:
  struct Fault {
    int remaining = 0;  // 0: disarmed; otherwise matching calls left until the failing one
    std::string path_part;
  };
  static constexpr size_t kOps = static_cast<size_t>(FaultOp::kCount);

  FileSystem* base_;
  mutable std::mutex mu_;
  std::array<Fault, kOps> faults_;   // guarded by mu_
  std::array<int, kOps> calls_{};    // guarded by mu_
  int injected_ = 0;                 // guarded by mu_
  size_t torn_write_bytes_ = 0;      // guarded by mu_
};

//! The status an injected fault returns.
Status injected_fault_status();

}  // namespace tarndb
