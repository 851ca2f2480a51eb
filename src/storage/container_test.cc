/*
 * Drives TarnFile through create, open, logging and rewrite in temporary directories, then checks
 * both the object's state and the raw bytes it left on disk. Expected bytes come from the same
 * header, manifest and footer encoders, and damaged or unusual images are assembled by hand to
 * reach one particular check in open. An open TarnFile holds a lock, so tests destroy one object
 * before they open the same base again, unless the lock is what they test. The last two tests
 * inject one I/O failure into a rewrite, on either side of the rename that puts the new container
 * in place.
 */
#include "storage/container.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "common/crc32.h"
#include "io/fault_injection.h"
#include "io/test_files.h"
#include "io/test_temp_dir.h"
#include "storage/paths.h"
#include "storage/wal_replay.h"

namespace tarndb {
namespace {

// Reads four little-endian bytes: 01 02 00 00 gives 1 + 2 * 256 = 513. The top byte is widened to
// uint32_t first, because shifting a promoted int by 24 would reach the sign bit for bytes of 0x80
// and above.
uint32_t le32(const ByteBuffer& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t{b[at + 3]} << 24);
}

// Uses EXPECT because the fatal ASSERT macros need a function returning void. On failure the
// message is recorded and the caller gets null, so a dereference that follows stops the test.
std::unique_ptr<TarnFile> must(Result<std::unique_ptr<TarnFile>> r) {
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? std::move(r).value() : nullptr;
}

// A container image in the layout `create` writes: header block, manifest at `manifest_at`,
// footer.
ByteBuffer container_image(const TarnHeader& header, const TarnManifest& manifest,
                           uint64_t manifest_at = kTarnHeaderBlockSize) {
  ByteBuffer image = encode_tarn_header(header);
  // Pads with zeros up to the manifest. The encoded header already fills its whole block, so a
  // smaller `manifest_at` would cut the header short.
  image.resize(manifest_at, 0);
  const ByteBuffer m = encode_manifest(manifest);
  const ByteBuffer mh = encode_manifest_header(m.size(), crc32_ieee(m));
  image.insert(image.end(), mh.begin(), mh.end());
  image.insert(image.end(), m.begin(), m.end());
  // The size is taken before the footer is appended, so the recorded total length covers the
  // header block and manifest but not the footer's 64 bytes.
  const ByteBuffer f = encode_tarn_footer({1, manifest_at, image.size()});
  image.insert(image.end(), f.begin(), f.end());
  return image;
}

// Replaces the footer of `image` with one pointing at `manifest_offset`.
void set_footer(ByteBuffer& image, uint64_t manifest_offset) {
  // The footer is encoded afresh, so its own CRC matches and open gets past the footer checks to
  // the manifest offset under test.
  const ByteBuffer f = encode_tarn_footer({1, manifest_offset, image.size() - 64});
  std::copy(f.begin(), f.end(), image.end() - 64);
}

// Slots 0, 2 and 5 are live, 1 and 3 are deleted, and 4 is neither. Deleted slot 1 still carries
// metadata, so a rewrite can be seen to drop it.
ManifestRecords sample_records() {
  ManifestRecords r;
  r.id_to_index = {{"a", 0}, {"c", 5}, {"b", 2}};
  r.deleted.add(1);
  r.deleted.add(3);
  r.metadata = {{0, R"({"x":1})"}, {1, R"({"gone":true})"}, {5, "[]"}};
  r.live_count = 3;
  return r;
}

TEST(TarnFile, CreateWritesHeaderEmptyManifestAndFooter) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  auto t = must(TarnFile::create(base, 8));
  EXPECT_EQ(t->path(), base + ".tarn");
  EXPECT_EQ(t->config(), (std::map<std::string, uint64_t>{{"dimensions", 8}}));
  EXPECT_TRUE(t->mapped_bytes().empty());  // not mapped after create
  EXPECT_EQ(t->wal_len(), 0u);

  const ByteBuffer b = read_file(base + ".tarn");
  const ByteBuffer empty_manifest = encode_manifest(TarnManifest{});
  // The sum is the 4096-byte header block, 8 bytes of manifest header (length, then CRC, four
  // bytes each), the manifest and the 64-byte footer.
  ASSERT_EQ(b.size(), 4096 + 8 + empty_manifest.size() + 64);
  auto h = decode_tarn_header(ByteSpan(b.data(), 4096));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->dimensions, 8u);
  EXPECT_EQ(h->hnsw_m, 16u);
  EXPECT_EQ(h->hnsw_ef_construction, 100u);
  EXPECT_EQ(h->hnsw_ef_search, 100u);
  EXPECT_EQ(h->metric, Metric::L2);
  EXPECT_EQ(le32(b, 4096), empty_manifest.size());
  EXPECT_EQ(le32(b, 4100), crc32_ieee(empty_manifest));
  EXPECT_EQ(ByteBuffer(b.begin() + 4104, b.end() - 64), empty_manifest);
  auto f = decode_tarn_footer(ByteSpan(b.data() + b.size() - 64, 64));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->manifest_offset, 4096u);
  EXPECT_EQ(f->total_len, b.size() - 64);
  EXPECT_TRUE(*posix_file_system()->exists(base + ".wal"));
  EXPECT_TRUE(*posix_file_system()->exists(base + ".wal.meta"));
}

TEST(TarnFile, SettingsGivenToCreateSurviveAReopenWithoutCheckpoint) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  // The HNSW values differ from the 16, 100 and 100 that create uses when given only dimensions,
  // so falling back to those would fail the test.
  TarnSettings s;
  s.dimensions = 3;
  s.metric = Metric::Cosine;
  s.hnsw_m = 32;
  s.hnsw_ef_construction = 50;
  s.hnsw_ef_search = 40;
  s.quantization = true;
  // Destroying the object releases its lock; without that the open below would report the database
  // as locked.
  must(TarnFile::create(base, s)).reset();
  auto t = must(TarnFile::open(base));
  EXPECT_EQ(t->dimensions(), 3u);
  EXPECT_EQ(t->metric(), Metric::Cosine);
  EXPECT_EQ(t->header().hnsw_m, 32u);
  EXPECT_EQ(t->header().hnsw_ef_construction, 50u);
  EXPECT_EQ(t->header().hnsw_ef_search, 40u);
  EXPECT_EQ(t->header().quantization, QuantizationCode::Sq8);
  EXPECT_EQ(t->config().at("quantization"), 1u);
  EXPECT_EQ(t->config().at("metric"), 1u);
}

TEST(TarnFile, LockedAgainstASecondOpenerInTheSameProcess) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  auto t = must(TarnFile::create(base, 4));
  // Both attempts run while `t` is alive. Create has to meet the lock before it truncates
  // anything, which the size check after the loop confirms.
  for (const Status& st : {TarnFile::open(base).status(), TarnFile::create(base, 4).status()}) {
    EXPECT_EQ(st.message(), kDatabaseLockedMessage);
    EXPECT_EQ(st.kind(), IoKind::kWouldBlock);
  }
  EXPECT_FALSE(read_file(base + ".tarn").empty());  // the failed create wiped nothing
  // The lock lives as long as the object, so the same base opens again once it is gone.
  t.reset();
  EXPECT_TRUE(TarnFile::open(base).ok());
}

// A file system that, right after the container is opened, renames another file over its name:
// what an opener sees when a rewrite in another process swaps the container in between.
class SwappingFileSystem final : public FileSystem {
 public:
  explicit SwappingFileSystem(std::string replacement) : replacement_(std::move(replacement)) {}
  Result<std::unique_ptr<File>> open(const std::string& path, OpenOptions o) override {
    auto f = base_->open(path, o);
    // The handle in `f` still refers to the old file while the name now leads to the replacement.
    // The suffix test leaves the log and the temporary file alone. The rename result is dropped
    // because the replacement can be moved only once.
    if (f.ok() && path.ends_with(".tarn")) (void)base_->rename(replacement_, path);
    return f;
  }
  Status rename(const std::string& a, const std::string& b) override { return base_->rename(a, b); }
  Status remove_file(const std::string& p) override { return base_->remove_file(p); }
  Status remove_all(const std::string& p) override { return base_->remove_all(p); }
  Status create_dir_all(const std::string& p) override { return base_->create_dir_all(p); }
  Result<std::vector<std::string>> list_dir(const std::string& p) override {
    return base_->list_dir(p);
  }
  Result<bool> exists(const std::string& p) override { return base_->exists(p); }
  Result<EntryType> entry_type(const std::string& p, bool follow) override {
    return base_->entry_type(p, follow);
  }
  Result<FileTime> modified_time(const std::string& p) override {
    return base_->modified_time(p);
  }
  Result<FileIdentity> identity(const std::string& p) override { return base_->identity(p); }
  Status sync_dir(const std::string& p) override { return base_->sync_dir(p); }

 private:
  // Borrowed, not owned: calls are forwarded to the shared POSIX file system.
  FileSystem* base_ = posix_file_system();
  std::string replacement_;
};

TEST(TarnFile, OpenerOfAContainerRenamedAwayReportsTheLock) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  must(TarnFile::create(base, 4)).reset();
  // The replacement is a byte-for-byte copy, so no content check can tell the two apart. The
  // opener has to notice that the file it locked is no longer the one under that name.
  write_file(dir.file("other"), read_file(base + ".tarn"));
  SwappingFileSystem fs(dir.file("other"));
  EXPECT_EQ(TarnFile::open(base, &fs).status().message(), kDatabaseLockedMessage);
}

TEST(TarnFile, OpenChecksAndMessages) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  const std::string path = base + ".tarn";
  must(TarnFile::create(base, 4)).reset();
  const ByteBuffer good = read_file(path);
  // Skips the header block and the 8-byte manifest header to land on the manifest's fourth byte,
  // which only the manifest CRC covers.
  const size_t manifest_byte = 4096 + 8 + 3;

  // `damage` edits a copy of a good container in place, and `message` is the exact text open must
  // then return.
  struct Case {
    const char* what;
    std::function<void(ByteBuffer&)> damage;
    std::string message;
  };
  const std::string footer = kInvalidFooterMessage;
  // Keeping the last 4159 bytes is one short of 4096 + 64, with the footer intact. An offset of
  // UINT64_MAX - 7 plus the 8-byte manifest header wraps to 0. An offset of size - 7 leaves 7
  // bytes where that header needs 8. Setting byte 4098, the third byte of the manifest length,
  // adds 65536 to the length and takes it past the end of the file.
  const Case cases[] = {
      {"empty file", [](ByteBuffer& b) { b.clear(); }, footer},
      {"shorter than header plus footer",
       [](ByteBuffer& b) { b.erase(b.begin(), b.end() - 4159); }, footer},
      {"footer magic", [](ByteBuffer& b) { b[b.size() - 64] ^= 1; }, footer},
      {"footer crc", [](ByteBuffer& b) { b[b.size() - 1] ^= 1; }, footer},
      {"header magic", [](ByteBuffer& b) { b[1] = 'X'; }, kInvalidMagicMessage},
      {"manifest byte", [&](ByteBuffer& b) { b[manifest_byte] ^= 0x40; },
       kManifestCrcMismatchMessage},
      {"manifest offset overflow", [](ByteBuffer& b) { set_footer(b, UINT64_MAX - 7); },
       kManifestOffsetOverflowMessage},
      {"manifest header out of bounds", [](ByteBuffer& b) { set_footer(b, b.size() - 7); },
       kManifestHeaderOutOfBoundsMessage},
      {"manifest data out of bounds", [](ByteBuffer& b) { b[4096 + 2] = 1; },
       kManifestDataOutOfBoundsMessage},
      {"manifest that does not decode",
       [](ByteBuffer& b) {
         // A manifest of one byte 0x05 (five nodes, none present) with a matching CRC.
         const ByteBuffer m = {5};
         ByteBuffer image = encode_tarn_header(TarnHeader{});
         // The CRC is computed over the bad byte itself, so the checksum passes and the error has
         // to come from the decoder, which runs out of input at the first node.
         const ByteBuffer mh = encode_manifest_header(1, crc32_ieee(m));
         image.insert(image.end(), mh.begin(), mh.end());
         image.push_back(5);
         const ByteBuffer f = encode_tarn_footer({1, 4096, image.size()});
         image.insert(image.end(), f.begin(), f.end());
         b = image;
       },
       "Failed to decode manifest: unexpected end of input"},
  };
  // Each round starts from a fresh copy of the good bytes, so damage does not pile up from one
  // case to the next.
  for (const Case& c : cases) {
    ByteBuffer bad = good;
    c.damage(bad);
    write_file(path, bad);
    auto r = TarnFile::open(base);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.status().message(), c.message) << c.what;
    EXPECT_EQ(r.status().kind(), IoKind::kInvalidData) << c.what;
  }
  // Flips one bit in each footer byte in turn. The same message for all 64 positions shows that no
  // footer byte can change unnoticed.
  for (size_t i = 0; i < 64; ++i) {
    ByteBuffer bad = good;
    bad[bad.size() - 64 + i] ^= 0x10;
    write_file(path, bad);
    EXPECT_EQ(TarnFile::open(base).status().message(), footer) << i;
  }

  // A file that is absent is told apart from a damaged one by its kind, NotFound instead of
  // InvalidData.
  auto missing = TarnFile::open(dir.file("nothing"));
  EXPECT_EQ(missing.status().kind(), IoKind::kNotFound);
}

TEST(TarnFile, SmallestValidFileIs4160Bytes) {
  TestTempDir dir;
  const std::string base = dir.file("small");
  // The manifest lives inside the header block's unused bytes; the file is exactly
  // header block plus footer.
  const ByteBuffer m = encode_manifest(TarnManifest{});
  ByteBuffer image = encode_tarn_header(TarnHeader{});
  const ByteBuffer mh = encode_manifest_header(m.size(), crc32_ieee(m));
  // The manifest header takes bytes 1000 to 1007 and the manifest starts at 1008. Both are copied
  // over the block's padding, so the image does not grow.
  std::copy(mh.begin(), mh.end(), image.begin() + 1000);
  std::copy(m.begin(), m.end(), image.begin() + 1008);
  // The recorded total length stops at the end of the manifest, well before the footer at 4096;
  // open accepts that gap.
  const ByteBuffer f = encode_tarn_footer({1, 1000, 1008 + m.size()});
  image.insert(image.end(), f.begin(), f.end());
  ASSERT_EQ(image.size(), 4160u);
  write_file(base + ".tarn", image);
  EXPECT_TRUE(TarnFile::open(base).ok());

  image.erase(image.begin() + 4095);  // 4159 bytes, footer still intact at the end
  write_file(base + ".tarn", image);
  EXPECT_EQ(TarnFile::open(base).status().message(), kInvalidFooterMessage);
}

// On open, configuration values from the manifest override the header fields where they fit. A
// value too wide for its field leaves the header's own value, as with dimensions, where 2^33 is
// passed over and 7 stays.
TEST(TarnFile, ConfigurationAppliedToTheHeaderOnOpen) {
  TestTempDir dir;
  const std::string base = dir.file("cfg");
  TarnHeader h;
  h.dimensions = 7;
  h.count = 99;
  TarnManifest m;
  m.config = {{"hnsw_m", uint64_t{1} << 32},  // too wide: the header's 16 stays
              {"hnsw_ef_search", 64},
              {"dimensions", uint64_t{1} << 33},
              {"metric", 0x101},  // low byte 1: Cosine
              {"count", 5}};
  // Only the container is written, so this also shows that open works with no log files beside it.
  write_file(base + ".tarn", container_image(h, m));
  auto t = must(TarnFile::open(base));
  EXPECT_EQ(t->header().hnsw_m, 16u);
  EXPECT_EQ(t->header().hnsw_ef_search, 64u);
  EXPECT_EQ(t->dimensions(), 7u);
  EXPECT_EQ(t->metric(), Metric::Cosine);
  EXPECT_EQ(t->header().count, 5u);
  // The map keeps the raw numbers, including the ones the header did not take.
  EXPECT_EQ(t->config(), m.config);
  // Without the manifest_wal keys in the configuration there is no cutoff, and without nodes there
  // is no index blob.
  EXPECT_FALSE(t->manifest_wal_replay_cutoff().has_value());
  EXPECT_FALSE(t->hnsw_index_bytes().has_value());
}

TEST(TarnFile, PutConfig) {
  TestTempDir dir;
  auto t = must(TarnFile::create(dir.file("p"), 0));
  struct Case {
    uint64_t value;
    QuantizationCode code;
  };
  // The low byte picks the code: 0x102 has low byte 2 and gives RaBitQ, while 5 matches no code
  // and falls back to F32. The order matters, since 5 comes straight after Sq8 and so must really
  // change the field.
  for (Case c : {Case{1, QuantizationCode::Sq8}, Case{5, QuantizationCode::F32},
                 Case{0x102, QuantizationCode::RaBitQ}, Case{0, QuantizationCode::F32}}) {
    ASSERT_TRUE(t->put_config("quantization", c.value).ok());
    EXPECT_EQ(t->header().quantization, c.code) << c.value;
  }
  ASSERT_TRUE(t->put_config("dimensions", 12).ok());
  EXPECT_EQ(t->dimensions(), 12u);
  // One above the largest 32-bit value. The call reports an error and the header stays at 12.
  Status st = t->put_config("dimensions", uint64_t{1} << 32);
  EXPECT_EQ(st.message(), kDimensionsOverflowMessage);
  EXPECT_EQ(t->dimensions(), 12u);
  EXPECT_EQ(t->config().at("dimensions"), uint64_t{1} << 32);  // the map keeps the value
  ASSERT_TRUE(t->put_config("segments_generation", 3).ok());
  EXPECT_EQ(t->config().at("segments_generation"), 3u);
  // A plain checkpoint is refused with its own message; the tests that rewrite a container pass
  // the records to write_tarn_manifest.
  EXPECT_EQ(t->checkpoint().message(), kCheckpointNeedsSnapshotMessage);
}

TEST(TarnFile, LoggingRefusesMetadataThatIsNotJson) {
  TestTempDir dir;
  auto t = must(TarnFile::create(dir.file("l"), 2));
  const float v[] = {1, 2};
  // The bytes FF FE are not valid UTF-8, so this string cannot be serialized as JSON text.
  const nlohmann::json bad = std::string("\xFF\xFE");
  EXPECT_FALSE(t->log_insert("a", v, &bad).ok());
  EXPECT_FALSE(t->log_delete(std::string(70000, 'x')).ok());
  // Neither the bad metadata nor the 70000-byte id left a partial entry: refusal comes before
  // anything reaches the log.
  EXPECT_EQ(t->wal_len(), 0u);
  const nlohmann::json good = {{"k", "v"}};
  ASSERT_TRUE(t->log_insert("a", v, &good).ok());
  ASSERT_TRUE(t->log_insert("b", v, nullptr).ok());
  ASSERT_TRUE(t->log_delete("a").ok());
  const ByteBuffer meta = {'{', '}'};
  ASSERT_TRUE(t->log_insert_edge("a", "b", "rel", 0.5f, meta).ok());
  ASSERT_TRUE(t->log_delete_edge("a", "b", "rel").ok());
  ASSERT_TRUE(t->sync().ok());
  EXPECT_EQ(t->wal_len(), 5u);

  // Entries come back in the order logged: insert a, insert b, delete a, insert edge, delete edge.
  // Indexes 0, 1 and 3 are therefore the three records with a metadata field to check.
  auto entries = t->wal().read_entries();
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 5u);
  auto first = decode_wal_record((*entries)[0]);
  auto second = decode_wal_record((*entries)[1]);
  auto edge = decode_wal_record((*entries)[3]);
  ASSERT_TRUE(first.ok() && second.ok() && edge.ok());
  EXPECT_EQ(std::get<WalInsertData>(*first).metadata, R"({"k":"v"})");
  // A null metadata pointer is stored as absent, which stays distinct from empty JSON such as {}.
  EXPECT_FALSE(std::get<WalInsertData>(*second).metadata.has_value());
  EXPECT_EQ(std::get<WalInsertEdgeData>(*edge).metadata, "{}");
}

// The spans point into the caller's buffers, so those must outlive the returned options. The four
// side fields share one buffer, while the multivector settings reappear in the manifest's
// configuration under muvera_ keys.
CheckpointOptions sample_options(const ByteBuffer& hnsw, const ByteBuffer& multivec,
                                 const ByteBuffer& side) {
  CheckpointOptions o;
  o.hnsw_bytes = ByteSpan(hnsw);
  o.multivec_bytes = ByteSpan(multivec);
  o.metadata_index_bytes = ByteSpan(side);
  o.multivec_offsets = ByteSpan(side);
  o.sparse_index_bytes = ByteSpan(side);
  o.edge_store_bytes = ByteSpan(side);
  PersistedMuveraConfig mv;
  mv.repetitions = 4;
  mv.partition_bits = 3;
  mv.seed = 42;
  mv.token_dim = 128;
  mv.pool_factor = 2;
  o.multivec_config = mv;
  return o;
}

// Blobs and the manifest start at multiples of 8192. The first blob covers 8192 to 18192, the
// second starts at 24576 and ends at 24581, and the manifest follows at 32768.
TEST(TarnFile, RewriteLayoutManifestAndLogEpoch) {
  TestTempDir dir;
  const std::string base = dir.file("rw");
  ByteBuffer hnsw(10000);
  // The pattern repeats only after 256 bytes, so a blob written a few bytes off its place would
  // not compare equal.
  for (size_t i = 0; i < hnsw.size(); ++i) hnsw[i] = static_cast<uint8_t>(i * 7);
  const ByteBuffer multivec = {1, 2, 3, 4, 5};
  const ByteBuffer side = {9, 8, 7};
  {
    auto t = must(TarnFile::create(base, 4));
    t->set_metric(Metric::InnerProduct);
    t->set_hnsw_params(24, 120, 80);
    ASSERT_TRUE(t->put_config("quantization", 1).ok());
    // Three entries get timestamps 0, 1 and 2, which is where the expected manifest_wal_max_ts of
    // 2 comes from.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(t->log_delete("x").ok());
    // Marks a slot as changed so that the rewrite has something to clear; a completed rewrite
    // leaves nothing dirty.
    t->accumulated_dirty().add(7);
    ASSERT_TRUE(t->write_tarn_manifest(sample_records(), sample_options(hnsw, multivec, side)).ok());
    EXPECT_EQ(t->wal_len(), 0u);
    EXPECT_EQ(t->wal().truncation_epoch(), 1u);  // one higher than manifest_wal_epoch
    EXPECT_TRUE(t->accumulated_dirty().isEmpty());
    EXPECT_EQ(t->header().count, 3u);
    EXPECT_FALSE(*posix_file_system()->exists(base + ".tarn.tmp"));
    EXPECT_EQ(TarnFile::open(base).status().message(), kDatabaseLockedMessage);  // still locked
    EXPECT_EQ(read_file(base + ".wal").size(), 0u);
    // The epoch is stored at byte 24 of the meta file, so the increase is on disk and not just in
    // memory.
    EXPECT_EQ(le32(read_file(base + ".wal.meta"), 24), 1u);
  }
  const ByteBuffer b = read_file(base + ".tarn");
  EXPECT_EQ(ByteBuffer(b.begin() + 8192, b.begin() + 18192), hnsw);
  EXPECT_EQ(ByteBuffer(b.begin() + 24576, b.begin() + 24581), multivec);  // next 8192 multiple
  // The gaps before and between the blobs must be zero.
  for (size_t i = 4096; i < 8192; ++i) ASSERT_EQ(b[i], 0) << i;
  for (size_t i = 18192; i < 24576; ++i) ASSERT_EQ(b[i], 0) << i;
  auto footer = decode_tarn_footer(ByteSpan(b.data() + b.size() - 64, 64));
  EXPECT_EQ(footer->manifest_offset, 32768u);
  EXPECT_EQ(footer->total_len, b.size() - 64);

  // The first object is gone with its scope, so these values are read back from the file and not
  // from what the writer remembered.
  auto t = must(TarnFile::open(base));
  const TarnManifest& m = t->manifest();
  EXPECT_EQ(m.nodes, (std::vector<NodeLocation>{{8192, 10000, SegmentType::IndexMetadata},
                                                {24576, 5, SegmentType::MultiVectors}}));
  EXPECT_EQ(m.max_node_id, 5u);
  EXPECT_EQ(m.index_to_id, (std::map<uint32_t, std::string>{{0, "a"}, {2, "b"}, {5, "c"}}));
  EXPECT_EQ(m.id_to_index.size(), 3u);
  EXPECT_EQ(m.deleted.cardinality(), 2u);
  // Slot 1 is deleted, so its metadata was left out; only entries of live slots are kept.
  EXPECT_EQ(m.metadata, (std::map<uint32_t, std::string>{{0, R"({"x":1})"}, {5, "[]"}}));
  EXPECT_EQ(m.metadata_index, side);
  EXPECT_EQ(m.multivec_offsets, side);
  EXPECT_EQ(m.sparse_index_bytes, side);
  EXPECT_EQ(m.edge_store_bytes, side);
  // The epoch here is 0, the log's epoch before it was emptied. Log entries of epoch 0 with
  // timestamps up to 2 are thus known to be in this container.
  const std::map<std::string, uint64_t> expected_config = {
      {"count", 3}, {"dimensions", 4}, {"hnsw_ef_construction", 120}, {"hnsw_ef_search", 80},
      {"hnsw_m", 24}, {"manifest_wal_epoch", 0}, {"manifest_wal_max_ts", 2}, {"metric", 2},
      {"muvera_partition_bits", 3}, {"muvera_pool_factor", 2}, {"muvera_repetitions", 4},
      {"muvera_seed", 42}, {"muvera_token_dim", 128}, {"quantization", 1}};
  EXPECT_EQ(m.config, expected_config);
  EXPECT_EQ(t->hnsw_index_bytes(), hnsw);
  auto mv = t->find_blob(SegmentType::MultiVectors);
  ASSERT_TRUE(mv.has_value());
  EXPECT_EQ(ByteBuffer(mv->begin(), mv->end()), multivec);
  EXPECT_EQ(t->metric(), Metric::InnerProduct);
  EXPECT_EQ(t->header().hnsw_m, 24u);
  auto cutoff = t->manifest_wal_replay_cutoff();
  ASSERT_TRUE(cutoff.has_value());
  EXPECT_EQ(cutoff->epoch, 0u);
  EXPECT_EQ(cutoff->max_timestamp, 2u);

  // A rewrite without blobs puts the manifest at 8192; an empty log leaves no max timestamp.
  ASSERT_TRUE(t->write_tarn_manifest(ManifestRecords{}, CheckpointOptions{}).ok());
  EXPECT_EQ(t->manifest().config.count("manifest_wal_max_ts"), 0u);
  // The reopened log was empty and its epoch file says 1, which the old cutoff (0) is below.
  EXPECT_EQ(t->manifest().config.at("manifest_wal_epoch"), 1u);
  const ByteBuffer b2 = read_file(base + ".tarn");
  EXPECT_EQ(decode_tarn_footer(ByteSpan(b2.data() + b2.size() - 64, 64))->manifest_offset, 8192u);
  // The mapping must follow the rename: it covers the new file, not the one it replaced.
  EXPECT_EQ(ByteSpan(t->mapped_bytes()).size(), b2.size());
}

TEST(TarnFile, RewriteRefusesOversizedBlobs) {
  TestTempDir dir;
  auto t = must(TarnFile::create(dir.file("big"), 4));
  // The length is checked before a byte is read: an inaccessible reservation stands in for the
  // blob.
  const size_t len = (size_t{1} << 32) + 1;
  // With PROT_NONE any read of the range faults, so touching the blob would end the test.
  // MAP_NORESERVE avoids setting aside swap for 4 GiB.
  void* p = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  CheckpointOptions o;
  o.multivec_bytes = ByteSpan(static_cast<const uint8_t*>(p), len);
  EXPECT_EQ(t->write_tarn_manifest(ManifestRecords{}, o).message(), kSegmentTooLargeMessage);
  // The refusal leaves no temporary file behind.
  EXPECT_FALSE(*posix_file_system()->exists(t->path() + ".tmp"));
  munmap(p, len);
}

TEST(TarnFile, VectorFileIsMappedOnOpenWhenFlagged) {
  TestTempDir dir;
  const std::string base = dir.file("v");
  {
    auto t = must(TarnFile::create(base, 2));
    auto f = posix_file_system()->open(t->vec_path(), OpenOptions::create_truncate());
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->set_len(16).ok());
    auto map = (*f)->map(MapMode::kSharedWritable, 16);
    ASSERT_TRUE(map.ok());
    // The file and its mapping are handed over together; the rewrite below then records vec_file =
    // 1, which tells a later open to look for the vector file.
    t->install_vec_file(std::move(f).value(), std::move(map).value());
    ASSERT_TRUE(t->write_tarn_manifest(ManifestRecords{}, CheckpointOptions{}).ok());
    EXPECT_EQ(t->manifest().config.at("vec_file"), 1u);
  }
  EXPECT_TRUE(must(TarnFile::open(base))->has_vec_file());
  // The flag stays set while the file shrinks to nothing. A mapping of length zero is not allowed,
  // so open can keep only the handle.
  write_file(base + ".vecs", {});
  {
    auto t = must(TarnFile::open(base));  // empty: opened, not mapped
    EXPECT_FALSE(t->has_vec_file());
    EXPECT_NE(t->vec_file(), nullptr);
  }
  // Now the flag points to a file that does not exist, which leaves a null handle instead of
  // failing the open.
  ASSERT_TRUE(posix_file_system()->remove_file(base + ".vecs").ok());
  auto t = must(TarnFile::open(base));  // missing: no error
  EXPECT_FALSE(t->has_vec_file());
  EXPECT_EQ(t->vec_file(), nullptr);
}

// Names one call to fail: the `nth` operation of kind `op` on a path that contains `path_part`.
// `what` only labels the assertions.
struct FaultCase {
  const char* what;
  FaultOp op;
  int nth;
  const char* path_part;
};

// A failure anywhere before the rename leaves the old container, its lock and the log exactly
// as they were, and the object keeps working.
TEST(TarnFileFaults, FailureBeforeTheRenameChangesNothing) {
  const FaultCase cases[] = {
      {"open temporary", FaultOp::kOpen, 1, ".tarn.tmp"},
      {"lock temporary", FaultOp::kLock, 1, ".tarn.tmp"},
      {"write header", FaultOp::kWrite, 1, ".tarn.tmp"},
      {"write blob", FaultOp::kWrite, 2, ".tarn.tmp"},
      {"write manifest", FaultOp::kWrite, 3, ".tarn.tmp"},
      {"set length", FaultOp::kSetLen, 1, ".tarn.tmp"},
      {"fsync", FaultOp::kSync, 1, ".tarn.tmp"},
      {"rename", FaultOp::kRename, 1, ".tarn"},
  };
  // The blob must not be empty, because the table counts on the temporary's second write being the
  // blob and the third the manifest.
  const ByteBuffer hnsw(100, 1);
  for (const FaultCase& c : cases) {
    TestTempDir dir;
    // Declared before `t`, which holds a pointer to it, so it is destroyed after `t`. A new one
    // per case also keeps faults and counts from carrying over.
    FaultInjectionFileSystem fs;
    const std::string base = dir.file("db");
    auto t = must(TarnFile::create(base, 4, &fs));
    ASSERT_TRUE(t->log_delete("x").ok());
    ASSERT_TRUE(t->log_delete("y").ok());
    const ByteBuffer before = read_file(base + ".tarn");
    const ByteBuffer log_before = read_file(base + ".wal");

    CheckpointOptions o;
    o.hnsw_bytes = ByteSpan(hnsw);
    // Armed only after create and the two log entries, so that the fault falls in the rewrite.
    fs.fail(c.op, c.nth, c.path_part);
    Status st = t->write_tarn_manifest(sample_records(), o);
    EXPECT_FALSE(st.ok()) << c.what;
    // Shows that the error came from the planned fault and that it fired exactly once.
    EXPECT_EQ(fs.injected(), 1) << c.what;
    EXPECT_EQ(read_file(base + ".tarn"), before) << c.what;
    EXPECT_EQ(read_file(base + ".wal"), log_before) << c.what;
    EXPECT_EQ(t->wal_len(), 2u) << c.what;
    EXPECT_EQ(t->wal().truncation_epoch(), 0u) << c.what;
    EXPECT_EQ(TarnFile::open(base).status().message(), kDatabaseLockedMessage) << c.what;

    // The same object tries again with the fault used up. A temporary file left by the failed
    // attempt must not get in the way.
    ASSERT_TRUE(t->write_tarn_manifest(sample_records(), o).ok()) << c.what;
    t.reset();
    auto reopened = TarnFile::open(base);
    ASSERT_TRUE(reopened.ok()) << c.what;
    EXPECT_EQ((*reopened)->manifest().id_to_index.size(), 3u) << c.what;
  }
}

// A failure after the rename reports the error with the new container in place and locked.
// Whatever the log still holds is covered by the new manifest's cutoff and is not replayed.
TEST(TarnFileFaults, FailureAfterTheRenameLeavesTheNewContainerDurable) {
  // These steps follow the rename in a rewrite: mapping the new file, cutting the log to zero
  // length and syncing the new epoch to the meta file.
  const FaultCase cases[] = {
      {"map new container", FaultOp::kMap, 1, ".tarn"},
      {"empty the log", FaultOp::kSetLen, 1, ".wal"},
      {"write the epoch", FaultOp::kSync, 1, ".meta"},
  };
  for (const FaultCase& c : cases) {
    TestTempDir dir;
    FaultInjectionFileSystem fs;
    const std::string base = dir.file("db");
    auto t = must(TarnFile::create(base, 4, &fs));
    ASSERT_TRUE(t->log_delete("x").ok());
    ASSERT_TRUE(t->log_delete("y").ok());
    fs.fail(c.op, c.nth, c.path_part);
    EXPECT_FALSE(t->write_tarn_manifest(sample_records(), CheckpointOptions{}).ok()) << c.what;
    // Despite the error, the object already works from the new manifest, in step with the file on
    // disk.
    EXPECT_EQ(t->manifest().id_to_index.size(), 3u) << c.what;
    EXPECT_EQ(TarnFile::open(base).status().message(), kDatabaseLockedMessage) << c.what;
    t.reset();

    auto reopened = must(TarnFile::open(base));
    EXPECT_EQ(reopened->manifest().id_to_index.size(), 3u) << c.what;
    WalReplayOptions options;
    // The two deletes have timestamps 0 and 1 in epoch 0, and the cutoff covers both. Replay is
    // therefore empty whether or not the log was cut.
    options.cutoff = reopened->manifest_wal_replay_cutoff();
    auto replay = read_wal_for_replay(reopened->wal(), options);
    ASSERT_TRUE(replay.ok()) << c.what;
    EXPECT_TRUE(replay->empty()) << c.what;
  }
}

}  // namespace
}  // namespace tarndb
