/*
 * Turns float vectors into one-byte codes and computes squared L2 distances from those codes.
 * Training picks a single scale and offset that encoding, decoding and distance all read, so
 * codes, sums and decoded norms only make sense with the parameters that produced them. A stored
 * vector brings its codes, code sum and decoded norm; a query is prepared once and can then be
 * compared with many nodes. The integer dot product behind each distance goes through a function
 * pointer that selects its kernel on the first call.
 */
#include "hnsw/sq8.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "common/cpu_features.h"
#include "distance/distance.h"

namespace tarndb {

namespace {

// Bounds the memory and sorting time of training, however many vectors come in.
constexpr size_t kMaxTrainingSample = 100000;

using IntDotFn = uint32_t (*)(const uint8_t*, const uint8_t*, size_t);

// Declared early because the pointer below starts out aimed at it.
uint32_t resolve_int_dot(const uint8_t* a, const uint8_t* b, size_t n);

// Resolved once; a relaxed atomic keeps racing first callers well-defined (all store the same
// choice).
std::atomic<IntDotFn> g_int_dot{&resolve_int_dot};

// Has the kernel signature so it can stand in for one: the first call lands here, stores the
// chosen kernel and still returns a real result. Later loads that see the store skip this step.
uint32_t resolve_int_dot(const uint8_t* a, const uint8_t* b, size_t n) {
  IntDotFn fn = cpu_features().avx2 ? &int_dot_product_avx2 : &int_dot_product_scalar;
  g_int_dot.store(fn, std::memory_order_relaxed);
  return fn(a, b, n);
}

}  // namespace

uint32_t int_dot_product_scalar(const uint8_t* a, const uint8_t* b, size_t n) {
  uint32_t total = 0;
  for (size_t i = 0; i < n; ++i) total += static_cast<uint32_t>(a[i]) * b[i];
  return total;
}

uint32_t int_dot_product(const uint8_t* a, const uint8_t* b, size_t n) {
  return g_int_dot.load(std::memory_order_relaxed)(a, b, n);
}

Result<ScalarParams> ScalarParams::train_with_percentiles(
    std::span<const std::span<const float>> vectors, float lower_percentile,
    float upper_percentile) {
  // Must come first, since the next line reads vectors[0].
  if (vectors.empty()) return Status::Error("Need at least one vector to train");
  const size_t dims = vectors[0].size();
  for (const auto& v : vectors) {
    if (v.size() != dims) return Status::Error("All vectors must have same dimensions");
  }
  if (dims > kSq8MaxDimensions) {
    return Status::Error("SQ8 quantization supports at most 65,535 dimensions");
  }

  // Sample: every value when there are few, otherwise every step-th value of the flattened
  // sequence (vector by vector, dimension by dimension), at most kMaxTrainingSample of them.
  const size_t total = dims * vectors.size();
  std::vector<float> sample;
  if (total <= kMaxTrainingSample) {
    sample.reserve(total);
    for (const auto& v : vectors) sample.insert(sample.end(), v.begin(), v.end());
  } else {
    // total exceeds the limit here, so step is at least 1 and dims is not zero. With 300,000
    // values the step is 3.
    const size_t step = total / kMaxTrainingSample;
    sample.reserve(kMaxTrainingSample);
    for (size_t pos = 0; pos < total && sample.size() < kMaxTrainingSample; pos += step) {
      // Maps a flat position back to vector and dimension: with 100 dimensions, position 303 is
      // vector 3, dimension 3.
      sample.push_back(vectors[pos / dims][pos % dims]);
    }
  }
  std::sort(sample.begin(), sample.end());

  float lo = 0.0f, hi = 0.0f;
  const size_t m = sample.size();
  // Zero-dimensional vectors give an empty sample; without this check m - 1 would wrap around. lo
  // and hi then stay 0 and take the degenerate branch.
  if (m > 0) {
    auto at = [&](float p) {
      // Truncates to a rank in the sorted sample: p = 0.01 of 25,600 values is index 256. The min
      // keeps p = 1 on the last element.
      size_t idx = static_cast<size_t>(p * static_cast<float>(m));
      return sample[std::min(m - 1, idx)];
    };
    lo = at(lower_percentile);
    hi = at(upper_percentile);
  }
  ScalarParams params;
  params.dimensions = dims;
  // A near-zero range would give a scale whose inverse blows up in encode. The fallback spans a
  // width of 1 centred on lo, so lo = 0.7 gets offset 0.2.
  if (hi - lo < 1e-7f) {
    // Degenerate range: every value lands on code 128.
    params.scale = 1.0f / 255.0f;
    params.offset = lo - 0.5f;
  } else {
    // lo maps to code 0 and hi to code 255; values outside the percentiles are clamped by encode.
    // With lo = 2 and hi = 253 one step is 251/255.
    params.scale = (hi - lo) / 255.0f;
    params.offset = lo;
  }
  return params;
}

// With scale 0.5 and offset -1, 2.5 becomes 3.5·2 = code 7. Clamping comes before the cast because
// converting an out-of-range float to uint8_t is undefined.
uint8_t ScalarParams::encode(float x) const {
  float v = (x - offset) * (1.0f / scale);
  // Written so that NaN lands on 0 rather than reaching the integer conversion.
  v = v > 0.0f ? v : 0.0f;
  v = v < 255.0f ? v : 255.0f;
  v = std::round(v);
  v = v < 255.0f ? v : 255.0f;
  return static_cast<uint8_t>(v);
}

// Both buffers must hold `dimensions` elements. The largest sum, 65,535·255 = 16,711,425, fits an
// int32_t easily.
int32_t ScalarParams::encode_into(const float* v, uint8_t* out) const {
  int32_t sum = 0;
  for (size_t i = 0; i < dimensions; ++i) {
    out[i] = encode(v[i]);
    sum += out[i];
  }
  return sum;
}

// Uses the decoded values, not the original ones, so the norm matches the codes that distance()
// combines it with.
float ScalarParams::decoded_norm_sq(const uint8_t* codes) const {
  float sum = 0.0f;
  for (size_t i = 0; i < dimensions; ++i) {
    float d = static_cast<float>(codes[i]) * scale + offset;
    sum += d * d;
  }
  return sum;
}

// Follows the length of the input, not `dimensions`, and gathers the code sum and decoded norm
// that distance() needs.
QuantizedVector ScalarParams::quantize(std::span<const float> vector) const {
  QuantizedVector q;
  q.data.resize(vector.size());
  int32_t sum = 0;
  for (size_t i = 0; i < vector.size(); ++i) {
    q.data[i] = encode(vector[i]);
    sum += q.data[i];
  }
  q.sum = sum;
  float norm = 0.0f;
  for (uint8_t c : q.data) {
    float d = static_cast<float>(c) * scale + offset;
    norm += d * d;
  }
  q.norm_sq = norm;
  return q;
}

QueryPrep ScalarParams::prepare_query(std::span<const float> query) const {
  QueryPrep p;
  p.quantized.resize(query.size());
  int32_t sum = 0;
  for (size_t i = 0; i < query.size(); ++i) {
    p.quantized[i] = encode(query[i]);
    sum += p.quantized[i];
  }
  p.sum = sum;
  // Taken from the exact floats, so a query's distance to its own code can differ slightly from 0.
  p.norm_sq = norm_squared(query);
  return p;
}

std::vector<float> ScalarParams::dequantize(std::span<const uint8_t> codes) const {
  std::vector<float> out(codes.size());
  for (size_t i = 0; i < codes.size(); ++i) out[i] = static_cast<float>(codes[i]) * scale + offset;
  return out;
}

void ScalarParams::dequantize_into(const uint8_t* codes, float* out) const {
  for (size_t i = 0; i < dimensions; ++i) out[i] = static_cast<float>(codes[i]) * scale + offset;
}

float ScalarParams::distance(const QueryPrep& prep, const uint8_t* codes, int32_t node_sum,
                             float node_norm_sq) const {
  // A query shorter than `dimensions` limits the dot product, so its code buffer isn't read past
  // the end.
  const size_t n = std::min(dimensions, prep.quantized.size());
  const float dot = static_cast<float>(int_dot_product(prep.quantized.data(), codes, n));
  // Σ(s·q + o)(s·c + o) = s²·Σqc + s·o·(Σq + Σc) + D·o². The sums add in 64 bits: a
  // damaged mapped segment can hold any stored code sum.
  const float cross = static_cast<float>(dimensions) * (offset * offset) +
                      static_cast<float>(static_cast<int64_t>(prep.sum) + node_sum) *
                          (scale * offset) +
                      (scale * scale) * dot;
  // ‖q‖² + ‖c‖² − 2·q·c. For scale 0.5, offset -1, query codes 3, 0, 4, 8 and node codes 0, 2, 7,
  // 255: dot is 2068, cross is 4 − 139.5 + 517 = 381.5, and norms 11.25 and 16009.5 give 15257.75.
  return (prep.norm_sq + node_norm_sq) - 2.0f * cross;
}

}  // namespace tarndb
