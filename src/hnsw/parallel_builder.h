// ParallelBuilder: builds one HNSW graph from many vectors at once on the process-wide worker
// pool (oneTBB's default arena), then converts it into a packed HNSWIndex.
//
// The builder keeps its own adjacency lists, each held at its target length (2·M on level 0, M
// above) as the single-insert path holds them: a back-link to a full list re-selects that list
// with the neighbour heuristic. Every list keeps, slot for slot, each entry's distance to the
// list's owner and the heuristic's verdict on it, so a back-link re-evaluates only what the new
// entry changes (neighbor_selection.h) instead of measuring the whole list again; searches
// during the build therefore read lists no longer than the final ones. (Lists longer than
// their target, which only a caller writing them directly can make, are still cut back by the
// pruning pass at the end.) The first 512 vectors are inserted sequentially on the calling
// thread to give the concurrent phase a connected backbone; the rest are inserted
// concurrently. Node i is input vector i.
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
#include "hnsw/neighbor_selection.h"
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

  //! A build that starts from the graph `base` instead of from nothing: nodes 0 … base.len() − 1
  //! keep base's levels, lists and entry point (vectors[i] must be base's vector of node i for
  //! those), and `build` inserts only the nodes after them, concurrently, with levels drawn on
  //! from base's generator state. `base` must be non-empty, full precision, with the same
  //! parameters and metric; it is read during `create_on` only.
  static Result<std::unique_ptr<ParallelBuilder>> create_on(
      const HNSWIndex& base, std::span<const std::span<const float>> vectors);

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

  //! Tests: with false, a back-link to a full list measures the list afresh (the plain rule)
  //! instead of updating the kept verdicts; both build the same lists. Set before `build`.
  void set_incremental_selection(bool on) { incremental_selection_ = on && kNeighborFill; }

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
  class PairSpace;
  // The kept distances and verdicts of one list, slot for slot (guarded by the list's lock).
  float* kept_distances(uint32_t node, size_t level);
  uint8_t* kept_verdicts(uint32_t node, size_t level);
  //! Verdict value in a list's first slot for a list taken over from a base graph, whose
  //! verdicts are measured when it first receives a back-link.
  static constexpr uint8_t kVerdictsUnknown = 2;
  //! Writes `node`'s list at `level` and its kept state; the caller holds the list's lock.
  void store_list_locked(uint32_t node, size_t level, std::span<const SelectedNeighbor> list);

  float distance(const float* q, float q_norm, uint32_t id) const;
  void prefetch_vector(uint32_t id) const;
  float distance_between(uint32_t a, uint32_t b) const;
  float norm_of(uint32_t id) const;
  //! Adds the back-link p → v at `level` under p's lock: p's list plus v re-selected down to
  //! the target (a list below its target just gains v), from the kept verdicts.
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
  // The plain rule only when built without the fill (see HNSWIndex).
  bool incremental_selection_ = kNeighborFill;
  //! Nodes taken over from a base graph (create_on); they are ready from the start.
  size_t base_nodes_ = 0;
  //! The base graph's node levels, used by allocate_all_nodes in place of drawn ones.
  std::vector<uint8_t> base_storage_levels_;
  //! Kept state of the level-0 lists: 2·M distances and verdicts per node, slot for slot with
  //! the list (guarded by the list's lock).
  std::unique_ptr<float[]> level0_distances_;
  std::unique_ptr<uint8_t[]> level0_verdicts_;
  //! The same for the upper lists: M per level, levels 1 … the node's level (empty for level-0
  //! nodes); allocated before the concurrent phase.
  std::vector<std::unique_ptr<float[]>> upper_distances_;
  std::vector<std::unique_ptr<uint8_t[]>> upper_verdicts_;

  static constexpr uint32_t kNoEntryPoint = 0xFFFFFFFFu;
};

}  // namespace tarndb
