/*
 * Fills a CpuFeatures by querying the compiler's CPU builtins inside a static's initialiser, so
 * later calls just return a reference to it.
 */
#include "common/cpu_features.h"

namespace tarndb {

const CpuFeatures& cpu_features() {
  static const CpuFeatures features = [] {
    CpuFeatures f;
    // Needed before the queries below if a static constructor gets here ahead of the runtime's own
    // CPU setup.
    __builtin_cpu_init();
    f.sse = __builtin_cpu_supports("sse");
    f.sse2 = __builtin_cpu_supports("sse2");
    f.sse3 = __builtin_cpu_supports("sse3");
    f.ssse3 = __builtin_cpu_supports("ssse3");
    f.sse41 = __builtin_cpu_supports("sse4.1");
    f.avx = __builtin_cpu_supports("avx");
    f.avx2 = __builtin_cpu_supports("avx2");
    f.fma = __builtin_cpu_supports("fma");
    f.f16c = __builtin_cpu_supports("f16c");
    f.avx512f = __builtin_cpu_supports("avx512f");
    return f;
  }();
  return features;
}

}  // namespace tarndb
