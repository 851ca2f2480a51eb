// The kernel implementations behind `dot_product`, `l2_distance_squared` and `norm_squared`, one
// per instruction set, and the table the dispatcher picks from. Most code should call the
// functions of distance/distance.h; this header exists for the dispatcher, for tests that check
// every implementation the machine can run, and for benchmarks.
//
// Every implementation computes the same cascade, so all of them return bit-identical results:
//   - n >= 16 uses 16 lanes, 8..15 uses 8, 4..7 uses 4: the whole chunks of N lanes are walked
//     four at a time with chunk 4k+j fused-multiply-added lane-wise into accumulator j, the
//     remaining whole chunks go into accumulator 0, the accumulators are summed as
//     ((a0 + a1) + a2) + a3, its lanes are summed in order from lane 0, and the n mod N tail
//     elements are each added by a scalar fused multiply-add in index order;
//   - 0..3 elements use unfused products added in index order to a sum that starts at -0.0.
// Every fused multiply-add is correctly rounded (one rounding), with or without an FMA unit.
//
// Thread safety: everything here is immutable after static initialisation and pure; call from any
// thread. An implementation may only be called when its `supported` check passes.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "common/cpu_features.h"
#include "distance/distance.h"

namespace tarndb::kernels {

using KernelFn = detail::KernelFn;

struct KernelImpl {
  std::string_view name;                      //!< "avx512", "avx2", "sse4" or "portable"
  bool (*supported)(const CpuFeatures& cpu);  //!< whether this process may call it
  KernelFn dot_product;
  KernelFn l2_distance_squared;
};

//! All implementations, fastest first; the last one (portable) runs everywhere.
std::span<const KernelImpl> implementations();

//! The first implementation of `implementations()` that this processor supports.
const KernelImpl& best_implementation();

//! How many times `best_implementation()` has run in this process. Each of the three kernels'
//! resolvers calls it once (a few times more when first calls race); lets tests see that later
//! calls reuse the stored pointer.
size_t resolution_count();

// Per instruction set. Each file is compiled with its own target flags; call only after checking
// the matching `supported` predicate.
float dot_product_avx512(const float* a, const float* b, size_t n);
float l2_distance_squared_avx512(const float* a, const float* b, size_t n);
float dot_product_avx2(const float* a, const float* b, size_t n);
float l2_distance_squared_avx2(const float* a, const float* b, size_t n);
float dot_product_sse4(const float* a, const float* b, size_t n);
float l2_distance_squared_sse4(const float* a, const float* b, size_t n);
float dot_product_portable(const float* a, const float* b, size_t n);
float l2_distance_squared_portable(const float* a, const float* b, size_t n);

//! The correctly rounded a·b + c computed with SSE2 double arithmetic (no FMA unit needed); the
//! SSE4.1 kernels are built on it. Exposed so tests can compare it with std::fma directly.
float fused_multiply_add_sse4(float a, float b, float c);

}  // namespace tarndb::kernels
