// Typed extraction of Python arguments for methods that take their arguments as plain objects
// (so that validation can follow a fixed order). A wrong Python type raises TypeError naming
// the parameter; an integer out of the target's range raises OverflowError naming it.
//
// Thread safety: call with the interpreter lock held.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tarndb::python {

namespace nb = nanobind;

//! An integer (anything with __index__) in [0, max].
uint64_t arg_unsigned(nb::handle value, const char* name, uint64_t max = UINT64_MAX);
//! As `arg_unsigned`, with None giving nullopt.
std::optional<uint64_t> arg_opt_unsigned(nb::handle value, const char* name);
//! A str, as UTF-8.
std::string arg_str(nb::handle value, const char* name);
//! A str or None.
std::optional<std::string> arg_opt_str(nb::handle value, const char* name);
//! A bool (or NumPy boolean) or None.
std::optional<bool> arg_opt_bool(nb::handle value, const char* name);
//! Anything the float protocol accepts, or None.
std::optional<double> arg_opt_double(nb::handle value, const char* name);

//! Python's type name of `value` (for messages), "unknown" when it cannot be read.
std::string python_type_name(nb::handle value);

}  // namespace tarndb::python
