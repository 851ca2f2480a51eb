/*
 * Tests for the encoder, token pooling, MaxSim scoring, multi-vector storage and the log record
 * that carries tokens. Inputs are either seeded random matrices, checked through relations such as
 * equality of two computations, or small hand-made values whose results can be worked out on
 * paper. Limits are tested with tables of bad inputs compared against the full error text, so
 * rewording a message means changing the table too.
 */
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "distance/distance.h"
#include "index/muvera/maxsim.h"
#include "index/muvera/multi_vec_storage.h"
#include "index/muvera/muvera_encoder.h"
#include "index/muvera/token_pooling.h"
#include "storage/wal_entry.h"

namespace tarndb {
namespace {

// The same seed repeats the same values within one build, but the standard leaves the algorithm of
// `normal_distribution` open, so tests should not compare against literal numbers drawn here.
TokenMatrix random_tokens(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  TokenMatrix m;
  m.dim = dim;
  for (size_t i = 0; i < n * dim; ++i) m.values.push_back(normal(rng));
  return m;
}

TEST(MuveraEncoderTest, DimensionsAndConfigurationLimits) {
  MultiVectorConfig defaults;
  // 8 repetitions x 2^4 partitions x 16 projected values = 2048.
  ASSERT_EQ(MuveraEncoder::create(128, defaults)->fde_dimension(), 2048u);
  MultiVectorConfig no_proj;
  no_proj.d_proj.reset();
  // Without projection the token dimension takes the place of d_proj: 8 x 16 x 128 = 16384.
  EXPECT_EQ(MuveraEncoder::create(128, no_proj)->fde_dimension(), 16384u);
  MultiVectorConfig equal;
  // A projection as wide as the token is the largest one allowed.
  equal.d_proj = 128;
  EXPECT_TRUE(MuveraEncoder::create(128, equal).ok());

  struct Case {
    size_t token_dim;
    MultiVectorConfig config;
    const char* message;
  };
  MultiVectorConfig too_wide = defaults;
  too_wide.d_proj = 129;
  MultiVectorConfig bits = defaults;
  bits.partition_bits = 64;  // a shift by 64 would be undefined
  MultiVectorConfig reps = defaults;
  reps.repetitions = 0;
  MultiVectorConfig huge = no_proj;
  // 16 bits pass the partition limit, so this case reaches the check on the total: 8 x 65536 x 128
  // = 67108864.
  huge.partition_bits = 16;
  MultiVectorConfig zero_proj = defaults;
  zero_proj.d_proj = 0;
  const Case cases[] = {
      {128, too_wide, "d_proj (129) cannot exceed token_dim (128)"},
      {128, bits, "partition_bits must be between 0 and 16, got 64"},
      {128, reps, "repetitions must be between 1 and 255, got 0"},
      {0, defaults, "token dimension must be between 1 and 1048576, got 0"},
      {128, zero_proj, "d_proj must be between 1 and the token dimension, got 0"},
      {128, huge,
       "multi-vector encoding of 67108864 values (repetitions x 2^partition_bits x token "
       "dimension) exceeds the maximum of 1048576"},
  };
  for (const Case& c : cases) {
    Result<MuveraEncoder> e = MuveraEncoder::create(c.token_dim, c.config);
    ASSERT_FALSE(e.ok()) << c.message;
    EXPECT_EQ(e.status().message(), c.message);
  }
}

TEST(MuveraEncoderTest, DeterministicPerSeedAndZeroWhereNothingFalls) {
  const TokenMatrix tokens = random_tokens(7, 32, 1);
  MultiVectorConfig config;
  // Two encoders are created separately, so equality covers the drawing of the matrices as well as
  // the encoding.
  const auto a = MuveraEncoder::create(32, config)->encode_document(as_span(tokens));
  const auto b = MuveraEncoder::create(32, config)->encode_document(as_span(tokens));
  EXPECT_EQ(a, b);
  config.seed = 43;
  EXPECT_NE(MuveraEncoder::create(32, config)->encode_document(as_span(tokens)), a);

  const MuveraEncoder e = *MuveraEncoder::create(32, MultiVectorConfig{});
  // The null pointer is fine because `encode` returns its zeros before reading a token when the
  // count is 0.
  const std::vector<float> none = e.encode_query(TokenSpan{nullptr, 0, 32});
  EXPECT_EQ(none, std::vector<float>(e.fde_dimension(), 0.0f));
  // One token lands in one partition per repetition: every other block stays zero, and the
  // sum and mean of a single token agree.
  const TokenMatrix one = random_tokens(1, 32, 2);
  const auto q = e.encode_query(as_span(one));
  EXPECT_EQ(q, e.encode_document(as_span(one)));
  size_t non_zero_blocks = 0;
  // A block is 16 values, the default d_proj, which makes 2048 / 16 = 128 blocks. One token fills
  // one block in each of the 8 repetitions.
  for (size_t block = 0; block < e.fde_dimension() / 16; ++block) {
    bool any = false;
    for (size_t i = 0; i < 16; ++i) any |= q[block * 16 + i] != 0.0f;
    non_zero_blocks += any;
  }
  EXPECT_EQ(non_zero_blocks, 8u);
}

TEST(MuveraEncoderTest, GrayCodeOfTheSignPattern) {
  const float sketch[] = {1.0f, -1.0f, 2.0f, 0.5f};  // 1011 -> 11 -> 11 ^ 5 = 14
  EXPECT_EQ(simhash_gray_code(sketch, 4), 14u);
  const float zero_nan[] = {0.0f, NAN, 1.0f};  // 001 -> 1
  EXPECT_EQ(simhash_gray_code(zero_nan, 3), 1u);
}

TEST(TokenPoolingTest, Cases) {
  const TokenMatrix five = random_tokens(5, 8, 3);
  // ceil(5 / 2) = 3 is an upper bound, as a cluster that ends up without tokens is dropped.
  EXPECT_LE(pool_tokens(as_span(five), 2).count(), 3u);
  // Factor 1 gives k = n and factor 0 is caught earlier; both return a copy in the original order.
  EXPECT_EQ(pool_tokens(as_span(five), 1).values, five.values);
  EXPECT_EQ(pool_tokens(as_span(five), 0).values, five.values);
  const TokenMatrix single = random_tokens(1, 8, 4);
  EXPECT_EQ(pool_tokens(as_span(single), 2).values, single.values);

  TokenMatrix same;
  same.dim = 3;
  // Four equal tokens with k = 2 produce two equal centroids. Ties go to the lower cluster, so
  // cluster 1 stays empty and relabelling leaves a single mean.
  for (int i = 0; i < 4; ++i) same.values.insert(same.values.end(), {1.0f, 2.0f, 3.0f});
  const TokenMatrix pooled = pool_tokens(as_span(same), 2);
  ASSERT_EQ(pooled.count(), 1u);
  EXPECT_EQ(pooled.values, (std::vector<float>{1.0f, 2.0f, 3.0f}));

  // Two tight groups come back as their two means, numbered from the farthest-first start (the
  // token of largest norm, in the second group, is cluster 0).
  TokenMatrix groups;
  groups.dim = 2;
  // Squared norms are 100, 121, 100 and 144, so (0, 12) starts cluster 0. The farthest token from
  // it is (11, 0) at 265, against 244 for (10, 0), and starts cluster 1.
  groups.values = {10, 0, 11, 0, 0, 10, 0, 12};
  const TokenMatrix means = pool_tokens(as_span(groups), 2);
  ASSERT_EQ(means.count(), 2u);
  EXPECT_EQ(means.values, (std::vector<float>{0.0f, 11.0f, 10.5f, 0.0f}));
}

TEST(TokenPoolingTest, ManyTokensMatchTheUncachedAssignment) {
  // Large enough that the cached dot products are reused over several rounds.
  const TokenMatrix tokens = random_tokens(300, 16, 5);
  // 300 x 100 = 30000 products lie far below the cache limit, so this takes the cached path.
  const std::vector<uint32_t> clusters = kmeans_clustering(as_span(tokens), 100);
  ASSERT_EQ(clusters.size(), 300u);
  uint32_t labels = 0;
  // Labels have no gaps, so the highest one plus 1 is the number of clusters in use.
  for (uint32_t c : clusters) labels = std::max(labels, c + 1);
  EXPECT_LE(labels, 100u);
  EXPECT_GT(labels, 50u);
}

TEST(MaxSimTest, BlockedParallelAndSequentialAgreeWithTheDoubleLoop) {
  const TokenMatrix query = random_tokens(9, 24, 6);
  std::vector<TokenMatrix> docs;
  // `%` binds before `+`, so the sizes run from 1 to 670 tokens and no document is empty.
  for (uint32_t d = 0; d < 40; ++d) docs.push_back(random_tokens(1 + d * 37 % 700, 24, 10 + d));
  std::vector<TokenSpan> spans;
  for (const TokenMatrix& d : docs) spans.push_back(as_span(d));
  // An empty document is added last and must score 0.
  spans.push_back(TokenSpan{nullptr, 0, 24});
  const std::vector<float> seq = maxsim_batch(as_span(query), spans);
  // Scores are compared exactly, without a tolerance, so a batch version may not add up the query
  // tokens in an order that rounds differently.
  EXPECT_EQ(maxsim_batch_par(as_span(query), spans), seq);
  EXPECT_EQ(seq.back(), 0.0f);
  for (size_t d = 0; d < docs.size(); ++d) {
    float expected = 0.0f;
    for (size_t i = 0; i < query.count(); ++i) {
      // Starts from the first document token instead of 0, because the best product of a query
      // token may be negative.
      float best = dot_product(query.row(i), docs[d].row(0), 24);
      for (size_t j = 1; j < docs[d].count(); ++j) {
        best = std::max(best, dot_product(query.row(i), docs[d].row(j), 24));
      }
      expected += best;
    }
    EXPECT_EQ(seq[d], expected) << d;
  }
}

TEST(MultiVecStorageTest, KeyedBySlotCompactedAndDecoded) {
  MultiVecStorage s(2);
  const TokenMatrix a{2, {1, 2, 3, 4}};
  const TokenMatrix b{2, {5, 6}};
  s.put(3, as_span(a));  // slots 0..2 padded with empty entries
  // The runs are appended in call order: slot 3 holds tokens 0 and 1, slot 1 holds token 2.
  s.put(1, as_span(b));
  EXPECT_EQ(s.entry_count(), 4u);
  EXPECT_EQ(s.get_tokens(0)->count, 0u);
  EXPECT_FALSE(s.get_tokens(4).has_value());
  // Moving to slot 5 extends the table past its four entries.
  s.move(3, 5);
  EXPECT_EQ(s.get_tokens(5)->count, 2u);

  // Slot 5 becomes 0 and slot 1 stays 1, so the kept runs come to 2 + 1 = 3 tokens.
  const MultiVecStorage c = s.compacted(SlotRemap{{5, 0}, {1, 1}});
  ASSERT_EQ(c.entry_count(), 2u);
  EXPECT_EQ(std::vector<float>(c.get_tokens(0)->data, c.get_tokens(0)->data + 4),
            a.values);
  EXPECT_EQ(c.get_tokens(1)->data[0], 5.0f);
  EXPECT_EQ(c.token_count(), 3u);

  Result<MultiVecStorage> back =
      MultiVecStorage::from_bytes(c.vectors_to_bytes(), c.offsets_to_bytes(), 2);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->values(), c.values());
  EXPECT_EQ(back->offsets_to_bytes(), c.offsets_to_bytes());

  struct Case {
    ByteBuffer tokens, offsets;
    const char* message;
  };
  // 10 is not a multiple of 4, nor 8 of 6. In the last case start 4294967295 plus count 1 is 2^32,
  // which would wrap to 0 in 32 bits, so the bounds check needs wider arithmetic.
  const Case cases[] = {
      {ByteBuffer(10), ByteBuffer(), "Vector bytes not aligned to f32"},
      {ByteBuffer(8), ByteBuffer(8), "Offset bytes not aligned to 6-byte (start, count) entries"},
      // start 0, count 3, but only one 2-value token
      {ByteBuffer(8), ByteBuffer{0, 0, 0, 0, 3, 0}, "Multi-vector offset entry 0 points past the token data"},
      {ByteBuffer(8), ByteBuffer{255, 255, 255, 255, 1, 0}, "Multi-vector offset entry 0 points past the token data"},
  };
  for (const Case& k : cases) {
    Result<MultiVecStorage> r = MultiVecStorage::from_bytes(k.tokens, k.offsets, 2);
    ASSERT_FALSE(r.ok()) << k.message;
    EXPECT_EQ(r.status().message(), k.message);
  }
  EXPECT_EQ(s.check_add(65536).message(), "Token count overflow (>65K tokens per doc)");
}

TEST(WalSetTokensTest, RoundTripAndLimits) {
  const std::vector<float> values = {1, 2, 3, 4, 5, 6};
  Result<ByteBuffer> body = build_set_tokens_body("d1", 3, values);
  ASSERT_TRUE(body.ok());
  WalEntry entry{WalEntryType::SetTokens, 1, *body};
  Result<WalRecord> record = decode_wal_record(entry);
  ASSERT_TRUE(record.ok());
  const auto& tokens = std::get<WalSetTokensData>(*record);
  EXPECT_EQ(tokens.id, "d1");
  EXPECT_EQ(tokens.dim, 3u);
  EXPECT_EQ(tokens.values, values);

  EXPECT_FALSE(check_set_tokens_body("d", 384, 65536).ok());
  // 384 x 65535 x 4 bytes = 100661760, just under 100 MiB (104857600); with 1024 values per token
  // it is 268431360.
  EXPECT_TRUE(check_set_tokens_body("d", 384, 65535).ok());
  EXPECT_FALSE(check_set_tokens_body("d", 1024, 65535).ok());  // beyond 100 MiB
  // Losing one byte cuts the last value short, and decoding must report that instead of returning
  // fewer values.
  entry.body.resize(entry.body.size() - 1);
  EXPECT_FALSE(decode_wal_record(entry).ok());
}

}  // namespace
}  // namespace tarndb
