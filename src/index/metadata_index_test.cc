/*
 * Exercises MetadataIndex through its public interface: which JSON values get indexed, how writes
 * and removals change the bitmaps, how numeric ranges and equality are answered, and how the
 * persisted form is written and read. Indexes are built with `index_json`, optionally passed
 * through `to_bytes` and `from_bytes`, and compared as sorted text from `describe`. That text
 * leaves out integer and float kinds, so those are tested separately through `equal_docs`.
 * Malformed input is assembled field by field with `Blob` or made by cutting and flipping valid
 * bytes. Each test builds its own indexes, so the tests share no state.
 */
#include "index/metadata_index.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "common/bitmap_io.h"

namespace tarndb {
namespace {

using nlohmann::json;

Roaring bits(std::initializer_list<uint32_t> values) {
  Roaring r;
  for (uint32_t v : values) r.add(v);
  return r;
}

// Roaring iterates in ascending order, so equal sets give equal text whatever order the slots were
// added in. Comparing this text instead of the bitmaps also makes a failed expectation print the
// slots.
std::string show(const Roaring& r) {
  std::ostringstream out;
  out << "{";
  for (uint32_t v : r) out << v << ",";
  out << "}";
  return out.str();
}

// A canonical text of the whole index (fields and terms sorted), for comparing two indexes.
std::string describe(const MetadataIndex& index) {
  // Each field becomes one string, and its terms are sorted separately, because both the field map
  // and the term map are unordered. Numeric entries need no sort since their map is ordered by
  // key. A field that holds nothing still gets a line, so a lost field shows up as a difference.
  std::vector<std::string> fields;
  for (const auto& [name, field] : index.fields()) {
    std::ostringstream out;
    out << name << ":";
    if (const KeywordIndex* kw = field.keyword()) {
      std::vector<std::string> terms;
      for (const auto& [term, slots] : kw->terms()) terms.push_back(term + "=" + show(slots));
      std::sort(terms.begin(), terms.end());
      out << "keyword";
      for (const auto& t : terms) out << " " << t;
    } else if (const BooleanIndex* b = field.boolean()) {
      out << "boolean true=" << show(b->true_docs()) << " false=" << show(b->false_docs());
    } else {
      out << "numeric";
      for (const auto& [key, slots] : field.numeric()->entries()) {
        out << " " << key << "=" << show(slots);
      }
    }
    fields.push_back(out.str());
  }
  std::sort(fields.begin(), fields.end());
  std::string all;
  for (const auto& f : fields) all += f + "\n";
  return all;
}

// The result is in the freshly loaded state: its slots have no postings lists yet, and the kinds
// of its numeric values are unknown. Tests use it to reach the code paths that an index built by
// `index_json` does not take.
MetadataIndex round_trip(const MetadataIndex& index) {
  auto bytes = index.to_bytes();
  EXPECT_TRUE(bytes.ok());
  auto back = MetadataIndex::from_bytes(*bytes);
  EXPECT_TRUE(back.ok()) << back.status().message();
  return std::move(back).value();
}

// Writes persisted-form bytes by hand.
struct Blob {
  // Each writer appends to this buffer and returns the same object, so calls chain in file order.
  // Nothing is checked here, which lets a test declare a count or length that the following bytes
  // do not honour.
  ByteBuffer b;
  Blob& u8(uint8_t v) { put_u8(b, v); return *this; }
  Blob& u32(uint32_t v) { put_fixed32(b, v); return *this; }
  Blob& f64(double v) { put_f64(b, v); return *this; }
  // The u32 length comes before the raw bytes: `str("ok")` appends six bytes, the length 2 and
  // then the two letters. The content may be invalid UTF-8, which some cases rely on.
  Blob& str(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    put_bytes(b, s);
    return *this;
  }
  // Writes the portable size and then the bitmap itself. An empty bitmap still takes up a length
  // and a body, so it cannot simply be left out of a hand-written boolean field.
  Blob& bitmap(const Roaring& r) {
    u32(static_cast<uint32_t>(portable_bitmap_size(r)));
    append_portable_bitmap(r, b);
    return *this;
  }
};

// A small index with every field kind, several values and both number kinds.
MetadataIndex sample_index() {
  // Gives four fields, `color`, `n`, `ok` and `price`; the array in `tags` and the null in `nil`
  // create none. Key 1 of `n` holds slots 0, 1 and 70000, mixing integers with a float. The price
  // is 2^53 + 1, which f64 cannot hold exactly. Slot 70000 lies past 65535, so the bitmaps holding
  // it need a second Roaring container.
  MetadataIndex index;
  index.index_json(0, json::parse(R"({"color":"red","n":1,"ok":true,"tags":["x"]})"));
  index.index_json(1, json::parse(R"({"color":"blue","n":1.0,"ok":false})"));
  index.index_json(2, json::parse(R"({"color":"red","n":2.5,"nil":null})"));
  index.index_json(3, json::parse(R"({"n":-4,"ok":true,"price":9007199254740993})"));
  index.index_json(70000, json::parse(R"({"color":"green","n":1})"));
  return index;
}

TEST(MetadataIndex, IndexesTopLevelStringsNumbersAndBooleans) {
  MetadataIndex index;
  index.index_json(7, json::parse(R"({"color":"red","n":3,"flag":true,
                                      "none":null,"list":[1],"obj":{"a":1}})"));
  const FieldIndex* color = index.get("color");
  ASSERT_NE(color, nullptr);
  ASSERT_NE(color->keyword(), nullptr);
  ASSERT_NE(color->keyword()->get("red"), nullptr);
  EXPECT_TRUE(*color->keyword()->get("red") == bits({7}));
  const FieldIndex* n = index.get("n");
  ASSERT_NE(n, nullptr);
  ASSERT_NE(n->numeric(), nullptr);
  ASSERT_NE(n->numeric()->get_eq(3.0), nullptr);
  EXPECT_TRUE(*n->numeric()->get_eq(3.0) == bits({7}));
  EXPECT_TRUE(index.get("flag")->boolean()->true_docs() == bits({7}));
  // Null, arrays and objects are skipped without creating a field.
  EXPECT_EQ(index.get("none"), nullptr);
  EXPECT_EQ(index.get("list"), nullptr);
  EXPECT_EQ(index.get("obj"), nullptr);
  // Six entries went in and three fields came out: `color`, `n` and `flag`.
  EXPECT_EQ(index.field_count(), 3u);

  // Metadata that is not an object is ignored.
  index.index_json(8, json::parse(R"(["color","red"])"));
  index.index_json(9, json("red"));
  // Slots 8 and 9 would appear here if the strings inside a bare array or a bare string value were
  // indexed.
  EXPECT_TRUE(*color->keyword()->get("red") == bits({7}));
}

TEST(MetadataIndex, FirstIndexableValueFixesTheFieldKind) {
  MetadataIndex index;
  // The string makes `f` a keyword field for good. The later 5 and true are skipped instead of
  // converted, so the field ends with the single term from slot 1.
  index.index_json(1, json::parse(R"({"f":"text"})"));
  index.index_json(2, json::parse(R"({"f":5})"));
  index.index_json(3, json::parse(R"({"f":true})"));
  const FieldIndex* f = index.get("f");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->kind(), FieldKind::kKeyword);
  EXPECT_EQ(f->keyword()->terms().size(), 1u);
  // Asking for another kind gives null and leaves the field as it is; only a name with no field
  // yet leads to a new one.
  EXPECT_EQ(index.numeric_index("f"), nullptr);
  EXPECT_EQ(index.boolean_index("f"), nullptr);
  EXPECT_NE(index.keyword_index("f"), nullptr);
  // The typed getters create a field of their kind when there is none.
  ASSERT_NE(index.numeric_index("fresh"), nullptr);
  EXPECT_EQ(index.get("fresh")->kind(), FieldKind::kNumeric);
  // A NaN fixes a numeric field without indexing anything.
  index.index_json(4, json{{"nan", std::nan("")}});
  ASSERT_NE(index.get("nan"), nullptr);
  EXPECT_TRUE(index.get("nan")->numeric()->entries().empty());
}

TEST(MetadataIndex, ReindexingASlotReplacesItsValues) {
  MetadataIndex index;
  // Both writes go to slot 5. If the second did not drop the first one's entries, the slot would
  // be in the true and the false set at once.
  index.index_json(5, json{{"b", true}});
  index.index_json(5, json{{"b", false}});
  EXPECT_TRUE(index.get("b")->boolean()->true_docs().isEmpty());
  EXPECT_TRUE(index.get("b")->boolean()->false_docs() == bits({5}));

  // A slot never sits under two values of a field, and values it no longer has let it go.
  index.index_json(6, json{{"c", "red"}, {"n", 1}});
  index.index_json(6, json{{"c", "blue"}});
  // A term is erased together with its last slot, so the lookup gives null and not an empty
  // bitmap.
  EXPECT_EQ(index.get("c")->keyword()->get("red"), nullptr);
  EXPECT_TRUE(*index.get("c")->keyword()->get("blue") == bits({6}));
  // The second document has no `n`, so slot 6 leaves key 1 and the key goes with it. The field
  // itself stays, which is why `get("n")` can still be dereferenced.
  EXPECT_TRUE(index.get("n")->numeric()->entries().empty());
}

TEST(MetadataIndex, RemoveDropsEmptiedValues) {
  MetadataIndex index = sample_index();
  index.remove(2);  // the only 2.5, one of two reds
  EXPECT_EQ(index.get("n")->numeric()->get_eq(2.5), nullptr);
  EXPECT_TRUE(*index.get("color")->keyword()->get("red") == bits({0}));
  index.remove(0);
  EXPECT_EQ(index.get("color")->keyword()->get("red"), nullptr);
  EXPECT_TRUE(index.get("ok")->boolean()->true_docs() == bits({3}));
  // Key 1 began with slots 0, 1 and 70000. Only slot 0 was removed, so the key survives with the
  // other two.
  EXPECT_TRUE(*index.get("n")->numeric()->get_eq(1.0) == bits({1, 70000}));
  index.remove(0);   // removing again is harmless
  index.remove(99);  // so is removing a slot never indexed
  for (uint32_t s : {1u, 3u, 70000u}) index.remove(s);
  // Fields stay (their kinds are fixed) but hold nothing.
  EXPECT_EQ(describe(index),
            "color:keyword\nn:numeric\nok:boolean true={} false={}\nprice:numeric\n");
}

TEST(MetadataIndex, NumericRanges) {
  MetadataIndex index;
  const double values[] = {-2, -0.0, 0, 1, 1.5, 3, 10};
  // The slot is the position in `values`: -2 is slot 0, the two zeros are slots 1 and 2, and 1,
  // 1.5, 3 and 10 are slots 3 to 6.
  for (uint32_t i = 0; i < std::size(values); ++i) index.index_json(i, json{{"x", values[i]}});
  const NumericIndex& num = *index.get("x")->numeric();
  // -0 and +0 share one key.
  ASSERT_EQ(num.entries().size(), 6u);
  EXPECT_TRUE(*num.get_eq(0.0) == bits({1, 2}));
  EXPECT_TRUE(num.get_range(5, 1).isEmpty());
  EXPECT_TRUE(num.get_range(std::nan(""), 3).isEmpty());
  // Both ends are included: keys 1, 1.5 and 3 contribute slots 3, 4 and 5. With equal ends, as in
  // the next line, the range is that one key.
  EXPECT_TRUE(num.get_range(1, 3) == bits({3, 4, 5}));
  EXPECT_TRUE(num.get_range(3, 3) == bits({5}));

  using B = NumericBound;
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    B lo, hi;
    std::vector<double> keys;
  };
  // The cases cover each kind of bound on both sides. Excluding -0.0 also excludes +0, since they
  // are one key. Equal bounds with one end excluded, reversed bounds and a NaN at either end all
  // give no entries, while infinities act as ordinary limits.
  const Case cases[] = {
      {B::included(1), B::excluded(3), {1, 1.5}},
      {B::excluded(1), B::included(3), {1.5, 3}},
      {B::excluded(-0.0), B::unbounded(), {1, 1.5, 3, 10}},
      {B::unbounded(), B::excluded(0), {-2}},
      {B::unbounded(), B::unbounded(), {-2, 0, 1, 1.5, 3, 10}},
      {B::included(3), B::excluded(3), {}},
      {B::included(10), B::included(-inf), {}},
      {B::included(-inf), B::included(inf), {-2, 0, 1, 1.5, 3, 10}},
      {B::included(nan), B::unbounded(), {}},
      {B::unbounded(), B::excluded(nan), {}},
  };
  for (const Case& c : cases) {
    std::vector<double> keys;
    for (const auto& [key, slots] : num.entries_range(c.lo, c.hi)) keys.push_back(key);
    EXPECT_EQ(keys, c.keys) << c.lo.value << " .. " << c.hi.value;
  }
}

// The key 1.0 holds the integer 1 and the float 1.0, which the metadata model keeps apart;
// integers past 2^53 share keys with their neighbours.
TEST(MetadataIndex, EqualDocsKeepsNumberKindsApart) {
  MetadataIndex index;
  const char* docs[] = {
      R"({"n":1})",  R"({"n":1.0})", R"({"n":9007199254740992})", R"({"n":9007199254740993})",
      R"({"n":9007199254740992.0})", R"({"n":-1})", R"({"n":-0.0})", R"({"n":0})",
      R"({"n":18446744073709551615})",
  };
  // The slot is again the position in the array. Key 1 gets slots 0 and 1, and later 20. Key 2^53
  // gets slots 2, 3 and 4, because 9007199254740993 lies halfway between two doubles and rounds to
  // 9007199254740992.
  for (uint32_t i = 0; i < std::size(docs); ++i) index.index_json(i, json::parse(docs[i]));
  // The JSON library stores a parsed 1 as unsigned but an `int64_t` 1 as signed. Equality must
  // treat both as the same integer, so slots 0 and 20 have to be found together.
  index.index_json(20, json{{"n", int64_t{1}}});  // signed storage of a non-negative integer

  struct Case {
    json x;
    // `nullopt` means the index must decline to answer. That differs from an empty bitmap, which
    // would claim that no slot matches.
    std::optional<Roaring> expected;
  };
  // Key 2^53 shows the separation: of slots 2, 3 and 4, the integer 9007199254740992 matches only
  // slot 2, because slot 4 is a float and slot 3 is an inexact integer. The float
  // 9007199254740992.0 matches only slot 4. Zero splits the same way: integer 0 finds slot 7,
  // while 0.0 and -0.0 both find the float in slot 6.
  const std::vector<Case> cases = {
      {json::parse("1"), bits({0, 20})},
      {json::parse("1.0"), bits({1})},
      {json(int64_t{1}), bits({0, 20})},
      {json::parse("9007199254740992"), bits({2})},
      {json::parse("9007199254740992.0"), bits({4})},
      {json::parse("9007199254740993"), std::nullopt},  // not exact in f64
      {json::parse("-1"), bits({5})},
      {json::parse("0"), bits({7})},
      {json::parse("-0.0"), bits({6})},
      {json::parse("0.0"), bits({6})},
      {json::parse("18446744073709551615"), std::nullopt},
      {json::parse("7"), std::nullopt},  // absent key
      {json(std::nan("")), std::nullopt},
      {json("1"), std::nullopt},
  };
  // The same table is run against several states of the index, and `state` names the failing one.
  // The presence check is an ASSERT so that a mismatch leaves the lambda before either optional is
  // dereferenced.
  auto check = [&](const MetadataIndex& idx, const std::string& state) {
    const NumericIndex& num = *idx.get("n")->numeric();
    for (const Case& c : cases) {
      auto got = num.equal_docs(c.x);
      ASSERT_EQ(got.has_value(), c.expected.has_value()) << state << " " << c.x.dump();
      if (got) {
        EXPECT_EQ(show(*got), show(*c.expected)) << state << " " << c.x.dump();
      }
    }
  };
  check(index, "fresh");

  // Bytes do not record number kinds: integral keys read back cannot be answered exactly...
  MetadataIndex loaded = round_trip(index);
  // The texts agree because keys and slots survive the round trip; the lost number kinds are not
  // part of the text.
  EXPECT_EQ(describe(loaded), describe(index));
  EXPECT_FALSE(loaded.get("n")->numeric()->equal_docs(json::parse("1")).has_value());
  EXPECT_FALSE(loaded.get("n")->numeric()->equal_docs(json::parse("1.0")).has_value());
  // ...until the slots under them are indexed again.
  for (uint32_t i = 0; i < std::size(docs); ++i) loaded.index_json(i, json::parse(docs[i]));
  // Slot 20 shares key 1 with slots 0 and 1, so that key stays unanswerable until this last slot
  // is indexed again too.
  loaded.index_json(20, json{{"n", int64_t{1}}});
  check(loaded, "re-indexed");

  // ...or until their kinds are settled from the records' values, as a store does at open.
  // A slot whose value cannot be read stays unknown, and keeps its key unanswerable.
  std::map<uint32_t, json> records;
  for (uint32_t i = 0; i < std::size(docs); ++i) records[i] = json::parse(docs[i]);
  records[20] = json{{"n", int64_t{1}}};
  // Follows the `MetadataReader` contract: `fn` is called for each request, with null when the
  // slot has no record. It captures `records` by reference, so the later erase changes what it
  // finds.
  auto reader = [&](uint32_t slot, const std::function<void(const json*)>& fn) {
    auto it = records.find(slot);
    fn(it != records.end() ? &it->second : nullptr);
  };
  MetadataIndex settled = round_trip(index);
  settled.settle_loaded_kinds(reader);
  check(settled, "settled");
  records.erase(20);
  MetadataIndex partly = round_trip(index);
  partly.settle_loaded_kinds(reader);
  // One unknown slot is enough to block its key: slot 20 might equal 1 or 1.0. Key -1 holds only
  // slot 5, whose kind was settled, so it can still be answered.
  EXPECT_FALSE(partly.get("n")->numeric()->equal_docs(json::parse("1")).has_value());
  EXPECT_EQ(show(*partly.get("n")->numeric()->equal_docs(json::parse("-1"))), show(bits({5})));

  // A key with a fraction can only have come from a float and stays answerable.
  MetadataIndex frac;
  frac.index_json(1, json{{"p", 2.5}});
  MetadataIndex frac_loaded = round_trip(frac);
  auto got = frac_loaded.get("p")->numeric()->equal_docs(json(2.5));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == bits({1}));
}

TEST(MetadataIndex, PersistedFormRoundTrip) {
  MetadataIndex empty;
  auto empty_bytes = empty.to_bytes();
  ASSERT_TRUE(empty_bytes.ok());
  // With no fields, the persisted form is just the u32 field count, zero.
  EXPECT_EQ(*empty_bytes, (ByteBuffer{0, 0, 0, 0}));
  auto empty_back = MetadataIndex::from_bytes(*empty_bytes);
  ASSERT_TRUE(empty_back.ok());
  EXPECT_EQ(empty_back->field_count(), 0u);

  MetadataIndex index = sample_index();
  auto bytes = index.to_bytes();
  ASSERT_TRUE(bytes.ok());
  // A one-field index has exactly the documented layout.
  MetadataIndex one;
  // A single field keeps the expected bytes fixed, since the order of several fields is
  // unspecified. The bytes are count 1, the name with its length, kind tag 1, the true bitmap
  // holding slot 3, and then the empty false bitmap.
  one.index_json(3, json{{"ok", true}});
  Blob expected;
  expected.u32(1).str("ok").u8(1).bitmap(bits({3})).bitmap(Roaring());
  EXPECT_EQ(*one.to_bytes(), expected.b);

  MetadataIndex loaded = round_trip(index);
  EXPECT_EQ(describe(loaded), describe(index));

  // Writes after loading: removal and re-indexing of loaded slots behave as on the original.
  for (MetadataIndex* idx : {&index, &loaded}) {
    idx->remove(0);
    idx->index_json(1, json::parse(R"({"color":"red","ok":true})"));
    idx->index_json(3, json::parse(R"({"n":5})"));
    idx->index_json(9, json::parse(R"({"color":"blue"})"));
  }
  EXPECT_EQ(describe(loaded), describe(index));
  // This mixes both kinds of bookkeeping: slots 1, 3 and 9 were written after loading, while 2 and
  // 70000 have not been touched since.
  for (uint32_t s : {1u, 2u, 3u, 9u, 70000u}) loaded.remove(s);
  EXPECT_EQ(describe(loaded),
            "color:keyword\nn:numeric\nok:boolean true={} false={}\nprice:numeric\n");
}

TEST(MetadataIndex, ReadingEnforcesLimitsWithMessages) {
  struct Case {
    const char* name;
    ByteBuffer bytes;
    std::string message;
  };
  // Starts a blob that declares one field and stops after its kind tag, so each case appends only
  // the body it wants to test.
  auto field = [](const std::string& name, uint8_t tag) {
    Blob b;
    b.u32(1).str(name).u8(tag);
    return b;
  };
  // Limits are tested in pairs. One above the limit must give the limit's own message, while
  // exactly the limit must get past that check and fail only because the bytes run out. The later
  // cases are well formed in length but break a rule on content: valid UTF-8, unique names and
  // terms, strictly ascending keys, and at most one value per slot in a field.
  const std::vector<Case> cases = {
      // Only the count is present: it is rejected before anything else is read.
      {"fields", Blob().u32(10'001).b, "field count too large: 10001 > 10000"},
      {"fields at limit", Blob().u32(10'000).b, kUnexpectedEndMessage},
      {"name", Blob().u32(1).u32(65'537).b, "field name length too large: 65537 > 65536"},
      {"name at limit", Blob().u32(1).u32(65'536).b, kUnexpectedEndMessage},
      {"terms", field("f", 0).u32(100'000'001).b, "term count too large: 100000001 > 100000000"},
      {"terms at limit", field("f", 0).u32(100'000'000).b, kUnexpectedEndMessage},
      {"term", field("f", 0).u32(1).u32(65'537).b, "term length too large: 65537 > 65536"},
      {"term bitmap", field("f", 0).u32(1).str("t").u32(16'777'217).b,
       "bitmap length too large: 16777217 > 16777216"},
      {"term bitmap at limit", field("f", 0).u32(1).str("t").u32(16'777'216).b,
       kUnexpectedEndMessage},
      {"true", field("f", 1).u32(16'777'217).b, "true bitmap too large: 16777217 > 16777216"},
      {"false", field("f", 1).bitmap(Roaring()).u32(16'777'217).b,
       "false bitmap too large: 16777217 > 16777216"},
      {"entries", field("f", 2).u32(100'000'001).b,
       "entries count too large: 100000001 > 100000000"},
      {"entry bitmap", field("f", 2).u32(1).f64(1).u32(16'777'217).b,
       "bitmap length too large: 16777217 > 16777216"},
      {"tag", field("f", 3).b, "Unknown field index type: 3"},
      {"tag 255", field("f", 255).b, "Unknown field index type: 255"},
      {"name utf8", Blob().u32(1).str("\xC3\x28").u8(0).u32(0).b, kInvalidUtf8Message},
      {"term utf8", field("f", 0).u32(1).str("\xFF").bitmap(bits({1})).b, kInvalidUtf8Message},
      {"bad bitmap", field("f", 0).u32(1).str("t").u32(4).u32(0).b,
       "Invalid Roaring bitmap: unknown cookie 0"},
      {"duplicate field", Blob().u32(2).str("f").u8(1).bitmap(Roaring()).bitmap(Roaring())
                              .str("f").u8(1).bitmap(Roaring()).bitmap(Roaring()).b,
       "Duplicate metadata index field: f"},
      {"duplicate term",
       field("f", 0).u32(2).str("t").bitmap(bits({1})).str("t").bitmap(bits({2})).b,
       "Duplicate term in metadata index field: f"},
      {"keys out of order",
       field("f", 2).u32(2).f64(2).bitmap(bits({1})).f64(1).bitmap(bits({2})).b,
       "Numeric keys out of order in metadata index field: f"},
      {"keys repeated as -0 and 0",
       field("f", 2).u32(2).f64(-0.0).bitmap(bits({1})).f64(0).bitmap(bits({2})).b,
       "Numeric keys out of order in metadata index field: f"},
      {"slot under two terms",
       field("f", 0).u32(2).str("a").bitmap(bits({1, 5})).str("b").bitmap(bits({5})).b,
       "Slot 5 has two values in metadata index field: f"},
      {"slot true and false", field("f", 1).bitmap(bits({4})).bitmap(bits({4})).b,
       "Slot both true and false in metadata index field: f"},
  };
  for (const Case& c : cases) {
    auto r = MetadataIndex::from_bytes(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.status().message(), c.message) << c.name;
    EXPECT_EQ(r.status().kind(), IoKind::kInvalidData) << c.name;
  }

  // Empty bitmaps are dropped on reading; bytes after the index are ignored.
  Blob ok = field("f", 0);
  // Two terms are declared, but the first has no slots, so only `kept` remains. This preserves the
  // rule that `terms()` never shows an empty bitmap.
  ok.u32(2).str("gone").bitmap(Roaring()).str("kept").bitmap(bits({3})).u8(0xEE);
  auto r = MetadataIndex::from_bytes(ok.b);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(describe(*r), "f:keyword kept={3,}\n");
}

// Damaged bytes give an error or an index that works: every prefix is rejected, and flipped
// bytes that still decode leave an index that can be written, emptied and serialised again.
TEST(MetadataIndex, DamagedBytesNeverCrash) {
  const ByteBuffer bytes = *sample_index().to_bytes();
  // Stops one short of the full size, because the complete buffer is valid.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    ASSERT_FALSE(MetadataIndex::from_bytes(ByteSpan(bytes.data(), cut)).ok()) << cut;
  }
  size_t accepted = 0;
  for (size_t pos = 0; pos < bytes.size(); ++pos) {
    // The masks flip a low, a middle or the top bit, or the whole byte. In a term, 0x01 turns
    // "red" into "sed", which still decodes, while 0x80 on an ASCII letter makes invalid UTF-8.
    for (uint8_t mask : {0x01, 0x04, 0x20, 0x80, 0xFF}) {
      ByteBuffer damaged = bytes;
      damaged[pos] ^= mask;
      auto r = MetadataIndex::from_bytes(damaged);
      if (!r.ok()) continue;
      ++accepted;
      MetadataIndex& index = *r;
      ASSERT_TRUE(index.to_bytes().ok());
      // Slots are copied out first because removal erases map nodes, which must not happen while
      // the maps are being walked. A slot held by several fields is listed several times, and
      // removing it again does nothing.
      std::vector<uint32_t> slots;
      for (const auto& [name, f] : index.fields()) {
        if (const KeywordIndex* kw = f.keyword()) {
          for (const auto& [t, s] : kw->terms()) for (uint32_t v : s) slots.push_back(v);
        } else if (const BooleanIndex* b = f.boolean()) {
          for (uint32_t v : b->true_docs()) slots.push_back(v);
          for (uint32_t v : b->false_docs()) slots.push_back(v);
        } else {
          for (const auto& [k, s] : f.numeric()->entries()) for (uint32_t v : s) slots.push_back(v);
        }
      }
      const uint32_t first = slots.empty() ? 0 : slots.front();
      // Overwrites a slot that came from the damaged bytes, so its loaded values must be found and
      // dropped before the new ones go in. With no slots at all, slot 0 is used as a new one.
      index.index_json(first, json{{"color", "red"}, {"n", 1}});
      index.remove(first);
      for (uint32_t s : slots) index.remove(s);
      // After every listed slot is removed, no field may hold anything. A leftover would mean that
      // the lookup tables disagree with the bitmaps they were built from.
      for (const auto& [name, f] : index.fields()) {
        if (const KeywordIndex* kw = f.keyword()) {
          ASSERT_TRUE(kw->terms().empty()) << name;
        }
        if (const NumericIndex* num = f.numeric()) {
          ASSERT_TRUE(num->entries().empty()) << name;
        }
        if (const BooleanIndex* b = f.boolean()) {
          ASSERT_TRUE(b->true_docs().isEmpty() && b->false_docs().isEmpty()) << name;
        }
      }
    }
  }
  // Without this check the test would also pass if every flip were rejected, and the write and
  // removal steps above would never run.
  EXPECT_GT(accepted, 0u);  // flips inside names, terms and keys still decode
}

}  // namespace
}  // namespace tarndb
