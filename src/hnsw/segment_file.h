// Segment files: one frozen HNSW segment on disk, "segment_{id}.bin".
//
// Layout (version 3, the version written; every integer little-endian):
//
//   0   8  magic "TNSEG\0\0\0"
//   8   4  version (u32)
//   12  8  segment id (u64)
//   20  1  entry-point flag, then the u32 entry point when the flag is 1
//       4+Ld  metric (compact encoding), 4+Lp  HNSWParams (compact encoding)
//       28 seven u32: len, node_size, neighbors_offset, vector_offset, metadata_offset,
//          dimensions, max_neighbors
//       zero padding up to a multiple of 64 (data_offset)
//   data_offset  len·node_size bytes of node records, exactly as NodeStorage holds them
//   8+La  auxiliary blob (storage mode, SQ8 parameters, norms, code sums, retired groups)
//   8+Lu  upper-neighbour region (header, one directory entry per node, payload)
//
// Version 2 has the same header and records followed by an auxiliary blob that also carries
// the upper lists; version 1 has no padding and nothing after the records.
//
// A loaded segment maps the file read-only: its records and its upper region are read in
// place. Bytes from disk are never trusted: every length is bounded before anything is
// allocated or read, and every neighbour id, count and offset is checked against the map once,
// at load, so that searching a loaded segment needs no checks of its own.
//
// Thread safety: stateless functions. A loaded segment is immutable and may be searched from
// any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/coding.h"
#include "common/status.h"
#include "distance/distance.h"
#include "hnsw/node_storage.h"
#include "hnsw/params.h"
#include "hnsw/segment.h"
#include "io/file_system.h"

namespace tarndb {

inline constexpr uint32_t kSegmentFileVersion = 3;
inline constexpr uint8_t kSegmentMagic[8] = {'T', 'N', 'S', 'E', 'G', 0, 0, 0};
//! Limit of the metric and parameter fields of the header, in bytes.
inline constexpr uint32_t kMaxHeaderFieldBytes = 4096;
//! Limit of the auxiliary blob and of the upper-neighbour region, in bytes.
inline constexpr uint64_t kMaxAuxiliaryBytes = uint64_t{1} << 30;
inline constexpr uint64_t kMaxUpperRegionBytes = uint64_t{1} << 30;
//! Limit of every element count inside the auxiliary blob.
inline constexpr uint64_t kAuxiliaryCountCap = 1000000000;

//! The parsed header of a segment file.
struct SegmentHeader {
  uint32_t version = kSegmentFileVersion;
  uint64_t id = 0;
  std::optional<uint32_t> entry_point;
  Metric distance_fn = Metric::L2;
  HNSWParams params;
  size_t len = 0;
  size_t node_size = 0;
  size_t neighbors_offset = 0;
  size_t vector_offset = 0;
  size_t metadata_offset = 0;
  size_t dimensions = 0;
  size_t max_neighbors = 0;
  //! Where record 0 starts: the header length rounded up to 64 (the header length itself in
  //! version 1).
  size_t data_offset = 0;
};

//! What the auxiliary blob holds, decoded but not yet applied to a storage.
struct SegmentAuxiliary {
  bool sq8 = false;
  bool sq8_trained = false;
  std::optional<ScalarParams> sq8_params;  //!< `dimensions` left 0; the caller sets it
  std::vector<float> norms;
  std::vector<int32_t> sq8_sums;
  //! Version 2 only: (node id, lists of levels 1…L).
  std::vector<std::pair<uint32_t, NodeStorage::UpperLevels>> upper;
};

//! The header bytes up to and including the padding.
ByteBuffer encode_segment_header(const SegmentHeader& header);
//! Reads and checks the header at the start of `file` and skips its padding.
Result<SegmentHeader> parse_header(File& file);
//! A u64 length (at most kMaxAuxiliaryBytes, and no more than the file holds) and its bytes.
Result<ByteBuffer> read_blob(File& file, uint64_t offset);

//! The version-3 auxiliary blob of a storage.
ByteBuffer serialize_segment_auxiliary(const NodeStorage& storage);
//! Decodes a version-3 auxiliary blob (`version2` false) or the content of a version-2 one,
//! which carries the upper lists after the same fields. Errors are plain texts.
Result<SegmentAuxiliary> deserialize_segment_auxiliary(ByteSpan bytes, bool version2 = false);
//! The version-3 upper-neighbour region of a storage (nodes 0 … len − 1).
ByteBuffer serialize_upper_region(const NodeStorage& storage);

//! Writes `segment` to `path` through "{path}.tmp", fsync and rename.
Status write_segment_file(const FrozenSegment& segment, const std::string& path,
                          FileSystem* fs = posix_file_system());
//! Opens and maps a segment file (versions 1 to 3).
Result<FrozenSegment> load_segment_file(const std::string& path,
                                        FileSystem* fs = posix_file_system());

}  // namespace tarndb
