// The collections of a database: named stores kept beside the database at base path P, each
// an ordinary database at P/collections/NAME with its own files and lock. These functions are
// the catalogue (open or create, list, delete); the caller validates names against the rules
// of its interface first, and the checks here only keep a name from leaving the directory.
//
// Thread safety: the functions hold no state and may be called from any thread; two calls
// for the same collection at once race as their file operations do (the container lock of
// the store makes a second concurrent open fail).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "io/file_system.h"

namespace tarndb {

class VectorStore;

//! P/collections, for the database at base path `base`.
std::string collections_dir(const std::string& base);
//! P/collections/NAME: the base path of the collection's store.
std::string collection_path(const std::string& base, std::string_view name);

//! Opens the collection `name` of the database at `base`, creating it (and the directories
//! above it) when it does not exist. `dimensions` fixes the dimension of a store that has
//! none yet; 0 leaves it to the store. Errors: "Failed to create collections directory:
//! {error}", and those of opening a store.
Result<std::unique_ptr<VectorStore>> open_collection(const std::string& base,
                                                     std::string_view name, size_t dimensions,
                                                     FileSystem* fs);

//! The names of the collections on disk, in byte order: every regular file (symbolic links
//! do not count) of P/collections whose name is valid UTF-8 and ends in ".tarn", without that
//! suffix. Empty when the directory does not exist. Error: "Failed to read collections:
//! {error}".
Result<std::vector<std::string>> list_collections(const std::string& base, FileSystem* fs);

//! Removes the collection `name` and every file its store may have left (container, log,
//! vector files, records snapshot, segments, temporaries and the directory named after it),
//! so that a later collection of the same name starts empty. Errors: "Collection '{name}'
//! not found" when its container does not exist, "Failed to delete collection: {error}"
//! when the container cannot be removed. Files after the container are removed on a best
//! effort: the container, already gone, decides whether the collection exists.
Status delete_collection(const std::string& base, std::string_view name, FileSystem* fs);

}  // namespace tarndb
