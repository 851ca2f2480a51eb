/*
 * Turns vectors into searchable graph segments and moves them from the writable form to the
 * read-only one. A mutable segment keeps a slot list beside its graph and translates node ids
 * through it on each hit, while freezing writes those slots into the node records, so frozen
 * searches need no list and take slots straight from the graph's hits. Freezing must finish
 * pending SQ8 training and store the slots before it reorders nodes, because the list is indexed
 * by the old node order. Hits from several segments can then be merged by distance, and a graph
 * can be duplicated record by record.
 */
#include "hnsw/segment.h"

#include "hnsw/segment_file.h"

#include <algorithm>
#include <cstring>

namespace tarndb {

namespace {

// In a frozen graph the id reported by the engine is already the record slot, so it fills both the
// id and the slot field; a mutable segment has to go through slot_of instead.
std::vector<SegmentSearchResult> frozen_results(const std::vector<EngineSearchResult>& hits) {
  std::vector<SegmentSearchResult> out;
  out.reserve(hits.size());
  for (const EngineSearchResult& h : hits) out.push_back({h.id, h.distance, h.id});
  return out;
}

}  // namespace

// ---- MutableSegment ----

Result<MutableSegment> MutableSegment::with_capacity(size_t dimensions, const HNSWParams& params,
                                                     Metric distance_fn, size_t capacity) {
  TARN_ASSIGN_OR_RETURN(HNSWIndex index,
                        HNSWIndex::create(dimensions, params, distance_fn, false));
  std::vector<uint32_t> slots;
  // The capacity is a limit, not a size to allocate up front: with a capacity of 100000 only 1024
  // slots are reserved, and the list grows as vectors arrive.
  slots.reserve(std::min<size_t>(capacity, 1024));
  return MutableSegment(std::move(index), std::move(slots), capacity);
}

Result<MutableSegment> MutableSegment::new_quantized(size_t dimensions, const HNSWParams& params,
                                                     Metric distance_fn) {
  TARN_ASSIGN_OR_RETURN(HNSWIndex index,
                        HNSWIndex::new_quantized(dimensions, params, distance_fn));
  return MutableSegment(std::move(index), {}, kDefaultSegmentCapacity);
}

Result<MutableSegment> MutableSegment::for_config(const SegmentConfig& config) {
  if (config.quantization) {
    return new_quantized(config.dimensions, config.params, config.distance_fn);
  }
  return with_capacity(config.dimensions, config.params, config.distance_fn,
                       config.segment_capacity);
}

MutableSegment MutableSegment::from_index(HNSWIndex index, std::vector<uint32_t> slots,
                                          size_t capacity) {
  return MutableSegment(std::move(index), std::move(slots), capacity);
}

Result<uint32_t> MutableSegment::insert_with_slot(std::span<const float> vector, uint32_t slot) {
  // A failed insert returns here, before the slot is appended. Appending first would leave an
  // extra slot and shift the mapping of later nodes by one.
  TARN_ASSIGN_OR_RETURN(uint32_t node, index_.insert(vector));
  // Node ids are dense and assigned in insertion order, so the slot list stays parallel to them.
  slots_.push_back(slot);
  return node;
}

Result<std::vector<SegmentSearchResult>> MutableSegment::search(std::span<const float> query,
                                                                size_t k, size_t ef) const {
  TARN_ASSIGN_OR_RETURN(std::vector<EngineSearchResult> hits, index_.search(query, k, ef));
  std::vector<SegmentSearchResult> out;
  out.reserve(hits.size());
  for (const EngineSearchResult& h : hits) out.push_back({h.id, h.distance, slot_of(h.id)});
  return out;
}

Result<std::vector<SegmentSearchResult>> MutableSegment::search_with_filter(
    std::span<const float> query, size_t k, size_t ef, FilterRef slot_filter,
    const FilterPlan* plan) const {
  // The graph tests node ids but the caller's filter knows slots, so each candidate is translated
  // before it is tested. The lambda refers to slot_filter and this segment, which both outlive the
  // search call.
  auto node_filter = [&](uint32_t node) { return slot_filter(slot_of(node)); };
  TARN_ASSIGN_OR_RETURN(std::vector<EngineSearchResult> hits,
                        index_.search_with_node_filter(query, k, ef, node_filter, plan));
  std::vector<SegmentSearchResult> out;
  out.reserve(hits.size());
  for (const EngineSearchResult& h : hits) out.push_back({h.id, h.distance, slot_of(h.id)});
  return out;
}

Result<MutableSegment> MutableSegment::clone() const {
  TARN_ASSIGN_OR_RETURN(HNSWIndex copy, clone_index(index_));
  return MutableSegment(std::move(copy), slots_, capacity_);
}

// ---- FrozenSegment ----

Result<FrozenSegment> FrozenSegment::from_mutable(MutableSegment segment, uint64_t id) {
  // Only the graph is moved out; the slot list stays in the by-value parameter and is still read
  // in the loop below.
  HNSWIndex index = std::move(segment.index_);
  NodeStorage& storage = index.storage_mut();
  // A segment frozen before it collected enough vectors to train trains on what it has, so
  // that the frozen graph holds codes rather than a buffer of raw vectors.
  Status st = storage.flush_sq8_training();
  if (!st.ok()) return HNSWError::storage(st.message()).status();
  const size_t n = storage.len();
  for (size_t i = 0; i < n; ++i) {
    const uint32_t node = static_cast<uint32_t>(i);
    // With slots {40, 7}, node 0 gets id 40 and node 1 gets id 7. A node past the end of the list
    // keeps its own number, the same fallback as slot_of.
    storage.set_stored_id(node, i < segment.slots_.size() ? segment.slots_[i] : node);
  }
  if (n > 0) {
    // The slot travels with its record; a failed reordering leaves a valid graph as it was.
    (void)index.optimize_cache_locality();
  }
  return FrozenSegment(std::move(index), id);
}

Result<std::vector<SegmentSearchResult>> FrozenSegment::search(std::span<const float> query,
                                                               size_t k, size_t ef) const {
  TARN_ASSIGN_OR_RETURN(std::vector<EngineSearchResult> hits, index_.search(query, k, ef));
  return frozen_results(hits);
}

Result<std::vector<SegmentSearchResult>> FrozenSegment::search_with_filter(
    std::span<const float> query, size_t k, size_t ef, FilterRef slot_filter,
    const FilterPlan* plan) const {
  // No translation is needed here: the stored ids the filter receives are the slots written by
  // from_mutable.
  TARN_ASSIGN_OR_RETURN(std::vector<EngineSearchResult> hits,
                        index_.search_with_filter(query, k, ef, slot_filter, plan));
  return frozen_results(hits);
}

Status FrozenSegment::save(const std::filesystem::path& path) const {
  return write_segment_file(*this, path.string());
}

Result<FrozenSegment> FrozenSegment::load_mmap(const std::filesystem::path& path) {
  return load_segment_file(path.string());
}

// ---- helpers ----

void merge_top_k_segment_results(std::vector<SegmentSearchResult>& results, size_t k) {
  auto by_distance = [](const SegmentSearchResult& a, const SegmentSearchResult& b) {
    return distance_less(a.distance, b.distance);
  };
  // Selecting first avoids sorting hits that are dropped. Distances {5, 1, 4, 2} with k = 2 become
  // {1, 2} in some order, are cut to two and then sorted. The size test keeps begin() + k inside
  // the vector, and k = 0 empties it. Among equal distances at the cut, which hit survives is
  // unspecified.
  if (results.size() > k) {
    std::nth_element(results.begin(), results.begin() + static_cast<ptrdiff_t>(k), results.end(),
                     by_distance);
    results.resize(k);
  }
  std::stable_sort(results.begin(), results.end(), by_distance);
}

Result<HNSWIndex> clone_index(const HNSWIndex& index) {
  const NodeStorage& src = index.storage();
  const size_t dims = src.dimensions();
  // The copy is created with the source's dimensions, list size, level limit and encoding, so both
  // use the same record layout and whole records can be copied as bytes.
  NodeStorage copy = src.is_sq8()
                         ? NodeStorage::create_sq8(dims, src.max_neighbors_upper(), src.max_level())
                         : NodeStorage::create(dims, src.max_neighbors_upper(), src.max_level());
  const bool buffered = src.is_sq8() && !src.sq8_trained();
  const size_t n = src.len();
  for (size_t i = 0; i < n; ++i) {
    const uint32_t id = copy.allocate_node();
    std::memcpy(copy.node_ptr_mut(id), src.node_ptr(id), src.node_size());
    // The copied record's id field must reach the storage's compact copy of the ids too.
    copy.set_stored_id(id, src.stored_id(id));
    if (buffered) {
      // An untrained SQ8 graph keeps its raw vectors in the training buffer; set_vector
      // appends them in node order, exactly as the original received them.
      auto v = src.get_dequantized(id);
      if (!v) return HNSWError::vector_not_found(id).status();
      Status st = copy.set_vector(id, *v);
      if (!st.ok()) return HNSWError::storage(st.message()).status();
    }
    const size_t upper = src.upper_level_count(id);
    // Level 0 lies inside the record and came over with the memcpy; the levels above it are held
    // separately and are copied list by list.
    if (upper > 0) {
      copy.allocate_upper_levels(id, upper);
      for (size_t l = 1; l <= upper; ++l) {
        NeighborList list = src.neighbors_at_level_cow(id, l);
        copy.set_neighbors_at_level(id, l, list.ids());
      }
    }
  }
  // A buffered graph was rebuilt through set_vector above, so only full-precision and trained SQ8
  // graphs take over the source's norms, sums and scaling parameters here.
  if (!buffered) {
    copy.restore_auxiliary(src.is_sq8(), src.sq8_trained(), src.sq8_params(), src.norms(),
                           src.sq8_sums());
  }
  // Passing on the current generator state, not the seed, lets the copy continue the random
  // sequence from where the original stands.
  return HNSWIndex::from_parts(std::move(copy), index.entry_point(), index.params(),
                               index.distance_function(), index.rng_state());
}

}  // namespace tarndb
