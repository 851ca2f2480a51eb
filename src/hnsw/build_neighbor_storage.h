// Adjacency lists of a graph under parallel construction (used by ParallelBuilder).
//
// Every list has a fixed slot count (32·M on level 0, 8·M above) and its own one-byte lock.
// Writers take the list's lock (one list at a time); readers take no lock and read the count
// and the ids as atomics, so a reader may see a list while it is being rewritten and simply
// works with what it read. Ready and pruning flags live in AtomicBitVec.
//
// Thread safety: after construction (and after `allocate_upper` for every node, which is
// single-threaded), any number of threads may read and write lists concurrently under the
// rules above.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tarndb {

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
  //! Lock-free: calls f(id) for the first min(count, max_m0) ids.
  template <class F>
  void for_each(uint32_t node, F&& f) const {
    const size_t c = count(node);
    const size_t first = c < inline_slots_ ? c : inline_slots_;
    const std::atomic<uint32_t>* base = &data_[static_cast<size_t>(node) * inline_slots_];
    for (size_t i = 0; i < first; ++i) f(base[i].load(std::memory_order_relaxed));
    if (c > inline_slots_) {
      const std::atomic<uint32_t>* block = overflow_[node].load(std::memory_order_acquire);
      for (size_t i = inline_slots_; i < c; ++i) {
        f(block[i - inline_slots_].load(std::memory_order_relaxed));
      }
    }
  }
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
  template <class F>
  void for_each(uint32_t node, size_t level, F&& f) const {
    if (!has_level(node, level)) return;
    const UpperNodeLinks& links = *nodes_[node];
    size_t c = links.counts[level - 1].load(std::memory_order_acquire);
    if (c > max_m_) c = max_m_;
    const std::atomic<uint32_t>* base = &links.data[(level - 1) * max_m_];
    for (size_t i = 0; i < c; ++i) f(base[i].load(std::memory_order_relaxed));
  }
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
  //! Lock-free: f(id) for each id of the list (as get_neighbors would copy them).
  template <class F>
  void for_each_neighbor(uint32_t node, size_t level, F&& f) const {
    if (level == 0) {
      level0_.for_each(node, f);
    } else {
      upper_.for_each(node, level, f);
    }
  }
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

}  // namespace tarndb
