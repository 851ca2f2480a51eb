#include "storage/wal.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/crc32.h"
#include "io/fault_injection.h"
#include "io/memory_file.h"
#include "io/os_error.h"
#include "io/test_files.h"
#include "io/test_temp_dir.h"
#include "storage/wal_replay.h"

namespace tarndb {
namespace {

std::unique_ptr<Wal> open_wal(const std::string& path, FileSystem* fs = posix_file_system()) {
  auto w = Wal::open(fs, path);
  EXPECT_TRUE(w.ok()) << w.status().message();
  return w.ok() ? std::move(w).value() : nullptr;
}

Status append(Wal& wal, WalEntryType type, const ByteBuffer& body) {
  return wal.append(type, body, crc32_ieee(body));
}

ByteBuffer header_bytes(uint8_t type, uint64_t ts, uint32_t len, uint32_t crc) {
  uint8_t raw[kWalEntryHeaderSize];
  encode_wal_entry_header({type, ts, len, crc}, raw);
  return ByteBuffer(raw, raw + kWalEntryHeaderSize);
}

// Three entries of different types and sizes; `boundaries` gets each entry's start offset and
// the end of the log.
ByteBuffer sample_log(std::vector<size_t>* boundaries = nullptr) {
  MemoryFile f;
  ByteBuffer out;
  auto add = [&](WalEntryType type, const ByteBuffer& body, uint64_t ts) {
    if (boundaries) boundaries->push_back(out.size());
    ByteBuffer h = header_bytes(static_cast<uint8_t>(type), ts, body.size(), crc32_ieee(body));
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), body.begin(), body.end());
  };
  const float v[] = {1.0f, -2.0f, 3.5f};
  add(WalEntryType::InsertNode, *build_insert_node_body("alpha", v, R"({"k":1})"), 0);
  add(WalEntryType::InsertEdge, *build_insert_edge_body("a", "b", "rel", 0.5f, std::nullopt), 1);
  add(WalEntryType::DeleteNode, *build_delete_node_body("alpha"), 2);
  if (boundaries) boundaries->push_back(out.size());
  return out;
}

std::vector<uint64_t> timestamps(const std::vector<WalEntry>& entries) {
  std::vector<uint64_t> ts;
  for (const WalEntry& e : entries) ts.push_back(e.timestamp);
  return ts;
}

TEST(WalEntry, HeaderAndBodyLayouts) {
  const ByteBuffer h = header_bytes(3, 0x0102030405060708ull, 0x11223344, 0xAABBCCDD);
  EXPECT_EQ(h, (ByteBuffer{3, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 0x44, 0x33, 0x22, 0x11, 0xDD,
                           0xCC, 0xBB, 0xAA}));

  const float v[] = {1.0f, 2.0f};
  EXPECT_EQ(*build_insert_node_body("ab", v, "{}"),
            (ByteBuffer{2, 0, 0, 0, 'a', 'b', 0, 2, 0, 0, 0, 0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 2,
                        0, 0, 0, '{', '}'}));
  EXPECT_EQ(build_insert_node_body("ab", v, std::nullopt)->size(), 13u + 2 + 8);
  EXPECT_EQ(*build_delete_node_body("ab"), (ByteBuffer{2, 0, 0, 0, 'a', 'b'}));
  const ByteBuffer meta = {'{', '}'};
  const ByteBuffer edge = *build_insert_edge_body("a", "bc", "t", 1.0f, meta);
  EXPECT_EQ(edge.size(), 20u + 1 + 2 + 1 + 2);
  EXPECT_EQ(edge, (ByteBuffer{1, 0, 0, 0, 'a', 2, 0, 0, 0, 'b', 'c', 1, 0, 0, 0, 't', 0, 0, 0x80,
                              0x3F, 2, 0, 0, 0, '{', '}'}));
  EXPECT_EQ(*build_delete_edge_body("a", "b", ""),
            (ByteBuffer{1, 0, 0, 0, 'a', 1, 0, 0, 0, 'b', 0, 0, 0, 0}));
}

TEST(WalEntry, BodiesRoundTrip) {
  const float v[] = {0.25f, -1.0f};
  auto ins = decode_wal_record({WalEntryType::InsertNode, 0, *build_insert_node_body("é", v, "[]")});
  ASSERT_TRUE(ins.ok());
  const auto& i = std::get<WalInsertData>(*ins);
  EXPECT_EQ(i.id, "é");
  EXPECT_EQ(i.vector, (std::vector<float>{0.25f, -1.0f}));
  EXPECT_EQ(i.metadata, "[]");
  auto no_meta = decode_wal_record({WalEntryType::InsertNode, 0, *build_insert_node_body("x", {}, "")});
  EXPECT_FALSE(std::get<WalInsertData>(*no_meta).metadata.has_value());  // length 0: none

  const ByteBuffer m = {'1'};
  auto edge = decode_wal_record(
      {WalEntryType::InsertEdge, 0, *build_insert_edge_body("f", "t", "k", 2.5f, m)});
  const auto& e = std::get<WalInsertEdgeData>(*edge);
  EXPECT_EQ(e.from_id, "f");
  EXPECT_EQ(e.to_id, "t");
  EXPECT_EQ(e.edge_type, "k");
  EXPECT_EQ(e.weight, 2.5f);
  EXPECT_EQ(e.metadata, "1");
  auto del = decode_wal_record({WalEntryType::DeleteEdge, 0, *build_delete_edge_body("f", "t", "k")});
  EXPECT_EQ(std::get<WalDeleteEdgeData>(*del).edge_type, "k");
  EXPECT_EQ(std::get<WalDeleteData>(*decode_wal_record(
                {WalEntryType::DeleteNode, 0, *build_delete_node_body("z")}))
                .id,
            "z");
  EXPECT_FALSE(decode_wal_record({WalEntryType::Checkpoint, 0, {}}).ok());
}

TEST(WalEntry, LimitsOnReadAndOnWrite) {
  auto u32le = [](uint32_t v) {
    ByteBuffer b;
    put_fixed32(b, v);
    return b;
  };
  auto cat = [](std::initializer_list<ByteBuffer> parts) {
    ByteBuffer out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const ByteBuffer id = cat({u32le(1), {'x'}});
  struct Case {
    WalEntryType type;
    ByteBuffer body;
    std::string message;
  };
  const Case cases[] = {
      {WalEntryType::DeleteNode, u32le(65537), "String ID length 65537 exceeds maximum 65536"},
      {WalEntryType::InsertNode, cat({id, {0}, u32le(1048577)}),
       "Vector dimension 1048577 exceeds maximum 1048576"},
      {WalEntryType::InsertNode, cat({id, {0}, u32le(0), u32le(16777217)}),
       "Metadata length 16777217 exceeds maximum 16777216"},
      {WalEntryType::InsertEdge, cat({id, id, id, u32le(0), u32le(16777217)}),
       "Edge metadata length 16777217 exceeds maximum 16777216"},
      // Announced lengths the body does not hold.
      {WalEntryType::DeleteNode, cat({u32le(2), {'x'}}), kUnexpectedEndMessage},
      {WalEntryType::InsertNode, cat({id, {0}, u32le(1000)}), kUnexpectedEndMessage},
      {WalEntryType::InsertNode, cat({id, {0}, u32le(0), u32le(5), {'{'}}), kUnexpectedEndMessage},
      {WalEntryType::DeleteEdge, cat({id, id}), kUnexpectedEndMessage},
      {WalEntryType::DeleteNode, cat({u32le(1), {0xFF}}), kInvalidUtf8Message},
  };
  for (const Case& c : cases) {
    auto r = decode_wal_record({c.type, 0, c.body});
    EXPECT_EQ(r.status().message(), c.message);
  }

  // The builders refuse what replay would skip, with the same messages.
  const std::string long_id(65537, 'a');
  EXPECT_EQ(build_delete_node_body(long_id).status().message(),
            "String ID length 65537 exceeds maximum 65536");
  EXPECT_TRUE(build_delete_node_body(std::string(65536, 'a')).ok());
  EXPECT_EQ(build_delete_edge_body("a", "b", long_id).status().message(),
            "String ID length 65537 exceeds maximum 65536");
  const std::vector<float> big(1048577);
  EXPECT_EQ(build_insert_node_body("a", big, std::nullopt).status().message(),
            "Vector dimension 1048577 exceeds maximum 1048576");
  const std::string big_meta(16777217, ' ');
  EXPECT_EQ(build_insert_node_body("a", {}, big_meta).status().message(),
            "Metadata length 16777217 exceeds maximum 16777216");
  const ByteBuffer big_edge_meta(16777217);
  EXPECT_EQ(build_insert_edge_body("a", "b", "c", 0, big_edge_meta).status().message(),
            "Edge metadata length 16777217 exceeds maximum 16777216");
}

TEST(Wal, TimestampsCountsEpochAndMetaFile) {
  TestTempDir dir;
  const std::string path = dir.file("db.wal");
  {
    auto wal = open_wal(path);
    EXPECT_EQ(wal->entry_count(), 0u);
    EXPECT_EQ(wal->next_timestamp(), 0u);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(append(*wal, WalEntryType::DeleteNode, *build_delete_node_body("x")).ok());
    EXPECT_EQ(wal->entry_count(), 3u);
    ASSERT_TRUE(wal->sync().ok());
  }
  EXPECT_TRUE(*posix_file_system()->exists(path + ".meta"));  // created with the log
  {
    auto wal = open_wal(path);
    EXPECT_EQ(wal->entry_count(), 3u);
    EXPECT_EQ(wal->next_timestamp(), 3u);
    ASSERT_TRUE(append(*wal, WalEntryType::DeleteNode, *build_delete_node_body("y")).ok());
    EXPECT_EQ(timestamps(*wal->read_entries()), (std::vector<uint64_t>{0, 1, 2, 3}));

    ASSERT_TRUE(wal->truncate().ok());
    EXPECT_EQ(wal->entry_count(), 0u);
    EXPECT_EQ(wal->truncation_epoch(), 1u);
    EXPECT_EQ(wal->next_timestamp(), 4u);  // not reset by emptying
    EXPECT_EQ(read_file(path).size(), 0u);
    EXPECT_EQ(read_file(path + ".meta"), encode_wal_epoch(1));
    ASSERT_TRUE(append(*wal, WalEntryType::DeleteNode, *build_delete_node_body("z")).ok());
    EXPECT_EQ(timestamps(*wal->read_entries()), (std::vector<uint64_t>{4}));
  }
  {
    auto wal = open_wal(path);  // a log with entries reads its epoch from the meta file
    EXPECT_EQ(wal->truncation_epoch(), 1u);
    EXPECT_EQ(wal->next_timestamp(), 5u);
    ASSERT_TRUE(wal->truncate().ok());
    EXPECT_EQ(wal->truncation_epoch(), 2u);
  }
  auto wal = open_wal(path);  // an empty log starts at timestamp 0 in the epoch file's epoch
  EXPECT_EQ(wal->truncation_epoch(), 2u);
  EXPECT_EQ(wal->next_timestamp(), 0u);
  EXPECT_EQ(wal->entry_count(), 0u);
  ByteBuffer meta = encode_wal_epoch(0x0102030405060708ull);
  EXPECT_EQ(meta.size(), 32u);
  EXPECT_EQ(meta[24], 8);
  EXPECT_EQ(meta[31], 1);
}

TEST(Wal, EpochFileReadRules) {
  ByteBuffer meta32 = encode_wal_epoch(9);
  ByteBuffer meta24(24, 0xFF);
  ByteBuffer meta33 = meta32;
  meta33.push_back(0);
  struct Case {
    const char* what;
    std::optional<ByteBuffer> meta;
    uint64_t epoch;
  };
  const Case cases[] = {
      {"32 bytes", meta32, 9}, {"24 bytes", meta24, 0}, {"33 bytes", meta33, 0},
      {"empty", ByteBuffer{}, 0}, {"missing", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    TestTempDir dir;
    const std::string path = dir.file("w.wal");
    write_file(path, sample_log());
    if (c.meta) write_file(path + ".meta", *c.meta);
    auto wal = open_wal(path);
    EXPECT_EQ(wal->truncation_epoch(), c.epoch) << c.what;
  }
  // Truncating over a damaged meta file leaves exactly the 32-byte record.
  TestTempDir dir;
  const std::string path = dir.file("w.wal");
  write_file(path, sample_log());
  write_file(path + ".meta", ByteBuffer(40, 0xFF));
  auto wal = open_wal(path);
  ASSERT_TRUE(wal->truncate().ok());
  EXPECT_EQ(read_file(path + ".meta"), encode_wal_epoch(1));
}

TEST(Wal, TornTailAtEveryOffset) {
  std::vector<size_t> starts;
  const ByteBuffer log = sample_log(&starts);
  for (size_t cut = 0; cut <= log.size(); ++cut) {
    MemoryFile f(ByteBuffer(log.begin(), log.begin() + cut));
    size_t complete = 0;  // entries wholly inside the cut
    while (complete + 1 < starts.size() && starts[complete + 1] <= cut) ++complete;
    // A header or a body cut short is the torn tail of an append that never returned: the log
    // ends with the last complete entry.
    auto entries = read_wal_entries(f);
    ASSERT_TRUE(entries.ok()) << cut << ": " << entries.status().message();
    EXPECT_EQ(entries->size(), complete) << cut;
    auto scan = scan_wal(f);
    ASSERT_TRUE(scan.ok());
    EXPECT_EQ(scan->entry_count, complete) << cut;
    EXPECT_EQ(scan->end_offset, starts[complete]) << cut;
    EXPECT_EQ(scan->torn_tail_bytes, cut - starts[complete]) << cut;
  }
}

// What a power loss in the middle of an append leaves: a complete header whose body runs past
// the end of the file. The open ignores it and says so; the next append writes over it.
TEST(Wal, TornBodyIsIgnoredAndOverwritten) {
  TestTempDir dir;
  const std::string path = dir.file("b.wal");
  std::vector<size_t> starts;
  ByteBuffer log = sample_log(&starts);
  log.resize(starts[2] + kWalEntryHeaderSize + 3);  // the third entry's header and 3 body bytes
  write_file(path, log);
  {
    auto wal = open_wal(path);
    ASSERT_NE(wal, nullptr);
    EXPECT_EQ(wal->entry_count(), 2u);
    EXPECT_EQ(wal->next_timestamp(), 2u);
    ASSERT_TRUE(wal->torn_tail().has_value());
    EXPECT_EQ(wal->torn_tail()->offset, starts[2]);
    EXPECT_EQ(wal->torn_tail()->bytes, kWalEntryHeaderSize + 3);
    auto entries = wal->read_entries();
    ASSERT_TRUE(entries.ok()) << entries.status().message();
    EXPECT_EQ(timestamps(*entries), (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(read_file(path).size(), log.size());  // opening changes nothing
    ASSERT_TRUE(append(*wal, WalEntryType::DeleteNode, *build_delete_node_body("n")).ok());
  }
  auto wal = open_wal(path);
  EXPECT_FALSE(wal->torn_tail().has_value());
  auto entries = wal->read_entries();
  ASSERT_TRUE(entries.ok()) << entries.status().message();
  EXPECT_EQ(timestamps(*entries), (std::vector<uint64_t>{0, 1, 2}));
}

// A body that runs past the end of the file while intact entries follow its header is not a
// torn tail: its length is damaged, and ignoring it would drop the entries after it.
TEST(Wal, DamagedLengthFollowedByEntriesIsAnError) {
  TestTempDir dir;
  const std::string path = dir.file("d.wal");
  std::vector<size_t> starts;
  ByteBuffer log = sample_log(&starts);
  for (const size_t damaged : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(damaged);
    ByteBuffer bad = log;
    // data_len (offset 12 of the header) grows past the end of the file.
    bad[starts[damaged] + 12 + 1] = 0x40;
    write_file(path, bad);
    const std::string expected = "Damaged write-ahead log " + path + ": the entry at byte " +
                                 std::to_string(starts[damaged]) +
                                 " runs past the end of the file, yet intact entries follow it";
    auto wal = Wal::open(posix_file_system(), path);
    ASSERT_FALSE(wal.ok());
    EXPECT_EQ(wal.status().message(), expected);
    EXPECT_EQ(wal.status().kind(), IoKind::kInvalidData);
    MemoryFile f(bad);
    EXPECT_FALSE(scan_wal(f).ok());
    EXPECT_FALSE(read_wal_entries(f).ok());
  }
  // The last entry damaged the same way has nothing after it: a torn tail like any other.
  ByteBuffer bad = log;
  bad[starts[2] + 12 + 1] = 0x40;
  MemoryFile f(bad);
  auto entries = read_wal_entries(f);
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(timestamps(*entries), (std::vector<uint64_t>{0, 1}));
}

TEST(Wal, AppendAfterATornHeaderStartsAtTheLastCompleteEntry) {
  TestTempDir dir;
  const std::string path = dir.file("t.wal");
  ByteBuffer log = sample_log();
  const size_t full = log.size();
  log.insert(log.end(), {1, 0, 0, 0, 9, 9});  // 6 bytes of a header
  write_file(path, log);
  {
    auto wal = open_wal(path);
    EXPECT_EQ(wal->entry_count(), 3u);
    EXPECT_EQ(read_file(path).size(), full + 6);  // opening changes nothing
    ASSERT_TRUE(append(*wal, WalEntryType::DeleteNode, *build_delete_node_body("n")).ok());
  }
  auto wal = open_wal(path);
  auto entries = wal->read_entries();
  ASSERT_TRUE(entries.ok()) << entries.status().message();
  EXPECT_EQ(timestamps(*entries), (std::vector<uint64_t>{0, 1, 2, 3}));
}

TEST(Wal, FlippedBytesDropExactlyTheirEntry) {
  std::vector<size_t> starts;
  const ByteBuffer log = sample_log(&starts);
  const std::vector<uint64_t> all = {0, 1, 2};
  for (size_t pos = 0; pos < log.size(); ++pos) {
    ByteBuffer bad = log;
    bad[pos] ^= 0x80;
    MemoryFile f(bad);
    auto entries = read_wal_entries(f);
    size_t entry = 0;
    while (starts[entry + 1] <= pos) ++entry;
    const size_t at = pos - starts[entry];
    std::vector<uint64_t> expected;
    for (uint64_t ts : all) {
      if (ts != entry) expected.push_back(ts);
    }
    if (at >= 12 && at < 16) {
      // A changed data_len misaligns everything after it: any outcome but a crash.
      continue;
    }
    ASSERT_TRUE(entries.ok()) << pos;
    if (at >= 1 && at < 4) {
      EXPECT_EQ(timestamps(*entries), all) << pos;  // reserved bytes are ignored
    } else if (at >= 4 && at < 12) {
      EXPECT_EQ(entries->size(), 3u) << pos;  // timestamp changed, entry kept
    } else {
      // Type (now unknown), checksum or body: that entry alone is dropped.
      EXPECT_EQ(timestamps(*entries), expected) << pos;
    }
  }
}

TEST(Wal, UnknownTypesEmptyBodiesAndSuspiciousLengths) {
  const ByteBuffer body = *build_delete_node_body("k");
  ByteBuffer log;
  auto add = [&](const ByteBuffer& b) { log.insert(log.end(), b.begin(), b.end()); };
  add(header_bytes(7, 50, 3, 0));  // unknown type: skipped by scan and replay
  add({1, 2, 3});
  add(header_bytes(2, 1, 0, 0));   // empty body, checksum 0: kept
  add(header_bytes(2, 2, 0, 5));   // empty body, checksum not 0: dropped
  add(header_bytes(2, 3, body.size(), crc32_ieee(body)));
  add(body);
  MemoryFile f(log);
  auto scan = scan_wal(f);
  EXPECT_EQ(scan->entry_count, 3u);
  EXPECT_EQ(scan->max_timestamp, 3u);  // the unknown entry's 50 does not count
  auto entries = read_wal_entries(f);
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(timestamps(*entries), (std::vector<uint64_t>{1, 3}));

  struct Case {
    uint8_t type;
    std::string replay_message;
  };
  const Case cases[] = {
      {1, "WAL entry has suspicious data_len: 104857601 bytes"},
      {7, "WAL entry has suspicious data_len: 104857601 bytes (max: 104857600)"},
  };
  for (const Case& c : cases) {
    ByteBuffer big = log;
    const ByteBuffer h = header_bytes(c.type, 9, kMaxWalDataLen + 1, 0);
    big.insert(big.end(), h.begin(), h.end());
    MemoryFile g(big);
    EXPECT_EQ(read_wal_entries(g).status().message(), c.replay_message);
    EXPECT_EQ(scan_wal(g).status().message(),
              "WAL entry has suspicious data_len: 104857601 bytes (max: 104857600)");
  }
  // A data_len at the limit is accepted; with the body missing, the entry is a torn tail.
  ByteBuffer at_limit = header_bytes(1, 0, kMaxWalDataLen, 0);
  MemoryFile h(at_limit);
  auto at_limit_scan = scan_wal(h);
  ASSERT_TRUE(at_limit_scan.ok());
  EXPECT_EQ(at_limit_scan->torn_tail_bytes, kWalEntryHeaderSize);
  auto at_limit_entries = read_wal_entries(h);
  ASSERT_TRUE(at_limit_entries.ok());
  EXPECT_TRUE(at_limit_entries->empty());
}

TEST(Wal, OpenFailsOnASuspiciousHeader) {
  TestTempDir dir;
  const std::string path = dir.file("s.wal");
  write_file(path, header_bytes(1, 0, kMaxWalDataLen + 1, 0));
  auto wal = Wal::open(posix_file_system(), path);
  EXPECT_EQ(wal.status().message(),
            "WAL entry has suspicious data_len: 104857601 bytes (max: 104857600)");
}

TEST(WalFaults, FailedAppendLeavesNoPartialEntry) {
  TestTempDir dir;
  FaultInjectionFileSystem fs;
  const std::string path = dir.file("f.wal");
  auto wal = open_wal(path, &fs);
  const ByteBuffer body = *build_delete_node_body("entry");
  ASSERT_TRUE(append(*wal, WalEntryType::DeleteNode, body).ok());

  // A torn write whose tail cannot be cut off at once: the next append cuts it first.
  fs.set_torn_write_bytes(25);
  fs.fail(FaultOp::kWrite);
  fs.fail(FaultOp::kSetLen);
  EXPECT_FALSE(append(*wal, WalEntryType::DeleteNode, body).ok());
  EXPECT_EQ(wal->entry_count(), 1u);
  EXPECT_EQ(wal->next_timestamp(), 2u);  // the failed append used a timestamp
  EXPECT_EQ(read_file(path).size(), 20 + body.size() + 25);

  // A torn write that can be cut off at once.
  fs.fail(FaultOp::kWrite);
  EXPECT_FALSE(append(*wal, WalEntryType::DeleteNode, body).ok());
  EXPECT_EQ(read_file(path).size(), 20 + body.size());

  ASSERT_TRUE(append(*wal, WalEntryType::DeleteNode, body).ok());
  auto entries = open_wal(path)->read_entries();
  ASSERT_TRUE(entries.ok()) << entries.status().message();
  EXPECT_EQ(timestamps(*entries), (std::vector<uint64_t>{0, 3}));
}

TEST(WalFaults, FailedSyncStaysFailedUntilTheLogIsEmptied) {
  TestTempDir dir;
  FaultInjectionFileSystem fs;
  auto wal = open_wal(dir.file("s.wal"), &fs);
  ASSERT_TRUE(append(*wal, WalEntryType::DeleteNode, *build_delete_node_body("a")).ok());
  fs.fail(FaultOp::kSync, 1, ".wal");
  EXPECT_FALSE(wal->sync().ok());
  EXPECT_FALSE(wal->sync().ok());  // a retry proves nothing about the lost pages
  ASSERT_TRUE(wal->truncate().ok());
  EXPECT_TRUE(wal->sync().ok());
}

TEST(WalFaults, EpochWriteFailureKeepsTheEpoch) {
  TestTempDir dir;
  FaultInjectionFileSystem fs;
  const std::string path = dir.file("e.wal");
  auto wal = open_wal(path, &fs);
  ASSERT_TRUE(append(*wal, WalEntryType::DeleteNode, *build_delete_node_body("a")).ok());
  fs.fail(FaultOp::kSync, 1, ".meta");
  EXPECT_FALSE(wal->truncate().ok());
  EXPECT_EQ(wal->truncation_epoch(), 0u);
  EXPECT_EQ(wal->entry_count(), 0u);  // the log stays empty
  EXPECT_EQ(read_file(path).size(), 0u);
  ASSERT_TRUE(wal->truncate().ok());
  EXPECT_EQ(wal->truncation_epoch(), 1u);

  // Without an open meta file, truncation recreates it.
  fs.fail(FaultOp::kOpen, 1, ".meta");
  wal = open_wal(path, &fs);
  ASSERT_TRUE(wal->truncate().ok());
  EXPECT_EQ(read_file(path + ".meta"), encode_wal_epoch(2));  // the file's epoch 1, plus 1
}

// A checkpoint empties the log and then advances the epoch file; a crash between the two
// leaves the file naming the epoch the container's cutoff covers. Entries logged after the
// next open must still replay.
TEST(Wal, EntriesAfterAnInterruptedTruncationStayAboveTheCutoff) {
  TestTempDir dir;
  const std::string path = dir.file("c.wal");
  write_file(path + ".meta", encode_wal_epoch(5));
  const ReplayCutoff cutoff{5, 40};  // what the container says it holds
  {
    auto wal = open_wal(path);
    wal->start_epoch_above(cutoff.epoch);
    EXPECT_EQ(read_file(path + ".meta"), encode_wal_epoch(5));  // nothing written by opening
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(append(*wal, WalEntryType::DeleteNode, *build_delete_node_body("a")).ok());
    }
    ASSERT_TRUE(wal->sync().ok());
  }
  auto wal = open_wal(path);
  EXPECT_EQ(wal->truncation_epoch(), 6u);
  WalReplayOptions options;
  options.cutoff = cutoff;
  auto entries = read_wal_for_replay(*wal, options);
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(entries->size(), 2u);

  // A log that is not empty keeps its epoch: its entries are judged by it.
  wal->start_epoch_above(9);
  EXPECT_EQ(wal->truncation_epoch(), 6u);
}

// Entries a records snapshot contains are dropped: the next append first empties the log
// durably (a failed sync leaves the epoch file alone), then starts the epoch above the
// snapshot's, so that a later recovery does not take the new entries for covered ones.
TEST(WalFaults, EntriesCoveredByASnapshotAreDroppedBeforeTheNextAppend) {
  TestTempDir dir;
  FaultInjectionFileSystem fs;
  const std::string path = dir.file("v.wal");
  write_file(path + ".meta", encode_wal_epoch(3));
  {
    auto wal = open_wal(path, &fs);
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(append(*wal, WalEntryType::DeleteNode, *build_delete_node_body("a")).ok());
    }
  }
  const ByteBuffer covered = read_file(path);
  auto wal = open_wal(path, &fs);
  wal->discard_entries_covered_by(2);  // an older snapshot: nothing changes
  EXPECT_EQ(wal->entry_count(), 2u);
  EXPECT_EQ(wal->truncation_epoch(), 3u);
  wal->discard_entries_covered_by(3);
  EXPECT_EQ(wal->entry_count(), 0u);
  EXPECT_EQ(wal->truncation_epoch(), 4u);
  EXPECT_TRUE(wal->read_entries()->empty());
  EXPECT_EQ(read_file(path), covered);  // nothing written until the next append
  EXPECT_EQ(read_file(path + ".meta"), encode_wal_epoch(3));

  fs.fail(FaultOp::kSync, 1, ".wal");
  EXPECT_FALSE(append(*wal, WalEntryType::DeleteNode, *build_delete_node_body("b")).ok());
  EXPECT_EQ(read_file(path + ".meta"), encode_wal_epoch(3));
  ASSERT_TRUE(append(*wal, WalEntryType::DeleteNode, *build_delete_node_body("b")).ok());
  EXPECT_EQ(read_file(path + ".meta"), encode_wal_epoch(4));
  wal.reset();
  wal = open_wal(path);
  EXPECT_EQ(wal->truncation_epoch(), 4u);
  auto entries = wal->read_entries();
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].body, *build_delete_node_body("b"));
}

WalEntry entry(WalEntryType type, uint64_t ts) { return WalEntry{type, ts, {}}; }

TEST(WalReplay, SelectionRules) {
  const std::vector<WalEntry> log = {
      entry(WalEntryType::InsertNode, 0), entry(WalEntryType::Checkpoint, 1),
      entry(WalEntryType::InsertNode, 2), entry(WalEntryType::DeleteNode, 3),
      entry(WalEntryType::InsertEdge, 4)};
  const std::vector<WalEntry> no_checkpoint = {entry(WalEntryType::InsertNode, 5),
                                               entry(WalEntryType::DeleteNode, 6),
                                               entry(WalEntryType::InsertNode, 7)};
  struct Case {
    const char* what;
    const std::vector<WalEntry>* entries;
    uint64_t log_epoch;
    WalReplayOptions options;
    std::vector<uint64_t> expected;
  };
  const Case cases[] = {
      {"everything after the last checkpoint", &log, 0, {}, {2, 3, 4}},
      {"snapshot at the log's epoch covers all", &no_checkpoint, 3, {true, 3, std::nullopt}, {}},
      {"snapshot past the log's epoch covers all", &no_checkpoint, 3, {true, 4, std::nullopt}, {}},
      {"older snapshot", &no_checkpoint, 3, {true, 2, ReplayCutoff{3, 6}}, {5, 6, 7}},
      {"cutoff at the log's epoch", &no_checkpoint, 3, {false, 0, ReplayCutoff{3, 6}}, {7}},
      {"cutoff of an older epoch", &no_checkpoint, 3, {false, 0, ReplayCutoff{2, 6}}, {5, 6, 7}},
      {"cutoff without timestamp", &no_checkpoint, 3, {false, 0, ReplayCutoff{3, std::nullopt}},
       {5, 6, 7}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timestamps(select_wal_entries_for_replay(*c.entries, c.log_epoch, c.options)),
              c.expected)
        << c.what;
  }
}

}  // namespace
}  // namespace tarndb
