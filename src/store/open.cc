// Opening a persistent store: recovery from the container, the records snapshot, the vector
// file and the log, and the creation of a new database. The steps live in store/recovery.cc;
// this file strings them together and assembles the store.
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "index/edges/edge_side_index.h"
#include "index/muvera/multi_vec_side_index.h"
#include "storage/container.h"
#include "storage/paths.h"
#include "store/recovery.h"
#include "store/vector_store.h"

namespace tarndb {
namespace {

size_t or_default(size_t value, size_t fallback) { return value == 0 ? fallback : value; }

}  // namespace

Result<std::unique_ptr<VectorStore>> VectorStore::open(const std::filesystem::path& path,
                                                      FileSystem* file_system) {
  const std::string base = path.string();
  FileSystem* fs = file_system != nullptr ? file_system : posix_file_system();
  TARN_ASSIGN_OR_RETURN(std::unique_ptr<TarnFile> file, TarnFile::open_or_create(base, 0, fs));

  TARN_ASSIGN_OR_RETURN(RecoveryContext ctx, load_recovery_context(*file));

  Settings settings;
  settings.dimensions = ctx.dimensions;
  settings.m = or_default(ctx.hnsw_params.m, kDefaultM);
  settings.ef_construction = or_default(ctx.hnsw_params.ef_construction, kDefaultEfConstruction);
  settings.ef_search = or_default(ctx.ef_search, kDefaultEfSearch);
  settings.metric = ctx.distance_metric;
  settings.quantization = ctx.quantization;
  settings.rescore = ctx.quantization;
  settings.oversample = kDefaultOversample;
  settings.storage_path = path;
  settings.file_system = fs;
  // The engine is configured with the graph parameters the store reports.
  ctx.hnsw_params.m = settings.m;
  ctx.hnsw_params.ef_construction = settings.ef_construction;

  InitialRecords initial = build_initial_records(ctx.snapshot, ctx.dimensions);
  // Assembled before the replay so that the record table is built once, in place; nobody else
  // can reach the store until it is returned.
  std::unique_ptr<VectorStore> store(new VectorStore(settings, std::move(initial)));
  RecordStore& records = store->records_;

  // A multi-vector store's encoder comes back from its settings, and its tokens are found
  // before the side indexes load.
  TARN_RETURN_IF_ERROR(store->restore_multi_vector(*file, ctx));
  // The side indexes take their bytes first, so that they can follow the slot moves and deletes
  // of the replay.
  TARN_RETURN_IF_ERROR(store->side_indexes_.load(ctx.snapshot));
  {
    SideIndexes::Writer side = store->side_indexes_.writer();
    if (MultiVecSideIndex* tokens = side.find<MultiVecSideIndex>()) tokens->remove_stale_files();
  }
  // A text index found beside the container must open: an unreadable one fails the open rather
  // than being replaced by an empty index.
  TARN_ASSIGN_OR_RETURN(const bool has_text_dir, fs->exists(text_index_dir_for(base)));
  if (has_text_dir) TARN_RETURN_IF_ERROR(store->enable_text_search_with_config(std::nullopt));
  TARN_ASSIGN_OR_RETURN(ReplayOutcome replay,
                        replay_wal_into_records(*file, records, store->side_indexes_, ctx));
  // The replay left the slots it wrote (and tombstoned) dirty, and they stay so: their vectors
  // are in neither the vector file nor the container, and the next checkpoint writes only
  // dirty slots into the vector file. The rest of the table matches what is on disk.

  // Later vectors-only checkpoints keep counting these slots as written since the last rewrite.
  for (const uint32_t s : ctx.slim_dirty_slots) file->accumulated_dirty().add(s);

  TARN_ASSIGN_OR_RETURN(InitializedSegments segments,
                        initialize_segments(path, *file, records, ctx));

  // The side-index bytes describe the records as of the last container rewrite; the records
  // snapshot and the log may have changed the table since.
  const bool records_changed = ctx.slim_snapshot_loaded || replay.applied > 0;
  TARN_RETURN_IF_ERROR(store->side_indexes_.finish_recovery(records, !records_changed));
  {
    std::shared_lock side(store->side_indexes_.mutex());
    const EdgeSideIndex* edges = store->side_indexes_.find<EdgeSideIndex>();
    store->has_edges_.store(edges != nullptr && edges->edges() != nullptr);
    if (store->has_edges_.load()) store->edge_total_.store(edges->edges()->edge_count());
  }
  {
    std::unique_lock engine(store->engine_mu_);
    store->engine_ = std::move(segments.engine);
    store->publish_view_locked();
  }
  auto shared = std::make_shared<SharedStorage>();
  shared->backend = std::move(file);
  store->storage_ = std::move(shared);
  store->storage_for_readers_.store(store->storage_.get(), std::memory_order_release);
  return store;
}

Result<std::unique_ptr<VectorStore>> VectorStore::open_with_dimensions(
    const std::filesystem::path& path, size_t dimensions, FileSystem* file_system) {
  TARN_ASSIGN_OR_RETURN(std::unique_ptr<VectorStore> store, open(path, file_system));
  if (store->dimensions() == 0 && dimensions != 0) {
    if (dimensions > std::numeric_limits<uint32_t>::max()) {
      return Status::Error(kDimensionsOverflowMessage);
    }
    store->records_.fix_dimensions(static_cast<uint32_t>(dimensions));
    std::unique_lock lock(store->storage_->mu);
    TARN_RETURN_IF_ERROR(store->storage_->backend->put_config(kConfigDimensions, dimensions));
  }
  return store;
}

Result<std::unique_ptr<VectorStore>> VectorStore::open_with_options(
    const std::filesystem::path& path, const VectorStoreOptions& options) {
  const std::string base = path.string();
  FileSystem* fs = options.file_system != nullptr ? options.file_system : posix_file_system();
  TARN_ASSIGN_OR_RETURN(const bool exists, fs->exists(compute_tarn_path(base)));

  if (exists) {
    TARN_ASSIGN_OR_RETURN(std::unique_ptr<VectorStore> store,
                          open_with_dimensions(path, options.dimensions, fs));
    // The stored m, ef_construction, metric and quantization belong to the database; only the
    // search-time settings follow the caller.
    if (options.ef_search) store->set_ef_search(*options.ef_search);
    if (options.rescore) store->set_rescore(*options.rescore);
    if (options.oversample) store->set_oversample(*options.oversample);
    store->max_memory_bytes_ = options.max_memory_bytes;
    if (options.text_search_config) {
      TARN_RETURN_IF_ERROR(store->enable_text_search_with_config(options.text_search_config));
    }
    return store;
  }

  if (options.dimensions > std::numeric_limits<uint32_t>::max()) {
    return Status::Error(kDimensionsOverflowMessage);
  }
  Settings settings;
  settings.dimensions = static_cast<uint32_t>(options.dimensions);
  settings.m = options.m.value_or(kDefaultM);
  settings.ef_construction = options.ef_construction.value_or(kDefaultEfConstruction);
  settings.ef_search = options.ef_search.value_or(kDefaultEfSearch);
  settings.metric = options.metric.value_or(Metric::L2);
  settings.quantization = options.quantization;
  settings.rescore = options.rescore.value_or(options.quantization);
  settings.oversample = options.oversample.value_or(kDefaultOversample);
  settings.max_memory_bytes = options.max_memory_bytes;
  settings.storage_path = path;
  settings.file_system = fs;
  settings.text_search_config = options.text_search_config;

  // Every setting goes into the container as it is created, so a database whose process dies
  // before its first flush reopens with them rather than with the defaults.
  TarnSettings tarn;
  tarn.dimensions = settings.dimensions;
  tarn.metric = settings.metric;
  tarn.hnsw_m = static_cast<uint32_t>(settings.m);
  tarn.hnsw_ef_construction = static_cast<uint32_t>(settings.ef_construction);
  tarn.hnsw_ef_search = static_cast<uint32_t>(settings.ef_search);
  tarn.quantization = settings.quantization;
  TARN_ASSIGN_OR_RETURN(std::unique_ptr<TarnFile> file, TarnFile::create(base, tarn, fs));

  auto shared = std::make_shared<SharedStorage>();
  shared->backend = std::move(file);
  settings.storage = std::move(shared);
  auto store = std::make_unique<VectorStore>(settings);
  if (options.text_search_config) {
    TARN_RETURN_IF_ERROR(store->enable_text_search_with_config(std::nullopt));
  }
  return store;
}

}  // namespace tarndb
