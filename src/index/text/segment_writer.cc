/*
 * Encodes a segment piece by piece into separate buffers and joins them in `finish` behind a
 * header. Documents come first, because postings are checked against their lengths and summarised
 * from them. A term's postings are held in plain vectors between `begin_term` and `end_term`,
 * since block counts and bit widths depend on values that are known only once all have arrived.
 * Calls or values out of order fail a check.
 */
#include "index/text/segment_writer.h"

#include <algorithm>
#include <numeric>

#include "common/check.h"
#include "common/crc32.h"
#include "index/text/text_format.h"

namespace tarndb::text {

void TextSegmentWriter::add_doc(std::string_view id, uint32_t length, const uint32_t* ordinals,
                            size_t count) {
  TARN_CHECK(term_count_ == 0, "documents must be added before terms");
  lengths_.push_back(length);
  total_length_ += length;
  id_bytes_.append(id);
  id_offsets_.push_back(id_bytes_.size());
  uint32_t prev = 0;
  for (size_t i = 0; i < count; ++i) {
    // The first ordinal may be 0, so only later ones are compared with `prev`. Ordinals 3, 7, 12
    // are stored as 3, 4, 5.
    TARN_CHECK(i == 0 || ordinals[i] > prev, "forward ordinals must ascend");
    put_varint(fwd_bytes_, i == 0 ? ordinals[i] : ordinals[i] - prev);
    prev = ordinals[i];
  }
  fwd_offsets_.push_back(fwd_bytes_.size());
}

void TextSegmentWriter::begin_term(std::string_view term) {
  // The comparison is strict, so a repeated term is refused as well.
  TARN_CHECK(term_count_ == 0 || term > std::string_view(prev_term_), "terms must ascend");
  const uint32_t ordinal = term_count_++;
  size_t shared = 0;
  // The first term of each dictionary block is stored whole, so decoding can start there. Its
  // index entry holds where the block and the postings of its first term begin; the later terms'
  // postings are found by adding up the lengths that `end_term` writes.
  if (ordinal % kDictBlockSize == 0) {
    put_fixed64(dict_index_, dict_blocks_.size());
    put_fixed64(dict_index_, postings_.size());
  } else {
    // After "card", the term "care" shares 3 bytes and stores only "e".
    const size_t limit = std::min(term.size(), prev_term_.size());
    while (shared < limit && term[shared] == prev_term_[shared]) ++shared;
  }
  put_varint(dict_blocks_, shared);
  put_varint(dict_blocks_, term.size() - shared);
  put_bytes(dict_blocks_, term.substr(shared));
  prev_term_.assign(term);
  docs_.clear();
  tfs_.clear();
  positions_.clear();
}

void TextSegmentWriter::add_posting(uint32_t doc, const uint32_t* positions, uint32_t tf) {
  TARN_CHECK(doc < lengths_.size(), "posting of an unknown document");
  TARN_CHECK(docs_.empty() || doc > docs_.back(), "postings must ascend");
  TARN_CHECK(tf >= 1, "a posting needs a position");
  docs_.push_back(doc);
  tfs_.push_back(tf);
  // Positions of all documents lie end to end; `tfs_` tells how many belong to each.
  positions_.insert(positions_.end(), positions, positions + tf);
}

void TextSegmentWriter::end_term() {
  TARN_CHECK(!docs_.empty(), "a term needs a posting");
  const size_t start = postings_.size();
  encode_postings();
  // These two numbers complete the dictionary entry begun in `begin_term`, and the second is known
  // only after encoding.
  put_varint(dict_blocks_, docs_.size());
  put_varint(dict_blocks_, postings_.size() - start);
}

void TextSegmentWriter::encode_postings() {
  const size_t df = docs_.size();
  // Rounded up: 300 documents make three blocks of 128, 128 and 44.
  const size_t blocks = (df + kPostingsBlockSize - 1) / kPostingsBlockSize;
  scratch_data_.clear();
  scratch_pos_.clear();
  scratch_skip_.clear();
  uint32_t values[kPostingsBlockSize];
  // Starting at -1 lets document 0 come out as gap 0, and needs a signed type.
  int64_t prev_doc = -1;
  size_t pos_index = 0;
  for (size_t b = 0; b < blocks; ++b) {
    const size_t first = b * kPostingsBlockSize;
    const size_t count = std::min<size_t>(kPostingsBlockSize, df - first);
    const uint32_t pos_start = static_cast<uint32_t>(scratch_pos_.size());
    uint32_t max_tf = 0;
    uint32_t min_len = UINT32_MAX;
    for (size_t i = first; i < first + count; ++i) {
      // No document in the block has more occurrences than `max_tf` or fewer tokens than
      // `min_len`.
      max_tf = std::max(max_tf, tfs_[i]);
      min_len = std::min(min_len, lengths_[docs_[i]]);
      uint32_t prev_pos = 0;
      for (uint32_t k = 0; k < tfs_[i]; ++k) {
        const uint32_t p = positions_[pos_index++];
        put_varint(scratch_pos_, p - prev_pos);
        prev_pos = p;
      }
    }
    if (count == kPostingsBlockSize) {
      uint32_t max_gap = 0;
      int64_t prev = prev_doc;
      for (size_t i = 0; i < count; ++i) {
        // After document 9, documents 10, 12 and 15 give gaps 0, 1 and 2. The width for the
        // largest gap then serves the whole block.
        values[i] = static_cast<uint32_t>(docs_[first + i] - prev - 1);
        prev = docs_[first + i];
        max_gap = std::max(max_gap, values[i]);
      }
      uint32_t width = bit_width(max_gap);
      put_u8(scratch_data_, static_cast<uint8_t>(width));
      pack_bits(values, count, width, scratch_data_);
      uint32_t max_tf_minus = 0;
      for (size_t i = 0; i < count; ++i) {
        // tf is at least 1, as `add_posting` checks, so the subtraction cannot wrap.
        values[i] = tfs_[first + i] - 1;
        max_tf_minus = std::max(max_tf_minus, values[i]);
      }
      width = bit_width(max_tf_minus);
      put_u8(scratch_data_, static_cast<uint8_t>(width));
      pack_bits(values, count, width, scratch_data_);
    } else {
      int64_t prev = prev_doc;
      for (size_t i = first; i < first + count; ++i) {
        put_varint(scratch_data_, static_cast<uint64_t>(docs_[i] - prev - 1));
        put_varint(scratch_data_, tfs_[i] - 1);
        prev = docs_[i];
      }
    }
    // The next block's first gap counts from here, so a reader that jumps to a block needs the
    // last document from the skip entry before it.
    prev_doc = docs_[first + count - 1];
    put_fixed32(scratch_skip_, static_cast<uint32_t>(prev_doc));
    // This is where the block's document data ends, whereas `pos_start` is where its positions
    // begin.
    put_fixed32(scratch_skip_, static_cast<uint32_t>(scratch_data_.size()));
    put_fixed32(scratch_skip_, pos_start);
    put_fixed32(scratch_skip_, max_tf);
    put_fixed32(scratch_skip_, min_len);
  }
  if (blocks > 1) {
    put_bytes(postings_, scratch_skip_);
  } else {
    // Without a skip table, this length is what tells a reader where the positions begin.
    put_varint(postings_, scratch_data_.size());
  }
  put_bytes(postings_, scratch_data_);
  put_bytes(postings_, scratch_pos_);
}

ByteBuffer TextSegmentWriter::finish() {
  const uint32_t n = doc_count();
  // Document numbers sorted by id, which allows a document to be found by binary search on its id
  // while the documents keep their order.
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  auto id_of = [&](uint32_t d) {
    return std::string_view(id_bytes_).substr(id_offsets_[d], id_offsets_[d + 1] - id_offsets_[d]);
  };
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return id_of(a) < id_of(b); });

  ByteBuffer out;
  // Only a size hint: a low estimate costs a reallocation, not correctness.
  out.reserve(kSegmentHeaderBytes + postings_.size() + dict_blocks_.size() + fwd_bytes_.size() +
              id_bytes_.size() + 40 * static_cast<size_t>(n) + 64);
  // Holds room for the header, which is written last because it needs the section offsets. Offsets
  // therefore count from the start of the file.
  out.resize(kSegmentHeaderBytes);
  uint64_t sections[kSectionCount][2];
  // The section's enumerator picks its row, so each section needs both calls before the header
  // copies the table.
  auto begin = [&](SegmentSection s) { sections[s][0] = out.size(); };
  auto end = [&](SegmentSection s) { sections[s][1] = out.size() - sections[s][0]; };

  begin(kSecLengths);
  for (uint32_t v : lengths_) put_fixed32(out, v);
  end(kSecLengths);
  begin(kSecIdOffsets);
  for (uint64_t v : id_offsets_) put_fixed64(out, v);
  end(kSecIdOffsets);
  begin(kSecIdBytes);
  put_bytes(out, id_bytes_);
  end(kSecIdBytes);
  begin(kSecIdOrder);
  for (uint32_t v : order) put_fixed32(out, v);
  end(kSecIdOrder);
  begin(kSecFwdOffsets);
  for (uint64_t v : fwd_offsets_) put_fixed64(out, v);
  end(kSecFwdOffsets);
  begin(kSecFwdBytes);
  put_bytes(out, fwd_bytes_);
  end(kSecFwdBytes);
  begin(kSecDictIndex);
  put_bytes(out, dict_index_);
  end(kSecDictIndex);
  begin(kSecDictBlocks);
  put_bytes(out, dict_blocks_);
  end(kSecDictBlocks);
  begin(kSecPostings);
  put_bytes(out, postings_);
  end(kSecPostings);

  ByteBuffer header;
  put_bytes(header, std::string_view(kSegmentMagic, 8));
  put_fixed32(header, kSegmentFormatVersion);
  put_fixed32(header, n);
  put_fixed32(header, term_count_);
  put_fixed32(header, (term_count_ + kDictBlockSize - 1) / kDictBlockSize);
  put_fixed64(header, total_length_);
  for (auto& s : sections) {
    put_fixed64(header, s[0]);
    put_fixed64(header, s[1]);
  }
  // A longer header would overwrite the first section in the copy below.
  TARN_CHECK(header.size() == kSegmentHeaderBytes, "segment header size");
  std::copy(header.begin(), header.end(), out.begin());
  // The checksum is computed before the append, so it covers the finished header and all sections
  // but not itself.
  put_fixed32(out, crc32_ieee(out));
  return out;
}

}  // namespace tarndb::text
