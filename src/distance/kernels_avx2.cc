// AVX2 kernels: each 16-lane accumulator is a pair of ymm registers (lanes 0..7, lanes 8..15).
// Compiled with AVX2 and FMA enabled; reached only after the dispatcher has seen both.

#include <immintrin.h>

#include "distance/kernels.h"
#include "distance/kernels_fma.h"

namespace tarndb::kernels {
namespace {

struct YmmPair16 {
  struct V {
    __m256 lo, hi;
  };
  static V zero() { return {_mm256_setzero_ps(), _mm256_setzero_ps()}; }
  template <bool kL2>
  static V step(const float* a, const float* b, V acc) {
    return {step8<kL2>(a, b, acc.lo), step8<kL2>(a + 8, b + 8, acc.hi)};
  }
  static V add(V x, V y) { return {_mm256_add_ps(x.lo, y.lo), _mm256_add_ps(x.hi, y.hi)}; }
  static __m128 ordered_sum(V v) { return add_lanes8(ordered_sum8(v.lo), v.hi); }
};

}  // namespace

float dot_product_avx2(const float* a, const float* b, size_t n) {
  return fma_cascade<YmmPair16, false>(a, b, n);
}
float l2_distance_squared_avx2(const float* a, const float* b, size_t n) {
  return fma_cascade<YmmPair16, true>(a, b, n);
}

}  // namespace tarndb::kernels
