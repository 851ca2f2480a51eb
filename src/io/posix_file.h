// `File` over a POSIX file descriptor. The descriptor is closed by the destructor, which also
// releases any flock held through it.
//
// Thread safety: as for `File`.
#pragma once

#include <string>

#include "io/file.h"

namespace tarndb {

class PosixFile final : public File {
 public:
  //! Takes ownership of the open descriptor `fd`.
  PosixFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixFile() override;
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  //! open(2) with the flags of `options`, O_CLOEXEC and mode 0666.
  static Result<std::unique_ptr<File>> open(const std::string& path, OpenOptions options);

  const std::string& path() const override { return path_; }
  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> dst) override;
  Status write_at(uint64_t offset, ByteSpan src) override;
  Result<uint64_t> size() override;
  Status set_len(uint64_t length) override;
  Status sync() override;
  Status try_lock_exclusive() override;
  Result<FileIdentity> identity() override;
  Result<std::unique_ptr<MappedRegion>> map(MapMode mode, uint64_t length) override;

 private:
  std::string path_;
  int fd_;
};

}  // namespace tarndb
