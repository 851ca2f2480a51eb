// Conversions shared by every method of the Python layer: Python values to JSON metadata and
// back, query vectors from lists and NumPy arrays, multi-vector queries, the call of a user's
// embedding function, search hits as dicts, and store errors as Python exceptions.
//
// Thread safety: every function here must be called with the interpreter lock held; none
// touches store state. Failures are raised as Python exceptions (thrown as nanobind
// exceptions), never returned.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/status.h"
#include "distance/distance.h"
#include "store/search_types.h"

namespace tarndb::python {

namespace nb = nanobind;

//! Raises `type` (a Python exception class such as PyExc_ValueError) with `message`.
[[noreturn]] void raise_error(PyObject* type, const std::string& message);

//! Raises a store error as ValueError when its message describes an invalid argument, else as
//! RuntimeError, with the message unchanged.
[[noreturn]] void convert_error(const Status& status);

//! Python bool or NumPy boolean scalar.
bool is_bool_like(nb::handle obj);

//! A double narrowed to f32 the way a numeric cast does: rounded to nearest, values beyond the
//! f32 range become infinities, NaN stays NaN.
float narrow_to_f32(double x);

//! A Python value as JSON metadata. None, bool, str, int (signed 64-bit), float (non-finite
//! values become null), dict with str keys and list are accepted, recursively; anything else
//! raises ValueError naming its type; a non-str dict key raises TypeError.
nlohmann::json pyobject_to_json(nb::handle obj);

//! A JSON value as a Python object; object keys come out in their sorted order.
nb::object json_to_pyobject(const nlohmann::json& value);

//! A query vector from a contiguous 1-D float32 NumPy array or any non-str sequence of
//! numbers; raises ValueError otherwise.
std::vector<float> extract_query_vector(nb::handle obj);

//! A vector argument (`set`, `update`, list items): a contiguous 1-D float32 NumPy array is
//! copied in one block, any other non-str sequence of numbers is converted element by element;
//! anything else raises TypeError "{what} must be a sequence of numbers".
std::vector<float> extract_vector_arg(nb::handle obj, const std::string& what);

//! Rows of 32-bit floats: a C-contiguous 2-D float32 NumPy array gives its rows in one pass
//! (a non-contiguous one raises ValueError "2D array must be contiguous"); anything else is
//! read as a non-str sequence of sequences of numbers. Nothing when that reading fails.
std::optional<std::vector<std::vector<float>>> extract_f32_rows(nb::handle obj);

//! Token vectors from a C-contiguous 2-D float32 NumPy array or a list of sequences of numbers.
std::vector<std::vector<float>> extract_multi_vector_query(nb::handle obj);

//! Calls `fn` with the list of `documents` and returns one vector per document. Exceptions
//! raised by `fn` propagate unchanged; vector lengths are not checked here.
std::vector<std::vector<float>> call_embedding_fn(nb::handle fn,
                                                  const std::vector<std::string>& documents);

//! Search hits as a list of {"id", "distance", "score", "metadata"} dicts, in order.
nb::list results_to_py(const std::vector<SearchResult>& results, Metric metric);

}  // namespace tarndb::python
