// Progress: how a long operation (a batch insert, a compaction, a merge, a graph rebuild, a
// batch search) reports how far it got, and learns that its caller wants it to stop.
//
// The caller makes one Progress, installs it on the thread that runs the operation with a
// ProgressScope, and watches it from another thread: `done()` / `total()` to show how far the
// work went, `request_stop()` to stop it. The operation's long loops capture
// `Progress::current()` on the thread that starts them (before fanning out to the worker pool),
// add the units of work they are about to do with `add_total`, count finished units with
// `advance` and poll `stop_requested()` between units; on a stop they abandon the work and
// return `Status::Cancelled()`. Each operation says what a stop leaves behind; every one of
// them stops only where the store is consistent.
//
// Nothing here calls back into the caller: the operation only reads and bumps atomics, so it
// may poll with any of its locks held, and the watcher never runs inside a core lock.
//
// Thread safety: every method may be called from any thread at any time. The thread-local
// current pointer is set and read only on its own thread; worker threads get the pointer
// captured by the loop that fans out to them.
#pragma once

#include <atomic>
#include <cstddef>

namespace tarndb {

class Progress {
 public:
  Progress() = default;
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  //! Units of work finished so far; never decreases.
  size_t done() const { return done_.load(std::memory_order_relaxed); }
  //! Units of work announced so far; grows as an operation reaches each of its phases.
  size_t total() const { return total_.load(std::memory_order_relaxed); }
  void add_total(size_t n) { total_.fetch_add(n, std::memory_order_relaxed); }
  void advance(size_t n) { done_.fetch_add(n, std::memory_order_relaxed); }

  //! Asks the operation to stop at its next check.
  void request_stop() { stop_.store(true, std::memory_order_relaxed); }
  bool stop_requested() const { return stop_.load(std::memory_order_relaxed); }

  //! The operation is past its last point of stopping and applies its result: whoever watches
  //! should report nothing more until it returns (what it changes is then half-applied).
  void mark_applying() { applying_.store(true, std::memory_order_release); }
  bool applying() const { return applying_.load(std::memory_order_acquire); }

  //! The Progress installed on this thread, or null.
  static Progress* current() { return current_; }

 private:
  friend class ProgressScope;
  // Defined here, constant-initialised, so that every file reaches it directly rather than
  // through a thread-local wrapper function in another file.
  inline static thread_local Progress* current_ = nullptr;

  std::atomic<size_t> done_{0};
  std::atomic<size_t> total_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> applying_{false};
};

//! Installs `progress` as this thread's current Progress for the scope's lifetime (restoring the
//! previous one after). A null `progress` installs none.
class ProgressScope {
 public:
  explicit ProgressScope(Progress* progress) : previous_(Progress::current_) {
    Progress::current_ = progress;
  }
  ~ProgressScope() { Progress::current_ = previous_; }
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;

 private:
  Progress* previous_;
};

//! Helpers for loops that may run without a Progress: all of them accept null.
inline bool progress_stopped(const Progress* p) { return p != nullptr && p->stop_requested(); }
inline void progress_advance(Progress* p, size_t n) {
  if (p != nullptr) p->advance(n);
}
inline void progress_add_total(Progress* p, size_t n) {
  if (p != nullptr) p->add_total(n);
}

}  // namespace tarndb
