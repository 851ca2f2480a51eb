/*
 * Builds sparse vectors, either by sorting and deduplicating raw pairs or by adopting sequences
 * already in order, and turns floats into text for the error on non-finite weights.
 */
#include "index/sparse/sparse_vector.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tarndb {

std::string shortest_float_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  // Without a precision argument `to_chars` gives the shortest text that reads back; it writes no
  // terminator, so `end` bounds the string.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  return std::string(buf, ec == std::errc() ? end : buf);
}

Result<SparseVector> SparseVector::from_pairs(std::vector<std::pair<uint32_t, float>> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // After a stable sort the first pair of each run of equal dimensions is the earliest input.
  pairs.erase(std::unique(pairs.begin(), pairs.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; }),
              pairs.end());
  SparseVector out;
  out.indices_.reserve(pairs.size());
  out.values_.reserve(pairs.size());
  for (const auto& [dim, weight] : pairs) {
    out.indices_.push_back(dim);
    out.values_.push_back(weight);
  }
  // Runs after the deduplication, so {1, 1.0}, {1, NaN} is accepted: the NaN is already gone.
  TARN_RETURN_IF_ERROR(out.validate_finite());
  return out;
}

// Checks nothing, so breaking the caller's guarantee goes unnoticed here.
SparseVector SparseVector::from_sorted(std::vector<uint32_t> indices, std::vector<float> values) {
  SparseVector out;
  out.indices_ = std::move(indices);
  out.values_ = std::move(values);
  return out;
}

Status SparseVector::validate_finite() const {
  for (const float w : values_) {
    if (!std::isfinite(w)) {
      return Status::Error("sparse vector weights must be finite, found " +
                           shortest_float_text(w));
    }
  }
  return Status::OK();
}

}  // namespace tarndb
