// Roaring bitmaps to and from the portable serialization format.
//
// Every bitmap read from bytes goes through `read_portable_bitmap`. CRoaring's own "safe" reader
// only checks that it stays inside the buffer: it accepts containers whose contents contradict
// their headers (unsorted arrays, overlapping runs, wrong cardinalities), and later set
// operations on such a bitmap can read or write out of bounds. This reader walks the whole
// format first and checks every container invariant, and only then lets CRoaring build the
// bitmap from the bytes it has vetted; damaged bytes are an error Status of kind invalid data.
//
// Thread safety: pure functions; the caller owns the bitmaps and buffers passed in.
#pragma once

#include <roaring/roaring.hh>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/coding.h"
#include "common/status.h"

namespace tarndb {

//! A maximal range of consecutive slots [first, last], both inclusive.
struct BitmapRun {
  uint32_t first;
  uint32_t last;
};

//! Checks that `bytes` begins with a well-formed portable bitmap and returns its length in bytes.
//! When `runs` is given, the bitmap's contents are appended to it as ascending, maximal runs.
Result<size_t> validate_portable_bitmap(ByteSpan bytes, std::vector<BitmapRun>* runs = nullptr);

//! Reads a bitmap that occupies exactly `bytes` (trailing bytes are an error). `runs` as above.
Result<Roaring> read_portable_bitmap(ByteSpan bytes, std::vector<BitmapRun>* runs = nullptr);

//! Reads a bitmap from the front of `bytes` and stores the number of bytes it used in `consumed`.
Result<Roaring> read_portable_bitmap_prefix(ByteSpan bytes, size_t* consumed);

//! The length of the bitmap's portable serialization.
size_t portable_bitmap_size(const Roaring& bitmap);

//! Appends the bitmap's portable serialization to `dst`.
void append_portable_bitmap(const Roaring& bitmap, ByteBuffer& dst);

}  // namespace tarndb
