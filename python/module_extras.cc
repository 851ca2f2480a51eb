/*
 * Sets the version string on the module and adds a probe that runs as_c_f32_array on an argument
 * and returns the in_place flag that was handed to it.
 */
#include "module_extras.h"

#include "convert.h"

namespace tarndb::python {

using namespace nb::literals;

void register_module_extras(nb::module_& m) {
  m.attr("__version__") = TARNDB_VERSION;
  m.def(
      "_debug_reads_in_place",
      [](nb::handle array) {
        bool in_place = false;
        // A vector or query has one dimension and a batch has two, so both are tried; the first
        // valid read decides.
        for (int ndim : {1, 2}) {
          nb::object read = as_c_f32_array(array, ndim, in_place);
          if (read.is_valid()) return in_place;
        }
        return false;
      },
      "array"_a,
      "Diagnostic: True when a vector, query or batch given as `array` is read in place (a\n"
      "C-contiguous float32 array), False when it would be converted or copied first.");
}

}  // namespace tarndb::python
