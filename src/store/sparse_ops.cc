// The store's sparse-vector operations: writes that keep a record's sparse vector with it in
// the log, and the sparse and dense-plus-sparse searches.
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/check.h"
#include "common/json_util.h"
#include "index/sparse/sparse_side_index.h"
#include "store/vector_store.h"

namespace tarndb {
namespace {

using nlohmann::json;

// Fixed rank offset of the dense-plus-sparse fusion.
constexpr float kSparseFusionRankOffset = 60.0f;

SparseIndex& enable_in(SideIndexes::Writer& side) {
  SparseSideIndex* index = side.find<SparseSideIndex>();
  TARN_CHECK(index != nullptr, "every store has a sparse side index");
  return index->enable();
}

// Indexes `sparse` at the slot `id` holds now, as replay does with the logged vector: a
// concurrent write of the same id may have moved the record since this write found its slot.
void insert_at_current_slot(SideIndexes::Writer& side, const RecordStore& records,
                            std::string_view id, const SparseVector& sparse) {
  SparseIndex& index = enable_in(side);
  const std::optional<uint32_t> slot = records.get_slot(id);
  if (slot && records.is_live(*slot)) index.insert(*slot, sparse);
}

// 4·k candidates, saturating for absurd k.
size_t four_times(size_t k) {
  return k > std::numeric_limits<size_t>::max() / 4 ? std::numeric_limits<size_t>::max() : k * 4;
}

Status not_enabled() {
  return Status::Error("Sparse index not enabled. Call enable_sparse() first");
}

}  // namespace

void VectorStore::enable_sparse() {
  SideIndexes::Writer side = side_indexes_.writer();
  enable_in(side);
}

bool VectorStore::has_sparse() const {
  std::shared_lock lock(side_indexes_.mutex());
  const SparseSideIndex* index = side_indexes_.find<SparseSideIndex>();
  return index != nullptr && index->index() != nullptr;
}

size_t VectorStore::sparse_memory_bytes() const {
  std::shared_lock lock(side_indexes_.mutex());
  const SparseSideIndex* index = side_indexes_.find<SparseSideIndex>();
  return index != nullptr ? index->memory_bytes() : 0;
}

Status VectorStore::set_sparse(std::string id, SparseVector sparse, json metadata) {
  // Shared like every record write: a compaction, which renumbers slots, cannot run between
  // finding the record's slot and indexing the sparse vector there.
  std::shared_lock write(write_lock_);
  bool checkpoint_due = false;
  {
    // Logged first and applied once durable, under the id's lock (see the lock order).
    std::lock_guard same_id(id_locks_.of(id));
    std::shared_lock window(log_window_mu_);
    const std::optional<uint32_t> existing = records_.get_slot(id);
    if (existing && records_.is_live(*existing)) {
      const uint32_t slot = *existing;
      // Logged as a write of the whole record (its current dense vector, the new metadata)
      // and then the sparse vector, synced together, before anything changes here.
      if (storage_) {
        const std::optional<std::vector<float>> v = records_.get_vector(slot);
        if (!v) return Status::Error("Record vector missing");
        TARN_RETURN_IF_ERROR(log_write(id, *v, metadata, &sparse, checkpoint_due));
      }
      // The table first: the metadata index reads the new metadata from it.
      TARN_RETURN_IF_ERROR(records_.update_metadata(slot, std::move(metadata)));
      SideIndexes::Writer side = side_indexes_.writer();
      side.follow_write(SlotWrite{slot, slot}, records_);
      insert_at_current_slot(side, records_, id, sparse);
    } else {
      // No dense vector: zeros of the table's dimension, or an empty vector while the table
      // has none, which the table pads with zeros once a dense write fixes the dimension. Not
      // added to the graph.
      std::vector<float> zeros(records_.dimensions(), 0.0f);
      TARN_RETURN_IF_ERROR(records_.admit(zeros.size()));
      TARN_RETURN_IF_ERROR(log_write(id, zeros, metadata, &sparse, checkpoint_due));
      TARN_ASSIGN_OR_RETURN(const uint32_t slot,
                            records_.set(id, std::move(zeros), std::move(metadata)));
      SideIndexes::Writer side = side_indexes_.writer();
      side.follow_write(SlotWrite{slot, existing}, records_);
      insert_at_current_slot(side, records_, id, sparse);
    }
  }
  if (checkpoint_due) TARN_RETURN_IF_ERROR(checkpoint_wal_locked());
  return Status::OK();
}

Status VectorStore::set_hybrid_sparse(std::string id, std::vector<float> vector,
                                      SparseVector sparse, json metadata) {
  std::shared_lock write(write_lock_);
  return set_locked(std::move(id), std::move(vector), std::move(metadata), &sparse, nullptr)
      .status();
}

Result<std::vector<SearchResult>> VectorStore::sparse_search(const SparseVector& query, size_t k,
                                                             const MetadataFilter* filter) const {
  return within_one_numbering([&]() -> Result<std::vector<SearchResult>> {
    // The filter's bitmap is taken first, under its own hold of the side-index lock; a record
    // written or deleted between the two holds is caught by the liveness test of the results.
    std::optional<Roaring> bitmap;
    if (filter != nullptr) {
      std::shared_lock lock(side_indexes_.mutex());
      bitmap = filter_cache_.evaluate(*filter, side_indexes_.metadata());
    }
    if (bitmap) records_.remove_deleted_from(*bitmap);

    // A filter the index cannot answer is tested on the 4·k best candidates.
    const size_t fetch = filter != nullptr && !bitmap ? four_times(k) : k;
    std::vector<SparseHit> hits;
    {
      std::shared_lock lock(side_indexes_.mutex());
      const SparseSideIndex* side = side_indexes_.find<SparseSideIndex>();
      const SparseIndex* index = side != nullptr ? side->index() : nullptr;
      if (index == nullptr) return not_enabled();
      hits = bitmap ? index->search_with_bitmap(query, fetch, *bitmap)
                    : index->search(query, fetch);
    }

    std::vector<EngineHit> kept;
    kept.reserve(std::min(hits.size(), k));
    for (const SparseHit& h : hits) {
      if (kept.size() == k) break;
      if (filter != nullptr && !bitmap) {
        if (!records_.is_live(h.slot)) continue;
        const bool matches = records_.with_record_by_slot(h.slot, [&](const Record* r) {
          return filter->matches(r != nullptr && r->metadata ? *r->metadata : DEFAULT_METADATA());
        });
        if (!matches) continue;
      }
      kept.push_back(EngineHit{h.slot, -h.score});
    }
    return slots_to_search_results(records_, kept);
  });
}

Result<std::vector<SearchResult>> VectorStore::hybrid_sparse_search(
    std::span<const float> dense_query, const SparseVector& sparse_query, size_t k, float alpha,
    const MetadataFilter* filter) const {
  // A NaN alpha stays NaN: both comparisons below fail, and neither list is searched.
  alpha = std::isnan(alpha) ? alpha : std::clamp(alpha, 0.0f, 1.0f);
  const size_t n = four_times(k);
  std::vector<SearchResult> dense;
  if (alpha > 0.0f) {
    SearchOptions options;
    if (filter != nullptr) {
      options.filter = std::shared_ptr<const MetadataFilter>(filter, [](const MetadataFilter*) {});
    }
    TARN_ASSIGN_OR_RETURN(dense, search_with_options(dense_query, n, options));
  }
  std::vector<SearchResult> sparse;
  if (alpha < 1.0f) {
    TARN_ASSIGN_OR_RETURN(sparse, sparse_search(sparse_query, n, filter));
  }

  // Fused in first-appearance order (dense list first), so that the stable sort below breaks
  // ties by that order.
  std::unordered_map<std::string, size_t> position;
  std::vector<SearchResult> fused;
  auto add = [&](std::vector<SearchResult>& list, float weight) {
    for (size_t r = 0; r < list.size(); ++r) {
      const float gain = weight / (kSparseFusionRankOffset + static_cast<float>(r + 1));
      auto [it, inserted] = position.try_emplace(list[r].id, fused.size());
      if (inserted) {
        fused.push_back(SearchResult::New(list[r].id, 0.0f, std::move(list[r].metadata)));
      }
      fused[it->second].distance -= gain;
    }
  };
  add(dense, alpha);
  add(sparse, 1.0f - alpha);
  std::stable_sort(fused.begin(), fused.end(), [](const SearchResult& a, const SearchResult& b) {
    return a.distance < b.distance;
  });
  if (fused.size() > k) fused.resize(k);
  return fused;
}

}  // namespace tarndb
