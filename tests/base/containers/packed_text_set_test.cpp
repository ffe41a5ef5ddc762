/*
 * Checks that a packed set of texts gives the same size and the same membership answers as a
 * std::set built from the same input. One test uses hand-picked awkward texts, one uses small
 * random ones, and the last covers sets without texts. Each set is built once from a vector and
 * then only queried.
 */
#include "shared/base/containers/packed_text_set.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace vireloft {
namespace {

TEST(PackedTextSet, AnswersLikeAStdSet) {
  // Texts that share prefixes, differ only in length, repeat, are empty or
  // hold a NUL byte: the sorted order and the ends must keep them apart.
  const std::vector<std::string> texts = {"http://a/x", "http://a/x", "http://a/xy",          "http://a/",
                                          "http://b/x", "",           std::string("a\0b", 3), "a",
                                          "z"};
  const std::vector<std::string> asked = {"http://a/x",
                                          "http://a/xy",
                                          "http://a/xyz",
                                          "http://a",
                                          "http://a/",
                                          "",
                                          std::string("a\0b", 3),
                                          std::string("a\0", 2),
                                          "a",
                                          "b",
                                          "z",
                                          "zz"};
  const CPackedTextSet packed(texts);
  const std::set<std::string> plain(texts.begin(), texts.end());
  EXPECT_EQ(packed.Size(), plain.size());
  for (const std::string& text : asked) EXPECT_EQ(packed.Contains(text), plain.count(text) != 0) << text;
}

TEST(PackedTextSet, RandomTextsAnswerLikeAStdSet) {
  std::mt19937 random(75);
  // Lengths 0 to 5 over three letters allow just 364 different texts, so repeats, shared prefixes
  // and hits are frequent.
  auto text = [&random] {
    std::string out(random() % 6, 'a');
    for (char& c : out) c = char('a' + random() % 3);
    return out;
  };
  for (int round = 0; round < 50; ++round) {
    // The size runs from 0 to 39, so some rounds may build from an empty vector.
    std::vector<std::string> texts(random() % 40);
    for (std::string& one : texts) one = text();
    const CPackedTextSet packed(texts);
    const std::set<std::string> plain(texts.begin(), texts.end());
    ASSERT_EQ(packed.Size(), plain.size());
    for (int i = 0; i < 100; ++i) {
      const std::string asked = text();
      ASSERT_EQ(packed.Contains(asked), plain.count(asked) != 0) << asked;
    }
  }
}

TEST(PackedTextSet, EmptySetHoldsNothing) {
  const CPackedTextSet empty;
  EXPECT_EQ(empty.Size(), 0u);
  EXPECT_FALSE(empty.Contains(""));
  // Building from an empty vector must behave like the default constructor.
  EXPECT_FALSE(CPackedTextSet(std::vector<std::string>{}).Contains("x"));
}

}  // namespace
}  // namespace vireloft
