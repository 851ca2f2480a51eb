/*
 * Builds the errors for multi-vector data: one for creating such a store, one for opening a
 * snapshot that still carries any of it.
 */
#include "store/missing_side_indexes.h"

#include <string>

#include "store/side_indexes.h"

namespace tarndb {
namespace {

Status cannot_restore(const std::string& what) {
  return Status::Error("Cannot open database: it holds " + what +
                       ", which this build cannot restore");
}

}  // namespace

Status refuse_multi_vector_store() {
  return Status::Error("Multi-vector stores are not available in this build yet");
}

Status check_restorable_side_state(const TarnSnapshot& snapshot) {
  // Offsets count only while no registered kind restores them; bytes or settings are refused
  // regardless.
  const bool offsets_unrestored =
      snapshot.multivec_offsets && !side_index_restores(&TarnSnapshot::multivec_offsets);
  if (snapshot.multivec_bytes || offsets_unrestored || snapshot.multivec_config) {
    return cannot_restore("multi-vector data");
  }
  return Status::OK();
}

}  // namespace tarndb
