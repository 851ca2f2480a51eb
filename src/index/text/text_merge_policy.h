// The size-tiered merge policy of the text index.
//
// Segments are grouped in tiers by live document count (tier t holds counts in
// [8^t, 8^(t+1))). When a tier holds kMergeFactor segments or more, its kMergeFactor smallest are
// merged into one, which lands in a higher tier. Committing a small batch into a large index
// therefore never rewrites the large segments: each document is rewritten about once per tier
// it climbs. A segment whose documents are mostly deleted is rewritten alone to drop them.
//
// Thread safety: pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarndb::text {

inline constexpr size_t kMergeFactor = 8;

struct MergeCandidate {
  uint64_t id;
  uint32_t doc_count;
  uint32_t deleted;
};

//! The ids of the segments to merge next, or an empty list when none is due.
std::vector<uint64_t> choose_merge(const std::vector<MergeCandidate>& segments);

}  // namespace tarndb::text
