#include "store/filter_bitmap_cache.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "index/metadata_index.h"
#include "store/metadata_filter.h"

namespace tarndb {
namespace {

using nlohmann::json;
using F = MetadataFilter;

TEST(FilterBitmapCache, CanonicalKeysTellApartWhatTheFilterTellsApart) {
  const std::vector<F> filters = {
      F::Eq("a", 1), F::Eq("a", 1.0), F::Eq("a", "1"), F::Eq("b", 1), F::Ne("a", 1),
      F::Eq("ab", "c"), F::Eq("a", "bc"),  // same bytes when concatenated
      F::Lt("a", 5), F::Lte("a", 5), F::Gt("a", 5), F::Gte("a", 5), F::Lt("a", 5.000001),
      F::Lt("a", 0.0), F::Lt("a", -0.0),
      F::In("a", {1, 2}), F::In("a", {12}), F::In("a", {}), F::In("a", {json("1,2")}),
      F::Contains("a", "x"), F::Contains("a", ""),
      F::And({F::Eq("a", 1), F::Eq("b", 2)}), F::And({F::Eq("b", 2), F::Eq("a", 1)}),
      F::Or({F::Eq("a", 1), F::Eq("b", 2)}), F::And({F::And({F::Eq("a", 1)}), F::Eq("b", 2)}),
      F::And({}), F::Or({}), F::Not(F::Eq("a", 1)), F::Not(F::Not(F::Eq("a", 1))),
      F::Eq("a", nullptr), F::Eq("a", true), F::Eq("a", "true"),
  };
  std::set<std::string> keys;
  for (const F& f : filters) keys.insert(FilterBitmapCache::canonical_key(f).value());
  EXPECT_EQ(keys.size(), filters.size());
  EXPECT_EQ(FilterBitmapCache::canonical_key(F::And({F::Eq("a", 1), F::Lt("b", 2)})),
            FilterBitmapCache::canonical_key(F::And({F::Eq("a", 1), F::Lt("b", 2)})));
  // Arrays and objects are never indexed: such filters are not kept, however deep the value.
  json deep = json::array({1});
  for (int i = 0; i < 100000; ++i) {
    json wrapper = json::array();  // (an initializer list would copy by recursion)
    wrapper.push_back(std::move(deep));
    deep = std::move(wrapper);
  }
  std::vector<F> unkept;
  unkept.push_back(F::Eq("a", json::object({{"x", 1}})));
  unkept.push_back(F::In("a", {1, json::array({2})}));
  std::vector<F> either;
  either.push_back(F::Eq("b", 1));
  either.push_back(F::Ne("a", std::move(deep)));
  unkept.push_back(F::Or(std::move(either)));
  for (const F& f : unkept) {
    EXPECT_FALSE(FilterBitmapCache::canonical_key(f).has_value());
  }
}

TEST(FilterBitmapCache, AnswersFollowEveryChangeToTheIndex) {
  MetadataIndex index;
  for (uint32_t s = 0; s < 200; ++s) index.index_json(s, {{"a", s % 50}, {"tag", s % 2 ? "odd" : "even"}});
  FilterBitmapCache cache;
  const std::vector<F> filters = {F::Lt("a", 40), F::Eq("tag", "odd"),
                                  F::And({F::Gte("a", 10), F::Eq("tag", "even")}),
                                  F::In("a", {3, 4.0}), F::Eq("missing", 1)};
  auto check = [&](const char* when) {
    for (int pass = 0; pass < 2; ++pass) {  // the second pass is answered from the cache
      for (const F& f : filters) {
        const std::optional<Roaring> want = f.evaluate_bitmap(index);
        const std::optional<Roaring> got = cache.evaluate(f, index);
        ASSERT_EQ(got.has_value(), want.has_value()) << when;
        if (want) EXPECT_EQ(*got, *want) << when << " " << FilterBitmapCache::canonical_key(f).value_or("(not kept)");
      }
    }
  };
  check("built");
  index.index_json(7, {{"a", 45}, {"tag", "even"}});  // leaves a < 40, joins the And
  check("replaced");
  index.remove(11);
  check("removed");
  index.index_json(500, {{"a", 4.0}, {"missing", 1}});  // a float key and a new field
  check("added");

  // A new index (a compaction or a reload) never reuses the old one's answers, nor does the
  // index an old one was moved out of.
  MetadataIndex fresh;
  fresh.index_json(1, {{"a", 1}});
  index = std::move(fresh);
  check("swapped");
  check("swapped again");
  MetadataIndex moved_from;
  moved_from.index_json(2, {{"a", 2}});
  MetadataIndex taker = std::move(moved_from);
  EXPECT_NE(taker.generation(), moved_from.generation());
}

// The post-filter history: a filter whose post-filtered searches came back short often skips
// the post-filter, tries it again every 16th search, follows a change in the queries, outlives
// changes to the index, and is kept for the 64 filters used last.
TEST(FilterBitmapCache, PostFilterHistoryFollowsShortAnswers) {
  MetadataIndex index;
  for (uint32_t s = 0; s < 10; ++s) index.index_json(s, {{"a", s}});
  FilterBitmapCache cache;
  const std::string key = cache.evaluate_keyed(F::Lt("a", 5), index).key.value();
  EXPECT_FALSE(cache.skip_post_filter(cache.evaluate_keyed(F::Ne("a", 5), index).key.value()));

  // Seven searches, all short: too few to judge.
  for (int i = 0; i < 7; ++i) cache.record_post_filter(key, true);
  EXPECT_FALSE(cache.skip_post_filter(key));
  // Eight, two of them short: a quarter.
  MetadataIndex other;
  other.index_json(1, {{"b", 1}});
  const std::string quarter = cache.evaluate_keyed(F::Eq("b", 1), other).key.value();
  for (int i = 0; i < 8; ++i) cache.record_post_filter(quarter, i < 2);
  EXPECT_TRUE(cache.skip_post_filter(quarter));
  const std::string fewer = cache.evaluate_keyed(F::Eq("b", 2), other).key.value();
  for (int i = 0; i < 9; ++i) cache.record_post_filter(fewer, i < 2);
  EXPECT_FALSE(cache.skip_post_filter(fewer));

  // Skipped 15 times, then tried again; each try starts the count over.
  cache.record_post_filter(key, true);
  int skipped = 0;
  while (cache.skip_post_filter(key)) ++skipped;
  EXPECT_EQ(skipped, 15);
  EXPECT_FALSE(cache.skip_post_filter(key));  // until that try is recorded
  cache.record_post_filter(key, true);
  EXPECT_TRUE(cache.skip_post_filter(key));

  // The index changes: the bitmaps are evaluated afresh, the history stays.
  index.index_json(3, {{"a", 7}});
  ASSERT_TRUE(cache.evaluate_keyed(F::Lt("a", 5), index).bitmap.has_value());
  EXPECT_TRUE(cache.skip_post_filter(key));

  // The queries change: 24 answers that are no longer short win the history back (the older
  // ones count half once 32 were recorded).
  for (int i = 0; i < 23; ++i) cache.record_post_filter(key, false);
  EXPECT_TRUE(cache.skip_post_filter(key));
  cache.record_post_filter(key, false);
  EXPECT_FALSE(cache.skip_post_filter(key));

  // Only the 64 filters used last keep a history.
  for (int f = 0; f < 64; ++f) {
    const std::string k = cache.evaluate_keyed(F::Eq("c", f), other).key.value();
    for (int i = 0; i < 8; ++i) cache.record_post_filter(k, true);
  }
  EXPECT_FALSE(cache.skip_post_filter(quarter));
  EXPECT_TRUE(cache.skip_post_filter(cache.evaluate_keyed(F::Eq("c", 63), other).key.value()));
}

TEST(FilterBitmapCache, ConcurrentReadersAgreeWithTheIndex) {
  MetadataIndex index;
  for (uint32_t s = 0; s < 5000; ++s) index.index_json(s, {{"a", s % 997}});
  FilterBitmapCache cache;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // More distinct filters than the cache keeps, so entries are evicted while others read.
        const F f = F::Lt("a", static_cast<double>((i * 7 + t) % 40 * 25));
        if (*cache.evaluate(f, index) != *f.evaluate_bitmap(index)) ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tarndb
