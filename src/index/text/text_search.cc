/*
 * Runs a text query over a list of segments and returns the best hits by BM25 score. The parsed
 * query is compiled once into a tree of weighted terms, phrases and boolean groups, and that step
 * also caches where each term is found in each segment. The segments are then evaluated one after
 * another into a single collector, whose worst kept score serves as the threshold for skipping
 * documents in the segments that follow. Compiling has to come first, because the evaluation takes
 * its cursors from the term cache. A second entry point gathers the live term frequencies of a
 * query without searching.
 */
#include "index/text/text_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "index/text/analyzer.h"
#include "index/text/postings_cursor.h"
#include "index/text/query_parser.h"

namespace tarndb::text {
namespace {

// Minimums are taken with this value and cursors are sorted by it, so it has to compare above
// every real document number.
constexpr uint32_t kEnd = PostingsCursor::kEnd;
// Bounds are compared with this much slack: a bound and the score it bounds are both rounded
// floats whose sums may be formed in different orders.
constexpr float kBoundSlack = 1.0f + 1e-5f;

Status too_many_terms() {
  return Status::InvalidInput("Invalid query: it has more than " + std::to_string(kMaxQueryTerms) +
                              " terms");
}

struct Bm25 {
  float c1 = 0;  // k1 × (1 − b)
  float c2 = 0;  // k1 × b / avglen
  float score(float weight, uint32_t tf, uint32_t len) const {
    const float t = static_cast<float>(tf);
    return weight * t / (t + (c1 + c2 * static_cast<float>(len)));
  }
};

// ---- Compiled query: analysed, weighted, simplified.

struct CNode {
  enum class Kind : uint8_t { kTerm, kPhrase, kBool };
  Kind kind = Kind::kTerm;
  float weight = 0;                 // kTerm, kPhrase: boost × idf × (k1 + 1)
  std::vector<std::string> terms;   // kTerm: one; kPhrase: in order
  std::vector<uint32_t> offsets;    // kPhrase: position of each term relative to the first
  std::vector<std::pair<Occur, std::unique_ptr<CNode>>> clauses;  // kBool, in query order
  // Looks at the node's own clauses only, not into nested groups; a term or phrase has no clauses
  // and yields false.
  bool has(Occur o) const {
    for (auto& c : clauses) {
      if (c.first == o) return true;
    }
    return false;
  }
};

// kDropped means the text held no tokens and the clause counts as absent; kNothing means it can
// match no document. The two differ under a required clause: a dropped one is ignored, while one
// that matches nothing empties the whole group. `node` is set only for kNode.
struct Compiled {
  enum class State : uint8_t { kDropped, kNothing, kNode };
  State state = State::kDropped;
  std::unique_ptr<CNode> node;
};

using TermInfos = std::vector<std::optional<TermInfo>>;  // one per segment

class Compiler {
 public:
  // `outside`, when given, supplies the collection size and the frequencies that weigh the
  // terms. It is bounded below by what the segments themselves hold, and a frequency above
  // the collection size is taken as the size, so a weight is never negative (the pruning
  // bounds rely on that) whatever a caller passes.
  Compiler(const std::vector<SearchSegment>& segs, uint64_t n, const TextCollectionStats* outside)
      : segs_(segs), n_(outside != nullptr ? std::max(n, outside->documents) : n),
        outside_(outside) {}

  // Also the divisor of the average length, so that weights and length normalisation rest on the
  // same document count.
  uint64_t collection_size() const { return n_; }

  Result<Compiled> compile(const QueryNode& q, float boost) {
    // Boosts multiply on the way down: a term boosted by 3 in a group boosted by 2 gets 6. Only
    // leaves store a weight, so groups can later be flattened without losing their boost.
    boost *= q.boost;
    if (q.kind == QueryNode::Kind::kGroup) return compile_group(q, boost);
    analyze(q.text, analyzed_);
    if (analyzed_.tokens.empty()) return Compiled{};
    // The count runs over the whole query, and the limit is checked before any of this leaf's
    // terms are looked up in the segments.
    term_count_ += analyzed_.tokens.size();
    if (term_count_ > kMaxQueryTerms) {
      return too_many_terms();
    }
    auto node = std::make_unique<CNode>();
    node->kind = analyzed_.tokens.size() == 1 ? CNode::Kind::kTerm : CNode::Kind::kPhrase;
    // Offsets keep the gaps between tokens: positions 4, 5 and 7 become 0, 1 and 3, so a phrase
    // matches only where the same gaps occur.
    const uint32_t first = analyzed_.tokens[0].position;
    double idf_sum = 0;
    for (const auto& t : analyzed_.tokens) {
      node->terms.emplace_back(analyzed_.term(t));
      node->offsets.push_back(t.position - first);
    }
    for (const auto& term : node->terms) {
      TARN_ASSIGN_OR_RETURN(uint64_t df, live_df(term));
      // A word found in no live document rules out the term, and equally a phrase that contains
      // it.
      if (df == 0) return Compiled{Compiled::State::kNothing, nullptr};
      if (outside_ != nullptr) {
        if (const auto it = outside_->doc_freqs.find(term); it != outside_->doc_freqs.end()) {
          // With a local frequency of 5, an outside one of 40 and a collection of 30, the result
          // is 30. Keeping df at or below n_ keeps the logarithm's argument above 1.
          df = std::min(std::max(df, it->second), n_);
        }
      }
      // In a collection of 10, a term in one document gets ln(1 + 9.5/1.5), about 1.99, and a term
      // in all ten about 0.05. A phrase sums this over its words, a repeated word counting each
      // time.
      idf_sum += std::log(1.0 + (static_cast<double>(n_) - static_cast<double>(df) + 0.5) /
                                    (static_cast<double>(df) + 0.5));
    }
    node->weight = boost * static_cast<float>(idf_sum) * (kBm25K1 + 1.0f);
    return Compiled{Compiled::State::kNode, std::move(node)};
  }

  // Throws for a term that was never looked up. Every term in a compiled node has been through
  // live_df, so the evaluation may call this for any of them.
  const TermInfos& infos(const std::string& term) const { return infos_.at(term); }

  // The term's document frequency over live documents, summed over the segments.
  Result<uint64_t> live_df(const std::string& term) {
    auto it = infos_.find(term);
    if (it == infos_.end()) {
      TermInfos per_seg(segs_.size());
      uint64_t df = 0;
      for (size_t i = 0; i < segs_.size(); ++i) {
        TARN_ASSIGN_OR_RETURN(per_seg[i], segs_[i].segment->find_term(term));
        // The empty entry stays in place, so that the list remains indexed by segment.
        if (!per_seg[i]) continue;
        uint32_t deleted = 0;
        if (segs_[i].deletes != nullptr) {
          TARN_ASSIGN_OR_RETURN(deleted, segs_[i].deletes->deleted_df(*segs_[i].segment, *per_seg[i]));
        }
        // A stored frequency of 12 with 3 deleted documents adds 9.
        df += per_seg[i]->df - deleted;
      }
      // Both caches are filled together and only after every segment has answered. A failed lookup
      // therefore leaves neither entry behind, and a hit in infos_ implies one in dfs_.
      dfs_[term] = df;
      infos_.emplace(term, std::move(per_seg));
      return df;
    }
    return dfs_[term];
  }

 private:
  // Compiles the clauses, lifts nested groups where that keeps the meaning, joins repeated
  // optional terms and unwraps a group left with one clause. Simpler trees matter because only
  // some shapes can be searched with pruning.
  Result<Compiled> compile_group(const QueryNode& q, float boost) {
    auto node = std::make_unique<CNode>();
    node->kind = CNode::Kind::kBool;
    bool saw_nothing = false;
    for (const auto& clause : q.clauses) {
      TARN_ASSIGN_OR_RETURN(Compiled c, compile(*clause.node, boost));
      if (c.state == Compiled::State::kDropped) continue;
      if (c.state == Compiled::State::kNothing) {
        // A required clause that cannot match empties the group at once. An optional one is only
        // remembered for the empty case below, and an exclusion that matches nothing excludes
        // nothing.
        if (clause.occur == Occur::kMust) return Compiled{Compiled::State::kNothing, nullptr};
        if (clause.occur == Occur::kShould) saw_nothing = true;
        continue;
      }
      CNode& child = *c.node;
      const bool pure_should =
          child.kind == CNode::Kind::kBool && !child.has(Occur::kMust) && !child.has(Occur::kMustNot);
      const bool has_must = child.kind == CNode::Kind::kBool && child.has(Occur::kMust);
      // An optional group of purely optional clauses merges into its parent: a (b c) becomes a b
      // c. A required group may merge when it has a required clause of its own, since +(+a b) c
      // equals +a b c. An optional group with a required clause has to stay nested, or that clause
      // would become binding for the whole parent.
      if ((clause.occur == Occur::kShould && pure_should) ||
          (clause.occur == Occur::kMust && has_must)) {
        for (auto& cc : child.clauses) node->clauses.push_back(std::move(cc));
        continue;
      }
      node->clauses.emplace_back(clause.occur, std::move(c.node));
    }
    // The same optional term twice counts twice: one clause with the summed weight.
    for (size_t i = 0; i < node->clauses.size(); ++i) {
      auto& [oi, ci] = node->clauses[i];
      // This runs after the lifting, so repeats that came from nested groups are found too. Two
      // optional clauses for one term with weights 1.5 and 2 end as one clause of weight 3.5,
      // which needs a single cursor.
      if (oi != Occur::kShould || ci->kind != CNode::Kind::kTerm) continue;
      for (size_t j = i + 1; j < node->clauses.size();) {
        auto& [oj, cj] = node->clauses[j];
        if (oj == Occur::kShould && cj->kind == CNode::Kind::kTerm && cj->terms[0] == ci->terms[0]) {
          ci->weight += cj->weight;
          // The next clause slides into slot j, so j is not advanced here.
          node->clauses.erase(node->clauses.begin() + static_cast<ptrdiff_t>(j));
        } else {
          ++j;
        }
      }
    }
    if (node->clauses.empty()) {
      // The parent treats the two outcomes differently, so a group that lost an optional clause to
      // kNothing must not be reported as merely dropped.
      return Compiled{saw_nothing ? Compiled::State::kNothing : Compiled::State::kDropped, nullptr};
    }
    if (!node->has(Occur::kMust) && !node->has(Occur::kShould)) {
      return Compiled{Compiled::State::kNothing, nullptr};  // only exclusions
    }
    // The remaining clause cannot be an exclusion after the check above, so it can replace the
    // group whether it was required or optional.
    if (node->clauses.size() == 1) {
      return Compiled{Compiled::State::kNode, std::move(node->clauses[0].second)};
    }
    return Compiled{Compiled::State::kNode, std::move(node)};
  }

  const std::vector<SearchSegment>& segs_;
  uint64_t n_;
  const TextCollectionStats* outside_;
  size_t term_count_ = 0;  // terms of the query so far, phrase words included
  // Scratch reused from leaf to leaf, which is why compile copies the terms into the node.
  AnalyzedText analyzed_;
  std::unordered_map<std::string, TermInfos> infos_;
  std::unordered_map<std::string, uint64_t> dfs_;
};

// ---- Collector of the best `limit` (score desc, id asc) accepted documents.

class Collector {
 public:
  // Holds a segment and document number instead of the id, which is looked up only for ties, the
  // accept callback and the final hits.
  struct Entry {
    float score;
    uint32_t seg;
    uint32_t doc;
  };

  // `limit` must be at least 1: with 0 the empty heap would count as full and its front would be
  // read. `segs` and `accept` are kept by reference and pointer and have to outlive the collector.
  Collector(const std::vector<SearchSegment>& segs, size_t limit,
            const std::function<bool(std::string_view)>* accept)
      : segs_(segs), limit_(limit), accept_(accept) {
    // The cap keeps a huge limit from allocating its whole heap up front.
    heap_.reserve(std::min<size_t>(limit, 4096));
  }

  // While this is false there is no threshold, and every bound counts as competitive.
  bool full() const { return heap_.size() >= limit_; }
  //! Whether a document whose score is at most `bound` could still enter.
  bool competitive(float bound) const { return !full() || bound * kBoundSlack >= heap_.front().score; }

  void offer(float score, uint32_t seg, uint32_t doc) {
    const Entry e{score, seg, doc};
    // The cheap comparison comes first, so the accept callback runs only for documents that would
    // enter. A refused document never raises the threshold. A null pointer or an empty function
    // accepts everything.
    if (full() && !better(e, heap_.front())) return;
    if (accept_ != nullptr && *accept_ && !(*accept_)(id(e))) return;
    if (full()) {
      // With limit 2 and scores 5 and 3 kept, an offer of 4 replaces the 3 and the threshold
      // becomes 4.
      std::pop_heap(heap_.begin(), heap_.end(), cmp());
      heap_.back() = e;
    } else {
      heap_.push_back(e);
    }
    std::push_heap(heap_.begin(), heap_.end(), cmp());
  }

  // Sorting with the heap's own comparator puts the best entry first. It also ends the heap order,
  // so nothing may be offered afterwards.
  std::vector<TextHit> take() {
    std::sort(heap_.begin(), heap_.end(), cmp());
    std::vector<TextHit> out;
    out.reserve(heap_.size());
    for (const auto& e : heap_) out.push_back({std::string(id(e)), e.score});
    return out;
  }

 private:
  std::string_view id(const Entry& e) const { return segs_[e.seg].segment->id(e.doc); }
  // Breaking ties by id makes the order of equal scores independent of which segment holds them.
  bool better(const Entry& a, const Entry& b) const {
    if (a.score != b.score) return a.score > b.score;
    return id(a) < id(b);
  }
  // The standard heap functions keep the greatest element in front. Using "is better" as their
  // less-than puts the worst kept entry there.
  struct Better {
    const Collector* c;
    bool operator()(const Entry& a, const Entry& b) const { return c->better(a, b); }
  };
  Better cmp() const { return Better{this}; }

  const std::vector<SearchSegment>& segs_;
  size_t limit_;
  const std::function<bool(std::string_view)>* accept_;
  std::vector<Entry> heap_;  // heap whose front is the worst kept entry
};

// ---- Scorers: document-at-a-time iterators over matching documents.

class Scorer {
 public:
  virtual ~Scorer() = default;
  uint32_t doc() const { return doc_; }
  //! Moves to the first match >= target; no-op when already there.
  virtual void advance(uint32_t target) = 0;
  void next() {
    if (doc_ != kEnd) advance(doc_ + 1);
  }
  // Valid only while doc() is a match, since implementations read the state left for that
  // document.
  virtual float score() = 0;

 protected:
  // A scorer that never sets this counts as exhausted, which EmptyScorer relies on.
  uint32_t doc_ = kEnd;
};

// Takes the place of a term or phrase the segment cannot match, so a boolean scorer needs no null
// checks.
class EmptyScorer final : public Scorer {
 public:
  void advance(uint32_t) override {}
  float score() override { return 0; }
};

class TermScorer final : public Scorer {
 public:
  TermScorer(PostingsCursor* c, float weight, const Bm25& bm, const TextSegment* seg)
      : c_(c), weight_(weight), bm_(bm), seg_(seg) {
    // The scorer starts on the cursor's current document, so doc() is valid before any advance.
    doc_ = c_->doc();
  }
  void advance(uint32_t target) override {
    if (doc_ >= target) return;
    c_->advance(target);
    doc_ = c_->doc();
  }
  float score() override { return bm_.score(weight_, c_->tf(), seg_->doc_length(doc_)); }

 private:
  PostingsCursor* c_;
  float weight_;
  Bm25 bm_;
  const TextSegment* seg_;
};

// Advances all iterators to a common document >= target (kEnd when there is none).
template <typename T>
uint32_t leapfrog(const std::vector<T*>& its, uint32_t target) {
  // Take lists 3, 9 and 5, 9 from target 0: the first pass raises the target to 3 and then 5, the
  // second to 9, and the third finds both on 9. A new pass is needed after each raise because
  // earlier iterators may still be behind. With no iterators it would return the target itself, so
  // callers pass at least one.
  for (;;) {
    bool agree = true;
    for (T* it : its) {
      it->advance(target);
      const uint32_t d = it->doc();
      if (d == kEnd) return kEnd;
      if (d > target) {
        target = d;
        agree = false;
      }
    }
    if (agree) return target;
  }
}

// How often the phrase occurs in the document all the cursors are on (0 on damage).
uint32_t phrase_freq(const std::vector<PostingsCursor*>& cs, const std::vector<uint32_t>& offsets,
                     std::vector<std::vector<uint32_t>>& pos) {
  for (size_t i = 0; i < cs.size(); ++i) {
    if (!cs[i]->positions(pos[i])) return 0;
  }
  uint32_t freq = 0;
  for (uint32_t p : pos[0]) {
    const uint32_t start = p;  // offsets[0] is 0
    bool all = true;
    for (size_t i = 1; i < cs.size() && all; ++i) {
      // Needs each position list in ascending order. With offsets 0 and 1 and positions 2, 7 and
      // 3, 9, the start at 2 finds 3 and the start at 7 misses 8, so the frequency is 1.
      all = std::binary_search(pos[i].begin(), pos[i].end(), start + offsets[i]);
    }
    if (all) ++freq;
  }
  return freq;
}

class PhraseScorer final : public Scorer {
 public:
  PhraseScorer(std::vector<PostingsCursor*> cursors, std::vector<uint32_t> offsets, float weight,
               const Bm25& bm, const TextSegment* seg)
      : cs_(std::move(cursors)), offsets_(std::move(offsets)), weight_(weight), bm_(bm), seg_(seg) {
    pos_.resize(cs_.size());
    doc_ = 0;
    find(0);
  }
  void advance(uint32_t target) override {
    if (doc_ >= target) return;
    find(target);
  }
  float score() override { return bm_.score(weight_, freq_, seg_->doc_length(doc_)); }

 private:
  // Intersects the terms first and reads positions only where all of them occur. Documents with
  // the words but not the phrase are stepped over. The frequency is kept for score().
  void find(uint32_t target) {
    for (;;) {
      const uint32_t d = leapfrog(cs_, target);
      if (d == kEnd) {
        doc_ = kEnd;
        return;
      }
      freq_ = phrase_freq();
      if (freq_ > 0) {
        doc_ = d;
        return;
      }
      target = d + 1;
    }
  }
  uint32_t phrase_freq() { return text::phrase_freq(cs_, offsets_, pos_); }

  std::vector<PostingsCursor*> cs_;
  std::vector<uint32_t> offsets_;
  float weight_;
  Bm25 bm_;
  const TextSegment* seg_;
  std::vector<std::vector<uint32_t>> pos_;
  uint32_t freq_ = 0;
};

// `clauses_` owns the child scorers, and the three lists only point into it by role. When required
// clauses exist they alone decide the matches; optional ones then just add to the score.
class BoolScorer final : public Scorer {
 public:
  explicit BoolScorer(std::vector<std::pair<Occur, std::unique_ptr<Scorer>>> clauses)
      : clauses_(std::move(clauses)) {
    for (auto& [occur, s] : clauses_) {
      (occur == Occur::kMust ? musts_ : occur == Occur::kShould ? shoulds_ : nots_).push_back(s.get());
    }
    doc_ = 0;
    find(0);
  }
  void advance(uint32_t target) override {
    if (doc_ >= target) return;
    find(target);
  }
  float score() override {
    float s = 0;
    for (auto& [occur, c] : clauses_) {
      if (occur == Occur::kMustNot) continue;
      // Optional scorers may lag behind, because find does not move them when there are required
      // clauses. Summing in clause order, as wand and conjunction do, makes the rounded totals
      // agree between the plans.
      c->advance(doc_);
      if (c->doc() == doc_) s += c->score();
    }
    return s;
  }

 private:
  void find(uint32_t target) {
    for (;;) {
      uint32_t cand;
      if (!musts_.empty()) {
        cand = leapfrog(musts_, target);
      } else {
        // Without required clauses the matches are the union of the optional ones, so the smallest
        // current document is the next candidate.
        cand = kEnd;
        for (Scorer* s : shoulds_) {
          s->advance(target);
          cand = std::min(cand, s->doc());
        }
      }
      if (cand == kEnd) {
        doc_ = kEnd;
        return;
      }
      bool excluded = false;
      for (Scorer* s : nots_) {
        // Exclusions are moved only to candidates, so stretches without one cost nothing.
        s->advance(cand);
        if (s->doc() == cand) {
          excluded = true;
          break;
        }
      }
      if (!excluded) {
        doc_ = cand;
        return;
      }
      target = cand + 1;
    }
  }

  std::vector<std::pair<Occur, std::unique_ptr<Scorer>>> clauses_;
  std::vector<Scorer*> musts_, shoulds_, nots_;
};

// ---- Per-segment evaluation.

class SegmentSearch {
 public:
  SegmentSearch(const Compiler& compiler, const SearchSegment& seg, size_t seg_index, Bm25 bm)
      : compiler_(compiler), seg_(seg), index_(seg_index), bm_(bm) {}

  // A cursor on the term in this segment, or null when the segment lacks it.
  PostingsCursor* cursor(const std::string& term) {
    const auto& info = compiler_.infos(term)[index_];
    if (!info) return nullptr;
    // Each call makes its own cursor, even for a term already in use, so clauses or repeated
    // phrase words do not move one another. All are kept for damage() to inspect.
    cursors_.push_back(std::make_unique<PostingsCursor>());
    cursors_.back()->init(seg_.segment, *info, seg_.deletes);
    return cursors_.back().get();
  }

  // Scorers borrow their cursors from this object and must not outlive it.
  std::unique_ptr<Scorer> build(const CNode& n) {
    switch (n.kind) {
      case CNode::Kind::kTerm: {
        PostingsCursor* c = cursor(n.terms[0]);
        if (c == nullptr) return std::make_unique<EmptyScorer>();
        return std::make_unique<TermScorer>(c, n.weight, bm_, seg_.segment);
      }
      case CNode::Kind::kPhrase: {
        std::vector<PostingsCursor*> cs;
        for (const auto& t : n.terms) {
          PostingsCursor* c = cursor(t);
          if (c == nullptr) return std::make_unique<EmptyScorer>();
          cs.push_back(c);
        }
        return std::make_unique<PhraseScorer>(std::move(cs), n.offsets, n.weight, bm_, seg_.segment);
      }
      case CNode::Kind::kBool: {
        std::vector<std::pair<Occur, std::unique_ptr<Scorer>>> clauses;
        for (const auto& [occur, child] : n.clauses) clauses.emplace_back(occur, build(*child));
        return std::make_unique<BoolScorer>(std::move(clauses));
      }
    }
    return std::make_unique<EmptyScorer>();
  }

  // Scores every match without bounds. It serves searches with pruning off and query shapes the
  // other plans cannot handle.
  void exhaustive(const CNode& root, Collector& out) {
    auto s = build(root);
    while (s->doc() != kEnd) {
      out.offer(s->score(), static_cast<uint32_t>(index_), s->doc());
      s->next();
    }
  }

  // Block-max WAND over optional terms, in clause order; `nots` are excluded clauses.
  void wand(const std::vector<const CNode*>& terms, const std::vector<const CNode*>& nots,
            Collector& out) {
    struct Term {
      PostingsCursor* c;
      float weight;
      float max_score;
      size_t clause;
      uint32_t bound_block;  // the block whose bound is cached
      float bound;
    };
    std::vector<BoundPoint> points;
    auto best = [&](const Term& t, const std::vector<BoundPoint>& ps) {
      float m = 0;
      for (const BoundPoint& p : ps) m = std::max(m, bm_.score(t.weight, p.tf, p.len));
      return m;
    };
    // Caches the bound of the block last asked for, since successive pivots often fall into the
    // same block. UINT32_MAX marks that none is cached yet.
    auto block_bound = [&](Term& t, uint32_t b) {
      if (t.bound_block != b) {
        t.c->block_points(b, points);
        t.bound = best(t, points);
        t.bound_block = b;
      }
      return t.bound;
    };
    std::vector<Term> ts;
    for (size_t i = 0; i < terms.size(); ++i) {
      PostingsCursor* c = cursor(terms[i]->terms[0]);
      // Skipped terms leave gaps in the clause numbers, which is harmless because those only give
      // the order of summation.
      if (c == nullptr || c->doc() == kEnd) continue;
      Term t{c, terms[i]->weight, 0, i, UINT32_MAX, 0};
      t.max_score = best(t, c->term_points());
      ts.push_back(t);
    }
    std::vector<std::unique_ptr<Scorer>> excl;
    for (const CNode* n : nots) excl.push_back(build(*n));
    // The scorers only move forward, so this has to be called with rising documents, as the main
    // loop does.
    auto excluded = [&](uint32_t d) {
      for (auto& s : excl) {
        s->advance(d);
        if (s->doc() == d) return true;
      }
      return false;
    };

    std::vector<Term*> order;
    // `order` points into `ts`, which must not grow from here on.
    for (auto& t : ts) order.push_back(&t);
    std::vector<Term*> on_doc;
    for (;;) {
      // Keep the cursors sorted by current doc (they are nearly sorted: insertion sort).
      for (size_t i = 1; i < order.size(); ++i) {
        Term* t = order[i];
        size_t j = i;
        while (j > 0 && order[j - 1]->c->doc() > t->c->doc()) {
          order[j] = order[j - 1];
          --j;
        }
        order[j] = t;
      }
      // Pivot: the first prefix whose max scores could reach the threshold.
      float acc = 0;
      // Take cursors on documents 5, 8 and 12 with maxima 1, 2 and 4 and a threshold of 2.5. The
      // sums are 1 and then 3, so the pivot is the cursor on 8: documents 5 to 7 can hold only the
      // first term, which is not enough.
      size_t pivot = order.size();
      for (size_t i = 0; i < order.size(); ++i) {
        if (order[i]->c->doc() == kEnd) break;
        acc += order[i]->max_score;
        if (out.competitive(acc)) {
          pivot = i;
          break;
        }
      }
      // Even all remaining terms together cannot reach the threshold, or no cursor is left, so the
      // segment is finished.
      if (pivot == order.size()) return;
      // Further cursors on the same document are taken in as well, so that the block bound covers
      // every term that can occur in it.
      const uint32_t pdoc = order[pivot]->c->doc();
      while (pivot + 1 < order.size() && order[pivot + 1]->c->doc() == pdoc) ++pivot;
      // Block-max bound of pdoc.
      float bound = 0;
      // The bound holds until another cursor joins in or one of the blocks ends. With blocks
      // ending at 120 and 90 and the next cursor on 200, next_doc becomes 91.
      uint32_t next_doc = pivot + 1 < order.size() ? order[pivot + 1]->c->doc() : kEnd;
      for (size_t i = 0; i <= pivot; ++i) {
        PostingsCursor* c = order[i]->c;
        const uint32_t b = c->block_of(pdoc);
        if (b >= c->block_count()) continue;
        bound += block_bound(*order[i], b);
        next_doc = std::min(next_doc, c->block_last_doc(b) + 1);
      }
      if (!out.competitive(bound)) {
        // No document before next_doc can enter: skip the cursors up to the pivot past it.
        for (size_t i = 0; i <= pivot; ++i) order[i]->c->advance(next_doc);
        continue;
      }
      // The cursors are sorted, so if the first is on pdoc, all up to the pivot are. A copy is put
      // in clause order for the sum, leaving `order` sorted by document.
      if (order[0]->c->doc() == pdoc) {
        on_doc.assign(order.begin(), order.begin() + static_cast<ptrdiff_t>(pivot) + 1);
        std::sort(on_doc.begin(), on_doc.end(), [](Term* a, Term* b) { return a->clause < b->clause; });
        float score = 0;
        const uint32_t len = seg_.segment->doc_length(pdoc);
        for (Term* t : on_doc) score += bm_.score(t->weight, t->c->tf(), len);
        // The exclusions come last because checking them advances further scorers.
        if (out.competitive(score) && !excluded(pdoc)) {
          out.offer(score, static_cast<uint32_t>(index_), pdoc);
        }
        for (Term* t : on_doc) t->c->next();
      } else {
        // The lagging cursors are brought up to pdoc and may land beyond it, so the loop sorts and
        // picks a pivot again before scoring.
        for (size_t i = 0; i < pivot; ++i) order[i]->c->advance(pdoc);
      }
    }
  }

  // Required terms (and optional ones) with exclusions: the required terms' intersection, in
  // clause order, skipping stretches where the required terms' block bounds plus the optional
  // terms' maxima cannot reach the collector's threshold.
  void conjunction(const CNode& root, Collector& out) {
    struct Clause {
      Occur occur;
      PostingsCursor* c;  // null: the segment lacks the term
      float weight;
      uint32_t bound_block = UINT32_MAX;
      float bound = 0;
    };
    std::vector<Clause> clauses;
    std::vector<std::unique_ptr<Scorer>> excl;
    // Sum of the optional terms' maxima over the whole segment. It is looser than a block bound
    // but lets their cursors stay put while blocks are being skipped.
    float optional_max = 0;
    std::vector<BoundPoint> points;
    auto best = [&](float w, const std::vector<BoundPoint>& ps) {
      float m = 0;
      for (const BoundPoint& p : ps) m = std::max(m, bm_.score(w, p.tf, p.len));
      return m;
    };
    for (const auto& [occur, child] : root.clauses) {
      if (occur == Occur::kMustNot) {
        excl.push_back(build(*child));
        continue;
      }
      PostingsCursor* c = cursor(child->terms[0]);
      if (occur == Occur::kMust && (c == nullptr || c->doc() == kEnd)) return;  // nothing matches
      if (c == nullptr) continue;
      clauses.push_back({occur, c, child->weight});
      if (occur == Occur::kShould) optional_max += best(child->weight, c->term_points());
    }
    std::vector<PostingsCursor*> must;
    for (auto& cl : clauses) {
      if (cl.occur == Occur::kMust) must.push_back(cl.c);
    }
    // Starting with the rarest term makes the largest jumps. Only `must` is reordered; scores are
    // still summed in clause order.
    std::sort(must.begin(), must.end(), [](PostingsCursor* a, PostingsCursor* b) { return a->df() < b->df(); });
    uint32_t target = 0;
    for (;;) {
      const uint32_t d = leapfrog(must, target);
      if (d == kEnd) return;
      // Until the collector is full nothing can be skipped, so computing bounds would be wasted
      // work.
      if (out.full()) {
        float bound = optional_max;
        uint32_t next = kEnd;
        for (auto& cl : clauses) {
          if (cl.occur != Occur::kMust) continue;
          const uint32_t b = cl.c->block_of(d);
          if (cl.bound_block != b) {
            cl.c->block_points(b, points);
            cl.bound = best(cl.weight, points);
            cl.bound_block = b;
          }
          bound += cl.bound;
          // Required bounds of 1.2 and 0.9 with an optional maximum of 0.4 give 2.5. Against a
          // threshold of 3 the search resumes after the nearest block end, where one of these
          // bounds may change.
          next = std::min(next, cl.c->block_last_doc(b) + 1);
        }
        if (!out.competitive(bound)) {
          target = next;
          continue;
        }
      }
      float score = 0;
      const uint32_t len = seg_.segment->doc_length(d);
      for (auto& cl : clauses) {
        // Required cursors already stand on d; optional ones catch up only for documents that
        // survived the bound.
        if (cl.occur == Occur::kShould) cl.c->advance(d);
        if (cl.c->doc() == d) score += bm_.score(cl.weight, cl.c->tf(), len);
      }
      bool excluded = false;
      if (out.competitive(score)) {
        for (auto& e : excl) {
          e->advance(d);
          if (e->doc() == d) excluded = true;
        }
        if (!excluded) out.offer(score, static_cast<uint32_t>(index_), d);
      }
      target = d + 1;
    }
  }

  // A phrase alone: its terms' intersection; the phrase occurs at most as often as each of its
  // terms, so each term's block bound at the phrase's weight bounds the block, and positions are
  // read only for documents that could enter.
  void phrase(const CNode& root, Collector& out) {
    std::vector<PostingsCursor*> cs;
    for (const auto& t : root.terms) {
      PostingsCursor* c = cursor(t);
      // A phrase needs all its words, so one without postings here ends the segment.
      if (c == nullptr || c->doc() == kEnd) return;
      cs.push_back(c);
    }
    std::vector<std::vector<uint32_t>> pos(cs.size());
    std::vector<uint32_t> bound_block(cs.size(), UINT32_MAX);
    std::vector<float> bound(cs.size(), 0);
    std::vector<BoundPoint> points;
    uint32_t target = 0;
    for (;;) {
      const uint32_t d = leapfrog(cs, target);
      if (d == kEnd) return;
      const uint32_t len = seg_.segment->doc_length(d);
      if (out.full()) {
        // Both bounds are minimums over the words. `block` covers a stretch of documents, while
        // `here` uses the actual frequencies in d: words occurring 5 and 2 times allow at most 2
        // phrases.
        float block = std::numeric_limits<float>::infinity();
        float here = std::numeric_limits<float>::infinity();
        uint32_t next = kEnd;
        for (size_t i = 0; i < cs.size(); ++i) {
          const uint32_t b = cs[i]->block_of(d);
          if (bound_block[i] != b) {
            cs[i]->block_points(b, points);
            float m = 0;
            for (const BoundPoint& p : points) m = std::max(m, bm_.score(root.weight, p.tf, p.len));
            bound[i] = m;
            bound_block[i] = b;
          }
          block = std::min(block, bound[i]);
          here = std::min(here, bm_.score(root.weight, cs[i]->tf(), len));
          next = std::min(next, cs[i]->block_last_doc(b) + 1);
        }
        if (!out.competitive(block)) {
          target = next;
          continue;
        }
        // This rules out only d, so the search moves by one document and not to the end of a
        // block.
        if (!out.competitive(here)) {
          target = d + 1;
          continue;
        }
      }
      const uint32_t freq = phrase_freq(cs, root.offsets, pos);
      if (freq > 0) out.offer(bm_.score(root.weight, freq, len), static_cast<uint32_t>(index_), d);
      target = d + 1;
    }
  }

  // A damaged cursor can look like one that found no match, as when phrase_freq returns 0, so this
  // has to be checked after each segment's evaluation before the hits are used.
  Status damage() const {
    for (const auto& c : cursors_) {
      if (c->damaged()) return seg_.segment->damaged("bad postings");
    }
    return Status::OK();
  }

 private:
  const Compiler& compiler_;
  const SearchSegment& seg_;
  size_t index_;
  Bm25 bm_;
  // Held by pointer so that cursors already handed out stay valid when the vector grows.
  std::vector<std::unique_ptr<PostingsCursor>> cursors_;
};

}  // namespace

Result<std::vector<TextHit>> run_text_search(const std::vector<SearchSegment>& segments,
                                             const CorpusStats& stats, std::string_view query,
                                             size_t limit,
                                             const std::function<bool(std::string_view)>* accept,
                                             bool prune, const TextCollectionStats* outside) {
  auto parsed = parse_query(query);
  if (!parsed.ok()) return Status::InvalidInput("Invalid query: " + parsed.status().message());
  // Placed after parsing, so a malformed query is an error even when no hit could be returned.
  if (limit == 0 || stats.live_docs == 0) return std::vector<TextHit>();

  Compiler compiler(segments, stats.live_docs, outside);
  TARN_ASSIGN_OR_RETURN(Compiled compiled, compiler.compile(**parsed, 1.0f));
  if (compiled.state != Compiled::State::kNode) return std::vector<TextHit>();
  const CNode& root = *compiled.node;

  const uint64_t length = outside != nullptr ? outside->length : stats.live_length;
  double avg = static_cast<double>(length) / static_cast<double>(compiler.collection_size());
  // A total length of zero would otherwise make the division for c2 below divide by zero.
  if (!(avg > 0)) avg = 1;
  Bm25 bm;
  // c1 + c2 × len equals k1 × (1 − b + b × len / avg), split so that only one product depends on
  // the document. At the average length it is k1.
  bm.c1 = kBm25K1 * (1.0f - kBm25B);
  bm.c2 = static_cast<float>(kBm25K1 * kBm25B / avg);

  // Shapes with bounds: one term, or optional terms (block-max WAND), or required terms with
  // optional ones (the conjunction above), each with any exclusions.
  enum class Plan { kExhaustive, kWand, kConjunction, kPhrase };
  // These point into the compiled tree, which stays alive until the search ends.
  std::vector<const CNode*> wand_terms, wand_nots;
  Plan plan = Plan::kExhaustive;
  if (prune && root.kind == CNode::Kind::kTerm) {
    wand_terms.push_back(&root);
    plan = Plan::kWand;
  } else if (prune && root.kind == CNode::Kind::kPhrase) {
    plan = Plan::kPhrase;
  } else if (prune && root.kind == CNode::Kind::kBool) {
    bool terms_only = true, has_must = false;
    for (const auto& [occur, child] : root.clauses) {
      if (occur == Occur::kMustNot) {
        wand_nots.push_back(child.get());
      } else {
        // Only scoring clauses have to be plain terms. Exclusions are run as scorers and may be
        // phrases or groups; a phrase or group among the scoring clauses leaves the plan
        // exhaustive.
        terms_only = terms_only && child->kind == CNode::Kind::kTerm;
        has_must = has_must || occur == Occur::kMust;
        wand_terms.push_back(child.get());
      }
    }
    if (terms_only) plan = has_must ? Plan::kConjunction : Plan::kWand;
  }

  // Shared by all segments, so a threshold reached in one already prunes the next.
  Collector out(segments, limit, accept);
  for (size_t i = 0; i < segments.size(); ++i) {
    SegmentSearch s(compiler, segments[i], i, bm);
    switch (plan) {
      case Plan::kWand:
        s.wand(wand_terms, wand_nots, out);
        break;
      case Plan::kConjunction:
        s.conjunction(root, out);
        break;
      case Plan::kPhrase:
        s.phrase(root, out);
        break;
      case Plan::kExhaustive:
        s.exhaustive(root, out);
        break;
    }
    // Damage in any segment fails the whole search instead of returning partial hits.
    TARN_RETURN_IF_ERROR(s.damage());
  }
  return out.take();
}

namespace {

// Adds the live frequency of every analysed term under `node` (excluded clauses included: a
// clause's terms weigh nothing, but they are cheap and keep the walk simple).
Status add_term_stats(const QueryNode& node, Compiler& compiler, AnalyzedText& analyzed,
                      size_t& term_count, TextCollectionStats& out) {
  if (node.kind == QueryNode::Kind::kGroup) {
    for (const auto& clause : node.clauses) {
      TARN_RETURN_IF_ERROR(add_term_stats(*clause.node, compiler, analyzed, term_count, out));
    }
    return Status::OK();
  }
  analyze(node.text, analyzed);
  // Counted by reference across the recursion, under the same limit that compile applies.
  term_count += analyzed.tokens.size();
  if (term_count > kMaxQueryTerms) {
    return too_many_terms();
  }
  for (const auto& t : analyzed.tokens) {
    std::string term(analyzed.term(t));
    TARN_ASSIGN_OR_RETURN(const uint64_t df, compiler.live_df(term));
    // Terms without a live document are left out. A repeated term is stored once, as emplace keeps
    // the first entry.
    if (df > 0) out.doc_freqs.emplace(std::move(term), df);
  }
  return Status::OK();
}

}  // namespace

// The result has the type run_text_search accepts as `outside`. Sizes come from `stats`,
// frequencies from the segments.
Result<TextCollectionStats> collect_text_stats(const std::vector<SearchSegment>& segments,
                                               const CorpusStats& stats, std::string_view query) {
  auto parsed = parse_query(query);
  if (!parsed.ok()) return Status::InvalidInput("Invalid query: " + parsed.status().message());
  TextCollectionStats out;
  out.documents = stats.live_docs;
  out.length = stats.live_length;
  // Used only for its live_df lookup and cache. Nothing is compiled or weighted, so no outside
  // statistics are passed.
  Compiler compiler(segments, stats.live_docs, nullptr);
  AnalyzedText analyzed;
  size_t term_count = 0;
  TARN_RETURN_IF_ERROR(add_term_stats(**parsed, compiler, analyzed, term_count, out));
  return out;
}

}  // namespace tarndb::text
