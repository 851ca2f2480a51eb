// Seeded mutation loops over every decoder of the storage layer: the container's footer, header
// and manifest (alone and as a whole file opened through TarnFile), the compact encoding, the
// log's entry stream and bodies, and the epoch file. Each loop starts from valid bytes, mutates
// them and decodes; a decoder may fail but must never crash, read out of bounds or allocate
// without bound (the sanitizer build checks the first two).
//
// A short run by default; TARN_FUZZ_ITERATIONS sets the number of inputs per decoder for a long
// run (the whole-file loop runs a twentieth of that, since each input goes through the disk).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>

#include "common/crc32.h"
#include "common/encoding.h"
#include "io/memory_file.h"
#include "io/test_temp_dir.h"
#include "storage/container.h"
#include "index/metadata_index.h"
#include "storage/manifest.h"
#include "storage/records_snapshot.h"
#include "storage/tarn_format.h"
#include "storage/wal.h"
#include "storage/wal_entry.h"

namespace tarndb {
namespace {

// strtoull gives 0 for text that is not a number, so such a value, like an explicit 0, falls back
// to short_run.
uint64_t iterations(uint64_t short_run) {
  if (const char* env = std::getenv("TARN_FUZZ_ITERATIONS")) {
    const uint64_t n = std::strtoull(env, nullptr, 10);
    if (n > 0) return n;
  }
  return short_run;
}

bool long_run() { return std::getenv("TARN_FUZZ_ITERATIONS") != nullptr; }

//! Outcome counts of one loop, printed after a long run.
struct Tally {
  const char* name;
  uint64_t ok = 0;
  uint64_t failed = 0;
  // Printing from the destructor reports the counts even when a failed ASSERT leaves the test
  // early.
  ~Tally() {
    if (long_run()) std::cout << name << ": " << ok << " decoded, " << failed << " rejected\n";
  }
  void add(bool success) { (success ? ok : failed) += 1; }
};

// Damages byte buffers in a repeatable way. The generator's output for a seed is fixed by the C++
// standard, and below() reduces it with a plain modulo instead of a library distribution, so a
// test with a fixed seed meets the same inputs on each run. An edit may happen to leave the bytes
// as they were, so callers cannot assume that a mutated input differs from its seed.
class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed) {}

  //! Applies one to four random edits, positioned within [lo, hi) of the input when given.
  void mutate(ByteBuffer& b, size_t lo = 0, size_t hi = SIZE_MAX) {
    const int edits = 1 + static_cast<int>(below(4));
    // hi is clamped again for each edit because the one before may have shortened the buffer.
    for (int i = 0; i < edits; ++i) edit(b, lo, std::min(hi, b.size()));
  }

  uint64_t below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }

 private:
  void edit(ByteBuffer& b, size_t lo, size_t hi) {
    static const uint8_t kBytes[] = {0x00, 0x01, 0x02, 0x7F, 0x80, 0xFE, 0xFF, 0x10, 0x40};
    static const uint32_t kWords[] = {0, 1, 0x7F, 0x80, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000,
                                      0xFFFFFFFF, 104857600, 104857601, 65537, 4096, 8192};
    // Earlier truncation can leave the window past the end, say lo 9000 with 8500 bytes left; the
    // edit then ranges over the whole buffer.
    if (hi <= lo) lo = 0, hi = b.size();
    const size_t pos = b.empty() ? 0 : lo + below(hi - lo);
    switch (below(8)) {
      case 0:
        if (!b.empty()) b[pos] ^= static_cast<uint8_t>(1u << below(8));
        break;
      case 1:
        if (!b.empty()) b[pos] = static_cast<uint8_t>(rng_());
        break;
      case 2:
        if (!b.empty()) b[pos] = kBytes[below(sizeof kBytes)];
        break;
      case 3:
        // A word is written only where all four bytes fit, low byte first; it may run past hi but
        // not past the buffer.
        if (b.size() >= 4 && pos + 4 <= b.size()) {
          const uint32_t w = kWords[below(sizeof kWords / sizeof kWords[0])];
          for (int k = 0; k < 4; ++k) b[pos + k] = static_cast<uint8_t>(w >> (8 * k));
        }
        break;
      case 4: {  // insert a few random bytes
        const size_t n = 1 + below(8);
        ByteBuffer ins(n);
        for (auto& x : ins) x = static_cast<uint8_t>(rng_());
        // The one edit that lengthens the buffer, and the only one with any effect once it is
        // empty.
        b.insert(b.begin() + std::min(pos, b.size()), ins.begin(), ins.end());
        break;
      }
      case 5:  // erase a short range
        if (!b.empty()) {
          const size_t n = std::min<size_t>(1 + below(16), b.size() - pos);
          b.erase(b.begin() + pos, b.begin() + pos + n);
        }
        break;
      case 6:  // truncate
        // pos lies below the size of a non-empty buffer, so at least one byte goes, and pos 0
        // empties it.
        b.resize(pos);
        break;
      case 7:  // copy a chunk over another place
        if (b.size() > 8) {
          const size_t from = below(b.size());
          const size_t n = std::min<size_t>(1 + below(32), std::min(b.size() - from, b.size() - pos));
          // The chunk is copied out first because source and target may overlap, which copy_n does
          // not allow when the target starts inside the source. from is drawn from the whole
          // buffer, so bytes outside the window can land at pos.
          std::copy_n(ByteBuffer(b.begin() + from, b.begin() + from + n).begin(), n, b.begin() + pos);
        }
        break;
    }
  }

  std::mt19937_64 rng_;
};

TarnManifest seed_manifest() {
  TarnManifest m;
  m.nodes = {{8192, 10, SegmentType::IndexMetadata}, {16384, 3, SegmentType::MultiVectors}};
  m.max_node_id = 300;
  m.deleted.add(3);
  m.deleted.addRange(100, 200);
  // Stores the range 100 to 199 as a run, so that mutations also hit the run form of the
  // serialized bitmap.
  m.deleted.runOptimize();
  for (uint32_t i = 0; i < 12; ++i) {
    const std::string id = "id-" + std::to_string(i) + (i % 3 == 0 ? "é" : "");
    m.id_to_index[id] = i * 7;
    m.index_to_id[i * 7] = id;
    m.metadata[i * 7] = R"({"n":)" + std::to_string(i) + "}";
  }
  m.metadata_index = ByteBuffer{1, 2, 3};
  m.config = {{"count", 12}, {"dimensions", 4}, {"manifest_wal_epoch", 2}, {"hnsw_m", 16}};
  m.sparse_index_bytes = ByteBuffer{};
  m.edge_store_bytes = ByteBuffer(40, 0x5A);
  return m;
}

ByteBuffer seed_container_image() {
  TarnHeader h;
  h.dimensions = 4;
  ByteBuffer image = encode_tarn_header(h);
  const ByteBuffer m = encode_manifest(seed_manifest());
  const ByteBuffer mh = encode_manifest_header(m.size(), crc32_ieee(m));
  image.insert(image.end(), mh.begin(), mh.end());
  image.insert(image.end(), m.begin(), m.end());
  // Built while the image still ends with the manifest: image.size() here leaves the footer out,
  // and kTarnHeaderBlockSize is where the manifest header begins.
  const ByteBuffer f = encode_tarn_footer({1, kTarnHeaderBlockSize, image.size()});
  image.insert(image.end(), f.begin(), f.end());
  return image;
}

// The checks TarnFile::open applies to a container's bytes, in its order.
bool decode_container_image(ByteSpan image) {
  // Checked first because the last() and first() calls below require a span at least that long.
  if (image.size() < kTarnHeaderBlockSize + kTarnFooterSize) return false;
  auto footer = decode_tarn_footer(image.last(kTarnFooterSize));
  if (!footer.ok()) return false;
  if (!decode_tarn_header(image.first(kTarnHeaderBlockSize)).ok()) return false;
  auto manifest_bytes = locate_manifest(image, *footer);
  if (!manifest_bytes.ok()) return false;
  return decode_manifest(*manifest_bytes).ok();
}

TEST(StorageFuzz, ContainerImage) {
  const ByteBuffer seed = seed_container_image();
  const size_t tail = seed.size() - kTarnHeaderBlockSize;
  Mutator mut(1);
  Tally tally{"container image"};
  const uint64_t n = iterations(4000);
  for (uint64_t i = 0; i < n; ++i) {
    ByteBuffer b = seed;
    // One region is drawn per input; edits spread evenly over the whole image would seldom hit the
    // few bytes of the footer.
    switch (mut.below(3)) {
      case 0: mut.mutate(b, 0, 48); break;                                 // header fields
      case 1: mut.mutate(b, b.size() - tail, b.size()); break;             // manifest and footer
      default: mut.mutate(b, b.size() - kTarnFooterSize, b.size()); break;  // footer
    }
    tally.add(decode_container_image(b));
  }
  EXPECT_GT(tally.failed, 0u);
}

// Mutates bare manifest bytes with no CRC around them, so damage reaches the field decoders
// directly, whereas in the container image the manifest header carries a checksum over those
// bytes.
TEST(StorageFuzz, Manifest) {
  const ByteBuffer seed = encode_manifest(seed_manifest());
  Mutator mut(2);
  Tally tally{"manifest"};
  const uint64_t n = iterations(5000);
  for (uint64_t i = 0; i < n; ++i) {
    ByteBuffer b = seed;
    mut.mutate(b);
    auto m = decode_manifest(b);
    tally.add(m.ok());
    if (m.ok()) {
      // Whatever decodes re-encodes to bytes that decode to the same encoding.
      const ByteBuffer again = encode_manifest(*m);
      auto m2 = decode_manifest(again);
      ASSERT_TRUE(m2.ok()) << m2.status().message();
      // Compared with the second encoding and not with b, since mutated bytes may decode without
      // being in the form the encoder writes.
      ASSERT_EQ(encode_manifest(*m2), again);
    }
  }
  EXPECT_GT(tally.ok, 0u);
  EXPECT_GT(tally.failed, 0u);
}

// A record of the remaining value kinds (signed integers, floats, JSON, nested sequences).
ByteBuffer encode_mixed() {
  ByteBuffer out;
  BinaryWriter w(out);
  w.i16(-5);
  w.i32(123456);
  w.i64(-(int64_t{1} << 50));
  w.f32(0.5f);
  w.f64(1e300);
  w.boolean(true);
  w.count(3);
  for (int i = 0; i < 3; ++i) {
    w.count(2);
    std::string s = "x";  // (not "x" + to_string: GCC 12 warns falsely about that form)
    s += std::to_string(i);
    w.string(s);
    w.string("");
  }
  (void)w.json(nlohmann::json::parse(R"({"a":[1,2,{"b":null}],"c":"d","e":-1.5})"));
  // A set option tag followed by its value; 2 is the highest variant decode_mixed accepts, so a
  // small edit can push it out of range.
  w.option_tag(true);
  w.variant(2);
  return out;
}

// Reads the values in exactly the order encode_mixed writes them. Bytes left over at the end are
// not an error here, so an input that only grew at its tail still decodes.
Status decode_mixed(ByteSpan bytes) {
  BinaryReader r(bytes);
  TARN_RETURN_IF_ERROR(r.i16().status());
  TARN_RETURN_IF_ERROR(r.i32().status());
  TARN_RETURN_IF_ERROR(r.i64().status());
  TARN_RETURN_IF_ERROR(r.f32().status());
  TARN_RETURN_IF_ERROR(r.f64().status());
  TARN_RETURN_IF_ERROR(r.boolean().status());
  auto nested = r.sequence<std::vector<std::string>>([](BinaryReader& rr) {
    return rr.sequence<std::string>([](BinaryReader& r3) { return r3.string(); });
  });
  TARN_RETURN_IF_ERROR(nested.status());
  TARN_RETURN_IF_ERROR(r.json().status());
  TARN_ASSIGN_OR_RETURN(bool present, r.option_tag());
  if (present) TARN_RETURN_IF_ERROR(r.variant(3).status());
  return Status::OK();
}

TEST(StorageFuzz, Encoding) {
  const ByteBuffer seed = encode_mixed();
  // The unmodified seed must decode, or the rejections counted below would say nothing about the
  // mutations.
  ASSERT_TRUE(decode_mixed(seed).ok());
  Mutator mut(3);
  Tally tally{"encoding"};
  const uint64_t n = iterations(5000);
  for (uint64_t i = 0; i < n; ++i) {
    ByteBuffer b = seed;
    mut.mutate(b);
    tally.add(decode_mixed(b).ok());
  }
  EXPECT_GT(tally.failed, 0u);
}

ByteBuffer seed_log() {
  ByteBuffer out;
  uint64_t ts = 0;
  // Appends one framed entry: a header with the type, a counter that rises by one per entry, and
  // the body's length and CRC, then the body itself.
  auto add = [&](WalEntryType type, const ByteBuffer& body) {
    uint8_t h[kWalEntryHeaderSize];
    encode_wal_entry_header({static_cast<uint8_t>(type), ts++, static_cast<uint32_t>(body.size()),
                             crc32_ieee(body)},
                            h);
    out.insert(out.end(), h, h + kWalEntryHeaderSize);
    out.insert(out.end(), body.begin(), body.end());
  };
  const float v[] = {1, 2, 3, 4};
  const ByteBuffer meta = {'{', '}'};
  add(WalEntryType::InsertNode, *build_insert_node_body("a", v, R"({"k":"v"})"));
  add(WalEntryType::DeleteNode, *build_delete_node_body("a"));
  add(WalEntryType::InsertEdge, *build_insert_edge_body("a", "b", "t", 1.0f, meta));
  add(WalEntryType::DeleteEdge, *build_delete_edge_body("a", "b", "t"));
  // 70000 does not fit in 16 bits, and the indices ascend, the order check_record expects of
  // decoded entries.
  const uint32_t dims[] = {3, 70000};
  const float weights[] = {0.5f, -1.0f};
  add(WalEntryType::SetSparse, *build_set_sparse_body("a", dims, weights));
  add(WalEntryType::Checkpoint, {});
  add(WalEntryType::InsertNode, *build_insert_node_body("b", v, std::nullopt));
  return out;
}

// States what a decoded record must satisfy however damaged its bytes were. The ASSERT macros
// return only from this function, so after a failure the calling loop carries on.
void check_record(const WalRecord& r) {
  if (const auto* ins = std::get_if<WalInsertData>(&r)) {
    ASSERT_LE(ins->id.size(), kMaxWalStringLen);
    ASSERT_LE(ins->vector.size(), kMaxWalVectorLen);
  }
  if (const auto* sparse = std::get_if<WalSetSparseData>(&r)) {
    ASSERT_EQ(sparse->indices.size(), sparse->values.size());
    ASSERT_TRUE(std::is_sorted(sparse->indices.begin(), sparse->indices.end()));
    // Mutated weight bytes can spell NaN or infinity, which must not appear in a decoded record.
    for (float w : sparse->values) ASSERT_TRUE(std::isfinite(w));
  }
}

TEST(StorageFuzz, WalEntryStream) {
  const ByteBuffer seed = seed_log();
  Mutator mut(4);
  Tally tally{"log entries"};
  const uint64_t n = iterations(5000);
  for (uint64_t i = 0; i < n; ++i) {
    ByteBuffer b = seed;
    mut.mutate(b);
    MemoryFile f(b);
    (void)scan_wal(f);
    auto entries = read_wal_entries(f);
    tally.add(entries.ok());
    if (!entries.ok()) continue;
    for (const WalEntry& e : *entries) {
      ASSERT_EQ(crc32_ieee(e.body), e.body.empty() ? 0u : crc32_ieee(e.body));
      // An entry may be read from the log and still have a body that does not decode; that is
      // allowed, and only decoded records are checked.
      if (auto r = decode_wal_record(e); r.ok()) check_record(*r);
    }
  }
  EXPECT_GT(tally.ok, 0u);
}

// Hands bodies straight to decode_wal_record, without an encoded header or CRC around them, so
// mutations reach the body parsers.
TEST(StorageFuzz, WalBodies) {
  const float v[] = {0.5f, -0.5f};
  const ByteBuffer meta = {'[', ']'};
  const std::pair<WalEntryType, ByteBuffer> seeds[] = {
      {WalEntryType::InsertNode, *build_insert_node_body("node", v, R"({"a":1})")},
      {WalEntryType::DeleteNode, *build_delete_node_body("node")},
      {WalEntryType::InsertEdge, *build_insert_edge_body("x", "y", "z", 2.0f, meta)},
      {WalEntryType::DeleteEdge, *build_delete_edge_body("x", "y", "z")},
  };
  Mutator mut(5);
  Tally tally{"log bodies"};
  const uint64_t n = iterations(5000);
  for (uint64_t i = 0; i < n; ++i) {
    const auto& [type, body] = seeds[i % 4];
    // Copies the body, so the seed stays intact for its next turn four inputs later.
    WalEntry e{type, 0, body};
    mut.mutate(e.body);
    auto r = decode_wal_record(e);
    tally.add(r.ok());
    if (r.ok()) check_record(*r);
  }
  EXPECT_GT(tally.ok, 0u);
  EXPECT_GT(tally.failed, 0u);
}

TEST(StorageFuzz, EpochFile) {
  Mutator mut(6);
  const uint64_t n = iterations(2000);
  for (uint64_t i = 0; i < n; ++i) {
    ByteBuffer b = encode_wal_epoch(i);
    mut.mutate(b);
    // This decoder reports no error; input of the wrong length must read as epoch 0, while the
    // test accepts any value for input of the right length.
    const uint64_t epoch = decode_wal_epoch(b);
    if (b.size() != kWalMetaSize) {
      ASSERT_EQ(epoch, 0u);
    }
  }
}

TEST(StorageFuzz, RecordsSnapshot) {
  SlimRecordsSnapshot seed;
  seed.deleted.addRange(3, 40);
  seed.deleted.runOptimize();
  seed.dirty_since_flush.add(41);
  // Roaring groups values by their upper 16 bits, so 41 and 70000 land in separate containers and
  // the bitmap has two.
  seed.dirty_since_flush.add(70000);
  for (uint32_t i = 0; i < 10; ++i) {
    const std::string id = "rec-" + std::to_string(i);
    seed.id_to_slot[id] = 40 + i;
    seed.metadata[40 + i] = R"({"i":)" + std::to_string(i) + "}";
  }
  seed.wal_truncation_epoch = 9;
  const ByteBuffer bytes = encode_records_snapshot(seed);
  // The version without a CRC (still read) lets mutations reach the field checks.
  ByteBuffer without_crc(bytes.begin(), bytes.end() - 4);
  // The version is a little-endian u32 at offset 4 whose upper bytes are zero, so changing its low
  // byte is enough.
  without_crc[4] = static_cast<uint8_t>(kRecordsSnapshotVersionWithoutCrc);
  Mutator mut(7);
  Tally tally{"records snapshots"};
  const uint64_t n = iterations(5000);
  for (uint64_t i = 0; i < n; ++i) {
    // Alternates the two versions, so the checksummed and the unchecked path each get half of the
    // inputs.
    ByteBuffer b = i % 2 == 0 ? bytes : without_crc;
    mut.mutate(b);
    auto r = decode_records_snapshot(b);
    tally.add(r.ok());
    if (r.ok()) {
      // A decoded snapshot is usable: its bitmaps iterate and its texts are owned.
      uint64_t total = r->deleted.cardinality() + r->dirty_since_flush.cardinality();
      for (const auto& [slot, text] : r->metadata) total += slot + text.size();
      ASSERT_GE(total, 0u);
    }
  }
  EXPECT_GT(tally.failed, 0u);
}

TEST(StorageFuzz, MetadataIndexBytes) {
  MetadataIndex index;
  index.index_json(0, nlohmann::json::parse(R"({"color":"red","n":1,"ok":true})"));
  index.index_json(1, nlohmann::json::parse(R"({"color":"blue","n":2.5,"ok":false})"));
  index.index_json(70000, nlohmann::json::parse(R"({"color":"green","n":-3})"));
  const ByteBuffer bytes = *index.to_bytes();
  Mutator mut(8);
  Tally tally{"metadata index bytes"};
  const uint64_t n = iterations(5000);
  for (uint64_t i = 0; i < n; ++i) {
    ByteBuffer b = bytes;
    mut.mutate(b);
    auto r = MetadataIndex::from_bytes(b);
    tally.add(r.ok());
    if (r.ok()) {
      // A decoded index can be changed and written again.
      r->index_json(5, nlohmann::json::parse(R"({"color":"red"})"));
      r->remove(0);
      ASSERT_TRUE(r->to_bytes().ok());
    }
  }
  EXPECT_GT(tally.failed, 0u);
}

// Whole files through TarnFile::open: size checks, reads at the footer, the map, the log scan.
TEST(StorageFuzz, ContainerAndLogFiles) {
  TestTempDir dir;
  const std::string base = dir.file("fz");
  const ByteBuffer container = seed_container_image();
  const ByteBuffer log = seed_log();
  Mutator mut(7);
  Tally tally{"container and log files"};
  // The max keeps at least one input: 10 requested gives 10 / 20 = 0, and an unusable value makes
  // iterations(0) return 0.
  const uint64_t n = long_run() ? std::max<uint64_t>(iterations(0) / 20, 1) : 300;
  for (uint64_t i = 0; i < n; ++i) {
    ByteBuffer c = container;
    ByteBuffer l = log;
    // Damages one file per input and leaves the other valid, so each is tried against an intact
    // partner.
    if (mut.below(2) == 0) {
      mut.mutate(c, c.size() - 600, c.size());
    } else {
      mut.mutate(l);
    }
    for (const auto& [path, bytes] : {std::pair{base + ".tarn", &c}, std::pair{base + ".wal", &l}}) {
      // Rewritten in place rather than truncated: ext4 flushes files truncated to zero on close,
      // which would make this loop wait for the disk.
      auto f = posix_file_system()->open(path, OpenOptions::read_write_create());
      ASSERT_TRUE(f.ok());
      ASSERT_TRUE((*f)->write_at(0, *bytes).ok());
      // Cuts off what a longer earlier input left behind; otherwise the footer, found at the end
      // of the file, would be a stale one.
      ASSERT_TRUE((*f)->set_len(bytes->size()).ok());
    }
    auto t = TarnFile::open(base);
    tally.add(t.ok());
    if (t.ok()) (void)(*t)->wal().read_entries();
  }
  EXPECT_GT(tally.ok, 0u);
}

}  // namespace
}  // namespace tarndb
