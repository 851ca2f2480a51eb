// Plain loops the kernel benchmark compares against: the same source compiled twice, once with
// -ffast-math (the compiler may reassociate, so it vectorises) and once without (exact source
// order, scalar). Both with -O3 -march=native.
#pragma once

#include <cstddef>

namespace tarndb::bench {

float dot_product_native_fast(const float* a, const float* b, size_t n);
float l2_distance_squared_native_fast(const float* a, const float* b, size_t n);
float dot_product_native_strict(const float* a, const float* b, size_t n);
float l2_distance_squared_native_strict(const float* a, const float* b, size_t n);

}  // namespace tarndb::bench
