// File-name rules of a database at a base path: the container is the base path itself when its
// last component already has the extension "tarn", else the base path with ".tarn" appended.
// Pure functions of the path text; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarndb {

//! Whether the last component of `path` has exactly the extension "tarn": a final "." that is
//! not the component's first character, followed by "tarn". A path without a last component
//! (empty, "/", ".") and a last component of ".." have no extension.
bool has_tarn_extension(std::string_view path);

//! The container file of the database at base path `path`.
std::string compute_tarn_path(std::string_view path);

//! The directory of the frozen graph segments of the database at base path `path`: the path
//! with ".segments" appended.
std::string segments_dir_for(std::string_view path);

}  // namespace tarndb
