// The portable reference: plain C++ with std::fma, no instruction-set assumptions beyond the
// baseline. The instruction-set kernels compute exactly the same sums.

#include <cmath>

#include "distance/kernels.h"

namespace tarndb::kernels {
namespace {

template <bool kL2>
inline float term(const float* a, const float* b, size_t i, float acc) {
  if constexpr (kL2) {
    float d = a[i] - b[i];
    return std::fma(d, d, acc);
  } else {
    return std::fma(a[i], b[i], acc);
  }
}

// One lane width of the cascade; called only with n >= N.
template <size_t N, bool kL2>
float cascade(const float* a, const float* b, size_t n) {
  float acc[4][N] = {};
  const size_t chunks = n / N;
  size_t c = 0;
  for (; c + 4 <= chunks; c += 4) {
    for (size_t j = 0; j < 4; ++j) {
      for (size_t l = 0; l < N; ++l) acc[j][l] = term<kL2>(a, b, (c + j) * N + l, acc[j][l]);
    }
  }
  for (; c < chunks; ++c) {
    for (size_t l = 0; l < N; ++l) acc[0][l] = term<kL2>(a, b, c * N + l, acc[0][l]);
  }
  float sum = ((acc[0][0] + acc[1][0]) + acc[2][0]) + acc[3][0];
  for (size_t l = 1; l < N; ++l) sum += ((acc[0][l] + acc[1][l]) + acc[2][l]) + acc[3][l];
  for (size_t i = chunks * N; i < n; ++i) sum = term<kL2>(a, b, i, sum);
  return sum;
}

template <bool kL2>
float portable(const float* a, const float* b, size_t n) {
  if (n >= 16) return cascade<16, kL2>(a, b, n);
  if (n >= 8) return cascade<8, kL2>(a, b, n);
  if (n >= 4) return cascade<4, kL2>(a, b, n);
  float sum = -0.0f;
  for (size_t i = 0; i < n; ++i) {
    float x = kL2 ? a[i] - b[i] : a[i];
    float y = kL2 ? x : b[i];
    sum += x * y;
  }
  return sum;
}

}  // namespace

float dot_product_portable(const float* a, const float* b, size_t n) {
  return portable<false>(a, b, n);
}
float l2_distance_squared_portable(const float* a, const float* b, size_t n) {
  return portable<true>(a, b, n);
}

}  // namespace tarndb::kernels
