#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "io/test_temp_dir.h"
#include "storage/paths.h"
#include "store/store_test_util.h"
#include "store/vector_store.h"

namespace tarndb {
namespace {

using nlohmann::json;
using testing::exact_ids;
using testing::ids_of;
using testing::make_store;
using testing::random_rows;

std::string vid(size_t i) {
  std::string id = "v";
  id += std::to_string(i);
  return id;
}

// Wraps a filter in the shared pointer that with_filter takes; the tests pass a null pointer of
// the same type to mean an unfiltered search.
std::shared_ptr<const MetadataFilter> filter_of(MetadataFilter f) {
  return std::make_shared<const MetadataFilter>(std::move(f));
}

// (id, distance) of every hit, so that two answers compare exactly.
std::vector<std::pair<std::string, float>> hits_of(const Result<std::vector<SearchResult>>& r) {
  // EXPECT only records the failure and lets the function go on, so the early return below is what
  // keeps a failed result from being dereferenced. The caller then compares an empty list.
  EXPECT_TRUE(r.ok()) << r.status().message();
  std::vector<std::pair<std::string, float>> out;
  if (!r.ok()) return out;
  for (const SearchResult& h : *r) out.emplace_back(h.id, h.distance);
  return out;
}

// A store of `n` records "v{i}" with metadata {"i": i, "group": "g{i % 3}"}; ef_search is
// large enough for the graph to answer exactly at this size.
std::unique_ptr<VectorStore> populated(const std::vector<std::vector<float>>& vs,
                                       std::optional<size_t> segment_capacity = std::nullopt) {
  // The dimension is read from the first row, so vs must not be empty.
  VectorStore::Settings settings;
  settings.dimensions = static_cast<uint32_t>(vs.front().size());
  settings.ef_search = 400;
  settings.segment_capacity = segment_capacity;
  auto store = std::make_unique<VectorStore>(settings);
  // Ascending insertion puts v{i} in slot i, which the slot checks rely on. Groups cycle g0, g1,
  // g2, so deleting the multiples of 3 wipes out g0 exactly.
  for (size_t i = 0; i < vs.size(); ++i) {
    std::string group = "g";
    group += std::to_string(i % 3);
    EXPECT_TRUE(store->set(vid(i), vs[i], json{{"i", i}, {"group", group}}).ok());
  }
  return store;
}

TEST(CompactionTest, WithoutTombstonesNothingChanges) {
  const auto vs = random_rows(20, 4, 1);
  auto store = populated(vs);
  // The view and the dirty set are captured beforehand so that a compaction with nothing to remove
  // can be shown to leave both alone, not merely to return zero.
  const auto view = store->published_view();
  const auto dirty = store->records().dirty_slots();
  auto removed = store->compact();
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 0u);
  EXPECT_EQ(store->published_view(), view);  // the engine was not rebuilt
  EXPECT_EQ(store->records().dirty_slots(), dirty);
  for (size_t i = 0; i < vs.size(); ++i) EXPECT_EQ(store->records().get_slot(vid(i)), i);
}

TEST(CompactionTest, AnswersSurviveRenumbering) {
  const size_t n = 300;
  const auto vs = random_rows(n, 8, 2);
  auto store = populated(vs);
  std::vector<std::string> deleted;
  // Takes v0, v3, ... v297, which is 100 ids and the whole of group g0.
  for (size_t i = 0; i < n; i += 3) deleted.push_back(vid(i));
  ASSERT_EQ(*store->delete_batch(deleted), deleted.size());
  // Replacements leave tombstones too, and move their records to the end of the table.
  for (size_t i : {1, 2, 4}) {
    // None of 1, 2 and 4 is a multiple of 3, so these records are still live. The vector stays the
    // same and only the group changes, so distances and the exact answer computed from vs at the
    // end remain valid.
    ASSERT_TRUE(store->set(vid(i), vs[i], json{{"i", i}, {"group", "moved"}}).ok());
  }
  const size_t live = n - deleted.size();
  // 100 deletions plus 3 replaced slots make 103 tombstones, while 200 records stay live: a
  // replacement adds a tombstone without lowering the live count.
  const size_t tombstones = deleted.size() + 3;
  ASSERT_EQ(store->records().deleted_count(), tombstones);
  // The ids are listed in slot order. The 197 untouched records come first, starting with v5, and
  // the replaced v1, v2 and v4 close the list.
  const std::vector<std::string> order = store->ids();

  // The unfiltered case must stay first, because the comparison further down recognises it by
  // position.
  const std::vector<std::shared_ptr<const MetadataFilter>> filters = {
      nullptr,
      filter_of(MetadataFilter::Eq("group", "g2")),     // answered by the index
      filter_of(MetadataFilter::Gte("i", 150)),          // a numeric range
      filter_of(MetadataFilter::Eq("group", "moved")),  // only the replaced records
      filter_of(MetadataFilter::Contains("group", "1")), // tested record by record
  };
  const auto queries = random_rows(6, 8, 3);
  // Filters form the outer loop, so with 6 queries entries 0 to 5 are the unfiltered answers and 6
  // to 29 the filtered ones.
  auto answers = [&] {
    std::vector<std::vector<std::pair<std::string, float>>> out;
    for (const auto& f : filters) {
      for (const auto& q : queries) {
        out.push_back(hits_of(store->search_with_options(q, 10, SearchOptions().with_filter(f))));
      }
    }
    return out;
  };
  const auto before = answers();
  std::vector<size_t> counts;
  for (const auto& f : filters) {
    // The null filter is skipped because there is nothing to dereference. The four counts are 99
    // for g2, 100 for i >= 150 (150 records less 50 multiples of 3), 3 for moved and 98 for g1,
    // which lost v1 and v4.
    if (f) counts.push_back(store->count_by_filter(*f));
  }

  auto removed = store->compact();
  ASSERT_TRUE(removed.ok()) << removed.status().message();
  EXPECT_EQ(*removed, tombstones);
  EXPECT_EQ(store->len(), live);
  EXPECT_EQ(store->records().slot_count(), live);
  EXPECT_EQ(store->records().deleted_count(), 0u);
  // All 200 survivors are dirty after the renumbering, in contrast to a compaction that finds no
  // tombstones and leaves the dirty set as it was.
  EXPECT_EQ(store->records().dirty_slots().cardinality(), live);
  // Dense slots in the previous relative order; the engine holds exactly the live records.
  EXPECT_EQ(store->ids(), order);
  // Position in the list must equal the slot: v5 moves from slot 5 to slot 0, and v1, v2 and v4
  // take slots 197, 198 and 199.
  for (size_t s = 0; s < order.size(); ++s) EXPECT_EQ(store->records().get_slot(order[s]), s);
  ASSERT_NE(store->published_view(), nullptr);
  EXPECT_EQ(store->published_view()->len(), live);

  // Filtered answers are identical. Unfiltered ones lost the hits that tombstones still in the
  // graph used to take, so each earlier answer is a prefix of the new one.
  const auto after = answers();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    // Index 6 and above means a filter was set.
    if (i >= queries.size()) {
      EXPECT_EQ(after[i], before[i]) << i;
    } else {
      // This must be a fatal check, since std::equal below reads as many elements from the new
      // answer as the old one has.
      ASSERT_GE(after[i].size(), before[i].size());
      EXPECT_TRUE(std::equal(before[i].begin(), before[i].end(), after[i].begin())) << i;
      // With 200 live records a search for 10 has no reason to come back short once the tombstones
      // are out of the graph.
      EXPECT_EQ(after[i].size(), 10u);
    }
  }
  std::vector<size_t> counts_after;
  for (const auto& f : filters) {
    if (f) counts_after.push_back(store->count_by_filter(*f));
  }
  EXPECT_EQ(counts_after, counts);

  // The answers are the exact ones, not merely stable.
  std::vector<bool> keep(n, true);
  // Only the deleted ids are masked out. The replaced records keep their vectors, so vs still
  // describes them under the same index.
  for (size_t i = 0; i < n; i += 3) keep[i] = false;
  EXPECT_EQ(ids_of(*store->search_with_options(queries[0], 10, {})),
            exact_ids(vs, queries[0], 10, Metric::L2, &keep));

  // Writes after compaction go on from the dense table.
  ASSERT_EQ(*store->set("new", vs[0], json::object()), live);
}

// Searches hold the view, the filter's bitmap or the hits' slots across several lock holds;
// a compaction that renumbers the table in between must not make them read other records. One
// thread keeps replacing records (each replacement leaves a tombstone) and compacting, while
// others search with filters on every path and check each hit against its own id.
TEST(CompactionTest, SearchesOverlappingCompactionsSeeOneNumbering) {
  const size_t n = 600;
  const auto vs = random_rows(n, 8, 5);
  auto store = populated(vs);
  struct Case {
    std::shared_ptr<const MetadataFilter> filter;
    std::function<bool(size_t)> matches;
  };
  const std::vector<Case> cases = {
      {nullptr, [](size_t) { return true; }},
      {filter_of(MetadataFilter::Lt("i", 12)), [](size_t i) { return i < 12; }},  // exact scan
      {filter_of(MetadataFilter::Eq("group", "g1")), [](size_t i) { return i % 3 == 1; }},
      {filter_of(MetadataFilter::Gte("i", 60)), [](size_t i) { return i >= 60; }},
      {filter_of(MetadataFilter::Contains("group", "2")), [](size_t i) { return i % 3 == 2; }},
  };
  const auto queries = random_rows(8, 8, 6);

  std::atomic<bool> done{false};
  std::atomic<size_t> wrong{0};
  std::atomic<size_t> searches{0};
  std::string first_wrong;
  std::mutex first_mu;
  auto searcher = [&](size_t seed) {
    for (size_t round = seed; !done.load(std::memory_order_relaxed); ++round) {
      const Case& c = cases[round % cases.size()];
      const auto& q = queries[round % queries.size()];
      Result<std::vector<SearchResult>> r =
          store->search_with_options(q, 10, SearchOptions().with_filter(c.filter));
      ASSERT_TRUE(r.ok()) << r.status().message();
      searches.fetch_add(1, std::memory_order_relaxed);
      for (const SearchResult& h : *r) {
        const size_t i = std::stoul(h.id.substr(1));
        const float exact = exact_distance(Metric::L2, q, query_norm_sq(q), vs[i]);
        const bool right = c.matches(i) && h.metadata.value("i", n) == i &&
                           std::abs(h.distance - exact) <= 1e-4f * (1.0f + exact);
        if (!right && wrong.fetch_add(1) == 0) {
          std::lock_guard lock(first_mu);
          first_wrong = "case " + std::to_string(round % cases.size()) + ": " + h.id +
                        " with metadata " + h.metadata.dump() + " at " +
                        std::to_string(h.distance) + ", exact " + std::to_string(exact);
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 3; ++t) threads.emplace_back(searcher, t);
  for (size_t round = 0; round < 60; ++round) {
    for (size_t j = 0; j < 40; ++j) {
      const size_t i = (round * 41 + j * 7) % n;
      std::string group = "g";
      group += std::to_string(i % 3);
      ASSERT_TRUE(store->set(vid(i), vs[i], json{{"i", i}, {"group", group}}).ok());
    }
    ASSERT_TRUE(store->compact().ok());
  }
  done = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0u) << first_wrong;
  EXPECT_GT(searches.load(), 0u);
  EXPECT_EQ(store->len(), n);
}

// Compacting to zero records is its own case: there is nothing to build a graph from, so the
// engine goes away, and both searching and writing must still work without one.
TEST(CompactionTest, DeletingEverythingLeavesNoEngine) {
  const auto vs = random_rows(30, 4, 4);
  auto store = populated(vs);
  std::vector<std::string> all;
  for (size_t i = 0; i < vs.size(); ++i) all.push_back(vid(i));
  ASSERT_EQ(*store->delete_batch(all), vs.size());

  auto removed = store->compact();
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, vs.size());
  EXPECT_EQ(store->records().slot_count(), 0u);
  EXPECT_FALSE(store->has_engine());
  EXPECT_EQ(store->published_view(), nullptr);
  // The null pointer covers the unfiltered path and g0 the filtered one; without an engine both
  // must succeed with no hits instead of returning an error.
  for (const auto& f : {std::shared_ptr<const MetadataFilter>(),
                        filter_of(MetadataFilter::Eq("group", "g0"))}) {
    auto r = store->search_with_options(vs[0], 5, SearchOptions().with_filter(f));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
  }
  // The next write has to bring back a searchable store from the empty state.
  ASSERT_TRUE(store->set("again", vs[1], json::object()).ok());
  EXPECT_EQ(ids_of(*store->search_with_options(vs[1], 1, {})), std::vector<std::string>{"again"});
}

// Pins the threshold from both sides. 2 of 4 slots is one half and compacts; 1 of 4 is exactly one
// quarter and does not, so the comparison is strict.
TEST(CompactionTest, FlushCompactsAboveAQuarterOfTombstones) {
  struct Case {
    size_t deleted;  // of 4 slots
    bool compacts;
  };
  for (const Case c : {Case{2, true}, Case{1, false}}) {
    SCOPED_TRACE(c.deleted);
    auto store = make_store(2);
    for (size_t i = 0; i < 4; ++i) {
      ASSERT_TRUE(store->set(vid(i), {float(i), 1}, json{{"i", i}}).ok());
    }
    // Deletes from the low end, so that v3 survives in both cases and its slot shows how far the
    // records moved.
    for (size_t i = 0; i < c.deleted; ++i) {
      ASSERT_EQ(*store->delete_batch(std::vector<std::string>{vid(i)}), 1u);
    }
    ASSERT_TRUE(store->flush().ok());
    EXPECT_EQ(store->records().deleted_count(), c.compacts ? 0u : c.deleted);
    EXPECT_EQ(store->records().slot_count(), c.compacts ? 4 - c.deleted : 4u);
    // With two deleted slots in front of it v3 moves from 3 to 3 - 2 = 1; without compaction it
    // stays at 3.
    EXPECT_EQ(store->records().get_slot("v3"), c.compacts ? 3 - c.deleted : 3u);
    EXPECT_EQ(ids_of(*store->search_with_options(std::vector<float>{3, 1}, 1, {})),
              std::vector<std::string>{"v3"});
  }
}

TEST(CompactionTest, PersistedSegmentsFollowTheNewNumbering) {
  // Segment files are never rewritten, so a rebuilt engine must not reuse the old engine's
  // segment numbers: the old file would then be read back in place of the new segment.
  TestTempDir dir;
  const std::string base = dir.file("db");
  const auto vs = random_rows(40, 4, 5);
  auto store = populated(vs);
  // Persisting and flushing before the deletions puts segment files with the old numbering on
  // disk. Without them there would be no old file for the rebuilt engine to clash with.
  ASSERT_TRUE(store->persist(base).ok());
  ASSERT_TRUE(store->flush().ok());
  std::vector<std::string> half;
  for (size_t i = 0; i < vs.size(); i += 2) half.push_back(vid(i));
  ASSERT_EQ(*store->delete_batch(half), half.size());
  ASSERT_TRUE(store->flush().ok());  // compacts: half of the slots are tombstones
  ASSERT_EQ(store->records().slot_count(), vs.size() / 2);

  // Loads the directory through a separate manager, so the check sees what the files hold and not
  // what the open store has in memory.
  auto loaded = SegmentManager::load_with(segments_dir_for(base));
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  // These are spans that own no data, so loaded has to stay alive until the comparison is
  // finished.
  std::vector<std::span<const float>> vectors;
  std::vector<uint32_t> slots;
  ASSERT_TRUE(collect_from_segments((*loaded)->read_view()->frozen(), vectors, slots).ok());
  ASSERT_EQ(slots.size(), vs.size() / 2);
  for (size_t i = 0; i < slots.size(); ++i) {
    // Each slot number read from a file is looked up in the compacted table. A stale segment would
    // show up as a wrong count above, a slot beyond the 20 that remain, or a vector that belongs
    // to another record.
    const auto stored = store->records().get_vector(slots[i]);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, std::vector<float>(vectors[i].begin(), vectors[i].end()));
  }
}

TEST(OptimizeTest, MergesSegmentsAndKeepsAnswers) {
  const size_t n = 300;
  const auto vs = random_rows(n, 8, 6);
  // Many small inserts into a small mutable segment: several frozen segments and a tail.
  auto store = populated(vs, 64);
  // The number of frozen segments is read before optimize, since the expected merge count is
  // derived from it and the call reduces it to one.
  const size_t frozen = store->published_view()->frozen_count();
  ASSERT_GE(frozen, 2u);
  ASSERT_GT(store->published_view()->mutable_len(), 0u);
  const auto queries = random_rows(5, 8, 7);
  std::vector<std::vector<std::pair<std::string, float>>> before;
  for (const auto& q : queries) before.push_back(hits_of(store->search_with_options(q, 10, {})));

  auto stats = store->optimize();
  ASSERT_TRUE(stats.ok()) << stats.status().message();
  EXPECT_EQ(stats->vectors_reordered, n);
  EXPECT_EQ(stats->segments_merged, frozen + 1);  // the tail is frozen first
  const auto view = store->published_view();
  EXPECT_EQ(view->frozen_count(), 1u);
  EXPECT_EQ(view->mutable_len(), 0u);
  for (size_t i = 0; i < queries.size(); ++i) {
    // Ids and distances must both match exactly; ef_search of 400 exceeds the 300 records, so the
    // graph's shape should not affect the answer.
    EXPECT_EQ(hits_of(store->search_with_options(queries[i], 10, {})), before[i]);
  }

  // Tombstones are compacted first; the rebuilt graph is then laid out as it is frozen.
  ASSERT_EQ(*store->delete_batch(std::vector<std::string>{"v7"}), 1u);
  auto compacted = store->optimize();
  ASSERT_TRUE(compacted.ok());
  EXPECT_EQ(store->records().deleted_count(), 0u);
  // 299 vectors remain after v7 is gone. The rebuild reports them as reordered but reports no
  // merge.
  EXPECT_EQ(compacted->vectors_reordered, n - 1);
  EXPECT_EQ(compacted->segments_merged, 0u);

  // Nothing left to do.
  auto again = store->optimize();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->vectors_reordered, 0u);
  EXPECT_EQ(again->segments_merged, 0u);

  // A store that was never written to must succeed with zero counts.
  auto none = make_store(4)->optimize();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->vectors_reordered, 0u);
  EXPECT_EQ(none->segments_merged, 0u);
}

// The two stores are set up to collide: "b" becomes "sub/b" under the prefix, which the target
// already holds with another vector. The source also carries a tombstone and a record without
// metadata, so one merge meets a conflict, a deleted record and missing metadata.
class MergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = make_store(2);
    other_ = make_store(2);
    ASSERT_TRUE(target_->set("x", {0, 0}, json{{"src", "target"}}).ok());
    ASSERT_TRUE(target_->set("sub/b", {9, 9}, json{{"src", "target"}}).ok());
    ASSERT_TRUE(other_->set("a", {1, 0}, json{{"src", "other"}}).ok());
    ASSERT_TRUE(other_->set("b", {2, 0}, json{{"src", "other"}}).ok());
    ASSERT_TRUE(other_->set("gone", {3, 0}, json{{"src", "other"}}).ok());
    // Written through the record table because this call can pass an absent metadata value, as
    // distinct from an empty object.
    ASSERT_TRUE(other_->records().set("bare", {4, 0}, std::nullopt).ok());
    ASSERT_EQ(*other_->delete_batch(std::vector<std::string>{"gone"}), 1u);
  }
  std::unique_ptr<VectorStore> target_;
  std::unique_ptr<VectorStore> other_;
};

TEST_F(MergeTest, PrefixedRecordsArriveAndConflictsAreSkipped) {
  // Taken before the merge to show later that the source keeps its ids, its slots and its
  // tombstone.
  const std::vector<std::string> other_ids = other_->ids();
  const size_t other_slots = other_->records().slot_count();

  auto merged = target_->merge_from_with_prefix(*other_, "sub/");
  ASSERT_TRUE(merged.ok()) << merged.status().message();
  EXPECT_EQ(*merged, 2u);  // sub/a and sub/bare; sub/b was already here
  EXPECT_EQ(target_->ids(), (std::vector<std::string>{"x", "sub/b", "sub/a", "sub/bare"}));
  EXPECT_EQ(target_->get("sub/b")->first, (std::vector<float>{9, 9}));
  EXPECT_FALSE(target_->records().get("sub/bare")->metadata.has_value());

  // Found through the metadata index and through the rebuilt graph.
  const auto from_other = MetadataFilter::Eq("src", "other");
  // Only sub/a counts: sub/b kept the target's metadata and sub/bare has none.
  EXPECT_EQ(target_->count_by_filter(from_other), 1u);
  auto hit = target_->search_with_options(std::vector<float>{1, 0}, 1,
                                       SearchOptions().with_filter(filter_of(from_other)));
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(ids_of(*hit), std::vector<std::string>{"sub/a"});
  ASSERT_NE(target_->published_view(), nullptr);
  EXPECT_EQ(target_->published_view()->len(), 4u);
  EXPECT_EQ(ids_of(*target_->search_with_options(std::vector<float>{4, 0}, 1, {})),
            std::vector<std::string>{"sub/bare"});

  EXPECT_EQ(other_->ids(), other_ids);
  EXPECT_EQ(other_->records().slot_count(), other_slots);
  EXPECT_EQ(other_->records().deleted_count(), 1u);

  // Without a prefix only "a" is new to a store that already holds "b" under its own name.
  ASSERT_TRUE(target_->set("b", {8, 8}, json::object()).ok());
  EXPECT_EQ(*target_->merge_from_with_prefix(*other_, std::nullopt), 2u);  // a, bare
  EXPECT_EQ(target_->get("b")->first, (std::vector<float>{8, 8}));
}

// Source and target are the same object, so the merge must work from the three records live at the
// start and not pick up the copies it is adding. Without a prefix each id meets itself and nothing
// is added.
TEST_F(MergeTest, FromItselfWithAPrefix) {
  auto merged = other_->merge_from_with_prefix(*other_, "copy/");
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(*merged, 3u);
  EXPECT_EQ(other_->len(), 6u);
  EXPECT_EQ(*other_->merge_from_with_prefix(*other_, std::nullopt), 0u);
}

TEST_F(MergeTest, DimensionMismatchChangesNothing) {
  auto wide = make_store(3);
  ASSERT_TRUE(wide->set("w", {1, 2, 3}, json::object()).ok());
  // An unchanged view and id list show that the dimensions are rejected before anything is
  // written.
  const auto view = target_->published_view();
  auto r = target_->merge_from_with_prefix(*wide, "p/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "Dimension mismatch: self=2, other=3");
  EXPECT_EQ(target_->ids(), (std::vector<std::string>{"x", "sub/b"}));
  EXPECT_EQ(target_->published_view(), view);

  // A target whose dimension is still 0 does not adopt the source's dimension; it is refused like
  // any other mismatch.
  auto unset = make_store(0);
  EXPECT_EQ(unset->merge_from_with_prefix(*other_, std::nullopt).status().message(),
            "Dimension mismatch: self=0, other=2");
  EXPECT_EQ(*target_->merge_from_with_prefix(*make_store(2), std::nullopt), 0u);
}

}  // namespace
}  // namespace tarndb
