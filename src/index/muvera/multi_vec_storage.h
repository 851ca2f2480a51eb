// MultiVecStorage: the token embeddings of a multi-vector store, keyed by record slot. All
// tokens lie in one flat float sequence; entry s of the offset table says where slot s's tokens
// start (counted in tokens) and how many there are. Slots that never received tokens have no
// entry or an empty one; writing slot s pads the table with empty entries up to s. Tokens are
// only appended: a slot written again points at its new run, and the old run stays until
// compaction copies the kept runs densely. Everything appended since `synced_values()` is what
// the token file lacks.
//
// Byte forms: the token bytes are every value as a little-endian f32; the offset bytes are, per
// slot, the start as a little-endian u32 and the count as a little-endian u16.
//
// Thread safety: not synchronised; the store reaches it under its side-index lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/coding.h"
#include "common/slot_remap.h"
#include "common/status.h"
#include "index/muvera/token_matrix.h"

namespace tarndb {

//! Most tokens one record keeps (the entry's count is a u16).
inline constexpr size_t kMaxTokensPerRecord = 65535;

class MultiVecStorage {
 public:
  struct Entry {
    uint32_t start = 0;
    uint16_t count = 0;
  };

  explicit MultiVecStorage(size_t dim) : dim_(dim) {}

  //! Whether `count` more tokens fit: at most kMaxTokensPerRecord, and a start index that fits
  //! a u32. Errors: "Token count overflow (>65K tokens per doc)", "Multi-vector offset
  //! overflow".
  Status check_add(size_t count) const;
  //! Stores `tokens` (check_add passed, token length dim()) as the tokens of `slot`.
  void put(uint32_t slot, TokenSpan tokens);
  //! Points `to` at the tokens of `from` (a record that moved to a new slot).
  void move(uint32_t from, uint32_t to);
  //! The tokens of `slot`, borrowed until the next change; none when the slot has no entry.
  std::optional<TokenSpan> get_tokens(uint32_t slot) const;

  //! The storage renumbered by `remap` (old slot -> new slot), kept runs copied densely.
  MultiVecStorage compacted(const SlotRemap& remap) const;

  size_t dim() const { return dim_; }
  size_t entry_count() const { return offsets_.size(); }
  bool is_empty() const { return offsets_.empty(); }
  //! Tokens stored, kept runs and abandoned ones alike.
  size_t token_count() const { return dim_ == 0 ? 0 : values_.size() / dim_; }
  const std::vector<float>& values() const { return values_; }
  size_t memory_bytes() const {
    return values_.capacity() * sizeof(float) + offsets_.capacity() * sizeof(Entry);
  }

  ByteBuffer offsets_to_bytes() const;
  ByteBuffer vectors_to_bytes() const;
  //! Decodes the two byte forms. Every entry must lie inside the token data. Invalid-data
  //! errors: "Vector bytes not aligned to f32", "Offset bytes not aligned to 6-byte (start,
  //! count) entries", "Multi-vector offset entry {s} points past the token data".
  static Result<MultiVecStorage> from_bytes(ByteSpan token_bytes, ByteSpan offset_bytes,
                                            size_t dim);
  //! Keeps only the first `values` floats (those a token file holds durably).
  static Result<MultiVecStorage> from_values(std::vector<float> values, ByteSpan offset_bytes,
                                             size_t dim);

  //! Floats already written to the token file.
  size_t synced_values() const { return synced_values_; }
  void set_synced_values(size_t n) { synced_values_ = n; }

 private:
  size_t dim_;
  std::vector<float> values_;
  std::vector<Entry> offsets_;
  size_t synced_values_ = 0;
};

}  // namespace tarndb
