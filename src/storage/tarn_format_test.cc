/*
 * Pins the on-disk layout by comparing encoded blocks with literal offsets, then feeds the
 * decoders damaged input and checks which message comes back. Bytes are read through local
 * little-endian helpers and CRCs come from zlib, so an error shared by the encoder and decoder
 * would still show. The manifest cases patch copies of one small image.
 */
#include "storage/tarn_format.h"

#include <gtest/gtest.h>

#include <zlib.h>

namespace tarndb {
namespace {

// The top byte is widened to unsigned before its shift, because as a promoted int a value of 0x80
// or more would reach the sign bit.
uint32_t le32(const ByteBuffer& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t{b[at + 3]} << 24);
}
uint64_t le64(const ByteBuffer& b, size_t at) {
  return le32(b, at) | (uint64_t{le32(b, at + 4)} << 32);
}

TEST(TarnHeader, FieldOffsetsAndRoundTrip) {
  TarnHeader h;
  // Every byte of this value and of the count differs, so a reversed byte order or a shifted field
  // cannot go unnoticed.
  h.dimensions = 0x01020304;
  h.count = 0x1122334455667788ull;
  h.quantization = QuantizationCode::Sq8;
  h.metric = Metric::InnerProduct;
  h.hnsw_m = 32;
  h.hnsw_ef_construction = 200;
  h.hnsw_ef_search = 50;
  h.entry_point = 0xAABBCCDD;
  const ByteBuffer b = encode_tarn_header(h);
  ASSERT_EQ(b.size(), 4096u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "TARN");
  EXPECT_EQ(b[4], 1);  // version 1.0
  EXPECT_EQ(b[5], 0);
  EXPECT_EQ(b[6], 0);
  EXPECT_EQ(le32(b, 8), 0x01020304u);
  EXPECT_EQ(le64(b, 12), 0x1122334455667788ull);
  EXPECT_EQ(b[20], 1);
  EXPECT_EQ(b[21], 2);
  EXPECT_EQ(b[22], 0);
  EXPECT_EQ(b[23], 0);
  EXPECT_EQ(le32(b, 24), 32u);
  EXPECT_EQ(le32(b, 28), 200u);
  EXPECT_EQ(le32(b, 32), 50u);
  EXPECT_EQ(le32(b, 36), 0u);
  EXPECT_EQ(le64(b, 40), 0xAABBCCDDu);
  for (size_t i = 48; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << i;

  auto d = decode_tarn_header(b);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->dimensions, h.dimensions);
  EXPECT_EQ(d->count, h.count);
  EXPECT_EQ(d->quantization, h.quantization);
  EXPECT_EQ(d->metric, h.metric);
  EXPECT_EQ(d->hnsw_m, 32u);
  EXPECT_EQ(d->hnsw_ef_construction, 200u);
  EXPECT_EQ(d->hnsw_ef_search, 50u);
  EXPECT_EQ(d->entry_point, h.entry_point);
}

TEST(TarnHeader, OddCodesAndBadMagic) {
  // The header block carries no checksum, so single bytes can be changed below without having to
  // repair anything else.
  ByteBuffer b = encode_tarn_header(TarnHeader{});
  b[20] = 5;   // quantization 5 or more reads as F32
  b[21] = 9;   // unknown metric reads as L2
  auto d = decode_tarn_header(b);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->quantization, QuantizationCode::F32);
  EXPECT_EQ(d->metric, Metric::L2);
  // The highest code that is still accepted, one below the 5 tested above.
  b[20] = 4;
  EXPECT_EQ(decode_tarn_header(b)->quantization, QuantizationCode::Pq);
  b[0] = 't';
  EXPECT_EQ(decode_tarn_header(b).status().message(), kInvalidMagicMessage);
  // Two correct bytes are still too few for the magic, and this is reported as bad magic.
  EXPECT_EQ(decode_tarn_header(ByteBuffer{'T', 'A'}).status().message(), kInvalidMagicMessage);
}

TEST(TarnFooter, LayoutCrcAndEveryFlippedByte) {
  TarnFooter f;
  f.manifest_offset = 8192;
  f.total_len = 8300;
  const ByteBuffer b = encode_tarn_footer(f);
  ASSERT_EQ(b.size(), 64u);
  EXPECT_EQ(le32(b, 0), 0x7AC1F002u);
  EXPECT_EQ(le32(b, 4), 1u);
  EXPECT_EQ(le64(b, 8), 8192u);
  EXPECT_EQ(le64(b, 16), 8300u);
  for (size_t i = 24; i < 60; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(le32(b, 60), static_cast<uint32_t>(crc32(0, b.data(), 60)));

  auto d = decode_tarn_footer(b);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->manifest_offset, 8192u);
  EXPECT_EQ(d->total_len, 8300u);
  // One flipped bit per byte reaches every check: bytes 0..3 break the magic, 4..59 the computed
  // CRC, and 60..63 the stored CRC. All of them give the same message.
  for (size_t i = 0; i < 64; ++i) {
    ByteBuffer bad = b;
    bad[i] ^= 0x01;
    EXPECT_EQ(decode_tarn_footer(bad).status().message(), kInvalidFooterMessage) << i;
  }
}

TEST(LocateManifest, BoundsAndCrcChecks) {
  // A small image: the manifest header at 16, 5 manifest bytes after it.
  ByteBuffer image(16, 0);
  const ByteBuffer manifest = {1, 2, 3, 4, 5};
  const uint32_t crc = static_cast<uint32_t>(crc32(0, manifest.data(), 5));
  ByteBuffer mh = encode_manifest_header(5, crc);
  EXPECT_EQ(le32(mh, 0), 5u);
  EXPECT_EQ(le32(mh, 4), crc);
  image.insert(image.end(), mh.begin(), mh.end());
  image.insert(image.end(), manifest.begin(), manifest.end());

  // The manifest ends at 16 + 8 + 5 = 29, which is also the image size. locate_manifest does not
  // look at total_len, so the failing cases below can pass 0 for it.
  auto ok = locate_manifest(image, TarnFooter{1, 16, 29});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ByteBuffer(ok->begin(), ok->end()), manifest);

  struct Case {
    uint64_t offset;
    size_t image_len;
    uint32_t stored_len;
    const char* message;
  };
  // Rows follow the order of the checks. UINT64_MAX - 7 is the first offset whose sum with 8
  // wraps, while UINT64_MAX - 8 still fits but lies far past the file. Offset 22 needs 30 bytes of
  // the 29. Cutting one byte, or storing length 6, puts the data end one byte out of range. Length
  // 4 stays in bounds, but the stored CRC was taken over 5 bytes.
  const Case cases[] = {
      {UINT64_MAX - 7, image.size(), 5, kManifestOffsetOverflowMessage},
      {UINT64_MAX - 8, image.size(), 5, kManifestHeaderOutOfBoundsMessage},
      {22, image.size(), 5, kManifestHeaderOutOfBoundsMessage},
      {16, image.size() - 1, 5, kManifestDataOutOfBoundsMessage},
      {16, image.size(), 6, kManifestDataOutOfBoundsMessage},
      {16, image.size(), 4, kManifestCrcMismatchMessage},
  };
  for (const Case& c : cases) {
    ByteBuffer img = image;
    img.resize(c.image_len);
    // Bytes 16..19 hold the stored length, so they must exist before they are overwritten. The
    // patch goes there even when the row's offset points elsewhere.
    if (img.size() >= 20) {
      for (int i = 0; i < 4; ++i) img[16 + i] = static_cast<uint8_t>(c.stored_len >> (8 * i));
    }
    auto r = locate_manifest(img, TarnFooter{1, c.offset, 0});
    EXPECT_EQ(r.status().message(), c.message) << c.offset << " " << c.stored_len;
    EXPECT_EQ(r.status().kind(), IoKind::kInvalidData);
  }
}

// Covers zero, an exact multiple, and the values one above a multiple, where the result moves up a
// whole block.
TEST(TarnFormat, RoundUp) {
  EXPECT_EQ(round_up(0, 8192), 0u);
  EXPECT_EQ(round_up(1, 8192), 8192u);
  EXPECT_EQ(round_up(8192, 8192), 8192u);
  EXPECT_EQ(round_up(8193, 8192), 16384u);
}

}  // namespace
}  // namespace tarndb
