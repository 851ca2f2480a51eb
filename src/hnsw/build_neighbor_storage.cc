/*
 * Stores each node's neighbor ids per graph level in fixed-capacity arrays of atomics, so that
 * readers copy or search a list without a lock while a writer changes it. Calls enter through
 * `NeighborStorage`, which sends level 0 to one store and higher levels to another, each with its
 * own lock per node. A writer fills the slots first and stores the count last with release; a
 * reader loads the count with acquire and looks only at slots below it. A read that overlaps a
 * rewrite can return a mixture of old and new ids, though each id is whole.
 */
#include "hnsw/build_neighbor_storage.h"

#include <algorithm>
#include <mutex>
#include <thread>

namespace tarndb {

void ListLock::yield() { std::this_thread::yield(); }

// ---- AtomicBitVec ----

AtomicBitVec::AtomicBitVec(size_t capacity)
    : words_(new std::atomic<uint64_t>[(capacity + 63) / 64]), capacity_(capacity) {
  // Rounding up gives a partial last word its own storage: 65 bits take two words. Relaxed stores
  // are enough because no other thread can reach the object during construction.
  for (size_t i = 0; i < (capacity + 63) / 64; ++i) words_[i].store(0, std::memory_order_relaxed);
}

// Bit 70 lands in word 1 at position 6. The atomic OR keeps bits that other threads set in the
// same word at the same time, and its release order pairs with the acquire in `test`: a thread
// that sees the bit also sees what the setter wrote before it. An index past the capacity is
// ignored.
void AtomicBitVec::set(size_t i) {
  if (i >= capacity_) return;
  words_[i / 64].fetch_or(uint64_t{1} << (i % 64), std::memory_order_release);
}

bool AtomicBitVec::test(size_t i) const {
  if (i >= capacity_) return false;
  return (words_[i / 64].load(std::memory_order_acquire) >> (i % 64)) & 1u;
}

// ---- Level0Storage ----

Level0Storage::Level0Storage(size_t nodes, size_t max_m0, size_t inline_slots)
    : nodes_(nodes),
      max_m0_(max_m0),
      inline_slots_(std::min(inline_slots, max_m0)),
      data_(new std::atomic<uint32_t>[nodes * std::min(inline_slots, max_m0)]),
      counts_(new std::atomic<uint32_t>[nodes]),
      overflow_(new std::atomic<std::atomic<uint32_t>*>[nodes]),
      locks_(new ListLock[nodes]) {
  // The id slots need no such setup, since a slot is read only once a count covering it has been
  // stored.
  for (size_t i = 0; i < nodes; ++i) {
    counts_[i].store(0, std::memory_order_relaxed);
    overflow_[i].store(nullptr, std::memory_order_relaxed);
  }
}

Level0Storage::~Level0Storage() {
  // Nodes that never outgrew their inline slots still hold null here, which `delete[]` accepts.
  for (size_t i = 0; i < nodes_; ++i) delete[] overflow_[i].load(std::memory_order_relaxed);
}

// Maps a list position to its storage. With 32 inline slots, position 31 is the last inline one
// and position 40 is entry 8 of the overflow block. A writer must have called `overflow_for_write`
// before asking for a position beyond the inline slots, because the block pointer is used
// unchecked.
std::atomic<uint32_t>* Level0Storage::slot(uint32_t node, size_t i) const {
  if (i < inline_slots_) return &data_[static_cast<size_t>(node) * inline_slots_ + i];
  // A reader only gets here for a count that needed the block, and the block was published
  // (release) before that count was stored.
  return overflow_[node].load(std::memory_order_acquire) + (i - inline_slots_);
}

// Needs the node's lock, or two writers could both see null and each allocate a block. The block
// is sized for the longest permitted list at once, so it never moves or grows, and a reader can
// keep using its pointer until the store is destroyed.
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

// The caller holds the node's lock. Ids beyond the capacity are dropped without notice, and an
// empty span empties the list while leaving any overflow block in place for reuse.
void Level0Storage::set_locked(uint32_t node, std::span<const uint32_t> ids) {
  const size_t c = std::min(ids.size(), max_m0_);
  if (c > inline_slots_) overflow_for_write(node);
  for (size_t i = 0; i < c; ++i) slot(node, i)->store(ids[i], std::memory_order_relaxed);
  // Stored last: a count visible before its ids would let a reader pick up slots not yet written.
  counts_[node].store(static_cast<uint32_t>(c), std::memory_order_release);
}

void Level0Storage::set(uint32_t node, std::span<const uint32_t> ids) {
  std::lock_guard<ListLock> guard(locks_[node]);
  set_locked(node, ids);
}

// Returns the new length, or 0 when the list is full and nothing was added. Duplicates are not
// detected. The count can be read relaxed because the lock held by the caller already orders
// writers.
size_t Level0Storage::add_locked(uint32_t node, uint32_t id) {
  const size_t c = counts_[node].load(std::memory_order_relaxed);
  if (c >= max_m0_) return 0;
  // Here `c` is the position about to be written, so the block is needed as soon as `c` equals the
  // inline capacity; `set_locked` compares a length and therefore uses a strict test.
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
  // Level 1 uses index 0, because level 0 lists are kept elsewhere.
  for (size_t i = 0; i < level; ++i) counts[i].store(0, std::memory_order_relaxed);
}

UpperLevelStorage::UpperLevelStorage(size_t nodes, size_t max_m)
    : max_m_(max_m), nodes_(nodes), locks_(new ListLock[nodes]) {}

// Takes no lock and replaces a plain pointer, so it must finish before another thread touches this
// node. A second call with a nonzero level frees the earlier links along with their lists.
void UpperLevelStorage::allocate_node(uint32_t node, uint8_t level) {
  if (level == 0) return;
  nodes_[node] = std::make_unique<UpperNodeLinks>(level, max_m_);
}

// Guards the `level - 1` indexing used by the other methods: level 0 and nodes without links both
// give false.
bool UpperLevelStorage::has_level(uint32_t node, size_t level) const {
  const UpperNodeLinks* links = nodes_[node].get();
  return level >= 1 && links != nullptr && level <= links->max_level;
}

void UpperLevelStorage::get(uint32_t node, size_t level, std::vector<uint32_t>& out) const {
  // Clearing first means a missing level yields an empty list, not the caller's previous contents.
  out.clear();
  if (!has_level(node, level)) return;
  const UpperNodeLinks& links = *nodes_[node];
  const size_t c = std::min<size_t>(links.counts[level - 1].load(std::memory_order_acquire), max_m_);
  out.resize(c);
  // Levels lie one after another in rows of `max_m_` slots: with 128 per row, level 2 starts at
  // slot 128.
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

// One lock covers all upper levels of a node, so writers to different levels of the same node wait
// for each other.
void UpperLevelStorage::set(uint32_t node, size_t level, std::span<const uint32_t> ids) {
  std::lock_guard<ListLock> guard(locks_[node]);
  set_locked(node, level, ids);
}

// A result of 0 means either that the node lacks this level or that its list is full; otherwise it
// is the new length.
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
    // The builder holds every level-0 list at its target of 2·M, so 2·M slots per node are
    // kept inline; only a caller writing longer lists directly reaches into an overflow block.
    : level0_(nodes, 32 * m, 2 * m),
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

// For callers already holding the node's lock in the store that owns this level. Holding the level
// 0 lock does not protect the upper lists, nor the reverse.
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

// Level 0 exists for every node, so `node` is not examined in that case.
bool NeighborStorage::has_level(uint32_t node, size_t level) const {
  return level == 0 || upper_.has_level(node, level);
}

}  // namespace tarndb
