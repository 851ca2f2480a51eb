/*
 * Checks the query parser by turning each parsed tree, or its error, into a string and comparing
 * that with the expected text. `parse` folds both outcomes into one string, so a table of pairs
 * can cover the syntax and another the error messages. The last test builds its inputs in code to
 * probe the limits on nesting depth and query length.
 */
#include "index/text/query_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace tarndb::text {
namespace {

// A compact rendering of the tree: groups in parentheses, + and - for required and excluded
// clauses, phrases in quotes, boosts as ^x.
std::string show(const QueryNode& n) {
  std::string s;
  if (n.kind == QueryNode::Kind::kTerm) s = n.text;
  if (n.kind == QueryNode::Kind::kPhrase) s = "\"" + n.text + "\"";
  if (n.kind == QueryNode::Kind::kGroup) {
    s = "(";
    for (size_t i = 0; i < n.clauses.size(); ++i) {
      if (i) s += " ";
      const auto& c = n.clauses[i];
      // A clause that is neither required nor excluded gets no sign, so `a OR b` and `a b` both
      // render as "(a b)".
      if (c.occur == Occur::kMust) s += "+";
      if (c.occur == Occur::kMustNot) s += "-";
      // Nested groups bring their own parentheses, and the root is a group too: the query "((a))"
      // renders as "(((a)))".
      s += show(*c.node);
    }
    s += ")";
  }
  // A boost of exactly 1 is left out, so writing ^1 would render like writing no boost. %g drops
  // trailing zeros: 2 prints as "^2".
  if (n.boost != 1.0f) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "^%g", n.boost);
    s += buf;
  }
  return s;
}

std::string parse(std::string_view q) {
  auto r = parse_query(q);
  return r.ok() ? show(**r) : "error: " + r.status().message();
}

TEST(QueryParser, Syntax) {
  // AND binds tighter than OR: "a AND b OR c" puts the two required clauses in a group of their
  // own, "((+a +b) c)". NOT covers just the clause after it, so "NOT a b" still looks for b.
  const struct {
    const char* query;
    const char* tree;
  } cases[] = {
      {"", "()"},
      {"   \t ", "()"},
      {"a b c", "(a b c)"},
      {"+a -b c", "(+a -b c)"},
      {"a AND b", "(+a +b)"},
      {"a OR b", "(a b)"},
      {"a AND b OR c", "((+a +b) c)"},
      {"a OR b AND c", "(a (+b +c))"},
      {"a AND NOT b", "(+a -b)"},
      {"NOT a b", "(-a b)"},
      {"a and or not", "(a and or not)"},  // keywords only in upper case
      {"\"quick brown fox\" dog", "(\"quick brown fox\" dog)"},
      {"a^2 \"b c\"^0.5 (d e)^3", "(a^2 \"b c\"^0.5 (d e)^3)"},
      {"+(a b) -(c d)", "(+(a b) -(c d))"},
      {"((a))", "(((a)))"},
      {"e-mail a - b +", "(e-mail a - b +)"},  // lone signs are words (that analyse away)
      {"\\(x\\) \\AND", "((x) AND)"},          // escapes
      {"()", "(())"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.query), c.tree) << c.query;
}

// Positions count from 0: in "a b) c" the stray parenthesis is at 3. A keyword without its operand
// is reported at the keyword, not at the end of the query. The oversized boosts differ: 1e999,
// beyond a double, gets the message for a missing number, while the run of nines, which a double
// can hold, is too large.
TEST(QueryParser, ErrorsSayWhatAndWhere) {
  const struct {
    const char* query;
    const char* message;
  } cases[] = {
      {"(a b", "unbalanced parenthesis at position 0: '(' without a matching ')'"},
      {"a b) c", "unbalanced parenthesis at position 3: ')' without a matching '('"},
      {"x \"open phrase", "unterminated phrase: the quote at position 2 has no closing quote"},
      {"a^", "boost '^' at position 1 must be followed by a non-negative number, as in word^2"},
      {"a^x", "boost '^' at position 1 must be followed by a non-negative number, as in word^2"},
      {"a ^2", "boost '^' at position 2 must directly follow a term, phrase or group, as in word^2"},
      {"a^1e999", "boost '^' at position 1 must be followed by a non-negative number, as in word^2"},
      {"a^99999999999999999999999999999999999999999", "boost '^' at position 1 is too large"},
      {"AND a", "AND at position 0 must come between two terms, phrases or groups"},
      {"a AND", "AND at position 2 must be followed by a term, phrase or group"},
      {"a OR", "OR at position 2 must be followed by a term, phrase or group"},
      {"a OR OR b", "OR at position 2 must be followed by a term, phrase or group"},
      {"NOT", "NOT at position 0 must be followed by a term, phrase or group"},
      {"a NOT -b", "NOT at position 2 must be followed by a term, phrase or group"},
      {"a\\", "escape '\\' at position 1 has no character to escape"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.query), std::string("error: ") + c.message) << c.query;
}

TEST(QueryParser, HostileInputIsBounded) {
  // Nesting up to the limit parses; one level more is refused without deep recursion.
  const std::string ok = std::string(kMaxQueryDepth, '(') + "a" + std::string(kMaxQueryDepth, ')');
  EXPECT_TRUE(parse_query(ok).ok());
  const std::string deep = std::string(kMaxQueryDepth + 1, '(') + "a" + std::string(kMaxQueryDepth + 1, ')');
  // The refused parenthesis is the 101st, at position 100 counted from 0.
  EXPECT_EQ(parse(deep), "error: groups are nested deeper than 100 levels at position 100");
  // A megabyte of open parentheses, and a megabyte of terms.
  EXPECT_EQ(parse(std::string(1 << 20, '(')),
            "error: the query is 1048576 bytes long; at most 65536 are allowed");
  // Each round adds six bytes and the last one starts below 65528, so the query ends at 65532
  // bytes, just under the limit.
  std::string terms;
  while (terms.size() < kMaxQueryBytes - 8) terms += "ab cd ";
  EXPECT_TRUE(parse_query(terms).ok());
  // Exactly as long as the limit, which shows that the limit itself is still accepted.
  std::string quotes(kMaxQueryBytes, '"');
  EXPECT_TRUE(parse_query(quotes).ok());  // an even number of quotes: empty phrases
}

}  // namespace
}  // namespace tarndb::text
