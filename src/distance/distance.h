// Vector kernels and metrics.
//
// `dot_product`, `l2_distance_squared` and `norm_squared` pick their implementation once per
// process from the CPU's features and then go through a cached function pointer. Every
// implementation computes the same fused multiply-add cascade, so results are bit-identical
// whichever one runs.
//
// Thread safety: all functions are pure and reentrant. The resolved function pointers are
// written on first use (racing first callers all store a valid choice) and read without locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tarndb {

//! The user's choice of metric. Persisted as its index.
enum class Metric : uint8_t { L2 = 0, Cosine = 1, InnerProduct = 2 };

//! "L2", "Cosine" or "InnerProduct".
std::string_view metric_name(Metric m);

namespace detail {
using KernelFn = float (*)(const float* a, const float* b, size_t n);
// The resolved kernels. Each starts out pointing at a resolver that picks the implementation for
// this processor, stores it here and calls it; later calls go straight to the stored choice. A
// relaxed load suffices: the targets are functions, nothing else is published through them.
extern std::atomic<KernelFn> dot_product_fn;
extern std::atomic<KernelFn> l2_distance_squared_fn;
extern std::atomic<KernelFn> norm_squared_fn;  // a dot-product kernel, called as (v, v, n)
}  // namespace detail

//! Σ a[i]·b[i] over n elements of each.
inline float dot_product(const float* a, const float* b, size_t n) {
  return detail::dot_product_fn.load(std::memory_order_relaxed)(a, b, n);
}
//! Σ (a[i] − b[i])² over n elements of each.
inline float l2_distance_squared(const float* a, const float* b, size_t n) {
  return detail::l2_distance_squared_fn.load(std::memory_order_relaxed)(a, b, n);
}
//! dot_product(v, v).
inline float norm_squared(const float* v, size_t n) {
  return detail::norm_squared_fn.load(std::memory_order_relaxed)(v, v, n);
}

inline float dot_product(std::span<const float> a, std::span<const float> b) {
  return dot_product(a.data(), b.data(), a.size() < b.size() ? a.size() : b.size());
}
inline float l2_distance_squared(std::span<const float> a, std::span<const float> b) {
  return l2_distance_squared(a.data(), b.data(), a.size() < b.size() ? a.size() : b.size());
}
inline float norm_squared(std::span<const float> v) { return norm_squared(v.data(), v.size()); }

//! The Cosine distance 1 − dot / (‖a‖·‖b‖) from the dot product and the two Euclidean norms
//! (not their squares); NaN when either norm is zero. Every Cosine distance in the library is
//! computed here, so that a graph search, a construction step and an exact scan agree to the bit.
inline float cosine_distance(float dot, float a_norm, float b_norm);
//! The Cosine distance handed back to callers, from the dot product and the squared norms: in
//! double, ‖a‖·‖b‖ is √(a·a · b·b), whose product of two floats is exact, so for a = b the
//! distance is exactly 0 (rooting each norm in float first leaves a few ulps of 1 behind).
//! NaN when either norm is zero.
inline float exact_cosine_distance(float dot, float a_norm_sq, float b_norm_sq);

//! The internal distance (smaller is closer): squared L2, 1 − cos, or −dot. Cosine with a zero
//! vector on either side is NaN.
float distance_for_comparison(Metric m, const float* a, const float* b, size_t n);
//! As above, with the Euclidean norm of `a` (not its square) supplied by the caller for Cosine.
float distance_for_comparison_precomputed(Metric m, const float* a, const float* b, size_t n,
                                          float a_norm);

//! What a graph search reports for an internal distance: √d for L2 (0 at or below 1e-5), the
//! internal value otherwise.
inline float reported_distance(Metric m, float internal);

// Graph distance kinds. Search and construction code is a template over one of these, so the
// metric branch is taken once per call and never inside the neighbour loops.
struct L2 {
  static constexpr Metric kMetric = Metric::L2;
  static float distance(const float* a, const float* b, size_t n) {
    return l2_distance_squared(a, b, n);
  }
  static float distance_precomputed(const float* a, const float* b, size_t n, float /*a_norm*/) {
    return l2_distance_squared(a, b, n);
  }
};
struct Cosine {
  static constexpr Metric kMetric = Metric::Cosine;
  static float distance(const float* a, const float* b, size_t n) {
    return distance_for_comparison(Metric::Cosine, a, b, n);
  }
  static float distance_precomputed(const float* a, const float* b, size_t n, float a_norm) {
    return distance_for_comparison_precomputed(Metric::Cosine, a, b, n, a_norm);
  }
};
struct NegDot {
  static constexpr Metric kMetric = Metric::InnerProduct;
  static float distance(const float* a, const float* b, size_t n) { return -dot_product(a, b, n); }
  static float distance_precomputed(const float* a, const float* b, size_t n, float /*a_norm*/) {
    return -dot_product(a, b, n);
  }
};

}  // namespace tarndb

#include <cmath>
#include <limits>

inline float tarndb::cosine_distance(float dot, float a_norm, float b_norm) {
  if (a_norm == 0.0f || b_norm == 0.0f) return std::numeric_limits<float>::quiet_NaN();
  return 1.0f - dot / (a_norm * b_norm);
}

inline float tarndb::exact_cosine_distance(float dot, float a_norm_sq, float b_norm_sq) {
  if (a_norm_sq == 0.0f || b_norm_sq == 0.0f) return std::numeric_limits<float>::quiet_NaN();
  const double similarity = static_cast<double>(dot) /
                            std::sqrt(static_cast<double>(a_norm_sq) * static_cast<double>(b_norm_sq));
  return static_cast<float>(1.0 - similarity);
}

inline float tarndb::reported_distance(Metric m, float internal) {
  if (m == Metric::L2) return internal <= 1e-5f ? 0.0f : std::sqrt(internal);
  return internal;
}
