// Hand-offs through oneTBB's task scheduler, made visible to ThreadSanitizer.
//
// oneTBB is not instrumented, so ThreadSanitizer does not see that a task starts after the
// thread that spawned it wrote its inputs, nor that the spawning thread reads the results after
// every task ended: each such access is reported as a race. The suppression of frames in
// libtbb covers most of them, but not an access whose stack the report cannot recover, and a
// report over a large structure (deeply nested metadata, say) can take the runtime minutes.
// A TbbHandoff draws those edges explicitly:
//
//     TbbHandoff handoff;
//     handoff.release();                       // spawning thread: inputs are ready
//     tbb::parallel_for(..., [&](...) {
//       handoff.acquire();                     // task: sees the inputs
//       ...
//       handoff.release();                     // task: its results are ready
//     });
//     handoff.acquire();                       // spawning thread: sees every task's results
//
// Outside ThreadSanitizer builds every call compiles to nothing.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace tarndb {

class TbbHandoff {
 public:
#if defined(__SANITIZE_THREAD__)
  void release() { __tsan_release(&token_); }
  void acquire() { __tsan_acquire(&token_); }

 private:
  char token_ = 0;
#else
  void release() {}
  void acquire() {}
#endif
};

}  // namespace tarndb
