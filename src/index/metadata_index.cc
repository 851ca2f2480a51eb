/*
 * Indexes JSON metadata by field, mapping each value to a bitmap of the slots that hold it:
 * strings by term, booleans in two bitmaps and numbers by f64 key. index_json first removes what a
 * slot had, then files its values and keeps a list of postings pointing at them, so that remove
 * can undo them without searching all values. An index read by from_bytes has run tables in place
 * of postings, and a slot's list is built from them when the slot is first removed or re-indexed.
 * Numeric slots also carry their JSON kind, which equal_docs needs to tell integers from floats;
 * after a load it is partly unknown until settle_loaded_kinds reads the records.
 */
#include "index/metadata_index.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "common/bitmap_io.h"
#include "common/check.h"
#include "common/json_util.h"

namespace tarndb {

using nlohmann::json;

namespace {

// An f64 key that an integer could also convert to: finite and without a fractional part.
bool integral_key(double x) { return std::isfinite(x) && std::floor(x) == x; }

// OK means that the value fits in 32 bits; an error is returned when it does not. Writers call it
// before narrowing a size to uint32_t, which would otherwise silently wrap and corrupt the length
// prefix.
Status exceeds_u32(const char* label, size_t value) {
  if (value <= std::numeric_limits<uint32_t>::max()) return Status::OK();
  return Status::InvalidData(std::string(label) + " exceeds u32::MAX: " + std::to_string(value));
}

// The limit itself is still accepted. Readers call it on a decoded count or length before using
// it.
Status over_limit(const char* label, uint32_t value, uint32_t limit) {
  if (value <= limit) return Status::OK();
  return Status::InvalidData(std::string(label) + " too large: " + std::to_string(value) + " > " +
                             std::to_string(limit));
}

// Writes a u32 length and the bitmap's portable bytes.
Status put_bitmap(ByteBuffer& out, const char* label, const Roaring& bitmap) {
  // The size is needed ahead of the bytes because the length prefix comes first; it must equal
  // what append_portable_bitmap then writes, or the reader loses its place.
  const size_t size = portable_bitmap_size(bitmap);
  TARN_RETURN_IF_ERROR(exceeds_u32(label, size));
  put_fixed32(out, static_cast<uint32_t>(size));
  append_portable_bitmap(bitmap, out);
  return Status::OK();
}

Status put_string(ByteBuffer& out, const char* label, const std::string& s) {
  TARN_RETURN_IF_ERROR(exceeds_u32(label, s.size()));
  put_fixed32(out, static_cast<uint32_t>(s.size()));
  put_bytes(out, s);
  return Status::OK();
}

// Reads a u32 length (checked against `label`'s limit) and the bitmap behind it.
Result<Roaring> get_bitmap(Decoder& d, const char* label, std::vector<BitmapRun>* runs) {
  TARN_ASSIGN_OR_RETURN(uint32_t length, d.fixed32());
  // The length is checked before the bytes are taken. runs may be null when the caller has no use
  // for the bitmap's runs, as with booleans.
  TARN_RETURN_IF_ERROR(over_limit(label, length, MetadataIndex::kMaxBitmapBytes));
  TARN_ASSIGN_OR_RETURN(ByteSpan raw, d.bytes(length));
  return read_portable_bitmap(raw, runs);
}

Result<std::string> get_string(Decoder& d, const char* label, uint32_t limit) {
  TARN_ASSIGN_OR_RETURN(uint32_t length, d.fixed32());
  TARN_RETURN_IF_ERROR(over_limit(label, length, limit));
  return d.utf8(length);
}

}  // namespace

// Plain < would make NaN equivalent to every number and break the ordering the map depends on.
// Here 5 < NaN is true, NaN < 5 is false, and two NaNs are equivalent, so they share one key.
bool F64KeyLess::operator()(double a, double b) const {
  if (std::isnan(a)) return false;  // NaN is the greatest key
  if (std::isnan(b)) return true;
  return a < b;  // -0 and +0 compare equal
}

// ---- KeywordIndex, NumericIndex, FieldIndex

const Roaring* KeywordIndex::get(const std::string& term) const {
  auto it = terms_.find(term);
  return it == terms_.end() ? nullptr : &it->second;
}

// Goes by key alone, so integer 2 and float 2.0 share the answer, as do -0 and +0. Use equal_docs
// where the JSON kind matters.
const Roaring* NumericIndex::get_eq(double x) const {
  auto it = entries_.find(x);
  return it == entries_.end() ? nullptr : &it->second;
}

// Turns the two bounds into a half-open iterator range. With keys 1, 2, 3 and the range above 1 up
// to and including 3, first is upper_bound(1), at key 2, and last is upper_bound(3), the end, so 2
// and 3 are returned. The bitmap pointers lead into entries_ and die with their entry.
std::vector<std::pair<double, const Roaring*>> NumericIndex::entries_range(NumericBound lo,
                                                                           NumericBound hi) const {
  using Kind = NumericBound::Kind;
  std::vector<std::pair<double, const Roaring*>> out;
  if ((lo.kind != Kind::kUnbounded && std::isnan(lo.value)) ||
      (hi.kind != Kind::kUnbounded && std::isnan(hi.value))) {
    return out;
  }
  const F64KeyLess less;
  if (lo.kind != Kind::kUnbounded && hi.kind != Kind::kUnbounded) {
    // Reject empty ranges before taking iterators, so that `first` never passes `last`.
    if (less(hi.value, lo.value)) return out;
    // With equal bounds, only a range closed at both ends can hold a key. For 2 excluded on both
    // sides, first would lie after key 2 and last on it, and the loop would run past last.
    const bool same = !less(lo.value, hi.value);
    if (same && (lo.kind == Kind::kExcluded || hi.kind == Kind::kExcluded)) return out;
  }
  auto first = lo.kind == Kind::kUnbounded  ? entries_.begin()
               : lo.kind == Kind::kIncluded ? entries_.lower_bound(lo.value)
                                            : entries_.upper_bound(lo.value);
  auto last = hi.kind == Kind::kUnbounded  ? entries_.end()
              : hi.kind == Kind::kIncluded ? entries_.upper_bound(hi.value)
                                           : entries_.lower_bound(hi.value);
  for (auto it = first; it != last; ++it) {
    if (std::isnan(it->first)) break;  // NaN keys sort last and lie in no range
    out.emplace_back(it->first, &it->second);
  }
  return out;
}

Roaring NumericIndex::range_docs(NumericBound lo, NumericBound hi) const {
  const auto entries = entries_range(lo, hi);
  if (entries.empty()) return Roaring();
  // A single key needs no union; its bitmap is copied.
  if (entries.size() == 1) return *entries[0].second;
  std::vector<const Roaring*> inputs;
  inputs.reserve(entries.size());
  for (const auto& e : entries) inputs.push_back(e.second);
  return Roaring::fastunion(inputs.size(), inputs.data());
}

// Both ends are included, so min equal to max selects one key. A min above max or a NaN gives an
// empty result.
Roaring NumericIndex::get_range(double min, double max) const {
  return range_docs(NumericBound::included(min), NumericBound::included(max));
}

// Finds out, for numeric slots loaded from bytes, whether each held a float, an inexact integer or
// an exact one, by looking at its record through read. Until then equal_docs gives no answer for a
// key that has such a slot.
void MetadataIndex::settle_loaded_kinds(const MetadataReader& read) {
  touch();
  for (auto& [name, field] : fields_) {
    auto* num = std::get_if<NumericIndex>(&field.index_);
    if (num == nullptr || num->unknown_docs_.isEmpty()) continue;
    // Gathered apart because unknown_docs_ is being iterated. The callback has to run before read
    // returns, since this bitmap is subtracted right after the loop.
    Roaring settled;
    for (const uint32_t slot : num->unknown_docs_) {
      read(slot, [&, slot](const json* metadata) {
        // A slot with no record, or whose field is missing or no number, stays unknown: nothing is
        // assumed about its kind.
        if (metadata == nullptr || !metadata->is_object()) return;
        const auto it = metadata->find(name);
        if (it == metadata->end() || !it->is_number()) return;
        if (it->is_number_float()) {
          num->float_docs_.add(slot);
        } else if (!json_integer_exact_in_f64(*it)) {
          num->inexact_docs_.add(slot);
        }
        // An exact integer joins neither kind set; just leaving unknown_docs_ is what marks it as
        // one.
        settled.add(slot);
      });
    }
    num->unknown_docs_ -= settled;
  }
}

// Finds the slots whose number equals x in both value and JSON kind. An empty optional means the
// index gives no answer, which differs from an empty bitmap; a key without an entry is reported
// that way too.
std::optional<Roaring> NumericIndex::equal_docs(const json& x) const {
  const auto kind = json_number_kind(x);
  if (!kind) return std::nullopt;
  const double key = *json_number_as_f64(x);
  if (std::isnan(key)) return std::nullopt;
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  const Roaring& slots = it->second;
  // Only integral keys can hold slots of unknown kind (see from_bytes); they may be integers
  // or floats, and telling them apart needs the records.
  if (slots.intersect(unknown_docs_)) return std::nullopt;
  // If key 3 holds slots 4 and 9 and only 9 came from 3.0, a query for 3.0 yields 9 and a query
  // for the integer 3 yields 4.
  if (*kind == JsonNumberKind::kFloat) return slots & float_docs_;
  // An integer that f64 cannot hold shares its key with other integers.
  if (!json_integer_exact_in_f64(x)) return std::nullopt;
  // The remaining slots hold exactly representable integers with this key: the integer x (the
  // key's sign also settles the non-negative / negative split, integers having no -0).
  Roaring out = slots;
  out -= float_docs_;
  // The integer 9007199254740993 rounds to the key 9007199254740992. Its slot is marked inexact,
  // so a query for 9007199254740992 must take it out here.
  out -= inexact_docs_;
  return out;
}

// Chooses the variant alternative that the kind stands for. Other code calls std::get on index_
// after checking the kind, so the two must agree.
FieldIndex::FieldIndex(FieldKind kind) {
  switch (kind) {
    case FieldKind::kKeyword:
      index_.emplace<KeywordIndex>();
      break;
    case FieldKind::kBoolean:
      index_.emplace<BooleanIndex>();
      break;
    case FieldKind::kNumeric:
      index_.emplace<NumericIndex>();
      break;
  }
}

// ---- MetadataIndex: lookups

const FieldIndex* MetadataIndex::get(const std::string& field) const {
  // A pure lookup: an unknown field gives null and is not created, unlike in keyword_index and its
  // siblings.
  auto it = fields_.find(field);
  return it == fields_.end() ? nullptr : &it->second;
}

// Creates the field on first use, and that first kind then sticks. If a field was first seen with
// a number, a later string for it gets null here and index_json leaves it out. Removing all its
// values does not free the field for another kind.
FieldIndex* MetadataIndex::field_of_kind(const std::string& name, FieldKind kind) {
  touch();
  // Postings and loaded tables hold pointers to the field, so the elements of fields_ must stay in
  // place when the map grows.
  FieldIndex& field = fields_.try_emplace(name, kind).first->second;
  return field.kind() == kind ? &field : nullptr;
}

// Not a const method, because asking for an absent field creates it, empty, as a keyword field.
// Null means that the field exists with another kind. The boolean and numeric versions work alike.
const KeywordIndex* MetadataIndex::keyword_index(const std::string& field) {
  FieldIndex* f = field_of_kind(field, FieldKind::kKeyword);
  return f != nullptr ? f->keyword() : nullptr;
}

const BooleanIndex* MetadataIndex::boolean_index(const std::string& field) {
  FieldIndex* f = field_of_kind(field, FieldKind::kBoolean);
  return f != nullptr ? f->boolean() : nullptr;
}

const NumericIndex* MetadataIndex::numeric_index(const std::string& field) {
  FieldIndex* f = field_of_kind(field, FieldKind::kNumeric);
  return f != nullptr ? f->numeric() : nullptr;
}

// ---- MetadataIndex: writes

uint64_t MetadataIndex::next_generation() {
  // One counter serves all instances, so two indexes do not draw the same number; the first one
  // handed out is 1. Relaxed order is enough because the value publishes no other data.
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Replaces everything indexed for the slot with the top-level members of the object.
void MetadataIndex::index_json(uint32_t slot, const json& metadata) {
  touch();
  // Re-indexing replaces: a slot is listed under at most one value per field, and a value the
  // slot no longer has must not answer for it.
  remove(slot);
  // The old values are already gone by now, so metadata that is not an object leaves the slot with
  // nothing indexed.
  if (!metadata.is_object()) return;

  std::vector<Posting> list;
  for (auto it = metadata.cbegin(); it != metadata.cend(); ++it) {
    const json& value = it.value();
    Posting p;
    // A boolean posting has no entry to point at; drop clears both of its bitmaps. Strings and
    // numbers set term or entry below.
    p.none = nullptr;
    switch (value.type()) {
      case json::value_t::boolean: {
        p.field = field_of_kind(it.key(), FieldKind::kBoolean);
        // The field already has another kind. The continue belongs to the member loop, so no
        // posting is recorded for this value.
        if (p.field == nullptr) continue;
        auto& b = std::get<BooleanIndex>(p.field->index_);
        if (value.get_ref<const json::boolean_t&>()) {
          b.true_docs_.add(slot);
          // A slot may be in just one of the two bitmaps; from_bytes rejects data that breaks
          // this.
          b.false_docs_.remove(slot);
        } else {
          b.false_docs_.add(slot);
          b.true_docs_.remove(slot);
        }
        break;
      }
      case json::value_t::string: {
        p.field = field_of_kind(it.key(), FieldKind::kKeyword);
        if (p.field == nullptr) continue;
        auto& terms = std::get<KeywordIndex>(p.field->index_).terms_;
        auto term = terms.try_emplace(value.get_ref<const json::string_t&>()).first;
        term->second.add(slot);
        // Points at the map element itself, which has to stay put while other terms come and go.
        // drop erases an element only once its bitmap is empty, so no other slot's posting is left
        // dangling.
        p.term = &*term;
        break;
      }
      case json::value_t::number_integer:
      case json::value_t::number_unsigned:
      case json::value_t::number_float: {
        p.field = field_of_kind(it.key(), FieldKind::kNumeric);
        if (p.field == nullptr) continue;
        const double x = *json_number_as_f64(value);
        // NaN is not filed under any key, though the numeric field has been created by this point.
        if (std::isnan(x)) continue;
        auto& num = std::get<NumericIndex>(p.field->index_);
        auto entry = num.entries_.try_emplace(x).first;
        entry->second.add(slot);
        // Records what the f64 key loses. A float goes into one set, an integer that f64 cannot
        // hold into the other, and an exact integer into neither.
        if (value.is_number_float()) {
          num.float_docs_.add(slot);
        } else if (!json_integer_exact_in_f64(value)) {
          num.inexact_docs_.add(slot);
        }
        p.entry = &*entry;
        break;
      }
      default:
        continue;  // null, arrays and objects are not indexed
    }
    list.push_back(p);
  }
  // emplace would keep an existing list, so this depends on the remove above having erased the
  // slot's old one.
  if (!list.empty()) postings_.emplace(slot, std::move(list));
}

// Undoes one posting. The caller must discard the posting afterwards, as the element it points to
// may have been erased.
void MetadataIndex::drop(uint32_t slot, const Posting& p) {
  switch (p.field->kind()) {
    case FieldKind::kKeyword: {
      p.term->second.remove(slot);
      // A value without slots is erased, so lookups and the saved form do not carry empty terms.
      // This slot was the last holder, so nobody else refers to the element.
      if (p.term->second.isEmpty()) {
        auto& terms = std::get<KeywordIndex>(p.field->index_).terms_;
        terms.erase(terms.find(p.term->first));
      }
      break;
    }
    case FieldKind::kBoolean: {
      auto& b = std::get<BooleanIndex>(p.field->index_);
      b.true_docs_.remove(slot);
      b.false_docs_.remove(slot);
      break;
    }
    case FieldKind::kNumeric: {
      auto& num = std::get<NumericIndex>(p.field->index_);
      p.entry->second.remove(slot);
      // The lookup also works for a NaN key, which can come from loaded bytes, because F64KeyLess
      // treats NaNs as equivalent.
      if (p.entry->second.isEmpty()) num.entries_.erase(num.entries_.find(p.entry->first));
      // The kind marks go with the value. A mark left behind would be applied to whatever number
      // the slot gets next, and equal_docs would sort it wrongly.
      num.float_docs_.remove(slot);
      num.inexact_docs_.remove(slot);
      num.unknown_docs_.remove(slot);
      break;
    }
  }
}

void MetadataIndex::remove(uint32_t slot) {
  touch();
  // A loaded slot has no postings yet. Without this step the lookup below would find nothing and
  // its values would stay in the bitmaps.
  if (!loaded_.isEmpty() && loaded_.contains(slot)) materialize(slot);
  auto it = postings_.find(slot);
  if (it == postings_.end()) return;
  for (const Posting& p : it->second) drop(slot, p);
  postings_.erase(it);
}

// Builds the postings list of a slot read from bytes, from the loaded run tables. A loaded slot
// is materialised before anything changes its values, so the bitmaps still hold it exactly
// where the tables say.
void MetadataIndex::materialize(uint32_t slot) {
  std::vector<Posting> list;
  for (LoadedField& lf : loaded_fields_) {
    Posting p;
    p.field = lf.field;
    p.none = nullptr;
    // Boolean fields have no runs, as membership in either bitmap already says all that a posting
    // needs.
    if (lf.field->kind() == FieldKind::kBoolean) {
      const auto& b = std::get<BooleanIndex>(lf.field->index_);
      if (b.true_docs_.contains(slot) || b.false_docs_.contains(slot)) list.push_back(p);
      continue;
    }
    // Runs are sorted and disjoint, so only the last one starting at or before the slot can hold
    // it. With runs 2 to 5 and 9 to 9, slot 7 finds the second as the first later one, steps back
    // to 2 to 5, and is skipped since 7 > 5.
    auto run = std::upper_bound(lf.runs.begin(), lf.runs.end(), slot,
                                [](uint32_t s, const LoadedRun& r) { return s < r.first; });
    if (run == lf.runs.begin() || slot > std::prev(run)->last) continue;
    // The value number is a position in lf.terms or lf.keys, depending on the field's kind.
    const uint32_t value = std::prev(run)->value;
    if (lf.field->kind() == FieldKind::kKeyword) {
      auto& terms = std::get<KeywordIndex>(lf.field->index_).terms_;
      auto term = terms.find(lf.terms[value]);
      TARN_CHECK(term != terms.end() && term->second.contains(slot), "loaded slot left its term");
      p.term = &*term;
    } else {
      auto& entries = std::get<NumericIndex>(lf.field->index_).entries_;
      auto entry = entries.find(lf.keys[value]);
      TARN_CHECK(entry != entries.end() && entry->second.contains(slot),
                 "loaded slot left its numeric key");
      p.entry = &*entry;
    }
    list.push_back(p);
  }
  if (!list.empty()) postings_.emplace(slot, std::move(list));
  // From here on the postings list alone speaks for the slot, so it is not built a second time.
  loaded_.remove(slot);
  // Once the last loaded slot is converted the tables have no further use. Swapping with an empty
  // vector gives back the memory, which clear would keep.
  if (loaded_.isEmpty()) std::vector<LoadedField>().swap(loaded_fields_);
}

// ---- Memory

size_t MetadataIndex::memory_bytes() const {
  // Hash and tree nodes are counted at their payload plus two pointers; allocator overhead and
  // bucket arrays are left out.
  constexpr size_t kNodeOverhead = 2 * sizeof(void*);
  // Passing false asks for the size in the library's native format, not the portable one, and
  // stands in for the heap use of the bitmap.
  auto bitmap = [](const Roaring& b) { return b.getSizeInBytes(false); };
  size_t bytes = 0;
  for (const auto& [name, field] : fields_) {
    bytes += kNodeOverhead + sizeof(FieldIndex) + name.capacity();
    if (const KeywordIndex* kw = field.keyword()) {
      for (const auto& [term, slots] : kw->terms()) {
        bytes += kNodeOverhead + sizeof(KeywordIndex::TermMap::value_type) + term.capacity() +
                 bitmap(slots);
      }
    } else if (const BooleanIndex* b = field.boolean()) {
      bytes += bitmap(b->true_docs()) + bitmap(b->false_docs());
    } else if (const NumericIndex* num = field.numeric()) {
      for (const auto& [key, slots] : num->entries()) {
        bytes += kNodeOverhead + sizeof(NumericIndex::EntryMap::value_type) + bitmap(slots);
      }
      bytes += bitmap(num->float_docs_) + bitmap(num->inexact_docs_) + bitmap(num->unknown_docs_);
    }
  }
  for (const auto& [slot, list] : postings_) {
    bytes += kNodeOverhead + sizeof(decltype(postings_)::value_type) +
             list.capacity() * sizeof(Posting);
  }
  bytes += bitmap(loaded_);
  for (const LoadedField& lf : loaded_fields_) {
    bytes += sizeof(LoadedField) + lf.runs.capacity() * sizeof(LoadedRun) +
             lf.keys.capacity() * sizeof(double);
    // These terms are copies of the keys in terms_, so loaded text counts twice until the tables
    // are released.
    for (const std::string& t : lf.terms) bytes += sizeof(std::string) + t.capacity();
  }
  return bytes;
}

// ---- Persisted form

Result<ByteBuffer> MetadataIndex::to_bytes() const {
  ByteBuffer out;
  TARN_RETURN_IF_ERROR(exceeds_u32("field count", fields_.size()));
  // The layout is a field count, then for each field its name, a kind tag and a body that depends
  // on the kind. Postings are not written; they can be rebuilt from the bitmaps.
  put_fixed32(out, static_cast<uint32_t>(fields_.size()));
  for (const auto& [name, field] : fields_) {
    TARN_RETURN_IF_ERROR(put_string(out, "field name length", name));
    // The numeric values of FieldKind are part of the saved form, so renumbering them would make
    // older bytes read as other kinds.
    put_u8(out, static_cast<uint8_t>(field.kind()));
    if (const KeywordIndex* kw = field.keyword()) {
      TARN_RETURN_IF_ERROR(exceeds_u32("term count", kw->terms_.size()));
      put_fixed32(out, static_cast<uint32_t>(kw->terms_.size()));
      for (const auto& [term, slots] : kw->terms_) {
        TARN_RETURN_IF_ERROR(put_string(out, "term length", term));
        TARN_RETURN_IF_ERROR(put_bitmap(out, "bitmap length", slots));
      }
    } else if (const BooleanIndex* b = field.boolean()) {
      TARN_RETURN_IF_ERROR(put_bitmap(out, "true bitmap", b->true_docs_));
      TARN_RETURN_IF_ERROR(put_bitmap(out, "false bitmap", b->false_docs_));
    } else {
      // The float and inexact sets are not written. Even slots whose kind was known come back as
      // unknown if their key is a whole number.
      const NumericIndex& num = *field.numeric();
      TARN_RETURN_IF_ERROR(exceeds_u32("entries count", num.entries_.size()));
      put_fixed32(out, static_cast<uint32_t>(num.entries_.size()));
      // The map yields keys in ascending order, which from_bytes insists on.
      for (const auto& [key, slots] : num.entries_) {
        put_f64(out, key);
        TARN_RETURN_IF_ERROR(put_bitmap(out, "bitmap length", slots));
      }
    }
  }
  return out;
}

Result<MetadataIndex> MetadataIndex::from_bytes(ByteSpan bytes) {
  Decoder d(bytes);
  TARN_ASSIGN_OR_RETURN(uint32_t field_count, d.fixed32());
  TARN_RETURN_IF_ERROR(over_limit("field count", field_count, kMaxFields));

  MetadataIndex index;
  // Each field takes at least 9 bytes (name length, kind tag, a count or bitmap length), so the
  // remaining bytes bound how many fields can really follow.
  index.fields_.reserve(std::min<size_t>(field_count, d.remaining() / 9));
  std::vector<BitmapRun> runs;  // scratch, per bitmap
  for (uint32_t f = 0; f < field_count; ++f) {
    TARN_ASSIGN_OR_RETURN(std::string name, get_string(d, "field name length", kMaxNameLength));
    TARN_ASSIGN_OR_RETURN(uint8_t tag, d.u8());
    // The range check must come before the cast, because the FieldIndex constructor has no branch
    // for other values.
    if (tag > static_cast<uint8_t>(FieldKind::kNumeric)) {
      return Status::InvalidData("Unknown field index type: " + std::to_string(tag));
    }
    auto [field_it, fresh] = index.fields_.try_emplace(name, static_cast<FieldKind>(tag));
    if (!fresh) return Status::InvalidData("Duplicate metadata index field: " + name);
    FieldIndex& field = field_it->second;
    // The table keeps a pointer to the field, which must survive later insertions into fields_ as
    // well as the move of the finished index to the caller.
    LoadedField lf{&field, {}, {}, {}};

    // Records the runs of one value's bitmap under value number `value`.
    auto add_runs = [&](uint32_t value) {
      // One value can own several runs. Slots 1, 2, 3 and 8 under value 0 become the runs 1 to 3
      // and 8 to 8, both tagged 0.
      for (const BitmapRun& r : runs) lf.runs.push_back({r.first, r.last, value});
      runs.clear();
    };

    if (tag == static_cast<uint8_t>(FieldKind::kKeyword)) {
      auto& terms = std::get<KeywordIndex>(field.index_).terms_;
      TARN_ASSIGN_OR_RETURN(uint32_t term_count, d.fixed32());
      TARN_RETURN_IF_ERROR(over_limit("term count", term_count, kMaxTerms));
      // The count is just a claim by the input at this point, so the reservation is capped; the
      // table still grows if more terms really follow.
      terms.reserve(std::min(term_count, kTermReserve));
      for (uint32_t t = 0; t < term_count; ++t) {
        TARN_ASSIGN_OR_RETURN(std::string term, get_string(d, "term length", kMaxNameLength));
        TARN_ASSIGN_OR_RETURN(Roaring slots, get_bitmap(d, "bitmap length", &runs));
        if (terms.contains(term)) {
          return Status::InvalidData("Duplicate term in metadata index field: " + name);
        }
        if (slots.isEmpty()) continue;  // no value keeps an empty bitmap
        // The number is taken before the term is appended, so it is the position the term is about
        // to get in lf.terms.
        add_runs(static_cast<uint32_t>(lf.terms.size()));
        lf.terms.push_back(term);
        // Has to come before the emplace below, which moves the bitmap away.
        index.loaded_ |= slots;
        terms.emplace(std::move(term), std::move(slots));
      }
    } else if (tag == static_cast<uint8_t>(FieldKind::kBoolean)) {
      auto& b = std::get<BooleanIndex>(field.index_);
      // No runs are requested, since materialize asks the two bitmaps directly.
      TARN_ASSIGN_OR_RETURN(b.true_docs_, get_bitmap(d, "true bitmap", nullptr));
      TARN_ASSIGN_OR_RETURN(b.false_docs_, get_bitmap(d, "false bitmap", nullptr));
      if (b.true_docs_.intersect(b.false_docs_)) {
        return Status::InvalidData("Slot both true and false in metadata index field: " + name);
      }
      index.loaded_ |= b.true_docs_;
      index.loaded_ |= b.false_docs_;
    } else {
      auto& num = std::get<NumericIndex>(field.index_);
      TARN_ASSIGN_OR_RETURN(uint32_t entry_count, d.fixed32());
      TARN_RETURN_IF_ERROR(over_limit("entries count", entry_count, kMaxEntries));
      const F64KeyLess less;
      std::optional<double> prev;
      for (uint32_t e = 0; e < entry_count; ++e) {
        TARN_ASSIGN_OR_RETURN(double key, d.f64());
        TARN_ASSIGN_OR_RETURN(Roaring slots, get_bitmap(d, "bitmap length", &runs));
        // Each key must be strictly greater than the one before, which also rules out repeats, +0
        // after -0 and a second NaN.
        if (prev && !less(*prev, key)) {
          return Status::InvalidData("Numeric keys out of order in metadata index field: " + name);
        }
        // Updated before empty bitmaps are skipped, so their keys take part in the order check
        // too.
        prev = key;
        if (slots.isEmpty()) continue;
        add_runs(static_cast<uint32_t>(lf.keys.size()));
        lf.keys.push_back(key);
        // The bytes do not say which slots held integers. A key with a fraction (or an
        // infinite or NaN one) can only have come from a float; the rest stay unknown.
        (integral_key(key) ? num.unknown_docs_ : num.float_docs_) |= slots;
        index.loaded_ |= slots;
        // Keys arrive in ascending order, so the end is the right hint and no search through the
        // tree is needed.
        num.entries_.emplace_hint(num.entries_.end(), key, std::move(slots));
      }
    }

    // A slot has at most one value per field; overlapping bitmaps mean damaged bytes.
    std::sort(lf.runs.begin(), lf.runs.end(),
              [](const LoadedRun& a, const LoadedRun& b) { return a.first < b.first; });
    // After sorting by start, comparing neighbours is enough: if no run reaches into the next, no
    // two overlap. Runs 1 to 4 and 4 to 6 fail because 4 <= 4, so slot 4 would have two values.
    // This also gives materialize the order its binary search needs.
    for (size_t i = 1; i < lf.runs.size(); ++i) {
      if (lf.runs[i].first <= lf.runs[i - 1].last) {
        return Status::InvalidData("Slot " + std::to_string(lf.runs[i].first) +
                                   " has two values in metadata index field: " + name);
      }
    }
    lf.runs.shrink_to_fit();
    index.loaded_fields_.push_back(std::move(lf));
  }
  // Without loaded slots materialize would not run, and it is the place that otherwise frees the
  // tables.
  if (index.loaded_.isEmpty()) index.loaded_fields_.clear();
  return index;
}

}  // namespace tarndb
