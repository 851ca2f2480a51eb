// TextSegmentWriter: encodes one immutable segment of the text index into bytes.
//
// File layout (all integers little-endian):
//   header    magic "TARNTSEG", u32 version, u32 doc count, u32 term count, u32 dictionary
//             block count, u64 total length (tokens over all docs), then (u64 offset, u64 length)
//             for each section of SegmentSection, in order
//   sections  as listed in text_format.h
//   footer    u32 CRC-32 of every byte before it
// Postings of one term: when the term has more than one block, a skip table (one 20-byte entry
// per block) and then the blocks; with one block, a varint with the length of its doc data and
// then the block. A full block (128 docs) holds a u8 bit width and the bit-packed doc gaps
// (doc − previous doc − 1), then a u8 bit width and the packed (tf − 1); a shorter last block
// holds varint pairs (gap, tf − 1). The positions of all the term's docs follow the blocks: per
// doc, its tf positions as varint gaps from the previous position (the first from 0).
//
// Usage: add every document (in doc order) first, then every term (in ascending byte order)
// with its postings (in doc order), then finish().
//
// Thread safety: one thread owns a writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/coding.h"

namespace tarndb::text {

class TextSegmentWriter {
 public:
  TextSegmentWriter() = default;

  //! The next document: its id, its length in tokens and its term ordinals, ascending.
  void add_doc(std::string_view id, uint32_t length, const uint32_t* ordinals, size_t count);

  void begin_term(std::string_view term);
  //! A posting of the current term; `positions` ascending, `tf` of them (tf ≥ 1).
  void add_posting(uint32_t doc, const uint32_t* positions, uint32_t tf);
  void end_term();

  uint32_t doc_count() const { return static_cast<uint32_t>(lengths_.size()); }
  uint32_t term_count() const { return term_count_; }

  //! The complete segment file.
  ByteBuffer finish();

 private:
  void encode_postings();

  // Documents.
  std::vector<uint32_t> lengths_;
  uint64_t total_length_ = 0;
  std::vector<uint64_t> id_offsets_{0};
  std::string id_bytes_;
  std::vector<uint64_t> fwd_offsets_{0};
  ByteBuffer fwd_bytes_;

  // Dictionary and postings.
  uint32_t term_count_ = 0;
  std::string prev_term_;
  ByteBuffer dict_index_;
  ByteBuffer dict_blocks_;
  ByteBuffer postings_;

  // The current term's postings.
  std::vector<uint32_t> docs_;
  std::vector<uint32_t> tfs_;
  std::vector<uint32_t> positions_;
  ByteBuffer scratch_data_;
  ByteBuffer scratch_pos_;
  ByteBuffer scratch_skip_;
};

}  // namespace tarndb::text
