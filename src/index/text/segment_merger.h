// Merging segments: the live documents of several segments rewritten as one segment.
//
// The merged segment numbers the live documents input by input, in doc order, so postings stay
// sorted by concatenation. Terms left without a live document are dropped. `doc_maps` gives,
// per input, each old doc's new number (UINT32_MAX for documents that were deleted in the
// inputs' deletion snapshots), so deletions made while the merge ran can be carried over.
//
// Thread safety: reads immutable segments; runs on the index's merge thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "common/coding.h"
#include "common/status.h"
#include "index/text/text_segment.h"

namespace tarndb::text {

struct MergeInput {
  const TextSegment* segment;
  const SegmentDeletes* deletes;  // may be null
};

struct MergeResult {
  ByteBuffer bytes;  // empty when no input document is live
  std::vector<std::vector<uint32_t>> doc_maps;
  uint32_t doc_count = 0;
};

//! Merges the inputs. Returns an error when an input is damaged, or "merge cancelled" when
//! `stop` becomes true.
Result<MergeResult> merge_segments(const std::vector<MergeInput>& inputs,
                                   const std::atomic<bool>& stop);

}  // namespace tarndb::text
