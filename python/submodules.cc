// The pure-Python parts of tarndb: `tarndb.ray` (sharded collections on a Ray cluster) is a
// Python file that the build puts in the directory "tarndb.submodules" beside this extension.
// The module sets `__path__` to that directory, so `import tarndb.ray` finds it, and answers
// `tarndb.ray` through a module-level __getattr__ that imports it on first use. Nothing of it
// is imported by `import tarndb`, so the core module works without Ray installed.
//
// The directory's name holds a dot on purpose: it can never be imported by itself, so a file
// in it (ray.py) cannot shadow the package it is named after.

#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "submodules.h"

namespace tarndb::python {

namespace {

// The directory of the shared object this code was loaded from, made absolute now: the path the
// interpreter loaded it by may be relative to the current directory, which can change later.
std::string extension_directory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&extension_directory), &info) == 0 ||
      info.dli_fname == nullptr) {
    return {};
  }
  std::error_code ec;
  const std::filesystem::path so = std::filesystem::absolute(info.dli_fname, ec);
  if (ec) return {};
  return so.parent_path().string();
}

}  // namespace

void register_submodules(nb::module_& m) {
  const std::string dir = extension_directory();
  nb::list path;
  if (!dir.empty()) path.append(nb::str((dir + "/tarndb.submodules").c_str()));
  m.attr("__path__") = path;

  m.def(
      "__getattr__",
      [](nb::str name) -> nb::object {
        if (std::string(name.c_str()) == "ray") {
          return nb::module_::import_("importlib").attr("import_module")("tarndb.ray");
        }
        const std::string msg = "module 'tarndb' has no attribute '" + std::string(name.c_str()) + "'";
        PyErr_SetString(PyExc_AttributeError, msg.c_str());
        throw nb::python_error();
      },
      nb::arg("name"),
      "Imports the submodule tarndb.ray on first access (it needs the ray package).");
}

}  // namespace tarndb::python
