/*
 * Narrows the log in three steps, by epoch, last checkpoint and timestamp, keeping file order; the
 * reading function makes the epoch test first, so a covered log is never read.
 */
#include "storage/wal_replay.h"

#include <algorithm>

namespace tarndb {

std::vector<WalEntry> select_wal_entries_for_replay(std::vector<WalEntry> entries,
                                                    uint64_t log_epoch,
                                                    const WalReplayOptions& options) {
  if (options.slim_snapshot_loaded && options.slim_wal_epoch >= log_epoch) return {};

  // Everything up to and including the last Checkpoint entry is obsolete.
  auto last_checkpoint = std::find_if(entries.rbegin(), entries.rend(), [](const WalEntry& e) {
    return e.type == WalEntryType::Checkpoint;
  });
  if (last_checkpoint != entries.rend()) {
    // `base()` points one past the checkpoint found, so the checkpoint goes too: timestamps 0, 1
    // (Checkpoint), 2, 3 leave 2, 3.
    entries.erase(entries.begin(), last_checkpoint.base());
  }

  // Timestamps can restart at 0 once an emptied log is reopened, so a cutoff counts only within
  // its own epoch: at epoch 3, {3, 6} reduces 5, 6, 7 to 7, while {2, 6} drops nothing.
  if (!options.slim_snapshot_loaded && options.cutoff && options.cutoff->epoch == log_epoch &&
      options.cutoff->max_timestamp) {
    const uint64_t max_ts = *options.cutoff->max_timestamp;
    std::erase_if(entries, [max_ts](const WalEntry& e) { return e.timestamp <= max_ts; });
  }
  return entries;
}

Result<std::vector<WalEntry>> read_wal_for_replay(Wal& wal, const WalReplayOptions& options) {
  if (options.slim_snapshot_loaded && options.slim_wal_epoch >= wal.truncation_epoch()) {
    return std::vector<WalEntry>();
  }
  TARN_ASSIGN_OR_RETURN(std::vector<WalEntry> entries, wal.read_entries());
  return select_wal_entries_for_replay(std::move(entries), wal.truncation_epoch(), options);
}

}  // namespace tarndb
