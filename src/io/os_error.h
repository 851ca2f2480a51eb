// Turning an errno value into a Status.
//
// Operating-system errors keep the system's own text, followed by the number in the form
// "(os error N)", so that the caller sees what the kernel reported. The I/O kind follows the
// errno: ENOENT is not found, EWOULDBLOCK would block, EINVAL invalid input, anything else other.
//
// Thread safety: pure functions (strerror_r is used, never strerror).
#pragma once

#include "common/status.h"

namespace tarndb {

//! The Status for the errno value `err`.
Status os_error(int err);

//! The text of the error a positioned read gives when the file ends before the buffer is full.
inline constexpr const char* kUnexpectedEofMessage = "failed to fill whole buffer";

}  // namespace tarndb
