// The compact binary encoding of persisted records (the container manifest, the segment-file
// header fields, the sparse-index and edge-store bytes).
//
// The encoding is schema-driven and carries no names, tags or lengths for fixed-shape values:
// writer and reader walk a type's fields in declaration order. Unsigned integers wider than a
// byte are LEB128 varints (u16 at most 3 bytes, u32 5, u64 10), signed ones are zigzag-mapped
// first; f32/f64 are little-endian IEEE-754; bool is one byte 0/1; an optional value is a tag
// byte 0 (absent) or 1 (present, value follows); strings and byte vectors are a u64 varint
// length then the bytes; sequences and maps a u64 varint count then the elements (map entries
// key then value); an enumeration is the varint of the variant's declaration position; a
// Roaring bitmap is a byte vector holding its portable serialization; a JSON value is a byte
// vector holding its compact text.
//
// Decoding never trusts a length: strings and byte vectors are checked against the bytes that
// remain before anything is copied, and counted collections reserve at most about one mebibyte
// of elements up front, growing only as elements actually decode. Every failure is an error
// Status of kind invalid data whose text describes the failure; callers add their own prefix.
//
// Thread safety: a writer or reader is owned by one thread; the free functions are pure.
#pragma once

#include <roaring/roaring.hh>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/coding.h"
#include "common/status.h"

namespace tarndb {

//! Up-front reservation limit of a counted collection, in bytes of elements.
inline constexpr size_t kMaxPreallocBytes = size_t{1} << 20;

//! Elements to reserve for a collection announcing `count` elements of `element_size` bytes.
inline size_t bounded_reserve(uint64_t count, size_t element_size) {
  const size_t cap = kMaxPreallocBytes / (element_size == 0 ? 1 : element_size);
  return static_cast<size_t>(std::min<uint64_t>(count, cap));
}

//! Compact JSON text of `value` (no spaces). Fails, instead of throwing, for strings that are
//! not valid UTF-8.
Result<std::string> json_to_compact_text(const nlohmann::json& value);

//! Parses JSON text; invalid text is the error "invalid JSON text".
Result<nlohmann::json> json_from_text(ByteSpan text);

//! Appends encoded values to a caller-owned buffer.
class BinaryWriter {
 public:
  explicit BinaryWriter(ByteBuffer& out) : out_(out) {}

  void u8(uint8_t v) { put_u8(out_, v); }
  void i8(int8_t v) { put_u8(out_, static_cast<uint8_t>(v)); }
  void u16(uint16_t v) { put_varint(out_, v); }
  void u32(uint32_t v) { put_varint(out_, v); }
  void u64(uint64_t v) { put_varint(out_, v); }
  void i16(int16_t v) { put_varint(out_, zigzag_encode(v)); }
  void i32(int32_t v) { put_varint(out_, zigzag_encode(v)); }
  void i64(int64_t v) { put_varint(out_, zigzag_encode(v)); }
  void f32(float v) { put_f32(out_, v); }
  void f64(double v) { put_f64(out_, v); }
  void boolean(bool v) { put_u8(out_, v ? 1 : 0); }
  //! The tag byte of an optional value; a present value's encoding must follow.
  void option_tag(bool present) { put_u8(out_, present ? 1 : 0); }
  void string(std::string_view s);
  void bytes(ByteSpan b);
  //! The element count of a sequence or the entry count of a map.
  void count(uint64_t n) { put_varint(out_, n); }
  //! An enumeration variant by declaration position.
  void variant(uint32_t position) { put_varint(out_, position); }
  void bitmap(const Roaring& bitmap);
  //! The value's compact JSON text as a byte vector; nothing is written on failure.
  Status json(const nlohmann::json& value);

  //! An optional byte vector.
  void optional_bytes(const std::optional<ByteBuffer>& b) {
    option_tag(b.has_value());
    if (b) bytes(*b);
  }

  ByteBuffer& buffer() { return out_; }

 private:
  ByteBuffer& out_;
};

//! Reads encoded values from the front of a byte span. Bytes left after the last value read are
//! ignored. After an error the reader's position is unspecified; abandon the decode.
class BinaryReader {
 public:
  explicit BinaryReader(ByteSpan bytes) : d_(bytes) {}

  size_t position() const { return d_.position(); }
  size_t remaining() const { return d_.remaining(); }

  Result<uint8_t> u8() { return d_.u8(); }
  Result<int8_t> i8();
  Result<uint16_t> u16() { return d_.varint16(); }
  Result<uint32_t> u32() { return d_.varint32(); }
  Result<uint64_t> u64() { return d_.varint64(); }
  Result<int16_t> i16();
  Result<int32_t> i32();
  Result<int64_t> i64();
  Result<float> f32() { return d_.f32(); }
  Result<double> f64() { return d_.f64(); }
  Result<bool> boolean() { return d_.boolean(); }
  Result<bool> option_tag() { return d_.option_tag(); }
  //! A UTF-8 string.
  Result<std::string> string();
  //! A byte vector, copied.
  Result<ByteBuffer> bytes();
  //! A byte vector, as a view into the input.
  Result<ByteSpan> bytes_view();
  //! A sequence or map count. Not a promise: elements are still read one by one.
  Result<uint64_t> count() { return d_.varint64(); }
  //! An enumeration position, which must be below `variant_count`.
  Result<uint32_t> variant(uint32_t variant_count);
  //! A Roaring bitmap, checked container by container before use.
  Result<Roaring> bitmap();
  Result<nlohmann::json> json();

  //! An optional byte vector.
  Result<std::optional<ByteBuffer>> optional_bytes();

  //! A sequence whose elements `read_one(*this)` decodes, each giving a Result<T>.
  template <typename T, typename F>
  Result<std::vector<T>> sequence(F&& read_one) {
    TARN_ASSIGN_OR_RETURN(uint64_t n, count());
    std::vector<T> out;
    out.reserve(bounded_reserve(n, sizeof(T)));
    for (uint64_t i = 0; i < n; ++i) {
      TARN_ASSIGN_OR_RETURN(T v, read_one(*this));
      out.push_back(std::move(v));
    }
    return out;
  }

  //! A map into any container with `insert_or_assign` (std::map, std::unordered_map); a key
  //! that repeats replaces the earlier value.
  template <typename M, typename FK, typename FV>
  Result<M> map(FK&& read_key, FV&& read_value) {
    TARN_ASSIGN_OR_RETURN(uint64_t n, count());
    M out;
    if constexpr (requires(M& m) { m.reserve(size_t{0}); }) {
      out.reserve(bounded_reserve(n, sizeof(typename M::value_type)));
    }
    for (uint64_t i = 0; i < n; ++i) {
      TARN_ASSIGN_OR_RETURN(auto k, read_key(*this));
      TARN_ASSIGN_OR_RETURN(auto v, read_value(*this));
      out.insert_or_assign(std::move(k), std::move(v));
    }
    return out;
  }

 private:
  Decoder d_;
};

}  // namespace tarndb
