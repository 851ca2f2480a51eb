#include "index/text/analyzer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tarndb::text {
namespace {

using Terms = std::vector<std::string>;

TEST(Analyzer, SplitsFoldsAndStems) {
  const struct {
    const char* text;
    Terms terms;
  } cases[] = {
      {"", {}},
      {"  ,;!?  ", {}},
      {"Running runners RAN", {"run", "runner", "ran"}},
      {"the cats' connections", {"the", "cat", "connect"}},  // no stop words
      {"e-mail foo_bar x2y 42", {"e", "mail", "foo", "bar", "x2i", "42"}},
      {"don't", {"don", "t"}},
      // Case folding beyond ASCII, and NFKC: the ligature and full-width letters fold.
      {"STRASSE Straße", {"strass", "strass"}},
      {"ＦＵＬＬ ﬁsh", {"full", "fish"}},
      // Composed and decomposed accents give the same term.
      {"caf\xC3\xA9 cafe\xCC\x81", {"café", "café"}},
      // Letters of other scripts and digits of other systems are words; symbols are not.
      {"Москва 東京 ٣ €5 ☃", {"москва", "東京", "٣", "5"}},
      // Invalid UTF-8 separates words instead of failing.
      {"ab\xFF" "cd \xC3", {"ab", "cd"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(analyze_terms(c.text), c.terms) << c.text;
  }
}

TEST(Analyzer, DropsLongTokensButKeepsTheirPositions) {
  const std::string forty(kMaxTokenBytes, 'a');
  const std::string longer(kMaxTokenBytes + 1, 'b');
  AnalyzedText out;
  analyze("one " + longer + " two " + forty, out);
  ASSERT_EQ(out.tokens.size(), 3u);
  EXPECT_EQ(out.term(out.tokens[0]), "one");
  EXPECT_EQ(out.tokens[0].position, 0u);
  EXPECT_EQ(out.term(out.tokens[1]), "two");
  EXPECT_EQ(out.tokens[1].position, 2u);  // the dropped word used position 1
  EXPECT_EQ(out.term(out.tokens[2]), forty);
  EXPECT_EQ(out.positions, 4u);
  // The limit applies after normalisation: 21 two-byte letters are 42 bytes.
  std::string cyr;
  for (int i = 0; i < 21; ++i) cyr += "\xD0\x96";  // Ж
  EXPECT_TRUE(analyze_terms(cyr).empty());
}

TEST(Analyzer, ThreadsHaveTheirOwnStemmers) {
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        ok[t] += analyze_terms("Generously connected runners") == Terms{"generous", "connect", "runner"};
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int v : ok) EXPECT_EQ(v, 2000);
}

}  // namespace
}  // namespace tarndb::text
