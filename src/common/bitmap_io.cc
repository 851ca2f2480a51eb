/*
 * Checks, decodes and writes Roaring bitmaps in the portable layout: a cookie, run flags or a
 * container count, key and cardinality headers, sometimes an offset table, then the container
 * bodies. Both readers first go through validate_portable_bitmap, whose single forward walk yields
 * the bitmap's length, and only that many bytes are handed to CRoaring. The same walk can feed
 * emit, so a caller gets the contents as ranges without iterating the decoded bitmap. On failure
 * the caller's vector is cut back to the length it had on entry.
 */
#include "common/bitmap_io.h"

#include <bit>
#include <string>

namespace tarndb {

namespace {

// Constants of the portable format.
constexpr uint32_t kCookieNoRuns = 12346;
constexpr uint32_t kCookieWithRuns = 12347;
// Bitmaps in the run format with fewer containers than this carry no offset header.
constexpr uint32_t kNoOffsetThreshold = 4;
constexpr uint32_t kMaxContainers = 1 << 16;  // one per 16-bit key
constexpr uint32_t kArrayMaxCardinality = 4096;
constexpr size_t kBitsetBytes = 8192;

Status bad(const std::string& what) {
  return Status::InvalidData("Invalid Roaring bitmap: " + what);
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  // Each byte is widened before shifting; otherwise p[3] << 24 would be computed as a signed int.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const uint8_t* p) {
  return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

// Appends [first, last] to `runs`, merging with the previous run when they touch.
void emit(std::vector<BitmapRun>* runs, uint32_t first, uint32_t last) {
  // The UINT32_MAX test stops last + 1 from wrapping to 0 and appearing to touch a run that starts
  // at 0.
  if (!runs->empty() && runs->back().last != UINT32_MAX && runs->back().last + 1 == first) {
    runs->back().last = last;
  } else {
    runs->push_back({first, last});
  }
}

// The walk behind `validate_portable_bitmap`; may leave partial runs behind on failure.
Result<size_t> validate_impl(ByteSpan bytes, std::vector<BitmapRun>* runs) {
  const uint8_t* base = bytes.data();
  const size_t n = bytes.size();
  size_t pos = 0;
  // pos never exceeds n, because it advances only after a successful check, so the subtraction
  // cannot wrap.
  auto need = [&](size_t k) { return n - pos >= k; };

  if (!need(4)) return bad("truncated cookie");
  const uint32_t cookie = le32(base);
  pos = 4;
  bool has_runs;
  uint32_t size;
  const uint8_t* run_flags = nullptr;
  if ((cookie & 0xFFFF) == kCookieWithRuns) {
    has_runs = true;
    // The upper half of the cookie holds the count minus one: three containers give 12347 + (2 <<
    // 16) = 143419. This form therefore cannot express an empty bitmap, nor more than 65536
    // containers.
    size = (cookie >> 16) + 1;
    const size_t flag_bytes = (size + 7) / 8;
    if (!need(flag_bytes)) return bad("truncated run flags");
    run_flags = base + pos;
    pos += flag_bytes;
  } else if (cookie == kCookieNoRuns) {
    has_runs = false;
    if (!need(4)) return bad("truncated container count");
    size = le32(base + pos);
    pos += 4;
    if (size > kMaxContainers) return bad("container count " + std::to_string(size) + " > 65536");
  } else {
    return bad("unknown cookie " + std::to_string(cookie));
  }

  if (!need(size_t{size} * 4)) return bad("truncated container headers");
  const uint8_t* headers = base + pos;
  pos += size_t{size} * 4;
  const uint8_t* offsets = nullptr;
  if (!has_runs || size >= kNoOffsetThreshold) {
    if (!need(size_t{size} * 4)) return bad("truncated offsets");
    offsets = base + pos;
    pos += size_t{size} * 4;
  }

  // Signed and wider than a key, so that -1 lets key 0 pass as the first one.
  int64_t prev_key = -1;
  for (uint32_t i = 0; i < size; ++i) {
    const uint32_t key = le16(headers + 4 * i);
    // Stored minus one, so a full container of 65536 values fits in 16 bits and no container can
    // claim to be empty.
    const uint32_t card = uint32_t{le16(headers + 4 * i + 2)} + 1;
    if (static_cast<int64_t>(key) <= prev_key) return bad("container keys not ascending");
    prev_key = key;
    // Offsets count from the start of the bitmap. Requiring each to equal the cursor means bodies
    // lie back to back in header order, without gaps or overlaps.
    if (offsets != nullptr && le32(offsets + 4 * i) != pos) {
      return bad("container offset mismatch");
    }
    const uint32_t high = key << 16;
    const bool is_run = has_runs && ((run_flags[i / 8] >> (i % 8)) & 1);
    if (is_run) {
      if (!need(2)) return bad("truncated run container");
      const uint32_t n_runs = le16(base + pos);
      pos += 2;
      if (n_runs == 0) return bad("empty run container");
      if (!need(size_t{n_runs} * 4)) return bad("truncated run container");
      uint32_t total = 0;
      int64_t prev_end = -1;
      for (uint32_t r = 0; r < n_runs; ++r) {
        const uint32_t start = le16(base + pos + 4 * r);
        // Summed in 32 bits, so start 65530 with stored length 10 gives 65540 and is rejected
        // below instead of wrapping to a small value.
        const uint32_t end = start + le16(base + pos + 4 * r + 2);
        if (end > 0xFFFF) return bad("run past the end of its container");
        // Runs that merely touch are accepted: 0..9 followed by 10..10 passes, and emit later
        // joins them into 0..10.
        if (static_cast<int64_t>(start) <= prev_end) return bad("runs overlap or are unordered");
        prev_end = end;
        total += end - start + 1;
      }
      if (total != card) return bad("run container cardinality mismatch");
      if (runs != nullptr) {
        // A second pass, so a container's runs are emitted only once its order, bounds and
        // cardinality have all been checked.
        for (uint32_t r = 0; r < n_runs; ++r) {
          const uint32_t start = le16(base + pos + 4 * r);
          emit(runs, high | start, high | (start + le16(base + pos + 4 * r + 2)));
        }
      }
      pos += size_t{n_runs} * 4;
    } else if (card <= kArrayMaxCardinality) {
      if (!need(size_t{card} * 2)) return bad("truncated array container");
      const uint8_t* values = base + pos;
      for (uint32_t k = 1; k < card; ++k) {
        if (le16(values + 2 * k) <= le16(values + 2 * (k - 1))) {
          return bad("array container not strictly ascending");
        }
      }
      if (runs != nullptr) {
        for (uint32_t k = 0; k < card; ++k) {
          const uint32_t v = high | le16(values + 2 * k);
          emit(runs, v, v);
        }
      }
      pos += size_t{card} * 2;
    } else {
      if (!need(kBitsetBytes)) return bad("truncated bitmap container");
      const uint8_t* words = base + pos;
      uint32_t total = 0;
      for (size_t w = 0; w < kBitsetBytes / 8; ++w) total += std::popcount(le64(words + 8 * w));
      if (total != card) return bad("bitmap container cardinality mismatch");
      if (runs != nullptr) {
        // Walk the set bits as runs: find the next set bit, then the next clear one.
        for (size_t w = 0; w < kBitsetBytes / 8; ++w) {
          uint64_t word = le64(words + 8 * w);
          while (word != 0) {
            const uint32_t lo = static_cast<uint32_t>(std::countr_zero(word));
            // After the shift the run starts at bit 0, and inverting makes its length the count of
            // trailing zeros. For word 0x38, lo is 3, word >> 3 is 7, and ~7 has three trailing
            // zeros, so the run covers bits 3 to 5. The result is zero only for a word of all
            // ones.
            const uint64_t shifted = ~(word >> lo);
            const uint32_t len =
                shifted == 0 ? 64 - lo : static_cast<uint32_t>(std::countr_zero(shifted));
            const uint32_t first = static_cast<uint32_t>(w * 64) + lo;
            // A run crossing a word boundary arrives in pieces, such as bit 63 and then bit 64,
            // which emit merges.
            emit(runs, high | first, high | (first + len - 1));
            // Clears the bits just consumed. A run reaching bit 63 is handled apart because
            // shifting a 64-bit value by 64 is undefined.
            word = (lo + len >= 64) ? 0 : word & (~uint64_t{0} << (lo + len));
          }
        }
      }
      pos += kBitsetBytes;
    }
  }
  return pos;
}

}  // namespace

Result<size_t> validate_portable_bitmap(ByteSpan bytes, std::vector<BitmapRun>* runs) {
  const size_t runs_before = runs != nullptr ? runs->size() : 0;
  Result<size_t> length = validate_impl(bytes, runs);
  // The walk emits container by container, so an error in a later one can follow runs already
  // appended for earlier ones.
  if (!length.ok() && runs != nullptr) runs->resize(runs_before);
  return length;
}

Result<Roaring> read_portable_bitmap_prefix(ByteSpan bytes, size_t* consumed) {
  TARN_ASSIGN_OR_RETURN(size_t length, validate_portable_bitmap(bytes));
  // Passing length rather than bytes.size() keeps the library within the checked prefix. consumed
  // is written only after decoding succeeds.
  roaring_bitmap_t* raw =
      roaring_bitmap_portable_deserialize_safe(reinterpret_cast<const char*>(bytes.data()), length);
  if (raw == nullptr) return bad("could not be decoded");
  *consumed = length;
  return Roaring(raw);  // takes ownership of `raw`
}

Result<Roaring> read_portable_bitmap(ByteSpan bytes, std::vector<BitmapRun>* runs) {
  // Recorded here as well, because validation may succeed and the read still fail on trailing
  // bytes or in the library, after the runs were appended.
  const size_t runs_before = runs != nullptr ? runs->size() : 0;
  TARN_ASSIGN_OR_RETURN(size_t length, validate_portable_bitmap(bytes, runs));
  if (length != bytes.size()) {
    if (runs != nullptr) runs->resize(runs_before);
    return bad(std::to_string(bytes.size() - length) + " trailing bytes");
  }
  roaring_bitmap_t* raw =
      roaring_bitmap_portable_deserialize_safe(reinterpret_cast<const char*>(bytes.data()), length);
  if (raw == nullptr) {
    if (runs != nullptr) runs->resize(runs_before);
    return bad("could not be decoded");
  }
  return Roaring(raw);
}

size_t portable_bitmap_size(const Roaring& bitmap) {
  return roaring_bitmap_portable_size_in_bytes(&bitmap.roaring);
}

void append_portable_bitmap(const Roaring& bitmap, ByteBuffer& dst) {
  const size_t at = dst.size();
  // Grow first, then take dst.data(), since resizing may move the storage. The serializer writes
  // straight into the new tail, leaving earlier contents in place.
  dst.resize(at + portable_bitmap_size(bitmap));
  roaring_bitmap_portable_serialize(&bitmap.roaring, reinterpret_cast<char*>(dst.data() + at));
}

}  // namespace tarndb
