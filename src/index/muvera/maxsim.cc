/*
 * Scores documents by keeping, for each query token, the best dot product seen so far and summing
 * those maxima at the end. Both batch functions rely on the single-document one and put each score
 * at its document's index. The parallel one hands small batches to the serial one and otherwise
 * splits the index range into tasks that write to a result sized beforehand.
 */
#include "index/muvera/maxsim.h"

#include <algorithm>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "common/tsan_handoff.h"
#include "distance/distance.h"

namespace tarndb {
namespace {

// Document tokens scored together against all query tokens (a few tens of KiB of tokens).
constexpr size_t kBlockValues = 8192;
// Documents per parallel task; below this many documents the batch runs on the caller.
constexpr size_t kDocsPerTask = 8;

}  // namespace

float maxsim(TokenSpan query, TokenSpan document) {
  if (document.count == 0 || query.count == 0) return 0.0f;
  const size_t dim = query.dim;
  // best[i]: the running maximum of query token i, starting from the first document token.
  float stack_best[64];
  std::vector<float> heap_best;
  float* best = stack_best;
  // Queries of up to 64 tokens need no heap allocation per document.
  if (query.count > 64) {
    heap_best.resize(query.count);
    best = heap_best.data();
  }
  // At 128 values per token a block is 8192 / 128 = 64 tokens. The outer maximum keeps the block
  // at one token when a token has more than 8192 values, since a step of 0 would never end the
  // loop.
  const size_t block = std::max<size_t>(1, kBlockValues / std::max<size_t>(dim, 1));
  for (size_t start = 0; start < document.count; start += block) {
    const size_t end = std::min(document.count, start + block);
    for (size_t i = 0; i < query.count; ++i) {
      const float* q = query.row(i);
      size_t j = start;
      float m;
      // The first real product seeds the maximum instead of 0, so a query token whose products are
      // all negative keeps its negative best.
      if (start == 0) {
        m = dot_product(q, document.row(0), dim);
        j = 1;
      } else {
        m = best[i];
      }
      for (; j < end; ++j) {
        const float v = dot_product(q, document.row(j), dim);
        if (v > m) m = v;
      }
      best[i] = m;
    }
  }
  float score = 0.0f;
  for (size_t i = 0; i < query.count; ++i) score += best[i];
  return score;
}

std::vector<float> maxsim_batch(TokenSpan query, std::span<const TokenSpan> documents) {
  std::vector<float> scores(documents.size());
  for (size_t d = 0; d < documents.size(); ++d) scores[d] = maxsim(query, documents[d]);
  return scores;
}

std::vector<float> maxsim_batch_par(TokenSpan query, std::span<const TokenSpan> documents) {
  if (documents.size() < 2 * kDocsPerTask) return maxsim_batch(query, documents);
  std::vector<float> scores(documents.size());
  TbbHandoff handoff;
  handoff.release();
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, documents.size(), kDocsPerTask),
                      [&](const tbb::blocked_range<size_t>& r) {
                        handoff.acquire();
                        for (size_t d = r.begin(); d != r.end(); ++d) {
                          // Each index falls in exactly one task's range, so these writes need no
                          // lock.
                          scores[d] = maxsim(query, documents[d]);
                        }
                        handoff.release();
                      });
  });
  handoff.acquire();
  return scores;
}

}  // namespace tarndb
