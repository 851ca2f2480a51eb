// Opening or creating a database from what a caller of `open` asked for: in memory, a new or
// an existing database on disk, or an in-memory stand-in when a plain file sits where the
// database would go. The rules about files live here, not in the binding.
//
// Thread safety: stateless; calls for different paths may run on any threads. Two opens of one
// path race as the container's lock decides (the second fails with "Database is locked by
// another process").
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/status.h"
#include "index/muvera/multi_vector_config.h"
#include "io/file_system.h"
#include "store/options.h"

namespace tarndb {

class VectorStore;

//! The path that selects an in-memory database.
inline constexpr const char* kMemoryPath = ":memory:";

//! Which kind of database a path names at the moment it is opened.
enum class OpenTarget : uint8_t {
  kInMemory,           //!< the path is ":memory:"
  kPlainFileInTheWay,  //!< a non-directory sits at the path and no container beside it
  kExisting,           //!< the container exists
  kNewMultiVector,     //!< nothing there yet, multi-vector records asked for
  kNew,                //!< nothing there yet, single-vector records
};

//! What `open_database` is asked for.
struct DatabaseRequest {
  //! ":memory:" or the database's base path (the container is path.tarn unless the path
  //! already names a ".tarn" file).
  std::string path;
  //! The settings of a new single-vector database, `dimensions` already non-zero. For an
  //! existing database only the store's persisted settings count.
  VectorStoreOptions options;
  //! Multi-vector records with this encoding; single-vector records when absent.
  std::optional<MultiVectorConfig> multi_vector;
};

//! What `open_database` made, with the facts the handle keeps about it.
struct OpenedDatabase {
  std::unique_ptr<VectorStore> store;
  //! The record dimension the handle reports: the store's own for an existing database that
  //! has one, otherwise the requested one.
  size_t dimensions = 0;
  bool is_persistent = false;
  bool is_multi_vector = false;
};

//! The case `path` falls in now, `multi_vector` telling the two new-database cases apart.
OpenTarget classify_open_target(const std::string& path, bool multi_vector, FileSystem* fs);

//! Opens or creates the database `request` names, its files opened through `fs` (which must
//! outlive the store). Errors: "Failed to create store: {error}"
//! (an in-memory store could not be built), "Cannot open existing single-vector database with
//! multi_vector=True", "Cannot enable quantization on existing database. Create a new
//! database with quantization.", "On-disk multi-vector databases are not available in this
//! build yet; ...", and those of opening or creating the store.
Result<OpenedDatabase> open_database(const DatabaseRequest& request, FileSystem* fs);

}  // namespace tarndb
