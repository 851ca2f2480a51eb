// Query evaluation over a list of segments: BM25 scoring, block-max WAND for the shapes it can
// bound, and an exhaustive document-at-a-time evaluation for the rest.
//
// BM25: score(term, doc) = boost × idf × tf × (k1 + 1) / (tf + k1 × (1 − b + b × len / avglen)),
// idf = ln(1 + (N − df + 0.5) / (df + 0.5)), with N, avglen and df over live documents. A phrase
// scores like one term whose tf is the number of places the phrase occurs and whose idf is the
// sum of its terms' idfs. A document's score is the sum over the matching clauses, added in
// clause order (so the pruned and the exhaustive evaluation give bit-identical scores).
//
// Pruning: each postings block of a term carries the Pareto frontier of its (tf, document
// length) pairs, whose best BM25 value bounds every score in the block exactly, for any average
// length. A query whose scoring clauses are all optional terms runs block-max WAND; one with
// required terms (and optional ones) walks the required terms' intersection and skips the
// stretches whose bound cannot reach the threshold; a lone phrase does the same with its terms'
// bounds and reads positions only for documents that could enter; excluded clauses of any shape
// are checked per candidate. Other shapes (phrases inside groups, nested groups) are evaluated
// exhaustively; their cost is bounded by their required or rarest clauses.
//
// Ties in score are broken by ascending id bytes, so results are deterministic.
//
// Thread safety: pure functions over immutable segments.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "index/text/text_index.h"
#include "index/text/text_segment.h"

namespace tarndb::text {

//! Terms a query may hold after analysis (phrase words included). Each is a cursor per
//! segment, and the pruned evaluation's work per document grows with their number.
inline constexpr size_t kMaxQueryTerms = 1024;

inline constexpr float kBm25K1 = 1.2f;
inline constexpr float kBm25B = 0.75f;

struct SearchSegment {
  const TextSegment* segment;
  const SegmentDeletes* deletes;  // null when nothing is deleted
};

struct CorpusStats {
  uint64_t live_docs = 0;
  uint64_t live_length = 0;  // tokens over live docs
};

//! Runs `query` over the segments. Syntax errors are "Invalid query: ...". `prune` false forces
//! the exhaustive evaluation (tests compare the two). `outside`, when given, stands in for
//! `stats` and for the document frequencies of the terms it names in the scores; which
//! documents match is still decided by the segments alone.
Result<std::vector<TextHit>> run_text_search(const std::vector<SearchSegment>& segments,
                                             const CorpusStats& stats, std::string_view query,
                                             size_t limit,
                                             const std::function<bool(std::string_view)>* accept,
                                             bool prune,
                                             const TextCollectionStats* outside = nullptr);

//! The segments' statistics for the terms of `query`: `stats` and the live document frequency
//! of every analysed term of every clause. Errors: those of run_text_search.
Result<TextCollectionStats> collect_text_stats(const std::vector<SearchSegment>& segments,
                                               const CorpusStats& stats, std::string_view query);

}  // namespace tarndb::text
