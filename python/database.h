// The VectorDatabase handle: the Python object `open` returns, its shared store lock and the
// borrow rules every method follows.
//
// Thread safety. All handle fields other than `inner` are only touched with the interpreter
// lock held. `inner` is a reader-writer lock over the store, shared by the handle and its
// iterators. Record writes, searches and every other store call take it shared: the store
// orders its writers itself (its write lock and inner locks), so a search never waits for a
// write in progress. Only `close`, which replaces the store, takes it exclusively.
// The binding never blocks on `inner` while holding the interpreter lock: it tries the lock
// and, if it is taken, releases the interpreter lock while it waits (see InnerRead /
// InnerWrite / InnerExclusive). Each method call also borrows the handle itself
// (HandleBorrow): shared for every method and getter, exclusive for the `ef_search` setter,
// which therefore fails at once, instead of waiting, while another call on the handle is in
// progress.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "interrupt.h"
#include "store/vector_store.h"

namespace tarndb::python {

namespace nb = nanobind;

//! What the handle's lock protects. `close` swaps in a new store, hence the pointer.
struct VectorDatabaseInner {
  std::unique_ptr<VectorStore> store;
};

//! The reader-writer lock over the store, shared by a handle and its iterators.
struct SharedInner {
  std::shared_mutex mu;
  VectorDatabaseInner inner;  // guarded by mu
  //! Set by `close`: the store is then an empty in-memory stand-in, and every call that would
  //! change data is refused instead of being accepted and thrown away.
  bool closed = false;  // guarded by mu

  explicit SharedInner(std::unique_ptr<VectorStore> store) : inner{std::move(store)} {}
};

//! The message of the error raised by writes to a closed handle.
inline constexpr const char* kDatabaseClosed = "Database is closed";

//! Raises RuntimeError "Database is closed".
[[noreturn]] void raise_closed();

class VectorDatabase {
 public:
  VectorDatabase(std::unique_ptr<VectorStore> store, std::string path, size_t dimensions,
                 bool is_persistent, bool is_multi_vector, nb::object embedding_fn);
  //! Flushes a persistent store that was not closed, so that batch writes are not lost when a
  //! script ends or drops its handle without `flush()`; a failure is written to standard error
  //! since no caller is left to receive it.
  ~VectorDatabase();
  VectorDatabase(const VectorDatabase&) = delete;
  VectorDatabase& operator=(const VectorDatabase&) = delete;

  //! The store; shared with every iterator made from this handle.
  std::shared_ptr<SharedInner> inner;
  //! The `path` argument exactly as passed (":memory:" included).
  const std::string path;
  //! Fixed when the handle is made; never follows the store afterwards.
  const size_t dimensions;
  const bool is_persistent;
  const bool is_multi_vector;
  //! The user's embedding callable; a null handle when none was given.
  nb::object embedding_fn;
  mutable std::shared_mutex collections_mu;
  //! Handles already made by `collection`, by name.
  std::map<std::string, nb::object> collections_cache;  // guarded by collections_mu

  //! Handle borrow state: >0 shared borrows, -1 exclusive, 0 free. Interpreter lock held.
  int borrow_state = 0;
};

//! A shared borrow of the handle for the duration of one method call.
class HandleBorrow {
 public:
  explicit HandleBorrow(VectorDatabase& db);
  ~HandleBorrow();
  HandleBorrow(const HandleBorrow&) = delete;
  HandleBorrow& operator=(const HandleBorrow&) = delete;

 private:
  VectorDatabase& db_;
};

//! An exclusive borrow of the handle; fails at once when any other call holds a borrow.
class HandleExclusiveBorrow {
 public:
  explicit HandleExclusiveBorrow(VectorDatabase& db);
  ~HandleExclusiveBorrow();
  HandleExclusiveBorrow(const HandleExclusiveBorrow&) = delete;
  HandleExclusiveBorrow& operator=(const HandleExclusiveBorrow&) = delete;

 private:
  VectorDatabase& db_;
};

//! The store's read lock, waited for with the interpreter lock released.
//! Keeps its own reference to the shared lock, so the store outlives the guard.
class InnerRead {
 public:
  explicit InnerRead(std::shared_ptr<SharedInner> shared);
  const VectorStore& store() const { return *shared_->inner.store; }

 private:
  std::shared_ptr<SharedInner> shared_;
  std::shared_lock<std::shared_mutex> lock_;
};

//! The store's lock taken shared by a call that changes data, waited for with the interpreter
//! lock released. Raises "Database is closed" (after releasing the lock) when the handle was
//! closed, unless `allow_closed` is set (flush, whose no-op on the stand-in store is harmless).
//! Keeps its own reference to the shared lock, so the store outlives the guard.
class InnerWrite {
 public:
  explicit InnerWrite(std::shared_ptr<SharedInner> shared, bool allow_closed = false);
  VectorStore& store() const { return *shared_->inner.store; }

 private:
  std::shared_ptr<SharedInner> shared_;
  std::shared_lock<std::shared_mutex> lock_;
};

//! The store's lock taken exclusively (close replaces the store), waited for with the
//! interpreter lock released.
class InnerExclusive {
 public:
  explicit InnerExclusive(std::shared_ptr<SharedInner> shared);
  VectorStore& store() const { return *shared_->inner.store; }
  SharedInner& shared() const { return *shared_; }

 private:
  std::shared_ptr<SharedInner> shared_;
  std::unique_lock<std::shared_mutex> lock_;
};

//! Runs `fn(store)` with the interpreter lock released and the store's read lock held, and
//! returns its result. The lock is released before the interpreter lock is taken back, so a
//! thread never waits for one while holding the other. `fn` must not touch Python objects.
template <class F>
auto call_read_nogil(const std::shared_ptr<SharedInner>& shared, F&& fn) {
  nb::gil_scoped_release release;
  std::shared_lock lock(shared->mu);
  return fn(static_cast<const VectorStore&>(*shared->inner.store));
}

//! As `call_read_nogil` for a call that changes data: the lock is still taken shared (the
//! store orders its own writers), and a closed handle raises "Database is closed".
template <class F>
auto call_write_nogil(const std::shared_ptr<SharedInner>& shared, F&& fn) {
  {
    nb::gil_scoped_release release;
    std::shared_lock lock(shared->mu);
    if (!shared->closed) return fn(*shared->inner.store);
  }
  raise_closed();
}

//! As `call_write_nogil`, run by `run_interruptible` (interrupt.h): Ctrl-C and the progress
//! callback of `reporter` (may be null) can stop the store call, whose lock is taken on the
//! helper thread.
template <class F>
auto call_write_interruptible(const std::shared_ptr<SharedInner>& shared,
                              ProgressReporter* reporter, F&& fn) {
  using R = decltype(fn(*shared->inner.store));
  std::optional<R> out = run_interruptible(reporter, [&]() -> std::optional<R> {
    std::shared_lock lock(shared->mu);
    if (shared->closed) return std::nullopt;
    return fn(*shared->inner.store);
  });
  if (!out) raise_closed();
  return std::move(*out);
}

//! Flushes every live persistent handle that was not closed, reporting failures on standard
//! error; run by the interpreter's exit hook. Interpreter lock held.
void flush_all_handles_at_exit();

//! Flushes the store and the collection handles made from `db`, raising the first error.
void flush_database(VectorDatabase& db);
//! Flushes the collection handles made from `db`, raising the first error.
void flush_collections(VectorDatabase& db);

//! Builds the store's graph index when it holds more than the lazy-rebuild threshold of
//! records but no engine (the store decides, and builds it once for racing callers). Call with
//! the interpreter lock released.
Status ensure_index_ready_nogil(SharedInner& shared);

//! As `ensure_index_ready_nogil`, called with the interpreter lock held: releases it for the
//! check and the build, and raises the build's error.
void ensure_index_ready(const std::shared_ptr<SharedInner>& shared);

using DatabaseClass = nb::class_<VectorDatabase>;

//! Registers the VectorDatabase class on `m` with its properties, slots, info() and stats().
DatabaseClass register_database(nb::module_& m);
//! Record methods: set, get, get_batch, delete, delete_by_filter, update, exists, count,
//! is_empty, items.
void register_records(DatabaseClass& cls);
//! Vector search methods: search, search_batch, _debug_search_timing.
void register_search(DatabaseClass& cls);
//! Lifecycle methods: flush, close, compact, optimize, merge_from, __enter__, __exit__.
void register_lifecycle(DatabaseClass& cls);
//! Collection methods: collection, collections, delete_collection.
void register_collections(DatabaseClass& cls);
//! Graph methods: add_edge, add_edges, remove_edge, get_edge, get_edges, neighbors, expand,
//! traverse, traverse_edges, shortest_path, has_path, subgraph, node_ids, node_degree,
//! edge_count, edge_types.
void register_edges(DatabaseClass& cls);
//! Sparse-vector methods: enable_sparse, has_sparse, set_sparse, set_hybrid_sparse,
//! sparse_search, hybrid_sparse_search.
void register_sparse(DatabaseClass& cls);
//! enable_text_search, has_text_search, search_text, search_hybrid (text.cc).
void register_text(DatabaseClass& cls);

//! A vector as a list of Python floats.
nb::list vector_to_py(const std::vector<float>& v);
//! The vectors of `ids` as an (n, dimensions) float32 NumPy array, NaN rows for ids not stored.
nb::object vectors_as_array(VectorDatabase& db, const std::vector<std::string>& ids);
//! A record as the dict {"id", "vector", "metadata"} that `get` and the iterators return.
nb::dict record_to_py(const std::string& id, const std::vector<float>& vector,
                      const nlohmann::json& metadata);

}  // namespace tarndb::python
