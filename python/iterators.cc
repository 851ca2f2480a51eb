#include "iterators.h"

namespace tarndb::python {

void register_iterators(nb::module_& m) {
  nb::class_<VectorDatabaseIdIterator>(
      m, "VectorDatabaseIdIterator",
      "Iterator over the ids of a VectorDatabase, returned by VectorDatabase.ids().\n\n"
      "Walks a snapshot of the ids taken when it was made and skips records deleted since.",
      nb::is_final());
}

}  // namespace tarndb::python
