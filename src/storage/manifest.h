// The container manifest: where the blobs are, the id-to-slot maps, deletions, per-record
// metadata, configuration values and the serialized side indexes. Encoded with the compact
// binary encoding (common/encoding.h), fields in declaration order.
//
// Thread safety: plain values; pure encode and decode functions.
#pragma once

#include <roaring/roaring.hh>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/coding.h"
#include "common/status.h"

namespace tarndb {

//! Kinds of blob. The in-memory values start at 1; the wire carries the declaration position
//! (value - 1). Only IndexMetadata and MultiVectors are written by this system.
enum class SegmentType : uint8_t {
  Vectors = 1,
  Neighbors = 2,
  InterleavedNode = 3,
  Metadata = 4,
  IndexMetadata = 5,
  Manifest = 6,
  MultiVectors = 7,
  SparseVectors = 8,
};
inline constexpr uint32_t kSegmentTypeCount = 8;

//! A blob of the container.
struct NodeLocation {
  uint64_t offset = 0;  // absolute file offset
  uint32_t length = 0;
  SegmentType segment_type = SegmentType::IndexMetadata;

  bool operator==(const NodeLocation&) const = default;
};

struct TarnManifest {
  std::vector<NodeLocation> nodes;
  //! Always written absent; ignored on read.
  std::optional<uint64_t> prev_manifest;
  //! The highest slot in `id_to_index`, 0 when empty.
  uint32_t max_node_id = 0;
  Roaring deleted;
  //! Every live id. Written in (slot, id) order so that equal manifests give equal bytes.
  std::unordered_map<std::string, uint32_t> id_to_index;
  std::map<uint32_t, std::string> index_to_id;
  //! Compact JSON text of each live slot's metadata (a byte vector on the wire, not checked as
  //! UTF-8 when read; the consumer parses it).
  std::map<uint32_t, std::string> metadata;
  std::optional<ByteBuffer> metadata_index;
  std::map<std::string, uint64_t> config;
  std::optional<ByteBuffer> multivec_offsets;
  std::optional<ByteBuffer> sparse_index_bytes;
  std::optional<ByteBuffer> edge_store_bytes;
};

ByteBuffer encode_manifest(const TarnManifest& manifest);
//! Decodes a manifest from the front of `bytes`; any failure aborts the whole decode with the
//! decoder's description (the caller adds "Failed to decode manifest: ").
Result<TarnManifest> decode_manifest(ByteSpan bytes);

}  // namespace tarndb
