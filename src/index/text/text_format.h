// Byte-level building blocks of the text index's files: the segment header layout, postings
// block constants and bit packing.
//
// Thread safety: constants and pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/coding.h"

namespace tarndb::text {

//! Documents per postings block; every block but a term's last holds exactly this many.
inline constexpr uint32_t kPostingsBlockSize = 128;
//! Terms per dictionary block (front-coded; the first term of a block is stored whole).
inline constexpr uint32_t kDictBlockSize = 32;
//! Bytes of one skip entry: last doc, end of the block's doc data, start of its positions,
//! max term frequency, min document length (five u32).
inline constexpr size_t kSkipEntryBytes = 20;

inline constexpr char kSegmentMagic[8] = {'T', 'A', 'R', 'N', 'T', 'S', 'E', 'G'};
inline constexpr uint32_t kSegmentFormatVersion = 1;

//! The sections of a segment file, in file order. Each is named by (offset, length) in the
//! header.
enum SegmentSection : uint32_t {
  kSecLengths = 0,  // u32 per doc: number of tokens
  kSecIdOffsets,    // u64 per doc + 1: offsets into kSecIdBytes
  kSecIdBytes,      // the ids, concatenated
  kSecIdOrder,      // u32 per doc: doc numbers sorted by id bytes
  kSecFwdOffsets,   // u64 per doc + 1: offsets into kSecFwdBytes
  kSecFwdBytes,     // per doc: its term ordinals, ascending, as varint gaps
  kSecDictIndex,    // per dictionary block: u64 offset into kSecDictBlocks, u64 postings offset
  kSecDictBlocks,   // front-coded terms with their df and postings length
  kSecPostings,     // per term: skip table (when more than one block), doc blocks, positions
  kSectionCount,
};

//! magic, version, doc count, term count, dictionary block count, total length, sections.
inline constexpr size_t kSegmentHeaderBytes = 8 + 4 + 4 + 4 + 4 + 8 + 16 * kSectionCount;

//! Bits needed for `v` (0 for 0).
inline uint32_t bit_width(uint32_t v) { return v == 0 ? 0 : 32 - static_cast<uint32_t>(__builtin_clz(v)); }

//! Bytes taken by `n` values packed at `width` bits.
inline size_t packed_bytes(size_t n, uint32_t width) { return (n * width + 7) / 8; }

//! Appends `n` values packed little-endian at `width` bits each (width ≤ 32).
void pack_bits(const uint32_t* values, size_t n, uint32_t width, ByteBuffer& dst);

//! Unpacks `n` values of `width` bits from `src`, which holds at least packed_bytes(n, width).
void unpack_bits(const uint8_t* src, size_t n, uint32_t width, uint32_t* out);

}  // namespace tarndb::text
