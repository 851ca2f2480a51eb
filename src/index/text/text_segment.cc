/*
 * Gives checked read access to one index segment seen as a single byte span, whether it lives in a
 * heap buffer or a mapped file. Both factories end in open(), which runs validate() before a
 * caller gets the segment, because id() and doc_length() follow offsets and sizes without checking
 * them again. A term is found by binary search over dictionary blocks and a scan inside one block;
 * the iterator decodes the same entries in sequence. Varint data is checked as it is decoded.
 * Deletion states are built from a copy of the previous state plus the deleted documents' term
 * lists.
 */
#include "index/text/text_segment.h"

#include <algorithm>
#include <cstring>

#include "common/crc32.h"

namespace tarndb::text {

Result<std::shared_ptr<const TextSegment>> TextSegment::from_buffer(ByteBuffer bytes,
                                                                    std::string name) {
  // Plain `new` because the constructor is private, which std::make_shared could not call.
  auto seg = std::shared_ptr<TextSegment>(new TextSegment());
  seg->name_ = std::move(name);
  seg->buffer_ = std::move(bytes);
  // Taken after the move, so the span points at the storage the segment owns and not at the
  // argument.
  seg->bytes_ = ByteSpan(seg->buffer_.data(), seg->buffer_.size());
  return open(std::move(seg));
}

Result<std::shared_ptr<const TextSegment>> TextSegment::from_region(
    std::unique_ptr<MappedRegion> region, std::string name) {
  auto seg = std::shared_ptr<TextSegment>(new TextSegment());
  seg->name_ = std::move(name);
  // Must come before the move on the next line, which leaves `region` null.
  seg->bytes_ = region->bytes();
  seg->region_ = std::move(region);
  return open(std::move(seg));
}

Result<std::shared_ptr<const TextSegment>> TextSegment::open(std::shared_ptr<TextSegment> seg) {
  // On failure the half-built segment is freed with `seg`, so callers hold only segments that
  // passed.
  TARN_RETURN_IF_ERROR(seg->validate());
  return std::shared_ptr<const TextSegment>(std::move(seg));
}

Status TextSegment::damaged(const std::string& what) const {
  return Status::InvalidData("text index segment " + name_ + " is damaged: " + what);
}

Status TextSegment::validate() {
  const ByteSpan b = bytes_;
  // Guards the header decoding below and every `b.size() - 4`, which would wrap on a shorter
  // input.
  if (b.size() < kSegmentHeaderBytes + 4) return damaged("the file is truncated");
  if (std::memcmp(b.data(), kSegmentMagic, 8) != 0) return damaged("bad magic");
  // The last four bytes hold the CRC of everything before them, so they are left out of the sum.
  const uint32_t stored_crc = load_u32(b.data() + b.size() - 4);
  if (crc32_ieee(b.first(b.size() - 4)) != stored_crc) return damaged("checksum mismatch");
  Decoder d(b.subspan(8));
  TARN_ASSIGN_OR_RETURN(const uint32_t version, d.fixed32());
  if (version != kSegmentFormatVersion) {
    return damaged("unsupported format version " + std::to_string(version));
  }
  TARN_ASSIGN_OR_RETURN(doc_count_, d.fixed32());
  TARN_ASSIGN_OR_RETURN(term_count_, d.fixed32());
  TARN_ASSIGN_OR_RETURN(dict_block_count_, d.fixed32());
  TARN_ASSIGN_OR_RETURN(total_length_, d.fixed64());
  const uint64_t body_end = b.size() - 4;
  for (auto& s : sections_) {
    TARN_ASSIGN_OR_RETURN(const uint64_t off, d.fixed64());
    TARN_ASSIGN_OR_RETURN(const uint64_t len, d.fixed64());
    // Compared by subtraction because `off + len` could wrap; `off > body_end` is tested first so
    // that `body_end - off` cannot.
    if (off < kSegmentHeaderBytes || off > body_end || len > body_end - off) {
      return damaged("a section lies outside the file");
    }
    s = b.subspan(off, len);
  }
  // Widened to 64 bits so that `8 * (n + 1)` cannot overflow for any stored count. The offset
  // tables have one extra entry, which gives the last document its end.
  const uint64_t n = doc_count_;
  if (sections_[kSecLengths].size() != 4 * n || sections_[kSecIdOffsets].size() != 8 * (n + 1) ||
      sections_[kSecIdOrder].size() != 4 * n || sections_[kSecFwdOffsets].size() != 8 * (n + 1)) {
    return damaged("document tables do not match the document count");
  }
  // Rounds up, so one term more than a full block needs a second block. With no terms both the
  // block count and the index must be empty.
  if (dict_block_count_ != (static_cast<uint64_t>(term_count_) + kDictBlockSize - 1) / kDictBlockSize ||
      sections_[kSecDictIndex].size() != 16ull * dict_block_count_) {
    return damaged("dictionary index does not match the term count");
  }
  // Set only once the section is known to hold 4 bytes per document, since doc_length() in the
  // loop below reads through it without a check.
  lengths_ = sections_[kSecLengths].data();
  uint64_t total = 0;
  for (uint32_t i = 0; i < n; ++i) total += doc_length(i);
  if (total != total_length_) return damaged("document lengths do not add up");
  // Offset tables: start at 0, never descend, end at their data section's length.
  for (auto [table, data] : {std::pair{kSecIdOffsets, kSecIdBytes}, std::pair{kSecFwdOffsets, kSecFwdBytes}}) {
    // Entry i is the start of document i and entry i + 1 its end: 0, 3, 3, 7 gives lengths 3, 0
    // and 4. These checks are what let id() and forward_terms() subtract neighbours without
    // testing them.
    const uint8_t* p = sections_[table].data();
    uint64_t prev = 0;
    for (uint64_t i = 0; i <= n; ++i) {
      const uint64_t v = load_u64(p + 8 * i);
      if ((i == 0 && v != 0) || v < prev) return damaged("bad offset table");
      prev = v;
    }
    if (prev != sections_[data].size()) return damaged("bad offset table");
  }
  std::vector<bool> seen(n);
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t doc = load_u32(sections_[kSecIdOrder].data() + 4 * i);
    // n entries, all below n and none repeated, make a permutation, so every document is listed
    // exactly once.
    if (doc >= n || seen[doc]) return damaged("bad id order");
    seen[doc] = true;
  }
  const uint8_t* idx = sections_[kSecDictIndex].data();
  uint64_t prev_block = 0, prev_post = 0;
  for (uint32_t i = 0; i < dict_block_count_; ++i) {
    const uint64_t block = load_u64(idx + 16 * i);
    const uint64_t post = load_u64(idx + 16 * i + 8);
    // Each 16-byte entry pairs a block's offset with the offset of its first postings. A block
    // must start inside its section, while postings may start at the very end, as find_term() and
    // the iterator check each length later.
    if (block < prev_block || block >= sections_[kSecDictBlocks].size() || post < prev_post ||
        post > sections_[kSecPostings].size() || (i == 0 && (block != 0 || post != 0))) {
      return damaged("bad dictionary index");
    }
    prev_block = block;
    prev_post = post;
  }
  return Status::OK();
}

// Requires `doc < doc_count()`. The view points into the segment's bytes and lives no longer than
// the segment.
std::string_view TextSegment::id(uint32_t doc) const {
  const uint8_t* p = sections_[kSecIdOffsets].data() + 8 * static_cast<size_t>(doc);
  const uint64_t a = load_u64(p), e = load_u64(p + 8);
  return {reinterpret_cast<const char*>(sections_[kSecIdBytes].data()) + a, e - a};
}

// Searches the table of document numbers arranged by id: each probe maps a position to a document
// and compares that document's id, so the result is the document number, not the position.
std::optional<uint32_t> TextSegment::find_id(std::string_view id_value) const {
  const uint8_t* order = sections_[kSecIdOrder].data();
  size_t lo = 0, hi = doc_count_;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    const uint32_t doc = load_u32(order + 4 * mid);
    const std::string_view v = id(doc);
    if (v < id_value) {
      lo = mid + 1;
    } else if (id_value < v) {
      hi = mid;
    } else {
      return doc;
    }
  }
  return std::nullopt;
}

Status TextSegment::forward_terms(uint32_t doc, std::vector<uint32_t>& out) const {
  const uint8_t* p = sections_[kSecFwdOffsets].data() + 8 * static_cast<size_t>(doc);
  const uint64_t a = load_u64(p), e = load_u64(p + 8);
  Decoder d(sections_[kSecFwdBytes].subspan(a, e - a));
  uint64_t ordinal = 0;
  bool first = true;
  while (d.remaining() > 0) {
    auto gap = d.varint32();
    if (!gap.ok()) return damaged("bad term list of a document");
    // The first gap is the ordinal itself and may be 0; later gaps must be positive, which keeps
    // the list strictly ascending. Gaps 4, 3, 1 decode to 4, 7, 8. SegmentDeletes::extend relies
    // on this to count a term once per document.
    if (!first && *gap == 0) return damaged("bad term list of a document");
    ordinal += *gap;
    if (ordinal >= term_count_) return damaged("bad term list of a document");
    out.push_back(static_cast<uint32_t>(ordinal));
    first = false;
  }
  return Status::OK();
}

// Entries are prefix-compressed against the previous term: after "index", a shared length of 5 and
// the suffix "es" give "indexes". Callers must therefore decode a block from its start, passing
// the same `term` along. `pos` moves only on success.
Status TextSegment::read_entry(size_t& pos, std::string& term, uint32_t& df,
                               uint64_t& postings_len) const {
  const ByteSpan blocks = sections_[kSecDictBlocks];
  if (pos > blocks.size()) return damaged("bad dictionary entry");
  Decoder d(blocks.subspan(pos));
  auto shared = d.varint32();
  auto suffix = shared.ok() ? d.varint32() : shared;
  if (!suffix.ok() || *shared > term.size()) return damaged("bad dictionary entry");
  auto bytes = d.bytes(*suffix);
  if (!bytes.ok()) return damaged("bad dictionary entry");
  term.resize(*shared);
  term.append(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto df_r = d.varint32();
  auto len_r = df_r.ok() ? d.varint64() : Result<uint64_t>(df_r.status());
  if (!len_r.ok() || *df_r == 0 || *df_r > doc_count_) return damaged("bad dictionary entry");
  df = *df_r;
  postings_len = *len_r;
  pos += d.position();
  return Status::OK();
}

std::string_view TextSegment::block_first_term(uint32_t block, Status& st) const {
  const uint64_t off = load_u64(sections_[kSecDictIndex].data() + 16 * static_cast<size_t>(block));
  Decoder d(sections_[kSecDictBlocks].subspan(off));
  auto shared = d.varint32();
  auto len = shared.ok() ? d.varint32() : shared;
  // A block's first entry may share nothing, so its term is stored whole and can be returned as a
  // view into the segment. The empty view returned on failure means nothing until the caller has
  // checked `st`.
  if (!len.ok() || *shared != 0) {
    st = damaged("bad dictionary block");
    return {};
  }
  auto bytes = d.bytes(*len);
  if (!bytes.ok()) {
    st = damaged("bad dictionary block");
    return {};
  }
  return {reinterpret_cast<const char*>(bytes->data()), bytes->size()};
}

Result<std::optional<TermInfo>> TextSegment::find_term(std::string_view term) const {
  if (dict_block_count_ == 0) return std::optional<TermInfo>();
  // The last block whose first term is <= term.
  Status st;
  uint32_t lo = 0, hi = dict_block_count_;
  // Keeps the first term of `lo` <= `term`, unless `lo` is still 0, and that of `hi` above it,
  // unless `hi` is the end. With 5 blocks and a term in block 2, the probes are 2 and 3. Block 0
  // is never probed, so a term below all others ends there and the scan rejects it.
  while (hi - lo > 1) {
    const uint32_t mid = (lo + hi) / 2;
    const std::string_view first = block_first_term(mid, st);
    TARN_RETURN_IF_ERROR(st);
    if (first <= term) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  const uint8_t* idx = sections_[kSecDictIndex].data() + 16 * static_cast<size_t>(lo);
  size_t pos = load_u64(idx);
  uint64_t postings = load_u64(idx + 8);
  // Ordinals are not stored: they follow from the block number and the place in the block.
  const uint32_t first_ordinal = lo * kDictBlockSize;
  const uint32_t end_ordinal = std::min(term_count_, first_ordinal + kDictBlockSize);
  std::string current;
  for (uint32_t ord = first_ordinal; ord < end_ordinal; ++ord) {
    uint32_t df;
    uint64_t len;
    TARN_RETURN_IF_ERROR(read_entry(pos, current, df, len));
    const ByteSpan post = sections_[kSecPostings];
    if (postings > post.size() || len > post.size() - postings) {
      return damaged("postings lie outside their section");
    }
    if (current == term) {
      return std::optional<TermInfo>(TermInfo{ord, df, post.subspan(postings, len)});
    }
    // Terms ascend, so nothing later in the block can match.
    if (std::string_view(current) > term) break;
    // Entries store only lengths; offsets are summed from the block's base. From base 100, lengths
    // 20 and 5 put the third term's postings at 125.
    postings += len;
  }
  return std::optional<TermInfo>();
}

bool TextSegment::TermIterator::next() {
  if (ordinal_ >= seg_.term_count_ || !status_.ok()) return false;
  // At a block boundary both positions are reloaded from the index. Clearing the term makes
  // read_entry() refuse a first entry that claims a shared prefix.
  if (ordinal_ % kDictBlockSize == 0) {
    const uint8_t* idx = seg_.sections_[kSecDictIndex].data() + 16 * static_cast<size_t>(ordinal_ / kDictBlockSize);
    dict_pos_ = load_u64(idx);
    postings_pos_ = load_u64(idx + 8);
    term_.clear();
  }
  uint32_t df;
  uint64_t len;
  // An error stays in `status_`, so further calls keep returning false.
  status_ = seg_.read_entry(dict_pos_, term_, df, len);
  if (!status_.ok()) return false;
  const ByteSpan post = seg_.sections_[kSecPostings];
  if (postings_pos_ > post.size() || len > post.size() - postings_pos_) {
    status_ = seg_.damaged("postings lie outside their section");
    return false;
  }
  info_ = TermInfo{ordinal_, df, post.subspan(postings_pos_, len)};
  postings_pos_ += len;
  ++ordinal_;
  return true;
}

Result<std::shared_ptr<const SegmentDeletes>> SegmentDeletes::extend(
    const TextSegment& seg, const SegmentDeletes* previous, const std::vector<uint32_t>& docs) {
  auto out = std::make_shared<SegmentDeletes>();
  if (previous != nullptr) {
    // Copied, not changed in place, so readers of the previous state are unaffected. `previous`
    // must belong to `seg`, as its bit numbers and ordinals are reused.
    out->bitmap_ = previous->bitmap_;
    out->bits_ = previous->bits_;
    out->df_ = previous->df_;
    out->deleted_length_ = previous->deleted_length_;
  } else {
    // One bit per document, rounded up to whole words: 65 documents take 2.
    out->bits_.assign((static_cast<size_t>(seg.doc_count()) + 63) / 64, 0);
  }
  std::vector<uint32_t> terms;
  for (uint32_t doc : docs) {
    // Must precede contains(), which indexes the bit array unchecked.
    if (doc >= seg.doc_count()) return seg.damaged("a deleted document is out of range");
    // A document that is repeated or already deleted is skipped, or its length and terms would be
    // counted twice.
    if (out->contains(doc)) continue;
    out->bitmap_.add(doc);
    // Document 70 is bit 6 of word 1. The bit array serves contains() and the bitmap serves
    // count(), so both must be updated together.
    out->bits_[doc >> 6] |= 1ull << (doc & 63);
    out->deleted_length_ += seg.doc_length(doc);
    terms.clear();
    TARN_RETURN_IF_ERROR(seg.forward_terms(doc, terms));
    for (uint32_t t : terms) ++out->df_[t];
  }
  return std::shared_ptr<const SegmentDeletes>(std::move(out));
}

}  // namespace tarndb::text
