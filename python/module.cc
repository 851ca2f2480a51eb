// Module registration only: the three public names, __all__, the submodule path (tarndb.ray) and
// the exit hook that flushes the handles still alive.

#include <nanobind/nanobind.h>

#include "database.h"
#include "iterators.h"
#include "module_extras.h"
#include "submodules.h"

namespace nb = nanobind;

namespace tarndb::python {
void register_open(nb::module_& m);
}  // namespace tarndb::python

NB_MODULE(tarndb, m) {
  m.doc() = tarndb::python::kModuleDoc;
  tarndb::python::DatabaseClass db = tarndb::python::register_database(m);
  tarndb::python::register_records(db);
  tarndb::python::register_search(db);
  tarndb::python::register_lifecycle(db);
  tarndb::python::register_collections(db);
  tarndb::python::register_edges(db);
  tarndb::python::register_sparse(db);
  tarndb::python::register_text(db);
  tarndb::python::register_iterators(m, db);
  tarndb::python::register_open(m);
  tarndb::python::register_module_extras(m);
  tarndb::python::register_submodules(m);
  nb::list all;
  all.append("open");
  all.append("VectorDatabase");
  all.append("VectorDatabaseIdIterator");
  m.attr("__all__") = all;
  // Handles still alive when the interpreter exits are flushed before it tears down, so a
  // script that ends without flush() keeps its batch writes.
  nb::module_::import_("atexit").attr("register")(
      nb::cpp_function([] { tarndb::python::flush_all_handles_at_exit(); }));
}
