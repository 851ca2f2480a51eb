#include "store/database_open.h"

#include "storage/paths.h"
#include "store/vector_store.h"

namespace tarndb {
namespace {

// Unreadable entries count as absent, as a failed stat would leave them to the open itself.
bool exists(FileSystem* fs, const std::string& path) {
  Result<bool> found = fs->exists(path);
  return found.ok() && *found;
}

Result<OpenedDatabase> in_memory(const VectorStoreOptions& options) {
  Result<std::unique_ptr<VectorStore>> store = options.build();
  if (!store.ok()) {
    return Status::InvalidArgument("Failed to create store: " + store.status().message());
  }
  return OpenedDatabase{std::move(store).value(), options.dimensions, false, false};
}

Result<OpenedDatabase> existing(const DatabaseRequest& request, FileSystem* fs) {
  TARN_ASSIGN_OR_RETURN(std::unique_ptr<VectorStore> store, VectorStore::open(request.path, fs));
  if (request.multi_vector && !store->is_multi_vector()) {
    return Status::InvalidArgument(
        "Cannot open existing single-vector database with multi_vector=True");
  }
  // An existing multi-vector database opens as one even when it was not asked for.
  const bool multi_vector = store->is_multi_vector();
  const size_t dimensions =
      store->dimensions() != 0 ? store->dimensions() : request.options.dimensions;
  return OpenedDatabase{std::move(store), dimensions, true, multi_vector};
}

Result<OpenedDatabase> new_single_vector(const DatabaseRequest& request, FileSystem* fs) {
  // Quantization cannot be switched on for a database that already holds records. Only a
  // container that is already there is probed: opening a missing one would create it, and the
  // open below would then take the database for an existing one and drop the options. The
  // caller classified the path as new, so the probe only matters when the container appeared
  // in between.
  if (request.options.quantization && exists(fs, request.path) &&
      exists(fs, compute_tarn_path(request.path))) {
    TARN_ASSIGN_OR_RETURN(std::unique_ptr<VectorStore> probe,
                          VectorStore::open(request.path, fs));
    if (probe->len() > 0) {
      return Status::InvalidArgument(
          "Cannot enable quantization on existing database. Create a new database with "
          "quantization.");
    }
  }
  VectorStoreOptions options = request.options;
  options.file_system = fs;
  TARN_ASSIGN_OR_RETURN(std::unique_ptr<VectorStore> store,
                        VectorStore::open_with_options(request.path, options));
  return OpenedDatabase{std::move(store), request.options.dimensions, true, false};
}

}  // namespace

OpenTarget classify_open_target(const std::string& path, bool multi_vector, FileSystem* fs) {
  if (path == kMemoryPath) return OpenTarget::kInMemory;
  const Result<EntryType> type = fs->entry_type(path, /*follow_symlinks=*/true);
  const bool base_is_dir = type.ok() && *type == EntryType::kDirectory;
  const bool data_exists = exists(fs, compute_tarn_path(path));
  if (!base_is_dir && !data_exists && exists(fs, path)) return OpenTarget::kPlainFileInTheWay;
  if (data_exists) return OpenTarget::kExisting;
  return multi_vector ? OpenTarget::kNewMultiVector : OpenTarget::kNew;
}

Result<OpenedDatabase> open_database(const DatabaseRequest& request, FileSystem* fs) {
  const size_t dimensions = request.options.dimensions;
  switch (classify_open_target(request.path, request.multi_vector.has_value(), fs)) {
    case OpenTarget::kInMemory:
      if (request.multi_vector) {
        TARN_ASSIGN_OR_RETURN(std::unique_ptr<VectorStore> store,
                              VectorStore::multi_vector_with(dimensions, *request.multi_vector));
        return OpenedDatabase{std::move(store), dimensions, false, true};
      }
      return in_memory(request.options);
    case OpenTarget::kPlainFileInTheWay:
      // Single-vector whatever was asked: the stand-in is an ordinary in-memory store.
      return in_memory(request.options);
    case OpenTarget::kExisting:
      return existing(request, fs);
    case OpenTarget::kNewMultiVector:
    {
      TARN_ASSIGN_OR_RETURN(std::unique_ptr<VectorStore> store,
                            VectorStore::multi_vector_with(dimensions, *request.multi_vector));
      TARN_RETURN_IF_ERROR(store->persist(request.path));
      return OpenedDatabase{std::move(store), dimensions, true, true};
    }
    case OpenTarget::kNew:
      return new_single_vector(request, fs);
  }
  return Status::Failure("unreachable open target");
}

}  // namespace tarndb
