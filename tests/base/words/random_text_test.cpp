/*
 * Exercises CRandomText through the text it writes and its ranked word table. The seed goes in at
 * construction, Generate or LoadWords fills the table, and c_str, WordAt and WordCount read the
 * results. Split and Lower reduce the output to bare words, so the checks hold whichever words the
 * seed picks.
 */
#include "shared/base/words/random_text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vireloft {
namespace {

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// Drops whatever is not a letter, so a capitalised word with a full stop attached counts as the
// same word as its plain form.
std::string Lower(std::string word) {
  std::string out;
  for (char c : word) {
    if (std::isalpha(static_cast<unsigned char>(c)) != 0)
      out += char(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

TEST(RandomTextTest, GenerateLoadsWordsThenWritesSentencesAndExtras) {
  CRandomText text(42);
  text.Generate(10, 11, 1);
  EXPECT_EQ(text.WordCount(), 50000);
  std::string all = text.c_str();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all.back(), ' ');
  auto words = Split(all);
  // Ten sentence words and one extra; punctuation adds nothing here because it stays attached to
  // its word when splitting at blanks.
  ASSERT_EQ(words.size(), 11u);
  EXPECT_TRUE(std::isupper(static_cast<unsigned char>(words[0][0])) != 0);
  // the extra word is new: lower-case letters only, 2 to 11 of them
  const std::string& extra = words.back();
  EXPECT_GE(extra.size(), 2u);
  EXPECT_LE(extra.size(), 11u);
  for (char c : extra) EXPECT_TRUE(c >= 'a' && c <= 'z') << extra;
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(Lower(words[size_t(i)]).empty());
}

TEST(RandomTextTest, SameSeedSameText) {
  CRandomText a(7);
  CRandomText b(7);
  CRandomText c(8);
  a.Generate(50, 8, 2);
  b.Generate(50, 8, 2);
  c.Generate(50, 8, 2);
  EXPECT_STREQ(a.c_str(), b.c_str());
  EXPECT_STRNE(a.c_str(), c.c_str());
}

TEST(RandomTextTest, LowRanksComeFarMoreOften) {
  CRandomText text(3);
  text.Generate(100000, 10, 0);
  std::string rank0 = text.WordAt(0);
  std::string rank5000 = text.WordAt(5000);
  std::map<std::string, int> counts;
  for (const std::string& word : Split(text.c_str())) ++counts[Lower(word)];
  // The + 1 keeps the bound meaningful when rank 5000 does not turn up at all: rank 0 must then
  // still appear more than 20 times. With three hits the bound would be 80.
  EXPECT_GT(counts[rank0], 20 * (counts[rank5000] + 1));
}

TEST(RandomTextTest, LoadWordsReadsTheFileFirst) {
  std::string path = ::testing::TempDir() + "/random_words.txt";
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  // Indentation, CRLF, an empty line and a repeated word: gamma must still get rank 2, so blanks
  // are trimmed and neither the empty line nor the second alpha takes a rank.
  std::fputs("  alpha\r\nbeta\n\nalpha\n\tgamma \n", file);
  std::fclose(file);
  CRandomText text(1);
  text.LoadWords(8000, path.c_str());
  EXPECT_EQ(text.WordCount(), 8000);
  EXPECT_STREQ(text.WordAt(0), "alpha");
  EXPECT_STREQ(text.WordAt(1), "beta");
  EXPECT_STREQ(text.WordAt(2), "gamma");
  text.LoadWords(9000, nullptr);  // the table keeps its first size
  EXPECT_EQ(text.WordCount(), 8000);
}

}  // namespace
}  // namespace vireloft
