// Graph parameters (HNSWParams) and the engine's error type (HNSWError).
//
// Every engine operation that can fail returns a Status or Result<T> whose message is the
// display text of an HNSWError; `hnsw_error_kind` recovers the variant from such a Status.
//
// Thread safety: plain values; distinct objects may be used from distinct threads freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/status.h"

namespace tarndb {

//! 1/ln 16 rounded to f32: the level-generation factor used whatever M is.
inline constexpr float kDefaultMl = 0.36067376f;

struct HNSWParams {
  //! M: upper-level list capacity; level-0 capacity is 2·M.
  size_t m = 16;
  //! Candidate-list size while inserting.
  size_t ef_construction = 100;
  //! Level-generation factor.
  float ml = kDefaultMl;
  //! Initial state of the level generator.
  uint64_t seed = 42;
  //! Number of levels; node levels are 0 … max_level − 1.
  uint8_t max_level = 8;
  //! Under SQ8, the search run during insertion uses SQ8 distances.
  bool use_quantized_construction = false;

  //! 2·m on level 0, m above.
  size_t m_for_level(size_t level) const { return level == 0 ? 2 * m : m; }

  //! InvalidParams with the first broken rule (m, ef_construction, ml, max_level in that order).
  Status validate() const;

  bool operator==(const HNSWParams&) const = default;
};

//! The graph's vector encoding.
enum class HNSWQuantization : uint8_t { None = 0, SQ8 = 1 };

enum class HNSWErrorKind : uint8_t {
  DimensionMismatch,
  VectorNotFound,
  NodeNotFound,
  InvalidLevel,
  EmptyIndex,
  InvalidSearchParams,
  InvalidVector,
  InvalidBatchSize,
  Storage,
  Serialization,
  Io,
  InvalidParams,
  Internal,
};

//! One engine error: a variant plus its fields. Converts to a Status carrying the display text.
class HNSWError {
 public:
  static HNSWError dimension_mismatch(size_t expected, size_t actual);
  static HNSWError vector_not_found(uint32_t id);
  static HNSWError node_not_found(uint32_t id);
  static HNSWError invalid_level(size_t level, size_t max_levels);
  static HNSWError empty_index();
  static HNSWError invalid_search_params(size_t k, size_t ef);
  static HNSWError invalid_vector();
  static HNSWError invalid_batch_size(size_t size);
  static HNSWError storage(std::string text);
  static HNSWError serialization(std::string text);
  static HNSWError io(std::string text);
  static HNSWError invalid_params(std::string text);
  static HNSWError internal(std::string text);

  HNSWErrorKind kind() const { return kind_; }
  //! The display text, e.g. "Dimension mismatch: expected 128, got 127".
  std::string message() const;
  //! An error Status with the display text. Io errors carry IoKind::kOther and Serialization
  //! errors IoKind::kInvalidData; the rest carry no I/O kind.
  Status status() const;
  operator Status() const { return status(); }  // NOLINT: errors flow as Status by design

 private:
  HNSWError(HNSWErrorKind kind) : kind_(kind) {}
  static HNSWError with_text(HNSWErrorKind kind, std::string text);
  HNSWErrorKind kind_;
  size_t a_ = 0;  // expected / level / k / id / size, depending on the variant
  size_t b_ = 0;  // actual / max_levels / ef
  std::string text_;
};

//! The variant of an engine error Status, recognised by its display text; nullopt for OK or
//! for a Status that did not come from an HNSWError.
std::optional<HNSWErrorKind> hnsw_error_kind(const Status& status);

//! "{mode} only supports L2 distance function" as InvalidParams, for modes that need L2.
HNSWError l2_required_error(const char* mode);

}  // namespace tarndb
