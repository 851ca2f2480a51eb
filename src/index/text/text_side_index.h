// TextSideIndex: a store's full-text index (text_index.h) as one of its side indexes.
//
// Documents are keyed by record id, so slot moves and compactions change nothing. A record's
// text reaches the index only through the store's text writes (`VectorStore::set_with_text`),
// which index it in the same hold of the side-index lock as the record's other index entries;
// a plain record write leaves the id's document alone, and deleting a record deletes it.
//
// The index lives in files of its own (for a persistent store, the directory "text_index"
// under the database path), never in the container. The store commits it on every flush and
// before any checkpoint empties the log (`sync_files`), so whatever its last commit misses is
// still in the log: replay indexes again every replayed record whose metadata carries its text
// under "text" and deletes the document of every replayed delete, and the end of recovery
// deletes the documents of ids that are no longer live records. Those changes stay pending
// until the next commit.
//
// Thread safety: as for every SideIndex (side_index.h); the store changes the index under its
// side-index lock held exclusively and searches it under the lock held shared.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "index/side_index.h"
#include "index/text/text_index.h"

namespace tarndb {

class TextSideIndex final : public SideIndex {
 public:
  //! The full-text index, or null until text search is enabled (or an open finds one).
  const TextIndex* index() const { return index_.get(); }
  TextIndex* index() { return index_.get(); }
  //! Makes `index` this store's full-text index; there must be none yet.
  void install(std::unique_ptr<TextIndex> index);

  std::string_view name() const override { return "text index"; }
  void follow_write(const SlotWrite& /*write*/, const RecordSource& /*records*/) override {}
  void forget(uint32_t slot, std::string_view id) override;
  Result<std::unique_ptr<Prepared>> prepare_compaction(const SlotRemap& remap,
                                                       const RecordSource& records) const override;
  void commit_compaction(std::unique_ptr<Prepared> /*prepared*/) override {}
  Status load(std::optional<ByteBuffer> /*bytes*/) override { return Status::OK(); }
  void follow_replayed_write(const SlotWrite& write, const RecordSource& records) override;
  void follow_replayed_delete(uint32_t slot, std::string_view id) override;
  Status finish_recovery(const RecordSource& records, bool bytes_current) override;
  Result<std::optional<ByteBuffer>> encode() const override {
    return std::optional<ByteBuffer>();
  }
  bool needs_container_checkpoint() const override { return false; }
  bool has_unsynced_files() const override {
    return index_ != nullptr && index_->has_uncommitted_changes();
  }
  Status sync_files() override;
  size_t memory_bytes() const override { return index_ ? index_->memory_bytes() : 0; }

 private:
  std::unique_ptr<TextIndex> index_;
};

}  // namespace tarndb
