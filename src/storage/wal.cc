#include "storage/wal.h"

#include <algorithm>
#include <string>

#include "common/crc32.h"
#include "io/os_error.h"
#include "storage/paths.h"

namespace tarndb {

namespace {

std::string suspicious_data_len(uint32_t data_len) {
  return "WAL entry has suspicious data_len: " + std::to_string(data_len) + " bytes";
}

Result<WalEntryHeader> read_header(File& log, uint64_t offset) {
  uint8_t raw[kWalEntryHeaderSize];
  TARN_RETURN_IF_ERROR(read_exact_at(log, offset, raw));
  return decode_wal_entry_header(raw);
}

// Whether an intact entry (known type, zero reserved bytes, a non-empty body lying inside the
// file and matching its CRC) starts anywhere after `offset`. Empty bodies are no evidence: 20
// bytes of a vector can look like such a header.
Result<bool> intact_entry_after(File& log, uint64_t offset, uint64_t size) {
  if (size - offset <= kWalEntryHeaderSize) return false;
  ByteBuffer rest(size - offset - 1);
  TARN_RETURN_IF_ERROR(read_exact_at(log, offset + 1, rest));
  for (size_t at = 0; rest.size() - at >= kWalEntryHeaderSize; ++at) {
    const uint8_t* p = rest.data() + at;
    if (!is_known_wal_entry_type(p[0]) || p[1] != 0 || p[2] != 0 || p[3] != 0) continue;
    const WalEntryHeader h = decode_wal_entry_header(p);
    const size_t room = rest.size() - at - kWalEntryHeaderSize;
    if (h.data_len == 0 || h.data_len > kMaxWalDataLen || h.data_len > room) continue;
    if (crc32_ieee(ByteSpan(p + kWalEntryHeaderSize, h.data_len)) == h.checksum) return true;
  }
  return false;
}

// The entry starting at `offset` has a complete header, but its body runs past the end of the
// file. After a crash in the middle of an append that is the torn tail: the entry was never
// acknowledged (its sync had not returned), and OK says it is to be ignored. When intact
// entries follow, its length is damaged instead, and ignoring it would drop them: an error.
Status check_overrun_is_torn_tail(File& log, uint64_t offset, uint64_t size,
                                  std::string_view log_name) {
  TARN_ASSIGN_OR_RETURN(const bool followed, intact_entry_after(log, offset, size));
  if (!followed) return Status::OK();
  std::string message = "Damaged write-ahead log";
  if (!log_name.empty()) message += " " + std::string(log_name);
  message += ": the entry at byte " + std::to_string(offset) +
             " runs past the end of the file, yet intact entries follow it";
  return Status::InvalidData(message);
}

}  // namespace

std::string suspicious_data_len_with_max(uint32_t data_len) {
  return suspicious_data_len(data_len) + " (max: " + std::to_string(kMaxWalDataLen) + ")";
}

uint64_t decode_wal_epoch(ByteSpan meta) {
  if (meta.size() != kWalMetaSize) return 0;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | meta[24 + i];
  return v;
}

ByteBuffer encode_wal_epoch(uint64_t epoch) {
  ByteBuffer out(24, 0);
  put_fixed64(out, epoch);
  return out;
}

Result<WalScan> scan_wal(File& log, std::string_view log_name) {
  TARN_ASSIGN_OR_RETURN(uint64_t size, log.size());
  WalScan scan;
  uint64_t offset = 0;
  while (offset < size && size - offset >= kWalEntryHeaderSize) {
    TARN_ASSIGN_OR_RETURN(WalEntryHeader h, read_header(log, offset));
    if (h.data_len > kMaxWalDataLen) {
      return Status::InvalidData(suspicious_data_len_with_max(h.data_len));
    }
    if (h.data_len > size - offset - kWalEntryHeaderSize) {
      TARN_RETURN_IF_ERROR(check_overrun_is_torn_tail(log, offset, size, log_name));
      break;
    }
    if (is_known_wal_entry_type(h.entry_type)) {
      ++scan.entry_count;
      scan.max_timestamp = std::max(scan.max_timestamp.value_or(0), h.timestamp);
    }
    offset += kWalEntryHeaderSize + h.data_len;  // the body is skipped, not read
  }
  scan.end_offset = offset;
  scan.torn_tail_bytes = size - offset;
  return scan;
}

Result<std::vector<WalEntry>> read_wal_entries(File& log, std::string_view log_name) {
  TARN_ASSIGN_OR_RETURN(uint64_t size, log.size());
  std::vector<WalEntry> entries;
  uint64_t offset = 0;
  while (offset < size && size - offset >= kWalEntryHeaderSize) {
    TARN_ASSIGN_OR_RETURN(WalEntryHeader h, read_header(log, offset));
    const uint64_t entry_offset = offset;
    const uint64_t body_offset = offset + kWalEntryHeaderSize;
    offset = body_offset + h.data_len;
    if (!is_known_wal_entry_type(h.entry_type)) {
      if (h.data_len > kMaxWalDataLen) {
        return Status::InvalidData(suspicious_data_len_with_max(h.data_len));
      }
    } else if (h.data_len > kMaxWalDataLen) {
      return Status::InvalidData(suspicious_data_len(h.data_len));
    }
    // Checking the length before reading also keeps a corrupt data_len from allocating more
    // than the file holds.
    if (h.data_len > size - body_offset) {
      TARN_RETURN_IF_ERROR(check_overrun_is_torn_tail(log, entry_offset, size, log_name));
      break;  // the torn tail: not part of the log
    }
    if (!is_known_wal_entry_type(h.entry_type)) continue;
    WalEntry entry;
    entry.type = static_cast<WalEntryType>(h.entry_type);
    entry.timestamp = h.timestamp;
    if (h.data_len == 0) {
      if (h.checksum == 0) entries.push_back(std::move(entry));
      continue;
    }
    entry.body.resize(h.data_len);
    TARN_RETURN_IF_ERROR(read_exact_at(log, body_offset, entry.body));
    if (crc32_ieee(entry.body) != h.checksum) continue;  // damaged: dropped
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<std::unique_ptr<Wal>> Wal::open(FileSystem* fs, std::string path) {
  std::unique_ptr<Wal> wal(new Wal());
  wal->fs_ = fs;
  wal->path_ = std::move(path);
  wal->meta_path_ = compute_wal_meta_path(wal->path_);

  TARN_ASSIGN_OR_RETURN(bool log_existed, fs->exists(wal->path_));
  TARN_ASSIGN_OR_RETURN(wal->file_, fs->open(wal->path_, OpenOptions::read_write_create()));
  TARN_ASSIGN_OR_RETURN(uint64_t size, wal->file_->size());

  const Result<bool> meta_existed = fs->exists(wal->meta_path_);
  auto meta = fs->open(wal->meta_path_, OpenOptions::read_write_create());
  if (meta.ok()) wal->meta_file_ = std::move(meta).value();

  // A file that was just created is only durable once its directory entry is; without that a
  // crash could take the log, with entries already synced into it, or the epoch file away.
  if (!log_existed || (meta_existed.ok() && !*meta_existed && wal->meta_file_)) {
    (void)fs->sync_dir(parent_directory(wal->path_));
  }

  Result<ByteBuffer> meta_bytes = Status::NotFound("no epoch file");
  if (wal->meta_file_) {
    meta_bytes = read_entire_file(*wal->meta_file_);
  } else if (auto ro = fs->open(wal->meta_path_, OpenOptions::read_only()); ro.ok()) {
    meta_bytes = read_entire_file(**ro);
  }
  wal->truncation_epoch_ = meta_bytes.ok() ? decode_wal_epoch(*meta_bytes) : 0;

  if (size == 0) {  // timestamps start again at 0
    wal->untouched_empty_ = true;
    return wal;
  }

  TARN_ASSIGN_OR_RETURN(WalScan scan, scan_wal(*wal->file_, wal->path_));
  wal->entry_count_ = scan.entry_count;
  wal->next_timestamp_ = scan.max_timestamp ? *scan.max_timestamp + 1 : 0;
  wal->end_offset_ = scan.end_offset;
  wal->needs_trim_ = scan.end_offset < size;
  if (scan.torn_tail_bytes > 0) {
    wal->torn_tail_ = WalTornTail{scan.end_offset, scan.torn_tail_bytes};
  }
  return wal;
}

Status Wal::append(WalEntryType type, ByteSpan body, uint32_t checksum) {
  if (body.size() > kMaxWalDataLen) {
    return Status::InvalidInput(suspicious_data_len_with_max(static_cast<uint32_t>(
        std::min<size_t>(body.size(), UINT32_MAX))));
  }
  if (needs_trim_) {
    TARN_RETURN_IF_ERROR(file_->set_len(end_offset_));
    // Dropped entries that came back after a crash would carry the new epoch, and be replayed.
    if (trim_discards_entries_) TARN_RETURN_IF_ERROR(file_->sync());
    needs_trim_ = false;
    trim_discards_entries_ = false;
  }
  written_since_open_ = true;
  if (epoch_unwritten_) {
    // Durable before any entry of the epoch is: recovery reads the epoch of the entries from
    // this file.
    TARN_RETURN_IF_ERROR(write_epoch(truncation_epoch_));
    epoch_unwritten_ = false;
  }
  untouched_empty_ = false;
  WalEntryHeader h;
  h.entry_type = static_cast<uint8_t>(type);
  h.timestamp = next_timestamp_++;
  h.data_len = static_cast<uint32_t>(body.size());
  h.checksum = checksum;

  // Header and body go out in one write so that a failure leaves at most one partial entry.
  ByteBuffer record(kWalEntryHeaderSize + body.size());
  encode_wal_entry_header(h, record.data());
  std::copy(body.begin(), body.end(), record.begin() + kWalEntryHeaderSize);
  Status st = file_->write_at(end_offset_, record);
  if (!st.ok()) {
    // Cut the partial entry off now if possible; otherwise before the next append.
    needs_trim_ = !file_->set_len(end_offset_).ok();
    return st;
  }
  end_offset_ += record.size();
  ++entry_count_;
  return Status::OK();
}

Status Wal::sync() {
  if (sync_error_) return *sync_error_;
  Status st = file_->sync();
  if (!st.ok()) sync_error_ = st;
  return st;
}

Status Wal::truncate() {
  TARN_RETURN_IF_ERROR(file_->set_len(0));
  written_since_open_ = true;
  end_offset_ = 0;
  needs_trim_ = false;
  trim_discards_entries_ = false;
  entry_count_ = 0;
  // The empty log must be durable before the epoch moves on: an epoch that advanced over a log
  // whose old entries came back after a crash would make recovery replay them as new.
  Status st = file_->sync();
  if (!st.ok()) {
    sync_error_ = st;
    return st;
  }
  sync_error_.reset();
  const uint64_t old_epoch = truncation_epoch_;
  ++truncation_epoch_;
  st = write_epoch(truncation_epoch_);
  if (!st.ok()) {
    truncation_epoch_ = old_epoch;
    return st;
  }
  epoch_unwritten_ = false;
  untouched_empty_ = false;
  return st;
}

void Wal::start_epoch_above(uint64_t epoch) {
  if (!untouched_empty_ || truncation_epoch_ > epoch) return;
  truncation_epoch_ = epoch + 1;
  epoch_unwritten_ = true;
}

void Wal::discard_entries_covered_by(uint64_t epoch) {
  if (written_since_open_ || truncation_epoch_ > epoch) return;
  if (end_offset_ > 0 || needs_trim_) {
    end_offset_ = 0;
    needs_trim_ = true;
    trim_discards_entries_ = true;
    entry_count_ = 0;
  }
  truncation_epoch_ = epoch + 1;
  epoch_unwritten_ = true;
}

Status Wal::write_epoch(uint64_t epoch) {
  const ByteBuffer bytes = encode_wal_epoch(epoch);
  if (!meta_file_) {
    TARN_ASSIGN_OR_RETURN(meta_file_, fs_->open(meta_path_, OpenOptions::create_truncate()));
  }
  TARN_RETURN_IF_ERROR(meta_file_->write_at(0, bytes));
  // A longer file (damaged, or written by something else) would read back as epoch 0.
  TARN_ASSIGN_OR_RETURN(uint64_t size, meta_file_->size());
  if (size != kWalMetaSize) TARN_RETURN_IF_ERROR(meta_file_->set_len(kWalMetaSize));
  return meta_file_->sync();
}

}  // namespace tarndb
