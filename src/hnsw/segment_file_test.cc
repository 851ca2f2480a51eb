/*
 * Pins down the segment file format by saving small segments and checking both the bytes on disk
 * and the segment that loads back. A file travels from `make_segment` through `save` into a byte
 * buffer, where a test inspects it, edits it or reassembles it before `FrozenSegment::load_mmap`
 * reads it again. `split_v3` cuts a version-3 file into parts, from which older versions and the
 * offsets for damage are derived, while `expect_same_search` decides whether two segments answer
 * alike. Vectors, queries and mutations are drawn from fixed seeds. The blob decoder is also
 * tested alone, on hand-built bytes that never reach a file.
 */
#include "hnsw/segment_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <random>

#include "hnsw/test_util.h"
#include "io/test_temp_dir.h"

namespace tarndb {
namespace {

using testing::random_vectors;
using testing::row;

constexpr size_t kDims = 12;

// With m = 4 a node record has room for 8 neighbours. `ByteLayout` and the "neighbor count" damage
// case carry that 8 as a literal, so changing m means changing them too.
HNSWParams small_params() {
  HNSWParams p;
  p.m = 4;  // small lists: many nodes get upper levels
  p.ef_construction = 40;
  return p;
}

// A frozen segment of `n` vectors whose node i holds slot 1000 + i.
FrozenSegment make_segment(size_t n, uint64_t id, bool sq8 = false, Metric metric = Metric::L2) {
  // Both branches yield the same result type, so the insert loop and the freeze below serve
  // quantized and full-precision segments alike.
  auto seg = sq8 ? MutableSegment::new_quantized(kDims, small_params(), metric)
                 : MutableSegment::with_capacity(kDims, small_params(), metric, 100000);
  // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function returning void and
  // this one returns the segment.
  EXPECT_TRUE(seg.ok());
  // Seed 7 is part of the contract: the version-1 test regenerates these vectors with the same
  // seed to query for a stored one.
  std::vector<float> data = random_vectors(n, kDims, 7);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_TRUE(seg->insert_with_slot(row(data, kDims, i), static_cast<uint32_t>(1000 + i)).ok());
  }
  auto frozen = FrozenSegment::from_mutable(std::move(seg).value(), id);
  EXPECT_TRUE(frozen.ok());
  return std::move(frozen).value();
}

// A file that cannot be opened yields an empty buffer, not a failure, so callers that index into
// the result depend on an earlier successful save.
ByteBuffer read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return ByteBuffer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Replaces any previous content. The stream is flushed and closed when the function returns, so
// the file is complete before a test maps it.
void write_file(const std::string& path, const ByteBuffer& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
// Copies with memcpy because header fields sit at unaligned offsets such as 21 and 25. The value
// matches the little-endian file only on a little-endian host, and nothing checks that pos + 4
// stays inside the buffer.
uint32_t u32_at(const ByteBuffer& b, size_t pos) {
  uint32_t v;
  std::memcpy(&v, b.data() + pos, 4);
  return v;
}
uint64_t u64_at(const ByteBuffer& b, size_t pos) {
  uint64_t v;
  std::memcpy(&v, b.data() + pos, 8);
  return v;
}

// Distances are compared exactly, without a tolerance, so both segments need identical records and
// identical norms; this is why the version-1 test, which has no norms, does not call it. The
// ASSERT lines leave only this helper on failure, and the calling test carries on.
void expect_same_search(const FrozenSegment& a, const FrozenSegment& b) {
  std::vector<float> queries = random_vectors(20, kDims, 99);
  for (size_t q = 0; q < 20; ++q) {
    auto ra = a.search(row(queries, kDims, q), 10, 50);
    auto rb = b.search(row(queries, kDims, q), 10, 50);
    ASSERT_TRUE(ra.ok() && rb.ok());
    ASSERT_EQ(ra->size(), rb->size());
    for (size_t i = 0; i < ra->size(); ++i) {
      EXPECT_EQ((*ra)[i].slot, (*rb)[i].slot);
      EXPECT_EQ((*ra)[i].distance, (*rb)[i].distance);
    }
  }
  // The filter sees slots, not node ids. Slots start at 1000, so node 0 passes and node 1 does
  // not.
  auto even = [](uint32_t slot) { return slot % 2 == 0; };
  auto fa = a.search_with_filter(row(queries, kDims, 0), 5, 50, FilterRef(even));
  auto fb = b.search_with_filter(row(queries, kDims, 0), 5, 50, FilterRef(even));
  ASSERT_TRUE(fa.ok() && fb.ok());
  ASSERT_EQ(fa->size(), fb->size());
  for (size_t i = 0; i < fa->size(); ++i) EXPECT_EQ((*fa)[i].slot, (*fb)[i].slot);
}

TEST(SegmentFileTest, RoundTripMapsAndSearchesLikeTheOriginal) {
  for (bool sq8 : {false, true}) {
    SCOPED_TRACE(sq8 ? "sq8" : "f32");
    TestTempDir dir;
    FrozenSegment seg = make_segment(400, 5, sq8);
    // Guards the later check for `UpperNeighborsMmap`: without a single upper-level node the
    // region would be empty and the loaded storage would hold `OwnedUpper` instead.
    ASSERT_GT(seg.index().storage().nodes_with_upper(), 0u);
    const std::string path = dir.file("segment_5.bin");
    ASSERT_TRUE(seg.save(path).ok());
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    auto loaded = FrozenSegment::load_mmap(path);
    ASSERT_TRUE(loaded.ok()) << loaded.status().message();
    const NodeStorage& s = loaded->index().storage();
    EXPECT_EQ(loaded->id(), 5u);
    EXPECT_TRUE(s.is_mmap_backed());
    EXPECT_TRUE(std::holds_alternative<NodeStorage::UpperNeighborsMmap>(s.upper_neighbors()));
    EXPECT_EQ(s.nodes_with_upper(), seg.index().storage().nodes_with_upper());
    EXPECT_EQ(s.is_sq8(), sq8);
    // Mappings begin on a page boundary and data_offset is a multiple of 64, so record 0 is
    // 64-byte aligned in memory as well as in the file.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(s.record(0)) % 64, 0u);
    EXPECT_EQ(loaded->index().entry_point(), seg.index().entry_point());
    EXPECT_EQ(loaded->index().params(), seg.index().params());
    for (uint32_t i = 0; i < s.len(); ++i) {
      // Compares whole records, any gaps between fields included, since the file stores them byte
      // for byte.
      ASSERT_EQ(std::memcmp(s.record(i), seg.index().storage().record(i), s.node_size()), 0);
      for (size_t l = 1; l <= s.upper_level_count(i); ++l) {
        NeighborList la = s.neighbors_at_level_cow(i, l);
        NeighborList lb = seg.index().storage().neighbors_at_level_cow(i, l);
        auto a = la.ids();
        auto b = lb.ids();
        ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end()));
      }
    }
    expect_same_search(seg, *loaded);
    // A loaded segment saves again to the same bytes.
    ASSERT_TRUE(loaded->save(dir.file("copy.bin")).ok());
    EXPECT_EQ(read_file(path), read_file(dir.file("copy.bin")));
  }
}

// The const_cast is needed to reach the mutators, since a frozen segment hands out its storage as
// const. Each EXPECT_DEATH statement runs in a child process, so one abort does not end the test
// or disturb the next statement.
TEST(SegmentFileDeathTest, WritingToMappedStorageAborts) {
  TestTempDir dir;
  ASSERT_TRUE(make_segment(100, 1).save(dir.file("s.bin")).ok());
  auto loaded = FrozenSegment::load_mmap(dir.file("s.bin"));
  ASSERT_TRUE(loaded.ok());
  auto& s = const_cast<NodeStorage&>(loaded->index().storage());
  const uint32_t one[] = {1};
  EXPECT_DEATH(s.set_neighbors(0, one), "Cannot mutate mmap-backed storage");
  EXPECT_DEATH(s.set_neighbors_at_level(0, 1, one), "Cannot mutate mmap-backed upper neighbors");
  EXPECT_DEATH(s.allocate_node(), "Cannot grow mmap-backed storage");
}

TEST(SegmentFileTest, ByteLayout) {
  TestTempDir dir;
  FrozenSegment seg = make_segment(150, 77);
  const NodeStorage& s = seg.index().storage();
  ASSERT_TRUE(seg.save(dir.file("s.bin")).ok());
  const ByteBuffer b = read_file(dir.file("s.bin"));
  EXPECT_EQ(std::memcmp(b.data(), "TNSEG\0\0\0", 8), 0);
  EXPECT_EQ(u32_at(b, 8), 3u);
  EXPECT_EQ(u64_at(b, 12), 77u);
  ASSERT_EQ(b[20], 1);
  EXPECT_EQ(u32_at(b, 21), *seg.index().entry_point());
  EXPECT_EQ(u32_at(b, 25), 1u);  // Ld
  EXPECT_EQ(b[29], 0);            // L2
  const uint32_t lp = u32_at(b, 30);
  // The seven layout integers start after 20 fixed bytes, 5 for the entry point, 5 for the metric
  // and 4 + lp for the parameters: 20 + 5 + 5 + 4 + lp = 34 + lp. This holds only when the
  // entry-point flag is 1, as asserted above.
  const size_t layout = 34 + lp;
  EXPECT_EQ(layout + 28, 57u + 4 + 1 + lp);  // header length
  const uint32_t expect[7] = {150, uint32_t(s.node_size()), 4, uint32_t(s.vector_offset()),
                              uint32_t(s.metadata_offset()), kDims, 8};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(u32_at(b, layout + 4 * i), expect[i]) << i;
  // Rounds up to 64: a header of 100 bytes gives (100 + 63) / 64 * 64 = 128, while one of exactly
  // 128 stays at 128 and gets no padding.
  const size_t data_offset = (layout + 28 + 63) / 64 * 64;
  for (size_t i = layout + 28; i < data_offset; ++i) EXPECT_EQ(b[i], 0) << "padding " << i;
  const size_t data_end = data_offset + 150 * s.node_size();
  EXPECT_EQ(std::memcmp(b.data() + data_offset, s.record(0), 150 * s.node_size()), 0);
  const uint64_t la = u64_at(b, data_end);
  // mode, trained, no params, norms, no sums, 36 zero bytes of retired groups
  EXPECT_EQ(la, 3 + 8 + 4 * 150 + 8 + 36);
  EXPECT_EQ(b[data_end + 8], 0);
  const size_t lu_at = data_end + 8 + la;
  const uint64_t lu = u64_at(b, lu_at);
  EXPECT_EQ(lu_at + 8 + lu, b.size());
  const size_t region = lu_at + 8;
  EXPECT_EQ(u32_at(b, region), 1u);
  EXPECT_EQ(u64_at(b, region + 8), 150u);
  // Directory: payload offsets grow without gaps in node order.
  uint64_t expected_offset = 0;
  // A directory entry takes 16 bytes, with the u64 payload offset first and the u32 level count 8
  // bytes in; the directory itself starts after a 16-byte region header. Offsets count from the
  // start of the payload, so the first node with upper levels has offset 0, just as nodes without
  // any do.
  for (uint32_t id = 0; id < 150; ++id) {
    const uint64_t off = u64_at(b, region + 16 + 16 * id);
    const uint32_t levels = u32_at(b, region + 24 + 16 * id);
    EXPECT_EQ(levels, s.upper_level_count(id));
    if (levels == 0) {
      EXPECT_EQ(off, 0u);
      continue;
    }
    EXPECT_EQ(off, expected_offset);
    for (uint32_t l = 1; l <= levels; ++l) {
      // Each list is a u32 count followed by its ids, so a list of 3 neighbours advances the
      // offset by 4 + 12 = 16 bytes.
      expected_offset += 4 + 4 * s.neighbors_at_level_cow(id, l).size();
    }
  }
  EXPECT_EQ(16 + 16 * 150 + expected_offset, lu);
}

TEST(SegmentFileTest, EmptySegmentAndSegmentWithoutUpperLevels) {
  TestTempDir dir;
  // Cosine differs from the header's default metric L2, so the check below fails if the stored
  // metric is not carried over.
  auto empty = MutableSegment::with_capacity(kDims, small_params(), Metric::Cosine, 10);
  auto frozen = FrozenSegment::from_mutable(std::move(empty).value(), 3);
  ASSERT_TRUE(frozen->save(dir.file("e.bin")).ok());
  auto loaded = FrozenSegment::load_mmap(dir.file("e.bin"));
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  EXPECT_EQ(loaded->len(), 0u);
  EXPECT_EQ(loaded->index().storage().dimensions(), kDims);
  // With no records there is nothing to map, so an empty segment comes back with ordinary storage,
  // its dimensions still taken from the header.
  EXPECT_FALSE(loaded->index().storage().is_mmap_backed());
  EXPECT_EQ(loaded->index().distance_function(), Metric::Cosine);

  FrozenSegment one = make_segment(1, 4);
  ASSERT_EQ(one.index().storage().nodes_with_upper(), 0u);
  ASSERT_TRUE(one.save(dir.file("one.bin")).ok());
  const ByteBuffer b = read_file(dir.file("one.bin"));
  // Without upper levels the region is left out entirely, header and directory included, so the
  // file ends with the eight zero bytes of its length.
  EXPECT_EQ(u64_at(b, b.size() - 8), 0u) << "Lu is 0";
  auto one_loaded = FrozenSegment::load_mmap(dir.file("one.bin"));
  ASSERT_TRUE(one_loaded.ok());
  EXPECT_TRUE(std::holds_alternative<NodeStorage::OwnedUpper>(
      one_loaded->index().storage().upper_neighbors()));
  expect_same_search(one, *one_loaded);
}

// Older versions, rebuilt by hand from the parts of a version-3 file.
struct V3Parts {
  ByteBuffer header;  // without padding
  ByteBuffer records, aux;
};
// Takes a well-formed version-3 file saved from `seg`; no offset is checked. The 57 in the header
// length is 20 fixed bytes, the flag, two 4-byte length prefixes and the 28 layout bytes. The
// entry point adds 4 only when present, which also shifts both length fields.
V3Parts split_v3(const FrozenSegment& seg, const ByteBuffer& file) {
  const NodeStorage& s = seg.index().storage();
  V3Parts p;
  const size_t ep = seg.index().entry_point() ? 4 : 0;
  const uint32_t ld = u32_at(file, 21 + ep);
  const uint32_t lp = u32_at(file, 25 + ep + ld);
  const size_t hlen = 57 + ep + ld + lp;
  p.header.assign(file.begin(), file.begin() + hlen);
  const size_t data_offset = (hlen + 63) / 64 * 64;
  const size_t data_size = s.len() * s.node_size();
  p.records.assign(file.begin() + data_offset, file.begin() + data_offset + data_size);
  const uint64_t la = u64_at(file, data_offset + data_size);
  p.aux.assign(file.begin() + data_offset + data_size + 8,
               file.begin() + data_offset + data_size + 8 + la);
  return p;
}

TEST(SegmentFileTest, ReadsVersionsOneAndTwo) {
  TestTempDir dir;
  FrozenSegment seg = make_segment(300, 9);
  const NodeStorage& s = seg.index().storage();
  ASSERT_TRUE(seg.save(dir.file("v3.bin")).ok());
  V3Parts parts = split_v3(seg, read_file(dir.file("v3.bin")));

  // Version 2: padding, records, then a length-prefixed blob holding the auxiliary fields and
  // the upper lists.
  ByteBuffer v2 = parts.header;
  // Overwrites only the low byte of the little-endian version; the other three are already zero.
  // The remaining header fields read the same in each version.
  v2[8] = 2;
  v2.resize((v2.size() + 63) / 64 * 64, 0);
  v2.insert(v2.end(), parts.records.begin(), parts.records.end());
  ByteBuffer blob = parts.aux;
  // The node count must equal the number of entries the loop appends, which is why nodes without
  // upper levels are skipped there. An entry is a u32 id and a u8 level count, then for each level
  // a u16 list size and the u32 ids.
  put_fixed64(blob, s.nodes_with_upper());
  for (uint32_t id = 0; id < s.len(); ++id) {
    const size_t levels = s.upper_level_count(id);
    if (levels == 0) continue;
    put_fixed32(blob, id);
    put_u8(blob, static_cast<uint8_t>(levels));
    for (size_t l = 1; l <= levels; ++l) {
      auto list = s.neighbors_at_level_cow(id, l);
      put_fixed16(blob, static_cast<uint16_t>(list.size()));
      for (uint32_t nb : list.ids()) put_fixed32(blob, nb);
    }
  }
  put_fixed64(v2, blob.size());
  v2.insert(v2.end(), blob.begin(), blob.end());
  write_file(dir.file("v2.bin"), v2);
  auto l2 = FrozenSegment::load_mmap(dir.file("v2.bin"));
  ASSERT_TRUE(l2.ok()) << l2.status().message();
  EXPECT_TRUE(l2->index().storage().is_mmap_backed());
  EXPECT_EQ(l2->index().storage().norms(), s.norms());
  EXPECT_EQ(l2->index().storage().nodes_with_upper(), s.nodes_with_upper());
  expect_same_search(seg, *l2);

  // Version 1: no padding, nothing after the records. Norms are absent, so distances may differ
  // in the last bits; the neighbours found must not.
  ByteBuffer v1 = parts.header;
  v1[8] = 1;
  v1.insert(v1.end(), parts.records.begin(), parts.records.end());
  write_file(dir.file("v1.bin"), v1);
  auto l1 = FrozenSegment::load_mmap(dir.file("v1.bin"));
  ASSERT_TRUE(l1.ok()) << l1.status().message();
  EXPECT_EQ(l1->len(), 300u);
  EXPECT_EQ(l1->index().storage().nodes_with_upper(), 0u);
  // The query is the stored vector of node 17, whose L2 distance is 0, so slot 1017 must win even
  // without norms or upper levels.
  auto hits = l1->search(row(random_vectors(300, kDims, 7), kDims, 17), 1, 50);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].slot, 1017u);
}

TEST(SegmentFileTest, DamagedFilesAreErrors) {
  TestTempDir dir;
  FrozenSegment seg = make_segment(120, 2);
  ASSERT_TRUE(seg.save(dir.file("good.bin")).ok());
  const ByteBuffer good = read_file(dir.file("good.bin"));
  V3Parts parts = split_v3(seg, good);
  const size_t data_offset = (parts.header.size() + 63) / 64 * 64;
  const size_t data_end = data_offset + parts.records.size();
  // Skips the auxiliary blob and the two u64 length prefixes around it, landing on the first byte
  // of the upper region.
  const size_t region = data_end + 8 + parts.aux.size() + 8;

  struct Case {
    const char* name;
    std::function<void(ByteBuffer&)> damage;
    std::string message;  // empty: any error
  };
  // Overwrites four bytes in place without changing the file size. The position must leave room
  // for them, as nothing checks it.
  auto set32 = [](ByteBuffer& b, size_t pos, uint32_t v) { std::memcpy(b.data() + pos, &v, 4); };
  // Offsets follow from the layout. Node size is the second layout integer, 28 - 4 = 24 bytes
  // before the header's end. A record opens with its u32 neighbour count, so writing 200 to the
  // low byte makes the count 200, and the first neighbour id follows at offset 4. Entry point 120
  // is the first invalid id, since 120 nodes are numbered 0 to 119.
  const std::vector<Case> cases = {
      {"magic", [](ByteBuffer& b) { b[0] = 'X'; },
       "Storage error: Invalid segment magic: [88, 78, 83, 69, 71, 0, 0, 0]"},
      {"version 0", [&](ByteBuffer& b) { set32(b, 8, 0); },
       "Storage error: Unsupported segment version: 0 (expected 1 or 3)"},
      {"version 4", [&](ByteBuffer& b) { set32(b, 8, 4); },
       "Storage error: Unsupported segment version: 4 (expected 1 or 3)"},
      {"metric length", [&](ByteBuffer& b) { set32(b, 25, 5000); },
       "Storage error: Distance function data too large: 5000 bytes (max 4096)"},
      {"aux mode 2", [&](ByteBuffer& b) { b[data_end + 8] = 2; },
       "Storage error: Failed to deserialize auxiliary data: PQ storage mode is no longer "
       "supported"},
      {"aux mode 9", [&](ByteBuffer& b) { b[data_end + 8] = 9; },
       "Storage error: Failed to deserialize auxiliary data: Invalid storage mode: 9"},
      {"region count", [&](ByteBuffer& b) { b[region + 8] = 7; },
       "Storage error: Failed to mmap upper-neighbor region: Upper-neighbor node count "
       "mismatch: expected 120, got 7"},
      {"neighbor id", [&](ByteBuffer& b) { set32(b, data_offset + 4, 5000); },
       "Storage error: Invalid segment: neighbor 5000 of node 0 out of range (len=120)"},
      {"neighbor count",
       [&](ByteBuffer& b) { b[data_offset + seg.index().storage().node_size() * 3] = 200; },
       "Storage error: Invalid segment: node 3 has 200 neighbors (max 8)"},
      {"entry point", [&](ByteBuffer& b) { set32(b, 21, 120); }, ""},
      {"node size", [&](ByteBuffer& b) { set32(b, parts.header.size() - 24, 64); }, ""},
      {"truncated header", [](ByteBuffer& b) { b.resize(30); }, ""},
      {"truncated records", [&](ByteBuffer& b) { b.resize(data_offset + 100); }, ""},
      {"truncated aux", [&](ByteBuffer& b) { b.resize(data_end + 20); }, ""},
      {"truncated region", [](ByteBuffer& b) { b.resize(b.size() - 3); }, ""},
      {"region upper id", [&](ByteBuffer& b) { set32(b, b.size() - 4, 999); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so the damage of one never hides the error expected from
    // another.
    ByteBuffer b = good;
    c.damage(b);
    write_file(dir.file("bad.bin"), b);
    auto loaded = FrozenSegment::load_mmap(dir.file("bad.bin"));
    ASSERT_FALSE(loaded.ok());
    if (!c.message.empty()) {
      EXPECT_EQ(loaded.status().message(), c.message);
    }
  }
  EXPECT_EQ(hnsw_error_kind(FrozenSegment::load_mmap(dir.file("absent.bin")).status()),
            HNSWErrorKind::Io);
}

// The fields are appended in the order the decoder reads them, and the same blob is decoded again
// as it grows. This shows that the blob may stop after the first retired group, or partway through
// the second.
TEST(SegmentFileTest, AuxiliaryBlobRules) {
  ByteBuffer blob;
  put_u8(blob, 3);  // read as full precision
  put_u8(blob, 0);
  put_u8(blob, 0);
  put_fixed64(blob, 1);
  put_f32(blob, 2.5f);
  put_fixed64(blob, 0);
  // Retired product-quantization group with content.
  put_u8(blob, 1);
  put_u8(blob, 1);
  put_fixed64(blob, 2);
  put_u8(blob, 9);
  put_u8(blob, 9);
  put_fixed64(blob, 1);
  put_u8(blob, 7);
  auto ends_after_pq = deserialize_segment_auxiliary(blob);
  ASSERT_TRUE(ends_after_pq.ok()) << ends_after_pq.status().message();
  EXPECT_FALSE(ends_after_pq->sq8);
  EXPECT_EQ(ends_after_pq->norms, std::vector<float>{2.5f});
  // RaBitQ group up to its metadata values: still fine.
  put_u8(blob, 0);
  put_u8(blob, 0);
  put_fixed64(blob, 1);
  put_fixed64(blob, 42);
  put_fixed64(blob, 1);
  put_f32(blob, 1.0f);
  EXPECT_TRUE(deserialize_segment_auxiliary(blob).ok());
  // No bytes follow this count, so the message also shows that the cap is tested before the
  // remaining length.
  ByteBuffer capped = blob;
  put_fixed64(capped, kAuxiliaryCountCap + 1);
  EXPECT_EQ(deserialize_segment_auxiliary(capped).status().message(),
            "RaBitQ originals length 1000000001 exceeds safety cap");
  ByteBuffer huge_norms = {0, 0, 0};
  put_fixed64(huge_norms, uint64_t{1} << 40);
  EXPECT_EQ(deserialize_segment_auxiliary(huge_norms).status().message(),
            "Norms length 1099511627776 exceeds safety cap");
  // A count of 100 is below the cap, so the length check answers instead: 100 floats need 400
  // bytes, but the three flag bytes and the 8-byte count already use up the 11 bytes there are.
  ByteBuffer short_norms = {0, 0, 0};
  put_fixed64(short_norms, 100);
  EXPECT_EQ(deserialize_segment_auxiliary(short_norms).status().message(),
            "Data too short: need 400 bytes at position 11, have 11");
}

// Seeded mutations of valid segment files: each must load or fail, never crash or read out of
// bounds; a loaded one must survive a search. TARN_FUZZ_ITERATIONS sets the count.
TEST(SegmentFileFuzzTest, MutatedFilesNeverCrash) {
  uint64_t iterations = 300;
  if (const char* env = std::getenv("TARN_FUZZ_ITERATIONS")) {
    // Text that does not parse as a number gives 0, which keeps the default of 300.
    if (uint64_t n = std::strtoull(env, nullptr, 10); n > 0) iterations = n;
  }
  TestTempDir dir;
  std::vector<ByteBuffer> seeds;
  // The three sizes give different file shapes: no records, a single node, and 40 nodes in
  // quantized form. The seed file is overwritten each round, since only its bytes in memory are
  // needed.
  for (size_t n : {0, 1, 40}) {
    FrozenSegment seg = make_segment(n, n, n == 40);
    ASSERT_TRUE(seg.save(dir.file("seed.bin")).ok());
    seeds.push_back(read_file(dir.file("seed.bin")));
  }
  // One generator feeds the whole loop, so a longer run begins with the same inputs as a shorter
  // one, and input i can be reached only by replaying the draws before it.
  std::mt19937_64 rng(20240611);
  const std::vector<float> query = random_vectors(1, kDims, 3);
  uint64_t loaded = 0;
  for (uint64_t it = 0; it < iterations; ++it) {
    ByteBuffer b = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    // Truncation at position 0 can empty the buffer; the check then ends the edits before the next
    // `rng() % b.size()` divides by zero.
    for (int e = 0; e < edits && !b.empty(); ++e) {
      const size_t pos = rng() % b.size();
      switch (rng() % 5) {
        case 0: b[pos] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        case 1: b[pos] = static_cast<uint8_t>(rng()); break;
        case 2: b.resize(pos); break;
        case 3:
          // A position in the last three bytes would write past the end, so that edit is dropped
          // and the input may stay unchanged.
          if (pos + 4 <= b.size()) {
            // Includes 39 and 40, the last valid node id of the largest seed and the first one
            // past it.
            static const uint32_t kWords[] = {0, 1, 2, 3, 39, 40, 64, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF};
            const uint32_t w = kWords[rng() % std::size(kWords)];
            std::memcpy(b.data() + pos, &w, 4);
          }
          break;
        case 4: b.insert(b.begin() + pos, static_cast<uint8_t>(rng())); break;
      }
    }
    write_file(dir.file("fuzz.bin"), b);
    // The segment lives for one iteration only, so its mapping is gone before the next round
    // truncates and rewrites the same file.
    auto seg = FrozenSegment::load_mmap(dir.file("fuzz.bin"));
    if (!seg.ok()) continue;
    ++loaded;
    // A mutated header can load with another dimension count, while the query always holds kDims
    // floats. Such segments are counted but not searched.
    if (seg->index().storage().dimensions() == kDims) {
      (void)seg->search(query, 5, 20);
    }
  }
  if (std::getenv("TARN_FUZZ_ITERATIONS")) {
    std::printf("segment files: %llu inputs, %llu loaded\n",
                static_cast<unsigned long long>(iterations), static_cast<unsigned long long>(loaded));
  }
}

}  // namespace
}  // namespace tarndb
