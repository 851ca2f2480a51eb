// Lifecycle methods of VectorDatabase: flush, close, compact, optimize, merge_from and the
// context-manager protocol. Each is one store call under the handle's lock taken shared (the
// store serialises its maintenance itself), except close, which replaces the store and takes it
// exclusively. compact, optimize and merge_from run on the helper thread of run_interruptible
// (interrupt.h), so that Ctrl-C and their progress callback reach them; flush and close are
// made with the interpreter lock held.

#include <nanobind/stl/string.h>

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "args.h"
#include "convert.h"
#include "database.h"
#include "interrupt.h"

namespace tarndb::python {

using namespace nb::literals;

namespace {

void close_database(VectorDatabase& db) {
  // The collections go first, so that a failure leaves everything open.
  flush_collections(db);
  HandleBorrow borrow(db);
  InnerExclusive exclusive(db.inner);
  Status status = exclusive.store().flush();
  if (!status.ok()) convert_error(status);
  VectorStoreOptions options;
  options.dimensions = db.dimensions;
  auto replacement = options.build();
  if (!replacement.ok()) convert_error(replacement.status());
  // The old store is dropped here, inside the lock: its files and the container's lock are
  // released before close() returns, so the path can be opened again at once.
  exclusive.shared().inner.store = std::move(replacement).value();
  exclusive.shared().closed = true;
}

size_t merge_databases(VectorDatabase& self, VectorDatabase& other,
                       std::optional<std::string> prefix, nb::handle progress) {
  if (self.inner == other.inner) {
    raise_error(PyExc_ValueError, "cannot merge a database into itself");
  }
  ProgressReporter reporter(progress, "merge", "vec");
  HandleBorrow self_borrow(self);
  HandleBorrow other_borrow(other);
  std::shared_ptr<SharedInner> target = self.inner;
  std::shared_ptr<SharedInner> source = other.inner;
  std::optional<std::string_view> prefix_view;
  if (prefix) prefix_view = *prefix;
  // Both locks are taken on the helper thread. Two merges in opposite directions must not each
  // hold one lock and wait for the other, so the lock at the lower address is always first.
  std::optional<Result<size_t>> merged = run_interruptible(
      &reporter, [&]() -> std::optional<Result<size_t>> {
        std::shared_lock<std::shared_mutex> first;
        std::shared_lock<std::shared_mutex> second;
        if (std::less<SharedInner*>{}(target.get(), source.get())) {
          first = std::shared_lock(target->mu);
          second = std::shared_lock(source->mu);
        } else {
          first = std::shared_lock(source->mu);
          second = std::shared_lock(target->mu);
        }
        if (target->closed) return std::nullopt;
        return target->inner.store->merge_from_with_prefix(*source->inner.store, prefix_view);
      });
  if (!merged) raise_closed();
  if (!merged->ok()) convert_error(merged->status());
  return merged->value();
}

// compact and optimize: one store call on the helper thread of run_interruptible.
template <class F>
auto maintenance_call(VectorDatabase& db, nb::handle progress, const char* what, F&& fn) {
  ProgressReporter reporter(progress, what, "vec");
  HandleBorrow borrow(db);
  auto result = call_write_interruptible(db.inner, &reporter, std::forward<F>(fn));
  if (!result.ok()) convert_error(result.status());
  return std::move(result).value();
}

// The progress argument of compact, optimize and merge_from, for their docstrings.
#define TARN_PROGRESS_DOC \
    "progress: a callable called as progress(done, total) about every 50 ms while graphs are\n" \
    "    built and once at the end (total grows as the call reaches each of its phases), or\n" \
    "    True for a tqdm bar when tqdm is installed. An exception it raises stops the call\n" \
    "    like Ctrl-C does.\n"

}  // namespace

void register_lifecycle(DatabaseClass& cls) {
  cls.def("flush", &flush_database,
          "Make every change durable on disk (a no-op for in-memory databases), together\n"
          "with the collections opened through this handle.\n\n"
          "Raises:\n    RuntimeError: writing the database files failed.");
  cls.def("close", &close_database,
          "Flush (with the collections opened through this handle), then release the\n"
          "database's files and lock.\n\n"
          "The path can be opened again afterwards. The handle reads as an empty database;\n"
          "calls that would change data raise RuntimeError \"Database is closed\".\n\n"
          "Raises:\n    RuntimeError: the flush failed; the database is then left open.");
  cls.def(
      "compact",
      [](VectorDatabase& db, nb::handle progress) {
        return maintenance_call(db, progress, "compact",
                                [](VectorStore& store) { return store.compact(); });
      },
      nb::kw_only(), "progress"_a.none() = nb::none(),
      nb::sig("def compact(self, *, progress: bool | Callable[[int, int], object] | None = None) "
              "-> int"),
      "Remove deleted records for good and rebuild what refers to them.\n\n"
      "Ctrl-C stops it within about a second with KeyboardInterrupt and the database as it was\n"
      "before the call.\n\nArgs:\n    " TARN_PROGRESS_DOC
      "\nReturns:\n    The number of deleted records removed.\n\n"
      "Raises:\n    RuntimeError: the store failed to compact.");
  cls.def(
      "optimize",
      [](VectorDatabase& db, nb::handle progress) {
        return maintenance_call(db, progress, "optimize",
                                [](VectorStore& store) { return store.optimize(); })
            .vectors_reordered;
      },
      nb::kw_only(), "progress"_a.none() = nb::none(),
      nb::sig("def optimize(self, *, progress: bool | Callable[[int, int], object] | None = "
              "None) -> int"),
      "Compact, merge the graph segments and reorder the graph for cache locality.\n\n"
      "Ctrl-C stops it within about a second with KeyboardInterrupt; the records are unchanged,\n"
      "a compaction already finished stays, and a merge of graph segments in progress is\n"
      "dropped (the segments stay as they were).\n\nArgs:\n    " TARN_PROGRESS_DOC
      "\nReturns:\n    The number of graph nodes reordered (0 when there is no index).\n\n"
      "Raises:\n    RuntimeError: the store failed to optimize.");
  cls.def(
      "merge_from",
      [](VectorDatabase& self, nb::handle other_arg, nb::handle prefix_arg, nb::handle progress) {
        VectorDatabase* other = nullptr;
        if (!nb::try_cast<VectorDatabase*>(other_arg, other) || other == nullptr) {
          raise_error(PyExc_TypeError, "argument 'other': '" + python_type_name(other_arg) +
                                           "' object is not an instance of 'VectorDatabase'");
        }
        std::optional<std::string> prefix = arg_opt_str(prefix_arg, "key_prefix");
        return merge_databases(self, *other, std::move(prefix), progress);
      },
      "other"_a.none(), "key_prefix"_a.none() = nb::none(), nb::kw_only(),
      "progress"_a.none() = nb::none(),
      nb::sig("def merge_from(self, other: VectorDatabase, key_prefix: str | None = None, *, "
              "progress: bool | Callable[[int, int], object] | None = None) -> int"),
      "Copy the live records of another database into this one.\n\n"
      "Args:\n"
      "    other: the database to copy from; it is not modified.\n"
      "    key_prefix: text put before every copied id.\n"
      "    progress: as for compact().\n\n"
      "Ids already present here are skipped (existing records win). Ctrl-C stops it within\n"
      "about a second with KeyboardInterrupt and none of the records copied.\n\n"
      "Returns:\n    The number of records copied.\n\n"
      "Raises:\n"
      "    ValueError: other is this database.\n"
      "    RuntimeError: the dimensions differ, or the store failed to merge.\n"
      "    TypeError: other is not a VectorDatabase, or key_prefix is not a str.");
  cls.def(
      "__enter__", [](nb::handle self) { return nb::borrow(self); },
      nb::sig("def __enter__(self) -> VectorDatabase"), "Return the database itself.");
  cls.def(
      "__exit__",
      [](VectorDatabase& db, nb::handle, nb::handle, nb::handle) {
        flush_database(db);
        return false;
      },
      "_exc_type"_a.none(), "_exc_val"_a.none(), "_exc_tb"_a.none(),
      nb::sig("def __exit__(self, _exc_type: object, _exc_val: object, _exc_tb: object) "
              "-> bool"),
      "Flush the database (and its collections) and return False, so an exception raised in\n"
      "the block propagates.\n\n"
      "Raises:\n    RuntimeError: the flush failed.");
}

}  // namespace tarndb::python
