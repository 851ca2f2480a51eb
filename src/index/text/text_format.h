// Byte-level building blocks of the text index's files: the segment header layout, postings
// block constants and bit packing.
//
// Thread safety: constants and pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/coding.h"

namespace tarndb::text {

//! Documents per postings block; every block but a term's last holds exactly this many.
inline constexpr uint32_t kPostingsBlockSize = 128;
//! Terms per dictionary block (front-coded; the first term of a block is stored whole).
inline constexpr uint32_t kDictBlockSize = 32;
//! Score bounds. BM25 grows with tf and falls with document length, so the best score of a set
//! of postings, for any average length, is reached on its Pareto frontier of (tf, length) pairs:
//! the postings that no other posting beats in both. Each block of a term with several blocks
//! starts with its frontier, and the term's postings with the frontier of all its blocks.
struct BoundPoint {
  uint32_t tf;
  uint32_t len;
};
//! Bytes of one skip entry: last doc, end of the block's doc data, start of its positions (u32).
inline constexpr size_t kSkipEntryBytes = 12;

//! Reduces `points` to their Pareto frontier (by tf descending).
void pareto_frontier(std::vector<BoundPoint>& points);
//! Appends the points: a varint byte length, then a varint count and varint (tf, length) pairs
//! (the length lets a reader that only wants what follows skip them in one step).
void put_points(ByteBuffer& dst, const std::vector<BoundPoint>& points);
//! Reads what put_points wrote (at most `max_points`), into `out`; with `out` null only skips.
Status read_points(Decoder& d, size_t max_points, std::vector<BoundPoint>* out);

inline constexpr char kSegmentMagic[8] = {'T', 'A', 'R', 'N', 'T', 'S', 'E', 'G'};
inline constexpr uint32_t kSegmentFormatVersion = 1;

//! The sections of a segment file, in file order. Each is named by (offset, length) in the
//! header.
//! The three per-document tables are bit-packed at the width their header field gives and are
//! followed by kPackedPadding zero bytes, so any value can be read with one 8-byte load.
enum SegmentSection : uint32_t {
  kSecLengths = 0,  // packed, per doc: number of tokens
  kSecIdOffsets,    // packed, per doc + 1: offsets into kSecIdBytes
  kSecIdBytes,      // the ids, concatenated
  kSecIdOrder,      // packed, per doc: doc numbers sorted by id bytes
  kSecDictIndex,    // per dictionary block: u64 offset into kSecDictBlocks, u64 postings offset
  kSecDictBlocks,   // front-coded terms with their df and postings length
  kSecPostings,     // per term: skip table (when more than one block), doc blocks, positions
  kSectionCount,
};

inline constexpr size_t kPackedPadding = 8;

//! magic, version, doc count, term count, dictionary block count, total length, the widths of
//! the three packed tables (u8 each, then a zero u8), sections.
inline constexpr size_t kSegmentHeaderBytes = 8 + 4 + 4 + 4 + 4 + 8 + 4 + 16 * kSectionCount;

//! Value `i` of a table packed at `width` (≤ 32) bits and padded by kPackedPadding bytes.
inline uint32_t packed_at(const uint8_t* table, uint32_t width, size_t i) {
  const size_t bit = i * width;
  const uint64_t word = load_u64(table + (bit >> 3));
  return static_cast<uint32_t>((word >> (bit & 7)) & ((1ull << width) - 1));
}

//! Bits needed for `v` (0 for 0).
inline uint32_t bit_width(uint32_t v) { return v == 0 ? 0 : 32 - static_cast<uint32_t>(__builtin_clz(v)); }

//! Bytes taken by `n` values packed at `width` bits.
inline size_t packed_bytes(size_t n, uint32_t width) { return (n * width + 7) / 8; }

//! Appends `n` values packed little-endian at `width` bits each (width ≤ 32).
void pack_bits(const uint32_t* values, size_t n, uint32_t width, ByteBuffer& dst);

//! Unpacks `n` values of `width` bits from `src`, which holds at least packed_bytes(n, width).
void unpack_bits(const uint8_t* src, size_t n, uint32_t width, uint32_t* out);
//! unpack_bits for a full postings block (kPostingsBlockSize values), unrolled per width.
void unpack_block(const uint8_t* src, uint32_t width, uint32_t* out);

}  // namespace tarndb::text
