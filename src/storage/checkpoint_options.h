// What a checkpoint hands to a container rewrite besides the record table: the optional blobs
// and serialized side indexes, borrowed for the duration of the call.
//
// Thread safety: plain values; the borrowed bytes must stay alive and unchanged during the call.
#pragma once

#include <cstdint>
#include <optional>

#include "common/coding.h"

namespace tarndb {

//! The multi-vector encoder's configuration as the container's configuration keys hold it.
struct PersistedMuveraConfig {
  uint8_t repetitions = 0;
  uint8_t partition_bits = 0;
  uint64_t seed = 0;
  uint64_t token_dim = 0;
  std::optional<uint8_t> d_proj;
  std::optional<uint8_t> pool_factor;
  std::optional<uint64_t> max_tokens;
};

struct CheckpointOptions {
  //! The IndexMetadata blob (serialized HNSW index); the flush passes none.
  std::optional<ByteSpan> hnsw_bytes;
  std::optional<ByteSpan> metadata_index_bytes;
  std::optional<ByteSpan> multivec_bytes;
  std::optional<ByteSpan> multivec_offsets;
  std::optional<PersistedMuveraConfig> multivec_config;
  std::optional<ByteSpan> sparse_index_bytes;
  std::optional<ByteSpan> edge_store_bytes;
};

}  // namespace tarndb
