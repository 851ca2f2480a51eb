// CRC-32 (IEEE 802.3, the zlib polynomial) over a byte span, through zlib.
//
// Thread safety: pure function.
#pragma once

#include <cstdint>

#include "common/coding.h"

namespace tarndb {

uint32_t crc32_ieee(ByteSpan bytes);

}  // namespace tarndb
