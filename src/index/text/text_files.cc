/*
 * Encodes, checks and stores the small files that accompany the text index's segments: the
 * manifest that lists them and a deletion bitmap per segment. Both formats share an envelope of
 * magic, version, fields and a closing CRC, which `seal` adds and `open_sealed` verifies. The
 * decoders then compare the fields with each other and, for deletions, with what the caller
 * expects, so an intact file that belongs elsewhere is refused too. The last functions write files
 * durably and swap them into place.
 */
#include "index/text/text_files.h"

#include <cstring>

#include "common/bitmap_io.h"
#include "common/crc32.h"

namespace tarndb::text {
namespace {

constexpr char kMetaMagic[8] = {'T', 'A', 'R', 'N', 'T', 'M', 'E', 'T'};
constexpr char kDelMagic[8] = {'T', 'A', 'R', 'N', 'T', 'D', 'E', 'L'};
constexpr uint32_t kMetaVersion = 1;
constexpr uint32_t kDelVersion = 1;
// Id, document count, deletion generation and deleted count, 24 bytes in all. It must match what
// the encoder's loop writes, since the decoder checks the file length with it.
constexpr size_t kManifestEntryBytes = 8 + 4 + 8 + 4;

// The checksum covers everything written so far, magic included, so this has to be the last
// append.
void seal(ByteBuffer& b) { put_fixed32(b, crc32_ieee(b)); }

// Checks magic and CRC, and returns a decoder over the bytes after the magic (CRC excluded).
Result<Decoder> open_sealed(ByteSpan bytes, const char (&magic)[8], const std::string& what) {
  // Magic, version and CRC are the least a file can hold; the test also keeps the slicing below in
  // range.
  if (bytes.size() < 8 + 4 + 4) return Status::InvalidData(what + " is truncated");
  if (std::memcmp(bytes.data(), magic, 8) != 0) return Status::InvalidData(what + " has a bad magic");
  const ByteSpan body = bytes.first(bytes.size() - 4);
  if (crc32_ieee(body) != load_u32(bytes.data() + bytes.size() - 4)) {
    return Status::InvalidData(what + " has a checksum mismatch");
  }
  return Decoder(body.subspan(8));
}

}  // namespace

std::string text_segment_file_name(uint64_t id) { return "seg_" + std::to_string(id) + ".tseg"; }
// The generation is part of the name, so a new set of deletions gets a new file: segment 7 at
// generation 3 is "seg_7_3.tdel".
std::string text_deletes_file_name(uint64_t id, uint64_t gen) {
  return "seg_" + std::to_string(id) + "_" + std::to_string(gen) + ".tdel";
}

ByteBuffer encode_text_manifest(const TextManifest& m) {
  ByteBuffer b;
  put_bytes(b, std::string_view(kMetaMagic, 8));
  put_fixed32(b, kMetaVersion);
  put_fixed64(b, m.generation);
  put_fixed64(b, m.next_segment_id);
  put_fixed32(b, static_cast<uint32_t>(m.segments.size()));
  for (const auto& s : m.segments) {
    put_fixed64(b, s.id);
    put_fixed32(b, s.doc_count);
    put_fixed64(b, s.del_gen);
    put_fixed32(b, s.del_count);
  }
  seal(b);
  return b;
}

Result<TextManifest> decode_text_manifest(ByteSpan bytes) {
  const std::string what = std::string("the text index metadata file ") + kTextMetaFile;
  TARN_ASSIGN_OR_RETURN(Decoder d, open_sealed(bytes, kMetaMagic, what));
  auto bad = [&](const char* why) { return Status::InvalidData(what + " is damaged: " + why); };
  auto version = d.fixed32();
  if (!version.ok()) return bad("truncated header");
  // Tested before the other fields are read, as their layout belongs to this version.
  if (*version != kMetaVersion) {
    return bad(("unsupported format version " + std::to_string(*version)).c_str());
  }
  TextManifest m;
  auto gen = d.fixed64();
  // Each read runs only if the one before succeeded, and a failure is passed along, so testing
  // `count` covers all three.
  auto next = gen.ok() ? d.fixed64() : gen;
  auto count = next.ok() ? d.fixed32() : Result<uint32_t>(next.status());
  if (!count.ok()) return bad("truncated header");
  m.generation = *gen;
  m.next_segment_id = *next;
  // The division bounds the count before it is multiplied; the second test refuses leftover bytes.
  // With 50 bytes left, a count of 2 passes the first (50 / 24 = 2) but not the second (48).
  if (*count > d.remaining() / kManifestEntryBytes || d.remaining() != *count * kManifestEntryBytes) {
    return bad("the segment count does not match the file length");
  }
  for (uint32_t i = 0; i < *count; ++i) {
    ManifestSegment s;
    // The length check guarantees 24 bytes per entry, so these reads cannot run out.
    s.id = *d.fixed64();
    s.doc_count = *d.fixed32();
    s.del_gen = *d.fixed64();
    s.del_count = *d.fixed32();
    // Generation 0 stands for no deletions, so it must go with a deleted count of 0, and any other
    // generation with a count above 0.
    if (s.id >= m.next_segment_id || s.del_gen > m.generation || s.del_count > s.doc_count ||
        (s.del_gen == 0) != (s.del_count == 0)) {
      return bad("inconsistent segment entry");
    }
    for (const auto& other : m.segments) {
      if (other.id == s.id) return bad("a segment is listed twice");
    }
    m.segments.push_back(s);
  }
  return m;
}

ByteBuffer encode_deletes(uint64_t segment_id, uint32_t doc_count, const Roaring& deleted) {
  ByteBuffer b;
  put_bytes(b, std::string_view(kDelMagic, 8));
  put_fixed32(b, kDelVersion);
  put_fixed64(b, segment_id);
  put_fixed32(b, doc_count);
  // The decoder requires this size to equal exactly the bytes that follow, up to the CRC.
  put_fixed64(b, portable_bitmap_size(deleted));
  append_portable_bitmap(deleted, b);
  seal(b);
  return b;
}

Result<Roaring> decode_deletes(ByteSpan bytes, uint64_t segment_id, uint32_t doc_count,
                               uint32_t expected_count) {
  const std::string what = "the deletion file of text index segment " + std::to_string(segment_id);
  TARN_ASSIGN_OR_RETURN(Decoder d, open_sealed(bytes, kDelMagic, what));
  auto bad = [&](const char* why) { return Status::InvalidData(what + " is damaged: " + why); };
  auto version = d.fixed32();
  // As in the manifest, a failed read passes its status on to `len`.
  auto seg = version.ok() ? d.fixed64() : Result<uint64_t>(version.status());
  auto docs = seg.ok() ? d.fixed32() : Result<uint32_t>(seg.status());
  auto len = docs.ok() ? d.fixed64() : Result<uint64_t>(docs.status());
  if (!len.ok()) return bad("truncated header");
  if (*version != kDelVersion) return bad("unsupported format version");
  // A valid checksum does not show which segment the bitmap is for; the id and document count do.
  if (*seg != segment_id || *docs != doc_count) return bad("it belongs to another segment");
  if (*len != d.remaining()) return bad("the bitmap length does not match the file length");
  auto bitmap = read_portable_bitmap(*d.bytes(*len));
  if (!bitmap.ok()) return bad(bitmap.status().message().c_str());
  // Catches a deletion file of the right segment but from another moment, when its count differs
  // from the caller's.
  if (bitmap->cardinality() != expected_count) return bad("the deleted count does not match");
  // An empty bitmap has no maximum to compare, hence the first test.
  if (!bitmap->isEmpty() && bitmap->maximum() >= doc_count) return bad("a document is out of range");
  return bitmap;
}

Status write_synced_file(FileSystem* fs, const std::string& path, ByteSpan bytes) {
  TARN_ASSIGN_OR_RETURN(auto file, fs->open(path, OpenOptions::create_truncate()));
  TARN_RETURN_IF_ERROR(file->write_at(0, bytes));
  // Makes the content durable; the directory entry is left to the caller, as
  // `replace_file_atomically` does with `sync_dir`.
  return file->sync();
}

Status replace_file_atomically(FileSystem* fs, const std::string& dir, const std::string& name,
                               ByteSpan bytes, bool* renamed) {
  // Set first, so that it holds on every early return.
  if (renamed != nullptr) *renamed = false;
  const std::string tmp = dir + "/" + name + ".tmp";
  // The content is synced before the rename; otherwise a crash could leave the final name on
  // incomplete data.
  Status st = write_synced_file(fs, tmp, bytes);
  if (st.ok()) st = fs->rename(tmp, dir + "/" + name);
  // The file under the final name has not been replaced here. The result of the cleanup is ignored
  // so that the first error is the one reported.
  if (!st.ok()) {
    (void)fs->remove_file(tmp);
    return st;
  }
  if (renamed != nullptr) *renamed = true;
  // The rename may not survive a crash until the directory is synced. If this fails, the caller
  // gets an error with `*renamed` true: the new file is in place but perhaps not durable.
  return fs->sync_dir(dir);
}

Result<ByteBuffer> read_whole_file(FileSystem* fs, const std::string& path) {
  TARN_ASSIGN_OR_RETURN(auto file, fs->open(path, OpenOptions::read_only()));
  return read_entire_file(*file);
}

}  // namespace tarndb::text
