// Named collections beside an on-disk database: collection, collections, delete_collection.
// A collection is an ordinary database at the base path P/collections/NAME with its own store,
// lock and collection cache; the parent caches the handles it made, by name.

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <vector>

#include "args.h"
#include "convert.h"
#include "database.h"
#include "storage/paths.h"

namespace tarndb::python {

using namespace nb::literals;

namespace {

namespace fs = std::filesystem;

constexpr const char* kNeedsPersistence = "Collections require persistent storage";
constexpr const char* kTarnSuffix = ".tarn";

// Raises the naming errors: the empty check first, then the characters (letters and digits of
// any script, and "_").
void validate_collection_name(nb::handle name_obj, const std::string& name) {
  if (name.empty()) raise_error(PyExc_ValueError, "Collection name cannot be empty");
  PyObject* s = name_obj.ptr();
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c != '_' && !Py_UNICODE_ISALNUM(c)) {
      raise_error(PyExc_ValueError,
                  "Collection name must contain only alphanumeric characters and underscores");
    }
  }
}

fs::path collections_dir(const VectorDatabase& db) { return fs::path(db.path) / "collections"; }

nb::object open_collection(VectorDatabase& db, nb::handle name_arg, nb::handle embedding_fn) {
  const std::string name = arg_str(name_arg, "name");
  validate_collection_name(name_arg, name);
  if (!db.is_persistent) raise_error(PyExc_ValueError, kNeedsPersistence);
  HandleBorrow borrow(db);
  {
    std::shared_lock lock(db.collections_mu);
    auto it = db.collections_cache.find(name);
    if (it != db.collections_cache.end()) return it->second;
  }

  const fs::path dir = collections_dir(db);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    raise_error(PyExc_RuntimeError, "Failed to create collections directory: " + ec.message());
  }
  const fs::path path = dir / name;
  auto store = db.dimensions != 0 ? VectorStore::open_with_dimensions(path, db.dimensions)
                                  : VectorStore::open(path);
  if (!store.ok()) convert_error(store.status());

  nb::object fn = !embedding_fn.is_none() ? nb::borrow(embedding_fn) : db.embedding_fn;
  nb::object handle =
      nb::cast(new VectorDatabase(std::move(store).value(), path.string(), db.dimensions,
                                  /*is_persistent=*/true, /*is_multi_vector=*/false,
                                  std::move(fn)),
               nb::rv_policy::take_ownership);
  {
    std::unique_lock lock(db.collections_mu);
    db.collections_cache[name] = handle;
  }
  return handle;
}

std::vector<nb::str> list_collections(VectorDatabase& db) {
  const fs::path dir = collections_dir(db);
  std::error_code ec;
  if (!fs::exists(dir, ec)) return {};
  fs::directory_iterator it(dir, ec);
  if (ec) raise_error(PyExc_RuntimeError, "Failed to read collections: " + ec.message());
  std::vector<std::string> names;
  const size_t suffix_len = std::char_traits<char>::length(kTarnSuffix);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) raise_error(PyExc_RuntimeError, "Failed to read entry: " + ec.message());
    std::error_code type_ec;
    if (!fs::is_regular_file(it->symlink_status(type_ec))) continue;
    std::string file = it->path().filename().string();
    if (file.size() < suffix_len || file.compare(file.size() - suffix_len, suffix_len,
                                                 kTarnSuffix) != 0) {
      continue;
    }
    // Names that are not valid UTF-8 cannot be collection names; skip them.
    PyObject* decoded = PyUnicode_DecodeUTF8(file.data(), static_cast<Py_ssize_t>(file.size()),
                                             "strict");
    if (decoded == nullptr) {
      PyErr_Clear();
      continue;
    }
    Py_DECREF(decoded);
    file.resize(file.size() - suffix_len);
    names.push_back(std::move(file));
  }
  if (ec) raise_error(PyExc_RuntimeError, "Failed to read entry: " + ec.message());
  std::sort(names.begin(), names.end());  // byte order of the UTF-8 names
  std::vector<nb::str> out;
  out.reserve(names.size());
  for (const std::string& n : names) out.emplace_back(n.data(), n.size());
  return out;
}

// Removes every file a store at base path `base` may have left: the container and its
// temporary, the log and its epoch file, the vector file, the records snapshot and its
// temporary, the segments directory, and the directory named `base` itself (the full-text
// index and the collection's own collections). A file left behind would be read back by a
// later collection of the same name; a newer records snapshot, for one, would bring back the
// deleted records. Failures are ignored: the container, already gone, decides existence.
void remove_store_files(const std::string& base) {
  std::error_code ec;
  const std::string container = compute_tarn_path(base);
  const std::string wal = compute_wal_path(base);
  const std::string records = compute_records_path(base);
  for (const std::string& file :
       {temporary_path(container), wal, compute_wal_meta_path(wal), compute_vecs_path(base),
        records, temporary_path(records)}) {
    fs::remove(file, ec);
  }
  fs::remove_all(segments_dir_for(base), ec);
  if (fs::is_directory(fs::symlink_status(base, ec))) fs::remove_all(base, ec);
}

void delete_collection(VectorDatabase& db, nb::handle name_arg) {
  const std::string name = arg_str(name_arg, "name");
  if (!db.is_persistent) raise_error(PyExc_ValueError, kNeedsPersistence);
  validate_collection_name(name_arg, name);
  HandleBorrow borrow(db);
  const std::string base = (collections_dir(db) / name).string();
  const std::string container = compute_tarn_path(base);
  std::error_code ec;
  if (!fs::exists(container, ec)) {
    raise_error(PyExc_ValueError, "Collection '" + name + "' not found");
  }
  fs::remove(container, ec);
  if (ec) raise_error(PyExc_RuntimeError, "Failed to delete collection: " + ec.message());
  remove_store_files(base);
  std::unique_lock lock(db.collections_mu);
  db.collections_cache.erase(name);
}

}  // namespace

void register_collections(DatabaseClass& cls) {
  cls.def("collection", &open_collection, "name"_a.none(), "embedding_fn"_a.none() = nb::none(),
          nb::sig("def collection(self, name: str, embedding_fn: object | None = None) "
                  "-> VectorDatabase"),
          "Open or create the named collection stored beside this database.\n\n"
          "A collection is a separate database at <path>/collections/<name> with this\n"
          "database's dimensions. Asking again for the same name returns the same object.\n\n"
          "Args:\n"
          "    name: letters, digits and underscores only.\n"
          "    embedding_fn: the collection's embedding callable; this database's when None.\n"
          "        Ignored when the collection handle already exists.\n\n"
          "Raises:\n"
          "    ValueError: the name is empty or has other characters, or this database is\n"
          "        in memory.\n"
          "    RuntimeError: the collections directory or the store cannot be created.");
  cls.def("collections", &list_collections,
          nb::sig("def collections(self) -> list[str]"),
          "Names of the collections on disk, sorted.\n\n"
          "Raises:\n    RuntimeError: the collections directory cannot be read.");
  cls.def("delete_collection", &delete_collection, "name"_a.none(),
          nb::sig("def delete_collection(self, name: str) -> None"),
          "Delete the named collection and all of its files.\n\n"
          "A handle obtained earlier for it is no longer returned by collection().\n\n"
          "Raises:\n"
          "    ValueError: this database is in memory, the name is invalid, or no such\n"
          "        collection exists.\n"
          "    RuntimeError: the collection's files cannot be removed.");
}

}  // namespace tarndb::python
