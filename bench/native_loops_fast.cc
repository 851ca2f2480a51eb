/*
 * Adds up the products, or the squared differences, of two float arrays in one float accumulator;
 * n = 0 gives 0.
 */
#include "native_loops.h"

namespace tarndb::bench {

float dot_product_native_fast(const float* a, const float* b, size_t n) {
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

float l2_distance_squared_native_fast(const float* a, const float* b, size_t n) {
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

}  // namespace tarndb::bench
