/*
 * Maps record ids to slots across several shards, each with its own lock, so calls for ids in
 * different shards do not block one another. Single-id calls lock one shard; whole-map calls visit
 * the shards one after another, so with writers running their result may mix different moments.
 */
#include "store/id_map.h"

#include <mutex>
#include <xxhash.h>

namespace tarndb {

namespace {
uint64_t hash_id(std::string_view s) { return XXH3_64bits(s.data(), s.size()); }
}  // namespace

size_t IdMap::Hash::operator()(std::string_view s) const { return static_cast<size_t>(hash_id(s)); }

// The shard is chosen by the top bits so that it stays independent of the low bits the
// shard's own hash table uses for its buckets.
size_t IdMap::shard_of(std::string_view id) { return static_cast<size_t>(hash_id(id) >> (64 - kShardBits)); }

std::optional<uint32_t> IdMap::get(std::string_view id) const {
  const Shard& s = shards_[shard_of(id)];
  std::shared_lock lock(s.mu);
  auto it = s.map.find(id);
  if (it == s.map.end()) return std::nullopt;
  return it->second;
}

// Returns the slot the id had before, or nothing if the id is new.
std::optional<uint32_t> IdMap::insert(std::string_view id, uint32_t slot) {
  Shard& s = shards_[shard_of(id)];
  std::unique_lock lock(s.mu);
  auto it = s.map.find(id);
  if (it == s.map.end()) {
    s.map.emplace(std::string(id), slot);
    return std::nullopt;
  }
  uint32_t prev = it->second;
  it->second = slot;
  return prev;
}

// The slot is compared and the entry erased under one exclusive lock. If an id has moved from slot
// 3 to 9, a late removal for 3 returns false and leaves 9 in place.
bool IdMap::remove_if_maps_to(std::string_view id, uint32_t slot) {
  Shard& s = shards_[shard_of(id)];
  std::unique_lock lock(s.mu);
  auto it = s.map.find(id);
  if (it == s.map.end() || it->second != slot) return false;
  s.map.erase(it);
  return true;
}

size_t IdMap::size() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    n += s.map.size();
  }
  return n;
}

void IdMap::clear() {
  for (Shard& s : shards_) {
    std::unique_lock lock(s.mu);
    s.map.clear();
  }
}

std::unordered_map<std::string, uint32_t> IdMap::to_map() const {
  std::unordered_map<std::string, uint32_t> out;
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    out.insert(s.map.begin(), s.map.end());
  }
  return out;
}

}  // namespace tarndb
