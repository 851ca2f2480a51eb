// Long store operations under a Progress: they count their work, and a stop leaves the store as
// each operation promises (a batch insert applied whole or not at all, compaction and merge
// unchanged). The stop comes from another thread while the operation runs, as it does from the
// Python layer.
#include "common/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "store/store_test_util.h"
#include "store/vector_store.h"

namespace tarndb {
namespace {

using testing::make_store;
using testing::random_rows;

constexpr size_t kDim = 8;

std::vector<BatchItem> batch(const std::vector<std::vector<float>>& rows, const char* prefix) {
  std::vector<BatchItem> items;
  for (size_t i = 0; i < rows.size(); ++i) {
    items.push_back(BatchItem{prefix + std::to_string(i), rows[i], nlohmann::json::object()});
  }
  return items;
}

// Runs `op` under a Progress on this thread while another thread requests a stop as soon as
// `stop_after` units are done (0: before anything starts).
template <class Op>
auto run_stopped(size_t stop_after, Op&& op) {
  Progress progress;
  if (stop_after == 0) progress.request_stop();
  std::atomic<bool> finished{false};
  std::thread stopper([&] {
    while (!finished.load() && progress.done() < stop_after) std::this_thread::yield();
    progress.request_stop();
  });
  ProgressScope scope(&progress);
  auto result = op();
  finished.store(true);
  stopper.join();
  return result;
}

TEST(ProgressTest, BatchInsertCountsItsVectors) {
  auto store = make_store(kDim);
  Progress progress;
  {
    ProgressScope scope(&progress);
    ASSERT_TRUE(store->set_batch(batch(random_rows(3000, kDim, 1), "a")).ok());
  }
  EXPECT_EQ(progress.done(), 3000u);
  EXPECT_EQ(progress.total(), 3000u);
  EXPECT_EQ(Progress::current(), nullptr);
}

TEST(ProgressTest, StoppedBatchIsAppliedWholeOrNotAtAll) {
  // Into an empty store (the batch becomes the engine) and into one with an engine (the batch
  // becomes a segment), replacing ids or not; stopped before it starts and while it builds.
  for (bool existing : {false, true}) {
    for (size_t stop_after : {size_t{0}, size_t{1000}}) {
      auto store = make_store(kDim);
      const auto first = random_rows(2000, kDim, 2);
      if (existing) ASSERT_TRUE(store->set_batch(batch(first, "v")).ok());
      const size_t before = store->len();
      auto rows = random_rows(4000, kDim, 3);
      auto result = run_stopped(stop_after, [&] { return store->set_batch(batch(rows, "v")); });
      if (result.ok()) {
        EXPECT_NE(stop_after, 0u);
        EXPECT_EQ(store->len(), 4000u);
      } else {
        EXPECT_TRUE(result.status().is_cancelled()) << result.status().message();
        EXPECT_EQ(store->len(), before);
        if (existing) EXPECT_EQ(store->get("v1999")->first, first[1999]);
        EXPECT_FALSE(store->contains("v3999"));
      }
      // The store goes on working either way.
      ASSERT_TRUE(store->set_batch(batch(random_rows(10, kDim, 4), "w")).ok());
      auto hits = store->search_with_options(rows[0], 1, SearchOptions{});
      ASSERT_TRUE(hits.ok());
      EXPECT_EQ(hits->size(), 1u);
    }
  }
}

TEST(ProgressTest, StoppedCompactionAndMergeLeaveTheStore) {
  auto store = make_store(kDim);
  ASSERT_TRUE(store->set_batch(batch(random_rows(3000, kDim, 5), "v")).ok());
  std::vector<std::string> gone{"v1", "v2", "v3"};
  ASSERT_EQ(store->delete_batch(gone).value(), 3u);
  auto compacted = run_stopped(0, [&] { return store->compact(); });
  EXPECT_TRUE(compacted.status().is_cancelled());
  EXPECT_EQ(store->info().deleted_count, 3u);

  auto other = make_store(kDim);
  ASSERT_TRUE(other->set_batch(batch(random_rows(3000, kDim, 6), "o")).ok());
  auto merged = run_stopped(0, [&] { return store->merge_from_with_prefix(*other, "m"); });
  EXPECT_TRUE(merged.status().is_cancelled());
  EXPECT_EQ(store->len(), 2997u);
  EXPECT_FALSE(store->contains("mo0"));
  // Without a stop both complete. The copies a stopped merge took out again are tombstones
  // until this compaction, like any deleted record.
  EXPECT_EQ(store->compact().value(), 3003u);
  EXPECT_EQ(store->merge_from_with_prefix(*other, "m").value(), 3000u);
}

TEST(ProgressTest, StoppedBatchSearchCancelsTheRest) {
  auto store = make_store(kDim);
  const auto rows = random_rows(2000, kDim, 7);
  ASSERT_TRUE(store->set_batch(batch(rows, "v")).ok());
  std::vector<std::span<const float>> queries(rows.begin(), rows.end());
  auto outcomes = run_stopped(0, [&] {
    return store->search_batch_with_filter(queries, 5, nullptr, std::nullopt, std::nullopt);
  });
  ASSERT_EQ(outcomes.size(), rows.size());
  for (const auto& o : outcomes) EXPECT_TRUE(o.status().is_cancelled());
}

}  // namespace
}  // namespace tarndb
