/*
 * Checks segments against a model kept in plain containers while random documents are fed to the
 * builder. The fixture builds segment and model from the same text, and the tests compare ids,
 * lengths, dictionary, postings, block bounds and deletion totals between the two. A last test
 * corrupts segment bytes, repairs the checksum and runs the readers over whatever still opens.
 * Generators have fixed seeds, so a failure can be repeated.
 */
#include "index/text/text_segment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "index/text/analyzer.h"
#include "index/text/postings_cursor.h"
#include "index/text/segment_builder.h"

namespace tarndb::text {
namespace {

struct Posting {
  uint32_t doc;
  std::vector<uint32_t> positions;
};

// A segment built from random documents, with the model of what it must hold.
struct Fixture {
  std::vector<std::string> ids;
  std::vector<uint32_t> lengths;
  // std::map sorts by bytes, the order the dictionary uses, so a test can walk both in step.
  std::map<std::string, std::vector<Posting>> postings;  // term -> postings in doc order
  std::shared_ptr<const TextSegment> segment;

  explicit Fixture(uint32_t docs, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    SegmentBuilder b;
    AnalyzedText a;
    for (uint32_t d = 0; d < docs; ++d) {
      // Term k appears with probability about 1/(k+1): a few terms span many blocks.
      std::string text;
      const int words = 1 + static_cast<int>(rng() % 40);
      // The inner draw picks a bound from 1 to 400 and the outer a number below it: 0 is possible
      // under every bound, 399 only under 400. Low numbers are therefore frequent and high ones
      // rare.
      for (int w = 0; w < words; ++w) text += "t" + std::to_string(rng() % (1 + rng() % 400)) + "q ";
      // The random part makes id order differ from document order, so find_id() is tested on a
      // real permutation; the suffix keeps ids unique.
      const std::string id = "id" + std::to_string(rng()) + "-" + std::to_string(d);
      b.add(id, text);
      ids.push_back(id);
      // The model takes its tokens from the analyzer, so expected lengths and positions follow its
      // rules and not the raw word count.
      analyze(text, a);
      lengths.push_back(static_cast<uint32_t>(a.tokens.size()));
      for (const auto& t : a.tokens) {
        auto& list = postings[std::string(a.term(t))];
        // Documents arrive in rising order, so comparing with the last posting is enough. A term
        // at positions 0 and 2 of one document yields a single posting holding {0, 2}.
        if (list.empty() || list.back().doc != d) list.push_back({d, {}});
        list.back().positions.push_back(t.position);
      }
    }
    auto seg = TextSegment::from_buffer(b.build(), "test");
    EXPECT_TRUE(seg.ok()) << seg.status().message();
    segment = *seg;
  }

  TermInfo info(const std::string& term) const {
    auto r = segment->find_term(term);
    EXPECT_TRUE(r.ok() && r->has_value()) << term;
    return **r;
  }
};

TEST(TextSegment, RoundTripsDocumentsTermsAndPostings) {
  const Fixture f(3000);
  const TextSegment& s = *f.segment;
  ASSERT_EQ(s.doc_count(), 3000u);
  for (uint32_t d = 0; d < s.doc_count(); ++d) {
    ASSERT_EQ(s.id(d), f.ids[d]);
    ASSERT_EQ(s.doc_length(d), f.lengths[d]);
    ASSERT_EQ(s.find_id(f.ids[d]), d);
  }
  // "id" is a proper prefix of every id and sorts before them all, "zzz" after them all, so the
  // search misses at both ends.
  EXPECT_FALSE(s.find_id("id").has_value());
  EXPECT_FALSE(s.find_id("zzz").has_value());
  EXPECT_FALSE(s.find_term("t")->has_value());
  EXPECT_FALSE(s.find_term("zzz")->has_value());

  // The dictionary in order, with every term's postings and positions.
  TextSegment::TermIterator it(s);
  auto model = f.postings.begin();
  std::vector<uint32_t> pos;
  size_t multi_block = 0;
  while (it.next()) {
    ASSERT_NE(model, f.postings.end());
    ASSERT_EQ(it.term(), model->first);
    ASSERT_EQ(it.info().df, model->second.size());
    // The lookup and the sequential walk work out ordinals separately and must agree.
    EXPECT_EQ(f.info(model->first).ordinal, it.info().ordinal);
    PostingsCursor c;
    c.init(&s, it.info(), nullptr);
    multi_block += c.block_count() > 1;
    for (const Posting& p : model->second) {
      ASSERT_EQ(c.doc(), p.doc) << model->first;
      ASSERT_EQ(c.tf(), p.positions.size());
      ASSERT_TRUE(c.positions(pos));
      ASSERT_EQ(pos, p.positions);
      // Frequency and positions belong to the current posting, so they are read before this step.
      c.next();
    }
    EXPECT_EQ(c.doc(), PostingsCursor::kEnd);
    EXPECT_FALSE(c.damaged());
    ++model;
  }
  // next() returns false both at the end and on damage, so the status has to be checked; the line
  // after it shows that no term was left out.
  EXPECT_TRUE(it.status().ok());
  EXPECT_EQ(model, f.postings.end());
  // Guards the test data itself: without terms spanning several blocks, the walk would not cross
  // from one postings block to the next.
  EXPECT_GT(multi_block, 5u);
}

TEST(TextSegment, AdvanceAndBlockBoundsAgreeWithThePostings) {
  const Fixture f(5000, 2);
  std::mt19937 rng(9);
  for (const auto& [term, list] : f.postings) {
    if (list.size() < 300) continue;
    PostingsCursor c;
    c.init(f.segment.get(), f.info(term), nullptr);
    // Every block's frontier dominates each of its postings, and is met by one.
    for (uint32_t b = 0; b < c.block_count(); ++b) {
      std::vector<BoundPoint> pts;
      c.block_points(b, pts);
      // Block b covers the postings from b times the block size; the last block may be partly
      // filled, hence the minimum on the next line.
      const size_t first = b * kPostingsBlockSize;
      const size_t last = std::min(list.size(), first + kPostingsBlockSize);
      ASSERT_EQ(c.block_last_doc(b), list[last - 1].doc);
      for (size_t i = first; i < last; ++i) {
        const uint32_t tf = static_cast<uint32_t>(list[i].positions.size());
        const uint32_t len = f.lengths[list[i].doc];
        // BM25 rises with tf and falls with length, so a point with at least the tf and at most
        // the length scores no lower. A posting with tf 3 and length 20 is covered by (4, 18) but
        // not by (4, 25).
        ASSERT_TRUE(std::any_of(pts.begin(), pts.end(), [&](const BoundPoint& p) { return p.tf >= tf && p.len <= len; }));
      }
      // The reverse direction: each point must be a real posting of this block, so the bound is
      // reached and not merely above the scores.
      for (const BoundPoint& p : pts) {
        ASSERT_TRUE(std::any_of(list.begin() + first, list.begin() + last, [&](const Posting& q) {
          return q.positions.size() == p.tf && f.lengths[q.doc] == p.len;
        }));
      }
    }
    // Random forward jumps land on the first posting at or after the target.
    uint32_t target = 0;
    while (true) {
      // Adds at least 1 to the document last reached, so each target lies beyond it and the loop
      // must run off the end of the list.
      target += 1 + rng() % 200;
      c.advance(target);
      auto want = std::lower_bound(list.begin(), list.end(), target,
                                   [](const Posting& p, uint32_t t) { return p.doc < t; });
      if (want == list.end()) {
        ASSERT_EQ(c.doc(), PostingsCursor::kEnd);
        break;
      }
      ASSERT_EQ(c.doc(), want->doc);
      target = c.doc();
    }
  }
}

TEST(TextSegment, DeletedDocumentFrequenciesAreExact) {
  const Fixture f(4000, 3);
  const TextSegment& s = *f.segment;
  std::mt19937 rng(4);
  std::set<uint32_t> deleted;
  std::shared_ptr<const SegmentDeletes> dels;
  // Growing deletion sets: a few docs first (probing), then many (scanning); between steps half
  // the terms are asked, so the next state inherits their counts.
  for (size_t step : {3, 10, 200, 1500}) {
    std::vector<uint32_t> batch;
    // Draws may repeat within a batch or hit documents deleted earlier. The set absorbs these and
    // extend() skips them, so the count and length checks below would expose double counting.
    for (size_t i = 0; i < step; ++i) batch.push_back(rng() % s.doc_count());
    deleted.insert(batch.begin(), batch.end());
    auto next = SegmentDeletes::extend(s, dels.get(), batch);
    ASSERT_TRUE(next.ok());
    // Replaced only after extend() has returned, because the old state is its input.
    dels = *next;
    EXPECT_EQ(dels->count(), deleted.size());
    uint64_t len = 0;
    for (uint32_t d : deleted) len += f.lengths[d];
    EXPECT_EQ(dels->deleted_length(), len);
    size_t k = 0;
    for (const auto& [term, list] : f.postings) {
      if (++k % 2 == static_cast<size_t>(step % 2)) continue;
      uint32_t want = 0;
      // Adds 1 for each posting whose document is in the deleted set, giving the expected
      // frequency directly from the model.
      for (const Posting& p : list) want += deleted.count(p.doc);
      auto got = dels->deleted_df(s, f.info(term));
      ASSERT_TRUE(got.ok());
      ASSERT_EQ(*got, want) << term << " after " << deleted.size() << " deletes";
    }
  }
}

// Bytes that pass the checksum but were never written by the writer: every reader must refuse
// them or read within bounds (the sanitizer build checks the latter), never crash.
TEST(TextSegment, DamageBehindAValidChecksumIsContained) {
  const Fixture f(800, 5);
  const ByteSpan good = f.segment->bytes();
  std::mt19937 rng(6);
  size_t refused = 0;
  for (int trial = 0; trial < 400; ++trial) {
    // A fresh copy each time, so damage does not build up over the trials.
    ByteBuffer bad(good.begin(), good.end());
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) {
      // Mostly the postings and dictionary, which open() cannot check exhaustively.
      const size_t at = rng() % 4 == 0 ? rng() % (bad.size() - 4) : bad.size() - 5 - rng() % (bad.size() / 2);
      // The mask is 1 to 255 and never 0, so each step really alters its byte. The position always
      // falls before the four checksum bytes.
      bad[at] ^= static_cast<uint8_t>(1 + rng() % 255);
    }
    // Recomputed over the damaged bytes; otherwise opening would stop at the checksum and the
    // later checks would not be reached.
    const uint32_t crc = crc32_ieee(ByteSpan(bad.data(), bad.size() - 4));
    std::memcpy(bad.data() + bad.size() - 4, &crc, 4);
    auto seg = TextSegment::from_buffer(std::move(bad), "fuzz");
    // Refusal is a correct outcome. Only segments that open go on to the readers, whose results
    // are mostly ignored because damaged bytes have no expected value.
    if (!seg.ok()) {
      ++refused;
      continue;
    }
    const TextSegment& s = **seg;
    TextSegment::TermIterator it(s);
    std::vector<uint32_t> pos;
    std::vector<BoundPoint> pts;
    while (it.next()) {
      (void)s.find_term(it.term());
      PostingsCursor c;
      c.init(&s, it.info(), nullptr);
      for (uint32_t b = 0; b < c.block_count(); ++b) c.block_points(b, pts);
      // The cap bounds the work per term, whatever sequence of documents the damaged postings
      // decode to.
      for (int n = 0; c.doc() != PostingsCursor::kEnd && n < 10000; ++n) {
        (void)c.tf();
        (void)s.doc_length(c.doc());
        c.positions(pos);
        c.next();
      }
      // A new cursor, since the first may already stand at its end; this one jumps straight from
      // the start.
      PostingsCursor a;
      a.init(&s, it.info(), nullptr);
      a.advance(s.doc_count() / 2);
      // Reads the term lists of two documents, which may be damaged too, so an error here is
      // accepted.
      auto dels = SegmentDeletes::extend(s, nullptr, {0, s.doc_count() / 2});
      if (dels.ok()) (void)(*dels)->deleted_df(s, it.info());
    }
    // Altered id bytes can break the sorted order, so a lookup may miss; it only has to finish and
    // stay within bounds.
    for (uint32_t d = 0; d < s.doc_count(); ++d) (void)s.find_id(s.id(d));
  }
  // Shows that some of the damage was caught on opening even though the checksum matched.
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace tarndb::text
