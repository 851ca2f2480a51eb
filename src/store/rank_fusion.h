// Weighted reciprocal rank fusion: how a hybrid search merges two ranked lists.
//
// Only positions count. A record at position i (from 1) of the vector list gains
// alpha · 1/(rrf_k + i), and at position i of the text list (1 − alpha) · 1/(rrf_k + i), all in
// f32 with the reciprocal taken first; a record listed twice in one list gains both. The fused
// list is ordered by score, best first; equal scores keep the order in which the records first
// appeared (the vector list first), so the result is deterministic.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarndb {

//! One entry of a ranked input list: a record id and its side's raw value (a distance or a
//! BM25 score), which the fusion reports but does not use.
struct RankedValue {
  std::string_view id;
  float value = 0.0f;
};

struct FusedHit {
  std::string id;
  float score = 0.0f;
  //! The record's value in the text list (the last occurrence), when it was there.
  std::optional<float> keyword_score;
  //! The record's value in the vector list (the last occurrence), when it was there.
  std::optional<float> semantic_score;
};

//! The k best records of the two lists fused. `alpha` is clamped into [0, 1] (NaN counts as
//! 0.5, the even weighting).
std::vector<FusedHit> weighted_reciprocal_rank_fusion(std::span<const RankedValue> vector_results,
                                                      std::span<const RankedValue> text_results,
                                                      size_t k, size_t rrf_k, float alpha);

}  // namespace tarndb
