#include "index/sparse/sparse_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "common/check.h"
#include "common/encoding.h"

namespace tarndb {
namespace {

// Maps a float to an integer whose order is the IEEE total order (-NaN < -inf < ... < -0 < +0
// < ... < inf < NaN), so that even a NaN score sorts consistently.
int32_t total_order_key(float v) {
  const int32_t bits = std::bit_cast<int32_t>(v);
  return bits ^ ((bits >> 31) & 0x7fffffff);
}

// Better hit first: higher score, then higher slot.
bool ranks_before(const SparseHit& a, const SparseHit& b) {
  const int32_t ka = total_order_key(a.score);
  const int32_t kb = total_order_key(b.score);
  return ka != kb ? ka > kb : a.slot > b.slot;
}

// Per-thread scoring scratch, reused between queries. Only the entries of `touched` are ever
// non-zero in `seen` between queries.
struct Scratch {
  std::vector<float> score;
  std::vector<uint8_t> seen;
  std::vector<uint32_t> touched;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

Status deserialize_error(const Status& st) {
  return Status::InvalidData("SparseIndex deserialize: " + st.message());
}

Status corrupted(uint32_t slot, const char* what) {
  return Status::InvalidData("Corrupted SparseIndex: vector at slot " + std::to_string(slot) +
                             " has " + what);
}

}  // namespace

void SparseIndex::insert(uint32_t slot, const SparseVector& vector) {
  remove(slot);
  Forward entry;
  entry.reserve(vector.size());
  const auto dims = vector.indices();
  const auto values = vector.values();
  for (size_t i = 0; i < dims.size(); ++i) {
    PostingList& list = postings_[dims[i]];
    TARN_CHECK(list.size() < UINT32_MAX, "posting list longer than u32 positions");
    entry.push_back(Nonzero{dims[i], static_cast<uint32_t>(list.size())});
    list.push_back(PostingElement{slot, values[i]});
  }
  forward_.emplace(slot, std::move(entry));
  slot_bound_ = std::max<uint64_t>(slot_bound_, uint64_t{slot} + 1);
}

void SparseIndex::remove_element(uint32_t dim, uint32_t pos) {
  auto it = postings_.find(dim);
  TARN_CHECK(it != postings_.end() && pos < it->second.size(), "sparse posting out of step");
  PostingList& list = it->second;
  const uint32_t last = static_cast<uint32_t>(list.size() - 1);
  if (pos != last) {
    const PostingElement moved = list[last];
    list[pos] = moved;
    Forward& owner = forward_.at(moved.id);
    auto nz = std::lower_bound(owner.begin(), owner.end(), dim,
                               [](const Nonzero& n, uint32_t d) { return n.dim < d; });
    TARN_CHECK(nz != owner.end() && nz->dim == dim && nz->pos == last,
               "sparse forward entry out of step");
    nz->pos = pos;
  }
  list.pop_back();
  if (list.empty()) postings_.erase(it);
}

void SparseIndex::remove(uint32_t slot) {
  auto it = forward_.find(slot);
  if (it == forward_.end()) return;
  const Forward entry = std::move(it->second);
  forward_.erase(it);
  for (const Nonzero& nz : entry) remove_element(nz.dim, nz.pos);
}

void SparseIndex::remap_slot(uint32_t old_slot, uint32_t new_slot) {
  if (old_slot == new_slot || !contains(old_slot)) return;
  // First, while `old_slot`'s entry is still reachable: emptying `new_slot` may move elements of
  // `old_slot` within their lists.
  remove(new_slot);
  auto it = forward_.find(old_slot);
  Forward entry = std::move(it->second);
  forward_.erase(it);
  for (const Nonzero& nz : entry) postings_.at(nz.dim)[nz.pos].id = new_slot;
  forward_.emplace(new_slot, std::move(entry));
  slot_bound_ = std::max<uint64_t>(slot_bound_, uint64_t{new_slot} + 1);
}

SparseIndex SparseIndex::compacted(const SlotRemap& remap) const {
  SparseIndex out;
  // Slot order, so that posting lists come out in the same order on every run.
  std::vector<std::pair<uint32_t, uint32_t>> kept;
  kept.reserve(forward_.size());
  for (const auto& [slot, entry] : forward_) {
    if (auto to = remap.find(slot); to != remap.end()) kept.emplace_back(to->second, slot);
  }
  std::sort(kept.begin(), kept.end());
  for (const auto& [to, from] : kept) out.insert(to, *get(from));
  return out;
}

void SparseIndex::retain(const std::function<bool(uint32_t)>& keep) {
  std::vector<uint32_t> dropped;
  for (const auto& [slot, entry] : forward_) {
    if (!keep(slot)) dropped.push_back(slot);
  }
  for (const uint32_t slot : dropped) remove(slot);
  recompute_slot_bound();
}

void SparseIndex::recompute_slot_bound() {
  slot_bound_ = 0;
  for (const auto& [slot, entry] : forward_) {
    slot_bound_ = std::max<uint64_t>(slot_bound_, uint64_t{slot} + 1);
  }
}

std::optional<SparseVector> SparseIndex::get(uint32_t slot) const {
  auto it = forward_.find(slot);
  if (it == forward_.end()) return std::nullopt;
  std::vector<uint32_t> indices;
  std::vector<float> values;
  indices.reserve(it->second.size());
  values.reserve(it->second.size());
  for (const Nonzero& nz : it->second) {
    indices.push_back(nz.dim);
    values.push_back(postings_.at(nz.dim)[nz.pos].weight);
  }
  return SparseVector::from_sorted(std::move(indices), std::move(values));
}

size_t SparseIndex::posting_len(uint32_t dim) const {
  auto it = postings_.find(dim);
  return it == postings_.end() ? 0 : it->second.size();
}

std::vector<SparseHit> SparseIndex::search(const SparseVector& query, size_t k) const {
  return search_impl(query, k, nullptr);
}

std::vector<SparseHit> SparseIndex::search_with_bitmap(const SparseVector& query, size_t k,
                                                       const Roaring& allowed) const {
  return search_impl(query, k, &allowed);
}

std::vector<SparseHit> SparseIndex::search_impl(const SparseVector& query, size_t k,
                                                const Roaring* allowed) const {
  if (k == 0 || forward_.empty()) return {};
  // The allowed slots as a bitset: one test per posting element instead of a Roaring lookup.
  std::vector<uint64_t> allowed_bits;
  if (allowed != nullptr) {
    allowed_bits.assign((slot_bound_ + 63) / 64, 0);
    for (const uint32_t slot : *allowed) {
      if (slot >= slot_bound_) break;
      allowed_bits[slot >> 6] |= uint64_t{1} << (slot & 63);
    }
  }

  Scratch& s = scratch();
  if (s.score.size() < slot_bound_) {
    s.score.resize(slot_bound_);
    s.seen.resize(slot_bound_);
  }
  s.touched.clear();
  const auto dims = query.indices();
  const auto weights = query.values();
  for (size_t i = 0; i < dims.size(); ++i) {
    auto it = postings_.find(dims[i]);
    if (it == postings_.end()) continue;
    const float qw = weights[i];
    for (const PostingElement& e : it->second) {
      if (allowed != nullptr && (allowed_bits[e.id >> 6] >> (e.id & 63) & 1) == 0) continue;
      if (!s.seen[e.id]) {
        s.seen[e.id] = 1;
        s.score[e.id] = 0.0f;
        s.touched.push_back(e.id);
      }
      s.score[e.id] += e.weight * qw;
    }
  }

  std::vector<SparseHit> hits;
  hits.reserve(s.touched.size());
  for (const uint32_t slot : s.touched) {
    hits.push_back(SparseHit{slot, s.score[slot]});
    s.seen[slot] = 0;
  }
  if (hits.size() > k) {
    std::nth_element(hits.begin(), hits.begin() + static_cast<ptrdiff_t>(k), hits.end(),
                     ranks_before);
    hits.resize(k);
  }
  std::sort(hits.begin(), hits.end(), ranks_before);
  return hits;
}

Result<ByteBuffer> SparseIndex::to_bytes() const {
  // Keys in ascending order, so that equal indexes encode to equal bytes.
  std::vector<uint32_t> dims;
  dims.reserve(postings_.size());
  for (const auto& [dim, list] : postings_) dims.push_back(dim);
  std::sort(dims.begin(), dims.end());
  std::vector<uint32_t> slots;
  slots.reserve(forward_.size());
  for (const auto& [slot, entry] : forward_) slots.push_back(slot);
  std::sort(slots.begin(), slots.end());

  ByteBuffer out;
  BinaryWriter w(out);
  w.count(dims.size());
  for (const uint32_t dim : dims) {
    const PostingList& list = postings_.at(dim);
    w.u32(dim);
    w.count(list.size());
    for (const PostingElement& e : list) {
      w.u32(e.id);
      w.f32(e.weight);
    }
  }
  w.count(slots.size());
  for (const uint32_t slot : slots) {
    const Forward& entry = forward_.at(slot);
    w.u32(slot);
    w.count(entry.size());
    for (const Nonzero& nz : entry) w.u32(nz.dim);
    w.count(entry.size());
    for (const Nonzero& nz : entry) w.f32(postings_.at(nz.dim)[nz.pos].weight);
  }
  w.u64(forward_.size());
  return out;
}

Result<SparseIndex> SparseIndex::from_bytes(ByteSpan bytes) {
  struct Stored {
    uint32_t slot;
    std::vector<uint32_t> indices;
    std::vector<float> values;
  };
  BinaryReader r(bytes);
  auto decode = [&]() -> Result<std::vector<Stored>> {
    // The posting lists must be well formed, but the index is rebuilt from the vectors.
    TARN_ASSIGN_OR_RETURN(const uint64_t lists, r.count());
    for (uint64_t i = 0; i < lists; ++i) {
      TARN_RETURN_IF_ERROR(r.u32().status());
      TARN_ASSIGN_OR_RETURN(const uint64_t n, r.count());
      for (uint64_t j = 0; j < n; ++j) {
        TARN_RETURN_IF_ERROR(r.u32().status());
        TARN_RETURN_IF_ERROR(r.f32().status());
      }
    }
    TARN_ASSIGN_OR_RETURN(const uint64_t count, r.count());
    std::vector<Stored> stored;
    stored.reserve(bounded_reserve(count, sizeof(Stored)));
    for (uint64_t i = 0; i < count; ++i) {
      Stored s;
      TARN_ASSIGN_OR_RETURN(s.slot, r.u32());
      TARN_ASSIGN_OR_RETURN(s.indices,
                            r.sequence<uint32_t>([](BinaryReader& br) { return br.u32(); }));
      TARN_ASSIGN_OR_RETURN(s.values,
                            r.sequence<float>([](BinaryReader& br) { return br.f32(); }));
      stored.push_back(std::move(s));
    }
    TARN_RETURN_IF_ERROR(r.u64().status());
    return stored;
  };
  Result<std::vector<Stored>> decoded = decode();
  if (!decoded.ok()) return deserialize_error(decoded.status());

  SparseIndex index;
  for (Stored& s : *decoded) {
    if (s.indices.size() != s.values.size()) return corrupted(s.slot, "mismatched lengths");
    for (size_t i = 1; i < s.indices.size(); ++i) {
      if (s.indices[i - 1] >= s.indices[i]) return corrupted(s.slot, "unsorted indices");
    }
    for (const float v : s.values) {
      if (!std::isfinite(v)) return corrupted(s.slot, "non-finite weight");
    }
    // A slot that repeats keeps its last vector, as a map read does.
    index.insert(s.slot, SparseVector::from_sorted(std::move(s.indices), std::move(s.values)));
  }
  return index;
}

size_t SparseIndex::memory_bytes() const {
  size_t bytes = 0;
  for (const auto& [dim, list] : postings_) {
    bytes += sizeof(uint32_t) + sizeof(PostingList) + list.capacity() * sizeof(PostingElement);
  }
  for (const auto& [slot, entry] : forward_) {
    bytes += sizeof(uint32_t) + sizeof(Forward) + entry.capacity() * sizeof(Nonzero);
  }
  // Hash-table buckets.
  bytes += (postings_.bucket_count() + forward_.bucket_count()) * sizeof(void*);
  return bytes;
}

}  // namespace tarndb
