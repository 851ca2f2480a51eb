// The query language of the text index, parsed into a tree of clauses.
//
// Syntax:
//   word            a term; terms side by side are combined with OR
//   +word  -word    the term is required / excluded
//   a AND b         both required (AND binds tighter than OR: `a AND b OR c` is (a AND b) OR c)
//   a OR b          either (the default between terms)
//   NOT word        excluded, like -word
//   "a phrase"      the words at consecutive positions
//   ( ... )         a group; the modifiers, AND, OR and NOT apply to groups as to terms
//   x^2             a boost (a non-negative decimal number) on a term, phrase or group
//   \c              the character c taken literally inside a word
// AND, OR and NOT are keywords only in upper case. A word that the analyser splits into several
// terms ("e-mail") is searched as a phrase.
//
// A group matches a document when every required clause matches, no excluded clause matches
// and, when it has no required clause, at least one optional clause matches; its score is the
// sum of the scores of its matching required and optional clauses, times its boost. A group
// whose clauses are all excluded matches nothing.
//
// Errors carry a description with the 0-based byte position of the problem, for instance
// "unbalanced parenthesis at position 7"; the caller prefixes "Invalid query: ". Input is
// bounded: at most `kMaxQueryBytes` bytes and `kMaxQueryDepth` nested groups, and the parser
// recurses only once per group level.
//
// Thread safety: pure functions.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace tarndb::text {

inline constexpr size_t kMaxQueryBytes = 64 * 1024;
inline constexpr int kMaxQueryDepth = 100;

enum class Occur : uint8_t { kShould, kMust, kMustNot };

struct QueryNode;

struct QueryClause {
  Occur occur = Occur::kShould;
  std::unique_ptr<QueryNode> node;
};

struct QueryNode {
  enum class Kind : uint8_t { kTerm, kPhrase, kGroup };
  Kind kind = Kind::kTerm;
  float boost = 1.0f;
  //! kTerm and kPhrase: the text as written (escapes resolved), analysed later.
  std::string text;
  //! kGroup: its clauses.
  std::vector<QueryClause> clauses;
};

//! Parses a query. An empty or whitespace-only query gives a group without clauses. Errors are
//! descriptions without the "Invalid query: " prefix.
Result<std::unique_ptr<QueryNode>> parse_query(std::string_view query);

}  // namespace tarndb::text
