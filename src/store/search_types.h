// The records a store's searches take and return: SearchResult and DEFAULT_METADATA,
// SearchOptions and Rerank, and the score the Python layer derives from a distance.
//
// Thread safety: plain values. `DEFAULT_METADATA()` builds its constant once (thread-safe
// static initialisation) and may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "distance/distance.h"

namespace tarndb {

class MetadataFilter;

//! The empty JSON object `{}`, used wherever a record has no metadata.
const nlohmann::json& DEFAULT_METADATA();

//! One hit of a store search. A smaller distance ranks first in every metric; sparse and fused
//! searches report their negated score here.
struct SearchResult {
  std::string id;
  float distance = 0.0f;
  //! Never absent: a record without metadata yields DEFAULT_METADATA().
  nlohmann::json metadata;

  static SearchResult New(std::string id, float distance, nlohmann::json metadata) {
    return SearchResult{std::move(id), distance, std::move(metadata)};
  }
};

//! One hit of a hybrid vector-plus-text search.
struct HybridResult {
  std::string id;
  //! The fused reciprocal-rank score; larger ranks first.
  float score = 0.0f;
  //! The record's BM25 score when it was a text candidate.
  std::optional<float> keyword_score;
  //! The record's vector distance when it was a vector candidate (smaller is closer).
  std::optional<float> semantic_score;
  //! Never absent: a record without metadata yields DEFAULT_METADATA().
  nlohmann::json metadata;
};

//! How a multi-vector search reranks its candidates by MaxSim; single-vector search ignores it.
struct Rerank {
  enum class Kind : uint8_t { Off, On, Factor };
  Kind kind = Kind::On;
  //! Candidate multiplier; meaningful for Kind::Factor only.
  size_t factor = 0;

  static Rerank Off() { return Rerank{Kind::Off, 0}; }
  static Rerank On() { return Rerank{Kind::On, 0}; }
  static Rerank Factor(size_t n) { return Rerank{Kind::Factor, n}; }
  bool operator==(const Rerank&) const = default;
};

//! Per-query options. Built fluently, each `with_*` returning the record with one field
//! replaced: `SearchOptions().with_ef(200).with_max_distance(0.5f)`.
struct SearchOptions {
  //! Beam width for this query; the store's ef_search when absent.
  std::optional<size_t> ef;
  //! Restricts hits to records matching the filter.
  std::shared_ptr<const MetadataFilter> filter;
  //! Hits farther than this are dropped.
  std::optional<float> max_distance;
  Rerank rerank = Rerank::On();

  SearchOptions with_ef(size_t v) const { SearchOptions o = *this; o.ef = v; return o; }
  SearchOptions with_filter(std::shared_ptr<const MetadataFilter> v) const {
    SearchOptions o = *this;
    o.filter = std::move(v);
    return o;
  }
  SearchOptions with_max_distance(float v) const {
    SearchOptions o = *this;
    o.max_distance = v;
    return o;
  }
  SearchOptions with_rerank(Rerank v) const { SearchOptions o = *this; o.rerank = v; return o; }
};

//! The similarity score shown next to a distance, computed in double precision:
//! L2 1 / (1 + d), Cosine 1 - d, InnerProduct -d.
double score_from_distance(Metric metric, float distance);

}  // namespace tarndb
