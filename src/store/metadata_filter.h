// MetadataFilter: a parsed metadata condition, evaluated either on one record's JSON metadata
// (`matches`) or, when the metadata index can answer it, as a bitmap of slots
// (`evaluate_bitmap`). The two modes agree on every indexed record: a bitmap, when given, holds
// exactly the indexed slots whose metadata matches (deleted slots included; callers intersect
// with liveness).
//
// Field names address top-level keys only; a dotted name is an ordinary key. Equality (`Eq`,
// `Ne`, `In`) is the metadata model's structural equality (`json_equal`), under which the
// integer 1 and the float 1.0 differ. The four comparisons take any JSON number as f64.
//
// Thread safety: a filter is an immutable value once built. Any number of threads may evaluate
// one filter at once; `evaluate_bitmap` needs the store's side-index lock held shared for the
// index it reads.
#pragma once

#include <roaring/roaring.hh>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tarndb {

class MetadataIndex;

class MetadataFilter {
 public:
  //! The node kinds, in declaration order.
  enum class Kind : uint8_t { kEq, kNe, kGte, kLt, kGt, kLte, kIn, kContains, kAnd, kOr, kNot };

  //! The field equals the value.
  static MetadataFilter Eq(std::string field, nlohmann::json value);
  //! The field exists and differs from the value.
  static MetadataFilter Ne(std::string field, nlohmann::json value);
  //! The field is a number compared with the bound in f64 (false when either side is NaN).
  static MetadataFilter Gte(std::string field, double bound);
  static MetadataFilter Lt(std::string field, double bound);
  static MetadataFilter Gt(std::string field, double bound);
  static MetadataFilter Lte(std::string field, double bound);
  //! The field equals one of the values (none: false).
  static MetadataFilter In(std::string field, std::vector<nlohmann::json> values);
  //! The field is a string containing `substring` bytewise (the empty substring always), or a
  //! list with an element equal to the string `substring`. Never answered by the index, which
  //! holds no lists.
  static MetadataFilter Contains(std::string field, std::string substring);
  //! All hold (none: true).
  static MetadataFilter And(std::vector<MetadataFilter> filters);
  //! At least one holds (none: false).
  static MetadataFilter Or(std::vector<MetadataFilter> filters);
  //! The inner filter does not hold.
  static MetadataFilter Not(MetadataFilter inner);

  Kind kind() const { return kind_; }
  //! Leaf nodes: the field name.
  const std::string& field() const;
  //! `Eq`, `Ne`: the value.
  const nlohmann::json& value() const;
  //! `Gte`, `Lt`, `Gt`, `Lte`: the bound.
  double bound() const;
  //! `In`: the values.
  const std::vector<nlohmann::json>& values() const;
  //! `Contains`: the substring.
  const std::string& substring() const;
  //! `And`, `Or`: the sub-filters.
  const std::vector<MetadataFilter>& children() const;
  //! `Not`: the inner filter.
  const MetadataFilter& inner() const;

  //! Whether one record's metadata satisfies the filter. A leaf on metadata that is not an
  //! object, or that lacks the field, is false (also for `Ne`).
  bool matches(const nlohmann::json& metadata) const;

  //! The slots satisfying the filter according to `index`, or nothing when the index cannot
  //! answer (the caller then tests records with `matches`). `Ne`, `Contains`, `Not`, equality
  //! with a value the index does not hold, and any `And` / `Or` over one of those give nothing.
  std::optional<Roaring> evaluate_bitmap(const MetadataIndex& index) const;

  //! A deep copy (copying a filter does the same).
  MetadataFilter clone() const { return *this; }

 private:
  explicit MetadataFilter(Kind kind) : kind_(kind) {}
  bool matches_leaf(const nlohmann::json& metadata) const;
  std::optional<Roaring> equal_bitmap(const MetadataIndex& index, const nlohmann::json& x) const;

  Kind kind_;
  std::string field_;                    // leaves
  nlohmann::json value_;                 // Eq, Ne
  double bound_ = 0;                     // Gte, Lt, Gt, Lte
  std::vector<nlohmann::json> values_;   // In
  std::string substring_;                // Contains
  std::vector<MetadataFilter> children_;  // And, Or; Not holds exactly one
};

}  // namespace tarndb
