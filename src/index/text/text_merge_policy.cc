/*
 * Picks the segments to merge next: first a lone segment with more than half its documents
 * deleted, otherwise the smallest members of the lowest full tier.
 */
#include "index/text/text_merge_policy.h"

#include <algorithm>
#include <map>

namespace tarndb::text {

std::vector<uint64_t> choose_merge(const std::vector<MergeCandidate>& segments) {
  for (const auto& s : segments) {
    // With 10 documents, 6 deletions select the segment and 5 do not; the first match in input
    // order wins.
    if (s.deleted > 0 && s.deleted * 2 > s.doc_count) return {s.id};
  }
  std::map<int, std::vector<const MergeCandidate*>> tiers;
  for (const auto& s : segments) {
    uint64_t live = s.doc_count - s.deleted;
    int tier = 0;
    // 64 live documents become 8, then 1, so tier 2; 0 to 7 stay in tier 0.
    while (live >= kMergeFactor) {
      live /= kMergeFactor;
      ++tier;
    }
    tiers[tier].push_back(&s);
  }
  for (auto& [tier, members] : tiers) {
    if (members.size() < kMergeFactor) continue;
    std::sort(members.begin(), members.end(), [](const MergeCandidate* a, const MergeCandidate* b) {
      return a->doc_count - a->deleted < b->doc_count - b->deleted;
    });
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < kMergeFactor; ++i) ids.push_back(members[i]->id);
    return ids;
  }
  return {};
}

}  // namespace tarndb::text
