#include "distance/distance.h"

#include <cmath>
#include <limits>

namespace tarndb {
namespace {

// Portable cascade: width-16, 8 or 4 chunks with four accumulators and fused multiply-adds,
// lanes summed in order, tail added by fused multiply-add; 0..3 elements use a plain loop from
// −0.0. The instruction-set specific kernels compute exactly the same sums.
template <size_t N, bool kL2>
float cascade(const float* a, const float* b, size_t n) {
  float acc[4][N] = {};
  size_t chunks = n / N;
  size_t c = 0;
  for (; c + 4 <= chunks; c += 4) {
    for (size_t j = 0; j < 4; ++j) {
      const float* pa = a + (c + j) * N;
      const float* pb = b + (c + j) * N;
      for (size_t l = 0; l < N; ++l) {
        float x = kL2 ? pa[l] - pb[l] : pa[l];
        float y = kL2 ? x : pb[l];
        acc[j][l] = std::fma(x, y, acc[j][l]);
      }
    }
  }
  for (; c < chunks; ++c) {
    const float* pa = a + c * N;
    const float* pb = b + c * N;
    for (size_t l = 0; l < N; ++l) {
      float x = kL2 ? pa[l] - pb[l] : pa[l];
      float y = kL2 ? x : pb[l];
      acc[0][l] = std::fma(x, y, acc[0][l]);
    }
  }
  float sum = 0.0f;
  for (size_t l = 0; l < N; ++l) {
    float lane = ((acc[0][l] + acc[1][l]) + acc[2][l]) + acc[3][l];
    sum = l == 0 ? lane : sum + lane;
  }
  for (size_t i = chunks * N; i < n; ++i) {
    float x = kL2 ? a[i] - b[i] : a[i];
    float y = kL2 ? x : b[i];
    sum = std::fma(x, y, sum);
  }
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

std::string_view metric_name(Metric m) {
  switch (m) {
    case Metric::L2: return "L2";
    case Metric::Cosine: return "Cosine";
    case Metric::InnerProduct: return "InnerProduct";
  }
  return "L2";
}

float dot_product(const float* a, const float* b, size_t n) { return portable<false>(a, b, n); }
float l2_distance_squared(const float* a, const float* b, size_t n) {
  return portable<true>(a, b, n);
}
float norm_squared(const float* v, size_t n) { return dot_product(v, v, n); }

float distance_for_comparison(Metric m, const float* a, const float* b, size_t n) {
  switch (m) {
    case Metric::L2: return l2_distance_squared(a, b, n);
    case Metric::Cosine: {
      float na = dot_product(a, a, n);
      float nb = dot_product(b, b, n);
      if (na != 0.0f && nb != 0.0f) return 1.0f - dot_product(a, b, n) / (std::sqrt(na) * std::sqrt(nb));
      return std::numeric_limits<float>::quiet_NaN();
    }
    case Metric::InnerProduct: return -dot_product(a, b, n);
  }
  return 0.0f;
}

float distance_for_comparison_precomputed(Metric m, const float* a, const float* b, size_t n,
                                          float a_norm) {
  if (m != Metric::Cosine) return distance_for_comparison(m, a, b, n);
  if (a_norm == 0.0f) return std::numeric_limits<float>::quiet_NaN();
  float nb = dot_product(b, b, n);
  if (nb == 0.0f) return std::numeric_limits<float>::quiet_NaN();
  return 1.0f - dot_product(a, b, n) / (std::sqrt(nb) * a_norm);
}

}  // namespace tarndb
