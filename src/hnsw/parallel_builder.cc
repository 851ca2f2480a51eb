#include "hnsw/parallel_builder.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "common/check.h"

namespace tarndb {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

inline void prefetch(const void* p) { __builtin_prefetch(p, 0, 3); }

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

// ---- AtomicBitVec ----

AtomicBitVec::AtomicBitVec(size_t capacity)
    : words_(new std::atomic<uint64_t>[(capacity + 63) / 64]), capacity_(capacity) {
  for (size_t i = 0; i < (capacity + 63) / 64; ++i) words_[i].store(0, std::memory_order_relaxed);
}

void AtomicBitVec::set(size_t i) {
  if (i >= capacity_) return;
  words_[i / 64].fetch_or(uint64_t{1} << (i % 64), std::memory_order_release);
}

bool AtomicBitVec::test(size_t i) const {
  if (i >= capacity_) return false;
  return (words_[i / 64].load(std::memory_order_acquire) >> (i % 64)) & 1u;
}

void ListLock::yield() { std::this_thread::yield(); }

// ---- Level0Storage ----

Level0Storage::Level0Storage(size_t nodes, size_t max_m0, size_t inline_slots)
    : nodes_(nodes),
      max_m0_(max_m0),
      inline_slots_(std::min(inline_slots, max_m0)),
      data_(new std::atomic<uint32_t>[nodes * std::min(inline_slots, max_m0)]),
      counts_(new std::atomic<uint32_t>[nodes]),
      overflow_(new std::atomic<std::atomic<uint32_t>*>[nodes]),
      locks_(new ListLock[nodes]) {
  for (size_t i = 0; i < nodes; ++i) {
    counts_[i].store(0, std::memory_order_relaxed);
    overflow_[i].store(nullptr, std::memory_order_relaxed);
  }
}

Level0Storage::~Level0Storage() {
  for (size_t i = 0; i < nodes_; ++i) delete[] overflow_[i].load(std::memory_order_relaxed);
}

std::atomic<uint32_t>* Level0Storage::slot(uint32_t node, size_t i) const {
  if (i < inline_slots_) return &data_[static_cast<size_t>(node) * inline_slots_ + i];
  // A reader only gets here for a count that needed the block, and the block was published
  // (release) before that count was stored.
  return overflow_[node].load(std::memory_order_acquire) + (i - inline_slots_);
}

std::atomic<uint32_t>* Level0Storage::overflow_for_write(uint32_t node) {
  std::atomic<uint32_t>* block = overflow_[node].load(std::memory_order_relaxed);
  if (block == nullptr) {
    block = new std::atomic<uint32_t>[max_m0_ - inline_slots_];
    overflow_[node].store(block, std::memory_order_release);
  }
  return block;
}

void Level0Storage::get(uint32_t node, std::vector<uint32_t>& out) const {
  size_t c = std::min<size_t>(counts_[node].load(std::memory_order_acquire), max_m0_);
  out.resize(c);
  const size_t first = std::min(c, inline_slots_);
  const std::atomic<uint32_t>* base = &data_[static_cast<size_t>(node) * inline_slots_];
  for (size_t i = 0; i < first; ++i) out[i] = base[i].load(std::memory_order_relaxed);
  if (c > inline_slots_) {
    const std::atomic<uint32_t>* block = overflow_[node].load(std::memory_order_acquire);
    for (size_t i = inline_slots_; i < c; ++i) {
      out[i] = block[i - inline_slots_].load(std::memory_order_relaxed);
    }
  }
}

void Level0Storage::set_locked(uint32_t node, std::span<const uint32_t> ids) {
  const size_t c = std::min(ids.size(), max_m0_);
  if (c > inline_slots_) overflow_for_write(node);
  for (size_t i = 0; i < c; ++i) slot(node, i)->store(ids[i], std::memory_order_relaxed);
  counts_[node].store(static_cast<uint32_t>(c), std::memory_order_release);
}

void Level0Storage::set(uint32_t node, std::span<const uint32_t> ids) {
  std::lock_guard<ListLock> guard(locks_[node]);
  set_locked(node, ids);
}

size_t Level0Storage::add_locked(uint32_t node, uint32_t id) {
  const size_t c = counts_[node].load(std::memory_order_relaxed);
  if (c >= max_m0_) return 0;
  if (c >= inline_slots_) overflow_for_write(node);
  slot(node, c)->store(id, std::memory_order_relaxed);
  counts_[node].store(static_cast<uint32_t>(c + 1), std::memory_order_release);
  return c + 1;
}

size_t Level0Storage::add(uint32_t node, uint32_t id) {
  std::lock_guard<ListLock> guard(locks_[node]);
  return add_locked(node, id);
}

bool Level0Storage::contains(uint32_t node, uint32_t id) const {
  const size_t c = std::min<size_t>(counts_[node].load(std::memory_order_acquire), max_m0_);
  for (size_t i = 0; i < c; ++i) {
    if (slot(node, i)->load(std::memory_order_relaxed) == id) return true;
  }
  return false;
}

size_t Level0Storage::count(uint32_t node) const {
  return std::min<size_t>(counts_[node].load(std::memory_order_acquire), max_m0_);
}

// ---- UpperLevelStorage ----

UpperNodeLinks::UpperNodeLinks(uint8_t level, size_t slots)
    : data(new std::atomic<uint32_t>[static_cast<size_t>(level) * slots]),
      counts(new std::atomic<uint32_t>[level]),
      max_level(level) {
  for (size_t i = 0; i < level; ++i) counts[i].store(0, std::memory_order_relaxed);
}

UpperLevelStorage::UpperLevelStorage(size_t nodes, size_t max_m)
    : max_m_(max_m), nodes_(nodes), locks_(new ListLock[nodes]) {}

void UpperLevelStorage::allocate_node(uint32_t node, uint8_t level) {
  if (level == 0) return;
  nodes_[node] = std::make_unique<UpperNodeLinks>(level, max_m_);
}

bool UpperLevelStorage::has_level(uint32_t node, size_t level) const {
  const UpperNodeLinks* links = nodes_[node].get();
  return level >= 1 && links != nullptr && level <= links->max_level;
}

void UpperLevelStorage::get(uint32_t node, size_t level, std::vector<uint32_t>& out) const {
  out.clear();
  if (!has_level(node, level)) return;
  const UpperNodeLinks& links = *nodes_[node];
  const size_t c = std::min<size_t>(links.counts[level - 1].load(std::memory_order_acquire), max_m_);
  out.resize(c);
  const std::atomic<uint32_t>* base = &links.data[(level - 1) * max_m_];
  for (size_t i = 0; i < c; ++i) out[i] = base[i].load(std::memory_order_relaxed);
}

void UpperLevelStorage::set_locked(uint32_t node, size_t level, std::span<const uint32_t> ids) {
  if (!has_level(node, level)) return;
  UpperNodeLinks& links = *nodes_[node];
  const size_t c = std::min(ids.size(), max_m_);
  std::atomic<uint32_t>* base = &links.data[(level - 1) * max_m_];
  for (size_t i = 0; i < c; ++i) base[i].store(ids[i], std::memory_order_relaxed);
  links.counts[level - 1].store(static_cast<uint32_t>(c), std::memory_order_release);
}

void UpperLevelStorage::set(uint32_t node, size_t level, std::span<const uint32_t> ids) {
  std::lock_guard<ListLock> guard(locks_[node]);
  set_locked(node, level, ids);
}

size_t UpperLevelStorage::add_locked(uint32_t node, size_t level, uint32_t id) {
  if (!has_level(node, level)) return 0;
  UpperNodeLinks& links = *nodes_[node];
  const size_t c = links.counts[level - 1].load(std::memory_order_relaxed);
  if (c >= max_m_) return 0;
  links.data[(level - 1) * max_m_ + c].store(id, std::memory_order_relaxed);
  links.counts[level - 1].store(static_cast<uint32_t>(c + 1), std::memory_order_release);
  return c + 1;
}

size_t UpperLevelStorage::add(uint32_t node, size_t level, uint32_t id) {
  std::lock_guard<ListLock> guard(locks_[node]);
  return add_locked(node, level, id);
}

bool UpperLevelStorage::contains(uint32_t node, size_t level, uint32_t id) const {
  if (!has_level(node, level)) return false;
  const UpperNodeLinks& links = *nodes_[node];
  const size_t c = std::min<size_t>(links.counts[level - 1].load(std::memory_order_acquire), max_m_);
  const std::atomic<uint32_t>* base = &links.data[(level - 1) * max_m_];
  for (size_t i = 0; i < c; ++i) {
    if (base[i].load(std::memory_order_relaxed) == id) return true;
  }
  return false;
}

size_t UpperLevelStorage::count(uint32_t node, size_t level) const {
  if (!has_level(node, level)) return 0;
  return std::min<size_t>(nodes_[node]->counts[level - 1].load(std::memory_order_acquire), max_m_);
}

// ---- NeighborStorage ----

NeighborStorage::NeighborStorage(size_t nodes, size_t m, size_t max_levels)
    // Level-0 lists usually settle around 2·M to 4·M entries before pruning; 4·M slots per
    // node are kept inline and only hub nodes reach into an overflow block.
    : level0_(nodes, 32 * m, 4 * m),
      upper_(nodes, 8 * m),
      max_m_(m),
      max_m0_(32 * m),
      max_levels_(max_levels) {}

void NeighborStorage::get_neighbors(uint32_t node, size_t level, std::vector<uint32_t>& out) const {
  if (level == 0) {
    level0_.get(node, out);
  } else {
    upper_.get(node, level, out);
  }
}

void NeighborStorage::set_neighbors(uint32_t node, size_t level, std::span<const uint32_t> ids) {
  if (level == 0) {
    level0_.set(node, ids);
  } else {
    upper_.set(node, level, ids);
  }
}

void NeighborStorage::set_neighbors_locked(uint32_t node, size_t level,
                                           std::span<const uint32_t> ids) {
  if (level == 0) {
    level0_.set_locked(node, ids);
  } else {
    upper_.set_locked(node, level, ids);
  }
}

size_t NeighborStorage::add_neighbor(uint32_t node, size_t level, uint32_t id) {
  return level == 0 ? level0_.add(node, id) : upper_.add(node, level, id);
}

size_t NeighborStorage::add_neighbor_locked(uint32_t node, size_t level, uint32_t id) {
  return level == 0 ? level0_.add_locked(node, id) : upper_.add_locked(node, level, id);
}

bool NeighborStorage::contains_neighbor(uint32_t node, size_t level, uint32_t id) const {
  return level == 0 ? level0_.contains(node, id) : upper_.contains(node, level, id);
}

size_t NeighborStorage::neighbor_count(uint32_t node, size_t level) const {
  return level == 0 ? level0_.count(node) : upper_.count(node, level);
}

bool NeighborStorage::has_level(uint32_t node, size_t level) const {
  return level == 0 || upper_.has_level(node, level);
}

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
  // Checked here so that nothing is allocated for an input that will be refused.
  const size_t bad = first_invalid_vector(vectors, dimensions);
  if (bad < vectors.size()) return vector_error(vectors[bad], dimensions);
  return b;
}

std::optional<uint32_t> ParallelBuilder::entry_point() const {
  uint32_t e = entry_point_.load(std::memory_order_acquire);
  if (e == kNoEntryPoint) return std::nullopt;
  return e;
}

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
  for (size_t i = 0; i < n; ++i) {
    const uint8_t level = random_level();
    levels_[i] = level;
    if (level > 0) neighbors_->allocate_upper(static_cast<uint32_t>(i), level);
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

float ParallelBuilder::distance(const float* q, float q_norm, uint32_t id) const {
  const float* x = vectors_[id];
  switch (distance_fn_) {
    case Metric::L2:
      return l2_distance_squared(q, x, dimensions_);
    case Metric::Cosine: {
      const float xn = norms_[id];
      if (q_norm == 0.0f || xn == 0.0f) return kNaN;
      return 1.0f - dot_product(q, x, dimensions_) / (q_norm * xn);
    }
    case Metric::InnerProduct:
    default:
      return -dot_product(q, x, dimensions_);
  }
}

float ParallelBuilder::distance_between(uint32_t a, uint32_t b) const {
  return distance(vectors_[a], distance_fn_ == Metric::Cosine ? norms_[a] : 0.0f, b);
}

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
      if (!std::isnan(f) && f < c.distance) break;
    }
    neighbors_->get_neighbors(c.node_id, level, b.expand);
    const size_t count = b.expand.size();
    constexpr size_t kAhead = 3;
    for (size_t j = 0; j < count && j < kAhead; ++j) {
      if (b.expand[j] < n) prefetch(vectors_[b.expand[j]]);
    }
    for (size_t j = 0; j < count; ++j) {
      if (j + kAhead < count && b.expand[j + kAhead] < n) {
        prefetch(vectors_[b.expand[j + kAhead]]);
        prefetch(b.visited.mark_address(b.expand[j + kAhead]));
      }
      const uint32_t u = b.expand[j];
      if (u >= n || b.visited.is_visited_fast(u)) continue;
      b.visited.mark_fast(u);
      // A node that is still being inserted stays marked for this search, but is neither
      // scored nor expanded: its lists are not complete yet.
      if (readiness && !ready_.test(u)) continue;
      const float d = distance(q, q_norm, u);
      if (b.working.size() < ef ||
          (!std::isnan(d) && d < b.working.top().distance)) {
        push_both(u, d);
        if (b.working.size() > ef) b.working.pop();
      }
    }
  }

  auto& items = b.working.items();
  b.results_with_dist.reserve(items.size());
  for (const Candidate& c : items) b.results_with_dist.emplace_back(c.node_id, c.distance);
  b.working.clear();
  std::sort(b.results_with_dist.begin(), b.results_with_dist.end(),
            [](const NodeDistance& x, const NodeDistance& y) {
              return distance_less(x.second, y.second);
            });
  return b.results_with_dist;
}

std::vector<uint32_t> ParallelBuilder::select_neighbors_heuristic_with_distances(
    std::span<const NodeDistance> candidates, size_t m) const {
  std::vector<uint32_t> result;
  if (candidates.size() <= m) {
    result.reserve(candidates.size());
    for (const auto& [id, d] : candidates) result.push_back(id);
    return result;
  }
  result.reserve(m);
  std::vector<uint32_t> discarded;
  for (const auto& [c, dc] : candidates) {
    if (result.size() >= m) {
      discarded.push_back(c);
      continue;
    }
    bool keep = true;
    for (uint32_t r : result) {
      if (dc > distance_between(c, r)) {
        keep = false;
        break;
      }
    }
    (keep ? result : discarded).push_back(c);
  }
  for (size_t i = 0; i < discarded.size() && result.size() < m; ++i) {
    result.push_back(discarded[i]);
  }
  return result;
}

std::vector<uint32_t> ParallelBuilder::select_neighbors_heuristic(std::span<const uint32_t> ids,
                                                                  size_t m, const float* base,
                                                                  float base_norm) const {
  if (ids.size() <= m) return std::vector<uint32_t>(ids.begin(), ids.end());
  std::vector<NodeDistance> pairs;
  pairs.reserve(ids.size());
  for (uint32_t id : ids) pairs.emplace_back(id, distance(base, base_norm, id));
  std::sort(pairs.begin(), pairs.end(), [](const NodeDistance& x, const NodeDistance& y) {
    return distance_less(x.second, y.second);
  });
  return select_neighbors_heuristic_with_distances(pairs, m);
}

void ParallelBuilder::maybe_update_entry_point(uint32_t v, uint8_t level) {
  uint32_t e = entry_point_.load(std::memory_order_acquire);
  while (e != kNoEntryPoint && levels_[e] < level) {
    if (entry_point_.compare_exchange_weak(e, v, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
      return;
    }
  }
}

void ParallelBuilder::link_back(uint32_t p, size_t level, uint32_t v,
                                std::vector<uint32_t>& scratch) {
  if (!neighbors_->has_level(p, level)) return;  // the entry point, above its own level
  const size_t target = params_.m_for_level(level);
  std::lock_guard<ListLock> guard(neighbors_->lock(p, level));
  neighbors_->get_neighbors(p, level, scratch);
  if (std::find(scratch.begin(), scratch.end(), v) != scratch.end()) return;
  const size_t count = neighbors_->add_neighbor_locked(p, level, v);
  if (count > 0) {
    if (count > target) needs_pruning_.set(p);
    return;
  }
  // Every slot is taken: choose p's list afresh from its current members plus v.
  scratch.push_back(v);
  std::vector<uint32_t> chosen =
      select_neighbors_heuristic(scratch, target, vectors_[p],
                                 distance_fn_ == Metric::Cosine ? norms_[p] : 0.0f);
  neighbors_->set_neighbors_locked(p, level, chosen);
}

Status ParallelBuilder::insert_into_graph(uint32_t v, uint8_t level, bool readiness) {
  const uint32_t e = entry_point_.load(std::memory_order_acquire);
  if (e == kNoEntryPoint) return HNSWError::empty_index();
  const float* q = vectors_[v];
  const float q_norm = distance_fn_ == Metric::Cosine ? norms_[v] : 0.0f;
  BuildBuffers& b = local_build_buffers();

  std::vector<uint32_t> entries{e};
  for (size_t l = levels_[e]; l > level; --l) {
    const auto& w = search_layer_with_distances(q, q_norm, entries, 1, l, readiness);
    if (!w.empty()) {
      entries.clear();
      for (const auto& [id, d] : w) entries.push_back(id);
    }
  }
  std::vector<NodeDistance> w;
  for (size_t l = level + 1; l-- > 0;) {
    w = search_layer_with_distances(q, q_norm, entries, params_.ef_construction, l, readiness);
    const std::vector<uint32_t> chosen =
        select_neighbors_heuristic_with_distances(w, params_.m_for_level(l));
    neighbors_->set_neighbors(v, l, chosen);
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
    const uint32_t id = static_cast<uint32_t>(i);
    uint32_t none = kNoEntryPoint;
    if (entry_point_.compare_exchange_strong(none, id, std::memory_order_acq_rel)) {
      ready_.set(i);
      continue;
    }
    TARN_RETURN_IF_ERROR(insert_into_graph(id, levels_[i], /*readiness=*/false));
    ready_.set(i);
    maybe_update_entry_point(id, levels_[i]);
  }
  return Status::OK();
}

Status ParallelBuilder::insert_parallel() {
  const size_t n = vectors_.size();
  if (n <= kParallelWarmup) return Status::OK();
  // Workers take small runs of ids from a shared counter, so insertion proceeds roughly in id
  // order across threads (as the warm-up did) and no worker sits idle at the end.
  constexpr size_t kChunk = 8;
  std::atomic<size_t> next{kParallelWarmup};
  std::atomic<bool> failed{false};
  std::mutex error_mu;
  std::optional<Status> first_error;  // guarded by error_mu
  const int workers = std::max(1, tbb::this_task_arena::max_concurrency());
  tbb::parallel_for(0, workers, [&](int) {
    while (!failed.load(std::memory_order_relaxed)) {
      const size_t begin = next.fetch_add(kChunk, std::memory_order_relaxed);
      if (begin >= n) return;
      const size_t end = std::min(n, begin + kChunk);
      for (size_t i = begin; i < end; ++i) {
        const uint32_t id = static_cast<uint32_t>(i);
        Status st = insert_into_graph(id, levels_[i], /*readiness=*/true);
        if (!st.ok()) {
          std::lock_guard<std::mutex> lock(error_mu);
          if (!first_error) first_error = std::move(st);
          failed.store(true, std::memory_order_relaxed);
          return;
        }
        ready_.set(i);
        maybe_update_entry_point(id, levels_[i]);
      }
    }
  });
  if (first_error) return *first_error;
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
  allocate_all_nodes();
  TARN_RETURN_IF_ERROR(insert_sequential());
  TARN_RETURN_IF_ERROR(insert_parallel());
  prune_all_overflows();
  return Status::OK();
}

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
    const size_t bad = first_invalid_vector(vectors, dimensions);
    if (bad < vectors.size()) return vector_error(vectors[bad], dimensions);
    for (auto v : vectors) {
      TARN_ASSIGN_OR_RETURN(uint32_t id, index.insert(v));
      (void)id;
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
