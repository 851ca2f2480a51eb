#include "store/collections.h"

#include <algorithm>
#include <filesystem>

#include "common/coding.h"
#include "storage/paths.h"
#include "store/vector_store.h"

namespace tarndb {
namespace {

constexpr std::string_view kTarnSuffix = ".tarn";

// A name the caller validated is letters, digits and "_"; this only guards the file system
// against a name that would escape the collections directory.
Status check_name_stays_inside(std::string_view name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return Status::Error(
        "Collection name must contain only alphanumeric characters and underscores");
  }
  return Status::OK();
}

}  // namespace

std::string collections_dir(const std::string& base) {
  return (std::filesystem::path(base) / "collections").string();
}

std::string collection_path(const std::string& base, std::string_view name) {
  return (std::filesystem::path(collections_dir(base)) / std::string(name)).string();
}

Result<std::unique_ptr<VectorStore>> open_collection(const std::string& base,
                                                     std::string_view name, size_t dimensions,
                                                     FileSystem* fs) {
  TARN_RETURN_IF_ERROR(check_name_stays_inside(name));
  const Status created = fs->create_dir_all(collections_dir(base));
  if (!created.ok()) {
    return Status::Error("Failed to create collections directory: " + created.message());
  }
  const std::string path = collection_path(base, name);
  return dimensions != 0 ? VectorStore::open_with_dimensions(path, dimensions, fs)
                         : VectorStore::open(path, fs);
}

Result<std::vector<std::string>> list_collections(const std::string& base, FileSystem* fs) {
  const std::string dir = collections_dir(base);
  Result<bool> exists = fs->exists(dir);
  if (exists.ok() && !*exists) return std::vector<std::string>{};
  Result<std::vector<std::string>> entries = fs->list_dir(dir);
  if (!entries.ok()) {
    return Status::Error("Failed to read collections: " + entries.status().message());
  }
  std::vector<std::string> names;
  for (std::string& file : *entries) {
    if (file.size() < kTarnSuffix.size() ||
        std::string_view(file).substr(file.size() - kTarnSuffix.size()) != kTarnSuffix ||
        !is_valid_utf8(file)) {
      continue;
    }
    Result<EntryType> type = fs->entry_type(dir + "/" + file, /*follow_symlinks=*/false);
    if (!type.ok()) return Status::Error("Failed to read entry: " + type.status().message());
    if (*type != EntryType::kRegular) continue;
    file.resize(file.size() - kTarnSuffix.size());
    names.push_back(std::move(file));
  }
  std::sort(names.begin(), names.end());  // byte order of the names, suffix cut
  return names;
}

Status delete_collection(const std::string& base, std::string_view name, FileSystem* fs) {
  TARN_RETURN_IF_ERROR(check_name_stays_inside(name));
  const std::string store_base = collection_path(base, name);
  const std::string container = compute_tarn_path(store_base);
  Result<bool> exists = fs->exists(container);
  if (!exists.ok() || !*exists) {
    return Status::Error("Collection '" + std::string(name) + "' not found");
  }
  const Status removed = fs->remove_file(container);
  if (!removed.ok()) return Status::Error("Failed to delete collection: " + removed.message());

  // A file left behind would be read back by a later collection of the same name: a newer
  // records snapshot, for one, would bring back the deleted records.
  const std::string wal = compute_wal_path(store_base);
  const std::string records = compute_records_path(store_base);
  const std::string vecs = compute_vecs_path(store_base);
  const std::string alt_vecs = compute_alt_vecs_path(store_base);
  for (const std::string& file :
       {temporary_path(container), wal, compute_wal_meta_path(wal), vecs, alt_vecs,
        temporary_path(vecs), temporary_path(alt_vecs), records, temporary_path(records)}) {
    (void)fs->remove_file(file);
  }
  (void)fs->remove_all(segments_dir_for(store_base));
  // The directory named after the store holds its full-text index and its own collections.
  Result<EntryType> type = fs->entry_type(store_base, /*follow_symlinks=*/false);
  if (type.ok() && *type == EntryType::kDirectory) (void)fs->remove_all(store_base);
  return Status::OK();
}

}  // namespace tarndb
