/*
 * Tests SQ8 quantization from the bottom up: learning scale and offset, the integer dot product
 * kernels, the distance formula, and node storage that quantizes its vectors once enough have
 * arrived. Expected values are mostly worked out by hand from evenly spaced or exactly decodable
 * inputs. The storage tests go through two phases, exact vectors buffered before training and
 * codes after it, and check what each accessor returns in both.
 */
#include "hnsw/sq8.h"

#include <gtest/gtest.h>

#include <random>

#include "common/cpu_features.h"
#include "distance/distance.h"
#include "hnsw/node_storage.h"

namespace tarndb {
namespace {

Result<ScalarParams> train(const std::vector<std::vector<float>>& vs) {
  // The spans point into vs, which must outlive the training call; the returned parameters hold no
  // reference to it.
  std::vector<std::span<const float>> views(vs.begin(), vs.end());
  return ScalarParams::train_with_percentiles(views, 0.01f, 0.99f);
}

TEST(Sq8Training, UniformRangeGivesUnitScale) {
  // Values 0..255 evenly (25,600 of them): 1st percentile 2, 99th 253.
  std::vector<std::vector<float>> vs(100, std::vector<float>(256));
  for (auto& v : vs)
    for (size_t i = 0; i < 256; ++i) v[i] = static_cast<float>(i);
  // Each value occurs 100 times, so sorted index 256 (0.01·25,600) holds 2 and index 25,344 holds
  // 253.
  auto p = train(vs);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->dimensions, 256u);
  EXPECT_EQ(p->offset, 2.0f);
  EXPECT_NEAR(p->scale, 251.0f / 255.0f, 1e-6);
  // Values beyond the learned range clamp to the end codes instead of wrapping, and the offset
  // itself gets code 0.
  EXPECT_EQ(p->encode(300.0f), 255);
  EXPECT_EQ(p->encode(-10.0f), 0);
  EXPECT_EQ(p->encode(2.0f), 0);
}

TEST(Sq8Training, DegenerateRangeEncodesMidpoint) {
  // Both percentiles are 0.7, so the range is zero and training takes its fallback of scale 1/255
  // and offset lo − 0.5.
  std::vector<std::vector<float>> vs(5, std::vector<float>{0.7f, 0.7f, 0.7f});
  auto p = train(vs);
  ASSERT_TRUE(p.ok());
  EXPECT_FLOAT_EQ(p->scale, 1.0f / 255.0f);
  EXPECT_FLOAT_EQ(p->offset, 0.7f - 0.5f);
  // Mathematically (0.7 − offset)/scale is 127.5; in f32, 0.5·(1/scale) is 127.49999, so
  // the code is 127. Either way the decoded value is within half a step of the input.
  const uint8_t code = p->encode(0.7f);
  EXPECT_NEAR(static_cast<float>(code) * p->scale + p->offset, 0.7f, p->scale);
}

TEST(Sq8Training, Errors) {
  // The second vector is one value short of the first, which sets the expected length.
  std::vector<std::vector<float>> ragged = {{1, 2}, {1}};
  EXPECT_EQ(train(ragged).status().message(), "All vectors must have same dimensions");
  // One dimension above kSq8MaxDimensions, the smallest size that is refused.
  std::vector<std::vector<float>> wide(1, std::vector<float>(65536, 1.0f));
  EXPECT_EQ(train(wide).status().message(), "SQ8 quantization supports at most 65,535 dimensions");
  EXPECT_EQ(train({}).status().message(), "Need at least one vector to train");
}

TEST(Sq8Training, LargeInputsAreSampledWithAStep) {
  // 300,000 values, step 3: the sample is values 0, 3, 6, ... so the percentiles come from
  // multiples of three only.
  std::vector<std::vector<float>> vs(3000, std::vector<float>(100));
  // Each value equals its position in the flattened input, so a percentile shows directly which
  // positions were sampled. Floats hold integers of this size exactly.
  for (size_t i = 0; i < vs.size(); ++i)
    for (size_t d = 0; d < 100; ++d) vs[i][d] = static_cast<float>(i * 100 + d);
  auto p = train(vs);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->offset, 3000.0f);  // sample[1000] = 3·1000
  // The upper percentile is sample[99,000] = 3·99,000 = 297,000.
  EXPECT_NEAR(p->scale, (297000.0f - 3000.0f) / 255.0f, 1e-2);
}

TEST(Sq8Kernels, Avx2MatchesScalarExactly) {
  // Calling the AVX2 kernel on a processor without it would hit an illegal instruction.
  if (!cpu_features().avx2) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(7);
  // The lengths reach each path of the kernel and the edges between them: 15 runs only the scalar
  // tail, 16 only the 16-byte block, 33 a 32-byte block plus one tail byte, and 63 splits into 32
  // + 16 + 15.
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 48u, 63u, 64u, 100u, 784u, 65535u}) {
    std::vector<uint8_t> a(n), b(n);
    for (size_t i = 0; i < n; ++i) {
      a[i] = static_cast<uint8_t>(rng());
      b[i] = static_cast<uint8_t>(rng());
    }
    EXPECT_EQ(int_dot_product_avx2(a.data(), b.data(), n), int_dot_product_scalar(a.data(), b.data(), n)) << n;
  }
  // The largest possible total (65,535 · 255²) still fits the u32 exactly.
  std::vector<uint8_t> full(65535, 255);
  // 65,535·65,025 is 4,261,413,375, just under 2^32, so the unsigned product in the expectation
  // doesn't wrap either.
  EXPECT_EQ(int_dot_product_avx2(full.data(), full.data(), full.size()), 65535u * 65025u);
  // Goes through the dispatcher, which must agree whichever kernel it picks.
  EXPECT_EQ(int_dot_product(full.data(), full.data(), full.size()), 65535u * 65025u);
}

TEST(Sq8Distance, ExactlyDecodableValuesGiveExactL2) {
  // A power-of-two scale makes each node value an exact code step, for example (2.5 + 1)/0.5 = 7,
  // so quantizing loses nothing.
  ScalarParams p{4, 0.5f, -1.0f};
  const float node[4] = {-1.0f, 0.0f, 2.5f, 126.5f};  // codes 0, 2, 7, 255
  const float query[4] = {0.5f, -1.0f, 1.0f, 3.0f};
  QuantizedVector q = p.quantize(node);
  EXPECT_EQ(q.data, (std::vector<uint8_t>{0, 2, 7, 255}));
  EXPECT_EQ(q.sum, 264);
  EXPECT_FLOAT_EQ(q.norm_sq, norm_squared(node));
  QueryPrep prep = p.prepare_query(query);
  // The squared differences are 2.25, 1, 2.25 and 15252.25, in total 15257.75. The query codes are
  // exact as well, so only float rounding separates the two results.
  const float exact = l2_distance_squared(query, node, 4);
  EXPECT_NEAR(p.distance(prep, q.data.data(), q.sum, q.norm_sq), exact, 1e-2f);
  EXPECT_EQ(p.dequantize(q.data), std::vector<float>(node, node + 4));
}

TEST(Sq8Storage, TrainsOnThe256thVector) {
  const size_t dims = 4;
  NodeStorage s = NodeStorage::create_sq8(dims, 4, 8);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<std::vector<float>> vs(256, std::vector<float>(dims));
  for (auto& v : vs)
    for (float& x : v) x = u(rng);
  // prepare_query yields nothing before training, so a hand-made query is needed to reach
  // distance_sq8 in that state.
  QueryPrep dummy;
  dummy.quantized.assign(dims, 0);
  // Stops one vector short of the 256 that trigger training. Ids must come out in order, since
  // set_vector is called with the loop index.
  for (uint32_t i = 0; i < 255; ++i) {
    ASSERT_EQ(s.allocate_node(), i);
    ASSERT_TRUE(s.set_vector(i, vs[i]).ok());
  }
  EXPECT_FALSE(s.sq8_trained());
  EXPECT_FALSE(s.prepare_query(vs[0]).has_value());
  EXPECT_FALSE(s.distance_sq8(dummy, 0).has_value());
  EXPECT_EQ(*s.get_dequantized(10), vs[10]);  // buffered exact vector
  EXPECT_EQ(s.quantized_vector(10)[0], 0);   // codes stay zero until training

  // The node has to be allocated before its vector is set; setting this one, id 255, starts
  // training inside set_vector.
  s.allocate_node();
  ASSERT_TRUE(s.set_vector(255, vs[255]).ok());
  ASSERT_TRUE(s.sq8_trained());
  EXPECT_TRUE(s.training_buffer().empty());
  EXPECT_EQ(s.norms().size(), 256u);
  // Every earlier record was rewritten with its codes, sums and decoded norm.
  for (uint32_t i : {0u, 100u, 255u}) {
    // Encoding the original vector with the learned parameters must reproduce what storage wrote.
    // The ids cover the first record, a middle one and the one that set off training.
    QuantizedVector q = s.sq8_params()->quantize(vs[i]);
    auto codes = s.quantized_vector(i);
    EXPECT_EQ(std::vector<uint8_t>(codes.begin(), codes.end()), q.data);
    EXPECT_EQ(s.sq8_sums()[i], q.sum);
    EXPECT_EQ(s.norms()[i], q.norm_sq);
  }
  auto prep = s.prepare_query(vs[3]);
  ASSERT_TRUE(prep.has_value());
  // Distance to itself: only the query's own rounding (‖q‖² − ‖q̂‖²) remains.
  EXPECT_NEAR(*s.distance_sq8(*prep, 3), 0.0f, 0.02f);
  // Valid ids run from 0 to 255, so 256 is the first unknown one and gives no value.
  EXPECT_FALSE(s.distance_sq8(*prep, 256).has_value());
  std::vector<uint32_t> ids = {3, 999, 5};
  // Prefilled with -1 so that an entry the batch call skips can be told from one it wrote.
  std::vector<float> out = {-1.0f, -1.0f, -1.0f};
  s.distance_sq8_batch(*prep, ids, out);
  EXPECT_EQ(out[1], -1.0f);  // no value for an unknown id: slot untouched
  EXPECT_EQ(out[2], *s.distance_sq8(*prep, 5));
  // Compares with the distance between the original floats; the tolerance absorbs the rounding of
  // both vectors to code steps.
  EXPECT_NEAR(out[2], l2_distance_squared(vs[3].data(), vs[5].data(), dims), 0.05f);
}

TEST(Sq8Storage, FlushTrainsWithWhatItHas) {
  NodeStorage s = NodeStorage::create_sq8(2, 4, 8);
  EXPECT_TRUE(s.flush_sq8_training().ok());  // nothing buffered: nothing to do
  // Training directly on an empty buffer is an error, while flushing one succeeds.
  EXPECT_EQ(s.train_quantization().message(), "Need at least one vector to train");
  // Ten vectors don't reach the automatic training point, so only the flush can train them.
  for (uint32_t i = 0; i < 10; ++i) {
    s.allocate_node();
    const float v[2] = {static_cast<float>(i), -static_cast<float>(i)};
    ASSERT_TRUE(s.set_vector(i, v).ok());
  }
  ASSERT_TRUE(s.flush_sq8_training().ok());
  EXPECT_TRUE(s.sq8_trained());
  EXPECT_EQ(s.norms().size(), 10u);
  NodeStorage full = NodeStorage::create(2, 4, 8);
  full.allocate_node();
  // Asking for codes in full-precision mode, or for a float reference in SQ8 mode, ends the
  // process. EXPECT_DEATH runs the call in a child process, and the pattern is a regular
  // expression, hence the escaped parentheses.
  EXPECT_DEATH(full.quantized_vector(0), "quantized_vector\\(\\) only available in SQ8 mode");
  EXPECT_DEATH(s.get_vector_ref(0), "get_vector_ref not supported for SQ8");
}

}  // namespace
}  // namespace tarndb
