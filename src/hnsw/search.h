// Search building blocks: candidates and their order, the visited set with O(1) reset, the
// per-thread reusable workset, and the non-owning filter reference used by filtered search.
//
// Thread safety: `local_workset()` returns the calling thread's own workset; it is never shared
// between threads. A workset is in use for the whole of one layer search, so a filter callback
// must not start a search itself. Filter callables must be safe to call from several threads
// at once when the same filter is used by concurrent searches.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarndb {

//! Total order on distances: NaN is greater than every number and equal to itself.
inline bool distance_less(float a, float b) { return a < b || (std::isnan(b) && !std::isnan(a)); }
inline bool distance_equal(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

//! (node id, internal distance) pairs, as returned by layer searches.
using NodeDistance = std::pair<uint32_t, float>;

struct Candidate {
  float distance;
  uint32_t node_id;
};

//! By distance (total order), then by node id: the tie-break of both heaps.
inline bool candidate_less(const Candidate& a, const Candidate& b) {
  if (distance_less(a.distance, b.distance)) return true;
  if (distance_less(b.distance, a.distance)) return false;
  return a.node_id < b.node_id;
}

//! Nodes seen in the current layer search: a node is visited when its mark equals the
//! current generation, so starting a search is one increment.
class VisitedList {
 public:
  //! Starts a new layer search. On wrap-around every mark is cleared and generation is 1.
  void next_generation() {
    if (generation_ == std::numeric_limits<uint32_t>::max()) {
      std::fill(marks_.begin(), marks_.end(), 0u);
      generation_ = 1;
    } else {
      ++generation_;
    }
  }
  //! Grows the mark vector (with zeros) to cover `n` ids, so hot-path tests need no bound check.
  void reserve_ids(size_t n) {
    if (marks_.size() < n) marks_.resize(n, 0u);
  }
  bool is_visited(uint32_t id) const { return id < marks_.size() && marks_[id] == generation_; }
  void mark(uint32_t id) {
    if (id >= marks_.size()) marks_.resize(static_cast<size_t>(id) + 1, 0u);
    marks_[id] = generation_;
  }
  //! Unchecked forms for ids < the reserved size.
  bool is_visited_fast(uint32_t id) const { return marks_[id] == generation_; }
  void mark_fast(uint32_t id) { marks_[id] = generation_; }
  const uint32_t* mark_address(uint32_t id) const { return marks_.data() + id; }
  uint32_t generation() const { return generation_; }
  //! Test hook: jump the generation counter (to exercise the wrap-around).
  void set_generation_for_testing(uint32_t g) { generation_ = g; }

 private:
  std::vector<uint32_t> marks_;
  uint32_t generation_ = 1;
};

//! A binary heap of candidates. `kMax` true: farthest on top (largest distance, then largest
//! id); false: nearest on top.
template <bool kMax>
class CandidateHeap {
 public:
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  const Candidate& top() const { return items_.front(); }
  void clear() { items_.clear(); }
  void push(Candidate c) {
    items_.push_back(c);
    sift_up(items_.size() - 1);
  }
  Candidate pop() {
    Candidate top = items_.front();
    Candidate last = items_.back();
    items_.pop_back();
    if (!items_.empty()) {
      items_.front() = last;
      sift_down(0);
    }
    return top;
  }
  //! The raw items (heap order); used to drain without popping one by one.
  std::vector<Candidate>& items() { return items_; }

 private:
  // `before(a, b)`: a belongs nearer the top than b.
  static bool before(const Candidate& a, const Candidate& b) {
    return kMax ? candidate_less(b, a) : candidate_less(a, b);
  }
  void sift_up(size_t i) {
    Candidate c = items_[i];
    while (i > 0) {
      size_t parent = (i - 1) / 2;
      if (!before(c, items_[parent])) break;
      items_[i] = items_[parent];
      i = parent;
    }
    items_[i] = c;
  }
  void sift_down(size_t i) {
    const size_t n = items_.size();
    Candidate c = items_[i];
    for (;;) {
      size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && before(items_[child + 1], items_[child])) ++child;
      if (!before(items_[child], c)) break;
      items_[i] = items_[child];
      i = child;
    }
    items_[i] = c;
  }
  std::vector<Candidate> items_;
};

//! One thread's reusable search state; buffers only grow.
struct SearchWorkset {
  VisitedList visited;
  CandidateHeap<false> frontier;  //!< nodes still to expand, nearest first
  CandidateHeap<true> accepted;   //!< best nodes so far, farthest on top
  std::vector<uint32_t> neighbors;       //!< ids to score next
  std::vector<Candidate> finalized;      //!< scratch for the sorted result
  std::vector<float> batch_distances;    //!< batched SQ8 distances
  std::vector<float> decode_scratch;     //!< one decoded vector (SQ8 storage)
  std::vector<uint64_t> filter_bits;     //!< flat bit array of a bitmap filter's ids
};

//! The calling thread's workset, created on its first search.
SearchWorkset& local_workset();

//! A non-owning reference to a callable `bool(uint32_t)`; the callable must outlive the call
//! it is passed to.
class FilterRef {
 public:
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, FilterRef> &&
             std::is_invocable_r_v<bool, const F&, uint32_t>)
  FilterRef(const F& f)  // NOLINT: implicit so lambdas pass directly
      : obj_(&f), fn_([](const void* o, uint32_t id) -> bool {
          return (*static_cast<const F*>(o))(id);
        }) {}
  bool operator()(uint32_t id) const { return fn_(obj_, id); }

 private:
  const void* obj_;
  bool (*fn_)(const void*, uint32_t);
};

//! Whether a search should run or return an empty list.
enum class SearchValidation : uint8_t { Continue = 0, Empty = 1 };

//! The engine's hit: the id stored in the node record and the reported distance. (The store's
//! hit, with a record id and metadata, is `EngineSearchResult` in store/search_types.h.)
struct EngineSearchResult {
  uint32_t id;
  float distance;
};

}  // namespace tarndb
