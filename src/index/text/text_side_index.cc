#include "index/text/text_side_index.h"

#include <string>
#include <utility>
#include <vector>

#include "common/check.h"

namespace tarndb {

void TextSideIndex::install(std::unique_ptr<TextIndex> index) {
  TARN_CHECK(index_ == nullptr, "a store has at most one text index");
  index_ = std::move(index);
}

void TextSideIndex::forget(uint32_t /*slot*/, std::string_view id) {
  if (index_) index_->delete_document(id);
}

Result<std::unique_ptr<SideIndex::Prepared>> TextSideIndex::prepare_compaction(
    const SlotRemap& /*remap*/, const RecordSource& /*records*/) const {
  // Keyed by id: renumbering slots changes nothing.
  return std::make_unique<Prepared>();
}

void TextSideIndex::follow_replayed_write(const SlotWrite& write, const RecordSource& records) {
  if (!index_) return;
  // The text of a logged text write travels in its record's metadata; indexing it again is
  // harmless when the last commit already had it.
  records.read(write.slot, [&](const RecordView* r) {
    if (r == nullptr || r->metadata == nullptr || !r->metadata->is_object()) return;
    const auto it = r->metadata->find("text");
    if (it != r->metadata->end() && it->is_string()) {
      index_->index_document(r->id, it->get_ref<const std::string&>());
    }
  });
}

void TextSideIndex::follow_replayed_delete(uint32_t /*slot*/, std::string_view id) {
  if (index_) index_->delete_document(id);
}

Status TextSideIndex::finish_recovery(const RecordSource& records, bool /*bytes_current*/) {
  if (!index_) return Status::OK();
  // The index must hold no document of an id that is not a live record, whatever the order in
  // which its last commit and the log's deletes happened.
  std::vector<std::string> gone;
  index_->for_each_id([&](std::string_view id) {
    if (!records.is_live_id(id)) gone.emplace_back(id);
  });
  for (const std::string& id : gone) index_->delete_document(id);
  return Status::OK();
}

Status TextSideIndex::sync_files() {
  if (!index_) return Status::OK();
  return index_->commit();
}

}  // namespace tarndb
