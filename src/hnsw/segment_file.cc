/*
 * Writes a frozen segment to a file and rebuilds a searchable graph from one. The file holds a
 * header, the raw node records, a length-prefixed auxiliary blob and a length-prefixed region of
 * upper-level lists; version 2 keeps those lists inside the blob, and version 1 is read without
 * either part. Writing goes to a temporary file that is synced and then renamed. Loading parses
 * the header, checks sizes and layout, maps the file, and checks list counts and neighbor ids
 * before it builds the index, since a search follows those ids without going through this code
 * again.
 */
#include "hnsw/segment_file.h"

#include <cstring>
#include <limits>
#include <memory>

#include "common/encoding.h"

namespace tarndb {

namespace {

constexpr size_t kWriteBufferBytes = 8192;
// The region header is a u32 version, a u32 zero and a u64 node count. Each directory entry is a
// u64 payload offset, a u32 level count and a u32 zero. Both sizes must match what
// serialize_upper_region writes.
constexpr size_t kRegionHeaderBytes = 16;
constexpr size_t kRegionEntryBytes = 16;

Status storage_error(std::string text) { return HNSWError::storage(std::move(text)).status(); }
Status io_status(const Status& st) { return HNSWError::io(st.message()).status(); }

// Rounds up to a multiple of 64: 130 gives 193 / 64 = 3, so 192, while 128 gives 191 / 64 = 2 and
// stays 128.
size_t round_up_64(size_t v) { return (v + 63) / 64 * 64; }


// Writes through a fixed buffer; large spans (the records) go to the file directly.
class BufferedWriter {
 public:
  // The writer keeps a reference, so the file must outlive it. Nothing is flushed on destruction:
  // the user has to call flush() after the last append or the buffered tail is lost.
  explicit BufferedWriter(File& file) : file_(file) { buf_.reserve(kWriteBufferBytes); }
  Status append(ByteSpan bytes) {
    // Pending bytes go out before a span that would not fit, which also keeps file order when that
    // span bypasses the buffer. With 8000 bytes buffered, appending 300 writes the 8000 first and
    // then buffers the 300.
    if (buf_.size() + bytes.size() > kWriteBufferBytes) TARN_RETURN_IF_ERROR(flush());
    if (bytes.size() >= kWriteBufferBytes) {
      TARN_RETURN_IF_ERROR(file_.write_at(offset_, bytes));
      offset_ += bytes.size();
      return Status::OK();
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return Status::OK();
  }
  Status flush() {
    if (buf_.empty()) return Status::OK();
    TARN_RETURN_IF_ERROR(file_.write_at(offset_, buf_));
    // The offset moves on only after a successful write. It counts bytes already handed to the
    // file, not those still in the buffer.
    offset_ += buf_.size();
    buf_.clear();
    return Status::OK();
  }

 private:
  File& file_;
  ByteBuffer buf_;
  uint64_t offset_ = 0;
};

// Aux-blob reads: every failure is a plain text, wrapped by the caller.
class AuxReader {
 public:
  explicit AuxReader(ByteSpan b) : b_(b) {}
  size_t remaining() const { return b_.size() - pos_; }
  // Compares with what is left instead of adding n to the position, so a huge length taken from
  // the blob cannot wrap around. Since each read calls this before it advances, pos_ never passes
  // the end and remaining() never goes below zero.
  Status need(uint64_t n) const {
    if (n > remaining()) {
      return Status::InvalidData("Data too short: need " + std::to_string(n) +
                                 " bytes at position " + std::to_string(pos_) + ", have " +
                                 std::to_string(b_.size()));
    }
    return Status::OK();
  }
  Result<uint8_t> u8() {
    TARN_RETURN_IF_ERROR(need(1));
    return b_[pos_++];
  }
  Result<uint16_t> u16() {
    TARN_RETURN_IF_ERROR(need(2));
    uint16_t v;
    std::memcpy(&v, b_.data() + pos_, 2);
    pos_ += 2;
    return v;
  }
  Result<uint32_t> u32() {
    TARN_RETURN_IF_ERROR(need(4));
    const uint32_t v = load_u32(b_.data() + pos_);
    pos_ += 4;
    return v;
  }
  Result<uint64_t> u64() {
    TARN_RETURN_IF_ERROR(need(8));
    const uint64_t v = load_u64(b_.data() + pos_);
    pos_ += 8;
    return v;
  }
  // Reads the float through its 32-bit pattern, the counterpart of put_f32 on the writing side.
  Result<float> f32() {
    TARN_ASSIGN_OR_RETURN(uint32_t bits, u32());
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  Status skip(uint64_t n) {
    TARN_RETURN_IF_ERROR(need(n));
    pos_ += static_cast<size_t>(n);
    return Status::OK();
  }
  //! A count capped at kAuxiliaryCountCap whose `width`-byte elements must all be present.
  Result<uint64_t> count(const char* what, size_t width) {
    TARN_ASSIGN_OR_RETURN(uint64_t n, u64());
    // The cap is tested before the multiplication, so the byte count is formed from a bounded
    // number. The presence test that follows lets callers resize a vector to the returned count: a
    // false length fails here instead of causing a large allocation.
    if (n > kAuxiliaryCountCap) {
      return Status::InvalidData(std::string(what) + " length " + std::to_string(n) +
                                 " exceeds safety cap");
    }
    TARN_RETURN_IF_ERROR(need(n * width));
    return n;
  }
  //! u8 present flag, then when set a u64 length and that many bytes.
  Status skip_optional_bytes() {
    TARN_ASSIGN_OR_RETURN(uint8_t present, u8());
    if (present != 0) return skip_bytes();
    return Status::OK();
  }
  Status skip_bytes() {
    TARN_ASSIGN_OR_RETURN(uint64_t n, u64());
    return skip(n);
  }

 private:
  ByteSpan b_;
  size_t pos_ = 0;
};

Status read_exact(File& file, uint64_t offset, std::span<uint8_t> dst) {
  // Turns a failed or short read into an I/O error, so callers can pass it on as it is.
  Status st = read_exact_at(file, offset, dst);
  return st.ok() ? st : io_status(st);
}

Result<uint32_t> read_u32_at(File& file, uint64_t offset) {
  uint8_t b[4];
  TARN_RETURN_IF_ERROR(read_exact(file, offset, b));
  return load_u32(b);
}
Result<uint64_t> read_u64_at(File& file, uint64_t offset) {
  uint8_t b[8];
  TARN_RETURN_IF_ERROR(read_exact(file, offset, b));
  return load_u64(b);
}

// The order and width of these fields are the file format. decode_params reads them in the same
// order, so a change here needs the same change there and a way to tell old files apart.
ByteBuffer encode_params(const HNSWParams& p) {
  ByteBuffer out;
  BinaryWriter w(out);
  w.u64(p.m);
  w.u64(p.ef_construction);
  w.f32(p.ml);
  w.u64(p.seed);
  w.u8(p.max_level);
  w.boolean(p.use_quantized_construction);
  return out;
}

Result<HNSWParams> decode_params(ByteSpan bytes) {
  BinaryReader r(bytes);
  HNSWParams p;
  // Reader failures become serialization errors, which sets a damaged params field apart from an
  // I/O failure. The fields are read one after another because each read moves the reader on.
  auto fail = [](const Status& st) { return HNSWError::serialization(st.message()).status(); };
  auto m = r.u64();
  if (!m.ok()) return fail(m.status());
  auto ef = r.u64();
  if (!ef.ok()) return fail(ef.status());
  auto ml = r.f32();
  if (!ml.ok()) return fail(ml.status());
  auto seed = r.u64();
  if (!seed.ok()) return fail(seed.status());
  auto max_level = r.u8();
  if (!max_level.ok()) return fail(max_level.status());
  auto uqc = r.boolean();
  if (!uqc.ok()) return fail(uqc.status());
  p.m = static_cast<size_t>(*m);
  p.ef_construction = static_cast<size_t>(*ef);
  p.ml = *ml;
  p.seed = *seed;
  p.max_level = *max_level;
  p.use_quantized_construction = *uqc;
  return p;
}

// Checks the region's header and directory, then every node's lists: payloads follow one
// another in node order, every count is within max_neighbors_upper and every id is below
// len. After this, reading any list of the region stays inside it and yields valid ids.
Result<NodeStorage::UpperNeighborsMmap> check_upper_region(const uint8_t* data, size_t length,
                                                           size_t len, size_t max_upper) {
  NodeStorage::UpperNeighborsMmap m;
  // A region of zero length is accepted only for a graph without nodes. load_segment_file does not
  // call this function for an absent region, so there a graph with no upper lists never reaches
  // the error.
  if (length == 0) {
    if (len != 0) return Status::InvalidData("Upper-neighbor region missing");
    return m;
  }
  if (length < kRegionHeaderBytes) return Status::InvalidData("Upper-neighbor region too short");
  const uint32_t version = load_u32(data);
  if (version != 1) {
    return Status::InvalidData("Unsupported upper-neighbor region version: " +
                               std::to_string(version));
  }
  const uint64_t n = load_u64(data + 8);
  if (n != len) {
    return Status::InvalidData("Upper-neighbor node count mismatch: expected " +
                               std::to_string(len) + ", got " + std::to_string(n));
  }
  // Checked before the multiplication below, so that table_end cannot wrap to a small value and
  // pass the length test.
  if (n > (std::numeric_limits<uint64_t>::max() - kRegionHeaderBytes) / kRegionEntryBytes) {
    return Status::InvalidData("Upper-neighbor table size overflow");
  }
  const uint64_t table_end = kRegionHeaderBytes + kRegionEntryBytes * n;
  if (table_end > length) return Status::InvalidData("Upper-neighbor entry table extends past region");
  // The test above ensures table_end is at most length, so this subtraction cannot wrap. Payload
  // offsets in the directory count from the end of the table, not from the start of the region.
  const size_t payload_len = length - static_cast<size_t>(table_end);
  const uint8_t* payload = data + table_end;
  size_t expected = 0;  // where the next node's payload must start
  size_t with_upper = 0;
  for (uint64_t id = 0; id < n; ++id) {
    const uint8_t* entry = data + kRegionHeaderBytes + kRegionEntryBytes * id;
    const uint64_t offset = load_u64(entry);
    const uint32_t levels = load_u32(entry + 8);
    // A node without upper levels owns no payload; its offset is not examined and the expected
    // position stays where it was.
    if (levels == 0) continue;
    ++with_upper;
    // Payloads must touch each other without gap or overlap. If node 0 has one level with 2 ids,
    // it takes 4 + 8 = 12 bytes, so the next node that has levels must start at offset 12.
    if (offset != expected) {
      return Status::InvalidData("Upper-neighbor payload of node " + std::to_string(id) +
                                 " at offset " + std::to_string(offset) + ", expected " +
                                 std::to_string(expected));
    }
    size_t pos = expected;
    for (uint32_t l = 1; l <= levels; ++l) {
      // pos never exceeds payload_len, because it advances only over bytes already shown to be
      // present; the subtraction therefore stays non-negative. A false level count ends here once
      // the payload runs out.
      if (payload_len - pos < 4) return Status::InvalidData("Upper-neighbor region truncated");
      const uint32_t c = load_u32(payload + pos);
      if (c > max_upper) {
        return Status::InvalidData("Upper-neighbor list of node " + std::to_string(id) +
                                   " level " + std::to_string(l) + " has " + std::to_string(c) +
                                   " ids (max " + std::to_string(max_upper) + ")");
      }
      pos += 4;
      // Divides the remaining bytes instead of multiplying the count: with 10 bytes left, 10 / 4 =
      // 2 ids fit and a count of 3 is refused.
      if ((payload_len - pos) / 4 < c) return Status::InvalidData("Upper-neighbor region truncated");
      for (uint32_t i = 0; i < c; ++i) {
        const uint32_t nb = load_u32(payload + pos + 4 * size_t{i});
        if (nb >= len) {
          return Status::InvalidData("Upper-neighbor id " + std::to_string(nb) + " of node " +
                                     std::to_string(id) + " out of range (len=" +
                                     std::to_string(len) + ")");
        }
      }
      pos += 4 * size_t{c};
    }
    expected = pos;
  }
  // The result only points into the caller's bytes. The caller has to set keepalive so that the
  // mapping lives as long as the storage that uses it.
  m.data = data;
  m.length = length;
  m.node_count = static_cast<size_t>(n);
  m.payload_offset = static_cast<size_t>(table_end);
  m.nodes_with_upper = with_upper;
  m.max_neighbors_upper = max_upper;
  return m;
}

// Every level-0 list of the records: count within max_neighbors, ids below len.
Status check_level0(const NodeStorage& s) {
  // Run after the records are in place, whether mapped or copied. It visits each record once, so
  // its cost grows with the number of nodes and links, and for a mapped file it reads the list
  // part of each record.
  const size_t len = s.len();
  for (size_t id = 0; id < len; ++id) {
    const uint8_t* r = s.record(static_cast<uint32_t>(id));
    // The count is a u16 in the first two bytes of a record; the ids start at neighbors_offset.
    uint16_t count;
    std::memcpy(&count, r, 2);
    // The count is checked before any id is read, since a larger one would lead the loop below
    // past the space reserved for the list.
    if (count > s.max_neighbors()) {
      return storage_error("Invalid segment: node " + std::to_string(id) + " has " +
                           std::to_string(count) + " neighbors (max " +
                           std::to_string(s.max_neighbors()) + ")");
    }
    const uint8_t* ids = r + s.neighbors_offset();
    for (size_t i = 0; i < count; ++i) {
      const uint32_t nb = load_u32(ids + 4 * i);
      if (nb >= len) {
        return storage_error("Invalid segment: neighbor " + std::to_string(nb) + " of node " +
                             std::to_string(id) + " out of range (len=" + std::to_string(len) +
                             ")");
      }
    }
  }
  return Status::OK();
}

}  // namespace

// ---- header ----

ByteBuffer encode_segment_header(const SegmentHeader& h) {
  ByteBuffer out;
  // Magic (8 bytes), version (4), id (8) and the entry-point flag (1) make up the 21 bytes that
  // parse_header reads in one go. What follows depends on the flag: the entry point takes 4 bytes
  // when present and none when absent.
  put_bytes(out, ByteSpan(kSegmentMagic, 8));
  put_fixed32(out, h.version);
  put_fixed64(out, h.id);
  put_u8(out, h.entry_point ? 1 : 0);
  if (h.entry_point) put_fixed32(out, *h.entry_point);
  ByteBuffer metric;
  BinaryWriter(metric).variant(static_cast<uint32_t>(h.distance_fn));
  // The metric and the params each carry a length in front, so the reader finds the next field
  // without knowing their encoded size.
  put_fixed32(out, static_cast<uint32_t>(metric.size()));
  put_bytes(out, metric);
  const ByteBuffer params = encode_params(h.params);
  put_fixed32(out, static_cast<uint32_t>(params.size()));
  put_bytes(out, params);
  // Seven u32 values, 28 bytes, in the order of the fields array in parse_header. The cast drops
  // high bits, which is why write_segment_file checks sizes beforehand.
  for (size_t v : {h.len, h.node_size, h.neighbors_offset, h.vector_offset, h.metadata_offset,
                   h.dimensions, h.max_neighbors}) {
    put_fixed32(out, static_cast<uint32_t>(v));
  }
  // Zero padding makes the records start at a multiple of 64, which lets the loader use them in
  // place. parse_header computes the same rounding to find them.
  if (h.version >= 2) out.resize(round_up_64(out.size()), 0);
  return out;
}

Result<SegmentHeader> parse_header(File& file) {
  SegmentHeader h;
  // Offsets within this block: magic at 0, version at 8, id at 12, flag at 20.
  uint8_t fixed[21];
  TARN_RETURN_IF_ERROR(read_exact(file, 0, fixed));
  if (std::memcmp(fixed, kSegmentMagic, 8) != 0) {
    std::string shown = "[";
    for (int i = 0; i < 8; ++i) shown += (i ? ", " : "") + std::to_string(fixed[i]);
    return storage_error("Invalid segment magic: " + shown + "]");
  }
  h.version = load_u32(fixed + 8);
  if (h.version < 1 || h.version > kSegmentFileVersion) {
    return storage_error("Unsupported segment version: " + std::to_string(h.version) +
                         " (expected 1 or " + std::to_string(kSegmentFileVersion) + ")");
  }
  h.id = load_u64(fixed + 12);
  uint64_t pos = 21;
  // A flag other than 0 or 1 is refused, because it decides whether four more bytes belong to the
  // header; a wrong guess would shift each later field.
  if (fixed[20] > 1) {
    return storage_error("Invalid entry-point flag: " + std::to_string(fixed[20]));
  }
  if (fixed[20] == 1) {
    TARN_ASSIGN_OR_RETURN(uint32_t ep, read_u32_at(file, pos));
    h.entry_point = ep;
    pos += 4;
  }
  TARN_ASSIGN_OR_RETURN(uint32_t ld, read_u32_at(file, pos));
  pos += 4;
  // The length comes from the file, so it is limited before a buffer of that size is allocated.
  // The params length below is handled the same way.
  if (ld > kMaxHeaderFieldBytes) {
    return storage_error("Distance function data too large: " + std::to_string(ld) +
                         " bytes (max " + std::to_string(kMaxHeaderFieldBytes) + ")");
  }
  ByteBuffer metric(ld);
  TARN_RETURN_IF_ERROR(read_exact(file, pos, metric));
  pos += ld;
  auto variant = BinaryReader(metric).variant(3);
  // The value is cast to Metric only after the reader has accepted it.
  if (!variant.ok()) return HNSWError::serialization(variant.status().message()).status();
  h.distance_fn = static_cast<Metric>(*variant);
  TARN_ASSIGN_OR_RETURN(uint32_t lp, read_u32_at(file, pos));
  pos += 4;
  if (lp > kMaxHeaderFieldBytes) {
    return storage_error("Params data too large: " + std::to_string(lp) + " bytes (max " +
                         std::to_string(kMaxHeaderFieldBytes) + ")");
  }
  ByteBuffer params(lp);
  TARN_RETURN_IF_ERROR(read_exact(file, pos, params));
  pos += lp;
  TARN_ASSIGN_OR_RETURN(h.params, decode_params(params));
  uint8_t layout[28];
  TARN_RETURN_IF_ERROR(read_exact(file, pos, layout));
  pos += 28;
  size_t* fields[] = {&h.len, &h.node_size, &h.neighbors_offset, &h.vector_offset,
                      &h.metadata_offset, &h.dimensions, &h.max_neighbors};
  for (int i = 0; i < 7; ++i) *fields[i] = load_u32(layout + 4 * i);
  // If the header ends at byte 130, version 2 and 3 records begin at 192, while version 1 records
  // begin at 130 directly.
  h.data_offset = h.version >= 2 ? round_up_64(static_cast<size_t>(pos)) : static_cast<size_t>(pos);
  return h;
}

Result<ByteBuffer> read_blob(File& file, uint64_t offset) {
  // The blob is a u64 length followed by that many bytes. The limit and the file size are both
  // tested before the buffer is allocated.
  TARN_ASSIGN_OR_RETURN(uint64_t n, read_u64_at(file, offset));
  if (n > kMaxAuxiliaryBytes) {
    return storage_error("Auxiliary data too large: " + std::to_string(n) + " bytes (max " +
                         std::to_string(kMaxAuxiliaryBytes) + ")");
  }
  // Never allocate more than the file can hold.
  auto size = file.size();
  if (!size.ok()) return io_status(size.status());
  // The first test keeps the subtraction in the second from wrapping. In a file of 1000 bytes with
  // the blob at 900, the length field ends at 908 and at most 92 bytes can follow.
  if (*size < offset + 8 || *size - offset - 8 < n) {
    return HNSWError::io("failed to fill whole buffer").status();
  }
  ByteBuffer out(static_cast<size_t>(n));
  TARN_RETURN_IF_ERROR(read_exact(file, offset + 8, out));
  return out;
}

// ---- auxiliary blob ----

ByteBuffer serialize_segment_auxiliary(const NodeStorage& s) {
  ByteBuffer out;
  // The first byte is the storage mode: 1 for SQ8, 0 for full precision. The fields after it have
  // no tags, so deserialize_segment_auxiliary depends on this exact order.
  put_u8(out, s.is_sq8() ? 1 : 0);
  put_u8(out, s.sq8_trained() ? 1 : 0);
  put_u8(out, s.sq8_params() ? 1 : 0);
  // Scale and offset are written only when parameters exist, as the flag before them says. Their
  // dimension count is left out; the loader fills it in from the header.
  if (s.sq8_params()) {
    put_f32(out, s.sq8_params()->scale);
    put_f32(out, s.sq8_params()->offset);
  }
  put_fixed64(out, s.norms().size());
  for (float f : s.norms()) put_f32(out, f);
  put_fixed64(out, s.sq8_sums().size());
  // The signed sums are stored as their 32-bit patterns, and the reader casts them back.
  for (int32_t v : s.sq8_sums()) put_fixed32(out, static_cast<uint32_t>(v));
  // Retired product-quantization and RaBitQ groups: empty.
  put_u8(out, 0);
  // This flag says that no optional bytes follow, and the zero after it is the length of an empty
  // byte string. With the byte before them they take 1 + 1 + 8 = 10 bytes, which the reader skips
  // in three steps.
  put_u8(out, 0);
  put_fixed64(out, 0);
  // The second group takes 26 bytes: two zero bytes and three zero counts, for codes, metadata and
  // originals. Leaving out one of them would make the reader take later bytes for it.
  put_u8(out, 0);
  put_u8(out, 0);
  put_fixed64(out, 0);
  put_fixed64(out, 0);
  put_fixed64(out, 0);
  return out;
}

Result<SegmentAuxiliary> deserialize_segment_auxiliary(ByteSpan bytes, bool version2) {
  // Reads the blob strictly front to back. With version2 set, the optional tails become mandatory
  // and the upper lists are read at the end; otherwise a blob may stop early at the places tested
  // below.
  AuxReader r(bytes);
  SegmentAuxiliary aux;
  TARN_ASSIGN_OR_RETURN(uint8_t mode, r.u8());
  if (mode > 3) return Status::InvalidData("Invalid storage mode: " + std::to_string(mode));
  if (mode == 2) return Status::InvalidData("PQ storage mode is no longer supported");
  // Only mode 1 selects SQ8. Modes 0 and 3 both leave the flag false, while mode 2 has already
  // been refused.
  aux.sq8 = mode == 1;
  TARN_ASSIGN_OR_RETURN(uint8_t trained, r.u8());
  aux.sq8_trained = trained != 0;
  TARN_ASSIGN_OR_RETURN(uint8_t has_params, r.u8());
  if (has_params != 0) {
    ScalarParams p;
    TARN_ASSIGN_OR_RETURN(p.scale, r.f32());
    TARN_ASSIGN_OR_RETURN(p.offset, r.f32());
    aux.sq8_params = p;
  }
  TARN_ASSIGN_OR_RETURN(uint64_t norms, r.count("Norms", 4));
  // count() has confirmed that four bytes per element are present, so this allocation is bounded
  // by the size of the blob.
  aux.norms.resize(static_cast<size_t>(norms));
  for (auto& f : aux.norms) {
    TARN_ASSIGN_OR_RETURN(f, r.f32());
  }
  TARN_ASSIGN_OR_RETURN(uint64_t sums, r.count("SQ8 sums", 4));
  aux.sq8_sums.resize(static_cast<size_t>(sums));
  for (auto& v : aux.sq8_sums) {
    TARN_ASSIGN_OR_RETURN(uint32_t bits, r.u32());
    v = static_cast<int32_t>(bits);
  }
  // Retired product-quantization group.
  TARN_RETURN_IF_ERROR(r.skip(1));
  TARN_RETURN_IF_ERROR(r.skip_optional_bytes());
  TARN_RETURN_IF_ERROR(r.skip_bytes());
  // The next group opens with two flag bytes, so with fewer than 2 left it is taken as absent and
  // what has been read so far is returned.
  if (!version2 && r.remaining() < 2) return aux;
  // Retired RaBitQ group.
  TARN_RETURN_IF_ERROR(r.skip(1));
  TARN_RETURN_IF_ERROR(r.skip_optional_bytes());
  TARN_ASSIGN_OR_RETURN(uint64_t codes, r.count("RaBitQ codes", 8));
  // Cannot overrun: count() has already required eight bytes for each code. The contents are
  // passed over, not kept.
  TARN_RETURN_IF_ERROR(r.skip(codes * 8));
  TARN_ASSIGN_OR_RETURN(uint64_t meta, r.count("RaBitQ metadata", 4));
  TARN_RETURN_IF_ERROR(r.skip(meta * 4));
  // Outside version 2 this last count may be missing. Fewer than 8 remaining bytes cannot hold it,
  // and the blob is then accepted without it.
  if (version2 || r.remaining() >= 8) {
    TARN_ASSIGN_OR_RETURN(uint64_t originals, r.count("RaBitQ originals", 4));
    TARN_RETURN_IF_ERROR(r.skip(originals * 4));
  }
  if (!version2) return aux;
  // Version 2: the upper lists follow. Every entry takes at least 5 bytes, so the count is
  // bounded by what remains before anything is reserved.
  TARN_ASSIGN_OR_RETURN(uint64_t entries, r.u64());
  // Asking for one byte more than remains makes need() fail on purpose. With 12 bytes left, 12 / 5
  // = 2 entries fit, so a count of 3 asks for 13 bytes and is refused; an acceptable count asks
  // for 0.
  TARN_RETURN_IF_ERROR(r.need(entries > r.remaining() / 5 ? r.remaining() + 1 : 0));
  aux.upper.reserve(static_cast<size_t>(entries));
  for (uint64_t e = 0; e < entries; ++e) {
    TARN_ASSIGN_OR_RETURN(uint32_t node, r.u32());
    TARN_ASSIGN_OR_RETURN(uint8_t levels, r.u8());
    // One list per upper level. Index 0 stands for level 1, which is why load_segment_file adds
    // one when it stores them.
    NodeStorage::UpperLevels lists(levels);
    for (auto& list : lists) {
      TARN_ASSIGN_OR_RETURN(uint16_t c, r.u16());
      // Checked before the resize, so a list is never allocated for ids that are not there.
      // Whether an id is in range is not decided here, as the node count is unknown;
      // load_segment_file tests it.
      TARN_RETURN_IF_ERROR(r.need(4 * size_t{c}));
      list.resize(c);
      for (auto& id : list) {
        TARN_ASSIGN_OR_RETURN(id, r.u32());
      }
    }
    aux.upper.emplace_back(node, std::move(lists));
  }
  return aux;
}

// ---- upper region ----

ByteBuffer serialize_upper_region(const NodeStorage& s) {
  const size_t n = s.len();
  // Lists are gathered in a second buffer while the directory grows in the first, because the
  // directory must come first and each entry needs the payload position reached so far.
  ByteBuffer payload;
  ByteBuffer out;
  put_fixed32(out, 1);
  put_fixed32(out, 0);
  put_fixed64(out, n);
  for (size_t id = 0; id < n; ++id) {
    const size_t levels = s.upper_level_count(static_cast<uint32_t>(id));
    // The offset is the payload size before this node's lists are added. If node 0 has no upper
    // levels, node 1 has one level with 3 ids and node 2 has levels too, the offsets are 0, 0 and
    // 4 + 12 = 16. check_upper_region insists on this packing.
    put_fixed64(out, levels > 0 ? payload.size() : 0);
    put_fixed32(out, static_cast<uint32_t>(levels));
    put_fixed32(out, 0);
    for (size_t l = 1; l <= levels; ++l) {
      NeighborList list = s.neighbors_at_level_cow(static_cast<uint32_t>(id), l);
      put_fixed32(payload, static_cast<uint32_t>(list.size()));
      for (uint32_t nb : list.ids()) put_fixed32(payload, nb);
    }
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// ---- writing ----

Status write_segment_file(const FrozenSegment& segment, const std::string& path,
                          FileSystem* fs) {
  const HNSWIndex& index = segment.index();
  const NodeStorage& s = index.storage();
  // The version is not set here and keeps the value a default SegmentHeader has. The other fields
  // are taken from the graph and its storage.
  SegmentHeader h;
  h.id = segment.id();
  h.entry_point = index.entry_point();
  h.distance_fn = index.distance_function();
  h.params = index.params();
  h.len = s.len();
  h.node_size = s.node_size();
  h.neighbors_offset = s.neighbors_offset();
  h.vector_offset = s.vector_offset();
  h.metadata_offset = s.metadata_offset();
  h.dimensions = s.dimensions();
  h.max_neighbors = s.max_neighbors();
  // The header stores these as u32, so a larger value has to stop the save before any file is
  // created.
  for (size_t v : {h.len, h.node_size, h.vector_offset, h.metadata_offset, h.dimensions,
                   h.max_neighbors}) {
    if (v > std::numeric_limits<uint32_t>::max()) {
      return storage_error("Segment layout value " + std::to_string(v) + " does not fit in u32");
    }
  }

  // "segment_7.bin" → "segment_7.bin.tmp" (the extension replaced by "bin.tmp").
  const std::string tmp = path + ".tmp";
  // Data goes to the temporary name, so an existing file at the target path stays untouched until
  // the rename at the end.
  auto opened = fs->open(tmp, OpenOptions::create_truncate());
  if (!opened.ok()) return io_status(opened.status());
  std::unique_ptr<File> file = std::move(opened).value();
  // Collects all writes in one place, so that a failure at any step leads to the same cleanup
  // below. The order of the appends is the file layout.
  auto write_all = [&]() -> Status {
    BufferedWriter w(*file);
    TARN_RETURN_IF_ERROR(w.append(encode_segment_header(h)));
    // The records are written as one block starting at record 0. An empty graph has no record 0 to
    // point at, so the step is skipped and the auxiliary length follows the header directly.
    if (h.len > 0) TARN_RETURN_IF_ERROR(w.append(ByteSpan(s.record(0), h.len * h.node_size)));
    const ByteBuffer aux = serialize_segment_auxiliary(s);
    ByteBuffer len_bytes;
    put_fixed64(len_bytes, aux.size());
    TARN_RETURN_IF_ERROR(w.append(len_bytes));
    TARN_RETURN_IF_ERROR(w.append(aux));
    ByteBuffer region;
    // Without upper lists the region stays empty and only its zero length is written; the loader
    // then installs no region at all.
    if (s.nodes_with_upper() > 0) region = serialize_upper_region(s);
    len_bytes.clear();
    put_fixed64(len_bytes, region.size());
    TARN_RETURN_IF_ERROR(w.append(len_bytes));
    TARN_RETURN_IF_ERROR(w.append(region));
    // The buffered tail must reach the file before the sync, or it would be missing from what is
    // made durable.
    TARN_RETURN_IF_ERROR(w.flush());
    return file->sync();
  };
  Status st = write_all();
  // The file is closed before it is renamed or removed.
  file.reset();
  if (!st.ok()) {
    (void)fs->remove_file(tmp);
    return io_status(st);
  }
  // Renaming only after a successful sync means the final name never refers to contents that were
  // not yet flushed to storage.
  Status renamed = fs->rename(tmp, path);
  if (!renamed.ok()) {
    (void)fs->remove_file(tmp);
    return storage_error("Failed to rename segment file: " + renamed.message());
  }
  (void)fs->sync_dir(parent_directory(path));  // failure ignored: the file itself is durable
  return Status::OK();
}

// ---- loading ----

Result<FrozenSegment> load_segment_file(const std::string& path, FileSystem* fs) {
  auto opened = fs->open(path, OpenOptions::read_only());
  if (!opened.ok()) return io_status(opened.status());
  File& file = **opened;
  TARN_ASSIGN_OR_RETURN(SegmentHeader h, parse_header(file));
  auto file_size_or = file.size();
  if (!file_size_or.ok()) return io_status(file_size_or.status());
  const uint64_t file_size = *file_size_or;

  uint64_t data_size = 0;
  // Both factors come from the file. A wrapped product could look small enough to pass the size
  // test below while len still promised far more records.
  if (__builtin_mul_overflow(uint64_t{h.len}, uint64_t{h.node_size}, &data_size)) {
    return storage_error("Segment data size overflow: len=" + std::to_string(h.len) +
                         " * node_size=" + std::to_string(h.node_size));
  }
  // Records end inside the file (so the sums below cannot overflow).
  const uint64_t data_end = h.data_offset + data_size;
  // The sum in data_end may have wrapped if data_size is huge, so data_size alone is compared with
  // the file size first. The second comparison then catches records that start inside the file but
  // end beyond it.
  if (data_size > 0 && (data_size > file_size || file_size < data_end)) {
    return storage_error("File too small: " + std::to_string(file_size) + " bytes, need " +
                         std::to_string(data_end) + " bytes (data_offset=" +
                         std::to_string(h.data_offset) + ", data_size=" +
                         std::to_string(data_size) + ")");
  }
  if (h.len > std::numeric_limits<uint32_t>::max()) {
    return storage_error("Invalid segment: len " + std::to_string(h.len) +
                         " exceeds the node id space");
  }

  // The auxiliary data (and, in version 3, where the upper region lies).
  SegmentAuxiliary aux;
  // Both stay 0 for versions 1 and 2, which have no separate region, and the mapping and region
  // steps below rely on that.
  uint64_t region_offset = 0, region_len = 0;
  if (h.version == 3) {
    TARN_ASSIGN_OR_RETURN(ByteBuffer blob, read_blob(file, data_end));
    // An empty blob is valid and leaves the auxiliary data at its defaults.
    if (!blob.empty()) {
      auto decoded = deserialize_segment_auxiliary(blob);
      if (!decoded.ok()) {
        return storage_error("Failed to deserialize auxiliary data: " +
                             decoded.status().message());
      }
      aux = std::move(decoded).value();
    }
    // The eight bytes are the blob's own length field. With records ending at 4096 and a blob of
    // 100 bytes, the region length is read at 4204 and the region starts at 4212.
    const uint64_t lu_offset = data_end + 8 + blob.size();
    TARN_ASSIGN_OR_RETURN(region_len, read_u64_at(file, lu_offset));
    if (region_len > kMaxUpperRegionBytes) {
      return storage_error("Upper-neighbor region too large: " + std::to_string(region_len) +
                           " bytes (max " + std::to_string(kMaxUpperRegionBytes) + ")");
    }
    region_offset = lu_offset + 8;
    // A zero length needs no further room. Otherwise the region must end within the file, because
    // it is later read through the mapping.
    if (region_len > 0 && file_size < region_offset + region_len) {
      return storage_error("File too small for upper-neighbor region: " +
                           std::to_string(file_size) + " bytes, need " +
                           std::to_string(region_offset + region_len) + " bytes");
    }
  } else if (h.version == 2) {
    // In this version the upper lists are decoded together with the blob. Version 1 takes neither
    // branch, so it loads as full precision with no norms and no upper lists.
    TARN_ASSIGN_OR_RETURN(ByteBuffer blob, read_blob(file, data_end));
    auto decoded = deserialize_segment_auxiliary(blob, /*version2=*/true);
    if (!decoded.ok()) return storage_error(decoded.status().message());
    aux = std::move(decoded).value();
  }

  // The layout must be exactly the one NodeStorage computes for these dimensions, list
  // capacity and vector encoding: the search reads vectors and lists at those offsets.
  if (h.node_size > 0 && h.neighbors_offset >= h.node_size) {
    return storage_error("Invalid segment: neighbors_offset " + std::to_string(h.neighbors_offset) +
                         " >= node_size " + std::to_string(h.node_size));
  }
  if (h.node_size > 0 && h.vector_offset >= h.node_size) {
    return storage_error("Invalid segment: vector_offset " + std::to_string(h.vector_offset) +
                         " >= node_size " + std::to_string(h.node_size));
  }
  // The factory functions take half the level-0 list size. The comparison below checks the
  // resulting max_neighbors against the header, so a value that does not survive the halving is
  // refused.
  const size_t m = h.max_neighbors / 2;
  NodeStorage storage = aux.sq8 ? NodeStorage::create_sq8(h.dimensions, m, 8)
                                : NodeStorage::create(h.dimensions, m, 8);
  if (storage.node_size() != h.node_size || storage.neighbors_offset() != h.neighbors_offset ||
      storage.vector_offset() != h.vector_offset ||
      storage.metadata_offset() != h.metadata_offset ||
      storage.max_neighbors() != h.max_neighbors) {
    return storage_error("Invalid segment: layout (node_size " + std::to_string(h.node_size) +
                         ", offsets " + std::to_string(h.neighbors_offset) + "/" +
                         std::to_string(h.vector_offset) + "/" +
                         std::to_string(h.metadata_offset) + ") does not match " +
                         std::to_string(h.dimensions) + " dimensions and " +
                         std::to_string(h.max_neighbors) + " level-0 neighbors");
  }
  // A search starts at this node, so it must exist. With len = 0 any entry point is out of range.
  if (h.entry_point && *h.entry_point >= h.len) {
    return storage_error("Invalid segment: entry point " + std::to_string(*h.entry_point) +
                         " out of range (len=" + std::to_string(h.len) + ")");
  }

  // One read-only map of the whole file serves the records and the upper region.
  std::shared_ptr<const MappedRegion> map;
  // When there are neither records nor a region, nothing is mapped; map stays null and the steps
  // that use it are skipped by the same two conditions.
  if (data_size > 0 || region_len > 0) {
    auto mapped = file.map(MapMode::kReadOnly, file_size);
    if (!mapped.ok()) return io_status(mapped.status());
    // Failing advice ends the load with an I/O error, even though the mapping itself succeeded.
    Status advised = (*mapped)->advise(MapAdvice::kRandom);
    if (advised.ok()) advised = (*mapped)->advise(MapAdvice::kWillNeed);
    if (!advised.ok()) return io_status(advised);
    map = std::move(mapped).value();
  }

  if (data_size > 0) {
    const uint8_t* records = map->data() + h.data_offset;
    // The test is on the offset, not the version: 192 is used in place and 150 is copied. A
    // version 1 file whose header happens to end on a multiple of 64 is therefore used in place
    // too.
    if (h.data_offset % 64 == 0) {
      storage.install_mmap_backing({map, records, static_cast<size_t>(data_size)}, h.len);
    } else {
      // Version 1 has no padding: its records are not aligned in the file, so they are copied
      // into an owned block rather than read in place.
      for (size_t i = 0; i < h.len; ++i) {
        const uint32_t id = storage.allocate_node();
        std::memcpy(storage.node_ptr_mut(id), records + i * h.node_size, h.node_size);
        // As in clone_index, copying the bytes is not enough: the id is set again through the
        // storage so that its separate copy of the ids agrees with the record.
        storage.set_stored_id(id, load_u32(records + i * h.node_size + h.metadata_offset));
      }
    }
  }
  // Must come before the index is built, because nothing later in the load looks at the level-0
  // links again.
  TARN_RETURN_IF_ERROR(check_level0(storage));

  std::optional<ScalarParams> params = aux.sq8_params;
  // The blob holds only scale and offset, so the dimension count is supplied from the header.
  if (params) params->dimensions = h.dimensions;
  storage.restore_auxiliary(aux.sq8, aux.sq8_trained, params, std::move(aux.norms),
                            std::move(aux.sq8_sums));

  if (region_len > 0) {
    // The checker receives the node count and list limit of this graph, so a region that belongs
    // to a graph of another size is refused.
    auto region = check_upper_region(map->data() + region_offset, static_cast<size_t>(region_len),
                                     h.len, storage.max_neighbors_upper());
    if (!region.ok()) {
      return storage_error("Failed to mmap upper-neighbor region: " + region.status().message());
    }
    // Shares ownership of the mapping with the upper lists. Without it the pointers in the region
    // could outlast the map once this function returns.
    region->keepalive = map;
    storage.install_mmap_upper(std::move(region).value());
  }
  // Filled only by version 2 blobs, so for other versions the loop does nothing. These lists get
  // the same count and id checks that check_upper_region applies to a mapped region.
  for (auto& [node, lists] : aux.upper) {
    if (node >= h.len) {
      return storage_error("Invalid segment: upper lists for node " + std::to_string(node) +
                           " out of range (len=" + std::to_string(h.len) + ")");
    }
    for (size_t l = 0; l < lists.size(); ++l) {
      if (lists[l].size() > storage.max_neighbors_upper()) {
        return storage_error("Invalid segment: upper list of node " + std::to_string(node) +
                             " holds " + std::to_string(lists[l].size()) + " ids (max " +
                             std::to_string(storage.max_neighbors_upper()) + ")");
      }
      for (uint32_t nb : lists[l]) {
        if (nb >= h.len) {
          return storage_error("Invalid segment: upper neighbor " + std::to_string(nb) +
                               " of node " + std::to_string(node) + " out of range (len=" +
                               std::to_string(h.len) + ")");
        }
      }
      // lists[0] belongs to level 1, since level 0 lies in the record itself.
      storage.set_neighbors_at_level(node, l + 1, lists[l]);
    }
  }

  // The file holds no generator state, so the loaded graph starts again from the seed in its
  // parameters, unlike clone_index, which hands over the current state.
  HNSWIndex index = HNSWIndex::from_parts(std::move(storage), h.entry_point, h.params,
                                          h.distance_fn, h.params.seed);
  return FrozenSegment(std::move(index), h.id);
}

}  // namespace tarndb
