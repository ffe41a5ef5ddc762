/*
 * Checks the in-place and appending rewrites of CStrBuf, its regular expression calls and the free
 * functions that edit plain char arrays. Most tests run a table of texts through one operation and
 * compare both the bytes and the returned number, whose meaning differs between operations: a
 * count of replacements, a new length or the bytes appended. The marker removal is also run on
 * random texts against a simple model written in the test, since short, long and one-byte cases
 * take different paths that must agree.
 */
#include "shared/base/text/rewrite.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "shared/base/text/str_buf.h"

namespace vireloft {
namespace {

// Takes the length from the buffer rather than from strlen, so bytes behind an inner NUL take part
// in the comparison.
std::string Text(const CStrBuf& s) { return std::string(s.c_str(), size_t(s.length)); }

// In the first row "ab" at 0 turns "abb" into "bab"; the "ab" this creates at 1 is found again and
// gives "bba", hence a count of 2. A longer replacement is not searched again: "&" to "&amp;"
// counts 1, although the new text holds "&" too.
TEST(Replace, Table) {
  struct Case {
    const char* text;
    const char* find;
    const char* replacement;
    const char* result;
    int count;
  };
  const Case cases[] = {
      // equal lengths re-find the occurrence a replacement creates
      {"abb", "ab", "ba", "bba", 2},
      {"aaa", "aa", "xa", "xxa", 2},
      // shorter, in place
      {"aaaa", "aa", "b", "bb", 2},
      {"x<br>y<br>", "<br>", "\n", "x\ny\n", 2},
      {"abcabc", "bc", "", "aa", 2},
      {"abcabc", "bc", nullptr, "aa", 2},
      // longer, rebuilt
      {"banana", "a", "xyz", "bxyznxyznxyz", 3},
      {"&amp;", "&", "&amp;", "&amp;amp;", 1},
      {"abc", "zz", "longer", "abc", 0},
      {"abc", "abcd", "x", "abc", 0},
      {"", "a", "b", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.find);
    CStrBuf s(c.text);
    EXPECT_EQ(s.Replace(c.find, c.replacement), c.count);
    EXPECT_EQ(Text(s), c.result);
    EXPECT_EQ(int(std::strlen(s.c_str())), s.length);
  }
  CStrBuf s("abc");
  EXPECT_EQ(s.Replace(nullptr, "x"), 0);
  EXPECT_EQ(s.Replace("", "x"), 0);
  EXPECT_EQ(Text(s), "abc");
  CStrBuf none;
  EXPECT_EQ(none.Replace("a", "b"), 0);
}

TEST(Replace, SearchFunctionChoosesCase) {
  CStrBuf s("Hello hello HELLO");
  EXPECT_EQ(s.ReplaceAll(5, "hello", "bye", StrFindNoCaseAdapter), 3);
  EXPECT_EQ(Text(s), "bye bye bye");
  CStrBuf t("Hello hello");
  EXPECT_EQ(t.ReplaceAll(5, "hello", "bye", std::strstr), 1);
  EXPECT_EQ(Text(t), "Hello bye");
  CStrBuf u("abab");
  EXPECT_EQ(u.ReplaceAllN(2, "ab", 1, "xyz", std::strstr), 2);  // only one byte of the replacement
  EXPECT_EQ(Text(u), "xx");
}

// The text is searched as a C string, but what lies behind an inner NUL is
// not lost.
TEST(Replace, KeepsTheTailBehindAnInnerNul) {
  // The second 'a' lies behind the NUL, so the search does not reach it and the count is 1. The
  // length still covers the tail: 5 bytes grow by 2 to 7.
  CStrBuf longer(5, "a\0bab");
  EXPECT_EQ(longer.Replace("a", "xyz"), 1);
  EXPECT_EQ(Text(longer), std::string("xyz\0bab", 7));
  CStrBuf shorter(6, "aa\0baa");
  EXPECT_EQ(shorter.Replace("aa", "c"), 1);
  EXPECT_EQ(Text(shorter), std::string("c\0baa", 5));
}

TEST(RemoveAllNoCase, RemovesEveryOccurrence) {
  CStrBuf s("xabyAbz");
  // The result is the new length, not a count: two pairs leave "xyz", so 3. When nothing is found
  // it is 0, even though the text keeps its length. Unlike Replace, this search goes on past an
  // inner NUL, as the binary case shows.
  EXPECT_EQ(s.RemoveAllNoCase(2, "AB"), 3);
  EXPECT_EQ(Text(s), "xyz");
  CStrBuf none("xyz");
  EXPECT_EQ(none.RemoveAllNoCase(2, "ab"), 0);
  EXPECT_EQ(Text(none), "xyz");
  CStrBuf binary(5, "a\0Bb\0");
  EXPECT_EQ(binary.RemoveAllNoCase(1, "b"), 3);
  EXPECT_EQ(Text(binary), std::string("a\0\0", 3));
  EXPECT_EQ(binary.RemoveAllNoCase(0, "b"), 0);
}

TEST(AppendReplacing, AppendsWithReplacements) {
  CStrBuf s("> ");
  // The result counts only the bytes appended, without the "> " already there: "a\r\nb\r\n" is 6.
  EXPECT_EQ(s.AppendReplacing("a\nb\n", "\n", "\r\n"), 6);
  EXPECT_EQ(Text(s), "> a\r\nb\r\n");
  CStrBuf t;
  EXPECT_EQ(t.AppendReplacingN("a--b", 2, "--x", 1, "+-"), 3);
  EXPECT_EQ(Text(t), "a+b");
  CStrBuf u;
  // Lengths are explicit here, so a NUL can itself be searched for: three letters plus two
  // replacements of 2 bytes make 7.
  EXPECT_EQ(u.AppendReplacingMem(5, "a\0b\0c", 1, "\0", 2, "\\0"), 7);
  EXPECT_EQ(Text(u), "a\\0b\\0c");
  CStrBuf v;
  EXPECT_EQ(v.AppendReplacing("plain", nullptr, "x"), 5);
  EXPECT_EQ(v.AppendReplacing(nullptr, "a", "x"), 0);
  EXPECT_EQ(Text(v), "plain");
}

// A run goes from the nearest open byte before a close byte up to and including that close byte.
// In "a<b<c>d" only "<c>" is removed and the first '<' stays.
TEST(RemoveRunsBetween, Table) {
  struct Case {
    const char* text;
    char open, close;
    const char* result;
  };
  const Case cases[] = {
      {"a<b<c>d", '<', '>', "a<bd"}, {"a<b>c", '<', '>', "ac"},
      {"<p>x</p>", '<', '>', "x"},   {"a<b", '<', '>', "a<b"},  // an open run at the end stays
      {"a>b", '<', '>', "a>b"},      {"x\"q\"y", '"', '"', "xy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CStrBuf s(c.text);
    EXPECT_EQ(s.RemoveRunsBetween(c.open, c.close), int(std::strlen(c.result)));
    EXPECT_EQ(Text(s), c.result);
  }
}

// A fill of 0 removes a region, markers included; any other fill overwrites it byte for byte, so
// the 8 bytes of "<!--x-->" become 8 stars.
TEST(RemoveBetweenMarkers, Table) {
  struct Case {
    const char* text;
    const char* start;
    const char* end;
    char fill;
    bool caseSensitive;
    const char* result;
  };
  const Case cases[] = {
      {"a<!--x-->b<!--y", "<!--", "-->", 0, true, "ab<!--y"},
      {"a<!--x-->b<!--y", "<!--", "-->", '*', true, "a********b<!--y"},
      {"<a<a x</a>", "<a", "</a>", 0, true, "<a"},
      {"1<SCRIPT>x</script>2<script>y</Script>3", "<script", "</script>", 0, false, "123"},
      {"1<SCRIPT>x</script>2", "<script", "</script>", 0, true, "1<SCRIPT>x</script>2"},
      {"no markers", "<", ">", 0, true, "no markers"},
      {"end>before<start", "<", ">", 0, true, "end>before<start"},
      {"[][]", "[", "]", 0, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CStrBuf s(c.text);
    s.RemoveBetweenMarkers(int(std::strlen(c.start)), c.start, int(std::strlen(c.end)), c.end, c.fill,
                           c.caseSensitive);
    EXPECT_EQ(Text(s), c.result);
  }
}

// Long texts take the skip-table search; the result is the same as removing
// the regions one by one from a short text.
TEST(RemoveBetweenMarkers, LongTextsGiveTheSameResult) {
  std::mt19937 rng(7);
  // Besides whole markers the pieces are fragments that join into markers or near misses: "<", "!"
  // and "-->" together give "<!-->", where start and end share their dashes.
  const char* pieces[] = {"<!--", "-->", "x", "<", "-", "!", "yz", "<!-", "--"};
  for (int round = 0; round < 50; round++) {
    std::string text;
    while (text.size() < 3000) text += pieces[rng() % 9];
    // model: repeatedly take the nearest start before the first end behind a start
    std::string expected;
    size_t pos = 0;
    for (;;) {
      size_t s = text.find("<!--", pos);
      if (s == std::string::npos) break;
      size_t e = text.find("-->", s + 4);
      if (s == std::string::npos || e == std::string::npos) break;
      size_t best = s;
      // The end was searched from 4 bytes behind the first start, but a later start may overlap
      // it. In "<!--x<!-->" the end begins at 7 and the start at 5 still wins, so "<!--x" is kept.
      for (size_t k = s + 1; k < e; k++) {
        if (text.compare(k, 4, "<!--") == 0) best = k;
      }
      expected += text.substr(pos, best - pos);
      pos = e + 3;
    }
    expected += text.substr(pos);
    CStrBuf s(text.c_str());
    s.RemoveBetweenMarkers(4, "<!--", 3, "-->", 0, true);
    ASSERT_EQ(Text(s), expected) << round;
  }
}

// Markers of one byte take a path of their own; filled or removed, the
// regions are those of the general rule: the nearest start before the
// first end behind a start.
TEST(RemoveBetweenMarkers, OneByteMarkersFollowTheRule) {
  std::mt19937 rng(5);
  const char* pieces[] = {"<", ">", "x", "yz", "<<", ">>", " ", "<b>"};
  for (int round = 0; round < 500; round++) {
    std::string text;
    size_t target = rng() % 80;
    while (text.size() < target) text += pieces[rng() % 8];
    std::string removed, filled = text;
    size_t pos = 0;
    for (;;) {
      size_t s = text.find('<', pos);
      if (s == std::string::npos) break;
      size_t e = text.find('>', s + 1);
      if (e == std::string::npos) break;
      // The byte at e is '>', so this finds the last '<' before it; the one at s guarantees a hit.
      size_t best = text.rfind('<', e);
      removed += text.substr(pos, best - pos);
      for (size_t k = best; k <= e; k++) filled[k] = '.';
      pos = e + 1;
    }
    removed += text.substr(pos);
    CStrBuf a(text.c_str());
    EXPECT_EQ(a.RemoveBetweenMarkers(1, "<", 1, ">", 0, true), int(removed.size()));
    ASSERT_EQ(Text(a), removed) << text;
    CStrBuf b(text.c_str());
    // Filling keeps the length, and ignoring case must change nothing for markers that are not
    // letters.
    EXPECT_EQ(b.RemoveBetweenMarkers(1, "<", 1, ">", '.', false), int(text.size()));
    ASSERT_EQ(Text(b), filled) << text;
  }
  // Letters ignoring case still match either case.
  CStrBuf letters("1a2B3A4b5");
  letters.RemoveBetweenMarkers(1, "a", 1, "b", 0, false);
  EXPECT_EQ(Text(letters), "135");
}

// A space at the break is replaced by the newline, while a word longer than the width is cut and
// the newline inserted. An existing newline restarts the count, and a line of exactly the width
// stays whole.
TEST(WrapLines, BreaksLongLines) {
  struct Case {
    const char* text;
    int width;
    const char* result;
  };
  const Case cases[] = {
      {"aaa bbb ccc", 7, "aaa bbb\nccc"},
      {"abcdefghij", 4, "abcd\nefgh\nij"},
      {"ab\ncd ef gh", 5, "ab\ncd ef\ngh"},
      {"short", 10, "short"},
      {"exact", 5, "exact"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CStrBuf s(c.text);
    s.WrapLines(c.width);
    EXPECT_EQ(Text(s), c.result);
  }
}

TEST(InsertLineBreaks, BreaksAfterTheLastBreakByte) {
  CStrBuf s("aaa bbbb");
  // The break byte stays at the end of its line and "\r\n" is added after it, whereas WrapLines
  // replaces the space.
  s.InsertLineBreaks(5, " ");
  EXPECT_EQ(Text(s), "aaa \r\nbbbb");

  // every insertion keeps the text and its terminator intact while growing
  std::string words;
  for (int i = 0; i < 200; i++) words += "word ";
  CStrBuf long1(words.c_str());
  long1.InsertLineBreaks(20, " ");
  std::string out = Text(long1);
  EXPECT_EQ(int(std::strlen(long1.c_str())), long1.length);
  std::string without;
  for (char c : out) {
    if (c != '\r' && c != '\n') without += c;
  }
  EXPECT_EQ(without, words);
  size_t lineStart = 0;
  for (size_t nl = out.find("\r\n"); nl != std::string::npos; nl = out.find("\r\n", lineStart)) {
    EXPECT_LE(nl - lineStart, 30u);
    lineStart = nl + 2;
  }
  // Without this check the loop above would pass on a text that got no breaks at all.
  EXPECT_NE(out.find("\r\n"), std::string::npos);

  CStrBuf noBreak("aaaaaaaaaaaa");
  noBreak.InsertLineBreaks(3, " ");
  EXPECT_EQ(Text(noBreak), "aaaaaaaaaaaa");
}

// In the "x*" row the pattern matches empty at 0, 1 and 2. Each match writes "-" and then steps
// over one byte, if there is one, giving "-a-b-" and a count of 3.
TEST(RegexReplace, Table) {
  struct Case {
    const char* text;
    const char* pattern;
    const char* replacement;
    bool caseSensitive;
    const char* result;
    int count;
  };
  const Case cases[] = {
      {"a12b345", "[0-9]+", "#", true, "a#b#", 2},
      {"aaa", "^a", "#", true, "#aa", 1},  // '^' is the start of the text only
      {"aaa", "a$", "#", true, "aa#", 1},
      {"ab", "x*", "-", true, "-a-b-", 3},  // empty matches step over a byte
      {"me@host", "([a-z]+)@([a-z]+)", "\\2 at \\1", true, "host at me", 1},
      {"Stock STOCK stock", "stock", "x", false, "x x x", 3},
      {"Stock STOCK stock", "stock", "x", true, "Stock STOCK x", 1},
      {"aaa", "a", "&&", true, "aaaaaa", 3},  // replacements are not searched again
      {"abc", "(", "x", true, "abc", 0},      // a syntax error replaces nothing
      {"abc", "z", "x", true, "abc", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.pattern);
    CStrBuf s(c.text);
    EXPECT_EQ(s.RegexReplace(c.pattern, c.replacement, c.caseSensitive), c.count);
    EXPECT_EQ(Text(s), c.result);
    EXPECT_LT(s.length, s.capacity);
  }
  CStrBuf empty;
  EXPECT_EQ(empty.RegexReplace("x*", "y", true), 0);
  CStrBuf s("abc");
  EXPECT_EQ(s.RegexReplace(nullptr, "y", true), 0);
}

TEST(RegexFind, ReportsOffsetAndLength) {
  CStrBuf s("one 22 three 4444");
  int offset = -1;
  int length = -1;
  const char* hit = s.RegexFind("[0-9]+", &offset, &length, nullptr, true);
  EXPECT_EQ(hit, s.data + 4);
  EXPECT_EQ(offset, 4);
  EXPECT_EQ(length, 2);
  // The search starts at byte 6, but the offset still counts from the start of the buffer: 13, not
  // 7.
  hit = s.RegexFind("[0-9]+", &offset, &length, s.data + 6, true);
  EXPECT_EQ(offset, 13);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(hit, s.data + 13);
  // The search starts right at "three", yet '^' means the start of the whole text, so it fails and
  // the offset is reset to 0.
  EXPECT_EQ(s.RegexFind("^three", &offset, &length, s.data + 7, true), nullptr);
  EXPECT_EQ(offset, 0);
  EXPECT_NE(s.RegexFind("THREE", &offset, &length, nullptr, false), nullptr);
  EXPECT_EQ(offset, 7);
  EXPECT_EQ(s.RegexFind("five", &offset, &length, nullptr, true), nullptr);
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(length, 0);
  const char* elsewhere = "22";
  EXPECT_EQ(s.RegexFind("2", &offset, &length, elsewhere, true), nullptr);
}

TEST(ByteRewrites, Table) {
  char a[] = "a.b.c";
  EXPECT_STREQ(ReplaceChar(5, a, '.', '/'), "a/b/c");
  char b[] = "a:b?c";
  EXPECT_STREQ(ReplaceCharsOf(5, b, ":?", '_'), "a_b_c");
  char c[] = "a\x01z\xff";
  ReplaceCharsInRange(4, c, -1, 32, '?');
  EXPECT_STREQ(c, "a?z\xff");
  // An upper bound of -1 leaves the range open. The byte \xff is replaced, so it counts as 255,
  // above 127, and not as a negative value.
  ReplaceCharsInRange(4, c, 127, -1, '#');
  EXPECT_STREQ(c, "a?z#");
  ReplaceCharsInRange(4, c, 'a', 'z', '-');  // both ends exclusive
  EXPECT_STREQ(c, "a?z#");

  char d[] = "a./b./c";
  EXPECT_STREQ(DeleteAtEachMatch(d, 2, "./"), "abc");
  char e[] = "xxxx";
  // Deleting one byte at 0 leaves "xxx"; the search resumes at 1, finds "xx" there and leaves
  // "xx". Resuming at 0 would have ended with "x".
  EXPECT_STREQ(DeleteAtEachMatch(e, 1, "xx"), "xx");  // resumes one byte after the deletion point
  char f[] = "ab";
  // The count of 5 exceeds what is left from the match, so the deletion stops at the end of the
  // text.
  EXPECT_STREQ(DeleteAtEachMatch(f, 5, "b"), "a");

  char g[] = "a..b.c";
  // A run of two or more listed bytes becomes one '*', a single one becomes '?', and the new
  // length is returned: 6 shrinks to 5.
  EXPECT_EQ(RunsToWildcards(6, g, "."), 5);
  EXPECT_STREQ(g, "a*b?c");
  char h[] = " x ";
  EXPECT_EQ(RunsToWildcards(3, h, " "), 3);
  EXPECT_STREQ(h, "?x?");
}

}  // namespace
}  // namespace vireloft
