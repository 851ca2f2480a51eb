// The VectorDatabase class: fields, properties, protocol slots, info() and stats().

#include "database.h"

#include <nanobind/stl/string.h>

#include <set>

#include "args.h"
#include "convert.h"

namespace tarndb::python {

using namespace nb::literals;

namespace {

// Every live handle, so that the interpreter's exit can flush them all. Touched only with the
// interpreter lock held (handles are made and dropped with it held).
std::set<VectorDatabase*>& live_handles() {
  // The set is allocated once and never freed, so no static destructor removes it while the
  // process exits, and a handle dropped very late can still erase itself from it.
  static auto* handles = new std::set<VectorDatabase*>();
  return *handles;
}

// Set once the exit hook has flushed every handle: the handles dropped afterwards, while the
// interpreter tears down, have nothing left to flush.
bool exit_flush_done = false;

// Used where no caller is left to receive an exception: in the destructor and in the exit hook. A
// text of 2000 bytes goes out as pieces of 900, 900 and 200.
void report_flush_failure(const std::string& path, const Status& status) {
  const std::string text =
      "tarndb: flushing the database at '" + path + "' failed: " + status.message() + "\n";
  // PySys_WriteStderr truncates long texts; the message goes out in pieces instead.
  for (size_t at = 0; at < text.size(); at += 900) {
    // The text is passed as an argument to "%s", not as the format, so a percent sign in the path
    // or in the message is printed as it is.
    PySys_WriteStderr("%s", text.substr(at, 900).c_str());
  }
}

// Flushes what `db`'s store holds beyond its log (its batch writes) unless it was closed;
// called with the interpreter lock held, which is released for the flush. A handle that only
// read leaves the files as they were.
Status flush_if_open(VectorDatabase& db) {
  // Declared before `lock`, so it is destroyed after it: the store lock is given up before the
  // interpreter lock is taken back. In the opposite order this thread could wait for the
  // interpreter while holding a lock that another thread needs.
  nb::gil_scoped_release release;
  std::shared_lock lock(db.inner->mu);
  if (db.inner->closed) return Status::OK();
  return db.inner->inner.store->flush_unlogged();
}

}  // namespace

// Registration comes last, once every member is built. If a member's construction throws, no
// pointer to a half-made handle stays in the set.
VectorDatabase::VectorDatabase(std::unique_ptr<VectorStore> store, std::string path,
                               size_t dimensions, bool is_persistent, bool is_multi_vector,
                               nb::object embedding_fn)
    : inner(std::make_shared<SharedInner>(std::move(store))),
      path(std::move(path)),
      dimensions(dimensions),
      is_persistent(is_persistent),
      is_multi_vector(is_multi_vector),
      embedding_fn(std::move(embedding_fn)) {
  live_handles().insert(this);
}

// Leaves the set first, so the exit hook cannot pick up a handle that is being destroyed. The
// flush then runs while the members, `inner` among them, still exist. A failure is written to
// stderr because a destructor has no caller to raise to.
VectorDatabase::~VectorDatabase() {
  live_handles().erase(this);
  if (!is_persistent || exit_flush_done) return;
  const Status status = flush_if_open(*this);
  if (!status.ok()) report_flush_failure(path, status);
}

// A failed flush is reported and the loop goes on, so one bad database does not keep the others
// from being flushed. Closed handles pass through flush_if_open, which returns OK for them.
void flush_all_handles_at_exit() {
  // A copy: nothing here drops a handle, but the set must not be walked while it could change.
  const std::vector<VectorDatabase*> handles(live_handles().begin(), live_handles().end());
  for (VectorDatabase* db : handles) {
    if (!db->is_persistent) continue;
    const Status status = flush_if_open(*db);
    if (!status.ok()) report_flush_failure(db->path, status);
  }
  // Set only after the loop: from here on the destructor skips its own flush.
  exit_flush_done = true;
}

void raise_closed() { raise_error(PyExc_RuntimeError, kDatabaseClosed); }

// The copied references keep the collection handles alive after the cache lock is released, and
// the flushes run without that lock. Each one goes through flush_database, so it takes the
// collection's own borrow and covers its cached collections in turn. The first failure raises and
// leaves the rest unflushed.
void flush_collections(VectorDatabase& db) {
  // The collections made from this handle are flushed with it: their batch writes would
  // otherwise wait for each collection handle to be flushed or dropped on its own.
  std::vector<nb::object> collections;
  {
    std::shared_lock lock(db.collections_mu);
    for (const auto& [name, handle] : db.collections_cache) collections.push_back(handle);
  }
  for (const nb::object& handle : collections) {
    flush_database(*nb::inst_ptr<VectorDatabase>(handle));
  }
}

// The handle's own store goes first, and its write lock ends with the inner block, before any
// collection is flushed. An error from the store raises at once, so the collections are then not
// reached. The borrow lasts for the whole call, which makes an exclusive borrow on another thread
// fail meanwhile.
void flush_database(VectorDatabase& db) {
  HandleBorrow borrow(db);
  {
    // A closed database is let through here, so the status of the store's flush decides the
    // outcome instead of the closed check.
    InnerWrite write(db.inner, /*allow_closed=*/true);
    Status status = write.store().flush();
    if (!status.ok()) convert_error(status);
  }
  flush_collections(db);
}

// `borrow_state` is 0 when free, -1 under an exclusive borrow, and otherwise the number of shared
// borrows. Two overlapping reads make it 2, and an exclusive borrow fails until both have ended.
// When the constructor raises, the count is untouched and the destructor does not run, so the two
// stay balanced.
HandleBorrow::HandleBorrow(VectorDatabase& db) : db_(db) {
  if (db_.borrow_state < 0) raise_error(PyExc_RuntimeError, "Already mutably borrowed");
  ++db_.borrow_state;
}
HandleBorrow::~HandleBorrow() { --db_.borrow_state; }

// Raises instead of waiting, and needs the state to be exactly 0, so it refuses both shared
// borrows and another exclusive one.
HandleExclusiveBorrow::HandleExclusiveBorrow(VectorDatabase& db) : db_(db) {
  if (db_.borrow_state != 0) {
    raise_error(PyExc_RuntimeError,
                "Already borrowed: the database handle is in use by a call on another thread");
  }
  db_.borrow_state = -1;
}
HandleExclusiveBorrow::~HandleExclusiveBorrow() { db_.borrow_state = 0; }

// Tries the lock first, so the uncontended case never gives up the interpreter lock. If it must
// wait, it releases the interpreter, since the lock's holder may need it to finish. Both locks are
// held when the constructor returns. `closed` is not checked here. `lock_` is built from
// `shared_`, so `shared_` must be declared first in the class.
InnerRead::InnerRead(std::shared_ptr<SharedInner> shared)
    : shared_(std::move(shared)), lock_(shared_->mu, std::defer_lock) {
  if (!lock_.try_lock()) {
    nb::gil_scoped_release release;
    lock_.lock();
  }
}

// Takes the lock the same way as InnerRead, and must be created with the interpreter lock held,
// because it may raise.
InnerWrite::InnerWrite(std::shared_ptr<SharedInner> shared, bool allow_closed)
    : shared_(std::move(shared)), lock_(shared_->mu, std::defer_lock) {
  if (!lock_.try_lock()) {
    nb::gil_scoped_release release;
    lock_.lock();
  }
  // Tested only once the lock is held: another thread may have closed the database during the
  // wait.
  if (shared_->closed && !allow_closed) {
    lock_.unlock();
    raise_closed();
  }
}

// Waits like the other two guards but does not look at `closed`, so a caller that cares must test
// it itself.
InnerExclusive::InnerExclusive(std::shared_ptr<SharedInner> shared)
    : shared_(std::move(shared)), lock_(shared_->mu, std::defer_lock) {
  if (!lock_.try_lock()) {
    nb::gil_scoped_release release;
    lock_.lock();
  }
}

namespace {

constexpr const char* kClassDoc =
    "High-performance embedded vector database.\n"
    "\n"
    "A handle on one database: records made of a string id, a float32 vector of a fixed\n"
    "dimension and optional JSON metadata, searched by k-nearest-neighbour queries over an\n"
    "HNSW graph. Handles are made by tarndb.open(); the class cannot be instantiated directly.\n"
    "Any number of threads may use one handle at once.";

// Cyclic garbage collection: the handle owns references to Python objects (the embedding
// callable, cached collection handles) that may refer back to it.
int db_traverse(PyObject* self, visitproc visit, void* arg) {
  // Instances of heap types own a reference to their type, which the collector has to be told
  // about.
  Py_VISIT(Py_TYPE(self));
  // The collector can meet an object whose C++ part is not constructed yet; its fields must not be
  // read then.
  if (!nb::inst_ready(self)) return 0;
  VectorDatabase* db = nb::inst_ptr<VectorDatabase>(self);
  Py_VISIT(db->embedding_fn.ptr());
  // Never blocks inside the collector. If the lock is taken, the cached handles go unvisited in
  // this pass; their references then look as if held from outside, so they are kept alive, not
  // freed too early.
  std::shared_lock lock(db->collections_mu, std::try_to_lock);
  if (lock.owns_lock()) {
    for (const auto& [name, handle] : db->collections_cache) Py_VISIT(handle.ptr());
  }
  return 0;
}

int db_clear(PyObject* self) {
  VectorDatabase* db = nb::inst_ptr<VectorDatabase>(self);
  // Moving the callable out leaves a null object behind, which the `embedding_fn` property shows
  // as None.
  nb::object fn = std::move(db->embedding_fn);
  std::map<std::string, nb::object> cache;
  {
    // The lock covers only the swap. Dropping a cached handle can run its destructor, with a
    // flush, and other Python code, none of which should run under this mutex.
    std::unique_lock lock(db->collections_mu);
    cache.swap(db->collections_cache);
  }
  // `fn` and `cache` are released here, after the handle no longer refers to them.
  return 0;
}

PyType_Slot kDatabaseSlots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(db_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(db_clear)},
    {0, nullptr},
};

// Python dicts keep insertion order and the docstring of info() promises this one, so the order of
// the assignments is part of the interface.
nb::dict info_dict(const StoreInfo& info) {
  nb::dict d;
  d["vector_count"] = info.vector_count;
  d["deleted_count"] = info.deleted_count;
  d["dimensions"] = info.dimensions;
  std::string_view metric = metric_name(info.metric);
  // The length is passed along because a string_view need not end in a null byte.
  d["metric"] = nb::str(metric.data(), metric.size());
  d["frozen_segment_count"] = info.frozen_segment_count;
  d["mutable_segment_vectors"] = info.mutable_segment_vectors;
  d["vector_bytes"] = info.vector_bytes;
  d["graph_bytes"] = info.graph_bytes;
  d["sparse_bytes"] = info.sparse_bytes;
  d["total_memory_bytes"] = info.total_memory_bytes;
  d["wal_entries"] = info.wal_entries;
  d["is_persistent"] = info.is_persistent;
  d["hnsw_m"] = info.hnsw_m;
  d["hnsw_ef_construction"] = info.hnsw_ef_construction;
  d["hnsw_ef_search"] = info.hnsw_ef_search;
  d["quantization"] = info.quantization;
  d["segment_capacity"] = info.segment_capacity;
  return d;
}

}  // namespace

// Blocks on the store lock directly, so it must be called without the interpreter lock. The status
// is returned because raising needs that lock.
Status ensure_index_ready_nogil(SharedInner& shared) {
  std::shared_lock lock(shared.mu);
  return shared.inner.store->ensure_index_ready();
}

// The inner block ends before the status is examined, so the interpreter lock is held again when
// convert_error raises.
void ensure_index_ready(const std::shared_ptr<SharedInner>& shared) {
  Status status;
  {
    nb::gil_scoped_release release;
    status = ensure_index_ready_nogil(*shared);
  }
  if (!status.ok()) convert_error(status);
}

DatabaseClass register_database(nb::module_& m) {
  DatabaseClass cls(m, "VectorDatabase", kClassDoc, nb::type_slots(kDatabaseSlots),
                                 nb::is_final());

  // Read from the handle's own field without a borrow or store lock, so it also answers while
  // another thread holds the handle exclusively.
  cls.def_prop_ro(
      "dimensions", [](VectorDatabase& db) { return db.dimensions; },
      "The vector dimension fixed when the database was opened.");
  cls.def_prop_ro(
      "is_multi_vector", [](VectorDatabase& db) { return db.is_multi_vector; },
      "True when the database stores multi-vector (token embedding) records.");
  cls.def_prop_ro(
      "embedding_fn",
      [](VectorDatabase& db) -> nb::object {
        return db.embedding_fn.is_valid() ? db.embedding_fn : nb::none();
      },
      "The embedding callable given to open(), or None.");

  // ef_search is built by hand so that deleting it raises the AttributeError text we want.
  nb::object fget = nb::cpp_function(
      [](VectorDatabase& db) {
        HandleBorrow borrow(db);
        InnerRead read(db.inner);
        return read.store().ef_search();
      },
      nb::sig("def ef_search(self) -> int"));
  nb::object fset = nb::cpp_function(
      [](VectorDatabase& db, nb::handle value) {
        // Converted before the borrow and the lock, so a bad value raises without touching the
        // handle.
        const uint64_t ef = arg_unsigned(value, "ef_search");
        HandleExclusiveBorrow borrow(db);
        InnerWrite write(db.inner, /*allow_closed=*/true);
        write.store().set_ef_search(ef);
      },
      nb::sig("def ef_search(self, value: int, /) -> None"));
  nb::object fdel = nb::cpp_function(
      [](nb::handle) { raise_error(PyExc_AttributeError, "can't delete attribute"); },
      nb::sig("def ef_search(self) -> None"));
  // Calls Python's built-in `property` type, whose arguments are getter, setter, deleter and
  // docstring, in that order.
  cls.attr("ef_search") = nb::handle(reinterpret_cast<PyObject*>(&PyProperty_Type))(
      fget, fset, fdel,
      "Default search beam width (ef) for later searches. Any non-negative int may be\n"
      "assigned; it is not range-checked. Raises RuntimeError when assigned while another\n"
      "call on this handle is running on another thread.");

  cls.def(
      "__repr__",
      [](VectorDatabase& db) {
        HandleBorrow borrow(db);
        bool closed = false;
        size_t count = 0;
        Metric metric = Metric::L2;
        {
          // One read lock covers all three values, so they describe the same moment. It ends
          // before the Python strings are built.
          InnerRead read(db.inner);
          closed = db.inner->closed;
          count = read.store().len();
          metric = read.store().metric();
        }
        // Python's own repr does the quoting and escaping, so the path shop appears as 'shop'. A
        // closed database then gives <tarndb.VectorDatabase path='shop' closed>.
        const std::string path = nb::cast<std::string>(nb::repr(nb::str(db.path.c_str(), db.path.size())));
        if (closed) return "<tarndb.VectorDatabase path=" + path + " closed>";
        return "<tarndb.VectorDatabase path=" + path + " dimensions=" +
               std::to_string(db.dimensions) + " metric='" + std::string(metric_name(metric)) +
               "' count=" + std::to_string(count) + ">";
      },
      "The path, dimension, metric and live-record count, e.g. <tarndb.VectorDatabase\n"
      "path='shop' dimensions=128 metric='L2' count=3>.");
  cls.def(
      "__len__",
      [](VectorDatabase& db) {
        HandleBorrow borrow(db);
        InnerRead read(db.inner);
        return read.store().len();
      },
      "Number of live records.");
  cls.def(
      "__bool__",
      [](VectorDatabase& db) {
        HandleBorrow borrow(db);
        InnerRead read(db.inner);
        return read.store().len() != 0;
      },
      "True when the database holds at least one live record.");
  cls.def(
      "__contains__",
      [](VectorDatabase& db, nb::handle id) {
        const std::string key = arg_str(id, "id");
        HandleBorrow borrow(db);
        InnerRead read(db.inner);
        return read.store().contains(key);
      },
      "id"_a, nb::sig("def __contains__(self, id: str) -> bool"),
      "True when a live record with this id exists.\n\n"
      "Raises:\n    TypeError: id is not a str.");
  cls.def(
      "info",
      [](VectorDatabase& db) {
        HandleBorrow borrow(db);
        StoreInfo info;
        {
          InnerRead read(db.inner);
          // Copied out under the lock; the dict is built afterwards, so no Python object is
          // created while the store is locked.
          info = read.store().info();
        }
        return info_dict(info);
      },
      "Describe the store.\n\n"
      "Returns a dict with, in this order: vector_count, deleted_count, dimensions, metric\n"
      "(\"L2\", \"Cosine\" or \"InnerProduct\"), frozen_segment_count, mutable_segment_vectors,\n"
      "vector_bytes, graph_bytes, sparse_bytes (the sparse index's heap bytes),\n"
      "total_memory_bytes (the three together), wal_entries, is_persistent, hnsw_m,\n"
      "hnsw_ef_construction, hnsw_ef_search, quantization and segment_capacity.");
  cls.def(
      "stats",
      [](VectorDatabase& db) {
        HandleBorrow borrow(db);
        size_t count = 0;
        {
          InnerRead read(db.inner);
          count = read.store().len();
        }
        nb::dict d;
        // Taken from the handle, whereas info() reports the dimension the store gives.
        d["dimensions"] = db.dimensions;
        d["count"] = count;
        d["path"] = db.path;
        return d;
      },
      "Summary counts.\n\n"
      "Returns a dict with, in this order: dimensions (as fixed when opened), count (live\n"
      "records) and path (the path given to open(), \":memory:\" for in-memory databases).");
  return cls;
}

}  // namespace tarndb::python
