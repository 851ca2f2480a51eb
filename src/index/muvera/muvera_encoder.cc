/*
 * Draws an encoder's random matrices from a checked configuration and turns token sets into
 * encodings with them. `create` validates first, then fills the optional projection and the
 * hyperplanes from seeded generators. `encode` reads those matrices without changing them: it
 * projects the tokens once, then for each repetition hashes each token to a partition through
 * `simhash_gray_code` and adds it to that partition's block, dividing by the token counts at the
 * end in Average mode.
 */
#include "index/muvera/muvera_encoder.h"

#include <cmath>
#include <string>

#include "distance/distance.h"
#include "index/muvera/chacha_rng.h"

namespace tarndb {

Status validate_multi_vector_config(size_t token_dim, const MultiVectorConfig& config) {
  if (token_dim == 0 || token_dim > kMaxTokenDimension) {
    return Status::InvalidArgument("token dimension must be between 1 and " +
                                   std::to_string(kMaxTokenDimension) + ", got " +
                                   std::to_string(token_dim));
  }
  if (config.repetitions == 0) {
    return Status::InvalidArgument("repetitions must be between 1 and 255, got 0");
  }
  if (config.partition_bits > kMaxPartitionBits) {
    return Status::InvalidArgument("partition_bits must be between 0 and " +
                                   std::to_string(kMaxPartitionBits) + ", got " +
                                   std::to_string(config.partition_bits));
  }
  if (config.d_proj && *config.d_proj == 0) {
    return Status::InvalidArgument("d_proj must be between 1 and the token dimension, got 0");
  }
  if (config.d_proj && *config.d_proj > token_dim) {
    return Status::Error("d_proj (" + std::to_string(*config.d_proj) +
                         ") cannot exceed token_dim (" + std::to_string(token_dim) + ")");
  }
  // Computed after the partition_bits check, because `partitions()` shifts by that value. With the
  // limits above the product stays below 2^44, so it cannot wrap before the comparison.
  const uint64_t encoded = config.encoded_dimension(token_dim);
  if (encoded > kMaxEncodedDimension) {
    return Status::InvalidArgument(
        "multi-vector encoding of " + std::to_string(encoded) +
        " values (repetitions x 2^partition_bits x " + (config.d_proj ? "d_proj" : "token dimension") +
        ") exceeds the maximum of " + std::to_string(kMaxEncodedDimension));
  }
  return Status::OK();
}

// Signs +, +, - shift in as 110 = 6, and 6 ^ 3 = 5. With n = 0 the code is 0, so a configuration
// without hyperplanes has a single partition.
uint32_t simhash_gray_code(const float* sketch, size_t n) {
  uint32_t code = 0;
  for (size_t j = 0; j < n; ++j) code = (code << 1) | (sketch[j] > 0.0f ? 1u : 0u);
  return code ^ (code >> 1);
}

Result<MuveraEncoder> MuveraEncoder::create(size_t token_dim, const MultiVectorConfig& config) {
  TARN_RETURN_IF_ERROR(validate_multi_vector_config(token_dim, config));
  MuveraEncoder e;
  e.config_ = config;
  e.token_dim_ = token_dim;
  e.proj_dim_ = config.d_proj ? *config.d_proj : token_dim;
  e.fde_dim_ = static_cast<size_t>(config.encoded_dimension(token_dim));

  // The seed offset keeps this stream apart from the hyperplane seeds, which are seed + r with r
  // at most 254. Scaling by 1/sqrt(d_proj), 0.25 for 16, keeps the expected squared length of a
  // projected token equal to the original. The order of the draws is part of the result: filling
  // the matrix differently would make stored encodings incomparable.
  if (config.d_proj) {
    ChaChaRng rng(config.seed + 1000000);  // wrapping
    const float scale = 1.0f / std::sqrt(static_cast<float>(*config.d_proj));
    e.projection_.resize(size_t{*config.d_proj} * token_dim);
    for (float& x : e.projection_) x = rng.next_normal() * scale;
  }
  e.hyperplanes_.resize(size_t{config.repetitions} * config.partition_bits * e.proj_dim_);
  // Each repetition has its own generator, so its planes do not depend on how many repetitions
  // there are.
  for (size_t r = 0; r < config.repetitions; ++r) {
    ChaChaRng rng(config.seed + r);
    float* out = e.hyperplanes_.data() + r * config.partition_bits * e.proj_dim_;
    for (size_t i = 0; i < size_t{config.partition_bits} * e.proj_dim_; ++i) {
      out[i] = rng.next_normal();
    }
  }
  return e;
}

std::vector<float> MuveraEncoder::encode(TokenSpan tokens, AggMode mode) const {
  std::vector<float> out(fde_dim_, 0.0f);
  if (tokens.count == 0) return out;
  const size_t bits = config_.partition_bits;
  const size_t partitions = size_t{1} << bits;

  // Projected tokens, computed once for all repetitions.
  std::vector<float> projected;
  // Without a projection this stays on the caller's data; `proj_dim_` then equals `token_dim_`, so
  // the same stride fits both cases.
  const float* p_all = tokens.data;
  if (!projection_.empty()) {
    projected.resize(tokens.count * proj_dim_);
    for (size_t t = 0; t < tokens.count; ++t) {
      for (size_t i = 0; i < proj_dim_; ++i) {
        projected[t * proj_dim_ + i] =
            dot_product(projection_.data() + i * token_dim_, tokens.row(t), token_dim_);
      }
    }
    p_all = projected.data();
  }

  std::vector<uint32_t> counts(partitions);
  std::vector<float> sketch(bits);
  for (size_t r = 0; r < config_.repetitions; ++r) {
    float* block = out.data() + r * partitions * proj_dim_;
    // The counts are shared by the repetitions and must restart at zero, or later means would be
    // divided by too much.
    std::fill(counts.begin(), counts.end(), 0u);
    const float* planes = hyperplanes_.data() + r * bits * proj_dim_;
    for (size_t t = 0; t < tokens.count; ++t) {
      const float* p = p_all + t * proj_dim_;
      for (size_t j = 0; j < bits; ++j) sketch[j] = dot_product(planes + j * proj_dim_, p, proj_dim_);
      const uint32_t part = simhash_gray_code(sketch.data(), bits);
      float* dst = block + size_t{part} * proj_dim_;
      for (size_t i = 0; i < proj_dim_; ++i) dst[i] += p[i];
      ++counts[part];
    }
    if (mode == AggMode::Average) {
      for (size_t part = 0; part < partitions; ++part) {
        // An empty partition keeps its zeros; dividing by its count would turn them into NaN.
        if (counts[part] == 0) continue;
        const float inv = 1.0f / static_cast<float>(counts[part]);
        float* dst = block + part * proj_dim_;
        for (size_t i = 0; i < proj_dim_; ++i) dst[i] *= inv;
      }
    }
  }
  return out;
}

}  // namespace tarndb
