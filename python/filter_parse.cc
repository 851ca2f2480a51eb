#include "filter_parse.h"

#include <string>
#include <utility>
#include <vector>

#include "args.h"
#include "convert.h"

namespace tarndb::python {

namespace {

// Py_EnterRecursiveCall as a scope: a filter nested deeper than the interpreter's recursion
// limit raises RecursionError instead of exhausting the C stack.
class RecursionGuard {
 public:
  RecursionGuard() {
    if (Py_EnterRecursiveCall(" while parsing a filter") != 0) throw nb::python_error();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

std::string utf8(nb::handle str) {
  Py_ssize_t size = 0;
  const char* s = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
  if (s == nullptr) throw nb::python_error();
  return std::string(s, static_cast<size_t>(size));
}

// A bound of "$gt" and friends: anything the float protocol takes (int, float, bool).
double bound_of(nb::handle value, const std::string& op) {
  const double d = PyFloat_AsDouble(value.ptr());
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    raise_error(PyExc_TypeError,
                op + " needs a number, not '" + python_type_name(value) + "'");
  }
  return d;
}

// The elements of a "$and" / "$or" list, each parsed in order.
std::vector<MetadataFilter> parse_list(nb::handle value, const char* op) {
  // A level of "$and"/"$or" nesting runs through more C++ frames than one of "$not", so it
  // counts twice towards the interpreter's limit: the C stack must outlast that limit even in
  // builds with larger frames (the sanitizers').
  RecursionGuard guard;
  if (!PyList_Check(value.ptr())) {
    raise_error(PyExc_ValueError, std::string(op) + " must be an array of filters");
  }
  std::vector<MetadataFilter> out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
    nb::object item = nb::borrow(PyList_GET_ITEM(value.ptr(), i));
    if (!PyDict_Check(item.ptr())) {
      raise_error(PyExc_ValueError, std::string("Each ") + op + " element must be a dict");
    }
    out.push_back(parse_filter(item));
  }
  return out;
}

// One condition of a field's operator dict.
MetadataFilter parse_operator(const std::string& field, const std::string& op, nb::handle value) {
  if (op == "$eq") return MetadataFilter::Eq(field, pyobject_to_json(value));
  if (op == "$ne") return MetadataFilter::Ne(field, pyobject_to_json(value));
  if (op == "$gt") return MetadataFilter::Gt(field, bound_of(value, op));
  if (op == "$gte") return MetadataFilter::Gte(field, bound_of(value, op));
  if (op == "$lt") return MetadataFilter::Lt(field, bound_of(value, op));
  if (op == "$lte") return MetadataFilter::Lte(field, bound_of(value, op));
  if (op == "$in") {
    if (!PyList_Check(value.ptr())) {
      raise_error(PyExc_TypeError, "$in needs a list, not '" + python_type_name(value) + "'");
    }
    std::vector<nlohmann::json> values;
    values.reserve(static_cast<size_t>(PyList_GET_SIZE(value.ptr())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
      nb::object item = nb::borrow(PyList_GET_ITEM(value.ptr(), i));
      values.push_back(pyobject_to_json(item));
    }
    return MetadataFilter::In(field, std::move(values));
  }
  if (op == "$contains") {
    if (!PyUnicode_Check(value.ptr())) {
      raise_error(PyExc_TypeError,
                  "$contains needs a str, not '" + python_type_name(value) + "'");
    }
    return MetadataFilter::Contains(field, utf8(value));
  }
  raise_error(PyExc_ValueError, "Unknown filter operator: " + op);
}

// Visits a dict in its own order. Values are held by strong references, because converting
// a value may run Python code.
template <class F>
void for_each_item(nb::handle d, F&& fn) {
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(d.ptr(), &pos, &key, &value)) {
    nb::object k = nb::borrow(key);
    nb::object v = nb::borrow(value);
    fn(k, v);
  }
}

}  // namespace

MetadataFilter parse_filter(nb::handle d) {
  RecursionGuard guard;
  // Every key of the dict is a condition and all of them must hold; a logical key is one
  // condition among the others, so {"user": "alice", "$or": [...]} keeps the user test.
  // Keys are visited in the dict's order, which is also the order of the conditions (and of
  // the short-circuit when a record is tested).
  std::vector<MetadataFilter> conditions;
  for_each_item(d, [&](nb::handle key, nb::handle value) {
    if (!PyUnicode_Check(key.ptr())) {
      raise_error(PyExc_TypeError,
                  "filter field names must be str, not '" + python_type_name(key) + "'");
    }
    const std::string field = utf8(key);
    if (field == "$and") {
      conditions.push_back(MetadataFilter::And(parse_list(value, "$and")));
      return;
    }
    if (field == "$or") {
      conditions.push_back(MetadataFilter::Or(parse_list(value, "$or")));
      return;
    }
    if (field == "$not") {
      if (!PyDict_Check(value.ptr())) raise_error(PyExc_ValueError, "$not must be a filter dict");
      conditions.push_back(MetadataFilter::Not(parse_filter(value)));
      return;
    }
    if (!PyDict_Check(value.ptr())) {
      conditions.push_back(MetadataFilter::Eq(field, pyobject_to_json(value)));
      return;
    }
    for_each_item(value, [&](nb::handle op, nb::handle operand) {
      if (!PyUnicode_Check(op.ptr())) {
        raise_error(PyExc_TypeError,
                    "filter operators must be str, not '" + python_type_name(op) + "'");
      }
      conditions.push_back(parse_operator(field, utf8(op), operand));
    });
  });
  if (conditions.size() == 1) return std::move(conditions.front());
  return MetadataFilter::And(std::move(conditions));
}

std::shared_ptr<const MetadataFilter> parse_filter_arg(nb::handle filter, const char* name) {
  if (filter.is_none()) return nullptr;
  if (!PyDict_Check(filter.ptr())) {
    raise_error(PyExc_TypeError, std::string("argument '") + name + "': '" +
                                     python_type_name(filter) + "' object is not a dict");
  }
  return std::make_shared<const MetadataFilter>(parse_filter(filter));
}

}  // namespace tarndb::python
