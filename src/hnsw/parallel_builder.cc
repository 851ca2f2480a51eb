/*
 * Builds an HNSW graph over a batch of vectors with several threads and turns it into an
 * HNSWIndex. Levels and list memory are set up first, then a warm-up prefix is inserted on one
 * thread, and workers insert the rest while searching the graph they are extending. A node becomes
 * visible to those searches once its ready bit is set, and list updates take a per-list lock.
 * create_on replaces the warm-up with the graph of an existing index. Pruning and into_index run
 * after the workers have finished, and the caller's vectors must stay alive until then.
 */
#include "hnsw/parallel_builder.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>

#include "common/check.h"
#include "hnsw/neighbor_selection.h"

namespace tarndb {

namespace {

inline void prefetch(const void* p) { __builtin_prefetch(p, 0, 3); }

// One set of buffers per thread, reused across insertions. A reference into it holds until the
// next call on the same thread that refills that buffer.
BuildBuffers& local_build_buffers() {
  thread_local BuildBuffers buffers;
  return buffers;
}

bool all_finite(std::span<const float> v) {
  for (float x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

// The first failing vector in input order (length first, then finiteness), checked on the
// worker pool. Returns its index, or n when every vector is valid.
size_t first_invalid_vector(std::span<const std::span<const float>> vectors, size_t dimensions) {
  const size_t n = vectors.size();
  std::atomic<size_t> first{n};
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 256), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i < r.end(); ++i) {
      // Indexes below the best failure so far still get checked, so the result is the smallest bad
      // index whatever the thread timing. If one thread records 700 and another then finds 300,
      // the exchange loop lowers the value to 300; a later thread at 500 stops here.
      if (i >= first.load(std::memory_order_relaxed)) return;
      if (vectors[i].size() != dimensions || !all_finite(vectors[i])) {
        size_t cur = first.load(std::memory_order_relaxed);
        while (i < cur && !first.compare_exchange_weak(cur, i, std::memory_order_relaxed)) {
        }
        return;
      }
    }
  });
  return first.load();
}

Status vector_error(std::span<const float> v, size_t dimensions) {
  if (v.size() != dimensions) return HNSWError::dimension_mismatch(dimensions, v.size());
  return HNSWError::invalid_vector();
}

}  // namespace

// ---- ParallelBuilder ----

ParallelBuilder::ParallelBuilder(size_t dimensions, const HNSWParams& params, Metric metric,
                                 bool use_quantization,
                                 std::span<const std::span<const float>> vectors)
    : ready_(vectors.size()),
      needs_pruning_(vectors.size()),
      params_(params),
      distance_fn_(metric),
      rng_state_(params.seed),
      use_quantization_(use_quantization),
      dimensions_(dimensions) {
  // Pointers are kept, not copies, so the caller's vectors must outlive the builder. The lengths
  // are dropped here; create compares them with dimensions before the graph code reads through
  // these pointers.
  vectors_.reserve(vectors.size());
  for (auto v : vectors) vectors_.push_back(v.data());
}

Result<std::unique_ptr<ParallelBuilder>> ParallelBuilder::create(
    size_t dimensions, const HNSWParams& params, Metric metric, bool use_quantization,
    std::span<const std::span<const float>> vectors) {
  TARN_RETURN_IF_ERROR(params.validate());
  if (use_quantization && metric != Metric::L2) {
    return l2_required_error("SQ8 quantization").status();
  }
  TARN_CHECK(vectors.size() < kNoEntryPoint, "too many vectors for u32 node ids");
  std::unique_ptr<ParallelBuilder> b(
      new ParallelBuilder(dimensions, params, metric, use_quantization, vectors));
  // Captured here, on the caller's thread: the worker threads of the build have no current one.
  b->progress_ = Progress::current();
  // Checked here so that nothing is allocated for an input that will be refused.
  const size_t bad = first_invalid_vector(vectors, dimensions);
  if (bad < vectors.size()) return vector_error(vectors[bad], dimensions);
  return b;
}

Result<std::unique_ptr<ParallelBuilder>> ParallelBuilder::create_on(
    const HNSWIndex& base, std::span<const std::span<const float>> vectors) {
  const NodeStorage& storage = base.storage();
  const size_t n0 = storage.len();
  // The first n0 vectors take the ids of the base nodes, so they must be the base's own vectors in
  // the same order; distances for those nodes are measured on them.
  TARN_CHECK(n0 > 0 && n0 <= vectors.size() && !storage.is_sq8() && base.entry_point(),
             "a base graph holds full-precision nodes and an entry point");
  TARN_ASSIGN_OR_RETURN(std::unique_ptr<ParallelBuilder> b,
                        create(base.dimensions(), base.params(), base.distance_function(), false,
                               vectors));
  // The random state and the base levels must both be in place before allocate_all_nodes, which
  // draws the new levels from the first and copies the second. New nodes thus continue the level
  // sequence of the base index.
  b->rng_state_.store(base.rng_state());
  b->base_nodes_ = n0;
  b->base_storage_levels_.resize(n0);
  // A level byte read from a segment file is bounded like a drawn level. Lists a node holds
  // above its level byte (single inserts link the entry point on the levels of a higher node
  // that then replaces it) are not taken over: the builder keeps lists up to a node's level.
  const uint8_t top = static_cast<uint8_t>(b->params_.max_level - 1);
  for (uint32_t i = 0; i < n0; ++i) b->base_storage_levels_[i] = std::min(storage.level(i), top);
  b->allocate_all_nodes();  // draws levels for the nodes after the base only
  std::vector<uint32_t> list;
  for (uint32_t i = 0; i < n0; ++i) {
    const uint8_t level = b->levels_[i];
    for (size_t l = 0; l <= level; ++l) {
      // The list object must outlive the span of its ids: a list read from a mapped segment
      // whose upper region is not 4-byte aligned is a copy the object owns.
      const NeighborList source = storage.neighbors_at(i, l);
      const auto ids = source.ids();
      // The kept distances and verdicts have m_for_level(l) slots per list, so a longer list from
      // the base is cut to that length.
      const size_t keep = std::min(ids.size(), b->params_.m_for_level(l));
      list.assign(ids.begin(), ids.begin() + static_cast<ptrdiff_t>(keep));
      b->neighbors_->set_neighbors(i, l, list);
      // The base has no verdicts to copy. The mark in the first slot tells link_back to measure
      // this list the first time it adds to it.
      b->kept_verdicts(i, l)[0] = kVerdictsUnknown;
    }
    // Without the ready bit the workers would skip the base nodes and find nothing to link to.
    b->ready_.set(i);
  }
  b->entry_point_.store(*base.entry_point());
  b->base_storage_levels_.clear();
  return b;
}

std::optional<uint32_t> ParallelBuilder::entry_point() const {
  uint32_t e = entry_point_.load(std::memory_order_acquire);
  if (e == kNoEntryPoint) return std::nullopt;
  return e;
}

// Each draw claims one step of the shared random state; a failed exchange reloads cur and computes
// the step again. allocate_all_nodes calls this in id order on one thread, so a seed gives the
// same levels however many workers follow.
uint8_t ParallelBuilder::random_level() {
  uint64_t cur = rng_state_.load(std::memory_order_relaxed);
  uint64_t next;
  do {
    next = HNSWIndex::next_rng_state(cur);
  } while (!rng_state_.compare_exchange_weak(cur, next, std::memory_order_relaxed));
  return HNSWIndex::level_from_state(next, params_.ml, params_.max_level);
}

void ParallelBuilder::allocate_all_nodes() {
  const size_t n = vectors_.size();
  neighbors_ = std::make_unique<NeighborStorage>(n, params_.m, params_.max_level);
  levels_.resize(n);
  const size_t m0 = params_.m_for_level(0);
  const size_t m = params_.m_for_level(1);
  // These arrays start uninitialised and are filled as lists are stored. A node of level 3 with
  // m_for_level(1) = 16 gets 48 upper slots.
  level0_distances_.reset(new float[n * m0]);
  level0_verdicts_.reset(new uint8_t[n * m0]);
  upper_distances_.resize(n);
  upper_verdicts_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t level = i < base_storage_levels_.size() ? base_storage_levels_[i] : random_level();
    levels_[i] = level;
    if (level > 0) {
      neighbors_->allocate_upper(static_cast<uint32_t>(i), level);
      upper_distances_[i].reset(new float[level * m]);
      upper_verdicts_[i].reset(new uint8_t[level * m]);
    }
  }
  if (distance_fn_ == Metric::Cosine) {
    norms_.resize(n);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 1024),
                      [&](const tbb::blocked_range<size_t>& r) {
                        for (size_t i = r.begin(); i < r.end(); ++i) {
                          norms_[i] = std::sqrt(dot_product(vectors_[i], vectors_[i], dimensions_));
                        }
                      });
  }
}

float ParallelBuilder::norm_of(uint32_t id) const {
  if (!norms_.empty()) return norms_[id];
  return std::sqrt(dot_product(vectors_[id], vectors_[id], dimensions_));
}

// Smaller means closer for every metric: L2 stays squared, which keeps the order, and the inner
// product is negated, so products 3 and 1 become -3 and -1 and the larger one wins. q_norm matters
// for Cosine alone, which is why callers pass 0 otherwise.
float ParallelBuilder::distance(const float* q, float q_norm, uint32_t id) const {
  const float* x = vectors_[id];
  switch (distance_fn_) {
    case Metric::L2:
      return l2_distance_squared(q, x, dimensions_);
    case Metric::Cosine:
      return cosine_distance(dot_product(q, x, dimensions_), q_norm, norms_[id]);
    case Metric::InnerProduct:
    default:
      return -dot_product(q, x, dimensions_);
  }
}

void ParallelBuilder::prefetch_vector(uint32_t id) const {
  const char* p = reinterpret_cast<const char*>(vectors_[id]);
  prefetch(p);
  // Sixteen floats fill 64 bytes, so there is a second cache line to fetch from 17 dimensions on.
  if (dimensions_ > 16) prefetch(p + 64);
}

float ParallelBuilder::distance_between(uint32_t a, uint32_t b) const {
  return distance(vectors_[a], distance_fn_ == Metric::Cosine ? norms_[a] : 0.0f, b);
}

// Best-first search of one level. Accepted nodes enter both candidates, popped nearest first, and
// working, which holds the best ef with the farthest on top. The result is sorted by distance and
// lives in the thread's buffers, so callers must use or copy it before the next search on that
// thread.
const std::vector<NodeDistance>& ParallelBuilder::search_layer_with_distances(
    const float* q, float q_norm, std::span<const uint32_t> entries, size_t ef, size_t level,
    bool readiness) const {
  BuildBuffers& b = local_build_buffers();
  const size_t n = vectors_.size();
  b.visited.next_generation();
  b.visited.reserve_ids(n);
  b.candidates.clear();
  b.working.clear();
  b.results_with_dist.clear();

  auto push_both = [&](uint32_t id, float d) {
    b.candidates.push({d, id});
    b.working.push({d, id});
  };
  for (uint32_t e : entries) {
    if (e >= n) continue;
    if (readiness && !ready_.test(e)) continue;
    if (b.visited.is_visited_fast(e)) continue;
    b.visited.mark_fast(e);
    push_both(e, distance(q, q_norm, e));
  }

  while (!b.candidates.empty()) {
    const Candidate c = b.candidates.pop();
    if (!b.working.empty()) {
      const float f = b.working.top().distance;
      // With ef = 2 and working at {1, 4}, a distance of 3 enters and pushes out 4, which stays
      // queued as a candidate. When 4 is popped, 3 < 4 ends the search, since what remains in the
      // queue is no nearer. A NaN at the top does not end it.
      if (!std::isnan(f) && f < c.distance) break;
    }
    // Gather first (marks are cheap to test), then score with the vectors of the next few
    // gathered ids already on their way into the cache.
    b.expand.clear();
    neighbors_->for_each_neighbor(c.node_id, level, [&](uint32_t u) {
      if (u >= n || b.visited.is_visited_fast(u)) return;
      b.visited.mark_fast(u);
      // A node that is still being inserted stays marked for this search, but is neither
      // scored nor expanded: its lists are not complete yet.
      if (readiness && !ready_.test(u)) return;
      b.expand.push_back(u);
    });
    const size_t count = b.expand.size();
    constexpr size_t kAhead = 2;
    for (size_t j = 0; j < count && j < kAhead; ++j) prefetch_vector(b.expand[j]);
    for (size_t j = 0; j < count; ++j) {
      if (j + kAhead < count) prefetch_vector(b.expand[j + kAhead]);
      const uint32_t u = b.expand[j];
      const float d = distance(q, q_norm, u);
      // Until working is full everything is taken, NaN included; after that a NaN distance is
      // refused, as it cannot be ordered.
      if (b.working.size() < ef || (!std::isnan(d) && d < b.working.top().distance)) {
        push_both(u, d);
        if (b.working.size() > ef) b.working.pop();
      }
    }
  }

  auto& items = b.working.items();
  b.results_with_dist.reserve(items.size());
  for (const Candidate& c : items) b.results_with_dist.emplace_back(c.node_id, c.distance);
  b.working.clear();
  sort_by_distance(b.results_with_dist);
  return b.results_with_dist;
}

// Distances between the candidates of the heuristic: the builder's vectors are full precision
// and its Cosine norms precomputed, so nothing needs to be kept per candidate.
class ParallelBuilder::SelectionSpace {
 public:
  explicit SelectionSpace(const ParallelBuilder& builder) : builder_(builder) {}
  Status load(uint32_t id) {
    tested_ = id;
    return Status::OK();
  }
  float to_accepted(size_t /*i*/, uint32_t id) const {
    return builder_.distance_between(tested_, id);
  }
  void accept() {}

 private:
  const ParallelBuilder& builder_;
  uint32_t tested_ = 0;
};

// The incremental selection's form of the same distances (the tested candidate first).
class ParallelBuilder::PairSpace {
 public:
  explicit PairSpace(const ParallelBuilder& builder) : builder_(builder) {}
  Status load(uint32_t id) {
    tested_ = id;
    return Status::OK();
  }
  float to(uint32_t id) const { return builder_.distance_between(tested_, id); }

 private:
  const ParallelBuilder& builder_;
  uint32_t tested_ = 0;
};

// Upper levels start at 1, hence level - 1: with m_for_level(1) = 16, level 3 begins at slot 32 of
// the node's own array. With m_for_level(0) = 32, level 0 of node 5 begins at slot 160 of the
// shared array. The level must not exceed the node's own, as no slots exist beyond it.
float* ParallelBuilder::kept_distances(uint32_t node, size_t level) {
  if (level == 0) return &level0_distances_[static_cast<size_t>(node) * params_.m_for_level(0)];
  return &upper_distances_[node][(level - 1) * params_.m_for_level(1)];
}

uint8_t* ParallelBuilder::kept_verdicts(uint32_t node, size_t level) {
  if (level == 0) return &level0_verdicts_[static_cast<size_t>(node) * params_.m_for_level(0)];
  return &upper_verdicts_[node][(level - 1) * params_.m_for_level(1)];
}

// Writes ids, distances and verdicts at matching positions, so all three must change under one
// hold of the list's lock, which the caller takes. The list may not be longer than
// m_for_level(level). The call overwrites the thread's scratch buffer.
void ParallelBuilder::store_list_locked(uint32_t node, size_t level,
                                        std::span<const SelectedNeighbor> list) {
  std::vector<uint32_t>& ids = local_build_buffers().scratch;
  ids.clear();
  float* distances = kept_distances(node, level);
  uint8_t* verdicts = kept_verdicts(node, level);
  for (size_t i = 0; i < list.size(); ++i) {
    ids.push_back(list[i].id);
    distances[i] = list[i].distance;
    verdicts[i] = list[i].accepted ? 1 : 0;
  }
  neighbors_->set_neighbors_locked(node, level, ids);
}

std::vector<uint32_t> ParallelBuilder::select_neighbors_heuristic_with_distances(
    std::span<const NodeDistance> candidates, size_t m) const {
  SelectionSpace space(*this);
  // The space never fails, so neither does the selection.
  return select_neighbors(candidates, m, space).value();
}

std::vector<uint32_t> ParallelBuilder::select_neighbors_heuristic(std::span<const uint32_t> ids,
                                                                  size_t m, const float* base,
                                                                  float base_norm) const {
  if (ids.size() <= m) return std::vector<uint32_t>(ids.begin(), ids.end());
  std::vector<NodeDistance> pairs;
  pairs.reserve(ids.size());
  for (uint32_t id : ids) pairs.emplace_back(id, distance(base, base_norm, id));
  sort_by_distance(pairs);
  return select_neighbors_heuristic_with_distances(pairs, m);
}

// Moves the entry point to v when v's level is strictly higher; ties keep the current one. A
// failed exchange reloads e, so v is compared with the winner: at level 3, v gives up if another
// thread has just installed a node of level 5. The first entry point has to be set elsewhere, as a
// missing one ends the loop.
void ParallelBuilder::maybe_update_entry_point(uint32_t v, uint8_t level) {
  uint32_t e = entry_point_.load(std::memory_order_acquire);
  while (e != kNoEntryPoint && levels_[e] < level) {
    if (entry_point_.compare_exchange_weak(e, v, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
      return;
    }
  }
}

// Adds v to p's list at one level and keeps the list within its target. Reading, choosing and
// storing share one hold of the lock, so two threads linking to the same p cannot lose each
// other's update.
void ParallelBuilder::link_back(uint32_t p, size_t level, uint32_t v,
                                std::vector<uint32_t>& scratch) {
  if (!neighbors_->has_level(p, level)) return;  // the entry point, above its own level
  const size_t target = params_.m_for_level(level);
  std::lock_guard<ListLock> guard(neighbors_->lock(p, level));
  neighbors_->get_neighbors(p, level, scratch);
  if (std::find(scratch.begin(), scratch.end(), v) != scratch.end()) return;
  if (!incremental_selection_) {
    // The plain rule: append while there is room, else measure p's list plus v afresh.
    if (scratch.size() < target) {
      neighbors_->add_neighbor_locked(p, level, v);
      return;
    }
    scratch.push_back(v);
    std::vector<uint32_t> chosen =
        select_neighbors_heuristic(scratch, target, vectors_[p],
                                   distance_fn_ == Metric::Cosine ? norms_[p] : 0.0f);
    neighbors_->set_neighbors_locked(p, level, chosen);
    return;
  }
  // A list is at most its target long here, as every writer keeps it (see the header).
  thread_local std::vector<SelectedNeighbor> list, spare;
  list.clear();
  const float* distances = kept_distances(p, level);
  const uint8_t* verdicts = kept_verdicts(p, level);
  PairSpace space(*this);
  if (!scratch.empty() && verdicts[0] == kVerdictsUnknown) {
    // A list taken over from a base graph: measure it once, keeping its order.
    thread_local std::vector<NodeDistance> pairs;
    pairs.clear();
    for (uint32_t c : scratch) pairs.emplace_back(c, distance_between(p, c));
    // The selection works on candidates sorted nearest first, while the stored list may have
    // another order, so the loop below maps the results back by id.
    sort_by_distance(pairs);
    (void)select_neighbors_with_state(pairs, scratch.size(), space, spare);
    for (uint32_t c : scratch) {
      for (const SelectedNeighbor& e : spare) {
        if (e.id == c) {
          list.push_back(e);
          break;
        }
      }
    }
  } else {
    for (size_t i = 0; i < scratch.size() && i < target; ++i) {
      list.push_back({scratch[i], distances[i], verdicts[i] != 0});
    }
  }
  // The builder's space never fails.
  (void)add_selected_neighbor(list, v, distance_between(p, v), target, space, spare);
  // insert_into_graph passes the same scratch vector that store_list_locked clears; its ids have
  // been copied into list by now.
  store_list_locked(p, level, list);
}

// Links v in both directions on each level from its own down to 0. Marking v ready and offering it
// as entry point is left to the caller, after this returns.
Status ParallelBuilder::insert_into_graph(uint32_t v, uint8_t level, bool readiness) {
  const uint32_t e = entry_point_.load(std::memory_order_acquire);
  if (e == kNoEntryPoint) return HNSWError::empty_index();
  const float* q = vectors_[v];
  const float q_norm = distance_fn_ == Metric::Cosine ? norms_[v] : 0.0f;
  BuildBuffers& b = local_build_buffers();

  std::vector<uint32_t> entries{e};
  // Greedy descent with ef = 1 above v's level. With the entry point at level 3 and v at level 1
  // it visits 3 and 2; when v is at or above the entry point's level it does nothing. An empty
  // result keeps the entries of the level above.
  for (size_t l = levels_[e]; l > level; --l) {
    const auto& w = search_layer_with_distances(q, q_norm, entries, 1, l, readiness);
    if (!w.empty()) {
      entries.clear();
      for (const auto& [id, d] : w) entries.push_back(id);
    }
  }
  std::vector<NodeDistance> w;
  std::vector<uint32_t> chosen;
  thread_local std::vector<SelectedNeighbor> selected;
  for (size_t l = level + 1; l-- > 0;) {
    w = search_layer_with_distances(q, q_norm, entries, params_.ef_construction, l, readiness);
    if (incremental_selection_) {
      PairSpace space(*this);
      (void)select_neighbors_with_state(w, params_.m_for_level(l), space, selected);
      chosen.clear();
      for (const SelectedNeighbor& e : selected) chosen.push_back(e.id);
      // Released at the end of this block, before link_back locks other lists. Holding one list
      // lock at a time rules out a deadlock between nodes that link to each other.
      std::lock_guard<ListLock> guard(neighbors_->lock(v, l));
      store_list_locked(v, l, selected);
    } else {
      chosen = select_neighbors_heuristic_with_distances(w, params_.m_for_level(l));
      neighbors_->set_neighbors(v, l, chosen);
    }
    // With readiness on, the chosen nodes have finished their own insertion, so a back link cannot
    // be overwritten by p's first store of its list.
    for (uint32_t p : chosen) {
      if (p == v) continue;
      link_back(p, l, v, b.scratch);
    }
    if (!w.empty()) {
      entries.clear();
      for (const auto& [id, d] : w) entries.push_back(id);
    }
  }
  return Status::OK();
}

Status ParallelBuilder::insert_sequential() {
  const size_t end = std::min(vectors_.size(), kParallelWarmup);
  for (size_t i = 0; i < end; ++i) {
    if (progress_stopped(progress_)) return Status::Cancelled();
    progress_advance(progress_, 1);
    const uint32_t id = static_cast<uint32_t>(i);
    // Reset on every pass, because a failed exchange writes the current entry point into it.
    uint32_t none = kNoEntryPoint;
    if (entry_point_.compare_exchange_strong(none, id, std::memory_order_acq_rel)) {
      ready_.set(i);
      continue;
    }
    // One thread runs here and the earlier nodes are complete, so no readiness test is needed. The
    // bit is set all the same, for the searches of insert_parallel.
    TARN_RETURN_IF_ERROR(insert_into_graph(id, levels_[i], /*readiness=*/false));
    ready_.set(i);
    maybe_update_entry_point(id, levels_[i]);
  }
  return Status::OK();
}

Status ParallelBuilder::insert_parallel() {
  const size_t n = vectors_.size();
  // A base graph is the backbone of a build on it; otherwise the warm-up made one.
  const size_t first = base_nodes_ > 0 ? base_nodes_ : kParallelWarmup;
  if (n <= first) return Status::OK();
  // Workers take small runs of ids from a shared counter, so insertion proceeds roughly in id
  // order across threads (as the warm-up did) and no worker sits idle at the end.
  constexpr size_t kChunk = 8;
  std::atomic<size_t> next{first};
  std::atomic<bool> failed{false};
  std::mutex error_mu;
  std::optional<Status> first_error;  // guarded by error_mu
  // Each worker loops until the counter passes n, so the work completes even if fewer threads than
  // workers take part.
  const int workers = std::max(1, tbb::this_task_arena::max_concurrency());
  std::atomic<bool> stopped{false};
  tbb::parallel_for(0, workers, [&](int) {
    while (!failed.load(std::memory_order_relaxed)) {
      // A stop abandons the graph half built: the caller drops the builder.
      if (progress_stopped(progress_)) {
        stopped.store(true, std::memory_order_relaxed);
        failed.store(true, std::memory_order_relaxed);
        return;
      }
      // If a claim returns 1000 and n is 1003, the run covers 1000 to 1002; the next claim gets
      // 1008 and ends its worker.
      const size_t begin = next.fetch_add(kChunk, std::memory_order_relaxed);
      if (begin >= n) return;
      const size_t end = std::min(n, begin + kChunk);
      progress_advance(progress_, end - begin);
      for (size_t i = begin; i < end; ++i) {
        const uint32_t id = static_cast<uint32_t>(i);
        Status st = insert_into_graph(id, levels_[i], /*readiness=*/true);
        if (!st.ok()) {
          std::lock_guard<std::mutex> lock(error_mu);
          if (!first_error) first_error = std::move(st);
          failed.store(true, std::memory_order_relaxed);
          return;
        }
        // The ready bit must come first: a search starting from an entry point that is not ready
        // would skip it, find nothing and leave the new node without links.
        ready_.set(i);
        maybe_update_entry_point(id, levels_[i]);
      }
    }
  });
  // The workers have joined, so first_error can be read without the mutex. An error takes
  // precedence over a stop.
  if (first_error) return *first_error;
  if (stopped.load(std::memory_order_relaxed)) return Status::Cancelled();
  return Status::OK();
}

void ParallelBuilder::prune_all_overflows() {
  std::vector<uint32_t> flagged;
  for (size_t i = 0; i < vectors_.size(); ++i) {
    if (needs_pruning_.test(i)) flagged.push_back(static_cast<uint32_t>(i));
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, flagged.size(), 16),
                    [&](const tbb::blocked_range<size_t>& r) {
                      std::vector<uint32_t>& list = local_build_buffers().scratch;
                      for (size_t k = r.begin(); k < r.end(); ++k) {
                        const uint32_t p = flagged[k];
                        const float norm = distance_fn_ == Metric::Cosine ? norms_[p] : 0.0f;
                        for (size_t l = 0; l <= levels_[p]; ++l) {
                          const size_t target = params_.m_for_level(l);
                          if (neighbors_->neighbor_count(p, l) <= target) continue;
                          neighbors_->get_neighbors(p, l, list);
                          std::vector<uint32_t> chosen =
                              select_neighbors_heuristic(list, target, vectors_[p], norm);
                          neighbors_->set_neighbors(p, l, chosen);
                        }
                      }
                    });
}

Status ParallelBuilder::build() {
  if (vectors_.empty()) return Status::OK();
  progress_add_total(progress_, vectors_.size() - base_nodes_);
  // create_on has already allocated and filled the lists, and allocating again would discard them,
  // so a build on a base goes straight to the parallel phase.
  if (base_nodes_ == 0) {
    allocate_all_nodes();
    TARN_RETURN_IF_ERROR(insert_sequential());
  }
  TARN_RETURN_IF_ERROR(insert_parallel());
  prune_all_overflows();
  return Status::OK();
}

// Storage hands out ids in sequence from 0, so graph ids carry over unchanged and the lists need
// no translation. With quantization on, the graph was still built on full-precision distances; the
// vectors enter SQ8 storage here.
Result<HNSWIndex> ParallelBuilder::into_index() && {
  NodeStorage storage = use_quantization_
                            ? NodeStorage::create_sq8(dimensions_, params_.m, params_.max_level)
                            : NodeStorage::create(dimensions_, params_.m, params_.max_level);
  const size_t n = vectors_.size();
  std::vector<uint32_t> list;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t id = storage.allocate_node();
    Status st = storage.set_vector(id, std::span<const float>(vectors_[i], dimensions_));
    if (!st.ok()) return HNSWError::storage(st.message()).status();
    storage.set_stored_id(id, id);
    const uint8_t level = levels_.empty() ? 0 : levels_[i];
    storage.set_level(id, level);
    if (!neighbors_) continue;
    neighbors_->get_neighbors(id, 0, list);
    TARN_CHECK(list.size() <= storage.max_neighbors(), "level-0 list over its target after pruning");
    storage.set_neighbors(id, list);
    if (level > 0) {
      storage.allocate_upper_levels(id, level);
      for (size_t l = 1; l <= level; ++l) {
        neighbors_->get_neighbors(id, l, list);
        TARN_CHECK(list.size() <= storage.max_neighbors_upper(),
                   "upper list over its target after pruning");
        storage.set_neighbors_at_level(id, l, list);
      }
    }
  }
  // The random state goes along, so a later create_on continues the level sequence from here.
  return HNSWIndex::from_parts(std::move(storage), entry_point(), params_, distance_fn_,
                               rng_state_.load());
}

// ---- entry point ----

Result<HNSWIndex> HNSWIndex::build_parallel_from_refs(
    size_t dimensions, const HNSWParams& params, Metric metric, bool use_quantization,
    std::span<const std::span<const float>> vectors) {
  if (use_quantization && params.use_quantized_construction) {
    // Quantized construction searches with SQ8 distances, which the builder's lists do not
    // support: insert one vector at a time instead.
    TARN_ASSIGN_OR_RETURN(HNSWIndex index, HNSWIndex::new_with_sq8(dimensions, params, metric));
    // Checking the whole batch first reports the earliest bad vector before any insert work is
    // spent.
    const size_t bad = first_invalid_vector(vectors, dimensions);
    if (bad < vectors.size()) return vector_error(vectors[bad], dimensions);
    Progress* progress = Progress::current();
    progress_add_total(progress, vectors.size());
    for (auto v : vectors) {
      if (progress_stopped(progress)) return Status::Cancelled();
      TARN_ASSIGN_OR_RETURN(uint32_t id, index.insert(v));
      (void)id;
      progress_advance(progress, 1);
    }
    return index;
  }
  TARN_ASSIGN_OR_RETURN(std::unique_ptr<ParallelBuilder> builder,
                        ParallelBuilder::create(dimensions, params, metric, use_quantization,
                                                vectors));
  TARN_RETURN_IF_ERROR(builder->build());
  return std::move(*builder).into_index();
}

}  // namespace tarndb
