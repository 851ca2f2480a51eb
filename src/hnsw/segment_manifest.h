// The segment manifest "manifest.json": a JSON description of a segment manager (its
// configuration, merge policy, counters and the ordered list of frozen segment ids), written
// with two-space indentation and keys in byte order.
//
// Reading is lenient by design: a missing or unusable value takes its default, and text that
// is JSON but not an object reads as if every key were missing. Integers other than
// "size_ratio_threshold" count only as non-negative integers.
//
// Thread safety: pure functions over values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hnsw/segment.h"
#include "hnsw/segment_manager.h"

namespace tarndb {

inline constexpr const char* kSegmentManifestFileName = "manifest.json";
inline constexpr const char* kSegmentManifestTempFileName = "manifest.json.tmp";

struct SegmentManifest {
  SegmentConfig config;
  MergePolicy merge_policy;
  uint64_t generation = 0;
  uint64_t next_segment_id = 0;
  std::vector<uint64_t> segment_ids;  //!< frozen-list order
};

//! The manifest text (two-space indentation, keys in byte order).
std::string segment_manifest_json(const SegmentManifest& manifest);
//! Reads a parsed manifest, each key with its default when missing or unusable.
SegmentManifest parse_segment_manifest(const nlohmann::json& manifest);
//! The "merge_policy" object of a manifest; every field defaults when the key is missing or
//! not an object. The merge config is always the default.
MergePolicy parse_merge_policy(const nlohmann::json& manifest);

}  // namespace tarndb
