// The store's text operations: enabling the full-text index, text writes, text search, and
// hybrid vector-plus-text search fused by weighted reciprocal rank.
#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "common/check.h"
#include "index/text/text_side_index.h"
#include "storage/paths.h"
#include "store/rank_fusion.h"
#include "store/vector_store.h"

namespace tarndb {
namespace {

using nlohmann::json;

// Used when neither the call nor the store's own options carry a text configuration.
constexpr size_t kDefaultWriterBufferMb = 50;
// An even split: the vector list and the text list weigh the same.
constexpr float kDefaultAlpha = 0.5f;
// Added to a 1-based rank before inverting it, so with 60 a first place is worth 1/61 and a second
// 1/62, times the list's weight.
constexpr size_t kDefaultRrfK = 60;

Status text_not_enabled() {
  return Status::Error("Text search not enabled. Call enable_text_search() first.");
}

// Multiplies but saturates at the largest size_t instead of wrapping to a small count. The test
// divides before multiplying, so `factor` must not be zero. A saturated result stays saturated
// when passed through again, as the beam computation does.
size_t times(size_t k, size_t factor) {
  return k > std::numeric_limits<size_t>::max() / factor ? std::numeric_limits<size_t>::max()
                                                         : k * factor;
}

// Null until text search is enabled. Callers hold the side-index lock for as long as they use the
// pointer.
const TextIndex* text_index_of(const SideIndexes& side) {
  const TextSideIndex* text = side.find<TextSideIndex>();
  return text != nullptr ? text->index() : nullptr;
}

}  // namespace

// Holds the side-index writer from the check to the install, so two concurrent calls cannot both
// open an index. Once an index exists the call succeeds without looking at `config`: a different
// buffer size passed later has no effect.
Status VectorStore::enable_text_search_with_config(std::optional<TextSearchConfig> config) {
  SideIndexes::Writer side = side_indexes_.writer();
  TextSideIndex* text = side.find<TextSideIndex>();
  TARN_CHECK(text != nullptr, "every store has a text side index");
  if (text->index() != nullptr) return Status::OK();
  if (!config) config = text_search_config_;
  const size_t buffer_mb = config ? config->writer_buffer_mb : kDefaultWriterBufferMb;
  // A store with a path keeps its index in a directory derived from that path; one without a path
  // gets an in-memory index.
  Result<std::unique_ptr<TextIndex>> index =
      storage_path_ ? TextIndex::open(file_system_, text_index_dir_for(storage_path_->string()),
                                      buffer_mb)
                    : TextIndex::open_in_memory(buffer_mb);
  // Returning before the install leaves the store without text search, so the call can be
  // repeated.
  if (!index.ok()) return index.status();
  text->install(std::move(index).value());
  return Status::OK();
}

bool VectorStore::has_text_search() const {
  std::shared_lock lock(side_indexes_.mutex());
  return text_index_of(side_indexes_) != nullptr;
}

Result<uint32_t> VectorStore::set_with_text(std::string id, std::vector<float> vector,
                                            std::string text, json metadata) {
  // A shared hold lets other writers that also share the lock run at the same time, and keeps out
  // whoever takes it exclusively.
  std::shared_lock write(write_lock_);
  // The index never goes away once it exists, so the check holds for the write below.
  if (!has_text_search()) return text_not_enabled();
  // The text is copied, not moved, because the next line still passes it on by pointer. It
  // replaces a "text" key the caller supplied; metadata that is not an object goes through
  // unchanged.
  if (metadata.is_object()) metadata["text"] = text;
  return set_locked(std::move(id), std::move(vector), std::move(metadata), nullptr, &text);
}

// Looks under a shared lock first, so a call with nothing to commit, or without an index, does not
// ask for the writer.
Status VectorStore::commit_text() {
  {
    std::shared_lock lock(side_indexes_.mutex());
    const TextIndex* index = text_index_of(side_indexes_);
    if (index == nullptr || !index->has_uncommitted_changes()) return Status::OK();
  }
  // The shared hold has ended by here, and another thread may have done the work in between, hence
  // the second check. `text` needs no null test, since an index was already seen inside it.
  SideIndexes::Writer side = side_indexes_.writer();
  TextSideIndex* text = side.find<TextSideIndex>();
  if (!text->has_unsynced_files()) return Status::OK();
  return text->sync_files();
}

// Unfiltered, but ids without a live record are still dropped by `text_candidates`.
Result<std::vector<TextHit>> VectorStore::search_text(std::string_view query, size_t k,
                                                      const TextCollectionStats* stats) const {
  return text_candidates(query, k, nullptr, stats);
}

Result<TextCollectionStats> VectorStore::text_stats(std::string_view query) const {
  std::shared_lock lock(side_indexes_.mutex());
  const TextIndex* index = text_index_of(side_indexes_);
  if (index == nullptr) return text_not_enabled();
  return index->collection_stats(query);
}

Result<std::vector<TextHit>> VectorStore::text_candidates(std::string_view query, size_t limit,
                                                          const MetadataFilter* filter,
                                                          const TextCollectionStats* stats) const {
  return within_one_numbering([&]() -> Result<std::vector<TextHit>> {
    // The filter's bitmap is taken first, under its own hold of the side-index lock; a record
    // written or deleted between the two holds is caught by the liveness test below.
    std::optional<Roaring> bitmap;
    if (filter != nullptr) {
      std::shared_lock lock(side_indexes_.mutex());
      bitmap = filter_cache_.evaluate(*filter, side_indexes_.metadata());
    }
    // Asked only of documents that would enter the top `limit`.
    const std::function<bool(std::string_view)> accept = [&](std::string_view id) {
      const std::optional<uint32_t> slot = records_.live_slot(id);
      if (!slot) return false;
      if (filter == nullptr) return true;
      if (bitmap) return bitmap->contains(*slot);
      return records_.with_record_by_slot(*slot, [&](const Record* r) {
        return r != nullptr && r->metadata && filter->matches(*r->metadata);
      });
    };
    std::shared_lock lock(side_indexes_.mutex());
    const TextIndex* index = text_index_of(side_indexes_);
    if (index == nullptr) return text_not_enabled();
    if (limit == 0) return std::vector<TextHit>{};
    return index->search(query, limit, &accept, stats);
  });
}

Result<std::vector<HybridResult>> VectorStore::search_hybrid(
    std::span<const float> query_vector, std::string_view query_text, size_t k,
    const MetadataFilter* filter, std::optional<float> alpha, std::optional<size_t> rrf_k,
    std::optional<size_t> ef, const TextCollectionStats* text_stats) const {
  if (query_vector.size() != dimensions()) {
    return Status::Error("Query vector dimension " + std::to_string(query_vector.size()) +
                         " does not match store dimension " + std::to_string(dimensions()));
  }
  if (!has_text_search()) return text_not_enabled();
  if (k == 0) return std::vector<HybridResult>{};

  // Both sides over-fetch so that the fusion finds overlap; more under a filter.
  const size_t candidates = times(k, filter != nullptr ? 4 : 2);
  const size_t beam = ef.value_or(times(candidates, 2));
  TARN_ASSIGN_OR_RETURN(std::vector<SearchResult> vector_hits,
                        search_impl(query_vector, candidates, filter, beam, std::nullopt));
  TARN_ASSIGN_OR_RETURN(std::vector<TextHit> text_hits,
                        text_candidates(query_text, candidates, filter, text_stats));

  std::vector<RankedValue> vector_list;
  vector_list.reserve(vector_hits.size());
  for (const SearchResult& h : vector_hits) vector_list.push_back({h.id, h.distance});
  std::vector<RankedValue> text_list;
  text_list.reserve(text_hits.size());
  for (const TextHit& h : text_hits) text_list.push_back({h.id, h.score});
  std::vector<FusedHit> fused = weighted_reciprocal_rank_fusion(
      vector_list, text_list, k, rrf_k.value_or(kDefaultRrfK), alpha.value_or(kDefaultAlpha));

  // Metadata: the vector hits carry theirs; text-only hits read the live record's.
  std::unordered_map<std::string_view, const json*> known;
  for (const SearchResult& h : vector_hits) known.emplace(h.id, &h.metadata);
  std::vector<HybridResult> out;
  out.reserve(fused.size());
  for (FusedHit& f : fused) {
    HybridResult r{std::move(f.id), f.score, f.keyword_score, f.semantic_score, json()};
    if (const auto it = known.find(r.id); it != known.end()) {
      r.metadata = *it->second;
    } else {
      // Looked up by id in one hold of the table, so that a compaction since the text search
      // cannot hand over another record's metadata (both searches already gave ids).
      std::optional<Record> rec = records_.get(r.id);
      r.metadata = rec && rec->metadata ? std::move(*rec->metadata) : DEFAULT_METADATA();
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tarndb
