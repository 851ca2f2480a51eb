// Structural maintenance of a store: compaction of tombstoned slots, optimisation of the
// engine, and merging another store's records.
#include "store/vector_store.h"

namespace tarndb {

Result<size_t> VectorStore::compact() {
  std::unique_lock write(write_lock_);
  return compact_locked();
}

Result<size_t> VectorStore::compact_locked() {
  return Status::Error("compaction is not available in this build yet");
}

Result<OptimizationStats> VectorStore::optimize() {
  return Status::Error("optimize is not available in this build yet");
}

Result<size_t> VectorStore::merge_from_with_prefix(const VectorStore& /*other*/,
                                                   std::optional<std::string_view> /*prefix*/) {
  return Status::Error("merge is not available in this build yet");
}

}  // namespace tarndb
