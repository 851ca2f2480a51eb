// MultiVecSideIndex: a multi-vector store's token embeddings (multi_vec_storage.h) as one of its
// side indexes.
//
// Entries are keyed by slot. A record written again takes its tokens to its new slot (the
// multi-vector write then stores the new ones there); a delete leaves them, as searches test
// liveness; compaction copies the kept runs densely.
//
// Durability. Every acknowledged token matrix is in the log, in an entry of its own written
// right after its record's insert entry; replay puts it at the record's slot. The tokens live
// in a file of their own beside the container, `<base>.tokens.<generation>`, which only grows:
// each flush and log checkpoint appends what was added since the last one and forces it to
// disk before the container is rewritten (`sync_files`); the container's offset table then
// names only tokens the file holds. A compaction renumbers the runs, and the next sync writes
// them into a file of the next generation, which the container names from then on
// ("multivec_token_file"); the old file stays valid for the old container until then. Stores
// written before the token file existed keep their tokens in the container's MultiVectors blob,
// read at open and moved to a token file by the next flush.
//
// Thread safety: as for every SideIndex (side_index.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/muvera/multi_vec_storage.h"
#include "index/side_index.h"
#include "io/file_system.h"

namespace tarndb {

//! Configuration key naming the generation of the token file; absent for tokens in the blob.
inline constexpr const char* kConfigMultivecTokenFile = "multivec_token_file";

//! The token file of generation `generation` of the database at `base_path`.
std::string token_file_path(std::string_view base_path, uint64_t generation);

class MultiVecSideIndex final : public SideIndex {
 public:
  //! Where an open finds the tokens the loaded offset table refers to.
  struct TokenSource {
    size_t dim = 0;
    //! The container's MultiVectors blob, if any.
    std::optional<ByteBuffer> blob;
    //! The token file generation the container names, if any.
    std::optional<uint64_t> generation;
  };

  //! Makes this the token storage of a multi-vector store with tokens of `dim` values.
  void enable(size_t dim);
  const MultiVecStorage* storage() const { return storage_ ? &*storage_ : nullptr; }
  MultiVecStorage* storage() { return storage_ ? &*storage_ : nullptr; }
  //! Gives a persistent store's index its token files.
  void attach_files(FileSystem* fs, std::string base_path);
  //! What `load` decodes the offset table against; set by the open before `load`.
  void set_token_source(TokenSource source) { source_ = std::move(source); }
  //! Removes token files of generations next to the current one, left by a process that died
  //! between writing a new generation and rewriting the container.
  void remove_stale_files();

  std::string_view name() const override { return "multi-vector tokens"; }
  void follow_write(const SlotWrite& write, const RecordSource& records) override;
  void forget(uint32_t /*slot*/, std::string_view /*id*/) override {}
  Result<std::unique_ptr<Prepared>> prepare_compaction(const SlotRemap& remap,
                                                       const RecordSource& records) const override;
  void commit_compaction(std::unique_ptr<Prepared> prepared) override;
  Status load(std::optional<ByteBuffer> bytes) override;
  void follow_replayed_write(const SlotWrite& write, const RecordSource& records) override {
    follow_write(write, records);
  }
  void follow_replayed_delete(uint32_t /*slot*/, std::string_view /*id*/) override {}
  Status finish_recovery(const RecordSource& /*records*/, bool /*bytes_current*/) override {
    return Status::OK();
  }
  Result<std::optional<ByteBuffer>> encode() const override;
  std::vector<std::pair<std::string, uint64_t>> config_entries() const override;
  //! The offset table lives only in the container and the tokens after the last sync only in
  //! the log, so the log is emptied only by a container rewrite.
  bool needs_container_checkpoint() const override { return storage_.has_value(); }
  bool has_unsynced_files() const override;
  Status sync_files() override;
  size_t memory_bytes() const override { return storage_ ? storage_->memory_bytes() : 0; }

 private:
  Status load_token_file(uint64_t generation, ByteSpan offsets);

  std::optional<MultiVecStorage> storage_;
  TokenSource source_;
  FileSystem* fs_ = nullptr;
  std::string base_path_;
  //! The generation of the token file written to; 0 before the first.
  uint64_t generation_ = 0;
  //! The storage's runs no longer match the current file (a compaction, or tokens loaded from
  //! the blob): the next sync writes a new generation.
  bool rewrite_pending_ = true;
};

}  // namespace tarndb
