// What the module offers beside open() and its classes: the module docstring, __version__, and
// the diagnostics the tests use.
#pragma once

#include <nanobind/nanobind.h>

namespace tarndb::python {

namespace nb = nanobind;

// Installed by module.cc as the module docstring, so this is what help(tarndb) prints. The
// adjacent literals are joined into one string, which is why each line carries its own newline.
// The sample has to stay runnable: dimensions=128 must agree with the row length of every random
// array in it, since a vector or query of another length is refused. The distance conventions are
// also spelled out in kOpenDoc in open.cc, so a change to one needs the same change in the other.
inline constexpr const char* kModuleDoc =
    "tarndb: an embedded vector database.\n"
    "\n"
    "Records are a str id, a float32 vector of the database's dimension and optional JSON\n"
    "metadata (a dict), searched by k-nearest-neighbour queries over an HNSW graph, with\n"
    "metadata filters, SQ8 quantization and durable storage on disk. It runs inside your\n"
    "process; there is no server.\n"
    "\n"
    "    import numpy as np, tarndb\n"
    "    db = tarndb.open(\"shop\", dimensions=128, metric=\"l2\")  # or \":memory:\"\n"
    "    db.set(ids=[\"a\", \"b\"], vectors=np.random.rand(2, 128), metadatas=[{\"k\": 1}, {}])\n"
    "    db.search(np.random.rand(128), k=5, filter={\"k\": {\"$gte\": 1}})\n"
    "    ids, distances = db.search_batch(np.random.rand(100, 128), k=10, as_arrays=True)\n"
    "    db.close()\n"
    "\n"
    "Vectors and queries are lists of numbers or NumPy float arrays of any layout. Distances:\n"
    "L2 is the Euclidean distance (not squared), cosine is 1 - cosine similarity, dot/ip is\n"
    "the negated inner product; smaller is closer. Long calls (batch set, compact, optimize,\n"
    "merge_from, search_batch, open) answer Ctrl-C within about a second, and most take a\n"
    "progress= callback. help(tarndb.VectorDatabase.search) describes the filter language.";

//! Registers __version__ and the diagnostics on `m`.
void register_module_extras(nb::module_& m);

}  // namespace tarndb::python
