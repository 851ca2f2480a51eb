// SSE4.1 kernels for processors without an FMA unit. The fused multiply-add is emulated exactly
// in double precision: the product of two floats is exact in a double (48 significant bits), the
// sum with the accumulator is rounded to odd (the nearest double with an odd last bit whenever
// the sum is inexact), and the final conversion to float then rounds exactly as a single
// correctly rounded fused operation would. Rounding to nearest-even in the double add instead
// could land exactly on a float halfway point and round the wrong way a second time.

#include <smmintrin.h>

#include "distance/kernels.h"

namespace tarndb::kernels {
namespace {

// Two lanes of x·y + c, rounded to odd; x, y and c hold float values widened to double.
inline __m128d fma_round_to_odd(__m128d x, __m128d y, __m128d c) {
  const __m128d p = _mm_mul_pd(x, y);  // exact
  const __m128d s = _mm_add_pd(p, c);
  // Knuth's two-sum: err is exactly (p + c) − s, for any finite operands.
  const __m128d bb = _mm_sub_pd(s, p);
  const __m128d err = _mm_add_pd(_mm_sub_pd(p, _mm_sub_pd(s, bb)), _mm_sub_pd(c, bb));

  const __m128i one = _mm_set1_epi64x(1);
  const __m128i bits = _mm_castpd_si128(s);
  // Adjust only where the sum is inexact, finite (an infinite or NaN sum has a NaN err) and has
  // an even last bit; the odd neighbour toward the exact value is then one unit away.
  const __m128d abs_s = _mm_andnot_pd(_mm_set1_pd(-0.0), s);
  const __m128i finite = _mm_castpd_si128(_mm_cmplt_pd(abs_s, _mm_set1_pd(__builtin_inf())));
  const __m128i inexact = _mm_castpd_si128(_mm_cmpneq_pd(err, _mm_setzero_pd()));
  const __m128i even = _mm_cmpeq_epi64(_mm_and_si128(bits, one), _mm_setzero_si128());
  const __m128i adjust = _mm_and_si128(_mm_and_si128(finite, inexact), even);
  // The exact value lies beyond s (away from zero) when err has the sign of s: add one unit to
  // the magnitude; otherwise subtract one. s is nonzero here, since a zero sum is exact.
  const __m128i sign_xor = _mm_xor_si128(bits, _mm_castpd_si128(err));
  const __m128i opposite =
      _mm_shuffle_epi32(_mm_srai_epi32(sign_xor, 31), _MM_SHUFFLE(3, 3, 1, 1));  // 0 or −1
  const __m128i delta = _mm_or_si128(_mm_add_epi64(opposite, opposite), one);  // +1 or −1
  return _mm_castsi128_pd(_mm_add_epi64(bits, _mm_and_si128(delta, adjust)));
}

// Four lanes of the correctly rounded x·y + c.
inline __m128 fma4(__m128 x, __m128 y, __m128 c) {
  __m128d lo = fma_round_to_odd(_mm_cvtps_pd(x), _mm_cvtps_pd(y), _mm_cvtps_pd(c));
  __m128d hi = fma_round_to_odd(_mm_cvtps_pd(_mm_movehl_ps(x, x)),
                                _mm_cvtps_pd(_mm_movehl_ps(y, y)),
                                _mm_cvtps_pd(_mm_movehl_ps(c, c)));
  return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
}

inline float fma1(float x, float y, float c) {
  __m128d r = fma_round_to_odd(_mm_set_sd(x), _mm_set_sd(y), _mm_set_sd(c));
  return _mm_cvtss_f32(_mm_cvtsd_ss(_mm_setzero_ps(), r));
}

template <bool kL2>
inline __m128 step4(const float* a, const float* b, __m128 acc) {
  __m128 x = _mm_loadu_ps(a);
  __m128 y = _mm_loadu_ps(b);
  if constexpr (kL2) {
    __m128 d = _mm_sub_ps(x, y);
    return fma4(d, d, acc);
  } else {
    return fma4(x, y, acc);
  }
}

// The accumulator of one lane width: N / 4 registers of four lanes each.
template <size_t N>
struct Acc {
  __m128 q[N / 4];
};

template <size_t N, bool kL2>
inline void step(const float* a, const float* b, Acc<N>& acc) {
  for (size_t g = 0; g < N / 4; ++g) acc.q[g] = step4<kL2>(a + 4 * g, b + 4 * g, acc.q[g]);
}

template <size_t N, bool kL2>
float cascade(const float* a, const float* b, size_t n) {
  const size_t chunks = n / N;
  Acc<N> acc[4];
  for (auto& r : acc) {
    for (auto& q : r.q) q = _mm_setzero_ps();
  }
  size_t c = 0;
  for (; c + 4 <= chunks; c += 4) {
    for (size_t j = 0; j < 4; ++j) step<N, kL2>(a + (c + j) * N, b + (c + j) * N, acc[j]);
  }
  for (; c < chunks; ++c) step<N, kL2>(a + c * N, b + c * N, acc[0]);

  alignas(16) float lanes[N];
  for (size_t g = 0; g < N / 4; ++g) {
    __m128 v = _mm_add_ps(acc[0].q[g], acc[1].q[g]);
    v = _mm_add_ps(_mm_add_ps(v, acc[2].q[g]), acc[3].q[g]);
    _mm_store_ps(lanes + 4 * g, v);
  }
  float sum = lanes[0];
  for (size_t l = 1; l < N; ++l) sum += lanes[l];
  for (size_t i = chunks * N; i < n; ++i) {
    float x = kL2 ? a[i] - b[i] : a[i];
    float y = kL2 ? x : b[i];
    sum = fma1(x, y, sum);
  }
  return sum;
}

template <bool kL2>
float sse4(const float* a, const float* b, size_t n) {
  if (n >= 16) return cascade<16, kL2>(a, b, n);
  if (n >= 8) return cascade<8, kL2>(a, b, n);
  if (n >= 4) return cascade<4, kL2>(a, b, n);
  return kL2 ? l2_distance_squared_portable(a, b, n) : dot_product_portable(a, b, n);
}

}  // namespace

float dot_product_sse4(const float* a, const float* b, size_t n) { return sse4<false>(a, b, n); }
float l2_distance_squared_sse4(const float* a, const float* b, size_t n) {
  return sse4<true>(a, b, n);
}
float fused_multiply_add_sse4(float a, float b, float c) { return fma1(a, b, c); }

}  // namespace tarndb::kernels
