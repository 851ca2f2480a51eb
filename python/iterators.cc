// VectorDatabase.ids(), iter(VectorDatabase) and the two iterator classes they return.

#include "iterators.h"

#include <nanobind/stl/string.h>

#include <optional>
#include <utility>

namespace tarndb::python {

namespace {

// The ids live at this moment, taken under the read lock.
std::vector<std::string> snapshot_ids(VectorDatabase& db) {
  HandleBorrow borrow(db);
  InnerRead read(db.inner);
  return read.store().ids();
}

// The next id of the snapshot that still names a live record, or nothing when the snapshot is
// exhausted. `it` is either iterator type.
template <class It>
std::optional<std::string> next_live_id(It& it) {
  while (it.index < it.ids.size()) {
    std::string id = std::move(it.ids[it.index++]);
    InnerRead read(it.inner);
    if (read.store().contains(id)) return id;
  }
  return std::nullopt;
}

}  // namespace

void register_iterators(nb::module_& m, DatabaseClass& cls) {
  nb::class_<VectorDatabaseIdIterator>(
      m, "VectorDatabaseIdIterator",
      "Iterator over the ids of a VectorDatabase, returned by VectorDatabase.ids().\n\n"
      "Walks a snapshot of the ids taken when it was made and skips records deleted since.",
      nb::is_final())
      .def("__iter__", [](nb::handle self) { return nb::borrow(self); },
           nb::sig("def __iter__(self) -> VectorDatabaseIdIterator"))
      .def(
          "__next__",
          [](VectorDatabaseIdIterator& it) -> std::string {
            std::optional<std::string> id = next_live_id(it);
            if (!id) throw nb::stop_iteration();
            return std::move(*id);
          },
          nb::sig("def __next__(self) -> str"));

  // Reachable through iter(db), deliberately not as a module attribute. The class object is
  // kept alive by the VectorDatabase class it is registered on; removing every reference to
  // it would unregister the type.
  nb::class_<VectorDatabaseIterator>(
      cls, "VectorDatabaseIterator",
      "Iterator over the records of a VectorDatabase, returned by iter(db).\n\n"
      "Walks a snapshot of the ids taken when it was made, skips records deleted since and\n"
      "yields each remaining record as {\"id\", \"vector\", \"metadata\"} with its current\n"
      "contents.",
      nb::is_final())
      .def("__iter__", [](nb::handle self) { return nb::borrow(self); },
           nb::sig("def __iter__(self) -> VectorDatabaseIterator"))
      .def(
          "__next__",
          [](VectorDatabaseIterator& it) -> nb::dict {
            while (it.index < it.ids.size()) {
              std::string id = std::move(it.ids[it.index++]);
              std::optional<std::pair<std::vector<float>, nlohmann::json>> found;
              {
                InnerRead read(it.inner);
                found = read.store().get(id);
              }
              if (found) return record_to_py(id, found->first, found->second);
            }
            throw nb::stop_iteration();
          },
          nb::sig("def __next__(self) -> dict"));

  cls.def(
      "ids",
      [](VectorDatabase& db) {
        return VectorDatabaseIdIterator{snapshot_ids(db), db.inner, 0};
      },
      "Iterate over the ids of the live records.\n\n"
      "The ids are those live when ids() is called; records deleted later are skipped and\n"
      "records added later are not visited.");
  cls.def(
      "__iter__",
      [](VectorDatabase& db) { return VectorDatabaseIterator{snapshot_ids(db), db.inner, 0}; },
      "Iterate over the live records as {\"id\", \"vector\", \"metadata\"} dicts.\n\n"
      "The ids are those live when the iterator is made; records deleted later are skipped,\n"
      "records added later are not visited, and a record replaced later is given with its\n"
      "current contents.");
}

}  // namespace tarndb::python
