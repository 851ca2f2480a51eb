/*
 * Validates graph parameters and carries engine errors into a Status and back out. A factory
 * records a kind plus its numbers or a text, message() turns them into display text, and status()
 * passes on only that text and an I/O kind. The error kind itself does not travel, so
 * hnsw_error_kind has to read it back from the start of the message. The wording in message() and
 * the prefix table must therefore change together.
 */
#include "hnsw/params.h"

#include <string_view>

namespace tarndb {

// Rules run in order and the first broken one is returned. Since m is already known to be non-zero
// when ef_construction is compared with it, a passing ef_construction is at least 1 too. With m =
// 16, an ef_construction of 15 fails and 16 passes.
Status HNSWParams::validate() const {
  if (m == 0) return HNSWError::invalid_params("M must be greater than 0");
  if (ef_construction < m) return HNSWError::invalid_params("ef_construction must be >= M");
  // Written as a negated comparison on purpose: a NaN ml passes, as it always has.
  if (ml <= 0.0f) return HNSWError::invalid_params("ml must be greater than 0");
  if (max_level == 0) return HNSWError::invalid_params("max_level must be greater than 0");
  return Status::OK();
}

HNSWError HNSWError::dimension_mismatch(size_t expected, size_t actual) {
  HNSWError e(HNSWErrorKind::DimensionMismatch);
  e.a_ = expected;
  e.b_ = actual;
  return e;
}
// The 32-bit id widens into a_. b_ keeps its 0, which message() does not print for this kind.
HNSWError HNSWError::vector_not_found(uint32_t id) {
  HNSWError e(HNSWErrorKind::VectorNotFound);
  e.a_ = id;
  return e;
}
HNSWError HNSWError::node_not_found(uint32_t id) {
  HNSWError e(HNSWErrorKind::NodeNotFound);
  e.a_ = id;
  return e;
}
HNSWError HNSWError::invalid_level(size_t level, size_t max_levels) {
  HNSWError e(HNSWErrorKind::InvalidLevel);
  e.a_ = level;
  e.b_ = max_levels;
  return e;
}
HNSWError HNSWError::empty_index() { return HNSWError(HNSWErrorKind::EmptyIndex); }
// Stores both numbers as given and checks nothing; the caller has already decided that they are
// wrong.
HNSWError HNSWError::invalid_search_params(size_t k, size_t ef) {
  HNSWError e(HNSWErrorKind::InvalidSearchParams);
  e.a_ = k;
  e.b_ = ef;
  return e;
}
// Common path of the kinds whose detail is free text. The string is taken by value and moved at
// each step, so a temporary handed to a factory reaches text_ without being copied.
HNSWError HNSWError::with_text(HNSWErrorKind kind, std::string text) {
  HNSWError e(kind);
  e.text_ = std::move(text);
  return e;
}
HNSWError HNSWError::invalid_vector() { return HNSWError(HNSWErrorKind::InvalidVector); }
HNSWError HNSWError::invalid_batch_size(size_t size) {
  HNSWError e(HNSWErrorKind::InvalidBatchSize);
  e.a_ = size;
  return e;
}
HNSWError HNSWError::storage(std::string text) {
  return with_text(HNSWErrorKind::Storage, std::move(text));
}
HNSWError HNSWError::serialization(std::string text) {
  return with_text(HNSWErrorKind::Serialization, std::move(text));
}
HNSWError HNSWError::io(std::string text) {
  return with_text(HNSWErrorKind::Io, std::move(text));
}
HNSWError HNSWError::invalid_params(std::string text) {
  return with_text(HNSWErrorKind::InvalidParams, std::move(text));
}
HNSWError HNSWError::internal(std::string text) {
  return with_text(HNSWErrorKind::Internal, std::move(text));
}

// Reads just the fields that the factory of this kind filled in. The fixed start of each string is
// what hnsw_error_kind matches on, so rewording one here without the table makes that kind
// unrecognisable.
std::string HNSWError::message() const {
  using std::to_string;
  switch (kind_) {
    case HNSWErrorKind::DimensionMismatch:
      return "Dimension mismatch: expected " + to_string(a_) + ", got " + to_string(b_);
    case HNSWErrorKind::VectorNotFound: return "Vector not found: id " + to_string(a_);
    case HNSWErrorKind::NodeNotFound: return "Node not found: id " + to_string(a_);
    case HNSWErrorKind::InvalidLevel:
      return "Invalid level: " + to_string(a_) + " exceeds max_levels " + to_string(b_);
    case HNSWErrorKind::EmptyIndex: return "Index is empty (no entry point)";
    case HNSWErrorKind::InvalidSearchParams:
      return "Invalid search parameters: k=" + to_string(a_) + ", ef=" + to_string(b_) +
             ". Requirements: k > 0, ef >= k";
    case HNSWErrorKind::InvalidVector: return "Vector contains invalid values (NaN or Infinity)";
    case HNSWErrorKind::InvalidBatchSize:
      return "Invalid batch size: " + to_string(a_) + ". Must be > 0 and < max_elements";
    case HNSWErrorKind::Storage: return "Storage error: " + text_;
    case HNSWErrorKind::Serialization: return "Serialization error: " + text_;
    case HNSWErrorKind::Io: return "IO error: " + text_;
    case HNSWErrorKind::InvalidParams: return "Invalid parameters: " + text_;
    case HNSWErrorKind::Internal:
      return "Internal error: " + text_ + ". This is a bug, please report it.";
  }
  // Reached only if kind_ holds a value outside the enum. The switch has no default label, which
  // lets compilers warn when a new kind lacks a case.
  return text_;
}

// Io maps to kOther and Serialization to kInvalidData, so code that looks only at the I/O kind can
// still tell these two apart.
Status HNSWError::status() const {
  IoKind io = IoKind::kNone;
  if (kind_ == HNSWErrorKind::Io) io = IoKind::kOther;
  if (kind_ == HNSWErrorKind::Serialization) io = IoKind::kInvalidData;
  return Status::Error(message(), io);
}

std::optional<HNSWErrorKind> hnsw_error_kind(const Status& status) {
  if (status.ok()) return std::nullopt;
  std::string_view m = status.message();
  struct Prefix {
    std::string_view text;
    HNSWErrorKind kind;
  };
  static constexpr Prefix kPrefixes[] = {
      {"Dimension mismatch: expected ", HNSWErrorKind::DimensionMismatch},
      {"Vector not found: id ", HNSWErrorKind::VectorNotFound},
      {"Node not found: id ", HNSWErrorKind::NodeNotFound},
      {"Invalid level: ", HNSWErrorKind::InvalidLevel},
      {"Index is empty (no entry point)", HNSWErrorKind::EmptyIndex},
      {"Invalid search parameters: ", HNSWErrorKind::InvalidSearchParams},
      {"Vector contains invalid values (NaN or Infinity)", HNSWErrorKind::InvalidVector},
      {"Invalid batch size: ", HNSWErrorKind::InvalidBatchSize},
      {"Storage error: ", HNSWErrorKind::Storage},
      {"Serialization error: ", HNSWErrorKind::Serialization},
      {"IO error: ", HNSWErrorKind::Io},
      {"Invalid parameters: ", HNSWErrorKind::InvalidParams},
      {"Internal error: ", HNSWErrorKind::Internal},
  };
  // substr clamps to the message length, so a message shorter than the prefix compares unequal. No
  // prefix in the table is the start of another, so the order of the entries does not affect the
  // result.
  for (const Prefix& p : kPrefixes) {
    if (m.substr(0, p.text.size()) == p.text) return p.kind;
  }
  return std::nullopt;
}

// mode must be a non-null C string, as std::string is built from it. The final message also gains
// the "Invalid parameters: " prefix.
HNSWError l2_required_error(const char* mode) {
  return HNSWError::invalid_params(std::string(mode) + " only supports L2 distance function");
}

}  // namespace tarndb
