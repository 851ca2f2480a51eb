// The fixed-layout blocks of the container file: the 4096-byte header block, the 8-byte
// manifest header and the 64-byte footer, plus the checks that locate the manifest.
//
// Layout of a container: header block at 0; blobs at 8192-aligned offsets; the manifest header
// (length, CRC) at an 8192-aligned offset (4096 in a freshly created file); the manifest bytes;
// the footer, which ends the file and points back at the manifest header. Every integer is
// little-endian and written field by field.
//
// Thread safety: pure functions over caller-owned values.
#pragma once

#include <array>
#include <cstdint>

#include "common/coding.h"
#include "common/status.h"
#include "distance/distance.h"

namespace tarndb {

inline constexpr size_t kTarnHeaderBlockSize = 4096;
inline constexpr size_t kTarnFooterSize = 64;
inline constexpr size_t kManifestHeaderSize = 8;
//! Blobs and the manifest of a rewritten container start at multiples of this.
inline constexpr uint64_t kTarnBlockAlign = 8192;
inline constexpr uint32_t kTarnFooterMagic = 0x7AC1F002;
inline constexpr uint32_t kTarnFooterVersion = 1;

// Messages of a container that cannot be opened (all of kind invalid data).
inline constexpr const char* kInvalidFooterMessage =
    "Invalid or missing TarnFooter. Legacy V1 files are no longer supported.";
inline constexpr const char* kInvalidMagicMessage = "Invalid magic bytes";
inline constexpr const char* kManifestOffsetOverflowMessage = "Manifest offset overflow";
inline constexpr const char* kManifestHeaderOutOfBoundsMessage = "Manifest header out of bounds";
inline constexpr const char* kManifestLengthOverflowMessage = "Manifest length overflow";
inline constexpr const char* kManifestDataOutOfBoundsMessage = "Manifest data out of bounds";
inline constexpr const char* kManifestCrcMismatchMessage =
    "Manifest CRC mismatch - data may be corrupted";

//! How vectors are stored. Only F32 and Sq8 are produced by this system.
enum class QuantizationCode : uint8_t { F32 = 0, Sq8 = 1, RaBitQ = 2, RaBitQ4 = 3, Pq = 4 };

//! A stored quantization byte: 5 or more reads as F32.
QuantizationCode quantization_from_byte(uint8_t b);
//! A stored metric byte: 1 Cosine, 2 InnerProduct, anything else L2.
Metric metric_from_byte(uint8_t b);

struct TarnHeader {
  uint16_t version_major = 1;
  uint16_t version_minor = 0;
  uint32_t dimensions = 0;
  //! Live records at the last rewrite; the configuration's `count` takes precedence on open.
  uint64_t count = 0;
  QuantizationCode quantization = QuantizationCode::F32;
  Metric metric = Metric::L2;
  uint32_t hnsw_m = 16;
  uint32_t hnsw_ef_construction = 100;
  uint32_t hnsw_ef_search = 100;
  //! Carried unchanged; never used.
  uint64_t entry_point = 0;
};

//! The 4096-byte header block: magic "TARN" at 0, version 4/6, dimensions 8, count 12,
//! quantization 20, metric 21, m 24, ef_construction 28, ef_search 32, entry point 40, zeros
//! elsewhere.
ByteBuffer encode_tarn_header(const TarnHeader& header);
//! Decodes the fields of a header block (at least 48 bytes); a wrong magic is an error.
Result<TarnHeader> decode_tarn_header(ByteSpan block);

struct TarnFooter {
  uint32_t version = kTarnFooterVersion;
  //! File offset of the manifest header.
  uint64_t manifest_offset = 0;
  //! Offset just past the manifest bytes, where the footer starts.
  uint64_t total_len = 0;
};

//! The 64-byte footer: magic, version, manifest offset, total length, 36 zero bytes, and the
//! CRC-32 of bytes 0..59 at 60.
ByteBuffer encode_tarn_footer(const TarnFooter& footer);
//! Checks the magic and the CRC of exactly 64 bytes; version and total_len are not checked.
Result<TarnFooter> decode_tarn_footer(ByteSpan bytes);

//! The 8-byte manifest header: length, then CRC-32 of the manifest bytes.
ByteBuffer encode_manifest_header(uint32_t length, uint32_t crc);

//! Finds the manifest bytes in a whole container image: the bounds checks of the manifest
//! header and data, then the CRC. The result is a view into `file`.
Result<ByteSpan> locate_manifest(ByteSpan file, const TarnFooter& footer);

//! The smallest multiple of `align` that is at least `v` (`align` a power of two; the caller
//! keeps `v` far from 2^64, which file offsets always are).
uint64_t round_up(uint64_t v, uint64_t align);

}  // namespace tarndb
