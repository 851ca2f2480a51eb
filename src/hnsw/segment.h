// Segments: the units a SegmentManager indexes records in.
//
// A MutableSegment is one writable graph plus the record slot of each of its nodes (node i
// holds the vector of record slots[i]). A FrozenSegment is a read-only graph whose node records
// carry their record slot in the id field; it is created by freezing a mutable segment, by a
// batch build or by a merge, and is never modified afterwards. Searches of either kind report
// record slots.
//
// Thread safety: a MutableSegment has no lock of its own; it is shared as a
// SharedMutableSegment, searched under the shared lock and written under the exclusive lock.
// A FrozenSegment is immutable: any number of threads may search it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "common/rw_lock.h"
#include "common/status.h"
#include "distance/distance.h"
#include "hnsw/index.h"
#include "hnsw/params.h"
#include "hnsw/search.h"

namespace tarndb {

//! Capacity of a mutable segment when the store sets none, and always under SQ8.
inline constexpr size_t kDefaultSegmentCapacity = 100000;

//! What a SegmentManager builds its graphs with.
struct SegmentConfig {
  size_t dimensions = 0;
  //! Node count at which the mutable segment is frozen (full-precision segments only).
  size_t segment_capacity = kDefaultSegmentCapacity;
  HNSWParams params;
  Metric distance_fn = Metric::L2;
  //! SQ8 node records.
  bool quantization = false;

  bool operator==(const SegmentConfig&) const = default;
};

//! One hit of a segment search.
struct SegmentSearchResult {
  uint32_t id;       //!< the id stored in the node record (node id when mutable, else the slot)
  float distance;    //!< reported distance (√ for L2)
  uint32_t slot;     //!< record slot of the node's vector
};

class MutableSegment {
 public:
  //! A full-precision segment that is full at `capacity` nodes. Validates `params`.
  static Result<MutableSegment> with_capacity(size_t dimensions, const HNSWParams& params,
                                              Metric distance_fn, size_t capacity);
  //! An SQ8 segment (L2 only); its capacity is always kDefaultSegmentCapacity.
  static Result<MutableSegment> new_quantized(size_t dimensions, const HNSWParams& params,
                                              Metric distance_fn);
  //! new_quantized under config.quantization, else with_capacity(config.segment_capacity).
  static Result<MutableSegment> for_config(const SegmentConfig& config);
  //! Wraps an already built graph whose node i holds the vector of `slots[i]`.
  static MutableSegment from_index(HNSWIndex index, std::vector<uint32_t> slots, size_t capacity);

  MutableSegment(MutableSegment&&) noexcept = default;
  MutableSegment& operator=(MutableSegment&&) noexcept = default;

  //! Inserts the vector and records its slot; returns the node id (= the previous node count).
  //! Validation errors leave the segment unchanged.
  Result<uint32_t> insert_with_slot(std::span<const float> vector, uint32_t slot);

  Result<std::vector<SegmentSearchResult>> search(std::span<const float> query, size_t k,
                                                  size_t ef) const;
  //! `slot_filter` receives record slots.
  Result<std::vector<SegmentSearchResult>> search_with_filter(std::span<const float> query,
                                                              size_t k, size_t ef,
                                                              FilterRef slot_filter,
                                                              const FilterPlan* plan = nullptr) const;

  //! A deep copy of the graph and the slot list.
  Result<MutableSegment> clone() const;

  //! The record slot of node `node`; an id beyond the slot list maps to itself.
  uint32_t slot_of(uint32_t node) const { return node < slots_.size() ? slots_[node] : node; }
  size_t len() const { return index_.len(); }
  bool is_empty() const { return index_.is_empty(); }
  size_t capacity() const { return capacity_; }
  bool is_full() const { return len() >= capacity_; }
  uint64_t id() const { return 0; }
  const HNSWIndex& index() const { return index_; }
  const std::vector<uint32_t>& slots() const { return slots_; }
  size_t memory_usage() const { return index_.memory_usage(); }

 private:
  friend class FrozenSegment;
  MutableSegment(HNSWIndex index, std::vector<uint32_t> slots, size_t capacity)
      : index_(std::move(index)), slots_(std::move(slots)), capacity_(capacity) {}

  HNSWIndex index_;
  std::vector<uint32_t> slots_;
  size_t capacity_;
};

class FrozenSegment {
 public:
  //! Wraps a graph whose node records already hold record slots in their id field.
  FrozenSegment(HNSWIndex index, uint64_t id) : index_(std::move(index)), id_(id) {}
  //! Freezes a mutable segment (`freeze`): trains SQ8 if still untrained, writes each node's
  //! slot into its id field, reorders for cache locality (a failure there is ignored).
  static Result<FrozenSegment> from_mutable(MutableSegment segment, uint64_t id);

  FrozenSegment(FrozenSegment&&) noexcept = default;
  FrozenSegment& operator=(FrozenSegment&&) noexcept = default;

  Result<std::vector<SegmentSearchResult>> search(std::span<const float> query, size_t k,
                                                  size_t ef) const;
  Result<std::vector<SegmentSearchResult>> search_with_filter(std::span<const float> query,
                                                              size_t k, size_t ef,
                                                              FilterRef slot_filter,
                                                              const FilterPlan* plan = nullptr) const;

  //! Writes the segment file `path` (through a temporary file, fsync and rename).
  Status save(const std::filesystem::path& path) const;
  //! Opens a segment file and maps it read-only; the graph reads its records in place.
  static Result<FrozenSegment> load_mmap(const std::filesystem::path& path);

  uint64_t id() const { return id_; }
  size_t len() const { return index_.len(); }
  bool is_empty() const { return index_.is_empty(); }
  const HNSWIndex& index() const { return index_; }
  size_t memory_usage() const { return index_.memory_usage(); }

 private:
  HNSWIndex index_;
  uint64_t id_;
};

//! A mutable segment shared between the manager (writer) and searching threads (readers).
class SharedMutableSegment {
 public:
  explicit SharedMutableSegment(MutableSegment segment) : segment_(std::move(segment)) {}

  //! Runs `f(const MutableSegment&)` under the shared lock.
  template <class F>
  decltype(auto) with_read(F&& f) const {
    std::shared_lock<RwLock> lock(mu_);
    return f(static_cast<const MutableSegment&>(segment_));
  }
  //! Runs `f(MutableSegment&)` under the exclusive lock.
  template <class F>
  decltype(auto) with_write(F&& f) {
    std::unique_lock<RwLock> lock(mu_);
    return f(segment_);
  }

 private:
  mutable RwLock mu_;
  MutableSegment segment_;  // guarded by mu_
};

//! Keeps the k smallest distances (partial selection when there are more) and sorts them
//! ascending under the total order of floats. No de-duplication by slot.
void merge_top_k_segment_results(std::vector<SegmentSearchResult>& results, size_t k);

//! A deep copy of a graph with an owned backing (records, upper lists, norms, SQ8 state).
Result<HNSWIndex> clone_index(const HNSWIndex& index);

}  // namespace tarndb
