// MetadataIndex: an inverted index from top-level metadata values to record slots, so that a
// metadata filter can be answered with bitmap operations instead of reading every record.
//
// One index per top-level field, of a kind fixed by the field's first indexable value: keyword
// (strings), boolean, or numeric (numbers keyed as f64). Null, arrays and nested objects are not
// indexed, nor is a value whose kind differs from its field's. The index may hold deleted slots
// until they are removed; callers intersect its answers with record liveness.
//
// Thread safety: not internally synchronised. Const methods may run concurrently with each other
// (the store's side-index lock held shared); a non-const method needs exclusive access (that
// lock held exclusively). Pointers returned by accessors stay valid until the next non-const
// call.
#pragma once

#include <roaring/roaring.hh>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/coding.h"
#include "common/status.h"

namespace tarndb {

//! Total order over f64 keys: -0 equals +0, and NaN is greater than every number and equal to
//! itself.
struct F64KeyLess {
  bool operator()(double a, double b) const;
};

//! One end of a numeric key range.
struct NumericBound {
  enum class Kind : uint8_t { kUnbounded, kIncluded, kExcluded };
  Kind kind = Kind::kUnbounded;
  double value = 0;

  static NumericBound unbounded() { return {}; }
  static NumericBound included(double v) { return {Kind::kIncluded, v}; }
  static NumericBound excluded(double v) { return {Kind::kExcluded, v}; }
};

//! Exact string values of one field.
class KeywordIndex {
 public:
  using TermMap = std::unordered_map<std::string, Roaring>;

  //! The term's slots, or null when no indexed slot has it.
  const Roaring* get(const std::string& term) const;
  //! Every term with its (never empty) bitmap.
  const TermMap& terms() const { return terms_; }

 private:
  friend class MetadataIndex;
  TermMap terms_;
};

//! Slots whose field is true / false.
class BooleanIndex {
 public:
  const Roaring& true_docs() const { return true_docs_; }
  const Roaring& false_docs() const { return false_docs_; }

 private:
  friend class MetadataIndex;
  Roaring true_docs_;
  Roaring false_docs_;
};

//! Numeric values of one field, ascending by f64 key.
//!
//! The key alone cannot tell the metadata model's three kinds of number apart (the integer 1 and
//! the float 1.0 share the key 1.0, and integers beyond 2^53 share keys with their neighbours),
//! so the index also tracks which slots hold floats and which hold integers that f64 cannot
//! represent exactly. `equal_docs` uses these to answer equality exactly; the raw per-key
//! bitmaps of `get_eq` and `entries` mix the kinds.
class NumericIndex {
 public:
  using EntryMap = std::map<double, Roaring, F64KeyLess>;

  //! The bitmap of key x (all kinds of number that convert to x), or null.
  const Roaring* get_eq(double x) const;
  //! The (key, bitmap) entries whose key lies between the bounds, ascending. Empty when a bound
  //! is NaN or the range is empty; a NaN key is never part of a range.
  std::vector<std::pair<double, const Roaring*>> entries_range(NumericBound lo,
                                                               NumericBound hi) const;
  //! Union of the bitmaps of all keys in [min, max]; empty when min > max or a bound is NaN.
  Roaring get_range(double min, double max) const;
  //! Union of the bitmaps of `entries_range(lo, hi)`.
  Roaring range_docs(NumericBound lo, NumericBound hi) const;
  //! The indexed slots whose value equals the JSON number `x` under the metadata model's
  //! equality (kind and value), or nothing when the index cannot tell: x is not a number, NaN,
  //! an integer f64 cannot hold exactly, a key no slot has, or slots whose kind was lost because
  //! they were read from bytes.
  std::optional<Roaring> equal_docs(const nlohmann::json& x) const;

  const EntryMap& entries() const { return entries_; }

 private:
  friend class MetadataIndex;
  EntryMap entries_;
  Roaring float_docs_;    // slots whose value is a JSON float
  Roaring inexact_docs_;  // slots holding an integer that f64 cannot represent exactly
  Roaring unknown_docs_;  // slots read from bytes, whose integer/float kind is not known
};

//! The kind of a field's index; the values are the persisted kind tags.
enum class FieldKind : uint8_t { kKeyword = 0, kBoolean = 1, kNumeric = 2 };

class FieldIndex {
 public:
  explicit FieldIndex(FieldKind kind);

  FieldKind kind() const { return static_cast<FieldKind>(index_.index()); }
  //! The typed index when the field is of that kind, else null.
  const KeywordIndex* keyword() const { return std::get_if<KeywordIndex>(&index_); }
  const BooleanIndex* boolean() const { return std::get_if<BooleanIndex>(&index_); }
  const NumericIndex* numeric() const { return std::get_if<NumericIndex>(&index_); }

 private:
  friend class MetadataIndex;
  // Alternatives in the order of FieldKind.
  std::variant<KeywordIndex, BooleanIndex, NumericIndex> index_;
};

class MetadataIndex {
 public:
  //! Limits applied when reading the persisted form.
  static constexpr uint32_t kMaxFields = 10'000;
  static constexpr uint32_t kMaxNameLength = 65'536;
  static constexpr uint32_t kMaxTerms = 100'000'000;
  static constexpr uint32_t kMaxEntries = 100'000'000;
  static constexpr uint32_t kMaxBitmapBytes = 16'777'216;
  //! Terms reserved up front when reading, whatever count the bytes declare.
  static constexpr uint32_t kTermReserve = 1'024;

  MetadataIndex() = default;
  // Move-only: per-slot bookkeeping points into the field maps, whose nodes a move carries over.
  MetadataIndex(MetadataIndex&&) = default;
  MetadataIndex& operator=(MetadataIndex&&) = default;
  MetadataIndex(const MetadataIndex&) = delete;
  MetadataIndex& operator=(const MetadataIndex&) = delete;

  //! Indexes every indexable top-level entry of `metadata` (a JSON object; anything else is
  //! ignored) for `slot`. The slot's previous entries, if any, are dropped first, so the index
  //! always describes the slot's latest metadata. Cost: the size of the old and new metadata.
  void index_json(uint32_t slot, const nlohmann::json& metadata);
  //! Removes `slot` from every field. Cost: the number of values the slot was indexed under.
  void remove(uint32_t slot);

  //! The field's index, or null.
  const FieldIndex* get(const std::string& field) const;
  //! The field's typed index, creating an empty one of that kind when the field has none; null
  //! when the field already has another kind.
  const KeywordIndex* keyword_index(const std::string& field);
  const BooleanIndex* boolean_index(const std::string& field);
  const NumericIndex* numeric_index(const std::string& field);

  //! Every field with its index (iteration order unspecified).
  const std::unordered_map<std::string, FieldIndex>& fields() const { return fields_; }
  size_t field_count() const { return fields_.size(); }

  //! Approximate heap bytes: the bitmaps, terms and keys, and the per-slot bookkeeping.
  size_t memory_bytes() const;

  //! A number that changes with every change to the index and is never shared by two indexes of
  //! the process, so an answer computed from the index can be kept while it stays the same.
  uint64_t generation() const { return generation_.value; }

  //! The persisted form: field count, then per field its name, kind tag and body, all integers
  //! u32 little-endian, bitmaps in the Roaring portable format behind a u32 length.
  Result<ByteBuffer> to_bytes() const;
  //! Reads the persisted form. Damaged bytes give an error and no index.
  static Result<MetadataIndex> from_bytes(ByteSpan bytes);

  //! Calls `fn` with the metadata of the record in `slot`, or with null when it has none.
  using MetadataReader =
      std::function<void(uint32_t slot, const std::function<void(const nlohmann::json*)>& fn)>;
  //! The bytes do not keep whether a numeric value was an integer or a float, so equality on
  //! the integral keys of an index read from bytes cannot be answered from it. This reads those
  //! slots' values once and settles their kinds; slots whose value is not found stay unknown.
  void settle_loaded_kinds(const MetadataReader& read);

 private:
  using TermEntry = KeywordIndex::TermMap::value_type;
  using NumericEntry = NumericIndex::EntryMap::value_type;

  // One value a slot is indexed under. `field` points at a node of `fields_` (fields are never
  // dropped); `term` / `entry` at the node holding the slot, which lives while the slot is in it.
  struct Posting {
    FieldIndex* field;
    union {
      TermEntry* term;      // keyword fields
      NumericEntry* entry;  // numeric fields
      void* none;           // boolean fields: the slot is cleared from both sets
    };
  };

  // Slots read by `from_bytes` have no postings list until first touched; until then their
  // values are found through these per-field run tables, built from the bitmaps while reading.
  struct LoadedRun {
    uint32_t first;
    uint32_t last;
    uint32_t value;  // index into `terms` or `keys`
  };
  struct LoadedField {
    FieldIndex* field;
    std::vector<LoadedRun> runs;  // sorted by `first`, disjoint
    std::vector<std::string> terms;
    std::vector<double> keys;
  };

  static uint64_t next_generation();
  // A moved-from index takes a fresh number, so it never answers for what it handed over.
  struct Generation {
    uint64_t value = next_generation();
    Generation() = default;
    Generation(Generation&& o) noexcept : value(o.value) { o.value = next_generation(); }
    Generation& operator=(Generation&& o) noexcept {
      value = o.value;
      o.value = next_generation();
      return *this;
    }
  };
  void touch() { generation_.value = next_generation(); }
  FieldIndex* field_of_kind(const std::string& name, FieldKind kind);
  void materialize(uint32_t slot);
  static void drop(uint32_t slot, const Posting& p);

  std::unordered_map<std::string, FieldIndex> fields_;
  //! The values each slot is indexed under, so removal touches only those.
  std::unordered_map<uint32_t, std::vector<Posting>> postings_;
  //! Slots from `from_bytes` not yet moved into `postings_`, and their lookup tables.
  Roaring loaded_;
  std::vector<LoadedField> loaded_fields_;
  Generation generation_;
};

}  // namespace tarndb
