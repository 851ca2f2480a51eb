#include "storage/tarn_path.h"

namespace tarndb {

namespace {
// The last component of `path`, ignoring empty components (repeated or trailing slashes) and
// "." components; empty when there is none.
std::string_view last_component(std::string_view path) {
  while (!path.empty()) {
    size_t slash = path.find_last_of('/');
    std::string_view comp = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!comp.empty() && comp != ".") return comp;
    if (slash == std::string_view::npos) break;
    path = path.substr(0, slash);
  }
  return {};
}
}  // namespace

bool has_tarn_extension(std::string_view path) {
  std::string_view name = last_component(path);
  if (name.empty() || name == "..") return false;
  size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "tarn";
}

std::string compute_tarn_path(std::string_view path) {
  std::string out(path);
  if (!has_tarn_extension(path)) out += ".tarn";
  return out;
}

std::string segments_dir_for(std::string_view path) {
  std::string out(path);
  out += ".segments";
  return out;
}

}  // namespace tarndb
