/*
 * Merges segments in two walks over their sorted dictionaries, with the documents written in
 * between. The first walk gives each surviving term its merged ordinal, because the writer wants
 * every document, with its term ordinals, before the first term. The second walk copies the
 * postings. Both must keep the same terms in the same order, or the documents' term lists would
 * point at wrong terms. Damage or cancellation returns an error and no partial segment.
 */
#include "index/text/segment_merger.h"

#include <string>

#include "index/text/postings_cursor.h"
#include "index/text/segment_writer.h"

namespace tarndb::text {
namespace {

// Stands for a deleted document in `doc_maps` and for a dropped term in `ord_maps`.
constexpr uint32_t kNone = UINT32_MAX;

// Walks the dictionaries of all inputs together, one distinct term at a time.
class MergedTerms {
 public:
  explicit MergedTerms(const std::vector<MergeInput>& inputs) {
    for (const auto& in : inputs) {
      its_.emplace_back(*in.segment);
      // `live_[i]` tells whether iterator i stands on a term, so each is moved to its first term
      // here.
      live_.push_back(its_.back().next());
    }
  }
  //! The next term and which inputs hold it; false at the end (check status()).
  bool next(std::string& term, std::vector<size_t>& holders) {
    // Errors are looked for before a term is chosen, so that a damaged dictionary is not mistaken
    // for an exhausted one.
    for (size_t i = 0; i < its_.size(); ++i) {
      if (!its_[i].status().ok()) {
        status_ = its_[i].status();
        return false;
      }
    }
    holders.clear();
    bool any = false;
    std::string_view best;
    for (size_t i = 0; i < its_.size(); ++i) {
      if (!live_[i]) continue;
      const std::string_view t = its_[i].term();
      // A smaller term restarts the list and an equal one joins it: with inputs at "b", "a", "a",
      // `holders` goes from {0} to {1} to {1, 2}.
      if (!any || t < best) {
        best = t;
        holders.assign(1, i);
        any = true;
      } else if (t == best) {
        holders.push_back(i);
      }
    }
    if (!any) return false;
    term.assign(best);
    return true;
  }
  // Moves only the inputs that held the term; the others already stand on a later one. Read `info`
  // before this call, as it follows the iterator.
  void advance(const std::vector<size_t>& holders) {
    for (size_t i : holders) live_[i] = its_[i].next();
  }
  const TermInfo& info(size_t i) const { return its_[i].info(); }
  const Status& status() const { return status_; }

 private:
  std::vector<TextSegment::TermIterator> its_;
  std::vector<bool> live_;
  Status status_;
};

}  // namespace

Result<MergeResult> merge_segments(const std::vector<MergeInput>& inputs,
                                   const std::atomic<bool>& stop) {
  MergeResult out;
  out.doc_maps.resize(inputs.size());
  uint32_t next_doc = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const TextSegment& seg = *inputs[i].segment;
    auto& map = out.doc_maps[i];
    map.assign(seg.doc_count(), kNone);
    for (uint32_t d = 0; d < seg.doc_count(); ++d) {
      // Numbers run on across inputs: two inputs of three documents, with document 1 of the first
      // deleted, map to 0, none, 1 and 2, 3, 4.
      if (inputs[i].deletes == nullptr || !inputs[i].deletes->contains(d)) map[d] = next_doc++;
    }
  }
  out.doc_count = next_doc;
  // The maps are still returned, with every document marked as deleted.
  if (next_doc == 0) return out;

  // Pass 1: the merged ordinal of every input term that keeps a live document.
  std::vector<std::vector<uint32_t>> ord_maps(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) ord_maps[i].assign(inputs[i].segment->term_count(), kNone);
  uint32_t ordinals = 0;
  {
    MergedTerms terms(inputs);
    std::string term;
    std::vector<size_t> holders;
    while (terms.next(term, holders)) {
      bool live = false;
      for (size_t i : holders) {
        const TermInfo& info = terms.info(i);
        const uint32_t deleted = inputs[i].deletes ? inputs[i].deletes->deleted_df(info.ordinal) : 0;
        // One surviving posting in one input keeps the term: df 5 with 5 deleted adds nothing, df
        // 5 with 4 deleted does.
        if (info.df > deleted) live = true;
      }
      if (live) {
        // Every holder gets the ordinal, even one whose own postings are all deleted.
        for (size_t i : holders) ord_maps[i][terms.info(i).ordinal] = ordinals;
        ++ordinals;
      }
      terms.advance(holders);
    }
    // `next` returns false both at the end and on damage; the status tells them apart.
    TARN_RETURN_IF_ERROR(terms.status());
  }

  // Documents, with their term lists renumbered (the order of terms is unchanged).
  TextSegmentWriter w;
  std::vector<uint32_t> fwd;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const TextSegment& seg = *inputs[i].segment;
    for (uint32_t d = 0; d < seg.doc_count(); ++d) {
      if (out.doc_maps[i][d] == kNone) continue;
      fwd.clear();
      TARN_RETURN_IF_ERROR(seg.forward_terms(d, fwd));
      for (uint32_t& t : fwd) {
        t = ord_maps[i][t];
        // A kept document is itself a live posting of each of its terms, so a dropped term here
        // means the input contradicts itself.
        if (t == kNone) return seg.damaged("a live document names a term without live postings");
      }
      w.add_doc(seg.id(d), seg.doc_length(d), fwd.data(), fwd.size());
    }
    if (stop.load(std::memory_order_relaxed)) return Status::Error("merge cancelled");
  }

  // Pass 2: postings.
  MergedTerms terms(inputs);
  std::string term;
  std::vector<size_t> holders;
  std::vector<uint32_t> positions;
  PostingsCursor cursor;
  size_t done = 0;
  while (terms.next(term, holders)) {
    // Pass 1 gave all holders the same value, so looking at the first is enough.
    if (ord_maps[holders[0]][terms.info(holders[0]).ordinal] != kNone) {
      w.begin_term(term);
      size_t added = 0;
      // Holders come in input order and new numbers grow from input to input, so the writer gets
      // its postings in ascending document order.
      for (size_t i : holders) {
        cursor = PostingsCursor();
        cursor.init(inputs[i].segment, terms.info(i), inputs[i].deletes);
        for (; cursor.doc() != PostingsCursor::kEnd; cursor.next()) {
          if (!cursor.positions(positions)) break;
          w.add_posting(out.doc_maps[i][cursor.doc()], positions.data(), cursor.tf());
          ++added;
        }
        if (cursor.damaged()) return inputs[i].segment->damaged("bad postings");
      }
      // Pass 1 counted a live posting that the cursors did not find. Returning damage here keeps
      // `end_term` from failing its check on an empty term.
      if (added == 0) {
        return inputs[holders[0]].segment->damaged("a term's live document count is wrong");
      }
      w.end_term();
    }
    terms.advance(holders);
    // Counts dropped terms as well, so a long run of them does not delay cancellation.
    if (++done % 4096 == 0 && stop.load(std::memory_order_relaxed)) {
      return Status::Error("merge cancelled");
    }
  }
  TARN_RETURN_IF_ERROR(terms.status());
  out.bytes = w.finish();
  return out;
}

}  // namespace tarndb::text
