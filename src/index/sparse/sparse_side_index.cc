#include "index/sparse/sparse_side_index.h"

#include <unordered_set>
#include <utility>

#include "common/check.h"

namespace tarndb {
namespace {

struct PreparedSparse final : SideIndex::Prepared {
  std::optional<SparseIndex> index;
};

}  // namespace

SparseIndex& SparseSideIndex::enable() {
  if (!index_) index_.emplace();
  return *index_;
}

void SparseSideIndex::follow_write(const SlotWrite& write, const RecordSource& /*records*/) {
  if (index_ && write.previous) index_->remap_slot(*write.previous, write.slot);
}

void SparseSideIndex::forget(uint32_t slot, std::string_view /*id*/) {
  if (index_) index_->remove(slot);
}

Result<std::unique_ptr<SideIndex::Prepared>> SparseSideIndex::prepare_compaction(
    const SlotRemap& remap, const RecordSource& /*records*/) const {
  auto prepared = std::make_unique<PreparedSparse>();
  if (index_) prepared->index = index_->compacted(remap);
  return std::unique_ptr<Prepared>(std::move(prepared));
}

void SparseSideIndex::commit_compaction(std::unique_ptr<Prepared> prepared) {
  auto* mine = dynamic_cast<PreparedSparse*>(prepared.get());
  TARN_CHECK(mine != nullptr, "compaction state of another side index");
  // An index enabled between prepare and commit cannot exist: compaction excludes writers.
  index_ = std::move(mine->index);
}

Status SparseSideIndex::load(std::optional<ByteBuffer> bytes) {
  index_.reset();
  if (!bytes) return Status::OK();
  Result<SparseIndex> decoded = SparseIndex::from_bytes(*bytes);
  if (!decoded.ok()) {
    return Status::Error("Failed to deserialize SparseIndex: " + decoded.status().message(),
                         decoded.status().kind());
  }
  index_ = std::move(decoded).value();
  return Status::OK();
}

void SparseSideIndex::follow_replayed_write(const SlotWrite& write, const RecordSource& records) {
  follow_write(write, records);
}

void SparseSideIndex::follow_replayed_delete(uint32_t slot, std::string_view id) {
  forget(slot, id);
}

Status SparseSideIndex::finish_recovery(const RecordSource& records, bool /*bytes_current*/) {
  // The loaded bytes and the replay already put every vector at its record's slot; what is
  // left on a slot without a live record belongs to no record (and its slot number may be
  // anything a damaged file says, which would size the search accumulator).
  if (!index_) return Status::OK();
  std::unordered_set<uint32_t> live;
  records.for_each_live([&](const RecordView& r) { live.insert(r.slot); });
  index_->retain([&](uint32_t slot) { return live.count(slot) != 0; });
  return Status::OK();
}

Result<std::optional<ByteBuffer>> SparseSideIndex::encode() const {
  if (!index_) return std::optional<ByteBuffer>();
  Result<ByteBuffer> bytes = index_->to_bytes();
  if (!bytes.ok()) return Status::Error("SparseIndex serialize: " + bytes.status().message());
  return std::optional<ByteBuffer>(std::move(bytes).value());
}

}  // namespace tarndb
