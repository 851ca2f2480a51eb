/*
 * Creates HNSW indexes, inserts vectors into them and chooses which neighbours a node keeps. An
 * inserted vector is checked, stored and given a random level; a narrow descent from the entry
 * point then finds its region, and wider searches from its own level down to 0 pick its
 * neighbours. Each chosen neighbour's list is then offered the new node: with room left it is
 * appended, otherwise the list is chosen anew, either from scratch or from the verdicts held in
 * `kept_`. That cache is compared with the stored ids before use, so a stale entry costs time but
 * not correctness. The two space classes supply candidate-to-candidate distances to the shared
 * selection rule.
 */
#include "hnsw/index.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "hnsw/neighbor_selection.h"

namespace tarndb {

namespace {

// NaN compares false with everything, so one such component would give distances that cannot be
// sorted consistently. An empty span passes; the length is checked separately.
bool all_finite(std::span<const float> v) {
  for (float x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

}  // namespace

Result<HNSWIndex> HNSWIndex::create(size_t dimensions, const HNSWParams& params, Metric metric,
                                    bool use_quantization) {
  TARN_RETURN_IF_ERROR(params.validate());
  // Both checks run before any storage is built, so a rejected combination costs nothing.
  if (use_quantization && metric != Metric::L2) return l2_required_error("SQ8 quantization").status();
  NodeStorage storage = use_quantization
                            ? NodeStorage::create_sq8(dimensions, params.m, params.max_level)
                            : NodeStorage::create(dimensions, params.m, params.max_level);
  return HNSWIndex(std::move(storage), params, metric);
}

Result<HNSWIndex> HNSWIndex::new_quantized(size_t dimensions, const HNSWParams& params,
                                           Metric metric) {
  return create(dimensions, params, metric, true);
}

Result<HNSWIndex> HNSWIndex::new_with_sq8(size_t dimensions, const HNSWParams& params,
                                          Metric metric) {
  return create(dimensions, params, metric, true);
}

// Restoring `rng_state` lets later inserts continue the level sequence instead of restarting it
// from the seed. The verdict cache starts empty, so a full list is measured afresh on its first
// incremental back-link.
HNSWIndex HNSWIndex::from_parts(NodeStorage storage, std::optional<uint32_t> entry_point,
                                const HNSWParams& params, Metric metric, uint64_t rng_state) {
  HNSWIndex index(std::move(storage), params, metric);
  index.entry_point_ = entry_point;
  index.rng_state_ = rng_state;
  return index;
}

// ---- levels ----

uint8_t HNSWIndex::level_from_state(uint64_t state, float ml, uint8_t max_level) {
  // The upper 32 bits of the state, scaled by about 2^-32, give r between 0 and 1. For example,
  // upper bits of 2^27 give r = 0.03125 and -log(r) = 3.466; with ml = 0.36 that makes x = 1.248,
  // hence level 1. Small r means a high level, so high levels are rare.
  const float r = static_cast<float>(static_cast<uint32_t>(state >> 32)) * 2.3283064e-10f;
  float x = -std::log(r) * ml;
  // NaN (from a NaN ml) lands on 0; +inf (r = 0) on 255.
  if (!(x >= 0.0f)) x = 0.0f;
  // Converting a float that does not fit the integer type is undefined behaviour, so both clamps
  // must come before the cast.
  if (x > 255.0f) x = 255.0f;
  const unsigned level = static_cast<unsigned>(x);
  // `max_level` is a number of levels, not the highest index: 16 allows levels 0 to 15. Zero is
  // treated like 1, which avoids wrapping below zero.
  const unsigned top = max_level == 0 ? 0u : static_cast<unsigned>(max_level) - 1u;
  return static_cast<uint8_t>(std::min(level, top));
}

// The state is advanced before it is read, so the seed itself never yields a level. Each call
// consumes one step; an extra call shifts the levels of all later nodes.
uint8_t HNSWIndex::random_level() {
  rng_state_ = next_rng_state(rng_state_);
  return level_from_state(rng_state_, params_.ml, params_.max_level);
}

// ---- insertion ----

Status HNSWIndex::validate_insert_vector(std::span<const float> vector) const {
  // Runs before a node is allocated, which is what lets a rejected vector leave the index
  // unchanged.
  if (vector.size() != storage_.dimensions()) {
    return HNSWError::dimension_mismatch(storage_.dimensions(), vector.size());
  }
  if (!all_finite(vector)) return HNSWError::invalid_vector();
  return Status::OK();
}

Result<uint32_t> HNSWIndex::insert(std::span<const float> vector) {
  TARN_RETURN_IF_ERROR(validate_insert_vector(vector));

  const uint32_t node_id = storage_.allocate_node();
  const uint8_t level = random_level();
  // The vector has to be in storage before linking, because pruning a neighbour's list reads the
  // new node's vector back by id.
  Status st = storage_.set_vector(node_id, vector);
  if (!st.ok()) return HNSWError::storage(st.message()).status();
  storage_.set_stored_id(node_id, node_id);
  storage_.set_level(node_id, level);
  // The upper lists must exist before linking, which writes one list for each level from `level`
  // down to 0.
  if (level > 0) storage_.allocate_upper_levels(node_id, level);

  // The first node has nothing to link to and becomes the entry point whatever its level.
  if (!entry_point_) {
    entry_point_ = node_id;
    return node_id;
  }
  TARN_RETURN_IF_ERROR(insert_into_graph(node_id, vector, level));

  if (!entry_point_) return HNSWError::internal("Entry point should exist after first insert").status();
  // Moved after linking, since the insertion itself starts from the old entry point. The
  // comparison is strict: with the entry at level 2, a new level-2 node changes nothing and a
  // level-3 node takes over. The entry point thus stays on the highest level reached by insertion.
  if (level > storage_.level(*entry_point_)) entry_point_ = node_id;
  return node_id;
}

Status HNSWIndex::insert_into_graph(uint32_t node_id, std::span<const float> vector,
                                    uint8_t level) {
  const uint32_t ep = *entry_point_;
  const size_t top = storage_.level(ep);
  std::vector<uint32_t> nearest{ep};

  // Levels above the node's own are crossed with a beam of one, just to get closer. With the entry
  // at level 3 and the node at level 1, this visits 3 and 2. An empty result keeps the previous
  // starting point.
  for (size_t lc = top; lc > level; --lc) {
    TARN_ASSIGN_OR_RETURN(auto found, search_layer_for_construction(vector, nearest, 1, lc));
    if (!found.empty()) {
      nearest.assign(1, found.front().first);
    }
  }
  // The decrement sits in the condition so that the unsigned counter can reach 0 and still stop:
  // level 1 runs lc = 1, then 0.
  for (size_t lc = level + 1; lc-- > 0;) {
    TARN_ASSIGN_OR_RETURN(auto candidates,
                          search_layer_for_construction(vector, nearest, params_.ef_construction,
                                                        lc));
    TARN_ASSIGN_OR_RETURN(auto chosen, select_neighbors_heuristic_with_distances(
                                           candidates, params_.m_for_level(lc)));
    storage_.set_neighbors_at_level(node_id, lc, chosen);
    TARN_RETURN_IF_ERROR(reconcile_node_neighbors(node_id, chosen, lc));
    // Everything the beam found, not merely the chosen neighbours, seeds the next level down,
    // giving that search a broader start.
    if (!candidates.empty()) {
      nearest.clear();
      for (const auto& [id, d] : candidates) nearest.push_back(id);
    }
  }
  return Status::OK();
}

// Offers `node_id` to the list of each neighbour. A neighbour dropped by pruning keeps its own
// link to the list's owner, so links may end up one-way; the new node may itself be the one
// dropped.
Status HNSWIndex::reconcile_node_neighbors(uint32_t node_id, std::span<const uint32_t> neighbours,
                                           size_t level) {
  const size_t mmax = params_.m_for_level(level);
  std::vector<uint32_t> list;
  for (uint32_t n : neighbours) {
    NeighborList existing = storage_.neighbors_at(n, level);
    auto ids = existing.ids();
    // Keeps ids unique within a list; a duplicate would waste a slot.
    if (std::find(ids.begin(), ids.end(), node_id) != ids.end()) continue;
    if (incremental_selection_ && !storage_.is_sq8() && ids.size() >= mmax) {
      TARN_RETURN_IF_ERROR(link_incrementally(n, node_id, level, mmax));
      continue;
    }
    list.assign(ids.begin(), ids.end());
    list.push_back(node_id);
    // With a limit of 32, a list of 31 takes the node directly, while a list of 32 becomes 33
    // candidates and goes through the heuristic below.
    if (list.size() <= mmax) {
      storage_.set_neighbors_at_level(n, level, list);
      continue;
    }
    // Pruning judges the list from the owner's position, so the query is n's vector, not the
    // inserted one.
    auto v = storage_.get_dequantized(n);
    if (!v) return HNSWError::vector_not_found(n);
    TARN_ASSIGN_OR_RETURN(auto pruned, select_neighbors_heuristic(n, list, mmax, level, *v));
    storage_.set_neighbors_at_level(n, level, pruned);
  }
  return Status::OK();
}

// ---- neighbour selection ----

namespace {

// The incremental selection's distances over full-precision storage, computed exactly as
// StorageSelectionSpace (below) computes them for the plain rule: the tested candidate's vector
// against the other's, with Euclidean norms from √(v·v).
template <class NormOf>
class StoragePairSpace {
 public:
  StoragePairSpace(const NodeStorage& storage, Metric metric, NormOf& norm_of)
      : storage_(storage), metric_(metric), dims_(storage.dimensions()), norm_of_(norm_of) {}
  Status load(uint32_t id) {
    if (id >= storage_.len()) return HNSWError::vector_not_found(id).status();
    cv_ = storage_.dequantized_view(id, nullptr);
    if (cv_ == nullptr) return HNSWError::vector_not_found(id).status();
    if (metric_ == Metric::Cosine) cn_ = norm_of_(id);
    return Status::OK();
  }
  // Needs a successful `load` first and does not check `id`, so callers must pass ids whose
  // vectors are known to exist. Smaller means closer under every metric, hence the negated inner
  // product.
  float to(uint32_t id) {
    const float* other = storage_.dequantized_view(id, nullptr);
    switch (metric_) {
      case Metric::L2:
        return l2_distance_squared(cv_, other, dims_);
      case Metric::Cosine:
        return cosine_distance(dot_product(cv_, other, dims_), cn_, norm_of_(id));
      case Metric::InnerProduct:
      default:
        return -dot_product(cv_, other, dims_);
    }
  }

 private:
  const NodeStorage& storage_;
  const Metric metric_;
  const size_t dims_;
  // Held by reference, so the callable must outlive this object.
  NormOf& norm_of_;
  const float* cv_ = nullptr;
  float cn_ = 0.0f;
};

// Distances between the candidates of the heuristic over the graph's own storage: each tested
// candidate's full-precision vector (decoded under SQ8), its norm for Cosine and its SQ8 query
// form are produced once, and an accepted candidate's vector is kept (a decoded copy under SQ8)
// for the candidates tested after it. Under SQ8 the candidates are compared through their codes
// whenever the storage can.
class StorageSelectionSpace {
 public:
  StorageSelectionSpace(const NodeStorage& storage, Metric metric, size_t m)
      : storage_(storage), metric_(metric), dims_(storage.dimensions()), sq8_(storage.is_sq8()),
        scratch_(dims_) {
    accepted_vecs_.reserve(m);
    accepted_norms_.reserve(m);
    if (sq8_) decoded_.reserve(m);
  }

  // Under SQ8 `cv_` may point into `scratch_`, so the next load overwrites the vector of the
  // candidate before it.
  Status load(uint32_t id) {
    if (id >= storage_.len()) return HNSWError::vector_not_found(id).status();
    cv_ = storage_.dequantized_view(id, scratch_.data());
    if (cv_ == nullptr) return HNSWError::vector_not_found(id).status();
    cn_ = metric_ == Metric::Cosine ? std::sqrt(dot_product(cv_, cv_, dims_)) : 0.0f;
    prep_.reset();
    if (sq8_) prep_ = storage_.prepare_query(std::span<const float>(cv_, dims_));
    return Status::OK();
  }

  // `i` is the acceptance position and `id` the node accepted there. They must name the same node,
  // because the code path looks up `id` while the vector path reads entry `i`.
  float to_accepted(size_t i, uint32_t id) const {
    if (prep_) {
      if (std::optional<float> d = storage_.distance_sq8(*prep_, id)) return *d;
    }
    switch (metric_) {
      case Metric::L2:
        return l2_distance_squared(cv_, accepted_vecs_[i], dims_);
      case Metric::Cosine:
        return cosine_distance(dot_product(cv_, accepted_vecs_[i], dims_), cn_, accepted_norms_[i]);
      case Metric::InnerProduct:
      default:
        return -dot_product(cv_, accepted_vecs_[i], dims_);
    }
  }

  void accept() {
    if (sq8_) {
      // The decoded vector must be copied before the next load reuses the scratch buffer. The
      // stored pointers survive growth of `decoded_`, since moving an inner vector keeps its heap
      // block.
      decoded_.emplace_back(cv_, cv_ + dims_);
      accepted_vecs_.push_back(decoded_.back().data());
    } else {
      accepted_vecs_.push_back(cv_);
    }
    // Pushed for every metric, so that norms and vectors share the same index.
    accepted_norms_.push_back(cn_);
  }

 private:
  const NodeStorage& storage_;
  const Metric metric_;
  const size_t dims_;
  const bool sq8_;
  std::vector<float> scratch_;
  // The tested candidate.
  const float* cv_ = nullptr;
  float cn_ = 0.0f;  // Euclidean norm, Cosine only
  std::optional<QueryPrep> prep_;
  // The accepted candidates, in acceptance order: vectors (pointers into the records, or into
  // `decoded_` under SQ8) and Euclidean norms (Cosine only, 0 otherwise).
  std::vector<const float*> accepted_vecs_;
  std::vector<float> accepted_norms_;
  std::vector<std::vector<float>> decoded_;
};

}  // namespace

namespace {

// Adds the change of a container's capacity (in elements of `element` bytes) to `bytes`.
void account(size_t& bytes, size_t capacity_before, size_t capacity_after, size_t element) {
  // Adding before subtracting keeps the unsigned sum from dipping below zero. With 400 bytes
  // counted, growth from 100 to 200 floats gives 400 + 800 - 400 = 800.
  bytes = bytes + capacity_after * element - capacity_before * element;
}

}  // namespace

// Computes a norm on first request and remembers it. The filler -1 marks entries not yet computed,
// which works because a real norm is never negative. The id must have a stored vector, as the view
// is not checked here.
float HNSWIndex::kept_norm(uint32_t id) {
  if (kept_.norms.size() <= id) {
    const size_t before = kept_.norms.capacity();
    kept_.norms.resize(static_cast<size_t>(id) + 1, -1.0f);
    account(kept_.bytes, before, kept_.norms.capacity(), sizeof(float));
  }
  float& norm = kept_.norms[id];
  if (norm < 0.0f) {
    const float* v = storage_.dequantized_view(id, nullptr);
    norm = std::sqrt(dot_product(v, v, storage_.dimensions()));
  }
  return norm;
}

Status HNSWIndex::link_incrementally(uint32_t n, uint32_t node_id, size_t level, size_t mmax) {
  // Only called for full-precision storage, whose views need no scratch.
  for (uint32_t id : {n, node_id}) {
    if (id >= storage_.len() || storage_.dequantized_view(id, nullptr) == nullptr) {
      return HNSWError::vector_not_found(id).status();
    }
  }
  std::vector<SelectedNeighbor>* kept;
  if (level == 0) {
    if (kept_.level0.size() <= n) {
      const size_t before = kept_.level0.capacity();
      kept_.level0.resize(static_cast<size_t>(n) + 1);
      // Counts just the outer array; the heap block of n's inner list is counted by
      // `CountCapacity` below.
      account(kept_.bytes, before, kept_.level0.capacity(), sizeof(std::vector<SelectedNeighbor>));
    }
    kept = &kept_.level0[n];
  } else {
    const size_t buckets = kept_.upper.bucket_count();
    // The level takes the low 8 bits of the key: node 3 at level 2 becomes 770. Widening before
    // the multiplication prevents 32-bit overflow for large node ids.
    auto [it, inserted] = kept_.upper.try_emplace(static_cast<uint64_t>(n) * 256 + level);
    // A node of the map holds its value and the next pointer (and, in libstdc++, nothing
    // else for an integer key, whose hash is not cached).
    if (inserted) kept_.bytes += sizeof(*it) + sizeof(void*);
    account(kept_.bytes, buckets, kept_.upper.bucket_count(), sizeof(void*));
    kept = &it->second;
  }
  // Whatever happens to the list below, its change of capacity is counted on the way out.
  struct CountCapacity {
    std::vector<SelectedNeighbor>& list;
    size_t& bytes;
    size_t before;
    // A destructor covers the early error returns too. `clear()` on the list keeps its capacity,
    // so the count stays right after a failure.
    ~CountCapacity() { account(bytes, before, list.capacity(), sizeof(SelectedNeighbor)); }
  } count_capacity{*kept, kept_.bytes, kept->capacity()};
  const size_t dims = storage_.dimensions();
  const float* owner = storage_.dequantized_view(n, nullptr);
  const float owner_norm = std::sqrt(dot_product(owner, owner, dims));
  auto norm_of = [this](uint32_t id) { return kept_norm(id); };
  StoragePairSpace<decltype(norm_of)> space(storage_, distance_fn_, norm_of);
  // Uses the same distance call, with the owner first, as `select_neighbors_heuristic` does, so
  // both routes rank entries by equal values.
  auto owner_distance = [&](uint32_t c) -> Result<float> {
    if (c >= storage_.len()) return HNSWError::vector_not_found(c).status();
    const float* v = storage_.dequantized_view(c, nullptr);
    if (v == nullptr) return HNSWError::vector_not_found(c).status();
    return distance_for_comparison_precomputed(distance_fn_, owner, v, dims, owner_norm);
  };

  NeighborList existing = storage_.neighbors_at(n, level);
  auto ids = existing.ids();
  // Ids must agree position by position. A list seen here for the first time has no verdicts, so
  // its size differs and it is measured below.
  bool matches = kept->size() == ids.size();
  for (size_t i = 0; matches && i < ids.size(); ++i) matches = (*kept)[i].id == ids[i];
  if (!matches) {
    // Measure the list afresh (what the plain rule does on every back-link), keeping the
    // verdicts in the list's own order.
    std::vector<NodeDistance> pairs;
    pairs.reserve(ids.size());
    for (uint32_t c : ids) {
      TARN_ASSIGN_OR_RETURN(float d, owner_distance(c));
      pairs.emplace_back(c, d);
    }
    sort_by_distance(pairs);
    std::vector<SelectedNeighbor> fresh;
    // The limit equals the current length, so it does not itself force out an entry; making room
    // for the new node is left to the later step.
    TARN_RETURN_IF_ERROR(select_neighbors_with_state(pairs, ids.size(), space, fresh));
    kept->clear();
    // Selection works in distance order, but the next call compares against stored order, so the
    // verdicts are put back in that order.
    for (uint32_t c : ids) {
      for (const SelectedNeighbor& e : fresh) {
        if (e.id == c) {
          kept->push_back(e);
          break;
        }
      }
    }
  }
  TARN_ASSIGN_OR_RETURN(float dv, owner_distance(node_id));
  std::vector<SelectedNeighbor> scratch;
  Status st = add_selected_neighbor(*kept, node_id, dv, mmax, space, scratch);
  if (!st.ok()) {
    // A failed update may leave the verdicts half changed. Emptying them forces a fresh
    // measurement next time; the stored list has not been touched yet.
    kept->clear();
    return st;
  }
  std::vector<uint32_t> chosen;
  chosen.reserve(kept->size());
  for (const SelectedNeighbor& e : *kept) chosen.push_back(e.id);
  // Ids are written in the order of the verdicts, which is what lets the next back-link find a
  // match and skip the measuring.
  storage_.set_neighbors_at_level(n, level, chosen);
  return Status::OK();
}

Result<std::vector<uint32_t>> HNSWIndex::select_neighbors_heuristic(
    uint32_t /*node_id*/, std::span<const uint32_t> candidates, size_t m, size_t /*level*/,
    std::span<const float> query_vector) const {
  std::vector<NodeDistance> pairs;
  pairs.reserve(candidates.size());
  const size_t dims = storage_.dimensions();
  std::vector<float> scratch(dims);
  std::optional<QueryPrep> prep = storage_.prepare_query(query_vector);
  const float query_norm = std::sqrt(dot_product(query_vector, query_vector));
  for (uint32_t c : candidates) {
    if (prep) {
      // Distances come from the codes where the storage can supply them; otherwise the candidate
      // falls through to its full or decoded vector.
      if (auto d = storage_.distance_sq8(*prep, c)) {
        pairs.emplace_back(c, *d);
        continue;
      }
    }
    if (c >= storage_.len()) return HNSWError::vector_not_found(c).status();
    // One scratch buffer serves all candidates, since nothing but the distance is kept from each.
    const float* v = storage_.dequantized_view(c, scratch.data());
    if (v == nullptr) return HNSWError::vector_not_found(c).status();
    pairs.emplace_back(c, distance_for_comparison_precomputed(distance_fn_, query_vector.data(), v,
                                                              dims, query_norm));
  }
  sort_by_distance(pairs);
  return select_neighbors_heuristic_with_distances(pairs, m);
}

Result<std::vector<uint32_t>> HNSWIndex::select_neighbors_heuristic_with_distances(
    std::span<const NodeDistance> candidates, size_t m) const {
  // The space collects accepted candidates as selection proceeds, so each call needs a new one.
  // Candidates must already be sorted; their order is not checked here.
  StorageSelectionSpace space(storage_, distance_fn_, m);
  return select_neighbors(candidates, m, space);
}

}  // namespace tarndb
