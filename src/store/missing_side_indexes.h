// The side indexes this build does not have yet (full text, multi-vector tokens), and every refusal the store makes because of them. Opening a database that holds
// one of them fails rather than opening a store that would drop it at its next flush.
//
// Each refusal goes when its index arrives. Registering a kind that restores a container field
// (store/side_indexes.cc) lifts the refusal of that field by itself.
//
// Thread safety: pure functions over their arguments.
#pragma once

#include <filesystem>
#include <optional>

#include "common/status.h"
#include "io/file_system.h"
#include "store/options.h"
#include "store/recovery.h"

namespace tarndb {

//! "Text search is not available in this build" when a text index is asked for.
Status refuse_text_search(const std::optional<TextSearchConfig>& config);
//! A multi-vector store cannot be made.
Status refuse_multi_vector_store();
//! Fails when the persisted state holds a side index no registered kind restores: the
//! full-text directory or multi-vector bytes.
Status check_restorable_side_state(FileSystem* fs, const std::filesystem::path& base_path,
                                   const TarnSnapshot& snapshot);

}  // namespace tarndb
