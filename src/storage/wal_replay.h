// Choosing the log entries that recovery must apply.
//
// The entries on disk may already be contained in the records snapshot or the container: a
// snapshot written at a log epoch at or past the log's current epoch contains them all; a
// Checkpoint entry makes everything before it obsolete; and a container rewrite that finished
// while emptying the log did not records the last timestamp it covers. The store applies what
// is left in file order, decoding each body with `decode_wal_record` and skipping bodies that
// do not decode.
//
// Thread safety: as for `Wal` (the caller holds the TarnFile exclusively).
#pragma once

#include <optional>
#include <vector>

#include "storage/wal.h"

namespace tarndb {

struct WalReplayOptions {
  //! A records snapshot was loaded, written when the log's epoch was `slim_wal_epoch`.
  bool slim_snapshot_loaded = false;
  uint64_t slim_wal_epoch = 0;
  //! The container's cutoff (`TarnFile::manifest_wal_replay_cutoff`); used only when no
  //! records snapshot was loaded.
  std::optional<ReplayCutoff> cutoff;
};

//! Applies the rules above to entries read from a log whose epoch is `log_epoch`.
std::vector<WalEntry> select_wal_entries_for_replay(std::vector<WalEntry> entries,
                                                    uint64_t log_epoch,
                                                    const WalReplayOptions& options);

//! Reads the log and selects its entries for replay. Reading nothing at all when a records
//! snapshot already covers the log's epoch.
Result<std::vector<WalEntry>> read_wal_for_replay(Wal& wal, const WalReplayOptions& options);

}  // namespace tarndb
