/*
 * Turns query text into a tree of QueryNode in two passes. Lexer splits the whole string into
 * tokens, resolving escapes and attaching boosts, and Parser then reads them by recursive descent
 * with one token of lookahead. group collects the OR alternatives, conjunction the operands joined
 * by AND, unary one sign or NOT, and primary a word, a phrase or a bracketed group, which leads
 * back to group. The first error in either pass is returned as a Status and ends the work.
 */
#include "index/text/query_parser.h"

#include <cmath>
#include <cstdlib>

namespace tarndb::text {
namespace {

enum class Tok : uint8_t { kWord, kPhrase, kLParen, kRParen, kPlus, kMinus, kAnd, kOr, kNot, kEnd };

// pos is the byte offset used in error messages. A group's boost sits on its ')' token, because
// '^' is written after it.
struct Token {
  Tok type;
  size_t pos;
  std::string text;  // kWord, kPhrase
  bool has_boost = false;
  float boost = 1.0f;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// '+' and '-' are absent, so e-mail and a+b each stay one word.
bool ends_word(char c) { return is_space(c) || c == '(' || c == ')' || c == '"' || c == '^'; }

std::string at(const char* what, size_t pos) { return std::string(what) + " at position " + std::to_string(pos); }

class Lexer {
 public:
  explicit Lexer(std::string_view q) : q_(q) {}

  Result<std::vector<Token>> run() {
    std::vector<Token> out;
    size_t i = 0;
    const size_t n = q_.size();
    while (i < n) {
      const char c = q_[i];
      if (is_space(c)) {
        ++i;
        continue;
      }
      const size_t start = i;
      if (c == '(') {
        out.push_back({Tok::kLParen, start, {}});
        ++i;
        continue;
      }
      if (c == ')') {
        out.push_back({Tok::kRParen, start, {}});
        ++i;
        TARN_RETURN_IF_ERROR(boost(i, out.back()));
        continue;
      }
      // A well-placed '^' has already been consumed by boost, so one met here has nothing to apply
      // to, as in ^2, a ^2 or a^2^3.
      if (c == '^') {
        return Status::InvalidInput(at("boost '^'", start) +
                                    " must directly follow a term, phrase or group, as in word^2");
      }
      if (c == '"') {
        std::string text;
        ++i;
        bool closed = false;
        while (i < n) {
          // An escaped quote does not close the phrase. A backslash as the last byte of the query
          // is kept as text, and the phrase then fails as unterminated.
          if (q_[i] == '\\' && i + 1 < n) {
            text.push_back(q_[i + 1]);
            i += 2;
            continue;
          }
          if (q_[i] == '"') {
            closed = true;
            ++i;
            break;
          }
          text.push_back(q_[i++]);
        }
        if (!closed) {
          return Status::InvalidInput(at("unterminated phrase: the quote", start) +
                                      " has no closing quote");
        }
        out.push_back({Tok::kPhrase, start, std::move(text)});
        TARN_RETURN_IF_ERROR(boost(i, out.back()));
        continue;
      }
      // The sign is an operator only when an operand touches it; in a - b it becomes the word -.
      // In +-a both signs become operators and unary rejects the pair.
      if ((c == '+' || c == '-') && i + 1 < n && !ends_word(q_[i + 1])) {
        out.push_back({c == '+' ? Tok::kPlus : Tok::kMinus, start, {}});
        ++i;
        continue;
      }
      // '(' and '"' end a word, so the test above misses them although they open an operand.
      if ((c == '+' || c == '-') && i + 1 < n && (q_[i + 1] == '(' || q_[i + 1] == '"')) {
        out.push_back({c == '+' ? Tok::kPlus : Tok::kMinus, start, {}});
        ++i;
        continue;
      }
      // A word, up to a separator; a backslash takes the next byte literally.
      std::string text;
      // Any escape makes the word plain text, so \AND searches for AND instead of joining terms.
      bool escaped = false;
      while (i < n && !ends_word(q_[i])) {
        if (q_[i] == '\\') {
          if (i + 1 >= n) {
            return Status::InvalidInput(at("escape '\\'", i) + " has no character to escape");
          }
          text.push_back(q_[i + 1]);
          escaped = true;
          i += 2;
          continue;
        }
        text.push_back(q_[i++]);
      }
      Tok type = Tok::kWord;
      if (!escaped) {
        if (text == "AND") type = Tok::kAnd;
        if (text == "OR") type = Tok::kOr;
        if (text == "NOT") type = Tok::kNot;
      }
      out.push_back({type, start, std::move(text)});
      if (type == Tok::kWord) {
        TARN_RETURN_IF_ERROR(boost(i, out.back()));
      } else if (i < n && q_[i] == '^') {
        return Status::InvalidInput(at("boost '^'", i) +
                                    " must directly follow a term, phrase or group, as in word^2");
      }
    }
    // Sentinel for the parser: peek stays in range because this token is never taken.
    out.push_back({Tok::kEnd, n, {}});
    return out;
  }

 private:
  // Reads "^number" at i, when present, into the token just made.
  Status boost(size_t& i, Token& tok) {
    if (i >= q_.size() || q_[i] != '^') return Status::OK();
    const size_t caret = i++;
    const size_t start = i;
    while (i < q_.size() && q_[i] >= '0' && q_[i] <= '9') ++i;
    if (i < q_.size() && q_[i] == '.') {
      ++i;
      while (i < q_.size() && q_[i] >= '0' && q_[i] <= '9') ++i;
    }
    const std::string number(q_.substr(start, i - start));
    const bool digits = number.find_first_of("0123456789") != std::string::npos;
    // Accepts 2, 2. and .5 but not a lone dot; the second test turns down 1e5 and 2x, where more
    // text touches the number.
    if (!digits || (i < q_.size() && !ends_word(q_[i]))) {
      return Status::InvalidInput(at("boost '^'", caret) +
                                  " must be followed by a non-negative number, as in word^2");
    }
    const float value = std::strtof(number.c_str(), nullptr);
    // strtof returns infinity when the number exceeds the range of float.
    if (!std::isfinite(value)) {
      return Status::InvalidInput(at("boost '^'", caret) + " is too large");
    }
    tok.has_boost = true;
    tok.boost = value;
    return Status::OK();
  }

  std::string_view q_;
};

class Parser {
 public:
  explicit Parser(std::vector<Token> toks) : toks_(std::move(toks)) {}

  Result<std::unique_ptr<QueryNode>> parse() {
    auto root = std::make_unique<QueryNode>();
    root->kind = QueryNode::Kind::kGroup;
    TARN_ASSIGN_OR_RETURN(root->clauses, group(0));
    // group stops at the end of input or at a ')'. No '(' is open at this level, so a ')' is
    // surplus.
    if (peek().type == Tok::kRParen) {
      return Status::InvalidInput(at("unbalanced parenthesis", peek().pos) +
                                  ": ')' without a matching '('");
    }
    return root;
  }

 private:
  const Token& peek() const { return toks_[pos_]; }
  const Token& take() { return toks_[pos_++]; }
  static bool starts_operand(Tok t) {
    return t == Tok::kWord || t == Tok::kPhrase || t == Tok::kLParen || t == Tok::kPlus ||
           t == Tok::kMinus || t == Tok::kNot;
  }
  static const char* name(const Token& t) {
    switch (t.type) {
      case Tok::kAnd: return "AND";
      case Tok::kOr: return "OR";
      case Tok::kNot: return "NOT";
      case Tok::kPlus: return "'+'";
      case Tok::kMinus: return "'-'";
      default: return "operator";
    }
  }

  // Clauses up to the end of input or a ')', which is left for the caller.
  Result<std::vector<QueryClause>> group(int depth) {
    // Each entry is one alternative of an OR; terms side by side and terms joined by OR end up the
    // same.
    std::vector<std::vector<QueryClause>> conjunctions;
    while (peek().type != Tok::kEnd && peek().type != Tok::kRParen) {
      // A leading OR is not taken here, so the next check reports it. conjunction uses up every
      // AND it meets, so an AND gets there only at the start of a group.
      if (!conjunctions.empty() && peek().type == Tok::kOr) {
        const Token& op = take();
        if (!starts_operand(peek().type)) {
          return Status::InvalidInput(at("OR", op.pos) +
                                      " must be followed by a term, phrase or group");
        }
      }
      if (peek().type == Tok::kAnd || peek().type == Tok::kOr) {
        return Status::InvalidInput(at(name(peek()), peek().pos) +
                                    " must come between two terms, phrases or groups");
      }
      TARN_ASSIGN_OR_RETURN(auto conj, conjunction(depth));
      conjunctions.push_back(std::move(conj));
    }
    std::vector<QueryClause> out;
    // a AND b alone gives two required clauses directly. In a AND b OR c the first pair becomes a
    // nested optional group beside the optional clause c.
    if (conjunctions.size() == 1 && conjunctions[0].size() > 1) return std::move(conjunctions[0]);
    for (auto& conj : conjunctions) {
      // A lone operand keeps its own sign: a -b gives an optional a and an excluded b.
      if (conj.size() == 1) {
        out.push_back(std::move(conj[0]));
        continue;
      }
      QueryClause clause;
      clause.node = std::make_unique<QueryNode>();
      clause.node->kind = QueryNode::Kind::kGroup;
      clause.node->clauses = std::move(conj);
      out.push_back(std::move(clause));
    }
    return out;
  }

  // One operand, or several joined by AND (all required unless excluded).
  Result<std::vector<QueryClause>> conjunction(int depth) {
    std::vector<QueryClause> items;
    TARN_ASSIGN_OR_RETURN(auto first, unary(depth));
    items.push_back(std::move(first));
    while (peek().type == Tok::kAnd) {
      const Token& op = take();
      if (!starts_operand(peek().type)) {
        return Status::InvalidInput(at("AND", op.pos) +
                                    " must be followed by a term, phrase or group");
      }
      TARN_ASSIGN_OR_RETURN(auto next, unary(depth));
      items.push_back(std::move(next));
    }
    // The first operand is read before any AND is seen, so this is settled afterwards: in a AND
    // NOT b, a becomes required and b stays excluded.
    if (items.size() > 1) {
      for (auto& c : items) {
        if (c.occur == Occur::kShould) c.occur = Occur::kMust;
      }
    }
    return items;
  }

  Result<QueryClause> unary(int depth) {
    QueryClause clause;
    const Tok t = peek().type;
    if (t == Tok::kPlus || t == Tok::kMinus || t == Tok::kNot) {
      const Token& op = take();
      clause.occur = t == Tok::kPlus ? Occur::kMust : Occur::kMustNot;
      const Tok next = peek().type;
      // At most one sign per operand, so NOT -a and +-a fail.
      if (next != Tok::kWord && next != Tok::kPhrase && next != Tok::kLParen) {
        return Status::InvalidInput(at(name(op), op.pos) +
                                    " must be followed by a term, phrase or group");
      }
    }
    TARN_ASSIGN_OR_RETURN(clause.node, primary(depth));
    return clause;
  }

  Result<std::unique_ptr<QueryNode>> primary(int depth) {
    const Token& t = take();
    auto node = std::make_unique<QueryNode>();
    switch (t.type) {
      case Tok::kWord:
      case Tok::kPhrase:
        node->kind = t.type == Tok::kWord ? QueryNode::Kind::kTerm : QueryNode::Kind::kPhrase;
        node->text = t.text;
        node->boost = t.boost;
        return node;
      case Tok::kLParen: {
        // The outermost '(' comes in with depth 0, so kMaxQueryDepth nested groups pass and one
        // more is refused before the recursion goes deeper.
        if (depth + 1 > kMaxQueryDepth) {
          return Status::InvalidInput("groups are nested deeper than " +
                                      std::to_string(kMaxQueryDepth) + " levels at position " +
                                      std::to_string(t.pos));
        }
        node->kind = QueryNode::Kind::kGroup;
        TARN_ASSIGN_OR_RETURN(node->clauses, group(depth + 1));
        // group ran into the end of input; the message points at the '(' left open.
        if (peek().type != Tok::kRParen) {
          return Status::InvalidInput(at("unbalanced parenthesis", t.pos) +
                                      ": '(' without a matching ')'");
        }
        node->boost = take().boost;
        return node;
      }
      default:
        return Status::InvalidInput(at(name(t), t.pos) +
                                    " must be followed by a term, phrase or group");
    }
  }

  std::vector<Token> toks_;
  size_t pos_ = 0;
};

}  // namespace

Result<std::unique_ptr<QueryNode>> parse_query(std::string_view query) {
  // Also bounds the number of tokens, since each takes at least one byte, apart from the end
  // marker.
  if (query.size() > kMaxQueryBytes) {
    return Status::InvalidInput("the query is " + std::to_string(query.size()) +
                                " bytes long; at most " + std::to_string(kMaxQueryBytes) +
                                " are allowed");
  }
  // The whole query is split before parsing, so a misplaced '^' is reported ahead of an earlier
  // unbalanced parenthesis.
  TARN_ASSIGN_OR_RETURN(auto tokens, Lexer(query).run());
  return Parser(std::move(tokens)).parse();
}

}  // namespace tarndb::text
