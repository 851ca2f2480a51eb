/*
 * Searches a message for fixed marker phrases, matching case, and stops at the first hit; an empty
 * message matches none and gives false.
 */
#include "store/error_kind.h"

namespace tarndb {

bool is_invalid_argument_message(std::string_view message) {
  static constexpr std::string_view kMarkers[] = {
      "dimension", "not found",  "does not exist",  "k=0",
      "Requirement: k > 0", "zero vector", "NaN or Infinity",
  };
  for (std::string_view marker : kMarkers) {
    if (message.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace tarndb
