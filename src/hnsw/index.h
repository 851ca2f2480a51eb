// HNSWIndex: one HNSW graph (nodes, entry point, parameters, level generator, metric), its
// incremental insertion and its k-nearest-neighbour search, unfiltered and filtered.
//
// Thread safety: `insert`, `optimize_cache_locality` and every other non-const method need
// exclusive access (the mutable segment's exclusive lock). Any number of threads may run the
// const methods (searches) at once while nobody mutates; each thread searches with its own
// workset (search.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/status.h"
#include "distance/distance.h"
#include "hnsw/neighbor_selection.h"
#include "hnsw/node_storage.h"
#include "hnsw/params.h"
#include "hnsw/search.h"

// CRoaring's C++ bitmap (roaring.hh) lives in the global namespace.
class Roaring;

namespace tarndb {

//! Fewer nodes than this always take the post-filter path of filtered search.
inline constexpr size_t kAcornMinNodes = 1001;
//! Selectivity at or below which filtered search traverses the graph with ACORN-1.
inline constexpr float kAcornMaxSelectivity = 0.4f;

//! A filtered search whose path the caller has already chosen, from the filter's exact
//! selectivity (the store knows it from the metadata index's bitmap). Without a plan
//! the engine estimates the selectivity from 100 sampled nodes and chooses itself.
struct FilterPlan {
  enum class Path : uint8_t { Acorn, PostFilter };
  Path path = Path::Acorn;
  //! Fraction of the graph's nodes that pass the filter (exact, or the caller's estimate).
  float selectivity = 1.0f;
  //! Acorn: the level-0 beam (already widened for the selectivity). PostFilter: the least beam
  //! of the unfiltered search; the number of candidates fetched follows the selectivity.
  size_t ef = 0;
  //! PostFilter: candidates fetched = ceil(k x oversample / selectivity), at least 2k.
  float oversample = 2.0f;
  //! When fewer than k hits pass, return them as they are (the caller goes on by another path)
  //! instead of searching the whole graph unfiltered (ACORN-1) or doubling the fetch
  //! (post-filter).
  bool short_ok = true;
};

class HNSWIndex {
 public:
  //! `HNSWIndex::new`: validates `params`; SQ8 (`use_quantization`) requires L2.
  static Result<HNSWIndex> create(size_t dimensions, const HNSWParams& params, Metric metric,
                                  bool use_quantization);
  //! SQ8 forms of create.
  static Result<HNSWIndex> new_quantized(size_t dimensions, const HNSWParams& params,
                                         Metric metric);
  static Result<HNSWIndex> new_with_sq8(size_t dimensions, const HNSWParams& params,
                                        Metric metric);
  //! Builds a whole graph from `vectors` (node i = vectors[i]) with the parallel builder on the
  //! worker pool (parallel_builder.h). Only node levels are deterministic; lists depend on
  //! thread timing.
  static Result<HNSWIndex> build_parallel_from_refs(size_t dimensions, const HNSWParams& params,
                                                    Metric metric, bool use_quantization,
                                                    std::span<const std::span<const float>> vectors);
  //! Assembles a graph from parts built elsewhere (parallel builder, segment files).
  static HNSWIndex from_parts(NodeStorage storage, std::optional<uint32_t> entry_point,
                              const HNSWParams& params, Metric metric, uint64_t rng_state);

  HNSWIndex(HNSWIndex&&) noexcept = default;
  HNSWIndex& operator=(HNSWIndex&&) noexcept = default;

  // ---- insertion ----

  //! Inserts one vector and returns its node id. DimensionMismatch / InvalidVector leave the
  //! index unchanged.
  Result<uint32_t> insert(std::span<const float> vector);
  //! Draws the next level from the generator (advances `rng_state`).
  uint8_t random_level();
  //! The level the generator state `state` yields (no state change).
  static uint8_t level_from_state(uint64_t state, float ml, uint8_t max_level);
  //! One step of the level generator's linear congruence.
  static uint64_t next_rng_state(uint64_t state) {
    return state * 6364136223846793005ULL + 1ULL;
  }

  //! Orders `candidates` by distance to `query_vector` and applies the heuristic.
  Result<std::vector<uint32_t>> select_neighbors_heuristic(uint32_t node_id,
                                                           std::span<const uint32_t> candidates,
                                                           size_t m, size_t level,
                                                           std::span<const float> query_vector) const;
  //! The neighbour heuristic over candidates sorted by ascending distance.
  Result<std::vector<uint32_t>> select_neighbors_heuristic_with_distances(
      std::span<const NodeDistance> candidates, size_t m) const;

  // ---- search ----

  Result<SearchValidation> validate_search_params(std::span<const float> query, size_t k,
                                                  size_t ef) const;
  //! Up to k nearest nodes, ascending by distance; ids are the stored ids of the records.
  Result<std::vector<EngineSearchResult>> search(std::span<const float> query, size_t k,
                                           size_t ef) const;
  //! As search, keeping only nodes whose stored id passes `filter`; ACORN-1 or oversampled
  //! post-filtering depending on the estimated selectivity.
  Result<std::vector<EngineSearchResult>> search_with_filter(std::span<const float> query, size_t k,
                                                       size_t ef, FilterRef filter,
                                                       const FilterPlan* plan = nullptr) const;
  //! As above with the stored ids allowed by a bitmap.
  Result<std::vector<EngineSearchResult>> search_with_filter(std::span<const float> query, size_t k,
                                                       size_t ef,
                                                       const ::Roaring& allowed) const;
  //! As above but `filter` receives node ids, not stored ids (callers that map node ids to
  //! slots themselves, like a mutable segment, avoid reading the record's id field).
  Result<std::vector<EngineSearchResult>> search_with_node_filter(std::span<const float> query,
                                                            size_t k, size_t ef,
                                                            FilterRef filter,
                                                            const FilterPlan* plan = nullptr) const;
  //! Whether filtered search over `node_count` nodes at this estimated selectivity traverses
  //! the graph with ACORN-1 (else it post-filters an oversampled plain search).
  static bool uses_acorn(size_t node_count, float selectivity) {
    return node_count >= kAcornMinNodes && selectivity <= kAcornMaxSelectivity;
  }
  //! Matches of the stored-id filter among up to 100 evenly spaced nodes.
  float estimate_selectivity(FilterRef filter) const;

  //! One layer search (`search_layer_mono`): ascending (node id, internal distance) pairs.
  Result<std::vector<NodeDistance>> search_layer(std::span<const float> query,
                                                 std::span<const uint32_t> entry_points,
                                                 size_t ef, size_t level, size_t result_limit,
                                                 bool full_precision) const;
  //! One filtered layer search (ACORN-1 collection); `node_filter` receives node ids.
  Result<std::vector<NodeDistance>> search_layer_with_filter(std::span<const float> query,
                                                             std::span<const uint32_t> entry_points,
                                                             size_t ef, size_t level,
                                                             size_t result_limit,
                                                             FilterRef node_filter) const;
  //! The layer search used by insertion: result_limit = ef; full precision unless the storage
  //! is SQ8 and `use_quantized_construction` is set.
  Result<std::vector<NodeDistance>> search_layer_for_construction(
      std::span<const float> query, std::span<const uint32_t> entry_points, size_t ef,
      size_t level) const;

  // ---- reordering ----

  //! Renumbers nodes breadth-first from the entry point; returns old_to_new. EmptyIndex
  //! without an entry point; Storage on allocation failure (nothing changed then).
  Result<std::vector<uint32_t>> optimize_cache_locality();

  // ---- accessors ----

  size_t len() const { return storage_.len(); }
  bool is_empty() const { return storage_.empty(); }
  size_t dimensions() const { return storage_.dimensions(); }
  std::optional<uint32_t> entry_point() const { return entry_point_; }
  const HNSWParams& params() const { return params_; }
  Metric distance_function() const { return distance_fn_; }
  uint64_t rng_state() const { return rng_state_; }
  //! The storage's bytes and the heap bytes of the kept neighbour verdicts (about 12 bytes per
  //! entry of every pruned list, so up to 400 bytes per node at M = 16).
  size_t memory_usage() const { return storage_.memory_usage() + kept_.bytes; }
  HNSWQuantization quantization() const {
    return storage_.is_sq8() ? HNSWQuantization::SQ8 : HNSWQuantization::None;
  }
  const NodeStorage& storage() const { return storage_; }
  //! Direct access for segment code (slot remapping, persistence). Keep the graph consistent.
  //! Forgets the kept neighbour verdicts, which describe the storage as it was.
  NodeStorage& storage_mut() {
    kept_.clear();
    return storage_;
  }
  //! Tests: with false, a back-link to a full list measures the list afresh (the plain rule)
  //! instead of updating its kept verdicts; both give the same lists.
  void set_incremental_selection(bool on) {
    incremental_selection_ = on && kNeighborFill;
    kept_.clear();
  }
  void set_entry_point(std::optional<uint32_t> ep) { entry_point_ = ep; }

 private:
  HNSWIndex(NodeStorage storage, const HNSWParams& params, Metric metric)
      : storage_(std::move(storage)), params_(params), rng_state_(params.seed),
        distance_fn_(metric) {}

  Status validate_insert_vector(std::span<const float> vector) const;
  Status insert_into_graph(uint32_t node_id, std::span<const float> vector, uint8_t level);
  Status reconcile_node_neighbors(uint32_t node_id, std::span<const uint32_t> neighbours,
                                  size_t level);
  template <class NodeFilterT>
  Result<std::vector<EngineSearchResult>> filtered_search(std::span<const float> query, size_t k,
                                                    size_t ef, const NodeFilterT& node_filter,
                                                    float selectivity,
                                                    const FilterPlan* plan = nullptr) const;

  //! What the neighbour heuristic found over the lists that insertion pruned: per list, its
  //! entries in stored order with their distances to the owner and verdicts, so that the next
  //! back-link into a full list re-evaluates only what it changes. A cache: a list whose ids no
  //! longer match is measured afresh. Full-precision storage only (SQ8 distances move with the
  //! quantizer's training).
  struct KeptSelection {
    std::vector<std::vector<SelectedNeighbor>> level0;  //!< by node
    std::unordered_map<uint64_t, std::vector<SelectedNeighbor>> upper;  //!< by node·256 + level
    std::vector<float> norms;  //!< Euclidean norm by node, Cosine only; < 0 when not computed
    //! Heap bytes held by the three above: capacities, the map's nodes and buckets. Kept up to
    //! date by their writers, so that memory_usage stays O(1) (it is read after every write of
    //! a store with a memory limit).
    size_t bytes = 0;
    //! Forgets everything and gives the memory back.
    void clear() {
      std::vector<std::vector<SelectedNeighbor>>().swap(level0);
      std::unordered_map<uint64_t, std::vector<SelectedNeighbor>>().swap(upper);
      std::vector<float>().swap(norms);
      bytes = 0;
    }
  };
  //! Links node_id into n's list at `level` from n's kept verdicts (full-precision storage).
  Status link_incrementally(uint32_t n, uint32_t node_id, size_t level, size_t mmax);
  float kept_norm(uint32_t id);

  NodeStorage storage_;
  std::optional<uint32_t> entry_point_;
  HNSWParams params_;
  uint64_t rng_state_;
  Metric distance_fn_;
  // Without the fill (kNeighborFill) lists rarely reach capacity, so back-links take the plain
  // rule only: append while there is room, as hnswlib does, with no verdicts to keep up.
  bool incremental_selection_ = kNeighborFill;
  KeptSelection kept_;
};

}  // namespace tarndb
