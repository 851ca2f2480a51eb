#include "storage/records_snapshot.h"

#include <gtest/gtest.h>

#include "io/test_temp_dir.h"
#include "common/crc32.h"

namespace tarndb {
namespace {

SlimRecordsSnapshot sample_snapshot() {
  SlimRecordsSnapshot s;
  s.id_to_slot = {{"a", 0}, {"bé", 2}, {"c", 7}};
  s.deleted.add(1);
  s.deleted.add(5);
  s.metadata = {{0, R"({"k":1})"}, {1, R"({"gone":true})"}, {7, R"(["x"])"}};
  s.dirty_since_flush.addRange(0, 8);
  s.wal_truncation_epoch = 42;
  return s;
}

void expect_same(const SlimRecordsSnapshot& a, const SlimRecordsSnapshot& b) {
  EXPECT_EQ(a.id_to_slot, b.id_to_slot);
  EXPECT_EQ(a.deleted, b.deleted);
  EXPECT_EQ(a.metadata, b.metadata);
  EXPECT_EQ(a.dirty_since_flush, b.dirty_since_flush);
  EXPECT_EQ(a.wal_truncation_epoch, b.wal_truncation_epoch);
}

TEST(RecordsSnapshotTest, FileRoundTripReplacesTemporary) {
  TestTempDir dir;
  const std::string path = dir.file("db.records");
  const SlimRecordsSnapshot s = sample_snapshot();
  ASSERT_TRUE(write_records_snapshot(posix_file_system(), path, s).ok());
  EXPECT_FALSE(*posix_file_system()->exists(path + ".tmp"));
  Result<SlimRecordsSnapshot> back = read_records_snapshot(posix_file_system(), path);
  ASSERT_TRUE(back.ok()) << back.status().message();
  expect_same(s, *back);

  // The file writer and the in-memory encoder agree byte for byte.
  auto f = posix_file_system()->open(path, OpenOptions::read_only());
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*read_entire_file(**f), encode_records_snapshot(s));

  // Empty snapshot.
  Result<SlimRecordsSnapshot> empty =
      decode_records_snapshot(encode_records_snapshot(SlimRecordsSnapshot{}));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->id_to_slot.empty());
}

// Patches a little-endian u32 at `at`.
ByteBuffer with_u32(ByteBuffer b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

// The same snapshot as earlier builds wrote it: version 2, no CRC at the end.
ByteBuffer without_crc(const ByteBuffer& v3) {
  ByteBuffer b(v3.begin(), v3.end() - 4);
  return with_u32(std::move(b), 4, 2);
}

// `b` (version 3, its CRC damaged or stale) with the CRC its bytes now call for.
ByteBuffer resealed(ByteBuffer b) {
  b.resize(b.size() - 4);
  const uint32_t crc = crc32_ieee(b);
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  return b;
}

TEST(RecordsSnapshotTest, EveryTruncationAndTrailingByteIsAnError) {
  const ByteBuffer v3 = encode_records_snapshot(sample_snapshot());
  for (const ByteBuffer& bytes : {v3, without_crc(v3)}) {
    for (size_t n = 0; n < bytes.size(); ++n) {
      Result<SlimRecordsSnapshot> r = decode_records_snapshot(ByteSpan(bytes.data(), n));
      ASSERT_FALSE(r.ok()) << "prefix of " << n << " bytes accepted";
      EXPECT_EQ(r.status().kind(), IoKind::kInvalidData);
    }
    ByteBuffer longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(decode_records_snapshot(longer).ok());
  }
}

// New snapshots end with a CRC of everything before it: a flipped byte that would still decode
// (a slot, a tombstone, the log epoch that decides which log entries recovery replays) is
// caught. Snapshots of the earlier version, without it, are still read.
TEST(RecordsSnapshotTest, ChecksumCatchesEveryFlippedByteAndOldSnapshotsStillRead) {
  const SlimRecordsSnapshot s = sample_snapshot();
  const ByteBuffer bytes = encode_records_snapshot(s);
  EXPECT_EQ(bytes[4], kRecordsSnapshotVersion);
  for (size_t at = 0; at < bytes.size(); ++at) {
    ByteBuffer bad = bytes;
    bad[at] ^= 0x01;
    Result<SlimRecordsSnapshot> r = decode_records_snapshot(bad);
    ASSERT_FALSE(r.ok()) << "flip at " << at << " accepted";
    EXPECT_EQ(r.status().kind(), IoKind::kInvalidData);
    if (at >= 8) EXPECT_EQ(r.status().message(), "Corrupt records snapshot: checksum mismatch");
  }
  // The flipped epoch (its top byte, just before the CRC) decoded as it was before the CRC.
  ByteBuffer old_bad_epoch = without_crc(bytes);
  old_bad_epoch.back() ^= 0x01;
  Result<SlimRecordsSnapshot> old_bad = decode_records_snapshot(old_bad_epoch);
  ASSERT_TRUE(old_bad.ok());
  EXPECT_NE(old_bad->wal_truncation_epoch, s.wal_truncation_epoch);

  Result<SlimRecordsSnapshot> old = decode_records_snapshot(without_crc(bytes));
  ASSERT_TRUE(old.ok()) << old.status().message();
  expect_same(s, *old);
}

TEST(RecordsSnapshotTest, DamagedFieldsAreRejectedWithoutHugeAllocations) {
  SlimRecordsSnapshot one;
  one.id_to_slot = {{"a", 3}};
  one.metadata = {{3, "{}"}, {4, "[]"}};
  const ByteBuffer good = encode_records_snapshot(one);
  ASSERT_TRUE(decode_records_snapshot(good).ok());
  // Each damaged field is resealed with a matching CRC, so that the field checks behind the
  // CRC are what rejects it.
  // Offsets in `good`: magic 0, version 4, id count 8, id length 12, id 16, slot 17,
  // deleted length 21, deleted bitmap 25..
  const uint32_t deleted_len = good[21] | (good[22] << 8);
  const size_t meta_count_at = 25 + deleted_len;
  const size_t first_meta_at = meta_count_at + 4;
  const size_t second_meta_at = first_meta_at + 8 + 2;

  ByteBuffer bad_magic = good;
  bad_magic[0] = 'X';
  ByteBuffer bad_bitmap = good;
  bad_bitmap[25] ^= 0xFF;
  ByteBuffer bad_utf8 = good;
  bad_utf8[16] = 0xFF;
  const std::vector<std::pair<const char*, ByteBuffer>> cases = {
      {"magic", bad_magic},
      {"version", with_u32(good, 4, 4)},
      {"id count", with_u32(good, 8, 0xFFFFFFFF)},
      {"id length", with_u32(good, 12, 0xFFFFFFF0)},
      {"id utf8", bad_utf8},
      {"deleted length", with_u32(good, 21, 0xFFFFFFFF)},
      {"deleted bitmap", bad_bitmap},
      {"metadata count", with_u32(good, meta_count_at, 0x7FFFFFFF)},
      {"metadata length", with_u32(good, first_meta_at + 4, 0xFFFFFFFF)},
      {"metadata order", with_u32(good, second_meta_at, 3)},
  };
  for (const auto& [name, bytes] : cases) {
    Result<SlimRecordsSnapshot> r = decode_records_snapshot(resealed(bytes));
    EXPECT_FALSE(r.ok()) << name;
    if (!r.ok()) {
      EXPECT_EQ(r.status().kind(), IoKind::kInvalidData) << name;
      EXPECT_NE(r.status().message(), "Corrupt records snapshot: checksum mismatch") << name;
    }
  }
}

}  // namespace
}  // namespace tarndb
