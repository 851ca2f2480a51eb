#include "common/bitmap_io.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tarndb {
namespace {

ByteBuffer serialize(const Roaring& r) {
  ByteBuffer out;
  append_portable_bitmap(r, out);
  return out;
}

// The runs of a bitmap, computed value by value.
std::vector<std::pair<uint32_t, uint32_t>> runs_of(const Roaring& r) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (uint32_t v : r) {
    if (!out.empty() && out.back().second != UINT32_MAX && out.back().second + 1 == v) {
      out.back().second = v;
    } else {
      out.push_back({v, v});
    }
  }
  return out;
}

std::vector<std::pair<uint32_t, uint32_t>> as_pairs(const std::vector<BitmapRun>& runs) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const BitmapRun& r : runs) out.push_back({r.first, r.last});
  return out;
}

// Bitmaps covering every container type, with and without the offset header.
std::vector<Roaring> sample_bitmaps() {
  std::vector<Roaring> out;
  out.emplace_back();  // empty
  out.push_back(Roaring::bitmapOf(1, 0u));
  out.push_back(Roaring::bitmapOf(3, 7u, 65535u, UINT32_MAX));
  {
    Roaring dense;  // one bitmap container (more than 4096 values in one key)
    for (uint32_t v = 0; v < 65536; v += 3) dense.add(v);
    out.push_back(dense);
  }
  {
    Roaring runs;  // run containers, fewer than four containers: no offset header
    runs.addRange(100, 70000);
    runs.runOptimize();
    out.push_back(runs);
  }
  {
    Roaring mixed;  // arrays, bitmaps and runs across many keys, with the offset header
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) mixed.add(rng() % (1u << 22));
    for (uint32_t v = 5u << 16; v < (6u << 16); v += 5) mixed.add(v);
    mixed.addRange(9u << 16, (12u << 16) + 17);
    mixed.add(UINT32_MAX - 1);
    mixed.runOptimize();
    out.push_back(mixed);
  }
  return out;
}

TEST(BitmapIo, RoundTripAndRuns) {
  for (const Roaring& original : sample_bitmaps()) {
    const ByteBuffer bytes = serialize(original);
    EXPECT_EQ(bytes.size(), portable_bitmap_size(original));
    std::vector<BitmapRun> runs;
    auto read = read_portable_bitmap(bytes, &runs);
    ASSERT_TRUE(read.ok()) << read.status().message();
    EXPECT_TRUE(*read == original);
    EXPECT_EQ(as_pairs(runs), runs_of(original));

    // Prefix reading reports the bitmap's own length and ignores what follows.
    ByteBuffer padded = bytes;
    padded.push_back(0xAB);
    size_t consumed = 0;
    auto prefix = read_portable_bitmap_prefix(padded, &consumed);
    ASSERT_TRUE(prefix.ok());
    EXPECT_EQ(consumed, bytes.size());
    EXPECT_TRUE(*prefix == original);
    // The exact reader rejects the extra byte.
    auto exact = read_portable_bitmap(padded);
    ASSERT_FALSE(exact.ok());
    EXPECT_EQ(exact.status().message(), "Invalid Roaring bitmap: 1 trailing bytes");
  }
}

// A hand-written portable-format writer, so that damaged containers can be described directly.
struct ContainerSpec {
  uint16_t key;
  char type;                     // 'a' array, 'b' bitmap, 'r' run
  std::vector<uint32_t> values;  // 'a' and 'b': the values (low 16 bits), in the given order
  std::vector<std::pair<uint16_t, uint16_t>> runs;  // 'r': (start, length - 1)
  int card_delta = 0;                               // added to the true cardinality
};

ContainerSpec arr(uint16_t key, std::vector<uint32_t> values, int card_delta = 0) {
  return {key, 'a', std::move(values), {}, card_delta};
}
ContainerSpec bits(uint16_t key, std::vector<uint32_t> values, int card_delta = 0) {
  return {key, 'b', std::move(values), {}, card_delta};
}
ContainerSpec run(uint16_t key, std::vector<std::pair<uint16_t, uint16_t>> runs,
                  int card_delta = 0) {
  return {key, 'r', {}, std::move(runs), card_delta};
}

void put16(ByteBuffer& b, uint32_t v) { put_fixed16(b, static_cast<uint16_t>(v)); }

ByteBuffer build(const std::vector<ContainerSpec>& cs, bool bad_offsets = false) {
  bool has_runs = false;
  for (const auto& c : cs) has_runs |= c.type == 'r';
  const uint32_t n = static_cast<uint32_t>(cs.size());
  ByteBuffer header;
  if (has_runs) {
    put_fixed32(header, 12347u | ((n - 1) << 16));
    ByteBuffer flags((n + 7) / 8, 0);
    for (uint32_t i = 0; i < n; ++i) {
      if (cs[i].type == 'r') flags[i / 8] |= static_cast<uint8_t>(1 << (i % 8));
    }
    put_bytes(header, flags);
  } else {
    put_fixed32(header, 12346);
    put_fixed32(header, n);
  }
  std::vector<ByteBuffer> bodies;
  for (const auto& c : cs) {
    int card = 0;
    ByteBuffer body;
    if (c.type == 'a') {
      for (uint32_t v : c.values) put16(body, v);
      card = static_cast<int>(c.values.size());
    } else if (c.type == 'b') {
      body.assign(8192, 0);
      for (uint32_t v : c.values) body[(v & 0xFFFF) / 8] |= static_cast<uint8_t>(1 << (v % 8));
      card = static_cast<int>(c.values.size());
    } else {
      put16(body, static_cast<uint32_t>(c.runs.size()));
      for (auto [start, len] : c.runs) {
        put16(body, start);
        put16(body, len);
        card += len + 1;
      }
    }
    put16(header, c.key);
    put16(header, static_cast<uint32_t>(card + c.card_delta - 1));
    bodies.push_back(body);
  }
  const bool offsets = !has_runs || n >= 4;
  size_t pos = header.size() + (offsets ? 4 * n : 0);
  if (offsets) {
    for (const auto& body : bodies) {
      put_fixed32(header, static_cast<uint32_t>(pos + (bad_offsets ? 1 : 0)));
      pos += body.size();
    }
  }
  for (const auto& body : bodies) put_bytes(header, body);
  return header;
}

std::vector<uint32_t> iota_values(uint32_t from, uint32_t count, uint32_t step) {
  std::vector<uint32_t> v;
  for (uint32_t i = 0; i < count; ++i) v.push_back(from + i * step);
  return v;
}

TEST(BitmapIo, HandWrittenBitmapsAreAccepted) {
  const ByteBuffer bytes = build({
      arr(1, {3, 9, 400}),
      bits(2, iota_values(0, 5000, 2)),
      run(3, {{0, 9}, {11, 0}, {65000, 535}}),
      arr(9, {65535}),
  });
  auto r = read_portable_bitmap(bytes);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->cardinality(), 3u + 5000u + 10 + 1 + 536 + 1);
  EXPECT_TRUE(r->contains((3u << 16) | 11));
  EXPECT_FALSE(r->contains((3u << 16) | 10));
  EXPECT_TRUE(r->contains((9u << 16) | 65535));
}

TEST(BitmapIo, DamagedContainersAreRejected) {
  struct Case {
    const char* name;
    ByteBuffer bytes;
    const char* message;
  };
  ByteBuffer too_many;
  put_fixed32(too_many, 12346);
  put_fixed32(too_many, 65537);
  const Case cases[] = {
      {"unsorted array", build({arr(0, {5, 3})}), "array container not strictly ascending"},
      {"duplicate array value", build({arr(0, {3, 3})}), "array container not strictly ascending"},
      {"keys descending", build({arr(2, {1}), arr(1, {1})}), "container keys not ascending"},
      {"keys repeated", build({arr(2, {1}), arr(2, {2})}), "container keys not ascending"},
      {"overlapping runs", build({run(0, {{10, 5}, {12, 1}})}), "runs overlap or are unordered"},
      {"unordered runs", build({run(0, {{20, 0}, {10, 0}})}), "runs overlap or are unordered"},
      {"run past container end", build({run(0, {{65530, 10}})}),
       "run past the end of its container"},
      {"run cardinality wrong", build({run(0, {{0, 9}}, 1)}), "run container cardinality mismatch"},
      {"empty run container", build({run(0, {}, 1)}), "empty run container"},
      {"bitmap cardinality wrong", build({bits(0, iota_values(0, 5000, 3), -1)}),
       "bitmap container cardinality mismatch"},
      {"array claiming bitmap size", build({arr(0, iota_values(0, 10, 1), 5000)}),
       "truncated bitmap container"},
      {"offsets wrong", build({arr(0, {1}), arr(1, {1})}, true), "container offset mismatch"},
      {"unknown cookie", ByteBuffer{1, 2, 3, 4, 0, 0, 0, 0}, "unknown cookie 67305985"},
      {"too many containers", too_many, "container count 65537 > 65536"},
      {"empty input", ByteBuffer{}, "truncated cookie"},
  };
  for (const Case& c : cases) {
    auto r = read_portable_bitmap(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.status().message(), std::string("Invalid Roaring bitmap: ") + c.message) << c.name;
    EXPECT_EQ(r.status().kind(), IoKind::kInvalidData);
  }
}

// The library's own bounds-only reader takes an unsorted array container; this is why every
// read goes through ours.
TEST(BitmapIo, LibraryReaderAloneAcceptsInconsistentContainers) {
  const ByteBuffer bytes = build({arr(0, {9, 3, 5})});
  roaring_bitmap_t* raw = roaring_bitmap_portable_deserialize_safe(
      reinterpret_cast<const char*>(bytes.data()), bytes.size());
  EXPECT_NE(raw, nullptr);
  if (raw != nullptr) roaring_bitmap_free(raw);
  EXPECT_FALSE(read_portable_bitmap(bytes).ok());
}

TEST(BitmapIo, TruncatedBytesAreRejected) {
  for (const Roaring& original : sample_bitmaps()) {
    const ByteBuffer bytes = serialize(original);
    // Every offset of the headers and the first containers, then a stride through the rest.
    for (size_t cut = 0; cut < bytes.size(); cut += (cut < 512 ? 1 : 61)) {
      std::vector<BitmapRun> runs;
      ASSERT_FALSE(read_portable_bitmap(ByteSpan(bytes.data(), cut), &runs).ok()) << cut;
      EXPECT_TRUE(runs.empty());  // nothing is left behind on failure
      size_t consumed = 0;
      ASSERT_FALSE(read_portable_bitmap_prefix(ByteSpan(bytes.data(), cut), &consumed).ok());
    }
  }
}

// Flipped bytes give either an error or a bitmap that behaves: set operations, iteration and a
// second round trip all work on it, and its runs account for its cardinality (the sanitizer
// build checks the memory accesses).
TEST(BitmapIo, FlippedBytesGiveErrorOrSoundBitmap) {
  const Roaring original = sample_bitmaps().back();
  const ByteBuffer bytes = serialize(original);
  Roaring other;
  other.addRange(0, 1u << 17);
  size_t accepted = 0;
  for (size_t pos = 0; pos < bytes.size(); pos += (pos < 256 ? 1 : 97)) {
    for (uint8_t mask : {0x01, 0x10, 0x80, 0xFF}) {
      ByteBuffer damaged = bytes;
      damaged[pos] ^= mask;
      std::vector<BitmapRun> runs;
      auto r = read_portable_bitmap(damaged, &runs);
      if (!r.ok()) continue;
      ++accepted;
      uint64_t from_runs = 0;
      for (const BitmapRun& run : runs) from_runs += uint64_t{run.last} - run.first + 1;
      ASSERT_EQ(r->cardinality(), from_runs);
      Roaring both = *r & other;
      Roaring either = *r | other;
      Roaring diff = *r - other;
      ASSERT_EQ(both.cardinality() + diff.cardinality(), r->cardinality());
      ASSERT_GE(either.cardinality(), other.cardinality());
      ASSERT_EQ(r->contains(runs.empty() ? 0 : runs.back().last), !runs.empty());
      auto again = read_portable_bitmap(serialize(*r));
      ASSERT_TRUE(again.ok());
      ASSERT_TRUE(*again == *r);
    }
  }
  EXPECT_GT(accepted, 0u);  // flips inside array values or bitmap words stay valid
}

}  // namespace
}  // namespace tarndb
