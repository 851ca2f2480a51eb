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
#include <span>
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

//! A vector read from a Python object: a C-contiguous 1-D float32 array is read in place (kept
//! alive by `owner`), any other 1-D float array is converted once, a sequence element by
//! element. The values must only be read while `owner` lives and the interpreter (or the
//! caller) keeps the array unchanged.
struct F32Vector {
  nb::object owner;
  std::vector<float> owned;
  std::span<const float> values;
  //! The caller's own buffer is read, without a copy.
  bool in_place = false;
};

//! Rows of floats read from a Python object: a C-contiguous 2-D float32 array is read in place
//! (kept alive by `owner`), any other 2-D float array (strided, Fortran order, float16 or
//! float64, read-only) is converted once by NumPy into a C-contiguous float32 copy held by
//! `owner`, and a sequence of sequences is converted element by element into `owned`.
struct F32Rows {
  nb::object owner;
  std::vector<std::vector<float>> owned;
  std::vector<std::span<const float>> rows;
  //! The caller's own buffer is read, without a copy.
  bool in_place = false;

  size_t size() const { return rows.size(); }
  //! Row i as a vector of its own: moved out of `owned`, or copied from the array.
  std::vector<float> take(size_t i);
};

//! A 1-D float array of any layout or dtype as a C-contiguous float32 array: the array itself
//! when it already is one (`in_place` set), else NumPy's converted copy. A null object when
//! `obj` is not a NumPy float array of `ndim` dimensions.
nb::object as_c_f32_array(nb::handle obj, int ndim, bool& in_place);

//! `extract_query_vector` without the copy of a C-contiguous float32 array.
F32Vector read_query_vector(nb::handle obj);

//! A query vector from a 1-D NumPy float array (any layout and float dtype) or any non-str
//! sequence of numbers; raises ValueError otherwise.
std::vector<float> extract_query_vector(nb::handle obj);

//! A vector argument (`set`, `update`, list items): a contiguous 1-D float32 NumPy array is
//! copied in one block, any other non-str sequence of numbers is converted element by element;
//! anything else raises TypeError "{what} must be a sequence of numbers".
std::vector<float> extract_vector_arg(nb::handle obj, const std::string& what);

//! Rows of 32-bit floats as F32Rows describes; nothing when `obj` is neither a 2-D float array
//! nor a non-str sequence of sequences of numbers.
std::optional<F32Rows> read_f32_rows(nb::handle obj);

//! Token vectors from a C-contiguous 2-D float32 NumPy array or a list of sequences of numbers.
std::vector<std::vector<float>> extract_multi_vector_query(nb::handle obj);

//! Calls `fn` with the list of `documents` and returns one vector per document. Exceptions
//! raised by `fn` propagate unchanged; vector lengths are not checked here.
std::vector<std::vector<float>> call_embedding_fn(nb::handle fn,
                                                  const std::vector<std::string>& documents);

//! Search hits as a list of {"id", "distance", "score", "metadata"} dicts, in order; without
//! `with_metadata` the dicts have no "metadata" key.
nb::list results_to_py(const std::vector<SearchResult>& results, Metric metric,
                       bool with_metadata = true);

}  // namespace tarndb::python
