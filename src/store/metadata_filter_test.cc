/*
 * Tests metadata filters in both evaluation modes, first with tables of hand-written cases and
 * then with random filters over random records. The tables fix the expected answer for matches and
 * for evaluate_bitmap, including when the index must decline. The random test keeps a plain map of
 * live records beside the index and uses matches on that map as the reference for each bitmap. It
 * repeats the comparison after updates and after a round trip through bytes, so map and index have
 * to be changed together at every step.
 */
#include "store/metadata_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "index/metadata_index.h"

namespace tarndb {
namespace {

using nlohmann::json;
using F = MetadataFilter;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Parsing matters for number storage: the text "1" becomes an unsigned integer, while
// json(int64_t{1}) is signed. Cases use both forms to show that they compare equal.
json J(const char* text) { return json::parse(text); }

// bits({}) is a present but empty bitmap, which the cases below keep apart from nullopt.
Roaring bits(std::initializer_list<uint32_t> values) {
  Roaring r;
  for (uint32_t v : values) r.add(v);
  return r;
}

TEST(MetadataFilter, Matches) {
  struct Case {
    const char* name;
    F filter;
    json metadata;
    bool expected;
  };
  std::vector<F> deep_not;
  // Many cases are near twins that differ in one detail. Eq of 1 fails on 1.0 while Gte 1.0
  // accepts the integer 1, because equality looks at the number's kind and comparisons convert to
  // f64. On an empty object, Ne is false but Not(Eq) is true.
  const std::vector<Case> cases = {
      {"int vs float", F::Eq("n", J("1")), J(R"({"n":1.0})"), false},
      {"int vs int", F::Eq("n", J("1")), J(R"({"n":1})"), true},
      {"signed vs unsigned storage", F::Eq("n", json(int64_t{1})), J(R"({"n":1})"), true},
      {"gte takes floats", F::Gte("n", 1.0), J(R"({"n":1.0})"), true},
      {"gte takes ints", F::Gte("n", 1.0), J(R"({"n":1})"), true},
      {"lt on string", F::Lt("n", 5), J(R"({"n":"1"})"), false},
      {"gt nan bound", F::Gt("n", kNaN), J(R"({"n":1})"), false},
      {"lte nan bound", F::Lte("n", kNaN), J(R"({"n":1})"), false},
      {"gt inf", F::Gt("n", kInf), J(R"({"n":1e308})"), false},
      {"lt inf", F::Lt("n", kInf), J(R"({"n":1e308})"), true},
      {"ne missing field", F::Ne("color", "red"), J("{}"), false},
      {"ne other value", F::Ne("color", "red"), J(R"({"color":"blue"})"), true},
      {"ne same value", F::Ne("color", "red"), J(R"({"color":"red"})"), false},
      {"ne other kind", F::Ne("n", J("1")), J(R"({"n":1.0})"), true},
      {"not eq missing field", F::Not(F::Eq("color", "red")), J("{}"), true},
      {"not not", F::Not(F::Not(F::Eq("color", "red"))), J(R"({"color":"red"})"), true},
      {"empty and", F::And({}), J("{}"), true},
      {"empty or", F::Or({}), J(R"({"a":1})"), false},
      {"empty in", F::In("a", {}), J(R"({"a":1})"), false},
      {"in structural", F::In("n", {J("1.0"), json("1")}), J(R"({"n":1})"), false},
      {"in hit", F::In("n", {J("2"), J("1")}), J(R"({"n":1})"), true},
      {"contains empty", F::Contains("s", ""), J(R"({"s":"abc"})"), true},
      {"contains empty on number", F::Contains("s", ""), J(R"({"s":5})"), false},
      {"contains middle", F::Contains("s", "bc"), J(R"({"s":"abcd"})"), true},
      {"contains case-sensitive", F::Contains("s", "BC"), J(R"({"s":"abcd"})"), false},
      {"dotted key is a key", F::Eq("a.b", J("1")), J(R"({"a.b":1})"), true},
      {"no path syntax", F::Eq("a.b", J("1")), J(R"({"a":{"b":1}})"), false},
      {"eq array", F::Eq("t", J(R"(["a",1])")), J(R"({"t":["a",1]})"), true},
      {"eq object", F::Eq("o", J(R"({"k":[1]})")), J(R"({"o":{"k":[1]}})"), true},
      {"eq null", F::Eq("x", nullptr), J(R"({"x":null})"), true},
      {"eq null missing", F::Eq("x", nullptr), J("{}"), false},
      {"non-object eq", F::Eq("a", J("1")), J(R"([{"a":1}])"), false},
      {"non-object ne", F::Ne("a", J("1")), json("text"), false},
      {"non-object not", F::Not(F::Eq("a", J("1"))), json(nullptr), true},
      {"and stops", F::And({F::Eq("a", J("1")), F::Eq("b", J("2"))}), J(R"({"a":1,"b":2})"), true},
      {"and fails", F::And({F::Eq("a", J("1")), F::Eq("b", J("3"))}), J(R"({"a":1,"b":2})"), false},
      {"or", F::Or({F::Eq("a", J("7")), F::Eq("b", J("2"))}), J(R"({"a":1,"b":2})"), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.filter.matches(c.metadata), c.expected) << c.name;
    // Repeating each case on a clone shows that a copy keeps the members its kind reads.
    EXPECT_EQ(c.filter.clone().matches(c.metadata), c.expected) << c.name;
  }

  // A long chain of Nots is evaluated without recursion; an even count cancels out.
  F chain = F::Eq("a", J("1"));
  // Each pass moves the chain built so far into a new Not, so no level is copied.
  for (int i = 0; i < 10'000; ++i) chain = F::Not(std::move(chain));
  EXPECT_TRUE(chain.matches(J(R"({"a":1})")));
  // One more Not makes 10,001, an odd count, so the same record no longer matches.
  EXPECT_FALSE(F::Not(std::move(chain)).matches(J(R"({"a":1})")));
}

TEST(MetadataFilter, AccessorsAndDeepCopy) {
  F original = F::And({F::In("tags", {json("a"), J("2")}), F::Not(F::Lte("n", 3.5))});
  F copy = original.clone();
  // Overwriting the original destroys its tree; the checks below would fail if the copy shared any
  // of it.
  original = F::Or({});
  ASSERT_EQ(copy.kind(), F::Kind::kAnd);
  ASSERT_EQ(copy.children().size(), 2u);
  EXPECT_EQ(copy.children()[0].field(), "tags");
  EXPECT_EQ(copy.children()[0].values().size(), 2u);
  const F& inner = copy.children()[1].inner();
  EXPECT_EQ(inner.kind(), F::Kind::kLte);
  EXPECT_EQ(inner.bound(), 3.5);
  // In finds "a" among the tags. 4 <= 3.5 is false and the Not turns that into true, so both
  // halves of the And hold.
  EXPECT_TRUE(copy.matches(J(R"({"tags":"a","n":4})")));
}

TEST(MetadataFilter, EvaluateBitmap) {
  // Slot 3 has only n, so it shows up in ranges but not under color. The field mixed is a string
  // in slot 0 and a number in slot 1, which covers a field whose first value decides how it is
  // indexed.
  MetadataIndex index;
  index.index_json(0, J(R"({"color":"red","n":1,"flag":true,"mixed":"s"})"));
  index.index_json(1, J(R"({"color":"blue","n":5.5,"flag":false,"mixed":3})"));
  index.index_json(2, J(R"({"color":"red","n":10})"));
  index.index_json(3, J(R"({"n":-2})"));

  struct Case {
    const char* name;
    F filter;
    std::optional<Roaring> expected;
  };
  // An expected nullopt means the index must decline, bits({}) that it must answer with no slots.
  // Eq 10.0 on n is the second kind: slot 2 holds the integer 10 under the same f64 key, but the
  // kinds differ. Eq "green" on color is the first kind, as no such term is indexed. Lt 5.5 leaves
  // out slot 1, which holds exactly 5.5, and keeps 1 in slot 0 and -2 in slot 3.
  const std::vector<Case> cases = {
      {"eq term", F::Eq("color", "red"), bits({0, 2})},
      {"eq absent term scans", F::Eq("color", "green"), std::nullopt},
      {"eq on unknown field", F::Eq("shape", "round"), std::nullopt},
      {"eq string on numeric field", F::Eq("n", "1"), std::nullopt},
      {"eq number on keyword field", F::Eq("color", J("1")), std::nullopt},
      {"eq bool", F::Eq("flag", true), bits({0})},
      {"eq bool false", F::Eq("flag", false), bits({1})},
      {"eq bool on keyword field", F::Eq("color", true), std::nullopt},
      {"eq int", F::Eq("n", J("10")), bits({2})},
      {"eq int not float", F::Eq("n", J("10.0")), bits({})},
      {"eq null", F::Eq("color", nullptr), std::nullopt},
      {"eq array", F::Eq("color", J(R"(["red"])")), std::nullopt},
      {"gte", F::Gte("n", 1), bits({0, 1, 2})},
      {"gt", F::Gt("n", 1), bits({1, 2})},
      {"lt", F::Lt("n", 5.5), bits({0, 3})},
      {"lte", F::Lte("n", 5.5), bits({0, 1, 3})},
      {"gte above all", F::Gte("n", 100), bits({})},
      {"gte inf", F::Gte("n", kInf), bits({})},
      {"lte -inf", F::Lte("n", -kInf), bits({})},
      {"gt nan", F::Gt("n", kNaN), bits({})},
      {"range on keyword field", F::Gte("color", 0), std::nullopt},
      {"range on field first seen as string", F::Gte("mixed", 0), std::nullopt},
      {"in", F::In("color", {json("red"), json("blue")}), bits({0, 1, 2})},
      {"in empty", F::In("color", {}), bits({})},
      {"in with absent value", F::In("color", {json("red"), json("green")}), std::nullopt},
      {"and", F::And({F::Eq("color", "red"), F::Gte("n", 5)}), bits({2})},
      {"and empty", F::And({}), std::nullopt},
      {"and with contains", F::And({F::Eq("color", "red"), F::Contains("color", "e")}),
       std::nullopt},
      {"or", F::Or({F::Eq("color", "blue"), F::Lt("n", 0)}), bits({1, 3})},
      {"or empty", F::Or({}), bits({})},
      {"or with ne", F::Or({F::Eq("color", "blue"), F::Ne("n", J("1"))}), std::nullopt},
      {"ne", F::Ne("color", "red"), std::nullopt},
      {"contains", F::Contains("color", "r"), std::nullopt},
      {"not", F::Not(F::Eq("color", "red")), std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = c.filter.evaluate_bitmap(index);
    // Presence is compared first, so the bitmaps are dereferenced only when both exist.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got) {
      EXPECT_TRUE(*got == *c.expected) << c.name << ": got " << got->toString();
    }
  }
}

// Counting as the store does: from the bitmap when the index answers, else record by record.
size_t count(const F& filter, const MetadataIndex& index, const std::vector<json>& records) {
  // Cardinality equals the number of matching records only because each record is indexed once and
  // none is removed in the test that calls this.
  if (auto bitmap = filter.evaluate_bitmap(index)) return bitmap->cardinality();
  size_t n = 0;
  for (const json& m : records) n += filter.matches(m) ? 1 : 0;
  return n;
}

// The numeric index keys values as f64, where the integer 1 and the float 1.0 meet; counting
// `Eq(n, 1)` must still never include a record whose n is 1.0, whichever mode answers.
TEST(MetadataFilter, CountingIntegerEqualityExcludesFloats) {
  // The integer 1 sits in slots 0 and 2, once parsed and once built as signed; slot 1 holds 1.0,
  // slot 3 holds 2 and slot 4 holds 1.5.
  const std::vector<json> records = {J(R"({"n":1})"), J(R"({"n":1.0})"), json{{"n", int64_t{1}}},
                                     J(R"({"n":2})"), J(R"({"n":1.5})")};
  MetadataIndex fresh;
  for (uint32_t i = 0; i < records.size(); ++i) fresh.index_json(i, records[i]);
  // The index read back from bytes must keep integers and floats apart just as the fresh one does.
  auto loaded = MetadataIndex::from_bytes(*fresh.to_bytes());
  ASSERT_TRUE(loaded.ok());

  // Eq 1 counts slots 0 and 2, Eq 1.0 only slot 1. In adds slot 4 to the first two. Ne 1 counts
  // slots 1, 3 and 4, and has no bitmap, so it goes through the scan in count.
  const std::pair<F, size_t> cases[] = {
      {F::Eq("n", J("1")), 2},
      {F::Eq("n", J("1.0")), 1},
      {F::In("n", {J("1"), J("1.5")}), 3},
      {F::Ne("n", J("1")), 3},
  };
  for (const auto& [filter, expected] : cases) {
    // A plain scan gives the reference, independent of which mode count chooses.
    size_t scanned = 0;
    for (const json& m : records) scanned += filter.matches(m) ? 1 : 0;
    EXPECT_EQ(scanned, expected);
    EXPECT_EQ(count(filter, fresh, records), expected);
    EXPECT_EQ(count(filter, *loaded, records), expected);
  }
  // The fresh index answers integer equality from its bitmaps, not by scanning.
  auto bitmap = F::Eq("n", J("1")).evaluate_bitmap(fresh);
  ASSERT_TRUE(bitmap.has_value());
  EXPECT_TRUE(*bitmap == bits({0, 2}));
}

// ---- Agreement of the two modes on random records and filters

class RandomFilters {
 public:
  // The seed fixes the generator's output, so a failing run can be repeated with the same build.
  explicit RandomFilters(uint32_t seed) : rng_(seed) {}

  json value() {
    // The pool gathers values that are easily confused. 1 and 1.0 share an f64 key but are not
    // equal. 9007199254740993 has no exact double and rounds to 9007199254740992, so those two
    // integers also meet in f64. Zero appears as an integer and as both signed floats. Null, the
    // list and the object are never indexed, so equality with them has to be declined.
    static const std::vector<json> pool = {
        J("0"), J("1"), json(int64_t{1}), J("1.0"), J("-1"), J("-0.0"), J("0.0"), J("2.5"),
        J("9007199254740992"), J("9007199254740993"), J("9007199254740992.0"),
        J("18446744073709551615"), json(INT64_MIN), J("-7"), json("red"), json("blue"),
        json(""), json("re"), json("Red"), json(true), json(false), json(nullptr), J("[1]"),
        J(R"({"b":1})")};
    return pool[pick(pool.size())];
  }

  json metadata() {
    // About one record in twelve is not an object. No leaf matches such a record, so its slot must
    // stay out of bitmaps built from leaves.
    if (pick(12) == 0) {
      static const std::vector<json> odd = {J("[1,2]"), json("red"), json(nullptr), J("5")};
      return odd[pick(odd.size())];
    }
    json m = json::object();
    for (const char* f : kFields) {
      // Each field is present about six times in ten and takes a value of random type, so one
      // field mixes strings, numbers and booleans across records.
      if (pick(10) < 6) m[f] = value();
    }
    return m;
  }

  F filter(int depth) {
    // depth limits the nesting: at 0 the result is a leaf, and above that a leaf still comes up
    // about six times in ten.
    if (depth == 0 || pick(10) < 6) return leaf();
    switch (pick(3)) {
      // Two of three outcomes lead here, so And and Or together are twice as frequent as Not.
      case 0:
      case 1: {
        std::vector<F> children;
        // Between 0 and 3 children, so empty And and Or nodes occur as well.
        const size_t n = pick(4);
        for (size_t i = 0; i < n; ++i) children.push_back(filter(depth - 1));
        return pick(2) == 0 ? F::And(std::move(children)) : F::Or(std::move(children));
      }
      default:
        return F::Not(filter(depth - 1));
    }
  }

  // n must not be zero, since it is the modulus; the result lies between 0 and n - 1.
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }

 private:
  // "x.y" is an ordinary top-level key here, which checks that neither mode treats the dot as a
  // path.
  static constexpr const char* kFields[] = {"a", "n", "s", "flag", "x.y"};

  std::string field() {
    // Mostly fields that records have, sometimes one that none has.
    return pick(12) == 0 ? std::string("missing") : std::string(kFields[pick(std::size(kFields))]);
  }

  F leaf() {
    // Several bounds equal values in the pool, so included and excluded range ends land exactly on
    // stored keys. NaN and the infinities test the ends of the ordering.
    static const double bounds[] = {0, 1, -1, 2.5, -0.0, 9007199254740992.0, -7, kNaN, kInf, -kInf};
    // "re" and "e" occur inside pool strings, "x" in none of them, and the empty string in all.
    static const char* substrings[] = {"", "re", "e", "x"};
    // Eq takes two of the eight outcomes, Ne, In and Contains one each, and the comparisons the
    // remaining three.
    switch (pick(8)) {
      case 0:
      case 1:
        return F::Eq(field(), value());
      case 2:
        return F::Ne(field(), value());
      case 3: {
        std::vector<json> values;
        const size_t n = pick(4);
        for (size_t i = 0; i < n; ++i) values.push_back(value());
        return F::In(field(), std::move(values));
      }
      case 4:
        return F::Contains(field(), substrings[pick(std::size(substrings))]);
      default: {
        const double b = bounds[pick(std::size(bounds))];
        switch (pick(4)) {
          case 0: return F::Gte(field(), b);
          case 1: return F::Gt(field(), b);
          case 2: return F::Lt(field(), b);
          default: return F::Lte(field(), b);
        }
      }
    }
  }

  std::mt19937 rng_;
};

// Slot -> metadata of the records the index currently holds.
using Live = std::map<uint32_t, json>;

// Checks every filter against every slot: a bitmap, when given, holds exactly the live slots
// that match, and no removed slot. Returns how many filters the index answered.
size_t check_agreement(const std::vector<F>& filters, const MetadataIndex& index, const Live& live,
                       uint32_t slot_end, const std::string& phase) {
  size_t answered = 0;
  for (size_t i = 0; i < filters.size(); ++i) {
    const auto bitmap = filters[i].evaluate_bitmap(index);
    // A declined filter has nothing to compare. It is left out of the count, so callers can notice
    // a run in which the index hardly answered.
    if (!bitmap) continue;
    ++answered;
    for (uint32_t slot = 0; slot < slot_end; ++slot) {
      auto it = live.find(slot);
      // A removed slot is expected to be absent whatever the filter says, even for one that
      // matches everything.
      const bool expected = it != live.end() && filters[i].matches(it->second);
      if (bitmap->contains(slot) != expected) {
        ADD_FAILURE() << phase << ": filter #" << i << " slot " << slot << " metadata "
                      << (it != live.end() ? it->second.dump() : "<removed>") << " bitmap says "
                      << bitmap->contains(slot);
        // Stops at the first mismatch to keep the output short; the count is then partial.
        return answered;
      }
    }
    // The loop above looks only below slot_end, so this catches stray slots beyond it. The empty
    // case goes first because an empty bitmap has no largest slot.
    EXPECT_TRUE(bitmap->isEmpty() || bitmap->maximum() < slot_end) << phase;
  }
  return answered;
}

// Replaces, updates and deletes records the way the store's write path does.
void churn(RandomFilters& gen, MetadataIndex& index, Live& live, uint32_t& slot_end, int ops) {
  for (int i = 0; i < ops; ++i) {
    // slot_end must be above zero. The slot picked may already have been removed, so removing it
    // twice and bringing it back to life are both covered.
    const uint32_t slot = static_cast<uint32_t>(gen.pick(slot_end));
    switch (gen.pick(4)) {
      case 0:  // update in place: remove, then index the new metadata at the same slot
        index.remove(slot);
        live[slot] = gen.metadata();
        index.index_json(slot, live[slot]);
        break;
      case 1:  // replace: the record moves to a fresh slot
        index.remove(slot);
        live.erase(slot);
        // slot_end is the first slot never used, so the moved record cannot land on a live one. It
        // is taken by reference, so the caller's later checks cover the new slots.
        live[slot_end] = gen.metadata();
        index.index_json(slot_end, live[slot_end]);
        ++slot_end;
        break;
      case 2:  // re-index without removing first
        live[slot] = gen.metadata();
        // Values indexed earlier for this slot must no longer count; a leftover entry would make a
        // bitmap disagree with live.
        index.index_json(slot, live[slot]);
        break;
      default:
        index.remove(slot);
        live.erase(slot);
        break;
    }
  }
}

TEST(MetadataFilter, BitmapAndPerRecordModesAgree) {
  RandomFilters gen(20240611);
  std::vector<F> filters;
  // One set of filters serves all the phases, so a difference between phases comes from the index
  // and the records.
  for (int i = 0; i < 400; ++i) filters.push_back(gen.filter(3));

  MetadataIndex index;
  Live live;
  uint32_t slot_end = 0;
  // Fills slots 0 to 199 and leaves slot_end at 200, the first free slot, as churn expects.
  for (; slot_end < 200; ++slot_end) {
    live[slot_end] = gen.metadata();
    index.index_json(slot_end, live[slot_end]);
  }
  // Of the 400 filters, more than 80 must be answered from bitmaps.
  const size_t fresh_answered = check_agreement(filters, index, live, slot_end, "fresh");
  // The bitmap path is exercised, not just the fallback.
  EXPECT_GT(fresh_answered, filters.size() / 5);

  churn(gen, index, live, slot_end, 150);
  check_agreement(filters, index, live, slot_end, "after churn");

  // Saved after the churn, so the bytes describe an index that has already seen removals and
  // moves.
  auto loaded = MetadataIndex::from_bytes(*index.to_bytes());
  ASSERT_TRUE(loaded.ok());
  const size_t loaded_answered = check_agreement(filters, *loaded, live, slot_end, "loaded");
  EXPECT_GT(loaded_answered, 0u);

  // A loaded index must also accept updates. live and slot_end carry on from the earlier phases,
  // because the loaded index holds those same records.
  churn(gen, *loaded, live, slot_end, 150);
  check_agreement(filters, *loaded, live, slot_end, "loaded, after churn");
}

}  // namespace
}  // namespace tarndb
