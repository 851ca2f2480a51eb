// A memory map of a file: shared writable or read-only.
//
// A region maps bytes [0, size) of a file and unmaps them when destroyed. `sync` forces the whole
// region to the file (msync with MS_SYNC); `sync_range` forces only the pages covering a byte
// range, rounding the start down and the end up to page boundaries. Writing through `data()` of
// a read-only region is a programming error (the process faults).
//
// Regions are made by `File::map`; the region stays valid after the file object that made it is
// closed (the kernel keeps the mapping), but callers keep the file alongside it anyway so that
// locks and lengths stay in step.
//
// Thread safety: the bytes may be read from any number of threads while no thread writes them;
// the methods other than `data` and `size` are for the owner only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/status.h"

namespace tarndb {

enum class MapMode : uint8_t {
  kReadOnly,        // PROT_READ, MAP_SHARED
  kSharedWritable,  // PROT_READ | PROT_WRITE, MAP_SHARED
};

//! Access pattern hints passed to madvise.
enum class MapAdvice : uint8_t { kNormal, kRandom, kSequential, kWillNeed };

//! The message of a map request larger than the address space allows.
inline constexpr const char* kMapTooLargeMessage = "memory map length overflows isize";

class MappedRegion {
 public:
  virtual ~MappedRegion() = default;
  MappedRegion(const MappedRegion&) = delete;
  MappedRegion& operator=(const MappedRegion&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  //! True for kSharedWritable regions.
  bool writable() const { return writable_; }

  //! Forces every page of the region to the file.
  virtual Status sync() = 0;
  //! Forces the pages covering [offset, offset + length) to the file; the range must lie in the
  //! region.
  virtual Status sync_range(uint64_t offset, uint64_t length) = 0;
  virtual Status advise(MapAdvice advice) = 0;
  //! Pins the region's pages in memory (mlock).
  virtual Status lock_in_memory() = 0;

 protected:
  MappedRegion(uint8_t* data, size_t size, bool writable)
      : data_(data), size_(size), writable_(writable) {}

 private:
  uint8_t* data_;
  size_t size_;
  bool writable_;
};

//! Maps `length` bytes of the open descriptor `fd` from offset 0. A length of 0 gives an empty
//! region that maps nothing.
Result<std::unique_ptr<MappedRegion>> map_descriptor(int fd, MapMode mode, uint64_t length);

}  // namespace tarndb
