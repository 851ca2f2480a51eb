// FilterBitmapCache: the bitmaps of the filters searched most recently.
//
// Applications repeat a few filters over many queries (a tenant, a category, a date window), and
// a range over many distinct values unions one bitmap per value: at 60,000 records, `a < 900`
// over 1,000 distinct values costs about as much as a tenth of a graph search. Each answer is
// kept under the filter's canonical form together with the metadata index's generation, which
// changes with every change to the index, so a kept answer is used only while the index would
// give exactly that answer again. Callers still fold record liveness in per query.
//
// Thread safety: any number of threads may call `evaluate` at once, each holding the
// side-index lock shared (or exclusively) for the index it passes.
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

  //! `filter.evaluate_bitmap(index)`, from the cache when the same filter was answered by the
  //! same generation of the index.
  std::optional<Roaring> evaluate(const MetadataFilter& filter, const MetadataIndex& index);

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

  std::mutex mu_;
  std::vector<Entry> entries_;
  uint64_t clock_ = 0;
};

}  // namespace tarndb
