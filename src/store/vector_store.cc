/*
 * Turns options into a running store, takes it down again, checks queries and answers the
 * read-only reports. Options get their defaults on the way into Settings, from which the
 * constructor builds a store with a record table but no engine. Nothing here takes write_lock_:
 * reports go through the record table's own methods, the published engine view and the readers'
 * storage pointer. A report made of several such reads can therefore mix states while writers run.
 */
#include "store/vector_store.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "store/recovery.h"

namespace tarndb {

const nlohmann::json& DEFAULT_METADATA() {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  return kEmpty;
}

// Makes larger mean better under each metric: an L2 distance of 3 gives 1 / (1 + 3) = 0.25, a
// cosine distance of 0.2 gives 0.8, and an inner-product distance of -7, being a negated product,
// gives 7.
double score_from_distance(Metric metric, float distance) {
  const double d = distance;
  switch (metric) {
    case Metric::L2: return 1.0 / (1.0 + d);
    case Metric::Cosine: return 1.0 - d;
    case Metric::InnerProduct: return -d;
  }
  // Reached only by a value that none of the cases names; without it control would run off the end
  // of a non-void function.
  return -d;
}

Status validate_search_query(Metric metric, std::span<const float> query, size_t dimensions,
                             size_t k) {
  if (k == 0) return Status::Error("Invalid search parameters: k=0. Requirement: k > 0");
  if (query.size() != dimensions) {
    return Status::Error("Query dimension mismatch: expected " + std::to_string(dimensions) +
                         ", got " + std::to_string(query.size()));
  }
  for (float x : query) {
    if (!std::isfinite(x)) {
      return Status::Error("Query vector contains invalid values (NaN or Infinity)");
    }
  }
  // A zero vector has no direction, so its cosine is undefined. The loop above has already turned
  // away NaN, which would compare unequal to zero and slip through here.
  if (metric == Metric::Cosine && norm_squared(query) == 0.0f) {
    return Status::Error("Cannot search cosine index with zero vector query");
  }
  return Status::OK();
}

Result<std::unique_ptr<VectorStore>> VectorStoreOptions::build() const {
  // Must come before the narrowing cast below, which would silently turn 2^32 + 3 into 3.
  if (dimensions > std::numeric_limits<uint32_t>::max()) {
    return Status::Error("Vector dimension " + std::to_string(dimensions) +
                         " exceeds the largest supported dimension " +
                         std::to_string(std::numeric_limits<uint32_t>::max()));
  }
  VectorStore::Settings s;
  s.dimensions = static_cast<uint32_t>(dimensions);
  s.m = m.value_or(kDefaultM);
  s.ef_construction = ef_construction.value_or(kDefaultEfConstruction);
  s.ef_search = ef_search.value_or(kDefaultEfSearch);
  s.metric = metric.value_or(Metric::L2);
  s.quantization = quantization;
  // Rescoring follows quantization unless set explicitly; an explicit false wins even for a
  // quantized store.
  s.rescore = rescore.value_or(quantization);
  s.oversample = oversample.value_or(kDefaultOversample);
  s.max_memory_bytes = max_memory_bytes;
  s.text_search_config = text_search_config;
  auto store = std::make_unique<VectorStore>(s);
  // Passing nullopt makes the call fall back to the configuration the store just received through
  // its settings. On failure the half-prepared store is destroyed and the error returned.
  if (text_search_config) TARN_RETURN_IF_ERROR(store->enable_text_search_with_config(std::nullopt));
  return store;
}

VectorStore::VectorStore(const Settings& s) : VectorStore(s, InitialRecords{{}, {}, s.dimensions}) {}

// The table's dimension comes from `initial`, not from the settings. Members are initialised in
// declaration order, whatever the order written here, so each initialiser reads only the arguments
// and constants, no other member.
VectorStore::VectorStore(const Settings& s, InitialRecords&& initial)
    : records_(RecordStore::from_snapshot(std::move(initial.slots), std::move(initial.deleted),
                                          initial.dimensions)),
      storage_(s.storage),
      storage_for_readers_(s.storage.get()),
      storage_path_(s.storage_path),
      file_system_(s.file_system != nullptr ? s.file_system : posix_file_system()),
      text_search_config_(s.text_search_config),
      pending_quantization_(s.quantization),
      hnsw_m_(s.m),
      hnsw_ef_construction_(s.ef_construction),
      hnsw_ef_search_(s.ef_search),
      distance_metric_(s.metric),
      segment_capacity_(s.segment_capacity),
      rescore_(s.rescore),
      oversample_bits_(std::bit_cast<uint32_t>(s.oversample)),
      max_memory_bytes_(s.max_memory_bytes),
      auto_compact_threshold_bits_(std::bit_cast<uint32_t>(kAutoCompactThreshold)) {}

// Takes no lock, so no other thread may still be using the store.
VectorStore::~VectorStore() {
  // The engine goes first: dropping it waits for its background merge, which writes into the
  // segments directory. Only then is the backend, and with it the container lock, released, so
  // that whoever opens the path next never races a merge of this store.
  published_view_.store(nullptr);
  engine_.reset();
  // The raw pointer is cleared before storage_ gives up its reference, so it is never left
  // pointing at a freed object.
  storage_for_readers_.store(nullptr, std::memory_order_release);
  storage_.reset();
}

bool VectorStore::has_engine() const {
  std::shared_lock lock(engine_mu_);
  return engine_ != nullptr;
}

float VectorStore::tombstone_ratio() const {
  const size_t slots = records_.slot_count();
  // Avoids 0 / 0, which would give NaN. Slots include tombstones: 25 deleted among 100 slots gives
  // 0.25.
  if (slots == 0) return 0.0f;
  return static_cast<float>(records_.deleted_count()) / static_cast<float>(slots);
}

bool VectorStore::contains(std::string_view id) const { return records_.get(id).has_value(); }

std::optional<std::pair<std::vector<float>, nlohmann::json>> VectorStore::get(
    std::string_view id) const {
  std::optional<Record> r = records_.get(id);
  if (!r) return std::nullopt;
  // The empty object is spelled out because a default-constructed json is null, which is what
  // `items` reports instead.
  nlohmann::json metadata =
      r->metadata ? std::move(*r->metadata) : nlohmann::json(nlohmann::json::object());
  return std::make_pair(std::move(r->vector), std::move(metadata));
}

std::vector<std::string> VectorStore::ids() const { return records_.live_ids(); }

std::vector<StoreItem> VectorStore::items() const {
  std::vector<std::pair<uint32_t, Record>> live = records_.iter_live();
  std::vector<StoreItem> out;
  out.reserve(live.size());
  for (auto& [slot, r] : live) {
    out.push_back(StoreItem{std::move(r.id), std::move(r.vector),
                            r.metadata ? std::move(*r.metadata) : nlohmann::json()});
  }
  return out;
}

StoreInfo VectorStore::info() const {
  StoreInfo info;
  info.vector_bytes = records_.live_vector_bytes();
  // Engine figures come from the published view, so a report never waits for a writer.
  if (std::shared_ptr<const PublishedSegmentView> view = published_view_.load()) {
    size_t engine_bytes = view->mutable_segment()->with_read(
        [](const MutableSegment& m) { return m.memory_usage(); });
    for (const auto& segment : view->frozen()) engine_bytes += segment->memory_usage();
    // Subtracts the vectors' share from the engine's bytes, clamped because size_t would wrap:
    // 1500 against 1000 leaves 500, while 900 against 1000 gives 0.
    info.graph_bytes = engine_bytes > info.vector_bytes ? engine_bytes - info.vector_bytes : 0;
    info.frozen_segment_count = view->frozen_count();
    info.mutable_segment_vectors = view->mutable_len();
    info.segment_capacity = view->config().segment_capacity;
  }
  if (SharedStorage* storage = storage_for_readers_.load(std::memory_order_acquire)) {
    std::shared_lock lock(storage->mu);
    // The backend is tested under its lock; without one the entry count stays 0.
    if (storage->backend) info.wal_entries = storage->backend->wal_len();
  }
  info.vector_count = records_.len();
  info.deleted_count = records_.deleted_count();
  info.dimensions = records_.dimensions();
  info.metric = distance_metric_;
  info.is_persistent = is_persistent();
  info.hnsw_m = hnsw_m();
  info.hnsw_ef_construction = hnsw_ef_construction();
  info.hnsw_ef_search = ef_search();
  info.quantization = is_quantized();
  info.sparse_bytes = sparse_memory_bytes();
  info.total_memory_bytes = info.vector_bytes + info.graph_bytes + info.sparse_bytes;
  return info;
}

SegmentConfig VectorStore::segment_config() const {
  SegmentConfig config;
  config.dimensions = records_.dimensions();
  config.segment_capacity = segment_capacity_.value_or(kDefaultSegmentCapacity);
  config.params.m = hnsw_m();
  config.params.ef_construction = hnsw_ef_construction();
  config.distance_fn = distance_metric_;
  config.quantization = is_quantized();
  return config;
}

size_t VectorStore::count_by_filter(const MetadataFilter& filter) const {
  // The bitmap holds slot numbers, which a compaction between the two steps would reassign, so the
  // whole count is repeated in that case. Bitmap and counter live inside the lambda so that each
  // pass starts afresh.
  return within_one_numbering([&]() -> size_t {
    std::optional<Roaring> bitmap;
    {
      std::shared_lock lock(side_indexes_.mutex());
      bitmap = filter_cache_.evaluate(filter, side_indexes_.metadata());
    }
    // An empty bitmap is still an answer and yields 0; only an absent one, for a filter the index
    // cannot answer, leads to the scan.
    if (bitmap) {
      // The index may still list tombstoned slots; it never lists a slot beyond the table.
      records_.remove_deleted_from(*bitmap);
      return static_cast<size_t>(bitmap->cardinality());
    }
    size_t count = 0;
    records_.for_each_live([&](uint32_t, const Record& r) {
      if (r.metadata && filter.matches(*r.metadata)) ++count;
    });
    return count;
  });
}

size_t VectorStore::compute_effective_ef(std::optional<size_t> ef, size_t k) const {
  // A beam narrower than k could not hold k results: ef 50 with k 200 becomes 200, while ef 50
  // with k 10 stays 50.
  return std::max(ef.value_or(ef_search()), k);
}

}  // namespace tarndb
