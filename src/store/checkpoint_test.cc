// TarnFile's checkpoints against a real record table, and the store's flush and persist. They
// sit with the store because the storage layer sees the table only through CheckpointRecords.
#include <gtest/gtest.h>

#include <cstring>

#include "io/fault_injection.h"
#include "io/test_temp_dir.h"
#include "storage/container.h"
#include "storage/paths.h"
#include "storage/records_snapshot.h"
#include "store/record_store.h"
#include "store/vector_store.h"

namespace tarndb {
namespace {

std::unique_ptr<TarnFile> must(Result<std::unique_ptr<TarnFile>> r) {
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? std::move(r).value() : nullptr;
}

uint64_t file_size(const std::string& path) {
  auto f = posix_file_system()->open(path, OpenOptions::read_only());
  return f.ok() ? *(*f)->size() : 0;
}

// The D floats of `slot` in the ".vecs" file.
std::vector<float> vecs_slot(const std::string& path, uint32_t slot, uint32_t dims) {
  auto f = posix_file_system()->open(path, OpenOptions::read_only());
  EXPECT_TRUE(f.ok());
  std::vector<float> out(dims);
  std::span<uint8_t> dst(reinterpret_cast<uint8_t*>(out.data()), dims * 4);
  EXPECT_TRUE(read_exact_at(**f, uint64_t{slot} * dims * 4, dst).ok());
  return out;
}

const std::vector<float> kZero3 = {0, 0, 0};

class CheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = dir_.file("db");
    file_ = must(TarnFile::create(base_, 3));
    ASSERT_NE(file_, nullptr);
  }
  void put(const std::string& id, std::vector<float> v, nlohmann::json meta = nullptr) {
    ASSERT_TRUE(records_.set(id, v, meta.is_null() ? std::nullopt
                                                   : std::optional<nlohmann::json>(meta))
                    .ok());
    ASSERT_TRUE(file_->log_insert(id, v, meta).ok());
  }

  TestTempDir dir_;
  std::string base_;
  std::unique_ptr<TarnFile> file_;
  RecordStore records_{3};
};

TEST_F(CheckpointTest, FullThenIncrementalKeepTheVectorFileInStep) {
  put("a", {1, 2, 3}, {{"k", 1}});
  put("b", {4, 5, 6});
  put("c", {7, 8, 9});
  records_.remove("b");
  records_.take_dirty_slots();
  ASSERT_TRUE(file_->checkpoint_full(records_, {}).ok());
  EXPECT_EQ(file_->wal_len(), 0u);
  ASSERT_TRUE(file_->has_vec_file());
  EXPECT_EQ(file_size(file_->vec_path()), 3u * 12);
  EXPECT_FALSE(*posix_file_system()->exists(temporary_path(file_->vec_path())));
  EXPECT_EQ(vecs_slot(file_->vec_path(), 0, 3), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(vecs_slot(file_->vec_path(), 1, 3), kZero3);  // deleted
  EXPECT_EQ(file_->manifest().config.at(kConfigVecFile), 1u);

  // A new slot grows the file; a deletion zeroes its slot; untouched slots stay.
  put("d", {10, 11, 12});
  records_.remove("a");
  const Roaring dirty = records_.take_dirty_slots();
  ASSERT_TRUE(file_->checkpoint_incremental(records_, dirty, {}).ok());
  EXPECT_EQ(file_size(file_->vec_path()), 4u * 12);
  EXPECT_EQ(vecs_slot(file_->vec_path(), 0, 3), kZero3);
  EXPECT_EQ(vecs_slot(file_->vec_path(), 2, 3), (std::vector<float>{7, 8, 9}));
  EXPECT_EQ(vecs_slot(file_->vec_path(), 3, 3), (std::vector<float>{10, 11, 12}));

  // Reopened, the container holds the same ids and maps the vector file.
  file_.reset();
  std::unique_ptr<TarnFile> reopened = must(TarnFile::open(base_));
  ASSERT_NE(reopened, nullptr);
  EXPECT_TRUE(reopened->has_vec_file());
  EXPECT_EQ(reopened->manifest().id_to_index,
            (std::unordered_map<std::string, uint32_t>{{"c", 2}, {"d", 3}}));
  EXPECT_TRUE(reopened->manifest().deleted.contains(0));
}

// Full checkpoints alternate between the two vector files, and the container names the current
// one. A rewrite that fails before the container's rename leaves the old pair in use; a crash
// that leaves the other file behind (even with another slot numbering) does not confuse a
// reopen, which removes it.
TEST_F(CheckpointTest, FullCheckpointsAlternateVectorFiles) {
  put("a", {1, 2, 3});
  put("b", {4, 5, 6});
  ASSERT_TRUE(file_->checkpoint_full(records_, {}).ok());
  const std::string first = compute_vecs_path(base_);
  const std::string second = compute_alt_vecs_path(base_);
  EXPECT_EQ(file_->vec_path(), first);  // the first file keeps the plain name

  records_.remove("a");
  ASSERT_TRUE(file_->checkpoint_full(records_, {}).ok());
  EXPECT_EQ(file_->vec_path(), second);
  EXPECT_FALSE(*posix_file_system()->exists(first));
  EXPECT_EQ(file_->manifest().config.at(kConfigVecFileAlt), 1u);
  EXPECT_EQ(vecs_slot(second, 1, 3), (std::vector<float>{4, 5, 6}));

  // What an interrupted checkpoint leaves: the other file with different contents.
  {
    auto f = posix_file_system()->open(first, OpenOptions::create_truncate());
    ASSERT_TRUE(f.ok());
    const std::vector<uint8_t> junk(24, 0x7f);
    ASSERT_TRUE((*f)->write_at(0, junk).ok());
  }
  file_.reset();
  file_ = must(TarnFile::open(base_));
  ASSERT_NE(file_, nullptr);
  EXPECT_EQ(file_->vec_path(), second);
  EXPECT_FALSE(*posix_file_system()->exists(first));
  EXPECT_EQ(vecs_slot(second, 1, 3), (std::vector<float>{4, 5, 6}));

  // The next full checkpoint goes back to the plain name.
  ASSERT_TRUE(file_->checkpoint_full(records_, {}).ok());
  EXPECT_EQ(file_->vec_path(), first);
  EXPECT_FALSE(*posix_file_system()->exists(second));
  EXPECT_EQ(file_->manifest().config.at(kConfigVecFileAlt), 0u);
}

TEST(CheckpointFaults, FailedFullCheckpointKeepsTheCurrentVectorFile) {
  struct Case {
    const char* what;
    FaultOp op;
    const char* path_part;
  };
  const Case cases[] = {
      {"write new vectors", FaultOp::kMapSync, ".vecs"},
      {"sync new vectors", FaultOp::kSync, ".vecs"},
      {"rename container", FaultOp::kRename, ".tarn"},
  };
  for (const Case& c : cases) {
    TestTempDir dir;
    FaultInjectionFileSystem fs;
    const std::string base = dir.file("db");
    auto file = must(TarnFile::create(base, 3, &fs));
    RecordStore records(3);
    ASSERT_TRUE(records.set("a", std::vector<float>{1, 2, 3}, std::nullopt).ok());
    ASSERT_TRUE(records.set("b", std::vector<float>{4, 5, 6}, std::nullopt).ok());
    ASSERT_TRUE(file->checkpoint_full(records, {}).ok());
    const std::string current = file->vec_path();

    // A renumbering (as after a compaction) that fails to reach the disk.
    RecordStore renumbered(3);
    ASSERT_TRUE(renumbered.set("b", std::vector<float>{4, 5, 6}, std::nullopt).ok());
    fs.fail(c.op, 1, c.path_part);
    EXPECT_FALSE(file->checkpoint_full(renumbered, {}).ok()) << c.what;
    EXPECT_EQ(file->vec_path(), current) << c.what;
    EXPECT_FALSE(*posix_file_system()->exists(compute_alt_vecs_path(base))) << c.what;
    EXPECT_EQ(vecs_slot(current, 0, 3), (std::vector<float>{1, 2, 3})) << c.what;
    file.reset();
    auto reopened = must(TarnFile::open(base));
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(reopened->manifest().id_to_index.at("a"), 0u) << c.what;
    EXPECT_EQ(vecs_slot(reopened->vec_path(), 1, 3), (std::vector<float>{4, 5, 6})) << c.what;
  }
}

// An empty table's checkpoint cuts the vector file only once the new container, which names
// no slot, is in place: the old container names slots whose vectors are there, and open
// refuses a vector file shorter than those.
TEST(CheckpointFaults, FailedRewriteOfAnEmptyTableKeepsTheVectorFile) {
  TestTempDir dir;
  FaultInjectionFileSystem fs;
  const std::string base = dir.file("db");
  auto file = must(TarnFile::create(base, 3, &fs));
  RecordStore records(3);
  ASSERT_TRUE(records.set("a", std::vector<float>{1, 2, 3}, std::nullopt).ok());
  ASSERT_TRUE(records.set("b", std::vector<float>{4, 5, 6}, std::nullopt).ok());
  ASSERT_TRUE(file->checkpoint_full(records, {}).ok());
  const std::string vecs = file->vec_path();
  ASSERT_EQ(file_size(vecs), 24u);

  fs.fail(FaultOp::kRename, 1, ".tarn");
  EXPECT_FALSE(file->checkpoint_incremental(RecordStore(3), Roaring(), {}).ok());
  EXPECT_EQ(file_size(vecs), 24u);
  file.reset();
  auto store = VectorStore::open(base);
  ASSERT_TRUE(store.ok()) << store.status().message();
  EXPECT_EQ((*store)->get("b")->first, (std::vector<float>{4, 5, 6}));
}

TEST_F(CheckpointTest, IncrementalNeedsAnOpenVectorFile) {
  put("a", {1, 2, 3});
  const Status st = file_->checkpoint_incremental(records_, records_.dirty_slots(), {});
  EXPECT_EQ(st.message(), ".vecs file not open");
  EXPECT_EQ(st.kind(), IoKind::kNotFound);
  EXPECT_EQ(file_->wal_len(), 1u);  // nothing was emptied
}

TEST_F(CheckpointTest, EmptyTableDropsTheVectorFile) {
  RecordStore empty(3);
  // Without a mapped file the full checkpoint writes no vector data at all.
  ASSERT_TRUE(file_->checkpoint_full(empty, {}).ok());
  EXPECT_FALSE(*posix_file_system()->exists(file_->vec_path()));

  put("a", {1, 2, 3});
  ASSERT_TRUE(file_->checkpoint_full(records_, {}).ok());
  ASSERT_TRUE(file_->has_vec_file());
  ASSERT_TRUE(file_->checkpoint_incremental(empty, Roaring(), {}).ok());
  EXPECT_FALSE(file_->has_vec_file());
  EXPECT_EQ(file_size(file_->vec_path()), 0u);
  EXPECT_EQ(file_->manifest().config.count(kConfigVecFile), 0u);
}

TEST_F(CheckpointTest, VectorsOnlyWritesSnapshotAndEmptiesTheLog) {
  put("a", {1, 2, 3});
  records_.take_dirty_slots();
  ASSERT_TRUE(file_->checkpoint_full(records_, {}).ok());

  // An empty dirty set does nothing, not even to the log.
  put("b", {4, 5, 6}, {{"x", "y"}});
  ASSERT_TRUE(file_->checkpoint_vectors_only(records_, Roaring()).ok());
  EXPECT_EQ(file_->wal_len(), 1u);
  EXPECT_FALSE(*posix_file_system()->exists(file_->records_path()));

  const uint64_t epoch = file_->wal().truncation_epoch();
  ASSERT_TRUE(file_->checkpoint_vectors_only(records_, records_.take_dirty_slots()).ok());
  EXPECT_EQ(file_->wal_len(), 0u);
  EXPECT_EQ(vecs_slot(file_->vec_path(), 1, 3), (std::vector<float>{4, 5, 6}));
  records_.remove("a");
  ASSERT_TRUE(file_->checkpoint_vectors_only(records_, records_.take_dirty_slots()).ok());

  Result<SlimRecordsSnapshot> snap =
      read_records_snapshot(posix_file_system(), file_->records_path());
  ASSERT_TRUE(snap.ok()) << snap.status().message();
  EXPECT_EQ(snap->id_to_slot, (std::unordered_map<std::string, uint32_t>{{"b", 1}}));
  EXPECT_TRUE(snap->deleted.contains(0));
  EXPECT_EQ(snap->metadata.at(1), R"({"x":"y"})");
  EXPECT_EQ(snap->wal_truncation_epoch, epoch + 1);  // the epoch before the second truncation
  Roaring both;
  both.add(0);
  both.add(1);
  EXPECT_EQ(snap->dirty_since_flush, both);
  EXPECT_EQ(file_->accumulated_dirty(), both);
  // The container on disk still names "a" at slot 0, so its vector stays until a rewrite.
  EXPECT_EQ(vecs_slot(file_->vec_path(), 0, 3), (std::vector<float>{1, 2, 3}));

  // A container rewrite forgets the accumulated slots and zeroes the deleted ones it writes.
  ASSERT_TRUE(file_->checkpoint_incremental(records_, both, {}).ok());
  EXPECT_TRUE(file_->accumulated_dirty().isEmpty());
  EXPECT_EQ(vecs_slot(file_->vec_path(), 0, 3), kZero3);
}

TEST(StorePersistTest, PersistFlushAndReopenTheContainer) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  VectorStore::Settings settings;
  settings.m = 12;
  settings.metric = Metric::Cosine;
  VectorStore store(settings);
  ASSERT_TRUE(store.set("a", {1, 0}, {{"k", 1}}).ok());
  ASSERT_TRUE(store.persist(base).ok());
  EXPECT_EQ(store.persist(base).message(), "Store already has persistence enabled");
  // Nothing but the empty container until the first flush.
  EXPECT_FALSE(*posix_file_system()->exists(compute_vecs_path(base)));

  ASSERT_TRUE(store.set("b", {0, 1}, nlohmann::json::object()).ok());
  ASSERT_TRUE(store.delete_batch(std::vector<std::string>{"a"}).ok());
  ASSERT_TRUE(store.flush().ok());
  EXPECT_TRUE(*posix_file_system()->exists(segments_dir_for(base) + "/manifest.json"));
  ASSERT_TRUE(store.set("c", {1, 1}, nlohmann::json::object()).ok());
  ASSERT_TRUE(store.flush().ok());  // incremental this time
  EXPECT_TRUE(store.records().dirty_slots().isEmpty());

  // A second store at the same path is refused while this one holds the lock.
  VectorStore other(settings);
  EXPECT_FALSE(other.persist(base).ok());
}

TEST(StorePersistTest, ReopenedContainerHoldsTheFlushedState) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  {
    VectorStore::Settings settings;
    settings.m = 12;
    settings.metric = Metric::Cosine;
    VectorStore store(settings);
    ASSERT_TRUE(store.persist(base).ok());
    ASSERT_TRUE(store.set("a", {1, 0}, {{"k", 1}}).ok());
    ASSERT_TRUE(store.set("b", {0, 1}, nlohmann::json::object()).ok());
    ASSERT_TRUE(store.delete_batch(std::vector<std::string>{"a"}).ok());
    ASSERT_TRUE(store.flush().ok());
  }
  std::unique_ptr<TarnFile> file = must(TarnFile::open(base));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->dimensions(), 2u);
  EXPECT_EQ(file->metric(), Metric::Cosine);
  EXPECT_EQ(file->header().hnsw_m, 12u);
  EXPECT_EQ(file->wal_len(), 0u);
  // Half of the table was tombstones, so the flush compacted it first: "b" moved to slot 0.
  EXPECT_EQ(file->manifest().id_to_index,
            (std::unordered_map<std::string, uint32_t>{{"b", 0}}));
  EXPECT_TRUE(file->manifest().config.contains(kConfigSegmentsGeneration));
  EXPECT_TRUE(file->has_vec_file());
  EXPECT_EQ(vecs_slot(file->vec_path(), 0, 2), (std::vector<float>{0, 1}));
}

// After a compaction the vector file is never updated in place: both the flush and the log
// checkpoint take the full path, which switches to the other vector file together with the
// container.
TEST(StorePersistTest, CompactionIsWrittenByAFullCheckpoint) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  VectorStore store(VectorStore::Settings{});
  ASSERT_TRUE(store.persist(base).ok());
  for (int i = 0; i < 8; ++i) {
    std::string id = "r";
    id += std::to_string(i);
    ASSERT_TRUE(store.set(id, {float(i), 1}, nullptr).ok());
  }
  ASSERT_TRUE(store.flush().ok());
  EXPECT_TRUE(*posix_file_system()->exists(compute_vecs_path(base)));

  ASSERT_TRUE(store.delete_batch(std::vector<std::string>{"r0", "r1"}).ok());
  ASSERT_EQ(*store.compact(), 2u);
  ASSERT_TRUE(store.flush().ok());
  EXPECT_FALSE(*posix_file_system()->exists(compute_vecs_path(base)));
  EXPECT_TRUE(*posix_file_system()->exists(compute_alt_vecs_path(base)));
  EXPECT_EQ(vecs_slot(compute_alt_vecs_path(base), 0, 2), (std::vector<float>{2, 1}));

  // With nothing renumbered since, the next flush is incremental again (same file).
  ASSERT_TRUE(store.set("r9", {9, 1}, nullptr).ok());
  ASSERT_TRUE(store.flush().ok());
  EXPECT_TRUE(*posix_file_system()->exists(compute_alt_vecs_path(base)));
  EXPECT_EQ(vecs_slot(compute_alt_vecs_path(base), 6, 2), (std::vector<float>{9, 1}));
}

}  // namespace
}  // namespace tarndb
