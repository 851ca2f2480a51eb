// `File` over bytes in memory. Decoders that read through a `File` (the log scanner and the
// replay reader) run over it in tests and fuzz loops without touching the disk.
//
// `sync` and `try_lock_exclusive` succeed without doing anything; `map` is not supported.
//
// Thread safety: none; one thread owns a MemoryFile.
#pragma once

#include <string>

#include "io/file.h"

namespace tarndb {

class MemoryFile final : public File {
 public:
  explicit MemoryFile(ByteBuffer bytes = {}, std::string path = "<memory>")
      : path_(std::move(path)), bytes_(std::move(bytes)) {}

  const ByteBuffer& bytes() const { return bytes_; }

  const std::string& path() const override { return path_; }
  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> dst) override;
  Status write_at(uint64_t offset, ByteSpan src) override;
  Result<uint64_t> size() override { return static_cast<uint64_t>(bytes_.size()); }
  Status set_len(uint64_t length) override;
  Status sync() override { return Status::OK(); }
  Status try_lock_exclusive() override { return Status::OK(); }
  //! Every memory file has the identity {0, address of the object}.
  Result<FileIdentity> identity() override {
    return FileIdentity{0, reinterpret_cast<uintptr_t>(this)};
  }
  Result<std::unique_ptr<MappedRegion>> map(MapMode mode, uint64_t length) override;

 private:
  std::string path_;
  ByteBuffer bytes_;
};

}  // namespace tarndb
