// Write-ahead log entries: the 20-byte entry header, the five body layouts and their limits.
//
// Entry on disk: type (1 byte), 3 zero bytes, timestamp (u64), data_len (u32), checksum (u32:
// CRC-32 of the body only, 0 for an empty body), then data_len bytes of body. Body integers are
// little-endian u32 and strings are a u32 byte length then UTF-8 bytes:
//   InsertNode  id, one zero byte, n, n f32 values, metadata length m, m bytes of JSON text
//   DeleteNode  id
//   InsertEdge  from, to, edge type, f32 weight, metadata length m (0 = none), m bytes
//   DeleteEdge  from, to, edge type
//   SetSparse   id, n, n u32 dimensions (strictly ascending), n f32 weights (finite): the sparse
//               vector of the record `id` as the entries before it left that record
//   SetTokens   id, d, n, n x d f32 values: the token embeddings of the multi-vector record
//               `id`, logged right after the record's insert entry
//
// The limits below bound every length read from a body. The body builders enforce the same
// limits, so that nothing is acknowledged that replay would later skip as malformed.
//
// Thread safety: pure functions over caller-owned values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/coding.h"
#include "common/status.h"

namespace tarndb {

enum class WalEntryType : uint8_t {
  InsertNode = 1,
  DeleteNode = 2,
  InsertEdge = 3,
  DeleteEdge = 4,
  //! Logs written before sparse vectors were logged simply hold none of these.
  SetSparse = 5,
  //! Logs written before token embeddings were logged simply hold none of these.
  SetTokens = 6,
  //! Never written by this system; replay starts after the last one found.
  Checkpoint = 100,
};
bool is_known_wal_entry_type(uint8_t code);

inline constexpr size_t kWalEntryHeaderSize = 20;
inline constexpr uint32_t kMaxWalDataLen = 104857600;       // 100 MiB
inline constexpr uint32_t kMaxWalStringLen = 65536;
inline constexpr uint32_t kMaxWalVectorLen = 1048576;
inline constexpr uint32_t kMaxWalMetadataLen = 16777216;    // 16 MiB, records and edges alike
inline constexpr uint32_t kMaxWalSparseLen = 1048576;       // non-zeros of one sparse vector
inline constexpr uint32_t kMaxWalTokenCount = 65535;        // tokens of one record

struct WalEntryHeader {
  uint8_t entry_type = 0;  // a WalEntryType code, or an unknown one read from disk
  uint64_t timestamp = 0;
  uint32_t data_len = 0;
  uint32_t checksum = 0;
};

void encode_wal_entry_header(const WalEntryHeader& header, uint8_t out[kWalEntryHeaderSize]);
WalEntryHeader decode_wal_entry_header(const uint8_t in[kWalEntryHeaderSize]);

//! An entry read back from the log, body CRC already verified.
struct WalEntry {
  WalEntryType type = WalEntryType::InsertNode;
  uint64_t timestamp = 0;
  ByteBuffer body;
};

struct WalInsertData {
  std::string id;
  std::vector<float> vector;
  //! JSON text; absent when the logged length was 0.
  std::optional<std::string> metadata;
};
struct WalDeleteData {
  std::string id;
};
struct WalInsertEdgeData {
  std::string from_id;
  std::string to_id;
  std::string edge_type;
  float weight = 0;
  std::optional<std::string> metadata;
};
struct WalDeleteEdgeData {
  std::string from_id;
  std::string to_id;
  std::string edge_type;
};
struct WalSetSparseData {
  std::string id;
  std::vector<uint32_t> indices;
  std::vector<float> values;
};
struct WalSetTokensData {
  std::string id;
  uint32_t dim = 0;
  //! count x dim values.
  std::vector<float> values;
};
using WalRecord = std::variant<WalInsertData, WalDeleteData, WalInsertEdgeData, WalDeleteEdgeData,
                               WalSetSparseData, WalSetTokensData>;

// ---- Bodies. Each builder fails, before producing anything, when a piece exceeds its limit.

Result<ByteBuffer> build_insert_node_body(std::string_view id, std::span<const float> vector,
                                          std::optional<std::string_view> metadata_json);
Result<ByteBuffer> build_delete_node_body(std::string_view id);
Result<ByteBuffer> build_insert_edge_body(std::string_view from_id, std::string_view to_id,
                                          std::string_view edge_type, float weight,
                                          std::optional<ByteSpan> metadata);
Result<ByteBuffer> build_delete_edge_body(std::string_view from_id, std::string_view to_id,
                                          std::string_view edge_type);
//! `indices` and `values` have equal lengths; the ordering and finiteness that decoding checks
//! are the caller's (a sparse vector's own invariant).
Result<ByteBuffer> build_set_sparse_body(std::string_view id, std::span<const uint32_t> indices,
                                         std::span<const float> values);

//! `values` holds whole tokens of `dim` values. Fails when there are more than
//! kMaxWalTokenCount tokens or the body would exceed kMaxWalDataLen.
Result<ByteBuffer> build_set_tokens_body(std::string_view id, uint32_t dim,
                                         std::span<const float> values);
//! The check of build_set_tokens_body without building anything, so that a write can be refused
//! before it changes the store.
Status check_set_tokens_body(std::string_view id, uint64_t dim, uint64_t count);

//! Reads a u32-length-prefixed UTF-8 string of at most 65536 bytes.
Result<std::string> read_string_id(Decoder& reader);

//! Decodes the body of an insert, delete, edge-insert, edge-delete or sparse-vector entry. A malformed body
//! (too short for what it announces, a limit exceeded, invalid UTF-8) is an error; replay
//! skips such entries.
Result<WalRecord> decode_wal_record(const WalEntry& entry);

}  // namespace tarndb
