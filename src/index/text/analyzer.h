// The text analyser: splits text into words, normalises and stems them.
//
// A word is a maximal run of letters and digits (Unicode general categories L* and N*, with
// combining marks kept inside a word). Each word is normalised to NFKC with case folding
// (utf8proc); normalisation can turn one word into several (a compatibility character that
// expands to punctuation), so the normalised text is split again. Every word takes the next
// position, and a word longer than `kMaxTokenBytes` after normalisation is dropped (its
// position stays used, so a phrase never matches across it). The rest is stemmed by the
// Snowball English stemmer. There are no stop words. Invalid UTF-8 bytes separate words.
//
// Thread safety: `analyze` may be called from any number of threads at once; each thread has
// its own stemmer and scratch buffers (thread_local).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarndb::text {

//! Normalised words longer than this many bytes are dropped.
inline constexpr size_t kMaxTokenBytes = 40;

//! The tokens of one text. Terms are slices of `arena`.
struct AnalyzedText {
  struct Token {
    uint32_t offset;    //!< into arena
    uint32_t length;    //!< bytes
    uint32_t position;  //!< word position in the text, from 0
  };
  std::string arena;
  std::vector<Token> tokens;
  //! Number of word positions used, dropped long words included.
  uint32_t positions = 0;

  std::string_view term(const Token& t) const { return {arena.data() + t.offset, t.length}; }
  void clear() {
    arena.clear();
    tokens.clear();
    positions = 0;
  }
};

//! Analyses `text` into `out` (which is cleared first).
void analyze(std::string_view text, AnalyzedText& out);

//! The terms of `text`, in order (a convenience for tests and query parsing).
std::vector<std::string> analyze_terms(std::string_view text);

}  // namespace tarndb::text
