// The store's multi-vector operations: the multi-vector store itself, writes of token sets
// (checked, pooled and encoded before anything changes, then written with their record and
// logged with it), the three search paths, and what open, persist and merge need of them.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "common/check.h"
#include "common/json_util.h"
#include "common/tsan_handoff.h"
#include "index/muvera/maxsim.h"
#include "index/muvera/multi_vec_side_index.h"
#include "index/muvera/muvera_encoder.h"
#include "index/muvera/token_pooling.h"
#include "storage/container.h"
#include "storage/wal_entry.h"
#include "store/vector_store.h"

namespace tarndb {

using nlohmann::json;

namespace {

// Candidates per result of the reranked path when the caller names no factor.
constexpr size_t kDefaultRerankFactor = 20;
// Stored token values up to which a reranked search scores every record exactly: below this
// the scan costs about what the graph search and its rescoring do (4 MiB of tokens).
constexpr size_t kExhaustiveTokenValues = size_t{1} << 20;
// Room kept below the u32 token-start limit for writers that checked it concurrently.
constexpr uint64_t kTokenStartHeadroom = uint64_t{kMaxTokensPerRecord} * 256;

// Packs the rows one after another into a single buffer, so token i starts at value i * dim. It
// stops at the first bad row and leaves `out` partly filled, so a caller may use `out` only on
// success. No rows at all gives an empty matrix and no error; both callers refuse that case
// beforehand.
Status rows_to_matrix(const std::vector<std::vector<float>>& rows, size_t dim, const char* what,
                      TokenMatrix& out) {
  out.dim = dim;
  out.values.clear();
  out.values.reserve(rows.size() * dim);
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::vector<float>& row = rows[i];
    if (row.size() != dim) {
      return Status::Error(std::string(what) + " " + std::to_string(i) + " has dimension " +
                           std::to_string(row.size()) + " but expected " + std::to_string(dim));
    }
    // One NaN would turn every inner product it enters into NaN, so it is stopped here, before
    // pooling, encoding or scoring can spread it.
    for (float x : row) {
      if (!std::isfinite(x)) {
        return Status::Error(std::string(what) + " " + std::to_string(i) +
                             " contains invalid values (NaN or Infinity)");
      }
    }
    out.values.insert(out.values.end(), row.begin(), row.end());
  }
  return Status::OK();
}

Status not_initialized() { return Status::Error("MultiVecStorage not initialized"); }

Status not_configured() {
  return Status::Error(
      "Store not configured for multi-vector. Create it with VectorStore::multi_vector_with "
      "(open(..., multi_vector=True) from Python).");
}

// For writers, which must already hold a SideIndexes::Writer to call it. Readers go through
// storage_in below.
MultiVecSideIndex& tokens_in(SideIndexes::Writer& side) {
  MultiVecSideIndex* index = side.find<MultiVecSideIndex>();
  TARN_CHECK(index != nullptr, "every store has a multi-vector side index");
  return *index;
}

// Null both when the index is not registered and when it has no token storage, so callers need a
// single test. Callers here hold side_indexes_.mutex() for as long as they use the pointer.
const MultiVecStorage* storage_in(const SideIndexes& side) {
  const MultiVecSideIndex* index = side.find<MultiVecSideIndex>();
  return index != nullptr ? index->storage() : nullptr;
}

// Tests by division, since the product itself could wrap. With a 64-bit size_t, a = 2^60 and b =
// 20: max / a is 15, 20 is above it, and the result is the maximum. A wrapped product would
// instead ask for far too few candidates. The a != 0 test guards the division.
size_t saturating_mul(size_t a, size_t b) {
  if (a != 0 && b > std::numeric_limits<size_t>::max() / a) return std::numeric_limits<size_t>::max();
  return a * b;
}

// Sort key of the IEEE-754 total order (-NaN < -inf < ... < -0 < +0 < ... < inf < NaN).
int32_t total_order_key(float x) {
  // Non-negative floats already sort as their bits do. Negative ones sort backwards, so all bits
  // but the sign are flipped: -0 (0x80000000) becomes -1, just below the key 0 of +0, and -2.0
  // gets a smaller key than -1.0.
  const int32_t bits = std::bit_cast<int32_t>(x);
  return bits < 0 ? static_cast<int32_t>(bits ^ 0x7fffffff) : bits;
}

}  // namespace

// A token set that has passed its checks, ready to be written. `kept` holds the tokens after any
// pooling, and `encoding`, computed from those same tokens, becomes the record's vector.
struct VectorStore::PreparedMultiVector {
  TokenMatrix kept;
  std::vector<float> encoding;
};

// ---- The store

Result<std::unique_ptr<VectorStore>> VectorStore::multi_vector_with(
    size_t token_dimension, const MultiVectorConfig& config) {
  TARN_ASSIGN_OR_RETURN(MuveraEncoder encoder, MuveraEncoder::create(token_dimension, config));
  // The records of this store hold encodings, so the store's dimension is that of the encoding and
  // not the token dimension the caller passed.
  Settings s;
  // The encoder bounds the encoding far below u32 (kMaxEncodedDimension).
  s.dimensions = static_cast<uint32_t>(encoder.fde_dimension());
  s.metric = Metric::InnerProduct;
  auto store = std::make_unique<VectorStore>(s);
  // No other thread can see the store yet, so the encoder and the token storage may be set up in
  // two separate steps.
  store->muvera_encoder_ = std::make_shared<const MuveraEncoder>(std::move(encoder));
  SideIndexes::Writer side = store->side_indexes_.writer();
  tokens_in(side).enable(token_dimension);
  return store;
}

// The counterpart of the checks in store and store_items. A vector in a multi-vector store is the
// encoding of a token set; one written directly would have no tokens to be scored by.
Status VectorStore::check_single_vector_write() const {
  if (!is_multi_vector()) return Status::OK();
  return Status::Error(
      "Cannot store single vector in multi-vector store. Pass token embeddings (a list of "
      "vectors, or a 2-D array) instead.");
}

// Missing storage is a failed check here and not a status: prepare_multi_vector reports that state
// as an error while nothing has been changed yet.
void VectorStore::put_tokens_locked(SideIndexes::Writer& side, uint32_t slot,
                                    const TokenMatrix& tokens) {
  MultiVecStorage* storage = tokens_in(side).storage();
  TARN_CHECK(storage != nullptr, "a multi-vector store without token storage");
  storage->put(slot, as_span(tokens));
}

// ---- Writes

Result<VectorStore::PreparedMultiVector> VectorStore::prepare_multi_vector(
    std::string_view id, const std::vector<std::vector<float>>& tokens) const {
  // An empty set could not be told from a record without tokens: get_tokens and the exact scoring
  // both treat a count of 0 as none.
  if (tokens.empty()) return Status::Error("Cannot store empty token set");
  const MuveraEncoder* encoder = muvera_encoder_.get();
  if (encoder == nullptr) return not_configured();
  TokenMatrix given;
  TARN_RETURN_IF_ERROR(rows_to_matrix(tokens, encoder->token_dimension(), "Token", given));

  PreparedMultiVector out;
  const MultiVectorConfig& config = encoder->config();
  // Pooling comes before the limits, which therefore apply to the pooled count: if it brings 600
  // tokens down to 300, a max_tokens of 512 accepts them. `given` may be moved from and is not
  // used again.
  out.kept = config.pool_factor ? pool_tokens(as_span(given), *config.pool_factor)
                                : std::move(given);
  const size_t kept = out.kept.count();
  if (config.max_tokens && kept > *config.max_tokens) {
    return Status::Error("Token count " + std::to_string(kept) + " exceeds max_tokens " +
                         std::to_string(*config.max_tokens));
  }
  if (kept > kMaxTokensPerRecord) return Status::Error("Token count overflow (>65K tokens per doc)");
  {
    std::shared_lock lock(side_indexes_.mutex());
    const MultiVecStorage* storage = storage_in(side_indexes_);
    if (storage == nullptr) return not_initialized();
    // The lock is dropped at the end of this block, so the count may have grown by the time the
    // tokens are put. The headroom leaves space for 256 records of the largest size beyond the
    // count read here. The sum is taken in 64 bits, so it cannot wrap before it is compared.
    if (storage->token_count() + kept + kTokenStartHeadroom >
        uint64_t{std::numeric_limits<uint32_t>::max()}) {
      return Status::Error("Multi-vector offset overflow");
    }
  }
  // What the log cannot carry is refused here rather than written and then lost.
  if (storage_) {
    TARN_RETURN_IF_ERROR(check_set_tokens_body(id, out.kept.dim, kept));
  }
  // Encodes the kept tokens and not the given ones, so the graph finds a record by the same tokens
  // that a rerank scores.
  out.encoding = encoder->encode_document(as_span(out.kept));
  return out;
}

// The caller holds write_lock_, shared in the case of store.
Status VectorStore::store_prepared_locked(std::string id, PreparedMultiVector prepared,
                                          json metadata) {
  // set_locked takes the tokens by pointer, so they are moved into a local that lives until it has
  // returned.
  const TokenMatrix kept = std::move(prepared.kept);
  return set_locked(std::move(id), std::move(prepared.encoding), std::move(metadata), nullptr,
                    nullptr, &kept)
      .status();
}

Status VectorStore::store(std::string id, const std::vector<std::vector<float>>& tokens,
                          json metadata) {
  if (!is_multi_vector()) {
    return Status::Error(
        "Cannot store token embeddings in regular store. Pass a single vector, or create a "
        "multi-vector store (open(..., multi_vector=True)).");
  }
  // Prepared before the lock is taken: pooling and encoding are slow, and flush has to wait for
  // every shared holder of write_lock_ to finish.
  TARN_ASSIGN_OR_RETURN(PreparedMultiVector prepared, prepare_multi_vector(id, tokens));
  std::shared_lock write(write_lock_);
  return store_prepared_locked(std::move(id), std::move(prepared), std::move(metadata));
}

// Returns the number written only if every item was good. With five items of which the third is
// bad, the first two are stored, the last two are dropped although they were prepared, and the
// result is the third item's error. An empty list writes nothing and returns 0.
Result<size_t> VectorStore::store_items(std::vector<MultiVectorItem> items) {
  if (!is_multi_vector()) {
    return Status::Error(
        "Cannot store token embeddings in regular store. Pass a single vector, or create a "
        "multi-vector store (open(..., multi_vector=True)).");
  }
  // Pooling and encoding are pure and the costly part besides the graph: done for all items on
  // the worker pool before the first record is written.
  std::vector<std::optional<Result<PreparedMultiVector>>> prepared(items.size());
  // The release and acquire calls mark where data passes between threads: the items go to the
  // workers before the loop, and the results come back after it.
  TbbHandoff handoff;
  handoff.release();
  // Isolated, so that this thread does not pick up unrelated pool tasks while it waits for the
  // loop.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(size_t{0}, items.size(), [&](size_t i) {
      handoff.acquire();
      // Each task fills only its own element of a vector sized beforehand, so no lock is needed.
      // The items are only read here; they are moved from in the loop below, after all tasks have
      // ended.
      prepared[i].emplace(prepare_multi_vector(items[i].id, items[i].tokens));
      handoff.release();
    });
  });
  handoff.acquire();
  // The items before the first that fails are written, as one batch: its graph is built in
  // parallel, and its records are logged with their tokens under one sync.
  std::vector<BatchItem> batch;
  Status failed;
  for (size_t i = 0; i < items.size(); ++i) {
    Result<PreparedMultiVector>& p = *prepared[i];
    if (!p.ok()) {
      failed = p.status();
      break;
    }
    PreparedMultiVector ready = std::move(p).value();
    BatchItem item;
    item.id = std::move(items[i].id);
    item.vector = std::move(ready.encoding);
    item.metadata = std::move(items[i].metadata);
    item.tokens = std::move(ready.kept);
    batch.push_back(std::move(item));
  }
  // Counted now, because the batch is moved away by the next call.
  const size_t written = batch.size();
  // If the batch itself fails, its error is returned ahead of the one from preparation.
  if (!batch.empty()) TARN_RETURN_IF_ERROR(set_batch(std::move(batch)).status());
  if (!failed.ok()) return failed;
  return written;
}

// Logs records that are already in the table, reading each back by slot: an insert entry, then its
// tokens if it has any. A single sync at the end covers them all. If an entry fails, the method
// returns at once, without that sync.
Status VectorStore::log_multi_vector_slots(std::span<const uint32_t> slots) {
  if (!storage_ || slots.empty()) return Status::OK();
  // Held through the whole loop, because the token spans point into the storage. It is taken
  // before the backend's lock, the same order flush_internal uses.
  std::shared_lock side(side_indexes_.mutex());
  const MultiVecStorage* storage = storage_in(side_indexes_);
  if (storage == nullptr) return not_initialized();
  for (const uint32_t slot : slots) {
    TARN_RETURN_IF_ERROR(records_.with_record_by_slot(slot, [&](const Record* r) -> Status {
      if (r == nullptr) return Status::Error("Record vector missing");
      const std::optional<TokenSpan> tokens = storage->get_tokens(slot);
      // Locked once per record, until both entries are logged: another writer's entries may come
      // between two records, but not between a record and its tokens.
      std::unique_lock lock(storage_->mu);
      StorageBackend& backend = *storage_->backend;
      TARN_RETURN_IF_ERROR(
          backend.log_insert(r->id, r->vector, r->metadata ? *r->metadata : DEFAULT_METADATA()));
      if (!tokens || tokens->count == 0) return Status::OK();
      return backend.log_set_tokens(
          r->id, static_cast<uint32_t>(tokens->dim),
          std::span<const float>(tokens->data, tokens->count * tokens->dim));
    }));
  }
  std::unique_lock lock(storage_->mu);
  return storage_->backend->sync();
}

// Returns the tokens as stored, which after pooling can be fewer than the caller gave. Nothing is
// returned for an unknown or deleted id, for a store without token storage, or for a record
// without tokens.
std::optional<TokenMatrix> VectorStore::get_tokens(std::string_view id) const {
  const std::optional<uint32_t> slot = records_.live_slot(id);
  if (!slot) return std::nullopt;
  std::shared_lock lock(side_indexes_.mutex());
  const MultiVecStorage* storage = storage_in(side_indexes_);
  if (storage == nullptr) return std::nullopt;
  const std::optional<TokenSpan> span = storage->get_tokens(*slot);
  if (!span || span->count == 0) return std::nullopt;
  TokenMatrix out;
  out.dim = span->dim;
  // Copied, because the span is only valid while the lock is held.
  out.values.assign(span->data, span->data + span->count * span->dim);
  return out;
}

// ---- Searches

Result<std::vector<SearchResult>> VectorStore::query_with_options(
    const std::vector<std::vector<float>>& query, size_t k, const SearchOptions& options) const {
  const MuveraEncoder* encoder = muvera_encoder_.get();
  if (encoder == nullptr) {
    return Status::Error(
        "Cannot query regular store with token embeddings. Pass a single vector instead.");
  }
  if (query.empty()) return Status::Error("Cannot search with empty query tokens");
  // Refused rather than ignored, since a caller who set a filter would otherwise get results that
  // do not satisfy it. The same goes for max_distance below.
  if (options.filter) {
    return Status::Error("Metadata filters are not yet supported for multi-vector search");
  }
  if (options.max_distance) {
    return Status::Error("max_distance is not yet supported for multi-vector search");
  }
  if (k == 0) return Status::Error("Invalid search parameters: k=0. Requirement: k > 0");
  TokenMatrix tokens;
  // Query tokens pass the same checks as stored ones, but they are never pooled and no token limit
  // applies to them.
  TARN_RETURN_IF_ERROR(rows_to_matrix(query, encoder->token_dimension(), "Query token", tokens));

  // The graph's hits and the tokens are read by slot in separate holds.
  return within_one_numbering([&]() -> Result<std::vector<SearchResult>> {
    if (options.rerank.kind == Rerank::Kind::Off) return search_multi_approx(tokens, k);
    // A factor of 0 is raised to 1, as it would leave no candidates at all. Without a factor, k =
    // 10 gives 10 * 20 = 200 candidates.
    const size_t factor = options.rerank.kind == Rerank::Kind::Factor
                              ? std::max<size_t>(options.rerank.factor, 1)
                              : kDefaultRerankFactor;
    const size_t candidates = saturating_mul(k, factor);
    size_t stored_values = 0;
    {
      std::shared_lock lock(side_indexes_.mutex());
      const MultiVecStorage* storage = storage_in(side_indexes_);
      if (storage == nullptr) return not_initialized();
      // Only the size leaves this block. The lock must be released here, because the search called
      // next takes the same mutex again.
      stored_values = storage->values().size();
    }
    // Exact when the scan is cheap, or when the graph would hand over every record anyway.
    if (stored_values <= kExhaustiveTokenValues || len() <= candidates) {
      // With 128 values per token, the first condition holds up to 8192 stored tokens (2^20 /
      // 128). With k = 10 and the default factor, the second holds up to 200 records.
      return search_multi_bruteforce(tokens, k);
    }
    return search_multi_rerank(tokens, k, factor);
  });
}

namespace {

// The result for a live slot: its id and metadata (null when it has none).
std::optional<SearchResult> result_for(const RecordStore& records, uint32_t slot,
                                       float distance) {
  return records.with_record_by_slot(slot, [&](const Record* r) -> std::optional<SearchResult> {
    if (r == nullptr) return std::nullopt;
    // The metadata is copied in full, so the result does not depend on the record after the
    // table's hold ends.
    return SearchResult::New(r->id, distance, r->metadata ? json_deep_copy(*r->metadata) : json());
  });
}

}  // namespace

// Returns the graph's own distances between encodings. They are not on the scale of the negated
// MaxSim scores that the other two paths return, so the two must not be compared.
Result<std::vector<SearchResult>> VectorStore::search_multi_approx(const TokenMatrix& query,
                                                                   size_t k) const {
  const std::vector<float> q = muvera_encoder_->encode_query(as_span(query));
  // The search width grows with the encoding: with ef_search 100, an encoding of 10240 values and
  // k = 10, it is 640. Including k keeps it from falling below the number of results asked for.
  const size_t ef = std::max({ef_search(), muvera_encoder_->fde_dimension() / 16, k});
  TARN_ASSIGN_OR_RETURN(std::vector<EngineHit> hits, knn_search_ef(q, k, ef));
  std::vector<SearchResult> out;
  out.reserve(hits.size());
  for (const EngineHit& h : hits) {
    // Deleted records are dropped after the graph search, so fewer than k results may come back.
    if (!records_.is_live(h.slot)) continue;
    std::optional<SearchResult> r = result_for(records_, h.slot, h.distance);
    // The record can vanish between the liveness test and the read. The hit is then kept under a
    // name made from its slot, such as __slot_7, with null metadata.
    out.push_back(r ? std::move(*r)
                    : SearchResult::New("__slot_" + std::to_string(h.slot), h.distance, json()));
  }
  return out;
}

Result<std::vector<SearchResult>> VectorStore::search_multi_rerank(const TokenMatrix& query,
                                                                   size_t k,
                                                                   size_t factor) const {
  // Works in two stages: the graph proposes k * factor candidates by encoding, then MaxSim over
  // the stored tokens decides their order. A record the graph does not propose cannot appear,
  // however well its tokens match.
  const std::vector<float> q = muvera_encoder_->encode_query(as_span(query));
  const size_t candidates = saturating_mul(k, factor);
  const size_t ef = std::max({ef_search(), muvera_encoder_->fde_dimension() / 16, candidates});
  TARN_ASSIGN_OR_RETURN(std::vector<EngineHit> hits, knn_search_ef(q, candidates, ef));

  // The slices borrowed from the storage stay valid while the lock is held.
  std::shared_lock lock(side_indexes_.mutex());
  const MultiVecStorage* storage = storage_in(side_indexes_);
  if (storage == nullptr) return not_initialized();
  std::vector<uint32_t> slots;
  std::vector<TokenSpan> docs;
  for (const EngineHit& h : hits) {
    if (!records_.is_live(h.slot)) continue;
    const std::optional<TokenSpan> tokens = storage->get_tokens(h.slot);
    // Skipped before either push, so that slots, docs and scores keep matching by index.
    if (!tokens || tokens->count == 0) continue;
    slots.push_back(h.slot);
    docs.push_back(*tokens);
  }
  const std::vector<float> scores = maxsim_batch_par(as_span(query), docs);
  std::vector<size_t> order(slots.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indexes rather than the arrays, so slots and scores stay aligned. The sort is stable:
  // equal scores keep the order in which the graph returned them.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return scores[a] > scores[b]; });
  std::vector<SearchResult> out;
  for (size_t i : order) {
    if (out.size() == k) break;
    // MaxSim is better when larger and a distance when smaller, hence the sign: a score of 3.5 is
    // returned as -3.5.
    std::optional<SearchResult> r = result_for(records_, slots[i], -scores[i]);
    out.push_back(r ? std::move(*r)
                    : SearchResult::New("__slot_" + std::to_string(slots[i]), -scores[i], json()));
  }
  return out;
}

Result<std::vector<SearchResult>> VectorStore::search_multi_bruteforce(const TokenMatrix& query,
                                                                       size_t k) const {
  // Held until the results are built, since the collected spans borrow from the storage during
  // scoring.
  std::shared_lock lock(side_indexes_.mutex());
  const MultiVecStorage* storage = storage_in(side_indexes_);
  if (storage == nullptr) return not_initialized();
  std::vector<uint32_t> slots;
  std::vector<TokenSpan> docs;
  // Walks the live records instead of asking the graph, so every live record that has tokens is
  // scored.
  records_.for_each_live([&](uint32_t slot, const Record&) {
    const std::optional<TokenSpan> tokens = storage->get_tokens(slot);
    if (!tokens || tokens->count == 0) return;
    slots.push_back(slot);
    docs.push_back(*tokens);
  });
  const std::vector<float> scores = maxsim_batch_par(as_span(query), docs);
  std::vector<size_t> order(slots.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // There may be fewer scored records than k, and the partial sort must not be given a middle past
  // the end.
  const size_t keep = std::min(k, order.size());
  // Highest first under the total order; equal keys keep slot order.
  const auto better = [&](size_t a, size_t b) {
    // Integer keys give a valid ordering for any score, NaN included, which comparing the floats
    // directly would not.
    const int32_t ka = total_order_key(scores[a]);
    const int32_t kb = total_order_key(scores[b]);
    return ka != kb ? ka > kb : a < b;
  };
  // Only the first `keep` places are put in order. partial_sort is not stable, which is why the
  // comparison breaks ties by index.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                    better);
  std::vector<SearchResult> out;
  out.reserve(keep);
  for (size_t j = 0; j < keep; ++j) {
    const size_t i = order[j];
    // A record that has vanished since the walk is left out here, with no placeholder, so the
    // result can be shorter than `keep`.
    if (std::optional<SearchResult> r = result_for(records_, slots[i], -scores[i])) {
      out.push_back(std::move(*r));
    }
  }
  return out;
}

// ---- Open, persist, merge

Status VectorStore::restore_multi_vector(const TarnFile& file, const RecoveryContext& ctx) {
  const TarnSnapshot& snap = ctx.snapshot;
  // Filled from whatever the database holds: the generation of a token file, token bytes from the
  // container, and the token dimension from the saved settings.
  MultiVecSideIndex::TokenSource source;
  const auto generation = file.config().find(kConfigMultivecTokenFile);
  if (generation != file.config().end()) source.generation = generation->second;
  if (snap.multivec_bytes) source.blob = snap.multivec_bytes;
  if (snap.multivec_config) {
    const PersistedMuveraConfig& p = *snap.multivec_config;
    MultiVectorConfig config;
    config.repetitions = p.repetitions;
    config.partition_bits = p.partition_bits;
    config.seed = p.seed;
    config.d_proj = p.d_proj;
    config.pool_factor = p.pool_factor;
    if (p.max_tokens) config.max_tokens = static_cast<size_t>(*p.max_tokens);
    // The encoder is made again from the saved parameters, seed included, so that new queries and
    // documents are encoded the same way as the vectors already stored.
    Result<MuveraEncoder> encoder = MuveraEncoder::create(p.token_dim, config);
    if (!encoder.ok()) {
      return Status::InvalidData("Invalid multi-vector settings in " + file.path() + ": " +
                                 encoder.status().message());
    }
    // Catches settings that do not belong to these vectors, for example an encoder giving 2048
    // values over vectors of 1024. A dimension of 0 gives nothing to compare with, so the test is
    // skipped.
    if (ctx.dimensions != 0 && encoder->fde_dimension() != ctx.dimensions) {
      return Status::InvalidData(
          "Invalid multi-vector settings in " + file.path() + ": they give encodings of " +
          std::to_string(encoder->fde_dimension()) + " values, but the database's vectors have " +
          std::to_string(ctx.dimensions));
    }
    source.dim = p.token_dim;
    muvera_encoder_ = std::make_shared<const MuveraEncoder>(std::move(encoder).value());
  }
  SideIndexes::Writer side = side_indexes_.writer();
  MultiVecSideIndex& index = tokens_in(side);
  // The dimension is set only along with an encoder, so a regular store attaches no token files.
  // It is read before the source is moved into the index below.
  if (source.dim != 0) {
    index.attach_files(file.file_system(), storage_path_ ? storage_path_->string() : file.path());
  }
  index.set_token_source(std::move(source));
  return Status::OK();
}

// Called by persist as its last step, with write_lock_ held exclusively and after storage_ and
// storage_path_ are set; both are used here without a test.
Status VectorStore::persist_multi_vector_settings() {
  if (!is_multi_vector()) return Status::OK();
  const MuveraEncoder& encoder = *muvera_encoder_;
  const MultiVectorConfig& c = encoder.config();
  {
    std::unique_lock lock(storage_->mu);
    StorageBackend& backend = *storage_->backend;
    TARN_RETURN_IF_ERROR(backend.put_config(kConfigMuveraRepetitions, c.repetitions));
    TARN_RETURN_IF_ERROR(backend.put_config(kConfigMuveraPartitionBits, c.partition_bits));
    TARN_RETURN_IF_ERROR(backend.put_config(kConfigMuveraSeed, c.seed));
    TARN_RETURN_IF_ERROR(backend.put_config(kConfigMuveraTokenDim, encoder.token_dimension()));
    // Optional settings get a key only when they have a value; no special number is written to
    // mean unset.
    if (c.d_proj) TARN_RETURN_IF_ERROR(backend.put_config(kConfigMuveraDProj, *c.d_proj));
    if (c.pool_factor) {
      TARN_RETURN_IF_ERROR(backend.put_config(kConfigMuveraPoolFactor, *c.pool_factor));
    }
    if (c.max_tokens) TARN_RETURN_IF_ERROR(backend.put_config(kConfigMuveraMaxTokens, *c.max_tokens));
  }
  {
    // The backend's lock was released with the block above, because the side-index lock comes
    // before it in the lock order. This block ends in turn before flush_internal takes its own
    // locks.
    SideIndexes::Writer side = side_indexes_.writer();
    tokens_in(side).attach_files(file_system_, storage_path_->string());
  }
  // Written now, so a database whose process dies before its first flush reopens as the
  // multi-vector store it was created as.
  return flush_internal(true);
}

// A regular store accepts any source as far as this check goes. A multi-vector store needs a
// source whose encodings were made the same way, since otherwise the two sets of vectors could not
// be compared.
Status VectorStore::check_merge_source(const VectorStore& other) const {
  if (!is_multi_vector()) return Status::OK();
  const MuveraEncoder* mine = muvera_encoder_.get();
  const MuveraEncoder* theirs = other.muvera_encoder_.get();
  // pool_factor and max_tokens are left out on purpose: they decide which tokens are kept, not how
  // the kept ones are encoded.
  const auto same = [](const MultiVectorConfig& a, const MultiVectorConfig& b) {
    return a.repetitions == b.repetitions && a.partition_bits == b.partition_bits &&
           a.seed == b.seed && a.d_proj == b.d_proj;
  };
  if (theirs == nullptr || theirs->token_dimension() != mine->token_dimension() ||
      !same(theirs->config(), mine->config())) {
    return Status::Error(
        "Cannot merge into a multi-vector store: the other store is not a multi-vector store "
        "with the same token dimension and encoder settings");
  }
  return Status::OK();
}

std::vector<std::optional<TokenMatrix>> VectorStore::tokens_of_slots(
    const std::vector<std::pair<uint32_t, Record>>& source) const {
  // One entry per source record, at the same index, and empty where there are no tokens. A regular
  // store gives entries that are all empty, so callers can index the result without a special
  // case.
  std::vector<std::optional<TokenMatrix>> out(source.size());
  if (!is_multi_vector()) return out;
  std::shared_lock lock(side_indexes_.mutex());
  const MultiVecStorage* storage = storage_in(side_indexes_);
  if (storage == nullptr) return out;
  for (size_t i = 0; i < source.size(); ++i) {
    const std::optional<TokenSpan> span = storage->get_tokens(source[i].first);
    if (!span || span->count == 0) continue;
    TokenMatrix m;
    m.dim = span->dim;
    // Copied out of the storage, so the result stays valid after the lock is released.
    m.values.assign(span->data, span->data + span->count * span->dim);
    out[i] = std::move(m);
  }
  return out;
}

}  // namespace tarndb
