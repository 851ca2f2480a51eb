// Module registration only: the three public names and __all__.

#include <nanobind/nanobind.h>

#include "database.h"
#include "iterators.h"

namespace nb = nanobind;

namespace tarndb::python {
void register_open(nb::module_& m);
}  // namespace tarndb::python

NB_MODULE(tarndb, m) {
  m.doc() = "";
  tarndb::python::DatabaseClass db = tarndb::python::register_database(m);
  tarndb::python::register_records(db);
  tarndb::python::register_search(db);
  tarndb::python::register_lifecycle(db);
  tarndb::python::register_collections(db);
  tarndb::python::register_iterators(m, db);
  tarndb::python::register_open(m);
  nb::list all;
  all.append("open");
  all.append("VectorDatabase");
  all.append("VectorDatabaseIdIterator");
  m.attr("__all__") = all;
}
