// VectorDatabase sparse-vector methods: enable_sparse, has_sparse, set_sparse,
// set_hybrid_sparse, sparse_search and hybrid_sparse_search.
//
// A sparse vector is given either as a dict {dimension: weight} or as a sequence of dimensions
// with a separate sequence of weights. Every argument is converted and checked before any lock
// is taken; the writes sync the log and the searches may score long posting lists, so both run
// with the interpreter lock released.

#include <nanobind/nanobind.h>

#include <cmath>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "args.h"
#include "convert.h"
#include "database.h"
#include "filter_parse.h"

namespace tarndb::python {

using namespace nb::literals;

namespace {

// Converts one weight to a 32-bit float. PyFloat_AsDouble takes anything Python can turn into a
// float, so an int such as 2 is as good as 2.0. Whatever error it leaves is replaced by a
// TypeError that names the argument and the type found.
float weight_of(nb::handle value, const char* name) {
  const double w = PyFloat_AsDouble(value.ptr());
  // -1.0 is both a legal weight and the error return of PyFloat_AsDouble, so only the pending
  // exception tells the two apart. Without the second test a weight of -1.0 would be refused.
  if (w == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    raise_error(PyExc_TypeError, std::string("argument '") + name +
                                     "': must be real number, not " + python_type_name(value));
  }
  return narrow_to_f32(w);
}

// The items of a sequence argument (a str is refused), as a fast sequence.
nb::object fast_sequence(nb::handle value, const char* name) {
  // A str passes PySequence_Check, so it needs its own test; otherwise "12" would be read as the
  // two items "1" and "2". A dict does not pass, so a dict of weights next to a sequence of
  // dimensions is refused here.
  if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr())) {
    raise_error(PyExc_TypeError, std::string("argument '") + name + "': '" +
                                     python_type_name(value) + "' object is not a sequence");
  }
  // PySequence_Fast returns a new reference: the same object for a list or tuple, a new list for
  // other sequences. steal takes over that reference, and the caller must hold the returned object
  // for as long as it reads items, because the item macro only lends them.
  nb::object fast = nb::steal(PySequence_Fast(value.ptr(), ""));
  if (!fast.is_valid()) throw nb::python_error();
  return fast;
}

// A sparse vector from its dict form, or from its dimension and weight sequences.
SparseVector parse_sparse_vector(nb::handle indices_or_dict, nb::handle values,
                                 const char* indices_name, const char* values_name) {
  // Both forms end up here as (dimension, weight) pairs in the order given. Repeated dimensions
  // are not filtered out at this point; they go to from_pairs as they are.
  std::vector<std::pair<uint32_t, float>> pairs;
  if (PyDict_Check(indices_or_dict.ptr())) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    pairs.reserve(static_cast<size_t>(PyDict_Size(indices_or_dict.ptr())));
    // PyDict_Next lends key and value without giving a reference, so nothing is released in the
    // loop. In this branch values is not looked at: the weights come from the dict itself, and
    // metadata_arg_of decides whether values has another meaning.
    while (PyDict_Next(indices_or_dict.ptr(), &pos, &key, &value)) {
      // The limit UINT32_MAX goes into the conversion so that the cast to 32 bits cannot turn a
      // large dimension into a different small one: 4294967296 would otherwise become 0.
      const auto dim = static_cast<uint32_t>(arg_unsigned(key, indices_name, UINT32_MAX));
      pairs.emplace_back(dim, weight_of(value, values_name));
    }
  } else {
    nb::object dims = fast_sequence(indices_or_dict, indices_name);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(dims.ptr());
    std::vector<uint32_t> indices;
    indices.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      indices.push_back(static_cast<uint32_t>(
          arg_unsigned(PySequence_Fast_GET_ITEM(dims.ptr(), i), indices_name, UINT32_MAX)));
    }
    // Tested after the dimensions are converted, so a bad dimension is reported ahead of missing
    // weights. An empty sequence of dimensions still needs values; an empty sequence will do.
    if (values.is_none()) {
      raise_error(PyExc_ValueError,
                  "values required when indices is a list. Use set_sparse(id, indices, values, "
                  "metadata) or set_sparse(id, {dim: weight}, metadata)");
    }
    nb::object weights = fast_sequence(values, values_name);
    const Py_ssize_t m = PySequence_Fast_GET_SIZE(weights.ptr());
    std::vector<float> converted;
    converted.reserve(static_cast<size_t>(m));
    for (Py_ssize_t i = 0; i < m; ++i) {
      converted.push_back(weight_of(PySequence_Fast_GET_ITEM(weights.ptr(), i), values_name));
    }
    // Indices [3, 7] with values [0.5] stop here with "2 vs 1". The loop below indexes both
    // vectors by the length of the first, so without this test it would read past the end of a
    // shorter converted.
    if (indices.size() != converted.size()) {
      raise_error(PyExc_ValueError, "indices and values must have the same length: " +
                                        std::to_string(indices.size()) + " vs " +
                                        std::to_string(converted.size()));
    }
    pairs.reserve(indices.size());
    for (size_t i = 0; i < indices.size(); ++i) pairs.emplace_back(indices[i], converted[i]);
  }
  // from_pairs has the last word on the content of the vector. What it refuses comes back as a
  // status, and convert_error must not return, since value() below needs a successful result.
  Result<SparseVector> sparse = SparseVector::from_pairs(std::move(pairs));
  if (!sparse.ok()) convert_error(sparse.status());
  return std::move(sparse).value();
}

// None becomes an empty JSON object and not a JSON null, so a write without metadata still hands
// the store an object. The result is a C++ value built while the interpreter lock is held, which
// lets the write use it after that lock is released.
nlohmann::json metadata_or_empty(nb::handle metadata) {
  if (metadata.is_none()) return nlohmann::json::object();
  if (!PyDict_Check(metadata.ptr())) {
    raise_error(PyExc_TypeError, "argument 'metadata': '" + python_type_name(metadata) +
                                     "' object is not a dict");
  }
  return pyobject_to_json(metadata);
}

// The metadata argument of a write. With the dict form, a dict in the place of `values` is the
// metadata written positionally, set_sparse(id, {dim: weight}, {...}), unless metadata is also
// given: dropping it silently would store the record without it.
nb::handle metadata_arg_of(nb::handle indices_or_dict, nb::handle values, nb::handle metadata) {
  // In set_sparse("a", {3: 0.5}, {"lang": "en"}) metadata is None and the other two are dicts, so
  // {"lang": "en"} is returned as the metadata. With metadata={"x": 1} added, the last line
  // returns that one and the dict in values goes unused. The handle is borrowed from the call's
  // arguments and is valid only during the call.
  if (metadata.is_none() && PyDict_Check(indices_or_dict.ptr()) && PyDict_Check(values.ptr())) {
    return values;
  }
  return metadata;
}

// Refuses zero while the arguments are still being read, before a search has touched the store.
size_t k_arg(nb::handle value) {
  const size_t k = arg_unsigned(value, "k");
  if (k == 0) raise_error(PyExc_ValueError, "k must be greater than 0");
  return k;
}

// Hits as {"id", "score", "metadata"} dicts; the store carries the negated score.
nb::list sparse_results_to_py(const std::vector<SearchResult>& hits) {
  nb::list out;
  for (const SearchResult& h : hits) {
    nb::dict d;
    // Built from pointer and length, so an id that contains a NUL character is not cut short.
    d["id"] = nb::str(h.id.data(), h.id.size());
    // A dot product of 2.5 arrives as the distance -2.5 and leaves as the score 2.5. Both searches
    // in this file return through here, so the fused score of the hybrid search must follow the
    // same sign convention.
    d["score"] = nb::float_(-static_cast<double>(h.distance));
    d["metadata"] = json_to_pyobject(h.metadata);
    out.append(d);
  }
  return out;
}

// Keeps a docstring assembled at registration alive for the life of the module.
const char* keep(std::string doc) {
  // push_back on a deque leaves the existing elements where they are, so pointers returned by
  // earlier calls stay good. A vector would move its strings when it grows, and the text of a
  // short string moves with it.
  static std::deque<std::string> docs;
  docs.push_back(std::move(doc));
  return docs.back().c_str();
}

constexpr const char* kSparseArgsDoc =
    "The sparse vector is either a dict {dimension: weight} (values is then ignored, or read\n"
    "as the metadata when it is a dict and metadata is not given) or a\n"
    "sequence of dimensions with the weights in values. Dimensions are unsigned 32-bit\n"
    "integers; weights are stored as 32-bit floats; for a repeated dimension the first weight\n"
    "given wins.\n\n";

}  // namespace

// The methods that take arguments share one order: convert them, borrow the handle, call the
// store, raise a failed status, build the Python result. Conversion can run Python code and raise
// exceptions, so it needs the interpreter lock and must stay ahead of the store call. The
// arguments are marked none() because nanobind would otherwise refuse None itself, before the
// converters could give their own message or default.
void register_sparse(DatabaseClass& cls) {
  cls.def(
      "enable_sparse",
      [](VectorDatabase& db) {
        // The borrow is declared before the store lock, here and in has_sparse, so it is destroyed
        // after it: the lock is given up first, then the borrow ends.
        HandleBorrow borrow(db);
        InnerWrite write(db.inner);
        write.store().enable_sparse();
      },
      "Create the (empty) sparse index if there is none. The sparse writes create it by\n"
      "themselves; it is needed only to search before any sparse vector is written.");

  cls.def(
      "has_sparse",
      [](VectorDatabase& db) {
        HandleBorrow borrow(db);
        InnerRead read(db.inner);
        return read.store().has_sparse();
      },
      "True when the database has a sparse index.");

  cls.def(
      "set_sparse",
      [](VectorDatabase& db, nb::handle id_arg, nb::handle indices_or_dict, nb::handle values,
         nb::handle metadata_arg) {
        std::string id = arg_str(id_arg, "id");
        SparseVector sparse = parse_sparse_vector(indices_or_dict, values, "indices", "values");
        nlohmann::json metadata =
            metadata_or_empty(metadata_arg_of(indices_or_dict, values, metadata_arg));
        HandleBorrow borrow(db);
        // The lambda moves the three values out of the enclosing scope, so it can run only once.
        // It touches no Python object, which is what allows it to run without the interpreter
        // lock.
        const Status st = call_write_nogil(db.inner, [&](VectorStore& store) {
          return store.set_sparse(std::move(id), std::move(sparse), std::move(metadata));
        });
        if (!st.ok()) convert_error(st);
      },
      "id"_a.none(), "indices_or_dict"_a.none(), "values"_a.none() = nb::none(),
      "metadata"_a.none() = nb::none(),
      nb::sig("def set_sparse(self, id: str, indices_or_dict: dict[int, float] | Sequence[int], "
              "values: Sequence[float] | None = None, metadata: dict | None = None) -> None"),
      keep(std::string("Give the record id a sparse vector and metadata (None: the empty dict).\n"
                   "An existing record keeps its dense vector; a new id gets a zero dense\n"
                   "vector, which dense graph searches do not find. Durable when it returns on\n"
                   "an on-disk database.\n\n") +
       kSparseArgsDoc +
       "Raises:\n    ValueError: values missing or of another length than indices.\n"
       "    TypeError: an argument has the wrong type.\n"
       "    OverflowError: a dimension outside 0..2**32-1.\n"
       "    RuntimeError: a weight that is NaN or infinite, or the log could not be written."));

  cls.def(
      "set_hybrid_sparse",
      [](VectorDatabase& db, nb::handle id_arg, nb::handle vector_arg, nb::handle indices_or_dict,
         nb::handle values, nb::handle metadata_arg) {
        std::string id = arg_str(id_arg, "id");
        // The dense vector is read before the sparse one, so when both are bad the error is about
        // the dense vector.
        std::vector<float> vector = extract_vector_arg(vector_arg, "vector");
        SparseVector sparse = parse_sparse_vector(indices_or_dict, values, "indices", "values");
        nlohmann::json metadata =
            metadata_or_empty(metadata_arg_of(indices_or_dict, values, metadata_arg));
        HandleBorrow borrow(db);
        // One store call carries both vectors and the metadata. Splitting it into two writes would
        // let a failure in between leave the record with only one of its vectors.
        const Status st = call_write_nogil(db.inner, [&](VectorStore& store) {
          return store.set_hybrid_sparse(std::move(id), std::move(vector), std::move(sparse),
                                         std::move(metadata));
        });
        if (!st.ok()) convert_error(st);
      },
      "id"_a.none(), "vector"_a.none(), "indices_or_dict"_a.none(),
      "values"_a.none() = nb::none(), "metadata"_a.none() = nb::none(),
      nb::sig("def set_hybrid_sparse(self, id: str, vector: Sequence[float], "
              "indices_or_dict: dict[int, float] | Sequence[int], "
              "values: Sequence[float] | None = None, metadata: dict | None = None) -> None"),
      keep(std::string("Store the record id with its dense vector, sparse vector and metadata, as\n"
                   "set does, in one durable write.\n\n") +
       kSparseArgsDoc +
       "Raises:\n    ValueError: as set (dimension, invalid values) and as set_sparse.\n"
       "    TypeError: an argument has the wrong type.\n"
       "    RuntimeError: a non-finite weight, or the log could not be written."));

  cls.def(
      "sparse_search",
      [](VectorDatabase& db, nb::handle indices_or_dict, nb::handle values, nb::handle k_value,
         nb::handle filter_arg) {
        const size_t k = k_arg(k_value);
        const SparseVector query =
            parse_sparse_vector(indices_or_dict, values, "indices", "values");
        // This shared_ptr owns the filter during the search; the store gets only the raw pointer
        // from get(), so the variable has to outlive the call below.
        const std::shared_ptr<const MetadataFilter> filter =
            parse_filter_arg(filter_arg, "filter");
        HandleBorrow borrow(db);
        Result<std::vector<SearchResult>> hits =
            call_read_nogil(db.inner, [&](const VectorStore& store) {
              return store.sparse_search(query, k, filter.get());
            });
        if (!hits.ok()) convert_error(hits.status());
        // The hits are C++ values, turned into Python objects only after call_read_nogil has
        // returned, because creating those objects needs the interpreter lock.
        return sparse_results_to_py(*hits);
      },
      "indices_or_dict"_a.none(), "values"_a.none() = nb::none(), "k"_a.none() = 10,
      "filter"_a.none() = nb::none(),
      nb::sig("def sparse_search(self, indices_or_dict: dict[int, float] | Sequence[int], "
              "values: Sequence[float] | None = None, k: int = 10, filter: dict | None = None) "
              "-> list[dict[str, Any]]"),
      keep(std::string("The k records with the highest dot product with the sparse query, as\n"
                   "{\"id\", \"score\", \"metadata\"} dicts, best first. A filter the metadata\n"
                   "index cannot answer is tested on the 4*k best records only, so fewer than k\n"
                   "may come back.\n\n") +
       kSparseArgsDoc +
       "Raises:\n    ValueError: \"k must be greater than 0\", or a bad sparse query or filter.\n"
       "    RuntimeError: the database has no sparse index."));

  cls.def(
      "hybrid_sparse_search",
      [](VectorDatabase& db, nb::handle query_arg, nb::handle indices_or_dict, nb::handle values,
         nb::handle k_value, nb::handle alpha_arg, nb::handle filter_arg) {
        const size_t k = k_arg(k_value);
        // None counts as not given and yields 0.5, the same as the default in the signature.
        const double alpha = arg_opt_double(alpha_arg, "alpha").value_or(0.5);
        // Written as a negated range test so that NaN is refused too: each comparison with NaN is
        // false, and the plain form alpha < 0.0 || alpha > 1.0 would let it through.
        if (!(alpha >= 0.0 && alpha <= 1.0)) {
          // Python's own repr puts the number in the message as a Python user would see it, 1.5
          // and not 1.500000. text points into the repr object, which therefore has to live until
          // the message string is built.
          nb::object repr = nb::steal(PyObject_Repr(nb::float_(alpha).ptr()));
          const char* text = repr.is_valid() ? PyUnicode_AsUTF8(repr.ptr()) : nullptr;
          if (text == nullptr) throw nb::python_error();
          raise_error(PyExc_ValueError,
                      std::string("alpha must be between 0.0 and 1.0, got ") + text);
        }
        const std::vector<float> dense = extract_query_vector(query_arg);
        const SparseVector sparse =
            parse_sparse_vector(indices_or_dict, values, "sparse_indices", "sparse_values");
        const std::shared_ptr<const MetadataFilter> filter =
            parse_filter_arg(filter_arg, "filter");
        HandleBorrow borrow(db);
        Result<std::vector<SearchResult>> hits = [&]() -> Result<std::vector<SearchResult>> {
          // Declared first, so it is destroyed last: the shared lock is released before this
          // thread waits for the interpreter lock again. In the other order, a thread holding the
          // interpreter lock and waiting for mu could block this one for good.
          // ensure_index_ready_nogil runs before mu is taken here. An error from it leaves only
          // the inner lambda and is raised below, once the interpreter lock is back.
          nb::gil_scoped_release release;
          TARN_RETURN_IF_ERROR(ensure_index_ready_nogil(*db.inner));
          std::shared_lock lock(db.inner->mu);
          return db.inner->inner.store->hybrid_sparse_search(
              dense, sparse, k, static_cast<float>(alpha), filter.get());
        }();
        if (!hits.ok()) convert_error(hits.status());
        return sparse_results_to_py(*hits);
      },
      "query_vector"_a.none(), "sparse_indices_or_dict"_a.none(),
      "sparse_values"_a.none() = nb::none(), "k"_a.none() = 10, "alpha"_a.none() = 0.5,
      "filter"_a.none() = nb::none(),
      nb::sig("def hybrid_sparse_search(self, query_vector: Sequence[float], "
              "sparse_indices_or_dict: dict[int, float] | Sequence[int], "
              "sparse_values: Sequence[float] | None = None, k: int = 10, alpha: float = 0.5, "
              "filter: dict | None = None) -> list[dict[str, Any]]"),
      keep(std::string("Dense and sparse search fused by weighted reciprocal rank: a record ranked\n"
                   "r in the dense list gains alpha/(60 + r), in the sparse list\n"
                   "(1 - alpha)/(60 + r). alpha 1.0 is dense only (no sparse index needed),\n"
                   "0.0 sparse only. Returns {\"id\", \"score\", \"metadata\"} dicts, best first.\n\n") +
       kSparseArgsDoc +
       "Raises:\n    ValueError: \"k must be greater than 0\", \"alpha must be between 0.0 and\n"
       "        1.0, got {alpha}\", a bad query vector, sparse query or filter.\n"
       "    RuntimeError: no sparse index while alpha is below 1."));
}

}  // namespace tarndb::python
