/*
 * Converts strings, byte vectors, bitmaps and JSON to length-prefixed bytes and back, on top of
 * the primitives in coding.h. Readers take the length, check it against what remains and work on
 * that slice alone. Errors return early through TARN_ASSIGN_OR_RETURN, which can leave the input
 * partly consumed.
 */
#include "common/encoding.h"

#include <string>

#include "common/bitmap_io.h"

namespace tarndb {

Result<std::string> json_to_compact_text(const nlohmann::json& value) {
  // dump() throws for strings that are not valid UTF-8; that is the only failure it has.
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return Status::InvalidData(std::string("JSON serialization failed: ") + e.what());
  }
}

Result<nlohmann::json> json_from_text(ByteSpan text) {
  // The non-throwing parser signals failure with a discarded value.
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr,
                                               /*allow_exceptions=*/false);
  if (value.is_discarded()) return Status::InvalidData("invalid JSON text");
  return value;
}

void BinaryWriter::string(std::string_view s) {
  put_varint(out_, s.size());
  put_bytes(out_, s);
}

void BinaryWriter::bytes(ByteSpan b) {
  put_varint(out_, b.size());
  put_bytes(out_, b);
}

void BinaryWriter::bitmap(const Roaring& bitmap) {
  // This size must equal the number of bytes appended next, because the reader uses it to cut out
  // the bitmap's slice.
  put_varint(out_, portable_bitmap_size(bitmap));
  append_portable_bitmap(bitmap, out_);
}

Status BinaryWriter::json(const nlohmann::json& value) {
  // Serialise before touching out_: once a length had been appended, a failure would leave a
  // partial value behind.
  TARN_ASSIGN_OR_RETURN(std::string text, json_to_compact_text(value));
  string(text);
  return Status::OK();
}

Result<int8_t> BinaryReader::i8() {
  TARN_ASSIGN_OR_RETURN(uint8_t b, d_.u8());
  return static_cast<int8_t>(b);
}

Result<int16_t> BinaryReader::i16() {
  TARN_ASSIGN_OR_RETURN(uint16_t u, d_.varint16());
  // The decode runs in 64 bits, and the cast loses nothing: the largest u16, 65535, decodes to
  // -32768.
  return static_cast<int16_t>(zigzag_decode(u));
}

Result<int32_t> BinaryReader::i32() {
  TARN_ASSIGN_OR_RETURN(uint32_t u, d_.varint32());
  return static_cast<int32_t>(zigzag_decode(u));
}

Result<int64_t> BinaryReader::i64() {
  TARN_ASSIGN_OR_RETURN(uint64_t u, d_.varint64());
  return zigzag_decode(u);
}

Result<ByteSpan> BinaryReader::bytes_view() {
  TARN_ASSIGN_OR_RETURN(uint64_t n, d_.varint64());
  // Compare before narrowing: a length beyond the remaining bytes is the end of the input.
  if (n > d_.remaining()) return Status::InvalidData(kUnexpectedEndMessage);
  return d_.bytes(static_cast<size_t>(n));
}

Result<std::string> BinaryReader::string() {
  TARN_ASSIGN_OR_RETURN(uint64_t n, d_.varint64());
  if (n > d_.remaining()) return Status::InvalidData(kUnexpectedEndMessage);
  return d_.utf8(static_cast<size_t>(n));
}

Result<ByteBuffer> BinaryReader::bytes() {
  TARN_ASSIGN_OR_RETURN(ByteSpan view, bytes_view());
  return ByteBuffer(view.begin(), view.end());
}

Result<uint32_t> BinaryReader::variant(uint32_t variant_count) {
  TARN_ASSIGN_OR_RETURN(uint32_t v, d_.varint32());
  // Positions count from 0, so with a variant_count of 3 the values 0 to 2 pass and 3 is refused.
  if (v >= variant_count) {
    return Status::InvalidData("unknown variant index " + std::to_string(v) + ", expected below " +
                               std::to_string(variant_count));
  }
  return v;
}

Result<Roaring> BinaryReader::bitmap() {
  TARN_ASSIGN_OR_RETURN(ByteSpan view, bytes_view());
  return read_portable_bitmap(view);
}

Result<nlohmann::json> BinaryReader::json() {
  // Taking the whole slice first means cut-off input is reported as an unexpected end, and the
  // parser sees only complete text.
  TARN_ASSIGN_OR_RETURN(ByteSpan view, bytes_view());
  return json_from_text(view);
}

Result<std::optional<ByteBuffer>> BinaryReader::optional_bytes() {
  TARN_ASSIGN_OR_RETURN(bool present, d_.option_tag());
  // Absent is distinct from present but empty: the bytes are 0 for the first and 1, 0 for the
  // second.
  if (!present) return std::optional<ByteBuffer>();
  TARN_ASSIGN_OR_RETURN(ByteBuffer b, bytes());
  return std::optional<ByteBuffer>(std::move(b));
}

}  // namespace tarndb
