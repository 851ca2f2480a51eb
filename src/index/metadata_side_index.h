// MetadataSideIndex: the metadata index (metadata_index.h) as one of a store's side indexes.
// It re-indexes a record's top-level metadata on every write, and rebuilds from the records
// rather than remapping: at compaction, and at open whenever the log or the records snapshot
// changed the table after its bytes were saved. So it never needs the container rewritten to
// keep what the log and the records snapshot already carry.
//
// Thread safety: as for every SideIndex (side_index.h). `index()` is read under the store's
// side-index lock held shared; the reference stays valid for the life of this object (a
// compaction replaces the contents, not the object).
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "index/metadata_index.h"
#include "index/side_index.h"

namespace tarndb {

class MetadataSideIndex final : public SideIndex {
 public:
  const MetadataIndex& index() const { return index_; }

  std::string_view name() const override { return "metadata index"; }
  void follow_write(const SlotWrite& write, const RecordSource& records) override;
  void forget(uint32_t slot, std::string_view id) override;
  Result<std::unique_ptr<Prepared>> prepare_compaction(
      const SlotRemap& remap, const RecordSource& records) const override;
  void commit_compaction(std::unique_ptr<Prepared> prepared) override;
  Status load(std::optional<ByteBuffer> bytes) override;
  void follow_replayed_write(const SlotWrite& write, const RecordSource& records) override;
  void follow_replayed_delete(uint32_t slot, std::string_view id) override;
  Status finish_recovery(const RecordSource& records, bool bytes_current) override;
  Result<std::optional<ByteBuffer>> encode() const override;
  bool needs_container_checkpoint() const override { return false; }
  size_t memory_bytes() const override;

 private:
  MetadataIndex index_;
  //! The bytes `load` took, decoded by `finish_recovery` only if they still describe the table.
  std::optional<ByteBuffer> loaded_bytes_;
};

}  // namespace tarndb
