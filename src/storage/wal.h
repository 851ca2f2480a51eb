// The write-ahead log: an append-only file of entries (storage/wal_entry.h) beside the
// container, and its epoch file (the log path plus ".meta") counting how often the log was
// emptied.
//
// Appends do not flush; `sync` makes every appended entry durable. `truncate` empties the log
// durably and then advances the epoch durably; recovery compares that epoch with the ones
// recorded in the container and the records snapshot to decide which entries are already
// contained elsewhere.
//
// The log always ends, in the file, where its last complete entry ends: bytes past that point
// (a header cut short by a crash, or what a failed append left behind) are cut off before the
// next append writes, so a later entry never lands behind garbage. A failed fsync is sticky:
// the kernel may already have dropped the pages it could not write, so a later fsync that
// succeeds would prove nothing; every `sync` fails until `truncate` empties the log.
//
// Thread safety: none of its own. The log is reached only through its TarnFile, which the store
// holds under the write side of a reader-writer lock, so appends, truncation and reads never
// overlap.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/coding.h"
#include "common/status.h"
#include "io/file.h"
#include "io/file_system.h"
#include "storage/wal_entry.h"

namespace tarndb {

//! Size of the epoch file: 24 zero bytes, then the epoch as a little-endian u64.
inline constexpr size_t kWalMetaSize = 32;

//! The epoch an epoch file holds: its u64 at offset 24 when it is exactly 32 bytes long, else 0.
uint64_t decode_wal_epoch(ByteSpan meta);
ByteBuffer encode_wal_epoch(uint64_t epoch);

//! "WAL entry has suspicious data_len: {} bytes (max: 104857600)".
std::string suspicious_data_len_with_max(uint32_t data_len);

//! What the open scan learns from the log's headers (bodies are skipped, not read).
struct WalScan {
  //! Entries of known type.
  uint64_t entry_count = 0;
  //! The largest timestamp among them.
  std::optional<uint64_t> max_timestamp;
  //! Where the last complete header's entry ends, or the file's end when the last entry's body
  //! is cut short (the replay reports that one).
  uint64_t end_offset = 0;
};
Result<WalScan> scan_wal(File& log);

//! Reads every entry of known type whose body matches its CRC, in file order: entries with a
//! bad CRC (or an empty body with a non-zero checksum) are dropped, unknown types skipped, a
//! header cut short ends the log. Fails on a data_len above 100 MiB and on a body cut short.
Result<std::vector<WalEntry>> read_wal_entries(File& log);

//! Where a container's manifest says the log stood when it was written: the log's epoch then
//! and, when the log held entries, the last timestamp the manifest covers.
struct ReplayCutoff {
  uint64_t epoch = 0;
  std::optional<uint64_t> max_timestamp;
};

class Wal {
 public:
  //! Opens or creates the log and its epoch file, and scans the log.
  static Result<std::unique_ptr<Wal>> open(FileSystem* fs, std::string path);

  //! Appends one entry stamped with the next timestamp. `checksum` is the body's CRC-32.
  Status append(WalEntryType type, ByteSpan body, uint32_t checksum);
  //! Forces the appended entries to stable storage.
  Status sync();
  //! Empties the log and advances the epoch, both durably. When the epoch file cannot be
  //! written the epoch stays as it was and the error is returned (the log stays empty).
  Status truncate();
  //! The entries for replay, read from the start of the file.
  Result<std::vector<WalEntry>> read_entries() { return read_wal_entries(*file_); }

  const std::string& path() const { return path_; }
  uint64_t next_timestamp() const { return next_timestamp_; }
  //! Entries appended since the log was opened or emptied, counting those found on open.
  uint64_t entry_count() const { return entry_count_; }
  //! The epoch of the entries this log holds or will hold next.
  uint64_t truncation_epoch() const { return truncation_epoch_; }
  //! For a log found empty on open and not written since: moves the epoch of the coming
  //! entries above `epoch`, an epoch the container or a records snapshot says its content
  //! covers. Emptying the log and advancing the epoch file are two steps, and a crash between
  //! them (or a damaged epoch file) leaves the file naming an epoch whose entries were already
  //! folded in; new entries carrying it would be discarded as old by the next recovery. The
  //! new epoch is written to the epoch file before the first append.
  void start_epoch_above(uint64_t epoch);

 private:
  Wal() = default;
  Status write_epoch(uint64_t epoch);

  FileSystem* fs_ = nullptr;
  std::string path_;
  std::string meta_path_;
  uint64_t next_timestamp_ = 0;
  uint64_t entry_count_ = 0;
  uint64_t truncation_epoch_ = 0;
  //! The log was empty on open and has not been appended to or emptied since.
  bool untouched_empty_ = false;
  //! `truncation_epoch_` is a new epoch not yet in the epoch file.
  bool epoch_unwritten_ = false;
  std::unique_ptr<File> file_;
  //! Absent when the epoch file could not be opened; `truncate` then recreates it.
  std::unique_ptr<File> meta_file_;
  //! Offset where the next entry goes: the end of the last complete entry.
  uint64_t end_offset_ = 0;
  //! The file may hold bytes past `end_offset_` that must be cut before the next append.
  bool needs_trim_ = false;
  //! Set by a failed fsync; cleared when `truncate` empties the log.
  std::optional<Status> sync_error_;
};

}  // namespace tarndb
