// Engine (re)building: the lazy rebuild before the first search of a store restored without a
// graph, the full rebuild from the live records, and installing a newly built engine.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <oneapi/tbb/task_arena.h>

#include "storage/paths.h"
#include "store/vector_store.h"

namespace tarndb {

void VectorStore::publish_view_locked() {
  published_view_.store(engine_ ? engine_->read_view() : nullptr);
}

bool VectorStore::needs_index_rebuild() const {
  // The published view, not engine_mu_: every search asks this first, and a batch insert holds
  // engine_mu_ for its whole build. The view is empty exactly while no engine exists.
  return published_view_.load() == nullptr && len() > kLazyRebuildThreshold;
}

Status VectorStore::ensure_index_ready() {
  if (!needs_index_rebuild()) return Status::OK();
  std::unique_lock write(write_lock_);
  // Another caller may have built it while this one waited.
  if (!needs_index_rebuild()) return Status::OK();
  return rebuild_index_locked();
}

Status VectorStore::rebuild_index_locked() {
  const std::vector<uint32_t> live = records_.live_slots();
  if (live.empty()) return Status::OK();
  return records_.with_vectors_by_slots(
      live, [&](std::span<const std::pair<uint32_t, std::span<const float>>> found) {
        std::vector<std::span<const float>> vectors;
        std::vector<uint32_t> slots;
        vectors.reserve(found.size());
        slots.reserve(found.size());
        for (const auto& [slot, v] : found) {
          vectors.push_back(v);
          slots.push_back(slot);
        }
        return build_and_publish_engine_from_refs(records_.dimensions(), vectors, slots);
      });
}

Status VectorStore::build_and_publish_engine_from_refs(
    size_t dimensions, std::span<const std::span<const float>> vectors,
    std::span<const uint32_t> slots) {
  TARN_ASSIGN_OR_RETURN(std::unique_ptr<SegmentManager> manager,
                        build_engine_from_refs(dimensions, vectors, slots));
  std::unique_ptr<SegmentManager> previous;
  {
    std::unique_lock lock(engine_mu_);
    previous = take_engine_locked();
    install_engine_locked(std::move(manager), previous.get());
  }
  // Dropped outside the engine lock: releasing its segments can take a while.
  previous.reset();
  return Status::OK();
}

Result<std::unique_ptr<SegmentManager>> VectorStore::build_engine_from_refs(
    size_t dimensions, std::span<const std::span<const float>> vectors,
    std::span<const uint32_t> slots) {
  SegmentConfig config = segment_config();
  config.dimensions = dimensions;
  // Isolated: the caller holds locks (at least the record table's read side) that a task
  // stolen from elsewhere on the pool might want.
  Result<std::unique_ptr<SegmentManager>> built = tbb::this_task_arena::isolate([&] {
    return SegmentManager::build_parallel_with_slots_from_refs(config, vectors, slots);
  });
  if (!built.ok()) return built.status();
  std::unique_ptr<SegmentManager> manager = std::move(built).value();
  attach_segments_dir(*manager);
  return manager;
}

void VectorStore::attach_segments_dir(SegmentManager& manager) const {
  if (!storage_path_) return;
  const std::string dir = segments_dir_for(storage_path_->string());
  manager.set_pending_merge_dir(dir);
  manager.continue_numbering_in(dir);
}

std::unique_ptr<SegmentManager> VectorStore::take_engine_locked() {
  if (engine_ != nullptr) {
    // A merge still running would leave its segment file and marker behind, describing
    // segments of an engine that no longer exists.
    engine_->drain_pending_merge();
  }
  std::unique_ptr<SegmentManager> previous = std::move(engine_);
  publish_view_locked();
  return previous;
}

void VectorStore::install_engine_locked(std::unique_ptr<SegmentManager> manager,
                                        const SegmentManager* previous) {
  if (manager != nullptr && previous != nullptr) {
    // A fresh manager numbers its segments from 0. Segment files are immutable and saving
    // skips every segment whose file already exists, so a reused number would leave the old
    // engine's file (with the old slot numbering) in place of the new segment.
    manager->set_next_segment_id(std::max(manager->next_segment_id(), previous->next_segment_id()));
    manager->set_generation(std::max(manager->generation(), previous->generation()));
  }
  engine_ = std::move(manager);
  publish_view_locked();
}

}  // namespace tarndb
