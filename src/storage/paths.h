// The file names of a database with base path P.
//
// The container is P + ".tarn", or P itself when P's last component already has the extension
// "tarn" (exactly, case-sensitive). The log, vector and records files are always P plus their
// suffix, even when P names the container. Temporary files are the final name plus ".tmp".
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace tarndb {

//! The extension of the path's last component: the text after its last dot. A component that is
//! "..", has no dot, or whose only dot is its first character has none (nullopt-like: `found`
//! false). Trailing slashes and "." components are skipped.
struct PathExtension {
  bool found = false;
  std::string_view text;
};
PathExtension path_extension(std::string_view path);

//! Whether the last component of `path` has exactly the extension "tarn".
bool has_tarn_extension(std::string_view path);
std::string compute_tarn_path(std::string_view base_path);
//! The directory of the frozen graph segments: the base path with ".segments" appended.
std::string segments_dir_for(std::string_view base_path);
//! The full-text index's directory: "text_index" under the base path, which is then a directory
//! beside the container. A base path that names the container itself (its extension is "tarn")
//! cannot hold a directory, so there it is the base path with ".text_index" appended.
std::string text_index_dir_for(std::string_view base_path);
std::string compute_wal_path(std::string_view base_path);
std::string compute_vecs_path(std::string_view base_path);
//! The second vector file: a full checkpoint writes the file the current container does not
//! refer to, so that the switch from old to new vectors happens with the container's rename.
std::string compute_alt_vecs_path(std::string_view base_path);
std::string compute_records_path(std::string_view base_path);
//! The log's epoch file: the log path plus ".meta".
std::string compute_wal_meta_path(std::string_view wal_path);
//! The name a replacement of `path` is written under before it is renamed into place.
std::string temporary_path(std::string_view path);

}  // namespace tarndb
