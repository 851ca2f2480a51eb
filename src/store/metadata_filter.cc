/*
 * Builds filter trees and evaluates them either against one JSON record or against a metadata
 * index. Each factory fills just the members its kind uses, and the accessors check the kind
 * before handing one out. Per-record evaluation strips Nots, recurses through And and Or, and ends
 * in matches_leaf with a plain true or false. Index evaluation walks the same tree but has a third
 * outcome, nullopt, meaning the index cannot tell; one such child makes the whole parent
 * unanswerable. An empty bitmap is different: it is a definite answer that no slot matches.
 */
#include "store/metadata_filter.h"

#include <cmath>
#include <utility>

#include "common/check.h"
#include "common/json_util.h"
#include "index/metadata_index.h"

namespace tarndb {

using nlohmann::json;

namespace {

// The kinds whose operand is bound_. A new comparison kind has to be added here as well as to the
// switches below, or bound() will reject it.
bool is_comparison(MetadataFilter::Kind k) {
  using K = MetadataFilter::Kind;
  return k == K::kGte || k == K::kLt || k == K::kGt || k == K::kLte;
}

}  // namespace

// ---- Construction and accessors

MetadataFilter MetadataFilter::Eq(std::string field, json value) {
  MetadataFilter f(Kind::kEq);
  f.field_ = std::move(field);
  f.value_ = std::move(value);
  return f;
}

MetadataFilter MetadataFilter::Ne(std::string field, json value) {
  MetadataFilter f(Kind::kNe);
  f.field_ = std::move(field);
  f.value_ = std::move(value);
  return f;
}

// These factories differ only in name and kind. The bound is stored as given, NaN and infinities
// included; evaluation deals with those.
#define TARN_COMPARISON_FACTORY(Name, K)                              \
  MetadataFilter MetadataFilter::Name(std::string field, double b) {  \
    MetadataFilter f(Kind::K);                                        \
    f.field_ = std::move(field);                                      \
    f.bound_ = b;                                                     \
    return f;                                                         \
  }
TARN_COMPARISON_FACTORY(Gte, kGte)
TARN_COMPARISON_FACTORY(Lt, kLt)
TARN_COMPARISON_FACTORY(Gt, kGt)
TARN_COMPARISON_FACTORY(Lte, kLte)
#undef TARN_COMPARISON_FACTORY

MetadataFilter MetadataFilter::In(std::string field, std::vector<json> values) {
  MetadataFilter f(Kind::kIn);
  f.field_ = std::move(field);
  f.values_ = std::move(values);
  return f;
}

MetadataFilter MetadataFilter::Contains(std::string field, std::string substring) {
  MetadataFilter f(Kind::kContains);
  f.field_ = std::move(field);
  f.substring_ = std::move(substring);
  return f;
}

MetadataFilter MetadataFilter::And(std::vector<MetadataFilter> filters) {
  MetadataFilter f(Kind::kAnd);
  f.children_ = std::move(filters);
  return f;
}

MetadataFilter MetadataFilter::Or(std::vector<MetadataFilter> filters) {
  MetadataFilter f(Kind::kOr);
  f.children_ = std::move(filters);
  return f;
}

MetadataFilter MetadataFilter::Not(MetadataFilter inner) {
  MetadataFilter f(Kind::kNot);
  // matches and inner() call front() on this vector without looking at its size, so a Not must
  // hold its operand from the start.
  f.children_.push_back(std::move(inner));
  return f;
}

const std::string& MetadataFilter::field() const {
  // Logical nodes never set field_, so asking one for its name trips the check instead of
  // returning an empty string.
  TARN_CHECK(kind_ != Kind::kAnd && kind_ != Kind::kOr && kind_ != Kind::kNot,
             "field() of a logical filter");
  return field_;
}

const json& MetadataFilter::value() const {
  TARN_CHECK(kind_ == Kind::kEq || kind_ == Kind::kNe, "value() of a filter without one");
  return value_;
}

double MetadataFilter::bound() const {
  TARN_CHECK(is_comparison(kind_), "bound() of a filter without one");
  return bound_;
}

const std::vector<json>& MetadataFilter::values() const {
  TARN_CHECK(kind_ == Kind::kIn, "values() of a filter other than In");
  return values_;
}

const std::string& MetadataFilter::substring() const {
  TARN_CHECK(kind_ == Kind::kContains, "substring() of a filter other than Contains");
  return substring_;
}

const std::vector<MetadataFilter>& MetadataFilter::children() const {
  // Not keeps its operand in children_ too, but callers must reach it through inner().
  TARN_CHECK(kind_ == Kind::kAnd || kind_ == Kind::kOr, "children() of a filter other than And/Or");
  return children_;
}

const MetadataFilter& MetadataFilter::inner() const {
  TARN_CHECK(kind_ == Kind::kNot, "inner() of a filter other than Not");
  return children_.front();
}

// ---- Per-record evaluation

bool MetadataFilter::matches(const json& metadata) const {
  // A chain of Nots toggles the result; walk it without recursing.
  const MetadataFilter* f = this;
  bool negate = false;
  // Afterwards f is the first node that is not a Not. Two Nots bring negate back to false, three
  // leave it true.
  while (f->kind_ == Kind::kNot) {
    negate = !negate;
    f = &f->children_.front();
  }
  bool result;
  if (f->kind_ == Kind::kAnd) {
    result = true;
    // The first failing child settles an And, so later children are not evaluated; with no
    // children the initial true stands.
    for (const MetadataFilter& c : f->children_) {
      if (!c.matches(metadata)) {
        result = false;
        break;
      }
    }
  } else if (f->kind_ == Kind::kOr) {
    result = false;
    for (const MetadataFilter& c : f->children_) {
      if (c.matches(metadata)) {
        result = true;
        break;
      }
    }
  } else {
    result = f->matches_leaf(metadata);
  }
  // Inverts the result when negate is set. Not(Eq) on a record without the field therefore gives
  // true, where Ne gives false.
  return result != negate;
}

bool MetadataFilter::matches_leaf(const json& metadata) const {
  // These two exits come before the kind is looked at, which is why Ne is not simply the negation
  // of Eq.
  if (!metadata.is_object()) return false;
  auto it = metadata.find(field_);
  if (it == metadata.end()) return false;
  const json& v = *it;
  switch (kind_) {
    case Kind::kEq:
      return json_equal(v, value_);
    case Kind::kNe:
      return !json_equal(v, value_);
    case Kind::kGte:
    case Kind::kLt:
    case Kind::kGt:
    case Kind::kLte: {
      const auto n = json_number_as_f64(v);
      // A value that is not a number fails every comparison: the string "1" is not below 5.
      if (!n) return false;
      // IEEE comparisons are false whenever NaN is involved.
      if (kind_ == Kind::kGte) return *n >= bound_;
      if (kind_ == Kind::kLt) return *n < bound_;
      if (kind_ == Kind::kGt) return *n > bound_;
      return *n <= bound_;
    }
    case Kind::kIn:
      for (const json& x : values_) {
        if (json_equal(v, x)) return true;
      }
      return false;
    case Kind::kContains:
      // A str field: a substring test. A list field: one of its elements is that very str.
      if (v.is_string()) {
        // find returns 0 for an empty substring, so that matches every string, even an empty one.
        return v.get_ref<const json::string_t&>().find(substring_) != std::string::npos;
      }
      if (v.is_array()) {
        // Elements are compared whole and nested lists are not searched: ["red"] matches "red" but
        // not "re", while the plain string "red" matches both.
        for (const json& element : v.get_ref<const json::array_t&>()) {
          if (element.is_string() && element.get_ref<const json::string_t&>() == substring_) {
            return true;
          }
        }
      }
      return false;
    default:
      // matches handles And, Or and Not itself and passes on leaves only.
      TARN_CHECK(false, "matches_leaf on a logical filter");
      return false;
  }
}

// ---- Bitmap evaluation

std::optional<Roaring> MetadataFilter::equal_bitmap(const MetadataIndex& index,
                                                    const json& x) const {
  const FieldIndex* field = index.get(field_);
  if (field == nullptr) return std::nullopt;
  // The JSON type of x picks the sub-index to ask. A field without that sub-index gives no answer
  // rather than an empty bitmap.
  switch (x.type()) {
    case json::value_t::string: {
      const KeywordIndex* kw = field->keyword();
      if (kw == nullptr) return std::nullopt;
      const Roaring* slots = kw->get(x.get_ref<const json::string_t&>());
      if (slots == nullptr) return std::nullopt;
      // Returns a copy, so And and Or can combine into it without altering the index's own bitmap.
      return *slots;
    }
    case json::value_t::boolean: {
      const BooleanIndex* b = field->boolean();
      if (b == nullptr) return std::nullopt;
      return x.get_ref<const json::boolean_t&>() ? b->true_docs() : b->false_docs();
    }
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: {
      const NumericIndex* num = field->numeric();
      if (num == nullptr) return std::nullopt;
      // Kind-aware: the key 1.0 holds both the integer 1 and the float 1.0, which differ.
      return num->equal_docs(x);
    }
    default:
      return std::nullopt;  // null, arrays and objects are never indexed
  }
}

std::optional<Roaring> MetadataFilter::evaluate_bitmap(const MetadataIndex& index) const {
  switch (kind_) {
    case Kind::kEq:
      return equal_bitmap(index, value_);
    case Kind::kGte:
    case Kind::kLt:
    case Kind::kGt:
    case Kind::kLte: {
      const FieldIndex* field = index.get(field_);
      const NumericIndex* num = field != nullptr ? field->numeric() : nullptr;
      if (num == nullptr) return std::nullopt;
      // A NaN bound yields no entries (entries_range), like the NaN comparison of `matches`.
      // The open ends reach the infinities so that both modes agree on every key.
      switch (kind_) {
        // Each kind closes one end and leaves the other open. With values -2, 1, 5.5 and 10, Gt 1
        // selects 5.5 and 10, and Gte 1 adds the 1.
        case Kind::kGte:
          return num->range_docs(NumericBound::included(bound_), NumericBound::unbounded());
        case Kind::kGt:
          return num->range_docs(NumericBound::excluded(bound_), NumericBound::unbounded());
        case Kind::kLt:
          return num->range_docs(NumericBound::unbounded(), NumericBound::excluded(bound_));
        default:
          return num->range_docs(NumericBound::unbounded(), NumericBound::included(bound_));
      }
    }
    case Kind::kIn: {
      Roaring out;
      for (const json& x : values_) {
        std::optional<Roaring> part = equal_bitmap(index, x);
        // Skipping an unanswerable value could lose matching slots, so it gives up on the whole
        // list. An empty list never gets here and returns an empty bitmap.
        if (!part) return std::nullopt;
        out |= *part;
      }
      return out;
    }
    case Kind::kAnd: {
      if (children_.empty()) return std::nullopt;  // matches everything, including unindexed slots
      // Unset until the first child answers, because intersecting with an initially empty bitmap
      // would always give nothing. Children {0, 2} and {1, 2} leave {2}.
      std::optional<Roaring> out;
      for (const MetadataFilter& c : children_) {
        std::optional<Roaring> part = c.evaluate_bitmap(index);
        // Ignoring this child would return slots that only the other children accept.
        if (!part) return std::nullopt;
        if (!out) {
          out = std::move(part);
        } else {
          *out &= *part;
        }
      }
      return out;
    }
    case Kind::kOr: {
      // Empty is the right start for a union, so an Or without children selects no slots.
      Roaring out;
      for (const MetadataFilter& c : children_) {
        std::optional<Roaring> part = c.evaluate_bitmap(index);
        if (!part) return std::nullopt;
        out |= *part;
      }
      return out;
    }
    // Negation needs a set to subtract from: the slots having the field for Ne, every slot for
    // Not. Neither is built here, so these go to matches.
    case Kind::kNe:
    case Kind::kContains:
    case Kind::kNot:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tarndb
