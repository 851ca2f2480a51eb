// Long store calls that answer Ctrl-C and report progress.
//
// `run_interruptible` runs one store operation on a helper thread with the interpreter lock
// released, under a Progress (common/progress.h) installed on that thread. The calling thread
// waits for it and, about every 50 ms, takes the interpreter lock back for a moment: it runs the
// signal handlers (PyErr_CheckSignals, so Ctrl-C raises KeyboardInterrupt there) and calls the
// user's progress callback with the counts the operation has reached. An exception from
// either asks the operation to stop; the call then waits for the operation to wind down (each
// store operation says what a stop leaves behind) and raises that exception.
//
// The callback and the signal handlers run on the calling thread while it holds no store lock:
// only the helper thread takes locks, and it never touches a Python object. Signal handlers run
// only on the interpreter's main thread, so Ctrl-C reaches calls made from the main thread.
//
// Thread safety: call with the interpreter lock held; `ProgressReporter` is used only with the
// interpreter lock held.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/progress.h"

namespace tarndb::python {

namespace nb = nanobind;

//! The `progress` argument of a long call: None (nothing shown), True (a tqdm bar when tqdm is
//! installed, nothing otherwise), False (nothing), or a callable called as fn(done, total).
class ProgressReporter {
 public:
  //! Raises TypeError for any other value. `unit` names what is counted (tqdm's unit).
  ProgressReporter(nb::handle arg, const char* description, const char* unit);
  ~ProgressReporter();
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  //! Passes the counts on when they changed since the last report; raises what the callback
  //! raises.
  void report(size_t done, size_t total);
  //! Closes the bar (if one was opened).
  void close();

 private:
  nb::object callback_;
  nb::object tqdm_class_;
  nb::object bar_;
  const char* description_;
  const char* unit_;
  size_t last_done_ = 0;
  size_t last_total_ = 0;
  bool reported_ = false;
};

namespace detail {
//! Runs Python's signal handlers; true (error set) when one raised.
bool signal_raised();
}  // namespace detail

//! Runs `fn()` (no Python objects, no interpreter lock) on a helper thread under a Progress, as
//! the file comment describes, and returns its result. `reporter` may be null.
template <class F>
auto run_interruptible(ProgressReporter* reporter, F&& fn) -> decltype(fn()) {
  using R = decltype(fn());
  Progress progress;
  std::optional<R> result;
  std::exception_ptr failure;
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;  // guarded by mu

  std::optional<nb::python_error> raised;
  // A Ctrl-C pressed just before the call stops it before it starts.
  if (detail::signal_raised()) {
    raised.emplace();
    progress.request_stop();
  }

  std::thread worker;
  {
    nb::gil_scoped_release release;
    worker = std::thread([&] {
      try {
        ProgressScope scope(&progress);
        result.emplace(fn());
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard lock(mu);
      finished = true;
      cv.notify_all();
    });
  }
  for (;;) {
    bool done = false;
    {
      nb::gil_scoped_release release;
      std::unique_lock lock(mu);
      done = cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return finished; });
    }
    if (done) break;
    if (raised) continue;
    if (detail::signal_raised()) {
      raised.emplace();
      progress.request_stop();
      continue;
    }
    // Nothing is reported while the operation applies its result: the callback may read the
    // database, and must see it before or after the operation, never half-way.
    if (reporter != nullptr && !progress.applying()) {
      try {
        reporter->report(progress.done(), progress.total());
      } catch (nb::python_error& e) {
        raised.emplace(std::move(e));
        progress.request_stop();
      }
    }
  }
  {
    nb::gil_scoped_release release;
    worker.join();
  }
  if (failure) std::rethrow_exception(failure);
  if (reporter != nullptr) {
    if (!raised) {
      try {
        reporter->report(progress.done(), progress.total());
      } catch (nb::python_error& e) {
        raised.emplace(std::move(e));
      }
    }
    reporter->close();
  }
  if (raised) throw std::move(*raised);
  return std::move(*result);
}

}  // namespace tarndb::python
