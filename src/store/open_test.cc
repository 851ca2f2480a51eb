// Opening persistent stores: round trips through the container, the log, the records snapshot
// and the vector file; engine reuse, catch-up and rebuild; damaged logs; the container lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "io/os_error.h"
#include "io/test_files.h"
#include "io/test_temp_dir.h"
#include "storage/container.h"
#include "storage/paths.h"
#include "storage/records_snapshot.h"
#include "storage/wal_entry.h"
#include "store/store_test_util.h"
#include "store/vector_store.h"

namespace tarndb {
namespace {

using nlohmann::json;
using testing::ids_of;
using testing::random_rows;

std::unique_ptr<VectorStore> open_ok(const std::string& base, const VectorStoreOptions& o) {
  auto r = VectorStore::open_with_options(base, o);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? std::move(r).value() : nullptr;
}

std::unique_ptr<VectorStore> open_ok(const std::string& base) {
  auto r = VectorStore::open(base);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? std::move(r).value() : nullptr;
}

VectorStoreOptions dims(size_t d, Metric metric = Metric::L2) {
  VectorStoreOptions o;
  o.dimensions = d;
  o.metric = metric;
  return o;
}

// Appended rather than concatenated: GCC 12 reports a false -Wrestrict for "v" + to_string.
std::string id_with(std::string prefix, size_t i) {
  prefix += std::to_string(i);
  return prefix;
}
std::string id_of(size_t i) { return id_with("v", i); }

// Top-10 ids of each query, searched at a beam wide enough to be exact on these sizes.
std::vector<std::vector<std::string>> answers(const VectorStore& store,
                                              const std::vector<std::vector<float>>& queries) {
  std::vector<std::vector<std::string>> out;
  for (const auto& q : queries) {
    auto hits = store.search_with_options(q, 10, SearchOptions().with_ef(400));
    EXPECT_TRUE(hits.ok()) << hits.status().message();
    out.push_back(hits.ok() ? ids_of(*hits) : std::vector<std::string>());
  }
  return out;
}

// Searching for each of vectors[from, to) finds its own record ("v{i}") at distance 0.
void expect_exact_matches(const VectorStore& store, const std::vector<std::vector<float>>& vectors,
                          size_t from, size_t to = SIZE_MAX) {
  for (size_t i = from; i < std::min(to, vectors.size()); ++i) {
    auto hits = store.search_with_options(vectors[i], 1, SearchOptions().with_ef(100));
    ASSERT_TRUE(hits.ok());
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].id, id_of(i));
    EXPECT_EQ((*hits)[0].distance, 0.0f);
  }
}

// Every live record with its vector and metadata, for comparing stores.
std::map<std::string, std::pair<std::vector<float>, json>> contents(const VectorStore& store) {
  std::map<std::string, std::pair<std::vector<float>, json>> out;
  for (StoreItem& item : store.items()) {
    out[item.id] = {std::move(item.vector), std::move(item.metadata)};
  }
  return out;
}

TEST(OpenTest, NewPathCreatesAnEmptyDatabase) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  {
    auto store = open_ok(base);
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(store->is_persistent());
    EXPECT_TRUE(store->info().is_persistent);
    EXPECT_EQ(store->dimensions(), 0u);
    EXPECT_TRUE(std::filesystem::exists(base + ".tarn"));
    EXPECT_TRUE(std::filesystem::exists(compute_wal_path(base)));
  }
  auto store = VectorStore::open_with_dimensions(base, 5);
  ASSERT_TRUE(store.ok());
  EXPECT_EQ((*store)->dimensions(), 5u);
}

// Writes, flushes, reopens: the records, the search answers and the saved segments come back.
TEST(OpenTest, FlushedStoreReopensWithItsSegments) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  const auto vectors = random_rows(60, 8, 1);
  const auto queries = random_rows(5, 8, 2);
  std::map<std::string, std::pair<std::vector<float>, json>> before;
  std::vector<std::vector<std::string>> answers_before;
  {
    auto store = open_ok(base, dims(8));
    for (size_t i = 0; i < vectors.size(); ++i) {
      ASSERT_TRUE(store->set(id_of(i), vectors[i], {{"i", i}}).ok());
    }
    ASSERT_TRUE(store->flush().ok());
    before = contents(*store);
    answers_before = answers(*store, queries);
  }
  auto store = open_ok(base);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(contents(*store), before);
  EXPECT_EQ(answers(*store, queries), answers_before);
  // The saved segments were loaded, not rebuilt: a rebuild leaves everything in the mutable
  // segment.
  const StoreInfo info = store->info();
  EXPECT_GE(info.frozen_segment_count, 1u);
  EXPECT_EQ(info.mutable_segment_vectors, 0u);
}

// Writes never flushed come back from the log; a later flush of the reopened store must write
// the replayed vectors too (they are in memory only until then).
TEST(OpenTest, UnflushedWritesComeBackFromTheLogAndSurviveTheNextFlush) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  const auto vectors = random_rows(30, 4, 3);
  std::map<std::string, std::pair<std::vector<float>, json>> before;
  {
    auto store = open_ok(base, dims(4));
    for (size_t i = 0; i < 10; ++i) ASSERT_TRUE(store->set(id_of(i), vectors[i], {}).ok());
    ASSERT_TRUE(store->flush().ok());  // the vector file exists from here on
    for (size_t i = 10; i < 30; ++i) {
      ASSERT_TRUE(store->set(id_of(i), vectors[i], {{"late", true}}).ok());
    }
    ASSERT_TRUE(store->set("v2", vectors[29], {{"replaced", 1}}).ok());
    ASSERT_TRUE(store->delete_batch(std::vector<std::string>{"v5", "v12"}).ok());
    before = contents(*store);
  }
  {
    auto store = open_ok(base);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(contents(*store), before);
    ASSERT_TRUE(store->flush().ok());
  }
  auto store = open_ok(base);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(contents(*store), before);
}

TEST(OpenTest, BatchWritesReachDiskAtFlush) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  const auto vectors = random_rows(300, 8, 4);
  const auto queries = random_rows(4, 8, 5);
  std::vector<std::vector<std::string>> answers_before;
  {
    auto store = open_ok(base, dims(8, Metric::Cosine));
    std::vector<BatchItem> items;
    for (size_t i = 0; i < vectors.size(); ++i) {
      items.push_back({id_of(i), vectors[i], {{"i", i}}});
    }
    ASSERT_TRUE(store->set_batch(std::move(items)).ok());
    ASSERT_TRUE(store->flush().ok());
    answers_before = answers(*store, queries);
  }
  auto store = open_ok(base);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->len(), 300u);
  EXPECT_EQ(store->metric(), Metric::Cosine);
  EXPECT_EQ(store->get("v17")->second, json({{"i", 17}}));
  EXPECT_EQ(answers(*store, queries), answers_before);
}

// The segments saved at the last flush are reused as they are, caught up with writes made
// since, or rebuilt when they are gone.
TEST(OpenTest, EngineIsReusedCaughtUpOrRebuilt) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  const auto vectors = random_rows(45, 6, 6);
  const auto queries = random_rows(4, 6, 7);
  {
    auto store = open_ok(base, dims(6));
    for (size_t i = 0; i < 40; ++i) ASSERT_TRUE(store->set(id_of(i), vectors[i], {}).ok());
    ASSERT_TRUE(store->flush().ok());
  }
  std::vector<std::vector<std::string>> expected;
  {
    auto store = open_ok(base);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->info().mutable_segment_vectors, 0u);  // reused
    for (size_t i = 40; i < 45; ++i) ASSERT_TRUE(store->set(id_of(i), vectors[i], {}).ok());
    expected = answers(*store, queries);
  }
  {
    auto store = open_ok(base);
    ASSERT_NE(store, nullptr);
    const StoreInfo info = store->info();
    EXPECT_GE(info.frozen_segment_count, 1u);  // caught up: the five logged writes only
    EXPECT_EQ(info.mutable_segment_vectors, 5u);
    EXPECT_EQ(store->len(), 45u);
    EXPECT_EQ(answers(*store, queries), expected);
  }
  std::filesystem::remove_all(segments_dir_for(base));
  auto store = open_ok(base);
  ASSERT_NE(store, nullptr);
  const StoreInfo info = store->info();
  EXPECT_EQ(info.frozen_segment_count, 0u);  // rebuilt from every live record
  EXPECT_EQ(info.mutable_segment_vectors, 45u);
  EXPECT_EQ(answers(*store, queries), expected);
}

// Crosses the real log threshold so that a writer runs a vectors-only checkpoint, then writes a
// few more records into the fresh log. All but the last entry before the threshold are appended
// to the log directly (one sync instead of ten thousand) and replayed by the open that precedes
// the crossing write.
TEST(OpenTest, VectorsOnlyCheckpointReopensFromRecordsAndVectorFiles) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  const size_t n = kWalCheckpointThreshold;
  {
    auto store = open_ok(base, dims(2));
    ASSERT_TRUE(store->set("seed", {9, 9}, {}).ok());
    ASSERT_TRUE(store->flush().ok());  // the vector file exists from here on
  }
  {
    auto file = TarnFile::open(base);
    ASSERT_TRUE(file.ok());
    for (size_t i = 0; i + 1 < n; ++i) {
      const json m = {{"i", i}};
      ASSERT_TRUE((*file)->log_insert(id_of(i), std::vector<float>{float(i), 1}, &m).ok());
    }
    ASSERT_TRUE((*file)->sync().ok());
  }
  {
    auto store = open_ok(base);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->info().wal_entries, n - 1);
    ASSERT_TRUE(store->set(id_of(n - 1), {float(n - 1), 1}, {{"i", n - 1}}).ok());
    EXPECT_EQ(store->info().wal_entries, 0u);  // the checkpoint emptied the log
    ASSERT_TRUE(std::filesystem::exists(compute_records_path(base)));
    for (size_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(store->set(id_with("late", i), {-1, float(i)}, {}).ok());
    }
  }
  {
    auto store = open_ok(base);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->len(), n + 4);
    EXPECT_EQ(store->get("v1234")->first, (std::vector<float>{1234, 1}));
    EXPECT_EQ(store->get("v1234")->second, json({{"i", 1234}}));
    EXPECT_EQ(store->get("late2")->first, (std::vector<float>{-1, 2}));
    const std::vector<float> query{500, 1};
    auto hits = store->search_with_options(query, 1, SearchOptions());
    ASSERT_TRUE(hits.ok());
    EXPECT_EQ(ids_of(*hits), std::vector<std::string>{"v500"});
    // Caught up from the checkpointed and the logged slots, which the graph then holds.
    EXPECT_EQ(store->published_view()->len(), n + 4);
  }
  // Without the records snapshot, the container and the log are all there is: the writes only
  // the snapshot named are gone, and their vectors do not come back as nameless records.
  std::filesystem::remove(compute_records_path(base));
  auto store = open_ok(base);
  ASSERT_NE(store, nullptr);
  std::vector<std::string> ids = store->ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"late0", "late1", "late2", "seed"}));
}

// A slot whose vector is in the vector file but which no id names becomes "__slot_<n>".
TEST(OpenTest, VectorWithoutIdBecomesSlotRecord) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  {
    auto store = open_ok(base, dims(2));
    ASSERT_TRUE(store->set("a", {1, 2}, {}).ok());
    ASSERT_TRUE(store->set("b", {3, 4}, {{"m", 1}}).ok());
    ASSERT_TRUE(store->flush().ok());
  }
  {
    // A records snapshot covering the log that names only "a".
    auto file = TarnFile::open(base);
    ASSERT_TRUE(file.ok());
    SlimRecordsSnapshot slim;
    slim.id_to_slot = {{"a", 0}};
    slim.metadata = {{1, "{\"m\":1}"}};
    slim.wal_truncation_epoch = (*file)->wal().truncation_epoch();
    ASSERT_TRUE(write_records_snapshot(posix_file_system(), compute_records_path(base), slim).ok());
  }
  auto store = open_ok(base);
  ASSERT_NE(store, nullptr);
  auto slot = store->get("__slot_1");
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(slot->first, (std::vector<float>{3, 4}));
  EXPECT_EQ(slot->second, json({{"m", 1}}));
  EXPECT_FALSE(store->contains("b"));
}

// A checkpoint interrupted after writing new slots into the vector file and before the
// container names them: the log still holds those writes, so the reopen replays them and the
// nameless vectors do not come back as "__slot_<n>" duplicates.
TEST(OpenTest, InterruptedCheckpointLeavesNoNamelessDuplicates) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  {
    auto store = open_ok(base, dims(2));
    ASSERT_TRUE(store->set("a", {1, 2}, {}).ok());
    ASSERT_TRUE(store->set("b", {3, 4}, {}).ok());
    ASSERT_TRUE(store->flush().ok());
    ASSERT_TRUE(store->set("c", {5, 6}, {}).ok());  // logged only
  }
  {
    // What the checkpoint wrote before it stopped: slot 2's vector.
    auto vecs = posix_file_system()->open(compute_vecs_path(base), OpenOptions::read_write());
    ASSERT_TRUE(vecs.ok());
    const float c[] = {5, 6};
    ASSERT_TRUE((*vecs)->write_at(16, ByteSpan(reinterpret_cast<const uint8_t*>(c), 8)).ok());
  }
  const auto expect_abc = [&](VectorStore& store) {
    std::vector<std::string> ids = store.ids();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(store.get("c")->first, (std::vector<float>{5, 6}));
  };
  {
    auto store = open_ok(base);
    ASSERT_NE(store, nullptr);
    expect_abc(*store);
    // The flush empties the log; the abandoned slot must not come back as a record of its own
    // at the next open, with nothing left in the log to explain it.
    ASSERT_TRUE(store->flush().ok());
  }
  auto store = open_ok(base);
  ASSERT_NE(store, nullptr);
  expect_abc(*store);
}

// A flush empties the log and then advances its epoch file. After a crash between the two
// steps the file still names the epoch the container covers; writes acknowledged after the
// next open must survive the open after that.
TEST(OpenTest, WritesAfterAnInterruptedLogTruncationSurvive) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  const std::string meta = compute_wal_meta_path(compute_wal_path(base));
  ByteBuffer epoch_before;
  {
    auto store = open_ok(base, dims(2));
    ASSERT_TRUE(store->set("a", {1, 2}, {}).ok());
    ASSERT_TRUE(store->set("b", {3, 4}, {}).ok());
    epoch_before = read_file(meta);
    ASSERT_TRUE(store->flush().ok());
  }
  write_file(meta, epoch_before);  // the advance of the epoch did not reach the disk
  {
    auto store = open_ok(base);
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(store->set("c", {5, 6}, {}).ok());
    const std::string gone[] = {"a"};
    ASSERT_TRUE(store->delete_batch(gone).ok());
  }
  auto store = open_ok(base);
  ASSERT_NE(store, nullptr);
  std::vector<std::string> ids = store->ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c"}));
}

// A graph rebuilt at open shares its segments directory with files of an older graph. Its
// own segments must get their own files: a save that took an older file for one of them
// would pair the next open's records with another graph's vectors.
TEST(OpenTest, RebuiltGraphNeverAdoptsAnOlderSegmentFile) {
  TestTempDir dir;
  const std::string other = dir.file("other");
  const std::string base = dir.file("db");
  const auto theirs = random_rows(30, 4, 5);
  const auto ours = random_rows(30, 4, 6);
  for (const auto& [path, vectors] : {std::pair{other, theirs}, std::pair{base, ours}}) {
    auto store = open_ok(path, dims(4));
    ASSERT_NE(store, nullptr);
    for (size_t i = 0; i < vectors.size(); ++i) ASSERT_TRUE(store->set(id_of(i), vectors[i], {}).ok());
    ASSERT_TRUE(store->flush().ok());
  }
  // Our directory now holds the other graph's file under our segment's name, and a manifest
  // that no longer loads, as after a crash in the middle of a save.
  const std::string segs = segments_dir_for(base);
  for (const auto& entry : std::filesystem::directory_iterator(segments_dir_for(other))) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("segment_", 0) == 0) {
      std::filesystem::copy_file(entry.path(), segs + "/" + name,
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }
  write_file(segs + "/manifest.json", ByteBuffer{'{'});
  {
    auto store = open_ok(base);  // rebuilt from the records
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(store->set("extra", ours[0], {}).ok());
    ASSERT_TRUE(store->flush().ok());
  }
  auto store = open_ok(base);
  ASSERT_NE(store, nullptr);
  expect_exact_matches(*store, ours, 1);
}

// The same through compaction, without any damage: a graph rebuilt at open (most records were
// only in the log), then replaced by the compaction's graph, which numbers its slots anew.
TEST(OpenTest, CompactionAfterARebuildAtOpenSavesItsOwnGraph) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  const auto vectors = random_rows(65, 4, 7);
  {
    auto store = open_ok(base, dims(4));
    ASSERT_NE(store, nullptr);
    for (size_t i = 0; i < 30; ++i) ASSERT_TRUE(store->set(id_of(i), vectors[i], {}).ok());
    ASSERT_TRUE(store->flush().ok());
    for (size_t i = 30; i < 65; ++i) ASSERT_TRUE(store->set(id_of(i), vectors[i], {}).ok());
  }
  {
    auto store = open_ok(base);
    ASSERT_NE(store, nullptr);
    const std::vector<std::string> gone = {id_of(0), id_of(1), id_of(2), id_of(3), id_of(4)};
    ASSERT_TRUE(store->delete_batch(gone).ok());
    ASSERT_TRUE(store->compact().ok());
    ASSERT_TRUE(store->flush().ok());
  }
  auto store = open_ok(base);
  ASSERT_NE(store, nullptr);
  expect_exact_matches(*store, vectors, 5);
}

// And with a graph created afresh by the first write after every record was deleted and
// compacted away.
TEST(OpenTest, GraphCreatedAfterCompactingEverythingAwaySavesItsOwnSegments) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  const auto old_vectors = random_rows(10, 4, 10);
  const auto vectors = random_rows(10, 4, 11);
  {
    auto store = open_ok(base, dims(4));
    ASSERT_NE(store, nullptr);
    std::vector<std::string> all;
    for (size_t i = 0; i < 10; ++i) {
      ASSERT_TRUE(store->set(id_with("old", i), old_vectors[i], {}).ok());
      all.push_back(id_with("old", i));
    }
    ASSERT_TRUE(store->flush().ok());
    ASSERT_TRUE(store->delete_batch(all).ok());
    ASSERT_EQ(*store->compact(), 10u);
    ASSERT_TRUE(store->flush().ok());
    for (size_t i = 0; i < 10; ++i) ASSERT_TRUE(store->set(id_of(i), vectors[i], {}).ok());
    ASSERT_TRUE(store->flush().ok());
  }
  auto store = open_ok(base);
  ASSERT_NE(store, nullptr);
  expect_exact_matches(*store, vectors, 0);
}

// A compaction renumbers the slots; when the log checkpoint then rewrites the container before
// any flush saved the new graph, the saved graph (old numbering) must not be taken for it.
TEST(OpenTest, LogCheckpointAfterCompactionDisownsTheSavedGraph) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  const auto vectors = random_rows(30, 4, 9);
  {
    auto store = open_ok(base, dims(4));
    ASSERT_NE(store, nullptr);
    for (size_t i = 0; i < 30; ++i) ASSERT_TRUE(store->set(id_of(i), vectors[i], {}).ok());
    ASSERT_TRUE(store->flush().ok());
  }
  {
    // Ten deletes, then filler up to one entry below the log checkpoint.
    auto file = TarnFile::open(base);
    ASSERT_TRUE(file.ok());
    for (size_t i = 0; i + 1 < kWalCheckpointThreshold; ++i) {
      ASSERT_TRUE((*file)->log_delete(i < 10 ? id_of(i) : "absent").ok());
    }
    ASSERT_TRUE((*file)->sync().ok());
  }
  {
    auto store = open_ok(base);
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(store->len(), 20u);
    ASSERT_EQ(*store->compact(), 10u);
    ASSERT_TRUE(store->set("last", vectors[0], {}).ok());  // runs the log checkpoint
    EXPECT_EQ(store->info().wal_entries, 0u);
  }  // no flush: the graph of the new numbering was never saved
  auto store = open_ok(base);
  ASSERT_NE(store, nullptr);
  expect_exact_matches(*store, vectors, 10, 30);
}

// The settings of a new database are durable from its creation, not from its first flush.
TEST(OpenTest, SettingsSurviveACrashBeforeTheFirstFlush) {
  struct Case {
    Metric metric;
    bool quantization;
    size_t m, ef_construction, ef_search;
  };
  // SQ8 goes with L2 only.
  for (const Case& c : {Case{Metric::Cosine, false, 12, 60, 70},
                        Case{Metric::L2, true, 10, 40, 90},
                        Case{Metric::InnerProduct, false, 24, 200, 30}}) {
    SCOPED_TRACE(static_cast<int>(c.metric));
    TestTempDir dir;
    const std::string base = dir.file("db");
    VectorStoreOptions o = dims(6, c.metric);
    o.m = c.m;
    o.ef_construction = c.ef_construction;
    o.ef_search = c.ef_search;
    o.quantization = c.quantization;
    const auto vectors = random_rows(5, 6, 8);
    {
      auto store = open_ok(base, o);
      ASSERT_NE(store, nullptr);
      for (size_t i = 0; i < vectors.size(); ++i) {
        auto slot = store->set(id_of(i), vectors[i], {});
        ASSERT_TRUE(slot.ok()) << slot.status().message();
      }
    }
    auto store = open_ok(base);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->metric(), c.metric);
    EXPECT_EQ(store->hnsw_m(), c.m);
    EXPECT_EQ(store->hnsw_ef_construction(), c.ef_construction);
    EXPECT_EQ(store->ef_search(), c.ef_search);
    EXPECT_EQ(store->is_quantized(), c.quantization);
    EXPECT_EQ(store->dimensions(), 6u);
    EXPECT_EQ(store->len(), 5u);
  }
}

TEST(OpenTest, ReopenKeepsStoredGraphParametersButTakesSearchSettings) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  VectorStoreOptions o = dims(3);
  o.m = 8;
  o.ef_search = 50;
  { ASSERT_NE(open_ok(base, o), nullptr); }
  o.m = 32;
  o.ef_search = 77;
  o.metric = Metric::InnerProduct;
  auto store = open_ok(base, o);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->hnsw_m(), 8u);
  EXPECT_EQ(store->metric(), Metric::L2);
  EXPECT_EQ(store->ef_search(), 77u);
}

// A database with three logged records, each entry's offset in the log.
struct LoggedDb {
  std::string base;
  std::vector<uint64_t> offsets;
  uint64_t size = 0;
};

LoggedDb make_logged_db(const TestTempDir& dir) {
  LoggedDb db{dir.file("db"), {}, 0};
  {
    auto store = open_ok(db.base, dims(2));
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(store->set(id_of(i), {float(i), 1}, {}).ok());
    }
  }
  std::ifstream in(compute_wal_path(db.base), std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  db.size = bytes.size();
  for (uint64_t at = 0; at + kWalEntryHeaderSize <= bytes.size();) {
    db.offsets.push_back(at);
    const WalEntryHeader h =
        decode_wal_entry_header(reinterpret_cast<const uint8_t*>(bytes.data() + at));
    at += kWalEntryHeaderSize + h.data_len;
  }
  EXPECT_EQ(db.offsets.size(), 3u);
  return db;
}

TEST(OpenTest, DamagedLogEntries) {
  {
    // A complete header whose body was cut short, as a power loss in the middle of an append
    // leaves it: that write was never acknowledged. The open drops it and says so; the next
    // write goes where it began.
    TestTempDir dir;
    const LoggedDb db = make_logged_db(dir);
    const std::string wal = compute_wal_path(db.base);
    std::filesystem::resize_file(wal, db.size - 3);
    {
      ::testing::internal::CaptureStderr();
      auto store = VectorStore::open(db.base);
      const std::string said = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(store.ok()) << store.status().message();
      EXPECT_EQ((*store)->ids(), (std::vector<std::string>{"v0", "v1"}));
      EXPECT_EQ(said, "tarndb: ignored an incomplete final entry of the write-ahead log " + wal +
                          " (" + std::to_string(db.size - 3 - db.offsets[2]) + " bytes from byte " +
                          std::to_string(db.offsets[2]) +
                          "), a write cut short before it was acknowledged\n");
      ASSERT_TRUE((*store)->set("v9", {9, 1}, {}).ok());
    }
    ::testing::internal::CaptureStderr();
    auto store = open_ok(db.base);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->ids(), (std::vector<std::string>{"v0", "v1", "v9"}));
  }
  {
    // The same overrun with intact entries after it is a damaged length, not a torn tail:
    // dropping it would drop them too.
    TestTempDir dir;
    const LoggedDb db = make_logged_db(dir);
    const std::string wal = compute_wal_path(db.base);
    std::fstream f(wal, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(db.offsets[1] + 14));  // third byte of data_len
    f.put('\x01');
    f.close();
    auto store = VectorStore::open(db.base);
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.status().message(),
              "Damaged write-ahead log " + wal + ": the entry at byte " +
                  std::to_string(db.offsets[1]) +
                  " runs past the end of the file, yet intact entries follow it");
  }
  {
    // A header cut short is what a crash mid-append leaves: dropped.
    TestTempDir dir;
    const LoggedDb db = make_logged_db(dir);
    const char partial[] = {'\x01', 0, 0, 0, 'a', 'b'};
    std::ofstream(compute_wal_path(db.base), std::ios::binary | std::ios::app)
        .write(partial, sizeof partial);
    auto store = open_ok(db.base);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->len(), 3u);
  }
  {
    // A flipped byte in the second entry's body fails its CRC: that entry alone is dropped.
    TestTempDir dir;
    const LoggedDb db = make_logged_db(dir);
    std::fstream f(compute_wal_path(db.base), std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(db.offsets[1] + kWalEntryHeaderSize + 1));
    f.put('\x7f');
    f.close();
    auto store = open_ok(db.base);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->ids(), (std::vector<std::string>{"v0", "v2"}));
  }
}

// Metadata text that does not parse costs the record its metadata, not the record.
TEST(OpenTest, LoggedInsertWithUnparsableMetadataKeepsTheRecord) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  {
    auto file = TarnFile::create(base, 2);
    ASSERT_TRUE(file.ok());
    const std::vector<float> v{1, 2};
    auto body = build_insert_node_body("a", v, std::string_view("{oops"));
    ASSERT_TRUE(body.ok());
    ASSERT_TRUE((*file)->wal().append(WalEntryType::InsertNode, *body, crc32_ieee(*body)).ok());
    ASSERT_TRUE((*file)->sync().ok());
  }
  auto store = open_ok(base);
  ASSERT_NE(store, nullptr);
  auto a = store->get("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->first, (std::vector<float>{1, 2}));
  EXPECT_EQ(a->second, json::object());
}

TEST(OpenTest, SecondOpenFailsUntilTheFirstStoreIsDropped) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  auto first = open_ok(base, dims(2));
  ASSERT_TRUE(first->set("a", {1, 1}, {}).ok());
  auto second = VectorStore::open(base);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().message(), "Database is locked by another process");
  first.reset();
  auto third = open_ok(base);
  ASSERT_NE(third, nullptr);
  EXPECT_TRUE(third->contains("a"));
}

// Filters answer the same after a reopen, whether the metadata index was decoded (flushed
// state) or has to reflect records the log changed since.
TEST(OpenTest, MetadataFiltersAnswerTheSameAfterReopen) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  const auto vectors = random_rows(40, 4, 9);
  const MetadataFilter red = MetadataFilter::Eq("color", "red");
  const MetadataFilter big = MetadataFilter::Gte("n", 30);
  auto check = [&](const VectorStore& store, size_t reds, size_t bigs) {
    EXPECT_EQ(store.count_by_filter(red), reds);
    EXPECT_EQ(store.count_by_filter(big), bigs);
    auto hits = store.knn_search_with_filter(vectors[0], 50, red);
    ASSERT_TRUE(hits.ok());
    EXPECT_EQ(hits->size(), reds);
    for (const SearchResult& r : *hits) EXPECT_EQ(r.metadata["color"], "red");
  };
  {
    auto store = open_ok(base, dims(4));
    for (size_t i = 0; i < vectors.size(); ++i) {
      const json m = {{"color", i % 4 == 0 ? "red" : "blue"}, {"n", i}};
      ASSERT_TRUE(store->set(id_of(i), vectors[i], m).ok());
    }
    ASSERT_TRUE(store->flush().ok());
    check(*store, 10, 10);
  }
  {
    auto store = open_ok(base);
    ASSERT_NE(store, nullptr);
    check(*store, 10, 10);
    // Logged changes: one record turns red, one red record is deleted, one new red record.
    ASSERT_TRUE(store->set("v1", vectors[1], {{"color", "red"}, {"n", 1}}).ok());
    ASSERT_TRUE(store->delete_batch(std::vector<std::string>{"v0"}).ok());
    ASSERT_TRUE(store->set("x", vectors[2], {{"color", "red"}, {"n", 99}}).ok());
    check(*store, 11, 11);
  }
  auto store = open_ok(base);
  ASSERT_NE(store, nullptr);
  check(*store, 11, 11);
}

// A text index directory that holds no readable index fails the open instead of being
// replaced by an empty index; an empty directory is an index not yet written.
TEST(OpenTest, UnreadableTextIndexFailsTheOpen) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  { ASSERT_NE(open_ok(base, dims(2)), nullptr); }
  const std::filesystem::path text_dir = std::filesystem::path(base) / "text_index";
  std::filesystem::create_directories(text_dir);
  {
    auto store = open_ok(base);
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(store->has_text_search());
  }
  for (const auto& entry : std::filesystem::directory_iterator(text_dir)) {
    std::filesystem::remove(entry.path());
  }
  std::ofstream(text_dir / "segment-junk") << "not an index";
  EXPECT_FALSE(VectorStore::open(base).ok());
}

// A vector file shorter than the slots the container names (cut short, or gone) fails the open
// with a message naming it, before anything is read from it or written anywhere: opening it
// as it was gave those records empty vectors, and the next flush wrote them back as zeros.
TEST(OpenTest, ShortOrMissingVectorFileFailsTheOpen) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  const auto vectors = random_rows(40, 4, 12);
  {
    auto store = open_ok(base, dims(4));
    ASSERT_NE(store, nullptr);
    for (size_t i = 0; i < vectors.size(); ++i) {
      ASSERT_TRUE(store->set(id_of(i), vectors[i], {}).ok());
    }
    ASSERT_TRUE(store->flush().ok());
  }
  const std::string vecs = compute_vecs_path(base);
  ASSERT_EQ(std::filesystem::file_size(vecs), 40u * 4 * 4);
  const ByteBuffer container = read_file(compute_tarn_path(base));
  const ByteBuffer whole = read_file(vecs);
  for (const uint64_t size : {uint64_t{320}, uint64_t{639}, uint64_t{0}}) {
    SCOPED_TRACE(size);
    std::filesystem::resize_file(vecs, size);
    auto store = VectorStore::open(base);
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.status().message(),
              "Vector file " + vecs + " is " + std::to_string(size) +
                  " bytes long, but the database's records need 640 bytes: it was cut short "
                  "or damaged");
    EXPECT_EQ(std::filesystem::file_size(vecs), size);
    EXPECT_EQ(read_file(compute_tarn_path(base)), container);
  }
  std::filesystem::remove(vecs);
  auto store = VectorStore::open(base);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.status().message(),
            "Vector file " + vecs + " is missing, but the database's records need it");
  EXPECT_FALSE(std::filesystem::exists(vecs));

  // Put back whole, it opens with every vector.
  write_file(vecs, whole);
  auto reopened = open_ok(base);
  ASSERT_NE(reopened, nullptr);
  expect_exact_matches(*reopened, vectors, 0);
}

// Copies `base`'s container, log and epoch file into `dir` under "db" (a way back to the state
// before a checkpoint).
std::string copy_db_files(const std::string& base, const TestTempDir& dir) {
  const std::string to = dir.file("db");
  for (const std::string& from : {compute_tarn_path(base), compute_wal_path(base),
                                  compute_wal_meta_path(compute_wal_path(base)),
                                  compute_vecs_path(base), compute_records_path(base)}) {
    if (!std::filesystem::exists(from)) continue;
    std::filesystem::copy_file(from, to + from.substr(base.size()),
                               std::filesystem::copy_options::overwrite_existing);
  }
  return to;
}

// A database stopped in the middle of a vectors-only checkpoint: "a" = {1, 2} {"m": 1} and
// "b" = {3, 4} flushed (slots 0 and 1), "c" = {5, 6} {"m": 3} written since and only in the
// log, and c's vector already in slot 2 of the vector file, which the checkpoint writes before
// its records snapshot (left to the caller).
std::string db_in_vectors_only_checkpoint(const TestTempDir& dir) {
  const std::string base = dir.file("db");
  {
    auto store = open_ok(base, dims(2));
    EXPECT_NE(store, nullptr);
    EXPECT_TRUE(store->set("a", {1, 2}, {{"m", 1}}).ok());
    EXPECT_TRUE(store->set("b", {3, 4}, {}).ok());
    EXPECT_TRUE(store->flush().ok());
    EXPECT_TRUE(store->set("c", {5, 6}, {{"m", 3}}).ok());
  }
  ByteBuffer vecs = read_file(compute_vecs_path(base));
  EXPECT_EQ(vecs.size(), 16u);
  const float c[] = {5, 6};
  vecs.resize(24);
  std::memcpy(vecs.data() + 16, c, 8);
  write_file(compute_vecs_path(base), vecs);
  return base;
}

// The log's current epoch, as a checkpoint writing a records snapshot now would record it.
uint64_t current_log_epoch(const std::string& base) {
  auto file = TarnFile::open(base);
  EXPECT_TRUE(file.ok()) << file.status().message();
  return file.ok() ? (*file)->wal().truncation_epoch() : 0;
}

// A records snapshot that no longer checks out fails the open with a message naming it when it
// may hold writes that are nowhere else (a vectors-only checkpoint emptied the log after
// writing it). When the log was not emptied since the container was written, the container
// and the log hold every write it held: the open goes on without it and says so.
TEST(OpenTest, DamagedRecordsSnapshotFailsTheOpenUnlessTheLogStillHoldsIt) {
  TestTempDir dir;
  const std::string base = db_in_vectors_only_checkpoint(dir);
  const std::string records = compute_records_path(base);
  const auto flip_last_record_byte = [&](const std::string& path) {
    ByteBuffer bytes = read_file(path);
    ASSERT_GT(bytes.size(), 8u);
    bytes[bytes.size() - 5] ^= 0x01;  // the top byte of the log epoch
    write_file(path, bytes);
  };
  // The checkpoint's snapshot of every record, at the log's epoch; it stopped there.
  SlimRecordsSnapshot slim;
  slim.id_to_slot = {{"a", 0}, {"b", 1}, {"c", 2}};
  slim.metadata = {{0, "{\"m\":1}"}, {2, "{\"m\":3}"}};
  slim.dirty_since_flush.add(2);
  slim.wal_truncation_epoch = current_log_epoch(base);
  ASSERT_TRUE(write_records_snapshot(posix_file_system(), records, slim).ok());
  TestTempDir later_dir;
  {
    // The same snapshot, then the log emptied: only the snapshot names "c" from here on.
    const std::string later = copy_db_files(base, later_dir);
    auto file = TarnFile::open(later);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE((*file)->wal().truncate().ok());
  }
  const std::string later = later_dir.file("db");
  const auto expect_abc = [](VectorStore& store) {
    EXPECT_EQ(store.len(), 3u);
    EXPECT_EQ(store.get("a")->second, json({{"m", 1}}));
    EXPECT_EQ(store.get("c")->first, (std::vector<float>{5, 6}));
    EXPECT_EQ(store.get("c")->second, json({{"m", 3}}));
  };
  for (const std::string& path : {base, later}) {
    auto store = open_ok(path);  // intact: used
    ASSERT_NE(store, nullptr);
    expect_abc(*store);
  }

  flip_last_record_byte(compute_records_path(later));
  auto failed = VectorStore::open(later);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().message(),
            "Damaged records snapshot " + compute_records_path(later) +
                ": checksum mismatch; the write-ahead log was emptied since the container was "
                "written, so writes it holds may be nowhere else");
  EXPECT_EQ(failed.status().kind(), IoKind::kInvalidData);

  flip_last_record_byte(records);
  ::testing::internal::CaptureStderr();
  auto store = open_ok(base);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tarndb: ignored the damaged records snapshot " + records +
                " (checksum mismatch): the container and the write-ahead log hold every write "
                "it held\n");
  ASSERT_NE(store, nullptr);
  expect_abc(*store);
}

// A vectors-only checkpoint that stopped after its records snapshot and before emptying the
// log leaves a log whose entries the snapshot contains. Writes acknowledged after the next
// open go into that log too, and must not be taken for contained ones at the open after.
TEST(OpenTest, WritesAfterASnapshotThatCoversTheLogSurvive) {
  TestTempDir dir;
  const std::string base = db_in_vectors_only_checkpoint(dir);
  SlimRecordsSnapshot slim;
  slim.id_to_slot = {{"a", 0}, {"b", 1}, {"c", 2}};
  slim.dirty_since_flush.add(2);
  slim.wal_truncation_epoch = current_log_epoch(base);
  ASSERT_TRUE(write_records_snapshot(posix_file_system(), compute_records_path(base), slim).ok());
  {
    auto store = open_ok(base);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->len(), 3u);
    ASSERT_TRUE(store->set("d", {7, 8}, {}).ok());
    ASSERT_TRUE(store->delete_batch(std::vector<std::string>{"a"}).ok());
  }
  auto store = open_ok(base);
  ASSERT_NE(store, nullptr);
  std::vector<std::string> ids = store->ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "d"}));
}

// Snapshots written by earlier builds carry no checksum; they are still read.
TEST(OpenTest, RecordsSnapshotWithoutChecksumIsStillRead) {
  TestTempDir dir;
  const std::string base = db_in_vectors_only_checkpoint(dir);
  SlimRecordsSnapshot slim;  // names "a" and "c" only, and covers the log
  slim.id_to_slot = {{"a", 0}, {"c", 2}};
  slim.deleted.add(1);
  slim.wal_truncation_epoch = current_log_epoch(base);
  ByteBuffer bytes = encode_records_snapshot(slim);
  bytes.resize(bytes.size() - 4);  // no CRC, and version 2
  bytes[4] = static_cast<uint8_t>(kRecordsSnapshotVersionWithoutCrc);
  write_file(compute_records_path(base), bytes);
  auto store = open_ok(base);
  ASSERT_NE(store, nullptr);
  std::vector<std::string> ids = store->ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(store->get("c")->first, (std::vector<float>{5, 6}));
}

}  // namespace
}  // namespace tarndb
