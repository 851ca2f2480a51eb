#include "io/file.h"

#include "io/os_error.h"

namespace tarndb {

Status read_exact_at(File& file, uint64_t offset, std::span<uint8_t> dst) {
  TARN_ASSIGN_OR_RETURN(size_t n, file.read_at(offset, dst));
  if (n != dst.size()) return Status::InvalidData(kUnexpectedEofMessage);
  return Status::OK();
}

Result<ByteBuffer> read_entire_file(File& file) {
  TARN_ASSIGN_OR_RETURN(uint64_t size, file.size());
  if (size > static_cast<uint64_t>(PTRDIFF_MAX)) return Status::InvalidInput("file too large");
  ByteBuffer out(static_cast<size_t>(size));
  TARN_ASSIGN_OR_RETURN(size_t n, file.read_at(0, out));
  // A file that shrank between the two calls yields what was there.
  out.resize(n);
  return out;
}

}  // namespace tarndb
