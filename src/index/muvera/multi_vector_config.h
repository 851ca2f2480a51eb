// MultiVectorConfig: how a multi-vector store turns a set of token embeddings into one
// fixed-dimensional encoding (repetitions of random-hyperplane partitions, optional projection
// and token pooling). A plain value; copies may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tarndb {

struct MultiVectorConfig {
  //! Number of independent repetitions.
  uint8_t repetitions = 8;
  //! Hyperplanes per repetition; a repetition has 2^partition_bits partitions.
  uint8_t partition_bits = 4;
  //! Seed of every random matrix of the encoder.
  uint64_t seed = 42;
  //! When set, tokens are first projected to this many dimensions.
  std::optional<uint8_t> d_proj = 16;
  //! When set, a document's tokens are pooled by this factor before encoding.
  std::optional<uint8_t> pool_factor;
  //! When set, the largest number of tokens (after pooling) a document may keep.
  std::optional<size_t> max_tokens;

  //! 2^partition_bits.
  uint64_t partitions() const { return uint64_t{1} << partition_bits; }
  //! Length of an encoding: repetitions x partitions x (d_proj, or the token dimension).
  uint64_t encoded_dimension(size_t token_dim) const {
    return uint64_t{repetitions} * partitions() * (d_proj ? uint64_t{*d_proj} : token_dim);
  }
};

}  // namespace tarndb
