/*
 * Tests a UTF-16 string class that keeps its own copy of the text and a narrow copy made from it,
 * the conversions between UTF-16 and the ANSI code page, and a search for the common substrings of
 * two texts. The narrow copy belongs to the string object and is dropped when the text is set
 * anew. The substring functions instead hand allocated memory to the caller, which TakeArray
 * copies into a vector and frees. Fixed tables are backed by a round trip over the byte values and
 * by random texts.
 */
#include "shared/base/text/wide_str.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "shared/base/text/cstr.h"

namespace vireloft {
namespace {

using Strings = std::vector<std::string>;

TEST(WideStr, ConstructorsCopyAndCount) {
  CWideStr empty;
  EXPECT_EQ(empty.wide, nullptr);
  EXPECT_EQ(empty.wideLength, 0);
  EXPECT_EQ(empty.Narrow(), nullptr);
  EXPECT_EQ(empty.narrowLength, 0);

  const char16_t text[] = u"abcdefghij";
  CWideStr whole(text);
  EXPECT_NE(whole.wide, text);
  EXPECT_EQ(whole.wideLength, 10);
  EXPECT_STREQ(whole.Narrow(), "abcdefghij");

  CWideStr three(3, text);
  EXPECT_EQ(three.wideLength, 3);
  EXPECT_EQ(WideLength(three.wide), 10);  // the whole text is kept
  // Starts at a value no conversion reports, so a count that was not written would show.
  int n = -1;
  EXPECT_STREQ(three.NarrowCopy(&n, -1, nullptr), "abc");
  EXPECT_EQ(n, 3);
  // A length beyond the text is cut down to the text's own 10 characters.
  EXPECT_EQ(CWideStr(50, text).wideLength, 10);

  three.Set(u"xy");
  EXPECT_EQ(three.wideLength, 2);
  EXPECT_EQ(three.narrow, nullptr);  // the narrow copy is dropped
  EXPECT_STREQ(three.Narrow(), "xy");
  three.Set(nullptr);
  EXPECT_EQ(three.wide, nullptr);
  EXPECT_EQ(three.Narrow(), nullptr);

  // The cast gives the null argument the type const char16_t*, so that the constructor taking a
  // text is the one tested.
  CWideStr fromNull(static_cast<const char16_t*>(nullptr));
  EXPECT_EQ(fromNull.wide, nullptr);
}

TEST(WideStr, CompareNoCase) {
  struct Case {
    const char16_t* own;
    const char16_t* other;
    int length;
    int sign;
  };
  // The comparison is not symmetric: "abc" equals "abcdef" over 6 characters because the own text
  // ends after 3, yet the reverse gives 1. A null own text ranks above a given one, and a given
  // one below null.
  const Case cases[] = {
      {nullptr, nullptr, 5, 0},
      {nullptr, u"a", 5, 1},
      {u"a", nullptr, 5, -1},
      {u"Hello", u"hELLO", 5, 0},
      {u"Hello", u"help", 5, -1},
      {u"help", u"Hello", 5, 1},
      {u"abc", u"abcdef", 6, 0},  // only the own length counts
      {u"abcdef", u"abc", 6, 1},
      {u"abcdef", u"abX", 2, 0},
      {u"\u00e9", u"\u00c9", 1, 1},  // folding is ASCII only
      {u"", u"x", 1, 0},
  };
  for (const Case& c : cases) {
    CWideStr own(c.own);
    int result = own.CompareNoCase(c.other, c.length);
    // Only the sign of the result is compared, so its size may be anything.
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << std::u16string(c.own ? c.own : u"(null)").size();
  }
}

TEST(WideStr, NarrowCopyConvertsToTheAnsiCodePage) {
  struct Case {
    const char16_t* wide;
    std::string narrow;
  };
  // The expected bytes are those of Windows-1252, where the euro sign is 0x80 and the em dash
  // 0x97. Some literals are split because a hex escape takes in every hex digit after it: without
  // the break, the '5' or the 'b' would become part of the number.
  const Case cases[] = {
      {u"plain", "plain"},
      {u"caf\u00e9 \u20ac5 \u2014",
       "caf\xe9 \x80"
       "5 \x97"},
      {u"\u4e2d\u6587", "??"},   // not in the code page
      {u"a\U0001F600b", "a?b"},  // a surrogate pair is one character
      {u"a\xd800"
       u"b\xdc00",
       "a?b?"},                  // unpaired surrogates
      {u"tail\xd800", "tail?"},  // a high surrogate at the end
      {u"\x81\x8d\x8f\x90\x9d", "\x81\x8d\x8f\x90\x9d"},
  };
  for (const Case& c : cases) {
    CWideStr text(c.wide);
    int n = -1;
    const char* narrow = text.NarrowCopy(&n, -1, nullptr);
    ASSERT_NE(narrow, nullptr);
    EXPECT_EQ(std::string(narrow, size_t(n)), c.narrow);
    // The returned pointer is the object's own narrow copy, so the caller must not free it.
    EXPECT_EQ(narrow, text.narrow);
    EXPECT_EQ(n, text.narrowLength);
    // the CStr built from it holds the same bytes
    CStr str(text);
    EXPECT_EQ(std::string(str.c_str(), size_t(str.length)), c.narrow);
  }
}

TEST(WideStr, NarrowCopyCopiesOutUpToMaximum) {
  CWideStr text(u"abcdef");
  char out[8];
  // The filler leaves no terminator in the buffer, so the test sees exactly which bytes were
  // written.
  std::memset(out, 'Z', sizeof out);
  int n = 0;
  // The maximum limits only what goes to out. The returned text and the count stay whole, and the
  // terminator comes on top: 3 characters fill out[0] to out[2] and the zero goes to out[3], so a
  // buffer needs one byte more than the maximum.
  EXPECT_STREQ(text.NarrowCopy(&n, 3, out), "abcdef");
  EXPECT_EQ(n, 6);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(out[4], 'Z');
  text.NarrowCopy(&n, 7, out);
  EXPECT_STREQ(out, "abcdef");
  text.NarrowCopy(&n, 0, out);
  EXPECT_STREQ(out, "");

  CWideStr empty(u"");
  std::memset(out, 'Z', sizeof out);
  // An empty text gives null, not "", but out is still terminated and the count set to 0.
  EXPECT_EQ(empty.NarrowCopy(&n, 5, out), nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_STREQ(out, "");
}

TEST(WideStr, ConversionsReportNeededSizesAndRefuseShortBuffers) {
  const char ansi[] = "d\xe9j\xe0 \x80";
  char16_t wide[16];
  // A null buffer of size 0 asks for the needed size.
  EXPECT_EQ(AnsiToWide(ansi, 6, nullptr, 0), 6);
  // A buffer one unit short gives 0, not a shortened result, so a caller can't mistake a part for
  // the whole.
  EXPECT_EQ(AnsiToWide(ansi, 6, wide, 5), 0);
  ASSERT_EQ(AnsiToWide(ansi, 6, wide, 16), 6);
  EXPECT_EQ(std::u16string(wide, 6), u"d\u00e9j\u00e0 \u20ac");
  EXPECT_EQ(AnsiToWide(ansi, 0, wide, 16), 0);
  EXPECT_EQ(AnsiToWide(nullptr, 3, wide, 16), 0);
  EXPECT_EQ(AnsiToWide(ansi, -1, wide, 16), 0);

  char bytes[16];
  EXPECT_EQ(WideToAnsi(wide, 6, nullptr, 0), 6);
  EXPECT_EQ(WideToAnsi(wide, 6, bytes, 5), 0);
  ASSERT_EQ(WideToAnsi(wide, 6, bytes, 16), 6);
  EXPECT_EQ(std::string(bytes, 6), std::string(ansi, 6));
  EXPECT_EQ(WideToAnsi(nullptr, 6, bytes, 16), 0);
  // Null with a nonzero size is refused; it does not count as a question for the size.
  EXPECT_EQ(WideToAnsi(wide, 6, nullptr, 16), 0);

  // every byte value survives the round trip, the undefined ones included
  std::string all;
  // Zero is left out, so byte b stands at index b - 1, which is why the checks below subtract 1.
  for (int b = 1; b < 256; ++b) all += char(b);
  std::vector<char16_t> units(all.size());
  ASSERT_EQ(AnsiToWide(all.data(), int(all.size()), units.data(), int(units.size())), int(all.size()));
  EXPECT_EQ(units[0x81 - 1], u'\x81');
  EXPECT_EQ(units[0x9f - 1], u'\u0178');
  std::string back(all.size(), '\0');
  ASSERT_EQ(WideToAnsi(units.data(), int(units.size()), back.data(), int(back.size())), int(all.size()));
  EXPECT_EQ(back, all);
}

// Strings of a null-terminated array, freed.
Strings TakeArray(char** array) {
  Strings out;
  if (array == nullptr) return out;
  for (char** p = array; *p != nullptr; ++p) out.emplace_back(*p);
  // This frees the strings and leaves array[0] null but keeps the array itself, which can
  // therefore still be read and needs its own free.
  FreeStringArrayZ(array);
  EXPECT_EQ(array[0], nullptr);
  std::free(array);
  return out;
}

TEST(CommonSubstrings, Table) {
  struct Case {
    const char* a;
    const char* b;
    Strings result;  // in order of the array
  };
  // Entries follow their place in the first text, so "ab" comes before "cd" although the second
  // text has them the other way round. Shorter runs inside a found one, such as "bc" in "bcd", are
  // not listed, and a repeated run is listed once.
  const Case cases[] = {
      {"abcde", "xbcdy", {"bcd"}},
      {"abc", "xyz", {}},
      {"", "abc", {}},
      {"same", "same", {"same"}},
      {"ab-cd", "cd+ab", {"ab", "cd"}},
      {"aXbcY", "bcZa", {"a", "bc"}},
      {"abab", "ab", {"ab"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TakeArray(FindCommonSubstrings(c.a, c.b)), c.result) << c.a << " / " << c.b;
  }
  EXPECT_EQ(FindCommonSubstrings(nullptr, "a"), nullptr);
  EXPECT_EQ(FindCommonSubstrings("a", nullptr), nullptr);
}

TEST(CommonSubstrings, AddRemovesContainedEntriesLastTakingTheirPlace) {
  // A null array starts a new one. The result is assigned back each time because the call may
  // return another pointer.
  char** array = AddCommonSubstring(nullptr, "ab", 2);
  array = AddCommonSubstring(array, "xyz", 3);
  array = AddCommonSubstring(array, "cd", 2);
  array = AddCommonSubstring(array, "y", 1);       // contained: discarded
  // The array is ab, xyz, cd. Removing "ab" moves the last entry, "cd", to the front; removing
  // that moves "xyz" there, and "abcd" is added at the end.
  array = AddCommonSubstring(array, "abcdef", 4);  // "abcd" swallows ab and cd
  array = AddCommonSubstring(array, "ignored", 0);
  EXPECT_EQ(TakeArray(array), (Strings{"xyz", "abcd"}));
}

// Every entry lies in both texts, none contains another, and every common
// substring lies in some entry.
TEST(CommonSubstrings, ResultsAreTheMaximalCommonRuns) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    auto randomText = [&rng] {
      // Up to 13 letters out of only three make common runs frequent, and empty texts occur too.
      std::string s(rng() % 14, ' ');
      for (char& ch : s) ch = char('a' + rng() % 3);
      return s;
    };
    std::string a = randomText();
    std::string b = randomText();
    Strings entries = TakeArray(FindCommonSubstrings(a.c_str(), b.c_str()));
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_NE(a.find(entries[i]), std::string::npos);
      EXPECT_NE(b.find(entries[i]), std::string::npos);
      for (size_t j = 0; j < entries.size(); ++j) {
        // An entry always contains itself, so it is skipped; two equal entries at different places
        // would still fail.
        if (i == j) continue;
        EXPECT_EQ(entries[j].find(entries[i]), std::string::npos) << a << " / " << b;
      }
    }
    // Walks through every substring of a. Those that also occur in b must lie inside some entry,
    // which catches a run that was missed or cut short.
    for (size_t p = 0; p < a.size(); ++p) {
      for (size_t n = 1; p + n <= a.size(); ++n) {
        std::string s = a.substr(p, n);
        if (b.find(s) == std::string::npos) continue;
        bool covered = std::any_of(entries.begin(), entries.end(),
                                   [&s](const std::string& e) { return e.find(s) != std::string::npos; });
        EXPECT_TRUE(covered) << s << " in " << a << " / " << b;
      }
    }
  }
}

TEST(CommonSubstrings, SmallHelpers) {
  EXPECT_STREQ(StrFind("haystack", "st"), "stack");
  EXPECT_EQ(StrFind("haystack", "ST"), nullptr);
  EXPECT_EQ(StrFind(nullptr, "a"), nullptr);
  char* s = StrDupAlloc("one");
  // The old pointer is replaced by the result and not used again; only the result is freed.
  s = StrAppendAlloc(s, ", two");
  EXPECT_STREQ(s, "one, two");
  std::free(s);
  // Appending to null gives a fresh copy of the second text.
  s = StrAppendAlloc(nullptr, "fresh");
  EXPECT_STREQ(s, "fresh");
  std::free(s);
  EXPECT_EQ(StrDupAlloc(nullptr), nullptr);
  FreeStringArrayZ(nullptr);
}

}  // namespace
}  // namespace vireloft
