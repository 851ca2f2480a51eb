#include "index/metadata_side_index.h"

#include <utility>

#include "common/check.h"

namespace tarndb {
namespace {

struct PreparedMetadata final : SideIndex::Prepared {
  MetadataIndex index;
};

// Indexes the metadata of every live record, each at the slot `slot_of` gives it.
template <typename SlotOf>
MetadataIndex index_live_records(const RecordSource& records, SlotOf slot_of) {
  MetadataIndex index;
  records.for_each_live([&](const RecordView& r) {
    if (r.metadata != nullptr) index.index_json(slot_of(r.slot), *r.metadata);
  });
  return index;
}

}  // namespace

void MetadataSideIndex::follow_write(const SlotWrite& write, const RecordSource& records) {
  if (write.previous) index_.remove(*write.previous);
  records.read(write.slot, [&](const RecordView* r) {
    if (r != nullptr && r->metadata != nullptr) index_.index_json(write.slot, *r->metadata);
  });
}

void MetadataSideIndex::forget(uint32_t slot, std::string_view /*id*/) { index_.remove(slot); }

Result<std::unique_ptr<SideIndex::Prepared>> MetadataSideIndex::prepare_compaction(
    const SlotRemap& remap, const RecordSource& records) const {
  auto prepared = std::make_unique<PreparedMetadata>();
  // Rebuilt rather than remapped: each field's kind is then fixed by the surviving records.
  prepared->index = index_live_records(records, [&](uint32_t slot) {
    const auto it = remap.find(slot);
    TARN_CHECK(it != remap.end(), "live slot missing from the compaction map");
    return it->second;
  });
  return std::unique_ptr<Prepared>(std::move(prepared));
}

void MetadataSideIndex::commit_compaction(std::unique_ptr<Prepared> prepared) {
  auto* mine = dynamic_cast<PreparedMetadata*>(prepared.get());
  TARN_CHECK(mine != nullptr, "compaction state of another side index");
  index_ = std::move(mine->index);
}

Status MetadataSideIndex::load(std::optional<ByteBuffer> bytes) {
  loaded_bytes_ = std::move(bytes);
  return Status::OK();
}

// The replay changes the table, so `finish_recovery` is told the bytes are stale and indexes
// the records as they are then; following each replayed write here would be wasted.
void MetadataSideIndex::follow_replayed_write(const SlotWrite& /*write*/,
                                              const RecordSource& /*records*/) {}

void MetadataSideIndex::follow_replayed_delete(uint32_t /*slot*/, std::string_view /*id*/) {}

Status MetadataSideIndex::finish_recovery(const RecordSource& records, bool bytes_current) {
  std::optional<ByteBuffer> bytes = std::exchange(loaded_bytes_, std::nullopt);
  // Damaged bytes are not an error: the records hold everything the index is made of.
  if (bytes && bytes_current) {
    Result<MetadataIndex> decoded = MetadataIndex::from_bytes(*bytes);
    if (decoded.ok()) {
      index_ = std::move(decoded).value();
      index_.settle_loaded_kinds(
          [&](uint32_t slot, const std::function<void(const nlohmann::json*)>& fn) {
            records.read(slot, [&](const RecordView* r) { fn(r != nullptr ? r->metadata : nullptr); });
          });
      return Status::OK();
    }
  }
  index_ = index_live_records(records, [](uint32_t slot) { return slot; });
  return Status::OK();
}

Result<std::optional<ByteBuffer>> MetadataSideIndex::encode() const {
  TARN_ASSIGN_OR_RETURN(ByteBuffer bytes, index_.to_bytes());
  return std::optional<ByteBuffer>(std::move(bytes));
}

size_t MetadataSideIndex::memory_bytes() const {
  return index_.memory_bytes() + (loaded_bytes_ ? loaded_bytes_->capacity() : 0);
}

}  // namespace tarndb
