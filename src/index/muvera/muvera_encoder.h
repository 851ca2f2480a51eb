// MuveraEncoder: turns a set of token embeddings into one fixed-dimensional encoding (FDE) whose
// inner product with another approximates the MaxSim of the two sets. Each repetition splits
// the (optionally projected) token space by `partition_bits` random hyperplanes into 2^bits
// partitions, numbered by the Gray code of the sign pattern; a partition's block holds the sum
// (queries) or the mean (documents) of its projected tokens. The blocks of all repetitions, one
// after another, are the encoding.
//
// The matrices are a pure function of (token dimension, configuration): the same inputs give
// the same encoder in every run, which the stored encodings rely on.
//
// Thread safety: immutable after `create`; any number of threads may encode at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/status.h"
#include "index/muvera/multi_vector_config.h"
#include "index/muvera/token_matrix.h"

namespace tarndb {

//! How a partition's tokens are combined.
enum class AggMode : uint8_t { Sum = 0, Average = 1 };

//! Limits of a configuration, so that every encoding can be allocated, indexed and logged.
inline constexpr unsigned kMaxPartitionBits = 16;
inline constexpr uint64_t kMaxEncodedDimension = 1048576;
inline constexpr uint64_t kMaxTokenDimension = 1048576;

//! Checks `config` for tokens of `token_dim` values: at least one repetition, at most
//! kMaxPartitionBits hyperplanes, a d_proj of 1 to token_dim, a token dimension of 1 to
//! kMaxTokenDimension, a pool factor of at least 1, an encoding of at most kMaxEncodedDimension
//! values. Invalid-argument errors naming the limit.
Status validate_multi_vector_config(size_t token_dim, const MultiVectorConfig& config);

//! The partition of a sketch: the code whose bits are the signs of the values (first value the
//! most significant bit; zero and NaN give 0), then its binary-reflected Gray code.
uint32_t simhash_gray_code(const float* sketch, size_t n);

class MuveraEncoder {
 public:
  //! Errors: those of validate_multi_vector_config, and "d_proj ({d}) cannot exceed token_dim
  //! ({t})".
  static Result<MuveraEncoder> create(size_t token_dim, const MultiVectorConfig& config);

  //! The encoding of `tokens` (each token_dimension() long; callers check): fde_dimension()
  //! values, zeros for no tokens.
  std::vector<float> encode(TokenSpan tokens, AggMode mode) const;
  std::vector<float> encode_query(TokenSpan tokens) const { return encode(tokens, AggMode::Sum); }
  std::vector<float> encode_document(TokenSpan tokens) const {
    return encode(tokens, AggMode::Average);
  }

  const MultiVectorConfig& config() const { return config_; }
  size_t token_dimension() const { return token_dim_; }
  size_t fde_dimension() const { return fde_dim_; }

 private:
  MuveraEncoder() = default;

  MultiVectorConfig config_;
  size_t token_dim_ = 0;
  size_t proj_dim_ = 0;
  size_t fde_dim_ = 0;
  //! repetitions x partition_bits rows of proj_dim values.
  std::vector<float> hyperplanes_;
  //! d_proj rows of token_dim values; empty without projection.
  std::vector<float> projection_;
};

}  // namespace tarndb
