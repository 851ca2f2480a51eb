#include "distance/distance.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/cpu_features.h"
#include "distance/kernels.h"

namespace tarndb {
namespace {

// The cascade written element by element, independently of the kernels: element i of the
// chunked part belongs to chunk i / N and lane i % N, and goes into accumulator (chunk % 4)
// while the chunk is part of a full group of four, else into accumulator 0.
float reference(const std::vector<float>& a, const std::vector<float>& b, bool l2) {
  const size_t n = a.size();
  auto x = [&](size_t i) { return l2 ? a[i] - b[i] : a[i]; };
  auto y = [&](size_t i) { return l2 ? a[i] - b[i] : b[i]; };
  if (n < 4) {
    float sum = -0.0f;
    for (size_t i = 0; i < n; ++i) {
      volatile float product = x(i) * y(i);  // unfused, whatever the compiler's contraction
      sum += product;
    }
    return sum;
  }
  const size_t lanes = n >= 16 ? 16 : n >= 8 ? 8 : 4;
  const size_t chunks = n / lanes;
  const size_t grouped = chunks / 4 * 4;
  std::vector<float> acc(4 * lanes, 0.0f);
  for (size_t i = 0; i < chunks * lanes; ++i) {
    size_t chunk = i / lanes;
    float& slot = acc[(chunk < grouped ? chunk % 4 : 0) * lanes + i % lanes];
    slot = std::fma(x(i), y(i), slot);
  }
  float sum = 0.0f;
  for (size_t l = 0; l < lanes; ++l) {
    float lane = ((acc[l] + acc[lanes + l]) + acc[2 * lanes + l]) + acc[3 * lanes + l];
    sum = l == 0 ? lane : sum + lane;
  }
  for (size_t i = chunks * lanes; i < n; ++i) sum = std::fma(x(i), y(i), sum);
  return sum;
}

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

struct Input {
  std::string name;
  std::vector<float> a, b;
};

// Inputs chosen so that any change of summation order or any double rounding shows in the bits.
std::vector<Input> inputs_of_length(size_t n, std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-12, 12);
  std::vector<Input> out;
  Input wide{"wide-exponents", {}, {}};
  Input close{"near-duplicates", {}, {}};
  Input trap{"double-rounding-trap", {}, {}};
  Input underflow{"underflowing-products", {}, {}};
  for (size_t i = 0; i < n; ++i) {
    wide.a.push_back(std::ldexp(normal(rng), exponent(rng)));
    wide.b.push_back(std::ldexp(normal(rng), exponent(rng)));
    float base = normal(rng);
    close.a.push_back(base);
    close.b.push_back(base + 1e-4f * normal(rng));
    // (1 + 2^-12)² = 1 + 2^-11 + 2^-24 sits exactly halfway between two floats; added to the tiny
    // sum of the earlier 2^-30 · 2^-30 products it must round up. Summing in double and then
    // rounding to float loses the tiny part and rounds down.
    float t = i < n / 2 ? std::ldexp(1.0f, -30) : 1.0f + std::ldexp(1.0f, -12);
    trap.a.push_back(t);
    trap.b.push_back(i < n / 2 ? t : (i % 2 ? t : -t));
    // Products below the smallest subnormal round to -0.0: the sign of zero must match too.
    underflow.a.push_back(-1e-30f);
    underflow.b.push_back(1e-30f);
  }
  out.push_back(std::move(wide));
  out.push_back(std::move(close));
  out.push_back(std::move(trap));
  out.push_back(std::move(underflow));
  return out;
}

std::vector<size_t> lengths() {
  std::vector<size_t> out;
  for (size_t n = 0; n <= 70; ++n) out.push_back(n);
  for (size_t n : {127, 128, 129, 191, 192, 255, 384, 768, 1000, 1536}) out.push_back(n);
  return out;
}

TEST(DistanceKernels, EveryImplementationMatchesTheReferenceBitForBit) {
  const CpuFeatures& cpu = cpu_features();
  std::mt19937 rng(42);
  size_t checked_impls = 0;
  for (const kernels::KernelImpl& impl : kernels::implementations()) {
    if (!impl.supported(cpu)) continue;
    ++checked_impls;
    for (size_t n : lengths()) {
      for (const Input& in : inputs_of_length(n, rng)) {
        for (bool l2 : {false, true}) {
          float want = reference(in.a, in.b, l2);
          kernels::KernelFn fn = l2 ? impl.l2_distance_squared : impl.dot_product;
          float got = fn(in.a.data(), in.b.data(), n);
          EXPECT_EQ(bits(got), bits(want))
              << impl.name << (l2 ? " l2" : " dot") << " n=" << n << " " << in.name << ": got "
              << got << ", want " << want;
        }
      }
    }
  }
  // The portable one always runs; on the machines we build on, every other one does too.
  EXPECT_GE(checked_impls, 1u);
  if (cpu.avx512f) {
    EXPECT_EQ(checked_impls, kernels::implementations().size());
  }
}

// The reference must see the difference between the cascade and a plain sequential sum, or the
// test above could not tell a kernel that summed in the wrong order.
TEST(DistanceKernels, TestDataSeparatesSummationOrders) {
  std::mt19937 rng(7);
  size_t differing = 0;
  for (size_t n : {17, 64, 100, 768}) {
    Input in = inputs_of_length(n, rng)[0];
    float sequential = 0.0f;
    for (size_t i = 0; i < n; ++i) sequential = std::fma(in.a[i], in.b[i], sequential);
    differing += bits(sequential) != bits(reference(in.a, in.b, false));
  }
  EXPECT_GE(differing, 2u);
}

TEST(DistanceKernels, EmulatedFusedMultiplyAddIsCorrectlyRounded) {
  if (!kernels::implementations()[2].supported(cpu_features())) GTEST_SKIP() << "no SSE4.1";
  const float inf = INFINITY;
  const float tiny = std::ldexp(1.0f, -149);
  const float h = 1.0f + std::ldexp(1.0f, -12);
  struct Case {
    float a, b, c;
  };
  std::vector<Case> cases = {
      {h, h, std::ldexp(1.0f, -60)},    // halfway plus a tiny amount: rounds up
      {h, h, -std::ldexp(1.0f, -60)},   // halfway minus a tiny amount: rounds down
      {h, -h, std::ldexp(1.0f, -60)},   // the same with the signs swapped
      {h, h, 0.0f},                     // exactly halfway: ties to even
      {1e-30f, 1e-30f, 0.0f},           // underflows to +0
      {-1e-30f, 1e-30f, 0.0f},          // underflows to -0
      {tiny, 0.5f, tiny},               // subnormal result
      {3e38f, 3e38f, -inf},             // overflowing product meets -inf
      {3e38f, 2.0f, -3e38f},            // exact in double, overflows as a float product
      {inf, 0.0f, 1.0f},                // NaN
      {inf, 1.0f, -inf},                // NaN
      {-0.0f, 1.0f, -0.0f},             // -0
      {1.0f, 1.0f, -1.0f},              // exact +0
  };
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
  std::uniform_int_distribution<int> exponent(-140, 120);
  std::bernoulli_distribution negative(0.5);
  auto random_float = [&](int e) {
    float f = std::ldexp(mantissa(rng), e);
    return negative(rng) ? -f : f;
  };
  for (int i = 0; i < 200000; ++i) {
    int ea = exponent(rng) / 2, eb = exponent(rng) / 2;
    // c near the product's magnitude makes cancellation and halfway cases likely.
    int ec = ea + eb + std::uniform_int_distribution<int>(-30, 2)(rng);
    cases.push_back({random_float(ea), random_float(eb), random_float(ec)});
  }
  for (const Case& c : cases) {
    float want = std::fma(c.a, c.b, c.c);
    float got = kernels::fused_multiply_add_sse4(c.a, c.b, c.c);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << c.a << " " << c.b << " " << c.c;
    } else {
      ASSERT_EQ(bits(got), bits(want)) << c.a << " * " << c.b << " + " << c.c;
    }
  }
}

TEST(DistanceKernels, ResolvedOnceThenReused) {
  float v[3] = {1, 2, 3};
  // Any first call resolves; after that the stored pointer is the best implementation's and no
  // further call resolves again.
  dot_product(v, v, 3);
  l2_distance_squared(v, v, 3);
  norm_squared(v, 3);
  const size_t resolved = kernels::resolution_count();
  const kernels::KernelImpl& best = kernels::best_implementation();
  for (int i = 0; i < 5; ++i) {
    dot_product(v, v, 3);
    l2_distance_squared(v, v, 3);
    norm_squared(v, 3);
  }
  EXPECT_EQ(kernels::resolution_count(), resolved + 1);  // only our own best_implementation()
  EXPECT_EQ(detail::dot_product_fn.load(), best.dot_product);
  EXPECT_EQ(detail::norm_squared_fn.load(), best.dot_product);
  EXPECT_EQ(detail::l2_distance_squared_fn.load(), best.l2_distance_squared);
}

TEST(Distance, EmptyInputsAreNegativeZero) {
  float a[1] = {1.0f};
  EXPECT_EQ(bits(dot_product(a, a, 0)), bits(-0.0f));
  EXPECT_EQ(bits(l2_distance_squared(a, a, 0)), bits(-0.0f));
  EXPECT_EQ(bits(norm_squared(a, 0)), bits(-0.0f));
}

TEST(Distance, Metrics) {
  const std::vector<float> v = {1, 2, 3, 4, 5};
  const std::vector<float> twice = {2, 4, 6, 8, 10};
  const std::vector<float> opposite = {-1, -2, -3, -4, -5};
  const std::vector<float> zero(5, 0.0f);
  const size_t n = v.size();
  const float v_norm = std::sqrt(norm_squared(v.data(), n));

  EXPECT_NEAR(distance_for_comparison(Metric::Cosine, v.data(), twice.data(), n), 0.0f, 1e-6f);
  EXPECT_NEAR(distance_for_comparison(Metric::Cosine, v.data(), opposite.data(), n), 2.0f, 1e-6f);
  EXPECT_TRUE(std::isnan(distance_for_comparison(Metric::Cosine, zero.data(), v.data(), n)));
  EXPECT_TRUE(std::isnan(distance_for_comparison(Metric::Cosine, v.data(), zero.data(), n)));
  EXPECT_TRUE(std::isnan(
      distance_for_comparison_precomputed(Metric::Cosine, zero.data(), v.data(), n, 0.0f)));
  EXPECT_TRUE(std::isnan(
      distance_for_comparison_precomputed(Metric::Cosine, v.data(), zero.data(), n, v_norm)));
  EXPECT_EQ(
      distance_for_comparison_precomputed(Metric::Cosine, v.data(), opposite.data(), n, v_norm),
      distance_for_comparison(Metric::Cosine, v.data(), opposite.data(), n));
  EXPECT_EQ(distance_for_comparison(Metric::L2, v.data(), twice.data(), n), 55.0f);

  const float ab[2] = {1, 2};
  EXPECT_EQ(distance_for_comparison(Metric::InnerProduct, ab, ab, 2), -5.0f);
  EXPECT_EQ(distance_for_comparison_precomputed(Metric::InnerProduct, ab, ab, 2, 123.0f), -5.0f);

  // The graph distance kinds agree with the metric operations.
  EXPECT_EQ(L2::distance(v.data(), twice.data(), n),
            distance_for_comparison(Metric::L2, v.data(), twice.data(), n));
  EXPECT_EQ(Cosine::distance_precomputed(v.data(), twice.data(), n, v_norm),
            distance_for_comparison_precomputed(Metric::Cosine, v.data(), twice.data(), n, v_norm));
  EXPECT_EQ(NegDot::distance(v.data(), twice.data(), n),
            distance_for_comparison(Metric::InnerProduct, v.data(), twice.data(), n));
}

TEST(Distance, ReportedDistance) {
  struct Case {
    Metric metric;
    float internal, reported;
  };
  for (const Case& c : {Case{Metric::L2, 0.0f, 0.0f}, Case{Metric::L2, 1e-5f, 0.0f},
                        Case{Metric::L2, 4.0f, 2.0f}, Case{Metric::Cosine, 0.25f, 0.25f},
                        Case{Metric::InnerProduct, -5.0f, -5.0f}}) {
    EXPECT_EQ(reported_distance(c.metric, c.internal), c.reported) << metric_name(c.metric);
  }
  EXPECT_GT(reported_distance(Metric::L2, 2e-5f), 0.0f);
}

TEST(Distance, MetricNames) {
  EXPECT_EQ(metric_name(Metric::L2), "L2");
  EXPECT_EQ(metric_name(Metric::Cosine), "Cosine");
  EXPECT_EQ(metric_name(Metric::InnerProduct), "InnerProduct");
}

}  // namespace
}  // namespace tarndb
