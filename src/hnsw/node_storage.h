// NodeStorage: the nodes of one HNSW graph.
//
// Every node has a fixed-size record of `node_size` bytes (a multiple of 64) starting on a
// 64-byte boundary:
//
//   offset 0                    u16 level-0 neighbour count, u16 reserved (zero)
//   offset 4 (neighbors_offset) 2·M u32 level-0 neighbour ids (only `count` are meaningful)
//   vector_offset = 4 + 8·M     D f32 values, or D SQ8 code bytes
//   metadata_offset             u32 stored id (the node's own id, or a record slot after a
//                               remap), u8 level, then zero padding up to node_size
//
// All integers are little-endian. Beside the records live the upper-level lists (levels ≥ 1),
// the per-node squared norms, the per-node SQ8 code sums and, for an untrained SQ8 graph, the
// buffered full-precision vectors.
//
// The record area is either an owned, growable, zero-filled block or a read-only map of a
// segment file; the upper lists are either an owned map or a read-only view into such a file.
// Every mutating operation refuses the mapped forms (a programming error, fatal).
//
// Thread safety: no internal locking. Any number of threads may call the const methods at once
// while no thread mutates; mutation needs exclusive access (the owning segment's lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/status.h"
#include "hnsw/sq8.h"

namespace tarndb {

//! Number of buffered vectors at which an SQ8 graph trains its parameters.
inline constexpr size_t kSq8TrainingThreshold = 256;

//! A neighbour list that is either borrowed from the storage or copied (mapped regions that
//! are not 4-byte aligned, which is where segment files put their upper lists). Borrowed lists
//! stay valid until the storage is next mutated; copied ones as long as the list object.
class NeighborList {
 public:
  NeighborList() = default;
  static NeighborList borrowed(const uint32_t* ids, size_t n) {
    NeighborList l;
    l.ptr_ = ids;
    l.n_ = n;
    return l;
  }
  static NeighborList copied(std::vector<uint32_t> ids) {
    NeighborList l;
    l.owned_ = std::move(ids);
    l.is_owned_ = true;
    return l;
  }
  //! The ids; the span may point into this object, so it must not outlive it. Reading the ids
  //! of a temporary list does not compile: name the list first.
  std::span<const uint32_t> ids() const& {
    return is_owned_ ? std::span<const uint32_t>(owned_) : std::span<const uint32_t>(ptr_, n_);
  }
  std::span<const uint32_t> ids() const&& = delete;
  bool is_borrowed() const { return !is_owned_; }
  size_t size() const { return ids().size(); }
  bool empty() const { return size() == 0; }

 private:
  const uint32_t* ptr_ = nullptr;
  size_t n_ = 0;
  std::vector<uint32_t> owned_;
  bool is_owned_ = false;
};

class NodeStorage {
 public:
  //! An owned, zero-filled block of `capacity` records. It is made of whole anonymous pages
  //! (so it starts on a 64-byte boundary), which keeps capacity that was never written out of
  //! resident memory, returns freed blocks to the system at once, and lets growth remap pages
  //! instead of copying them.
  class OwnedBacking {
   public:
    OwnedBacking() = default;
    OwnedBacking(OwnedBacking&& o) noexcept { *this = std::move(o); }
    OwnedBacking& operator=(OwnedBacking&& o) noexcept;
    OwnedBacking(const OwnedBacking&) = delete;
    OwnedBacking& operator=(const OwnedBacking&) = delete;
    ~OwnedBacking() { release(); }

    //! A zero-filled block for `records` records; false when the size overflows or the system
    //! refuses the memory.
    bool allocate(size_t records, size_t node_size);
    //! Grows to `records` records keeping the contents; new bytes are zero.
    bool grow(size_t records, size_t node_size);
    void release();

    uint8_t* data = nullptr;  //!< start of record 0 (page-aligned)
    size_t bytes = 0;         //!< mapped length (capacity·node_size rounded up to pages)
    size_t capacity = 0;      //!< records the block holds
  };
  //! A read-only map whose first byte is record 0. `keepalive` owns the mapping.
  struct MmapBacking {
    std::shared_ptr<const void> keepalive;
    const uint8_t* data = nullptr;
    size_t length = 0;
  };
  using StorageBacking = std::variant<OwnedBacking, MmapBacking>;

  //! Element i is the list of level i + 1.
  using UpperLevels = std::vector<std::vector<uint32_t>>;
  using OwnedUpper = std::unordered_map<uint32_t, UpperLevels>;
  //! A read-only view of a segment file's upper-neighbour region: a 16-byte header, one 16-byte
  //! directory entry per node (u64 payload offset, u32 level count, u32 reserved), then the
  //! payload (per level: u32 count, count u32 ids).
  struct UpperNeighborsMmap {
    std::shared_ptr<const void> keepalive;
    const uint8_t* data = nullptr;
    size_t length = 0;
    size_t node_count = 0;
    size_t payload_offset = 0;
    size_t nodes_with_upper = 0;
    size_t max_neighbors_upper = 0;
  };
  using UpperNeighborsStorage = std::variant<OwnedUpper, UpperNeighborsMmap>;

  //! Empty full-precision storage (`NodeStorage::new`).
  static NodeStorage create(size_t dimensions, size_t m, size_t max_levels);
  //! Empty SQ8 storage, untrained (`NodeStorage::new_sq8`).
  static NodeStorage create_sq8(size_t dimensions, size_t m, size_t max_levels);

  NodeStorage(NodeStorage&&) noexcept = default;
  NodeStorage& operator=(NodeStorage&&) noexcept = default;
  NodeStorage(const NodeStorage&) = delete;
  NodeStorage& operator=(const NodeStorage&) = delete;

  // ---- records ----

  //! The next id; grows an owned block by doubling (64 records first).
  uint32_t allocate_node();
  //! Record address; fatal for an id ≥ len.
  const uint8_t* node_ptr(uint32_t id) const;
  //! Fatal for a mapped backing.
  uint8_t* node_ptr_mut(uint32_t id);
  //! The level-0 list: first min(count, max_neighbors) ids.
  std::span<const uint32_t> neighbors(uint32_t id) const;
  uint16_t neighbor_count(uint32_t id) const;
  //! Level 0 only; more than max_neighbors ids is fatal.
  void set_neighbors(uint32_t id, std::span<const uint32_t> ids);
  uint8_t level(uint32_t id) const;
  void set_level(uint32_t id, uint8_t level);
  //! The id field of the record: the node id, or the record slot after a remap.
  uint32_t stored_id(uint32_t id) const;
  //! Writes the id field. Always write it through here (never through node_ptr_mut), so the
  //! in-memory copy that filtered search reads stays in step.
  void set_stored_id(uint32_t id, uint32_t value);
  //! stored_id for an id < len, read from the compact copy when there is one (owned backing)
  //! rather than from the record's trailer, which is a cache miss of its own.
  uint32_t stored_id_fast(uint32_t id) const {
    if (id < stored_ids_.size()) return stored_ids_[id];
    return *reinterpret_cast<const uint32_t*>(record(id) + metadata_offset_);
  }

  // ---- upper levels ----

  //! Level 0 → set_neighbors; level ≥ 1 → allocate_upper_levels then replace that list.
  void set_neighbors_at_level(uint32_t id, size_t level, std::span<const uint32_t> ids);
  //! Level ≥ 1 lists; empty for level 0, a node without upper lists, or a level beyond them.
  NeighborList neighbors_at_level_cow(uint32_t id, size_t level) const;
  //! Number of upper levels stored for the node.
  size_t upper_level_count(uint32_t id) const;
  //! Ensures the node's entry holds at least `level` lists; never shrinks. Owned map only.
  void allocate_upper_levels(uint32_t id, size_t level);
  size_t nodes_with_upper() const;

  // ---- vectors ----

  //! "Vector dimension mismatch" for a wrong length (nothing changed). Full precision: copies
  //! the values and records the squared norm. SQ8: encodes, or buffers until trained.
  Status set_vector(uint32_t id, std::span<const float> vector);
  //! The stored f32 values; fatal under SQ8.
  std::span<const float> get_vector_ref(uint32_t id) const;
  //! A full-precision copy: the stored values, the buffered vector before SQ8 training, or the
  //! decoded codes after it. Absent when none can be produced.
  std::optional<std::vector<float>> get_dequantized(uint32_t id) const;
  //! Allocation-free form of get_dequantized: a pointer to the node's D full-precision values,
  //! either in place or decoded into `scratch` (which must hold D floats); null when absent.
  const float* dequantized_view(uint32_t id, float* scratch) const;
  std::optional<float> get_norm(uint32_t id) const;

  // ---- SQ8 ----

  //! Trains from the buffered vectors, encodes them into their records and empties the buffer.
  Status train_quantization();
  //! Trains now when untrained and at least one vector is buffered.
  Status flush_sq8_training();
  //! The encoded query; absent without SQ8 parameters.
  std::optional<QueryPrep> prepare_query(std::span<const float> query) const;
  //! Squared L2 distance to a trained node; absent when untrained, out of range or incomplete.
  std::optional<float> distance_sq8(const QueryPrep& prep, uint32_t id) const;
  //! Writes distance_sq8 for each id into the matching slot; other slots keep their content.
  void distance_sq8_batch(const QueryPrep& prep, std::span<const uint32_t> ids,
                          std::span<float> distances) const;
  //! The D code bytes of a node; fatal unless SQ8.
  std::span<const uint8_t> quantized_vector(uint32_t id) const;

  // ---- reordering ----

  //! Breadth-first order over level-0 lists from `entry`, then every unreached id ascending.
  std::vector<uint32_t> reorder_bfs(uint32_t entry) const;
  //! Moves records, norms, sums and upper lists to their new ids and rewrites neighbour ids.
  Status apply_reorder(std::span<const uint32_t> order, std::span<const uint32_t> old_to_new);

  // ---- accounting and layout ----

  size_t memory_usage() const;
  size_t len() const { return len_; }
  bool empty() const { return len_ == 0; }
  size_t node_size() const { return node_size_; }
  size_t neighbors_offset() const { return neighbors_offset_; }
  size_t vector_offset() const { return vector_offset_; }
  size_t metadata_offset() const { return metadata_offset_; }
  size_t dimensions() const { return dimensions_; }
  size_t max_neighbors() const { return max_neighbors_; }
  size_t max_neighbors_upper() const { return max_neighbors_upper_; }
  size_t max_level() const { return max_level_; }
  bool is_sq8() const { return sq8_; }
  bool sq8_trained() const { return sq8_trained_; }
  const std::optional<ScalarParams>& sq8_params() const { return sq8_params_; }
  const std::vector<float>& norms() const { return norms_; }
  const std::vector<int32_t>& sq8_sums() const { return sq8_sums_; }
  const std::vector<float>& training_buffer() const { return training_buffer_; }
  const StorageBacking& backing() const { return backing_; }
  const UpperNeighborsStorage& upper_neighbors() const { return upper_neighbors_; }
  bool is_mmap_backed() const { return std::holds_alternative<MmapBacking>(backing_); }
  //! Records the block can hold before growing (owned), or that fit the map (mapped).
  size_t capacity() const;

  // ---- restoring persisted state (segment files) ----

  //! Replaces the SQ8 state and the side vectors wholesale.
  void restore_auxiliary(bool sq8, bool sq8_trained, std::optional<ScalarParams> params,
                         std::vector<float> norms, std::vector<int32_t> sums);
  //! Installs a mapped record area holding `len` records (the caller checked the bounds).
  void install_mmap_backing(MmapBacking backing, size_t len);
  //! Installs a mapped upper-neighbour region (the caller checked its header and directory).
  void install_mmap_upper(UpperNeighborsMmap upper);

  // ---- hot-path helpers for graph code (ids already known to be < len) ----

  const uint8_t* record(uint32_t id) const { return base_ + static_cast<size_t>(id) * node_size_; }
  const float* vector_f32(uint32_t id) const {
    return reinterpret_cast<const float*>(record(id) + vector_offset_);
  }
  const uint8_t* codes(uint32_t id) const { return record(id) + vector_offset_; }
  std::span<const uint32_t> neighbors_unchecked(uint32_t id) const {
    const uint8_t* r = record(id);
    size_t count = *reinterpret_cast<const uint16_t*>(r);
    if (count > max_neighbors_) count = max_neighbors_;
    return {reinterpret_cast<const uint32_t*>(r + neighbors_offset_), count};
  }
  //! Neighbour list of any level (0 from the record, above from the side storage).
  NeighborList neighbors_at(uint32_t id, size_t level) const {
    if (level == 0) {
      auto s = neighbors_unchecked(id);
      return NeighborList::borrowed(s.data(), s.size());
    }
    return neighbors_at_level_cow(id, level);
  }

 private:
  NodeStorage(size_t dimensions, size_t m, size_t max_levels, bool sq8);
  uint8_t* mutable_record(uint32_t id);
  void grow_to(size_t capacity);
  //! Writes the codes, norm and sum of node `id` from full-precision values.
  void encode_node(uint32_t id, const float* values);

  UpperNeighborsStorage upper_neighbors_;
  std::optional<ScalarParams> sq8_params_;
  std::vector<float> norms_;
  std::vector<int32_t> sq8_sums_;
  std::vector<float> training_buffer_;
  // Copy of every record's id field (owned backing only; empty for a mapped backing). Filtered
  // search tests the filter on many nodes it never scores, and this keeps those tests off the
  // records. Not part of memory_usage (4 bytes per node).
  std::vector<uint32_t> stored_ids_;
  StorageBacking backing_;
  const uint8_t* base_ = nullptr;  // record 0 of whichever backing is active
  size_t len_ = 0;
  size_t node_size_ = 0;
  size_t neighbors_offset_ = 4;
  size_t vector_offset_ = 0;
  size_t metadata_offset_ = 0;
  size_t dimensions_ = 0;
  size_t max_neighbors_ = 0;
  size_t max_neighbors_upper_ = 0;
  size_t max_level_ = 0;
  bool sq8_ = false;
  bool sq8_trained_ = false;
};

}  // namespace tarndb
