/*
 * Checks sparse vectors and the index over them, first with small cases worked by hand, then with
 * seeded random runs. The random tests apply the same changes to a `SparseIndex` and to a plain
 * `std::map` of slot to vector, then require equal contents and equal search results.
 * `brute_force` supplies the expected ranking from the map, so it must follow the index's rules
 * for candidates, summing order and ties. The decoding tests write serialized bytes by hand, which
 * lets them hold states that the index itself would not produce.
 */
#include "index/sparse/sparse_index.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "common/encoding.h"

namespace tarndb {
namespace {

using Pairs = std::vector<std::pair<uint32_t, float>>;

// Goes through `from_pairs`, so callers may pass raw draws: unsorted pairs are sorted, and of a
// repeated dimension the first weight stays.
SparseVector sv(Pairs pairs) {
  Result<SparseVector> v = SparseVector::from_pairs(std::move(pairs));
  EXPECT_TRUE(v.ok()) << v.status().message();
  return std::move(v).value();
}

std::vector<uint32_t> slots_of(const std::vector<SparseHit>& hits) {
  std::vector<uint32_t> out;
  for (const SparseHit& h : hits) out.push_back(h.slot);
  return out;
}

TEST(SparseVectorTest, FromPairsSortsAndKeepsTheFirstWeightOfARepeatedDimension) {
  // Dimension 42 comes twice: 1.2 stands earlier in the input, so 9.0 is dropped although it is
  // larger. Dimension 7 stays despite its zero weight.
  const SparseVector v = sv({{42, 1.2f}, {10, 0.5f}, {42, 9.0f}, {7, 0.0f}, {8, -1.0f}});
  EXPECT_EQ(std::vector<uint32_t>(v.indices().begin(), v.indices().end()),
            (std::vector<uint32_t>{7, 8, 10, 42}));
  EXPECT_EQ(std::vector<float>(v.values().begin(), v.values().end()),
            (std::vector<float>{0.0f, -1.0f, 0.5f, 1.2f}));
  EXPECT_TRUE(sv({}).empty());
}

TEST(SparseVectorTest, NonFiniteWeightsAreRefusedWithTheWeightInTheMessage) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float weight;
    const char* text;
  } cases[] = {{std::nanf(""), "NaN"}, {inf, "inf"}, {-inf, "-inf"}};
  for (const auto& c : cases) {
    // The finite weight in front makes the check look past the first element.
    Result<SparseVector> v = SparseVector::from_pairs({{1, 1.0f}, {2, c.weight}});
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.status().message(),
              std::string("sparse vector weights must be finite, found ") + c.text);
  }
  // 0.1f is not exactly one tenth, so this holds only if the text is the shortest that reads back,
  // not the full decimal expansion.
  EXPECT_EQ(shortest_float_text(0.1f), "0.1");
  EXPECT_EQ(shortest_float_text(1.0f), "1");
}

TEST(SparseIndexTest, SearchScoresByDotProductAndKeepsTheLaterSlotOnATie) {
  SparseIndex index;
  index.insert(3, sv({{1, 1.0f}}));
  index.insert(7, sv({{1, 1.0f}}));
  index.insert(9, sv({{1, 0.5f}, {2, 4.0f}}));
  index.insert(11, sv({{1, -2.0f}}));
  index.insert(12, sv({{5, 1.0f}}));

  // Slots 3 and 7 tie at 1.0 and only one fits, so the higher slot wins.
  EXPECT_EQ(slots_of(index.search(sv({{1, 1.0f}}), 1)), (std::vector<uint32_t>{7}));
  // Slot 9 scores 0.5 * 1 + 4 * 0.5 = 2.5. Slot 11 is returned with its negative score, while slot
  // 12 shares no dimension and stays out even though k leaves room for it.
  const std::vector<SparseHit> all = index.search(sv({{1, 1.0f}, {2, 0.5f}}), 10);
  EXPECT_EQ(all, (std::vector<SparseHit>{{9, 2.5f}, {7, 1.0f}, {3, 1.0f}, {11, -2.0f}}));
  EXPECT_TRUE(index.search(sv({{99, 1.0f}}), 5).empty());
  EXPECT_TRUE(index.search(sv({{1, 1.0f}}), 0).empty());

  Roaring allowed;
  allowed.add(3);
  allowed.add(11);
  allowed.add(1000);  // beyond every stored slot
  EXPECT_EQ(slots_of(index.search_with_bitmap(sv({{1, 1.0f}}), 10, allowed)),
            (std::vector<uint32_t>{3, 11}));
  EXPECT_TRUE(index.search_with_bitmap(sv({{1, 1.0f}}), 10, Roaring()).empty());
}

// Brute-force scores over a model map, ranked as the index ranks them.
std::vector<SparseHit> brute_force(const std::map<uint32_t, SparseVector>& model,
                                   const SparseVector& q, size_t k) {
  std::vector<SparseHit> hits;
  for (const auto& [slot, v] : model) {
    float score = 0;
    bool shares = false;
    // The index adds the products in query-dimension order; so does this loop.
    for (size_t i = 0; i < q.size(); ++i) {
      // The binary search relies on the vector's dimensions being strictly ascending.
      auto it = std::lower_bound(v.indices().begin(), v.indices().end(), q.indices()[i]);
      if (it == v.indices().end() || *it != q.indices()[i]) continue;
      // Set on a shared dimension, not on a nonzero product: a vector whose matching weight is 0
      // is still a hit with score 0.
      shares = true;
      score += v.values()[it - v.indices().begin()] * q.values()[i];
    }
    if (shares) hits.push_back(SparseHit{slot, score});
  }
  // Slots are unique in the map, so this order has no equal elements and the result can be
  // compared hit by hit with the index's.
  std::sort(hits.begin(), hits.end(), [](const SparseHit& a, const SparseHit& b) {
    return a.score != b.score ? a.score > b.score : a.slot > b.slot;
  });
  if (hits.size() > k) hits.resize(k);
  return hits;
}

// Returns void because the ASSERT macros leave the function with a plain return. It draws from the
// caller's generator, so changing the number of draws here also changes the random steps that
// follow in the caller.
void expect_matches_model(const SparseIndex& index, const std::map<uint32_t, SparseVector>& model,
                          std::mt19937& rng) {
  ASSERT_EQ(index.len(), model.size());
  for (const auto& [slot, v] : model) {
    // A lost vector fails here too, since an empty optional equals no vector.
    ASSERT_EQ(index.get(slot), v) << "slot " << slot;
  }
  std::uniform_int_distribution<uint32_t> dim(0, 40);
  for (int q = 0; q < 5; ++q) {
    Pairs pairs;
    // The weights are 1, 2, 3 and 4 in drawing order. A dimension drawn twice keeps the earlier
    // weight, so the query may have fewer than four dimensions.
    for (int i = 0; i < 4; ++i) pairs.emplace_back(dim(rng), 1.0f + static_cast<float>(i));
    const SparseVector query = sv(pairs);
    ASSERT_EQ(index.search(query, 7), brute_force(model, query, 7));
  }
}

// Replacements, removals and moves against a plain map: catches an element or an entry left
// behind, or lost, by the purges and renumbering.
TEST(SparseIndexTest, RandomChangesKeepPostingsInStepWithTheVectors) {
  std::mt19937 rng(7);
  // Only 61 slots for 30000 steps, so inserts mostly replace a vector and moves often land on an
  // occupied slot.
  std::uniform_int_distribution<uint32_t> slot_of(0, 60);
  std::uniform_int_distribution<uint32_t> dim_of(0, 40);
  std::uniform_int_distribution<int> weight_of(-8, 8);
  std::uniform_int_distribution<int> op_of(0, 9);
  SparseIndex index;
  std::map<uint32_t, SparseVector> model;
  // Long enough for dead elements to be purged, and entries renumbered, several times.
  for (int step = 0; step < 30000; ++step) {
    const uint32_t slot = slot_of(rng);
    const int op = op_of(rng);
    // Of the ten equally likely values, six insert, two remove and two move.
    if (op < 6) {
      Pairs pairs;
      // Zero is possible: an empty vector is still stored and counts towards `len`.
      const int nnz = static_cast<int>(rng() % 12);
      for (int i = 0; i < nnz; ++i) {
        // Weights are quarters from -2 to 2, exact in binary, so the scores carry no rounding.
        pairs.emplace_back(dim_of(rng), static_cast<float>(weight_of(rng)) / 4);
      }
      index.insert(slot, sv(pairs));
      model[slot] = sv(pairs);
    } else if (op < 8) {
      index.remove(slot);
      model.erase(slot);
    } else {
      const uint32_t to = slot_of(rng);
      index.remap_slot(slot, to);
      // Mirrors `remap_slot`: a move from an empty slot or onto itself changes nothing, otherwise
      // the target is overwritten. The copy comes before the erase, which would invalidate `it`.
      if (auto it = model.find(slot); it != model.end() && slot != to) {
        model[to] = it->second;
        model.erase(slot);
      }
    }
    if (step % 1000 == 0) expect_matches_model(index, model, rng);
  }
  expect_matches_model(index, model, rng);
  size_t postings = 0;
  // Covers the whole range of `dim_of`. Zero weights are counted on both sides, as they are stored
  // like others.
  for (uint32_t d = 0; d <= 40; ++d) postings += index.posting_len(d);
  size_t nonzeros = 0;
  for (const auto& [slot, v] : model) nonzeros += v.size();
  EXPECT_EQ(postings, nonzeros);

  // Removing everything leaves no posting list behind.
  for (const auto& [slot, v] : model) index.remove(slot);
  EXPECT_TRUE(index.is_empty());
  EXPECT_EQ(index.dimension_count(), 0u);
}

// The pruned search against the full scan and the model, on data the pruning cuts: four common
// dimensions with small weights, sixty rare ones with large weights, zeros and negatives. The
// weights come from a few values so that many scores tie at the cut-off; replacements and
// removals leave dead elements in the lists (and purge some); queries include negative weights.
TEST(SparseIndexTest, PrunedSearchEqualsTheFullScan) {
  std::mt19937 rng(11);
  const float common[] = {0.25f, 0.5f};
  const float rare[] = {1.0f, 2.0f, 3.0f, -1.0f, 0.0f, 2.0f};
  auto random_vector = [&] {
    Pairs pairs;
    for (uint32_t d = 0; d < 4; ++d) {
      if (rng() % 10 < 7) pairs.emplace_back(d, common[rng() % 2]);
    }
    // Up to four draws from dimensions 4 to 63; the weight 2 is listed twice and so comes up twice
    // as often.
    for (uint32_t i = rng() % 5; i > 0; --i) pairs.emplace_back(4 + rng() % 60, rare[rng() % 6]);
    return sv(pairs);
  };
  SparseIndex index;
  std::map<uint32_t, SparseVector> model;
  for (uint32_t slot = 0; slot < 3000; ++slot) {
    model[slot] = random_vector();
    index.insert(slot, model[slot]);
  }
  for (int i = 0; i < 1500; ++i) {
    // Every slot below 3000 holds a vector by now, so each of these inserts is a replacement.
    const uint32_t slot = rng() % 3000;
    model[slot] = random_vector();
    index.insert(slot, model[slot]);
  }
  for (int i = 0; i < 300; ++i) {
    const uint32_t slot = rng() % 3000;
    model.erase(slot);
    index.remove(slot);
  }
  Roaring allowed;
  std::map<uint32_t, SparseVector> allowed_model;
  for (const auto& [slot, v] : model) {
    // Leaves out about a third of the surviving slots.
    if (rng() % 3 == 0) continue;
    allowed.add(slot);
    // The filtered search is compared with a ranking of this smaller model. Filtering the
    // unfiltered top k instead would lose allowed slots ranked below the cut.
    allowed_model[slot] = v;
  }

  const float query_weights[] = {1.0f, 2.0f, 0.5f, -1.0f};
  for (int q = 0; q < 200; ++q) {
    Pairs pairs;
    for (uint32_t i = 1 + rng() % 6; i > 0; --i) {
      const uint32_t dim = rng() % 2 == 0 ? rng() % 4 : 4 + rng() % 62;  // 64, 65: absent
      pairs.emplace_back(dim, query_weights[rng() % 4]);
    }
    const SparseVector query = sv(pairs);
    for (const size_t k : {1u, 3u, 10u, 60u}) {
      const std::vector<SparseHit> want = brute_force(model, query, k);
      // The full scan is compared first, so a failure in the next check alone points to the
      // pruning.
      ASSERT_EQ(index.search_exhaustive(query, k), want) << "query " << q << ", k " << k;
      ASSERT_EQ(index.search(query, k), want) << "query " << q << ", k " << k;
      ASSERT_EQ(index.search_with_bitmap(query, k, allowed), brute_force(allowed_model, query, k))
          << "query " << q << ", k " << k;
    }
  }
}

TEST(SparseIndexTest, CompactedRenumbersKeptSlotsAndDropsTheRest) {
  SparseIndex index;
  index.insert(2, sv({{1, 1.0f}, {4, 2.0f}}));
  index.insert(5, sv({{1, 3.0f}}));
  index.insert(9, sv({{4, 1.0f}}));
  // Slot 5 is no key of the remap, so it is dropped.
  const SparseIndex compact = index.compacted(SlotRemap{{2, 0}, {9, 1}});
  EXPECT_EQ(compact.len(), 2u);
  EXPECT_EQ(compact.get(0), index.get(2));
  EXPECT_EQ(compact.get(1), index.get(9));
  // New slot 0 is old slot 2 and scores 1 + 2 = 3. Old slot 5 would also score 3, so it would show
  // here had it survived.
  EXPECT_EQ(compact.search(sv({{1, 1.0f}, {4, 1.0f}}), 10),
            (std::vector<SparseHit>{{0, 3.0f}, {1, 1.0f}}));
  EXPECT_EQ(index.len(), 3u);  // the source is untouched
}

TEST(SparseIndexTest, BytesRoundTrip) {
  SparseIndex index;
  index.insert(0, sv({{3, 0.25f}, {70000, -1.5f}}));
  index.insert(4, sv({{3, 2.0f}}));
  index.insert(8, sv({}));
  // Removed before encoding, so slots 1, 4 and 8 remain, the last with an empty vector.
  index.remove(0);
  index.insert(1, sv({{9, 1.0f}}));
  Result<ByteBuffer> bytes = index.to_bytes();
  ASSERT_TRUE(bytes.ok());
  Result<SparseIndex> back = SparseIndex::from_bytes(*bytes);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(back->len(), 3u);
  for (uint32_t slot : {1u, 4u, 8u}) EXPECT_EQ(back->get(slot), index.get(slot));
  EXPECT_EQ(back->search(sv({{3, 1.0f}, {9, 1.0f}}), 5),
            index.search(sv({{3, 1.0f}, {9, 1.0f}}), 5));
  // The source was filled in the order 4, 8, 1 and had a removal; equal bytes show that this
  // history does not reach the encoding.
  EXPECT_EQ(*back->to_bytes(), *bytes);
}

// Bytes with the given posting lists and (slot, indices, values) vectors.
struct RawVector {
  uint32_t slot;
  // Indices and values are written with a count each, so a case can give them different lengths.
  std::vector<uint32_t> indices;
  std::vector<float> values;
};
ByteBuffer raw_bytes(const std::vector<std::pair<uint32_t, std::vector<PostingElement>>>& lists,
                     const std::vector<RawVector>& vectors) {
  ByteBuffer out;
  BinaryWriter w(out);
  w.count(lists.size());
  for (const auto& [dim, elements] : lists) {
    w.u32(dim);
    w.count(elements.size());
    for (const PostingElement& e : elements) {
      w.u32(e.id);
      w.f32(e.weight);
    }
  }
  w.count(vectors.size());
  for (const RawVector& v : vectors) {
    w.u32(v.slot);
    w.count(v.indices.size());
    for (uint32_t i : v.indices) w.u32(i);
    w.count(v.values.size());
    for (float x : v.values) w.f32(x);
  }
  // The closing count is a `u64` after all vectors, so cutting even the last byte leaves the input
  // incomplete.
  w.u64(vectors.size());
  return out;
}

TEST(SparseIndexTest, DamagedBytesAreRefused) {
  const struct {
    std::vector<RawVector> vectors;
    std::string message;
  } cases[] = {
      {{{3, {5, 5}, {1.0f, 2.0f}}}, "Corrupted SparseIndex: vector at slot 3 has unsorted indices"},
      {{{4, {6, 5}, {1.0f, 2.0f}}}, "Corrupted SparseIndex: vector at slot 4 has unsorted indices"},
      {{{1, {1}, {}}}, "Corrupted SparseIndex: vector at slot 1 has mismatched lengths"},
      {{{2, {1, 2}, {1.0f, std::numeric_limits<float>::infinity()}}},
       "Corrupted SparseIndex: vector at slot 2 has non-finite weight"},
  };
  for (const auto& c : cases) {
    // The posting lists are empty, so the refusal must come from the vectors. A repeated index, as
    // in {5, 5}, counts as unsorted because the order is strict.
    Result<SparseIndex> got = SparseIndex::from_bytes(raw_bytes({}, c.vectors));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), c.message);
  }

  // Truncated anywhere, or a count far beyond the bytes: a decoding error, never a crash or a
  // huge allocation.
  const ByteBuffer good = raw_bytes({{1, {{0, 1.0f}}}}, {{0, {1}, {1.0f}}});
  // Stops short of the full size, at which the bytes are complete.
  for (size_t n = 0; n < good.size(); ++n) {
    Result<SparseIndex> got = SparseIndex::from_bytes(ByteSpan(good.data(), n));
    ASSERT_FALSE(got.ok()) << n;
    EXPECT_EQ(got.status().message().rfind("SparseIndex deserialize: ", 0), 0u);
  }
  ByteBuffer huge;
  BinaryWriter w(huge);
  w.count(0);
  // Claims 2^60 vectors with no bytes behind the count.
  w.count(uint64_t{1} << 60);
  EXPECT_FALSE(SparseIndex::from_bytes(huge).ok());
}

TEST(SparseIndexTest, StoredPostingsAreRebuiltFromTheVectors) {
  // The lists claim slot 9 holds dimension 1 and slot 0 is absent; the vectors say otherwise.
  const ByteBuffer bytes =
      raw_bytes({{1, {{9, 100.0f}}}}, {{0, {1}, {1.0f}}, {2, {1, 3}, {2.0f, 1.0f}}});
  Result<SparseIndex> got = SparseIndex::from_bytes(bytes);
  ASSERT_TRUE(got.ok()) << got.status().message();
  // Had the stored list been used, slot 9 would lead with 100.
  EXPECT_EQ(got->search(sv({{1, 1.0f}}), 10), (std::vector<SparseHit>{{2, 2.0f}, {0, 1.0f}}));
  // Dimension 3 has no stored list at all, so its element can only come from slot 2's vector.
  EXPECT_EQ(got->posting_len(3), 1u);
}

}  // namespace
}  // namespace tarndb
