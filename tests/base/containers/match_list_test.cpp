/*
 * Checks lists that report which entry a text matches, as the entry's index or -1. Entries are
 * prepared when they are added: folded unless the list is case-sensitive, flagged when they hold
 * wildcards, and in the derived lists wrapped for substring or whole-word matching. Match tries
 * plain entries before patterns, so the index returned need not be the first that fits. A plain
 * second version of these rules is run against the list on random input.
 */
#include "shared/base/containers/match_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "shared/base/text/tokenize.h"

namespace vireloft {
namespace {

TEST(MatchListTest, PlainEntriesArePrefixesOnlyWithoutCase) {
  const char* entries[] = {"192.168."};
  CMatchList anyCase(1, entries, false);
  EXPECT_EQ(anyCase.Match("192.168.1.5"), 0);
  CMatchList exact(1, entries, true);
  // The same entry that matched as a prefix above fails here, since a case-sensitive list compares
  // plain entries as a whole.
  EXPECT_EQ(exact.Match("192.168.1.5"), -1);
  EXPECT_EQ(exact.Match("192.168."), 0);
}

TEST(MatchListTest, EntriesArePreparedOnAdd) {
  CMatchList list(4, false);
  list.AddCopy("News.Example");
  list.AddCopy("*.GIF");
  EXPECT_STREQ(list.items[0], "news.example");
  EXPECT_EQ(list.wildcardFlags[0], 0);
  EXPECT_EQ(list.wildcardFlags[1], 1);
  // "news.example" has 12 characters; the stored length lets the prefix test stop there, so
  // "/feed" in the probe below is ignored.
  EXPECT_EQ(list.entryLengths[0], 12);
  EXPECT_EQ(list.Match("NEWS.EXAMPLE/feed"), 0);
  EXPECT_EQ(list.Match("photo.gif"), 1);
  EXPECT_EQ(list.Match(""), -1);
  EXPECT_EQ(list.Match(nullptr), -1);
  // The length argument rules, not the terminator: with length 0 even an entry's exact text does
  // not match.
  EXPECT_EQ(list.MatchN(0, "news.example"), -1);
}

TEST(MatchListTest, WildcardsOnlyAfterEveryPlainEntry) {
  const char* entries[] = {"err*", "error"};
  CMatchList list(2, entries, false);
  EXPECT_EQ(list.Match("error.log"), 1);  // plain prefix wins over the earlier pattern
  EXPECT_EQ(list.Match("errand"), 0);
  // One entry can join patterns with " + ", and then both must fit. "error.log" satisfies both
  // halves, while "server.log" fits "*.log" but not "err*".
  const char* all[] = {"*.log + err*"};
  CMatchList both(1, all, true);
  EXPECT_EQ(both.Match("error.log"), 0);
  EXPECT_EQ(both.Match("server.log"), -1);
}

TEST(MatchListTest, FlagsFollowTheirEntries) {
  const char* entries[] = {"a*", "plain", "*b"};
  CMatchList list(3, entries, true);
  char* taken = list.TakeAt(0);
  EXPECT_STREQ(taken, "a*");
  // The caller owns a taken string and releases it with free, not delete.
  std::free(taken);
  // The flags must shift down with the strings. A stale 1 here would treat "plain" as a pattern
  // and leave "*b" compared as literal text.
  EXPECT_EQ(list.wildcardFlags[0], 0);
  EXPECT_EQ(list.wildcardFlags[1], 1);
  EXPECT_EQ(list.Match("xb"), 1);
  EXPECT_EQ(list.Remove("plain"), 1);
  EXPECT_EQ(list.Match("xb"), 0);
  char* detached = list.DetachAt(0);
  std::free(detached);
  EXPECT_EQ(list.Match("xb"), -1);
  // sorting keeps each flag with its entry
  const char* more[] = {"z*", "m", "a"};
  CMatchList sorted(3, more, true);
  sorted.Sort(true);
  // Sorted, the list is "a", "m", "z*", so the pattern moves from index 0 to 2 and its flag has to
  // move along.
  EXPECT_EQ(sorted.Match("zzz"), 2);
  EXPECT_EQ(sorted.Match("m"), 1);
}

TEST(MatchListTest, SetEntriesTakesAnotherList) {
  CMatchList list(1, false);
  list.AddCopy("old");
  auto* other = new CStringList;
  other->AddCopy("New");
  other->AddCopy("x?z");
  // Takes the address of the pointer so that it can be set to null: the list now owns the strings,
  // and the caller has nothing left to free. The old entry is gone, and "New" is folded like an
  // added one.
  list.SetEntries(&other);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(list.count, 2);
  EXPECT_EQ(list.Match("old"), -1);
  EXPECT_EQ(list.Match("newer"), 0);
  EXPECT_EQ(list.Match("XYZ"), 1);
}

TEST(SubstringMatchListTest, WrapsWildcardsAndMatchesInside) {
  struct Case {
    const char* entry;
    const char* prepared;
  };
  // A star is added only at an end that lacks one, so "*ab*" stays as it is.
  const Case cases[] = {{"ab*", "*ab*"}, {"*ab*", "*ab*"}, {"*ab", "*ab*"}, {"a?b", "*a?b*"}};
  for (const Case& c : cases) {
    CSubstringMatchList list(1, true);
    list.AddCopy(c.entry);
    EXPECT_STREQ(list.items[0], c.prepared);
  }
  const char* entries[] = {"Needle", "hay*stack"};
  CSubstringMatchList list(2, entries, false);
  EXPECT_EQ(list.Match("a NEEDLE in"), 0);
  EXPECT_EQ(list.Match("the hay and stack here"), 1);
  EXPECT_EQ(list.Match("nothing"), -1);
}

TEST(WordMatchListTest, PreparesWholeWords) {
  struct Case {
    const char* entry;
    bool punctuation;
    const char* prepared;
  };
  const Case cases[] = {
      {"cat", false, " cat "},  {" cat", false, " cat "},
      {"cat ", false, " cat "}, {"big\t\r\n cat", false, " big cat "},
      {"cat.", true, " cat  "}, {"cat.", false, " cat. "},
      {"c*t", false, "*c*t*"},  {" c*t. ", true, "*c*t*"},
  };
  for (const Case& c : cases) {
    CWordMatchList list(1, false, c.punctuation);
    list.AddCopy(c.entry);
    // Runs of whitespace shrink to one space, and a space is put at either end. In "cat." with
    // punctuation on, the dot turns into a space before the closing one is added, hence two.
    // Entries with wildcards get stars instead.
    EXPECT_STREQ(list.items[0], c.prepared) << c.entry;
  }
}

TEST(WordMatchListTest, MatchesWordsNotParts) {
  const char* entries[] = {"cat", "", "  ", "Hot Dog"};
  CWordMatchList list(4, entries, false, true);
  // Dropped entries take no index, so "Hot Dog" is entry 1 although it was given fourth.
  ASSERT_EQ(list.count, 2);  // empty entries are dropped
  EXPECT_EQ(list.Match("the cat sat"), 0);
  // The text needs the same padding as the entry; otherwise " cat " could not be found in a text
  // that is just the word.
  EXPECT_EQ(list.Match("cat"), 0);
  EXPECT_EQ(list.Match("Cat!"), 0);
  EXPECT_EQ(list.Match("category"), -1);
  EXPECT_EQ(list.Match("a hot   dog stand"), 1);
  EXPECT_EQ(list.Match("hotdog"), -1);
  EXPECT_EQ(list.Match("two words"), -1);
  EXPECT_EQ(list.MatchN(0, "cat"), -1);
}

TEST(MatchListTest, SpecificPatterns) {
  struct Case {
    const char* pattern;
    bool specific;
  };
  const Case cases[] = {{"abc", true}, {"*abc*", true}, {"a*b", false},
                        {"?", false},  {"", false},     {"ab?c", true}};
  // Wildcards alone do not decide it: "*abc*" and "ab?c" count as specific, "a*b" does not.
  for (const Case& c : cases) EXPECT_EQ(IsSpecificPattern(c.pattern), c.specific) << c.pattern;
}

// A direct reading of the matching rules, to compare with over random
// entries and texts.
int ReferenceMatch(const std::vector<std::string>& entries, const std::string& text, bool caseSensitive) {
  auto lower = [](std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::vector<std::string> prepared;
  for (const std::string& e : entries) prepared.push_back(caseSensitive ? e : lower(e));
  std::string subject = caseSensitive ? text : lower(text);
  for (size_t i = 0; i < prepared.size(); ++i) {
    const std::string& e = prepared[i];
    if (e.empty() || e.find_first_of("*?") != std::string::npos) continue;
    // An entry longer than the subject cannot match, as compare then sees a shorter string and
    // returns non-zero.
    if (caseSensitive ? subject == e : subject.compare(0, e.size(), e) == 0) return int(i);
  }
  for (size_t i = 0; i < prepared.size(); ++i) {
    const std::string& e = prepared[i];
    if (e.find_first_of("*?") == std::string::npos) continue;
    if (WildcardMatchAll(e.c_str(), text.c_str(), caseSensitive) != 0) return int(i);
  }
  return -1;
}

TEST(MatchListTest, AgreesWithReferenceOnRandomEntries) {
  std::mt19937 rng(5);
  // The wildcards stand last, so taking the remainder by 5 instead of 7 leaves them out of the
  // texts. So few letters make matches frequent.
  const char alphabet[] = "abAB.*?";
  auto randomText = [&](int maxLength, bool allowWild) {
    std::string s;
    int n = 1 + int(rng() % maxLength);
    for (int i = 0; i < n; ++i) {
      char c = alphabet[rng() % (allowWild ? 7 : 5)];
      s.push_back(c);
    }
    return s;
  };
  for (bool caseSensitive : {false, true}) {
    for (int round = 0; round < 40; ++round) {
      std::vector<std::string> entries;
      CMatchList list(1, caseSensitive);
      for (int i = 0; i < 1 + int(rng() % 20); ++i) {
        entries.push_back(randomText(5, true));
        list.AddCopy(entries.back().c_str());
      }
      for (int t = 0; t < 100; ++t) {
        std::string text = randomText(8, false);
        ASSERT_EQ(list.Match(text.c_str()), ReferenceMatch(entries, text, caseSensitive))
            << "text " << text << " case " << caseSensitive;
      }
    }
  }
}

}  // namespace
}  // namespace vireloft
