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

constexpr uint32_t kEnd = PostingsCursor::kEnd;
// Bounds are compared with this much slack: a bound and the score it bounds are both rounded
// floats whose sums may be formed in different orders.
constexpr float kBoundSlack = 1.0f + 1e-5f;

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
  bool has(Occur o) const {
    for (auto& c : clauses) {
      if (c.first == o) return true;
    }
    return false;
  }
};

struct Compiled {
  enum class State : uint8_t { kDropped, kNothing, kNode };
  State state = State::kDropped;
  std::unique_ptr<CNode> node;
};

using TermInfos = std::vector<std::optional<TermInfo>>;  // one per segment

class Compiler {
 public:
  Compiler(const std::vector<SearchSegment>& segs, uint64_t n) : segs_(segs), n_(n) {}

  Result<Compiled> compile(const QueryNode& q, float boost) {
    boost *= q.boost;
    if (q.kind == QueryNode::Kind::kGroup) return compile_group(q, boost);
    analyze(q.text, analyzed_);
    if (analyzed_.tokens.empty()) return Compiled{};
    auto node = std::make_unique<CNode>();
    node->kind = analyzed_.tokens.size() == 1 ? CNode::Kind::kTerm : CNode::Kind::kPhrase;
    const uint32_t first = analyzed_.tokens[0].position;
    double idf_sum = 0;
    for (const auto& t : analyzed_.tokens) {
      node->terms.emplace_back(analyzed_.term(t));
      node->offsets.push_back(t.position - first);
    }
    for (const auto& term : node->terms) {
      TARN_ASSIGN_OR_RETURN(const uint64_t df, live_df(term));
      if (df == 0) return Compiled{Compiled::State::kNothing, nullptr};
      idf_sum += std::log(1.0 + (static_cast<double>(n_) - static_cast<double>(df) + 0.5) /
                                    (static_cast<double>(df) + 0.5));
    }
    node->weight = boost * static_cast<float>(idf_sum) * (kBm25K1 + 1.0f);
    return Compiled{Compiled::State::kNode, std::move(node)};
  }

  const TermInfos& infos(const std::string& term) const { return infos_.at(term); }

 private:
  Result<Compiled> compile_group(const QueryNode& q, float boost) {
    auto node = std::make_unique<CNode>();
    node->kind = CNode::Kind::kBool;
    bool saw_nothing = false;
    for (const auto& clause : q.clauses) {
      TARN_ASSIGN_OR_RETURN(Compiled c, compile(*clause.node, boost));
      if (c.state == Compiled::State::kDropped) continue;
      if (c.state == Compiled::State::kNothing) {
        if (clause.occur == Occur::kMust) return Compiled{Compiled::State::kNothing, nullptr};
        if (clause.occur == Occur::kShould) saw_nothing = true;
        continue;
      }
      CNode& child = *c.node;
      const bool pure_should =
          child.kind == CNode::Kind::kBool && !child.has(Occur::kMust) && !child.has(Occur::kMustNot);
      const bool has_must = child.kind == CNode::Kind::kBool && child.has(Occur::kMust);
      if ((clause.occur == Occur::kShould && pure_should) ||
          (clause.occur == Occur::kMust && has_must)) {
        for (auto& cc : child.clauses) node->clauses.push_back(std::move(cc));
        continue;
      }
      node->clauses.emplace_back(clause.occur, std::move(c.node));
    }
    if (node->clauses.empty()) {
      return Compiled{saw_nothing ? Compiled::State::kNothing : Compiled::State::kDropped, nullptr};
    }
    if (!node->has(Occur::kMust) && !node->has(Occur::kShould)) {
      return Compiled{Compiled::State::kNothing, nullptr};  // only exclusions
    }
    if (node->clauses.size() == 1) {
      return Compiled{Compiled::State::kNode, std::move(node->clauses[0].second)};
    }
    return Compiled{Compiled::State::kNode, std::move(node)};
  }

  // The term's document frequency over live documents, summed over the segments.
  Result<uint64_t> live_df(const std::string& term) {
    auto it = infos_.find(term);
    if (it == infos_.end()) {
      TermInfos per_seg(segs_.size());
      uint64_t df = 0;
      for (size_t i = 0; i < segs_.size(); ++i) {
        TARN_ASSIGN_OR_RETURN(per_seg[i], segs_[i].segment->find_term(term));
        if (!per_seg[i]) continue;
        const uint32_t deleted =
            segs_[i].deletes ? segs_[i].deletes->deleted_df(per_seg[i]->ordinal) : 0;
        if (deleted > per_seg[i]->df) {
          return segs_[i].segment->damaged("deletions exceed a term's document frequency");
        }
        df += per_seg[i]->df - deleted;
      }
      dfs_[term] = df;
      infos_.emplace(term, std::move(per_seg));
      return df;
    }
    return dfs_[term];
  }

  const std::vector<SearchSegment>& segs_;
  uint64_t n_;
  AnalyzedText analyzed_;
  std::unordered_map<std::string, TermInfos> infos_;
  std::unordered_map<std::string, uint64_t> dfs_;
};

// ---- Collector of the best `limit` (score desc, id asc) accepted documents.

class Collector {
 public:
  struct Entry {
    float score;
    uint32_t seg;
    uint32_t doc;
  };

  Collector(const std::vector<SearchSegment>& segs, size_t limit,
            const std::function<bool(std::string_view)>* accept)
      : segs_(segs), limit_(limit), accept_(accept) {
    heap_.reserve(std::min<size_t>(limit, 4096));
  }

  bool full() const { return heap_.size() >= limit_; }
  //! Whether a document whose score is at most `bound` could still enter.
  bool competitive(float bound) const { return !full() || bound * kBoundSlack >= heap_.front().score; }

  void offer(float score, uint32_t seg, uint32_t doc) {
    const Entry e{score, seg, doc};
    if (full() && !better(e, heap_.front())) return;
    if (accept_ != nullptr && *accept_ && !(*accept_)(id(e))) return;
    if (full()) {
      std::pop_heap(heap_.begin(), heap_.end(), cmp());
      heap_.back() = e;
    } else {
      heap_.push_back(e);
    }
    std::push_heap(heap_.begin(), heap_.end(), cmp());
  }

  std::vector<TextHit> take() {
    std::sort(heap_.begin(), heap_.end(), cmp());
    std::vector<TextHit> out;
    out.reserve(heap_.size());
    for (const auto& e : heap_) out.push_back({std::string(id(e)), e.score});
    return out;
  }

 private:
  std::string_view id(const Entry& e) const { return segs_[e.seg].segment->id(e.doc); }
  bool better(const Entry& a, const Entry& b) const {
    if (a.score != b.score) return a.score > b.score;
    return id(a) < id(b);
  }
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
  virtual float score() = 0;

 protected:
  uint32_t doc_ = kEnd;
};

class EmptyScorer final : public Scorer {
 public:
  void advance(uint32_t) override {}
  float score() override { return 0; }
};

class TermScorer final : public Scorer {
 public:
  TermScorer(PostingsCursor* c, float weight, const Bm25& bm, const TextSegment* seg)
      : c_(c), weight_(weight), bm_(bm), seg_(seg) {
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
  uint32_t phrase_freq() {
    for (size_t i = 0; i < cs_.size(); ++i) {
      if (!cs_[i]->positions(pos_[i])) return 0;
    }
    uint32_t freq = 0;
    for (uint32_t p : pos_[0]) {
      if (p < offsets_[0]) continue;
      const uint32_t start = p - offsets_[0];
      bool all = true;
      for (size_t i = 1; i < cs_.size() && all; ++i) {
        all = std::binary_search(pos_[i].begin(), pos_[i].end(), start + offsets_[i]);
      }
      if (all) ++freq;
    }
    return freq;
  }

  std::vector<PostingsCursor*> cs_;
  std::vector<uint32_t> offsets_;
  float weight_;
  Bm25 bm_;
  const TextSegment* seg_;
  std::vector<std::vector<uint32_t>> pos_;
  uint32_t freq_ = 0;
};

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
    cursors_.push_back(std::make_unique<PostingsCursor>());
    cursors_.back()->init(seg_.segment, *info, seg_.deletes);
    return cursors_.back().get();
  }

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
    };
    std::vector<Term> ts;
    for (size_t i = 0; i < terms.size(); ++i) {
      PostingsCursor* c = cursor(terms[i]->terms[0]);
      if (c == nullptr || c->doc() == kEnd) continue;
      float max_score = 0;
      for (uint32_t b = 0; b < c->block_count(); ++b) {
        max_score = std::max(max_score, bm_.score(terms[i]->weight, c->block_max_tf(b), c->block_min_len(b)));
      }
      ts.push_back({c, terms[i]->weight, max_score, i});
    }
    std::vector<std::unique_ptr<Scorer>> excl;
    for (const CNode* n : nots) excl.push_back(build(*n));
    auto excluded = [&](uint32_t d) {
      for (auto& s : excl) {
        s->advance(d);
        if (s->doc() == d) return true;
      }
      return false;
    };

    std::vector<Term*> order;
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
      size_t pivot = order.size();
      for (size_t i = 0; i < order.size(); ++i) {
        if (order[i]->c->doc() == kEnd) break;
        acc += order[i]->max_score;
        if (out.competitive(acc)) {
          pivot = i;
          break;
        }
      }
      if (pivot == order.size()) return;
      const uint32_t pdoc = order[pivot]->c->doc();
      while (pivot + 1 < order.size() && order[pivot + 1]->c->doc() == pdoc) ++pivot;
      // Block-max bound of pdoc.
      float bound = 0;
      uint32_t next_doc = pivot + 1 < order.size() ? order[pivot + 1]->c->doc() : kEnd;
      for (size_t i = 0; i <= pivot; ++i) {
        PostingsCursor* c = order[i]->c;
        const uint32_t b = c->block_of(pdoc);
        if (b >= c->block_count()) continue;
        bound += bm_.score(order[i]->weight, c->block_max_tf(b), c->block_min_len(b));
        next_doc = std::min(next_doc, c->block_last_doc(b) + 1);
      }
      if (!out.competitive(bound)) {
        // No document before next_doc can enter: skip the cursors up to the pivot past it.
        for (size_t i = 0; i <= pivot; ++i) order[i]->c->advance(next_doc);
        continue;
      }
      if (order[0]->c->doc() == pdoc) {
        on_doc.assign(order.begin(), order.begin() + static_cast<ptrdiff_t>(pivot) + 1);
        std::sort(on_doc.begin(), on_doc.end(), [](Term* a, Term* b) { return a->clause < b->clause; });
        float score = 0;
        const uint32_t len = seg_.segment->doc_length(pdoc);
        for (Term* t : on_doc) score += bm_.score(t->weight, t->c->tf(), len);
        if (out.competitive(score) && !excluded(pdoc)) {
          out.offer(score, static_cast<uint32_t>(index_), pdoc);
        }
        for (Term* t : on_doc) t->c->next();
      } else {
        for (size_t i = 0; i < pivot; ++i) order[i]->c->advance(pdoc);
      }
    }
  }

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
  std::vector<std::unique_ptr<PostingsCursor>> cursors_;
};

}  // namespace

Result<std::vector<TextHit>> run_text_search(const std::vector<SearchSegment>& segments,
                                             const CorpusStats& stats, std::string_view query,
                                             size_t limit,
                                             const std::function<bool(std::string_view)>* accept,
                                             bool prune) {
  auto parsed = parse_query(query);
  if (!parsed.ok()) return Status::InvalidInput("Invalid query: " + parsed.status().message());
  if (limit == 0 || stats.live_docs == 0) return std::vector<TextHit>();

  Compiler compiler(segments, stats.live_docs);
  TARN_ASSIGN_OR_RETURN(Compiled compiled, compiler.compile(**parsed, 1.0f));
  if (compiled.state != Compiled::State::kNode) return std::vector<TextHit>();
  const CNode& root = *compiled.node;

  double avg = static_cast<double>(stats.live_length) / static_cast<double>(stats.live_docs);
  if (!(avg > 0)) avg = 1;
  Bm25 bm;
  bm.c1 = kBm25K1 * (1.0f - kBm25B);
  bm.c2 = static_cast<float>(kBm25K1 * kBm25B / avg);

  // Shapes block-max WAND can bound: one term, or optional terms plus exclusions.
  std::vector<const CNode*> wand_terms, wand_nots;
  bool wand = prune;
  if (root.kind == CNode::Kind::kTerm) {
    wand_terms.push_back(&root);
  } else if (root.kind == CNode::Kind::kBool) {
    for (const auto& [occur, child] : root.clauses) {
      if (occur == Occur::kMustNot) {
        wand_nots.push_back(child.get());
      } else if (occur == Occur::kShould && child->kind == CNode::Kind::kTerm) {
        wand_terms.push_back(child.get());
      } else {
        wand = false;
      }
    }
  } else {
    wand = false;
  }

  Collector out(segments, limit, accept);
  for (size_t i = 0; i < segments.size(); ++i) {
    SegmentSearch s(compiler, segments[i], i, bm);
    if (wand) {
      s.wand(wand_terms, wand_nots, out);
    } else {
      s.exhaustive(root, out);
    }
    TARN_RETURN_IF_ERROR(s.damage());
  }
  return out.take();
}

}  // namespace tarndb::text
