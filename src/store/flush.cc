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
    Result<ByteBuffer> metadata_index_bytes = [&] {
      std::shared_lock index(metadata_index_mu_);
      return metadata_index_.to_bytes();
    }();
    if (!metadata_index_bytes.ok()) {
      records_.restore_dirty_slots(dirty);
      return metadata_index_bytes.status();
    }
    // These indexes have no serialised form in this build; flushing without them would drop
    // their contents from the container, so the flush refuses instead.
    const bool unsaved_side_index = [&] {
      std::shared_lock a(sparse_index_mu_);
      std::shared_lock b(multivec_storage_mu_);
      std::shared_lock c(edge_store_mu_);
      return sparse_index_ != nullptr || multivec_storage_ != nullptr || edge_store_ != nullptr;
    }();
    if (unsaved_side_index) {
      records_.restore_dirty_slots(dirty);
      return Status::Error("Side index cannot be persisted by this build");
    }

    CheckpointOptions options;
    options.metadata_index_bytes = ByteSpan(*metadata_index_bytes);
    const Status st = backend.has_vec_file() && !renumbered
                          ? backend.checkpoint_incremental(records_, dirty, options)
                          : backend.checkpoint_full(records_, options);
    if (!st.ok()) {
      records_.restore_dirty_slots(dirty);
      return st;
    }
    renumbered_since_rewrite_.store(false, std::memory_order_relaxed);
  }

  std::unique_lock text(text_index_mu_);
  // A text index, once attached, is committed here so that its documents become searchable.
  if (text_index_ != nullptr) return Status::Error("Text index cannot be committed by this build");
  return Status::OK();
}

Status VectorStore::checkpoint_wal_locked() {
  if (!storage_) return Status::OK();
  const bool has_vec = [&] {
    std::shared_lock lock(storage_->mu);
    return storage_->backend->has_vec_file();
  }();

  bool side_indexes_present = false;
  {
    std::shared_lock a(sparse_index_mu_);
    std::shared_lock b(multivec_storage_mu_);
    side_indexes_present = sparse_index_ != nullptr || multivec_storage_ != nullptr;
  }
  if (side_indexes_present) return flush_internal(!has_vec);
  bool edges_present = false;
  {
    std::shared_lock lock(edge_store_mu_);
    edges_present = edge_store_ != nullptr;
  }
  // Without a vector file, or after a compaction renumbered the slots, only a full rewrite can
  // empty the log; the segments are saved at the next explicit flush.
  if (!has_vec || renumbered_since_rewrite_.load(std::memory_order_relaxed)) {
    return flush_internal(true);
  }
  if (edges_present) return flush_internal(false);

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
  return Status::OK();
}

}  // namespace tarndb
