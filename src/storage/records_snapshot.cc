#include "storage/records_snapshot.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "common/bitmap_io.h"
#include "io/file.h"
#include "common/crc32.h"
#include "storage/paths.h"

namespace tarndb {
namespace {

constexpr size_t kWriteBufferBytes = size_t{1} << 20;

// Streams bytes to a file at increasing offsets, writing whenever the buffer fills.
class BufferedFileWriter {
 public:
  explicit BufferedFileWriter(File& file) : file_(file) { buffer_.reserve(kWriteBufferBytes); }
  ByteBuffer& buffer() { return buffer_; }
  Status maybe_flush() { return buffer_.size() >= kWriteBufferBytes ? flush() : Status::OK(); }
  Status flush() {
    if (buffer_.empty()) return Status::OK();
    TARN_RETURN_IF_ERROR(file_.write_at(offset_, buffer_));
    crc_ = crc32_ieee_extend(crc_, buffer_);
    offset_ += buffer_.size();
    buffer_.clear();
    return Status::OK();
  }
  //! CRC-32 of every byte flushed so far.
  uint32_t crc() const { return crc_; }

 private:
  File& file_;
  ByteBuffer buffer_;
  uint64_t offset_ = 0;
  uint32_t crc_ = 0;
};

// Every item up to and including the bitmap is appended to `out`; the caller flushes.
void put_bitmap(ByteBuffer& out, const Roaring& bitmap) {
  put_fixed32(out, static_cast<uint32_t>(portable_bitmap_size(bitmap)));
  append_portable_bitmap(bitmap, out);
}

// Appends the snapshot's items to `out` in order, calling `drain()` (which may empty `out`)
// after every entry so that a streaming writer keeps its buffer bounded.
template <typename Drain>
Status emit_snapshot(ByteBuffer& out, const SlimRecordsSnapshot& s, Drain&& drain) {
  put_bytes(out, std::string_view(kRecordsSnapshotMagic, 4));
  put_fixed32(out, kRecordsSnapshotVersion);
  put_fixed32(out, static_cast<uint32_t>(s.id_to_slot.size()));
  for (const auto& [id, slot] : s.id_to_slot) {
    put_fixed32(out, static_cast<uint32_t>(id.size()));
    put_bytes(out, std::string_view(id));
    put_fixed32(out, slot);
    TARN_RETURN_IF_ERROR(drain());
  }
  put_bitmap(out, s.deleted);
  TARN_RETURN_IF_ERROR(drain());
  put_fixed32(out, static_cast<uint32_t>(s.metadata.size()));
  for (const auto& [slot, text] : s.metadata) {
    put_fixed32(out, slot);
    put_fixed32(out, static_cast<uint32_t>(text.size()));
    put_bytes(out, std::string_view(text));
    TARN_RETURN_IF_ERROR(drain());
  }
  put_bitmap(out, s.dirty_since_flush);
  put_fixed64(out, s.wal_truncation_epoch);
  return Status::OK();
}

uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

Status corrupt(std::string_view what) {
  return Status::InvalidData("Corrupt records snapshot: " + std::string(what));
}

// A u32 length followed by that many bytes of portable bitmap.
Result<Roaring> read_bitmap(Decoder& d, std::string_view what) {
  Result<uint32_t> len = d.fixed32();
  if (!len.ok() || *len > d.remaining()) return corrupt(std::string(what) + " bitmap truncated");
  TARN_ASSIGN_OR_RETURN(ByteSpan bytes, d.bytes(*len));
  Result<Roaring> bitmap = read_portable_bitmap(bytes);
  if (!bitmap.ok()) return corrupt(std::string(what) + " bitmap: " + bitmap.status().message());
  return bitmap;
}

}  // namespace

ByteBuffer encode_records_snapshot(const SlimRecordsSnapshot& snapshot) {
  ByteBuffer out;
  (void)emit_snapshot(out, snapshot, [] { return Status::OK(); });
  put_fixed32(out, crc32_ieee(out));
  return out;
}

Result<SlimRecordsSnapshot> decode_records_snapshot(ByteSpan bytes) {
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kRecordsSnapshotMagic, 4) != 0) {
    return corrupt("bad magic");
  }
  const uint32_t version = load_le32(bytes.data() + 4);
  if (version == kRecordsSnapshotVersion) {
    // Checked before anything is decoded: a damaged byte that still decodes (an epoch, a
    // slot, a tombstone) must not be taken for what was written.
    if (bytes.size() < 12) return corrupt("checksum missing");
    const size_t n = bytes.size() - 4;
    if (crc32_ieee(bytes.first(n)) != load_le32(bytes.data() + n)) {
      return corrupt("checksum mismatch");
    }
    bytes = bytes.first(n);
  } else if (version != kRecordsSnapshotVersionWithoutCrc) {
    return corrupt("unsupported version " + std::to_string(version));
  }
  Decoder d(bytes);
  TARN_RETURN_IF_ERROR(d.bytes(8).status());  // magic and version, checked above

  SlimRecordsSnapshot s;
  Result<uint32_t> id_count = d.fixed32();
  // Each entry takes at least 8 bytes, which bounds the count before anything is reserved.
  if (!id_count.ok() || *id_count > d.remaining() / 8) return corrupt("id count out of range");
  s.id_to_slot.reserve(*id_count);
  for (uint32_t i = 0; i < *id_count; ++i) {
    Result<uint32_t> len = d.fixed32();
    if (!len.ok() || *len > d.remaining()) return corrupt("id truncated");
    Result<std::string> id = d.utf8(*len);
    if (!id.ok()) return corrupt("id is not valid UTF-8");
    Result<uint32_t> slot = d.fixed32();
    if (!slot.ok()) return corrupt("id slot truncated");
    if (!s.id_to_slot.emplace(std::move(*id), *slot).second) return corrupt("duplicate id");
  }

  TARN_ASSIGN_OR_RETURN(s.deleted, read_bitmap(d, "deleted"));

  Result<uint32_t> meta_count = d.fixed32();
  if (!meta_count.ok() || *meta_count > d.remaining() / 8) {
    return corrupt("metadata count out of range");
  }
  uint64_t previous_slot = 0;
  for (uint32_t i = 0; i < *meta_count; ++i) {
    Result<uint32_t> slot = d.fixed32();
    Result<uint32_t> len = slot.ok() ? d.fixed32() : slot;
    if (!len.ok() || *len > d.remaining()) return corrupt("metadata entry truncated");
    // Written in ascending slot order; anything else is damage (and would hide duplicates).
    if (i > 0 && *slot <= previous_slot) return corrupt("metadata slots out of order");
    previous_slot = *slot;
    Result<std::string> text = d.utf8(*len);
    if (!text.ok()) return corrupt("metadata is not valid UTF-8");
    s.metadata.emplace_hint(s.metadata.end(), *slot, std::move(*text));
  }

  TARN_ASSIGN_OR_RETURN(s.dirty_since_flush, read_bitmap(d, "dirty"));
  Result<uint64_t> epoch = d.fixed64();
  if (!epoch.ok()) return corrupt("log epoch truncated");
  s.wal_truncation_epoch = *epoch;
  if (d.remaining() != 0) return corrupt("trailing bytes");
  return s;
}

Status write_records_snapshot(FileSystem* fs, const std::string& path,
                              const SlimRecordsSnapshot& snapshot) {
  const std::string tmp_path = temporary_path(path);
  {
    TARN_ASSIGN_OR_RETURN(std::unique_ptr<File> file,
                          fs->open(tmp_path, OpenOptions::create_truncate()));
    BufferedFileWriter writer(*file);
    TARN_RETURN_IF_ERROR(
        emit_snapshot(writer.buffer(), snapshot, [&] { return writer.maybe_flush(); }));
    TARN_RETURN_IF_ERROR(writer.flush());
    put_fixed32(writer.buffer(), writer.crc());
    TARN_RETURN_IF_ERROR(writer.flush());
    TARN_RETURN_IF_ERROR(file->sync());
  }
  TARN_RETURN_IF_ERROR(fs->rename(tmp_path, path));
  // The rename is already in place; a directory that cannot be forced only weakens durability
  // of the name, which the next checkpoint retries.
  (void)fs->sync_dir(parent_directory(path));
  return Status::OK();
}

Result<SlimRecordsSnapshot> read_records_snapshot(FileSystem* fs, const std::string& path) {
  TARN_ASSIGN_OR_RETURN(std::unique_ptr<File> file, fs->open(path, OpenOptions::read_only()));
  TARN_ASSIGN_OR_RETURN(ByteBuffer bytes, read_entire_file(*file));
  return decode_records_snapshot(bytes);
}

}  // namespace tarndb
