/*
 * Turns the header, footer and manifest header into little-endian byte blocks and back, and finds
 * the checksummed manifest inside a container image. The encoders start from a zero-filled buffer,
 * so bytes that no field covers are written as zero. A decoded footer feeds locate_manifest, which
 * uses its manifest_offset as the starting point. Malformed bytes come back as invalid-data
 * statuses, while bad arguments to round_up fail a TARN_CHECK.
 */
#include "storage/tarn_format.h"

#include <cstring>

#include "common/check.h"
#include "common/crc32.h"

namespace tarndb {

namespace {

constexpr uint8_t kHeaderMagic[4] = {'T', 'A', 'R', 'N'};
// Highest byte offset read from the header block, plus one.
constexpr size_t kHeaderFieldsEnd = 48;

void store16(uint8_t* p, uint16_t v) {
  for (int i = 0; i < 2; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void store64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Works from the highest byte down, so the bytes 04 03 02 01 give 0x01020304 whatever the byte
// order of the machine.
uint32_t load32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// The bound is the highest enumerator, Pq. A new code needs it raised, or blocks that use the code
// would read back as F32.
QuantizationCode quantization_from_byte(uint8_t b) {
  return b <= 4 ? static_cast<QuantizationCode>(b) : QuantizationCode::F32;
}

Metric metric_from_byte(uint8_t b) {
  switch (b) {
    case 1: return Metric::Cosine;
    case 2: return Metric::InnerProduct;
    default: return Metric::L2;
  }
}

ByteBuffer encode_tarn_header(const TarnHeader& h) {
  ByteBuffer block(kTarnHeaderBlockSize, 0);
  uint8_t* p = block.data();
  std::memcpy(p, kHeaderMagic, 4);
  store16(p + 4, h.version_major);
  store16(p + 6, h.version_minor);
  store32(p + 8, h.dimensions);
  // Offset 12 is not a multiple of 8, which is fine because the store goes byte by byte. The gaps
  // at 22..23 and 36..39 stay zero.
  store64(p + 12, h.count);
  p[20] = static_cast<uint8_t>(h.quantization);
  p[21] = static_cast<uint8_t>(h.metric);
  store32(p + 24, h.hnsw_m);
  store32(p + 28, h.hnsw_ef_construction);
  store32(p + 32, h.hnsw_ef_search);
  store64(p + 40, h.entry_point);
  return block;
}

Result<TarnHeader> decode_tarn_header(ByteSpan block) {
  // The size test comes first so that memcmp never reads past a short block. A block of under 4
  // bytes therefore reports bad magic, not an unexpected end.
  if (block.size() < 4 || std::memcmp(block.data(), kHeaderMagic, 4) != 0) {
    return Status::InvalidData(kInvalidMagicMessage);
  }
  if (block.size() < kHeaderFieldsEnd) return Status::InvalidData(kUnexpectedEndMessage);
  const uint8_t* p = block.data();
  TarnHeader h;
  h.version_major = load16(p + 4);
  h.version_minor = load16(p + 6);
  h.dimensions = load32(p + 8);
  h.count = load64(p + 12);
  h.quantization = quantization_from_byte(p[20]);
  h.metric = metric_from_byte(p[21]);
  h.hnsw_m = load32(p + 24);
  h.hnsw_ef_construction = load32(p + 28);
  h.hnsw_ef_search = load32(p + 32);
  h.entry_point = load64(p + 40);
  return h;
}

ByteBuffer encode_tarn_footer(const TarnFooter& f) {
  ByteBuffer out(kTarnFooterSize, 0);
  uint8_t* p = out.data();
  store32(p, kTarnFooterMagic);
  store32(p + 4, f.version);
  store64(p + 8, f.manifest_offset);
  store64(p + 16, f.total_len);
  // Must come after the other stores: the CRC covers bytes 0..59, including the zero bytes from 24
  // on.
  store32(p + 60, crc32_ieee(ByteSpan(p, 60)));
  return out;
}

Result<TarnFooter> decode_tarn_footer(ByteSpan bytes) {
  if (bytes.size() != kTarnFooterSize) return Status::InvalidData(kInvalidFooterMessage);
  const uint8_t* p = bytes.data();
  if (load32(p) != kTarnFooterMagic) return Status::InvalidData(kInvalidFooterMessage);
  if (load32(p + 60) != crc32_ieee(bytes.first(60))) {
    return Status::InvalidData(kInvalidFooterMessage);
  }
  TarnFooter f;
  f.version = load32(p + 4);
  f.manifest_offset = load64(p + 8);
  f.total_len = load64(p + 16);
  return f;
}

ByteBuffer encode_manifest_header(uint32_t length, uint32_t crc) {
  ByteBuffer out(kManifestHeaderSize, 0);
  store32(out.data(), length);
  store32(out.data() + 4, crc);
  return out;
}

Result<ByteSpan> locate_manifest(ByteSpan file, const TarnFooter& footer) {
  const uint64_t offset = footer.manifest_offset;
  // Without this test an offset of UINT64_MAX - 7 would make data_start wrap to 0 and pass the
  // size comparison below.
  if (offset > UINT64_MAX - kManifestHeaderSize) {
    return Status::InvalidData(kManifestOffsetOverflowMessage);
  }
  const uint64_t data_start = offset + kManifestHeaderSize;
  if (file.size() < data_start) return Status::InvalidData(kManifestHeaderOutOfBoundsMessage);
  const uint8_t* h = file.data() + offset;
  const uint32_t length = load32(h);
  const uint32_t crc = load32(h + 4);
  if (data_start > UINT64_MAX - length) return Status::InvalidData(kManifestLengthOverflowMessage);
  const uint64_t end = data_start + length;
  if (file.size() < end) return Status::InvalidData(kManifestDataOutOfBoundsMessage);
  // Both bounds are now known to lie within the file, so the narrowing cast loses nothing and the
  // CRC reads only bytes that exist.
  ByteSpan manifest = file.subspan(static_cast<size_t>(data_start), length);
  if (crc32_ieee(manifest) != crc) return Status::InvalidData(kManifestCrcMismatchMessage);
  return manifest;
}

uint64_t round_up(uint64_t v, uint64_t align) {
  TARN_CHECK(align != 0 && (align & (align - 1)) == 0, "alignment must be a power of two");
  TARN_CHECK(v <= UINT64_MAX - (align - 1), "offset too large to align");
  // Adding align - 1 reaches the next multiple unless v already is one, and the mask clears the
  // low bits. With align 8192, 8193 becomes 16384 and stays there, while 8192 becomes 16383 and
  // drops back to 8192.
  return (v + align - 1) & ~(align - 1);
}

}  // namespace tarndb
