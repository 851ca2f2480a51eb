/*
 * Shrinks a token set by clustering it and averaging each cluster. `pool_tokens` derives the
 * cluster count from the factor and returns a plain copy when nothing would shrink. Otherwise
 * `kmeans_clustering` takes its starting centroids from `kmeans_farthest_first_init`, alternates
 * assignment and mean update, and returns gap-free labels, on which the final averaging relies. No
 * step is random, so equal input gives equal output.
 */
#include "index/muvera/token_pooling.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "distance/distance.h"

namespace tarndb {
namespace {

constexpr int kMaxRounds = 10;
// Token-centroid dot products kept between rounds when there are at most this many.
constexpr size_t kMaxCachedDots = size_t{1} << 24;

TokenMatrix copy_of(TokenSpan tokens) {
  TokenMatrix m;
  m.dim = tokens.dim;
  m.values.assign(tokens.data, tokens.data + tokens.count * tokens.dim);
  return m;
}

}  // namespace

TokenMatrix kmeans_farthest_first_init(TokenSpan tokens, size_t k) {
  const size_t n = tokens.count;
  const size_t d = tokens.dim;
  TokenMatrix centroids;
  centroids.dim = d;
  if (n == 0 || k == 0) return centroids;
  centroids.values.reserve(k * d);
  size_t first = 0;
  float best = -std::numeric_limits<float>::infinity();
  for (size_t t = 0; t < n; ++t) {
    const float norm = norm_squared(tokens.row(t), d);
    if (norm >= best) {
      best = norm;
      first = t;
    }
  }
  centroids.values.insert(centroids.values.end(), tokens.row(first), tokens.row(first) + d);
  // Holds each token's distance to its closest chosen centroid, so a pass compares against the
  // newest centroid alone. For one-dimensional tokens 0, 1, 5, 9 and k = 3 the picks are 9, then
  // 0, then 5, whose nearest distance is 16. With fewer than k distinct tokens a token is picked
  // again, giving equal centroids.
  std::vector<float> nearest(n, std::numeric_limits<float>::infinity());
  while (centroids.count() < k) {
    const float* last = centroids.row(centroids.count() - 1);
    size_t pick = 0;
    float farthest = -std::numeric_limits<float>::infinity();
    for (size_t t = 0; t < n; ++t) {
      const float dist = l2_distance_squared(tokens.row(t), last, d);
      if (dist < nearest[t]) nearest[t] = dist;
      if (nearest[t] >= farthest) {
        farthest = nearest[t];
        pick = t;
      }
    }
    centroids.values.insert(centroids.values.end(), tokens.row(pick), tokens.row(pick) + d);
  }
  return centroids;
}

std::vector<uint32_t> kmeans_clustering(TokenSpan tokens, size_t k) {
  const size_t n = tokens.count;
  const size_t d = tokens.dim;
  std::vector<uint32_t> assignments(n, 0);
  if (n == 0 || k == 0) return assignments;
  TokenMatrix centroids = kmeans_farthest_first_init(tokens, k);
  k = centroids.count();

  std::vector<float> token_norms(n);
  for (size_t t = 0; t < n; ++t) token_norms[t] = norm_squared(tokens.row(t), d);
  std::vector<float> centroid_norms(k);
  for (size_t c = 0; c < k; ++c) centroid_norms[c] = norm_squared(centroids.row(c), d);

  // dots[t * k + c] = dot(token t, centroid c), valid for the centroids not marked stale.
  const bool cache = n * k <= kMaxCachedDots;
  // The limit of 2^24 floats caps this at 64 MiB; above it the vector stays empty and products are
  // computed on the fly.
  std::vector<float> dots(cache ? n * k : 0);
  // Marked stale at first so that round 0 fills each column.
  std::vector<char> stale(k, 1);

  size_t previous_changed = n;
  std::vector<float> sums(k * d);
  std::vector<uint32_t> counts(k);
  for (int round = 0; round < kMaxRounds; ++round) {
    if (cache) {
      for (size_t c = 0; c < k; ++c) {
        if (!stale[c]) continue;
        const float* centroid = centroids.row(c);
        for (size_t t = 0; t < n; ++t) dots[t * k + c] = dot_product(tokens.row(t), centroid, d);
        stale[c] = 0;
      }
    }
    size_t changed = 0;
    for (size_t t = 0; t < n; ++t) {
      uint32_t best_c = 0;
      float best = std::numeric_limits<float>::infinity();
      for (size_t c = 0; c < k; ++c) {
        const float dot = cache ? dots[t * k + c] : dot_product(tokens.row(t), centroids.row(c), d);
        // This is |t - c|^2 expanded, so the norms can be reused. Rounding may push it slightly
        // below zero, which is harmless because it is merely compared.
        const float dist = centroid_norms[c] + token_norms[t] - 2.0f * dot;
        if (dist < best) {
          best = dist;
          best_c = static_cast<uint32_t>(c);
        }
      }
      if (best_c != assignments[t]) ++changed;
      assignments[t] = best_c;
    }
    // Assignments start at 0, so round 0 counts the tokens that leave cluster 0. From round 3 on,
    // 5 moves after 5 also stop the loop, which prevents tokens from swapping back and forth until
    // the round limit.
    if (changed == 0 || (round >= 3 && changed >= previous_changed)) break;

    std::fill(sums.begin(), sums.end(), 0.0f);
    std::fill(counts.begin(), counts.end(), 0u);
    for (size_t t = 0; t < n; ++t) {
      float* sum = sums.data() + size_t{assignments[t]} * d;
      const float* token = tokens.row(t);
      for (size_t i = 0; i < d; ++i) sum[i] += token[i];
      ++counts[assignments[t]];
    }
    for (size_t c = 0; c < k; ++c) {
      // A cluster without tokens keeps its centroid, and with it a valid norm and cached products;
      // it can still win tokens in a later round.
      if (counts[c] == 0) continue;
      const float inv = 1.0f / static_cast<float>(counts[c]);
      float* centroid = centroids.values.data() + c * d;
      bool moved = false;
      for (size_t i = 0; i < d; ++i) {
        const float v = sums[c * d + i] * inv;
        // Bit-level comparison: a centroid counts as unmoved only when identical.
        if (std::bit_cast<uint32_t>(v) != std::bit_cast<uint32_t>(centroid[i])) moved = true;
        centroid[i] = v;
      }
      // Norm and products belong to the old position. Both must be renewed together, or the next
      // distances would mix two centroids.
      if (moved) {
        centroid_norms[c] = norm_squared(centroid, d);
        stale[c] = 1;
      }
    }
    previous_changed = changed;
  }

  // Relabel the clusters that own a token 0, 1, ... in increasing order of their number.
  std::vector<uint32_t> label(k, std::numeric_limits<uint32_t>::max());
  // 0 marks a cluster as owned until the loop below replaces it with its label. With owners 0, 2
  // and 3 of four clusters, the labels become 0, 1 and 2.
  for (uint32_t a : assignments) label[a] = 0;
  uint32_t next = 0;
  for (size_t c = 0; c < k; ++c) {
    if (label[c] == 0) label[c] = next++;
  }
  for (uint32_t& a : assignments) a = label[a];
  return assignments;
}

TokenMatrix pool_tokens(TokenSpan tokens, uint8_t pool_factor) {
  const size_t n = tokens.count;
  if (pool_factor == 0 || n <= 1) return copy_of(tokens);
  // Rounds up: 5 tokens with factor 2 give (5 + 1) / 2 = 3 clusters.
  const size_t k = (n + pool_factor - 1) / pool_factor;
  if (k >= n) return copy_of(tokens);

  const std::vector<uint32_t> clusters = kmeans_clustering(tokens, k);
  uint32_t groups = 0;
  for (uint32_t c : clusters) groups = std::max(groups, c + 1);
  const size_t d = tokens.dim;
  TokenMatrix out;
  out.dim = d;
  out.values.assign(size_t{groups} * d, 0.0f);
  std::vector<uint32_t> counts(groups);
  for (size_t t = 0; t < n; ++t) {
    float* sum = out.values.data() + size_t{clusters[t]} * d;
    const float* token = tokens.row(t);
    for (size_t i = 0; i < d; ++i) sum[i] += token[i];
    ++counts[clusters[t]];
  }
  for (uint32_t c = 0; c < groups; ++c) {
    // The count cannot be zero, since each label below `groups` belongs to at least one token.
    const float inv = 1.0f / static_cast<float>(counts[c]);
    float* mean = out.values.data() + size_t{c} * d;
    for (size_t i = 0; i < d; ++i) mean[i] *= inv;
  }
  return out;
}

}  // namespace tarndb
