#include "index/text/postings_cursor.h"

#include <algorithm>
#include <cstring>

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
    Decoder d(p.subspan(skip_bytes));
    if (!read_points(d, df_, &term_points_).ok()) return fail();
    const size_t data_start = skip_bytes + d.position();
    const uint32_t data_len = load_u32(skip_ + kSkipEntryBytes * (blocks_ - 1) + 4);
    if (data_len > p.size() - data_start) return fail();
    data_ = p.subspan(data_start, data_len);
    pos_ = p.subspan(data_start + data_len);
  } else {
    Decoder d(p);
    auto len = d.varint64();
    if (!len.ok() || *len > d.remaining()) return fail();
    data_ = p.subspan(d.position(), *len);
    pos_ = p.subspan(d.position() + *len);
  }
  if (!decode(0)) return;
  if (!skip_) {
    single_last_ = docs_[count_ - 1];
    if (!tfs_ready_) decode_tfs();
    for (uint32_t i = 0; i < count_; ++i) term_points_.push_back({tfs_[i], seg_->doc_length(docs_[i])});
    pareto_frontier(term_points_);
  }
  idx_ = 0;
  doc_ = docs_[0];
  skip_deleted();
}

bool PostingsCursor::block_range(uint32_t b, size_t& start, size_t& end) {
  start = b == 0 ? 0 : load_u32(skip_ + kSkipEntryBytes * (b - 1) + 4);
  end = skip_ ? load_u32(skip_ + kSkipEntryBytes * b + 4) : data_.size();
  if (start > end || end > data_.size()) return false;
  if (skip_) {
    Decoder d(data_.subspan(start, end - start));
    if (!read_points(d, kPostingsBlockSize, nullptr).ok()) return false;
    start += d.position();
  }
  return true;
}

void PostingsCursor::block_points(uint32_t b, std::vector<BoundPoint>& out) {
  if (!skip_) {
    out = term_points_;
    return;
  }
  const size_t start = b == 0 ? 0 : load_u32(skip_ + kSkipEntryBytes * (b - 1) + 4);
  const size_t end = load_u32(skip_ + kSkipEntryBytes * b + 4);
  Decoder d(start <= end && end <= data_.size() ? data_.subspan(start, end - start) : ByteSpan());
  if (!read_points(d, kPostingsBlockSize, &out).ok()) {
    // Damaged: bound nothing away, and let decoding report it.
    out.assign(1, BoundPoint{UINT32_MAX, 0});
  }
}

bool PostingsCursor::decode(uint32_t b) {
  size_t start, end;
  if (!block_range(b, start, end)) {
    fail();
    return false;
  }
  const uint8_t* p = data_.data() + start;
  const size_t avail = end - start;
  const uint32_t n = block_size(b);
  uint64_t prev = b == 0 ? UINT64_MAX : load_u32(skip_ + kSkipEntryBytes * (b - 1));
  if (n == kPostingsBlockSize) {
    if (avail < 1) return fail(), false;
    const uint32_t wd = p[0];
    if (wd > 32) return fail(), false;
    const size_t nd = packed_bytes(n, wd);
    if (avail < 1 + nd + 1) return fail(), false;
    const uint32_t wt = p[1 + nd];
    if (wt > 32 || avail < 2 + nd + packed_bytes(n, wt)) return fail(), false;
    unpack_block(p + 1, wd, docs_);
    // Gaps of at most 32 bits each: the sum cannot overflow 64 bits, and the docs ascend, so
    // checking the last one bounds them all.
    uint64_t cur = prev;
    for (uint32_t i = 0; i < n; ++i) {
      cur += 1 + static_cast<uint64_t>(docs_[i]);
      docs_[i] = static_cast<uint32_t>(cur);
    }
    if (cur >= seg_->doc_count()) return fail(), false;
    packed_tfs_ = p + 2 + nd;
    tf_width_ = wt;
    tfs_ready_ = false;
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
    tfs_ready_ = true;
  }
  if (skip_ && docs_[n - 1] != load_u32(skip_ + kSkipEntryBytes * b)) return fail(), false;
  block_ = b;
  count_ = n;
  return true;
}

void PostingsCursor::decode_tfs() {
  unpack_block(packed_tfs_, tf_width_, tfs_);
  for (uint32_t i = 0; i < kPostingsBlockSize; ++i) {
    // A stored value of 2^32 - 1 would wrap; it cannot come from the writer.
    tfs_[i] = tfs_[i] == UINT32_MAX ? UINT32_MAX : tfs_[i] + 1;
  }
  tfs_ready_ = true;
}

void PostingsCursor::skip_deleted() {
  if (deletes_ == nullptr) return;
  while (doc_ != kEnd && deletes_->contains(doc_)) next();
}

void PostingsCursor::next_slow() {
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
  if (!skip_) return target <= single_last_ ? 0 : 1;
  // Galloping then binary search from the current block.
  uint32_t lo = block_;
  if (load_u32(skip_ + kSkipEntryBytes * lo) >= target) return lo;
  uint32_t step = 1;
  uint32_t hi = lo + 1;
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

void PostingsCursor::advance_slow(uint32_t target) {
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
  if (!tfs_ready_) decode_tfs();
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
