// The store's write path: set, set_batch, update, delete_batch, delete_by_filter, and the
// engine creation, logging and memory-pressure steps they share.
//
// Every operation keeps the record table, the engine (with its published view), the side
// indexes and the log in step. Vectors are validated before anything changes; after that the
// only failures left are internal (engine storage, backend I/O), and an operation that fails
// there keeps what it already changed.
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include <oneapi/tbb/task_arena.h>

#include "common/check.h"
#include "common/json_util.h"
#include "common/progress.h"
#include "hnsw/params.h"
#include "hnsw/parallel_builder.h"
#include "index/edges/edge_side_index.h"
#include "index/sparse/sparse_side_index.h"
#include "index/text/text_side_index.h"
#include "storage/paths.h"
#include "store/vector_store.h"

namespace tarndb {

using nlohmann::json;

namespace {

Status store_expects(size_t dimensions, size_t len) {
  return Status::Error("Vector dimension mismatch: store expects " + std::to_string(dimensions) +
                       ", got " + std::to_string(len));
}

bool all_finite(std::span<const float> v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

}  // namespace

// ---- Shared steps

Status VectorStore::validate_write_vector(std::span<const float> vector) const {
  const uint32_t dims = records_.dimensions();
  if (vector.empty()) return store_expects(dims == 0 ? 1 : dims, 0);
  if (vector.size() > std::numeric_limits<uint32_t>::max() ||
      (dims != 0 && vector.size() != dims)) {
    return store_expects(dims, vector.size());
  }
  if (!all_finite(vector)) return HNSWError::invalid_vector().status();
  return Status::OK();
}

Status VectorStore::ensure_segments_initialized(size_t len) {
  const uint32_t dims = records_.fix_dimensions(static_cast<uint32_t>(len));
  if (dims != len) return store_expects(dims, len);
  if (has_engine()) return Status::OK();
  std::lock_guard init(engine_init_mu_);
  if (has_engine()) return Status::OK();
  return create_engine_locked();
}

Status VectorStore::create_engine_locked() {
  // Records written before the engine existed (a store opened without a usable graph) go into
  // the new engine; otherwise a graph holding only later writes would answer searches and
  // never return them.
  if (!records_.is_empty()) {
    TARN_RETURN_IF_ERROR(rebuild_index_locked());
    if (has_engine()) return Status::OK();
  }
  TARN_ASSIGN_OR_RETURN(std::unique_ptr<SegmentManager> manager,
                        SegmentManager::create(segment_config()));
  attach_segments_dir(*manager);
  std::unique_lock lock(engine_mu_);
  engine_ = std::move(manager);
  publish_view_locked();
  return Status::OK();
}

Result<uint64_t> VectorStore::append_write(std::string_view id, std::span<const float> vector,
                                           const json& metadata, const SparseVector* sparse,
                                           const TokenMatrix* tokens, bool& checkpoint_due) {
  if (!storage_) return uint64_t{0};
  uint64_t seq = 0;
  {
    std::unique_lock lock(storage_->mu);
    StorageBackend& backend = *storage_->backend;
    TARN_RETURN_IF_ERROR(backend.log_insert(id, vector, metadata));
    // Appended under the same lock, so that no other entry comes between the record and its
    // sparse vector.
    if (sparse != nullptr) {
      TARN_RETURN_IF_ERROR(backend.log_set_sparse(id, sparse->indices(), sparse->values()));
    }
    if (tokens != nullptr) {
      TARN_RETURN_IF_ERROR(
          backend.log_set_tokens(id, static_cast<uint32_t>(tokens->dim), tokens->values));
    }
    seq = storage_->note_appended();
    checkpoint_due = backend.wal_len() >= log_checkpoint_threshold();
  }
  storage_->begin_sync(seq);
  return seq;
}

Status VectorStore::log_write(std::string_view id, std::span<const float> vector,
                              const json& metadata, const SparseVector* sparse,
                              bool& checkpoint_due) {
  TARN_ASSIGN_OR_RETURN(const uint64_t seq,
                        append_write(id, vector, metadata, sparse, nullptr, checkpoint_due));
  return storage_ ? storage_->sync_through(seq) : Status::OK();
}

Status VectorStore::log_undo_write(std::string_view id, std::optional<uint32_t> old_slot) {
  if (!storage_) return Status::OK();
  std::optional<Record> old;
  if (old_slot && records_.is_live(*old_slot)) old = records_.get_by_slot(*old_slot);
  uint64_t seq = 0;
  {
    std::unique_lock lock(storage_->mu);
    StorageBackend& backend = *storage_->backend;
    TARN_RETURN_IF_ERROR(
        old ? backend.log_insert(id, old->vector, old->metadata ? *old->metadata : json::object())
            : backend.log_delete(id));
    seq = storage_->note_appended();
  }
  return storage_->sync_through(seq);
}

Status VectorStore::check_memory_pressure() {
  if (!max_memory_bytes_) return Status::OK();
  std::unique_lock lock(engine_mu_);
  if (!engine_) return Status::OK();
  Status st;
  if (engine_->total_memory() > *max_memory_bytes_ && engine_->mutable_len() > 0) {
    st = engine_->freeze_mutable();
  }
  publish_view_locked();
  return st;
}

// ---- set

Result<uint32_t> VectorStore::set(std::string id, std::vector<float> vector, json metadata) {
  std::shared_lock write(write_lock_);
  return set_locked(std::move(id), std::move(vector), std::move(metadata), nullptr, nullptr);
}

Result<uint32_t> VectorStore::set_locked(std::string id, std::vector<float> vector,
                                         json metadata, const SparseVector* sparse,
                                         const std::string* text, const TokenMatrix* tokens) {
  // A multi-vector store's records are written with their tokens (store_multi_internal).
  if (tokens == nullptr) TARN_RETURN_IF_ERROR(check_single_vector_write());
  // Everything that could refuse the write is checked before it is logged, and the record
  // appears only once its log entry is durable: a write that fails changes nothing visible,
  // and one that returns is in the log.
  TARN_RETURN_IF_ERROR(validate_write_vector(vector));
  TARN_RETURN_IF_ERROR(ensure_segments_initialized(vector.size()));
  TARN_RETURN_IF_ERROR(records_.admit(vector.size()));

  bool checkpoint_due = false;
  uint32_t slot = 0;
  {
    std::lock_guard same_id(id_locks_.of(id));
    std::shared_lock window(log_window_mu_);
    TARN_ASSIGN_OR_RETURN(const uint64_t seq,
                          append_write(id, vector, metadata, sparse, tokens, checkpoint_due));
    const std::optional<uint32_t> old_slot = records_.get_slot(id);
    Result<uint32_t> reserved = records_.reserve_slot();
    // While the entry is being synced, the vector joins the graph under the reserved slot,
    // whose node every search skips until the record fills the slot.
    Status inserted = reserved.status();
    if (reserved.ok()) {
      std::unique_lock engine(engine_mu_);
      inserted = engine_->insert_into_published_mutable(vector, *reserved).status();
      // Republish even on failure: a full mutable segment may have been frozen first.
      publish_view_locked();
    }
    if (storage_) TARN_RETURN_IF_ERROR(storage_->sync_through(seq));
    if (!inserted.ok()) {
      // The write is logged but cannot be applied: a second entry restores what the id held,
      // so that the log ends where the table is. The reserved slot stays empty.
      TARN_RETURN_IF_ERROR(log_undo_write(id, old_slot));
      return inserted;
    }
    slot = *reserved;

    const std::string text_id = text != nullptr ? id : std::string();
    records_.fill(slot, std::move(id), std::move(vector), std::move(metadata));
    SideIndexes::Writer side = side_indexes_.writer();
    side.follow_write(SlotWrite{slot, old_slot}, records_);
    if (sparse != nullptr) {
      SparseSideIndex* index = side.find<SparseSideIndex>();
      TARN_CHECK(index != nullptr, "every store has a sparse side index");
      index->enable().insert(slot, *sparse);
    }
    if (text != nullptr) {
      // The record is written, so a rejected write never changes a text.
      TextSideIndex* index = side.find<TextSideIndex>();
      TARN_CHECK(index != nullptr && index->index() != nullptr, "text writes need a text index");
      index->index()->index_document(text_id, *text);
    }
    // In place before the log checkpoint waiting for this write can see the record.
    if (tokens != nullptr) put_tokens_locked(side, slot, *tokens);
  }

  if (checkpoint_due) TARN_RETURN_IF_ERROR(checkpoint_wal_locked());
  TARN_RETURN_IF_ERROR(check_memory_pressure());
  return slot;
}

// ---- set_batch

Result<std::optional<HNSWIndex>> VectorStore::build_batch_index(
    const std::vector<BatchItem>& items, std::span<const size_t> indices,
    size_t dimensions) const {
  SegmentConfig config = segment_config();
  {
    // An existing engine keeps the configuration it was made with.
    std::shared_lock lock(engine_mu_);
    if (engine_) config = engine_->config();
  }
  config.dimensions = dimensions;
  std::vector<std::span<const float>> vectors;
  vectors.reserve(indices.size());
  for (size_t i : indices) vectors.push_back(items[i].vector);
  // Isolated: the caller holds write_lock_, which a task stolen from elsewhere might want.
  Result<HNSWIndex> built = tbb::this_task_arena::isolate([&] {
    return HNSWIndex::build_parallel_from_refs(config.dimensions, config.params,
                                               config.distance_fn, config.quantization, vectors);
  });
  if (!built.ok()) return built.status();
  return std::optional<HNSWIndex>(std::move(built).value());
}

Result<size_t> VectorStore::set_items(std::vector<BatchItem> items) {
  TARN_RETURN_IF_ERROR(check_single_vector_write());
  const bool any_text =
      std::any_of(items.begin(), items.end(), [](const BatchItem& i) { return i.text.has_value(); });
  if (!any_text) {
    TARN_ASSIGN_OR_RETURN(std::vector<uint32_t> slots, set_batch(std::move(items)));
    return slots.size();
  }
  // Text makes the store searchable by text: the first text write creates the index.
  TARN_RETURN_IF_ERROR(enable_text_search_with_config(std::nullopt));
  for (BatchItem& item : items) {
    if (item.text) {
      TARN_RETURN_IF_ERROR(set_with_text(std::move(item.id), std::move(item.vector),
                                         std::move(*item.text), std::move(item.metadata))
                               .status());
    } else {
      TARN_RETURN_IF_ERROR(
          set(std::move(item.id), std::move(item.vector), std::move(item.metadata)).status());
    }
  }
  return items.size();
}

Result<std::vector<uint32_t>> VectorStore::set_batch(std::vector<BatchItem> items) {
  if (items.empty()) return std::vector<uint32_t>{};
  // A multi-vector store takes only items that carry their tokens (store_items), and logs them.
  const bool with_tokens = is_multi_vector();
  for (const BatchItem& item : items) {
    if (!item.tokens) TARN_RETURN_IF_ERROR(check_single_vector_write());
  }
  std::shared_lock write(write_lock_);
  // Counted before anything is written: a batch that fails half-way keeps what it wrote.
  if (!with_tokens) unlogged_writes_.fetch_add(1, std::memory_order_relaxed);

  // Replacements (ids mapped to a slot) and new records, each in input order.
  std::vector<size_t> replaced;
  std::vector<size_t> fresh;
  for (size_t i = 0; i < items.size(); ++i) {
    (records_.get_slot(items[i].id) ? replaced : fresh).push_back(i);
  }

  // Every vector is checked before the first record is written, in the order the records are
  // applied, so a bad vector anywhere leaves the store untouched.
  const bool engine_present = has_engine();
  const uint32_t dims = records_.dimensions();
  const size_t expected =
      dims != 0 ? dims : items[fresh.empty() ? replaced.front() : fresh.front()].vector.size();
  if (expected == 0) return store_expects(1, 0);
  if (expected > std::numeric_limits<uint32_t>::max()) return store_expects(dims, expected);
  for (size_t i : replaced) {
    const size_t n = items[i].vector.size();
    if (n != expected) {
      return Status::Error("Vector dimension mismatch: expected " + std::to_string(expected) +
                           ", got " + std::to_string(n));
    }
    if (!all_finite(items[i].vector)) return HNSWError::invalid_vector().status();
  }
  for (size_t i : fresh) {
    const size_t n = items[i].vector.size();
    if (n != expected) {
      return engine_present ? Status::Error("Vector dimension mismatch")
                            : store_expects(expected, n);
    }
    if (!all_finite(items[i].vector)) return HNSWError::invalid_vector().status();
  }

  // Writes items[indices] to the table and the side indexes, appending the new slots. Stops
  // at the first table error; what was written stays written. The previous slot is looked up
  // just before each write, so an id repeated within the batch moves from its earlier slot.
  auto write_records = [&](std::span<const size_t> indices, std::vector<uint32_t>& slots) {
    SideIndexes::Writer side = side_indexes_.writer();
    for (size_t i : indices) {
      BatchItem& item = items[i];
      const std::optional<uint32_t> previous = records_.get_slot(item.id);
      Result<uint32_t> slot =
          records_.set(std::move(item.id), std::move(item.vector), std::move(item.metadata));
      if (!slot.ok()) return slot.status();
      side.follow_write(SlotWrite{*slot, previous}, records_);
      if (item.tokens) put_tokens_locked(side, *slot, *item.tokens);
      slots.push_back(*slot);
    }
    return Status::OK();
  };

  // The graphs of the batch are built before the first record is written: that is nearly all
  // of the batch's time, and a stop requested through the caller's Progress (or a failed build)
  // then leaves the store exactly as it was. Once records are written the batch runs to its end.
  // Replacements join the mutable segment one by one unless they are many.
  Result<std::optional<HNSWIndex>> replaced_index =
      replaced.size() > kParallelWarmup ? build_batch_index(items, replaced, expected)
                                        : std::optional<HNSWIndex>();
  if (!replaced_index.ok()) return replaced_index.status();
  Result<std::optional<HNSWIndex>> fresh_index =
      fresh.empty() ? std::optional<HNSWIndex>() : build_batch_index(items, fresh, expected);
  if (!fresh_index.ok()) return fresh_index.status();
  if (progress_stopped(Progress::current())) return Status::Cancelled();
  // From here on the batch is applied whole: nothing below may stop on the caller's request.
  if (Progress* watched = Progress::current()) watched->mark_applying();
  ProgressScope applying(nullptr);

  std::vector<uint32_t> result;
  result.reserve(items.size());

  if (!replaced.empty()) {
    // A store restored without its graph gets one first (built from its live records).
    TARN_RETURN_IF_ERROR(ensure_segments_initialized(expected));
    std::vector<uint32_t> slots;
    const Status written = write_records(replaced, slots);
    Status inserted;
    if (*replaced_index && written.ok()) {
      std::unique_lock engine(engine_mu_);
      inserted = engine_->add_frozen_from_index(std::move(**replaced_index), slots);
      publish_view_locked();
    } else {
      inserted = records_.with_vectors_by_slots(
          slots, [&](std::span<const std::pair<uint32_t, std::span<const float>>> found) {
            std::unique_lock engine(engine_mu_);
            Status st;
            for (const auto& [slot, v] : found) {
              Result<uint32_t> node = engine_->insert_into_published_mutable(v, slot);
              if (!node.ok()) {
                st = node.status();
                break;
              }
            }
            publish_view_locked();
            return st;
          });
    }
    result.insert(result.end(), slots.begin(), slots.end());
    TARN_RETURN_IF_ERROR(written);
    TARN_RETURN_IF_ERROR(inserted);
  }

  if (!fresh.empty()) {
    std::vector<uint32_t> slots;
    std::unique_lock init(engine_init_mu_, std::defer_lock);
    if (!has_engine()) {
      init.lock();
      if (has_engine()) init.unlock();
    }
    if (init.owns_lock()) {
      // No engine yet. Holding engine_init_mu_ keeps other writers out until it exists.
      const uint32_t fixed = records_.fix_dimensions(static_cast<uint32_t>(expected));
      if (fixed != expected) return store_expects(fixed, expected);
      const bool table_empty = records_.is_empty();
      TARN_RETURN_IF_ERROR(write_records(fresh, slots));
      if (table_empty) {
        // The batch's graph is the whole engine.
        SegmentConfig config = segment_config();
        config.dimensions = expected;
        std::unique_ptr<SegmentManager> manager =
            SegmentManager::from_index(config, std::move(**fresh_index), slots);
        attach_segments_dir(*manager);
        std::unique_ptr<SegmentManager> previous;
        {
          std::unique_lock lock(engine_mu_);
          previous = take_engine_locked();
          install_engine_locked(std::move(manager), previous.get());
        }
      } else {
        // Records restored without a graph: one engine is built over all of them.
        TARN_RETURN_IF_ERROR(rebuild_index_locked());
      }
      init.unlock();
      if (is_quantized() && storage_) {
        std::unique_lock lock(storage_->mu);
        TARN_RETURN_IF_ERROR(storage_->backend->put_config("quantization", 1));
      }
    } else {
      TARN_RETURN_IF_ERROR(write_records(fresh, slots));
      std::unique_lock engine(engine_mu_);
      const Status st = engine_->add_frozen_from_index(std::move(**fresh_index), slots);
      publish_view_locked();
      TARN_RETURN_IF_ERROR(st);
    }
    result.insert(result.end(), slots.begin(), slots.end());
  }

  if (with_tokens) TARN_RETURN_IF_ERROR(log_multi_vector_slots(result));
  if (storage_) {
    bool due;
    {
      std::shared_lock lock(storage_->mu);
      due = storage_->backend->wal_len() >= log_checkpoint_threshold();
    }
    if (due) TARN_RETURN_IF_ERROR(checkpoint_wal_locked());
  }
  return result;
}

// ---- update

Status VectorStore::update_with_text(std::string_view id,
                                     std::optional<std::vector<float>> vector,
                                     std::optional<json> metadata, const std::string& text) {
  std::optional<std::pair<std::vector<float>, json>> current = get(id);
  if (!current) return Status::Failure("Vector with ID '" + std::string(id) + "' not found");
  if (metadata && metadata->is_object() && metadata->contains("text")) {
    return Status::InvalidArgument(
        "Cannot provide both 'text' parameter and 'metadata.text' - use one or the other");
  }
  json new_metadata = metadata ? std::move(*metadata) : std::move(current->second);
  std::vector<float> new_vector = vector ? std::move(*vector) : std::move(current->first);
  if (has_text_search()) {
    return set_with_text(std::string(id), std::move(new_vector), text, std::move(new_metadata))
        .status();
  }
  // Without a text index the text lives in the metadata only.
  if (new_metadata.is_object()) new_metadata["text"] = text;
  return set(std::string(id), std::move(new_vector), std::move(new_metadata)).status();
}

Status VectorStore::update(std::string_view id, std::optional<std::vector<float>> vector,
                           std::optional<json> metadata) {
  std::shared_lock write(write_lock_);
  // Under the id's lock, which a write of the same id holds across its whole replacement: the
  // record is looked up once and stays where it is until the lock is released.
  std::unique_lock same_id(id_locks_.of(id));
  const std::optional<uint32_t> slot = records_.get_slot(id);
  if (!slot) return Status::Error("Vector with ID '" + std::string(id) + "' not found");
  if (!records_.is_live(*slot)) {
    return Status::Error("Vector with ID '" + std::string(id) + "' has been deleted");
  }

  if (vector) {
    json keep;
    if (metadata) {
      keep = std::move(*metadata);
    } else {
      keep = records_.with_record_by_slot(*slot, [](const Record* r) {
        return r != nullptr && r->metadata ? json_deep_copy(*r->metadata) : json::object();
      });
    }
    // `set` takes write_lock_ and the id's lock itself.
    same_id.unlock();
    write.unlock();
    return set(std::string(id), std::move(*vector), std::move(keep)).status();
  }
  if (!metadata) return Status::OK();

  bool checkpoint_due = false;
  {
    std::shared_lock window(log_window_mu_);
    if (storage_) {
      // Copied, so that no table lock is held while the entry waits for its sync.
      const std::optional<std::vector<float>> v = records_.get_vector(*slot);
      if (!v) return Status::Error("Record vector missing");
      TARN_RETURN_IF_ERROR(log_write(id, *v, *metadata, nullptr, checkpoint_due));
    }
    // The table first: the side indexes read the new metadata from it.
    TARN_RETURN_IF_ERROR(records_.update_metadata(*slot, std::move(*metadata)));
    side_indexes_.writer().follow_write(SlotWrite{*slot, *slot}, records_);
  }
  same_id.unlock();
  if (checkpoint_due) TARN_RETURN_IF_ERROR(checkpoint_wal_locked());
  return Status::OK();
}

// ---- deletes

Result<size_t> VectorStore::delete_batch(std::span<const std::string> ids) {
  std::shared_lock write(write_lock_);
  return delete_batch_locked(ids);
}

Result<size_t> VectorStore::delete_batch_locked(std::span<const std::string> ids) {
  // A deleted record takes its edges with it. The removals are logged before the record's own
  // delete, and under edge_write_mu_, so that the log orders them as the edge store applied them.
  std::unique_lock<std::mutex> edge_lock(edge_write_mu_, std::defer_lock);
  if (has_edges_.load(std::memory_order_acquire)) edge_lock.lock();
  std::vector<EdgeKey> removed_edges;

  // The engine is not told: deleted slots stay in the graph until compaction and are dropped
  // when hits become results.
  std::vector<std::string_view> deleted;
  for (const std::string& id : ids) {
    const auto [removed, slot] = records_.remove(id);
    if (!removed) continue;
    SideIndexes::Writer side = side_indexes_.writer();
    side.forget(slot, id);
    if (edge_lock.owns_lock()) {
      EdgeSideIndex* edges = side.find<EdgeSideIndex>();
      if (edges != nullptr && edges->edges() != nullptr) {
        std::vector<EdgeKey> gone = edges->enable().remove_all_for(id);
        edge_total_.store(edges->edges()->edge_count(), std::memory_order_relaxed);
        removed_edges.insert(removed_edges.end(), std::make_move_iterator(gone.begin()),
                             std::make_move_iterator(gone.end()));
      }
    }
    deleted.push_back(id);
  }
  if (storage_ && !deleted.empty()) {
    std::unique_lock lock(storage_->mu);
    StorageBackend& backend = *storage_->backend;
    for (const EdgeKey& e : removed_edges) {
      TARN_RETURN_IF_ERROR(backend.log_delete_edge(e.from_id, e.to_id, e.edge_type));
    }
    for (std::string_view id : deleted) TARN_RETURN_IF_ERROR(backend.log_delete(id));
    TARN_RETURN_IF_ERROR(backend.sync());
  }
  return deleted.size();
}

Result<size_t> VectorStore::delete_by_filter(const MetadataFilter& filter) {
  std::shared_lock write(write_lock_);
  std::vector<std::string> ids;
  records_.for_each_live([&](uint32_t, const Record& r) {
    if (r.metadata && filter.matches(*r.metadata)) ids.push_back(r.id);
  });
  return delete_batch_locked(ids);
}

}  // namespace tarndb
