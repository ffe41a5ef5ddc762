/*
 * Tests CWordTokenizer, which splits text at a given set of separator bytes and adds the words to
 * a dictionary it is constructed with. Word lengths and the case rule come from that dictionary,
 * so the settings test changes them there before tokenizing. Results are read back from the
 * dictionary and also compared with the number Tokenize returns.
 */
#include "shared/base/words/word_tokenizer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vireloft {
namespace {

std::map<std::string, int> Counts(CWordDictionary& dictionary) {
  std::map<std::string, int> out;
  for (int i = 0; i < dictionary.EntryCount(); ++i) {
    CWordEntry* entry = dictionary.GetEntryAt(i);
    // Plain assignment relies on one entry per key; a second would overwrite the first, and the
    // total compared with Tokenize's result would no longer agree.
    out[dictionary.KeyOf(*entry)] = entry->Count();
  }
  return out;
}

struct TokenizeCase {
  const char* name;
  std::string text;
  const char* separators;
  std::map<std::string, int> expected;
};

class WordTokenizerTest : public ::testing::TestWithParam<TokenizeCase> {};

TEST_P(WordTokenizerTest, CountsTheWords) {
  const TokenizeCase& c = GetParam();
  CWordDictionary dictionary(31);
  CWordTokenizer tokenizer(dictionary, c.separators);
  int counted = tokenizer.Tokenize(c.text.data(), int(c.text.size()), 1);
  auto counts = Counts(dictionary);
  EXPECT_EQ(counts, c.expected);
  int total = 0;
  for (const auto& [word, n] : counts) total += n;
  // The two agree because the step is 1; Tokenize returns the number of words, not the sum of the
  // steps added.
  EXPECT_EQ(counted, total);
}

// "foo--bar__baz--" shows two rules: a run of the same mark shrinks to one, and marks at the end
// are dropped, giving "foo-bar_baz". In the separator case the single letters are too short to
// count, while "content-type:" keeps its colon because that byte is not among the separators.
INSTANTIATE_TEST_SUITE_P(
    Cases, WordTokenizerTest,
    ::testing::Values(
        // the last word may be cut off: only a separator after it makes it count
        TokenizeCase{"LastWordNeedsSeparator", "FREE offer now", " ", {{"free", 1}, {"offer", 1}}},
        TokenizeCase{"TextWithoutSeparator", "hello", " ", {{"hello", 1}}},
        TokenizeCase{"RepeatsAdd", "red car red car ", " ", {{"red", 2}, {"car", 2}}},
        TokenizeCase{"ShortWordsDropped", "an the to be ", " ", {{"the", 1}}},
        TokenizeCase{"LongWordsCut", std::string(20, 'x') + " ", " ", {{std::string(15, 'x'), 1}}},
        TokenizeCase{"RunsCollapse", "foo--bar__baz-- ", " ", {{"foo-bar_baz", 1}}},
        // digits alone, letters with digits, digits with other bytes: not words
        TokenizeCase{"DigitsAreNotWords", "100 12:30 utf8 iso8859 50% $100 ", " ", {}},
        // letters, then other bytes, then digits: a mix that counts
        TokenizeCase{"LettersOtherDigits", "x-8859 ", " ", {{"x-8859", 1}}},
        TokenizeCase{"EverySeparatorByte",
                     "a.b@c#d>Content-Type:{x}text=html;more ",
                     ".@#>{}=; ",
                     {{"content-type:", 1}, {"text", 1}, {"html", 1}, {"more", 1}}},
        // 0xE9 is 233, and 233 mod 26 is 25: "Z"
        TokenizeCase{"HighBytesBecomeLetters", "caf\xe9 ", " ", {{"cafz", 1}}},
        TokenizeCase{"NulEndsWord", std::string("abc\0def ", 8), " ", {{"abc", 1}, {"def", 1}}}),
    [](const ::testing::TestParamInfo<TokenizeCase>& info) { return std::string(info.param.name); });

TEST(WordTokenizerSettingsTest, UsesTheDictionaryWordLengthsAndCase) {
  CWordDictionary dictionary(31);
  dictionary.caseSensitive = 1;
  // A minimum of 0 lets the one-letter "A" through, which the default setting would drop.
  dictionary.minWordLength = 0;
  dictionary.maxWordLength = 4;
  CWordTokenizer tokenizer(dictionary, " \n");
  std::string text = "A Subject\nSubject ";
  EXPECT_EQ(tokenizer.Tokenize(text.data(), int(text.size()), 3), 3);
  // "Subject" is cut to four letters and occurs twice with a step of 3, giving 6, and case is
  // kept. Tokenize still returned 3, for three words.
  EXPECT_EQ(Counts(dictionary), (std::map<std::string, int>{{"A", 3}, {"Subj", 6}}));
}

TEST(WordTokenizerSettingsTest, NothingToTokenize) {
  CWordDictionary dictionary(31);
  CWordTokenizer tokenizer(dictionary, " ");
  // A null text counts as empty even with a length of 5.
  EXPECT_EQ(tokenizer.Tokenize(nullptr, 5, 1), 0);
  EXPECT_EQ(tokenizer.Tokenize("   ", 3, 1), 0);
  EXPECT_EQ(dictionary.EntryCount(), 0);
}

}  // namespace
}  // namespace vireloft
