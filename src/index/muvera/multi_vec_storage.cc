/*
 * Holds the tokens of all records in one flat array of floats, with a table that gives each slot
 * the start and count of its run, measured in tokens. Adding appends a run and points the slot at
 * it, so replaced runs stay in the array until `compacted` copies the kept ones into a new
 * storage. The byte conversions write the table and the array separately, and the decoders check
 * the table against the array before they accept it.
 */
#include "index/muvera/multi_vec_storage.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "common/check.h"

namespace tarndb {

// Callers run this before `put`, which treats a failure as a broken precondition. Replaced runs
// still count towards the total, because starts are positions in the whole array and must fit 32
// bits.
Status MultiVecStorage::check_add(size_t count) const {
  if (count > kMaxTokensPerRecord) return Status::Error("Token count overflow (>65K tokens per doc)");
  if (token_count() + count > uint64_t{std::numeric_limits<uint32_t>::max()}) {
    return Status::Error("Multi-vector offset overflow");
  }
  return Status::OK();
}

// `tokens` must point outside this storage, because the insert can reallocate `values_`; for the
// same reason, spans from `get_tokens` do not outlive a `put`.
void MultiVecStorage::put(uint32_t slot, TokenSpan tokens) {
  TARN_CHECK(tokens.count == 0 || tokens.dim == dim_, "token length differs from the storage's");
  TARN_CHECK(check_add(tokens.count).ok(), "token limits not checked before put");
  if (offsets_.size() <= slot) offsets_.resize(size_t{slot} + 1);
  // The start is taken before the insert: with 10 tokens stored, a new run of 3 gets the entry
  // (10, 3).
  const uint32_t start = static_cast<uint32_t>(token_count());
  values_.insert(values_.end(), tokens.data, tokens.data + tokens.count * dim_);
  offsets_[slot] = Entry{start, static_cast<uint16_t>(tokens.count)};
}

void MultiVecStorage::move(uint32_t from, uint32_t to) {
  if (from == to || from >= offsets_.size()) return;
  if (offsets_.size() <= to) offsets_.resize(size_t{to} + 1);
  // Only the entry is copied, so both slots name the same run until one of them is written again.
  offsets_[to] = offsets_[from];
}

std::optional<TokenSpan> MultiVecStorage::get_tokens(uint32_t slot) const {
  // No value means the slot lies past the table; a slot inside it yields a span even when its
  // count is 0.
  if (slot >= offsets_.size()) return std::nullopt;
  const Entry& e = offsets_[slot];
  return TokenSpan{values_.data() + size_t{e.start} * dim_, e.count, dim_};
}

MultiVecStorage MultiVecStorage::compacted(const SlotRemap& remap) const {
  MultiVecStorage out(dim_);
  if (remap.empty()) return out;
  uint32_t last = 0;
  // The table is sized by the largest new slot, so every mapped slot can be indexed even if the
  // new numbers have gaps.
  for (const auto& [old_slot, new_slot] : remap) last = std::max(last, new_slot);
  out.offsets_.resize(size_t{last} + 1);
  std::vector<std::pair<uint32_t, uint32_t>> kept;  // (new slot, old slot)
  for (uint32_t s = 0; s < offsets_.size(); ++s) {
    if (auto it = remap.find(s); it != remap.end()) kept.emplace_back(it->second, s);
  }
  // Sorting by new slot lays the runs out in slot order, whatever order the map or the old table
  // had.
  std::sort(kept.begin(), kept.end());
  size_t total = 0;
  for (const auto& [new_slot, old_slot] : kept) total += offsets_[old_slot].count;
  out.values_.reserve(total * dim_);
  for (const auto& [new_slot, old_slot] : kept) {
    const Entry& e = offsets_[old_slot];
    // Runs are packed end to end: if new slots 0 and 1 take 3 and 2 tokens, their entries become
    // (0, 3) and (3, 2). Two old slots sharing a run each get a copy of their own.
    out.offsets_[new_slot] = Entry{static_cast<uint32_t>(out.token_count()), e.count};
    const float* src = values_.data() + size_t{e.start} * dim_;
    out.values_.insert(out.values_.end(), src, src + size_t{e.count} * dim_);
  }
  return out;
}

// The layout must match what `from_values` reads, lowest byte first: start 3 with count 258
// becomes 3, 0, 0, 0, 2, 1.
ByteBuffer MultiVecStorage::offsets_to_bytes() const {
  ByteBuffer out;
  out.reserve(offsets_.size() * 6);
  for (const Entry& e : offsets_) {
    put_fixed32(out, e.start);
    put_u8(out, static_cast<uint8_t>(e.count));
    put_u8(out, static_cast<uint8_t>(e.count >> 8));
  }
  return out;
}

ByteBuffer MultiVecStorage::vectors_to_bytes() const {
  ByteBuffer out(values_.size() * 4);
  // The host is little-endian (x86-64), as the files are.
  if (!values_.empty()) std::memcpy(out.data(), values_.data(), out.size());
  return out;
}

Result<MultiVecStorage> MultiVecStorage::from_values(std::vector<float> values,
                                                     ByteSpan offset_bytes, size_t dim) {
  if (offset_bytes.size() % 6 != 0) {
    return Status::InvalidData("Offset bytes not aligned to 6-byte (start, count) entries");
  }
  if (dim == 0 || values.size() % dim != 0) {
    return Status::InvalidData("Token data of " + std::to_string(values.size()) +
                               " values is not a whole number of " + std::to_string(dim) +
                               "-value tokens");
  }
  MultiVecStorage out(dim);
  const size_t tokens = values.size() / dim;
  const size_t n = offset_bytes.size() / 6;
  out.offsets_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = offset_bytes.data() + 6 * i;
    const uint32_t start = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                           uint32_t{p[3]} << 24;
    const uint16_t count = static_cast<uint16_t>(p[4] | p[5] << 8);
    // The sum is formed in 64 bits, since a start near the 32-bit limit could wrap round and pass
    // the check. Entries may share or overlap runs; only their ends are tested.
    if (uint64_t{start} + count > tokens) {
      return Status::InvalidData("Multi-vector offset entry " + std::to_string(i) +
                                 " points past the token data");
    }
    out.offsets_[i] = Entry{start, count};
  }
  out.values_ = std::move(values);
  // The values are taken to be in the token file already, so the next sync appends only what is
  // added later.
  out.synced_values_ = out.values_.size();
  return out;
}

Result<MultiVecStorage> MultiVecStorage::from_bytes(ByteSpan token_bytes, ByteSpan offset_bytes,
                                                    size_t dim) {
  if (token_bytes.size() % 4 != 0) return Status::InvalidData("Vector bytes not aligned to f32");
  std::vector<float> values(token_bytes.size() / 4);
  // Copying the bytes avoids reading floats through a byte pointer that may not be aligned for
  // them.
  if (!values.empty()) std::memcpy(values.data(), token_bytes.data(), token_bytes.size());
  TARN_ASSIGN_OR_RETURN(MultiVecStorage out,
                        from_values(std::move(values), offset_bytes, dim));
  // Token bytes from the container blob are not in any token file.
  out.synced_values_ = 0;
  return out;
}

}  // namespace tarndb
