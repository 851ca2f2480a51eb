/*
 * Serializes a filter tree into a byte key and uses it, with the index's generation, to look up a
 * kept bitmap. On a miss the filter is evaluated with the mutex released, then the lock is taken
 * again to drop outdated entries, check for a duplicate, evict if full and store a copy. Filters
 * without a key, or with too long a one, go straight to evaluation.
 */
#include "store/filter_bitmap_cache.h"

#include <algorithm>
#include <cstring>

#include "index/metadata_index.h"
#include "store/metadata_filter.h"

namespace tarndb {

namespace {

// The length prefix marks where each string ends: field "ab" starts with length 2 and field "a"
// with length 1, so bytes cannot shift between a field and its value.
void put_bytes(std::string& out, const std::string& bytes) {
  const uint64_t n = bytes.size();
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out += bytes;
}

// The index holds only scalars, so a filter comparing with an array or an object is never
// answered by a bitmap; such filters get no key (and their values may nest arbitrarily deep).
bool put_scalar(std::string& out, const nlohmann::json& v) {
  if (v.is_structured()) return false;
  // The dump keeps integers and floats apart ("1" against "1.0"), like the filter's equality.
  put_bytes(out, v.dump());
  return true;
}

bool put_key(std::string& out, const MetadataFilter& f) {
  using Kind = MetadataFilter::Kind;
  out.push_back(static_cast<char>(f.kind()));
  switch (f.kind()) {
    case Kind::kEq:
    case Kind::kNe:
      put_bytes(out, f.field());
      return put_scalar(out, f.value());
    case Kind::kGte:
    case Kind::kLt:
    case Kind::kGt:
    case Kind::kLte: {
      put_bytes(out, f.field());
      const double b = f.bound();
      char raw[sizeof b];
      // Copies the bits instead of formatting the number, so no precision is lost and 0.0 and -0.0
      // give different keys.
      std::memcpy(raw, &b, sizeof b);
      out.append(raw, sizeof raw);
      return true;
    }
    case Kind::kIn: {
      put_bytes(out, f.field());
      put_bytes(out, std::to_string(f.values().size()));
      for (const auto& v : f.values()) {
        if (!put_scalar(out, v)) return false;
      }
      return true;
    }
    case Kind::kContains:
      put_bytes(out, f.field());
      put_bytes(out, f.substring());
      return true;
    case Kind::kAnd:
    case Kind::kOr:
      // The count fixes the tree's shape: without it, And(And(x), y) and And(And(x, y)) would give
      // the same bytes. Children keep their order, so swapping two gives another key.
      put_bytes(out, std::to_string(f.children().size()));
      for (const MetadataFilter& c : f.children()) {
        if (!put_key(out, c)) return false;
      }
      return true;
    case Kind::kNot:
      return put_key(out, f.inner());
  }
  return false;
}

}  // namespace

std::optional<std::string> FilterBitmapCache::canonical_key(const MetadataFilter& filter) {
  std::string key;
  if (!put_key(key, filter)) return std::nullopt;
  return key;
}

std::optional<Roaring> FilterBitmapCache::evaluate(const MetadataFilter& filter,
                                                   const MetadataIndex& index) {
  std::optional<std::string> found_key = canonical_key(filter);
  if (!found_key || found_key->size() > kMaxKeyBytes) return filter.evaluate_bitmap(index);
  std::string& key = *found_key;
  const uint64_t generation = index.generation();
  {
    std::lock_guard lock(mu_);
    for (Entry& e : entries_) {
      if (e.generation == generation && e.key == key) {
        e.last_used = ++clock_;
        return e.bitmap;
      }
    }
  }
  std::optional<Roaring> bitmap = filter.evaluate_bitmap(index);
  // An answer the index cannot give is not kept, so such a filter is evaluated again on each call.
  if (!bitmap) return bitmap;
  std::lock_guard lock(mu_);
  // Answers of older generations can never be used again.
  std::erase_if(entries_, [&](const Entry& e) { return e.generation != generation; });
  for (const Entry& e : entries_) {
    if (e.key == key) return bitmap;  // another thread kept it meanwhile
  }
  if (entries_.size() >= kEntries) {
    entries_.erase(std::min_element(entries_.begin(), entries_.end(),
                                    [](const Entry& a, const Entry& b) {
                                      return a.last_used < b.last_used;
                                    }));
  }
  // The bitmap is copied into the entry because the caller still receives its own below.
  entries_.push_back(Entry{std::move(key), generation, *bitmap, ++clock_});
  return bitmap;
}

}  // namespace tarndb
