/*
 * Converts between Python objects and the store's float vectors, JSON metadata and search results.
 * The usual route for vectors starts with as_c_f32_array, which lends a contiguous float32 array
 * in place or has NumPy convert it once; what it declines is read element by element by
 * sequence_to_f32. Results that borrow array memory carry the array as owner, which must live as
 * long as the spans. These two helpers report unusable input with an empty value and leave the
 * exception and its wording to their callers.
 */
#include "convert.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "args.h"
#include "store/error_kind.h"

namespace tarndb::python {

namespace {

// Py_EnterRecursiveCall / Py_LeaveRecursiveCall as a scope, so that deeply nested values raise
// RecursionError instead of exhausting the C stack.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) {
    // Throwing from the constructor means the destructor does not run, so Py_LeaveRecursiveCall
    // pairs with successful entries only.
    if (Py_EnterRecursiveCall(where) != 0) throw nb::python_error();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// numpy.ndarray, when NumPy has been imported (an object cannot be an array before that).
PyTypeObject* ndarray_type() {
  static PyTypeObject* cached = nullptr;
  if (cached != nullptr) return cached;
  // Looks the module up without importing it. A miss is not cached, so the type is still found
  // when NumPy is imported later.
  PyObject* np = PyImport_GetModule(nb::str("numpy").ptr());
  if (np == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  nb::object numpy = nb::steal(np);
  PyObject* t = PyObject_GetAttrString(np, "ndarray");
  if (t == nullptr || !PyType_Check(t)) {
    Py_XDECREF(t);
    PyErr_Clear();
    return nullptr;
  }
  cached = reinterpret_cast<PyTypeObject*>(t);  // NumPy is never unloaded: keep the reference
  return cached;
}

bool is_ndarray(nb::handle obj) {
  PyTypeObject* t = ndarray_type();
  return t != nullptr && PyObject_TypeCheck(obj.ptr(), t);
}

// A read-only view of an array's buffer, released on scope exit.
class BufferView {
 public:
  explicit BufferView(nb::handle obj) {
    // Asks for format, shape and strides without requiring a writable buffer, so strided and
    // read-only arrays are accepted. When it fails, view_ holds nothing: test ok() before using
    // the other accessors.
    ok_ = PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_RECORDS_RO) == 0;
    if (!ok_) PyErr_Clear();
  }
  ~BufferView() {
    if (ok_) PyBuffer_Release(&view_);
  }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;

  bool ok() const { return ok_; }
  int ndim() const { return view_.ndim; }
  Py_ssize_t shape(int i) const { return view_.shape[i]; }
  bool c_contiguous() const { return PyBuffer_IsContiguous(&view_, 'C') != 0; }
  const void* data() const { return view_.buf; }
  // A floating-point element type of any width and byte order.
  bool any_float_kind() const {
    // A null format means unsigned bytes in the buffer protocol. A one-character byte order prefix
    // is dropped, so ">f" counts as float here, while native_float_kind returns 0 for it.
    std::string_view f = view_.format ? view_.format : "B";
    if (f.size() == 2 && std::string_view("@=<>!").find(f[0]) != std::string_view::npos) {
      f.remove_prefix(1);
    }
    return f == "e" || f == "f" || f == "d" || f == "g";
  }
  // Element type in native byte order: 'f' (float32), 'd' (float64) or 0 for anything else.
  char native_float_kind() const {
    std::string_view f = view_.format ? view_.format : "B";
    // '<' counts as native, which matches little-endian hosts; the item size tests below pin the
    // width.
    if (f.size() == 2 && (f[0] == '@' || f[0] == '=' || f[0] == '<')) f.remove_prefix(1);
    if (f == "f" && view_.itemsize == 4) return 'f';
    if (f == "d" && view_.itemsize == 8) return 'd';
    return 0;
  }

 private:
  Py_buffer view_{};
  bool ok_ = false;
};

// A float through the interpreter's float protocol; nullopt (error cleared) when it fails.
std::optional<double> as_double(nb::handle obj) {
  double d = PyFloat_AsDouble(obj.ptr());
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return d;
}

// A non-str sequence converted element by element to f32; nullopt when any step fails.
std::optional<std::vector<float>> sequence_to_f32(nb::handle obj) {
  // A str is a sequence as well, and an empty one would otherwise come out as an empty vector.
  if (PyUnicode_Check(obj.ptr())) return std::nullopt;
  if (is_ndarray(obj)) {
    // Fast paths for contiguous 1-D float arrays: the same values the element-wise route
    // produces.
    BufferView view(obj);
    if (view.ok() && view.ndim() == 1 && view.c_contiguous()) {
      const size_t n = static_cast<size_t>(view.shape(0));
      if (view.native_float_kind() == 'f') {
        const float* p = static_cast<const float*>(view.data());
        return std::vector<float>(p, p + n);
      }
      if (view.native_float_kind() == 'd') {
        const double* p = static_cast<const double*>(view.data());
        std::vector<float> out(n);
        // Calls narrow_to_f32 instead of casting, so 1e39 becomes infinity rather than undefined
        // behaviour.
        for (size_t i = 0; i < n; ++i) out[i] = narrow_to_f32(p[i]);
        return out;
      }
    }
    // Any other float array (strided, float16, another byte order): NumPy converts it once.
    bool in_place = false;
    // Integer arrays and arrays that are not 1-D are declined here and go on to the element-wise
    // route below.
    nb::object converted = as_c_f32_array(obj, 1, in_place);
    if (converted.is_valid()) {
      BufferView c(converted);
      if (c.ok()) {
        const float* p = static_cast<const float*>(c.data());
        return std::vector<float>(p, p + c.shape(0));
      }
    }
  }
  if (!PySequence_Check(obj.ptr())) return std::nullopt;
  // Returns the object itself for a list or tuple and a new list otherwise; the items are borrowed
  // from it, so owned has to outlive the loop.
  PyObject* fast = PySequence_Fast(obj.ptr(), "");
  if (fast == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  nb::object owned = nb::steal(fast);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
  std::vector<float> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::optional<double> d = as_double(PySequence_Fast_GET_ITEM(fast, i));
    if (!d) return std::nullopt;
    out.push_back(narrow_to_f32(*d));
  }
  return out;
}

nb::object json_to_pyobject_rec(const nlohmann::json& v);

}  // namespace

// An invalid object means that obj is not a float array with ndim dimensions, and the caller tries
// its next route. in_place is true when the result is obj itself, so its memory is shared with the
// Python side; false means a converted array or none.
nb::object as_c_f32_array(nb::handle obj, int ndim, bool& in_place) {
  in_place = false;
  if (!is_ndarray(obj)) return nb::object();
  {
    BufferView view(obj);
    if (!view.ok() || view.ndim() != ndim || !view.any_float_kind()) return nb::object();
    if (view.native_float_kind() == 'f' && view.c_contiguous()) {
      in_place = true;
      return nb::borrow(obj);
    }
  }
  // One copy, in NumPy's own conversion loop (rounding to nearest like a C cast; values past
  // the float32 range become infinities, which the store refuses).
  // Never released: NumPy stays loaded, and a static Python object must not be destroyed
  // after the interpreter has gone.
  static nb::handle numpy = nb::module_::import_("numpy").release();
  return numpy.attr("ascontiguousarray")(obj, nb::arg("dtype") = numpy.attr("float32"));
}

std::vector<float> F32Rows::take(size_t i) {
  // Moves an owned row out, so a row can be taken once; rows borrowed from an array are copied.
  if (!owned.empty()) return std::move(owned[i]);
  return std::vector<float>(rows[i].begin(), rows[i].end());
}

[[noreturn]] void raise_error(PyObject* type, const std::string& message) {
  // nb::python_error picks up the pending Python error, so it has to be set first.
  PyErr_SetString(type, message.c_str());
  throw nb::python_error();
}

[[noreturn]] void convert_error(const Status& status) {
  // Ends as ValueError for invalid arguments and RuntimeError for other failures; kByMessage
  // statuses are sorted by their text. raise_error does not return, so the kCancelled case needs
  // no break.
  bool invalid_argument = false;
  switch (status.error_class()) {
    case ErrorClass::kInvalidArgument: invalid_argument = true; break;
    case ErrorClass::kRuntime: invalid_argument = false; break;
    case ErrorClass::kByMessage: invalid_argument = is_invalid_argument_message(status.message());
      break;
    // Only a stop asked for by the caller cancels; run_interruptible raises its reason first.
    case ErrorClass::kCancelled: raise_error(PyExc_KeyboardInterrupt, status.message());
  }
  raise_error(invalid_argument ? PyExc_ValueError : PyExc_RuntimeError, status.message());
}

bool is_bool_like(nb::handle obj) {
  if (PyBool_Check(obj.ptr())) return true;
  // Compared by type name, so no NumPy import is needed; the scalar type goes by either name
  // depending on the NumPy release.
  std::string_view name = Py_TYPE(obj.ptr())->tp_name;
  return name == "numpy.bool_" || name == "numpy.bool";
}

float narrow_to_f32(double x) {
  // Halfway between FLT_MAX and the next power of two: from here on rounding gives infinity.
  constexpr double kOverflow = 0x1.ffffffp+127;
  // These tests come before the cast because casting a double beyond the float range is undefined.
  // NaN fails both comparisons and is cast to a float NaN.
  if (x >= kOverflow) return std::numeric_limits<float>::infinity();
  if (x <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(x);
}

nlohmann::json pyobject_to_json(nb::handle obj) {
  PyObject* o = obj.ptr();
  if (o == Py_None) return nullptr;
  // Must precede the integer branch: bool has __index__, so True would otherwise be stored as 1.
  if (is_bool_like(obj)) {
    int truth = PyObject_IsTrue(o);
    if (truth < 0) throw nb::python_error();
    return truth != 0;
  }
  if (PyUnicode_Check(o)) {
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &size);
    if (s == nullptr) throw nb::python_error();
    return std::string(s, static_cast<size_t>(size));
  }
  // Built-in dicts and lists have neither __index__ nor __float__: skip the numeric attempts.
  const bool plain_container = PyDict_CheckExact(o) || PyList_CheckExact(o);
  if (!plain_container) {
    if (PyIndex_Check(o)) {
      if (PyObject* idx = PyNumber_Index(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
        Py_DECREF(idx);
        // Integers outside int64 fall through to the float attempt below: 2**63 is stored as
        // 9223372036854775808.0. An __index__ that raises is cleared and treated likewise. 10**400
        // fits neither type and ends in the ValueError at the bottom.
        if (overflow == 0 && !(v == -1 && PyErr_Occurred())) return static_cast<int64_t>(v);
      }
      PyErr_Clear();
    }
    if (std::optional<double> d = as_double(obj)) {
      // JSON has no NaN or infinity, so those become null.
      if (std::isfinite(*d)) return *d;
      return nullptr;
    }
  }
  if (PyDict_Check(o)) {
    // Only containers recurse, so the guard is taken in the dict and list branches.
    RecursionGuard guard(" while converting metadata");
    nlohmann::json out = nlohmann::json::object();
    const Py_ssize_t size = PyDict_Size(o);
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(o, &pos, &key, &value)) {
      // Strong references: converting a value can run Python code that changes the dict.
      nb::object k = nb::borrow(key);
      nb::object v = nb::borrow(value);
      if (!PyUnicode_Check(key)) {
        raise_error(PyExc_TypeError, "metadata keys must be str, not '" + python_type_name(k) + "'");
      }
      Py_ssize_t klen = 0;
      const char* ks = PyUnicode_AsUTF8AndSize(key, &klen);
      if (ks == nullptr) throw nb::python_error();
      out[std::string(ks, static_cast<size_t>(klen))] = pyobject_to_json(v);
      // PyDict_Next is not valid on a dict that changes size, so a change made during the
      // conversion stops the loop before the next step.
      if (PyDict_Size(o) != size) {
        raise_error(PyExc_RuntimeError, "dictionary changed size during iteration");
      }
    }
    return out;
  }
  if (PyList_Check(o)) {
    RecursionGuard guard(" while converting metadata");
    nlohmann::json out = nlohmann::json::array();
    // The size is read again on each pass, because converting an item can run Python code that
    // shortens the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
      nb::object item = nb::borrow(PyList_GET_ITEM(o, i));
      out.push_back(pyobject_to_json(item));
    }
    return out;
  }
  // Tuples and sets end here too, being neither numbers, dicts nor lists.
  raise_error(PyExc_ValueError,
              "Unsupported type '" + python_type_name(obj) +
                  "' for metadata. Supported: str, int, float, bool, None, list, dict");
}

namespace {
nb::object json_to_pyobject_rec(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      return nb::none();
    case T::boolean:
      return nb::bool_(v.get<bool>());
    case T::number_integer:
      return nb::int_(v.get<int64_t>());
    // Values above the int64 maximum come back as float, with the rounding that implies: 2^63 + 1
    // gives 9223372036854775808.0. Python integers that large were already turned into doubles by
    // pyobject_to_json.
    case T::number_unsigned: {
      const uint64_t u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return nb::int_(static_cast<int64_t>(u));
      }
      return nb::float_(static_cast<double>(u));
    }
    case T::number_float:
      return nb::float_(v.get<double>());
    case T::string: {
      const std::string& s = v.get_ref<const std::string&>();
      // A null error mode is strict decoding, so invalid UTF-8 raises instead of being replaced.
      PyObject* str = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
      if (str == nullptr) throw nb::python_error();
      return nb::steal(str);
    }
    case T::array: {
      RecursionGuard guard(" while converting metadata");
      nb::list out;
      for (const auto& item : v) out.append(json_to_pyobject_rec(item));
      return out;
    }
    case T::object: {
      RecursionGuard guard(" while converting metadata");
      nb::dict out;
      for (const auto& [key, item] : v.items()) {
        PyObject* k = PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr);
        if (k == nullptr) throw nb::python_error();
        out[nb::steal(k)] = json_to_pyobject_rec(item);
      }
      return out;
    }
    case T::binary: {
      const auto& bin = v.get_binary();
      return nb::bytes(reinterpret_cast<const char*>(bin.data()), bin.size());
    }
  }
  return nb::none();
}
}  // namespace

nb::object json_to_pyobject(const nlohmann::json& value) { return json_to_pyobject_rec(value); }

// Fills one of two forms: values pointing into an array kept alive by owner, or values pointing
// into owned. Test owner.is_valid() to tell them apart, as extract_query_vector does.
F32Vector read_query_vector(nb::handle obj) {
  F32Vector out;
  bool in_place = false;
  nb::object array = as_c_f32_array(obj, 1, in_place);
  if (array.is_valid()) {
    BufferView view(array);
    if (view.ok()) {
      out.in_place = in_place;
      out.values = std::span<const float>(static_cast<const float*>(view.data()),
                                          static_cast<size_t>(view.shape(0)));
      // The buffer stays valid while the array lives: NumPy arrays never move their data.
      out.owner = std::move(array);
      return out;
    }
  }
  std::optional<std::vector<float>> v = sequence_to_f32(obj);
  if (!v) {
    raise_error(PyExc_ValueError, "query must be a list of floats or 1D numpy array (dtype=float32)");
  }
  out.owned = std::move(*v);
  // Set after the move, so the span refers to the storage that out itself holds.
  out.values = out.owned;
  return out;
}

std::vector<float> extract_query_vector(nb::handle obj) {
  F32Vector v = read_query_vector(obj);
  // Owned floats can be moved out; those in an array belong to Python and are copied.
  if (!v.owner.is_valid()) return std::move(v.owned);
  return std::vector<float>(v.values.begin(), v.values.end());
}

std::vector<float> extract_vector_arg(nb::handle obj, const std::string& what) {
  if (std::optional<std::vector<float>> v = sequence_to_f32(obj)) return std::move(*v);
  raise_error(PyExc_TypeError, what + " must be a sequence of numbers, not '" +
                                   python_type_name(obj) + "'");
}

namespace {
// The rows of a C-contiguous 2-D float32 array, read in place.
F32Rows rows_in_place(nb::object array, bool in_place) {
  // The array has to be 2-D, C-contiguous float32, since row r is taken at p + r * cols: a 3 x 4
  // array has rows at offsets 0, 4 and 8. Moving array into owner keeps that memory alive for the
  // spans.
  F32Rows out;
  BufferView view(array);
  const size_t rows = static_cast<size_t>(view.shape(0));
  const size_t cols = static_cast<size_t>(view.shape(1));
  const float* p = static_cast<const float*>(view.data());
  out.rows.reserve(rows);
  for (size_t r = 0; r < rows; ++r) out.rows.emplace_back(p + r * cols, cols);
  out.in_place = in_place;
  out.owner = std::move(array);
  return out;
}

// Rows as vectors of their own (the form the multi-vector and embedding paths keep).
std::vector<std::vector<float>> rows_as_vectors(F32Rows rows) {
  std::vector<std::vector<float>> out;
  out.reserve(rows.size());
  // The result no longer depends on the Python array: borrowed rows are copied by take, owned ones
  // moved.
  for (size_t i = 0; i < rows.size(); ++i) out.push_back(rows.take(i));
  return out;
}
}  // namespace

// nullopt means obj cannot be read as rows, leaving the message to the caller. Row lengths are not
// compared here, so a list of lists may give rows of different lengths.
std::optional<F32Rows> read_f32_rows(nb::handle obj) {
  bool in_place = false;
  nb::object array = as_c_f32_array(obj, 2, in_place);
  if (array.is_valid()) return rows_in_place(std::move(array), in_place);
  if (PyUnicode_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) return std::nullopt;
  PyObject* fast = PySequence_Fast(obj.ptr(), "");
  if (fast == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  nb::object owned = nb::steal(fast);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
  F32Rows out;
  out.owned.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::optional<std::vector<float>> row = sequence_to_f32(PySequence_Fast_GET_ITEM(fast, i));
    if (!row) return std::nullopt;
    out.owned.push_back(std::move(*row));
  }
  // The spans view the vectors in owned, so they are made when the last row is in, and both travel
  // together in out.
  out.rows.assign(out.owned.begin(), out.owned.end());
  return out;
}

std::vector<std::vector<float>> extract_multi_vector_query(nb::handle obj) {
  if (is_ndarray(obj)) {
    BufferView view(obj);
    // Takes native float32 arrays alone: a 2-D float64 array is not a list either and ends in the
    // ValueError at the bottom, where read_f32_rows would convert it.
    if (view.ok() && view.ndim() == 2 && view.native_float_kind() == 'f') {
      if (!view.c_contiguous()) raise_error(PyExc_ValueError, "2D array must be contiguous");
      return rows_as_vectors(rows_in_place(nb::borrow(obj), true));
    }
  }
  if (PyList_Check(obj.ptr())) {
    nb::list list = nb::borrow<nb::list>(obj);
    std::vector<std::vector<float>> out;
    out.reserve(nb::len(list));
    for (size_t i = 0; i < nb::len(list); ++i) {
      std::optional<std::vector<float>> row = sequence_to_f32(list[i]);
      if (!row) {
        raise_error(PyExc_TypeError, "multi-vector query: element " + std::to_string(i) +
                                         " is not a sequence of floats");
      }
      out.push_back(std::move(*row));
    }
    return out;
  }
  raise_error(PyExc_ValueError, "multi-vector query must be a 2D numpy array or list of lists");
}

std::vector<std::vector<float>> call_embedding_fn(nb::handle fn,
                                                  const std::vector<std::string>& documents) {
  nb::list docs;
  for (const std::string& d : documents) docs.append(nb::str(d.data(), d.size()));
  // One call gets the whole list and must give one vector per document. An exception raised by fn
  // leaves as nb::python_error.
  nb::object result = fn(docs);
  const size_t n = documents.size();

  bool in_place = false;
  nb::object array = as_c_f32_array(result, 2, in_place);
  if (array.is_valid()) {
    F32Rows rows = rows_in_place(std::move(array), in_place);
    // Counted before rows_as_vectors, so a wrong count costs no copy of the rows.
    if (rows.size() != n) {
      raise_error(PyExc_ValueError, "embedding_fn returned " + std::to_string(rows.size()) +
                                        " vectors for " + std::to_string(n) + " documents");
    }
    return rows_as_vectors(std::move(rows));
  }

  const char* kShape = "embedding_fn must return a 2D numpy array or list of lists of floats";
  if (PyUnicode_Check(result.ptr()) || !PySequence_Check(result.ptr())) {
    raise_error(PyExc_ValueError, kShape);
  }
  PyObject* fast = PySequence_Fast(result.ptr(), "");
  if (fast == nullptr) {
    PyErr_Clear();
    raise_error(PyExc_ValueError, kShape);
  }
  nb::object owned = nb::steal(fast);
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(fast);
  std::vector<std::vector<float>> out;
  out.reserve(static_cast<size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    std::optional<std::vector<float>> row = sequence_to_f32(PySequence_Fast_GET_ITEM(fast, i));
    if (!row) raise_error(PyExc_ValueError, kShape);
    out.push_back(std::move(*row));
  }
  // Checked after the conversion, so a result with both a bad row and a wrong count reports the
  // shape.
  if (out.size() != n) {
    raise_error(PyExc_ValueError, "embedding_fn returned " + std::to_string(out.size()) +
                                      " vectors for " + std::to_string(n) + " documents");
  }
  return out;
}

nb::list results_to_py(const std::vector<SearchResult>& results, Metric metric,
                       bool with_metadata) {
  nb::list out;
  for (const SearchResult& r : results) {
    nb::dict hit;
    hit["id"] = nb::str(r.id.data(), r.id.size());
    hit["distance"] = nb::float_(static_cast<double>(r.distance));
    hit["score"] = nb::float_(score_from_distance(metric, r.distance));
    // Without with_metadata the key is absent, not None.
    if (with_metadata) hit["metadata"] = json_to_pyobject(r.metadata);
    out.append(std::move(hit));
  }
  return out;
}

}  // namespace tarndb::python
