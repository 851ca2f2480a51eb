// Process-wide CPU feature detection, computed once and cached.
//
// Thread safety: `cpu_features()` may be called from any thread; the first call initialises a
// function-local static (thread-safe in C++11 and later).
#pragma once

namespace tarndb {

struct CpuFeatures {
  bool sse = false, sse2 = false, sse3 = false, ssse3 = false, sse41 = false;
  bool avx = false, avx2 = false, fma = false, f16c = false, avx512f = false;
};

//! The features of the processor this process runs on.
const CpuFeatures& cpu_features();

}  // namespace tarndb
