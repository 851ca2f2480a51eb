#include "distance/distance.h"

#include <cmath>

#include "common/cpu_features.h"
#include "distance/kernels.h"

namespace tarndb {
namespace kernels {
namespace {

bool has_sse4_set(const CpuFeatures& f) {
  return f.sse && f.sse2 && f.sse3 && f.ssse3 && f.sse41;
}
// The AVX2 kernels use FMA instructions as well, so they also need the FMA unit; a processor
// with AVX2 but no FMA falls through to the SSE4.1 kernels, which give the same results.
bool has_avx2_set(const CpuFeatures& f) { return has_sse4_set(f) && f.avx && f.avx2 && f.fma; }
bool has_avx512_set(const CpuFeatures& f) { return has_avx2_set(f) && f.f16c && f.avx512f; }
bool always(const CpuFeatures&) { return true; }

constexpr KernelImpl kImplementations[] = {
    {"avx512", has_avx512_set, dot_product_avx512, l2_distance_squared_avx512},
    {"avx2", has_avx2_set, dot_product_avx2, l2_distance_squared_avx2},
    {"sse4", has_sse4_set, dot_product_sse4, l2_distance_squared_sse4},
    {"portable", always, dot_product_portable, l2_distance_squared_portable},
};

std::atomic<size_t> resolutions{0};

}  // namespace

std::span<const KernelImpl> implementations() { return kImplementations; }

const KernelImpl& best_implementation() {
  resolutions.fetch_add(1, std::memory_order_relaxed);
  const CpuFeatures& cpu = cpu_features();
  for (const KernelImpl& impl : kImplementations) {
    if (impl.supported(cpu)) return impl;
  }
  return kImplementations[std::size(kImplementations) - 1];
}

size_t resolution_count() { return resolutions.load(std::memory_order_relaxed); }

}  // namespace kernels

namespace detail {
namespace {

// Each resolver runs on its kernel's first call (or on a few first calls when threads race, each
// storing the same choice) and never again.
float resolve_dot_product(const float* a, const float* b, size_t n) {
  KernelFn fn = kernels::best_implementation().dot_product;
  dot_product_fn.store(fn, std::memory_order_relaxed);
  return fn(a, b, n);
}
float resolve_l2_distance_squared(const float* a, const float* b, size_t n) {
  KernelFn fn = kernels::best_implementation().l2_distance_squared;
  l2_distance_squared_fn.store(fn, std::memory_order_relaxed);
  return fn(a, b, n);
}
float resolve_norm_squared(const float* a, const float* b, size_t n) {
  KernelFn fn = kernels::best_implementation().dot_product;
  norm_squared_fn.store(fn, std::memory_order_relaxed);
  return fn(a, b, n);
}

}  // namespace

// Constant-initialised, so calls made during other objects' static initialisation still resolve.
constinit std::atomic<KernelFn> dot_product_fn{resolve_dot_product};
constinit std::atomic<KernelFn> l2_distance_squared_fn{resolve_l2_distance_squared};
constinit std::atomic<KernelFn> norm_squared_fn{resolve_norm_squared};

}  // namespace detail

std::string_view metric_name(Metric m) {
  switch (m) {
    case Metric::L2: return "L2";
    case Metric::Cosine: return "Cosine";
    case Metric::InnerProduct: return "InnerProduct";
  }
  return "L2";
}

float distance_for_comparison(Metric m, const float* a, const float* b, size_t n) {
  switch (m) {
    case Metric::L2: return l2_distance_squared(a, b, n);
    case Metric::Cosine:
      return cosine_distance(dot_product(a, b, n), std::sqrt(dot_product(a, a, n)),
                             std::sqrt(dot_product(b, b, n)));
    case Metric::InnerProduct: return -dot_product(a, b, n);
  }
  return 0.0f;
}

float distance_for_comparison_precomputed(Metric m, const float* a, const float* b, size_t n,
                                          float a_norm) {
  if (m != Metric::Cosine) return distance_for_comparison(m, a, b, n);
  return cosine_distance(dot_product(a, b, n), a_norm, std::sqrt(dot_product(b, b, n)));
}

}  // namespace tarndb
