/*
 * Turns one Python object into the C++ value a parameter wants, or throws with a Python exception
 * set. The integer and str variants for optional parameters map None to nullopt and then hand over
 * to the required ones, so both give the same messages. Where the interpreter's own error would
 * not name the parameter it is cleared and replaced; an error raised inside __index__ or __bool__
 * passes through unchanged.
 */
#include "args.h"

#include "convert.h"

namespace tarndb::python {

// Called while an error message is being built, so its own failures are cleared and end in
// "unknown".
std::string python_type_name(nb::handle value) {
  PyObject* name =
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), "__name__");
  if (name == nullptr || !PyUnicode_Check(name)) {
    Py_XDECREF(name);
    PyErr_Clear();
    return "unknown";
  }
  nb::object owned = nb::steal(name);
  const char* s = PyUnicode_AsUTF8(name);
  if (s == nullptr) {
    PyErr_Clear();
    return "unknown";
  }
  return s;
}

namespace {
[[noreturn]] void wrong_type(nb::handle value, const char* name, const char* expected) {
  raise_error(PyExc_TypeError, std::string("argument '") + name + "': '" + python_type_name(value) +
                                   "' object is not " + expected);
}
}  // namespace

uint64_t arg_unsigned(nb::handle value, const char* name, uint64_t max) {
  if (!PyIndex_Check(value.ptr())) {
    raise_error(PyExc_TypeError, std::string("argument '") + name + "': '" + python_type_name(value) +
                                     "' object cannot be interpreted as an integer");
  }
  PyObject* idx = PyNumber_Index(value.ptr());
  if (idx == nullptr) throw nb::python_error();
  nb::object owned = nb::steal(idx);
  int overflow = 0;
  // The signed conversion serves to find the sign: -5 comes back as itself, and values below the
  // long long range set overflow to -1. 2^63 sets it to +1 and goes on to the unsigned conversion.
  const long long as_signed = PyLong_AsLongLongAndOverflow(idx, &overflow);
  if (as_signed == -1 && PyErr_Occurred()) throw nb::python_error();
  if (overflow < 0 || (overflow == 0 && as_signed < 0)) {
    raise_error(PyExc_OverflowError,
                std::string("argument '") + name + "': can't convert negative int to unsigned");
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(idx);
  // UINT64_MAX equals the error value, so PyErr_Occurred tells them apart: 2^64 - 1 is accepted,
  // 2^64 raises.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    raise_error(PyExc_OverflowError,
                std::string("argument '") + name + "': int too large to convert");
  }
  if (v > max) {
    raise_error(PyExc_OverflowError, std::string("argument '") + name + "': int " +
                                         std::to_string(v) + " is larger than " +
                                         std::to_string(max));
  }
  return v;
}

std::optional<uint64_t> arg_opt_unsigned(nb::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  return arg_unsigned(value, name);
}

std::string arg_str(nb::handle value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) wrong_type(value, name, "an instance of 'str'");
  Py_ssize_t size = 0;
  const char* s = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (s == nullptr) throw nb::python_error();
  // Built with the explicit size, so embedded NUL characters survive.
  return std::string(s, static_cast<size_t>(size));
}

std::optional<std::string> arg_opt_str(nb::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  return arg_str(value, name);
}

std::optional<bool> arg_opt_bool(nb::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  if (!is_bool_like(value)) wrong_type(value, name, "an instance of 'bool'");
  int truth = PyObject_IsTrue(value.ptr());
  if (truth < 0) throw nb::python_error();
  return truth != 0;
}

std::optional<double> arg_opt_double(nb::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  double d = PyFloat_AsDouble(value.ptr());
  // -1.0 is a valid result too; the pending error decides.
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    raise_error(PyExc_TypeError, std::string("argument '") + name + "': must be real number, not " +
                                     python_type_name(value));
  }
  return d;
}

}  // namespace tarndb::python
