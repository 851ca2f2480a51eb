/*
 * Finds runs of word characters in UTF-8 text and turns them into stemmed terms inside an
 * AnalyzedText. The splitter in analyze works on raw bytes: a pure ASCII run is lower-cased on the
 * spot, any other goes through emit_unicode_word, which may yield several words. Both paths end in
 * Emitter::emit, which hands out positions and writes to the arena. Stemmer and scratch buffers
 * are reused from word to word, so views into them are short-lived.
 */
#include "index/text/analyzer.h"

#include <libstemmer.h>
#include <utf8proc.h>

#include "common/check.h"

namespace tarndb::text {
namespace {

// One Snowball stemmer per thread: the stemmer object keeps state between calls.
struct ThreadStemmer {
  sb_stemmer* stemmer = sb_stemmer_new("english", "UTF_8");
  ~ThreadStemmer() {
    if (stemmer != nullptr) sb_stemmer_delete(stemmer);
  }
};

// Scratch buffers reused between calls on one thread.
struct Scratch {
  std::vector<utf8proc_int32_t> codepoints;
  std::string word;
};

// Relies on utf8proc numbering the letter categories LU to LO, the marks MN to ME and the numbers
// ND to NO as unbroken ranges.
bool is_word_category(utf8proc_category_t c) {
  return (c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO) ||
         (c >= UTF8PROC_CATEGORY_ND && c <= UTF8PROC_CATEGORY_NO);
}
bool is_mark_category(utf8proc_category_t c) {
  return c >= UTF8PROC_CATEGORY_MN && c <= UTF8PROC_CATEGORY_ME;
}
bool is_ascii_word_byte(uint8_t b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
}

class Emitter {
 public:
  explicit Emitter(AnalyzedText& out) : out_(out) {
    thread_local ThreadStemmer tls;
    stemmer_ = tls.stemmer;
    TARN_CHECK(stemmer_ != nullptr, "the Snowball English stemmer could not be created");
  }

  // A normalised (case-folded) word: dropped when too long, else stemmed and recorded.
  void emit(std::string_view word) {
    // Taken before any early return, so a dropped word or an empty stem still uses up a position.
    const uint32_t position = out_.positions++;
    if (word.size() > kMaxTokenBytes) return;
    // The stem lies in a buffer owned by the stemmer that the next call overwrites, so it must be
    // copied to the arena before this function returns.
    const sb_symbol* stem = sb_stemmer_stem(
        stemmer_, reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
    std::string_view term = word;
    if (stem != nullptr) {
      term = std::string_view(reinterpret_cast<const char*>(stem),
                              static_cast<size_t>(sb_stemmer_length(stemmer_)));
    }
    if (term.empty()) return;
    const auto offset = static_cast<uint32_t>(out_.arena.size());
    out_.arena.append(term);
    out_.tokens.push_back({offset, static_cast<uint32_t>(term.size()), position});
  }

 private:
  AnalyzedText& out_;
  sb_stemmer* stemmer_;
};

// Normalises a word that holds non-ASCII characters (NFKC + case folding) and emits the words
// of the result.
void emit_unicode_word(std::string_view raw, Scratch& scratch, Emitter& emitter) {
  const int base = UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_CASEFOLD;
  // utf8proc rejects DECOMPOSE together with COMPOSE, so folding and decomposition run first and
  // composition is a second pass.
  const auto options = static_cast<utf8proc_option_t>(base | UTF8PROC_DECOMPOSE);
  auto& cps = scratch.codepoints;
  if (cps.size() < raw.size() * 2 + 8) cps.resize(raw.size() * 2 + 8);
  utf8proc_ssize_t n;
  for (;;) {
    n = utf8proc_decompose(reinterpret_cast<const utf8proc_uint8_t*>(raw.data()),
                           static_cast<utf8proc_ssize_t>(raw.size()), cps.data(),
                           static_cast<utf8proc_ssize_t>(cps.size()), options);
    if (n < 0) return;  // cannot happen for the valid code points collected by the splitter
    // A result larger than the buffer is the size needed, with the contents incomplete, so the
    // pass is repeated after growing.
    if (static_cast<size_t>(n) <= cps.size()) break;
    cps.resize(static_cast<size_t>(n));
  }
  n = utf8proc_normalize_utf32(cps.data(), n,
                               static_cast<utf8proc_option_t>(base | UTF8PROC_COMPOSE));
  if (n < 0) return;
  std::string& word = scratch.word;
  word.clear();
  bool in_word = false;
  for (utf8proc_ssize_t i = 0; i < n; ++i) {
    const utf8proc_int32_t cp = cps[static_cast<size_t>(i)];
    const utf8proc_category_t cat = utf8proc_category(cp);
    // NFKC turns ½ into 1, a fraction slash and 2; the slash is no word character, so the words 1
    // and 2 come out. A mark counts only inside a word.
    if (is_word_category(cat) || (in_word && is_mark_category(cat))) {
      uint8_t buf[4];
      const auto len = utf8proc_encode_char(cp, buf);
      word.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
      in_word = true;
    } else if (in_word) {
      emitter.emit(word);
      word.clear();
      in_word = false;
    }
  }
  if (in_word) emitter.emit(word);
}

}  // namespace

void analyze(std::string_view text, AnalyzedText& out) {
  out.clear();
  thread_local Scratch scratch;
  Emitter emitter(out);
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // Skip separators up to the start of a word.
    size_t start = i;
    bool found = false;
    while (i < n) {
      if (s[i] < 0x80) {
        if (is_ascii_word_byte(s[i])) {
          found = true;
          break;
        }
        ++i;
        continue;
      }
      utf8proc_int32_t cp;
      const auto len = utf8proc_iterate(s + i, static_cast<utf8proc_ssize_t>(n - i), &cp);
      if (len <= 0) {
        // One byte is skipped after a decoding error, so a valid character right behind it is
        // still found.
        ++i;
        continue;
      }
      if (is_word_category(utf8proc_category(cp))) {
        found = true;
        break;
      }
      i += static_cast<size_t>(len);
    }
    if (!found) break;
    start = i;
    bool ascii = true;
    while (i < n) {
      if (s[i] < 0x80) {
        if (!is_ascii_word_byte(s[i])) break;
        ++i;
        continue;
      }
      utf8proc_int32_t cp;
      const auto len = utf8proc_iterate(s + i, static_cast<utf8proc_ssize_t>(n - i), &cp);
      if (len <= 0) break;
      const utf8proc_category_t cat = utf8proc_category(cp);
      // Marks are kept so that e followed by a combining acute reaches normalisation as one run
      // and can be composed.
      if (!is_word_category(cat) && !is_mark_category(cat)) break;
      ascii = false;
      i += static_cast<size_t>(len);
    }
    const std::string_view raw(text.data() + start, i - start);
    // ASCII is unchanged by NFKC and folds by plain lower-casing, so this path gives the same word
    // as the slower one.
    if (ascii) {
      std::string& word = scratch.word;
      word.assign(raw);
      for (char& c : word) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      }
      emitter.emit(word);
    } else {
      emit_unicode_word(raw, scratch, emitter);
    }
  }
}

// The strings are copies, because the arena dies with the local result.
std::vector<std::string> analyze_terms(std::string_view text) {
  AnalyzedText out;
  analyze(text, out);
  std::vector<std::string> terms;
  terms.reserve(out.tokens.size());
  for (const auto& t : out.tokens) terms.emplace_back(out.term(t));
  return terms;
}

}  // namespace tarndb::text
