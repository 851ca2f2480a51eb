/*
 * Serves positioned reads and writes from one growable byte buffer, with a 4 GiB ceiling checked
 * before the buffer is resized. Reads stop at the buffer's end, while writes and length changes
 * can move it, filling new space with zeros.
 */
#include "io/memory_file.h"

#include <algorithm>
#include <cstring>

namespace tarndb {

namespace {
// Memory files stand in for small test files; refusing huge lengths keeps a corrupt offset from
// allocating gigabytes.
constexpr uint64_t kMaxMemoryFileBytes = uint64_t{1} << 32;
}  // namespace

Result<size_t> MemoryFile::read_at(uint64_t offset, std::span<uint8_t> dst) {
  if (offset >= bytes_.size()) return size_t{0};
  const size_t n = std::min<uint64_t>(dst.size(), bytes_.size() - offset);
  if (n != 0) std::memcpy(dst.data(), bytes_.data() + offset, n);
  return n;
}

Status MemoryFile::write_at(uint64_t offset, ByteSpan src) {
  // Subtracting from the limit avoids the wraparound that offset + src.size() could have.
  if (offset > kMaxMemoryFileBytes || src.size() > kMaxMemoryFileBytes - offset) {
    return Status::InvalidInput("memory file too large");
  }
  const size_t end = static_cast<size_t>(offset) + src.size();
  // With 4 bytes held, writing 2 at offset 6 grows the buffer to 8 and leaves bytes 4 and 5 zero.
  if (end > bytes_.size()) bytes_.resize(end, 0);
  if (!src.empty()) std::memcpy(bytes_.data() + offset, src.data(), src.size());
  return Status::OK();
}

Status MemoryFile::set_len(uint64_t length) {
  if (length > kMaxMemoryFileBytes) return Status::InvalidInput("memory file too large");
  bytes_.resize(static_cast<size_t>(length), 0);
  return Status::OK();
}

Result<std::unique_ptr<MappedRegion>> MemoryFile::map(MapMode, uint64_t) {
  return Status::InvalidInput("memory files cannot be mapped");
}

}  // namespace tarndb
