// The iterator classes made from a VectorDatabase: a snapshot of ids plus a shared reference
// to the handle's store lock, which keeps the store alive while the iterator lives.
//
// Thread safety: fields are touched with the interpreter lock held; store lookups take the
// shared lock for reading, one lookup per step, so writers can run between steps.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "database.h"

namespace tarndb::python {

namespace nb = nanobind;

//! Iterates over the ids of a snapshot, skipping those no longer live.
struct VectorDatabaseIdIterator {
  std::vector<std::string> ids;
  std::shared_ptr<SharedInner> inner;
  //! Next position in `ids`.
  size_t index = 0;
};

//! Iterates over the records of a snapshot of ids, skipping those no longer live and giving
//! each record's contents at the time of the step.
struct VectorDatabaseIterator {
  std::vector<std::string> ids;
  std::shared_ptr<SharedInner> inner;
  //! Next position in `ids`.
  size_t index = 0;
};

//! Registers the iterator classes (only VectorDatabaseIdIterator under a module name) and the
//! handle methods that make them: ids() and __iter__.
void register_iterators(nb::module_& m, DatabaseClass& cls);

}  // namespace tarndb::python
