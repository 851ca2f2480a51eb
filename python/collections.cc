// Named collections beside an on-disk database: collection, collections, delete_collection.
// A collection is an ordinary database at the base path P/collections/NAME with its own store,
// lock and collection cache; the parent caches the handles it made, by name. The catalogue on
// disk is the core's (store/collections.h); this file checks names and keeps the cache.

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "args.h"
#include "convert.h"
#include "database.h"
#include "store/collections.h"

namespace tarndb::python {

using namespace nb::literals;

namespace {

constexpr const char* kNeedsPersistence = "Collections require persistent storage";

// Raises the naming errors: the empty check first, then the characters (letters and digits of
// any script, and "_").
void validate_collection_name(nb::handle name_obj, const std::string& name) {
  if (name.empty()) raise_error(PyExc_ValueError, "Collection name cannot be empty");
  PyObject* s = name_obj.ptr();
  // PyUnicode_GET_LENGTH and PyUnicode_READ need a real str; both callers run arg_str first, which
  // ensures it. The loop walks code points, not UTF-8 bytes, so 'é' counts as one letter. '/' and
  // '.' fail the test, which keeps a name to a single path component.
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

// Refuses to touch the collections of a closed handle, like every other call that changes
// data through it.
void check_open(VectorDatabase& db) { InnerWrite open_check(db.inner); }

// Checks the name before persistence, while delete_collection does it the other way round, so a
// bad name on an in-memory database gives a naming error here and the persistence error there.
nb::object open_collection(VectorDatabase& db, nb::handle name_arg, nb::handle embedding_fn) {
  const std::string name = arg_str(name_arg, "name");
  validate_collection_name(name_arg, name);
  if (!db.is_persistent) raise_error(PyExc_ValueError, kNeedsPersistence);
  HandleBorrow borrow(db);
  {
    // A shared lock is enough for the lookup, and the returned handle is copied, taking its own
    // reference, before the lock goes. A hit returns without check_open or a look at embedding_fn.
    std::shared_lock lock(db.collections_mu);
    auto it = db.collections_cache.find(name);
    if (it != db.collections_cache.end()) return it->second;
  }
  check_open(db);
  auto store = tarndb::open_collection(db.path, name, db.dimensions, posix_file_system());
  // convert_error does not return, so the value below is taken from a successful result only.
  if (!store.ok()) convert_error(store.status());

  nb::object fn = !embedding_fn.is_none() ? nb::borrow(embedding_fn) : db.embedding_fn;
  // take_ownership hands the new object to Python, which deletes it with the last reference; the
  // cache entry made below is one such reference.
  nb::object handle =
      nb::cast(new VectorDatabase(std::move(store).value(), collection_path(db.path, name),
                                  db.dimensions, /*is_persistent=*/true,
                                  /*is_multi_vector=*/false, std::move(fn)),
               nb::rv_policy::take_ownership);
  {
    // The lock is taken again just for the insertion, so lookups of other names do not wait while
    // a store is being opened.
    std::unique_lock lock(db.collections_mu);
    db.collections_cache[name] = handle;
  }
  return handle;
}

// Asks the disk, not the cache, so collections this handle has not opened are listed too.
std::vector<nb::str> list_collections(VectorDatabase& db) {
  auto names = tarndb::list_collections(db.path, posix_file_system());
  if (!names.ok()) convert_error(names.status());
  std::vector<nb::str> out;
  out.reserve(names->size());
  for (const std::string& n : *names) out.emplace_back(n.data(), n.size());
  return out;
}

void delete_collection(VectorDatabase& db, nb::handle name_arg) {
  const std::string name = arg_str(name_arg, "name");
  if (!db.is_persistent) raise_error(PyExc_ValueError, kNeedsPersistence);
  validate_collection_name(name_arg, name);
  HandleBorrow borrow(db);
  check_open(db);
  Status deleted = tarndb::delete_collection(db.path, name, posix_file_system());
  if (!deleted.ok()) convert_error(deleted);
  // The cache entry goes after the files are gone, so a failed deletion leaves the handle cached.
  // Erasing drops the cache's reference alone; handles held by callers stay alive, and a later
  // collection() call opens a new one.
  std::unique_lock lock(db.collections_mu);
  db.collections_cache.erase(name);
}

}  // namespace

void register_collections(DatabaseClass& cls) {
  // none() lets None through to arg_str, whose TypeError names the argument; without it nanobind
  // would reject the call first with its own message.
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
