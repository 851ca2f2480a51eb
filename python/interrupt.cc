/*
 * Turns a progress argument into a direct callback or a lazily opened tqdm bar, and polls for
 * pending signals. The constructor sets at most one of the two; with neither, reports return at
 * once. run_interruptible reports from its waiting loop and then closes the bar, while the
 * destructor closes one that an exception left open.
 */
#include "interrupt.h"

#include <string>

#include "args.h"
#include "convert.h"

namespace tarndb::python {

namespace detail {
// On true the Python error stays set for the caller to take over, as run_interruptible does by
// constructing nb::python_error.
bool signal_raised() { return PyErr_CheckSignals() != 0; }
}  // namespace detail

ProgressReporter::ProgressReporter(nb::handle arg, const char* description, const char* unit)
    : description_(description), unit_(unit) {
  if (arg.is_none()) return;
  if (is_bool_like(arg)) {
    if (PyObject_IsTrue(arg.ptr()) != 1) return;
    // A bar only when tqdm is there: it is an optional dependency.
    PyObject* module = PyImport_ImportModule("tqdm");
    if (module == nullptr) {
      PyErr_Clear();
      return;
    }
    nb::object tqdm = nb::steal(module);
    tqdm_class_ = tqdm.attr("tqdm");
    return;
  }
  if (!PyCallable_Check(arg.ptr())) {
    raise_error(PyExc_TypeError, "argument 'progress': '" + python_type_name(arg) +
                                     "' object is neither a bool nor callable");
  }
  callback_ = nb::borrow(arg);
}

ProgressReporter::~ProgressReporter() {
  if (bar_.is_valid()) {
    // An exception on its way out must not be replaced by one from closing the bar.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* r = PyObject_CallMethod(bar_.ptr(), "close", nullptr);
    Py_XDECREF(r);
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
  }
}

void ProgressReporter::report(size_t done, size_t total) {
  if (!callback_.is_valid() && !tqdm_class_.is_valid()) return;
  // reported_ lets a first report of (0, 0) reach the callback although it equals the initial
  // counts.
  if (reported_ && done == last_done_ && total == last_total_) return;
  if (callback_.is_valid()) {
    callback_(done, total);
  } else {
    if (!bar_.is_valid()) {
      if (total == 0) return;  // nothing to show (yet)
      bar_ = tqdm_class_(nb::arg("total") = total, nb::arg("desc") = description_,
                         nb::arg("unit") = unit_);
    } else if (total != last_total_) {
      bar_.attr("total") = total;
      bar_.attr("refresh")();
    }
    // tqdm's update takes an increment: moving from 30 to 50 passes 20.
    if (done > last_done_) bar_.attr("update")(done - last_done_);
  }
  reported_ = true;
  last_done_ = done;
  last_total_ = total;
}

void ProgressReporter::close() {
  if (!bar_.is_valid()) return;
  // Moving the bar out first keeps the destructor from closing it again if this close raises.
  nb::object bar = std::move(bar_);
  bar.attr("close")();
}

}  // namespace tarndb::python
