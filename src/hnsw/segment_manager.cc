/*
 * Search gathers candidates from one view: first the mutable segment under its read lock, then the
 * frozen segments, serially or in parallel, and cuts them to k at the end. Writes go to the
 * mutable segment until it is full. Freezing or a batch build then appends a frozen segment,
 * publishes a new view, collects a finished background merge and asks the policy whether to start
 * another. The merge thread hands back its result through a shared state object, and the owner
 * swaps it in only if its sources still lead the frozen list. Both merge paths end in
 * merge_frozen_segments, which extends a copy of the largest graph or rebuilds from all vectors.
 * Segment ids and the generation are plain counters, so the changing methods rely on having one
 * owner at a time.
 */
#include "hnsw/segment_manager.h"

#include <pthread.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "common/check.h"
#include "common/progress.h"
#include "common/tsan_handoff.h"
#include "hnsw/parallel_builder.h"
#include "hnsw/pending_merge_marker.h"

namespace tarndb {

namespace {

// One SQ8 segment rules out a merge of the whole list, because collect_from_segments fails on the
// first one it meets. Both merge paths ask this before they spend any work. An empty list gives
// false.
bool holds_sq8(const FrozenList& segments) {
  for (const auto& s : segments) {
    if (s->index().storage().is_sq8()) return true;
  }
  return false;
}

// The merge thread: collect, build, write the files of a persistent store, return the segment.
Result<std::shared_ptr<const FrozenSegment>> run_merge(
    const FrozenMergeInput& input, const SegmentConfig& config, uint64_t merged_id,
    const std::optional<std::filesystem::path>& dir, const SegmentManager::SegmentWriter& writer) {
  // The merge finishes in memory before the disk is touched, so a failed merge leaves neither a
  // segment file nor a marker.
  TARN_ASSIGN_OR_RETURN(HNSWIndex merged, merge_frozen_segments(config, input.segments));
  auto segment = std::make_shared<const FrozenSegment>(std::move(merged), merged_id);
  if (dir) {
    // A store that was never flushed has no segments directory yet; without it every merge
    // would fail and the frozen segments would pile up until the first flush.
    TARN_RETURN_IF_ERROR(posix_file_system()->create_dir_all(dir->string()));
    // The segment file comes first: a marker always names a complete file.
    TARN_RETURN_IF_ERROR(writer(*segment, *dir / segment_file_name(merged_id)));
    // The marker carries the source ids as well as the merged id, so a reader of it can tell which
    // listed segments the new file stands for.
    PendingMergeMarker marker{merged_id, input.source_segment_ids, input.total_vectors};
    TARN_RETURN_IF_ERROR(write_pending_merge_marker(*dir, marker));
  }
  return std::shared_ptr<const FrozenSegment>(std::move(segment));
}

}  // namespace

// ---- policy ----

std::optional<FrozenMergeInput> FrozenMergeInput::from(const FrozenList& frozen) {
  // A single segment has nothing to be combined with, so callers treat the empty optional as "no
  // merge possible".
  if (frozen.size() < 2) return std::nullopt;
  FrozenMergeInput input;
  input.segments = frozen;
  for (const auto& s : frozen) {
    input.source_segment_ids.push_back(s->id());
    input.total_vectors += s->len();
  }
  return input;
}

// The segment count is tested first, so max_segments forces a merge whatever the sizes are. The
// size rules below decide only for counts from min_segments up to max_segments - 1.
bool MergePolicy::should_merge_input(const FrozenMergeInput& input) const {
  const size_t n = input.segments.size();
  if (n >= max_segments) return true;
  if (n < min_segments) return false;
  size_t smallest = SIZE_MAX;
  size_t largest = 0;
  for (const auto& s : input.segments) {
    smallest = std::min(smallest, s->len());
    largest = std::max(largest, s->len());
  }
  if (input.total_vectors >= min_vectors) {
    // The subtraction cannot wrap, since the total includes the largest segment. With the default
    // threshold of 4, sizes 8000, 1000 and 1000 give 2000 * 4 >= 8000 and merge, while 8000 and
    // 1000 give 4000 < 8000 and wait for more segments.
    const double others = static_cast<double>(input.total_vectors - largest);
    return others * static_cast<double>(size_ratio_threshold) >= static_cast<double>(largest);
  }
  // Small lists merge only when they are lopsided: with the default threshold, 500 and 100 give 5
  // and merge, while 400 and 100 give exactly 4 and do not. An empty smallest segment counts as 1,
  // which avoids a division by zero.
  const float ratio =
      static_cast<float>(largest) / static_cast<float>(std::max<size_t>(smallest, 1));
  return ratio > size_ratio_threshold;
}

// ---- view ----

Result<std::vector<SegmentSearchResult>> PublishedSegmentView::search(std::span<const float> query,
                                                                      size_t k, size_t ef) const {
  return search_impl(query, k, ef, nullptr);
}

Result<std::vector<SegmentSearchResult>> PublishedSegmentView::search_with_filter(
    std::span<const float> query, size_t k, size_t ef, FilterRef slot_filter,
    const FilterPlan* plan) const {
  return search_impl(query, k, ef, &slot_filter, plan);
}

size_t PublishedSegmentView::searched_segments() const {
  // The mutable segment and the frozen ones are counted by the same rule, so a freshly replaced,
  // still empty mutable segment adds nothing.
  size_t n = mutable_len() > 0 ? 1 : 0;
  for (const auto& s : *frozen_) n += s->is_empty() ? 0 : 1;
  return n;
}

Result<std::vector<SegmentSearchResult>> PublishedSegmentView::search_impl(
    std::span<const float> query, size_t k, size_t ef, const FilterRef* filter,
    const FilterPlan* plan) const {
  using Hits = Result<std::vector<SegmentSearchResult>>;
  // The lock covers only this lambda. The frozen segments are searched after it is released, so a
  // long fan-out does not hold up a writer waiting for the mutable segment.
  Hits mine = mutable_segment_->with_read([&](const MutableSegment& m) -> Hits {
    return filter ? m.search_with_filter(query, k, ef, *filter, plan) : m.search(query, k, ef);
  });
  if (!mine.ok()) return mine.status();
  std::vector<SegmentSearchResult> results = std::move(mine).value();

  const FrozenList& frozen = *frozen_;
  size_t expected = results.size();
  // No segment is expected to give more than min(k, its length) hits, so this reserves enough to
  // append without reallocating. With k = 10, frozen segments of 3 and 500 vectors add 3 + 10.
  for (const auto& s : frozen) expected += std::min(k, s->len());
  results.reserve(expected);
  auto search_one = [&](size_t i) -> Hits {
    const FrozenSegment& s = *frozen[i];
    return filter ? s.search_with_filter(query, k, ef, *filter, plan) : s.search(query, k, ef);
  };
  // A short list is searched on the calling thread and stops at the first error; from four
  // segments on, every search is started and the errors are looked at afterwards.
  if (frozen.size() < 4) {
    for (size_t i = 0; i < frozen.size(); ++i) {
      Hits hits = search_one(i);
      if (!hits.ok()) return hits.status();
      results.insert(results.end(), hits->begin(), hits->end());
    }
  } else {
    // Each task fills only the element at its own index, so the tasks need no lock between them,
    // and the results stay in segment order however the tasks are scheduled.
    std::vector<std::optional<Hits>> per(frozen.size());
    TbbHandoff handoff;
    handoff.release();
    tbb::parallel_for(size_t{0}, frozen.size(), [&](size_t i) {
      // The handoff calls pair up in both directions: the caller's release before the loop with
      // this acquire, and each task's release with the caller's acquire after the loop. A change
      // to the fan-out has to keep both pairs.
      handoff.acquire();
      per[i].emplace(search_one(i));
      handoff.release();
    });
    handoff.acquire();
    // Walking the slots in index order returns the error of the earliest failing segment, the same
    // one the serial path would return, rather than whichever task failed first.
    for (auto& hits : per) {
      if (!hits->ok()) return hits->status();
      results.insert(results.end(), (*hits)->begin(), (*hits)->end());
    }
  }
  merge_top_k_segment_results(results, k);
  return results;
}

// This only builds a view; it neither swaps it in nor touches the manager's generation, so the
// caller supplies the number. The mutable segment is shared with this view, so later inserts into
// it show up in both.
std::shared_ptr<const PublishedSegmentView> PublishedSegmentView::clone_with_frozen(
    FrozenList frozen, uint64_t generation) const {
  return std::make_shared<const PublishedSegmentView>(
      std::make_shared<const FrozenList>(std::move(frozen)), mutable_segment_, generation,
      config_);
}

size_t PublishedSegmentView::mutable_len() const {
  return mutable_segment_->with_read([](const MutableSegment& m) { return m.len(); });
}

size_t PublishedSegmentView::len() const {
  // Both parts come from one view, so a freeze running meanwhile cannot count vectors twice: the
  // old view has them in its mutable segment, the new one in its frozen list.
  size_t total = mutable_len();
  for (const auto& s : *frozen_) total += s->len();
  return total;
}

// ---- manager: construction ----

SegmentManager::SegmentManager(const SegmentConfig& config, MutableSegment initial)
    : config_(config),
      published_(std::make_shared<const PublishedSegmentView>(
          std::make_shared<const FrozenList>(),
          std::make_shared<SharedMutableSegment>(std::move(initial)), 0, config)),
      segment_writer_([](const FrozenSegment& s, const std::filesystem::path& file) {
        // This default writer stays in use until set_segment_writer installs another. A merge
        // copies the writer when it starts, so a replacement affects later merges only.
        return s.save(file);
      }) {}

Result<std::unique_ptr<SegmentManager>> SegmentManager::create(const SegmentConfig& config) {
  TARN_ASSIGN_OR_RETURN(MutableSegment initial, MutableSegment::for_config(config));
  // The constructor is private, so std::make_unique cannot reach it and the object is created with
  // new here.
  return std::unique_ptr<SegmentManager>(new SegmentManager(config, std::move(initial)));
}

Result<std::unique_ptr<SegmentManager>> SegmentManager::build_parallel_with_slots_from_refs(
    const SegmentConfig& config, std::span<const std::span<const float>> vectors,
    std::span<const uint32_t> slots) {
  TARN_CHECK(vectors.size() == slots.size(), "one slot per vector");
  TARN_ASSIGN_OR_RETURN(HNSWIndex index,
                        HNSWIndex::build_parallel_from_refs(config.dimensions, config.params,
                                                            config.distance_fn,
                                                            config.quantization, vectors));
  return from_index(config, std::move(index), slots);
}

std::unique_ptr<SegmentManager> SegmentManager::from_index(const SegmentConfig& config,
                                                           HNSWIndex index,
                                                           std::span<const uint32_t> slots) {
  TARN_CHECK(index.len() == slots.size(), "one slot per node");
  // The capacity never drops below the node count: an index of 250000 nodes gets 250000, and one
  // of 20 nodes gets the default.
  const size_t capacity = std::max(index.len(), kDefaultSegmentCapacity);
  MutableSegment initial = MutableSegment::from_index(
      std::move(index), std::vector<uint32_t>(slots.begin(), slots.end()), capacity);
  return std::unique_ptr<SegmentManager>(new SegmentManager(config, std::move(initial)));
}

SegmentManager::~SegmentManager() {
  // Destroying a std::thread that is still joinable terminates the process, so a pending merge is
  // joined here. Its result is not published; with a directory set, the marker written by the
  // thread is what remains for apply_pending_merge_from_disk.
  if (pending_merge_ && pending_merge_->handle.joinable()) pending_merge_->handle.join();
}

// ---- manager: publication ----

void SegmentManager::publish(FrozenList frozen,
                             std::shared_ptr<SharedMutableSegment> mutable_segment) {
  // The counter moves before the view is built, so the view carries the new number: at generation
  // 7 the published view says 8.
  ++generation_;
  published_.store(std::make_shared<const PublishedSegmentView>(
      std::make_shared<const FrozenList>(std::move(frozen)), std::move(mutable_segment),
      generation_, config_));
}

void SegmentManager::publish_frozen_segment(std::shared_ptr<const FrozenSegment> segment) {
  auto view = read_view();
  // This copies the shared pointers, not the segments, and leaves the published list untouched for
  // readers. Between this read and the publish no one else may change the list, or that change
  // would be lost; the exclusive engine lock ensures it.
  FrozenList frozen = view->frozen();
  frozen.push_back(std::move(segment));
  publish(std::move(frozen), view->mutable_segment());
}

void SegmentManager::restore_all_frozen(FrozenList frozen) {
  publish(std::move(frozen), read_view()->mutable_segment());
}

PublishedFrozenSnapshot SegmentManager::published_frozen_snapshot() const {
  PublishedFrozenSnapshot snap;
  // The list is copied once and the ids and the total are computed from that copy, so the three
  // fields agree with one another and the ids follow list order.
  snap.segments = read_view()->frozen();
  for (const auto& s : snap.segments) {
    snap.segment_ids.push_back(s->id());
    snap.total_vectors += s->len();
  }
  return snap;
}

size_t SegmentManager::total_memory() const {
  auto view = read_view();
  size_t total =
      view->mutable_segment()->with_read([](const MutableSegment& m) { return m.memory_usage(); });
  for (const auto& s : view->frozen()) total += s->memory_usage();
  return total;
}

// Later segments are allowed, because freezes and batches append at the end while a merge runs.
// For ids {3, 4} the list {3, 4, 7} matches, while {4, 3} and {3} do not. An empty id list matches
// anything.
bool SegmentManager::frozen_prefix_matches_ids(const FrozenList& frozen,
                                               std::span<const uint64_t> ids) {
  if (frozen.size() < ids.size()) return false;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (frozen[i]->id() != ids[i]) return false;
  }
  return true;
}

// ---- manager: writes ----

Result<uint32_t> SegmentManager::insert_into_published_mutable(std::span<const float> vector,
                                                               uint32_t slot) {
  const bool full = read_view()->mutable_segment()->with_read(
      [](const MutableSegment& m) { return m.is_full(); });
  // If the freeze fails, the error is returned and the vector is not inserted.
  if (full) TARN_RETURN_IF_ERROR(freeze_mutable());
  // The view is read again on purpose: after a freeze the earlier view still names the old, full
  // segment, and a vector inserted there would be missing from the published set.
  return read_view()->mutable_segment()->with_write(
      [&](MutableSegment& m) { return m.insert_with_slot(vector, slot); });
}

Status SegmentManager::freeze_mutable() {
  // The replacement is created before anything else, so a failure here leaves the published view
  // and the counters as they were.
  TARN_ASSIGN_OR_RETURN(MutableSegment fresh, MutableSegment::for_config(config_));
  auto view = read_view();
  // The full segment is frozen from a copy: readers holding the current view keep searching
  // the original until they drop the view, and the next view is published only once the
  // frozen segment is complete, so no reader ever misses these vectors.
  std::optional<Result<MutableSegment>> copy = view->mutable_segment()->with_read(
      [](const MutableSegment& m) -> std::optional<Result<MutableSegment>> {
        // An empty segment yields no copy: the mutable segment is still replaced, but no frozen
        // segment is appended and no id is used.
        if (m.is_empty()) return std::nullopt;
        return m.clone();
      });
  FrozenList frozen = view->frozen();
  auto replacement = std::make_shared<SharedMutableSegment>(std::move(fresh));
  if (copy) {
    if (!copy->ok()) return copy->status();
    TARN_ASSIGN_OR_RETURN(FrozenSegment segment,
                          FrozenSegment::from_mutable(std::move(**copy), next_segment_id_));
    // The id is consumed only after the frozen segment exists, so a failed freeze leaves no gap in
    // the numbering.
    ++next_segment_id_;
    frozen.push_back(std::make_shared<const FrozenSegment>(std::move(segment)));
    ++generation_;  // the rollover; the publication below counts the frozen append
  }
  // With vectors to freeze the generation moves by two, from 5 to 7 for example; with an empty
  // segment only this publication counts, giving 6.
  publish(std::move(frozen), std::move(replacement));
  // Completion comes before the start of a new merge because a pending one blocks it, and because
  // the policy should judge the list after the finished merge has shortened it. With false this
  // does not wait, so an insert that triggers a freeze is not held up by a running merge.
  complete_pending_merge(false);
  try_start_background_merge();
  return Status::OK();
}

Status SegmentManager::insert_batch_parallel_from_refs(
    std::span<const std::span<const float>> vectors, std::span<const uint32_t> slots) {
  TARN_CHECK(vectors.size() == slots.size(), "one slot per vector");
  // Returning here keeps an empty batch from publishing an empty frozen segment and using up an
  // id.
  if (vectors.empty()) return Status::OK();
  TARN_ASSIGN_OR_RETURN(HNSWIndex index,
                        HNSWIndex::build_parallel_from_refs(config_.dimensions, config_.params,
                                                            config_.distance_fn,
                                                            config_.quantization, vectors));
  return add_frozen_from_index(std::move(index), slots);
}

Status SegmentManager::add_frozen_from_index(HNSWIndex index, std::span<const uint32_t> slots) {
  NodeStorage& storage = index.storage_mut();
  const size_t n = storage.len();
  // Extra slots are tolerated and ignored; fewer slots than nodes would make the loop below read
  // past the end of the span.
  TARN_CHECK(slots.size() >= n, "one slot per node");
  // Like a frozen mutable segment, a frozen SQ8 graph must hold codes, not a raw buffer.
  Status trained = storage.flush_sq8_training();
  if (!trained.ok()) return HNSWError::storage(trained.message());
  // slots[i] refers to node i as the index was built, so the slots are written before the layout
  // pass below reorders the graph.
  for (size_t i = 0; i < n; ++i) storage.set_stored_id(static_cast<uint32_t>(i), slots[i]);
  // Frozen graphs are read-only from here on: lay them out for search once, as freezing does.
  if (n > 0) (void)index.optimize_cache_locality();
  publish_frozen_segment(std::make_shared<const FrozenSegment>(std::move(index), next_segment_id_));
  ++next_segment_id_;
  // A store that only ever adds batches never freezes its mutable segment, so a finished
  // merge is published here too; otherwise it would wait forever and block every later merge.
  complete_pending_merge(false);
  try_start_background_merge();
  return Status::OK();
}

Status SegmentManager::flush() {
  // Without this test, freeze_mutable would still swap in a new empty segment and advance the
  // generation although nothing had changed.
  if (mutable_len() == 0) return Status::OK();
  return freeze_mutable();
}

Result<std::optional<MergeStats>> SegmentManager::optimize() {
  TARN_RETURN_IF_ERROR(flush());
  return merge_all_frozen();
}

Result<std::optional<MergeStats>> SegmentManager::merge_all_frozen() {
  // A background merge still running is finished first; it may already have merged most (or
  // all) of the segments, and its work counts in what this call reports.
  std::optional<MergeStats> drained;
  Progress* progress = Progress::current();
  while (pending_merge_) {
    // Without a Progress the loop goes straight to the blocking join. With one it polls every 10
    // ms so that a stop is noticed, and joins only after done is set, when the thread has almost
    // nothing left to do.
    if (progress != nullptr && !pending_merge_->state->done.load(std::memory_order_acquire)) {
      // The caller may stop while the merge thread works: it is left to finish on its own,
      // and whoever completes it next publishes it.
      if (progress->stop_requested()) return Status::Cancelled();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    const PendingMergeCompletion done = complete_pending_merge(true);
    if (done.replaced) {
      MergeStats s;
      s.segments_merged = *done.replaced;
      // complete_pending_merge puts the merged segment at the head of the list, and `replaced` is
      // set only when it did so; front() therefore exists and is that segment.
      s.vectors_merged = read_view()->frozen().front()->len();
      drained = s;
    }
  }
  const FrozenList previous = read_view()->frozen();
  std::optional<FrozenMergeInput> input = FrozenMergeInput::from(previous);
  // When the background merge already left a single segment, there is nothing more to combine and
  // its numbers are the answer.
  if (!input) return drained;
  // SQ8 segments keep only codes; rebuilding from decoded codes would quantize twice, so such
  // segments are left as they are.
  if (holds_sq8(input->segments)) return drained;

  // The sources stay published while the merge runs (searches keep finding their vectors);
  // the merged segment replaces them in one swap. The generation advances as it would for
  // taking the list out and putting the result (or the old list) back.
  ++generation_;
  if (input->total_vectors == 0) {
    restore_all_frozen(previous);
    return drained;
  }
  const auto start = std::chrono::steady_clock::now();
  size_t vectors_merged = 0;
  Result<HNSWIndex> merged = merge_frozen_segments(config_, input->segments, &vectors_merged);
  const auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start);
  // The sources were never taken out of the published view, so publishing the same list again
  // loses nothing. Work drained from the background merge stays published too, even though its
  // statistics are not returned.
  if (!merged.ok()) {
    restore_all_frozen(previous);
    return merged.status();
  }
  FrozenList result;
  if (!merged->is_empty()) {
    result.push_back(std::make_shared<const FrozenSegment>(std::move(merged).value(),
                                                           next_segment_id_));
    ++next_segment_id_;
  }
  // The whole list is replaced, not just a prefix. That is correct because no merge is pending at
  // this point and the exclusive lock has kept the list equal to `previous`.
  publish(std::move(result), read_view()->mutable_segment());

  MergeStats stats;
  stats.vectors_merged = vectors_merged;
  stats.segments_merged = input->segments.size();
  // The background merge's output was one of this merge's sources.
  if (drained) stats.segments_merged += drained->segments_merged - 1;
  stats.fast_path_inserts = stats.vectors_merged;
  stats.join_set_insert_duration = duration;
  stats.total_duration = duration;
  last_merge_stats_ = stats;
  return std::optional<MergeStats>(stats);
}

// ---- background merge ----

void SegmentManager::try_start_background_merge() {
  // A single merge slot keeps two merges from working on overlapping sources.
  if (pending_merge_) return;
  std::optional<FrozenMergeInput> input = FrozenMergeInput::from(read_view()->frozen());
  if (!input || !merge_policy_.should_merge_input(*input)) return;
  // A merge of SQ8 segments can only fail (no full-precision vectors); do not start one.
  if (holds_sq8(input->segments)) return;

  // The id is reserved before the thread starts, so segments frozen meanwhile get higher ids and
  // cannot share a file name with the merge output. It stays used even if the merge fails, which
  // leaves a gap.
  const uint64_t merged_id = next_segment_id_++;
  auto state = std::make_shared<MergeThreadState>();
  PendingMergeState pending;
  pending.state = state;
  pending.source_segment_ids = input->source_segment_ids;
  pending.merged_id = merged_id;
  try {
    // The thread gets its own copies of the config, directory and writer, so setters called later
    // do not race with it. The captured input holds shared pointers that keep the source segments
    // alive even if the list drops them.
    pending.handle = std::thread([input = std::move(*input), config = config_, merged_id,
                                  dir = pending_merge_dir_, writer = segment_writer_, state]() {
      // The result is stored before the flag. The release store pairs with the acquire loads of
      // done, so whoever sees true also sees the complete result.
      state->result.emplace(run_merge(input, config, merged_id, dir, writer));
      state->done.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    std::fprintf(stderr, "tarndb: failed to spawn thread\n");
    std::abort();
  }
  pthread_setname_np(pending.handle.native_handle(), "tarn-merge");
  pending_merge_ = std::move(pending);
}

PendingMergeCompletion SegmentManager::complete_pending_merge(bool wait) {
  using State = PendingMergeCompletion::State;
  // Idle and NotReady return before anything is modified, so callers may call this after every
  // write at little cost.
  if (!pending_merge_) return {State::Idle, std::nullopt};
  if (!wait && !pending_merge_->state->done.load(std::memory_order_acquire)) {
    return {State::NotReady, std::nullopt};
  }
  // The state is moved out and the member cleared first, so every later return, including failure
  // and discard, leaves the manager free to start another merge.
  PendingMergeState pending = std::move(*pending_merge_);
  pending_merge_.reset();
  pending.handle.join();

  auto& result = pending.state->result;
  // After a failed merge the sources are still in the published list, so searches are unaffected
  // and a later call can try again.
  if (!result || !result->ok()) return {State::Finished, std::nullopt};

  auto view = read_view();
  const FrozenList& frozen = view->frozen();
  if (!frozen_prefix_matches_ids(frozen, pending.source_segment_ids)) {
    // The frozen list changed while the merge ran (a synchronous merge, a restore): the result
    // no longer describes a prefix of it.
    if (pending_merge_dir_) discard_pending_merge_artifacts(*pending_merge_dir_, pending.merged_id);
    return {State::Finished, std::nullopt};
  }
  // The merged segment takes the place of its sources and newer segments keep their order behind
  // it: sources {1, 2, 3} merged into 4, with 5 frozen meanwhile, turn {1, 2, 3, 5} into {4, 5}.
  FrozenList replaced;
  replaced.push_back(std::move(result->value()));
  replaced.insert(replaced.end(),
                  frozen.begin() + static_cast<ptrdiff_t>(pending.source_segment_ids.size()),
                  frozen.end());
  publish(std::move(replaced), view->mutable_segment());
  if (pending_merge_dir_) clear_pending_merge_meta(*pending_merge_dir_);
  return {State::Finished, pending.source_segment_ids.size()};
}

// This ends because a waiting completion clears the pending merge whether or not it succeeded, and
// does not start a new one.
void SegmentManager::drain_pending_merge() {
  while (pending_merge_) complete_pending_merge(true);
}

// ---- merge building blocks ----

Status collect_from_segments(const FrozenList& segments,
                             std::vector<std::span<const float>>& vectors,
                             std::vector<uint32_t>& slots) {
  size_t total = 0;
  for (const auto& s : segments) total += s->len();
  vectors.reserve(total);
  slots.reserve(total);
  for (const auto& s : segments) {
    const NodeStorage& storage = s->index().storage();
    // An error can leave the output vectors partly filled with earlier segments, so they must not
    // be used after a failure.
    if (storage.is_sq8()) {
      return HNSWError::storage("Cannot merge SQ8 segments: full-precision vectors are not kept");
    }
    for (size_t i = 0; i < storage.len(); ++i) {
      const uint32_t node = static_cast<uint32_t>(i);
      // The spans point into the segment's storage and nothing is copied, so the segments must
      // outlive `vectors`.
      vectors.push_back(storage.get_vector_ref(node));
      slots.push_back(storage.stored_id(node));
    }
  }
  return Status::OK();
}

Result<HNSWIndex> merge_frozen_segments(const SegmentConfig& config, const FrozenList& segments,
                                        size_t* vectors_merged) {
  // The largest source is the base; its nodes come first, in its own node order.
  size_t base = 0;
  for (size_t i = 1; i < segments.size(); ++i) {
    // The strict comparison makes the earliest segment the base when sizes are equal.
    if (segments[i]->len() > segments[base]->len()) base = i;
  }
  FrozenList ordered;
  ordered.reserve(segments.size());
  // An empty input leaves `ordered` empty as well; the check for no vectors below then returns
  // before ordered.front() is reached.
  if (!segments.empty()) ordered.push_back(segments[base]);
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i != base) ordered.push_back(segments[i]);
  }
  std::vector<std::span<const float>> vectors;
  std::vector<uint32_t> slots;
  TARN_RETURN_IF_ERROR(collect_from_segments(ordered, vectors, slots));
  if (vectors.empty()) return HNSWError::storage("No vectors to merge").status();
  if (vectors_merged != nullptr) *vectors_merged = vectors.size();
  const HNSWIndex& base_index = ordered.front()->index();
  // The other sources' vectors go into a copy of the largest graph; a base that cannot serve
  // (other parameters or metric, SQ8) means a rebuild from all the vectors.
  const bool on_base = !base_index.is_empty() && base_index.entry_point().has_value() &&
                       base_index.params() == config.params &&
                       base_index.distance_function() == config.distance_fn &&
                       base_index.dimensions() == config.dimensions && !config.quantization;
  // A rebuild numbers its nodes from the same `vectors` order, so `slots` fits both paths.
  if (!on_base) return build_merged_index(config, vectors, slots);

  // The builder receives all vectors, those already in the base included, so the base must lead
  // the list for positions to equal node ids. Sources of 100, 900 and 50 vectors are ordered 900,
  // 100, 50: nodes 0-899 are the base, 900-999 and 1000-1049 the inserted ones.
  TARN_ASSIGN_OR_RETURN(std::unique_ptr<ParallelBuilder> builder,
                        ParallelBuilder::create_on(base_index, vectors));
  TARN_RETURN_IF_ERROR(builder->build());
  TARN_ASSIGN_OR_RETURN(HNSWIndex index, std::move(*builder).into_index());
  NodeStorage& storage = index.storage_mut();
  for (size_t i = 0; i < storage.len(); ++i) {
    // Every id is written, the base's too, and before the reordering below, while node i still
    // corresponds to slots[i].
    storage.set_stored_id(static_cast<uint32_t>(i), slots[i]);
  }
  (void)index.optimize_cache_locality();
  return index;
}

Result<HNSWIndex> build_merged_index(const SegmentConfig& config,
                                     std::span<const std::span<const float>> vectors,
                                     std::span<const uint32_t> slots) {
  TARN_ASSIGN_OR_RETURN(HNSWIndex index,
                        HNSWIndex::build_parallel_from_refs(config.dimensions, config.params,
                                                            config.distance_fn,
                                                            config.quantization, vectors));
  NodeStorage& storage = index.storage_mut();
  Status trained = storage.flush_sq8_training();
  if (!trained.ok()) return HNSWError::storage(trained.message()).status();
  // No size check guards this loop, so callers must pass at least one slot per vector, in the same
  // order as `vectors`.
  for (size_t i = 0; i < storage.len(); ++i) {
    storage.set_stored_id(static_cast<uint32_t>(i), slots[i]);
  }
  if (!index.is_empty()) (void)index.optimize_cache_locality();
  return index;
}

}  // namespace tarndb
