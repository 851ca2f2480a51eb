// SparseIndex: an inverted index over the sparse vectors of a store's records, keyed by slot,
// answering top-k dot-product queries.
//
// Layout. Every stored vector is an entry with a number ("doc"), given in increasing order as
// vectors are inserted; `slot_doc_` maps a slot to its entry and `doc_slot_` back. Each
// dimension has a posting list of (doc, weight) elements, ascending by doc because entries are
// only ever appended. An entry's dimensions are also kept, delta-coded as varints, in one
// forward byte array, so that a vector can be read back; its weights live only in the posting
// lists (found by binary search, the lists being sorted). A non-zero so costs 8 bytes in its
// posting list plus one or two bytes of dimension delta, and each stored vector 16 bytes more
// (its slot's entry, its entry's slot, the start of its dimensions).
//
// Replacing or removing a vector never touches its posting elements: the entry is marked dead
// in a bitset, which searches test, and its slot points elsewhere. Moving a vector to another
// slot only rewrites the two maps. The dead elements are purged in batches: once they exceed a
// tenth of the live ones, one pass drops them from every list (a bit test each); once the dead
// entry numbers exceed half the live entries, a pass also renumbers the entries densely. Each
// removed element so costs a bounded number of element copies in the purges, and the lists
// never hold more than about 1/10 dead weight. A purge is one pass over the whole index, under
// the caller's exclusive hold: about half a second at 50 million non-zeros.
//
// Scoring is term at a time into an array indexed by entry (one per thread, reused between
// queries) with a list of the entries touched. With max-score pruning: the query's lists are
// scored in decreasing order of their largest possible contribution, and once the lists left
// cannot lift an entry not yet touched up to the k-th best lower bound, they are skipped. The
// surviving candidates are then scored exactly, in query-dimension order (so that their scores
// are the same floats a full scan gives), by galloping through every query list. A filter is a
// bitset over entries built once per query.
//
// Thread safety: not internally synchronised. Const methods may run concurrently with each
// other; a non-const method needs the index to itself. The store holds the index behind its
// side-index lock (store/side_indexes.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <roaring/roaring.hh>

#include "common/coding.h"
#include "common/slot_remap.h"
#include "common/status.h"
#include "index/sparse/sparse_vector.h"

namespace tarndb {

//! One stored vector's weight in one dimension. In the persisted posting lists `id` is the
//! record's slot; in memory it is the vector's entry number.
struct PostingElement {
  uint32_t id = 0;
  float weight = 0;
};

//! A hit of a sparse search: a slot and its dot-product score.
struct SparseHit {
  uint32_t slot = 0;
  float score = 0;
  bool operator==(const SparseHit&) const = default;
};

class SparseIndex {
 public:
  //! Stores `vector` under `slot`, replacing the slot's previous vector.
  void insert(uint32_t slot, const SparseVector& vector);
  //! Drops the slot's vector; nothing when it has none.
  void remove(uint32_t slot);
  //! Moves `old_slot`'s vector to `new_slot` (replacing whatever `new_slot` held); nothing when
  //! `old_slot` has none or the two are equal.
  void remap_slot(uint32_t old_slot, uint32_t new_slot);
  //! A copy holding the slots that are keys of `remap`, renumbered to their values.
  SparseIndex compacted(const SlotRemap& remap) const;
  //! Keeps the slots for which `keep(slot)` holds, drops the others.
  void retain(const std::function<bool(uint32_t)>& keep);

  //! The vector stored under `slot`.
  std::optional<SparseVector> get(uint32_t slot) const;
  bool contains(uint32_t slot) const { return slot_doc_.get(slot) != kNone; }
  //! Number of stored vectors.
  size_t len() const { return live_docs_; }
  bool is_empty() const { return live_docs_ == 0; }
  //! Number of postings lists with at least one live element. Scans every list: for tests.
  size_t dimension_count() const;
  //! Live elements in the posting list of `dim`. Scans the list: for tests.
  size_t posting_len(uint32_t dim) const;

  //! The k best slots by dot product with `query`, best first. Every slot sharing a dimension
  //! with the query is a candidate, whatever its score; among equal scores at the cut-off the
  //! higher slot (the later write) is kept. Equal scores come out higher slot first. Pruned:
  //! the result is always that of `search_exhaustive`.
  std::vector<SparseHit> search(const SparseVector& query, size_t k) const;
  //! As `search`, scoring only the slots in `allowed`.
  std::vector<SparseHit> search_with_bitmap(const SparseVector& query, size_t k,
                                            const Roaring& allowed) const;
  //! As `search`, scoring every posting of the query's lists: the reference for the pruning.
  std::vector<SparseHit> search_exhaustive(const SparseVector& query, size_t k) const;

  //! The persisted form: the posting lists, then the stored vectors, then their count.
  Result<ByteBuffer> to_bytes() const;
  //! Decodes and checks the stored vectors, then rebuilds the posting lists from them: the
  //! stored lists must decode but are not trusted. Errors: "SparseIndex deserialize: {error}",
  //! "Corrupted SparseIndex: vector at slot {slot} has mismatched lengths" / "has unsorted
  //! indices" / "has non-finite weight".
  static Result<SparseIndex> from_bytes(ByteSpan bytes);

  //! Heap bytes held, growth slack and dead elements included.
  size_t memory_bytes() const;
  //! Live non-zeros stored.
  size_t nonzero_count() const { return live_postings_; }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  // Slot -> entry, in pages of 4096 slots allocated on first use: a slot number read from a
  // damaged file costs one page, not an array up to that slot.
  class SlotTable {
   public:
    uint32_t get(uint32_t slot) const {
      const size_t page = slot >> kPageBits;
      return page < pages_.size() && !pages_[page].empty() ? pages_[page][slot & kPageMask]
                                                           : kNone;
    }
    void set(uint32_t slot, uint32_t doc);
    size_t memory_bytes() const;

   private:
    static constexpr unsigned kPageBits = 12;
    static constexpr uint32_t kPageMask = (1u << kPageBits) - 1;
    std::vector<std::vector<uint32_t>> pages_;
  };

  struct PostingList {
    //! Ascending by doc; dead entries' elements stay until the next purge.
    std::vector<PostingElement> elements;
    //! Bounds of every weight the list has held since its last purge.
    float max_weight = -std::numeric_limits<float>::infinity();
    float min_weight = std::numeric_limits<float>::infinity();
  };

  // The dimensions of `doc`, decoded from the forward bytes.
  void decode_dims(uint32_t doc, std::vector<uint32_t>& out) const;
  // Number of dimensions of `doc` (the count of varints in its forward bytes).
  size_t dims_count(uint32_t doc) const;
  // Marks the entry of `slot` dead, leaving its elements for the purge.
  void kill_slot(uint32_t slot);
  // Purges when the dead elements or entries pass their share.
  void maybe_purge();
  // Drops every dead element and the dead entries' dimensions; entry numbers stay.
  void purge_elements();
  // As `purge_elements`, and renumbers the live entries densely, in order.
  void purge();
  // Every live vector by slot: (slot, dims, weights) ascending by slot, in one walk of the lists.
  struct Stored {
    uint32_t slot;
    std::vector<uint32_t> indices;
    std::vector<float> values;
  };
  std::vector<Stored> all_vectors() const;
  // Shared body of the pruned searches; `allowed` is a bitset over entries.
  std::vector<SparseHit> search_impl(const SparseVector& query, size_t k,
                                     const uint64_t* allowed) const;
  // The allowed slots as a bitset over entries.
  std::vector<uint64_t> entries_of(const Roaring& allowed) const;
  bool is_live_doc(uint32_t doc) const { return (live_bits_[doc >> 6] >> (doc & 63)) & 1; }

  std::unordered_map<uint32_t, PostingList> postings_;
  //! Entry of each slot, kNone for a slot without a vector.
  SlotTable slot_doc_;
  //! Slot of each entry, kNone for a dead entry.
  std::vector<uint32_t> doc_slot_;
  //! Start of each entry's dimensions in `forward_`; it ends where the next entry's start.
  std::vector<uint64_t> doc_forward_;
  //! The entries' dimensions: per entry the first dimension, then the gaps, as varints.
  std::vector<uint8_t> forward_;
  //! One bit per entry, set while the entry is live.
  std::vector<uint64_t> live_bits_;
  size_t live_docs_ = 0;
  size_t dead_docs_ = 0;
  size_t live_postings_ = 0;
  size_t dead_postings_ = 0;
};

}  // namespace tarndb
