/*
 * Tests the ways of cutting text into lists: by a whole separator string, by any of a set of
 * delimiter characters with optional quoting, and by " + " to combine wildcard patterns. Most
 * tests run a table of inputs and compare the resulting list with the expected pieces. The
 * variants differ mainly in which empty pieces they keep and in whether they return a new list or
 * add to the caller's.
 */
#include "shared/base/containers/split.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shared/base/text/encodings.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {
namespace {

using Pieces = std::vector<std::string>;

// Shows a null slot as "<null>", because a std::string must not be built from a null pointer.
template <typename List>
Pieces Items(const List& list) {
  Pieces out;
  for (int i = 0; i < list.count; ++i) out.push_back(list.items[i] != nullptr ? list.items[i] : "<null>");
  return out;
}

// Keeps "no list returned" apart from an empty list, so a case can expect either one.
std::optional<Pieces> ItemsOf(const std::unique_ptr<CStringList>& list) {
  if (!list) return std::nullopt;
  return Items(*list);
}

// One input with the result of both variants. No value in a result column means that the call must
// return no list at all.
struct SplitCase {
  const char* text;
  const char* separator;
  std::optional<Pieces> exact;   // Split
  std::optional<Pieces> noCase;  // SplitNoCase
};

TEST(Split, PiecesBetweenSeparators) {
  // Both variants keep empty pieces at the start and in the middle. They differ at the end: after
  // a trailing separator Split adds nothing, while SplitNoCase adds an empty piece. The search
  // runs from the left, so "a:::b" leaves the third colon in ":b".
  const SplitCase cases[] = {
      {"a::b::", "::", Pieces{"a", "b"}, Pieces{"a", "b", ""}},
      {"::a", "::", Pieces{"", "a"}, Pieces{"", "a"}},
      {"a::::b", "::", Pieces{"a", "", "b"}, Pieces{"a", "", "b"}},
      {"abc", "::", Pieces{"abc"}, Pieces{"abc"}},
      {"aXXbxxc", "xx", Pieces{"aXXb", "c"}, Pieces{"a", "b", "c"}},
      {"a:::b", "::", Pieces{"a", ":b"}, Pieces{"a", ":b"}},
      {"", "::", std::nullopt, std::nullopt},
      {"abc", "", std::nullopt, std::nullopt},
      {"abc", nullptr, std::nullopt, std::nullopt},
  };
  for (const SplitCase& c : cases) {
    CStrBuf text(c.text);
    EXPECT_EQ(ItemsOf(text.Split(c.separator, 4)), c.exact) << c.text;
    EXPECT_EQ(ItemsOf(text.SplitNoCase(c.separator, 4)), c.noCase) << c.text;
  }
}

TEST(Split, CountedTextIsSplitOverItsLength) {
  // All seven bytes are searched, so the comma after the NUL still cuts. The middle piece spans b,
  // NUL and c, but reads as "b". Three pieces come back although the second argument of Split is
  // 1, so that argument does not limit them.
  CStrBuf text(7, "a,b\0c,d");
  EXPECT_EQ(ItemsOf(text.Split(",", 1)), (Pieces{"a", "b", "d"}));  // a piece ends at its NUL
}

// Both functions add to what the list already holds and drop empty pieces wherever they occur.
// They return 1 here and 0 when an argument is missing or empty.
TEST(SplitByString, AddsNonEmptyPieces) {
  CStringList list;
  EXPECT_EQ(SplitByString(",a,,b,", ",", &list), 1);
  EXPECT_EQ(SplitByString("c", ",", &list), 1);
  EXPECT_EQ(Items(list), (Pieces{"a", "b", "c"}));
  EXPECT_EQ(SplitByString("x--y", "--", &list), 1);
  EXPECT_EQ(Items(list), (Pieces{"a", "b", "c", "x", "y"}));

  CStrList mbs;
  // The separator is matched as a whole string, spaces included, so the pieces come out without
  // them.
  EXPECT_EQ(SplitByStringMbs(" + a + b + ", " + ", &mbs), 1);
  EXPECT_EQ(Items(mbs), (Pieces{"a", "b"}));
}

TEST(SplitByString, RefusesMissingArguments) {
  CStringList list;
  EXPECT_EQ(SplitByString(nullptr, ",", &list), 0);
  EXPECT_EQ(SplitByString("", ",", &list), 0);
  EXPECT_EQ(SplitByString("a", nullptr, &list), 0);
  EXPECT_EQ(SplitByString("a", "", &list), 0);
  EXPECT_EQ(SplitByString("a", ",", nullptr), 0);
  CStrList mbs;
  EXPECT_EQ(SplitByStringMbs("", ",", &mbs), 0);
  // A refused call must leave the caller's list as it was.
  EXPECT_EQ(list.count + mbs.count, 0);
}

// The pattern is cut at " + " and each part must match the text by itself. "server.log" matches
// "*.log" but not "err*", so the result is 0. With no parts left nothing can fail and the result
// is 1, while a null pattern or text gives 0.
TEST(WildcardMatchAllMbs, EveryPartMustMatch) {
  struct Case {
    const char* pattern;
    const char* text;
    int caseSensitive;
    int expected;
  } cases[] = {
      {"*.log + err*", "error.log", 1, 1},
      {"*.log + err*", "server.log", 1, 0},
      {"*.LOG + ERR*", "error.log", 0, 1},
      {"*.LOG + ERR*", "error.log", 1, 0},
      {"*.txt", "notes.txt", 1, 1},
      {"a + ", "a", 1, 1},  // empty parts are dropped
      {" + ", "anything", 1, 1},
      {nullptr, "a", 1, 0},
      {"a", nullptr, 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WildcardMatchAllMbs(c.pattern, c.text, c.caseSensitive), c.expected)
        << (c.pattern ? c.pattern : "<null>") << " / " << (c.text ? c.text : "<null>");
  }
}

// One input with the full set of options. The delimiters and quotes are sets of single characters,
// not strings to be matched whole.
struct TokenizeCase {
  const char* text;
  const char* delimiters;
  const char* quotes;
  bool unquote;
  int quoteMode;
  bool keepEmpty;
  Pieces expected;
};

TEST(Tokenize, PiecesByDelimitersAndQuotes) {
  const TokenizeCase cases[] = {
      // Without quote characters only an empty last piece can be kept.
      {"a,,b", ",", nullptr, false, 0, false, {"a", "b"}},
      {"a,,b", ",", nullptr, false, 0, true, {"a", "b"}},
      {",a", ",", nullptr, false, 0, true, {"a"}},
      {"a,b,", ",", nullptr, false, 0, false, {"a", "b"}},
      {"a,b,", ",", nullptr, false, 0, true, {"a", "b", ""}},
      {"a, b,c", ", ", "", false, 0, false, {"a", "b", "c"}},
      // With quote characters every empty piece is kept on request.
      {"a,,b", ",", "\"", false, 0, true, {"a", "", "b"}},
      {"a,,b", ",", "\"", false, 0, false, {"a", "b"}},
      {",a,", ",", "\"", false, 0, true, {"", "a", ""}},
      // Delimiters inside quotes do not cut; unquote removes the quotes.
      {"x,\"a,b\",y", ",", "\"", true, 0, false, {"x", "a,b", "y"}},
      {"x,\"a,b\",y", ",", "\"", false, 0, false, {"x", "\"a,b\"", "y"}},
      {"\"a\\\",b\",c", ",", "\"", true, 1, false, {"a\",b", "c"}},
      // An even run of backslashes is escaped backslashes: the quote closes.
      {"\"a\\\\\",b", ",", "\"", true, 1, false, {"a\\", "b"}},
      // Mode 1 closes with the same character, mode 0 with any quote character.
      {"'a\"b',c", ",", "'\"", false, 1, false, {"'a\"b'", "c"}},
      {"'a\"b',c", ",", "'\"", false, 0, false, {"'a\"b',c"}},
      // The end of the text closes an open quote.
      {"\"a,b", ",", "\"", true, 0, false, {"\"a,b"}},
      // The last piece is unquoted whether it held a quote character or not.
      {"\"y\",x,\"z\"", ",", "'", true, 0, false, {"\"y\"", "x", "z"}},
      {"a\"b,c\"d,e", ",", "\"", false, 0, false, {"a\"b,c\"d", "e"}},
  };
  for (const TokenizeCase& c : cases) {
    CStrBuf text(c.text);
    CStringList list;
    // Runs each case through both entry points, one filling a given list and one returning a new
    // list, which must agree.
    text.TokenizeInto(&list, c.delimiters, c.quotes, c.unquote, c.quoteMode, c.keepEmpty);
    EXPECT_EQ(Items(list), c.expected) << c.text << " mode " << c.quoteMode << " keep " << c.keepEmpty;
    EXPECT_EQ(ItemsOf(text.Tokenize(c.delimiters, 2, c.quotes, c.unquote, c.quoteMode, c.keepEmpty)),
              c.expected);
  }
}

// A round trip: QuoteEscape prepares a value for a comma-separated line, and tokenizing with
// unquote and quote mode 1 must give back the same value. The neighbours on both sides show that
// commas and quotes inside the value do not cut the line.
TEST(Tokenize, QuotedValuesComeBackAsWritten) {
  for (const char* value :
       {"plain", "comma,and\"quote", "back\\slash\\", "quote\"inside", "tab\tand\nline"}) {
    // QuoteEscape gets the address of the pointer and may replace the text, so it needs a heap
    // copy. The pointer to free is the one it leaves behind.
    char* quoted = strdup(value);
    int n = QuoteEscape(int(strlen(quoted)), &quoted);
    CStrBuf line;
    line.Append("first,");
    // Appends by the length QuoteEscape returned, not by searching for a NUL.
    line.AppendBytes(n, quoted);
    line.Append(",last");
    free(quoted);
    CStringList list;
    line.TokenizeInto(&list, ",", "\"", true, 1, false);
    EXPECT_EQ(Items(list), (Pieces{"first", value, "last"})) << line.c_str();
  }
}

TEST(Tokenize, NothingForEmptyInputs) {
  CStrBuf empty;
  CStrBuf text("a,b");
  // Empty pieces are asked for, yet an empty text or a missing delimiter set gives no list rather
  // than a list with one empty piece.
  EXPECT_EQ(empty.Tokenize(",", 4, nullptr, false, 0, true), nullptr);
  EXPECT_EQ(text.Tokenize("", 4, nullptr, false, 0, true), nullptr);
  EXPECT_EQ(text.Tokenize(nullptr, 4, nullptr, false, 0, true), nullptr);
  CStringList list;
  empty.TokenizeInto(&list, ",", "\"", true, 0, true);
  text.TokenizeInto(&list, "", "\"", true, 0, true);
  // A null list must be tolerated; coming back from the call is the whole check.
  text.TokenizeInto(nullptr, ",", "\"", true, 0, true);
  EXPECT_EQ(list.count, 0);
}

}  // namespace
}  // namespace vireloft
