// The slim records snapshot (base path + ".records"): the id map, tombstones, metadata and the
// slots of the vector file written since the last container rewrite, as a vectors-only
// checkpoint leaves them. Together with the ".vecs" file it supersedes the container's record
// state until the next rewrite; `wal_truncation_epoch` tells recovery which log entries it
// already contains.
//
// Layout (little-endian): "TREC", u32 version 3, u32 id count, per id (u32 length, UTF-8 bytes,
// u32 slot), u32 length + portable Roaring bitmap of deleted slots, u32 metadata count, per entry
// (u32 slot, u32 length, compact JSON text), u32 length + portable Roaring bitmap of the dirty
// slots, u64 log epoch, and last a u32 CRC-32 (IEEE) of every byte before it. Version 2, written
// by earlier builds, is the same without the CRC; it is still read (without a check to make).
//
// The reader trusts nothing: the CRC is checked before anything else is decoded, every count and
// length is checked against the bytes that remain before anything is allocated, bitmaps go
// through the validating reader, and any damage is an invalid-data error.
//
// Thread safety: pure functions over caller-owned values.
#pragma once

#include <roaring/roaring.hh>

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "common/coding.h"
#include "common/status.h"
#include "io/file_system.h"

namespace tarndb {

//! The version written: the layout above, ending with its CRC.
inline constexpr uint32_t kRecordsSnapshotVersion = 3;
//! The version earlier builds wrote: no CRC.
inline constexpr uint32_t kRecordsSnapshotVersionWithoutCrc = 2;
inline constexpr char kRecordsSnapshotMagic[4] = {'T', 'R', 'E', 'C'};

struct SlimRecordsSnapshot {
  Roaring deleted;
  //! Slots whose vector a vectors-only checkpoint wrote since the last container rewrite.
  Roaring dirty_since_flush;
  std::unordered_map<std::string, uint32_t> id_to_slot;
  //! Compact JSON text per slot (deleted slots included); parsed by the consumer.
  std::map<uint32_t, std::string> metadata;
  //! The log's truncation epoch when the snapshot was written.
  uint64_t wal_truncation_epoch = 0;
};

//! The snapshot's bytes.
ByteBuffer encode_records_snapshot(const SlimRecordsSnapshot& snapshot);

//! Reads and validates a snapshot; trailing bytes are an error.
Result<SlimRecordsSnapshot> decode_records_snapshot(ByteSpan bytes);

//! Writes the snapshot to `path` + ".tmp" through a 1 MiB buffer, forces it to disk and renames
//! it over `path`; then forces the directory (a failure of that last step is ignored).
Status write_records_snapshot(FileSystem* fs, const std::string& path,
                              const SlimRecordsSnapshot& snapshot);

//! Reads the snapshot file at `path`.
Result<SlimRecordsSnapshot> read_records_snapshot(FileSystem* fs, const std::string& path);

}  // namespace tarndb
