/*
 * Keeps a store's token runs in memory and carries them to and from a token file that is extended
 * or replaced by generation. An open sets the token source, and `load` then fills the storage from
 * the named token file or from the blob. Writes only move slot entries here, while compaction
 * swaps in a repacked storage and marks the file for rewriting. `sync_files` brings the file up to
 * the storage, and has to succeed before `encode` and `config_entries` supply a container, because
 * the offsets and generation they return must describe the same file.
 */
#include "index/muvera/multi_vec_side_index.h"

#include <algorithm>
#include <cstring>

#include "common/check.h"
#include "storage/paths.h"

namespace tarndb {
namespace {

struct PreparedTokens final : SideIndex::Prepared {
  std::optional<MultiVecStorage> storage;
};

// Token data is read and written in pieces of this many bytes.
constexpr size_t kIoChunk = size_t{8} << 20;

}  // namespace

std::string token_file_path(std::string_view base_path, uint64_t generation) {
  return std::string(base_path) + ".tokens." + std::to_string(generation);
}

void MultiVecSideIndex::enable(size_t dim) {
  // An existing storage is kept, with its own `dim`, so enabling after a load does not discard the
  // loaded tokens.
  if (!storage_) storage_.emplace(dim);
}

void MultiVecSideIndex::attach_files(FileSystem* fs, std::string base_path) {
  fs_ = fs;
  base_path_ = std::move(base_path);
}

void MultiVecSideIndex::remove_stale_files() {
  if (fs_ == nullptr) return;
  // At generation 5 this looks at 6, 7 and 4. At generation 0 there is no predecessor, so the last
  // candidate is 0 itself, which the loop skips as the current one.
  for (uint64_t g : {generation_ + 1, generation_ + 2, generation_ == 0 ? 0 : generation_ - 1}) {
    if (g == generation_) continue;
    const std::string path = token_file_path(base_path_, g);
    Result<bool> there = fs_->exists(path);
    if (there.ok() && *there) (void)fs_->remove_file(path);
  }
}

void MultiVecSideIndex::follow_write(const SlotWrite& write, const RecordSource& /*records*/) {
  // A record rewritten in place already has its entry at the right slot, and a first write has no
  // earlier tokens to bring along.
  if (storage_ && write.previous && *write.previous != write.slot) {
    storage_->move(*write.previous, write.slot);
  }
}

Result<std::unique_ptr<SideIndex::Prepared>> MultiVecSideIndex::prepare_compaction(
    const SlotRemap& remap, const RecordSource& /*records*/) const {
  auto prepared = std::make_unique<PreparedTokens>();
  if (storage_) prepared->storage = storage_->compacted(remap);
  return std::unique_ptr<Prepared>(std::move(prepared));
}

void MultiVecSideIndex::commit_compaction(std::unique_ptr<Prepared> prepared) {
  auto* mine = dynamic_cast<PreparedTokens*>(prepared.get());
  TARN_CHECK(mine != nullptr, "compaction state of another side index");
  storage_ = std::move(mine->storage);
  // Compaction changes where runs start, so appending to the current file would leave its older
  // part out of step with the new offsets.
  rewrite_pending_ = true;
}

Status MultiVecSideIndex::load_token_file(uint64_t generation, ByteSpan offsets) {
  const size_t dim = source_.dim;
  // The loop below reads six bytes at each step, so a partial last entry has to be refused before
  // it starts.
  if (offsets.size() % 6 != 0) {
    return Status::InvalidData("Offset bytes not aligned to 6-byte (start, count) entries");
  }
  // The file may hold more than the table names (appended before a rewrite that did not
  // happen); only the named prefix is read.
  uint64_t tokens = 0;
  for (size_t i = 0; i < offsets.size(); i += 6) {
    const uint8_t* p = offsets.data() + i;
    const uint64_t start = uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 |
                           uint64_t{p[3]} << 24;
    const uint64_t count = uint64_t{p[4]} | uint64_t{p[5]} << 8;
    tokens = std::max(tokens, start + count);
  }
  const std::string path = token_file_path(base_path_, generation);
  // The furthest end of any entry decides how much is read: entries (0, 3) and (3, 2) name 5
  // tokens, which at 128 values of 4 bytes make 2560 bytes.
  const uint64_t needed = tokens * dim * 4;
  std::vector<float> values;
  // When the table names no tokens the file is not opened, so it may be absent.
  if (needed > 0) {
    Result<std::unique_ptr<File>> file = fs_->open(path, OpenOptions::read_only());
    if (!file.ok()) {
      return Status::InvalidData("Token file " + path +
                                 " is missing, but the database's multi-vector records need it");
    }
    TARN_ASSIGN_OR_RETURN(const uint64_t size, (*file)->size());
    if (size < needed) {
      return Status::InvalidData("Token file " + path + " is " + std::to_string(size) +
                                 " bytes long, but the database's multi-vector records need " +
                                 std::to_string(needed) + " bytes: it was cut short or damaged");
    }
    values.resize(needed / 4);
    auto* dst = reinterpret_cast<uint8_t*>(values.data());
    for (uint64_t at = 0; at < needed;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kIoChunk, needed - at));
      TARN_ASSIGN_OR_RETURN(const size_t got, (*file)->read_at(at, std::span<uint8_t>(dst + at, n)));
      if (got != n) return Status::InvalidData("Token file " + path + " ended while reading");
      at += n;
    }
  }
  TARN_ASSIGN_OR_RETURN(MultiVecStorage decoded,
                        MultiVecStorage::from_values(std::move(values), offsets, dim));
  // Members change only once decoding has succeeded, so a failure on the way here leaves the
  // generation and the pending flag as they were. Values after the named prefix were not loaded,
  // and the next append starts right behind that prefix and writes over them.
  storage_ = std::move(decoded);
  generation_ = generation;
  rewrite_pending_ = false;
  return Status::OK();
}

Status MultiVecSideIndex::load(std::optional<ByteBuffer> bytes) {
  storage_.reset();
  if (source_.dim == 0) {
    // A token length of 0 means the store has no multi-vector settings. That is fine while there
    // is no token data, and the storage then stays unset.
    if (bytes || source_.blob) {
      return Status::InvalidData(
          "Cannot open database: it holds multi-vector tokens but no multi-vector settings");
    }
    return Status::OK();
  }
  const ByteBuffer empty;
  const ByteSpan offsets = bytes ? ByteSpan(*bytes) : ByteSpan(empty);
  Status st;
  if (source_.generation && fs_ != nullptr) {
    st = load_token_file(*source_.generation, offsets);
  } else {
    // With neither blob nor offsets, both inputs are empty and the result is an empty storage of
    // the right token length.
    Result<MultiVecStorage> decoded =
        MultiVecStorage::from_bytes(source_.blob ? ByteSpan(*source_.blob) : ByteSpan(empty),
                                    offsets, source_.dim);
    if (decoded.ok()) {
      storage_ = std::move(decoded).value();
      rewrite_pending_ = true;
    }
    st = decoded.status();
  }
  if (!st.ok()) {
    return Status::Error("Failed to load multi-vector tokens: " + st.message(), st.kind());
  }
  // The values have been copied into the storage by now, so keeping the blob would hold the tokens
  // in memory twice.
  source_.blob.reset();
  return Status::OK();
}

Result<std::optional<ByteBuffer>> MultiVecSideIndex::encode() const {
  if (!storage_) return std::optional<ByteBuffer>();
  return std::optional<ByteBuffer>(storage_->offsets_to_bytes());
}

std::vector<std::pair<std::string, uint64_t>> MultiVecSideIndex::config_entries() const {
  // Generation 0 means no token file has been written yet, so there is none to name.
  if (!storage_ || fs_ == nullptr || generation_ == 0) return {};
  return {{kConfigMultivecTokenFile, generation_}};
}

bool MultiVecSideIndex::has_unsynced_files() const {
  if (!storage_ || fs_ == nullptr) return false;
  return rewrite_pending_ || storage_->synced_values() < storage_->values().size();
}

Status MultiVecSideIndex::sync_files() {
  if (!has_unsynced_files()) return Status::OK();
  const std::vector<float>& values = storage_->values();
  uint64_t generation = generation_;
  size_t from = storage_->synced_values();
  OpenOptions mode = OpenOptions::read_write_create();
  // A rewrite starts again at value 0 in the next generation's file, for example 1 after 0;
  // otherwise only the values after the synced count are added to the current file.
  if (rewrite_pending_) {
    generation = generation_ + 1;
    from = 0;
    mode = OpenOptions::create_truncate();
  }
  const std::string path = token_file_path(base_path_, generation);
  TARN_ASSIGN_OR_RETURN(std::unique_ptr<File> file, fs_->open(path, mode));
  const auto* src = reinterpret_cast<const uint8_t*>(values.data());
  const uint64_t end = uint64_t{values.size()} * 4;
  // Positions are byte offsets, the same in memory and in the file: with 1280 values synced,
  // writing resumes at byte 5120.
  for (uint64_t at = uint64_t{from} * 4; at < end;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kIoChunk, end - at));
    TARN_RETURN_IF_ERROR(file->write_at(at, ByteSpan(src + at, n)));
    at += n;
  }
  TARN_RETURN_IF_ERROR(file->sync());
  if (rewrite_pending_) (void)fs_->sync_dir(parent_directory(path));
  // The bookkeeping moves on only after the data has been synced. If an earlier step returns an
  // error, the next call sees the same unsynced state and writes the same range again.
  generation_ = generation;
  rewrite_pending_ = false;
  storage_->set_synced_values(values.size());
  return Status::OK();
}

}  // namespace tarndb
