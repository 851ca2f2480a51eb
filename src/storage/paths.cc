/*
 * Derives the names of a database's files from a given path by text alone; nothing here touches
 * the disk. The extension test looks at the last real component of the path, and its answer
 * decides where the container and the text index go. The other names are the given path with a
 * suffix appended, whatever its extension.
 */
#include "storage/paths.h"

#include <filesystem>

namespace tarndb {

namespace {

// The last component of `path`, ignoring trailing separators and "." components; empty when
// there is none (an empty path or the root).
std::string_view last_component(std::string_view path) {
  while (!path.empty()) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // For "/" the strip above leaves an empty path, so no slash is found and the empty component
    // is returned.
    const size_t slash = path.find_last_of('/');
    const std::string_view comp = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (comp != ".") return comp;
    // "x/." names x; a path that is only "." has no file name.
    if (slash == std::string_view::npos) return {};
    // "dir/db.tarn/." drops its "." here and yields "db.tarn" on the next pass; "/." becomes empty
    // and ends the loop.
    path = path.substr(0, slash);
  }
  return {};
}

}  // namespace

// The returned text is a view into `path`, so it must not outlive the caller's characters.
PathExtension path_extension(std::string_view path) {
  const std::string_view name = last_component(path);
  // Without the ".." test, its second dot would count as an extension with empty text.
  if (name.empty() || name == "..") return {};
  const size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return {true, name.substr(dot + 1)};
}

bool has_tarn_extension(std::string_view path) {
  const PathExtension ext = path_extension(path);
  return ext.found && ext.text == "tarn";
}

std::string segments_dir_for(std::string_view base_path) {
  return std::string(base_path) + ".segments";
}

std::string text_index_dir_for(std::string_view base_path) {
  if (has_tarn_extension(base_path)) return std::string(base_path) + ".text_index";
  return (std::filesystem::path(base_path) / "text_index").string();
}

std::string compute_tarn_path(std::string_view base_path) {
  const PathExtension ext = path_extension(base_path);
  if (ext.found && ext.text == "tarn") return std::string(base_path);
  return std::string(base_path) + ".tarn";
}

std::string compute_wal_path(std::string_view base_path) { return std::string(base_path) + ".wal"; }

std::string compute_vecs_path(std::string_view base_path) {
  return std::string(base_path) + ".vecs";
}

std::string compute_alt_vecs_path(std::string_view base_path) {
  return std::string(base_path) + ".vecs.b";
}

std::string compute_records_path(std::string_view base_path) {
  return std::string(base_path) + ".records";
}

std::string compute_wal_meta_path(std::string_view wal_path) {
  return std::string(wal_path) + ".meta";
}

std::string temporary_path(std::string_view path) { return std::string(path) + ".tmp"; }

}  // namespace tarndb
