/*
 * Gathers both lists into one vector of hits, with a map from id to index joining a record's two
 * appearances, then sorts and truncates it.
 */
#include "store/rank_fusion.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace tarndb {

std::vector<FusedHit> weighted_reciprocal_rank_fusion(std::span<const RankedValue> vector_results,
                                                      std::span<const RankedValue> text_results,
                                                      size_t k, size_t rrf_k, float alpha) {
  // NaN is tested first because clamp would pass it through, and NaN scores would break the sort's
  // ordering.
  alpha = std::isnan(alpha) ? 0.5f : std::clamp(alpha, 0.0f, 1.0f);
  // Keys view the caller's id strings, not the copies in `fused`.
  std::unordered_map<std::string_view, size_t> position;
  position.reserve(vector_results.size() + text_results.size());
  std::vector<FusedHit> fused;
  fused.reserve(vector_results.size() + text_results.size());

  auto add = [&](std::span<const RankedValue> list, float weight, bool is_text) {
    for (size_t i = 0; i < list.size(); ++i) {
      // `i` starts at 0: with rrf_k = 60 the first entry yields 1/61, and rrf_k = 0 still divides
      // by 1.
      const float reciprocal = 1.0f / static_cast<float>(rrf_k + i + 1);
      auto [it, inserted] = position.try_emplace(list[i].id, fused.size());
      if (inserted) fused.push_back(FusedHit{std::string(list[i].id), 0.0f, {}, {}});
      FusedHit& hit = fused[it->second];
      hit.score += reciprocal * weight;
      (is_text ? hit.keyword_score : hit.semantic_score) = list[i].value;
    }
  };
  add(vector_results, alpha, false);
  add(text_results, 1.0f - alpha, true);

  std::stable_sort(fused.begin(), fused.end(),
                   [](const FusedHit& a, const FusedHit& b) { return a.score > b.score; });
  // Cut only after both lists are summed, since a second list can lift a low hit.
  if (fused.size() > k) fused.resize(k);
  return fused;
}

}  // namespace tarndb
