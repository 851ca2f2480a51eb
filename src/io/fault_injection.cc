/*
 * Forwards file-system calls to a wrapped implementation, asking should_fail first for those that
 * have a FaultOp. open hands out a FaultFile and its map hands out a FaultMappedRegion, both
 * holding a raw pointer back to the file system, so one table of faults and counters serves
 * everything opened through it. The check comes before the forwarded call, so a faulted operation
 * leaves the underlying file alone, except for a write with a torn prefix set. Queries such as
 * size, identity and directory listings are neither counted nor failed.
 */
#include "io/fault_injection.h"

#include <algorithm>
#include <cerrno>

#include "io/os_error.h"

namespace tarndb {

namespace {

// Exposes the same bytes as the region it owns: loads and stores through data() go straight to the
// real mapping, and only the two sync calls can be made to fail.
class FaultMappedRegion final : public MappedRegion {
 public:
  // The MappedRegion part is initialized before base_, so data(), size() and writable() are read
  // while `base` still owns the region; the move comes after.
  FaultMappedRegion(std::unique_ptr<MappedRegion> base, FaultInjectionFileSystem* fs,
                    std::string path)
      : MappedRegion(base->data(), base->size(), base->writable()),
        base_(std::move(base)),
        fs_(fs),
        path_(std::move(path)) {}

  Status sync() override {
    if (fs_->should_fail(FaultOp::kMapSync, path_)) return injected_fault_status();
    return base_->sync();
  }
  // Shares the kMapSync count with sync(), so a fault armed for the second call can be used up by
  // one of each.
  Status sync_range(uint64_t offset, uint64_t length) override {
    if (fs_->should_fail(FaultOp::kMapSync, path_)) return injected_fault_status();
    return base_->sync_range(offset, length);
  }
  Status advise(MapAdvice advice) override { return base_->advise(advice); }
  Status lock_in_memory() override { return base_->lock_in_memory(); }

 private:
  std::unique_ptr<MappedRegion> base_;
  FaultInjectionFileSystem* fs_;
  std::string path_;
};

class FaultFile final : public File {
 public:
  FaultFile(std::unique_ptr<File> base, FaultInjectionFileSystem* fs)
      : base_(std::move(base)), fs_(fs) {}

  const std::string& path() const override { return base_->path(); }

  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> dst) override {
    if (fs_->should_fail(FaultOp::kRead, path())) return injected_fault_status();
    return base_->read_at(offset, dst);
  }
  Status write_at(uint64_t offset, ByteSpan src) override {
    // should_fail has released mu_ by the time it returns, so torn_write_bytes() can lock it
    // again.
    if (fs_->should_fail(FaultOp::kWrite, path())) {
      // The prefix is capped at the buffer: with 3 torn bytes, "abcdef" leaves "abc" and "ab" is
      // written whole, yet both calls report failure.
      const size_t torn = std::min(fs_->torn_write_bytes(), src.size());
      // The result of the partial write is dropped because the caller gets the injected status
      // either way.
      if (torn != 0) (void)base_->write_at(offset, src.first(torn));
      return injected_fault_status();
    }
    return base_->write_at(offset, src);
  }
  Result<uint64_t> size() override { return base_->size(); }
  Status set_len(uint64_t length) override {
    if (fs_->should_fail(FaultOp::kSetLen, path())) return injected_fault_status();
    return base_->set_len(length);
  }
  Status sync() override {
    if (fs_->should_fail(FaultOp::kSync, path())) return injected_fault_status();
    return base_->sync();
  }
  Status try_lock_exclusive() override {
    if (fs_->should_fail(FaultOp::kLock, path())) return injected_fault_status();
    return base_->try_lock_exclusive();
  }
  Result<FileIdentity> identity() override { return base_->identity(); }
  Result<std::unique_ptr<MappedRegion>> map(MapMode mode, uint64_t length) override {
    if (fs_->should_fail(FaultOp::kMap, path())) return injected_fault_status();
    TARN_ASSIGN_OR_RETURN(std::unique_ptr<MappedRegion> region, base_->map(mode, length));
    // Wrapping the region keeps its later syncs under the same fault table as the file.
    return std::unique_ptr<MappedRegion>(new FaultMappedRegion(std::move(region), fs_, path()));
  }

 private:
  std::unique_ptr<File> base_;
  FaultInjectionFileSystem* fs_;
};

}  // namespace

Status injected_fault_status() { return os_error(EIO); }

void FaultInjectionFileSystem::fail(FaultOp op, int nth, std::string path_part) {
  std::lock_guard<std::mutex> lock(mu_);
  // Overwrites the whole entry, so a countdown already under way for this operation is lost. An
  // `nth` of 0 leaves the operation disarmed.
  faults_[static_cast<size_t>(op)] = Fault{nth, std::move(path_part)};
}

void FaultInjectionFileSystem::set_torn_write_bytes(size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  torn_write_bytes_ = n;
}

// Call and injection counts survive, so a test that needs counts for one phase has to subtract an
// earlier reading.
void FaultInjectionFileSystem::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  faults_ = {};
  torn_write_bytes_ = 0;
}

int FaultInjectionFileSystem::calls(FaultOp op) const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_[static_cast<size_t>(op)];
}

int FaultInjectionFileSystem::injected() const {
  std::lock_guard<std::mutex> lock(mu_);
  return injected_;
}

size_t FaultInjectionFileSystem::torn_write_bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return torn_write_bytes_;
}

// Counting, matching and the countdown happen under one lock, so two threads cannot both take the
// same fault.
bool FaultInjectionFileSystem::should_fail(FaultOp op, const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  const size_t i = static_cast<size_t>(op);
  // Counted before any matching, so calls() includes calls with no armed fault or with another
  // path.
  ++calls_[i];
  Fault& f = faults_[i];
  if (f.remaining == 0) return false;
  if (!f.path_part.empty() && path.find(f.path_part) == std::string::npos) return false;
  // Reaching 0 both fires the fault and disarms it. With remaining 2, the first match leaves 1 and
  // passes, the second leaves 0 and fails, and later calls stop at the check for 0 above.
  if (--f.remaining != 0) return false;
  ++injected_;
  return true;
}

Result<std::unique_ptr<File>> FaultInjectionFileSystem::open(const std::string& path,
                                                             OpenOptions options) {
  if (should_fail(FaultOp::kOpen, path)) return injected_fault_status();
  TARN_ASSIGN_OR_RETURN(std::unique_ptr<File> file, base_->open(path, options));
  return std::unique_ptr<File>(new FaultFile(std::move(file), this));
}

Status FaultInjectionFileSystem::rename(const std::string& from, const std::string& to) {
  // Joining both paths lets one substring search cover either name; the newline keeps a part
  // without one from matching across the boundary.
  if (should_fail(FaultOp::kRename, from + "\n" + to)) return injected_fault_status();
  return base_->rename(from, to);
}

Status FaultInjectionFileSystem::remove_file(const std::string& path) {
  if (should_fail(FaultOp::kRemove, path)) return injected_fault_status();
  return base_->remove_file(path);
}

Status FaultInjectionFileSystem::remove_all(const std::string& path) {
  // Uses the same kRemove entry as remove_file, so either kind of removal advances an armed
  // countdown.
  if (should_fail(FaultOp::kRemove, path)) return injected_fault_status();
  return base_->remove_all(path);
}

Status FaultInjectionFileSystem::create_dir_all(const std::string& path) {
  if (should_fail(FaultOp::kCreateDir, path)) return injected_fault_status();
  return base_->create_dir_all(path);
}

Result<std::vector<std::string>> FaultInjectionFileSystem::list_dir(const std::string& path) {
  return base_->list_dir(path);
}

Result<bool> FaultInjectionFileSystem::exists(const std::string& path) {
  return base_->exists(path);
}

Result<EntryType> FaultInjectionFileSystem::entry_type(const std::string& path,
                                                       bool follow_symlinks) {
  return base_->entry_type(path, follow_symlinks);
}

Result<FileTime> FaultInjectionFileSystem::modified_time(const std::string& path) {
  return base_->modified_time(path);
}

Result<FileIdentity> FaultInjectionFileSystem::identity(const std::string& path) {
  return base_->identity(path);
}

Status FaultInjectionFileSystem::sync_dir(const std::string& path) {
  if (should_fail(FaultOp::kSyncDir, path)) return injected_fault_status();
  return base_->sync_dir(path);
}

}  // namespace tarndb
