// CRC-32 (IEEE 802.3, the zlib polynomial) over a byte span, through zlib.
//
// Thread safety: pure function.
#pragma once

#include <cstdint>

#include "common/coding.h"

namespace tarndb {

uint32_t crc32_ieee(ByteSpan bytes);
//! The CRC-32 of the bytes whose CRC-32 is `crc`, followed by `bytes` (0 starts a new one).
uint32_t crc32_ieee_extend(uint32_t crc, ByteSpan bytes);

}  // namespace tarndb
