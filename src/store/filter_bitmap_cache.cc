/*
 * Turns a filter into a byte-string key and uses it to look up both a kept bitmap and the filter's
 * post-filter history. A bitmap also has to match the index's generation, whereas a history is
 * found by key alone. One mutex guards both lists and the clock that orders their use, but bitmaps
 * are computed outside it.
 */
#include "store/filter_bitmap_cache.h"

#include <algorithm>
#include <cstring>

#include "index/metadata_index.h"
#include "store/metadata_filter.h"

namespace tarndb {

namespace {

void put_bytes(std::string& out, const std::string& bytes) {
  // The length prefix keeps neighbouring fields apart: "ab","c" and "a","bc" would otherwise
  // append the same bytes.
  const uint64_t n = bytes.size();
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out += bytes;
}

// The index holds only scalars, so a filter comparing with an array or an object is never
// answered by a bitmap; such filters get no key (and their values may nest arbitrarily deep).
bool put_scalar(std::string& out, const nlohmann::json& v) {
  // What was already appended stays in `out`; `canonical_key` discards the partial key.
  if (v.is_structured()) return false;
  // The dump keeps integers and floats apart ("1" against "1.0"), like the filter's equality.
  put_bytes(out, v.dump());
  return true;
}

// Writes the tree in pre-order, a kind byte first. Operand order counts, so And(x, y) and And(y,
// x) are kept as two entries.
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
      // The raw bits avoid any rounding through text; 0.0 and -0.0 therefore get different keys.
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
      // The child count marks where a nested list ends, so And(And(x), y) and And(And(x, y))
      // differ.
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

// Drops the entry used longest ago (the one with the smallest `last_used`).
template <typename T>
void erase_least_recently_used(std::vector<T>& entries) {
  // `entries` must not be empty, since erasing `end()` is undefined; both callers check for a full
  // list first.
  entries.erase(std::min_element(entries.begin(), entries.end(), [](const T& a, const T& b) {
    return a.last_used < b.last_used;
  }));
}

}  // namespace

std::optional<std::string> FilterBitmapCache::canonical_key(const MetadataFilter& filter) {
  std::string key;
  if (!put_key(key, filter)) return std::nullopt;
  return key;
}

std::optional<Roaring> FilterBitmapCache::evaluate(const MetadataFilter& filter,
                                                   const MetadataIndex& index) {
  return std::move(evaluate_keyed(filter, index).bitmap);
}

FilterBitmapCache::Keyed FilterBitmapCache::evaluate_keyed(const MetadataFilter& filter,
                                                         const MetadataIndex& index) {
  std::optional<std::string> found_key = canonical_key(filter);
  if (!found_key || found_key->size() > kMaxKeyBytes) {
    // Without a key the caller has no history to record under either.
    return Keyed{filter.evaluate_bitmap(index), std::nullopt};
  }
  Keyed out{std::nullopt, std::move(found_key)};
  out.bitmap = evaluate_with_key(filter, index, *out.key);
  return out;
}

std::optional<Roaring> FilterBitmapCache::evaluate_with_key(const MetadataFilter& filter,
                                                            const MetadataIndex& index,
                                                            const std::string& key) {
  // Stays valid through the evaluation below because the caller holds the side-index lock.
  const uint64_t generation = index.generation();
  {
    std::lock_guard lock(mu_);
    for (Entry& e : entries_) {
      if (e.generation == generation && e.key == key) {
        e.last_used = ++clock_;
        // Copied while `mu_` is held, as another thread may evict the entry right after.
        return e.bitmap;
      }
    }
  }
  // Runs unlocked so that a slow filter doesn't hold up other searches; two threads may compute
  // the same answer.
  std::optional<Roaring> bitmap = filter.evaluate_bitmap(index);
  if (!bitmap) return bitmap;
  std::lock_guard lock(mu_);
  // Answers of older generations can never be used again.
  std::erase_if(entries_, [&](const Entry& e) { return e.generation != generation; });
  for (const Entry& e : entries_) {
    if (e.key == key) return bitmap;  // another thread kept it meanwhile
  }
  if (entries_.size() >= kEntries) erase_least_recently_used(entries_);
  entries_.push_back(Entry{key, generation, *bitmap, ++clock_});
  return bitmap;
}

// The pointer holds only while `mu_` is held and `history_` isn't resized. A lookup counts as a
// use, so asking also delays eviction.
FilterBitmapCache::History* FilterBitmapCache::find_history_locked(const std::string& key) {
  for (History& h : history_) {
    if (h.key == key) {
      h.last_used = ++clock_;
      return &h;
    }
  }
  return nullptr;
}

void FilterBitmapCache::record_post_filter(const std::string& key, bool came_back_short) {
  std::lock_guard lock(mu_);
  History* h = find_history_locked(key);
  if (h == nullptr) {
    if (history_.size() >= kHistoryEntries) erase_least_recently_used(history_);
    history_.push_back(History{key, 0, 0, 0, ++clock_});
    h = &history_.back();
  }
  // With 9 shorts in 32 tries, the next good search halves them to 4 in 16, then makes it 4 in 17,
  // just under a quarter.
  if (h->tries == kHistoryWindow) {
    h->tries /= 2;
    h->shorts /= 2;
  }
  ++h->tries;
  h->shorts += came_back_short ? 1 : 0;
  h->skipped = 0;
}

bool FilterBitmapCache::skip_post_filter(const std::string& key) {
  constexpr uint32_t kMinTries = 8;
  constexpr uint32_t kRetryEvery = 16;
  std::lock_guard lock(mu_);
  History* h = find_history_locked(key);
  if (h == nullptr || h->tries < kMinTries || 4 * h->shorts < h->tries) return false;
  // `skipped` stays at 15 here, so every call answers false until `record_post_filter` resets it.
  if (h->skipped + 1 >= kRetryEvery) return false;  // this one tries it again
  ++h->skipped;
  return true;
}

}  // namespace tarndb
