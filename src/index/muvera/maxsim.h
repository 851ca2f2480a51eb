// MaxSim: the late-interaction score of a document for a query, the sum over the query tokens
// of their largest dot product with any document token (dispatched dot kernel, query token
// first, f32 accumulation in query-token order). A document without tokens scores 0.
//
// Each document is scored in blocks of its tokens against every query token, so a block stays
// in cache while all query tokens pass over it; the values are those of the plain double loop.
//
// Thread safety: pure functions; `maxsim_batch_par` runs on the worker pool (isolated, so a
// caller holding locks never picks up unrelated work while it waits).
#pragma once

#include <span>
#include <vector>

#include "index/muvera/token_matrix.h"

namespace tarndb {

float maxsim(TokenSpan query, TokenSpan document);
//! One score per document, in document order.
std::vector<float> maxsim_batch(TokenSpan query, std::span<const TokenSpan> documents);
//! `maxsim_batch` with the documents spread over the worker pool; the same values.
std::vector<float> maxsim_batch_par(TokenSpan query, std::span<const TokenSpan> documents);

}  // namespace tarndb
