// TextSegment: read access to one immutable segment of the text index (layout in
// segment_writer.h), over a read-only map of its file or over bytes in memory.
//
// Opening checks the magic, the version, the CRC-32 of the whole file and the structure that
// later lookups rely on (section bounds, offset tables, id order), so a damaged file is refused
// before use. Postings are decoded lazily by PostingsCursor, which still checks every length
// against the bytes of its term, so even bytes that pass the CRC by accident cannot make it read
// out of bounds.
//
// SegmentDeletes: the deleted documents of one segment as of one commit, with what scoring
// needs to leave them out of the statistics: per term ordinal, how many deleted documents
// contain it (read from the deleted documents' term lists), and their total length.
//
// Thread safety: both are immutable after construction and may be read from any thread.
#pragma once

#include <roaring/roaring.hh>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/coding.h"
#include "common/status.h"
#include "index/text/text_format.h"
#include "io/mapped_region.h"

namespace tarndb::text {

//! Where a term's postings are, and how many documents of the segment contain it.
struct TermInfo {
  uint32_t ordinal = 0;
  uint32_t df = 0;
  ByteSpan postings;
};

class TextSegment {
 public:
  static Result<std::shared_ptr<const TextSegment>> from_buffer(ByteBuffer bytes, std::string name);
  static Result<std::shared_ptr<const TextSegment>> from_region(
      std::unique_ptr<MappedRegion> region, std::string name);

  const std::string& name() const { return name_; }
  uint32_t doc_count() const { return doc_count_; }
  uint32_t term_count() const { return term_count_; }
  uint64_t total_length() const { return total_length_; }
  ByteSpan bytes() const { return bytes_; }
  //! Bytes of the segment held in memory (heap buffer or mapped file).
  size_t size_bytes() const { return bytes_.size(); }

  uint32_t doc_length(uint32_t doc) const { return load_u32(lengths_ + 4 * static_cast<size_t>(doc)); }
  std::string_view id(uint32_t doc) const;
  //! The document holding `id`, if any.
  std::optional<uint32_t> find_id(std::string_view id) const;
  //! Appends the document's term ordinals (ascending) to `out`.
  Status forward_terms(uint32_t doc, std::vector<uint32_t>& out) const;

  //! The term's postings, or nullopt when the segment lacks it.
  Result<std::optional<TermInfo>> find_term(std::string_view term) const;

  //! Walks the dictionary in term order.
  class TermIterator {
   public:
    explicit TermIterator(const TextSegment& seg) : seg_(seg) {}
    //! Moves to the next term; false at the end or on damage (then `status()` says which).
    bool next();
    std::string_view term() const { return term_; }
    const TermInfo& info() const { return info_; }
    const Status& status() const { return status_; }

   private:
    const TextSegment& seg_;
    uint32_t ordinal_ = 0;
    size_t dict_pos_ = 0;
    uint64_t postings_pos_ = 0;
    std::string term_;
    TermInfo info_;
    Status status_;
  };

  Status damaged(const std::string& what) const;

 private:
  TextSegment() = default;
  static Result<std::shared_ptr<const TextSegment>> open(std::shared_ptr<TextSegment> seg);
  Status validate();
  // Decodes one dictionary entry at `pos` of the blocks section; `term` holds the previous term.
  Status read_entry(size_t& pos, std::string& term, uint32_t& df, uint64_t& postings_len) const;
  std::string_view block_first_term(uint32_t block, Status& st) const;

  std::string name_;
  ByteBuffer buffer_;
  std::unique_ptr<MappedRegion> region_;
  ByteSpan bytes_;
  uint32_t doc_count_ = 0;
  uint32_t term_count_ = 0;
  uint32_t dict_block_count_ = 0;
  uint64_t total_length_ = 0;
  ByteSpan sections_[kSectionCount];
  const uint8_t* lengths_ = nullptr;
};

class SegmentDeletes {
 public:
  //! `previous` (may be null) plus the documents `docs` (which must not be in it yet).
  static Result<std::shared_ptr<const SegmentDeletes>> extend(
      const TextSegment& seg, const SegmentDeletes* previous, const std::vector<uint32_t>& docs);

  bool contains(uint32_t doc) const { return (bits_[doc >> 6] >> (doc & 63)) & 1; }
  const Roaring& bitmap() const { return bitmap_; }
  uint32_t count() const { return static_cast<uint32_t>(bitmap_.cardinality()); }
  uint64_t deleted_length() const { return deleted_length_; }
  //! Deleted documents that contain the term of this ordinal.
  uint32_t deleted_df(uint32_t ordinal) const {
    auto it = df_.find(ordinal);
    return it == df_.end() ? 0 : it->second;
  }
  size_t memory_bytes() const {
    return bits_.size() * 8 + df_.size() * 32 + bitmap_.getSizeInBytes();
  }

 private:
  Roaring bitmap_;
  std::vector<uint64_t> bits_;
  std::unordered_map<uint32_t, uint32_t> df_;
  uint64_t deleted_length_ = 0;
};

}  // namespace tarndb::text
