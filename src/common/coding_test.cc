/*
 * Pins the coding primitives down at byte level: exact encodings, the points where a decode is
 * refused, and the message a refusal carries. The encoders append to a ByteBuffer and a Decoder
 * then walks the same bytes from the front, so reads must follow the order of the writes.
 * Comparing with literal bytes catches a change that alters encoder and decoder together, which a
 * round trip alone would let through.
 */
#include "common/coding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace tarndb {
namespace {

ByteBuffer varint_bytes(uint64_t v) {
  ByteBuffer b;
  put_varint(b, v);
  return b;
}

TEST(Coding, VarintShortestForms) {
  struct Case {
    uint64_t value;
    ByteBuffer bytes;
  };
  // Each byte holds seven bits, lowest group first, with the high bit set when more follow. 300 is
  // 2 * 128 + 44, giving 44 | 0x80 = 0xAC and then 0x02. 128 and 16384 are the first values to
  // need two and three bytes.
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16384, {0x80, 0x80, 0x01}},
      {4294967295u, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(varint_bytes(c.value), c.bytes) << c.value;
    Decoder d(c.bytes);
    auto v = d.varint64();
    ASSERT_TRUE(v.ok()) << c.value;
    EXPECT_EQ(*v, c.value);
    EXPECT_EQ(d.remaining(), 0u);
  }
}

// Decodes one varint of the given width, widened to u64.
Result<uint64_t> decode_varint(int width, const ByteBuffer& bytes) {
  Decoder d(bytes);
  // Generic because the narrower reads return different Result types. The failing status passes
  // through untouched so the test can check its kind and message.
  auto widen = [](auto r) -> Result<uint64_t> {
    if (!r.ok()) return r.status();
    return static_cast<uint64_t>(*r);
  };
  if (width == 16) return widen(d.varint16());
  if (width == 32) return widen(d.varint32());
  return d.varint64();
}

TEST(Coding, VarintWidthLimits) {
  struct Case {
    ByteBuffer bytes;
    int width;  // 16, 32 or 64
    bool ok;
    uint64_t value;
  };
  // The last permitted byte has room for only a few bits. For u16 it is shifted by 14, so 0x03
  // adds 49152 to 16383 and reaches 65535, while 0x04 would add 65536.
  const Case cases[] = {
      {{0xFF, 0xFF, 0x03}, 16, true, 65535},
      {{0xFF, 0xFF, 0x04}, 16, false, 0},   // carries bit 16
      {{0xFF, 0xFF, 0x83, 0x00}, 16, false, 0},  // fourth byte not allowed
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 32, true, 4294967295u},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x10}, 32, false, 0},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 32, false, 0},
      {{0x80, 0x00}, 32, true, 0},  // non-shortest forms within the limit are accepted
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, 64, false, 0},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, 64, false, 0},
  };
  for (const Case& c : cases) {
    Result<uint64_t> v = decode_varint(c.width, c.bytes);
    // ASSERT rather than EXPECT: the branches below read either the value or the error, which is
    // only meaningful once the outcome matches.
    ASSERT_EQ(v.ok(), c.ok) << "width " << c.width << " first byte " << int(c.bytes[0]);
    if (c.ok) {
      EXPECT_EQ(*v, c.value);
    } else {
      EXPECT_EQ(v.status().message(), kBadVarintMessage);
      EXPECT_EQ(v.status().kind(), IoKind::kInvalidData);
    }
  }
}

TEST(Coding, TruncationIsUnexpectedEnd) {
  ByteBuffer full;
  put_fixed32(full, 0xDEADBEEF);
  put_varint(full, UINT64_MAX);
  put_f64(full, 1.5);
  // The record is 4 + 10 + 8 = 22 bytes. Cuts 0 to 3 fail in the fixed32, 4 to 13 in the varint
  // and 14 to 21 in the f64, so each prefix must end in an error.
  for (size_t cut = 0; cut < full.size(); ++cut) {
    Decoder d(ByteSpan(full.data(), cut));
    Status st;
    if (auto a = d.fixed32(); !a.ok()) {
      st = a.status();
    } else if (auto b = d.varint64(); !b.ok()) {
      st = b.status();
    } else if (auto c = d.f64(); !c.ok()) {
      st = c.status();
    }
    ASSERT_FALSE(st.ok()) << cut;
    EXPECT_EQ(st.message(), kUnexpectedEndMessage);
  }
  Decoder d(full);
  EXPECT_EQ(*d.fixed32(), 0xDEADBEEFu);
  EXPECT_EQ(*d.varint64(), UINT64_MAX);
  EXPECT_EQ(*d.f64(), 1.5);
  EXPECT_FALSE(d.bytes(1).ok());
}

TEST(Coding, FixedWidthIsLittleEndianAndBitExact) {
  ByteBuffer b;
  put_fixed16(b, 0x0102);
  put_fixed32(b, 0x01020304);
  put_fixed64(b, 0x0102030405060708ull);
  EXPECT_EQ(b, (ByteBuffer{0x02, 0x01, 0x04, 0x03, 0x02, 0x01, 8, 7, 6, 5, 4, 3, 2, 1}));

  ByteBuffer f;
  put_f64(f, -0.0);
  put_f32(f, std::numeric_limits<float>::quiet_NaN());
  put_f64(f, 1.0);
  // Skips the 8 bytes of -0.0 and the 4 of the NaN. The NaN is checked through isnan below, not by
  // its bytes.
  EXPECT_EQ(ByteBuffer(f.begin() + 12, f.end()),
            (ByteBuffer{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  Decoder d(f);
  const double z = *d.f64();
  EXPECT_EQ(z, 0.0);
  // -0.0 compares equal to 0.0, so only the sign bit shows that it survived.
  EXPECT_TRUE(std::signbit(z));
  EXPECT_TRUE(std::isnan(*d.f32()));
  EXPECT_EQ(*d.f64(), 1.0);
}

TEST(Coding, BoolAndOptionalTags) {
  const ByteBuffer b = {0x00, 0x01, 0x02};
  Decoder d(b);
  EXPECT_FALSE(*d.boolean());
  EXPECT_TRUE(*d.boolean());
  EXPECT_FALSE(d.boolean().ok());
  Decoder o(b);
  EXPECT_FALSE(*o.option_tag());
  EXPECT_TRUE(*o.option_tag());
  EXPECT_FALSE(o.option_tag().ok());
}

TEST(Coding, Zigzag) {
  // Non-negative n maps to 2n and negative n to -2n - 1, so small magnitudes stay small: -2
  // becomes 3. The two extremes fill the top of the unsigned range.
  const std::pair<int64_t, uint64_t> cases[] = {
      {0, 0}, {-1, 1}, {1, 2}, {-2, 3}, {2, 4},
      {INT64_MAX, UINT64_MAX - 1}, {INT64_MIN, UINT64_MAX}};
  for (auto [n, u] : cases) {
    EXPECT_EQ(zigzag_encode(n), u) << n;
    EXPECT_EQ(zigzag_decode(u), n) << u;
  }
}

TEST(Coding, Utf8Validation) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9", true},
      {"\xE2\x82\xAC", true},          // U+20AC
      {"\xF0\x9F\x98\x80", true},      // U+1F600
      {"\xC3", false},                 // truncated
      {"\x80", false},                 // lone continuation
      {"\xC0\xAF", false},             // overlong
      {"\xE0\x80\xAF", false},         // overlong
      {"\xED\xA0\x80", false},         // surrogate
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xE2\x28\xA1", false},         // bad continuation
      {std::string("a\0b", 3), true},  // NUL is valid UTF-8
  };
  for (const auto& [s, ok] : cases) EXPECT_EQ(is_valid_utf8(s), ok) << s;

  // 0xC3 announces a two-byte sequence but 0x28 is no continuation byte. Both bytes are present,
  // so the error is about UTF-8 and not about the end of input.
  ByteBuffer b = {0xC3, 0x28};
  Decoder d(b);
  auto r = d.utf8(2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), kInvalidUtf8Message);
}

}  // namespace
}  // namespace tarndb
