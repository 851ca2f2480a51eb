// Persistence driven by the store: the full flush, the log checkpoint run by writers, and
// attaching a backend to an in-memory store.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "storage/container.h"
#include "storage/paths.h"
#include "store/vector_store.h"

namespace tarndb {

Status VectorStore::flush() {
  std::unique_lock write(write_lock_);
  // No writer runs while write_lock_ is held exclusively, so everything counted here is in the
  // table that this flush saves.
  const uint64_t unlogged = unlogged_writes_.load(std::memory_order_relaxed);
  TARN_RETURN_IF_ERROR(flush_locked());
  unlogged_writes_.fetch_sub(unlogged, std::memory_order_relaxed);
  return Status::OK();
}

Status VectorStore::flush_unlogged() {
  if (unlogged_writes_.load(std::memory_order_relaxed) == 0) return Status::OK();
  return flush();
}

Status VectorStore::flush_locked() {
  // Bounds the tombstones a store carries to a quarter of its table: above that, the table is
  // compacted first, so the container and the segments are written without the dead slots.
  const size_t deleted = records_.deleted_count();
  if (deleted > 0) {
    const size_t slots = records_.slot_count();
    const double ratio = slots == 0 ? 0.0 : static_cast<double>(deleted) / static_cast<double>(slots);
    if (ratio > static_cast<double>(auto_compact_threshold())) {
      TARN_RETURN_IF_ERROR(compact_locked().status());
    }
  }
  return flush_internal(false);
}

Status VectorStore::flush_internal(bool skip_segments) {
  if (!skip_segments) {
    // The generation the container names; the save below must write a newer one, so that a
    // crash before the container is rewritten never pairs it with this save.
    uint64_t named_generation = 0;
    if (storage_) {
      std::shared_lock lock(storage_->mu);
      named_generation = storage_->backend->get_config(kConfigSegmentsGeneration).value_or(0);
    }
    std::unique_lock engine(engine_mu_);
    if (engine_ != nullptr) {
      if (engine_->mutable_len() > 0) TARN_RETURN_IF_ERROR(engine_->freeze_mutable());
      if (storage_path_) {
        const std::string dir = segments_dir_for(storage_path_->string());
        engine_->set_pending_merge_dir(dir);
        engine_->set_generation(std::max(engine_->generation(), named_generation));
        TARN_RETURN_IF_ERROR(posix_file_system()->create_dir_all(dir));
        TARN_RETURN_IF_ERROR(engine_->save(dir));
        publish_view_locked();
        const uint64_t generation = engine_->generation();
        // The engine lock is released before the backend's is taken (lock order).
        engine.unlock();
        if (storage_) {
          std::unique_lock lock(storage_->mu);
          TARN_RETURN_IF_ERROR(
              storage_->backend->put_config(kConfigSegmentsGeneration, generation));
        }
      } else {
        publish_view_locked();
      }
    }
  }

  if (storage_) {
    // The side indexes are encoded under the backend's lock, so that a writer's log entry
    // lands either in the emptied log or before an encoding that includes its index change;
    // their lock comes first (lock order). Edge changes log before they apply, so no edge
    // change may be between the two while the edges are encoded.
    // Indexes with files of their own sync them first, with the lock then held exclusively
    // until the log is emptied (SideIndexes::CheckpointHold).
    std::lock_guard edge_lock(edge_write_mu_);
    SideIndexes::CheckpointHold side;
    TARN_RETURN_IF_ERROR(side_indexes_.hold_for_checkpoint(side));
    std::unique_lock lock(storage_->mu);
    StorageBackend& backend = *storage_->backend;
    if (records_.dimensions() != 0) backend.set_dimensions(records_.dimensions());
    backend.set_hnsw_params(static_cast<uint16_t>(hnsw_m()),
                            static_cast<uint16_t>(hnsw_ef_construction()),
                            static_cast<uint16_t>(ef_search()));
    backend.set_metric(distance_metric_);
    const bool renumbered = renumbered_since_rewrite_.load(std::memory_order_relaxed);
    if (renumbered && skip_segments) {
      // The container takes the new slot numbering while the saved graph still has the old
      // one: it must no longer name that graph's generation. Saves start at generation 1, so
      // 0 matches none and the next open rebuilds (until a flush saves the graph again).
      TARN_RETURN_IF_ERROR(backend.put_config(kConfigSegmentsGeneration, 0));
    }

    const Roaring dirty = records_.take_dirty_slots();
    // Owned copies of the side-index bytes for the duration of the checkpoint.
    Result<SideIndexes::Encoded> side_bytes = side_indexes_.encode();
    if (!side_bytes.ok()) {
      records_.restore_dirty_slots(dirty);
      return side_bytes.status();
    }

    CheckpointOptions options;
    side_bytes->fill(options);
    // Settings that name side-index files (put_config fails only for the dimension key).
    for (const auto& [key, value] : side_bytes->config()) (void)backend.put_config(key, value);
    const Status st = backend.has_vec_file() && !renumbered
                          ? backend.checkpoint_incremental(records_, dirty, options)
                          : backend.checkpoint_full(records_, options);
    if (!st.ok()) {
      records_.restore_dirty_slots(dirty);
      return st;
    }
    renumbered_since_rewrite_.store(false, std::memory_order_relaxed);
  } else {
    // In memory a flush still publishes what an index keeps apart (pending text documents).
    SideIndexes::CheckpointHold side;
    TARN_RETURN_IF_ERROR(side_indexes_.hold_for_checkpoint(side));
  }
  return Status::OK();
}

Status VectorStore::checkpoint_wal_locked() {
  if (!storage_) return Status::OK();
  // Waits for the writes whose entries are logged but not yet applied: the checkpoint must
  // carry them, since it empties the log.
  std::unique_lock window(log_window_mu_);
  const bool has_vec = [&] {
    std::shared_lock lock(storage_->mu);
    return storage_->backend->has_vec_file();
  }();

  // A side index holding what neither the records snapshot nor the log would carry past the
  // truncation needs the container rewritten.
  if (side_indexes_.needs_container_checkpoint()) return flush_internal(!has_vec);
  // Without a vector file, or after a compaction renumbered the slots, only a full rewrite can
  // empty the log; the segments are saved at the next explicit flush.
  if (!has_vec || renumbered_since_rewrite_.load(std::memory_order_relaxed)) {
    return flush_internal(true);
  }

  SideIndexes::CheckpointHold side;
  TARN_RETURN_IF_ERROR(side_indexes_.hold_for_checkpoint(side));
  const Roaring dirty = records_.take_dirty_slots();
  if (dirty.isEmpty()) return Status::OK();
  std::unique_lock lock(storage_->mu);
  const Status st = storage_->backend->checkpoint_vectors_only(records_, dirty);
  if (!st.ok()) records_.restore_dirty_slots(dirty);
  return st;
}

Status VectorStore::persist(const std::filesystem::path& path) {
  std::unique_lock write(write_lock_);
  if (storage_) return Status::Error("Store already has persistence enabled");
  const std::string base = path.string();
  TARN_ASSIGN_OR_RETURN(std::unique_ptr<TarnFile> file,
                        TarnFile::open_or_create(base, records_.dimensions()));
  file->set_hnsw_params(static_cast<uint16_t>(hnsw_m()),
                        static_cast<uint16_t>(hnsw_ef_construction()),
                        static_cast<uint16_t>(ef_search()));
  file->set_metric(distance_metric_);

  auto shared = std::make_shared<SharedStorage>();
  shared->backend = std::move(file);
  storage_path_ = path;
  {
    std::unique_lock engine(engine_mu_);
    if (engine_ != nullptr) attach_segments_dir(*engine_);
  }
  storage_ = std::move(shared);
  // Lock-free readers see the backend only once it is fully set up.
  storage_for_readers_.store(storage_.get(), std::memory_order_release);
  return persist_multi_vector_settings();
}

}  // namespace tarndb
