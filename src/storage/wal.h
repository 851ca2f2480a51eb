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
// (a header or a body cut short by a crash, or what a failed append left behind) are cut off
// before the next append writes, so a later entry never lands behind garbage. A failed fsync
// is sticky: the kernel may already have dropped the pages it could not write, so a later
// fsync that succeeds would prove nothing; every `sync` fails until `truncate` empties the log.
//
// Thread safety: none of its own. The log is reached only through its TarnFile, which the store
// holds under the write side of a reader-writer lock, so appends, truncation and reads never
// overlap.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
//!
//! The log ends where its last complete entry ends. What follows is its torn tail: a header
//! cut short by the end of the file, or a complete header whose body runs past it, as a crash
//! in the middle of an append leaves them. That entry was never acknowledged (an append is
//! acknowledged only once a sync after it returned, and the sync would have made it whole), so
//! it is ignored. A body that runs past the end of the file while intact entries (known type,
//! non-empty body matching its CRC) start somewhere after its header is damage instead, not a
//! torn tail: then the scan and the read fail with "Damaged write-ahead log <path>: the entry
//! at byte <n> runs past the end of the file, yet intact entries follow it".
struct WalScan {
  //! Entries of known type.
  uint64_t entry_count = 0;
  //! The largest timestamp among them.
  std::optional<uint64_t> max_timestamp;
  //! Where the last complete entry ends: the file's end, or the start of its torn tail.
  uint64_t end_offset = 0;
  //! Bytes of the torn tail (0 when the log ends with a complete entry).
  uint64_t torn_tail_bytes = 0;
};
//! `log_name` (the log's path) goes into the error message.
Result<WalScan> scan_wal(File& log, std::string_view log_name = {});

//! Reads every entry of known type whose body matches its CRC, in file order: entries with a
//! bad CRC (or an empty body with a non-zero checksum) are dropped, unknown types skipped, the
//! torn tail ignored. Fails on a data_len above 100 MiB and on a damaged length as above.
Result<std::vector<WalEntry>> read_wal_entries(File& log, std::string_view log_name = {});

//! The torn tail a log was opened with.
struct WalTornTail {
  //! Where it starts: the end of the last complete entry.
  uint64_t offset = 0;
  uint64_t bytes = 0;
};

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
  Result<std::vector<WalEntry>> read_entries() {
    if (trim_discards_entries_) return std::vector<WalEntry>();  // all dropped
    return read_wal_entries(*file_, path_);
  }
  //! The torn tail found on open, which the entries leave out and the next append cuts off;
  //! absent when the log ended with a complete entry.
  const std::optional<WalTornTail>& torn_tail() const { return torn_tail_; }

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
  //! For a log not appended to since it was opened, all of whose entries a records snapshot
  //! written at `epoch` (at or above the log's epoch) contains, as a vectors-only checkpoint
  //! that stopped before emptying the log leaves them: drops them. Entries appended later
  //! must not carry that epoch, or the next recovery would take them for covered ones too. The
  //! file keeps the old entries (still covered at a later open) until the next append, which
  //! first empties the log durably and writes the epoch above `epoch`.
  void discard_entries_covered_by(uint64_t epoch);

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
  //! Those bytes are entries dropped by `discard_entries_covered_by`: the cut must be durable
  //! before the new epoch is written.
  bool trim_discards_entries_ = false;
  //! Something was appended, or the log emptied, since it was opened.
  bool written_since_open_ = false;
  //! Set by a failed fsync; cleared when `truncate` empties the log.
  std::optional<Status> sync_error_;
  std::optional<WalTornTail> torn_tail_;
};

}  // namespace tarndb
