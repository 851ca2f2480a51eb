#include "common/crc32.h"

#include <zlib.h>

namespace tarndb {

uint32_t crc32_ieee(ByteSpan bytes) {
  // crc32_z takes a size_t length, so spans beyond 4 GiB need no chunking.
  return crc32_ieee_extend(0, bytes);
}

uint32_t crc32_ieee_extend(uint32_t crc, ByteSpan bytes) {
  return static_cast<uint32_t>(crc32_z(crc, bytes.data(), bytes.size()));
}

}  // namespace tarndb
