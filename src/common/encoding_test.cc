/*
 * Checks the writer and reader against each other and against literal bytes. make_sample builds a
 * record, encode_sample writes it and decode_sample reads it back; both must visit the fields in
 * the same order, since nothing in the bytes identifies a field. That trio drives the round-trip
 * and truncation tests, while tables pin exact encodings and the message for each refused input.
 * Separate tests cover bitmap bytes, repeated map keys and JSON text.
 */
#include "common/encoding.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <unordered_map>

#include "common/bitmap_io.h"

namespace tarndb {
namespace {

// Runs f on a writer over a fresh buffer and returns what it appended. The writer only refers to
// the buffer, so f must not keep it.
template <typename F>
ByteBuffer encode(F&& f) {
  ByteBuffer out;
  BinaryWriter w(out);
  f(w);
  return out;
}

// A record with one field of most kinds, used for round trips and truncation.
struct Sample {
  uint8_t a;
  int16_t b;
  uint32_t c;
  int64_t d;
  float e;
  double f;
  bool g;
  std::optional<uint64_t> h;
  std::string s;
  ByteBuffer bytes;
  std::vector<uint32_t> seq;
  std::map<std::string, uint64_t> map;
  uint32_t variant;  // of 3
  Roaring bitmap;
  nlohmann::json json;
};

Sample make_sample() {
  // The initialisers are positional and follow the declaration order of Sample. Several need
  // multi-byte varints: -300 zigzags to 599, which takes two bytes, and 4294967295 takes five.
  Sample x{7, -300, 4294967295u, -(int64_t{1} << 40), 1.5f, -2.25, true, 99, "héllo",
           {1, 2, 3}, {0, 128, 16384}, {{"k", 1}, {"z", UINT64_MAX}}, 2, Roaring(), nullptr};
  x.bitmap.add(5);
  // The end is exclusive, so this adds 100000 to 100499. They share the high 16 bits 1 while 5 has
  // 0, so the bitmap spans two containers.
  x.bitmap.addRange(100000, 100500);
  x.json = nlohmann::json::parse(R"({"tag":"x","n":[1,2.5,-3]})");
  return x;
}

ByteBuffer encode_sample(const Sample& x) {
  return encode([&](BinaryWriter& w) {
    w.u8(x.a);
    w.i16(x.b);
    w.u32(x.c);
    w.i64(x.d);
    w.f32(x.e);
    w.f64(x.f);
    w.boolean(x.g);
    // The tag tells the reader whether a u64 follows. Writing the value without it, or the
    // reverse, would shift each later field.
    w.option_tag(x.h.has_value());
    if (x.h) w.u64(*x.h);
    w.string(x.s);
    w.bytes(x.bytes);
    w.count(x.seq.size());
    for (uint32_t v : x.seq) w.u32(v);
    w.count(x.map.size());
    // std::map iterates in key order, so equal samples give equal bytes. The reader does not
    // depend on that order.
    for (const auto& [k, v] : x.map) {
      w.string(k);
      w.u64(v);
    }
    w.variant(x.variant);
    w.bitmap(x.bitmap);
    EXPECT_TRUE(w.json(x.json).ok());
  });
}

Result<Sample> decode_sample(ByteSpan bytes) {
  BinaryReader r(bytes);
  // The plain scalar members start uninitialised. That is harmless because x is returned only
  // after each has been assigned; a failed read returns its status instead.
  Sample x;
  TARN_ASSIGN_OR_RETURN(x.a, r.u8());
  TARN_ASSIGN_OR_RETURN(x.b, r.i16());
  TARN_ASSIGN_OR_RETURN(x.c, r.u32());
  TARN_ASSIGN_OR_RETURN(x.d, r.i64());
  TARN_ASSIGN_OR_RETURN(x.e, r.f32());
  TARN_ASSIGN_OR_RETURN(x.f, r.f64());
  TARN_ASSIGN_OR_RETURN(x.g, r.boolean());
  TARN_ASSIGN_OR_RETURN(bool has_h, r.option_tag());
  // With a 0 tag no bytes are consumed for the value and x.h stays empty.
  if (has_h) {
    TARN_ASSIGN_OR_RETURN(x.h, r.u64());
  }
  TARN_ASSIGN_OR_RETURN(x.s, r.string());
  TARN_ASSIGN_OR_RETURN(x.bytes, r.bytes());
  TARN_ASSIGN_OR_RETURN(x.seq, r.sequence<uint32_t>([](BinaryReader& rr) { return rr.u32(); }));
  // The extra parentheses keep the comma in the template argument list from splitting the macro's
  // argument.
  TARN_ASSIGN_OR_RETURN(x.map, (r.map<std::map<std::string, uint64_t>>(
                                   [](BinaryReader& rr) { return rr.string(); },
                                   [](BinaryReader& rr) { return rr.u64(); })));
  TARN_ASSIGN_OR_RETURN(x.variant, r.variant(3));
  TARN_ASSIGN_OR_RETURN(x.bitmap, r.bitmap());
  TARN_ASSIGN_OR_RETURN(x.json, r.json());
  return x;
}

TEST(Encoding, ScalarVectors) {
  struct Case {
    const char* what;
    ByteBuffer bytes;
    ByteBuffer expected;
  };
  // An empty string, empty bytes, a zero count and an absent optional are all the single byte 0;
  // only the order of reads tells them apart. An i16 is zigzag-mapped, so -32768 becomes 65535, or
  // FF FF 03, but an i8 is stored raw, so -1 is 0xFF.
  const Case cases[] = {
      {"u32 max", encode([](BinaryWriter& w) { w.u32(4294967295u); }), {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"u64 max", encode([](BinaryWriter& w) { w.u64(UINT64_MAX); }),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"u16 300", encode([](BinaryWriter& w) { w.u16(300); }), {0xAC, 0x02}},
      {"i32 zigzag 0,-1,1,-2,2",
       encode([](BinaryWriter& w) { for (int v : {0, -1, 1, -2, 2}) w.i32(v); }),
       {0, 1, 2, 3, 4}},
      {"i16 min", encode([](BinaryWriter& w) { w.i16(-32768); }), {0xFF, 0xFF, 0x03}},
      {"i8 -1", encode([](BinaryWriter& w) { w.i8(-1); }), {0xFF}},
      {"f32 1.0 little-endian", encode([](BinaryWriter& w) { w.f32(1.0f); }), {0, 0, 0x80, 0x3F}},
      {"f64 -2.0", encode([](BinaryWriter& w) { w.f64(-2.0); }), {0, 0, 0, 0, 0, 0, 0, 0xC0}},
      {"bools", encode([](BinaryWriter& w) { w.boolean(false); w.boolean(true); }), {0, 1}},
      {"empty string", encode([](BinaryWriter& w) { w.string(""); }), {0}},
      {"empty bytes", encode([](BinaryWriter& w) { w.bytes({}); }), {0}},
      {"empty sequence or map", encode([](BinaryWriter& w) { w.count(0); }), {0}},
      {"absent optional", encode([](BinaryWriter& w) { w.optional_bytes(std::nullopt); }), {0}},
      {"present empty bytes", encode([](BinaryWriter& w) { w.optional_bytes(ByteBuffer{}); }),
       {1, 0}},
      {"string", encode([](BinaryWriter& w) { w.string("ab"); }), {2, 'a', 'b'}},
      {"variant 7", encode([](BinaryWriter& w) { w.variant(7); }), {7}},
      {"json compact", encode([](BinaryWriter& w) { (void)w.json({{"a", 1}}); }),
       {7, '{', '"', 'a', '"', ':', '1', '}'}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.bytes, c.expected) << c.what;
}

TEST(Encoding, RejectedInputs) {
  struct Case {
    const char* what;
    ByteBuffer bytes;
    std::function<Status(BinaryReader&)> read;
    std::string message;
  };
  // Drops the value and keeps the status, so reads of different types fit the one function
  // signature in Case.
  auto st = [](auto r) { return r.status(); };
  // Length prefixes here are satisfied wherever the content itself is at fault; otherwise the
  // end-of-input message would come first. The bitmap's bytes 1, 2, 3, 4 read little-endian as
  // 0x04030201, the 67305985 in its message.
  const Case cases[] = {
      {"u32 fifth byte 0x10", {0xFF, 0xFF, 0xFF, 0xFF, 0x10},
       [&](BinaryReader& r) { return st(r.u32()); }, kBadVarintMessage},
      {"u64 tenth byte 2", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
       [&](BinaryReader& r) { return st(r.u64()); }, kBadVarintMessage},
      {"u16 third byte 4", {0xFF, 0xFF, 0x04}, [&](BinaryReader& r) { return st(r.u16()); },
       kBadVarintMessage},
      {"varint cut", {0x80}, [&](BinaryReader& r) { return st(r.u64()); }, kUnexpectedEndMessage},
      {"bool 2", {2}, [&](BinaryReader& r) { return st(r.boolean()); }, "bad bool byte: 2"},
      {"optional tag 2", {2}, [&](BinaryReader& r) { return st(r.optional_bytes()); },
       "bad optional tag: 2"},
      {"unknown variant", {3}, [&](BinaryReader& r) { return st(r.variant(3)); },
       "unknown variant index 3, expected below 3"},
      {"string longer than input", {5, 'a'}, [&](BinaryReader& r) { return st(r.string()); },
       kUnexpectedEndMessage},
      {"bytes length 2^64-1",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 'a'},
       [&](BinaryReader& r) { return st(r.bytes()); }, kUnexpectedEndMessage},
      {"invalid UTF-8", {2, 0xC3, 0x28}, [&](BinaryReader& r) { return st(r.string()); },
       kInvalidUtf8Message},
      {"json text", {3, '{', 'a', '}'}, [&](BinaryReader& r) { return st(r.json()); },
       "invalid JSON text"},
      {"bitmap cookie", {4, 1, 2, 3, 4}, [&](BinaryReader& r) { return st(r.bitmap()); },
       "Invalid Roaring bitmap: unknown cookie 67305985"},
      // A huge count is not trusted for allocation; the elements simply run out.
      {"sequence count 2^63", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 1},
       [&](BinaryReader& r) {
         // The reservation is capped at 1048576 / 8 = 131072 elements. The first element decodes
         // as 1 and the second finds no bytes left, which ends the loop.
         return st(r.sequence<uint64_t>([](BinaryReader& rr) { return rr.u64(); }));
       },
       kUnexpectedEndMessage},
  };
  for (const Case& c : cases) {
    BinaryReader r(c.bytes);
    Status s = c.read(r);
    EXPECT_EQ(s.message(), c.message) << c.what;
    EXPECT_EQ(s.kind(), IoKind::kInvalidData) << c.what;
  }
}

TEST(Encoding, RoundTripIgnoresTrailingBytes) {
  const Sample x = make_sample();
  ByteBuffer bytes = encode_sample(x);
  bytes.push_back(0xEE);  // extra bytes after a complete record are ignored
  auto y = decode_sample(bytes);
  ASSERT_TRUE(y.ok()) << y.status().message();
  EXPECT_EQ(y->a, x.a);
  EXPECT_EQ(y->b, x.b);
  EXPECT_EQ(y->c, x.c);
  EXPECT_EQ(y->d, x.d);
  EXPECT_EQ(y->e, x.e);
  EXPECT_EQ(y->f, x.f);
  EXPECT_EQ(y->g, x.g);
  EXPECT_EQ(y->h, x.h);
  EXPECT_EQ(y->s, x.s);
  EXPECT_EQ(y->bytes, x.bytes);
  EXPECT_EQ(y->seq, x.seq);
  EXPECT_EQ(y->map, x.map);
  EXPECT_EQ(y->variant, x.variant);
  EXPECT_TRUE(y->bitmap == x.bitmap);
  EXPECT_EQ(y->json, x.json);
}

TEST(Encoding, EveryTruncationIsAnUnexpectedEnd) {
  const ByteBuffer bytes = encode_sample(make_sample());
  for (size_t n = 0; n < bytes.size(); ++n) {
    // Each field takes at least one byte, so a proper prefix always leaves some field short. A cut
    // inside the JSON fails its length check before the parser runs, hence the same message there.
    auto y = decode_sample(ByteSpan(bytes.data(), n));
    ASSERT_FALSE(y.ok()) << n;
    // Inside the embedded bitmap the length prefix already runs past the end.
    EXPECT_EQ(y.status().message(), kUnexpectedEndMessage) << "cut at " << n;
  }
}

TEST(Encoding, RoaringBytesAreThePortableFormat) {
  Roaring b;
  b.add(1);
  // 70000 is 65536 + 4464, so it falls in a second container, apart from 1.
  b.add(70000);
  ByteBuffer portable;
  append_portable_bitmap(b, portable);
  ByteBuffer expected;
  // Builds the expected bytes by hand: the varint length, then the portable form unchanged.
  put_varint(expected, portable.size());
  expected.insert(expected.end(), portable.begin(), portable.end());
  EXPECT_EQ(encode([&](BinaryWriter& w) { w.bitmap(b); }), expected);
  // The first two bytes are the low half of the little-endian cookie: 0x3A and 0x30 give 0x303A,
  // which is 12346.
  EXPECT_EQ(portable[0] | (portable[1] << 8), 12346);  // no run containers
}

TEST(Encoding, MapRepeatedKeyReplacesEarlierValue) {
  const ByteBuffer bytes = encode([](BinaryWriter& w) {
    // The count covers entries written, not distinct keys. All three are read, and key 1 goes from
    // "a" to "c", leaving two entries.
    w.count(3);
    w.u32(1);
    w.string("a");
    w.u32(2);
    w.string("b");
    w.u32(1);
    w.string("c");
  });
  BinaryReader r(bytes);
  auto m = r.map<std::unordered_map<uint32_t, std::string>>(
      [](BinaryReader& rr) { return rr.u32(); }, [](BinaryReader& rr) { return rr.string(); });
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, (std::unordered_map<uint32_t, std::string>{{1, "c"}, {2, "b"}}));
}

TEST(Encoding, JsonText) {
  EXPECT_EQ(*json_to_compact_text(nlohmann::json::parse(R"({ "b" : [1, {"c": null}] })")),
            R"({"b":[1,{"c":null}]})");
  // A string that is not UTF-8 cannot become JSON text: an error, not an exception.
  auto bad = json_to_compact_text(nlohmann::json(std::string("\xFF")));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().kind(), IoKind::kInvalidData);
  ByteBuffer out;
  BinaryWriter w(out);
  EXPECT_FALSE(w.json(nlohmann::json(std::string("\xC3"))).ok());
  // Not even a length prefix may remain after the failure, or a later read would take it for a
  // value.
  EXPECT_TRUE(out.empty());
  // The result is the smaller of the count and the cap: a huge count gives 1048576 / 8 = 131072,
  // and 3 comes back unchanged.
  EXPECT_EQ(bounded_reserve(UINT64_MAX, 8), kMaxPreallocBytes / 8);
  EXPECT_EQ(bounded_reserve(3, 8), 3u);
}

}  // namespace
}  // namespace tarndb
