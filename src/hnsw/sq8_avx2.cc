// AVX2 integer dot product over SQ8 codes. Compiled with -mavx2; reached only through the
// dispatch in sq8.cc after a CPU feature check.
#include <immintrin.h>

#include "hnsw/sq8.h"

namespace tarndb {

uint32_t int_dot_product_avx2(const uint8_t* a, const uint8_t* b, size_t n) {
  // Codes widen to 16-bit lanes; madd multiplies and adds adjacent pairs into 32-bit lanes
  // (at most 2·255² per pair). Lane sums wrap modulo 2^32, which is exact because the true
  // total is below 2^32 for the dimensions SQ8 accepts.
  __m256i acc0 = _mm256_setzero_si256();
  __m256i acc1 = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    __m256i a_lo = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(va));
    __m256i a_hi = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(va, 1));
    __m256i b_lo = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(vb));
    __m256i b_hi = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(vb, 1));
    acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(a_lo, b_lo));
    acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(a_hi, b_hi));
  }
  if (i + 16 <= n) {
    __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(_mm256_cvtepu8_epi16(va), _mm256_cvtepu8_epi16(vb)));
    i += 16;
  }
  __m256i acc = _mm256_add_epi32(acc0, acc1);
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
  uint32_t total = static_cast<uint32_t>(_mm_cvtsi128_si32(s));
  for (; i < n; ++i) total += static_cast<uint32_t>(a[i]) * b[i];
  return total;
}

}  // namespace tarndb
