// SegmentBuilder: the in-memory inverted index of documents not yet frozen into a segment.
//
// Each term's postings are appended as varints (doc gap, tf, position gaps) to a byte buffer
// of its own, so adding a document costs its tokens' hash lookups and appends. Documents can be
// killed (superseded by a later version, or deleted) before the builder is frozen; `build()`
// then leaves them out and numbers the remaining documents in insertion order.
//
// Thread safety: one thread owns a builder (the index's exclusive writer).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/coding.h"
#include "index/text/analyzer.h"

namespace tarndb::text {

class SegmentBuilder {
 public:
  SegmentBuilder();

  //! Analyses and adds a document; returns its number in this builder.
  uint32_t add(std::string_view id, std::string_view text);
  //! Leaves the document out of the segment that `build` makes.
  void kill(uint32_t doc);

  uint32_t doc_count() const { return static_cast<uint32_t>(lengths_.size()); }
  uint32_t live_count() const { return doc_count() - killed_count_; }
  bool is_live(uint32_t doc) const { return !killed_[doc]; }
  std::string_view id(uint32_t doc) const {
    return std::string_view(ids_).substr(id_offsets_[doc], id_offsets_[doc + 1] - id_offsets_[doc]);
  }
  //! Approximate heap bytes held.
  size_t memory_bytes() const { return memory_; }

  //! The segment file of the live documents (numbered in insertion order); resets the builder.
  //! Null bytes when no document is live.
  ByteBuffer build();
  void clear();

 private:
  struct TermPostings {
    ByteBuffer data;
    uint32_t next_doc = 0;  // last doc with a posting + 1
    uint32_t df = 0;
  };
  uint32_t term_id(std::string_view term);
  std::string_view term(uint32_t t) const {
    return std::string_view(term_bytes_).substr(term_offsets_[t], term_offsets_[t + 1] - term_offsets_[t]);
  }
  void grow_table();

  // Terms: bytes, hash table of term ids (UINT32_MAX = empty), postings.
  std::string term_bytes_;
  std::vector<uint32_t> term_offsets_{0};
  std::vector<uint32_t> term_hashes_;
  std::vector<uint32_t> table_;
  std::vector<TermPostings> postings_;

  // Documents.
  std::string ids_;
  std::vector<size_t> id_offsets_{0};
  std::vector<uint32_t> lengths_;
  std::vector<uint32_t> fwd_terms_;
  std::vector<size_t> fwd_offsets_{0};
  std::vector<bool> killed_;
  uint32_t killed_count_ = 0;

  size_t memory_ = 0;
  AnalyzedText analyzed_;
  std::vector<uint64_t> pairs_;
};

}  // namespace tarndb::text
