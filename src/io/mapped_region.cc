/*
 * Creates shared memory maps of files and wraps each in an object that unmaps it on destruction.
 * map_descriptor validates the length and calls mmap; the region then turns sync, advice and
 * locking into system calls, with errno as the status on failure. An empty map has a null pointer
 * and no mapping behind it, so its methods skip the system calls.
 */
#include "io/mapped_region.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/check.h"
#include "io/os_error.h"

namespace tarndb {

namespace {

size_t page_size() {
  static const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return kPage;
}

class PosixMappedRegion final : public MappedRegion {
 public:
  PosixMappedRegion(uint8_t* data, size_t size, bool writable)
      : MappedRegion(data, size, writable) {}

  ~PosixMappedRegion() override {
    if (size() != 0) munmap(data(), size());
  }

  Status sync() override {
    if (size() == 0) return Status::OK();
    if (msync(data(), size(), MS_SYNC) != 0) return os_error(errno);
    return Status::OK();
  }

  Status sync_range(uint64_t offset, uint64_t length) override {
    // Comparing length with size() - offset avoids an overflow in offset + length; the first test
    // keeps that subtraction from wrapping.
    TARN_CHECK(offset <= size() && length <= size() - offset, "msync range outside the map");
    if (length == 0) return Status::OK();
    const size_t page = page_size();
    // msync needs a page-aligned address. With 4096-byte pages, offset 5000 and length 1 give
    // start 4096 and end 5001, so 905 bytes are passed; the end needs no rounding.
    const size_t start = static_cast<size_t>(offset) / page * page;
    const size_t end = static_cast<size_t>(offset + length);
    if (msync(data() + start, end - start, MS_SYNC) != 0) return os_error(errno);
    return Status::OK();
  }

  Status advise(MapAdvice advice) override {
    if (size() == 0) return Status::OK();
    int a = MADV_NORMAL;
    switch (advice) {
      case MapAdvice::kNormal: a = MADV_NORMAL; break;
      case MapAdvice::kRandom: a = MADV_RANDOM; break;
      case MapAdvice::kSequential: a = MADV_SEQUENTIAL; break;
      case MapAdvice::kWillNeed: a = MADV_WILLNEED; break;
    }
    if (madvise(data(), size(), a) != 0) return os_error(errno);
    return Status::OK();
  }

  Status lock_in_memory() override {
    if (size() == 0) return Status::OK();
    if (mlock(data(), size()) != 0) return os_error(errno);
    return Status::OK();
  }
};

}  // namespace

Result<std::unique_ptr<MappedRegion>> map_descriptor(int fd, MapMode mode, uint64_t length) {
  const bool writable = mode == MapMode::kSharedWritable;
  if (length > static_cast<uint64_t>(PTRDIFF_MAX)) return Status::InvalidInput(kMapTooLargeMessage);
  // mmap rejects a zero length, so an empty map is built without it.
  if (length == 0) {
    return std::unique_ptr<MappedRegion>(new PosixMappedRegion(nullptr, 0, writable));
  }
  const int prot = writable ? (PROT_READ | PROT_WRITE) : PROT_READ;
  // MAP_SHARED makes stores reach the file. The mapping stays valid after fd is closed.
  void* p = mmap(nullptr, static_cast<size_t>(length), prot, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return os_error(errno);
  return std::unique_ptr<MappedRegion>(
      new PosixMappedRegion(static_cast<uint8_t*>(p), static_cast<size_t>(length), writable));
}

}  // namespace tarndb
