// VectorStoreOptions, the record from which an in-memory store is built, and
// TextSearchConfig. Plain values; copies may be used from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "common/status.h"
#include "distance/distance.h"

namespace tarndb {

class FileSystem;
class VectorStore;

//! Configuration used when a store's full-text index is created.
struct TextSearchConfig {
  //! Memory budget of the full-text writer, in MiB.
  size_t writer_buffer_mb = 0;
};

// Defaults that absent options take.
inline constexpr size_t kDefaultM = 16;
inline constexpr size_t kDefaultEfConstruction = 100;
inline constexpr size_t kDefaultEfSearch = 100;
inline constexpr float kDefaultOversample = 3.0f;
//! Tombstone ratio above which a flush compacts first.
inline constexpr float kAutoCompactThreshold = 0.25f;

struct VectorStoreOptions {
  //! Vector length; 0 leaves it to the first vector written.
  size_t dimensions = 0;
  //! HNSW m; 16 when absent.
  std::optional<size_t> m;
  //! HNSW ef_construction; 100 when absent.
  std::optional<size_t> ef_construction;
  //! Default search beam width; 100 when absent.
  std::optional<size_t> ef_search;
  //! Store vectors as SQ8 codes.
  bool quantization = false;
  //! L2 when absent.
  std::optional<Metric> metric;
  //! When present, the store gets a full-text index built with it.
  std::optional<TextSearchConfig> text_search_config;
  //! Rescore quantized candidates at full precision; equal to `quantization` when absent.
  std::optional<bool> rescore;
  //! Candidate multiplier when rescoring; 3.0 when absent.
  std::optional<float> oversample;
  //! Engine memory budget; none when absent.
  std::optional<size_t> max_memory_bytes;
  //! The file system a persistent store opens its files through; the POSIX one when null.
  //! Tests substitute a fault-injecting one. Not owned; it must outlive the store.
  FileSystem* file_system = nullptr;

  //! An in-memory store with these options and the defaults for the absent ones. Fails when
  //! `dimensions` does not fit the record table's u32, or when the text index cannot be made.
  Result<std::unique_ptr<VectorStore>> build() const;
};

}  // namespace tarndb
