/*
 * Checks string splitting and wildcard matching through tables of fixed cases and through
 * comparison with other matchers. Simple patterns are held against the C library's fnmatch, and
 * WildcardMatchQ is held against a plain recursive matcher on random input. The list forms,
 * WildcardMatchAll and WildcardMatchAny, are tested on top of the single-pattern rules. NextToken
 * keeps its position in a state variable of the caller: the first call passes the text, later
 * calls pass null with the same state.
 */
#include "shared/base/text/tokenize.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vireloft {
namespace {

// Takes the text by value because NextToken writes terminators into the buffer it splits. Each
// token is copied into the result, so none points into the local buffer after the return.
std::vector<std::string> Tokens(std::string text, const char* delimiters) {
  std::vector<std::string> out;
  char* state = nullptr;
  for (char* t = NextToken(text.data(), delimiters, &state); t != nullptr;
       t = NextToken(nullptr, delimiters, &state)) {
    out.emplace_back(t);
  }
  // after the end it keeps answering null
  EXPECT_EQ(NextToken(nullptr, delimiters, &state), nullptr);
  return out;
}

TEST(NextToken, SplitsAtDelimiterRuns) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Tokens("a,,b;c", ",;"), (V{"a", "b", "c"}));
  EXPECT_EQ(Tokens(",,a,", ","), (V{"a"}));
  EXPECT_EQ(Tokens("", ","), V{});
  EXPECT_EQ(Tokens(",;,", ",;"), V{});
  // With no delimiters nothing can end a token, so the whole text comes back as one.
  EXPECT_EQ(Tokens("one two", ""), (V{"one two"}));
}

TEST(NextToken, StateIsTheCallers) {
  char outer[] = "a b|c d";
  char* outerState = nullptr;
  std::vector<std::string> seen;
  for (char* group = NextToken(outer, "|", &outerState); group != nullptr;
       group = NextToken(nullptr, "|", &outerState)) {
    // Each level needs its own state. The outer call has already cut "a b" off at the '|' and its
    // state points to "c d", so the inner loop ends at that cut without disturbing the outer
    // position.
    char* innerState = nullptr;
    for (char* w = NextToken(group, " ", &innerState); w != nullptr;
         w = NextToken(nullptr, " ", &innerState)) {
      seen.emplace_back(w);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d"}));
  // the delimiter ending a token is cut, the state points behind it
  char text[] = "x;y";
  char* state = nullptr;
  EXPECT_STREQ(NextToken(text, ";", &state), "x");
  // The ';' at index 1 became the terminator of "x", so the next search starts at index 2.
  EXPECT_EQ(state, text + 2);
  EXPECT_STREQ(NextToken(nullptr, ";", &state), "y");
  // After the last token the state rests on the text's own terminator, not behind it, so a further
  // call stays inside the buffer.
  EXPECT_EQ(*state, '\0');
  EXPECT_EQ(NextToken(text, ";", nullptr), nullptr);
}

TEST(WildcardMatch, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    int caseSensitive;
    int result;
  };
  // Whether the pattern holds a '?' changes the answers. "*aab" fails on "aaab" although a match
  // starts at index 1, while "*aa?" succeeds on the same text by letting the star take the first
  // 'a'.
  const Case cases[] = {
      {"*.txt", "notes.txt", 1, 1},
      {"*.txt", "notes.txt.bak", 1, 0},
      {"*.TXT", "notes.txt", 0, 1},
      {"*.TXT", "notes.txt", 1, 0},
      {"A?C", "abc", 0, 1},
      {"A?C", "abc", 1, 0},
      {"?", "", 1, 0},
      {"", "", 1, 1},
      {"", "a", 1, 0},
      {"*", "", 1, 1},
      {"**", "anything", 1, 1},
      {"abc", "ab", 1, 0},
      {"ab", "abc", 1, 0},
      {"a*b*c", "aXbYc", 1, 1},
      {"a*b*c", "aXbY", 1, 0},
      // with '?' in the pattern, "**" is a literal '*' and "*?" a literal '?'
      {"a**b?", "a*bc", 1, 1},
      {"a**b?", "axbc", 1, 0},
      {"why*??", "why??", 1, 1},
      {"why*??", "whyx?", 1, 0},
      // without '?', "**" is just a star
      {"a**b", "axyzb", 1, 1},
      // the single pass does not step back after a partial match
      {"*aab", "aaab", 1, 0},
      {"*ab", "aab", 1, 1},
      {"x*aab", "xaaab", 1, 0},
      // the recursive matcher does step back
      {"*aa?", "aaab", 1, 1},
      {"*A?B", "xaab", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.text);
    EXPECT_EQ(WildcardMatch(c.pattern, c.text, c.caseSensitive), c.result);
  }
  // A null pattern or text gives no match, even for "*", which accepts an empty text.
  EXPECT_EQ(WildcardMatch(nullptr, "a", 1), 0);
  EXPECT_EQ(WildcardMatch("*", nullptr, 1), 0);
}

// Simple patterns (prefixes, suffixes, extensions, '?' places) give the
// answers of fnmatch, exact and ignoring case. Left out here, and tested in
// the table above: "**" and "*?" (escapes when the pattern holds '?') and
// segments whose first byte recurs in them (the single pass does not step back).
TEST(WildcardMatch, AgreesWithFnmatchOnSimplePatterns) {
  const char* patterns[] = {
      "*",        "*.txt",    "*.log",   "report*",  "report*.csv", "*.t?t",     "?",     "???",
      "a?c",      "data-*",   "*-2024*", "*.tar.gz", "img_???.jpg", "Report*",   "*.TXT", "x*y*z",
      "log?.txt", "*backup*", "readme",  "*.",       "?*",          "feed*.xml", "*_old",
  };
  const char* names[] = {
      "",           "a",           "abc",         "notes.txt",    "notes.TXT", "notes.txt.bak", "server.log",
      "report",     "report1.csv", "report.csv",  "Report2.csv",  "tot.tat",   "a.tet",         "img_001.jpg",
      "img_01.jpg", "data-x",      "data",        "my-2024-file", "x.tar.gz",  "xyz",           "xaybzc",
      "log1.txt",   "log12.txt",   "my backup 2", "README",       "readme",    "end.",          "feed12.xml",
      "file_old",   "file_older",  "??",          "a.b.c.log",
  };
  for (const char* pattern : patterns) {
    for (const char* name : names) {
      SCOPED_TRACE(std::string(pattern) + " / " + name);
      // fnmatch returns 0 for a match, so its result is turned into the 1 or 0 that WildcardMatch
      // gives.
      EXPECT_EQ(WildcardMatch(pattern, name, 1), fnmatch(pattern, name, 0) == 0 ? 1 : 0);
      EXPECT_EQ(WildcardMatch(pattern, name, 0), fnmatch(pattern, name, FNM_CASEFOLD) == 0 ? 1 : 0);
    }
  }
}

TEST(WildcardMatchAll, EveryPartMustMatch) {
  EXPECT_EQ(WildcardMatchAll("*.log + err*", "error.log", 1), 1);
  // "server.log" satisfies the first part but not "err*", and one failing part is enough for 0.
  EXPECT_EQ(WildcardMatchAll("*.log + err*", "server.log", 1), 0);
  EXPECT_EQ(WildcardMatchAll("*.log + err* + *or.*", "error.log", 1), 1);
  EXPECT_EQ(WildcardMatchAll("*.LOG +  + ERR*", "error.log", 0), 1);  // empty parts dropped
  EXPECT_EQ(WildcardMatchAll("a+b", "a+b", 1), 1);                    // no blanks: one pattern
  EXPECT_EQ(WildcardMatchAll(nullptr, "x", 1), 0);
}

TEST(WildcardMatchAny, AnyPatternOfTheList) {
  EXPECT_EQ(WildcardMatchAny("*.gif;*.jpg", "photo.jpg", ";", 1), 1);
  EXPECT_EQ(WildcardMatchAny("*.gif;*.jpg", "photo.png", ";", 1), 0);
  // An entry of the list may itself be a " + " combination, whose parts must all match for that
  // entry to count.
  EXPECT_EQ(WildcardMatchAny("*.gif;*.log + err*", "err.log", ";", 1), 1);
  EXPECT_EQ(WildcardMatchAny("*.GIF, *.JPG", "a.jpg", ", ", 0), 1);
  // An empty or null list matches only an empty or null text; the cases below show that a text on
  // one side alone gives 0.
  EXPECT_EQ(WildcardMatchAny("", "", ";", 1), 1);
  EXPECT_EQ(WildcardMatchAny(nullptr, nullptr, ";", 1), 1);
  EXPECT_EQ(WildcardMatchAny("", "a", ";", 1), 0);
  EXPECT_EQ(WildcardMatchAny("*", "", ";", 1), 1);
  EXPECT_EQ(WildcardMatchAny("a;b", nullptr, ";", 1), 0);
}

// The earlier recursive matcher, kept as the reference for the answers.
int RecursiveMatchQ(const char* p, const char* t, int caseSensitive) {
  // Folds ASCII letters only, so 'A' (65) becomes 'a' (97) and other bytes stay as they are,
  // whatever the locale.
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
  auto same = [&](char a, char b) { return caseSensitive ? a == b : fold(a) == fold(b); };
  for (;;) {
    char c = *p;
    if (c == '\0') return *t == '\0' ? 1 : 0;
    if (c == '?') {
      if (*t == '\0') return 0;
      p++;
      t++;
      continue;
    }
    if (c == '*') {
      char next = p[1];
      // "**" and "*?" stand for one literal character here even if the pattern has no other '?'.
      // Two pattern bytes are used up for one text byte.
      if (next == '*' || next == '?') {
        if (*t != next) return 0;
        p += 2;
        t++;
        continue;
      }
      if (next == '\0') return 1;
      // Here next is an ordinary character, so only text positions holding it are worth a
      // recursive try. For "*ab" on "aab" the try at index 0 fails on the second 'a' and the one
      // at index 1 succeeds. Each further star nests another such loop, which makes this form slow
      // on long texts.
      for (const char* s = t; *s != '\0'; s++) {
        if (same(*s, next) && RecursiveMatchQ(p + 1, s, caseSensitive)) return 1;
      }
      return 0;
    }
    if (*t == '\0' || !same(c, *t)) return 0;
    p++;
    t++;
  }
}

TEST(WildcardMatchQ, SameAnswersAsTheRecursiveMatcherOnRandomInputs) {
  // The fixed seed makes each run use the same inputs, so a failing pair can be reproduced.
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so the upper 16 are used.
    return seed >> 16;
  };
  // The small alphabets make stars, repeats and near matches frequent. The text also holds '*' and
  // '?', without which the two escapes could not match. The moduli 5 and 6 leave out the arrays'
  // terminators.
  const char patternChars[] = "ab*?A";
  const char textChars[] = "abAB*?";
  for (int i = 0; i < 200000; ++i) {
    std::string pattern, text;
    for (int n = int(next() % 8); n > 0; --n) pattern += patternChars[next() % 5];
    for (int n = int(next() % 9); n > 0; --n) text += textChars[next() % 6];
    int caseSensitive = int(next() % 2);
    ASSERT_EQ(WildcardMatchQ(pattern.c_str(), text.c_str(), caseSensitive),
              RecursiveMatchQ(pattern.c_str(), text.c_str(), caseSensitive))
        << "pattern '" << pattern << "' text '" << text << "' case " << caseSensitive;
  }
}

TEST(WildcardMatchQ, BacktrackingPatternsOverLongTextsStayCheap) {
  // The recursive form took seconds on 400 characters and grew 16-fold per doubling.
  std::string text(20000, 'a');
  // The text has neither '?' nor 'b', so every placement of the stars fails. No time is measured:
  // a matcher that tries them all would show as a test that does not finish in reasonable time.
  EXPECT_EQ(WildcardMatchQ("*a*a*a*a*?b", text.c_str(), 1), 0);
  EXPECT_EQ(WildcardMatchAll("*a*a*a*a*?b", text.c_str(), 0), 0);
  // "*?" stands for a literal '?'.
  EXPECT_EQ(WildcardMatchQ("*a*a*a*a*?a", (text + "?a").c_str(), 1), 1);
  // Read as a star followed by any character, "*?a" would accept the ending "xa"; the 0 shows that
  // it is not read so.
  EXPECT_EQ(WildcardMatchQ("*a*a*a*a*?a", (text + "xa").c_str(), 1), 0);
}

}  // namespace
}  // namespace vireloft
