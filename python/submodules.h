// The Python submodules of tarndb (tarndb.ray), found beside the extension.
#pragma once

#include <nanobind/nanobind.h>

namespace tarndb::python {

namespace nb = nanobind;

//! Sets `__path__` to the submodule directory beside the extension and registers the
//! module-level __getattr__ that imports `tarndb.ray` on first access.
void register_submodules(nb::module_& m);

}  // namespace tarndb::python
