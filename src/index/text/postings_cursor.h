// PostingsCursor: iterates one term's postings in one segment, in doc order, skipping deleted
// documents, with block-level skipping and per-block score bounds for block-max WAND.
//
// Damaged postings (a length that overruns its term, a doc past the segment, a bit width over
// 32) end the iteration and set `damaged()`; the search then reports the segment as damaged.
//
// Thread safety: a cursor belongs to one search on one thread.
#pragma once

#include <cstdint>
#include <vector>

#include "common/status.h"
#include "index/text/text_format.h"
#include "index/text/text_segment.h"

namespace tarndb::text {

class PostingsCursor {
 public:
  static constexpr uint32_t kEnd = UINT32_MAX;

  //! Positions the cursor on the term's first live document (or kEnd).
  void init(const TextSegment* seg, const TermInfo& info, const SegmentDeletes* deletes);

  uint32_t doc() const { return doc_; }
  uint32_t tf() const { return tfs_[idx_]; }
  uint32_t df() const { return df_; }
  bool damaged() const { return damaged_; }

  //! Moves to the next live document.
  void next();
  //! Moves to the first live document >= target (never backwards).
  void advance(uint32_t target);
  //! The positions of the current document's occurrences, ascending, into `out` (cleared first).
  //! False when they are damaged.
  bool positions(std::vector<uint32_t>& out);

  // Block bounds. Blocks are numbered from 0; `block_of(target)` is the first block at or after
  // the current one whose last doc is >= target (block_count() when there is none).
  uint32_t block_count() const { return blocks_; }
  uint32_t block_of(uint32_t target);
  uint32_t block_last_doc(uint32_t b) const { return skip_ ? load_u32(skip_ + kSkipEntryBytes * b) : single_last_; }
  uint32_t block_max_tf(uint32_t b) const { return skip_ ? load_u32(skip_ + kSkipEntryBytes * b + 12) : single_max_tf_; }
  uint32_t block_min_len(uint32_t b) const { return skip_ ? load_u32(skip_ + kSkipEntryBytes * b + 16) : single_min_len_; }

 private:
  bool decode(uint32_t b);
  void fail();
  void skip_deleted();
  uint32_t block_size(uint32_t b) const {
    return b + 1 < blocks_ ? kPostingsBlockSize : df_ - kPostingsBlockSize * (blocks_ - 1);
  }

  const TextSegment* seg_ = nullptr;
  const SegmentDeletes* deletes_ = nullptr;
  uint32_t df_ = 0;
  uint32_t blocks_ = 0;
  const uint8_t* skip_ = nullptr;  // null when the term has a single block
  ByteSpan data_;
  ByteSpan pos_;
  uint32_t single_last_ = 0, single_max_tf_ = 0, single_min_len_ = 0;

  uint32_t block_ = 0;  // decoded block
  uint32_t count_ = 0;  // docs in it
  uint32_t idx_ = 0;    // current doc within it
  uint32_t doc_ = kEnd;
  bool damaged_ = false;
  uint32_t docs_[kPostingsBlockSize];
  uint32_t tfs_[kPostingsBlockSize] = {0};

  // Where the positions of doc `pos_idx_` of block `pos_block_` start.
  uint32_t pos_block_ = UINT32_MAX;
  uint32_t pos_idx_ = 0;
  size_t pos_off_ = 0;
};

}  // namespace tarndb::text
