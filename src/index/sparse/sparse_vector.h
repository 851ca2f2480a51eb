// SparseVector: a short list of (dimension, weight) pairs over an unbounded dimension space, as
// learned term-weighting models produce them.
//
// Invariant of every vector built here: dimensions strictly ascending, one weight per
// dimension, every weight finite. Zero and negative weights are kept.
//
// Thread safety: a plain value; const methods may run concurrently.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/status.h"

namespace tarndb {

class SparseVector {
 public:
  SparseVector() = default;

  //! Sorts the pairs by dimension (stably), keeps the first weight of a repeated dimension
  //! (weights are not summed), and checks that every weight is finite.
  //! Error: "sparse vector weights must be finite, found {weight}".
  static Result<SparseVector> from_pairs(std::vector<std::pair<uint32_t, float>> pairs);
  //! Adopts sequences the caller guarantees to satisfy the invariant (equal lengths, strictly
  //! ascending dimensions, finite weights).
  static SparseVector from_sorted(std::vector<uint32_t> indices, std::vector<float> values);

  //! The first weight that is NaN or infinite, as the error of `from_pairs`.
  Status validate_finite() const;

  std::span<const uint32_t> indices() const { return indices_; }
  std::span<const float> values() const { return values_; }
  size_t size() const { return indices_.size(); }
  bool empty() const { return indices_.empty(); }

  bool operator==(const SparseVector&) const = default;

 private:
  std::vector<uint32_t> indices_;
  std::vector<float> values_;
};

//! The shortest decimal text that reads back as `v`; NaN, inf and -inf for the special values.
std::string shortest_float_text(float v);

}  // namespace tarndb
