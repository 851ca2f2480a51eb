// TARN_CHECK: aborts the process when an internal invariant is violated. Only for programming
// errors (an index out of range, a write to read-only mapped storage); bad input and bytes read
// from disk are reported as Status values instead.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace tarndb::internal {
[[noreturn]] inline void check_failed(const char* file, int line, const char* cond, const char* msg) {
  std::fprintf(stderr, "tarndb: internal invariant violated at %s:%d: %s (%s)\n", file, line, msg,
               cond);
  std::abort();
}
}  // namespace tarndb::internal

#define TARN_CHECK(cond, msg)                                                     \
  do {                                                                            \
    if (__builtin_expect(!(cond), 0))                                             \
      ::tarndb::internal::check_failed(__FILE__, __LINE__, #cond, (msg));         \
  } while (0)
