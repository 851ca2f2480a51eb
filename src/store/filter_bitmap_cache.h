// FilterBitmapCache: the bitmaps of the filters searched most recently.
//
// Applications repeat a few filters over many queries (a tenant, a category, a date window), and
// a range over many distinct values unions one bitmap per value: at 60,000 records, `a < 900`
// over 1,000 distinct values costs about as much as a tenth of a graph search. Each answer is
// kept under the filter's canonical form together with the metadata index's generation, which
// changes with every change to the index, so a kept answer is used only while the index would
// give exactly that answer again. Callers still fold record liveness in per query.
//
// Beside the answers it keeps, per filter and whatever the generation, how often a post-filtered
// search with it came back short: a filter whose matches avoid the queries' neighbourhoods (a
// category of documents that the queries rarely land near) leaves the post-filter's candidates
// short again and again, and its searches are better started on another path.
//
// Thread safety: any number of threads may call `evaluate` at once, each holding the
// side-index lock shared (or exclusively) for the index it passes. The post-filter history
// (`record_post_filter`, `skip_post_filter`) may be used from any thread, with or without it.
#pragma once

#include <roaring/roaring.hh>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarndb {

class MetadataFilter;
class MetadataIndex;

class FilterBitmapCache {
 public:
  //! Answers kept at most; the least recently used goes first.
  static constexpr size_t kEntries = 16;
  //! Filters whose canonical form is longer than this are evaluated every time.
  static constexpr size_t kMaxKeyBytes = 16 * 1024;

  //! Searches of one filter over which its post-filter history is kept (older ones count half
  //! each time this many were recorded, so the history follows the queries as they change).
  static constexpr uint32_t kHistoryWindow = 32;
  //! Filters whose history is kept at most; the least recently used goes first.
  static constexpr size_t kHistoryEntries = 64;

  //! `filter.evaluate_bitmap(index)`, from the cache when the same filter was answered by the
  //! same generation of the index.
  std::optional<Roaring> evaluate(const MetadataFilter& filter, const MetadataIndex& index);

  //! `evaluate`, together with the filter's canonical key (none when it has none, or one too
  //! long to keep), which names its history.
  struct Keyed {
    std::optional<Roaring> bitmap;
    std::optional<std::string> key;
  };
  Keyed evaluate_keyed(const MetadataFilter& filter, const MetadataIndex& index);

  //! Records whether a post-filtered search of the filter `key` came back short.
  void record_post_filter(const std::string& key, bool came_back_short);
  //! Whether the next search of the filter `key` should skip the post-filter: true when at
  //! least 8 of its recent post-filtered searches were recorded and a quarter of them or more
  //! came back short, except for every 16th such search, which tries the post-filter again so
  //! that the history can change its mind.
  bool skip_post_filter(const std::string& key);

  //! A byte string equal for two filters exactly when they are the same tree of conditions on
  //! the same fields and values; nothing when the filter compares with an array or an object,
  //! which the index never answers.
  static std::optional<std::string> canonical_key(const MetadataFilter& filter);

 private:
  struct Entry {
    std::string key;
    uint64_t generation = 0;
    Roaring bitmap;
    uint64_t last_used = 0;
  };

  struct History {
    std::string key;
    uint32_t tries = 0;
    uint32_t shorts = 0;
    //! Searches that skipped the post-filter since it was last tried.
    uint32_t skipped = 0;
    uint64_t last_used = 0;
  };
  History* find_history_locked(const std::string& key);
  std::optional<Roaring> evaluate_with_key(const MetadataFilter& filter,
                                           const MetadataIndex& index, const std::string& key);

  std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
  std::vector<History> history_;  // guarded by mu_
  uint64_t clock_ = 0;  // guarded by mu_
};

}  // namespace tarndb
