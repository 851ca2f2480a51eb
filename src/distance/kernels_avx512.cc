// AVX-512F kernels: from kZmmMinLength elements on, the 16-lane accumulators are single zmm
// registers; shorter inputs use ymm pairs as the AVX2 kernels do. Compiled with AVX-512F,
// AVX2, FMA and F16C enabled; reached only after the dispatcher has seen those features.

#include <immintrin.h>

#include "distance/kernels.h"
#include "distance/kernels_fma.h"

namespace tarndb::kernels {
namespace {

struct Zmm16 {
  static __m512 zero() { return _mm512_setzero_ps(); }
  template <bool kL2>
  static __m512 step(const float* a, const float* b, __m512 acc) {
    __m512 x = _mm512_loadu_ps(a);
    __m512 y = _mm512_loadu_ps(b);
    if constexpr (kL2) {
      __m512 d = _mm512_sub_ps(x, y);
      return _mm512_fmadd_ps(d, d, acc);
    } else {
      return _mm512_fmadd_ps(x, y, acc);
    }
  }
  static __m512 add(__m512 x, __m512 y) { return _mm512_add_ps(x, y); }
  static __m128 ordered_sum(__m512 v) { return add_lanes8(ordered_sum8(half<0>(v)), half<1>(v)); }
  // extractf64x4 is AVX-512F (the float form needs AVX-512DQ). The masked form with an explicit
  // zero source stands in for the plain one, whose "undefined" source trips a false
  // maybe-uninitialized warning in GCC 12's headers.
  template <int kHalf>
  static __m256 half(__m512 v) {
    return _mm256_castpd_ps(
        _mm512_mask_extractf64x4_pd(_mm256_setzero_pd(), 0xff, _mm512_castps_pd(v), kHalf));
  }
};

}  // namespace

// While 512-bit instructions are in flight, port 1 takes no vector work, which leaves fewer ports
// for the serial lane sum and the shuffles that feed it. Below this length (measured on Sapphire
// Rapids) that costs more than the wider loads and fused multiply-adds save, so shorter inputs
// keep to ymm registers. Both forms compute the same lanes, so the result is the same either way.
constexpr size_t kZmmMinLength = 192;

float dot_product_avx512(const float* a, const float* b, size_t n) {
  return n >= kZmmMinLength ? fma_cascade<Zmm16, false>(a, b, n)
                            : fma_cascade<YmmPair16, false>(a, b, n);
}
float l2_distance_squared_avx512(const float* a, const float* b, size_t n) {
  return n >= kZmmMinLength ? fma_cascade<Zmm16, true>(a, b, n)
                            : fma_cascade<YmmPair16, true>(a, b, n);
}

}  // namespace tarndb::kernels
