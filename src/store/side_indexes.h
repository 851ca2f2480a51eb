// SideIndexes: a store's side indexes (index/side_index.h), held in one place behind one lock,
// and the list of side-index kinds every store is built with.
//
// The write path, compaction, flush and recovery reach the indexes only through this class,
// which calls each of them in registration order. Queries specific to one index read it through
// `metadata()` or `find<T>()` under `mutex()` held shared.
//
// Thread safety: `mu_` guards every index; it is one level of the store's lock order
// (store/vector_store.h). A `Writer` holds it exclusively for as long as it lives; the const
// methods take it shared for the call; `load` and `finish_recovery` take it exclusively. The
// indexes read the record table while it is held, never the other way round. The kind list is
// read and changed under its own mutex; a store takes a copy when it is built.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/coding.h"
#include "common/slot_remap.h"
#include "common/status.h"
#include "index/metadata_index.h"
#include "index/side_index.h"
#include "storage/checkpoint_options.h"
#include "store/record_store.h"
#include "store/recovery.h"

namespace tarndb {

class MetadataSideIndex;

//! A kind of side index: how to make one, and which container field holds its bytes.
struct SideIndexKind {
  std::string name;
  std::function<std::unique_ptr<SideIndex>()> make;
  //! Where a flush puts the bytes of `SideIndex::encode`, and where the open finds them again;
  //! both null for an index that keeps nothing in the container.
  std::optional<ByteSpan> CheckpointOptions::*checkpoint_field = nullptr;
  std::optional<ByteBuffer> TarnSnapshot::*snapshot_field = nullptr;
};

//! The kinds a store is built with: the built-in ones (the registration list in
//! side_indexes.cc, the metadata index first), then those added by `ScopedSideIndexKind`.
std::vector<SideIndexKind> registered_side_index_kinds();
//! Some registered kind restores its bytes from `field` at open.
bool side_index_restores(std::optional<ByteBuffer> TarnSnapshot::*field);

//! Adds a kind for the stores built while it lives: how tests plug a fake index into stores
//! they create and reopen.
class ScopedSideIndexKind {
 public:
  explicit ScopedSideIndexKind(SideIndexKind kind);
  ~ScopedSideIndexKind();
  ScopedSideIndexKind(const ScopedSideIndexKind&) = delete;
  ScopedSideIndexKind& operator=(const ScopedSideIndexKind&) = delete;

 private:
  std::string name_;
};

//! The record table lent to the side indexes (RecordSource over a RecordStore).
class RecordStoreSource final : public RecordSource {
 public:
  explicit RecordStoreSource(const RecordStore& records) : records_(records) {}
  void read(uint32_t slot, const std::function<void(const RecordView*)>& fn) const override;
  void for_each_live(const std::function<void(const RecordView&)>& fn) const override;
  bool is_live_id(std::string_view id) const override;

 private:
  const RecordStore& records_;
};

class SideIndexes {
 public:
  //! One state per index, in registration order.
  using PreparedCompaction = std::vector<std::unique_ptr<SideIndex::Prepared>>;

  //! The encoded bytes of every index that keeps any, owned for the length of a checkpoint.
  class Encoded {
   public:
    //! Points the checkpoint's fields at the bytes held here.
    void fill(CheckpointOptions& options) const;
    //! The configuration entries the indexes want stored with the rewrite.
    const std::vector<std::pair<std::string, uint64_t>>& config() const { return config_; }

   private:
    friend class SideIndexes;
    std::vector<std::pair<std::optional<ByteSpan> CheckpointOptions::*, ByteBuffer>> fields_;
    std::vector<std::pair<std::string, uint64_t>> config_;
  };

  //! Holds the lock exclusively and forwards each call to every index.
  class Writer {
   public:
    void follow_write(const SlotWrite& write, const RecordStore& records);
    void forget(uint32_t slot, std::string_view id);
    void follow_replayed_write(const SlotWrite& write, const RecordStore& records);
    void follow_replayed_delete(uint32_t slot, std::string_view id);
    //! Swaps in what `prepare_compaction` built; the table has just been renumbered.
    void commit_compaction(PreparedCompaction prepared);
    //! The registered index of type T, or null, for changes of its own (an edge insert, say).
    template <typename T>
    T* find() {
      return const_cast<T*>(static_cast<const SideIndexes&>(indexes_).find<T>());
    }

   private:
    friend class SideIndexes;
    explicit Writer(SideIndexes& indexes) : indexes_(indexes), lock_(indexes.mu_) {}
    SideIndexes& indexes_;
    std::unique_lock<std::shared_mutex> lock_;
  };

  //! The side-index lock held through a checkpoint: shared while no index has files of its own
  //! to sync; otherwise held exclusively from their sync until the hold ends, so that no index
  //! change can land between the sync and the emptying of the log.
  class CheckpointHold {
   private:
    friend class SideIndexes;
    std::shared_lock<std::shared_mutex> shared_;
    std::unique_lock<std::shared_mutex> exclusive_;
  };

  //! One index of each registered kind.
  SideIndexes();
  ~SideIndexes();
  SideIndexes(const SideIndexes&) = delete;
  SideIndexes& operator=(const SideIndexes&) = delete;

  //! The lock over every index; held shared to read one of them.
  std::shared_mutex& mutex() const { return mu_; }
  //! The metadata index, which every store has. Read with `mutex()` held shared; the reference
  //! stays valid for the life of this object.
  const MetadataIndex& metadata() const;
  //! The registered index of type T, or null; with `mutex()` held.
  template <typename T>
  const T* find() const {
    for (const Entry& e : entries_) {
      if (const T* found = dynamic_cast<const T*>(e.index.get())) return found;
    }
    return nullptr;
  }

  Writer writer() { return Writer(*this); }

  //! Every index's state for the renumbering `remap`, the live ones unchanged; the first error
  //! abandons the states built so far.
  Result<PreparedCompaction> prepare_compaction(const SlotRemap& remap,
                                                const RecordStore& records) const;

  //! Hands each index its bytes from the container, moving them out of `snapshot`.
  Status load(TarnSnapshot& snapshot);
  //! Ends the recovery once the table is complete (see SideIndex::finish_recovery).
  Status finish_recovery(const RecordStore& records, bool bytes_current);

  //! The bytes of every index that keeps any; `mutex()` held shared by the caller, which takes
  //! it before the storage backend's lock.
  Result<Encoded> encode() const;
  //! Takes the lock into `hold` for a checkpoint (see CheckpointHold) and syncs every index's
  //! own files that changed; on error `hold` is released.
  Status hold_for_checkpoint(CheckpointHold& hold);
  //! Some index needs the container rewritten before the log may be emptied.
  bool needs_container_checkpoint() const;
  size_t memory_bytes() const;

 private:
  struct Entry {
    SideIndexKind kind;
    std::unique_ptr<SideIndex> index;
  };

  mutable std::shared_mutex mu_;
  //! Fixed at construction; the indexes it holds are guarded by mu_.
  std::vector<Entry> entries_;
  //! The metadata index among `entries_`.
  MetadataSideIndex* metadata_ = nullptr;
};

}  // namespace tarndb
