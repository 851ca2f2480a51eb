/*
 * Runs a text index as a list of immutable segments, with one exclusive writer, lock-light readers
 * and a background merge thread. Changes gather in a builder, which is frozen into in-memory
 * segments when it outgrows its budget; commit turns these into numbered segments, marks replaced
 * documents as deleted and publishes a new snapshot. Merging rewrites chosen segments into one and
 * publishes in the same way, so both take commit_mu_ for that step. On disk, data files are
 * written first and the metadata file last, and files no longer named are removed only afterwards.
 * Searches see committed state only.
 */
#include "index/text/text_index.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/check.h"
#include "index/text/segment_builder.h"
#include "index/text/segment_merger.h"
#include "index/text/text_files.h"
#include "index/text/text_merge_policy.h"
#include "index/text/text_search.h"
#include "index/text/text_segment.h"

namespace tarndb {

using namespace tarndb::text;  // the engine's parts

namespace {

// Entries are copied from one snapshot to the next and share their segment and deletion objects. A
// commit that deletes more documents puts a new object in `deletes` rather than changing the
// shared one, so running searches are undisturbed. In an index on disk, `deletes` and `del_gen`
// must change together, since the metadata records both.
struct SegmentEntry {
  uint64_t id = 0;  // names the segment's files on disk
  std::shared_ptr<const TextSegment> segment;
  std::shared_ptr<const SegmentDeletes> deletes;  // null: nothing deleted
  uint64_t del_gen = 0;                           // generation of the deletion file
  uint32_t deleted() const { return deletes ? deletes->count() : 0; }
};

// An immutable committed state; searches hold one for their whole run.
struct Snapshot {
  std::vector<SegmentEntry> segments;
  // These hold raw pointers, which stay valid because `segments` in the same snapshot owns the
  // objects.
  std::vector<SearchSegment> views;
  CorpusStats stats;
};

// The totals count live documents only: segments of 100 and 50 documents with 3 deleted in the
// first give live_docs = 97 + 50 = 147. The token total is reduced in the same way.
std::shared_ptr<const Snapshot> make_snapshot(std::vector<SegmentEntry> entries) {
  auto s = std::make_shared<Snapshot>();
  s->segments = std::move(entries);
  for (const auto& e : s->segments) {
    s->views.push_back({e.segment.get(), e.deletes.get()});
    s->stats.live_docs += e.segment->doc_count() - e.deleted();
    s->stats.live_length += e.segment->total_length() - (e.deletes ? e.deletes->deleted_length() : 0);
  }
  return s;
}

// The published snapshot. A mutex guards only the copy of the pointer, so a search never waits
// for a writer's work; the old snapshot is released outside it. (libstdc++ 12's
// std::atomic<std::shared_ptr> spins on a lock bit that ThreadSanitizer cannot see.)
class SnapshotCell {
 public:
  std::shared_ptr<const Snapshot> load() const {
    std::lock_guard<std::mutex> l(mu_);
    return p_;
  }
  void store(std::shared_ptr<const Snapshot> next) {
    {
      std::lock_guard<std::mutex> l(mu_);
      // Swapping leaves the old pointer in `next`, which is destroyed after the inner scope has
      // dropped the lock. Freeing a large snapshot therefore never blocks load().
      p_.swap(next);
    }
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Snapshot> p_;  // guarded by mu_
};

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

class TextIndexImpl {
 public:
  // The budget counts a megabyte as 1,000,000 bytes, and a buffer size of 0 is raised to 1. No
  // thread runs until start(), so an index whose opening fails can be destroyed at once.
  TextIndexImpl(FileSystem* fs, std::string dir, size_t writer_buffer_mb)
      : fs_(fs), dir_(std::move(dir)),
        budget_(std::max<size_t>(writer_buffer_mb, 1) * 1000000) {}

  // Stops the merge thread before any member it uses is destroyed; uncommitted changes are
  // dropped. stop_ is set under merge_mu_ so that the thread cannot miss the wake-up between
  // testing its condition and sleeping, while stop_flag_ reaches a merge that is already running.
  ~TextIndexImpl() {
    {
      std::lock_guard<std::mutex> l(merge_mu_);
      stop_ = true;
      stop_flag_.store(true);
    }
    merge_cv_.notify_all();
    if (merge_thread_.joinable()) merge_thread_.join();
  }

  // The snapshot must be stored before the thread starts, because the merge loop reads it without
  // a null check. The first request lets segments found on opening be merged without waiting for a
  // commit.
  void start(std::vector<SegmentEntry> entries) {
    snapshot_.store(make_snapshot(std::move(entries)));
    merge_thread_ = std::thread([this] { merge_loop(); });
    request_merge();
  }

  Status load(const TextManifest& m);
  Status initialise_directory();

  // ---- Writer side (exclusive).

  void index_document(std::string_view id, std::string_view text) {
    std::lock_guard<std::mutex> l(pending_mu_);
    // touch() comes first because it needs the old pending entry to kill the previous version; the
    // assignment to pending_ below overwrites that entry. Indexing the same id twice before a
    // commit thus leaves one live document.
    touch(id);
    const uint32_t doc = builder_.add(id, text);
    pending_[std::string(id)] = Loc{-1, doc};
    // Checked after the document is added, so the builder can exceed the budget by the size of one
    // document.
    if (builder_.memory_bytes() > budget_) freeze_builder();
  }

  // The id stays in touched_ after its pending entry is erased, which is what makes the next
  // commit delete the committed copy. Deleting an unknown id is accepted and still marks the index
  // as changed.
  void delete_document(std::string_view id) {
    std::lock_guard<std::mutex> l(pending_mu_);
    touch(id);
    pending_.erase(std::string(id));
  }

  bool has_uncommitted_changes() const {
    std::lock_guard<std::mutex> l(pending_mu_);
    return dirty_;
  }

  Status commit();

  // ---- Readers.

  Result<std::vector<TextHit>> search(std::string_view query, size_t limit,
                                      const std::function<bool(std::string_view)>* accept,
                                      bool prune, const TextCollectionStats* stats) const {
    // The local pointer keeps this snapshot alive for the whole search, even if a commit or merge
    // replaces it meanwhile. No writer lock is taken, and pending changes are not seen.
    const auto snap = snapshot_.load();
    return run_text_search(snap->views, snap->stats, query, limit, accept, prune, stats);
  }

  Result<TextCollectionStats> collection_stats(std::string_view query) const {
    const auto snap = snapshot_.load();
    return collect_text_stats(snap->views, snap->stats, query);
  }

  // Visits the ids as they would stand after a commit: committed live ids that were not touched,
  // then the pending ones. pending_mu_ keeps a commit from moving ids between the two groups
  // halfway, and it stays held during `fn`, so `fn` must not call back into methods that take it,
  // such as index_document or document_count.
  void for_each_id(const std::function<void(std::string_view)>& fn) const {
    std::lock_guard<std::mutex> l(pending_mu_);
    const auto snap = snapshot_.load();
    for (const auto& e : snap->segments) {
      for (uint32_t d = 0; d < e.segment->doc_count(); ++d) {
        if (e.deletes && e.deletes->contains(d)) continue;
        const std::string_view id = e.segment->id(d);
        if (!touched_.empty() && touched_.count(std::string(id)) > 0) continue;
        fn(id);
      }
    }
    for (const auto& [id, loc] : pending_) fn(id);
  }

  // Counts documents as if the pending changes were committed. With 10 live documents, replacing
  // one, deleting one and adding a new one gives 10 - 2 + 2 = 10: two touched ids are committed
  // and two are pending. The cached result survives merges, which do not change the set of live
  // documents.
  size_t document_count() const {
    std::lock_guard<std::mutex> l(pending_mu_);
    if (count_valid_) return count_;
    const auto snap = snapshot_.load();
    uint64_t n = snap->stats.live_docs;
    for (const auto& id : touched_) {
      if (is_committed(*snap, id)) --n;
    }
    count_ = n + pending_.size();
    count_valid_ = true;
    return count_;
  }

  // An estimate covering pending and committed data. Segments count at their full size even when
  // they are mapped from a file.
  size_t memory_bytes() const {
    std::lock_guard<std::mutex> l(pending_mu_);
    const auto snap = snapshot_.load();
    size_t bytes = builder_.memory_bytes();
    for (const auto& f : frozen_) bytes += f.segment->size_bytes() + f.killed.size() * 4;
    for (const auto& [id, loc] : pending_) bytes += id.size() + 64;
    for (const auto& id : touched_) bytes += id.size() + 48;
    for (const auto& e : snap->segments) {
      bytes += e.segment->size_bytes();
      if (e.deletes) bytes += e.deletes->memory_bytes();
    }
    return bytes;
  }

  // Returns once no merge is requested or running, or when the index is stopping. A failed merge
  // also ends the wait, so returning does not mean that every possible merge was done.
  void wait_for_merges() const {
    std::unique_lock<std::mutex> l(merge_mu_);
    merge_idle_cv_.wait(l, [&] { return stop_ || (!merge_requested_ && !merging_); });
  }

  size_t segment_count() const { return snapshot_.load()->segments.size(); }

 private:
  // Where a pending document is: in frozen_[frozen], or in the builder when frozen is -1.
  struct Loc {
    int32_t frozen;
    uint32_t doc;
  };
  struct Frozen {
    std::shared_ptr<const TextSegment> segment;
    std::vector<uint32_t> killed;  // docs superseded or deleted after freezing
  };

  // An id can appear in several segments, with its older copies marked deleted, so a deleted match
  // does not end the search.
  static bool is_committed(const Snapshot& snap, const std::string& id) {
    for (const auto& e : snap.segments) {
      auto doc = e.segment->find_id(id);
      if (doc && !(e.deletes && e.deletes->contains(*doc))) return true;
    }
    return false;
  }

  // Records a change to `id`: its committed document goes at the next commit, and any pending
  // version of it is killed.
  void touch(std::string_view id) {
    dirty_ = true;
    count_valid_ = false;
    auto it = pending_.find(std::string(id));
    if (it != pending_.end()) {
      if (it->second.frozen < 0) {
        builder_.kill(it->second.doc);
      } else {
        frozen_[static_cast<size_t>(it->second.frozen)].killed.push_back(it->second.doc);
      }
    } else {
      touched_.emplace(id);
    }
  }

  // Turns the builder into an unpublished in-memory segment.
  void freeze_builder() {
    if (builder_.doc_count() == 0) return;
    // The frozen segment numbers the live documents in insertion order.
    std::vector<std::string> live_ids;
    for (uint32_t d = 0; d < builder_.doc_count(); ++d) {
      if (builder_.is_live(d)) live_ids.emplace_back(builder_.id(d));
    }
    ByteBuffer bytes = builder_.build();
    if (bytes.empty()) return;
    auto seg = TextSegment::from_buffer(std::move(bytes), "(pending)");
    TARN_CHECK(seg.ok(), "a freshly built text segment failed its own checks");
    const auto index = static_cast<int32_t>(frozen_.size());
    frozen_.push_back({std::move(*seg), {}});
    for (uint32_t d = 0; d < live_ids.size(); ++d) pending_[live_ids[d]] = Loc{index, d};
  }

  Status write_manifest(const std::vector<SegmentEntry>& entries, uint64_t gen, uint64_t next_id,
                        bool* renamed) {
    TextManifest m;
    m.generation = gen;
    m.next_segment_id = next_id;
    for (const auto& e : entries) {
      m.segments.push_back({e.id, e.segment->doc_count(), e.del_gen, e.deleted()});
    }
    return replace_file_atomically(fs_, dir_, kTextMetaFile, encode_text_manifest(m), renamed);
  }

  // After a failed publish: puts the previous metadata back if the new one was renamed into
  // place, then removes the files written for the attempt (kept when the restore failed, since
  // the metadata on disk may still name them).
  void undo_publish(const Snapshot& old, bool renamed, const std::vector<std::string>& written) {
    if (renamed) {
      if (!write_manifest(old.segments, generation_, next_segment_id_, nullptr).ok()) return;
    }
    for (const auto& f : written) (void)fs_->remove_file(dir_ + "/" + f);
  }

  // Failures are ignored: a file left behind is not named by the metadata, and load() removes it
  // at the next opening.
  void remove_files(const std::vector<std::string>& names) {
    if (fs_ == nullptr) return;
    for (const auto& f : names) (void)fs_->remove_file(dir_ + "/" + f);
  }

  // Writes a new segment's bytes to its file and maps it back, so the index keeps the page
  // cache's copy rather than a heap buffer.
  Result<std::shared_ptr<const TextSegment>> persist_segment(uint64_t id, ByteSpan bytes) {
    const std::string name = text_segment_file_name(id);
    TARN_RETURN_IF_ERROR(write_synced_file(fs_, dir_ + "/" + name, bytes));
    return open_segment_file(name);
  }

  Result<std::shared_ptr<const TextSegment>> open_segment_file(const std::string& name) {
    TARN_ASSIGN_OR_RETURN(auto file, fs_->open(dir_ + "/" + name, OpenOptions::read_only()));
    TARN_ASSIGN_OR_RETURN(const uint64_t size, file->size());
    // Checked before mapping, so that an empty or cut-off file gives a clear error.
    if (size < kSegmentHeaderBytes + 4) {
      return Status::InvalidData("text index segment " + name + " is damaged: the file is truncated");
    }
    TARN_ASSIGN_OR_RETURN(auto region, file->map(MapMode::kReadOnly, size));
    return TextSegment::from_region(std::move(region), name);
  }

  // ---- Merging.

  void request_merge() {
    {
      std::lock_guard<std::mutex> l(merge_mu_);
      merge_requested_ = true;
    }
    merge_cv_.notify_all();
  }

  // merge_mu_ is released while merging, so commits can post requests meanwhile. Such a request
  // sets merge_requested_ again and the outer loop starts another round without sleeping. The
  // inner loop takes a fresh snapshot after every merge, because one merge can make another
  // worthwhile.
  void merge_loop() {
    std::unique_lock<std::mutex> l(merge_mu_);
    for (;;) {
      merge_cv_.wait(l, [&] { return stop_ || merge_requested_; });
      if (stop_) break;
      merge_requested_ = false;
      merging_ = true;
      l.unlock();
      for (;;) {
        if (stop_flag_.load()) break;
        const auto snap = snapshot_.load();
        std::vector<MergeCandidate> cands;
        for (const auto& e : snap->segments) cands.push_back({e.id, e.segment->doc_count(), e.deleted()});
        const auto ids = choose_merge(cands);
        // A failed merge is retried only after the next commit asks again.
        if (ids.empty() || !run_merge(*snap, ids).ok()) break;
      }
      l.lock();
      merging_ = false;
      merge_idle_cv_.notify_all();
    }
    merging_ = false;
    merge_idle_cv_.notify_all();
  }

  Status run_merge(const Snapshot& start, const std::vector<uint64_t>& ids);

  FileSystem* fs_;  // null for an in-memory index
  std::string dir_;
  size_t budget_;

  // The committed state; replaced whole by commit and by the merge thread.
  SnapshotCell snapshot_;

  // Serialises publishing (commit, merge results) and guards the counters below.
  std::mutex commit_mu_;
  uint64_t generation_ = 0;       // guarded by commit_mu_
  uint64_t next_segment_id_ = 1;  // guarded by commit_mu_

  // Pending changes. Lock order: pending_mu_ before commit_mu_.
  mutable std::mutex pending_mu_;
  SegmentBuilder builder_;                        // guarded by pending_mu_
  std::vector<Frozen> frozen_;                    // guarded by pending_mu_
  std::unordered_map<std::string, Loc> pending_;  // guarded by pending_mu_; ids with a pending doc
  std::unordered_set<std::string> touched_;       // guarded by pending_mu_; ids whose committed
                                                  // document goes at the next commit
  bool dirty_ = false;                            // guarded by pending_mu_
  mutable bool count_valid_ = false;              // guarded by pending_mu_
  mutable size_t count_ = 0;                      // guarded by pending_mu_

  std::thread merge_thread_;
  mutable std::mutex merge_mu_;
  std::condition_variable merge_cv_;
  mutable std::condition_variable merge_idle_cv_;
  bool stop_ = false;             // guarded by merge_mu_
  bool merge_requested_ = false;  // guarded by merge_mu_
  bool merging_ = false;          // guarded by merge_mu_
  std::atomic<bool> stop_flag_{false};  // stop_, readable without the lock by a running merge
  std::function<void()> merge_publish_hook_;  // guarded by merge_mu_

  friend class TextIndex;
};

// Publishes all pending changes as one new generation. The new state is built in local variables,
// and the pending sets are cleared only after publishing succeeds, so a failed commit leaves the
// changes in place and can be retried. For example, from generation 4 with next id 7, one
// surviving frozen segment becomes segment 7 and the counters move to 5 and 8.
Status TextIndexImpl::commit() {
  std::lock_guard<std::mutex> pending_lock(pending_mu_);
  if (!dirty_) return Status::OK();
  std::lock_guard<std::mutex> lock(commit_mu_);
  freeze_builder();
  const auto cur = snapshot_.load();
  const uint64_t gen = generation_ + 1;
  uint64_t next_id = next_segment_id_;

  // Committed documents that the pending changes replace or delete.
  std::vector<std::vector<uint32_t>> dels(cur->segments.size());
  // At most one segment holds a live copy of an id, so the search stops at the first one. Ids that
  // were never committed match nothing.
  for (const auto& id : touched_) {
    for (size_t i = 0; i < cur->segments.size(); ++i) {
      const auto& e = cur->segments[i];
      auto doc = e.segment->find_id(id);
      if (doc && !(e.deletes && e.deletes->contains(*doc))) {
        dels[i].push_back(*doc);
        break;
      }
    }
  }
  std::vector<SegmentEntry> entries = cur->segments;
  std::vector<size_t> changed;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (dels[i].empty()) continue;
    // An error here returns before any file is written or counter changed.
    TARN_ASSIGN_OR_RETURN(entries[i].deletes,
                          SegmentDeletes::extend(*entries[i].segment, entries[i].deletes.get(), dels[i]));
    entries[i].del_gen = gen;
    changed.push_back(i);
  }
  const size_t first_new = entries.size();
  for (const auto& f : frozen_) {
    // A frozen document is killed at most once (its pending entry moves or goes).
    if (f.killed.size() == f.segment->doc_count()) continue;
    SegmentEntry e;
    e.id = next_id++;
    e.segment = f.segment;
    if (!f.killed.empty()) {
      TARN_ASSIGN_OR_RETURN(e.deletes, SegmentDeletes::extend(*f.segment, nullptr, f.killed));
      e.del_gen = gen;
      // The index is taken before push_back, so it is the position the new entry is about to get.
      changed.push_back(entries.size());
    }
    entries.push_back(std::move(e));
  }

  std::vector<std::string> obsolete;
  if (fs_ != nullptr) {
    std::vector<std::string> written;
    bool renamed = false;
    Status st;
    // Segments and deletion files must be durable before the metadata names them; until the
    // rename, a crash leaves the previous state intact. Names are recorded before each write so
    // that a partly written file is removed as well.
    for (size_t i = first_new; i < entries.size() && st.ok(); ++i) {
      written.push_back(text_segment_file_name(entries[i].id));
      auto seg = persist_segment(entries[i].id, entries[i].segment->bytes());
      if (seg.ok()) {
        entries[i].segment = std::move(*seg);
      } else {
        st = seg.status();
      }
    }
    for (size_t i : changed) {
      if (!st.ok()) break;
      const auto& e = entries[i];
      const std::string name = text_deletes_file_name(e.id, e.del_gen);
      written.push_back(name);
      st = write_synced_file(fs_, dir_ + "/" + name,
                             encode_deletes(e.id, e.segment->doc_count(), e.deletes->bitmap()));
    }
    if (st.ok()) st = write_manifest(entries, gen, next_id, &renamed);
    if (!st.ok()) {
      undo_publish(*cur, renamed, written);
      // Never reuse a generation or segment id that a file on disk may carry.
      generation_ = gen;
      next_segment_id_ = next_id;
      return st;
    }
    for (size_t i : changed) {
      // The first `first_new` entries match the old snapshot's by position. New segments have no
      // earlier deletion file, and without the bound they would index past the end of
      // cur->segments.
      if (i < first_new && cur->segments[i].del_gen != 0) {
        obsolete.push_back(text_deletes_file_name(cur->segments[i].id, cur->segments[i].del_gen));
      }
    }
  }
  generation_ = gen;
  next_segment_id_ = next_id;
  snapshot_.store(make_snapshot(std::move(entries)));
  frozen_.clear();
  pending_.clear();
  touched_.clear();
  dirty_ = false;
  count_valid_ = false;
  // Only after publishing, since until then the metadata on disk still names these files.
  remove_files(obsolete);
  request_merge();
  return Status::OK();
}

// Merges the segments `ids` of `start` without blocking commits, then publishes the result against
// the snapshot current by then. Only the merge thread removes segments, so the inputs are still
// present, but commits may have added segments or deleted more documents.
Status TextIndexImpl::run_merge(const Snapshot& start, const std::vector<uint64_t>& ids) {
  std::vector<MergeInput> inputs;
  std::vector<const SegmentEntry*> start_entries;
  // Inputs follow the order of `ids`, so position k means the same segment in `ids`, start_entries
  // and merged.doc_maps.
  for (uint64_t id : ids) {
    for (const auto& e : start.segments) {
      if (e.id == id) {
        inputs.push_back({e.segment.get(), e.deletes.get()});
        start_entries.push_back(&e);
      }
    }
  }
  uint64_t new_id;
  {
    std::lock_guard<std::mutex> l(commit_mu_);
    // Reserved at once because a commit may hand out ids while the merge runs. If the merge fails,
    // the id is simply skipped.
    new_id = next_segment_id_++;
  }
  TARN_ASSIGN_OR_RETURN(MergeResult merged, merge_segments(inputs, stop_flag_));
  std::shared_ptr<const TextSegment> seg;
  std::vector<std::string> written;
  // With no surviving documents no segment is made, and publishing just drops the inputs.
  if (merged.doc_count > 0) {
    if (fs_ != nullptr) {
      written.push_back(text_segment_file_name(new_id));
      auto s = persist_segment(new_id, merged.bytes);
      if (!s.ok()) {
        remove_files(written);
        return s.status();
      }
      seg = std::move(*s);
    } else {
      TARN_ASSIGN_OR_RETURN(seg, TextSegment::from_buffer(std::move(merged.bytes), "(merged)"));
    }
  }

  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> l(merge_mu_);
    hook = merge_publish_hook_;
  }
  // Called with no lock held, so the hook may itself commit changes, which the code below then has
  // to carry over.
  if (hook) hook();
  std::lock_guard<std::mutex> lock(commit_mu_);
  const auto cur = snapshot_.load();
  // Deletions committed while the merge ran, carried over to the merged segment.
  std::vector<uint32_t> carried;
  std::vector<std::string> obsolete;
  std::vector<SegmentEntry> entries;
  size_t insert_at = SIZE_MAX;
  for (const auto& e : cur->segments) {
    size_t k = 0;
    while (k < ids.size() && ids[k] != e.id) ++k;
    if (k == ids.size()) {
      entries.push_back(e);
      continue;
    }
    // The merged segment takes the place of the first input in the list.
    if (insert_at == SIZE_MAX) insert_at = entries.size();
    obsolete.push_back(text_segment_file_name(e.id));
    if (e.del_gen != 0) obsolete.push_back(text_deletes_file_name(e.id, e.del_gen));
    // An unchanged pointer means that no deletions were added since the merge began. Otherwise
    // each new one is translated: if document 5 of input 1 was deleted meanwhile and
    // doc_maps[1][5] is 42, document 42 of the merged segment is marked deleted. Documents deleted
    // before the merge are skipped, as they were left out of its output.
    if (e.deletes && e.deletes.get() != start_entries[k]->deletes.get()) {
      const SegmentDeletes* before = start_entries[k]->deletes.get();
      for (uint32_t d : e.deletes->bitmap()) {
        if (before && before->contains(d)) continue;
        carried.push_back(merged.doc_maps[k][d]);
      }
    }
  }
  const uint64_t gen = generation_ + 1;
  if (seg) {
    SegmentEntry e;
    e.id = new_id;
    e.segment = seg;
    if (!carried.empty()) {
      auto d = SegmentDeletes::extend(*seg, nullptr, carried);
      if (!d.ok()) {
        remove_files(written);
        return d.status();
      }
      e.deletes = std::move(*d);
      e.del_gen = gen;
    }
    entries.insert(entries.begin() + static_cast<ptrdiff_t>(insert_at), std::move(e));
  }
  if (fs_ != nullptr) {
    Status st;
    bool renamed = false;
    if (seg && !carried.empty()) {
      const auto& e = entries[insert_at];
      written.push_back(text_deletes_file_name(e.id, e.del_gen));
      st = write_synced_file(fs_, dir_ + "/" + written.back(),
                             encode_deletes(e.id, e.segment->doc_count(), e.deletes->bitmap()));
    }
    // Uses the current next_segment_id_, which is already past new_id and includes any ids taken
    // by commits during the merge.
    if (st.ok()) st = write_manifest(entries, gen, next_segment_id_, &renamed);
    if (!st.ok()) {
      undo_publish(*cur, renamed, written);
      // The generation counts as used even on failure, because a file carrying it may remain on
      // disk.
      generation_ = gen;
      return st;
    }
  }
  generation_ = gen;
  snapshot_.store(make_snapshot(std::move(entries)));
  remove_files(obsolete);
  return Status::OK();
}

// Generation 0 is the empty index, so the first commit is generation 1. A deletion generation of 0
// can therefore mean that there is no deletion file.
Status TextIndexImpl::initialise_directory() {
  bool renamed = false;
  return write_manifest({}, 0, 1, &renamed);
}

// Opens everything the metadata names and fails on the first mismatch, before deleting anything.
// The counters are set without commit_mu_ because no other thread exists yet.
Status TextIndexImpl::load(const TextManifest& m) {
  std::vector<SegmentEntry> entries;
  for (const auto& s : m.segments) {
    SegmentEntry e;
    e.id = s.id;
    TARN_ASSIGN_OR_RETURN(e.segment, open_segment_file(text_segment_file_name(s.id)));
    if (e.segment->doc_count() != s.doc_count) {
      return Status::InvalidData("text index segment " + text_segment_file_name(s.id) +
                                 " does not match the metadata file (document count)");
    }
    if (s.del_gen != 0) {
      const std::string name = text_deletes_file_name(s.id, s.del_gen);
      TARN_ASSIGN_OR_RETURN(ByteBuffer bytes, read_whole_file(fs_, dir_ + "/" + name));
      TARN_ASSIGN_OR_RETURN(Roaring bitmap, decode_deletes(bytes, s.id, s.doc_count, s.del_count));
      std::vector<uint32_t> docs;
      docs.reserve(s.del_count);
      for (uint32_t d : bitmap) docs.push_back(d);
      TARN_ASSIGN_OR_RETURN(e.deletes, SegmentDeletes::extend(*e.segment, nullptr, docs));
      e.del_gen = s.del_gen;
    }
    entries.push_back(std::move(e));
  }
  generation_ = m.generation;
  next_segment_id_ = m.next_segment_id;
  // Files that no committed state names: leftovers of an interrupted commit or merge.
  std::unordered_set<std::string> keep{kTextMetaFile};
  for (const auto& e : entries) {
    keep.insert(text_segment_file_name(e.id));
    if (e.del_gen != 0) keep.insert(text_deletes_file_name(e.id, e.del_gen));
  }
  // Cleaning up is optional: a failed listing or removal does not stop the index from opening.
  auto names = fs_->list_dir(dir_);
  if (names.ok()) {
    for (const auto& n : *names) {
      const bool ours = n.rfind("seg_", 0) == 0 && (ends_with(n, ".tseg") || ends_with(n, ".tdel"));
      if ((ours || ends_with(n, ".tmp")) && keep.count(n) == 0) (void)fs_->remove_file(dir_ + "/" + n);
    }
  }
  // Must come after the cleanup. A merge running earlier could write a segment that is not in
  // `keep`, and the loop above would delete it.
  start(std::move(entries));
  return Status::OK();
}

// ---- TextIndex

TextIndex::TextIndex(std::unique_ptr<TextIndexImpl> impl) : impl_(std::move(impl)) {}
TextIndex::~TextIndex() = default;

// A null file system marks the index as memory-only: commits and merges then skip all file work
// but publish snapshots in the same way.
Result<std::unique_ptr<TextIndex>> TextIndex::open_in_memory(size_t writer_buffer_mb) {
  auto impl = std::make_unique<TextIndexImpl>(nullptr, std::string(), writer_buffer_mb);
  impl->start({});
  return std::unique_ptr<TextIndex>(new TextIndex(std::move(impl)));
}

Result<std::unique_ptr<TextIndex>> TextIndex::open(FileSystem* fs, const std::string& dir,
                                                   size_t writer_buffer_mb) {
  auto impl = std::make_unique<TextIndexImpl>(fs, dir, writer_buffer_mb);
  TARN_ASSIGN_OR_RETURN(const EntryType type, fs->entry_type(dir, true));
  if (type == EntryType::kMissing) {
    TARN_RETURN_IF_ERROR(fs->create_dir_all(dir));
  } else if (type != EntryType::kDirectory) {
    return Status::InvalidInput("text index path " + dir + " is not a directory");
  }
  TARN_ASSIGN_OR_RETURN(auto names, fs->list_dir(dir));
  const bool has_meta = std::find(names.begin(), names.end(), kTextMetaFile) != names.end();
  if (!has_meta) {
    // A directory with other files but no metadata is refused, so that an empty index is never
    // created over unknown data. Temporary files alone are accepted, as an interrupted first
    // creation can leave them.
    for (const auto& n : names) {
      if (!ends_with(n, ".tmp")) {
        return Status::InvalidData("text index directory " + dir +
                                   " has no index metadata file " + kTextMetaFile +
                                   " but is not empty (it holds " + n + ")");
      }
    }
    for (const auto& n : names) (void)fs->remove_file(dir + "/" + n);
    TARN_RETURN_IF_ERROR(impl->initialise_directory());
    impl->start({});
  } else {
    TARN_ASSIGN_OR_RETURN(ByteBuffer bytes, read_whole_file(fs, dir + "/" + kTextMetaFile));
    TARN_ASSIGN_OR_RETURN(TextManifest m, decode_text_manifest(bytes));
    TARN_RETURN_IF_ERROR(impl->load(m));
  }
  return std::unique_ptr<TextIndex>(new TextIndex(std::move(impl)));
}

void TextIndex::index_document(std::string_view id, std::string_view text) { impl_->index_document(id, text); }
void TextIndex::delete_document(std::string_view id) { impl_->delete_document(id); }
bool TextIndex::has_uncommitted_changes() const { return impl_->has_uncommitted_changes(); }
Status TextIndex::commit() { return impl_->commit(); }
Result<std::vector<TextHit>> TextIndex::search(std::string_view query, size_t limit,
                                               const std::function<bool(std::string_view)>* accept,
                                               const TextCollectionStats* stats) const {
  return impl_->search(query, limit, accept, true, stats);
}
Result<TextCollectionStats> TextIndex::collection_stats(std::string_view query) const {
  return impl_->collection_stats(query);
}
// The same search with pruning switched off, no filter and the index's own statistics.
Result<std::vector<TextHit>> TextIndex::search_exhaustive(std::string_view query, size_t limit) const {
  return impl_->search(query, limit, nullptr, false, nullptr);
}
void TextIndex::for_each_id(const std::function<void(std::string_view)>& fn) const { impl_->for_each_id(fn); }
size_t TextIndex::document_count() const { return impl_->document_count(); }
size_t TextIndex::memory_bytes() const { return impl_->memory_bytes(); }
void TextIndex::wait_for_merges() const { impl_->wait_for_merges(); }
size_t TextIndex::segment_count() const { return impl_->segment_count(); }
// run_merge copies the hook under the same lock, so it can be replaced at any time; a merge that
// has already taken its copy still calls the old one.
void TextIndex::set_merge_publish_hook(std::function<void()> hook) {
  std::lock_guard<std::mutex> l(impl_->merge_mu_);
  impl_->merge_publish_hook_ = std::move(hook);
}

}  // namespace tarndb
