#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(tarndb, m) { m.doc() = ""; }
