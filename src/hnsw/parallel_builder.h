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

#include "common/progress.h"
#include "common/status.h"
#include "distance/distance.h"
#include "hnsw/build_neighbor_storage.h"
#include "hnsw/index.h"
#include "hnsw/params.h"
#include "hnsw/search.h"

namespace tarndb {

//! Vectors up to this many are inserted sequentially before the concurrent phase starts.
inline constexpr size_t kParallelWarmup = 512;

//! One thread's reusable search state during a build.
struct BuildBuffers {
  VisitedList visited;
  CandidateHeap<false> candidates;  //!< nearest first
  CandidateHeap<true> working;      //!< the result set, farthest on top
  std::vector<NodeDistance> results_with_dist;
  std::vector<uint32_t> expand;     //!< unvisited, ready neighbours of the node being expanded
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
  //! prunes over-long lists. On error the builder must be dropped. The Progress current on the
  //! thread that called `create` (common/progress.h) counts one unit per vector inserted; a
  //! stop requested there ends the build with Status::Cancelled().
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
  // What the neighbour heuristic measures candidates with (neighbor_selection.h).
  class SelectionSpace;

  float distance(const float* q, float q_norm, uint32_t id) const;
  void prefetch_vector(uint32_t id) const;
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
  //! The caller's Progress, captured by `create`; null when there is none.
  Progress* progress_ = nullptr;

  static constexpr uint32_t kNoEntryPoint = 0xFFFFFFFFu;
};

}  // namespace tarndb
