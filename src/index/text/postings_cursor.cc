/*
 * Walks a term's postings by holding one decoded block in docs_ and tfs_ and an index into it.
 * init splits the bytes into skip table, document data and position data; it expects a new cursor,
 * since it does not reset earlier damage or position state. next and advance then decode further
 * blocks on demand, while block_of needs no decoding. positions follows the current document
 * through a separate byte stream. Bad data leads to fail, after which next and advance do nothing.
 */
#include "index/text/postings_cursor.h"

#include <algorithm>

namespace tarndb::text {

void PostingsCursor::fail() {
  damaged_ = true;
  doc_ = kEnd;
}

void PostingsCursor::init(const TextSegment* seg, const TermInfo& info,
                          const SegmentDeletes* deletes) {
  seg_ = seg;
  deletes_ = deletes;
  df_ = info.df;
  blocks_ = (df_ + kPostingsBlockSize - 1) / kPostingsBlockSize;
  const ByteSpan p = info.postings;
  if (blocks_ == 0) return fail();
  if (blocks_ > 1) {
    const size_t skip_bytes = kSkipEntryBytes * static_cast<size_t>(blocks_);
    if (p.size() < skip_bytes) return fail();
    skip_ = p.data();
    // In a skip entry, bytes 0 to 3 hold the block's last doc and bytes 4 to 7 the end offset of
    // its data, so the last entry gives the length of all document data.
    const uint32_t data_len = load_u32(skip_ + kSkipEntryBytes * (blocks_ - 1) + 4);
    if (data_len > p.size() - skip_bytes) return fail();
    data_ = p.subspan(skip_bytes, data_len);
    pos_ = p.subspan(skip_bytes + data_len);
  } else {
    Decoder d(p);
    auto len = d.varint64();
    if (!len.ok() || *len > d.remaining()) return fail();
    data_ = p.subspan(d.position(), *len);
    pos_ = p.subspan(d.position() + *len);
  }
  if (!decode(0)) return;
  // A single block has no skip entry, so its bounds come from the decoded values; decode has
  // already checked that each doc is inside the segment.
  if (!skip_) {
    single_last_ = docs_[count_ - 1];
    single_min_len_ = UINT32_MAX;
    for (uint32_t i = 0; i < count_; ++i) {
      single_max_tf_ = std::max(single_max_tf_, tfs_[i]);
      single_min_len_ = std::min(single_min_len_, seg_->doc_length(docs_[i]));
    }
  }
  idx_ = 0;
  doc_ = docs_[0];
  skip_deleted();
}

bool PostingsCursor::decode(uint32_t b) {
  const size_t start = b == 0 ? 0 : load_u32(skip_ + kSkipEntryBytes * (b - 1) + 4);
  const size_t end = skip_ ? load_u32(skip_ + kSkipEntryBytes * b + 4) : data_.size();
  if (start > end || end > data_.size()) {
    fail();
    return false;
  }
  const uint8_t* p = data_.data() + start;
  const size_t avail = end - start;
  const uint32_t n = block_size(b);
  // Gaps are stored less one. Starting from UINT64_MAX makes the first sum wrap to the gap itself:
  // stored 3, 0, 4 gives docs 3, 4, 9.
  uint64_t prev = b == 0 ? UINT64_MAX : load_u32(skip_ + kSkipEntryBytes * (b - 1));
  // A full block is bit-packed as a width byte, the gaps, a second width byte and the frequencies;
  // a shorter last block holds varint pairs.
  if (n == kPostingsBlockSize) {
    if (avail < 1) return fail(), false;
    const uint32_t wd = p[0];
    const size_t nd = packed_bytes(n, wd);
    if (wd > 32 || avail < 1 + nd + 1) return fail(), false;
    unpack_bits(p + 1, n, wd, docs_);
    const uint32_t wt = p[1 + nd];
    const size_t nt = packed_bytes(n, wt);
    if (wt > 32 || avail < 2 + nd + nt) return fail(), false;
    unpack_bits(p + 2 + nd, n, wt, tfs_);
    for (uint32_t i = 0; i < n; ++i) {
      prev = prev + 1 + docs_[i];
      if (prev >= seg_->doc_count()) return fail(), false;
      docs_[i] = static_cast<uint32_t>(prev);
      // Frequencies are also stored less one, so this value would wrap to 0.
      if (tfs_[i] == UINT32_MAX) return fail(), false;
      tfs_[i] += 1;
    }
  } else {
    Decoder d(ByteSpan(p, avail));
    for (uint32_t i = 0; i < n; ++i) {
      auto gap = d.varint32();
      auto tf = gap.ok() ? d.varint32() : gap;
      if (!tf.ok() || *tf == UINT32_MAX) return fail(), false;
      prev = prev + 1 + *gap;
      if (prev >= seg_->doc_count()) return fail(), false;
      docs_[i] = static_cast<uint32_t>(prev);
      tfs_[i] = *tf + 1;
    }
  }
  // block_of and advance rely on the skip table, so the decoded docs must agree with it.
  if (skip_ && docs_[n - 1] != load_u32(skip_ + kSkipEntryBytes * b)) return fail(), false;
  block_ = b;
  count_ = n;
  return true;
}

void PostingsCursor::skip_deleted() {
  if (deletes_ == nullptr) return;
  while (doc_ != kEnd && deletes_->contains(doc_)) next();
}

void PostingsCursor::next() {
  if (doc_ == kEnd) return;
  for (;;) {
    if (++idx_ < count_) {
      doc_ = docs_[idx_];
    } else if (block_ + 1 < blocks_) {
      if (!decode(block_ + 1)) return;
      idx_ = 0;
      doc_ = docs_[0];
    } else {
      doc_ = kEnd;
      return;
    }
    if (deletes_ == nullptr || !deletes_->contains(doc_)) return;
  }
}

uint32_t PostingsCursor::block_of(uint32_t target) {
  // With one block, 1 equals block_count() and means that no block reaches the target.
  if (!skip_) return target <= single_last_ ? 0 : 1;
  // Galloping then binary search from the current block.
  uint32_t lo = block_;
  if (load_u32(skip_ + kSkipEntryBytes * lo) >= target) return lo;
  uint32_t step = 1;
  uint32_t hi = lo + 1;
  // From block 0 this probes 1, 3, 7, 15, so a near target costs few reads.
  while (hi < blocks_ && load_u32(skip_ + kSkipEntryBytes * hi) < target) {
    lo = hi;
    step *= 2;
    hi = lo + step;
  }
  if (hi > blocks_) hi = blocks_;
  // Invariant: last_doc(lo) < target; the answer is in (lo, hi].
  while (hi - lo > 1) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (load_u32(skip_ + kSkipEntryBytes * mid) < target) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return hi;
}

void PostingsCursor::advance(uint32_t target) {
  if (doc_ == kEnd || doc_ >= target) return;
  if (docs_[count_ - 1] < target) {
    const uint32_t b = block_of(target);
    if (b >= blocks_) {
      doc_ = kEnd;
      return;
    }
    if (!decode(b)) return;
    idx_ = 0;
  }
  // The target is within the decoded block.
  const uint32_t* it = std::lower_bound(docs_ + idx_, docs_ + count_, target);
  idx_ = static_cast<uint32_t>(it - docs_);
  if (idx_ >= count_) {  // cannot happen for consistent data; treat as damage
    fail();
    return;
  }
  doc_ = docs_[idx_];
  skip_deleted();
}

bool PostingsCursor::positions(std::vector<uint32_t>& out) {
  out.clear();
  if (doc_ == kEnd) return false;
  // Positions have no offset per document, so reaching one means passing all before it in the
  // block. The saved offset continues a forward walk; asking again for the same document restarts
  // at the block.
  if (pos_block_ != block_ || pos_idx_ > idx_) {
    pos_block_ = block_;
    pos_idx_ = 0;
    pos_off_ = skip_ ? load_u32(skip_ + kSkipEntryBytes * block_ + 8) : 0;
  }
  const uint8_t* p = pos_.data();
  const size_t n = pos_.size();
  auto skip_varints = [&](uint32_t count) {
    while (count > 0) {
      if (pos_off_ >= n) return false;
      if ((p[pos_off_++] & 0x80) == 0) --count;
    }
    return true;
  };
  while (pos_idx_ < idx_) {
    if (!skip_varints(tfs_[pos_idx_])) return fail(), false;
    ++pos_idx_;
  }
  if (pos_off_ > n) return fail(), false;
  Decoder d(pos_.subspan(pos_off_));
  uint64_t pos = 0;
  // The first value is the position itself and the rest are distances: 2, 3, 1 gives 2, 5, 6.
  for (uint32_t k = 0; k < tfs_[idx_]; ++k) {
    auto gap = d.varint32();
    if (!gap.ok()) return fail(), false;
    pos += *gap;
    if (pos > UINT32_MAX) return fail(), false;
    out.push_back(static_cast<uint32_t>(pos));
  }
  pos_off_ += d.position();
  ++pos_idx_;
  return true;
}

}  // namespace tarndb::text
