// The files of an on-disk text index besides segments: the metadata file that names the
// committed segment list, and per-segment deletion bitmaps.
//
// Directory contents:
//   TEXT_META              the committed state (published by rename; see below)
//   seg_<id>.tseg          a segment (segment_writer.h)
//   seg_<id>_<gen>.tdel    the deleted documents of segment <id> as of generation <gen>
//   *.tmp                  a file being written; never read
//
// TEXT_META: magic "TARNTMET", u32 version, u64 generation, u64 next segment id, u32 segment
// count, then per segment: u64 id, u32 doc count, u64 deletion generation (0: none), u32
// deleted count; then u32 CRC-32 of every byte before it.
// Deletion file: magic "TARNTDEL", u32 version, u64 segment id, u32 doc count, u64 bitmap
// length, the bitmap in the portable Roaring format, u32 CRC-32 of every byte before it.
//
// Thread safety: pure functions; the file helpers touch only the paths they are given.
#pragma once

#include <roaring/roaring.hh>

#include <cstdint>
#include <string>
#include <vector>

#include "common/coding.h"
#include "common/status.h"
#include "io/file_system.h"

namespace tarndb::text {

inline constexpr const char* kTextMetaFile = "TEXT_META";

struct ManifestSegment {
  uint64_t id = 0;
  uint32_t doc_count = 0;
  uint64_t del_gen = 0;
  uint32_t del_count = 0;
};

struct TextManifest {
  uint64_t generation = 0;
  uint64_t next_segment_id = 1;
  std::vector<ManifestSegment> segments;
};

std::string text_segment_file_name(uint64_t id);
std::string text_deletes_file_name(uint64_t id, uint64_t gen);

ByteBuffer encode_text_manifest(const TextManifest& m);
Result<TextManifest> decode_text_manifest(ByteSpan bytes);

ByteBuffer encode_deletes(uint64_t segment_id, uint32_t doc_count, const Roaring& deleted);
//! The bitmap, checked to belong to `segment_id`, to hold only docs below `doc_count` and to
//! count `expected_count` docs.
Result<Roaring> decode_deletes(ByteSpan bytes, uint64_t segment_id, uint32_t doc_count,
                               uint32_t expected_count);

//! Writes `bytes` to `path` (created or truncated) and syncs the file.
Status write_synced_file(FileSystem* fs, const std::string& path, ByteSpan bytes);
//! Replaces `dir/name` atomically: writes a temporary file, syncs it, renames it over the name
//! and syncs the directory. `renamed` tells whether the rename happened (when only the directory
//! sync failed, the new file may or may not be the durable one).
Status replace_file_atomically(FileSystem* fs, const std::string& dir, const std::string& name,
                               ByteSpan bytes, bool* renamed = nullptr);
//! The whole file.
Result<ByteBuffer> read_whole_file(FileSystem* fs, const std::string& path);

}  // namespace tarndb::text
