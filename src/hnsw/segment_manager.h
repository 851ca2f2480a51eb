// SegmentManager: indexes a store's vectors in one mutable segment (every single insert goes
// there) and a list of frozen segments, merged in the background into larger ones.
//
// Readers never lock the manager: they take the current PublishedSegmentView, an immutable
// snapshot of the segment set, search every segment in it and merge the answers. Every change
// builds a new view and swaps it in atomically; a reader holding an older view keeps using the
// segments it names, which stay alive for as long as the view does.
//
// Thread safety:
// - `read_view()` may be called from any thread at any time.
// - Every other method is called under the store's engine lock: the const accessors with it
//   held shared or exclusively, everything that changes the manager with it held exclusively
//   (one owner at a time). Lock order: engine lock, then the mutable segment's lock.
// - A view's searches run on any number of threads; they hold the mutable segment's shared
//   lock only while searching it. Searches over four or more frozen segments fan out on the
//   process-wide worker pool, so a filter passed to a view search must be callable from
//   several threads at once.
// - At most one background merge thread runs per manager. It reads only frozen segments and
//   writes only its own files; its result is published by the owner, in
//   `complete_pending_merge`. Dropping the manager waits for a running merge to end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "common/status.h"
#include "hnsw/index.h"
#include "hnsw/segment.h"
#include "io/file_system.h"

namespace tarndb {

using FrozenList = std::vector<std::shared_ptr<const FrozenSegment>>;

//! Tuning for merge strategies this engine does not use; carried with the policy only.
struct MergeConfig {
  std::optional<size_t> fast_ef;
  size_t min_coverage = 2;
  bool parallel_join_set = true;
};

//! The frozen segments a merge would combine: the whole current frozen list.
struct FrozenMergeInput {
  FrozenList segments;
  std::vector<uint64_t> source_segment_ids;  //!< same order as `segments`
  size_t total_vectors = 0;                  //!< sum of their node counts

  //! None with fewer than 2 segments.
  static std::optional<FrozenMergeInput> from(const FrozenList& frozen);
};

struct MergePolicy {
  MergeConfig merge_config;
  size_t min_segments = 2;
  size_t max_segments = 8;
  size_t min_vectors = 1000;
  float size_ratio_threshold = 4.0f;
  //! Persisted with the policy; not consulted by the merge decision.
  bool enabled = true;

  //! n ≥ max_segments → merge; n < min_segments → no. With total ≥ min_vectors, merge once the
  //! segments other than the largest hold at least largest / size_ratio_threshold vectors: a
  //! merge inserts them into a copy of the largest (merge_frozen_segments), so the largest grows
  //! by a constant factor at every merge, and over a bulk load in many blocks each vector is
  //! inserted into a merged graph once and copied O(log n) times. Below min_vectors, merge when
  //! largest / max(smallest, 1) > size_ratio_threshold.
  bool should_merge_input(const FrozenMergeInput& input) const;
};

//! Filled by the synchronous merge (`merge_all_frozen`).
struct MergeStats {
  size_t vectors_merged = 0;
  size_t segments_merged = 0;
  size_t join_set_size = 0;
  size_t fast_path_inserts = 0;
  size_t fallback_inserts = 0;
  std::chrono::nanoseconds join_set_duration{0};
  std::chrono::nanoseconds join_set_insert_duration{0};
  std::chrono::nanoseconds remaining_insert_duration{0};
  std::chrono::nanoseconds total_duration{0};
};

//! An immutable snapshot of the segment set.
class PublishedSegmentView {
 public:
  PublishedSegmentView(std::shared_ptr<const FrozenList> frozen,
                       std::shared_ptr<SharedMutableSegment> mutable_segment,
                       uint64_t generation, SegmentConfig config)
      : frozen_(std::move(frozen)), mutable_segment_(std::move(mutable_segment)),
        generation_(generation), config_(std::move(config)) {}

  //! Searches the mutable segment (under its shared lock) and every frozen segment (in
  //! parallel on the worker pool when there are 4 or more), then keeps the k nearest. Hits
  //! carry record slots; a slot present in two segments can appear twice. The first segment
  //! error, in segment order, is returned.
  Result<std::vector<SegmentSearchResult>> search(std::span<const float> query, size_t k,
                                                  size_t ef) const;
  //! As search; `slot_filter` receives record slots. With a plan, every segment searches on
  //! the path it names (HNSWIndex::search_with_filter).
  Result<std::vector<SegmentSearchResult>> search_with_filter(std::span<const float> query,
                                                              size_t k, size_t ef,
                                                              FilterRef slot_filter,
                                                              const FilterPlan* plan = nullptr) const;
  //! Segments that hold at least one vector (each is searched separately).
  size_t searched_segments() const;

  //! A view with the same mutable segment and config and another frozen list.
  std::shared_ptr<const PublishedSegmentView> clone_with_frozen(FrozenList frozen,
                                                                uint64_t generation) const;

  //! Vectors in the mutable segment and every frozen segment.
  size_t len() const;
  bool is_empty() const { return len() == 0; }
  size_t mutable_len() const;
  size_t frozen_count() const { return frozen_->size(); }
  const FrozenList& frozen() const { return *frozen_; }
  const std::shared_ptr<const FrozenList>& frozen_ptr() const { return frozen_; }
  const std::shared_ptr<SharedMutableSegment>& mutable_segment() const { return mutable_segment_; }
  uint64_t generation() const { return generation_; }
  const SegmentConfig& config() const { return config_; }

 private:
  Result<std::vector<SegmentSearchResult>> search_impl(std::span<const float> query, size_t k,
                                                       size_t ef, const FilterRef* filter,
                                                       const FilterPlan* plan = nullptr) const;

  std::shared_ptr<const FrozenList> frozen_;  //!< oldest merged result first
  std::shared_ptr<SharedMutableSegment> mutable_segment_;
  uint64_t generation_;
  SegmentConfig config_;
};

//! The current view, swapped atomically.
class PublishedSegments {
 public:
  explicit PublishedSegments(std::shared_ptr<const PublishedSegmentView> view)
      : current_(std::move(view)) {}
  std::shared_ptr<const PublishedSegmentView> load() const { return current_.load(); }
  void store(std::shared_ptr<const PublishedSegmentView> view) { current_.store(std::move(view)); }

 private:
  std::atomic<std::shared_ptr<const PublishedSegmentView>> current_;
};

//! A consistent copy of the frozen list, for persistence.
struct PublishedFrozenSnapshot {
  FrozenList segments;
  std::vector<uint64_t> segment_ids;
  size_t total_vectors = 0;
};

//! What `complete_pending_merge` did.
struct PendingMergeCompletion {
  enum class State : uint8_t {
    Idle,      //!< no merge was pending
    NotReady,  //!< the merge thread is still running; nothing changed
    Finished,  //!< the thread was joined
  };
  State state = State::Idle;
  //! With Finished: the number of source segments replaced, or none when the result was
  //! discarded (failure, or the frozen list changed meanwhile).
  std::optional<size_t> replaced;
};

class SegmentManager {
 public:
  //! Writes a merged segment to its file; replaceable so tests can observe the merge's files.
  using SegmentWriter =
      std::function<Status(const FrozenSegment&, const std::filesystem::path& file)>;

  //! `SegmentManager::new`: an empty mutable segment for `config`, no frozen segments.
  static Result<std::unique_ptr<SegmentManager>> create(const SegmentConfig& config);
  //! One graph built from `vectors` with the parallel builder becomes the mutable segment of
  //! a new manager, node i holding `slots[i]`; capacity max(node count, 100000).
  static Result<std::unique_ptr<SegmentManager>> build_parallel_with_slots_from_refs(
      const SegmentConfig& config, std::span<const std::span<const float>> vectors,
      std::span<const uint32_t> slots);
  //! A new manager whose mutable segment is `index` (built beforehand, for example with
  //! HNSWIndex::build_parallel_from_refs), node i holding `slots[i]`; capacity max(node count,
  //! 100000).
  static std::unique_ptr<SegmentManager> from_index(const SegmentConfig& config, HNSWIndex index,
                                                    std::span<const uint32_t> slots);

  ~SegmentManager();
  SegmentManager(const SegmentManager&) = delete;
  SegmentManager& operator=(const SegmentManager&) = delete;

  // ---- writes (engine lock held exclusively) ----

  //! The single-vector insert: freezes the mutable segment first when it is full, then
  //! inserts into the (possibly new) mutable segment. Returns the node id.
  Result<uint32_t> insert_into_published_mutable(std::span<const float> vector, uint32_t slot);
  //! Replaces the mutable segment by an empty one and, if it held vectors, publishes it frozen
  //! at the end of the frozen list. Then publishes a finished background merge and starts a
  //! new one when the policy asks for it.
  Status freeze_mutable();
  //! Builds one graph from the batch with the parallel builder and publishes it as a new frozen
  //! segment (node i holding `slots[i]`). An empty batch changes nothing.
  Status insert_batch_parallel_from_refs(std::span<const std::span<const float>> vectors,
                                         std::span<const uint32_t> slots);
  //! Publishes `index` as a frozen segment after writing slots[i] into node i's id field.
  Status add_frozen_from_index(HNSWIndex index, std::span<const uint32_t> slots);
  //! freeze_mutable when the mutable segment holds at least one vector.
  Status flush();
  //! flush, then merge_all_frozen.
  Result<std::optional<MergeStats>> optimize();
  //! Waits for a pending merge, then merges every frozen segment into one (synchronously, on
  //! the worker pool). None with fewer than 2 frozen segments, or when they hold no
  //! full-precision vectors (SQ8 segments). On error the frozen list is unchanged. A stop
  //! requested through the calling thread's Progress (common/progress.h) returns
  //! Status::Cancelled(), leaving a background merge to finish on its own.
  Result<std::optional<MergeStats>> merge_all_frozen();
  //! Starts the background merge when none is pending and the policy asks for one.
  void try_start_background_merge();
  //! Publishes (or discards) a finished background merge; with `wait`, waits for it first.
  PendingMergeCompletion complete_pending_merge(bool wait);
  //! complete_pending_merge(true) until no merge is pending.
  void drain_pending_merge();
  //! Publishes `frozen` as the frozen list (recovery, failed merges).
  void restore_all_frozen(FrozenList frozen);

  // ---- reads ----

  //! The current view; any thread.
  std::shared_ptr<const PublishedSegmentView> read_view() const { return published_.load(); }
  Result<std::vector<SegmentSearchResult>> search(std::span<const float> query, size_t k,
                                                  size_t ef) const {
    return read_view()->search(query, k, ef);
  }
  Result<std::vector<SegmentSearchResult>> search_with_filter(std::span<const float> query,
                                                              size_t k, size_t ef,
                                                              FilterRef slot_filter) const {
    return read_view()->search_with_filter(query, k, ef, slot_filter);
  }
  //! Memory of the mutable graph (read-locked) and every frozen graph, in bytes.
  size_t total_memory() const;
  size_t len() const { return read_view()->len(); }
  size_t mutable_len() const { return read_view()->mutable_len(); }
  size_t frozen_count() const { return read_view()->frozen_count(); }
  uint64_t generation() const { return generation_; }
  PublishedFrozenSnapshot published_frozen_snapshot() const;
  bool has_pending_merge() const { return pending_merge_.has_value(); }

  // ---- settings and counters ----

  const SegmentConfig& config() const { return config_; }
  const MergePolicy& merge_policy() const { return merge_policy_; }
  void set_merge_policy(const MergePolicy& policy) { merge_policy_ = policy; }
  const std::optional<MergeStats>& last_merge_stats() const { return last_merge_stats_; }
  uint64_t next_segment_id() const { return next_segment_id_; }
  void set_next_segment_id(uint64_t id) { next_segment_id_ = id; }
  void set_generation(uint64_t generation) { generation_ = generation; }
  //! The segments directory of a persistent store; the background merge writes its segment
  //! file and the pending-merge marker there. None for in-memory stores.
  const std::optional<std::filesystem::path>& pending_merge_dir() const {
    return pending_merge_dir_;
  }
  void set_pending_merge_dir(std::optional<std::filesystem::path> dir) {
    pending_merge_dir_ = std::move(dir);
  }
  void set_segment_writer(SegmentWriter writer) { segment_writer_ = std::move(writer); }

  // ---- persistence (segment_persistence.cc; engine lock held exclusively) ----

  //! Persists the manager into `dir`: freezes a non-empty mutable segment, writes the listed
  //! segments that have no file yet, then "manifest.json" (generation + 1), then removes
  //! temporary files and segment files no longer listed.
  Status save(const std::filesystem::path& dir, FileSystem* fs = posix_file_system());
  //! Numbers this manager's future segments and saves after everything found in `dir`: the next
  //! segment id goes past every segment file there (listed or left over), the generation to at
  //! least the one of the manifest there. A manager that did not come from `dir` (a rebuild)
  //! calls this before it creates segments, so that a save never mistakes an older file for
  //! one of its own segments or writes a generation an older manifest already carries.
  void continue_numbering_in(const std::filesystem::path& dir,
                             FileSystem* fs = posix_file_system());
  //! Recovery: a manager from "manifest.json" and the segment files it lists (mapped), with an
  //! empty mutable segment, then `apply_pending_merge_from_disk`. A listed segment that fails
  //! to load fails the whole load.
  static Result<std::unique_ptr<SegmentManager>> load_with(
      const std::filesystem::path& dir, FileSystem* fs = posix_file_system());
  //! Applies or drops a merge that "pending_merge.meta" in `dir` describes. Never fails: a
  //! marker that cannot be read or does not apply is removed.
  void apply_pending_merge_from_disk(const std::filesystem::path& dir,
                                     FileSystem* fs = posix_file_system());

 private:
  struct MergeThreadState {
    std::atomic<bool> done{false};
    std::optional<Result<std::shared_ptr<const FrozenSegment>>> result;  // written before done
  };
  struct PendingMergeState {
    std::thread handle;
    std::shared_ptr<MergeThreadState> state;
    std::vector<uint64_t> source_segment_ids;
    uint64_t merged_id = 0;
  };

  SegmentManager(const SegmentConfig& config, MutableSegment initial);

  //! Generation + 1 and a new view with these parts.
  void publish(FrozenList frozen, std::shared_ptr<SharedMutableSegment> mutable_segment);
  void publish_frozen_segment(std::shared_ptr<const FrozenSegment> segment);
  static bool frozen_prefix_matches_ids(const FrozenList& frozen,
                                        std::span<const uint64_t> ids);

  MergePolicy merge_policy_;
  std::optional<std::filesystem::path> pending_merge_dir_;
  std::optional<MergeStats> last_merge_stats_;
  SegmentConfig config_;
  PublishedSegments published_;
  uint64_t next_segment_id_ = 0;
  uint64_t generation_ = 0;
  std::optional<PendingMergeState> pending_merge_;
  SegmentWriter segment_writer_;
};

// ---- merge building blocks (shared by the background and the synchronous merge) ----

//! Views of every node's full-precision vector and its slot, segment by segment in list order
//! and node by node in id order. Fails for segments holding SQ8 records.
Status collect_from_segments(const FrozenList& segments,
                             std::vector<std::span<const float>>& vectors,
                             std::vector<uint32_t>& slots);
//! Parallel build, slots written into the id fields, cache-locality reordering.
Result<HNSWIndex> build_merged_index(const SegmentConfig& config,
                                     std::span<const std::span<const float>> vectors,
                                     std::span<const uint32_t> slots);
//! One graph of every vector of `segments`: the other segments' vectors inserted (by the
//! parallel builder) into a copy of the largest segment's graph, instead of rebuilding all of
//! them; slots written into the id fields, cache-locality reordering. Fails for segments
//! holding SQ8 records, or when they hold no vector. `vectors_merged` receives their count.
Result<HNSWIndex> merge_frozen_segments(const SegmentConfig& config, const FrozenList& segments,
                                        size_t* vectors_merged = nullptr);

}  // namespace tarndb
