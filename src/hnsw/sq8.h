// SQ8 scalar quantization: one affine map (scale, offset) shared by all dimensions, learned
// from percentiles of the first vectors; codes are one unsigned byte per dimension.
//
// Thread safety: ScalarParams, QuantizedVector and QueryPrep are plain values. The integer
// kernels are pure; the dispatched `int_dot_product` resolves its implementation once per
// process (racing first callers all store the same valid choice).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/status.h"

namespace tarndb {

//! Largest dimension SQ8 accepts; the integer dot product of two code vectors fits in a u32.
inline constexpr size_t kSq8MaxDimensions = 65535;

struct QuantizedVector {
  std::vector<uint8_t> data;  //!< D code bytes
  int32_t sum = 0;            //!< sum of the codes
  float norm_sq = 0.0f;       //!< squared norm of the decoded vector
};

//! An encoded query. `norm_sq` is that of the exact (unencoded) query.
struct QueryPrep {
  std::vector<uint8_t> quantized;
  float norm_sq = 0.0f;
  int32_t sum = 0;
};

struct ScalarParams {
  size_t dimensions = 0;
  float scale = 1.0f;
  float offset = 0.0f;

  //! Learns scale and offset from the `lower`/`upper` percentiles of (a sample of at most
  //! 100,000 of) the values. Errors are short texts the graph wraps as Storage errors.
  static Result<ScalarParams> train_with_percentiles(std::span<const std::span<const float>> vectors,
                                                     float lower_percentile,
                                                     float upper_percentile);

  //! The code of one value: (x − offset)/scale, clamped to [0, 255], rounded half away from 0.
  uint8_t encode(float x) const;
  //! Encodes `dimensions` values of `v` into `out`; returns the code sum.
  int32_t encode_into(const float* v, uint8_t* out) const;
  //! Σ (c·scale + offset)² over the codes, in index order.
  float decoded_norm_sq(const uint8_t* codes) const;

  QuantizedVector quantize(std::span<const float> vector) const;
  QueryPrep prepare_query(std::span<const float> query) const;
  std::vector<float> dequantize(std::span<const uint8_t> codes) const;
  //! Decodes `dimensions` codes into `out`.
  void dequantize_into(const uint8_t* codes, float* out) const;

  //! Squared L2 distance between a prepared query and a stored node, from the integer dot
  //! product of the codes and the precomputed sums and norms. May be slightly negative.
  float distance(const QueryPrep& prep, const uint8_t* codes, int32_t node_sum,
                 float node_norm_sq) const;

  bool operator==(const ScalarParams&) const = default;
};

//! Σ a[i]·b[i] over code bytes, exact. AVX2 when the processor has it, else scalar.
uint32_t int_dot_product(const uint8_t* a, const uint8_t* b, size_t n);
uint32_t int_dot_product_scalar(const uint8_t* a, const uint8_t* b, size_t n);
//! Only call after checking cpu_features().avx2.
uint32_t int_dot_product_avx2(const uint8_t* a, const uint8_t* b, size_t n);

}  // namespace tarndb
