// Token pooling: shrinks a document's token set to about n / pool_factor tokens by k-means
// (deterministic farthest-first start, at most 10 rounds) and keeps each cluster's mean.
//
// The assignment rounds reuse the token-centroid dot products of every centroid that did not
// move, so once the clusters settle a round costs only the centroids that changed; the results
// are those of recomputing everything.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "index/muvera/token_matrix.h"

namespace tarndb {

//! The first k centroids: the token of largest squared norm, then repeatedly the token farthest
//! (squared Euclidean) from every centroid chosen so far; ties go to the later token.
TokenMatrix kmeans_farthest_first_init(TokenSpan tokens, size_t k);

//! Final cluster of each token after at most 10 rounds of assignment (smallest
//! |c|^2 + |t|^2 - 2 t.c, ties to the lower cluster) and mean update, stopping once no token
//! moves or, from round 3 on, once the moves stop decreasing. Clusters are relabelled 0, 1, ...
//! in order of their first number among those that own a token.
std::vector<uint32_t> kmeans_clustering(TokenSpan tokens, size_t k);

//! The tokens pooled by `pool_factor`: a copy when the factor is 0 or 1, there is one token, or
//! ceil(n / pool_factor) >= n; otherwise the mean of each k-means cluster, in label order.
TokenMatrix pool_tokens(TokenSpan tokens, uint8_t pool_factor);

}  // namespace tarndb
