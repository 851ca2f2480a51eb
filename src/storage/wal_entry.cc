/*
 * Turns the write-ahead log's entries into bytes and back. A write passes its values to a body
 * builder, which checks their sizes before it writes a length-prefixed body; on replay
 * `decode_wal_record` picks a decoder by entry type and returns the matching variant. Builder and
 * decoder of a type must handle the fields in the same order, since a body carries no field tags.
 * Sizes over a limit are reported as InvalidInput when building and as InvalidData when decoding.
 * The fixed-size header is coded separately, and computing or comparing the checksum is left to
 * the callers.
 */
#include "storage/wal_entry.h"

#include <cmath>
#include <cstring>
#include <string>

namespace tarndb {

namespace {

std::string limit_message(const char* what, uint64_t value, uint32_t max) {
  return std::string(what) + " " + std::to_string(value) + " exceeds maximum " +
         std::to_string(max);
}

// Counts bytes, not characters. The builders run this on every string first, which is also what
// keeps the narrowing to u32 in `put_string` lossless.
Status check_string(std::string_view s) {
  if (s.size() > kMaxWalStringLen) {
    return Status::InvalidInput(limit_message("String ID length", s.size(), kMaxWalStringLen));
  }
  return Status::OK();
}

void put_string(ByteBuffer& out, std::string_view s) {
  put_fixed32(out, static_cast<uint32_t>(s.size()));
  put_bytes(out, s);
}

// Reads a u32 length-prefixed byte string of at most `max` bytes; nullopt for length 0.
Result<std::optional<std::string>> read_metadata(Decoder& d, const char* what, uint32_t max) {
  TARN_ASSIGN_OR_RETURN(uint32_t m, d.fixed32());
  // The announced length is tested before any bytes are requested, so a corrupt length is reported
  // as a limit error.
  if (m > max) return Status::InvalidData(limit_message(what, m, max));
  TARN_ASSIGN_OR_RETURN(ByteSpan bytes, d.bytes(m));
  // The builders write length 0 both for absent and for empty metadata, so empty metadata comes
  // back as absent.
  if (m == 0) return std::optional<std::string>();
  return std::optional<std::string>(
      std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The Decoder keeps the read position, so each field starts where the previous one ended. The
// first failing read returns its error and the partly filled result is dropped.
Result<WalInsertData> decode_insert_node(ByteSpan body) {
  Decoder d(body);
  WalInsertData out;
  TARN_ASSIGN_OR_RETURN(out.id, read_string_id(d));
  // The byte has to be consumed even though its value is ignored, or the count after it would be
  // read one byte too early.
  TARN_ASSIGN_OR_RETURN(uint8_t reserved, d.u8());
  (void)reserved;  // written as zero, never interpreted
  TARN_ASSIGN_OR_RETURN(uint32_t n, d.fixed32());
  if (n > kMaxWalVectorLen) {
    return Status::InvalidData(limit_message("Vector dimension", n, kMaxWalVectorLen));
  }
  // Checked before the reserve, so a short body cannot cause an allocation for values it does not
  // hold. With 10 bytes left and n = 3, 10 / 4 = 2 is less than 3 and the body is refused.
  if (d.remaining() / 4 < n) return Status::InvalidData(kUnexpectedEndMessage);
  out.vector.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    TARN_ASSIGN_OR_RETURN(float v, d.f32());
    out.vector.push_back(v);
  }
  TARN_ASSIGN_OR_RETURN(out.metadata, read_metadata(d, "Metadata length", kMaxWalMetadataLen));
  return out;
}

Result<WalInsertEdgeData> decode_insert_edge(ByteSpan body) {
  Decoder d(body);
  WalInsertEdgeData out;
  TARN_ASSIGN_OR_RETURN(out.from_id, read_string_id(d));
  TARN_ASSIGN_OR_RETURN(out.to_id, read_string_id(d));
  TARN_ASSIGN_OR_RETURN(out.edge_type, read_string_id(d));
  TARN_ASSIGN_OR_RETURN(out.weight, d.f32());
  TARN_ASSIGN_OR_RETURN(out.metadata,
                        read_metadata(d, "Edge metadata length", kMaxWalMetadataLen));
  return out;
}

Result<WalDeleteEdgeData> decode_delete_edge(ByteSpan body) {
  Decoder d(body);
  WalDeleteEdgeData out;
  TARN_ASSIGN_OR_RETURN(out.from_id, read_string_id(d));
  TARN_ASSIGN_OR_RETURN(out.to_id, read_string_id(d));
  TARN_ASSIGN_OR_RETURN(out.edge_type, read_string_id(d));
  return out;
}

Result<WalSetSparseData> decode_set_sparse(ByteSpan body) {
  Decoder d(body);
  WalSetSparseData out;
  TARN_ASSIGN_OR_RETURN(out.id, read_string_id(d));
  TARN_ASSIGN_OR_RETURN(uint32_t n, d.fixed32());
  if (n > kMaxWalSparseLen) {
    return Status::InvalidData(limit_message("Sparse vector length", n, kMaxWalSparseLen));
  }
  // Each non-zero takes 8 bytes, a u32 dimension and an f32 weight, so this one test covers both
  // arrays. With n = 3, 24 bytes are needed; 23 / 8 = 2 fails.
  if (d.remaining() / 8 < n) return Status::InvalidData(kUnexpectedEndMessage);
  out.indices.reserve(n);
  out.values.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    TARN_ASSIGN_OR_RETURN(uint32_t dim, d.fixed32());
    // The `i > 0` test keeps `back()` off an empty vector. Equal neighbours are refused as well,
    // so 3, 7, 7 fails at the third dimension and a decoded vector has no duplicates.
    if (i > 0 && dim <= out.indices.back()) {
      return Status::InvalidData("sparse vector dimensions not strictly ascending");
    }
    out.indices.push_back(dim);
  }
  for (uint32_t i = 0; i < n; ++i) {
    TARN_ASSIGN_OR_RETURN(float w, d.f32());
    if (!std::isfinite(w)) return Status::InvalidData("sparse vector weight not finite");
    out.values.push_back(w);
  }
  return out;
}

Result<WalSetTokensData> decode_set_tokens(ByteSpan body) {
  Decoder d(body);
  WalSetTokensData out;
  TARN_ASSIGN_OR_RETURN(out.id, read_string_id(d));
  TARN_ASSIGN_OR_RETURN(out.dim, d.fixed32());
  TARN_ASSIGN_OR_RETURN(uint32_t n, d.fixed32());
  if (out.dim == 0 || out.dim > kMaxWalVectorLen) {
    return Status::InvalidData(limit_message("Token dimension", out.dim, kMaxWalVectorLen));
  }
  if (n == 0 || n > kMaxWalTokenCount) {
    return Status::InvalidData(limit_message("Token count", n, kMaxWalTokenCount));
  }
  // Widened before multiplying: both limits together allow 65535 x 1048576 = 68718428160 values,
  // which would wrap in 32 bits and let the length test below pass on a far smaller number.
  const uint64_t values = uint64_t{n} * out.dim;
  if (d.remaining() / 4 < values) return Status::InvalidData(kUnexpectedEndMessage);
  out.values.reserve(values);
  for (uint64_t i = 0; i < values; ++i) {
    TARN_ASSIGN_OR_RETURN(float v, d.f32());
    if (!std::isfinite(v)) return Status::InvalidData("token value not finite");
    out.values.push_back(v);
  }
  return out;
}

}  // namespace

// Codes 1 to 6 and 100 count as known; 0, 7 to 99 and 101 upwards do not. A checkpoint is known
// here although `decode_wal_record` has no record to give for it.
bool is_known_wal_entry_type(uint8_t code) { return (code >= 1 && code <= 6) || code == 100; }

// Shifts fix the byte order as little-endian whatever the host uses: a data_len of 300 (0x012C) is
// stored as 2C 01 00 00 at offsets 12 to 15.
void encode_wal_entry_header(const WalEntryHeader& h, uint8_t out[kWalEntryHeaderSize]) {
  out[0] = h.entry_type;
  out[1] = out[2] = out[3] = 0;
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(h.timestamp >> (8 * i));
  for (int i = 0; i < 4; ++i) out[12 + i] = static_cast<uint8_t>(h.data_len >> (8 * i));
  for (int i = 0; i < 4; ++i) out[16 + i] = static_cast<uint8_t>(h.checksum >> (8 * i));
}

// Only unpacks: an unknown type or an oversized data_len is returned as found, so the caller has
// to check both before relying on them.
WalEntryHeader decode_wal_entry_header(const uint8_t in[kWalEntryHeaderSize]) {
  WalEntryHeader h;
  h.entry_type = in[0];
  // Goes from the most significant byte down, pushing the earlier ones up by 8 bits each time,
  // which reverses the encoder's order.
  for (int i = 7; i >= 0; --i) h.timestamp = (h.timestamp << 8) | in[4 + i];
  for (int i = 3; i >= 0; --i) h.data_len = (h.data_len << 8) | in[12 + i];
  for (int i = 3; i >= 0; --i) h.checksum = (h.checksum << 8) | in[16 + i];
  return h;
}

Result<ByteBuffer> build_insert_node_body(std::string_view id, std::span<const float> vector,
                                          std::optional<std::string_view> metadata_json) {
  TARN_RETURN_IF_ERROR(check_string(id));
  if (vector.size() > kMaxWalVectorLen) {
    return Status::InvalidInput(limit_message("Vector dimension", vector.size(), kMaxWalVectorLen));
  }
  const size_t m = metadata_json ? metadata_json->size() : 0;
  if (m > kMaxWalMetadataLen) {
    return Status::InvalidInput(limit_message("Metadata length", m, kMaxWalMetadataLen));
  }
  ByteBuffer out;
  // The 13 fixed bytes are the id length (4), the zero byte (1), the value count (4) and the
  // metadata length (4). A two-byte id with three values and no metadata gives 13 + 2 + 12 = 27
  // bytes.
  out.reserve(13 + id.size() + 4 * vector.size() + m);
  put_string(out, id);
  put_u8(out, 0);
  put_fixed32(out, static_cast<uint32_t>(vector.size()));
  for (float v : vector) put_f32(out, v);
  put_fixed32(out, static_cast<uint32_t>(m));
  if (m != 0) put_bytes(out, *metadata_json);
  return out;
}

Result<ByteBuffer> build_delete_node_body(std::string_view id) {
  TARN_RETURN_IF_ERROR(check_string(id));
  ByteBuffer out;
  put_string(out, id);
  return out;
}

Result<ByteBuffer> build_insert_edge_body(std::string_view from_id, std::string_view to_id,
                                          std::string_view edge_type, float weight,
                                          std::optional<ByteSpan> metadata) {
  TARN_RETURN_IF_ERROR(check_string(from_id));
  TARN_RETURN_IF_ERROR(check_string(to_id));
  TARN_RETURN_IF_ERROR(check_string(edge_type));
  const size_t m = metadata ? metadata->size() : 0;
  if (m > kMaxWalMetadataLen) {
    return Status::InvalidInput(limit_message("Edge metadata length", m, kMaxWalMetadataLen));
  }
  ByteBuffer out;
  // The 20 fixed bytes are three string lengths, the weight and the metadata length, 4 bytes each.
  out.reserve(20 + from_id.size() + to_id.size() + edge_type.size() + m);
  put_string(out, from_id);
  put_string(out, to_id);
  put_string(out, edge_type);
  put_f32(out, weight);
  put_fixed32(out, static_cast<uint32_t>(m));
  if (m != 0) put_bytes(out, *metadata);
  return out;
}

Result<ByteBuffer> build_delete_edge_body(std::string_view from_id, std::string_view to_id,
                                          std::string_view edge_type) {
  TARN_RETURN_IF_ERROR(check_string(from_id));
  TARN_RETURN_IF_ERROR(check_string(to_id));
  TARN_RETURN_IF_ERROR(check_string(edge_type));
  ByteBuffer out;
  put_string(out, from_id);
  put_string(out, to_id);
  put_string(out, edge_type);
  return out;
}

Result<ByteBuffer> build_set_sparse_body(std::string_view id, std::span<const uint32_t> indices,
                                         std::span<const float> values) {
  TARN_RETURN_IF_ERROR(check_string(id));
  // The body stores a single count for both arrays, so with unequal lengths the decoder would
  // split dimensions and weights at the wrong place.
  if (indices.size() != values.size()) {
    return Status::InvalidInput("sparse vector with " + std::to_string(indices.size()) +
                                " dimensions and " + std::to_string(values.size()) + " weights");
  }
  if (indices.size() > kMaxWalSparseLen) {
    return Status::InvalidInput(
        limit_message("Sparse vector length", indices.size(), kMaxWalSparseLen));
  }
  ByteBuffer out;
  out.reserve(8 + id.size() + 8 * indices.size());
  put_string(out, id);
  put_fixed32(out, static_cast<uint32_t>(indices.size()));
  // All dimensions come before the first weight, the order in which `decode_set_sparse` reads them
  // in two loops.
  for (uint32_t dim : indices) put_fixed32(out, dim);
  for (float w : values) put_f32(out, w);
  return out;
}

// Takes 64-bit sizes so that a caller's value is compared with the limits before anything narrows
// it.
Status check_set_tokens_body(std::string_view id, uint64_t dim, uint64_t count) {
  TARN_RETURN_IF_ERROR(check_string(id));
  if (dim == 0 || dim > kMaxWalVectorLen) {
    return Status::InvalidInput(limit_message("Token dimension", dim, kMaxWalVectorLen));
  }
  if (count == 0 || count > kMaxWalTokenCount) {
    return Status::InvalidInput(limit_message("Token count", count, kMaxWalTokenCount));
  }
  // The 12 fixed bytes are the id length, the dimension and the count. The limits tested above
  // keep the product well within 64 bits. Both factors can be allowed and the body still be too
  // large: 30000 tokens of 1024 values take 122880000 bytes, over the 104857600 permitted.
  const uint64_t size = 12 + id.size() + 4 * dim * count;
  if (size > kMaxWalDataLen) {
    return Status::InvalidInput("Token matrix of " + std::to_string(count) + " tokens x " +
                                std::to_string(dim) + " values (" + std::to_string(size) +
                                " bytes) exceeds the largest log entry of " +
                                std::to_string(kMaxWalDataLen) + " bytes");
  }
  return Status::OK();
}

Result<ByteBuffer> build_set_tokens_body(std::string_view id, uint32_t dim,
                                         std::span<const float> values) {
  // A zero `dim` yields a count of 0 instead of a division by zero, and `check_set_tokens_body`
  // then refuses it. Empty `values` also give count 0 and are refused there.
  const uint64_t count = dim == 0 ? 0 : values.size() / dim;
  // Without this test the division would round down: 10 values with `dim` 4 would be logged as 2
  // tokens, followed by 2 values the count does not cover.
  if (dim != 0 && values.size() % dim != 0) {
    return Status::InvalidInput("token values are not a whole number of tokens");
  }
  TARN_RETURN_IF_ERROR(check_set_tokens_body(id, dim, count));
  ByteBuffer out;
  out.reserve(12 + id.size() + 4 * values.size());
  put_string(out, id);
  put_fixed32(out, dim);
  put_fixed32(out, static_cast<uint32_t>(count));
  const size_t at = out.size();
  out.resize(at + 4 * values.size());
  // The host is little-endian (x86-64), as the log is.
  std::memcpy(out.data() + at, values.data(), 4 * values.size());
  return out;
}

// Shared by the record ids, the edge endpoints and the edge types. On success the reader stands
// just past the string, ready for the next field.
Result<std::string> read_string_id(Decoder& reader) {
  TARN_ASSIGN_OR_RETURN(uint32_t len, reader.fixed32());
  if (len > kMaxWalStringLen) {
    return Status::InvalidData(limit_message("String ID length", len, kMaxWalStringLen));
  }
  return reader.utf8(len);
}

// Trusts `entry.type` to describe the body's layout, as bodies do not name their own type.
Result<WalRecord> decode_wal_record(const WalEntry& entry) {
  const ByteSpan body(entry.body);
  switch (entry.type) {
    case WalEntryType::InsertNode: {
      TARN_ASSIGN_OR_RETURN(WalInsertData v, decode_insert_node(body));
      return WalRecord(std::move(v));
    }
    case WalEntryType::DeleteNode: {
      Decoder d(body);
      TARN_ASSIGN_OR_RETURN(std::string id, read_string_id(d));
      return WalRecord(WalDeleteData{std::move(id)});
    }
    case WalEntryType::InsertEdge: {
      TARN_ASSIGN_OR_RETURN(WalInsertEdgeData v, decode_insert_edge(body));
      return WalRecord(std::move(v));
    }
    case WalEntryType::DeleteEdge: {
      TARN_ASSIGN_OR_RETURN(WalDeleteEdgeData v, decode_delete_edge(body));
      return WalRecord(std::move(v));
    }
    case WalEntryType::SetSparse: {
      TARN_ASSIGN_OR_RETURN(WalSetSparseData v, decode_set_sparse(body));
      return WalRecord(std::move(v));
    }
    case WalEntryType::SetTokens: {
      TARN_ASSIGN_OR_RETURN(WalSetTokensData v, decode_set_tokens(body));
      return WalRecord(std::move(v));
    }
    // Leaves the switch for the error below, which a type value outside the enum reaches too.
    case WalEntryType::Checkpoint:
      break;
  }
  return Status::InvalidData("WAL entry of type " +
                             std::to_string(static_cast<unsigned>(entry.type)) +
                             " carries no record");
}

}  // namespace tarndb
