/*
 * Searches a text for many patterns at once and checks which pattern is reported, where, and under
 * which key. Patterns go into an exact table or a lower-case table, both indexed by first byte,
 * and FindIn turns a search into a Hit that can be compared and printed. Fixed cases pin down
 * precedence, positions and keys; a randomized test then compares the matcher with NaiveFind, a
 * slow search that follows the same rules.
 */
#include "shared/base/patterns/multi_string_matcher.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vireloft {
namespace {

// The defaulted comparison checks both pattern and start, so a default Hit stands for "nothing
// found" on either side of a comparison.
struct Hit {
  std::string pattern;  // "" when nothing was found
  int start = -1;
  bool operator==(const Hit&) const = default;
};

// Lets gtest print the pattern and position when two hits differ.
std::ostream& operator<<(std::ostream& os, const Hit& h) { return os << "'" << h.pattern << "'@" << h.start; }

Hit FindIn(const CMultiStringMatcher& m, const std::string& text) {
  int start = -1;
  uint32_t key = 0;
  const char* p = m.Find(text.data(), int(text.size()), &start, &key);
  if (p == nullptr) return {};
  // Compares addresses, not characters: the key has to lead back to the very pattern string that
  // Find returned.
  EXPECT_EQ(m.GetPatternByKey(key), p) << "key " << key;
  return {p, start};
}

TEST(MultiStringMatcher, FindsFirstOccurrence) {
  CMultiStringMatcher m;
  m.Add("sub", false);
  int start = -1;
  uint32_t key = 0;
  const char* p = m.Find("This is some text with a sub in it", &start, &key);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "sub");
  EXPECT_EQ(start, 25);
  EXPECT_EQ(m.GetPatternByKey(key), p);
  // The low byte of a key holds the first byte of an exact pattern and the next byte that of a
  // case-insensitive one; the bits from 16 up count within the bucket. Here the key is 's' << 8.
  EXPECT_EQ(key & 0xFF, 0u);  // a case-insensitive pattern
  EXPECT_EQ((key >> 8) & 0xFF, uint32_t('s'));
}

// Ignoring case covers ASCII letters only: \xE9T finds \xE9t, but \xC9 and \xE9 stay different
// bytes.
TEST(MultiStringMatcher, CaseModes) {
  struct Case {
    const char* pattern;
    bool caseSensitive;
    const char* text;
    bool found;
  } cases[] = {
      {"Sub", true, "sub", false},
      {"Sub", true, "a Sub", true},
      {"Sub", false, "sub", true},
      {"Sub", false, "SUB", true},
      {"x", true, "abxc", true},
      {"x", true, "abXc", false},
      {"\xE9t\xE9", true, "\xE9t\xE9", true},
      {"\xE9T", false, "\xE9t", true},
      {"\xC9t", false, "\xE9t", false},
  };
  for (const Case& c : cases) {
    CMultiStringMatcher m;
    ASSERT_EQ(m.Add(c.pattern, c.caseSensitive), 0);
    EXPECT_EQ(FindIn(m, c.text).start >= 0, c.found) << c.pattern << " in " << c.text;
  }
  CMultiStringMatcher high;
  high.Add("\xE9t\xE9", true);
  high.Add("\xE9T", false);
  // Bytes from 0x80 up must index the tables as unsigned values; a negative char would reach
  // outside them.
  EXPECT_NE(high.exact[0xE9], nullptr);
  EXPECT_NE(high.lower[0xE9], nullptr);
}

// Within one table and one position the pattern added first wins, even if a longer one would fit
// too: "ab" before "abc" reports "ab".
TEST(MultiStringMatcher, Precedence) {
  CMultiStringMatcher firstShort;
  firstShort.Add("ab", true);
  firstShort.Add("abc", true);
  EXPECT_EQ(FindIn(firstShort, "xabcx"), (Hit{"ab", 1}));

  CMultiStringMatcher firstLong;
  firstLong.Add("abc", true);
  firstLong.Add("ab", true);
  EXPECT_EQ(FindIn(firstLong, "xabcx"), (Hit{"abc", 1}));

  // At one position the exact table wins, whatever was added first.
  CMultiStringMatcher exactFirst;
  exactFirst.Add("AB", false);
  exactFirst.Add("ab", true);
  EXPECT_EQ(FindIn(exactFirst, "xabx"), (Hit{"ab", 1}));

  // The earliest position wins over the order of adding.
  CMultiStringMatcher earliest;
  earliest.Add("zz", true);
  earliest.Add("y", false);
  EXPECT_EQ(FindIn(earliest, "Yzz"), (Hit{"y", 0}));

  // A match may end exactly at the end of the text, not beyond it.
  CMultiStringMatcher atEnd;
  atEnd.Add("end", true);
  EXPECT_EQ(FindIn(atEnd, "the end"), (Hit{"end", 4}));
  EXPECT_EQ(FindIn(atEnd, "the en"), Hit{});
}

TEST(MultiStringMatcher, PositionsKeysAndCounts) {
  CMultiStringMatcher m;
  EXPECT_EQ(m.Add("", true), -1);
  EXPECT_EQ(m.Add(nullptr, false), -1);
  m.Add("b2", true);
  m.Add("Lower", false);
  m.Add("a1", true);
  m.Add("b1", true);
  EXPECT_EQ(m.GetPatternCount(), 4);
  // Exact buckets in byte order, then the lower-case table.
  const char* expected[] = {"a1", "b2", "b1", "lower"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_STREQ(m.GetPattern(i), expected[i]) << i;
    EXPECT_EQ(m.IsNoCasePosition(i), i == 3);
  }
  EXPECT_EQ(m.GetPattern(4), nullptr);
  EXPECT_EQ(m.GetPattern(-1), nullptr);
  // Bucket 'b' holds b2 and b1 in the order they were added, so number 1 is b1 and number 2 does
  // not exist. In the next check an upper-case 'L' still leads to "lower".
  EXPECT_STREQ(m.GetPatternByKey(uint32_t('b') | (1u << 16)), "b1");
  EXPECT_STREQ(m.GetPatternByKey(uint32_t('L') << 8), "lower");
  EXPECT_EQ(m.GetPatternByKey(uint32_t('b') | (2u << 16)), nullptr);
  EXPECT_EQ(m.GetPatternByKey(uint32_t('q')), nullptr);
  EXPECT_EQ(m.GetPatternByKey(0), nullptr);
  EXPECT_EQ(m.MemoryUsed(),
            long(sizeof(CMultiStringMatcher)) + 2 * long(sizeof(CStringList)) + 3 * long(sizeof(char*)));
}

TEST(MultiStringMatcher, MatchLowerPrefix) {
  // Returns 0 for a match and -1 otherwise. The second argument is already in lower case, and a
  // text shorter than it cannot match.
  EXPECT_EQ(CMultiStringMatcher::MatchLowerPrefix("HELLO world", "hello"), 0);
  EXPECT_EQ(CMultiStringMatcher::MatchLowerPrefix("HEL", "hello"), -1);
  EXPECT_EQ(CMultiStringMatcher::MatchLowerPrefix("Help", "hello"), -1);
  EXPECT_EQ(CMultiStringMatcher::MatchLowerPrefix("x", ""), 0);
}

// The same rules spelled out plainly: earliest position, exact patterns
// before case-insensitive ones, then the order of adding.
Hit NaiveFind(const std::vector<std::pair<std::string, bool>>& patterns, const std::string& text) {
  auto lower = [](std::string s) {
    // Folds A to Z alone, in step with the matcher; a locale-aware fold could change \xC9 and make
    // the two searches disagree.
    for (char& c : s) c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
    return s;
  };
  const std::string lowerText = lower(text);
  for (size_t at = 0; at < text.size(); ++at) {
    for (bool exactPass : {true, false}) {
      for (const auto& [p, caseSensitive] : patterns) {
        if (caseSensitive != exactPass) continue;
        // compare() cuts the range at the end of the text, so a pattern reaching beyond it
        // compares as unequal.
        if (exactPass ? text.compare(at, p.size(), p) == 0 : lowerText.compare(at, p.size(), lower(p)) == 0) {
          return {exactPass ? p : lower(p), int(at)};
        }
      }
    }
  }
  return {};
}

TEST(MultiStringMatcher, AgreesWithNaiveSearch) {
  // The fixed seed repeats the same cases on each run, so a failing round can be reproduced.
  std::mt19937 rng(12345);
  // Seven characters are few enough for frequent hits and overlaps, and they include both cases
  // and two high bytes.
  const std::string alphabet = "abAB \xE9\xC9";
  auto randomText = [&](int maxLength) {
    std::string s(rng() % (maxLength + 1), ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 400; ++round) {
    CMultiStringMatcher m;
    std::vector<std::pair<std::string, bool>> patterns;
    int n = 1 + int(rng() % 12);
    for (int i = 0; i < n; ++i) {
      std::string p = randomText(4);
      // Add refuses an empty pattern, and NaiveFind would find one at every position. A round can
      // therefore end up with no patterns, and both sides then report nothing.
      if (p.empty()) continue;
      bool caseSensitive = rng() % 2 == 0;
      ASSERT_EQ(m.Add(p.c_str(), caseSensitive), 0);
      patterns.emplace_back(p, caseSensitive);
    }
    for (int t = 0; t < 10; ++t) {
      std::string text = randomText(30);
      ASSERT_EQ(FindIn(m, text), NaiveFind(patterns, text)) << "round " << round << " text '" << text << "'";
    }
  }
}

}  // namespace
}  // namespace vireloft
