// The side index this build does not have yet (multi-vector tokens), and every refusal the
// store makes because of it. Opening a database that holds its bytes fails rather than opening
// a store that would drop them at its next flush.
//
// Each refusal goes when its index arrives. Registering a kind that restores a container field
// (store/side_indexes.cc) lifts the refusal of that field by itself.
//
// Thread safety: pure functions over their arguments.
#pragma once

#include "common/status.h"
#include "store/recovery.h"

namespace tarndb {

//! A multi-vector store cannot be made.
Status refuse_multi_vector_store();
//! Fails when the persisted state holds a side index no registered kind restores: multi-vector
//! bytes.
Status check_restorable_side_state(const TarnSnapshot& snapshot);

}  // namespace tarndb
