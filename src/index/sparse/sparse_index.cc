#include "index/sparse/sparse_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <string>

#include "common/check.h"
#include "common/encoding.h"

namespace tarndb {
namespace {

// Dead elements tolerated before they are purged, beyond a tenth of the live ones, and dead
// entry numbers before the entries are renumbered, beyond half the live entries: small indexes
// are not purged on every removal.
constexpr size_t kPurgeFloorElements = 4096;
constexpr size_t kPurgeFloorEntries = 1024;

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
  std::vector<float> bounds;
  std::vector<uint32_t> candidates;
  std::vector<float> exact;
  std::vector<size_t> cursor;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Makes room for `extra` more elements, growing by an eighth at least. Doubling would leave a
// large index's arrays a quarter empty on average; an eighth bounds that slack to about 6% at
// the price of more (sequential) copies.
template <class T>
void reserve_for(std::vector<T>& v, size_t extra) {
  const size_t need = v.size() + extra;
  if (need > v.capacity()) v.reserve(std::max(need, v.size() + v.size() / 8 + 4));
}

// Gives back the spare capacity once it exceeds a quarter of the size.
template <class T>
void trim(std::vector<T>& v) {
  if (v.capacity() > v.size() + v.size() / 4 + 16) v.shrink_to_fit();
}

// Appends `v` as a little-endian base-128 varint.
size_t put_varint(uint8_t* out, uint32_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<uint8_t>(v);
  return n;
}

bool doc_before(const PostingElement& e, uint32_t doc) { return e.id < doc; }

// The first position at or after `from` whose doc is not below `doc`: exponential steps from
// `from`, then a binary search, so a run of ascending lookups costs about log(gap) each.
size_t gallop(const std::vector<PostingElement>& list, size_t from, uint32_t doc) {
  const size_t n = list.size();
  if (from >= n || list[from].id >= doc) return from;
  size_t lo = from;  // list[lo].id < doc
  size_t step = 1;
  size_t hi = from + 1;
  while (hi < n && list[hi].id < doc) {
    lo = hi;
    step *= 2;
    hi = from + step;
  }
  hi = std::min(hi, n);
  return static_cast<size_t>(
      std::lower_bound(list.begin() + static_cast<ptrdiff_t>(lo) + 1,
                       list.begin() + static_cast<ptrdiff_t>(hi), doc, doc_before) -
      list.begin());
}

Status deserialize_error(const Status& st) {
  return Status::InvalidData("SparseIndex deserialize: " + st.message());
}

Status corrupted(uint32_t slot, const char* what) {
  return Status::InvalidData("Corrupted SparseIndex: vector at slot " + std::to_string(slot) +
                             " has " + what);
}

}  // namespace

void SparseIndex::SlotTable::set(uint32_t slot, uint32_t doc) {
  const size_t page = slot >> kPageBits;
  if (page >= pages_.size()) {
    if (doc == kNone) return;
    pages_.resize(page + 1);
  }
  std::vector<uint32_t>& p = pages_[page];
  if (p.empty()) {
    if (doc == kNone) return;
    p.assign(size_t{1} << kPageBits, kNone);
  }
  p[slot & kPageMask] = doc;
}

size_t SparseIndex::SlotTable::memory_bytes() const {
  size_t bytes = pages_.capacity() * sizeof(pages_[0]);
  for (const auto& p : pages_) bytes += p.capacity() * sizeof(uint32_t);
  return bytes;
}

void SparseIndex::insert(uint32_t slot, const SparseVector& vector) {
  kill_slot(slot);
  TARN_CHECK(doc_slot_.size() < kNone, "sparse entry numbers exhausted");
  const auto doc = static_cast<uint32_t>(doc_slot_.size());
  reserve_for(doc_slot_, 1);
  doc_slot_.push_back(slot);
  reserve_for(doc_forward_, 1);
  doc_forward_.push_back(forward_.size());
  if ((doc >> 6) >= live_bits_.size()) {
    reserve_for(live_bits_, 1);
    live_bits_.push_back(0);
  }
  live_bits_[doc >> 6] |= uint64_t{1} << (doc & 63);
  slot_doc_.set(slot, doc);

  const auto dims = vector.indices();
  const auto values = vector.values();
  uint8_t buf[5];
  uint32_t previous = 0;
  for (size_t i = 0; i < dims.size(); ++i) {
    const size_t n = put_varint(buf, dims[i] - previous);
    previous = dims[i];
    reserve_for(forward_, n);
    forward_.insert(forward_.end(), buf, buf + n);
    PostingList& list = postings_[dims[i]];
    reserve_for(list.elements, 1);
    list.elements.push_back(PostingElement{doc, values[i]});
    list.max_weight = std::max(list.max_weight, values[i]);
    list.min_weight = std::min(list.min_weight, values[i]);
  }
  ++live_docs_;
  live_postings_ += dims.size();
  maybe_purge();
}

size_t SparseIndex::dims_count(uint32_t doc) const {
  const uint64_t begin = doc_forward_[doc];
  const uint64_t end = doc + 1 < doc_forward_.size() ? doc_forward_[doc + 1] : forward_.size();
  size_t n = 0;
  for (uint64_t i = begin; i < end; ++i) n += (forward_[i] & 0x80) == 0;
  return n;
}

void SparseIndex::decode_dims(uint32_t doc, std::vector<uint32_t>& out) const {
  const uint64_t end = doc + 1 < doc_forward_.size() ? doc_forward_[doc + 1] : forward_.size();
  uint32_t dim = 0;
  uint32_t value = 0;
  unsigned shift = 0;
  for (uint64_t i = doc_forward_[doc]; i < end; ++i) {
    value |= static_cast<uint32_t>(forward_[i] & 0x7f) << shift;
    if (forward_[i] & 0x80) {
      shift += 7;
      continue;
    }
    dim += value;
    out.push_back(dim);
    value = 0;
    shift = 0;
  }
}

void SparseIndex::kill_slot(uint32_t slot) {
  const uint32_t doc = slot_doc_.get(slot);
  if (doc == kNone) return;
  slot_doc_.set(slot, kNone);
  doc_slot_[doc] = kNone;
  live_bits_[doc >> 6] &= ~(uint64_t{1} << (doc & 63));
  const size_t n = dims_count(doc);
  live_postings_ -= n;
  dead_postings_ += n;
  --live_docs_;
  ++dead_docs_;
}

void SparseIndex::maybe_purge() {
  if (dead_docs_ > live_docs_ / 2 + kPurgeFloorEntries) {
    purge();
  } else if (dead_postings_ > live_postings_ / 10 + kPurgeFloorElements) {
    purge_elements();
  }
}

void SparseIndex::purge_elements() {
  for (auto it = postings_.begin(); it != postings_.end();) {
    PostingList& list = it->second;
    std::vector<PostingElement>& elements = list.elements;
    // Elements before the first dead one stay where they are.
    size_t out = 0;
    while (out < elements.size() && is_live_doc(elements[out].id)) ++out;
    if (out == elements.size()) {
      ++it;
      continue;
    }
    float max_weight = -std::numeric_limits<float>::infinity();
    float min_weight = std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < out; ++i) {
      max_weight = std::max(max_weight, elements[i].weight);
      min_weight = std::min(min_weight, elements[i].weight);
    }
    for (size_t i = out + 1; i < elements.size(); ++i) {
      const PostingElement e = elements[i];
      if (!is_live_doc(e.id)) continue;
      elements[out++] = e;
      max_weight = std::max(max_weight, e.weight);
      min_weight = std::min(min_weight, e.weight);
    }
    if (out == 0) {
      it = postings_.erase(it);
      continue;
    }
    elements.resize(out);
    trim(elements);
    list.max_weight = max_weight;
    list.min_weight = min_weight;
    ++it;
  }
  // The dead entries' dimensions go too; a dead entry keeps its number with an empty range.
  size_t out = 0;
  for (size_t doc = 0; doc < doc_slot_.size(); ++doc) {
    const uint64_t begin = doc_forward_[doc];
    const uint64_t end = doc + 1 < doc_forward_.size() ? doc_forward_[doc + 1] : forward_.size();
    doc_forward_[doc] = out;
    if (doc_slot_[doc] == kNone) continue;
    std::memmove(forward_.data() + out, forward_.data() + begin, end - begin);
    out += end - begin;
  }
  forward_.resize(out);
  trim(forward_);
  dead_postings_ = 0;
}

void SparseIndex::purge() {
  std::vector<uint32_t> renumbered(doc_slot_.size(), kNone);
  uint32_t live = 0;
  for (size_t doc = 0; doc < doc_slot_.size(); ++doc) {
    if (doc_slot_[doc] != kNone) renumbered[doc] = live++;
  }
  for (auto it = postings_.begin(); it != postings_.end();) {
    PostingList& list = it->second;
    size_t out = 0;
    list.max_weight = -std::numeric_limits<float>::infinity();
    list.min_weight = std::numeric_limits<float>::infinity();
    for (const PostingElement& e : list.elements) {
      const uint32_t doc = renumbered[e.id];
      if (doc == kNone) continue;
      list.elements[out++] = PostingElement{doc, e.weight};
      list.max_weight = std::max(list.max_weight, e.weight);
      list.min_weight = std::min(list.min_weight, e.weight);
    }
    if (out == 0) {
      it = postings_.erase(it);
      continue;
    }
    list.elements.resize(out);
    trim(list.elements);
    ++it;
  }

  std::vector<uint8_t> forward;
  std::vector<uint32_t> doc_slot;
  doc_slot.reserve(live);
  std::vector<uint64_t> doc_forward;
  doc_forward.reserve(live);
  for (size_t doc = 0; doc < doc_slot_.size(); ++doc) {
    const uint32_t slot = doc_slot_[doc];
    if (slot == kNone) continue;
    const uint64_t end = doc + 1 < doc_forward_.size() ? doc_forward_[doc + 1] : forward_.size();
    doc_forward.push_back(forward.size());
    forward.insert(forward.end(), forward_.begin() + static_cast<ptrdiff_t>(doc_forward_[doc]),
                   forward_.begin() + static_cast<ptrdiff_t>(end));
    slot_doc_.set(slot, static_cast<uint32_t>(doc_slot.size()));
    doc_slot.push_back(slot);
  }
  trim(forward);
  forward_ = std::move(forward);
  doc_slot_ = std::move(doc_slot);
  doc_forward_ = std::move(doc_forward);
  live_bits_.assign((size_t{live} + 63) / 64, 0);
  for (uint32_t doc = 0; doc < live; ++doc) live_bits_[doc >> 6] |= uint64_t{1} << (doc & 63);
  dead_docs_ = 0;
  dead_postings_ = 0;
}

void SparseIndex::remove(uint32_t slot) {
  kill_slot(slot);
  maybe_purge();
}

void SparseIndex::remap_slot(uint32_t old_slot, uint32_t new_slot) {
  if (old_slot == new_slot || !contains(old_slot)) return;
  kill_slot(new_slot);
  const uint32_t doc = slot_doc_.get(old_slot);
  slot_doc_.set(old_slot, kNone);
  slot_doc_.set(new_slot, doc);
  doc_slot_[doc] = new_slot;
  maybe_purge();
}

SparseIndex SparseIndex::compacted(const SlotRemap& remap) const {
  SparseIndex out;
  out.postings_ = postings_;
  out.forward_ = forward_;
  out.doc_forward_ = doc_forward_;
  out.live_bits_ = live_bits_;
  out.doc_slot_.assign(doc_slot_.size(), kNone);
  out.live_postings_ = live_postings_;
  out.live_docs_ = live_docs_;
  for (uint32_t doc = 0; doc < doc_slot_.size(); ++doc) {
    const uint32_t slot = doc_slot_[doc];
    if (slot == kNone) continue;
    if (auto to = remap.find(slot); to != remap.end()) {
      out.doc_slot_[doc] = to->second;
      out.slot_doc_.set(to->second, doc);
    } else {
      out.live_bits_[doc >> 6] &= ~(uint64_t{1} << (doc & 63));
      out.live_postings_ -= dims_count(doc);
      --out.live_docs_;
    }
  }
  out.purge();
  return out;
}

void SparseIndex::retain(const std::function<bool(uint32_t)>& keep) {
  for (const uint32_t slot : doc_slot_) {
    if (slot != kNone && !keep(slot)) kill_slot(slot);
  }
  maybe_purge();
}

std::optional<SparseVector> SparseIndex::get(uint32_t slot) const {
  const uint32_t doc = slot_doc_.get(slot);
  if (doc == kNone) return std::nullopt;
  std::vector<uint32_t> indices;
  decode_dims(doc, indices);
  std::vector<float> values;
  values.reserve(indices.size());
  for (const uint32_t dim : indices) {
    const std::vector<PostingElement>& list = postings_.at(dim).elements;
    auto it = std::lower_bound(list.begin(), list.end(), doc, doc_before);
    TARN_CHECK(it != list.end() && it->id == doc, "sparse posting out of step");
    values.push_back(it->weight);
  }
  return SparseVector::from_sorted(std::move(indices), std::move(values));
}

size_t SparseIndex::dimension_count() const {
  size_t n = 0;
  for (const auto& [dim, list] : postings_) n += posting_len(dim) != 0;
  return n;
}

size_t SparseIndex::posting_len(uint32_t dim) const {
  auto it = postings_.find(dim);
  if (it == postings_.end()) return 0;
  size_t n = 0;
  for (const PostingElement& e : it->second.elements) n += is_live_doc(e.id);
  return n;
}

std::vector<uint64_t> SparseIndex::entries_of(const Roaring& allowed) const {
  std::vector<uint64_t> bits(live_bits_.size(), 0);
  for (const uint32_t slot : allowed) {
    const uint32_t doc = slot_doc_.get(slot);
    if (doc != kNone) bits[doc >> 6] |= uint64_t{1} << (doc & 63);
  }
  return bits;
}

std::vector<SparseHit> SparseIndex::search(const SparseVector& query, size_t k) const {
  return search_impl(query, k, live_bits_.data());
}

std::vector<SparseHit> SparseIndex::search_with_bitmap(const SparseVector& query, size_t k,
                                                       const Roaring& allowed) const {
  const std::vector<uint64_t> bits = entries_of(allowed);
  return search_impl(query, k, bits.data());
}

std::vector<SparseHit> SparseIndex::search_exhaustive(const SparseVector& query, size_t k) const {
  if (k == 0 || live_docs_ == 0) return {};
  Scratch& s = scratch();
  if (s.score.size() < doc_slot_.size()) {
    s.score.resize(doc_slot_.size());
    s.seen.resize(doc_slot_.size());
  }
  s.touched.clear();
  const auto dims = query.indices();
  const auto weights = query.values();
  for (size_t i = 0; i < dims.size(); ++i) {
    auto it = postings_.find(dims[i]);
    if (it == postings_.end()) continue;
    const float qw = weights[i];
    for (const PostingElement& e : it->second.elements) {
      if (!is_live_doc(e.id)) continue;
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
  for (const uint32_t doc : s.touched) {
    hits.push_back(SparseHit{doc_slot_[doc], s.score[doc]});
    s.seen[doc] = 0;
  }
  if (hits.size() > k) {
    std::nth_element(hits.begin(), hits.begin() + static_cast<ptrdiff_t>(k), hits.end(),
                     ranks_before);
    hits.resize(k);
  }
  std::sort(hits.begin(), hits.end(), ranks_before);
  return hits;
}

std::vector<SparseHit> SparseIndex::search_impl(const SparseVector& query, size_t k,
                                                const uint64_t* allowed) const {
  if (k == 0 || live_docs_ == 0) return {};
  auto allowed_doc = [allowed](uint32_t doc) { return (allowed[doc >> 6] >> (doc & 63)) & 1; };

  // The query's lists with the bounds of what each can add to a score: at most `gain` (never
  // below 0: an entry not in the list gets 0 from it), at least `loss` (never above 0).
  struct Term {
    const std::vector<PostingElement>* list;
    float weight;
    float gain;
    float loss;
  };
  std::vector<Term> terms;
  const auto dims = query.indices();
  const auto weights = query.values();
  float magnitude = 0.0f;
  for (size_t i = 0; i < dims.size(); ++i) {
    auto it = postings_.find(dims[i]);
    if (it == postings_.end()) continue;
    const float q = weights[i];
    const float a = q * it->second.max_weight;
    const float b = q * it->second.min_weight;
    terms.push_back(Term{&it->second.elements, q, std::max({a, b, 0.0f}), std::min({a, b, 0.0f})});
    magnitude += std::max(std::abs(a), std::abs(b));
  }
  if (terms.empty()) return {};
  // Bounds of huge weights could overflow; such a query is scored in full.
  const bool prune = magnitude < 1e30f;
  // Bounds and partial sums are added in other orders than the final scores: a slack of many
  // times the rounding error of any such sum keeps every decision below on the safe side.
  const float slack = magnitude * 1e-5f * static_cast<float>(terms.size() + 1) + 1e-30f;

  // Highest possible contribution first; `rest_gain[j]` / `rest_loss[j]` bound what the lists
  // from j on can still add.
  std::vector<size_t> order(terms.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return terms[a].gain > terms[b].gain; });
  std::vector<float> rest_gain(terms.size() + 1, 0.0f);
  std::vector<float> rest_loss(terms.size() + 1, 0.0f);
  for (size_t j = terms.size(); j-- > 0;) {
    rest_gain[j] = rest_gain[j + 1] + terms[order[j]].gain;
    rest_loss[j] = rest_loss[j + 1] + terms[order[j]].loss;
  }

  Scratch& s = scratch();
  if (s.score.size() < doc_slot_.size()) {
    s.score.resize(doc_slot_.size());
    s.seen.resize(doc_slot_.size());
  }
  s.touched.clear();
  // The k-th best lower bound of a final score among the entries touched: every touched entry
  // ends at least at its partial score plus the losses still possible.
  auto kth_lower_bound = [&](size_t j) {
    s.bounds.clear();
    for (const uint32_t doc : s.touched) s.bounds.push_back(s.score[doc]);
    std::nth_element(s.bounds.begin(), s.bounds.begin() + static_cast<ptrdiff_t>(k - 1),
                     s.bounds.end(), std::greater<float>());
    return s.bounds[k - 1] + rest_loss[j];
  };

  float best_partial = -std::numeric_limits<float>::infinity();
  float threshold = -std::numeric_limits<float>::infinity();
  size_t scored = 0;
  for (; scored < terms.size(); ++scored) {
    // An entry not touched yet can reach at most rest_gain[scored]: once that is below the
    // k-th lower bound, the remaining lists can only matter to the entries already touched.
    if (prune && scored > 0 && s.touched.size() >= k &&
        rest_gain[scored] < best_partial + rest_loss[scored] - slack) {
      threshold = kth_lower_bound(scored);
      if (rest_gain[scored] < threshold - slack) break;
    }
    const Term& t = terms[order[scored]];
    for (const PostingElement& e : *t.list) {
      if (!allowed_doc(e.id)) continue;
      if (!s.seen[e.id]) {
        s.seen[e.id] = 1;
        s.score[e.id] = 0.0f;
        s.touched.push_back(e.id);
      }
      const float v = s.score[e.id] += e.weight * t.weight;
      best_partial = std::max(best_partial, v);
    }
  }

  // The candidates: every touched entry that may still reach the k-th best lower bound.
  s.candidates.clear();
  if (prune && s.touched.size() > k) {
    if (scored == terms.size()) threshold = kth_lower_bound(scored);
    const float reach = rest_gain[scored];
    for (const uint32_t doc : s.touched) {
      if (s.score[doc] + reach >= threshold - slack) s.candidates.push_back(doc);
      s.seen[doc] = 0;
    }
  } else {
    for (const uint32_t doc : s.touched) s.seen[doc] = 0;
    s.candidates.assign(s.touched.begin(), s.touched.end());
  }

  // Exact scores of the candidates, adding the products in query-dimension order as a full
  // scan does, so that equal vectors get equal floats whichever path scored them.
  std::sort(s.candidates.begin(), s.candidates.end());
  s.exact.assign(s.candidates.size(), 0.0f);
  for (const Term& t : terms) {
    const std::vector<PostingElement>& list = *t.list;
    size_t pos = 0;
    for (size_t c = 0; c < s.candidates.size(); ++c) {
      pos = gallop(list, pos, s.candidates[c]);
      if (pos == list.size()) break;
      if (list[pos].id == s.candidates[c]) s.exact[c] += list[pos].weight * t.weight;
    }
  }
  std::vector<SparseHit> hits;
  hits.reserve(s.candidates.size());
  for (size_t c = 0; c < s.candidates.size(); ++c) {
    hits.push_back(SparseHit{doc_slot_[s.candidates[c]], s.exact[c]});
  }
  if (hits.size() > k) {
    std::nth_element(hits.begin(), hits.begin() + static_cast<ptrdiff_t>(k), hits.end(),
                     ranks_before);
    hits.resize(k);
  }
  std::sort(hits.begin(), hits.end(), ranks_before);
  return hits;
}

std::vector<SparseIndex::Stored> SparseIndex::all_vectors() const {
  // Each live entry's place in two flat arrays, filled by walking the lists in ascending
  // dimension order, so that every vector comes out sorted.
  std::vector<uint64_t> start(doc_slot_.size() + 1, 0);
  for (uint32_t doc = 0; doc < doc_slot_.size(); ++doc) {
    start[doc + 1] = start[doc] + (doc_slot_[doc] != kNone ? dims_count(doc) : 0);
  }
  std::vector<uint32_t> indices(start.back());
  std::vector<float> values(start.back());
  std::vector<uint64_t> cursor(start.begin(), start.end() - 1);
  std::vector<uint32_t> dims;
  dims.reserve(postings_.size());
  for (const auto& [dim, list] : postings_) dims.push_back(dim);
  std::sort(dims.begin(), dims.end());
  for (const uint32_t dim : dims) {
    for (const PostingElement& e : postings_.at(dim).elements) {
      if (!is_live_doc(e.id)) continue;
      const uint64_t p = cursor[e.id]++;
      indices[p] = dim;
      values[p] = e.weight;
    }
  }
  std::vector<Stored> out;
  out.reserve(live_docs_);
  for (uint32_t doc = 0; doc < doc_slot_.size(); ++doc) {
    if (doc_slot_[doc] == kNone) continue;
    TARN_CHECK(cursor[doc] == start[doc + 1], "sparse posting out of step");
    const auto b = static_cast<ptrdiff_t>(start[doc]);
    const auto e = static_cast<ptrdiff_t>(start[doc + 1]);
    out.push_back(Stored{doc_slot_[doc],
                         std::vector<uint32_t>(indices.begin() + b, indices.begin() + e),
                         std::vector<float>(values.begin() + b, values.begin() + e)});
  }
  std::sort(out.begin(), out.end(),
            [](const Stored& a, const Stored& b) { return a.slot < b.slot; });
  return out;
}

Result<ByteBuffer> SparseIndex::to_bytes() const {
  const std::vector<Stored> vectors = all_vectors();
  // The posting lists rebuilt in slot order, with dimensions ascending, so that equal indexes
  // encode to equal bytes whatever their history.
  std::map<uint32_t, std::vector<PostingElement>> lists;
  for (const Stored& v : vectors) {
    for (size_t i = 0; i < v.indices.size(); ++i) {
      lists[v.indices[i]].push_back(PostingElement{v.slot, v.values[i]});
    }
  }
  ByteBuffer out;
  BinaryWriter w(out);
  w.count(lists.size());
  for (const auto& [dim, list] : lists) {
    w.u32(dim);
    w.count(list.size());
    for (const PostingElement& e : list) {
      w.u32(e.id);
      w.f32(e.weight);
    }
  }
  w.count(vectors.size());
  for (const Stored& v : vectors) {
    w.u32(v.slot);
    w.count(v.indices.size());
    for (const uint32_t d : v.indices) w.u32(d);
    w.count(v.values.size());
    for (const float x : v.values) w.f32(x);
  }
  w.u64(vectors.size());
  return out;
}

Result<SparseIndex> SparseIndex::from_bytes(ByteSpan bytes) {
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
    // A hash node: the key, the list, the next pointer.
    bytes += sizeof(void*) + sizeof(uint32_t) + sizeof(PostingList) +
             list.elements.capacity() * sizeof(PostingElement);
  }
  bytes += postings_.bucket_count() * sizeof(void*);
  bytes += slot_doc_.memory_bytes() + doc_slot_.capacity() * sizeof(uint32_t) +
           doc_forward_.capacity() * sizeof(uint64_t) + forward_.capacity() +
           live_bits_.capacity() * sizeof(uint64_t);
  return bytes;
}

}  // namespace tarndb
