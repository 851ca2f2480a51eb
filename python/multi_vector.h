// Multi-vector (token embedding) calls of VectorDatabase: the list form of `set` and `search`
// on a multi-vector handle. records.cc and search.cc convert the arguments and hand over here.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <vector>

#include "database.h"
#include "store/search_types.h"
#include "store/vector_store.h"

namespace tarndb::python {

//! Stores the items in list order with the interpreter lock released (Ctrl-C and `progress`
//! stop it between items) and returns how many were written; the first failure is raised and
//! the items before it stay written.
size_t set_multi_vector_items(VectorDatabase& db, std::vector<MultiVectorItem> items,
                              nb::handle progress);

//! The hit dicts of a multi-vector search, run with the interpreter lock released.
nb::list search_multi_vector(VectorDatabase& db, std::vector<std::vector<float>> tokens, size_t k,
                             const SearchOptions& options);

}  // namespace tarndb::python
