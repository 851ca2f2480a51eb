// SparseIndex: an inverted index over the sparse vectors of a store's records, keyed by slot,
// answering top-k dot-product queries.
//
// Layout. Each dimension has a posting list of (slot, weight) elements in no particular order.
// Each stored slot has a forward entry listing, per non-zero of its vector, the dimension and
// the element's position in that dimension's posting list. The weight lives only in the
// posting element, so a non-zero costs 16 bytes (8 in the posting list, 8 in the forward
// entry). With the positions, removing or moving a slot touches only its own non-zeros: an
// element is removed by moving the list's last element into its place and fixing that
// element's position in its own slot's forward entry (found by binary search, since a forward
// entry is sorted by dimension). Nothing costs in proportion to a posting list's length except
// scoring it.
//
// Scoring accumulates into an array indexed by slot (one per thread, reused between queries)
// with a list of the slots touched, so a query costs the total length of the posting lists of
// its dimensions plus the selection of the top k among the touched slots; a filter is a bitset
// over slots built once per query.
//
// Thread safety: not internally synchronised. Const methods may run concurrently with each
// other; a non-const method needs the index to itself. The store holds the index behind its
// side-index lock (store/side_indexes.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

//! One stored vector's weight in one dimension; `id` is the record's slot.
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
  bool contains(uint32_t slot) const { return forward_.count(slot) != 0; }
  //! Number of stored vectors.
  size_t len() const { return forward_.size(); }
  bool is_empty() const { return forward_.empty(); }
  //! Number of postings lists (dimensions with at least one stored weight).
  size_t dimension_count() const { return postings_.size(); }
  //! Elements in the posting list of `dim`.
  size_t posting_len(uint32_t dim) const;

  //! The k best slots by dot product with `query`, best first. Every slot sharing a dimension
  //! with the query is a candidate, whatever its score; among equal scores at the cut-off the
  //! higher slot (the later write) is kept. Equal scores come out higher slot first.
  std::vector<SparseHit> search(const SparseVector& query, size_t k) const;
  //! As `search`, scoring only the slots in `allowed`.
  std::vector<SparseHit> search_with_bitmap(const SparseVector& query, size_t k,
                                            const Roaring& allowed) const;

  //! The persisted form: the posting lists, then the stored vectors, then their count.
  Result<ByteBuffer> to_bytes() const;
  //! Decodes and checks the stored vectors, then rebuilds the posting lists from them: the
  //! stored lists must decode but are not trusted. Errors: "SparseIndex deserialize: {error}",
  //! "Corrupted SparseIndex: vector at slot {slot} has mismatched lengths" / "has unsorted
  //! indices" / "has non-finite weight".
  static Result<SparseIndex> from_bytes(ByteSpan bytes);

  //! Approximate heap bytes held.
  size_t memory_bytes() const;

 private:
  //! One non-zero of a stored vector: its dimension and its element's position in that
  //! dimension's posting list.
  struct Nonzero {
    uint32_t dim = 0;
    uint32_t pos = 0;
  };
  using PostingList = std::vector<PostingElement>;
  //! Sorted by dimension.
  using Forward = std::vector<Nonzero>;

  // Removes the element at `pos` of `dim`'s list (swap with the last), dropping an emptied list.
  void remove_element(uint32_t dim, uint32_t pos);
  // Shared body of the searches; `allowed` may be null.
  std::vector<SparseHit> search_impl(const SparseVector& query, size_t k,
                                     const Roaring* allowed) const;
  void recompute_slot_bound();

  std::unordered_map<uint32_t, PostingList> postings_;
  std::unordered_map<uint32_t, Forward> forward_;
  //! Above every slot held: the length of the score accumulator.
  uint64_t slot_bound_ = 0;
};

}  // namespace tarndb
