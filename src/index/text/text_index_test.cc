/*
 * Checks the text index against independent references: a direct BM25 computation over a map of
 * live documents, the unpruned search, an index with everything in one segment, and the same index
 * reopened from disk. Helpers build an index, run queries and reduce hits to ids; many tests apply
 * the same changes to the index and to a model map, commit, and compare the two. Changes must be
 * committed before searches show them. Random tests use fixed seeds, so their data repeats from
 * run to run. The disk tests add background merges, damaged files and injected file system
 * failures.
 */
#include "index/text/text_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "index/text/analyzer.h"
#include "io/fault_injection.h"
#include "io/test_files.h"
#include "io/test_temp_dir.h"

namespace tarndb {
namespace {

using text::analyze_terms;

// The default buffer of 50 × 1,000,000 bytes is far more than the small corpora need; tests that
// want several segments from one commit pass 1 instead.
std::unique_ptr<TextIndex> memory_index(size_t mb = 50) {
  auto r = TextIndex::open_in_memory(mb);
  EXPECT_TRUE(r.ok());
  return std::move(*r);
}

// Returns null after recording the failure, so a caller that can go on to dereference the result
// checks it with ASSERT_TRUE first.
std::unique_ptr<TextIndex> disk_index(const std::string& dir, FileSystem* fs = posix_file_system()) {
  auto r = TextIndex::open(fs, dir, 50);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? std::move(*r) : nullptr;
}

std::vector<TextHit> search(const TextIndex& idx, std::string_view q, size_t k = 100) {
  auto r = idx.search(q, k);
  EXPECT_TRUE(r.ok()) << q << ": " << r.status().message();
  return r.ok() ? *r : std::vector<TextHit>{};
}

std::vector<std::string> ids(const std::vector<TextHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

// For checks of which documents match, whatever their rank.
std::set<std::string> id_set(const std::vector<TextHit>& hits) {
  auto v = ids(hits);
  return {v.begin(), v.end()};
}

// BM25 computed directly from the formula over a map of live documents, for queries that are a
// list of optional terms.
std::map<std::string, double> bm25_model(const std::map<std::string, std::string>& docs,
                                         const std::vector<std::string>& query_terms) {
  // Texts and query terms both go through the index's own analyzer, so the model shares its
  // stemming and dropped words and is independent only in the scoring.
  std::map<std::string, std::vector<std::string>> analysed;
  double total = 0;
  for (const auto& [id, text] : docs) {
    analysed[id] = analyze_terms(text);
    total += static_cast<double>(analysed[id].size());
  }
  const double n = static_cast<double>(docs.size());
  const double avg = total / n;
  std::map<std::string, double> scores;
  for (const auto& raw : query_terms) {
    for (const auto& term : analyze_terms(raw)) {
      double df = 0;
      // The comparison adds 1 per document that holds the term, however often it occurs there:
      // "quick quick quick" counts once.
      for (const auto& [id, terms] : analysed) df += std::count(terms.begin(), terms.end(), term) > 0;
      if (df == 0) continue;
      // For "fox" in kCorpus, 3 of 6 documents match, which gives ln(1 + 3.5 / 3.5) = ln 2 ≈
      // 0.693. The 1 inside the logarithm keeps the value positive even for a term found in every
      // document.
      const double idf = std::log(1 + (n - df + 0.5) / (df + 0.5));
      for (const auto& [id, terms] : analysed) {
        const double tf = static_cast<double>(std::count(terms.begin(), terms.end(), term));
        // Skipping here keeps non-matching documents out of the map; `scores[id] +=` would
        // otherwise create a zero entry, and the map's size is compared with the number of hits.
        if (tf == 0) continue;
        const double len = static_cast<double>(terms.size());
        // The constants are k1 = 1.2 and b = 0.75, with 2.2 = k1 + 1. In a document of average
        // length the divisor is tf + 1.2, so one occurrence weighs 2.2 / 2.2 = 1 and three weigh
        // 6.6 / 4.2 ≈ 1.57.
        scores[id] += idf * tf * 2.2 / (tf + 1.2 * (1 - 0.75 + 0.75 * len / avg));
      }
    }
  }
  return scores;
}

// Requires the hits to be exactly the model's documents, with matching scores, in the right order.
// `docs` must mirror the committed state, and fewer than 1,000 documents may match, or the limit
// below would cut the list. A failed ASSERT leaves this helper but not the calling test.
void expect_matches_model(const TextIndex& idx, const std::map<std::string, std::string>& docs,
                          const std::vector<std::string>& terms) {
  std::string q;
  for (const auto& t : terms) q += t + " ";
  const auto model = bm25_model(docs, terms);
  const auto hits = search(idx, q, 1000);
  ASSERT_EQ(hits.size(), model.size()) << q;
  for (const auto& h : hits) {
    ASSERT_TRUE(model.count(h.id)) << h.id;
    // The tolerance is relative because the index returns float scores while the model adds up
    // doubles.
    EXPECT_NEAR(h.score, model.at(h.id), 1e-5 * model.at(h.id)) << q << " " << h.id;
  }
  // Checking neighbours is enough to prove the whole order: scores fall, and equal scores are
  // ordered by ascending id.
  for (size_t i = 1; i < hits.size(); ++i) {
    EXPECT_TRUE(hits[i - 1].score > hits[i].score ||
                (hits[i - 1].score == hits[i].score && hits[i - 1].id < hits[i].id));
  }
}

// Chosen so that stemming, repetition and word order matter: d3 and d4 hold only plural forms of
// some query words, d6 is a single term three times, and d2 has "quick" twice but nowhere
// adjacent.
const std::map<std::string, std::string> kCorpus = {
    {"d1", "The quick brown fox jumps over the lazy dog"},
    {"d2", "A quick brown dog outpaces a quick red fox"},
    {"d3", "Lazy dogs sleep all day; lazy cats too"},
    {"d4", "Foxes are quick. Dogs are loyal. Cats are independent."},
    {"d5", "Nothing in common here at all"},
    {"d6", "quick quick quick"},
};

TEST(TextIndex, Bm25MatchesTheFormulaBeforeAndAfterDeletes) {
  auto idx = memory_index();
  for (const auto& [id, text] : kCorpus) idx->index_document(id, text);
  ASSERT_TRUE(idx->commit().ok());
  auto docs = kCorpus;
  for (const auto& q : std::vector<std::vector<std::string>>{
           {"quick"}, {"fox"}, {"lazy", "dog"}, {"cats", "quick", "brown"}, {"missing"}}) {
    expect_matches_model(*idx, docs, q);
  }
  // Deletes and a replacement in a later commit change N, the average length and df.
  idx->delete_document("d6");
  // With d6 gone and d2 rewritten, "quick" drops from 4 of 6 documents to 2 of 5, so its idf rises
  // from ln(1 + 2.5 / 4.5) ≈ 0.44 to ln(1 + 3.5 / 2.5) ≈ 0.88. Statistics that still counted
  // deleted documents would miss the model.
  idx->index_document("d2", "a slow red fox");
  ASSERT_TRUE(idx->commit().ok());
  docs.erase("d6");
  docs["d2"] = "a slow red fox";
  for (const auto& q : std::vector<std::vector<std::string>>{
           {"quick"}, {"fox"}, {"lazy", "dog"}, {"red", "quick", "brown"}}) {
    expect_matches_model(*idx, docs, q);
  }
}

TEST(TextIndex, QuerySyntaxSelectsTheRightDocuments) {
  auto idx = memory_index();
  for (const auto& [id, text] : kCorpus) idx->index_document(id, text);
  ASSERT_TRUE(idx->commit().ok());
  using S = std::set<std::string>;
  // Some rows separate two possible readings. "lazy AND cat OR common" expects d5, so it groups as
  // (lazy AND cat) OR common; the other grouping would leave only d3. In the row that requires
  // "lazy dog", the optional fox must not bring in d2 or d4.
  const struct {
    const char* query;
    S expected;
  } cases[] = {
      {"fox", {"d1", "d2", "d4"}},                  // stemmed: foxes
      {"fox cat", {"d1", "d2", "d3", "d4"}},
      {"+fox +dog", {"d1", "d2", "d4"}},
      {"fox AND cats", {"d4"}},
      {"fox -lazy", {"d2", "d4"}},
      {"fox NOT lazy", {"d2", "d4"}},
      {"fox AND NOT lazy", {"d2", "d4"}},
      {"(lazy OR loyal) AND cat", {"d3", "d4"}},
      {"lazy AND cat OR common", {"d3", "d5"}},
      {"\"quick brown\"", {"d1", "d2"}},
      {"\"brown quick\"", {}},
      {"\"quick red fox\"", {"d2"}},
      {"\"quick quick\"", {"d6"}},
      {"quick-brown", {"d1", "d2"}},                // a hyphenated word is a phrase
      {"+\"lazy dog\" fox", {"d1", "d3"}},  // "Lazy dogs" stems to the phrase too
      {"-fox", {}},                                 // only exclusions
      {"NOT fox NOT dog", {}},
      {"", {}},
      {"   ", {}},
      {"!!! ???", {}},                              // analyses away
      {"+!!! fox", {"d1", "d2", "d4"}},             // the empty clause is dropped
      {"+zebra fox", {}},                           // a required term that matches nothing
      {"zebra fox", {"d1", "d2", "d4"}},
      {"(((fox)))", {"d1", "d2", "d4"}},
  };
  for (const auto& c : cases) EXPECT_EQ(id_set(search(*idx, c.query)), c.expected) << c.query;
}

TEST(TextIndex, BoostsScaleScores) {
  auto idx = memory_index();
  for (const auto& [id, text] : kCorpus) idx->index_document(id, text);
  ASSERT_TRUE(idx->commit().ok());
  // Returns -1 when the document is not among the hits, a value no real score takes because scores
  // are not negative.
  auto score_of = [&](std::string_view q, const std::string& id) {
    for (const auto& h : search(*idx, q)) {
      if (h.id == id) return h.score;
    }
    return -1.0f;
  };
  const float fox = score_of("fox", "d1");
  const float lazy = score_of("lazy", "d1");
  EXPECT_NEAR(score_of("fox^2", "d1"), 2 * fox, 1e-5);
  EXPECT_NEAR(score_of("fox^2 lazy", "d1"), 2 * fox + lazy, 1e-5);
  EXPECT_NEAR(score_of("(fox lazy)^3", "d1"), 3 * (fox + lazy), 1e-5);
  EXPECT_NEAR(score_of("\"lazy dog\"^0.5", "d1"), 0.5 * score_of("\"lazy dog\"", "d1"), 1e-5);
  // A zero boost keeps the clause's matches but not its weight.
  EXPECT_EQ(search(*idx, "lazy")[0].id, "d3");
  EXPECT_EQ(search(*idx, "fox^0 lazy")[0].id, "d3");
  // fox matches d1, d2 and d4, lazy matches d1 and d3: the union is four documents. d2 and d4
  // match through the zero-weighted clause alone, so the last score is exactly 0.
  EXPECT_EQ(search(*idx, "fox^0 lazy").size(), 4u);
  EXPECT_EQ(search(*idx, "fox^0 lazy").back().score, 0.0f);
}

TEST(TextIndex, ErrorsAndLimits) {
  auto idx = memory_index();
  idx->index_document("a", "alpha beta");
  ASSERT_TRUE(idx->commit().ok());
  auto r = idx->search("(alpha", 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(),
            "Invalid query: unbalanced parenthesis at position 0: '(' without a matching ')'");
  EXPECT_FALSE(idx->search(std::string(1 << 20, 'a'), 10).ok());
  // At most 1,024 terms after analysis.
  std::string many;
  // These 1,024 distinct words reach the limit exactly and must pass; adding "alpha" below makes
  // 1,025 and must fail.
  for (int i = 0; i < 1024; ++i) many += "w" + std::to_string(i) + " ";
  EXPECT_TRUE(idx->search(many, 10).ok());
  auto too_many = idx->search(many + "alpha", 10);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.status().message(), "Invalid query: it has more than 1024 terms");
  // The limit is a plain upper bound: 0 gives an empty result, and SIZE_MAX has to work without
  // being taken as a size to allocate or overflowing.
  EXPECT_TRUE(search(*idx, "alpha", 0).empty());
  EXPECT_EQ(search(*idx, "alpha", SIZE_MAX).size(), 1u);
  // An empty index answers every query with nothing.
  auto empty = memory_index();
  EXPECT_TRUE(search(*empty, "alpha").empty());
}

TEST(TextIndex, TiesBreakByIdAndAcceptFilters) {
  auto idx = memory_index();
  // Inserted out of id order, so that ranking ties by insertion order would give e, c, a instead
  // of a, b, c.
  for (const char* id : {"e", "c", "a", "d", "b"}) idx->index_document(id, "same words here");
  idx->index_document("z", "same");
  ASSERT_TRUE(idx->commit().ok());
  EXPECT_EQ(ids(search(*idx, "words", 3)), (std::vector<std::string>{"a", "b", "c"}));
  std::vector<std::string> asked;
  // Rejecting a and c, the first and third of the tied ids, shows that the search goes on past
  // rejected documents: the two places go to b and d instead of staying short.
  std::function<bool(std::string_view)> accept = [&](std::string_view id) {
    asked.emplace_back(id);
    return id != "a" && id != "c";
  };
  auto r = idx->search("words", 2, &accept);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"b", "d"}));
  // Asked only about documents that would enter the current top 2: never about z, whose
  // score is lower than the five ties.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "z"), 0);
}

TEST(TextIndex, PendingChangesAreInvisibleUntilCommit) {
  auto idx = memory_index();
  EXPECT_FALSE(idx->has_uncommitted_changes());
  idx->index_document("a", "one two");
  idx->index_document("b", "two three");
  EXPECT_TRUE(idx->has_uncommitted_changes());
  EXPECT_TRUE(search(*idx, "two").empty());
  // The count already describes the state the next commit would publish, while the search just
  // above still finds nothing.
  EXPECT_EQ(idx->document_count(), 2u);
  ASSERT_TRUE(idx->commit().ok());
  EXPECT_FALSE(idx->has_uncommitted_changes());
  EXPECT_EQ(id_set(search(*idx, "two")), (std::set<std::string>{"a", "b"}));

  idx->index_document("a", "four");  // replaces
  idx->delete_document("b");
  idx->delete_document("nobody");
  idx->index_document("c", "two");
  idx->index_document("c", "five");  // replaced again before commit
  EXPECT_TRUE(idx->has_uncommitted_changes());
  EXPECT_EQ(idx->document_count(), 2u);  // a, c
  std::set<std::string> listed;
  // The insert must succeed for each id. "a" has both a committed document and a pending
  // replacement, and "c" was buffered twice, yet each may be listed just once.
  idx->for_each_id([&](std::string_view id) { EXPECT_TRUE(listed.emplace(id).second); });
  EXPECT_EQ(listed, (std::set<std::string>{"a", "c"}));
  EXPECT_EQ(id_set(search(*idx, "two")), (std::set<std::string>{"a", "b"}));  // still committed
  ASSERT_TRUE(idx->commit().ok());
  EXPECT_TRUE(search(*idx, "two").empty());
  EXPECT_EQ(id_set(search(*idx, "four five")), (std::set<std::string>{"a", "c"}));
  EXPECT_EQ(idx->document_count(), 2u);
  EXPECT_GT(idx->memory_bytes(), 0u);
}

// A random corpus over a small vocabulary with a skewed term distribution, so that posting
// lists span many blocks and scores tie and nearly tie.
std::string random_text(std::mt19937& rng, int words) {
  // Built once, on the first call, and shared by later calls: w0x to w299x.
  static const std::vector<std::string> vocab = [] {
    std::vector<std::string> v;
    for (int i = 0; i < 300; ++i) v.push_back("w" + std::to_string(i) + "x");
    return v;
  }();
  std::string s;
  for (int i = 0; i < words; ++i) {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    // Cubing u pushes the draws towards low indexes: u = 0.5 picks word 37, so about half of all
    // words come from the first 38, and w0x alone makes up about 15 %. As u stays below 1, the
    // index stays below 300.
    s += vocab[static_cast<size_t>(u * u * u * static_cast<double>(vocab.size()))] + " ";
  }
  return s;
}

// Picks a query shape and replaces every % by a vocabulary word, copying the other characters as
// query syntax. Terms are skewed by u² rather than u³ (u = 0.5 gives w75x), so queries reach rare
// words more often than the texts do.
std::string random_query(std::mt19937& rng) {
  static const char* shapes[] = {"%", "% %", "% % %", "% % % % %", "% -%", "% % -%",
                                 "+% %", "% AND %", "\"% %\"", "(% %) AND %", "%^2 %"};
  std::string shape = shapes[rng() % (sizeof shapes / sizeof *shapes)];
  std::string q;
  for (char c : shape) {
    if (c == '%') {
      const double u = std::uniform_real_distribution<double>(0, 1)(rng);
      q += "w" + std::to_string(static_cast<int>(u * u * 300)) + "x";
    } else {
      q += c;
    }
  }
  return q;
}

TEST(TextIndex, PrunedSearchEqualsExhaustiveScoring) {
  std::mt19937 rng(7);
  auto idx = memory_index(1);  // a small buffer: several frozen segments per commit
  std::vector<std::string> live;
  for (int batch = 0; batch < 4; ++batch) {
    for (int i = 0; i < 3000; ++i) {
      // Drawing 3,000 ids out of 9,000 per batch repeats some within the batch and hits others
      // committed earlier, so both buffered and committed documents get replaced.
      const std::string id = "doc" + std::to_string(rng() % 9000);
      idx->index_document(id, random_text(rng, 5 + static_cast<int>(rng() % 60)));
    }
    for (int i = 0; i < 300; ++i) idx->delete_document("doc" + std::to_string(rng() % 9000));
    ASSERT_TRUE(idx->commit().ok());
  }
  for (int i = 0; i < 400; ++i) {
    const std::string q = random_query(rng);
    const size_t k = 1 + rng() % 20;
    auto pruned = idx->search(q, k);
    auto full = idx->search_exhaustive(q, k);
    ASSERT_TRUE(pruned.ok() && full.ok()) << q;
    ASSERT_EQ(ids(*pruned), ids(*full)) << q << " k=" << k;
    // Exact equality is intended. Pruning may skip documents that cannot enter the top k, but must
    // not change how a returned document is scored.
    for (size_t j = 0; j < pruned->size(); ++j) EXPECT_EQ((*pruned)[j].score, (*full)[j].score) << q;
  }
}

// A collection split over several indexes, each searched with the summed statistics of all
// of them, ranks and scores exactly as one index holding the whole collection.
TEST(TextIndex, PartsSearchedWithSummedStatsRankLikeOneIndex) {
  std::mt19937 rng(11);
  auto whole = memory_index(1);
  std::vector<std::unique_ptr<TextIndex>> parts;
  for (int p = 0; p < 3; ++p) parts.push_back(memory_index(1));
  // Routing by id sends each replacement and delete to the part that holds the old document.
  // Otherwise the old version would live on in another part and be counted twice in the sums.
  const auto part_of = [](const std::string& id) { return std::hash<std::string>{}(id) % 3; };
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 2500; ++i) {
      const std::string id = "doc" + std::to_string(rng() % 6000);
      const std::string text = random_text(rng, 5 + static_cast<int>(rng() % 50));
      whole->index_document(id, text);
      parts[part_of(id)]->index_document(id, text);
    }
    for (int i = 0; i < 400; ++i) {
      const std::string id = "doc" + std::to_string(rng() % 6000);
      whole->delete_document(id);
      parts[part_of(id)]->delete_document(id);
    }
    ASSERT_TRUE(whole->commit().ok());
    for (auto& part : parts) ASSERT_TRUE(part->commit().ok());
  }
  for (int i = 0; i < 300; ++i) {
    const std::string q = random_query(rng);
    const size_t k = 1 + rng() % 20;
    TextCollectionStats sum;
    for (auto& part : parts) {
      auto st = part->collection_stats(q);
      ASSERT_TRUE(st.ok()) << q << ": " << st.status().message();
      sum.documents += st->documents;
      sum.length += st->length;
      // Frequencies can simply be added because a live document sits in exactly one part. A term
      // missing from a part adds nothing.
      for (const auto& [term, df] : st->doc_freqs) sum.doc_freqs[term] += df;
    }
    auto own = whole->collection_stats(q);
    ASSERT_TRUE(own.ok());
    EXPECT_EQ(own->documents, sum.documents);
    EXPECT_EQ(own->length, sum.length);
    EXPECT_EQ(own->doc_freqs, sum.doc_freqs) << q;

    std::vector<TextHit> merged;
    for (auto& part : parts) {
      // Each part returns its own best k under the shared statistics. A document among the best k
      // overall is also among the best k of its part, so the merged lists contain the full answer.
      auto hits = part->search(q, k, nullptr, &sum);
      ASSERT_TRUE(hits.ok()) << q;
      merged.insert(merged.end(), hits->begin(), hits->end());
    }
    // This has to be the index's own order, score descending and then id ascending, or ties at the
    // cut to k would pick different documents.
    std::sort(merged.begin(), merged.end(), [](const TextHit& a, const TextHit& b) {
      return a.score != b.score ? a.score > b.score : a.id < b.id;
    });
    if (merged.size() > k) merged.resize(k);
    const auto expected = search(*whole, q, k);
    ASSERT_EQ(ids(merged), ids(expected)) << q << " k=" << k;
    for (size_t j = 0; j < merged.size(); ++j) EXPECT_EQ(merged[j].score, expected[j].score) << q;
  }
  // Statistics that contradict the index (too small, a frequency above the collection size)
  // still give non-negative scores and the index's own matches.
  TextCollectionStats bogus;
  bogus.documents = 1;
  bogus.length = 0;
  // Put straight into the formula of bm25_model, N = 1 and df = 1,000,000 would give ln(1 -
  // 999,998.5 / 1,000,000.5) ≈ -13.1, and a total length of 0 would make the average a zero
  // divisor. The search must still return non-negative scores.
  bogus.doc_freqs["w1x"] = 1000000;
  auto hits = parts[0]->search("w1x w2x", 100000, nullptr, &bogus);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(id_set(*hits), id_set(search(*parts[0], "w1x w2x", 100000)));
  for (const auto& h : *hits) EXPECT_GE(h.score, 0.0f);
  // Both entry points must report a syntax error with the same text.
  EXPECT_EQ(parts[0]->collection_stats("(w1x").status().message(),
            parts[0]->search("(w1x", 5).status().message());
}

TEST(TextIndex, SegmentsFromASmallBufferScoreLikeOneSegment) {
  std::mt19937 rng(3);
  std::vector<std::pair<std::string, std::string>> docs;
  for (int i = 0; i < 6000; ++i) docs.emplace_back("d" + std::to_string(i), random_text(rng, 40));
  auto small = memory_index(1);
  auto big = memory_index(500);
  for (auto& [id, text] : docs) {
    small->index_document(id, text);
    big->index_document(id, text);
  }
  ASSERT_TRUE(small->commit().ok());
  ASSERT_TRUE(big->commit().ok());
  small->wait_for_merges();
  // Confirms that the large buffer was never frozen early, which makes `big` the single-segment
  // reference for the comparison below.
  EXPECT_EQ(big->segment_count(), 1u);
  for (const char* q : {"w1x", "w2x w30x", "\"w0x w1x\"", "+w5x -w0x"}) {
    auto a = search(*small, q, 50), b = search(*big, q, 50);
    ASSERT_EQ(ids(a), ids(b)) << q;
    for (size_t j = 0; j < a.size(); ++j) EXPECT_NEAR(a[j].score, b[j].score, 1e-5 * b[j].score);
  }
}

TEST(TextIndex, PhrasesCheckPositions) {
  auto idx = memory_index();
  idx->index_document("a", "new york city");
  idx->index_document("b", "york new city");
  idx->index_document("c", "new city of york");
  idx->index_document("d", "new york new york");
  idx->index_document("e", "new " + std::string(50, 'x') + " york");  // a dropped word between
  ASSERT_TRUE(idx->commit().ok());
  // e must stay out although the long word between its two terms is dropped: the gap in positions
  // has to remain, or "new" and "york" would count as adjacent.
  EXPECT_EQ(id_set(search(*idx, "\"new york\"")), (std::set<std::string>{"a", "d"}));
  EXPECT_EQ(id_set(search(*idx, "\"York City\"")), (std::set<std::string>{"a"}));
  EXPECT_EQ(id_set(search(*idx, "\"new york city\"")), (std::set<std::string>{"a"}));
  // d holds the phrase twice and is shorter than nothing else, so it leads.
  EXPECT_EQ(search(*idx, "\"new york\"")[0].id, "d");
}

// ---- On disk.

std::map<std::string, std::vector<TextHit>> answers(const TextIndex& idx) {
  // No corpus here matches all of these queries; an empty answer is recorded too and must still be
  // empty after reopening.
  std::map<std::string, std::vector<TextHit>> out;
  for (const char* q : {"quick", "fox dog", "\"lazy dog\"", "+cat -quick", "w1x w2x"}) out[q] = search(idx, q);
  return out;
}

void expect_same(const std::map<std::string, std::vector<TextHit>>& a,
                 const std::map<std::string, std::vector<TextHit>>& b) {
  for (const auto& [q, hits] : a) {
    // Comparing ids first also proves equal lengths, so the indexed access below stays in range.
    // Scores must be identical, not just close, as both sides read the same committed data.
    ASSERT_EQ(ids(hits), ids(b.at(q))) << q;
    for (size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].score, b.at(q)[i].score) << q;
  }
}

TEST(TextIndexDisk, CommitReopenRoundTripWithDeletes) {
  TestTempDir tmp;
  // Neither "nested" nor "text" exists yet, so open has to create the parents as well.
  const std::string dir = tmp.file("nested/text");
  std::map<std::string, std::vector<TextHit>> before;
  {
    auto idx = disk_index(dir);
    ASSERT_TRUE(idx);
    for (const auto& [id, text] : kCorpus) idx->index_document(id, text);
    ASSERT_TRUE(idx->commit().ok());
    idx->delete_document("d1");
    idx->index_document("d7", "another lazy dog and a cat");
    ASSERT_TRUE(idx->commit().ok());
    idx->delete_document("d7");
    idx->index_document("d3", "cats only");
    ASSERT_TRUE(idx->commit().ok());
    idx->index_document("uncommitted", "quick fox");  // lost on reopen
    // Searches read the committed state, so these answers leave out the pending document and must
    // equal those of the reopened index.
    before = answers(*idx);
  }
  auto idx = disk_index(dir);
  ASSERT_TRUE(idx);
  expect_same(before, answers(*idx));
  // Six documents, less d1, plus d7, less d7 again; replacing d3 leaves the count alone, which
  // gives 5.
  EXPECT_EQ(idx->document_count(), 5u);
  std::set<std::string> listed;
  idx->for_each_id([&](std::string_view id) { listed.emplace(id); });
  EXPECT_EQ(listed, (std::set<std::string>{"d2", "d3", "d4", "d5", "d6"}));
  // An empty directory is a new index too.
  TestTempDir empty;
  EXPECT_TRUE(disk_index(empty.path()));
}

// Commits many small batches so that merges run; results must equal a model of the live
// documents after every step, and after reopening.
TEST(TextIndexDisk, MergesKeepResultsAndDeletes) {
  TestTempDir tmp;
  std::mt19937 rng(11);
  std::map<std::string, std::string> model;
  auto idx = disk_index(tmp.path());
  for (int commit = 0; commit < 40; ++commit) {
    for (int i = 0; i < 20; ++i) {
      const std::string id = "d" + std::to_string(rng() % 500);
      const std::string text = random_text(rng, 10);
      idx->index_document(id, text);
      model[id] = text;
    }
    // These deletes may hit a document buffered moments ago in the same batch, so the model has to
    // apply them after the additions, in the same order as the index.
    for (int i = 0; i < 5; ++i) {
      const std::string id = "d" + std::to_string(rng() % 500);
      idx->delete_document(id);
      model.erase(id);
    }
    ASSERT_TRUE(idx->commit().ok());
    if (commit % 10 == 9) expect_matches_model(*idx, model, {"w0x", "w3x", "w17x"});
  }
  idx->wait_for_merges();
  // Forty commits each add a segment, so a count below 16 shows that merges really ran.
  EXPECT_LT(idx->segment_count(), 16u);
  expect_matches_model(*idx, model, {"w0x", "w3x", "w17x"});
  const auto before = answers(*idx);
  // Destroying the index stops its merge thread; assigning directly would open the directory while
  // the old index was still working in it.
  idx.reset();
  idx = disk_index(tmp.path());
  expect_same(before, answers(*idx));
  EXPECT_EQ(idx->document_count(), model.size());
  // Only the files of the committed state remain.
  auto names = posix_file_system()->list_dir(tmp.path());
  ASSERT_TRUE(names.ok());
  // A segment has at most a .tseg and a .tdel file, and TEXT_META is the one extra. More names
  // would mean that merged inputs or old bitmaps were left behind.
  EXPECT_LE(names->size(), 2 * idx->segment_count() + 1);
}

TEST(TextIndexDisk, DeletesCommittedDuringAMergeAreKept) {
  // Eight commits of one tier make a merge due; the deletes and commits made by the writer
  // while it runs race with it. Whatever the interleaving, the result must match the model.
  TestTempDir tmp;
  std::mt19937 rng(5);
  for (int round = 0; round < 5; ++round) {
    std::map<std::string, std::string> model;
    auto idx = disk_index(tmp.file("r" + std::to_string(round)));
    for (int c = 0; c < 8; ++c) {
      for (int i = 0; i < 60; ++i) {
        // The ids run from d0 to d479 without repeats, so no commit replaces anything and the
        // eight segments stay of similar size.
        const std::string id = "d" + std::to_string(c * 60 + i);
        model[id] = random_text(rng, 8);
        idx->index_document(id, model[id]);
      }
      ASSERT_TRUE(idx->commit().ok());
    }
    for (int i = 0; i < 100; ++i) {  // the merge of the eight segments is now due or running
      const std::string id = "d" + std::to_string(rng() % 480);
      idx->delete_document(id);
      model.erase(id);
      if (i % 10 == 0) ASSERT_TRUE(idx->commit().ok());
    }
    ASSERT_TRUE(idx->commit().ok());
    idx->wait_for_merges();
    // The later commits contain deletes alone and add no segment, so one merged segment must
    // remain.
    EXPECT_EQ(idx->segment_count(), 1u);
    expect_matches_model(*idx, model, {"w0x", "w1x", "w9x"});
    idx.reset();
    idx = disk_index(tmp.file("r" + std::to_string(round)));
    expect_matches_model(*idx, model, {"w0x", "w1x", "w9x"});
  }
}

TEST(TextIndexDisk, DeletesCommittedWhileAMergeIsInFlightAreCarriedOver) {
  TestTempDir tmp;
  auto idx = disk_index(tmp.path());
  std::mutex mu;
  std::condition_variable cv;
  bool in_flight = false, release = false;
  // Holds the merge thread between building the merged segment and publishing it, until `release`
  // is set. That makes the race of the previous test happen every time.
  idx->set_merge_publish_hook([&] {
    std::unique_lock<std::mutex> l(mu);
    in_flight = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  });
  std::map<std::string, std::string> model;
  for (int c = 0; c < 8; ++c) {  // eight one-tier segments: a merge becomes due
    for (int i = 0; i < 3; ++i) {
      const std::string id = "d" + std::to_string(c) + std::to_string(i);
      model[id] = "w1x shared text " + id;
      idx->index_document(id, model[id]);
    }
    ASSERT_TRUE(idx->commit().ok());
  }
  {
    std::unique_lock<std::mutex> l(mu);
    // The predicate covers the case where the hook ran, and notified, before this thread began to
    // wait.
    cv.wait(l, [&] { return in_flight; });
  }
  // The merge has read its inputs; these deletes and the replacement land in them meanwhile.
  for (const char* id : {"d00", "d31", "d72"}) {
    idx->delete_document(id);
    model.erase(id);
  }
  idx->index_document("d50", "replaced w1x");
  model["d50"] = "replaced w1x";
  // This commit must finish while the merge thread is parked in the hook, which works because the
  // hook is called outside every lock. A lock held there would deadlock the test.
  ASSERT_TRUE(idx->commit().ok());
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
    cv.notify_all();
  }
  idx->wait_for_merges();
  idx->set_merge_publish_hook(nullptr);
  EXPECT_EQ(idx->segment_count(), 2u);  // the merged eight and the replacement's segment
  expect_matches_model(*idx, model, {"w1x", "shared"});
  // 8 × 3 = 24 documents less 3 deletes leaves 21; replacing d50 does not change the number.
  EXPECT_EQ(idx->document_count(), model.size());
  idx.reset();
  idx = disk_index(tmp.path());
  expect_matches_model(*idx, model, {"w1x", "shared"});
}

// Gives each test a directory with all three kinds of file: the first commit writes a segment, and
// the second, which only deletes d1, adds a deletion bitmap. The index is closed before any file
// is touched.
class DamagedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto idx = disk_index(tmp_.path());
    for (const auto& [id, text] : kCorpus) idx->index_document(id, text);
    ASSERT_TRUE(idx->commit().ok());
    idx->delete_document("d1");
    ASSERT_TRUE(idx->commit().ok());
  }
  std::string find(const std::string& suffix) {
    const auto names = posix_file_system()->list_dir(tmp_.path());
    for (const auto& n : *names) {
      if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return tmp_.file(n);
      }
    }
    ADD_FAILURE() << "no file ending in " << suffix;
    return {};
  }
  // Returns "opened" on success and the error message otherwise, so one string comparison covers
  // both outcomes.
  std::string open_error() {
    auto r = TextIndex::open(posix_file_system(), tmp_.path(), 50);
    return r.ok() ? "opened" : r.status().message();
  }
  TestTempDir tmp_;
};

TEST_F(DamagedFiles, AreReportedNotMisread) {
  for (const char* suffix : {"TEXT_META", ".tseg", ".tdel"}) {
    const std::string path = find(suffix);
    const ByteBuffer good = read_file(path);
    // Also confirms that the file damaged in the previous round was properly restored, so each
    // failure below comes from this one file.
    ASSERT_EQ(open_error(), "opened");
    // Flips one bit in the first, middle and last byte, so damage at either end must be noticed as
    // well as in the body.
    for (size_t at : {size_t{0}, good.size() / 2, good.size() - 1}) {
      ByteBuffer bad = good;
      bad[at] ^= 0x40;
      write_file(path, bad);
      EXPECT_NE(open_error(), "opened") << suffix << " byte " << at;
    }
    for (size_t len : {size_t{0}, size_t{7}, good.size() - 1}) {
      write_file(path, ByteBuffer(good.begin(), good.begin() + static_cast<ptrdiff_t>(len)));
      EXPECT_NE(open_error(), "opened") << suffix << " truncated to " << len;
    }
    write_file(path, good);
  }
  const std::string meta = find("TEXT_META");
  // Segment files without metadata must give an error; treating the directory as a new index would
  // silently lose the documents.
  ASSERT_EQ(std::remove(meta.c_str()), 0);
  EXPECT_NE(open_error().find("has no index metadata file TEXT_META"), std::string::npos);
}

TEST_F(DamagedFiles, MessagesNameTheFile) {
  const std::string seg = find(".tseg");
  ByteBuffer bad = read_file(seg);
  bad[bad.size() / 2] ^= 1;
  write_file(seg, bad);
  const std::string msg = open_error();
  EXPECT_NE(msg.find("text index segment seg_"), std::string::npos) << msg;
  EXPECT_NE(msg.find("checksum mismatch"), std::string::npos) << msg;
}

TEST(TextIndexDisk, FailedCommitKeepsTheOldStateAndThePendingChanges) {
  // Every kind of call is failed at its first, second and third use within the commit. A failed
  // directory sync is the hard case: it can come after the metadata file was renamed, yet
  // reopening must still find the old state.
  for (FaultOp op : {FaultOp::kSync, FaultOp::kRename, FaultOp::kSyncDir, FaultOp::kWrite}) {
    for (int nth : {1, 2, 3}) {
      TestTempDir tmp;
      FaultInjectionFileSystem fs;
      auto idx = disk_index(tmp.path(), &fs);
      idx->index_document("a", "alpha");
      idx->index_document("b", "beta");
      ASSERT_TRUE(idx->commit().ok());
      idx->delete_document("a");
      idx->index_document("c", "alpha gamma");
      // Armed after the first commit, so that one succeeds and leaves a known state to fall back
      // to.
      fs.fail(op, nth);
      const Status st = idx->commit();
      if (fs.injected() == 0) {  // this commit had fewer such calls
        ASSERT_TRUE(st.ok());
        continue;
      }
      ASSERT_FALSE(st.ok());
      fs.clear();
      // In memory: the old state, changes still pending.
      EXPECT_EQ(id_set(search(*idx, "alpha")), (std::set<std::string>{"a"}));
      EXPECT_TRUE(idx->has_uncommitted_changes());
      // On disk: the old state.
      {
        // Opened through the plain file system while `idx` is still alive, to see what a new
        // process would find before any retry.
        auto reopened = disk_index(tmp.path());
        ASSERT_TRUE(reopened);
        EXPECT_EQ(id_set(search(*reopened, "alpha beta")), (std::set<std::string>{"a", "b"}));
      }
      // A retry publishes the changes.
      ASSERT_TRUE(idx->commit().ok());
      EXPECT_EQ(id_set(search(*idx, "alpha")), (std::set<std::string>{"c"}));
      idx.reset();
      auto reopened = disk_index(tmp.path());
      EXPECT_EQ(id_set(search(*reopened, "alpha beta")), (std::set<std::string>{"b", "c"}));
    }
  }
}

TEST(TextIndex, SearchesRunWhileTheWriterIndexesAndCommits) {
  TestTempDir tmp;
  auto idx = disk_index(tmp.path());
  std::mt19937 rng(1);
  std::atomic<bool> done{false};
  std::atomic<int> searches{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&, t] {
      // Each reader has its own generator because std::mt19937 must not be shared between threads
      // without locking.
      std::mt19937 local(100 + t);
      while (!done.load()) {
        auto r = idx->search(random_query(local), 10);
        ASSERT_TRUE(r.ok());
        // Every commit holds whole batches: document "bN-i" is searchable with all of batch N.
        for (const auto& h : *r) ASSERT_EQ(h.id[0], 'b');
        (void)idx->document_count();
        (void)idx->memory_bytes();
        ++searches;
      }
    });
  }
  for (int batch = 0; batch < 30; ++batch) {
    for (int i = 0; i < 50; ++i) {
      idx->index_document("b" + std::to_string(batch) + "-" + std::to_string(i), random_text(rng, 12));
    }
    // Deletes from a batch committed two rounds earlier, so it always hits an existing document.
    if (batch > 2) idx->delete_document("b" + std::to_string(batch - 2) + "-7");
    ASSERT_TRUE(idx->commit().ok());
  }
  // The readers check this flag between searches; joining them before the final checks ends all
  // use of the locals they capture by reference.
  done = true;
  for (auto& r : readers) r.join();
  idx->wait_for_merges();
  // Batches 3 to 29 each delete one document, b1-7 to b27-7: 1,500 - 27 = 1,473.
  EXPECT_EQ(idx->document_count(), 30u * 50 - 27);
  EXPECT_GT(searches.load(), 0);
}

}  // namespace
}  // namespace tarndb
