/*
 * Turns a TarnManifest into bytes and back. The wire carries no field names or tags to
 * resynchronize on, so the encoder's writes and the decoder's reads must keep the same order and
 * types. A change to one side needs the same change in the other, and containers already written
 * follow the present order.
 */
#include "storage/manifest.h"

#include <algorithm>
#include <utility>

#include "common/encoding.h"

namespace tarndb {

namespace {

Result<NodeLocation> read_node(BinaryReader& r) {
  NodeLocation n;
  TARN_ASSIGN_OR_RETURN(n.offset, r.u64());
  TARN_ASSIGN_OR_RETURN(n.length, r.u32());
  // The reader is given the number of kinds as its bound, and adding 1 turns the position back
  // into the enum value: MultiVectors is 7 in memory and 6 on the wire.
  TARN_ASSIGN_OR_RETURN(uint32_t position, r.variant(kSegmentTypeCount));
  n.segment_type = static_cast<SegmentType>(position + 1);
  return n;
}

// Field readers for the generic map decoder.
Result<std::string> read_string(BinaryReader& r) { return r.string(); }
Result<uint32_t> read_u32(BinaryReader& r) { return r.u32(); }
Result<uint64_t> read_u64(BinaryReader& r) { return r.u64(); }
Result<std::string> read_byte_text(BinaryReader& r) {
  TARN_ASSIGN_OR_RETURN(ByteSpan b, r.bytes_view());
  // Copies the bytes, since the view points into the input and the manifest must outlive it.
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

ByteBuffer encode_manifest(const TarnManifest& m) {
  ByteBuffer out;
  BinaryWriter w(out);

  w.count(m.nodes.size());
  for (const NodeLocation& n : m.nodes) {
    w.u64(n.offset);
    w.u32(n.length);
    w.variant(static_cast<uint32_t>(n.segment_type) - 1);
  }

  w.option_tag(m.prev_manifest.has_value());
  if (m.prev_manifest) w.u64(*m.prev_manifest);

  w.u32(m.max_node_id);
  w.bitmap(m.deleted);

  // Hash map order is unspecified, so pointers to the entries are sorted instead, which avoids
  // copying the strings.
  std::vector<const std::pair<const std::string, uint32_t>*> ids;
  ids.reserve(m.id_to_index.size());
  for (const auto& e : m.id_to_index) ids.push_back(&e);
  std::sort(ids.begin(), ids.end(), [](const auto* a, const auto* b) {
    // Entries c:5, b:2, a:0 come out as a, b, c; the id decides only when two share a slot.
    return a->second != b->second ? a->second < b->second : a->first < b->first;
  });
  w.count(ids.size());
  for (const auto* e : ids) {
    w.string(e->first);
    w.u32(e->second);
  }

  w.count(m.index_to_id.size());
  for (const auto& [slot, id] : m.index_to_id) {
    w.u32(slot);
    w.string(id);
  }

  w.count(m.metadata.size());
  for (const auto& [slot, text] : m.metadata) {
    w.u32(slot);
    // Read back through bytes_view, so strings and byte vectors must share one wire form.
    w.string(text);
  }

  w.optional_bytes(m.metadata_index);

  w.count(m.config.size());
  for (const auto& [key, value] : m.config) {
    w.string(key);
    w.u64(value);
  }

  w.optional_bytes(m.multivec_offsets);
  w.optional_bytes(m.sparse_index_bytes);
  w.optional_bytes(m.edge_store_bytes);
  return out;
}

Result<TarnManifest> decode_manifest(ByteSpan bytes) {
  BinaryReader r(bytes);
  TarnManifest m;
  TARN_ASSIGN_OR_RETURN(m.nodes, r.sequence<NodeLocation>(read_node));

  TARN_ASSIGN_OR_RETURN(bool has_prev, r.option_tag());
  // The value has to be consumed even though nothing uses it, or the fields after it would be read
  // from the wrong place.
  if (has_prev) {
    TARN_ASSIGN_OR_RETURN(uint64_t prev, r.u64());
    m.prev_manifest = prev;
  }

  TARN_ASSIGN_OR_RETURN(m.max_node_id, r.u32());
  TARN_ASSIGN_OR_RETURN(m.deleted, r.bitmap());
  // The extra parentheses keep the commas in the template arguments from splitting the macro's
  // arguments.
  TARN_ASSIGN_OR_RETURN(m.id_to_index,
                        (r.map<std::unordered_map<std::string, uint32_t>>(read_string, read_u32)));
  TARN_ASSIGN_OR_RETURN(m.index_to_id,
                        (r.map<std::map<uint32_t, std::string>>(read_u32, read_string)));
  TARN_ASSIGN_OR_RETURN(m.metadata,
                        (r.map<std::map<uint32_t, std::string>>(read_u32, read_byte_text)));
  TARN_ASSIGN_OR_RETURN(m.metadata_index, r.optional_bytes());
  TARN_ASSIGN_OR_RETURN(m.config,
                        (r.map<std::map<std::string, uint64_t>>(read_string, read_u64)));
  TARN_ASSIGN_OR_RETURN(m.multivec_offsets, r.optional_bytes());
  TARN_ASSIGN_OR_RETURN(m.sparse_index_bytes, r.optional_bytes());
  TARN_ASSIGN_OR_RETURN(m.edge_store_bytes, r.optional_bytes());
  return m;
}

}  // namespace tarndb
