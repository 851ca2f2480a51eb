// Byte coding: little-endian fixed-width integers and floats, unsigned LEB128 varints, zigzag
// mapping and UTF-8 validation, plus a bounds-checked `Decoder` over a byte span.
//
// Every persisted integer goes through these helpers, field by field; structs are never copied
// to or from bytes. Decoding never reads past the span it was given: running out of bytes, an
// over-long varint or a malformed value is an error Status of kind invalid data.
//
// Thread safety: the free functions are pure. A `Decoder` is a cursor owned by one thread;
// distinct decoders over the same bytes may be used concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace tarndb {

using ByteBuffer = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

//! Error texts of the decoder (the I/O kind is always invalid data).
inline constexpr const char* kUnexpectedEndMessage = "unexpected end of input";
inline constexpr const char* kBadVarintMessage = "bad varint";
inline constexpr const char* kInvalidUtf8Message = "invalid UTF-8";

// ---- Encoding: each appends to `dst`.

void put_u8(ByteBuffer& dst, uint8_t v);
void put_fixed16(ByteBuffer& dst, uint16_t v);
void put_fixed32(ByteBuffer& dst, uint32_t v);
void put_fixed64(ByteBuffer& dst, uint64_t v);
//! IEEE-754 binary32 / binary64, little-endian, bit pattern preserved (NaN payloads, -0).
void put_f32(ByteBuffer& dst, float v);
void put_f64(ByteBuffer& dst, double v);
//! Shortest unsigned LEB128 form. The same bytes serve `u16`, `u32` and `u64` fields.
void put_varint(ByteBuffer& dst, uint64_t v);
void put_bytes(ByteBuffer& dst, ByteSpan bytes);
void put_bytes(ByteBuffer& dst, std::string_view bytes);

//! Unaligned loads of a stored u32 / u64 from raw (mapped) bytes the caller has bounds-checked.
//! Host order, which is the files' little-endian order on the x86-64 targets this library builds
//! for; used where a `Decoder` per value would cost too much (graph records, segment tables).
inline uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t load_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint64_t zigzag_encode(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
inline int64_t zigzag_decode(uint64_t u) {
  return static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1));
}

//! True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// ---- Decoding.

//! Reads values from the front of a byte span, advancing past each one. A failed read leaves
//! the position unspecified; callers abandon the whole decode on the first error.
class Decoder {
 public:
  explicit Decoder(ByteSpan bytes) : bytes_(bytes) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }

  Result<uint8_t> u8();
  Result<uint16_t> fixed16();
  Result<uint32_t> fixed32();
  Result<uint64_t> fixed64();
  Result<float> f32();
  Result<double> f64();
  //! Varints limited to the width of the target type: at most 3, 5 and 10 bytes, and the last
  //! permitted byte may not carry bits beyond the width (below 4, 16 and 2 respectively).
  Result<uint16_t> varint16();
  Result<uint32_t> varint32();
  Result<uint64_t> varint64();
  //! One byte, 0x00 or 0x01.
  Result<bool> boolean();
  //! The tag byte of an optional value: false for absent (0x00), true for present (0x01).
  Result<bool> option_tag();
  //! A view of the next `n` bytes (no copy); fails before consuming anything when fewer remain.
  Result<ByteSpan> bytes(size_t n);
  //! The next `n` bytes as a string, which must be valid UTF-8.
  Result<std::string> utf8(size_t n);

 private:
  Result<uint64_t> varint(int max_bytes, uint8_t last_byte_limit);

  ByteSpan bytes_;
  size_t pos_ = 0;
};

}  // namespace tarndb
