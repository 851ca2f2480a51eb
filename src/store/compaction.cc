// Structural maintenance of a store: compaction of tombstoned slots, optimisation of the
// engine, and merging another store's records.
//
// Everything here runs with write_lock_ held exclusively, so the record table only changes
// through these functions while they run; searches keep reading the view published before.
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/check.h"
#include "common/progress.h"
#include "index/sparse/sparse_side_index.h"
#include "store/vector_store.h"

namespace tarndb {

Result<size_t> VectorStore::compact() {
  std::unique_lock write(write_lock_);
  return compact_locked();
}

Result<size_t> VectorStore::compact_locked() {
  const size_t removed = records_.deleted_count();
  if (removed == 0) return size_t{0};

  // The new numbering is known before the table changes: live records keep their relative
  // order and take slots 0, 1, ... (RecordStore::compact does exactly this). The engine and the
  // side indexes are built under it first, so that a failed build leaves the store as it was,
  // and the table, the side indexes and the engine are then switched over together.
  const std::vector<uint32_t> live = records_.live_slots();
  SlotRemap remap;
  remap.reserve(live.size());
  for (size_t i = 0; i < live.size(); ++i) remap.emplace(live[i], static_cast<uint32_t>(i));
  std::unique_ptr<SegmentManager> engine;
  if (!live.empty()) {
    using Found = std::span<const std::pair<uint32_t, std::span<const float>>>;
    auto build = [&](Found found) -> Result<std::unique_ptr<SegmentManager>> {
      TARN_CHECK(found.size() == live.size(), "live slot without a vector");
      std::vector<std::span<const float>> vectors;
      std::vector<uint32_t> slots;
      vectors.reserve(found.size());
      slots.reserve(found.size());
      for (size_t i = 0; i < found.size(); ++i) {
        vectors.push_back(found[i].second);
        slots.push_back(static_cast<uint32_t>(i));
      }
      return build_engine_from_refs(records_.dimensions(), vectors, slots);
    };
    TARN_ASSIGN_OR_RETURN(engine, records_.with_vectors_by_slots(live, build));
  }

  TARN_ASSIGN_OR_RETURN(SideIndexes::PreparedCompaction side_states,
                        side_indexes_.prepare_compaction(remap, records_));
  // The last point where a stop leaves the store untouched.
  if (progress_stopped(Progress::current())) return Status::Cancelled();

  // Searches find no view while the table is renumbered and fall back to exact scans, which
  // read the table under its own locks; the old view would name slots that now hold other
  // records.
  std::unique_ptr<SegmentManager> previous;
  {
    std::unique_lock lock(engine_mu_);
    previous = take_engine_locked();
  }
  {
    SideIndexes::Writer side = side_indexes_.writer();
    const SlotRemap applied = records_.compact();
    // The files on disk still use the old numbering: only a full checkpoint, which switches the
    // vector file and the container together, may write the new one.
    renumbered_since_rewrite_.store(true, std::memory_order_relaxed);
    TARN_CHECK(applied == remap, "compaction renumbered unexpectedly");
    side.commit_compaction(std::move(side_states));
  }
  {
    std::unique_lock lock(engine_mu_);
    install_engine_locked(std::move(engine), previous.get());
  }
  previous.reset();
  return removed;
}

Result<OptimizationStats> VectorStore::optimize() {
  std::unique_lock write(write_lock_);
  TARN_RETURN_IF_ERROR(compact_locked().status());

  std::unique_lock engine(engine_mu_);
  OptimizationStats stats;
  if (engine_ == nullptr) return stats;
  // Freezing lays the mutable segment's graph out for cache locality too, so those vectors
  // count as reordered even when there is no second segment to merge with.
  const size_t frozen_now = engine_->mutable_len();
  Result<std::optional<MergeStats>> merged = engine_->optimize();
  publish_view_locked();
  if (!merged.ok()) return merged.status();
  if (merged->has_value()) {
    stats.vectors_reordered = (*merged)->vectors_merged;
    stats.segments_merged = (*merged)->segments_merged;
  } else {
    stats.vectors_reordered = frozen_now;
  }
  return stats;
}

Result<size_t> VectorStore::merge_from_with_prefix(const VectorStore& other,
                                                   std::optional<std::string_view> prefix) {
  if (dimensions() != other.dimensions()) {
    return Status::Error("Dimension mismatch: self=" + std::to_string(dimensions()) +
                         ", other=" + std::to_string(other.dimensions()));
  }
  TARN_RETURN_IF_ERROR(check_merge_source(other));
  if (other.is_empty()) return size_t{0};

  // Held for the whole merge, not only for the final rebuild: a writer slipping in between the
  // check for an existing id and the copy could otherwise be overwritten by the copy.
  std::unique_lock write(write_lock_);
  unlogged_writes_.fetch_add(1, std::memory_order_relaxed);  // the copies are not logged
  // A snapshot of `other` (which may be this very store): its records are copied anyway.
  std::vector<std::pair<uint32_t, Record>> source = other.records_.iter_live();
  // Their sparse vectors, read before this store's side indexes are locked (`other` may be
  // this store): one per record of `source`, none where it has no sparse vector.
  std::vector<std::optional<SparseVector>> sparse(source.size());
  // Likewise their token embeddings, when both are multi-vector stores.
  const std::vector<std::optional<TokenMatrix>> tokens =
      is_multi_vector() ? other.tokens_of_slots(source)
                        : std::vector<std::optional<TokenMatrix>>(source.size());
  bool other_has_sparse = false;
  {
    std::shared_lock lock(other.side_indexes_.mutex());
    const SparseSideIndex* index = other.side_indexes_.find<SparseSideIndex>();
    if (index != nullptr && index->index() != nullptr) {
      other_has_sparse = true;
      for (size_t i = 0; i < source.size(); ++i) sparse[i] = index->index()->get(source[i].first);
    }
  }

  size_t merged = 0;
  Status failed;
  // The ids copied, so that a stop can take them out again.
  std::vector<std::string> copied;
  {
    SideIndexes::Writer side = side_indexes_.writer();
    SparseSideIndex* own_sparse = side.find<SparseSideIndex>();
    TARN_CHECK(own_sparse != nullptr, "every store has a sparse side index");
    if (other_has_sparse) own_sparse->enable();
    for (size_t i = 0; i < source.size(); ++i) {
      auto& entry = source[i];
      Record& record = entry.second;
      std::string id = prefix ? std::string(*prefix) + record.id : std::move(record.id);
      // The record already here wins.
      if (records_.get_slot(id)) continue;
      Result<uint32_t> slot = records_.set(std::move(id), std::move(record.vector),
                                           std::move(record.metadata));
      if (!slot.ok()) {
        failed = slot.status();
        break;
      }
      side.follow_write(SlotWrite{*slot, std::nullopt}, records_);
      if (sparse[i]) own_sparse->enable().insert(*slot, *sparse[i]);
      if (tokens[i]) put_tokens_locked(side, *slot, *tokens[i]);
      if (Progress::current() != nullptr) copied.push_back(*records_.get_id(*slot));
      ++merged;
    }
  }

  // The records copied before a failure stay, so the engine is rebuilt in that case too:
  // otherwise they would sit in the table unreachable by graph searches.
  if (merged > 0) {
    const Status rebuilt = rebuild_index_locked();
    if (rebuilt.is_cancelled()) {
      // Stopped by the caller before the new engine was installed: the copies are taken out
      // again (every copied id was new here), and the old engine never saw their slots.
      SideIndexes::Writer side = side_indexes_.writer();
      for (const std::string& id : copied) {
        const auto [removed, slot] = records_.remove(id);
        if (removed) side.forget(slot, id);
      }
      return rebuilt;
    }
    if (failed.ok()) TARN_RETURN_IF_ERROR(rebuilt);
  }
  if (!failed.ok()) return failed;
  return merged;
}

}  // namespace tarndb
