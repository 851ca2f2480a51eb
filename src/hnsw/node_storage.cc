/*
 * Keeps a graph's nodes as equal-sized records in one block, found by multiplying the id by the
 * record size, with norms, code sums and upper lists held beside it under the same ids. A node
 * starts with allocate_node, which may grow and move the block, so pointers and spans into records
 * do not survive it. set_vector then stores floats, or for SQ8 buffers them until
 * train_quantization fixes the parameters and encodes the backlog; until then vectors must arrive
 * in id order. Block and upper lists each have an owned and a mapped form, and record writers pass
 * through node_ptr_mut, which aborts on a mapped block. apply_reorder renumbers everything at
 * once.
 */
#include "hnsw/node_storage.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include <sys/mman.h>

#include "common/check.h"
#include "common/coding.h"

namespace tarndb {

namespace {

constexpr size_t kRecordAlign = 64;
constexpr size_t kFirstCapacity = 64;

// Aborts without unwinding, so code after a failed check does not run and may rely on the checked
// condition.
[[noreturn]] void fatal(const std::string& msg) {
  std::fprintf(stderr, "tarndb: internal invariant violated: %s\n", msg.c_str());
  std::abort();
}

// Rounds up to a multiple of `a`, which must not be zero: round_up(130, 64) is 193 / 64 * 64 =
// 192. The sum can wrap for a huge `v`, so block_bytes bounds its input first.
size_t round_up(size_t v, size_t a) { return (v + a - 1) / a * a; }


constexpr size_t kPageSize = 4096;

// Bytes for `records` records rounded up to whole pages; false on overflow.
bool block_bytes(size_t records, size_t node_size, size_t* bytes) {
  // Taking a page off the limit leaves room for the up to 4095 bytes round_up adds before
  // dividing, so neither the product nor the rounding can wrap. A zero node size skips the check,
  // as it would divide by zero.
  if (node_size != 0 && records > (std::numeric_limits<size_t>::max() - kPageSize) / node_size) {
    return false;
  }
  *bytes = round_up(records * node_size, kPageSize);
  return true;
}

// Searches touch records at random; on large blocks, huge pages save most TLB misses. Only a
// hint: where the system does not offer them nothing changes.
void advise_huge_pages(uint8_t* data, size_t bytes) {
  constexpr size_t kHugePage = size_t{2} << 20;
  // From 4 MiB on, a block holds at least one whole aligned 2 MiB range wherever it starts.
  if (bytes >= 2 * kHugePage) madvise(data, bytes, MADV_HUGEPAGE);
}

}  // namespace

// Frees the block held so far, then takes over the other one and empties the source, so that its
// destructor does not unmap the same pages again. The move constructor comes through here with
// default fields, for which release does nothing. Without the self-check, moving an object onto
// itself would unmap its own block.
NodeStorage::OwnedBacking& NodeStorage::OwnedBacking::operator=(OwnedBacking&& o) noexcept {
  if (this != &o) {
    release();
    data = o.data;
    bytes = o.bytes;
    capacity = o.capacity;
    o.data = nullptr;
    o.bytes = 0;
    o.capacity = 0;
  }
  return *this;
}

// Leaves the empty state behind, so a second call does nothing and a later grow starts with a
// fresh allocation.
void NodeStorage::OwnedBacking::release() {
  if (data != nullptr) munmap(data, bytes);
  data = nullptr;
  bytes = 0;
  capacity = 0;
}

// The old block goes first, so after a failure the object is empty rather than unchanged. Zero
// records succeed without a mapping.
bool NodeStorage::OwnedBacking::allocate(size_t records, size_t node_size) {
  release();
  if (records == 0) return true;
  size_t want = 0;
  if (!block_bytes(records, node_size, &want)) return false;
  // Reached with a node size of zero; mmap refuses a length of zero, so one page is taken.
  if (want == 0) want = kPageSize;
  void* p = mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  data = static_cast<uint8_t*>(p);
  bytes = want;
  capacity = records;
  advise_huge_pages(data, bytes);
  return true;
}

// Unlike allocate, a failure here keeps the old block, its contents and the fields as they were.
// The mapping changes only when more pages are needed: 10 records of 64 bytes already occupy a
// full page, so growing to 64 records (4096 bytes) just raises the capacity.
bool NodeStorage::OwnedBacking::grow(size_t records, size_t node_size) {
  if (data == nullptr) return allocate(records, node_size);
  size_t want = 0;
  if (!block_bytes(records, node_size, &want)) return false;
  if (want > bytes) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not intercept mremap, so the range a move releases would keep the
    // accesses of its last users and report them against whoever maps it next. Under it the
    // block is copied through mmap and munmap, which it does follow.
    void* p = mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    // Copies the old length only; the rest of the new anonymous mapping already reads as zero.
    std::memcpy(p, data, bytes);
    munmap(data, bytes);
#else
    // The kernel moves the pages (or extends in place); nothing is copied and the new pages
    // read as zero.
    void* p = mremap(data, bytes, want, MREMAP_MAYMOVE);
    // After a failed mremap the old mapping is still in place, and no field has been changed yet.
    if (p == MAP_FAILED) return false;
#endif
    data = static_cast<uint8_t*>(p);
    bytes = want;
    advise_huge_pages(data, bytes);
  }
  capacity = records;
  return true;
}

// Fixes the record layout for the life of the storage. With 128 dimensions and m = 16, level 0 has
// 32 id slots, the vector starts at 4 + 128 = 132 and the metadata at 132 + 512 = 644; its 5 bytes
// (id and level) end at 649, rounded up to 704. The SQ8 form has 128 code bytes instead, so
// metadata starts at 260 and the record takes 320 bytes. The vector offset is a multiple of 4,
// which keeps the floats aligned.
NodeStorage::NodeStorage(size_t dimensions, size_t m, size_t max_levels, bool sq8)
    : upper_neighbors_(OwnedUpper{}), backing_(OwnedBacking{}) {
  dimensions_ = dimensions;
  max_neighbors_ = 2 * m;
  max_neighbors_upper_ = m;
  max_level_ = max_levels;
  sq8_ = sq8;
  neighbors_offset_ = 4;
  vector_offset_ = neighbors_offset_ + 4 * max_neighbors_;
  const size_t vector_bytes = sq8 ? dimensions : 4 * dimensions;
  metadata_offset_ = vector_offset_ + vector_bytes;
  node_size_ = round_up(metadata_offset_ + 5, kRecordAlign);
}

NodeStorage NodeStorage::create(size_t dimensions, size_t m, size_t max_levels) {
  return NodeStorage(dimensions, m, max_levels, false);
}

NodeStorage NodeStorage::create_sq8(size_t dimensions, size_t m, size_t max_levels) {
  return NodeStorage(dimensions, m, max_levels, true);
}

size_t NodeStorage::capacity() const {
  if (const auto* owned = std::get_if<OwnedBacking>(&backing_)) return owned->capacity;
  const auto& map = std::get<MmapBacking>(backing_);
  // A partial record at the end of the map is not counted.
  return node_size_ == 0 ? 0 : map.length / node_size_;
}

void NodeStorage::grow_to(size_t capacity) {
  auto& owned = std::get<OwnedBacking>(backing_);
  size_t bytes = 0;
  // The size is worked out here as well as inside grow, so that an overflow is reported apart from
  // refused memory and the second message can name the byte count.
  if (!block_bytes(capacity, node_size_, &bytes)) fatal("Node storage layout overflow");
  if (!owned.grow(capacity, node_size_)) {
    fatal("Node storage allocation failed: " + std::to_string(bytes) + " bytes");
  }
  // Growing may have moved the block; record() works from base_, which would otherwise point into
  // unmapped memory.
  base_ = owned.data;
}

// Hands out ids 0, 1, 2 and so on without writing to the record: the block is zero-filled, so a
// new node already has no neighbours and level 0. Doubling keeps growth rare: 1000 nodes need five
// steps, 64, 128, 256, 512 and 1024.
uint32_t NodeStorage::allocate_node() {
  if (auto* owned = std::get_if<OwnedBacking>(&backing_)) {
    if (len_ >= owned->capacity) {
      grow_to(owned->capacity == 0 ? kFirstCapacity : owned->capacity * 2);
    }
  } else if (len_ >= capacity()) {
    fatal("Cannot grow mmap-backed storage");
  }
  // Stops before the largest 32-bit value is handed out as an id, so the node count also fits in
  // 32 bits.
  TARN_CHECK(len_ < std::numeric_limits<uint32_t>::max(), "node id space exhausted");
  if (!is_mmap_backed()) stored_ids_.push_back(0);  // the fresh record's id field is zero
  return static_cast<uint32_t>(len_++);
}

const uint8_t* NodeStorage::node_ptr(uint32_t id) const {
  // The bound is the number of allocated nodes, not the capacity, so spare records in the block
  // are refused too.
  if (id >= len_) {
    fatal("Node ID " + std::to_string(id) + " out of bounds (len=" + std::to_string(len_) + ")");
  }
  return record(id);
}

uint8_t* NodeStorage::node_ptr_mut(uint32_t id) {
  if (is_mmap_backed()) fatal("Cannot mutate mmap-backed storage");
  // base_ is const because it may point at a read-only map; the cast is reached only after that
  // form has been refused.
  return const_cast<uint8_t*>(node_ptr(id));
}

uint8_t* NodeStorage::mutable_record(uint32_t id) { return node_ptr_mut(id); }

std::span<const uint32_t> NodeStorage::neighbors(uint32_t id) const {
  // Called for its bounds check alone, since neighbors_unchecked has none.
  node_ptr(id);
  return neighbors_unchecked(id);
}

// Returns the count as stored, whereas neighbors() cuts it to the number of id slots.
uint16_t NodeStorage::neighbor_count(uint32_t id) const {
  uint16_t c;
  std::memcpy(&c, node_ptr(id), 2);
  return c;
}

// Replaces the list by overwriting the count and the leading slots. Going from five ids to two
// leaves old ids in the last three slots, so readers must go by the count.
void NodeStorage::set_neighbors(uint32_t id, std::span<const uint32_t> ids) {
  if (ids.size() > max_neighbors_) {
    fatal("Too many neighbors: " + std::to_string(ids.size()) + " > " +
          std::to_string(max_neighbors_));
  }
  uint8_t* r = mutable_record(id);
  uint16_t count = static_cast<uint16_t>(ids.size());
  std::memcpy(r, &count, 2);
  // An empty span may hold a null pointer, which memcpy must not be given.
  if (!ids.empty()) std::memcpy(r + neighbors_offset_, ids.data(), 4 * ids.size());
}

uint8_t NodeStorage::level(uint32_t id) const { return node_ptr(id)[metadata_offset_ + 4]; }

void NodeStorage::set_level(uint32_t id, uint8_t level) {
  mutable_record(id)[metadata_offset_ + 4] = level;
}

uint32_t NodeStorage::stored_id(uint32_t id) const {
  return load_u32(node_ptr(id) + metadata_offset_);
}

void NodeStorage::set_stored_id(uint32_t id, uint32_t value) {
  std::memcpy(mutable_record(id) + metadata_offset_, &value, 4);
  if (id < stored_ids_.size()) stored_ids_[id] = value;
}

// ---- upper levels ----

void NodeStorage::allocate_upper_levels(uint32_t id, size_t level) {
  auto* owned = std::get_if<OwnedUpper>(&upper_neighbors_);
  if (owned == nullptr) fatal("Cannot mutate mmap-backed upper neighbors");
  // operator[] creates the entry if it is absent, so the node counts in nodes_with_upper from here
  // on, even while its lists are empty.
  UpperLevels& levels = (*owned)[id];
  if (levels.size() < level) levels.resize(level);
}

void NodeStorage::set_neighbors_at_level(uint32_t id, size_t level,
                                         std::span<const uint32_t> ids) {
  if (level == 0) {
    set_neighbors(id, ids);
    return;
  }
  allocate_upper_levels(id, level);
  auto& owned = std::get<OwnedUpper>(upper_neighbors_);
  // Level L sits at index L - 1; the call above made sure that index exists.
  owned[id][level - 1].assign(ids.begin(), ids.end());
}

NeighborList NodeStorage::neighbors_at_level_cow(uint32_t id, size_t level) const {
  if (level == 0) return {};
  if (const auto* owned = std::get_if<OwnedUpper>(&upper_neighbors_)) {
    auto it = owned->find(id);
    // A node without an entry and a level above its top both read as an empty list.
    if (it == owned->end() || level - 1 >= it->second.size()) return {};
    const auto& list = it->second[level - 1];
    return NeighborList::borrowed(list.data(), list.size());
  }
  // Mapped region: every offset and count is checked against the region before use; any
  // failed check reads as an empty list.
  const auto& m = std::get<UpperNeighborsMmap>(upper_neighbors_);
  if (id >= m.node_count) return {};
  // Skips the 16-byte header and the entries of lower ids: the entry for id 3 starts at 16 + 48 =
  // 64.
  const size_t entry = 16 + 16 * static_cast<size_t>(id);
  if (entry + 16 > m.length) return {};
  const uint64_t payload = load_u64(m.data + entry);
  const uint32_t level_count = load_u32(m.data + entry + 8);
  if (level - 1 >= level_count) return {};
  // The payload is compared with the length first so that the subtraction cannot wrap; after both
  // tests the sum below lies within the region.
  if (payload > m.length || m.payload_offset > m.length - payload) return {};
  size_t pos = m.payload_offset + payload;
  // Lists vary in length and follow one another, so level L is reached by stepping over the L - 1
  // before it. If level 1 holds 3 ids, level 2 starts 4 + 12 = 16 bytes further on.
  for (size_t l = 1;; ++l) {
    if (pos + 4 > m.length) return {};
    const uint32_t c = load_u32(m.data + pos);
    if (c > m.max_neighbors_upper) return {};
    // The count was just read from inside the region, so the subtraction cannot go below zero.
    // Comparing with the bytes left avoids forming an end position that might overflow.
    if (4 * static_cast<size_t>(c) > m.length - pos - 4) return {};
    if (l == level) {
      const uint8_t* ids = m.data + pos + 4;
      // A pointer to uint32_t must be aligned to be read through, so an unaligned list is loaded
      // id by id into a copy.
      if (reinterpret_cast<uintptr_t>(ids) % 4 == 0) {
        return NeighborList::borrowed(reinterpret_cast<const uint32_t*>(ids), c);
      }
      std::vector<uint32_t> copy(c);
      for (uint32_t i = 0; i < c; ++i) copy[i] = load_u32(ids + 4 * i);
      return NeighborList::copied(std::move(copy));
    }
    pos += 4 + 4 * static_cast<size_t>(c);
  }
}

size_t NodeStorage::upper_level_count(uint32_t id) const {
  if (const auto* owned = std::get_if<OwnedUpper>(&upper_neighbors_)) {
    auto it = owned->find(id);
    return it == owned->end() ? 0 : it->second.size();
  }
  const auto& m = std::get<UpperNeighborsMmap>(upper_neighbors_);
  if (id >= m.node_count) return 0;
  const size_t entry = 16 + 16 * static_cast<size_t>(id);
  if (entry + 16 > m.length) return 0;
  // Taken from the directory entry alone; the payload is not looked at.
  return load_u32(m.data + entry + 8);
}

size_t NodeStorage::nodes_with_upper() const {
  if (const auto* owned = std::get_if<OwnedUpper>(&upper_neighbors_)) return owned->size();
  return std::get<UpperNeighborsMmap>(upper_neighbors_).nodes_with_upper;
}

// ---- vectors ----

void NodeStorage::encode_node(uint32_t id, const float* values) {
  // Needs sq8_params_ to be set, which both callers make sure of; the optional is not tested here.
  const ScalarParams& p = *sq8_params_;
  uint8_t* codes_out = mutable_record(id) + vector_offset_;
  const int32_t sum = p.encode_into(values, codes_out);
  // The norm is computed from the codes just written, not from the input values, so it belongs to
  // what the record now holds.
  const float norm = p.decoded_norm_sq(codes_out);
  // Ids skipped so far get zero: writing id 5 into an empty vector makes six entries, five of them
  // 0.
  if (norms_.size() <= id) norms_.resize(static_cast<size_t>(id) + 1, 0.0f);
  if (sq8_sums_.size() <= id) sq8_sums_.resize(static_cast<size_t>(id) + 1, 0);
  norms_[id] = norm;
  sq8_sums_[id] = sum;
}

Status NodeStorage::set_vector(uint32_t id, std::span<const float> vector) {
  if (vector.size() != dimensions_) return Status::Error("Vector dimension mismatch");
  uint8_t* r = mutable_record(id);
  if (!sq8_) {
    std::memcpy(r + vector_offset_, vector.data(), 4 * dimensions_);
    float norm = 0.0f;
    for (float x : vector) norm += x * x;
    if (norms_.size() <= id) norms_.resize(static_cast<size_t>(id) + 1, 0.0f);
    norms_[id] = norm;
    return Status::OK();
  }
  if (sq8_trained_) {
    if (!sq8_params_) return Status::Error("SQ8 params missing despite trained flag");
    encode_node(id, vector.data());
    return Status::OK();
  }
  // Untrained: keep the exact vector (at position id·D, ids being assigned in insertion order)
  // and leave zero codes until training rewrites them.
  training_buffer_.insert(training_buffer_.end(), vector.begin(), vector.end());
  std::memset(r + vector_offset_, 0, dimensions_);
  // With the threshold at 256, the call that buffers the 256th vector also trains, and returns the
  // training's status. Until then no norm or sum is recorded, so get_norm and distance_sq8 have
  // nothing to give for these nodes. Testing the dimension first avoids a division by zero.
  if (dimensions_ > 0 && training_buffer_.size() / dimensions_ >= kSq8TrainingThreshold) {
    return train_quantization();
  }
  return Status::OK();
}

std::span<const float> NodeStorage::get_vector_ref(uint32_t id) const {
  if (sq8_) fatal("get_vector_ref not supported for SQ8, use get_dequantized()");
  return {reinterpret_cast<const float*>(node_ptr(id) + vector_offset_), dimensions_};
}

// Where the result points depends on the state: into the record for floats, into the training
// buffer before SQ8 training, or at `scratch` after it. The first two end with the next change
// that moves or empties that memory.
const float* NodeStorage::dequantized_view(uint32_t id, float* scratch) const {
  if (id >= len_) return nullptr;
  if (!sq8_) return vector_f32(id);
  if (!sq8_trained_) {
    const size_t start = static_cast<size_t>(id) * dimensions_;
    // A node allocated without a vector has no full slice in the buffer yet.
    if (training_buffer_.size() < start + dimensions_) return nullptr;
    return training_buffer_.data() + start;
  }
  if (!sq8_params_) return nullptr;
  sq8_params_->dequantize_into(codes(id), scratch);
  return scratch;
}

std::optional<std::vector<float>> NodeStorage::get_dequantized(uint32_t id) const {
  // Makes an id out of range fatal here, where dequantized_view alone would return null.
  node_ptr(id);
  std::vector<float> out(dimensions_);
  const float* v = dequantized_view(id, out.data());
  if (v == nullptr) return std::nullopt;
  // Decoded values were written straight into `out`; those found in place still have to be copied.
  if (v != out.data()) std::memcpy(out.data(), v, 4 * dimensions_);
  return out;
}

std::optional<float> NodeStorage::get_norm(uint32_t id) const {
  if (id < norms_.size()) return norms_[id];
  return std::nullopt;
}

// ---- SQ8 ----

Status NodeStorage::train_quantization() {
  const size_t n = dimensions_ == 0 ? 0 : training_buffer_.size() / dimensions_;
  if (n == 0) return Status::Error("Need at least one vector to train");
  std::vector<std::span<const float>> views;
  views.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    views.emplace_back(training_buffer_.data() + i * dimensions_, dimensions_);
  }
  // A failure returns here with the buffer and the untrained state intact, so training can be
  // tried again.
  TARN_ASSIGN_OR_RETURN(ScalarParams params,
                        ScalarParams::train_with_percentiles(views, 0.01f, 0.99f));
  // Has to come before the loop, because encode_node reads the parameters from the member.
  sq8_params_ = params;
  for (size_t i = 0; i < n && i < len_; ++i) {
    encode_node(static_cast<uint32_t>(i), training_buffer_.data() + i * dimensions_);
  }
  sq8_trained_ = true;
  // The loop above encodes from this buffer, so it is emptied last.
  training_buffer_.clear();
  training_buffer_.shrink_to_fit();
  return Status::OK();
}

Status NodeStorage::flush_sq8_training() {
  if (!sq8_ || sq8_trained_ || training_buffer_.empty()) return Status::OK();
  return train_quantization();
}

std::optional<QueryPrep> NodeStorage::prepare_query(std::span<const float> query) const {
  if (!sq8_params_) return std::nullopt;
  return sq8_params_->prepare_query(query);
}

std::optional<float> NodeStorage::distance_sq8(const QueryPrep& prep, uint32_t id) const {
  if (!sq8_params_ || !sq8_trained_ || id >= len_) return std::nullopt;
  // Both side values must exist for the id, since the distance is computed from them together with
  // the codes.
  if (id >= norms_.size() || id >= sq8_sums_.size()) return std::nullopt;
  return sq8_params_->distance(prep, codes(id), sq8_sums_[id], norms_[id]);
}

void NodeStorage::distance_sq8_batch(const QueryPrep& prep, std::span<const uint32_t> ids,
                                     std::span<float> distances) const {
  // The shorter span decides: with three ids and two slots, the third id is skipped.
  const size_t n = std::min(ids.size(), distances.size());
  for (size_t i = 0; i < n; ++i) {
    if (auto d = distance_sq8(prep, ids[i])) distances[i] = *d;
  }
}

std::span<const uint8_t> NodeStorage::quantized_vector(uint32_t id) const {
  if (!sq8_) fatal("quantized_vector() only available in SQ8 mode");
  return {node_ptr(id) + vector_offset_, dimensions_};
}

// ---- reordering ----

std::vector<uint32_t> NodeStorage::reorder_bfs(uint32_t entry) const {
  std::vector<uint32_t> order;
  order.reserve(len_);
  std::vector<bool> seen(len_, false);
  if (entry < len_) {
    // The order list doubles as the FIFO queue: ids are appended when first seen and taken
    // from `head` onwards.
    order.push_back(entry);
    // Marked when queued, not when taken out, so an id that several nodes list is queued once.
    seen[entry] = true;
    // The size is read again on each pass because the body appends. With five nodes, entry 2,
    // lists 2 → {0, 3} and 0 → {1}, and the others empty, the walk gives 2, 0, 3, 1, and the loop
    // below adds 4.
    for (size_t head = 0; head < order.size(); ++head) {
      for (uint32_t nb : neighbors_unchecked(order[head])) {
        if (nb < len_ && !seen[nb]) {
          seen[nb] = true;
          order.push_back(nb);
        }
      }
    }
  }
  for (uint32_t id = 0; id < len_; ++id) {
    if (!seen[id]) order.push_back(id);
  }
  // Position is the new id and value the old one, which is the form apply_reorder takes as
  // `order`.
  return order;
}

Status NodeStorage::apply_reorder(std::span<const uint32_t> order,
                                  std::span<const uint32_t> old_to_new) {
  const size_t n = len_;
  // The two spans must be inverse permutations: order {2, 0, 1} goes with old_to_new {1, 2, 0}, so
  // old node 2 becomes node 0. Only their sizes are tested here.
  TARN_CHECK(order.size() == n && old_to_new.size() == n, "reorder permutation size mismatch");
  if (n == 0) return Status::OK();
  bool has_upper = nodes_with_upper() > 0;
  // Mapped upper lists are refused only if some node has any. A mapped record area is accepted,
  // because its records are copied and the storage owns its block afterwards.
  if (has_upper && !std::holds_alternative<OwnedUpper>(upper_neighbors_)) {
    fatal("Cannot take ownership of mmap-backed upper neighbors");
  }

  // Everything new is built before anything is replaced, so a failure changes nothing.
  size_t bytes = 0;
  if (!block_bytes(n, node_size_, &bytes)) {
    return Status::Error("Invalid layout for reorder: " + std::to_string(n) + " records of " +
                         std::to_string(node_size_) + " bytes");
  }
  OwnedBacking fresh;
  if (!fresh.allocate(n, node_size_)) {
    return Status::Error("Allocation failed for reorder: " + std::to_string(n * node_size_) +
                         " bytes");
  }
  for (size_t i = 0; i < n; ++i) {
    uint8_t* dst = fresh.data + i * node_size_;
    std::memcpy(dst, record(order[i]), node_size_);
    uint16_t count;
    std::memcpy(&count, dst, 2);
    // Keeps the rewrite inside the id slots; a larger stored count would otherwise run on into the
    // vector bytes.
    const size_t c = std::min<size_t>(count, max_neighbors_);
    uint8_t* ids = dst + neighbors_offset_;
    for (size_t j = 0; j < c; ++j) {
      uint32_t id = load_u32(ids + 4 * j);
      // An id outside the graph has no entry in old_to_new and stays as it is, whereas the upper
      // lists below drop such ids.
      if (id < n) std::memcpy(ids + 4 * j, &old_to_new[id], 4);
    }
  }
  auto permute = [&](const auto& old) {
    using T = typename std::decay_t<decltype(old)>::value_type;
    std::decay_t<decltype(old)> out(n, T{});
    for (size_t i = 0; i < n; ++i) {
      // A side vector may be shorter than the node count; nodes without a value get zero.
      if (order[i] < old.size()) out[i] = old[order[i]];
    }
    return out;
  };
  std::vector<float> new_norms = norms_.empty() ? std::vector<float>{} : permute(norms_);
  std::vector<int32_t> new_sums = sq8_sums_.empty() ? std::vector<int32_t>{} : permute(sq8_sums_);
  OwnedUpper new_upper;
  if (has_upper) {
    auto& old_upper = std::get<OwnedUpper>(upper_neighbors_);
    new_upper.reserve(old_upper.size());
    for (auto& [old_id, levels] : old_upper) {
      if (old_id >= n) continue;
      UpperLevels moved;
      moved.reserve(levels.size());
      for (const auto& list : levels) {
        std::vector<uint32_t> rewritten;
        rewritten.reserve(list.size());
        for (uint32_t id : list) {
          if (id < n) rewritten.push_back(old_to_new[id]);
        }
        moved.push_back(std::move(rewritten));
      }
      new_upper.emplace(old_to_new[old_id], std::move(moved));
    }
  }

  if (!norms_.empty()) norms_ = std::move(new_norms);
  if (!sq8_sums_.empty()) sq8_sums_ = std::move(new_sums);
  if (has_upper) upper_neighbors_ = std::move(new_upper);
  // The training buffer is indexed by node id too; it is empty once trained, which every
  // graph that gets reordered is (freezing trains first), but keep it consistent regardless.
  if (!training_buffer_.empty() && dimensions_ > 0) {
    std::vector<float> buf(training_buffer_.size());
    const size_t buffered = training_buffer_.size() / dimensions_;
    for (size_t i = 0; i < n && i < buffered; ++i) {
      // A node whose vector is not buffered leaves zeros at its new position.
      if (order[i] < buffered) {
        std::memcpy(&buf[i * dimensions_], &training_buffer_[order[i] * dimensions_],
                    4 * dimensions_);
      }
    }
    training_buffer_ = std::move(buf);
  }
  // Drops the old record area, which the copying above still read from, so base_ has to follow at
  // once. The new block holds exactly n records, so the next allocate_node grows it.
  backing_ = std::move(fresh);
  base_ = std::get<OwnedBacking>(backing_).data;
  // The id field moved along with its record unchanged, so the copy is rebuilt from the new block.
  // This also fills it when the former block was mapped and had no copy.
  stored_ids_.resize(n);
  for (size_t i = 0; i < n; ++i) stored_ids_[i] = load_u32(base_ + i * node_size_ + metadata_offset_);
  return Status::OK();
}

size_t NodeStorage::memory_usage() const {
  size_t bytes = 0;
  if (const auto* owned = std::get_if<OwnedBacking>(&backing_)) {
    // Counts the whole capacity, including records not yet handed out.
    bytes += owned->capacity * node_size_;
  } else {
    bytes += std::get<MmapBacking>(backing_).length;
  }
  if (const auto* owned = std::get_if<OwnedUpper>(&upper_neighbors_)) {
    for (const auto& [id, levels] : *owned) {
      // Adds a flat 24 bytes per list and 4 per id: a node with upper lists of 3 and 1 ids adds 48
      // + 16 = 64.
      bytes += 24 * levels.size();
      for (const auto& l : levels) bytes += 4 * l.size();
    }
  } else {
    bytes += std::get<UpperNeighborsMmap>(upper_neighbors_).length;
  }
  bytes += 4 * (norms_.size() + sq8_sums_.size() + training_buffer_.size());
  return bytes;
}

// Takes the values as given, without checking them against each other or the node count, and
// leaves the training buffer alone.
void NodeStorage::restore_auxiliary(bool sq8, bool sq8_trained, std::optional<ScalarParams> params,
                                    std::vector<float> norms, std::vector<int32_t> sums) {
  sq8_ = sq8;
  sq8_trained_ = sq8_trained;
  sq8_params_ = std::move(params);
  norms_ = std::move(norms);
  sq8_sums_ = std::move(sums);
}

void NodeStorage::install_mmap_backing(MmapBacking backing, size_t len) {
  base_ = backing.data;
  backing_ = std::move(backing);
  len_ = len;
  // stored_id_fast prefers this copy wherever it has an entry, so leftovers would hide the ids in
  // the mapped records.
  stored_ids_.clear();  // read from the mapped records; nothing is copied at load
}

void NodeStorage::install_mmap_upper(UpperNeighborsMmap upper) {
  upper_neighbors_ = std::move(upper);
}

}  // namespace tarndb
