// The cascade shared by the AVX-512 and AVX2 kernels, written once over a 16-lane policy type.
// Included only by kernels_avx512.cc and kernels_avx2.cc, each compiled with its own target
// flags; everything here has internal linkage so that neither file can end up calling the
// other's copy (which could use instructions the running processor lacks). For the same reason
// the instruction-set files call no inline library functions (std::fma and the like), whose one
// merged copy the linker might take from a file built for a larger instruction set.
#pragma once

#include <immintrin.h>

#include <cstddef>

#include "distance/kernels.h"

namespace tarndb::kernels {
namespace {

template <bool kL2>
inline __m256 step8(const float* a, const float* b, __m256 acc) {
  __m256 x = _mm256_loadu_ps(a);
  __m256 y = _mm256_loadu_ps(b);
  if constexpr (kL2) {
    __m256 d = _mm256_sub_ps(x, y);
    return _mm256_fmadd_ps(d, d, acc);
  } else {
    return _mm256_fmadd_ps(x, y, acc);
  }
}

template <bool kL2>
inline __m128 step4(const float* a, const float* b, __m128 acc) {
  __m128 x = _mm_loadu_ps(a);
  __m128 y = _mm_loadu_ps(b);
  if constexpr (kL2) {
    __m128 d = _mm_sub_ps(x, y);
    return _mm_fmadd_ps(d, d, acc);
  } else {
    return _mm_fmadd_ps(x, y, acc);
  }
}

// Lanes summed strictly in order: ((l0 + l1) + l2) + ... The adds form one dependency chain; the
// lane shuffles do not depend on the running sum, so they stay off that chain. Running sums live
// in lane 0 of an xmm register; the other lanes are don't-care.
inline __m128 add_lanes_1_to_3(__m128 sum, __m128 v) {
  sum = _mm_add_ss(sum, _mm_movehdup_ps(v));          // + l1
  sum = _mm_add_ss(sum, _mm_movehl_ps(v, v));         // + l2
  return _mm_add_ss(sum, _mm_shuffle_ps(v, v, 3));    // + l3
}
//! sum + l0 + l1 + l2 + l3
inline __m128 add_lanes(__m128 sum, __m128 v) {
  return add_lanes_1_to_3(_mm_add_ss(sum, v), v);
}
//! l0 + l1 + l2 + l3
inline __m128 ordered_sum4(__m128 v) { return add_lanes_1_to_3(v, v); }
inline __m128 ordered_sum8(__m256 v) {
  return add_lanes(ordered_sum4(_mm256_castps256_ps128(v)), _mm256_extractf128_ps(v, 1));
}
inline __m128 add_lanes8(__m128 sum, __m256 v) {
  return add_lanes(add_lanes(sum, _mm256_castps256_ps128(v)), _mm256_extractf128_ps(v, 1));
}

// The n mod N leftover elements, one scalar fused multiply-add each, in index order.
template <bool kL2>
inline float tail(const float* a, const float* b, size_t i, size_t n, __m128 s) {
  for (; i < n; ++i) {
    __m128 x = _mm_load_ss(a + i);
    __m128 y = _mm_load_ss(b + i);
    if constexpr (kL2) {
      __m128 d = _mm_sub_ss(x, y);
      s = _mm_fmadd_ss(d, d, s);
    } else {
      s = _mm_fmadd_ss(x, y, s);
    }
  }
  return _mm_cvtss_f32(s);
}

// A 16-lane accumulator as a pair of ymm registers (lanes 0..7, lanes 8..15).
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

// `V16` supplies the 16-lane accumulator: `zero()`, `step<kL2>(a, b, acc)` (load 16 elements of
// each input and fuse them into acc), `add(x, y)` and `ordered_sum(v)` (the in-order lane sum,
// in lane 0).
template <typename V16, bool kL2>
float fma_cascade(const float* a, const float* b, size_t n) {
  if (n >= 16) {
    const size_t chunks = n / 16;
    auto acc0 = V16::zero(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    size_t c = 0;
    for (; c + 4 <= chunks; c += 4) {
      const float* pa = a + c * 16;
      const float* pb = b + c * 16;
      acc0 = V16::template step<kL2>(pa, pb, acc0);
      acc1 = V16::template step<kL2>(pa + 16, pb + 16, acc1);
      acc2 = V16::template step<kL2>(pa + 32, pb + 32, acc2);
      acc3 = V16::template step<kL2>(pa + 48, pb + 48, acc3);
    }
    for (; c < chunks; ++c) acc0 = V16::template step<kL2>(a + c * 16, b + c * 16, acc0);
    auto acc = V16::add(V16::add(V16::add(acc0, acc1), acc2), acc3);
    return tail<kL2>(a, b, chunks * 16, n, V16::ordered_sum(acc));
  }
  // Below 16 elements there is exactly one whole chunk, so accumulators 1..3 stay +0.0. Adding
  // them is the same as adding +0.0 once: that turns a -0.0 lane (a negative product that
  // underflowed) into +0.0 and leaves every other lane as it is.
  if (n >= 8) {
    __m256 acc = _mm256_add_ps(step8<kL2>(a, b, _mm256_setzero_ps()), _mm256_setzero_ps());
    return tail<kL2>(a, b, 8, n, ordered_sum8(acc));
  }
  if (n >= 4) {
    __m128 acc = _mm_add_ps(step4<kL2>(a, b, _mm_setzero_ps()), _mm_setzero_ps());
    return tail<kL2>(a, b, 4, n, ordered_sum4(acc));
  }
  // The unfused 0..3 element loop lives in the portable file, built without FMA, so no compiler
  // can contract its products into fused ones.
  return kL2 ? l2_distance_squared_portable(a, b, n) : dot_product_portable(a, b, n);
}

}  // namespace
}  // namespace tarndb::kernels
