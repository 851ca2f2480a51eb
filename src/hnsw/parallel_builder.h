// ParallelBuilder: builds one HNSW graph from many vectors at once on the process-wide worker
// pool (oneTBB's default arena), then converts it into a packed HNSWIndex.
//
// The builder keeps its own adjacency lists with spare room (32·M slots on level 0, 8·M above)
// so that back-links can almost always be appended instead of re-selected; lists that grew past
// their target length (2·M / M) are cut back by one pruning pass at the end. The first 512
// vectors are inserted sequentially on the calling thread to give the concurrent phase a
// connected backbone; the rest are inserted concurrently. Node i is input vector i.
//
// Thread safety: one builder serves one `build` call. During the concurrent phase the worker
// threads share it: every neighbour list has its own lock for writers (a writer holds one list
// lock at a time, never two, so there is no lock order); readers take no lock and read counts
// and ids as atomics, possibly seeing a list while it is being rewritten. `entry_point` and
// `rng_state` change only by compare-and-swap, ready and pruning bits only by atomic OR. Each
// thread searches with its own BuildBuffers. The input vectors are borrowed and must outlive
// the call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "common/status.h"
#include "distance/distance.h"
#include "hnsw/index.h"
#include "hnsw/params.h"
#include "hnsw/search.h"

namespace tarndb {

//! Vectors up to this many are inserted sequentially before the concurrent phase starts.
inline constexpr size_t kParallelWarmup = 512;

//! A fixed-size bit set whose bits are set with an atomic OR and never cleared.
class AtomicBitVec {
 public:
  explicit AtomicBitVec(size_t capacity);
  //! Sets bit i (release); indices ≥ capacity are ignored.
  void set(size_t i);
  //! Reads bit i (acquire); false for indices ≥ capacity.
  bool test(size_t i) const;
  size_t capacity() const { return capacity_; }

 private:
  std::unique_ptr<std::atomic<uint64_t>[]> words_;
  size_t capacity_;
};

//! A one-byte lock for per-list writers. Critical sections are short (copying a list, or one
//! re-selection of a full list), so waiters spin briefly and then yield.
class ListLock {
 public:
  void lock() {
    for (int spins = 0; locked_.exchange(true, std::memory_order_acquire); ++spins) {
      while (locked_.load(std::memory_order_relaxed)) {
        if (++spins > 64) yield();
      }
    }
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  static void yield();
  std::atomic<bool> locked_{false};
};

//! Level-0 lists of every node: `max_m0` (32·M) slots each. The first `inline_slots` of a node
//! live in one flat array (node i at i·inline_slots); the rest, needed only by the few nodes
//! that collect many back-links, in a block allocated on first use and kept until the builder
//! is dropped. Readers see an overflow block whenever they see a count that needs it.
class Level0Storage {
 public:
  Level0Storage(size_t nodes, size_t max_m0, size_t inline_slots);
  ~Level0Storage();
  Level0Storage(const Level0Storage&) = delete;
  Level0Storage& operator=(const Level0Storage&) = delete;

  size_t max_m0() const { return max_m0_; }
  //! Lock-free snapshot of the first min(count, max_m0) ids into `out`.
  void get(uint32_t node, std::vector<uint32_t>& out) const;
  //! Under the node's lock: writes min(ids.size(), max_m0) ids, then the count.
  void set(uint32_t node, std::span<const uint32_t> ids);
  //! Under the node's lock: appends `id` when the count is below max_m0. Returns the new count,
  //! or 0 when the list was full.
  size_t add(uint32_t node, uint32_t id);
  bool contains(uint32_t node, uint32_t id) const;
  size_t count(uint32_t node) const;
  ListLock& lock(uint32_t node) { return locks_[node]; }
  //! `set` and `add` for a caller that already holds the node's lock.
  void set_locked(uint32_t node, std::span<const uint32_t> ids);
  size_t add_locked(uint32_t node, uint32_t id);

 private:
  std::atomic<uint32_t>* slot(uint32_t node, size_t i) const;
  std::atomic<uint32_t>* overflow_for_write(uint32_t node);  // caller holds the node's lock

  size_t nodes_;
  size_t max_m0_;
  size_t inline_slots_;
  std::unique_ptr<std::atomic<uint32_t>[]> data_;
  std::unique_ptr<std::atomic<uint32_t>[]> counts_;
  std::unique_ptr<std::atomic<std::atomic<uint32_t>*>[]> overflow_;
  std::unique_ptr<ListLock[]> locks_;
};

//! Upper-level lists of one node: `max_level` levels of `slots` (8·M) ids each; level l ≥ 1
//! occupies slots (l − 1)·slots onward.
struct UpperNodeLinks {
  UpperNodeLinks(uint8_t max_level, size_t slots);
  std::unique_ptr<std::atomic<uint32_t>[]> data;
  std::unique_ptr<std::atomic<uint32_t>[]> counts;  //!< index l − 1
  uint8_t max_level;
};

//! Upper-level lists of every node; absent for nodes on level 0 only. The per-node entries are
//! created before the concurrent phase and never replaced, so readers need no lock to find them.
class UpperLevelStorage {
 public:
  UpperLevelStorage(size_t nodes, size_t max_m);
  size_t max_m() const { return max_m_; }
  //! Creates the node's links for levels 1 … level (single-threaded, before inserting).
  void allocate_node(uint32_t node, uint8_t level);
  bool has_level(uint32_t node, size_t level) const;
  void get(uint32_t node, size_t level, std::vector<uint32_t>& out) const;
  void set(uint32_t node, size_t level, std::span<const uint32_t> ids);
  size_t add(uint32_t node, size_t level, uint32_t id);
  bool contains(uint32_t node, size_t level, uint32_t id) const;
  size_t count(uint32_t node, size_t level) const;
  ListLock& lock(uint32_t node) { return locks_[node]; }
  void set_locked(uint32_t node, size_t level, std::span<const uint32_t> ids);
  size_t add_locked(uint32_t node, size_t level, uint32_t id);

 private:
  size_t max_m_;
  std::vector<std::unique_ptr<UpperNodeLinks>> nodes_;
  std::unique_ptr<ListLock[]> locks_;
};

//! All adjacency lists of a build. Level-0 slot count 32·M, upper 8·M.
class NeighborStorage {
 public:
  NeighborStorage(size_t nodes, size_t m, size_t max_levels);
  //! A copy of the first min(count, slot count) ids; empty when the node has no such level.
  void get_neighbors(uint32_t node, size_t level, std::vector<uint32_t>& out) const;
  //! Under the node's lock: writes min(len, slot count) ids and the count.
  void set_neighbors(uint32_t node, size_t level, std::span<const uint32_t> ids);
  //! Under the node's lock: appends when below the slot count. Returns the new count, 0 when
  //! the list is full (or the node has no such level).
  size_t add_neighbor(uint32_t node, size_t level, uint32_t id);
  bool contains_neighbor(uint32_t node, size_t level, uint32_t id) const;
  size_t neighbor_count(uint32_t node, size_t level) const;
  bool has_level(uint32_t node, size_t level) const;
  ListLock& lock(uint32_t node, size_t level) {
    return level == 0 ? level0_.lock(node) : upper_.lock(node);
  }
  //! `set_neighbors` / `add_neighbor` for a caller that holds `lock(node, level)`.
  void set_neighbors_locked(uint32_t node, size_t level, std::span<const uint32_t> ids);
  size_t add_neighbor_locked(uint32_t node, size_t level, uint32_t id);
  void allocate_upper(uint32_t node, uint8_t level) { upper_.allocate_node(node, level); }

  size_t max_m() const { return max_m_; }
  size_t max_m0() const { return max_m0_; }
  size_t max_levels() const { return max_levels_; }
  //! Slot count of a list at `level`.
  size_t slot_count(size_t level) const { return level == 0 ? max_m0_ : upper_.max_m(); }

 private:
  Level0Storage level0_;
  UpperLevelStorage upper_;
  size_t max_m_;
  size_t max_m0_;
  size_t max_levels_;
};

//! One thread's reusable search state during a build.
struct BuildBuffers {
  VisitedList visited;
  CandidateHeap<false> candidates;  //!< nearest first
  CandidateHeap<true> working;      //!< the result set, farthest on top
  std::vector<NodeDistance> results_with_dist;
  std::vector<uint32_t> expand;     //!< the list of the node being expanded
  std::vector<uint32_t> scratch;    //!< lists read while linking and pruning
};

class ParallelBuilder {
 public:
  //! Validates `params` (and L2 under SQ8), then every vector in input order: a wrong length is
  //! DimensionMismatch, a NaN or infinite value InvalidVector. Vectors are borrowed until
  //! `into_index`.
  static Result<std::unique_ptr<ParallelBuilder>> create(size_t dimensions,
                                                         const HNSWParams& params, Metric metric,
                                                         bool use_quantization,
                                                         std::span<const std::span<const float>> vectors);

  //! Checks the vectors, draws every level, inserts (sequential warm-up, then concurrent),
  //! prunes over-long lists. On error the builder must be dropped.
  Status build();
  //! Packs the lists and vectors into an HNSWIndex (node i = vector i). Consumes the builder.
  Result<HNSWIndex> into_index() &&;

  // Build steps, public for tests.
  void allocate_all_nodes();
  uint8_t random_level();
  Status insert_sequential();
  Status insert_parallel();
  Status insert_into_graph(uint32_t v, uint8_t level, bool readiness);
  void maybe_update_entry_point(uint32_t v, uint8_t level);
  void prune_all_overflows();
  //! The layer search: (id, distance) pairs in ascending distance, in the calling thread's
  //! buffers (valid until its next search).
  const std::vector<NodeDistance>& search_layer_with_distances(const float* q, float q_norm,
                                                               std::span<const uint32_t> entries,
                                                               size_t ef, size_t level,
                                                               bool readiness) const;
  std::vector<uint32_t> select_neighbors_heuristic_with_distances(
      std::span<const NodeDistance> candidates, size_t m) const;
  std::vector<uint32_t> select_neighbors_heuristic(std::span<const uint32_t> ids, size_t m,
                                                   const float* base, float base_norm) const;

  // Inspection (tests).
  size_t len() const { return vectors_.size(); }
  std::span<const uint8_t> levels() const { return levels_; }
  const NeighborStorage& neighbors() const { return *neighbors_; }
  const AtomicBitVec& ready_bitmap() const { return ready_; }
  const AtomicBitVec& needs_pruning() const { return needs_pruning_; }
  std::optional<uint32_t> entry_point() const;

 private:
  ParallelBuilder(size_t dimensions, const HNSWParams& params, Metric metric,
                  bool use_quantization, std::span<const std::span<const float>> vectors);

  float distance(const float* q, float q_norm, uint32_t id) const;
  float distance_between(uint32_t a, uint32_t b) const;
  float norm_of(uint32_t id) const;
  //! Adds the back-link p → v at `level` under p's lock: appended while p's list has a free
  //! slot (flagging p for pruning once it exceeds its target), otherwise p's list plus v is
  //! re-selected down to the target.
  void link_back(uint32_t p, size_t level, uint32_t v, std::vector<uint32_t>& scratch);

  std::vector<const float*> vectors_;
  std::unique_ptr<NeighborStorage> neighbors_;
  std::vector<uint8_t> levels_;
  AtomicBitVec ready_;
  AtomicBitVec needs_pruning_;
  std::atomic<uint32_t> entry_point_{kNoEntryPoint};
  HNSWParams params_;
  Metric distance_fn_;
  std::atomic<uint64_t> rng_state_;
  bool use_quantization_;
  size_t dimensions_;
  //! Euclidean norms (Cosine only; empty otherwise), computed once before inserting.
  std::vector<float> norms_;

  static constexpr uint32_t kNoEntryPoint = 0xFFFFFFFFu;
};

}  // namespace tarndb
