/*
 * Checks number kinds, f64 conversion and structural equality against tables of small JSON values.
 * Operands parsed from text get whatever storage nlohmann's parser picks; others are built
 * directly, to force signed storage or a NaN, which JSON text cannot express. The numeric cases
 * include zero, 2^53 and the ends of the 64-bit ranges, where kinds and rounding are easily
 * confused.
 */
#include "common/json_util.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tarndb {
namespace {

using nlohmann::json;

TEST(JsonUtil, StructuralEquality) {
  struct Case {
    json a, b;
    bool equal;
  };
  // 9007199254740993 is 2^53 + 1 and converts to the same f64 as 2^53, so that pair needs a
  // comparison as integers. 18446744073709551615 and 1.8446744073709552e19 both become 2^64 as
  // f64; only their kinds tell them apart.
  const Case cases[] = {
      {json::parse("1"), json::parse("1.0"), false},  // nlohmann's == says true
      {json::parse("1"), json(int64_t{1}), true},      // unsigned and signed storage
      {json::parse("-5"), json(int64_t{-5}), true},
      {json::parse("-5"), json::parse("5"), false},
      {json::parse("0"), json::parse("-0"), true},
      {json::parse("0"), json::parse("0.0"), false},
      {json::parse("0.0"), json::parse("-0.0"), true},
      {json(std::nan("")), json(std::nan("")), false},
      {json::parse("18446744073709551615"), json::parse("1.8446744073709552e19"), false},
      {json::parse("9007199254740993"), json::parse("9007199254740992"), false},
      {json("a"), json("a"), true},
      {json("a"), json("A"), false},
      {json(nullptr), json(nullptr), true},
      {json(nullptr), json(false), false},
      {json(true), json::parse("1"), false},
      {json(true), json(true), true},
      {json::parse("[1,2]"), json::parse("[1,2]"), true},
      {json::parse("[1]"), json::parse("[1.0]"), false},
      {json::parse("[1,2]"), json::parse("[2,1]"), false},
      {json::parse("[1]"), json::parse("[1,1]"), false},
      {json::parse(R"({"a":1,"b":[true]})"), json::parse(R"({"b":[true],"a":1})"), true},
      {json::parse(R"({"a":1})"), json::parse(R"({"a":1.0})"), false},
      {json::parse(R"({"a":1})"), json::parse(R"({"b":1})"), false},
      {json::parse(R"({"a":1})"), json::parse(R"({"a":1,"b":2})"), false},
      {json::parse("{}"), json::parse("[]"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_equal(c.a, c.b), c.equal) << c.a.dump() << " vs " << c.b.dump();
    // Swapping the operands catches a one-sided comparison, such as one that walks only the first
    // object's keys.
    EXPECT_EQ(json_equal(c.b, c.a), c.equal) << c.b.dump() << " vs " << c.a.dump();
  }
}

TEST(JsonUtil, NumberKindsAndConversion) {
  EXPECT_EQ(json_number_kind(json::parse("5")), JsonNumberKind::kNonNegativeInt);
  EXPECT_EQ(json_number_kind(json(int64_t{0})), JsonNumberKind::kNonNegativeInt);
  EXPECT_EQ(json_number_kind(json::parse("-5")), JsonNumberKind::kNegativeInt);
  EXPECT_EQ(json_number_kind(json::parse("-5.0")), JsonNumberKind::kFloat);
  EXPECT_FALSE(json_number_kind(json("5")).has_value());
  EXPECT_FALSE(json_number_as_f64(json(true)).has_value());
  // 2^53 + 1 lies halfway between the doubles 2^53 and 2^53 + 2; the tie goes to the even
  // significand, 2^53.
  EXPECT_EQ(*json_number_as_f64(json::parse("9007199254740993")), 9007199254740992.0);

  // 9223372036854775807 is 2^63 - 1 and rounds up to 2^63, which no longer fits int64_t, so
  // exactness cannot be tested by a bare cast back.
  const std::pair<json, bool> exact[] = {
      {json::parse("9007199254740992"), true},
      {json::parse("9007199254740993"), false},
      {json::parse("-9007199254740993"), false},
      {json::parse("9223372036854775807"), false},
      {json(INT64_MIN), true},  // -2^63 is a power of two
      {json::parse("18446744073709551615"), false},
      {json::parse("18446744073709549568"), true},  // 2^64 - 2^11, the largest double below 2^64
      {json::parse("1.0"), false},                  // not an integer
  };
  for (const auto& [v, ok] : exact) EXPECT_EQ(json_integer_exact_in_f64(v), ok) << v.dump();
}

}  // namespace
}  // namespace tarndb
