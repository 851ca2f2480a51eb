/*
 * Builds a Status from an errno value in two parts: the system's message with the number appended,
 * and an I/O kind that callers can branch on.
 */
#include "io/os_error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace tarndb {

namespace {

// strerror_r has two signatures; these overloads pick the text out of either.
[[maybe_unused]] const char* strerror_text(int rc, const char* buf) { return rc == 0 ? buf : "Unknown error"; }
// The GNU form may return a fixed string and leave buf untouched, so the returned pointer is used.
[[maybe_unused]] const char* strerror_text(const char* text, const char* /*buf*/) { return text; }

}  // namespace

Status os_error(int err) {
  char buf[256];
  buf[0] = '\0';
  std::string text = strerror_text(strerror_r(err, buf, sizeof buf), buf);
  text += " (os error " + std::to_string(err) + ")";
  IoKind kind = IoKind::kOther;
  if (err == ENOENT) {
    kind = IoKind::kNotFound;
  } else if (err == EWOULDBLOCK || err == EAGAIN) {
    kind = IoKind::kWouldBlock;
  } else if (err == EINVAL) {
    kind = IoKind::kInvalidInput;
  }
  return Status::Error(std::move(text), kind);
}

}  // namespace tarndb
