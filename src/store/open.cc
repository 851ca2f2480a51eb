// Opening a persistent store: recovery from the container, the records snapshot, the vector
// file and the log, and the creation of a new database.
#include "store/vector_store.h"

namespace tarndb {

Result<std::unique_ptr<VectorStore>> VectorStore::open(const std::filesystem::path& /*path*/) {
  return Status::Error("On-disk databases are not available in this build yet");
}

Result<std::unique_ptr<VectorStore>> VectorStore::open_with_dimensions(
    const std::filesystem::path& path, size_t /*dimensions*/) {
  return open(path);
}

Result<std::unique_ptr<VectorStore>> VectorStore::open_with_options(
    const std::filesystem::path& path, const VectorStoreOptions& /*options*/) {
  return open(path);
}

}  // namespace tarndb
