// Whole-file read and write helpers for tests (GoogleTest assertions on failure). Test code only.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "io/file.h"
#include "io/file_system.h"

namespace tarndb {

//! The file's bytes, or empty when it cannot be opened.
inline ByteBuffer read_file(const std::string& path) {
  auto f = posix_file_system()->open(path, OpenOptions::read_only());
  if (!f.ok()) return {};
  return *read_entire_file(**f);
}

//! Replaces the file's contents with `bytes`.
inline void write_file(const std::string& path, const ByteBuffer& bytes) {
  auto f = posix_file_system()->open(path, OpenOptions::create_truncate());
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE((*f)->write_at(0, bytes).ok());
}

}  // namespace tarndb
