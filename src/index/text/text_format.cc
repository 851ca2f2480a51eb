/*
 * Stores unsigned integers as a contiguous little-endian bit stream of one fixed width and reads
 * them back; width 0 takes no bytes and reads as zeros.
 */
#include "index/text/text_format.h"

#include <cstring>

namespace tarndb::text {

void pack_bits(const uint32_t* values, size_t n, uint32_t width, ByteBuffer& dst) {
  if (width == 0) return;
  uint64_t acc = 0;
  uint32_t bits = 0;
  for (size_t i = 0; i < n; ++i) {
    // Each value must fit in `width` bits, or its high bits would mix into the next value. At most
    // 7 bits wait here, so 7 + 32 = 39 bits fit easily.
    acc |= static_cast<uint64_t>(values[i]) << bits;
    bits += width;
    while (bits >= 8) {
      dst.push_back(static_cast<uint8_t>(acc));
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) dst.push_back(static_cast<uint8_t>(acc));
}

void unpack_bits(const uint8_t* src, size_t n, uint32_t width, uint32_t* out) {
  if (width == 0) {
    std::memset(out, 0, n * sizeof(uint32_t));
    return;
  }
  const uint64_t mask = width == 32 ? 0xffffffffull : ((1ull << width) - 1);
  const size_t total = packed_bytes(n, width);
  size_t bit = 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t byte = bit >> 3;
    const uint32_t shift = static_cast<uint32_t>(bit & 7);
    uint64_t word = 0;
    // Read up to 8 bytes without passing the end of the packed data.
    const size_t avail = total - byte;
    std::memcpy(&word, src + byte, avail < 8 ? avail : 8);
    out[i] = static_cast<uint32_t>((word >> shift) & mask);
    bit += width;
  }
}

}  // namespace tarndb::text
