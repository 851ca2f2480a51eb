// AVX2 kernels: each 16-lane accumulator is a pair of ymm registers. Compiled with AVX2 and FMA
// enabled; reached only after the dispatcher has seen both.

#include "distance/kernels.h"
#include "distance/kernels_fma.h"

namespace tarndb::kernels {

float dot_product_avx2(const float* a, const float* b, size_t n) {
  return fma_cascade<YmmPair16, false>(a, b, n);
}
float l2_distance_squared_avx2(const float* a, const float* b, size_t n) {
  return fma_cascade<YmmPair16, true>(a, b, n);
}

}  // namespace tarndb::kernels
