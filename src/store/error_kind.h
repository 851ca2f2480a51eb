// How a store error reaches a caller of the Python layer: errors that describe a bad argument
// (a wrong dimension, an unknown id, k = 0, a zero or non-finite query) are ValueError, every
// other failure is RuntimeError. The store's messages are part of its interface, so the
// classification is by message text. Pure function; safe from any thread.
#pragma once

#include <string_view>

namespace tarndb {

//! Whether `message` describes a caller's invalid argument rather than a runtime failure.
bool is_invalid_argument_message(std::string_view message);

}  // namespace tarndb
