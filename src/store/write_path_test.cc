/*
 * Drives the store's write path from outside and checks what each write leaves behind: the
 * returned status, slots in the record table, metadata counts, segment counts and search results.
 * Plain stores cover the in-memory steps, a backend that records its calls shows what is logged
 * and in which order, and two tests use a real log on disk. Several tests write through records()
 * directly, which bypasses the engine and the side indexes, to imitate a store restored without
 * its graph or a record without metadata. The last two tests run searches while one or more
 * threads write.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <thread>

#include "common/json_util.h"
#include "io/fault_injection.h"
#include "io/test_temp_dir.h"
#include "store/database_open.h"
#include "store/store_test_util.h"
#include "store/vector_store.h"

namespace tarndb {
namespace {

using nlohmann::json;
using testing::make_backed_store;
using testing::ids_of;
using testing::make_store;
using testing::random_rows;

// Metadata equality in the model's sense (nlohmann's == would equate 1 and 1.0).
#define EXPECT_JSON_EQ(a, b) EXPECT_TRUE(json_equal((a), (b))) << (a).dump() << " vs " << (b).dump()

MetadataFilter color_is(const char* c) { return MetadataFilter::Eq("color", c); }

// Builds ids such as "v7". SearchesRunWhileWriting relies on the leading 'v' to recognise ids it
// wrote.
std::string vid(size_t i) {
  std::string id = "v";
  id += std::to_string(i);
  return id;
}

// A dimension of 0 means not fixed yet, so validation accepts a non-empty finite vector of any
// length that fits 32 bits. The first set then fixes the dimension at 3, creates the engine
// because none exists, and takes slot 0.
TEST(WritePathTest, FirstSetFixesDimensionAndCreatesEngine) {
  auto store = make_store(0);
  EXPECT_FALSE(store->has_engine());
  Result<uint32_t> slot = store->set("a", {1, 2, 3}, json::object());
  ASSERT_TRUE(slot.ok()) << slot.status().message();
  EXPECT_EQ(*slot, 0u);
  EXPECT_EQ(store->dimensions(), 3u);
  EXPECT_TRUE(store->has_engine());
  ASSERT_NE(store->published_view(), nullptr);
  EXPECT_EQ(store->info().mutable_segment_vectors, 1u);
  EXPECT_EQ(store->info().segment_capacity, kDefaultSegmentCapacity);
}

// Validation comes before the dimension is fixed, the entry is logged or a slot is reserved, which
// is why a refused vector can leave no trace.
TEST(WritePathTest, RejectedVectorsChangeNothing) {
  const float nan = std::nanf("");
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> vector;
    std::string message;
  };
  // Length is checked before the values. The empty vector has its own branch, which reports the
  // fixed dimension 3, while the NaN and infinity cases have the right length and fail on their
  // values.
  const Case cases[] = {
      {{1, 2, 3, 4}, "Vector dimension mismatch: store expects 3, got 4"},
      {{}, "Vector dimension mismatch: store expects 3, got 0"},
      {{1, nan, 3}, "Vector contains invalid values (NaN or Infinity)"},
      {{1, 2, -inf}, "Vector contains invalid values (NaN or Infinity)"},
  };
  auto store = make_store(0);
  ASSERT_TRUE(store->set("a", {1, 2, 3}, json{{"color", "red"}}).ok());
  for (const Case& c : cases) {
    // Both a new id and a replacement of "a": the old record must stay live and indexed.
    for (const char* id : {"b", "a"}) {
      Result<uint32_t> r = store->set(id, c.vector, json{{"color", "blue"}});
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), c.message);
    }
  }
  // Eight writes were refused, four vectors for two ids, and the table still has the one slot of
  // the first write. A slot reserved before validation would show up here.
  EXPECT_EQ(store->records().slot_count(), 1u);
  EXPECT_EQ(store->len(), 1u);
  EXPECT_EQ(store->info().mutable_segment_vectors, 1u);
  EXPECT_EQ(store->count_by_filter(color_is("red")), 1u);

  // A store whose dimension is not fixed yet does not fix it from a rejected vector.
  auto fresh = make_store(0);
  // With no dimension fixed, {nan} passes the length check and fails on its value, while {} fails
  // for being empty. Both return before fix_dimensions runs, so a later write may still choose the
  // length.
  EXPECT_FALSE(fresh->set("a", {nan}, json::object()).ok());
  EXPECT_FALSE(fresh->set("a", {}, json::object()).ok());
  EXPECT_EQ(fresh->dimensions(), 0u);
  EXPECT_FALSE(fresh->has_engine());
}

// A replacement never overwrites in place: the new record goes to a new slot and the old slot
// dies, with the side indexes moved along by follow_write.
TEST(WritePathTest, ReplacementMovesRecordAndMetadataEntries) {
  auto store = make_store(2);
  ASSERT_TRUE(store->set("a", {0, 0}, json{{"color", "red"}, {"n", 1}}).ok());
  ASSERT_TRUE(store->set("b", {5, 5}, json{{"color", "red"}}).ok());
  Result<uint32_t> moved = store->set("a", {1, 1}, json{{"color", "blue"}});
  ASSERT_TRUE(moved.ok());
  // Slots 0 and 1 went to the first "a" and to "b", so the new "a" gets slot 2 and slot 0 becomes
  // the one deleted record.
  EXPECT_EQ(*moved, 2u);
  EXPECT_EQ(store->len(), 2u);
  EXPECT_FALSE(store->records().is_live(0));
  EXPECT_EQ(store->info().deleted_count, 1u);

  // "b" is the remaining red record. The old "a" was also red and had n = 1, so a leftover index
  // entry would give 2 here, or 1 for the n filter below.
  EXPECT_EQ(store->count_by_filter(color_is("red")), 1u);
  EXPECT_EQ(store->count_by_filter(color_is("blue")), 1u);
  EXPECT_EQ(store->count_by_filter(MetadataFilter::Gte("n", 0)), 0u);

  // The graph still holds the old vector at (0, 0); the search must report the new record once.
  auto hits = store->search_with_options(std::vector<float>{0, 0}, 5, SearchOptions());
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].id, "a");
  EXPECT_JSON_EQ((*hits)[0].metadata, json({{"color", "blue"}}));
  // The distance from (0, 0) to the new vector (1, 1) is sqrt(2). A hit scored on the old vector
  // would report 0.
  EXPECT_FLOAT_EQ((*hits)[0].distance, std::sqrt(2.0f));
  EXPECT_EQ((*hits)[1].id, "b");
}

// The returned slots follow the order in which records are applied, not the input order, so a
// caller cannot pair them with the batch by position.
TEST(WritePathTest, SetBatchListsReplacementsFirst) {
  auto store = make_store(2);
  ASSERT_TRUE(store->set("a", {0, 0}, json::object()).ok());
  ASSERT_TRUE(store->set("b", {1, 1}, json::object()).ok());
  std::vector<BatchItem> batch = {{"c", {2, 2}, json{{"k", "c"}}},
                                  {"a", {3, 3}, json{{"k", "a"}}},
                                  {"d", {4, 4}, json{{"k", "d"}}},
                                  {"b", {5, 5}, json{{"k", "b"}}}};
  // The batch is passed as a copy because its vectors and ids are read again below as queries and
  // expected answers.
  Result<std::vector<uint32_t>> slots = store->set_batch(batch);
  ASSERT_TRUE(slots.ok()) << slots.status().message();
  // Slots 0 and 1 are taken. The replacements "a" and "b", at input positions 1 and 3, are written
  // first into slots 2 and 3; the new "c" and "d" follow in slots 4 and 5.
  EXPECT_EQ(*slots, (std::vector<uint32_t>{2, 3, 4, 5}));
  const char* expected_ids[] = {"a", "b", "c", "d"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(store->records().get_id((*slots)[i]), expected_ids[i]);
  }
  EXPECT_EQ(store->len(), 4u);
  // The two deleted records are the old "a" and "b" in slots 0 and 1.
  EXPECT_EQ(store->info().deleted_count, 2u);
  EXPECT_EQ(store->count_by_filter(MetadataFilter::Eq("k", "a")), 1u);
  auto a = store->get("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->first, (std::vector<float>{3, 3}));

  // Every written vector is reachable through the engine.
  for (const auto& item : batch) {
    auto hits = store->search_with_options(item.vector, 1, SearchOptions());
    ASSERT_TRUE(hits.ok());
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].id, item.id);
  }
  EXPECT_TRUE(store->set_batch({})->empty());
}

// Covers both ways a batch of new records reaches the engine: its graph becomes the whole engine
// when there is none and the table is empty, and otherwise joins the existing engine as a frozen
// segment.
TEST(WritePathTest, SetBatchBuildsEngineThenAddsFrozenSegments) {
  auto store = make_store(0);
  auto vs = random_rows(120, 8, 1);
  std::vector<BatchItem> first, second;
  for (size_t i = 0; i < vs.size(); ++i) {
    (i < 60 ? first : second).push_back({vid(i), vs[i], json{{"i", i}}});
  }
  ASSERT_TRUE(store->set_batch(first).ok());
  EXPECT_EQ(store->dimensions(), 8u);
  StoreInfo info = store->info();
  // The graph built for the first batch is installed as the mutable segment, so its 60 vectors
  // count there and nothing is frozen.
  EXPECT_EQ(info.mutable_segment_vectors, 60u);
  EXPECT_EQ(info.frozen_segment_count, 0u);

  ASSERT_TRUE(store->set_batch(second).ok());
  info = store->info();
  // The second batch leaves the mutable segment at 60 and arrives as one frozen segment of its
  // own.
  EXPECT_EQ(info.mutable_segment_vectors, 60u);
  EXPECT_EQ(info.frozen_segment_count, 1u);
  EXPECT_EQ(store->len(), 120u);
  // These are the first and last rows of each batch, so a wrong mapping from graph nodes to slots
  // at either end of a segment would return another id.
  for (size_t i : {0, 59, 60, 119}) {
    auto hits = store->search_with_options(vs[i], 1, SearchOptions());
    ASSERT_TRUE(hits.ok());
    ASSERT_FALSE(hits->empty());
    EXPECT_EQ((*hits)[0].id, vid(i));
  }
}

// A batch is validated whole before the first record is written, replacements first and then new
// records, whatever their input order.
TEST(WritePathTest, SetBatchChecksEveryVectorBeforeWriting) {
  const float nan = std::nanf("");
  struct Case {
    bool with_engine;
    std::vector<BatchItem> batch;
    std::string message;
  };
  // The wording depends on the path. With an engine, a bad new record gets the short message and a
  // bad replacement gets both lengths. Without one, the expected length comes from the first new
  // item: {1, 2} sets 2, so the three-element vector is refused. An empty first item gives an
  // expected length of 0 and is reported as expecting 1.
  const Case cases[] = {
      // A bad new record after a good replacement: the replacement is not applied either.
      {true, {{"a", {9, 9}, {}}, {"n", {1, 2, 3}, {}}}, "Vector dimension mismatch"},
      {true, {{"a", {9, 9, 9}, {}}, {"n", {1, 2}, {}}}, "Vector dimension mismatch: expected 2, got 3"},
      {true, {{"n", {1, 2}, {}}, {"a", {nan, 9}, {}}},
       "Vector contains invalid values (NaN or Infinity)"},
      {false, {{"n", {1, 2}, {}}, {"m", {1, 2, 3}, {}}},
       "Vector dimension mismatch: store expects 2, got 3"},
      {false, {{"n", {}, {}}}, "Vector dimension mismatch: store expects 1, got 0"},
  };
  for (const Case& c : cases) {
    auto store = make_store(0);
    if (c.with_engine) {
      ASSERT_TRUE(store->set("a", {0, 0}, json::object()).ok());
    }
    const size_t slots_before = store->records().slot_count();
    Result<std::vector<uint32_t>> r = store->set_batch(c.batch);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), c.message);
    EXPECT_EQ(store->records().slot_count(), slots_before);
    EXPECT_EQ(store->has_engine(), c.with_engine);
    // The dimension is fixed after the checks, so a refused first batch must not have settled it.
    if (!c.with_engine) {
      EXPECT_EQ(store->dimensions(), 0u);
    }
  }
}

// Walks through the combinations of vector and metadata. Metadata alone is changed in place, while
// a new vector turns the update into a full set and so moves the record to a new slot.
TEST(WritePathTest, UpdateForms) {
  auto store = make_store(2);
  ASSERT_TRUE(store->set("a", {0, 0}, json{{"color", "red"}}).ok());
  ASSERT_TRUE(store->records().set("bare", {7, 7}, std::nullopt).ok());  // no metadata at all

  // Metadata only: same slot, new metadata, index follows.
  ASSERT_TRUE(store->update("a", std::nullopt, json{{"color", "blue"}}).ok());
  // The record stays in slot 0, and the side indexes are told that its old and new slot are the
  // same, which makes them swap red for blue.
  EXPECT_EQ(store->records().get_slot("a"), 0u);
  EXPECT_JSON_EQ(store->get("a")->second, json({{"color", "blue"}}));
  EXPECT_EQ(store->count_by_filter(color_is("red")), 0u);
  EXPECT_EQ(store->count_by_filter(color_is("blue")), 1u);

  // Vector only: a new slot, the metadata kept.
  ASSERT_TRUE(store->update("a", std::vector<float>{3, 3}, std::nullopt).ok());
  // Slot 1 belongs to "bare", which was written straight to the table, so the moved record lands
  // in slot 2.
  EXPECT_EQ(store->records().get_slot("a"), 2u);
  EXPECT_JSON_EQ(store->get("a")->second, json({{"color", "blue"}}));
  EXPECT_EQ(store->count_by_filter(color_is("blue")), 1u);
  EXPECT_EQ(store->get("a")->first, (std::vector<float>{3, 3}));

  // Vector on a record that had no metadata: it gets {}.
  ASSERT_TRUE(store->update("bare", std::vector<float>{8, 8}, std::nullopt).ok());
  // "bare" has just moved to slot 3, the highest so far, and is therefore the last item.
  auto items = store->items();
  EXPECT_JSON_EQ(items.back().metadata, json::object());

  // Both given; then neither (nothing changes).
  ASSERT_TRUE(store->update("a", std::vector<float>{4, 4}, json{{"color", "green"}}).ok());
  EXPECT_EQ(store->count_by_filter(color_is("green")), 1u);
  // With neither argument the update looks the id up and returns OK before logging or writing, so
  // the slot count must not grow.
  const size_t slots = store->records().slot_count();
  ASSERT_TRUE(store->update("a", std::nullopt, std::nullopt).ok());
  EXPECT_EQ(store->records().slot_count(), slots);

  EXPECT_EQ(store->update("zz", std::nullopt, json::object()).message(),
            "Vector with ID 'zz' not found");
  ASSERT_TRUE(store->delete_batch(std::vector<std::string>{"a"}).ok());
  // Deleting unmaps the id, so a deleted id reads as not found.
  EXPECT_EQ(store->update("a", std::nullopt, json::object()).message(),
            "Vector with ID 'a' not found");
  // The update hands a new vector to set, so a wrong length is refused by the same validation as
  // in a direct write.
  EXPECT_EQ(store->update("bare", std::vector<float>{1, 2, 3}, std::nullopt).message(),
            "Vector dimension mismatch: store expects 2, got 3");
}

// The first delete unmaps "a", so its repetition in the same call finds nothing, as does the
// unknown "zz"; neither adds to the count.
TEST(WritePathTest, DeleteCountsAndUnindexes) {
  auto store = make_store(2);
  ASSERT_TRUE(store->set("a", {0, 0}, json{{"color", "red"}}).ok());
  ASSERT_TRUE(store->set("b", {1, 1}, json{{"color", "red"}}).ok());
  Result<size_t> n = store->delete_batch(std::vector<std::string>{"a", "a", "zz"});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(store->len(), 1u);
  EXPECT_EQ(store->count_by_filter(color_is("red")), 1u);
  EXPECT_EQ(*store->delete_batch(std::vector<std::string>{"a"}), 0u);

  // The graph keeps the node for "a" after the delete. The query sits exactly on it and asks for
  // two hits, yet the deleted slot must be dropped when hits become results.
  auto hits = store->search_with_options(std::vector<float>{0, 0}, 2, SearchOptions());
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(testing::ids_of(*hits), (std::vector<std::string>{"b"}));
}

TEST(WritePathTest, DeleteByFilterSkipsRecordsWithoutMetadata) {
  auto store = make_store(1);
  ASSERT_TRUE(store->set("red", {0}, json{{"color", "red"}}).ok());
  ASSERT_TRUE(store->set("empty", {1}, json::object()).ok());
  ASSERT_TRUE(store->records().set("bare", {2}, std::nullopt).ok());
  // Not(color = red) holds for {} and would hold for "no metadata" read as {}; records without
  // metadata are still never deleted by a filter.
  Result<size_t> n = store->delete_by_filter(MetadataFilter::Not(color_is("red")));
  ASSERT_TRUE(n.ok());
  // Just "empty" goes: "red" fails the filter, and "bare" is skipped because it has no metadata to
  // test.
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(store->ids(), (std::vector<std::string>{"red", "bare"}));
  EXPECT_EQ(*store->delete_by_filter(color_is("red")), 1u);
  EXPECT_EQ(store->ids(), (std::vector<std::string>{"bare"}));
}

// The recorded calls pin down the log's order: a single write appends its entry and then syncs,
// and a delete batch appends its entries and syncs once.
TEST(WritePathTest, WritesGoThroughTheBackend) {
  VectorStore::Settings settings;
  settings.dimensions = 2;
  auto [store, backend] = make_backed_store(settings);
  EXPECT_TRUE(store->is_persistent());

  ASSERT_TRUE(store->set("a", {1, 2}, json{{"k", 1}}).ok());
  ASSERT_TRUE(store->update("a", std::nullopt, json{{"k", 2}}).ok());
  ASSERT_TRUE(store->set_batch({{"b", {3, 4}, json::object()}}).ok());  // not logged
  ASSERT_TRUE(store->delete_batch(std::vector<std::string>{"a", "a", "zz"}).ok());
  ASSERT_TRUE(store->delete_batch(std::vector<std::string>{"zz"}).ok());  // nothing: no sync
  // A metadata update is logged as a complete insert with the unchanged vector. The batch leaves
  // no call, and the repeated and unknown ids in the delete add none either.
  EXPECT_EQ(backend->calls,
            (std::vector<std::string>{"insert a 2 {\"k\":1}", "sync", "insert a 2 {\"k\":2}",
                                      "sync", "delete a", "sync"}));
  // Two inserts and one delete were appended; syncs are not entries.
  EXPECT_EQ(store->info().wal_entries, 3u);

  // A write is applied only once its entry is durable: one whose append or sync fails is
  // returned as an error and changes nothing, neither a new id nor a replaced one.
  for (const char* failing : {"insert", "sync"}) {
    SCOPED_TRACE(failing);
    // The two settings stop a set at different points. A failed insert returns before a slot is
    // reserved, whereas a failed sync comes after the vector has joined the graph, under a slot
    // that stays empty and that searches must skip.
    backend->fail_on = failing;
    EXPECT_FALSE(store->set("c", {5, 6}, json::object()).ok());
    EXPECT_FALSE(store->set("b", {7, 8}, json{{"k", 9}}).ok());
    EXPECT_FALSE(store->update("b", std::nullopt, json{{"k", 9}}).ok());
    EXPECT_FALSE(store->contains("c"));
    EXPECT_EQ(store->get("b")->first, (std::vector<float>{3, 4}));
    EXPECT_EQ(store->get("b")->second, json::object());
    EXPECT_EQ(store->len(), 1u);
    // The query equals the vector refused for "c", so if its graph node could surface, it would be
    // the nearest hit.
    EXPECT_EQ(ids_of(store->search_with_options(std::vector<float>{5, 6}, 5, SearchOptions())
                         .value()),
              std::vector<std::string>{"b"});
  }
}

// The same on a real log whose sync fails: the store's view stays what was acknowledged.
TEST(WritePathTest, AFailedLogSyncLeavesNothingVisible) {
  TestTempDir dir;
  // Declared before the store is opened, so that it is destroyed after the store that uses it for
  // I/O.
  FaultInjectionFileSystem faults;
  DatabaseRequest request{dir.file("db"), {}, std::nullopt};
  request.options.dimensions = 2;
  auto opened = open_database(request, &faults);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  VectorStore& store = *opened->store;
  ASSERT_TRUE(store.set("a", {1, 0}, json{{"k", 1}}).ok());
  // The fault is armed after the first write has succeeded, so there is an acknowledged record
  // that the failed replacement must leave alone.
  faults.fail(FaultOp::kSync, 1, ".wal");
  EXPECT_FALSE(store.set("a", {0, 1}, json{{"k", 2}}).ok());
  // Confirms that the set failed because of the injected fault and not for another reason.
  EXPECT_EQ(faults.injected(), 1);
  // The log keeps its failed sync's error: later writes fail too, and change nothing.
  EXPECT_FALSE(store.set("b", {0, 1}, json::object()).ok());
  EXPECT_EQ(store.get("a")->first, (std::vector<float>{1, 0}));
  EXPECT_EQ(store.get("a")->second, (json{{"k", 1}}));
  EXPECT_FALSE(store.contains("b"));
  // Both refused writes carried exactly the query's vector, so either would come first if it were
  // visible.
  EXPECT_EQ(
      ids_of(store.search_with_options(std::vector<float>{0, 1}, 5, SearchOptions()).value()),
            std::vector<std::string>{"a"});
}

// Writers racing on shared ids while the log reaches its checkpoint threshold: every
// acknowledged write survives a crash (the store dropped without a flush), with the value the
// store held, although the checkpoint that emptied the log ran between other writers' log
// entries and their application.
TEST(WritePathTest, ConcurrentLoggedWritesSurviveACrashAcrossALogCheckpoint) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  constexpr size_t kThreads = 3;
  constexpr size_t kIds = 50;
  // Together the threads attempt about 1500 writes more than the checkpoint threshold. The margin
  // gives room for refused updates, which append nothing to the log.
  const size_t per_thread = kWalCheckpointThreshold / kThreads + 500;
  std::map<std::string, std::pair<std::vector<float>, json>> before;
  {
    auto opened = VectorStore::open_with_dimensions(base, 2);
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    VectorStore& store = **opened;
    std::atomic<size_t> failures{0};
    std::mutex first_failure_mu;
    std::string first_failure;
    std::vector<std::thread> writers;
    for (size_t t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (size_t i = 0; i < per_thread; ++i) {
          // 7 and 50 share no factor, so a thread passes over all 50 ids in 50 steps, and the
          // offset t puts the threads on different ids at the same step. The updates fall on ids
          // their own thread never sets: thread 0 at i = 4 updates v28, and its sets never reach
          // an id that leaves 3 when divided by 5. Such an update succeeds only once another
          // thread has written the id.
          const std::string id = vid((i * 7 + t) % kIds);
          const float value = static_cast<float>(t * per_thread + i);
          Status st = i % 5 == 4 ? store.update(id, std::nullopt, json{{"by", t}, {"i", i}})
                                 : store.set(id, {value, 1.0f}, json{{"by", t}}).status();
          // An update of an id not written yet is refused; anything else is a fault.
          if (!st.ok() && st.message().find("not found") == std::string::npos) {
            // The atomic post-increment lets exactly one thread see 0 and store its message, which
            // is read after the joins.
            if (failures++ == 0) {
              std::lock_guard lock(first_failure_mu);
              first_failure = st.message();
            }
          }
        }
      });
    }
    for (std::thread& w : writers) w.join();
    ASSERT_EQ(failures.load(), 0u) << first_failure;
    // The expected state is taken from the live store after all writers have joined, since the
    // winner of each race is not known beforehand.
    for (StoreItem& item : store.items()) {
      before[item.id] = {std::move(item.vector), std::move(item.metadata)};
    }
  }  // dropped without a flush
  auto reopened = VectorStore::open_with_dimensions(base, 2);
  ASSERT_TRUE(reopened.ok()) << reopened.status().message();
  // Comparing the sizes also catches an id that appears after reopening without having been in the
  // store.
  EXPECT_EQ((*reopened)->len(), before.size());
  for (const auto& [id, record] : before) {
    SCOPED_TRACE(id);
    auto got = (*reopened)->get(id);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, record.first);
    EXPECT_EQ(got->second, record.second);
  }
}

// The threshold is compared after the append, and reaching it is enough to trigger a checkpoint.
TEST(WritePathTest, LongLogIsCheckpointed) {
  VectorStore::Settings settings;
  settings.dimensions = 1;
  auto [store, backend] = make_backed_store(settings);
  // Starting two below the threshold, the first set brings the log to one below and ends with a
  // sync. The second reaches the threshold exactly and ends with a checkpoint.
  backend->entries = kWalCheckpointThreshold - 2;
  ASSERT_TRUE(store->set("a", {1}, json::object()).ok());
  EXPECT_EQ(backend->calls.back(), "sync");
  ASSERT_TRUE(store->set("b", {2}, json::object()).ok());
  EXPECT_EQ(backend->calls.back(), "checkpoint");
  EXPECT_EQ(backend->entries, 0u);

  // Deletes never check the threshold; the next set_batch does.
  backend->entries = kWalCheckpointThreshold;
  ASSERT_TRUE(store->delete_batch(std::vector<std::string>{"a"}).ok());
  EXPECT_EQ(backend->calls.back(), "sync");
  // A batch is not logged itself, but it checks the log's length at its end and so picks up the
  // checkpoint the delete left undone.
  ASSERT_TRUE(store->set_batch({{"c", {3}, json::object()}}).ok());
  EXPECT_EQ(backend->calls.back(), "checkpoint");
}

TEST(WritePathTest, QuantizedBatchRecordsTheSetting) {
  VectorStore::Settings settings;
  settings.quantization = true;
  auto [store, backend] = make_backed_store(settings);
  std::vector<BatchItem> batch;
  for (int i = 0; i < 20; ++i) batch.push_back({std::to_string(i), {float(i), 1.0f}, {}});
  ASSERT_TRUE(store->set_batch(batch).ok());
  // The setting is stored when a batch creates the engine of a quantized store that has a backend.
  // The records themselves are not logged, so it is the sole call.
  EXPECT_EQ(backend->calls, (std::vector<std::string>{"config quantization=1"}));
}

TEST(WritePathTest, MemoryBudgetFreezesTheMutableSegment) {
  VectorStoreOptions o;
  o.dimensions = 4;
  // One byte is less than an engine holding a vector takes, so the memory check at the end of each
  // set freezes the mutable segment.
  o.max_memory_bytes = 1;
  auto store = make_store(o);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store->set(std::to_string(i), {float(i), 0, 0, 0}, json::object()).ok());
    EXPECT_EQ(store->info().mutable_segment_vectors, 0u);
  }
  // Each of the three sets froze a segment holding just its own vector.
  EXPECT_EQ(store->info().frozen_segment_count, 3u);
  auto hits = store->search_with_options(std::vector<float>{2, 0, 0, 0}, 3, SearchOptions());
  ASSERT_TRUE(hits.ok());
  // The distances are 0, 1 and 2, one from each segment, so the order shows that hits are merged
  // across frozen segments.
  EXPECT_EQ(testing::ids_of(*hits), (std::vector<std::string>{"2", "1", "0"}));
}

TEST(WritePathTest, EngineCreatedLateHoldsEarlierRecords) {
  // Records restored without a graph, then one write: the new engine must hold them all, or
  // graph searches would only ever see the later writes.
  auto store = make_store(2);
  for (int i = 0; i < 30; ++i) {
    // Writing to the table directly leaves these records without an engine, as after a restore
    // that found no usable graph.
    ASSERT_TRUE(store->records().set("old" + std::to_string(i), {float(i), 0}, json::object()).ok());
  }
  ASSERT_TRUE(store->set("new", {100, 0}, json::object()).ok());
  // Creating the engine for "new" first rebuilds it over the 30 earlier records, and then the new
  // vector is inserted.
  EXPECT_EQ(store->published_view()->len(), 31u);
  auto hits = store->search_with_options(std::vector<float>{3, 0}, 1, SearchOptions());
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(testing::ids_of(*hits), (std::vector<std::string>{"old3"}));

  // The same for a batch, and for a replacement of a restored record.
  auto batched = make_store(2);
  ASSERT_TRUE(batched->records().set("old", {5, 5}, json::object()).ok());
  // The replacement is applied first and makes the engine from the restored record, so the new "x"
  // finds an engine and joins it as a frozen segment.
  ASSERT_TRUE(batched->set_batch({{"old", {6, 6}, json::object()}, {"x", {0, 0}, {}}}).ok());
  EXPECT_EQ(batched->info().vector_count, 2u);
  auto near = batched->search_with_options(std::vector<float>{6, 6}, 1, SearchOptions());
  ASSERT_TRUE(near.ok());
  EXPECT_EQ(testing::ids_of(*near), (std::vector<std::string>{"old"}));
}

// Nesting far deeper than any call stack could follow: writing, searching (also on worker
// threads), filtering, reading back and deleting must neither recurse per level nor crash.
TEST(WritePathTest, DeeplyNestedMetadata) {
  constexpr int kDepth = 200000;
  json deep = json::array({1});
  // Wraps from the inside out and moves the value at each step, since copying it would walk the
  // whole nesting again for every level.
  for (int i = 0; i < kDepth; ++i) {
    json wrapper = json::array();
    wrapper.push_back(std::move(deep));
    deep = std::move(wrapper);
  }
  json meta = json::object();
  // json's own copy constructor recurses once per level, so copies of this value go through
  // json_deep_copy.
  meta["deep"] = json_deep_copy(deep);
  meta["color"] = "red";

  auto store = make_store(2);
  ASSERT_TRUE(store->set("a", {0, 0}, json_deep_copy(meta)).ok());
  std::vector<BatchItem> batch(1);  // (an initializer list would copy the metadata by recursion)
  batch[0] = {"b", {1, 1}, json_deep_copy(meta)};
  ASSERT_TRUE(store->set_batch(std::move(batch)).ok());
  // With no metadata given, the update has to copy the stored value itself, which exercises the
  // deep copy inside the store.
  ASSERT_TRUE(store->update("b", std::vector<float>{2, 2}, std::nullopt).ok());

  auto hits = store->search_with_options(std::vector<float>{0, 0}, 3, SearchOptions());
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 2u);
  // Compared directly with json_equal because EXPECT_JSON_EQ would call dump() on a mismatch, and
  // that recurses through the nesting.
  EXPECT_TRUE(json_equal((*hits)[1].metadata, meta));
  const std::vector<float> q1{0, 0}, q2{2, 2};
  const std::vector<std::span<const float>> queries{q1, q2};
  const auto deep_eq =
      std::make_shared<const MetadataFilter>(MetadataFilter::Eq("deep", json_deep_copy(deep)));
  for (const auto& outcome : store->search_batch_with_filter(queries, 2, deep_eq.get(),
                                                             std::nullopt, std::nullopt)) {
    ASSERT_TRUE(outcome.ok());
    // Both records hold the deep value, so each of the two queries finds two matches.
    EXPECT_EQ(outcome->size(), 2u);
  }
  EXPECT_EQ(store->count_by_filter(*deep_eq), 2u);
  EXPECT_EQ(store->items().size(), 2u);
  EXPECT_TRUE(store->get("b").has_value());
  EXPECT_EQ(*store->delete_by_filter(*deep_eq), 2u);
}

// Searches on several threads while one thread writes, replaces and deletes. Every search
// must succeed and return only ids that were written, closest first.
TEST(WritePathTest, SearchesRunWhileWriting) {
  constexpr size_t kDim = 8;
  auto store = make_store(kDim);
  auto vs = random_rows(600, kDim, 7);
  std::vector<BatchItem> seed;
  for (size_t i = 0; i < 200; ++i) seed.push_back({vid(i), vs[i], json{{"i", i}}});
  ASSERT_TRUE(store->set_batch(seed).ok());

  std::atomic<bool> done{false};
  std::atomic<size_t> failures{0};
  auto reader = [&](uint32_t seed_value) {
    auto queries = random_rows(1, kDim, seed_value);
    const auto filter = std::make_shared<const MetadataFilter>(MetadataFilter::Gte("i", 100));
    size_t round = 0;
    // The minimum of five rounds keeps the reader useful even if the writer finishes before it
    // gets going.
    while (!done.load() || round < 5) {
      SearchOptions options;
      if (round % 2 == 1) options = options.with_filter(filter);
      auto hits = store->search_with_options(queries[0], 10, options);
      // An empty result counts as a failure even with the filter: most records from v100 on stay
      // live throughout, so there is always something to find.
      if (!hits.ok() || hits->empty()) {
        ++failures;
      } else {
        for (size_t j = 1; j < hits->size(); ++j) {
          if ((*hits)[j].distance < (*hits)[j - 1].distance) ++failures;
        }
        for (const SearchResult& r : *hits) {
          if (r.id.empty() || r.id[0] != 'v') ++failures;
        }
      }
      ++round;
    }
  };
  std::vector<std::thread> readers;
  for (uint32_t t = 0; t < 3; ++t) readers.emplace_back(reader, 100 + t);

  for (size_t i = 200; i < 400; ++i) {
    ASSERT_TRUE(store->set(vid(i), vs[i], json{{"i", i}}).ok());
    if (i % 10 == 0) {
      // For i = 200, 210 up to 390 this deletes v50, v60 up to v240. Each of these was written
      // earlier, and none is deleted twice.
      ASSERT_TRUE(store->delete_batch(std::vector<std::string>{vid(i - 150)}).ok());
    }
  }
  std::vector<BatchItem> more;
  for (size_t i = 400; i < 600; ++i) more.push_back({vid(i), vs[i], json{{"i", i}}});
  ASSERT_TRUE(store->set_batch(more).ok());
  ASSERT_TRUE(store->update("v300", vs[0], std::nullopt).ok());
  // Must come before the joins, as the readers loop until they see it.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0u);
  // The 20 deletes are subtracted from 600 ids; updating v300 moves its record without changing
  // the count.
  EXPECT_EQ(store->len(), 600u - 20u);
}

// Several writers (single sets, batches, updates, deletes) and searchers on one store at once,
// as the Python handle now lets them run. Afterwards every acknowledged write is visible and
// every deleted record is gone.
TEST(WritePathTest, ConcurrentWritersAndSearchers) {
  constexpr size_t kDim = 8;
  constexpr size_t kWriters = 3;
  constexpr size_t kPerWriter = 120;
  // The store starts without an engine, so the writers' first sets also race to create it. The
  // second check under engine_init_mu_ lets one of them do so.
  auto store = make_store(kDim);
  auto vs = random_rows(kWriters * kPerWriter, kDim, 21);
  auto id_of = [](size_t w, size_t i) { return "w" + std::to_string(w) + "-" + std::to_string(i); };

  std::atomic<size_t> writers_left{kWriters};
  std::atomic<size_t> failures{0};
  // Each writer owns its ids, so the final state is known despite the races: 60 single sets, a
  // batch of 60, then a metadata update of item 0 and a delete of item 1.
  auto writer = [&](size_t w) {
    const size_t base = w * kPerWriter;
    const size_t half = kPerWriter / 2;
    for (size_t i = 0; i < half; ++i) {
      if (!store->set(id_of(w, i), vs[base + i], json{{"w", w}}).ok()) ++failures;
    }
    std::vector<BatchItem> batch;
    for (size_t i = half; i < kPerWriter; ++i) {
      batch.push_back({id_of(w, i), vs[base + i], json{{"w", w}}});
    }
    if (!store->set_batch(std::move(batch)).ok()) ++failures;
    if (!store->update(id_of(w, 0), std::nullopt, json{{"w", w}, {"updated", true}}).ok()) {
      ++failures;
    }
    auto deleted = store->delete_batch(std::vector<std::string>{id_of(w, 1)});
    if (!deleted.ok() || *deleted != 1) ++failures;
    // Decremented last, so that searches overlap the update and the delete as well.
    --writers_left;
  };
  auto searcher = [&](uint32_t seed_value) {
    auto queries = random_rows(4, kDim, seed_value);
    const auto filter = std::make_shared<const MetadataFilter>(MetadataFilter::Eq("w", 1));
    for (size_t round = 0; writers_left.load() > 0 || round < 3; ++round) {
      SearchOptions options;
      if (round % 2 == 1) options = options.with_filter(filter);
      // Only the status is checked, because early searches may run before any record, or any with
      // w = 1, has been written.
      if (!store->search_with_options(queries[round % 4], 5, options).ok()) ++failures;
      (void)store->count_by_filter(*filter);
    }
  };
  std::vector<std::thread> threads;
  for (size_t w = 0; w < kWriters; ++w) threads.emplace_back(writer, w);
  for (uint32_t s = 0; s < 3; ++s) threads.emplace_back(searcher, 300 + s);
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0u);
  // Each writer keeps 119 of its 120 records, 357 in all.
  EXPECT_EQ(store->len(), kWriters * (kPerWriter - 1));
  for (size_t w = 0; w < kWriters; ++w) {
    EXPECT_FALSE(store->contains(id_of(w, 1)));
    auto updated = store->get(id_of(w, 0));
    ASSERT_TRUE(updated.has_value());
    EXPECT_EQ(updated->second, (json{{"w", w}, {"updated", true}}));
    // Starts at 2 because item 0 was updated and item 1 deleted, and both are checked above.
    for (size_t i = 2; i < kPerWriter; ++i) {
      auto got = store->get(id_of(w, i));
      ASSERT_TRUE(got.has_value()) << id_of(w, i);
      EXPECT_EQ(got->first, vs[w * kPerWriter + i]);
    }
  }
}

}  // namespace
}  // namespace tarndb
