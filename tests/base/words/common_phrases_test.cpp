#include "shared/base/words/common_phrases.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shared/base/containers/string_list.h"

namespace vireloft {
namespace {

using Strings = std::vector<std::string>;

TEST(CommonPhrases, CountsTextsAndSortsByCountThenLength) {
  const char* texts[] = {
      "Breaking: the quick brown fox jumps today",
      "Sport: THE QUICK BROWN FOX jumps again",
      "Weather: the quick brown fox naps",
      "Unrelated text entirely",
  };
  CStringList list(4, texts);
  CPhraseCountArray phrases;
  int found = FindCommonPhrases(list, phrases, 10, 1);
  EXPECT_GE(found, 1);
  ASSERT_GT(phrases.count, 0);
  // the shared sentence, found ignoring case in three texts, comes first
  int index = phrases.FindText(": the quick brown fox ");
  ASSERT_GE(index, 0);
  EXPECT_EQ(phrases.GetAt(index)->count, 3);
  EXPECT_EQ(phrases.GetAt(0)->count, 3);
  for (int i = 1; i < phrases.count; ++i) {
    EXPECT_LE(ComparePhraseCounts(phrases.GetAt(i - 1), phrases.GetAt(i)), 0);
    EXPECT_GE(int(std::strlen(phrases.GetAt(i)->text)), 10);
    EXPECT_LT(phrases.FindText(phrases.GetAt(i)->text), i + 1);  // no entry twice ignoring case
  }
  // the result counts the leading entries above the minimum count
  for (int i = 0; i < phrases.count; ++i) EXPECT_EQ(phrases.GetAt(i)->count > 1, i < found);
  EXPECT_EQ(phrases.FindText("not there"), -1);
  EXPECT_EQ(phrases.FindText(nullptr), -1);

  // a second call replaces the entries
  const char* two[] = {"alpha beta gamma", "beta gamma delta"};
  CStringList pair(2, two);
  // every position's longest run is collected, so the tails of the shared
  // phrase are entries of their own, longest first
  Strings texts2;
  EXPECT_EQ(FindCommonPhrases(pair, phrases, 4, 1), phrases.count);
  for (int i = 0; i < phrases.count; ++i) {
    texts2.emplace_back(phrases.GetAt(i)->text);
    EXPECT_EQ(phrases.GetAt(i)->count, 2);
  }
  EXPECT_EQ(texts2, (Strings{"beta gamma", "eta gamma", "ta gamma", "a gamma", " gamma", "gamma", "amma"}));
  EXPECT_EQ(FindCommonPhrases(pair, phrases, 4, 2), 0);
}

TEST(CommonPhrases, OneSubjectInEightSpellings) {
  const char* subjects[] = {
      "Get your Viagra now", "Cheap V1agra here",  "VIAGRA discount today", "Buy viagra online",
      "Vi@gra best price",   "Order Viagra: fast", "viagra for less",       "Special V-i-a-g-r-a deal",
  };
  CStringList list(8, subjects);
  CPhraseCountArray phrases;
  int found = FindCommonPhrases(list, phrases, 4, 4);
  EXPECT_GE(found, 1);
  // the stems that six subjects share outrank the longer ones in five
  EXPECT_EQ(found, 5);
  EXPECT_EQ(phrases.GetAt(0)->count, 6);
  int stem = phrases.FindText("AGRA");
  ASSERT_GE(stem, 0);
  EXPECT_LT(stem, 2);
  int whole = phrases.FindText("VIAGRA");
  ASSERT_GE(whole, 0);
  EXPECT_EQ(phrases.GetAt(whole)->count, 5);
  EXPECT_LT(whole, found);
}

TEST(CommonPhrases, FewerThanTwoTextsOrComparisonRules) {
  CStringList one(4);
  one.AddCopy("only one text");
  CPhraseCountArray phrases;
  EXPECT_EQ(FindCommonPhrases(one, phrases, 1, 0), 0);
  EXPECT_EQ(phrases.count, 0);

  CPhraseCount a(2, "short"), b(2, "longer"), c(3, "x");
  EXPECT_GT(ComparePhraseCounts(&a, &b), 0);
  EXPECT_LT(ComparePhraseCounts(&c, &b), 0);
  EXPECT_EQ(ComparePhraseCounts(&a, &a), 0);
}

}  // namespace
}  // namespace vireloft
