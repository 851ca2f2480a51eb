// The side-index seam: a fake index registered on stores records every call it receives and
// keeps slot -> id, which must match the record table after writes, replacements, deletes,
// merges, compactions, flushes and reopens with a replayed log.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "io/test_temp_dir.h"
#include "store/side_indexes.h"
#include "store/store_test_util.h"
#include "store/vector_store.h"

namespace tarndb {
namespace {

using nlohmann::json;
using SlotIds = std::map<uint32_t, std::string>;

// What the fakes of one test share with it: the calls, and the entries after the last change.
// Shared because the stores (and so the fakes) are made and dropped inside the test.
struct FakeLog {
  std::mutex mu;
  std::vector<std::string> calls;  // guarded by mu
  SlotIds entries;                 // guarded by mu
  bool fail_prepare = false;
  bool needs_checkpoint = false;

  std::vector<std::string> take_calls() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
  SlotIds current() {
    std::lock_guard lock(mu);
    return entries;
  }
};

std::string encode_entries(const SlotIds& entries) {
  std::string text;
  for (const auto& [slot, id] : entries) text += std::to_string(slot) + ":" + id + ";";
  return text;
}

SlotIds decode_entries(const std::string& text) {
  SlotIds out;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ';')) {
    const size_t colon = item.find(':');
    out[static_cast<uint32_t>(std::stoul(item.substr(0, colon)))] = item.substr(colon + 1);
  }
  return out;
}

// A side index keyed by slot that keeps each record's id, as a sparse index keeps its vector:
// a write moves the entry of the previous slot, compaction renumbers, the bytes round-trip.
class FakeIndex final : public SideIndex {
 public:
  explicit FakeIndex(std::shared_ptr<FakeLog> log) : log_(std::move(log)) {}

  std::string_view name() const override { return "fake index"; }

  void follow_write(const SlotWrite& w, const RecordSource& records) override {
    note("write " + describe(w));
    apply(w, records);
  }
  void forget(uint32_t slot, std::string_view id) override { drop("forget ", slot, id); }
  Result<std::unique_ptr<Prepared>> prepare_compaction(const SlotRemap& remap,
                                                       const RecordSource&) const override {
    const std::map<uint32_t, uint32_t> sorted(remap.begin(), remap.end());
    std::string text = "prepare";
    for (const auto& [from, to] : sorted) {
      text += ' ';
      text += std::to_string(from);
      text += '>';
      text += std::to_string(to);
    }
    note(text);
    if (log_->fail_prepare) return Status::Error("fake prepare failed");
    auto state = std::make_unique<State>();
    for (const auto& [slot, id] : entries_) {
      if (auto it = remap.find(slot); it != remap.end()) state->entries[it->second] = id;
    }
    return std::unique_ptr<Prepared>(std::move(state));
  }
  void commit_compaction(std::unique_ptr<Prepared> prepared) override {
    note("commit");
    entries_ = std::move(dynamic_cast<State&>(*prepared).entries);
    publish();
  }
  Status load(std::optional<ByteBuffer> bytes) override {
    note(bytes ? "load " + std::string(bytes->begin(), bytes->end()) : "load none");
    if (bytes) entries_ = decode_entries(std::string(bytes->begin(), bytes->end()));
    publish();
    return Status::OK();
  }
  void follow_replayed_write(const SlotWrite& w, const RecordSource& records) override {
    note("replayed write " + describe(w));
    apply(w, records);
  }
  void follow_replayed_delete(uint32_t slot, std::string_view id) override {
    drop("replayed delete ", slot, id);
  }
  Status finish_recovery(const RecordSource&, bool bytes_current) override {
    note(bytes_current ? "finish current" : "finish changed");
    return Status::OK();
  }
  Result<std::optional<ByteBuffer>> encode() const override {
    note("encode");
    const std::string text = encode_entries(entries_);
    return std::optional<ByteBuffer>(ByteBuffer(text.begin(), text.end()));
  }
  bool needs_container_checkpoint() const override { return log_->needs_checkpoint; }
  size_t memory_bytes() const override { return entries_.size() * 100; }

 private:
  struct State final : Prepared {
    SlotIds entries;
  };

  static std::string describe(const SlotWrite& w) {
    std::string text = std::to_string(w.slot);
    if (w.previous) {
      text += '<';
      text += std::to_string(*w.previous);
    }
    return text;
  }
  void apply(const SlotWrite& w, const RecordSource& records) {
    if (w.previous && *w.previous != w.slot) entries_.erase(*w.previous);
    records.read(w.slot, [&](const RecordView* r) {
      ASSERT_NE(r, nullptr);
      entries_[w.slot] = std::string(r->id);
    });
    publish();
  }
  void drop(std::string call, uint32_t slot, std::string_view id) {
    call += std::to_string(slot);
    call += ' ';
    call += id;
    note(std::move(call));
    entries_.erase(slot);
    publish();
  }
  void note(std::string call) const {
    std::lock_guard lock(log_->mu);
    log_->calls.push_back(std::move(call));
  }
  void publish() {
    std::lock_guard lock(log_->mu);
    log_->entries = entries_;
  }

  std::shared_ptr<FakeLog> log_;
  SlotIds entries_;
};

// Registers the fake for the test's stores; its bytes go in the graph-index blob field, which no
// built-in index uses (flushes pass no graph blob).
struct FakeRegistration {
  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
  ScopedSideIndexKind kind{SideIndexKind{"fake index",
                                         [log = log] { return std::make_unique<FakeIndex>(log); },
                                         &CheckpointOptions::hnsw_bytes,
                                         &TarnSnapshot::hnsw_bytes}};
};

SlotIds live_records(const VectorStore& store) {
  SlotIds out;
  store.records().for_each_live([&](uint32_t slot, const Record& r) { out[slot] = r.id; });
  return out;
}

std::vector<float> vec(float x) { return {x, 1.0f}; }

// Appended rather than concatenated: GCC 12 reports a false -Wrestrict for "r" + to_string.
std::string rid(int i) {
  std::string id = "r";
  id += std::to_string(i);
  return id;
}

std::unique_ptr<VectorStore> open_ok(const std::string& base) {
  VectorStoreOptions o;
  o.dimensions = 2;
  auto r = VectorStore::open_with_options(base, o);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? std::move(r).value() : nullptr;
}

// Ids of the live records whose "tag" is `tag`, through the metadata index (count) and a
// filtered search (ids).
std::vector<std::string> tagged(const VectorStore& store, const std::string& tag) {
  const MetadataFilter filter = MetadataFilter::Eq("tag", tag);
  auto hits = store.knn_search_with_filter(vec(0), 100, filter);
  EXPECT_TRUE(hits.ok());
  std::vector<std::string> ids = testing::ids_of(*hits);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(store.count_by_filter(filter), ids.size());
  return ids;
}

TEST(SideIndexesTest, WritesReplacementsDeletesAndMergesReachEveryIndex) {
  FakeRegistration fake;
  auto store = testing::make_store(2);
  ASSERT_TRUE(store->set("a", vec(0), {{"tag", "x"}}).ok());                       // slot 0
  ASSERT_TRUE(store->set("b", vec(1), {{"tag", "y"}}).ok());                       // slot 1
  ASSERT_TRUE(store->set("a", vec(2), {{"tag", "y"}}).ok());                       // 0 -> 2
  ASSERT_TRUE(store->update("b", std::nullopt, json{{"tag", "x"}}).ok());          // 1 in place
  ASSERT_TRUE(store->update("b", vec(3), std::nullopt).ok());                      // 1 -> 3
  std::vector<BatchItem> batch;
  batch.push_back({"c", vec(4), {{"tag", "x"}}});
  batch.push_back({"a", vec(5), {{"tag", "x"}}});
  ASSERT_TRUE(store->set_batch(std::move(batch)).ok());  // a: 2 -> 4 first, then c: 5
  ASSERT_TRUE(store->delete_batch(std::vector<std::string>{"c", "nope", "c"}).ok());
  EXPECT_EQ(fake.log->take_calls(),
            (std::vector<std::string>{"write 0", "write 1", "write 2<0", "write 1<1", "write 3<1",
                                      "write 4<2", "write 5", "forget 5 c"}));

  auto other = testing::make_store(2);
  ASSERT_TRUE(other->set("a", vec(6), {{"tag", "x"}}).ok());
  ASSERT_TRUE(other->set("d", vec(7), {{"tag", "y"}}).ok());
  fake.log->take_calls();  // the other store's own fake
  ASSERT_TRUE(store->merge_from_with_prefix(*other, std::nullopt).ok());  // a exists: d -> 6
  EXPECT_EQ(fake.log->take_calls(), std::vector<std::string>{"write 6"});
  EXPECT_EQ(fake.log->current(), live_records(*store));
  EXPECT_EQ(tagged(*store, "x"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(tagged(*store, "y"), (std::vector<std::string>{"d"}));
}

TEST(SideIndexesTest, CompactionPreparesTheMapThenCommitsIt) {
  FakeRegistration fake;
  auto store = testing::make_store(2);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(store->set(rid(i), vec(i), {{"tag", i % 2 ? "odd" : "even"}}).ok());
  }
  ASSERT_TRUE(store->delete_batch(std::vector<std::string>{"r0", "r3"}).ok());
  ASSERT_TRUE(store->set("r1", vec(9), {{"tag", "odd"}}).ok());  // 1 -> 6
  fake.log->take_calls();

  auto removed = store->compact();
  ASSERT_TRUE(removed.ok()) << removed.status().message();
  EXPECT_EQ(*removed, 3u);
  EXPECT_EQ(fake.log->take_calls(),
            (std::vector<std::string>{"prepare 2>0 4>1 5>2 6>3", "commit"}));
  EXPECT_EQ(fake.log->current(), (SlotIds{{0, "r2"}, {1, "r4"}, {2, "r5"}, {3, "r1"}}));
  EXPECT_EQ(fake.log->current(), live_records(*store));
  EXPECT_EQ(tagged(*store, "odd"), (std::vector<std::string>{"r1", "r5"}));
  EXPECT_EQ(tagged(*store, "even"), (std::vector<std::string>{"r2", "r4"}));
}

// The metadata index prepares first (it is registered first) and the fake then fails: neither
// index, nor the table, nor the engine may change.
TEST(SideIndexesTest, FailedPrepareLeavesEverythingAsItWas) {
  FakeRegistration fake;
  auto store = testing::make_store(2);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(store->set(rid(i), vec(i), {{"tag", i < 3 ? "low" : "high"}}).ok());
  }
  ASSERT_TRUE(store->delete_batch(std::vector<std::string>{"r0", "r1", "r3"}).ok());
  const SlotIds before = live_records(*store);
  fake.log->fail_prepare = true;
  fake.log->take_calls();

  auto compacted = store->compact();
  ASSERT_FALSE(compacted.ok());
  EXPECT_EQ(compacted.status().message(), "fake prepare failed");
  EXPECT_EQ(fake.log->take_calls(), (std::vector<std::string>{"prepare 2>0 4>1 5>2"}));
  EXPECT_EQ(store->records().deleted_count(), 3u);
  EXPECT_EQ(live_records(*store), before);
  EXPECT_EQ(fake.log->current(), before);
  // Under the renumbering, slots 0 and 1 would hold r4 and r5, which the filter must not find.
  EXPECT_EQ(tagged(*store, "low"), (std::vector<std::string>{"r2"}));
  EXPECT_EQ(tagged(*store, "high"), (std::vector<std::string>{"r4", "r5"}));
  // A flush that must compact first fails the same way and writes nothing.
  EXPECT_FALSE(store->flush().ok());

  fake.log->fail_prepare = false;
  ASSERT_TRUE(store->compact().ok());
  EXPECT_EQ(fake.log->current(), (SlotIds{{0, "r2"}, {1, "r4"}, {2, "r5"}}));
  EXPECT_EQ(tagged(*store, "high"), (std::vector<std::string>{"r4", "r5"}));
}

// A flush saves the fake's bytes in its container field; the reopen loads them, replays the
// logged writes after them through the fake, and the fake ends where the table does.
TEST(SideIndexesTest, FlushAndReopenReplayTheLogThroughTheIndexes) {
  FakeRegistration fake;
  TestTempDir dir;
  const std::string base = dir.file("db");
  {
    auto store = open_ok(base);
    ASSERT_NE(store, nullptr);
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(store->set(id, vec(1), {{"tag", id}}).ok());
    ASSERT_TRUE(store->flush().ok());
    ASSERT_TRUE(store->set("a", vec(2), {{"tag", "a2"}}).ok());  // 0 -> 3, logged
    ASSERT_TRUE(store->delete_batch(std::vector<std::string>{"b"}).ok());
    fake.log->take_calls();
  }
  {
    auto store = open_ok(base);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(fake.log->take_calls(),
              (std::vector<std::string>{"load 0:a;1:b;2:c;", "replayed write 3<0",
                                        "replayed delete 1 b", "finish changed"}));
    EXPECT_EQ(fake.log->current(), live_records(*store));
    EXPECT_EQ(tagged(*store, "a2"), std::vector<std::string>{"a"});
    EXPECT_TRUE(tagged(*store, "b").empty());
    // The flush compacts (2 of 4 slots are tombstones) and saves the new numbering.
    ASSERT_TRUE(store->flush().ok());
    EXPECT_EQ(fake.log->take_calls(),
              (std::vector<std::string>{"prepare 2>0 3>1", "commit", "encode"}));
  }
  auto store = open_ok(base);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(fake.log->take_calls(), (std::vector<std::string>{"load 0:c;1:a;", "finish current"}));
  EXPECT_EQ(fake.log->current(), (SlotIds{{0, "c"}, {1, "a"}}));
  EXPECT_EQ(fake.log->current(), live_records(*store));
  EXPECT_EQ(tagged(*store, "c"), std::vector<std::string>{"c"});
}

// A backend with a vector file, recording which checkpoint the log threshold chose.
class VecFileBackend final : public testing::RecordingBackend {
 public:
  bool has_vec_file() const override { return true; }
  Status checkpoint_vectors_only(const CheckpointRecords&, const Roaring&) override {
    calls.push_back("vectors-only");
    return checkpoint();
  }
  Status checkpoint_incremental(const CheckpointRecords&, const Roaring&,
                                const CheckpointOptions& options) override {
    calls.push_back(std::string("container") + (options.hnsw_bytes ? " with fake" : ""));
    return checkpoint();
  }
};

TEST(SideIndexesTest, AnIndexTheLogCannotRebuildTurnsTheCheckpointIntoAFullOne) {
  for (const bool needs : {false, true}) {
    SCOPED_TRACE(needs);
    FakeRegistration fake;
    fake.log->needs_checkpoint = needs;
    auto shared = std::make_shared<SharedStorage>();
    auto backend = std::make_unique<VecFileBackend>();
    VecFileBackend* raw = backend.get();
    shared->backend = std::move(backend);
    VectorStore::Settings settings;
    settings.dimensions = 2;
    settings.storage = shared;
    VectorStore store(settings);
    raw->entries = kWalCheckpointThreshold - 1;
    ASSERT_TRUE(store.set("a", vec(1), json::object()).ok());
    const std::string chosen = needs ? "container with fake" : "vectors-only";
    EXPECT_NE(std::find(raw->calls.begin(), raw->calls.end(), chosen), raw->calls.end());
    EXPECT_EQ(raw->entries, 0u);
  }
}

// Writers on disjoint ids and filtered readers run together; the indexes end in step with the
// table.
TEST(SideIndexesTest, ConcurrentWritersKeepEveryIndexInStep) {
  FakeRegistration fake;
  auto store = testing::make_store(2);
  constexpr int kWriters = 4;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string id = "w";
        id += std::to_string(t) + "-" + std::to_string(i % 20);
        const json meta = {{"tag", i % 3 == 0 ? "three" : "other"}};
        if (i % 7 == 6) {
          ASSERT_TRUE(store->delete_batch(std::vector<std::string>{id}).ok());
        } else if (i % 5 == 4) {
          ASSERT_TRUE(store->update(id, std::nullopt, meta).ok() || !store->contains(id));
        } else {
          ASSERT_TRUE(store->set(id, vec(static_cast<float>(i)), meta).ok());
        }
      }
    });
  }
  std::atomic<bool> done{false};
  std::thread reader([&] {
    const MetadataFilter filter = MetadataFilter::Eq("tag", "three");
    while (!done.load()) {
      ASSERT_TRUE(store->knn_search_with_filter(vec(0), 5, filter).ok());
      (void)store->count_by_filter(filter);
    }
  });
  for (std::thread& t : threads) t.join();
  done.store(true);
  reader.join();

  EXPECT_EQ(fake.log->current(), live_records(*store));
  size_t three = 0;
  store->records().for_each_live([&](uint32_t, const Record& r) {
    if (r.metadata && (*r.metadata)["tag"] == "three") ++three;
  });
  EXPECT_EQ(store->count_by_filter(MetadataFilter::Eq("tag", "three")), three);
  ASSERT_TRUE(store->compact().ok());
  EXPECT_EQ(fake.log->current(), live_records(*store));
}

TEST(SideIndexesTest, MemoryIsReportedPerIndex) {
  FakeRegistration fake;
  SideIndexes indexes;
  const size_t empty = indexes.memory_bytes();
  RecordStore records(2);
  ASSERT_TRUE(records.set("a", vec(1), json{{"tag", "x"}, {"n", 3}}).ok());
  indexes.writer().follow_write(SlotWrite{0, std::nullopt}, records);
  // The fake reports 100 bytes per entry; the metadata index grows with its first field.
  EXPECT_GT(indexes.memory_bytes(), empty + 100);
}

}  // namespace
}  // namespace tarndb
