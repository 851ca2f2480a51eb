/*
 * Appends integers, floats, varints and raw bytes to a buffer, and reads them back through
 * Decoder, a cursor that checks the remaining length before touching the input. Fixed-width values
 * are assembled by shifts, so the stored order is little-endian whatever the host. Floats travel
 * as their bit patterns through the integer routines, and the three varint readers share one loop
 * that differs only in its limits. Fields carry no type tag, so they must be read in the order and
 * with the types they were written.
 */
#include "common/coding.h"

#include <bit>
#include <cstring>

namespace tarndb {

namespace {

// Emits the lowest byte first: 0x1234 becomes 34 12. The width comes from T, so the argument's
// type decides how many bytes are stored.
template <typename T>
void put_le(ByteBuffer& dst, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    dst.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
}

Status unexpected_end() { return Status::InvalidData(kUnexpectedEndMessage); }

}  // namespace

void put_u8(ByteBuffer& dst, uint8_t v) { dst.push_back(v); }
void put_fixed16(ByteBuffer& dst, uint16_t v) { put_le(dst, v); }
void put_fixed32(ByteBuffer& dst, uint32_t v) { put_le(dst, v); }
void put_fixed64(ByteBuffer& dst, uint64_t v) { put_le(dst, v); }
void put_f32(ByteBuffer& dst, float v) { put_le(dst, std::bit_cast<uint32_t>(v)); }
void put_f64(ByteBuffer& dst, double v) { put_le(dst, std::bit_cast<uint64_t>(v)); }

// Seven bits per byte, lowest group first, with the high bit marking that more follow. 300 becomes
// AC 02: the low seven bits are 0x2C, plus 0x80, then 300 >> 7 = 2. Zero still takes one byte.
void put_varint(ByteBuffer& dst, uint64_t v) {
  while (v >= 0x80) {
    dst.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  dst.push_back(static_cast<uint8_t>(v));
}

void put_bytes(ByteBuffer& dst, ByteSpan bytes) {
  dst.insert(dst.end(), bytes.begin(), bytes.end());
}

void put_bytes(ByteBuffer& dst, std::string_view bytes) {
  dst.insert(dst.end(), bytes.begin(), bytes.end());
}

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;  // continuation byte in lead position, overlong 2-byte lead, or above F4
    }
    // Must precede the loop below, which reads up to p[i + len - 1].
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // The lead byte alone cannot show these cases: E0 9F BF decodes to 0x7FF, which fits in two
    // bytes.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;  // overlong
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;                           // surrogate
    // Lead byte F4 can still go too high: F4 90 80 80 decodes to 0x110000.
    if (cp > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

Result<uint8_t> Decoder::u8() {
  if (remaining() < 1) return unexpected_end();
  return bytes_[pos_++];
}

Result<uint16_t> Decoder::fixed16() {
  if (remaining() < 2) return unexpected_end();
  uint16_t v = static_cast<uint16_t>(bytes_[pos_] | (bytes_[pos_ + 1] << 8));
  pos_ += 2;
  return v;
}

Result<uint32_t> Decoder::fixed32() {
  if (remaining() < 4) return unexpected_end();
  uint32_t v = 0;
  // Going from the highest byte down leaves bytes_[pos_] in the low bits.
  for (int i = 3; i >= 0; --i) v = (v << 8) | bytes_[pos_ + i];
  pos_ += 4;
  return v;
}

Result<uint64_t> Decoder::fixed64() {
  if (remaining() < 8) return unexpected_end();
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes_[pos_ + i];
  pos_ += 8;
  return v;
}

Result<float> Decoder::f32() {
  TARN_ASSIGN_OR_RETURN(uint32_t bits, fixed32());
  return std::bit_cast<float>(bits);
}

Result<double> Decoder::f64() {
  TARN_ASSIGN_OR_RETURN(uint64_t bits, fixed64());
  return std::bit_cast<double>(bits);
}

// max_bytes is the longest encoding of the target width, and last_byte_limit is an exclusive bound
// on the final byte. For 32 bits, four bytes carry 28 bits, leaving 4 for the fifth, hence a limit
// of 16.
Result<uint64_t> Decoder::varint(int max_bytes, uint8_t last_byte_limit) {
  uint64_t v = 0;
  for (int i = 0; i < max_bytes; ++i) {
    if (remaining() < 1) return unexpected_end();
    const uint8_t b = bytes_[pos_++];
    if (i == max_bytes - 1) {
      // The last permitted byte must end the varint and fit in the bits left of the width;
      // `last_byte_limit` is at most 16, so the high bit is covered by the same test.
      if (b >= last_byte_limit) return Status::InvalidData(kBadVarintMessage);
      return v | (static_cast<uint64_t>(b) << (7 * i));
    }
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    // Padded forms within the length limit are accepted, so 80 00 reads as 0 although put_varint
    // would write a single 00.
    if ((b & 0x80) == 0) return v;
  }
  return Status::InvalidData(kBadVarintMessage);  // unreachable for max_bytes >= 1
}

Result<uint16_t> Decoder::varint16() {
  TARN_ASSIGN_OR_RETURN(uint64_t v, varint(3, 4));
  // The limits passed above keep v below 1 << 16, so the cast loses nothing.
  return static_cast<uint16_t>(v);
}

Result<uint32_t> Decoder::varint32() {
  TARN_ASSIGN_OR_RETURN(uint64_t v, varint(5, 16));
  return static_cast<uint32_t>(v);
}

Result<uint64_t> Decoder::varint64() { return varint(10, 2); }

Result<bool> Decoder::boolean() {
  TARN_ASSIGN_OR_RETURN(uint8_t b, u8());
  if (b > 1) return Status::InvalidData("bad bool byte: " + std::to_string(b));
  return b == 1;
}

Result<bool> Decoder::option_tag() {
  TARN_ASSIGN_OR_RETURN(uint8_t b, u8());
  if (b > 1) return Status::InvalidData("bad optional tag: " + std::to_string(b));
  return b == 1;
}

Result<ByteSpan> Decoder::bytes(size_t n) {
  // Comparing with remaining() avoids computing pos_ + n, which could wrap for a huge n taken from
  // the input.
  if (remaining() < n) return unexpected_end();
  // The view points into the decoder's input, so that storage must outlive it.
  ByteSpan out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<std::string> Decoder::utf8(size_t n) {
  TARN_ASSIGN_OR_RETURN(ByteSpan raw, bytes(n));
  std::string s(reinterpret_cast<const char*>(raw.data()), raw.size());
  // The bytes are already consumed at this point, so a validation failure leaves the cursor past
  // them.
  if (!is_valid_utf8(s)) return Status::InvalidData(kInvalidUtf8Message);
  return s;
}

}  // namespace tarndb
