#include "index/text/text_format.h"

#include "common/status.h"

#include <algorithm>
#include <array>
#include <utility>
#include <cstring>

namespace tarndb::text {

void pack_bits(const uint32_t* values, size_t n, uint32_t width, ByteBuffer& dst) {
  if (width == 0) return;
  uint64_t acc = 0;
  uint32_t bits = 0;
  for (size_t i = 0; i < n; ++i) {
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

namespace {

template <uint32_t W>
void unpack_block_w(const uint8_t* src, uint32_t* out) {
  // The packed bytes are copied into a buffer with slack, so every value is one 8-byte load
  // whatever follows the block; the loop has constant shifts and unrolls.
  uint8_t buf[packed_bytes(kPostingsBlockSize, 32) + 8];
  std::memcpy(buf, src, packed_bytes(kPostingsBlockSize, W));
  constexpr uint64_t kMask = (1ull << W) - 1;
#pragma GCC unroll 16
  for (uint32_t i = 0; i < kPostingsBlockSize; ++i) {
    const uint32_t bit = i * W;
    out[i] = static_cast<uint32_t>((load_u64(buf + (bit >> 3)) >> (bit & 7)) & kMask);
  }
}

template <uint32_t... Ws>
constexpr auto make_unpackers(std::integer_sequence<uint32_t, Ws...>) {
  return std::array<void (*)(const uint8_t*, uint32_t*), sizeof...(Ws)>{&unpack_block_w<Ws + 1>...};
}
constexpr auto kUnpackers = make_unpackers(std::make_integer_sequence<uint32_t, 32>());

}  // namespace

void unpack_block(const uint8_t* src, uint32_t width, uint32_t* out) {
  if (width == 0) {
    std::memset(out, 0, kPostingsBlockSize * sizeof(uint32_t));
    return;
  }
  kUnpackers[width - 1](src, out);
}

void pareto_frontier(std::vector<BoundPoint>& points) {
  std::sort(points.begin(), points.end(), [](const BoundPoint& a, const BoundPoint& b) {
    return a.tf != b.tf ? a.tf > b.tf : a.len < b.len;
  });
  // By tf descending, a point is on the frontier when it is shorter than every point before it.
  size_t kept = 0;
  uint32_t shortest = UINT32_MAX;
  for (const BoundPoint& p : points) {
    if (p.len < shortest) {
      points[kept++] = p;
      shortest = p.len;
    }
  }
  points.resize(kept);
}

void put_points(ByteBuffer& dst, const std::vector<BoundPoint>& points) {
  ByteBuffer body;
  put_varint(body, points.size());
  for (const BoundPoint& p : points) {
    put_varint(body, p.tf);
    put_varint(body, p.len);
  }
  put_varint(dst, body.size());
  put_bytes(dst, body);
}

Status read_points(Decoder& d, size_t max_points, std::vector<BoundPoint>* out) {
  const Status bad = Status::InvalidData("bad score bounds");
  auto size = d.varint32();
  if (!size.ok()) return bad;
  auto bytes = d.bytes(*size);
  if (!bytes.ok()) return bad;
  if (out == nullptr) return Status::OK();
  Decoder body(*bytes);
  auto n = body.varint32();
  if (!n.ok() || *n == 0 || *n > max_points) return bad;
  out->clear();
  for (uint32_t i = 0; i < *n; ++i) {
    auto tf = body.varint32();
    auto len = tf.ok() ? body.varint32() : tf;
    if (!len.ok() || *tf == 0) return bad;
    out->push_back({*tf, *len});
  }
  return body.remaining() == 0 ? Status::OK() : bad;
}

}  // namespace tarndb::text
