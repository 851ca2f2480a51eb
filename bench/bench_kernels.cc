// Throughput of the distance kernels: one query against a block of vectors that stays in the L2
// cache, for each dimension. Compares the dispatched kernels (and each instruction-set variant
// this processor runs) with plain loops compiled with -march=native. bench/bench_kernels.py runs
// this binary, adds numpy and prints the ratios.

#include <benchmark/benchmark.h>

#include <deque>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "distance/distance.h"
#include "distance/kernels.h"
#include "native_loops.h"

namespace {

using tarndb::kernels::KernelFn;

// Floats per block, whatever the dimension. The small block stays in the L1 cache, so the kernels'
// arithmetic is measured rather than the memory system; the large one (in L2) is the batch size
// at which numpy's per-call overhead no longer dominates, for the comparison with numpy.
constexpr size_t kSmallBlockFloats = 1 << 13;
constexpr size_t kLargeBlockFloats = 1 << 18;

// 64-byte aligned, as the engine's node storage lays out vectors: an unaligned 64-byte load
// straddles two cache lines and costs about twice as much.
template <typename T>
struct CacheLineAllocator {
  using value_type = T;
  CacheLineAllocator() = default;
  template <typename U>
  CacheLineAllocator(const CacheLineAllocator<U>&) {}
  T* allocate(size_t n) {
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{64}));
  }
  void deallocate(T* p, size_t) { ::operator delete(p, std::align_val_t{64}); }
  bool operator==(const CacheLineAllocator&) const = default;
};
using AlignedFloats = std::vector<float, CacheLineAllocator<float>>;

struct Block {
  AlignedFloats query, vectors;
  size_t dim, count;
};

const Block& block_for(size_t dim, size_t floats) {
  static std::deque<Block> blocks;  // stable references as blocks are added
  for (const Block& b : blocks) {
    if (b.dim == dim && b.count == floats / dim) return b;
  }
  std::mt19937 rng(static_cast<unsigned>(dim));
  std::normal_distribution<float> normal;
  Block b{{}, {}, dim, floats / dim};
  for (size_t i = 0; i < dim; ++i) b.query.push_back(normal(rng));
  for (size_t i = 0; i < dim * b.count; ++i) b.vectors.push_back(normal(rng));
  blocks.push_back(std::move(b));
  return blocks.back();
}

void run(benchmark::State& state, KernelFn fn, size_t dim, size_t floats) {
  const Block& b = block_for(dim, floats);
  std::vector<float> out(b.count);
  for (auto _ : state) {
    for (size_t i = 0; i < b.count; ++i) {
      out[i] = fn(b.query.data(), b.vectors.data() + i * dim, dim);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * b.count));
  state.counters["vectors"] = static_cast<double>(b.count);
}

// The public entry points, through the dispatched pointer as every caller reaches them.
float dispatched_dot(const float* a, const float* b, size_t n) {
  return tarndb::dot_product(a, b, n);
}
float dispatched_l2(const float* a, const float* b, size_t n) {
  return tarndb::l2_distance_squared(a, b, n);
}

}  // namespace

int main(int argc, char** argv) {
  namespace tb = tarndb::bench;
  const auto& cpu = tarndb::cpu_features();
  const auto& best = tarndb::kernels::best_implementation();
  benchmark::AddCustomContext("tarndb_kernel", std::string(best.name));

  struct Variant {
    std::string name;
    KernelFn dot, l2;
    size_t block_floats = kSmallBlockFloats;
  };
  // Name, kernels, floats per block. "ours_large" is the one to set beside numpy.
  std::vector<Variant> variants = {
      {"ours", dispatched_dot, dispatched_l2},
      {"ours_large", dispatched_dot, dispatched_l2, kLargeBlockFloats},
      {"native_fast", tb::dot_product_native_fast, tb::l2_distance_squared_native_fast},
      {"native_strict", tb::dot_product_native_strict, tb::l2_distance_squared_native_strict},
  };
  for (const auto& impl : tarndb::kernels::implementations()) {
    if (impl.supported(cpu) && impl.name != best.name && impl.name != "portable") {
      variants.push_back({std::string(impl.name), impl.dot_product, impl.l2_distance_squared});
    }
  }
  for (size_t dim : {128, 384, 768, 1536}) {
    for (const Variant& v : variants) {
      for (bool l2 : {false, true}) {
        std::string name = std::string(l2 ? "l2/" : "dot/") + v.name + "/" + std::to_string(dim);
        KernelFn fn = l2 ? v.l2 : v.dot;
        size_t floats = v.block_floats;
        benchmark::RegisterBenchmark(name.c_str(),
                                     [=](benchmark::State& s) { run(s, fn, dim, floats); });
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
