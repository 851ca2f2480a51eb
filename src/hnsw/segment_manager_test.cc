/*
 * Drives a segment manager through its whole cycle: vectors go into one mutable segment, which is
 * frozen when an insert finds it full, and frozen segments are merged into larger ones. Searches
 * go through a read view, a fixed list of segments whose hits are combined by distance. A
 * background merge builds its result on another thread, and the owner publishes it by calling
 * complete_pending_merge. The helpers store row i under slot i in most tests, so hits can be
 * compared directly with brute-force row numbers. Other tests cover the marker file of a running
 * merge and readers that search during inserts and merges.
 */
#include "hnsw/segment_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "hnsw/build_test_util.h"
#include "hnsw/parallel_builder.h"
#include "hnsw/pending_merge_marker.h"

namespace tarndb {
namespace {

using testing::brute_force_knn;
using testing::random_vectors;
using testing::recall;
using testing::rows;

// Builds a config with a small graph (m 8, ef_construction 64) so that tests run fast. The
// capacity matters most to callers: it decides at which insert the mutable segment freezes. Other
// fields keep their defaults; the SQ8 test switches quantization on afterwards.
SegmentConfig config(size_t dims, size_t capacity, Metric metric = Metric::L2) {
  SegmentConfig c;
  c.dimensions = dims;
  c.segment_capacity = capacity;
  c.params.m = 8;
  c.params.ef_construction = 64;
  c.distance_fn = metric;
  return c;
}

// Uses EXPECT rather than ASSERT because ASSERT returns without a value and so compiles only in
// void functions.
std::unique_ptr<SegmentManager> make_manager(const SegmentConfig& c) {
  auto m = SegmentManager::create(c);
  EXPECT_TRUE(m.ok()) << m.status().message();
  return std::move(m).value();
}

// Inserts rows [begin, end) of `vecs` one at a time, row i under slot i.
void insert_rows(SegmentManager& m, std::span<const std::span<const float>> vecs, size_t begin,
                 size_t end) {
  // Slot equals row number, which the recall checks rely on. A failed ASSERT here leaves only this
  // helper, not the calling test, so callers check lengths and segment counts themselves.
  for (size_t i = begin; i < end; ++i) {
    auto node = m.insert_into_published_mutable(vecs[i], static_cast<uint32_t>(i));
    ASSERT_TRUE(node.ok()) << node.status().message();
  }
}

// Keeps the hits in their order and drops the distances. The result can be compared with
// brute-force row numbers only where row i was stored under slot i.
std::vector<uint32_t> slots_of(const std::vector<SegmentSearchResult>& hits) {
  std::vector<uint32_t> out;
  for (const auto& h : hits) out.push_back(h.slot);
  return out;
}

// Averages recall at 10 with ef 32 over the queries, taking an exact scan of `base` as the truth.
// `base` must hold exactly the rows the view contains, and `queries` must not be empty, as the sum
// is divided by its size.
double view_recall(const PublishedSegmentView& view, std::span<const std::span<const float>> base,
                   std::span<const std::span<const float>> queries, Metric metric) {
  double total = 0.0;
  for (auto q : queries) {
    auto hits = view.search(q, 10, 32);
    EXPECT_TRUE(hits.ok()) << hits.status().message();
    total += recall(slots_of(*hits), brute_force_knn(base, q, 10, metric));
  }
  return total / static_cast<double>(queries.size());
}

// A scratch directory removed at the end of the test.
struct TempDir {
  // Named after the running test and the process id, so test processes running at the same time
  // get separate directories. Tests declare it before the manager: locals are destroyed in reverse
  // order, so the manager goes first and the directory after it.
  std::filesystem::path path;
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path = std::filesystem::temp_directory_path() /
           ("tarn_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left, since the tests check that
    // certain files do not exist.
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// With capacity 3, the third insert fills the segment but freezes nothing; the fourth finds it
// full, freezes it as segment 0 and becomes node 0 of a new mutable segment.
TEST(SegmentManagerTest, FullMutableSegmentRollsOverOnNextInsert) {
  std::vector<float> data = random_vectors(4, 4, 21);
  auto vecs = rows(data, 4);
  auto m = make_manager(config(4, 3));
  insert_rows(*m, vecs, 0, 3);
  EXPECT_EQ(m->mutable_len(), 3u);
  EXPECT_EQ(m->frozen_count(), 0u);
  const uint64_t gen = m->generation();

  auto node = m->insert_into_published_mutable(vecs[3], 3);
  ASSERT_TRUE(node.ok());
  EXPECT_EQ(*node, 0u) << "the fourth vector starts a fresh mutable segment";
  EXPECT_EQ(m->mutable_len(), 1u);
  ASSERT_EQ(m->frozen_count(), 1u);
  const auto view = m->read_view();
  EXPECT_EQ(view->frozen()[0]->id(), 0u);
  EXPECT_EQ(view->frozen()[0]->len(), 3u);
  // A segment gets its id when it is frozen, not when it starts to fill: one frozen segment has
  // used id 0, and the current mutable one has used none.
  EXPECT_EQ(m->next_segment_id(), 1u);
  EXPECT_EQ(m->generation(), gen + 2) << "rollover and frozen append each count";
  EXPECT_EQ(view->generation(), m->generation());
  EXPECT_EQ(m->len(), 4u);

  // Freezing an empty mutable segment publishes no segment and consumes no id.
  auto empty = make_manager(config(4, 3));
  ASSERT_TRUE(empty->freeze_mutable().ok());
  EXPECT_EQ(empty->frozen_count(), 0u);
  EXPECT_EQ(empty->next_segment_id(), 0u);
  EXPECT_EQ(empty->generation(), 1u);
  // The generation must stay where the freeze above left it, because flush returns early when
  // there is nothing to freeze.
  ASSERT_TRUE(empty->flush().ok());
  EXPECT_EQ(empty->generation(), 1u) << "flush of an empty mutable segment does nothing";
}

// Checks the merge policy on segment sizes alone; no merge runs here.
TEST(SegmentManagerTest, MergeDecision) {
  // Frozen segments of the given sizes, built once and reused by every case.
  std::vector<float> data = random_vectors(600, 4, 22);
  auto vecs = rows(data, 4);
  std::map<size_t, std::shared_ptr<const FrozenSegment>> by_size;
  for (size_t size : {1, 10, 30, 50, 600}) {
    auto index = HNSWIndex::build_parallel_from_refs(4, config(4, 1).params, Metric::L2, false,
                                                     std::span(vecs).first(size));
    ASSERT_TRUE(index.ok());
    // The size doubles as the segment id. A case such as {600, 600} lists the same shared segment
    // twice, which is enough because the test asks for a decision and never merges the list.
    by_size[size] = std::make_shared<const FrozenSegment>(std::move(index).value(), size);
  }
  struct Case {
    std::vector<size_t> sizes;
    // Whether FrozenMergeInput::from yields anything to decide on. When it is false, the `merge`
    // field is not looked at.
    bool has_input;
    bool merge;
  };
  const std::vector<Case> cases = {
      {{600}, false, false},                    // one segment: nothing to merge
      {{600, 600}, true, true},                 // 1200 ≥ min_vectors
      {{10, 50}, true, true},                   // ratio 5 > 4
      {{10, 30}, true, false},                  // ratio 3
      {{50, 10, 10, 30}, true, true},           // ratio 5 among four
      {{1, 1, 1, 1, 1, 1, 1, 1}, true, true},   // max_segments
      {{1, 1, 1, 1, 1, 1, 1}, true, false},
  };
  // The default limits are tested on both sides: largest to smallest 50/10 = 5 merges and 30/10 =
  // 3 does not; eight segments of one vector merge and seven do not.
  MergePolicy policy;
  for (const Case& c : cases) {
    FrozenList list;
    for (size_t s : c.sizes) list.push_back(by_size[s]);
    auto input = FrozenMergeInput::from(list);
    ASSERT_EQ(input.has_value(), c.has_input);
    if (input) {
      EXPECT_EQ(policy.should_merge_input(*input), c.merge) << c.sizes.size();
    }
  }

  // Past min_vectors, the segments besides the largest must add up to a quarter of it (the
  // largest grows by a constant factor at every merge), or max_segments be reached.
  MergePolicy tiered;
  // Low enough that every case below is past it, the smallest total being 600 + 7 = 607. The ratio
  // rule no longer decides there: {600, 50} has ratio 12 and still must not merge.
  tiered.min_vectors = 60;
  const std::vector<Case> grown = {
      {{600, 600}, true, true},
      {{600, 50}, true, false},                      // 50 · 4 < 600
      {{50, 600, 50, 30}, true, false},              // 130 · 4 < 600
      {{600, 50, 50, 50}, true, true},               // 150 · 4 ≥ 600
      {{600, 1, 1, 1, 1, 1, 1, 1}, true, true},      // max_segments
  };
  for (const Case& c : grown) {
    FrozenList list;
    for (size_t s : c.sizes) list.push_back(by_size[s]);
    auto input = FrozenMergeInput::from(list);
    ASSERT_TRUE(input.has_value());
    EXPECT_EQ(tiered.should_merge_input(*input), c.merge) << c.sizes.size() << " segments";
  }
}

// A merge inserts the other segments into a copy of the largest: every slot ends up in the
// merged graph exactly once, the sources are untouched, and the graph finds its own vectors.
TEST(SegmentManagerTest, MergeInsertsIntoACopyOfTheLargest) {
  const size_t dims = 12;
  // The largest segment is in the middle, so a merge that simply took the first or last one as its
  // base would not be the case tested here.
  const std::vector<size_t> sizes = {300, 900, 200};
  std::vector<float> data = random_vectors(1400, dims, 41);
  auto vecs = rows(data, dims);
  for (Metric metric : {Metric::L2, Metric::Cosine}) {
    SegmentConfig cfg = config(dims, 100000, metric);
    FrozenList sources;
    size_t at = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      auto index = HNSWIndex::build_parallel_from_refs(dims, cfg.params, metric, false,
                                                       std::span(vecs).subspan(at, sizes[i]));
      ASSERT_TRUE(index.ok());
      // Replaces each record's stored id with the row number in the whole data set; for the second
      // segment `at` is 300, so its node 5 stores 305. This has to happen before the index moves
      // into a const FrozenSegment.
      for (uint32_t j = 0; j < sizes[i]; ++j) {
        index->storage_mut().set_stored_id(j, static_cast<uint32_t>(at + j));
      }
      sources.push_back(std::make_shared<const FrozenSegment>(std::move(index).value(), i));
      at += sizes[i];
    }
    // Copies the level 0 list of node 0 of the largest segment before the merge, to compare with
    // the same list afterwards. The NeighborList stays in a named variable while its ids are read,
    // so ids that point into it remain valid.
    const std::vector<uint32_t> base_level0 = [&] {
      const NeighborList ids_list = sources[1]->index().storage().neighbors_at(0, 0);
      auto ids = ids_list.ids();
      return std::vector<uint32_t>(ids.begin(), ids.end());
    }();
    size_t merged_count = 0;
    auto merged = merge_frozen_segments(cfg, sources, &merged_count);
    ASSERT_TRUE(merged.ok()) << merged.status().message();
    EXPECT_EQ(merged_count, 1400u);
    const NodeStorage& s = merged->storage();
    ASSERT_EQ(s.len(), 1400u);
    std::vector<int> seen(1400, 0);
    // at() throws on a stored id of 1400 or more instead of writing past the vector. With 1400
    // records and 1400 counters, all counters equal to 1 means no slot was lost or doubled.
    for (uint32_t i = 0; i < s.len(); ++i) ++seen.at(s.stored_id(i));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 1400) << "every slot exactly once";
    const NeighborList again_list = sources[1]->index().storage().neighbors_at(0, 0);
    auto again = again_list.ids();
    EXPECT_EQ(std::vector<uint32_t>(again.begin(), again.end()), base_level0) << "source untouched";
    size_t found = 0;
    // Searches for each vector itself and expects its own row as the nearest hit. The graph search
    // is approximate, so 1386 of 1400, or 99 %, is enough.
    for (uint32_t j = 0; j < 1400; ++j) {
      auto hits = merged->search(vecs[j], 1, 64);
      ASSERT_TRUE(hits.ok());
      found += !hits->empty() && hits->front().id == j;
    }
    EXPECT_GE(found, 1386u) << metric_name(metric);
  }
}

// The base of a merge is often a segment reopened from its file: its records are mapped, and
// its upper lists, which the file does not align to 4 bytes, are read as copies. Here the base
// is built one insert at a time (so a few nodes hold lists above their level byte), saved,
// reopened and merged with small batch-built segments: the builder takes the base's lists over
// exactly, and the merged graph finds neighbours as well as one rebuilt from all the vectors.
TEST(SegmentManagerTest, MergeOnAReopenedSegmentMatchesAFullRebuild) {
  // 1200 rows form the base and the other 1200 come in 8 batches of 150, so the base is the
  // largest source by far.
  const size_t dims = 16, n = 2400, base_n = 1200, batch = 150;
  testing::DataSet d = testing::make_dataset(n, 100, dims, 43);
  auto vecs = rows(d.base, dims);
  auto qs = rows(d.queries, dims);
  TempDir dir;
  for (Metric metric : {Metric::L2, Metric::Cosine}) {
    SCOPED_TRACE(metric_name(metric));
    // The capacity equals the base size, so 1200 inserts fill the mutable segment without a
    // rollover and the flush then freezes them as a single segment.
    SegmentConfig cfg = config(dims, base_n, metric);
    auto m = make_manager(cfg);
    insert_rows(*m, vecs, 0, base_n);
    ASSERT_TRUE(m->flush().ok());
    ASSERT_EQ(m->frozen_count(), 1u);
    const auto file = dir.path / "segment_0.bin";
    ASSERT_TRUE(m->read_view()->frozen()[0]->save(file).ok());
    auto loaded = FrozenSegment::load_mmap(file);
    ASSERT_TRUE(loaded.ok()) << loaded.status().message();
    const NodeStorage& bs = loaded->index().storage();
    ASSERT_TRUE(bs.is_mmap_backed());
    // Counts lists above level 0 that could not be borrowed from the mapping. The assertion after
    // the loop makes sure the base really has such lists; otherwise the test could pass without
    // reaching the copying path.
    size_t copied = 0;
    for (uint32_t i = 0; i < bs.len(); ++i) {
      for (size_t l = 1; l <= bs.upper_level_count(i); ++l) {
        copied += !bs.neighbors_at_level_cow(i, l).is_borrowed();
      }
    }
    ASSERT_GT(copied, 0u) << "the base's upper lists are read as copies";

    FrozenList sources{std::make_shared<const FrozenSegment>(std::move(loaded).value())};
    for (size_t at = base_n; at < n; at += batch) {
      auto index = HNSWIndex::build_parallel_from_refs(dims, cfg.params, metric, false,
                                                       std::span(vecs).subspan(at, batch));
      ASSERT_TRUE(index.ok());
      // The base already holds slots 0 to 1199 from insert_rows. The batches continue from there,
      // so every stored id is a row of `vecs`.
      for (uint32_t j = 0; j < batch; ++j) {
        index->storage_mut().set_stored_id(j, static_cast<uint32_t>(at + j));
      }
      sources.push_back(std::make_shared<const FrozenSegment>(std::move(index).value(), at));
    }
    std::vector<std::span<const float>> all;
    std::vector<uint32_t> slots;
    ASSERT_TRUE(collect_from_segments(sources, all, slots).ok());

    // Builds only the starting state of a merge on the base, so the lists it took over can be
    // compared before any other vector is linked in.
    auto builder = ParallelBuilder::create_on(sources[0]->index(), all);
    ASSERT_TRUE(builder.ok());
    std::vector<uint32_t> got;
    size_t lists = 0;
    for (uint32_t i = 0; i < bs.len(); ++i) {
      for (size_t l = 0; l <= bs.level(i); ++l) {
        const NeighborList source = bs.neighbors_at(i, l);
        // A source list may be longer than the level allows in the builder, so at most
        // m_for_level(l) ids are expected. They must be the first ones, in the same order, since
        // whole vectors are compared.
        const auto want = source.ids().first(std::min(source.size(), cfg.params.m_for_level(l)));
        (*builder)->neighbors().get_neighbors(i, l, got);
        ASSERT_EQ(got, std::vector<uint32_t>(want.begin(), want.end()))
            << "node " << i << " level " << l;
        ++lists;
      }
    }
    // Each base node adds its level 0 list to the count, so a count above the node number proves
    // that upper lists were compared too.
    EXPECT_GT(lists, bs.len());

    auto merged = merge_frozen_segments(cfg, sources);
    ASSERT_TRUE(merged.ok()) << merged.status().message();
    // Reference graph, built from nothing with the same vectors and slots, so a difference in
    // recall comes from how the graph was made and not from the data.
    auto rebuilt = build_merged_index(cfg, all, slots);
    ASSERT_TRUE(rebuilt.ok());
    ASSERT_EQ(merged->len(), n);
    auto mean_recall = [&](const HNSWIndex& g) {
      double total = 0.0;
      for (auto q : qs) {
        // ef equals k, the smallest width a search of 10 accepts. A wider search could hide weak
        // links in the merged graph.
        auto hits = g.search(q, 10, 10);
        EXPECT_TRUE(hits.ok());
        std::vector<uint32_t> found;
        for (const auto& h : *hits) found.push_back(h.id);
        total += recall(found, brute_force_knn(vecs, q, 10, metric));
      }
      return total / static_cast<double>(qs.size());
    };
    const double on_base = mean_recall(*merged), full = mean_recall(*rebuilt);
    // The two graphs are linked differently, so a gap of 0.03 is allowed. The fixed floor of 0.9
    // below catches the case where both are equally poor.
    EXPECT_GE(on_base, full - 0.03) << "rebuilt from all vectors: " << full;
    EXPECT_GE(on_base, 0.9);
  }
}

// The same slot may live in several segments, and search returns each copy. A caller that wants
// distinct slots must remove the repeats itself.
TEST(SegmentManagerTest, SearchMergesSegmentsAndDoesNotDeduplicate) {
  const size_t dims = 8;
  std::vector<float> data = random_vectors(60, dims, 23);
  auto vecs = rows(data, dims);
  auto m = make_manager(config(dims, 20));
  insert_rows(*m, vecs, 0, 50);  // two frozen segments of 20, ten in the mutable segment
  // Goes straight into its own frozen segment, without passing through the mutable one, so the
  // count rises from 2 to 3 although the mutable segment is not full.
  ASSERT_EQ(m->frozen_count(), 2u);
  // The same slot in another segment: a batch holding row 3 again under slot 3.
  std::vector<std::span<const float>> again{vecs[3]};
  std::vector<uint32_t> again_slot{3};
  ASSERT_TRUE(m->insert_batch_parallel_from_refs(again, again_slot).ok());
  ASSERT_EQ(m->frozen_count(), 3u);

  auto hits = m->search(vecs[3], 10, 32);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 10u);
  for (size_t i = 1; i < hits->size(); ++i) {
    EXPECT_LE((*hits)[i - 1].distance, (*hits)[i].distance);
  }
  // Row 3 is found once in the first segment and once in the batch, both at distance 0, so slot 3
  // takes the first two places.
  EXPECT_EQ((*hits)[0].slot, 3u);
  EXPECT_EQ((*hits)[1].slot, 3u);
  EXPECT_EQ((*hits)[1].distance, 0.0f);

  // The filter sees slots, not node numbers. Slots 40 to 49 are the first ten nodes of the mutable
  // segment, so a filter applied to node numbers would reject them all.
  auto filtered = m->search_with_filter(vecs[3], 5, 32, [](uint32_t slot) { return slot >= 40; });
  ASSERT_TRUE(filtered.ok());
  ASSERT_EQ(filtered->size(), 5u);
  for (const auto& h : *filtered) EXPECT_GE(h.slot, 40u);

  // An invalid k comes back as an error status with both values in its text, not as an empty
  // result.
  auto bad = m->search(vecs[3], 0, 32);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(),
            "Invalid search parameters: k=0, ef=32. Requirements: k > 0, ef >= k");
}

// A view's search must equal searching each of its segments alone and merging the parts. 550
// inserts at capacity 100 give five frozen segments and 50 vectors in the mutable one.
TEST(SegmentManagerTest, ParallelFrozenSearchMatchesSegmentBySegment) {
  const size_t dims = 8;
  std::vector<float> data = random_vectors(600, dims, 24);
  auto vecs = rows(data, dims);
  auto m = make_manager(config(dims, 100));
  MergePolicy never;
  // Limits far above the number of segments keep the policy from starting a merge, so the five
  // frozen segments stay as they are.
  never.max_segments = 1000;
  never.min_segments = 1000;
  m->set_merge_policy(never);
  insert_rows(*m, vecs, 0, 550);
  auto view = m->read_view();
  ASSERT_EQ(view->frozen_count(), 5u);

  for (size_t q = 0; q < 10; ++q) {
    std::vector<float> query = random_vectors(1, dims, 500 + q);
    auto all = view->search(query, 10, 40);
    ASSERT_TRUE(all.ok());
    // Both answers come from the same view, so they cover the same segments. The mutable segment
    // can only be searched inside with_read, and its hits are returned from there by value.
    std::vector<SegmentSearchResult> expected =
        *view->mutable_segment()->with_read([&](const MutableSegment& s) { return s.search(query, 10, 40); });
    for (const auto& f : view->frozen()) {
      auto part = f->search(query, 10, 40);
      ASSERT_TRUE(part.ok());
      expected.insert(expected.end(), part->begin(), part->end());
    }
    // Cuts the parts, up to 10 hits from each of 6 segments, down to the best 10 overall.
    merge_top_k_segment_results(expected, 10);
    EXPECT_EQ(slots_of(*all), slots_of(expected));
  }
}

// Follows one data set from many segments to one and requires the same recall before and after the
// merge, for both metrics.
TEST(SegmentManagerTest, RecallAfterFreezingAndMerging) {
  const size_t n = 3000, dims = 16;
  testing::DataSet d = testing::make_dataset(n, 40, dims, 25);
  auto vecs = rows(d.base, dims);
  auto qs = rows(d.queries, dims);
  for (Metric metric : {Metric::L2, Metric::Cosine}) {
    auto m = make_manager(config(dims, 700, metric));
    MergePolicy never;
    never.min_segments = never.max_segments = 1000;
    m->set_merge_policy(never);
    // 1500 inserts at capacity 700 freeze two segments of 700 and leave 100 vectors in the mutable
    // one.
    insert_rows(*m, vecs, 0, 1500);
    // The second half arrives as two batches, each its own frozen segment.
    std::vector<uint32_t> slots(n);
    for (uint32_t i = 0; i < n; ++i) slots[i] = i;
    ASSERT_TRUE(m->insert_batch_parallel_from_refs(std::span(vecs).subspan(1500, 700),
                                                   std::span(slots).subspan(1500, 700)).ok());
    // This batch holds 800 vectors, more than the capacity of 700, and still becomes one segment:
    // the capacity bounds the mutable segment and does not split batches. That makes four frozen
    // segments.
    ASSERT_TRUE(m->insert_batch_parallel_from_refs(std::span(vecs).subspan(2200),
                                                   std::span(slots).subspan(2200)).ok());
    EXPECT_EQ(m->frozen_count(), 4u);
    EXPECT_EQ(m->len(), n);
    EXPECT_GE(view_recall(*m->read_view(), vecs, qs, metric), 0.95) << metric_name(metric);

    auto before = m->read_view();
    auto stats = m->optimize();
    ASSERT_TRUE(stats.ok()) << stats.status().message();
    ASSERT_TRUE(stats->has_value());
    EXPECT_EQ((*stats)->vectors_merged, n);
    // Four frozen segments plus the 100 mutable vectors, which optimize freezes first; that is
    // also why mutable_len is 0 afterwards.
    EXPECT_EQ((*stats)->segments_merged, 5u);
    EXPECT_EQ((*stats)->fast_path_inserts, n);
    EXPECT_EQ((*stats)->total_duration, (*stats)->join_set_insert_duration);
    EXPECT_EQ(m->frozen_count(), 1u);
    EXPECT_EQ(m->mutable_len(), 0u);
    EXPECT_EQ(m->read_view()->frozen()[0]->len(), n);
    EXPECT_GE(view_recall(*m->read_view(), vecs, qs, metric), 0.95) << metric_name(metric);
    // A view taken before the merge still answers from the segments it names.
    EXPECT_GE(view_recall(*before, vecs, qs, metric), 0.95);

    // Nothing to merge is not an error: the status is ok and the optional inside is empty.
    auto none = m->merge_all_frozen();
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value()) << "one frozen segment is nothing to merge";
  }
}

TEST(SegmentManagerTest, BackgroundMergePublishesOnOwnerAndCleansMarker) {
  const size_t dims = 8;
  TempDir dir;
  std::vector<float> data = random_vectors(1300, dims, 27);
  auto vecs = rows(data, dims);
  auto m = make_manager(config(dims, 600));
  m->set_pending_merge_dir(dir.path);
  // Atomic because the writer runs on the merge thread while the test runs on this one.
  std::atomic<int> writes{0};
  m->set_segment_writer([&](const FrozenSegment& s, const std::filesystem::path& file) {
    std::ofstream(file) << s.id();
    ++writes;
    return Status::OK();
  });
  // Insert 601 froze segment 0, but one segment is nothing to merge. Insert 1201 freezes segment
  // 1, and the two together start the merge, whose result takes id 2.
  insert_rows(*m, vecs, 0, 1201);  // the 1201st insert freezes the second segment of 600
  ASSERT_TRUE(m->has_pending_merge()) << "600 + 600 vectors must start a merge";
  const std::filesystem::path marker = dir.path / kPendingMergeFileName;
  // The marker appears once the merge thread has written its files.
  for (int i = 0; i < 100000000 && !std::filesystem::exists(marker); ++i) std::this_thread::yield();
  ASSERT_TRUE(std::filesystem::exists(marker));
  // The segment file must already be there when the marker is seen, so a marker never names a file
  // that is still to be written.
  EXPECT_TRUE(std::filesystem::exists(dir.path / "segment_2.bin"));
  auto j = nlohmann::json::parse(std::ifstream(marker));
  EXPECT_EQ(j["merged_segment_id"], 2);
  EXPECT_EQ(j["source_ids"], nlohmann::json::array({0, 1}));
  EXPECT_EQ(j["total_vectors"], 1200);
  EXPECT_EQ(m->frozen_count(), 2u) << "nothing is published until the owner completes it";

  const uint64_t gen = m->generation();
  // Passing true waits for the merge thread, so the state is Finished here and not that of a merge
  // still running.
  PendingMergeCompletion done = m->complete_pending_merge(true);
  EXPECT_EQ(done.state, PendingMergeCompletion::State::Finished);
  // The number of source segments swapped for the merged one. The swap is a single publication, so
  // the generation rises by one.
  EXPECT_EQ(done.replaced, std::optional<size_t>(2));
  EXPECT_EQ(m->generation(), gen + 1);
  ASSERT_EQ(m->frozen_count(), 1u);
  EXPECT_EQ(m->read_view()->frozen()[0]->id(), 2u);
  EXPECT_EQ(m->read_view()->frozen()[0]->len(), 1200u);
  // Publishing removes the marker but keeps the segment file. The writer count below shows that
  // the owner did not write the segment a second time.
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(std::filesystem::exists(dir.path / "segment_2.bin"));
  EXPECT_EQ(writes.load(), 1);
  // The merge has been collected, so a second call finds nothing pending.
  EXPECT_EQ(m->complete_pending_merge(true).state, PendingMergeCompletion::State::Idle);

  // The merged segment answers with the original slots.
  auto hits = m->search(vecs[123], 1, 32);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ((*hits)[0].slot, 123u);
  EXPECT_EQ(m->len(), 1201u);
}

// optimize while a background merge of every frozen segment is running: that merge does the
// work, and optimize reports it instead of "nothing merged".
TEST(SegmentManagerTest, OptimizeCountsTheBackgroundMergeItFinishes) {
  const size_t dims = 8;
  std::vector<float> data = random_vectors(1201, dims, 28);
  auto vecs = rows(data, dims);
  auto m = make_manager(config(dims, 600));
  insert_rows(*m, vecs, 0, 1201);  // two frozen segments of 600: a merge of both starts
  ASSERT_TRUE(m->has_pending_merge());
  // The last vector is frozen into a third segment, then merged with the background result.
  auto stats = m->optimize();
  ASSERT_TRUE(stats.ok());
  ASSERT_TRUE(stats->has_value());
  // Counts original segments across both merges, 600 + 600 + 1 vectors in three segments. Counting
  // only the last merge would give two, the background result and the third segment.
  EXPECT_EQ((*stats)->segments_merged, 3u);
  EXPECT_EQ((*stats)->vectors_merged, 1201u);
  EXPECT_EQ(m->frozen_count(), 1u);
}

// A merge result may replace its sources only while they still stand, in order, at the front of
// the frozen list. Otherwise publishing it could drop or repeat vectors, so the result is thrown
// away.
TEST(SegmentManagerTest, StaleMergeIsDiscardedWithItsFiles) {
  const size_t dims = 8;
  TempDir dir;
  std::vector<float> data = random_vectors(1300, dims, 28);
  auto vecs = rows(data, dims);
  auto m = make_manager(config(dims, 600));
  m->set_pending_merge_dir(dir.path);
  m->set_segment_writer([](const FrozenSegment&, const std::filesystem::path& file) {
    std::ofstream(file) << "x";
    return Status::OK();
  });
  insert_rows(*m, vecs, 0, 1201);
  ASSERT_TRUE(m->has_pending_merge());
  // The frozen list changes under the running merge: its sources are no longer a prefix.
  FrozenList reversed = m->read_view()->frozen();
  std::reverse(reversed.begin(), reversed.end());
  // The list becomes segments 1, 0 while the running merge was started on 0, 1.
  m->restore_all_frozen(reversed);

  PendingMergeCompletion done = m->complete_pending_merge(true);
  // Finished says only that the merge has ended. Whether it was published is told by `replaced`,
  // which is empty here.
  EXPECT_EQ(done.state, PendingMergeCompletion::State::Finished);
  EXPECT_FALSE(done.replaced.has_value());
  EXPECT_EQ(m->frozen_count(), 2u);
  // Segment 1 in front shows that the reversed list was left as it was.
  EXPECT_EQ(m->read_view()->frozen()[0]->id(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.path / kPendingMergeFileName));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "segment_2.bin"));
}

// A store that was never flushed has no segments directory yet: its merges still publish
// (creating the directory), instead of failing one after another while segments pile up.
TEST(SegmentManagerTest, BackgroundMergeCreatesAMissingSegmentsDirectory) {
  const size_t dims = 8;
  TempDir dir;
  // TempDir creates only the parent, so this directory does not exist when the merge starts.
  const std::filesystem::path segments = dir.path / "db.segments";
  std::vector<float> data = random_vectors(1300, dims, 30);
  auto vecs = rows(data, dims);
  auto m = make_manager(config(dims, 600));
  m->set_pending_merge_dir(segments);
  insert_rows(*m, vecs, 0, 1201);
  ASSERT_TRUE(m->has_pending_merge());
  PendingMergeCompletion done = m->complete_pending_merge(true);
  ASSERT_TRUE(done.replaced.has_value());
  EXPECT_EQ(*done.replaced, 2u);
  EXPECT_EQ(m->frozen_count(), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(segments));
}

TEST(SegmentManagerTest, FailedBackgroundMergeLeavesSegmentsAndNoMarker) {
  const size_t dims = 8;
  TempDir dir;
  std::vector<float> data = random_vectors(1300, dims, 29);
  auto vecs = rows(data, dims);
  auto m = make_manager(config(dims, 600));
  m->set_pending_merge_dir(dir.path);
  // Every write fails, so the merged segment has no file and must not be published. The two
  // sources stay in use, and neither the marker nor its temporary file may remain.
  m->set_segment_writer([](const FrozenSegment&, const std::filesystem::path&) {
    return HNSWError::io("disk full").status();
  });
  insert_rows(*m, vecs, 0, 1201);
  ASSERT_TRUE(m->has_pending_merge());
  PendingMergeCompletion done = m->complete_pending_merge(true);
  EXPECT_EQ(done.state, PendingMergeCompletion::State::Finished);
  EXPECT_FALSE(done.replaced.has_value());
  EXPECT_EQ(m->frozen_count(), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir.path / kPendingMergeFileName));
  EXPECT_FALSE(std::filesystem::exists(dir.path / kPendingMergeTempFileName));
}

TEST(SegmentManagerTest, BatchesAndParallelBuiltManagers) {
  const size_t n = 1500, dims = 8;
  std::vector<float> data = random_vectors(n, dims, 30);
  auto vecs = rows(data, dims);
  std::vector<uint32_t> slots(n);
  // Slots differ from row numbers on purpose: row 77 must come back as slot 770, which shows that
  // searches return the stored slot and not the node number.
  for (uint32_t i = 0; i < n; ++i) slots[i] = 10 * i;

  // Puts all 1500 vectors into the mutable segment, though the config asks for a capacity of 500.
  // The segment gets the default capacity instead, so nothing is frozen.
  auto built = SegmentManager::build_parallel_with_slots_from_refs(config(dims, 500), vecs, slots);
  ASSERT_TRUE(built.ok());
  SegmentManager& m = **built;
  EXPECT_EQ(m.frozen_count(), 0u);
  EXPECT_EQ(m.mutable_len(), n);
  const size_t capacity = m.read_view()->mutable_segment()->with_read(
      [](const MutableSegment& s) { return s.capacity(); });
  EXPECT_EQ(capacity, kDefaultSegmentCapacity);
  auto hits = m.search(vecs[77], 1, 32);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ((*hits)[0].slot, 770u);

  // A batch becomes one frozen segment whose records hold the given slots.
  std::vector<uint32_t> batch_slots{5000, 5001, 5002};
  ASSERT_TRUE(m.insert_batch_parallel_from_refs(std::span(vecs).first(3), batch_slots).ok());
  ASSERT_EQ(m.frozen_count(), 1u);
  const auto& seg = *m.read_view()->frozen()[0];
  // A set, because the test asks which slots are stored and not at which node each one sits.
  std::set<uint32_t> stored;
  for (uint32_t i = 0; i < seg.len(); ++i) stored.insert(seg.index().storage().stored_id(i));
  EXPECT_EQ(stored, (std::set<uint32_t>{5000, 5001, 5002}));
  ASSERT_TRUE(m.insert_batch_parallel_from_refs({}, {}).ok());
  EXPECT_EQ(m.frozen_count(), 1u) << "an empty batch adds no segment";

  // The first vector of this batch is valid and the second is one float short. The whole batch is
  // refused and the frozen count stays at 1, so no part of it is published.
  std::vector<float> wrong(dims - 1, 1.0f);
  std::vector<std::span<const float>> bad{vecs[0], wrong};
  std::vector<uint32_t> bad_slots{1, 2};
  Status st = m.insert_batch_parallel_from_refs(bad, bad_slots);
  EXPECT_EQ(st.message(), "Dimension mismatch: expected 8, got 7");
  EXPECT_EQ(m.frozen_count(), 1u);
}

// Eight segments of equal size would reach max_segments in the policy test above. With
// quantization on, neither the background merge nor an explicit merge_all_frozen may touch them.
TEST(SegmentManagerTest, Sq8SegmentsAreNotMerged) {
  const size_t dims = 8;
  std::vector<float> data = random_vectors(400, dims, 31);
  auto vecs = rows(data, dims);
  SegmentConfig c = config(dims, 100);
  c.quantization = true;
  auto m = make_manager(c);
  std::vector<uint32_t> slots(400);
  for (uint32_t i = 0; i < 400; ++i) slots[i] = i;
  for (size_t b = 0; b < 8; ++b) {
    ASSERT_TRUE(m->insert_batch_parallel_from_refs(std::span(vecs).subspan(b * 50, 50),
                                                   std::span(slots).subspan(b * 50, 50)).ok());
  }
  EXPECT_FALSE(m->has_pending_merge());
  for (const auto& s : m->read_view()->frozen()) {
    EXPECT_TRUE(s->index().storage().sq8_trained()) << "a frozen SQ8 graph holds codes";
  }
  // Refusing to merge is reported like having nothing to merge: an ok status with an empty
  // optional.
  auto merged = m->merge_all_frozen();
  ASSERT_TRUE(merged.ok());
  EXPECT_FALSE(merged->has_value());
  EXPECT_EQ(m->frozen_count(), 8u);
  // Row 260 is the eleventh vector of the sixth batch, so the search has to reach across segments
  // to find it.
  auto hits = m->search(vecs[260], 1, 32);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ((*hits)[0].slot, 260u);
}

// Searches on several threads while the owner inserts one by one (freezing every 150 vectors),
// adds batches and merges in the background and synchronously. Every view must contain every
// vector inserted before it was taken, exactly once.
TEST(SegmentManagerTest, ConcurrentSearchesDuringInsertsFreezesAndMerges) {
  const size_t n = 2400, dims = 12;
  std::vector<float> data = random_vectors(n, dims, 32);
  auto vecs = rows(data, dims);
  std::vector<uint32_t> slots(n);
  for (uint32_t i = 0; i < n; ++i) slots[i] = i;
  auto m = make_manager(config(dims, 150));
  insert_rows(*m, vecs, 0, 200);

  std::atomic<size_t> inserted{200};
  std::atomic<bool> stop{false};
  // Readers count what they see instead of asserting, and the main thread checks the totals after
  // joining them.
  std::atomic<size_t> searches{0}, exact{0}, failures{0};
  auto reader = [&](uint64_t seed) {
    std::mt19937_64 rng(seed);
    while (!stop.load()) {
      // Must be read before the view is taken. In the other order, an insert between the two steps
      // would make `known` larger than an older view and report a failure that never happened.
      const size_t known = inserted.load();
      auto view = m->read_view();
      if (view->len() < known) ++failures;
      // `inserted` starts at 200, so the modulus is never zero, and row j is certain to be in the
      // view.
      const size_t j = rng() % known;
      auto hits = view->search(vecs[j], 5, 32);
      if (!hits.ok()) {
        ++failures;
        continue;
      }
      std::set<uint32_t> distinct;
      for (size_t i = 0; i < hits->size(); ++i) {
        const auto& h = (*hits)[i];
        // A repeated slot would mean that the view shows a vector twice, for example in a merged
        // segment and in one of its sources.
        if (h.slot >= n || !distinct.insert(h.slot).second) ++failures;
        if (i > 0 && (*hits)[i - 1].distance > h.distance) ++failures;
      }
      // Missing the exact row is not a failure, as the graph search is approximate. These hits are
      // counted and compared with a 95 % share at the end.
      if (!hits->empty() && (*hits)[0].slot == j && (*hits)[0].distance == 0.0f) ++exact;
      ++searches;
    }
  };
  std::vector<std::thread> readers;
  for (uint64_t t = 0; t < 3; ++t) readers.emplace_back(reader, 100 + t);

  // Rounds start at 200, 450, 700 and so on. Those starting at 700, 1450 and 2200 go in as
  // batches, since 700 / 250 = 2, 1450 / 250 = 5 and 2200 / 250 = 8 all leave 2 modulo 3.
  size_t next = 200;
  while (next < n) {
    const size_t end = std::min(n, next + 250);
    if ((next / 250) % 3 == 2) {
      ASSERT_TRUE(m->insert_batch_parallel_from_refs(std::span(vecs).subspan(next, end - next),
                                                     std::span(slots).subspan(next, end - next)).ok());
    } else {
      for (size_t i = next; i < end; ++i) {
        ASSERT_TRUE(m->insert_into_published_mutable(vecs[i], static_cast<uint32_t>(i)).ok());
        // Raised only after the insert has returned, so readers never expect a vector that is not
        // yet published.
        inserted.store(i + 1);
      }
    }
    // For a batch this is the only update, made once the whole batch is in. After single inserts
    // it repeats the last value.
    inserted.store(end);
    next = end;
    // Reached exactly once, after the round starting at 950. Another start or step size could jump
    // over 1200 and leave the synchronous merge untested.
    if (next == 1200) {
      ASSERT_TRUE(m->merge_all_frozen().ok());
    }
  }
  // Runs while the readers are still searching, so the final freeze and merge are covered as well.
  ASSERT_TRUE(m->optimize().ok());
  stop.store(true);
  for (auto& t : readers) t.join();

  EXPECT_EQ(failures.load(), 0u);
  EXPECT_GT(searches.load(), 0u);
  EXPECT_GE(static_cast<double>(exact.load()), 0.95 * static_cast<double>(searches.load()));
  EXPECT_EQ(m->len(), n);
  EXPECT_EQ(m->frozen_count(), 1u);
}

// Compares the marker byte for byte: keys in alphabetical order, two spaces per level and no
// newline at the end.
TEST(PendingMergeMarkerTest, WritesSortedTwoSpaceJsonAtomically) {
  TempDir dir;
  PendingMergeMarker marker{7, {3, 4, 5}, 1234};
  ASSERT_TRUE(write_pending_merge_marker(dir.path, marker).ok());
  std::ifstream in(dir.path / kPendingMergeFileName);
  // The extra parentheses around the first argument keep the line from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "{\n  \"merged_segment_id\": 7,\n  \"source_ids\": [\n    3,\n    4,\n    5\n  ],\n"
            "  \"total_vectors\": 1234\n}");
  EXPECT_FALSE(std::filesystem::exists(dir.path / kPendingMergeTempFileName));
  EXPECT_EQ(segment_file_name(12), "segment_12.bin");

  // The marker writer does not create its directory but returns an Io error, so a merge has to
  // create the directory before it writes the marker.
  Status missing = write_pending_merge_marker(dir.path / "absent", marker);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(hnsw_error_kind(missing), HNSWErrorKind::Io);
}

}  // namespace
}  // namespace tarndb
