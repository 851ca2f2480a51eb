// TextIndex: a BM25 full-text index over documents keyed by an id string.
//
// Documents are analysed (analyzer.h) into terms with positions. Pending changes live in a
// writer buffer (segment_builder.h): documents not yet committed, and the ids whose committed
// document the next commit deletes. When the buffer grows past `writer_buffer_mb` × 1,000,000
// bytes it is frozen into an unpublished in-memory segment. `commit()` freezes the rest, writes
// the new segments and the changed deletion bitmaps, and publishes a new segment list through
// the metadata file (written to a temporary name, synced, renamed, directory synced). Segments
// are immutable; deletions are per-segment bitmaps. A background thread merges segments of
// similar size when a tier holds too many (text_merge_policy.h), carrying over deletions made
// while it ran.
//
// Scoring is BM25 (k1 1.2, b 0.75) over the live documents of the committed index: N, the
// average length and every term's document frequency count only documents that are not
// deleted. A term's count of deleted documents in a segment is found from its postings and the
// deletion bitmap when a query first needs it, and cached with that deletion state; the next
// state inherits the cache and only probes the newly deleted documents (text_segment.h).
// Files: text_files.h (metadata and deletions) and segment_writer.h (segments).
//
// Thread safety: every method may be called from any thread at any time. Searches never wait
// for writers: they read an immutable snapshot of the committed segment list, published
// atomically by commit and by the background merge thread. The pending changes are guarded by
// one mutex, which `index_document`, `delete_document` and `commit` hold for their whole run
// (a commit also excludes the merge thread's publishing); `for_each_id`, `document_count`,
// `memory_bytes` and `has_uncommitted_changes` take it briefly. The store still calls the
// writing methods exclusively, as its lock order says. The destructor stops the merge thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "io/file_system.h"

namespace tarndb {

//! One hit of a text search: the document's id and its BM25 score (larger is better).
struct TextHit {
  std::string id;
  float score;
};

//! What BM25 scoring reads from a collection, for the terms of one query: the number of live
//! documents, their total length in terms, and each analysed query term's number of live
//! documents (a term in no live document is absent). Indexes that each hold a part of one
//! collection add theirs up; each then searches with the sums and scores its documents exactly
//! as one index holding the whole collection would.
struct TextCollectionStats {
  uint64_t documents = 0;
  uint64_t length = 0;
  std::map<std::string, uint64_t, std::less<>> doc_freqs;
};

class TextIndexImpl;

class TextIndex {
 public:
  //! An index kept only in memory (commit publishes in memory).
  static Result<std::unique_ptr<TextIndex>> open_in_memory(size_t writer_buffer_mb);
  //! The index in directory `dir`: created (with its parents) when `dir` is missing or empty;
  //! otherwise `dir` must hold a readable index, else an error naming what is wrong (a damaged
  //! or missing index metadata file, a damaged segment) — never a silently empty index.
  static Result<std::unique_ptr<TextIndex>> open(FileSystem* fs, const std::string& dir,
                                                 size_t writer_buffer_mb);
  ~TextIndex();
  TextIndex(const TextIndex&) = delete;
  TextIndex& operator=(const TextIndex&) = delete;

  //! Replaces the document of `id` (if any) by `text`; invisible to searches until commit().
  void index_document(std::string_view id, std::string_view text);
  //! Deletes the document of `id` (no-op when there is none); invisible until commit().
  void delete_document(std::string_view id);
  //! True when index_document/delete_document were called since the last commit.
  bool has_uncommitted_changes() const;
  //! Makes every pending change durable (on disk) and visible to searches. A failure leaves the
  //! last committed state in place (on disk and in memory) and the pending changes still pending,
  //! so a later commit can retry.
  Status commit();
  //! Top `limit` committed documents for `query`, best first. `accept`, when given, is asked about
  //! a document's id only when that document would enter the current top `limit` (so it is called
  //! rarely); a rejected document is skipped and the search goes on, so the result still holds the
  //! best `limit` accepted documents. `stats`, when given, replaces the index's own collection
  //! statistics in the scores (see TextCollectionStats); a query term it does not name keeps the
  //! index's own frequency. Errors: "Invalid query: ..." for syntax errors.
  Result<std::vector<TextHit>> search(std::string_view query, size_t limit,
                                      const std::function<bool(std::string_view id)>* accept =
                                          nullptr,
                                      const TextCollectionStats* stats = nullptr) const;
  //! The committed index's statistics for the terms of `query` (its excluded terms included).
  //! Errors: those of `search`.
  Result<TextCollectionStats> collection_stats(std::string_view query) const;
  //! Calls fn for every id that has a document in the committed index or in the pending buffer
  //! (the state the next commit would publish).
  void for_each_id(const std::function<void(std::string_view id)>& fn) const;
  //! Number of documents the next commit would publish.
  size_t document_count() const;
  //! Approximate heap bytes (buffer, loaded segments, maps), for memory reports.
  size_t memory_bytes() const;

  //! The same top documents as `search`, found by scoring every matching document without
  //! pruning. For tests that check the pruned search against it.
  Result<std::vector<TextHit>> search_exhaustive(std::string_view query, size_t limit) const;
  //! Blocks until the background merge thread has nothing left to do (no merge running and none
  //! due). For tests and benchmarks that want a settled segment list.
  void wait_for_merges() const;
  //! The number of segments in the committed index (for tests and reports).
  size_t segment_count() const;
  //! Test hook: called on the merge thread once a merge's segment is built and before it is
  //! published (outside every lock), so tests can commit while a merge is in flight.
  void set_merge_publish_hook(std::function<void()> hook);

 private:
  explicit TextIndex(std::unique_ptr<TextIndexImpl> impl);
  std::unique_ptr<TextIndexImpl> impl_;
};

}  // namespace tarndb
