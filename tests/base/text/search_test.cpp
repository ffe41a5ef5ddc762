/*
 * Pins down the results of the byte, substring, fuzzy, header and cursor searches, and of the
 * CStrBuf members that offer the same searches. Most checks turn a returned pointer into an offset
 * through At, so one integer tells both whether and where a match was found. The skip-table search
 * is held against the plain search on pseudo-random data, so the two must agree on non-empty
 * patterns. Cursor helpers are given pointer variables that they move forward, so the later checks
 * in that test depend on the earlier calls.
 */
#include "shared/base/text/search.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "shared/base/text/str_buf.h"

namespace vireloft {
namespace {

// Offset of a result into its text, -1 for null.
int At(const char* result, const char* text) { return result == nullptr ? -1 : int(result - text); }

int Len(const char* s) { return int(std::strlen(s)); }

TEST(Search, SingleBytes) {
  const char text[] = "abcABCa";
  EXPECT_EQ(At(MemChr(text, 7, 'a'), text), 0);
  EXPECT_EQ(At(MemChr(text, 7, 'z'), text), -1);
  EXPECT_EQ(At(MemRChr(text, 7, 'a'), text), 6);
  // A count of 6 leaves out the final 'a' at offset 6, so the backward search falls through to
  // offset 0.
  EXPECT_EQ(At(MemRChr(text, 6, 'a'), text), 0);
  // The search starts one byte in, but the offset is measured from text, so 'c' is reported at 2
  // and not 1.
  EXPECT_EQ(At(MemChrNoCase(text + 1, 6, 'C'), text), 2);
  const char other[] = "xyzB";
  EXPECT_EQ(At(StrChrNoCase(other, 'b'), other), 3);
  EXPECT_EQ(StrChrNoCase(other, 'q'), nullptr);
  const char path[] = "a/b\\c/d";
  // The second argument is a set, not a substring: the last byte that is either slash is the one
  // at offset 5.
  EXPECT_EQ(At(FindLastCharOf(path, "/\\"), path), 5);
  EXPECT_EQ(FindLastCharOf(path, ""), nullptr);
  EXPECT_EQ(FindLastCharOf("", "/"), nullptr);
  EXPECT_EQ(FindLastCharOf(nullptr, "/"), nullptr);
  // Counted searches are binary-safe: a NUL inside the data is an ordinary byte.
  const char binary[] = {'a', '\0', 'b', 'c'};
  EXPECT_EQ(At(MemChr(binary, 4, 'c'), binary), 3);
  EXPECT_EQ(At(MemChr(binary, 4, '\0'), binary), 1);
}

// One data and pattern pair with the offsets expected from the four counted searches, -1 meaning
// no match. Overlapping matches count for the backward searches: "aa" in "aaaa" is last found at
// 2.
struct FindCase {
  const char* data;
  const char* pattern;
  int first;        // MemFind
  int last;         // MemFindLast
  int firstNoCase;  // MemFindNoCase
  int lastNoCase;   // MemFindLastNoCase
};

TEST(Search, FirstAndLastOccurrence) {
  const FindCase cases[] = {
      {"abc", "abc", 0, 0, 0, 0},
      {"abc", "abcd", -1, -1, -1, -1},
      {"abab", "ab", 0, 2, 0, 2},
      {"ab", "ab", 0, 0, 0, 0},
      {"say hello", "HeLLo", -1, -1, 4, 4},
      {"xAbyaBz", "ab", -1, -1, 1, 4},
      {"aaaa", "aa", 0, 2, 0, 2},
      {"", "a", -1, -1, -1, -1},
      {"abc", "c", 2, 2, 2, 2},
  };
  for (const FindCase& c : cases) {
    SCOPED_TRACE(std::string(c.data) + " / " + c.pattern);
    int n = Len(c.data), m = Len(c.pattern);
    EXPECT_EQ(At(MemFind(c.data, n, c.pattern, m), c.data), c.first);
    EXPECT_EQ(At(MemFindLast(c.data, n, c.pattern, m), c.data), c.last);
    EXPECT_EQ(At(MemFindNoCase(c.data, n, c.pattern, m), c.data), c.firstNoCase);
    EXPECT_EQ(At(MemFindLastNoCase(c.data, n, c.pattern, m), c.data), c.lastNoCase);
    // This variant gets no data length, so it must find the end of the data by its terminator and
    // still agree with the counted search.
    EXPECT_EQ(At(StrFindNoCase(c.data, c.pattern, m), c.data), c.firstNoCase);
  }
  // An empty pattern finds nothing here, whereas MemFindFast returns the start of the data for it.
  EXPECT_EQ(MemFind("abc", 3, "", 0), nullptr);
  EXPECT_EQ(MemFindLast("abc", 3, "", 0), nullptr);
  EXPECT_EQ(MemFind(nullptr, 3, "a", 1), nullptr);
  // Only the counted bytes are searched.
  EXPECT_EQ(MemFind("abcabc", 5, "bc", 2), MemFind("abcabc", 3, "bc", 2));
  // Only ASCII letters fold.
  const char latin[] = "\xC9t\xE9";
  // Folding by a Latin-1 table would match \xC9 at offset 0; the expected 2 shows that bytes above
  // ASCII must be equal.
  EXPECT_EQ(At(MemFindNoCase(latin, 3, "\xE9", 1), latin), 2);
  // A NUL in both operands does not end the comparison.
  const char data[] = {'a', '\0', 'x'};
  const char pattern[] = {'A', '\0', 'y'};
  // The operands differ only behind the NUL, 'x' against 'y', so a comparison that stopped there
  // would wrongly report a match.
  EXPECT_EQ(MemFindNoCase(data, 3, pattern, 3), nullptr);
}

TEST(Search, SkipTableAgreesWithPlainSearch) {
  int32_t table[kSkipTableSize];
  // An entry is the pattern length minus the byte's last index, and length + 1 for an absent byte.
  // In "abcab" the last 'a' is at 3, giving 5 - 3 = 2, while 'z' gives 5 + 1 = 6.
  BuildSkipTable("abcab", 5, table);
  EXPECT_EQ(table['a'], 2);  // the last occurrence wins
  EXPECT_EQ(table['b'], 1);
  EXPECT_EQ(table['c'], 3);
  EXPECT_EQ(table['z'], 6);
  // The entries are read under the upper-case letters although the pattern has a lower-case 'a',
  // so a lookup has to fold the data byte the same way.
  BuildSkipTableNoCase("aB", 2, table);
  EXPECT_EQ(table['A'], 2);
  EXPECT_EQ(table['B'], 1);

  // The fixed seed makes each run try the same sequence, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string data(rng() % 64, ' ');
    // Few letters in both cases make partial and repeated matches frequent, and index 4 picks the
    // written NUL to keep the searches binary-safe.
    for (char& c : data) c = "abAB\0"[rng() % 5];
    int from = data.empty() ? 0 : int(rng() % data.size());
    // Taking the pattern from the data makes a match certain unless the next step changes it; near
    // the end substr returns fewer bytes than asked.
    std::string pattern = data.substr(from, 1 + rng() % 4);
    if (rng() % 3 == 0 && !pattern.empty()) pattern[0] = "abAB"[rng() % 4];
    // Empty data yields an empty pattern, on which the two searches differ by design, so a real
    // letter takes its place.
    if (pattern.empty()) pattern = "a";
    const char* d = data.data();
    int n = int(data.size()), m = int(pattern.size());
    // Pointers are compared directly, so both searches must return the same occurrence and not
    // merely both succeed.
    ASSERT_EQ(MemFindFast(d, n, pattern.data(), m, nullptr), MemFind(d, n, pattern.data(), m)) << data;
    ASSERT_EQ(MemFindFastNoCase(d, n, pattern.data(), m, nullptr), MemFindNoCase(d, n, pattern.data(), m))
        << data;
  }
  // A pattern equal to the whole data, and the empty pattern.
  const char abc[] = "abc";
  EXPECT_EQ(At(MemFindFast(abc, 3, "abc", 3, nullptr), abc), 0);
  EXPECT_EQ(At(MemFindFast(abc, 3, "", 0, nullptr), abc), 0);
  EXPECT_EQ(MemFindFast(abc, 3, "abcd", 4, nullptr), nullptr);
}

TEST(Search, WholeWord) {
  const char text[] = "concat cat.";
  // The "cat" at offset 3 is rejected because 'n' stands before it, and the search must go on to
  // the one at 7.
  EXPECT_EQ(At(FindWholeWord(text, Len(text), "cat", 3, true, " ."), text), 7);
  EXPECT_EQ(At(FindWholeWord(text, Len(text), "CAT", 3, false, " ."), text), 7);
  EXPECT_EQ(FindWholeWord(text, Len(text), "CAT", 3, true, " ."), nullptr);
  // "con" starts the text, which is a valid left edge, but the 'c' behind it is not a delimiter.
  EXPECT_EQ(FindWholeWord(text, Len(text), "con", 3, true, " ."), nullptr);
  const char edge[] = "cat";
  // Both ends of the text count as word boundaries, so no delimiter is needed around the match.
  EXPECT_EQ(At(FindWholeWord(edge, 3, "cat", 3, true, " "), edge), 0);
  // Long texts take the skip-table path and give the same answer.
  std::string big(2000, 'x');
  // "catalog" is a decoy that has a delimiter before it but not after it, so the fast path must
  // keep searching after a rejected hit.
  big += " catalog cat";
  EXPECT_EQ(At(FindWholeWord(big.c_str(), int(big.size()), "cat", 3, true, " "), big.c_str()),
            int(big.size()) - 3);
  EXPECT_EQ(At(FindWholeWord(big.c_str(), int(big.size()), "CAT", 3, false, " "), big.c_str()),
            int(big.size()) - 3);
}

TEST(Search, Fuzzy) {
  const char text[] = "xAB";
  // Bytes from the last argument are skipped in phrase and text alike, and case is ignored, so
  // "a-b" matches "AB".
  EXPECT_EQ(At(FindFuzzy(text, "a-b", "-"), text), 1);
  EXPECT_EQ(At(FindFuzzy(text, "--a-b--", "-"), text), 1);
  const char spaced[] = "see New  -York city";
  EXPECT_EQ(At(FindFuzzy(spaced, "new york", " -"), spaced), 4);
  EXPECT_EQ(FindFuzzy(spaced, "new jersey", " -"), nullptr);
  // After a mismatch the scan goes on from the mismatching position.
  const char again[] = "abxabc";
  EXPECT_EQ(At(FindFuzzy(again, "abc", ""), again), 3);
  // The text runs out before the phrase is complete, which is no match; a null set simply means
  // nothing is skipped.
  EXPECT_EQ(FindFuzzy("ab", "abc", nullptr), nullptr);
  EXPECT_EQ(FindFuzzy(nullptr, "a", ""), nullptr);
  EXPECT_EQ(FindFuzzy("a", nullptr, ""), nullptr);
  // Only FindFuzzy trims the phrase; the checked form takes it as it is.
  const char dash[] = "a-b";
  EXPECT_EQ(At(FindFuzzy(dash, "-ab", "-"), dash), 0);
  EXPECT_EQ(FindFuzzyChecked(dash, "-ab", "-"), nullptr);
  EXPECT_EQ(At(FindFuzzyChecked(dash, "ab", "-"), dash), 0);
}

TEST(Search, HeaderEnd) {
  // The result is the offset of the line break that ends the last header line, so "A: b" gives 4
  // and a leading blank line gives 0. A blank line with nothing or a single byte behind it yields
  // no result.
  struct Case {
    std::string data;
    int expected;
  } cases[] = {
      {"A: b\r\n\r\nbody", 4}, {"A: b\r\n\r\n", -1},      {"A: b\r\n\r\nx", -1},    {"\r\nbody", 0},
      {"A: b\n\nbody", 4},     {"A: b\r\n\r\n\n\nxy", 4}, {"A: b\r\nC: d\r\n", -1}, {"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(At(FindHeaderEnd(c.data.data(), int(c.data.size())), c.data.data()), c.expected);
  }
}

TEST(Search, PrefixesAndDigits) {
  EXPECT_EQ(CommonPrefixLength("abcd", "abxy"), 2);
  EXPECT_EQ(CommonPrefixLength("abc", "abc"), 3);
  EXPECT_EQ(CommonPrefixLength(nullptr, "abc"), 0);
  EXPECT_EQ(CommonPrefixLengthNoCase("ABcd", "abCx"), 3);
  EXPECT_TRUE(HasDigit("ab3"));
  EXPECT_FALSE(HasDigit("abc"));
  EXPECT_FALSE(HasDigit(nullptr));
}

TEST(Search, Counting) {
  // Overlapping matches are counted: "aa" starts at 0, 1 and 2 in "aaaa". The last argument caps
  // the count, and -1 leaves it unlimited.
  EXPECT_EQ(CountOccurrences("aaaa", 4, 2, "aa", -1), 3);
  EXPECT_EQ(CountOccurrences("aaaa", 4, 2, "aa", 2), 2);
  EXPECT_EQ(CountOccurrences("abcabc", 6, 3, "abc", -1), 2);
  EXPECT_EQ(CountOccurrences("abc", 3, 0, "", -1), 0);
  EXPECT_EQ(CountCharsOfN("a,b;c,", 6, ",;", -1), 3);
  EXPECT_EQ(CountCharsOfN("a,b;c,", 6, ",;", 2), 2);
  const char withNul[] = {',', '\0', ','};
  EXPECT_EQ(CountCharsOfN(withNul, 3, ",", -1), 2);
  EXPECT_EQ(CountCharsOf("a,b,c", ",", -1), 2);
  EXPECT_EQ(CountCharsOf(nullptr, ",", -1), 0);
}

TEST(Search, Cursors) {
  const char* text = "  \tword";
  EXPECT_STREQ(SkipCharsOf(text, " \t"), "word");
  EXPECT_STREQ(text, "word");  // moved in place

  const char* q = "a \"b,c\" 'd,e', f";
  // The commas inside both quoted parts are passed over, so the cursor stops at the third comma.
  EXPECT_STREQ(SkipToCharOfUnquoted(q, ",", "\"'"), ", f");
  const char* mixed = "\"a'b,c";  // any quote character closes what another opened
  EXPECT_STREQ(SkipToCharOfUnquoted(mixed, ",", "\"'"), ",c");
  const char* none = "abc";
  // When the byte is not found the cursor ends on the terminator rather than becoming null.
  EXPECT_STREQ(SkipToCharOfUnquoted(none, ",", nullptr), "");

  const char* runs = "(a)(b)c";
  EXPECT_STREQ(SkipDelimitedRuns(runs, '(', ')'), "c");
  const char* open = "(a(b";
  // A run that is never closed swallows the rest of the text.
  EXPECT_STREQ(SkipDelimitedRuns(open, '(', ')'), "");

  const char* p = "re: Re: RE:subject";
  // With the repeat flag set, prefixes are stripped until one fails: "RE:" lacks the space of "re:
  // " and stays.
  EXPECT_STREQ(SkipPrefixNoCase(p, 4, "re: ", true), "RE:subject");
  const char* s = "re: re: x";
  EXPECT_STREQ(SkipPrefix(s, 4, "re: ", false), "re: x");
  // A null prefix leaves the cursor where the previous call put it.
  EXPECT_STREQ(SkipPrefix(s, 4, nullptr, true), "re: x");
  const char* shortText = "re";
  EXPECT_STREQ(SkipPrefix(shortText, 4, "re: ", true), "re");
}

TEST(Search, StrBufMembers) {
  CStrBuf s("Subject: one\r\n\r\nOne body, one end");
  EXPECT_EQ(At(s.Find("one"), s.data), 9);
  EXPECT_EQ(At(s.FindNoCase("ONE"), s.data), 9);
  EXPECT_EQ(At(s.FindLast("one"), s.data), 26);
  EXPECT_EQ(At(s.FindLastNoCase("ONE"), s.data), 26);
  CStrBuf pattern("body");
  EXPECT_EQ(At(s.FindBuf(pattern), s.data), 20);
  EXPECT_EQ(At(s.FindLastBuf(pattern), s.data), 20);
  // The word at 16 follows a line feed, so it is found only while "\n" is among the delimiters;
  // the next check drops it and gets null.
  EXPECT_EQ(At(s.FindWord("One", true, " ,\n"), s.data), 16);
  EXPECT_EQ(s.FindWord("One", true, " ,"), nullptr);
  EXPECT_EQ(At(s.FindHeaderEnd(), s.data), 12);
  EXPECT_EQ(s.Find(""), nullptr);
  CStrBuf empty;
  EXPECT_EQ(empty.Find("a"), nullptr);
  EXPECT_EQ(empty.FindLastNoCase("a"), nullptr);
  EXPECT_EQ(empty.FindHeaderEnd(), nullptr);
  // Long texts use the skip table; same answer.
  CStrBuf big(std::string(3000, 'x').c_str());
  big.Append("needle");
  EXPECT_EQ(At(big.Find("needle"), big.data), 3000);
}

}  // namespace
}  // namespace vireloft
