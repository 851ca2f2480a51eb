// IdMap: the concurrent map from record id to slot used by the record table.
//
// The map is split into a fixed number of shards, each an ordinary hash map behind its own
// reader-writer lock, chosen by the top bits of the id's XXH3 hash. A lookup or an update holds
// one shard lock for the duration of that single map operation and never takes a second one,
// so lookups from many threads only contend when they hit the same shard.
//
// Thread safety: every method may be called from any thread at any time. Methods that touch
// all shards (`size`, `clear`, `to_map`) visit them one after another, so their answer is a
// consistent view of each shard but not of the map as a whole while writers are running.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarndb {

class IdMap {
 public:
  IdMap() = default;
  IdMap(const IdMap&) = delete;
  IdMap& operator=(const IdMap&) = delete;

  //! The slot `id` maps to, if any.
  std::optional<uint32_t> get(std::string_view id) const;
  //! Maps `id` to `slot`, inserting or overwriting; returns the slot it mapped to before.
  std::optional<uint32_t> insert(std::string_view id, uint32_t slot);
  //! Removes `id` only if it still maps to `slot`; returns whether it was removed.
  bool remove_if_maps_to(std::string_view id, uint32_t slot);
  //! Number of ids mapped.
  size_t size() const;
  void clear();
  //! A plain copy of the whole map.
  std::unordered_map<std::string, uint32_t> to_map() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const;
  };
  struct Eq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };
  using Map = std::unordered_map<std::string, uint32_t, Hash, Eq>;

  static constexpr unsigned kShardBits = 6;
  static constexpr size_t kShards = size_t{1} << kShardBits;

  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    Map map;  // guarded by mu
  };

  static size_t shard_of(std::string_view id);

  Shard shards_[kShards];
};

}  // namespace tarndb
