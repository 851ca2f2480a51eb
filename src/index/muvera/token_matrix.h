// TokenMatrix: the token embeddings of one document or query, row after row in one flat float
// sequence. What the store, the encoder, pooling and the log pass around instead of a vector
// of vectors.
//
// Thread safety: a plain value.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tarndb {

struct TokenMatrix {
  //! Values per token.
  size_t dim = 0;
  //! count() x dim values.
  std::vector<float> values;

  size_t count() const { return dim == 0 ? 0 : values.size() / dim; }
  bool empty() const { return values.empty(); }
  const float* row(size_t i) const { return values.data() + i * dim; }
  std::span<const float> token(size_t i) const { return {row(i), dim}; }
};

//! A borrowed run of `count` tokens of `dim` values each (a document's tokens in the storage).
struct TokenSpan {
  const float* data = nullptr;
  size_t count = 0;
  size_t dim = 0;

  const float* row(size_t i) const { return data + i * dim; }
};

inline TokenSpan as_span(const TokenMatrix& m) { return TokenSpan{m.values.data(), m.count(), m.dim}; }

}  // namespace tarndb
