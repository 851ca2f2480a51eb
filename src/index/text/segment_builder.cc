/*
 * Collects documents in memory as an inverted index and turns the live ones into a segment file.
 * `add` maps each token to a term id through an open-addressing hash table, appends one posting
 * per distinct term and keeps the document's term list. `kill` only marks a document; `build`
 * decodes the postings again, skips the marked ones, and feeds the writer all documents before the
 * first term. Term ids follow first appearance, so `build` translates them to ordinals in byte
 * order.
 */
#include "index/text/segment_builder.h"

#include <algorithm>
#include <numeric>

#include <xxhash.h>

#include "common/check.h"
#include "index/text/segment_writer.h"

namespace tarndb::text {
namespace {
// Marks a free table slot and, in `build`, a document or term that is left out.
constexpr uint32_t kEmpty = UINT32_MAX;
uint32_t hash_term(std::string_view t) { return static_cast<uint32_t>(XXH3_64bits(t.data(), t.size())); }
// Rough heap cost of one term beyond its bytes: table slots, offsets, hash, postings header and
// allocator overhead.
constexpr size_t kTermOverhead = 2 * 4 + 4 + 4 + sizeof(ByteBuffer) + 8 + 16;
}  // namespace

SegmentBuilder::SegmentBuilder() { clear(); }

void SegmentBuilder::clear() {
  term_bytes_.clear();
  // One leading 0 lets entries t and t + 1 bound item t, the first one included.
  term_offsets_.assign(1, 0);
  term_hashes_.clear();
  // The size must stay a power of two, because slots are found by masking with size - 1.
  table_.assign(1024, kEmpty);
  postings_.clear();
  ids_.clear();
  id_offsets_.assign(1, 0);
  lengths_.clear();
  fwd_terms_.clear();
  fwd_offsets_.assign(1, 0);
  killed_.clear();
  killed_count_ = 0;
  memory_ = table_.size() * 4;
}

void SegmentBuilder::grow_table() {
  std::vector<uint32_t> bigger(table_.size() * 2, kEmpty);
  const size_t mask = bigger.size() - 1;
  for (uint32_t t = 0; t < postings_.size(); ++t) {
    // The ids are all distinct, so the stored hash is enough to place them and no term bytes are
    // compared.
    size_t slot = term_hashes_[t] & mask;
    while (bigger[slot] != kEmpty) slot = (slot + 1) & mask;
    bigger[slot] = t;
  }
  memory_ += (bigger.size() - table_.size()) * 4;
  table_.swap(bigger);
}

uint32_t SegmentBuilder::term_id(std::string_view t) {
  const uint32_t h = hash_term(t);
  const size_t mask = table_.size() - 1;
  size_t slot = h & mask;
  // The probe ends because the table is never more than half full between calls.
  while (table_[slot] != kEmpty) {
    const uint32_t id = table_[slot];
    // The hash rules out most mismatches cheaply; the bytes decide, as two terms can share a
    // 32-bit hash.
    if (term_hashes_[id] == h && term(id) == t) return id;
    slot = (slot + 1) & mask;
  }
  const auto id = static_cast<uint32_t>(postings_.size());
  term_bytes_.append(t);
  term_offsets_.push_back(static_cast<uint32_t>(term_bytes_.size()));
  term_hashes_.push_back(h);
  postings_.emplace_back();
  table_[slot] = id;
  memory_ += t.size() + kTermOverhead;
  // With 1024 slots, the 513th term doubles the table. The new id is already in `postings_` and
  // `term_hashes_`, so the rehash carries it over.
  if (postings_.size() * 2 > table_.size()) grow_table();
  return id;
}

uint32_t SegmentBuilder::add(std::string_view id, std::string_view text) {
  const auto doc = static_cast<uint32_t>(lengths_.size());
  analyze(text, analyzed_);
  pairs_.clear();
  for (const auto& tok : analyzed_.tokens) {
    // Term id in the high half, position in the low half: one sort then groups the tokens by term
    // and orders the positions within each.
    pairs_.push_back((static_cast<uint64_t>(term_id(analyzed_.term(tok))) << 32) | tok.position);
  }
  std::sort(pairs_.begin(), pairs_.end());
  size_t i = 0;
  while (i < pairs_.size()) {
    const auto t = static_cast<uint32_t>(pairs_[i] >> 32);
    size_t j = i;
    while (j < pairs_.size() && (pairs_[j] >> 32) == t) ++j;
    TermPostings& p = postings_[t];
    const size_t before = p.data.capacity();
    // The gap counts from the document after the last posting: a term in documents 4 and 7 stores
    // 4, then 7 - 5 = 2.
    put_varint(p.data, doc - p.next_doc);
    put_varint(p.data, j - i);
    uint32_t prev = 0;
    for (size_t k = i; k < j; ++k) {
      const auto pos = static_cast<uint32_t>(pairs_[k]);
      put_varint(p.data, pos - prev);
      prev = pos;
    }
    p.next_doc = doc + 1;
    ++p.df;
    memory_ += p.data.capacity() - before;
    // Each distinct term is recorded once per document, in ascending id order.
    fwd_terms_.push_back(t);
    i = j;
  }
  fwd_offsets_.push_back(fwd_terms_.size());
  ids_.append(id);
  id_offsets_.push_back(ids_.size());
  lengths_.push_back(static_cast<uint32_t>(analyzed_.tokens.size()));
  killed_.push_back(false);
  memory_ += id.size() + 4 * (fwd_offsets_.back() - fwd_offsets_[fwd_offsets_.size() - 2]) + 48;
  return doc;
}

void SegmentBuilder::kill(uint32_t doc) {
  TARN_CHECK(doc < killed_.size(), "kill of an unknown builder document");
  // Counting a document twice would make `live_count` too low.
  if (killed_[doc]) return;
  killed_[doc] = true;
  ++killed_count_;
}

ByteBuffer SegmentBuilder::build() {
  const uint32_t n = doc_count();
  if (live_count() == 0) {
    clear();
    return {};
  }
  // New numbers of the live documents.
  std::vector<uint32_t> remap(n, kEmpty);
  // With document 1 of three killed, the new numbers are 0, none, 1.
  uint32_t next = 0;
  for (uint32_t d = 0; d < n; ++d) {
    if (!killed_[d]) remap[d] = next++;
  }
  // Terms in byte order; with killed documents, only terms that keep a live posting.
  std::vector<uint32_t> order(postings_.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return term(a) < term(b); });
  std::vector<uint32_t> ordinal(postings_.size(), kEmpty);
  uint32_t ord = 0;
  for (uint32_t t : order) {
    // Each term was created by a posting, so without killed documents all terms stay and the scan
    // is skipped.
    bool live = killed_count_ == 0;
    if (!live) {
      Decoder d(postings_[t].data);
      uint32_t doc = 0;
      while (d.remaining() > 0 && !live) {
        doc += *d.varint32();
        const uint32_t tf = *d.varint32();
        // Positions have to be read through, even unused, to reach the next posting.
        for (uint32_t k = 0; k < tf; ++k) (void)*d.varint32();
        live = !killed_[doc];
        ++doc;
      }
    }
    if (live) ordinal[t] = ord++;
  }

  TextSegmentWriter w;
  std::vector<uint32_t> fwd;
  for (uint32_t d = 0; d < n; ++d) {
    if (killed_[d]) continue;
    fwd.clear();
    for (size_t k = fwd_offsets_[d]; k < fwd_offsets_[d + 1]; ++k) fwd.push_back(ordinal[fwd_terms_[k]]);
    // Ids ascend by first appearance, not by bytes, so the ordinals need sorting before the writer
    // accepts them. None is `kEmpty` here, since this live document keeps its terms live.
    std::sort(fwd.begin(), fwd.end());
    w.add_doc(id(d), lengths_[d], fwd.data(), fwd.size());
  }
  std::vector<uint32_t> positions;
  for (uint32_t t : order) {
    if (ordinal[t] == kEmpty) continue;
    w.begin_term(term(t));
    Decoder d(postings_[t].data);
    uint32_t doc = 0;
    while (d.remaining() > 0) {
      doc += *d.varint32();
      const uint32_t tf = *d.varint32();
      positions.clear();
      uint32_t pos = 0;
      for (uint32_t k = 0; k < tf; ++k) {
        pos += *d.varint32();
        positions.push_back(pos);
      }
      // `pos` and the decoder advance for killed documents too, which keeps the later gaps right.
      if (!killed_[doc]) w.add_posting(remap[doc], positions.data(), tf);
      ++doc;
    }
    w.end_term();
  }
  // The writer holds its own copies by now, so the builder can be emptied before `finish`.
  clear();
  return w.finish();
}

}  // namespace tarndb::text
