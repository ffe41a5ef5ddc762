/*
 * Checks byte-level text cleaners, classifiers and small parsers, largely through tables of inputs
 * and expected results. The in-place functions need writable text, so each test gives them an
 * array, a copied std::string or a CStrBuf, then checks what is left there. Apply adapts the
 * functions that take a length and a buffer, while Text reads a CStrBuf by its stored length.
 * Whitespace collapsing gets a second check: random texts from a fixed seed are run through a
 * plain model, and the counted and terminated entry points must both agree with it.
 */
#include "shared/base/text/cleanup.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>

#include "shared/base/text/str_buf.h"

namespace vireloft {
namespace {

// Uses the stored length, not the first NUL, so tests with embedded NULs compare every byte.
std::string Text(const CStrBuf& s) { return std::string(s.c_str(), size_t(s.length)); }

// Runs an in-place (length, buffer) function over a copy of text.
template <typename F>
std::string Apply(const std::string& text, F f, int* resultOut = nullptr) {
  // The pushed NUL is part of the buffer's size, so a function may write a terminator at index
  // text.size() without leaving the string. For "ab" the buffer holds 3 bytes and f is told 2.
  std::string buffer = text;
  buffer.push_back('\0');
  int n = f(int(text.size()), buffer.data());
  if (resultOut != nullptr) *resultOut = n;
  // Only the first n bytes count as the result, so leftovers behind the new end are ignored. A
  // negative n would turn into a huge size_t here, so f must return a real length.
  return std::string(buffer.data(), size_t(n));
}

TEST(Trim, Table) {
  struct Case {
    const char* text;
    const char* result;
  };
  const Case cases[] = {
      {"\tab \r\n", "ab"}, {"   ", ""}, {"", ""}, {"a b", "a b"}, {" \n x", "x"}, {"x\t", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Apply(c.text, TrimWhitespaceN), c.result);
    CStrBuf s(c.text);
    EXPECT_EQ(s.Trim(), int(std::strlen(c.result)));
    EXPECT_EQ(Text(s), c.result);
  }
  // Trimming works on both ends only: the 7 bytes lose two dashes on each side, and the inner dash
  // stays, which gives 3.
  CStrBuf s("--x-y--");
  EXPECT_EQ(s.TrimCharsOf("-"), 3);
  EXPECT_EQ(Text(s), "x-y");
  // The lambda puts length and buffer into the order Apply expects and fixes the set. Text made up
  // wholly of set bytes ends up empty.
  EXPECT_EQ(Apply("..", [](int n, char* b) { return TrimCharsOfN(n, b, "."); }), "");
}

TEST(Cutting, Table) {
  // Each call cuts its array in place, so every mode needs a fresh one. Mode 0 keeps the text
  // through the first separator, mode 1 through the last, and mode 2 drops the first separator
  // too. Without a separator the text stays whole.
  char a[] = "dir/sub/file";
  EXPECT_STREQ(CutAtCharOf(a, "/", 0), "dir/");
  char b[] = "dir/sub/file";
  EXPECT_STREQ(CutAtCharOf(b, "/", 1), "dir/sub/");
  char c[] = "dir/sub/file";
  EXPECT_STREQ(CutAtCharOf(c, "/", 2), "dir");
  char d[] = "dir/sub/file";
  EXPECT_STREQ(TruncateAtCharOf(d, "/\\"), "dir");
  char e[] = "none";
  EXPECT_STREQ(CutAtCharOf(e, "/", 3), "none");

  CStrBuf path("dir/sub/file");
  EXPECT_EQ(path.CutAtLastOf("/"), 7);
  EXPECT_EQ(Text(path), "dir/sub");

  CStrBuf s("key=value=x");
  // The returned pointer marks where the cut was made: the last '=' of "key=value=x" is at index
  // 9. The next calls go on with the shortened text, so their order matters.
  EXPECT_EQ(s.TruncateAtLastOf("="), s.data + 9);
  EXPECT_EQ(Text(s), "key=value");
  EXPECT_NE(s.TruncateAtFirstOf("="), nullptr);
  EXPECT_EQ(Text(s), "key");
  // Null means no byte of the set was found, and the text is then unchanged.
  EXPECT_EQ(s.TruncateAtFirstOf("="), nullptr);
  EXPECT_EQ(Text(s), "key");
}

TEST(StripPrefix, OnceOrRepeated) {
  CStrBuf s("Re: RE: re:subject");
  // Matching ignores case, and without repeat only one prefix goes, although "RE: " would match
  // again.
  EXPECT_TRUE(s.StripPrefix(4, "re: ", false));
  EXPECT_EQ(Text(s), "RE: re:subject");
  CStrBuf t("abababx");
  // Three "ab" pairs are removed and "x" is left. In repeat mode a false result therefore does not
  // mean that the text is unchanged.
  EXPECT_FALSE(t.StripPrefix(2, "AB", true));  // the last attempt fails
  EXPECT_EQ(Text(t), "x");
  CStrBuf u("x");
  // An empty prefix with repeat set must return false, since a match of zero bytes would never use
  // up the text.
  EXPECT_FALSE(u.StripPrefix(0, "", true));
  EXPECT_FALSE(u.StripPrefix(2, "xy", false));
}

TEST(StripSuffixes, FirstMatchingSuffixInOrder) {
  // The two arrays run in parallel, and their order decides the result: ".GZ" matches the end of
  // "file.tar.gz" first, so ".tar.gz" is not applied and "file.tar" remains.
  const char* suffixes[] = {".GZ", ".tar.gz", ".x"};
  const int lengths[] = {3, 7, 2};
  auto strip = [&](int n, char* b) { return StripSuffixes(n, b, 3, lengths, suffixes); };
  EXPECT_EQ(Apply("file.tar.gz", strip), "file.tar");
  // With 3 bytes of text, the suffix length 2 is not below 3 - 1, so nothing is cut. "ab.x" has 4
  // bytes, and 2 < 3 lets the cut happen.
  EXPECT_EQ(Apply("a.x", strip), "a.x");  // must be shorter than length - 1
  EXPECT_EQ(Apply("ab.x", strip), "ab");
  EXPECT_EQ(Apply("file.txt", strip), "file.txt");
}

TEST(RemoveCharsOf, DropsSetBytes) {
  int n = 0;
  EXPECT_EQ(Apply(
                "1,234,567", [](int len, char* b) { return RemoveCharsOf(len, b, ","); }, &n),
            "1234567");
  EXPECT_EQ(n, 7);
}

TEST(CollapseWhitespace, Table) {
  struct Case {
    const char* text;
    const char* result;
  };
  // "a \nb" keeps its blank because the run starts with one, while "a\n \n b" loses the blanks
  // that follow a break. A trailing blank survives but leading whitespace does not, so a text of
  // blanks alone becomes empty.
  const Case cases[] = {
      {"a  b", "a b"},    {"a\r\n\r\n\r\nb", "a\n\nb"}, {"a \nb", "a \nb"},          {"a ", "a "},
      {"  lead", "lead"}, {"a\t \tb", "a b"},           {"a\n\n\n\nb", "a\n\nb"},    {"a\n \n b", "a\n\nb"},
      {"a\r\rb", "a\nb"}, {"a\r\nb", "a\nb"},           {"a \r\n\r\n b", "a \n\nb"}, {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string buffer = c.text;
    // The function shortens the text but not the std::string around it, so the result is read
    // through c_str() up to the new terminator.
    int n = CollapseWhitespace(buffer.data());
    EXPECT_EQ(n, int(std::strlen(c.result)));
    EXPECT_STREQ(buffer.c_str(), c.result);
  }
  EXPECT_EQ(CollapseWhitespace(nullptr), 0);
}

// The byte-at-a-time reading of the rule, as a model for the word-wise
// implementation: leading whitespace goes, a run without a line break
// becomes one blank, a run with breaks keeps a blank when it starts with
// one and then at most two LFs (CR LF and a lone CR count as one).
std::string CollapseModel(const std::string& text) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  auto brk = [](char c) { return c == '\n' || c == '\r'; };
  // Text ends at the first NUL for the model. Without one, find returns npos and substr takes the
  // whole string.
  std::string in = text.substr(0, text.find('\0'));
  std::string out;
  size_t i = 0;
  while (i < in.size() && ws(in[i])) i++;
  while (i < in.size()) {
    if (!ws(in[i])) {
      out += in[i++];
      continue;
    }
    // The whole run is measured first, because a break anywhere in it decides between a single
    // blank and line feeds.
    size_t end = i;
    bool hasBreak = false;
    while (end < in.size() && ws(in[end])) hasBreak |= brk(in[end++]);
    if (!hasBreak) {
      out += ' ';
      i = end;
      continue;
    }
    // Only the first byte of the run matters here: "a \nb" keeps a blank before the feed, "a\n b"
    // does not.
    if (!brk(in[i])) out += ' ';
    int feeds = 0;
    bool crGaveOne = false;
    for (; i < end; i++) {
      bool gave = false;
      // An LF directly after a CR that gave a feed is skipped. In "\r\n\r\n" the first CR gives
      // one, its LF is skipped, the second CR gives none because feeds is 1, and the last LF gives
      // the second.
      if (feeds < 2 && in[i] == '\n' && !crGaveOne) {
        out += '\n';
        feeds++;
      } else if (feeds < 2 && in[i] == '\r' && feeds == 0) {
        out += '\n';
        feeds++;
        gave = true;
      }
      // Updated for each byte, so a CR can only absorb the LF right behind it: "\r \n" gives two
      // feeds.
      crGaveOne = gave;
    }
  }
  return out;
}

// Random texts of words, blanks, breaks, controls and NULs at every
// alignment give the model's result, through both entry points.
TEST(CollapseWhitespace, MatchesTheModelOnRandomTexts) {
  // The fixed seed repeats the same texts on each run, so the round number printed on failure is
  // enough to find the text again.
  std::mt19937 rng(11);
  const char* pieces[] = {"word", "x",    " ",    "  ",       "\t",       "\n",
                          "\r",   "\r\n", "\x01", "\xC3\xA9", "abcdefgh", " \n "};
  for (int round = 0; round < 2000; round++) {
    std::string text;
    size_t target = rng() % 60;
    while (text.size() < target) text += pieces[rng() % std::size(pieces)];
    // Every tenth round may hide a NUL inside the text. The counted entry point must stop there as
    // well, although its length reaches further.
    if (round % 10 == 0 && !text.empty()) text[rng() % text.size()] = '\0';
    std::string expected = CollapseModel(text);

    std::string buffer = text + '\0';
    int n = CollapseWhitespaceN(int(text.size()), buffer.data());
    ASSERT_EQ(std::string(buffer.data(), size_t(n)), expected) << round;
    ASSERT_EQ(buffer[size_t(n)], '\0');

    // A fresh copy is needed because the first call has already rewritten its buffer.
    std::string terminated = text + '\0';
    n = CollapseWhitespace(terminated.data());
    ASSERT_EQ(std::string(terminated.data(), size_t(n)), expected) << round;
  }
}

TEST(CollapseWhitespace, CountedTextEndsAtItsLength) {
  char text[] = "a  b  c  d";
  // The count covers only "a  b". The result is 3 bytes long with a terminator at index 3, so the
  // later letters no longer belong to the string.
  EXPECT_EQ(CollapseWhitespaceN(4, text), 3);
  EXPECT_STREQ(text, "a b");
  EXPECT_EQ(CollapseWhitespaceN(0, text), 0);
  EXPECT_EQ(CollapseWhitespaceN(3, nullptr), 0);
}

TEST(CollapseCharsOf, RunsBecomeOneByte) {
  char a[] = ",a,,b,";
  // A single set byte is replaced as well as a run: 6 bytes become 5, since only ",," shrinks.
  EXPECT_EQ(CollapseCharsOf(a, ",", ' '), 5);
  EXPECT_STREQ(a, " a b ");
  CStrBuf s("x--y");
  EXPECT_EQ(s.CollapseCharsOf("-", '-'), 3);
  EXPECT_EQ(Text(s), "x-y");
}

TEST(CaseChanges, AsciiOnly) {
  char a[] = "MiXeD \xC9";
  // Bytes above 0x7F pass through unchanged. StrLower returns the length, here 7, whereas StrUpper
  // returns the text pointer.
  EXPECT_EQ(StrLower(a), 7);
  EXPECT_STREQ(a, "mixed \xC9");
  EXPECT_STREQ(StrUpper(a), "MIXED \xC9");
  EXPECT_EQ(StrLower(nullptr), 0);
  char b[] = "hELLO";
  // The flag decides about the rest of the word: true lowers it, false touches the first byte
  // only.
  EXPECT_STREQ(Capitalise(b, true), "Hello");
  char c[] = "hELLO";
  EXPECT_STREQ(Capitalise(c, false), "HELLO");
  char d[] = "1abc";
  EXPECT_STREQ(Capitalise(d, false), "1abc");
  // The counted forms do not stop at a NUL, so the letter behind it changes too.
  char e[] = "a\0B";
  ToUpperN(3, e);
  EXPECT_EQ(std::string(e, 3), std::string("A\0B", 3));
  ToLowerN(3, e);
  EXPECT_EQ(std::string(e, 3), std::string("a\0b", 3));
}

TEST(ApplyBackspaces, Table) {
  EXPECT_EQ(Apply("ab\b", ApplyBackspaces), "a");
  // A backspace with nothing left to remove is itself dropped, and so is one at the start of the
  // text.
  EXPECT_EQ(Apply("a\b\b", ApplyBackspaces), "");
  EXPECT_EQ(Apply("\bx", ApplyBackspaces), "x");
  EXPECT_EQ(Apply("abc\b\bd", ApplyBackspaces), "ad");
}

TEST(ByteClamps, Table) {
  CStrBuf s("a\xE9z");
  // High bytes are replaced by 0x7F, not masked; masking 0xE9 would give 'i' (0x69).
  s.ClampTo7Bit();
  EXPECT_EQ(Text(s), "a\x7Fz");
  CStrBuf t(3, "\xE9\0\xE9");
  t.ClampTo7Bit();  // stops at the first NUL
  EXPECT_EQ(Text(t), std::string("\x7F\0\xE9", 3));

  // '0' and 'z' lie outside the kept range '1'..'y'
  CStrBuf w("ab\x01\x02z0cd 9");
  // The four dropped bytes form one run and leave a single LF. The blank is kept although it lies
  // outside the range.
  w.KeepWordsPerLine();
  EXPECT_EQ(Text(w), "ab\ncd 9");
  // The braces, '$', '%' and 0x80 are also kept outside the range, while 0xFF turns into a line
  // break.
  CStrBuf p("x{y}$%\x80\xFFq");
  p.KeepWordsPerLine();
  EXPECT_EQ(Text(p), "x{y}$%\x80\nq");

  CStrBuf x(4, "ab\0c");
  x.XorBytes(0x20);
  // The literal is split because a hex escape takes in every hex digit that follows, and 'C' is
  // one. The embedded NUL becomes 0x20, so the operation covers the full length, and a second pass
  // with the same value restores the text.
  EXPECT_EQ(Text(x), std::string("AB\x20"
                                 "C",
                                 4));
  EXPECT_GT(x.capacity, x.length);
  x.XorBytes(0x20);
  EXPECT_EQ(Text(x), std::string("ab\0c", 4));
  // 'a' (0x61) becomes 0x60 and 'b' (0x62) becomes 0x63. The copy is terminated and belongs to the
  // caller, who frees it.
  char* copy = XorCopy(2, "ab", 1);
  EXPECT_STREQ(copy, "`c");
  std::free(copy);
}

TEST(MakeFileNameSafe, Table) {
  struct Case {
    const char* text;
    bool narrow;
    bool path;
    const char* result;
  };
  // A high byte becomes '_' but the control byte 0x05 becomes '0'. The path flag also replaces
  // blanks, hyphens and brackets; the dot is replaced only when narrow and path are both set, as
  // "my.file" with narrow alone shows.
  const Case cases[] = {
      {"a:b?c", false, false, "a_b_c"},
      {"a\xE9"
       "b",
       false, false, "a_b"},
      {"a\x05"
       "b",
       false, false, "a0b"},
      {"x\ty", false, false, "x_y"},
      {"my file-1.txt", false, false, "my file-1.txt"},
      {"my file-1.txt", false, true, "my_file_1.txt"},
      {"my file-1.txt", true, true, "my_file_1_txt"},
      {"my.file", true, false, "my.file"},
      {"a/b\\c", false, false, "a_b_c"},
      {"(x)[y]{z}", false, true, "_x__y__z_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CStrBuf s(c.text);
    s.MakeFileNameSafe(c.narrow, c.path);
    EXPECT_EQ(Text(s), c.result);
  }
}

TEST(AppendPathPart, ExactlyOneSeparator) {
  struct Case {
    const char* text;
    const char* part;
    bool trailing;
    const char* result;
  };
  // A separator on both sides is merged into one and a missing one is added. An empty text still
  // gets the separator, so "" and "x" give "/x". A trailing separator is not doubled when the part
  // already ends in one.
  const Case cases[] = {
      {"a/", "/x", false, "a/x"}, {"a", "x", false, "a/x"}, {"a", "/x", false, "a/x"},
      {"a/", "x", false, "a/x"},  {"", "x", false, "/x"},   {"a", "x", true, "a/x/"},
      {"a", "x/", true, "a/x/"},  {"a", "", true, "a/"},    {"a/", "", true, "a/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " + " + c.part);
    CStrBuf s(c.text);
    s.AppendPathPart(int(std::strlen(c.part)), c.part, c.trailing, '/');
    EXPECT_EQ(Text(s), c.result);
  }
  CStrBuf w("C:");
  w.AppendPathPart(3, "dir", false, '\\');
  EXPECT_EQ(Text(w), "C:\\dir");
}

TEST(ResolveDotSegments, Table) {
  struct Case {
    const char* text;
    const char* result;
  };
  // ".." removes the segment before it together with one separator, so "b/../c" does not turn into
  // "/c", while the root slash of "/x/../y" stays.
  const Case cases[] = {
      {"a/./b", "a/b"},  {"a/b/../c", "a/c"}, {"b/../c", "c"}, {"a/b/c/../../d", "a/d"},
      {"/x/../y", "/y"}, {"./a", "a"},        {"a/b", "a/b"},  {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string buffer = c.text;
    EXPECT_STREQ(ResolveDotSegments(buffer.data()), c.result);
  }
}

TEST(GetUrlExtension, Table) {
  struct Case {
    const char* text;
    const char* result;  // null: none
  };
  // Seven characters pass as an extension and ten do not. The search stops at '#', so a dot in the
  // fragment does not count. A final dot gives an empty string, which is different from null.
  const Case cases[] = {
      {"page.html#top", "html"},
      {"a.backups", "backups"},
      {"a.extension1", nullptr},
      {"noext", nullptr},
      {"a#frag.x", nullptr},
      {"x.tar.gz", "gz"},
      {"dot.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char* ext = GetUrlExtension(c.text);
    if (c.result == nullptr)
      EXPECT_EQ(ext, nullptr);
    else
      EXPECT_STREQ(ext, c.result);
    // The result is a heap block owned by the caller; free accepts the null cases too.
    std::free(ext);
  }
  EXPECT_EQ(GetUrlExtension(nullptr), nullptr);
}

TEST(ParseBool, Table) {
  // A number counts as true when it is not zero, after optional whitespace and a sign. "y" is
  // enough on its own, but "t" is not, and longer texts such as "only" pass by their beginning.
  for (const char* yes : {"Yes", "TRUE", "on", "only", "5", "-1", "y", "True story", " 7", "+2", "\t-3x"}) {
    EXPECT_EQ(ParseBool(yes), 1) << yes;
  }
  for (const char* no : {"no", "off", "false", "0", "", "t", "n", "x1", "N5", " ", "-", "@1"}) {
    EXPECT_EQ(ParseBool(no), 0) << no;
  }
  EXPECT_EQ(ParseBool(nullptr), 0);
}

TEST(ParseNumbers, Table) {
  EXPECT_EQ(ParseIntWithCommas("-1,234x"), -1234);
  // Leading blanks are not skipped, so parsing stops at once with 0. Values out of range are held
  // at INT_MAX or INT_MIN instead of wrapping.
  EXPECT_EQ(ParseIntWithCommas(" 5"), 0);
  EXPECT_EQ(ParseIntWithCommas("1,000,000"), 1000000);
  EXPECT_EQ(ParseIntWithCommas(""), 0);
  EXPECT_EQ(ParseIntWithCommas(nullptr), 0);
  EXPECT_EQ(ParseIntWithCommas("99999999999999999999"), INT_MAX);
  EXPECT_EQ(ParseIntWithCommas("-99999999999999999999"), INT_MIN);
  EXPECT_EQ(ParseFirstInt("size: 1,024 bytes"), 1024);
  EXPECT_EQ(ParseFirstInt("t-5"), 5);  // the minus before the digit is not seen
  EXPECT_EQ(ParseFirstInt("none"), 0);
  EXPECT_EQ(ParseHex8("1aF"), 0x1AFu);
  // The ninth digit is ignored, so it does not shift the first ones out of the 32-bit result.
  EXPECT_EQ(ParseHex8("FFFFFFFF1"), 0xFFFFFFFFu);  // at most eight digits
  EXPECT_EQ(ParseHex8("g1"), 0u);
  EXPECT_EQ(ParseHex8(nullptr), 0u);
}

TEST(Classifiers, Table) {
  // The result is a sum of bits: 1 for letters, 2 for digits, 4 for other bytes. "1-2" gives 2 + 4
  // = 6.
  EXPECT_EQ(ClassifyChars("a1!"), 3);  // stops before the '!'
  EXPECT_EQ(ClassifyChars("abc"), 1);
  EXPECT_EQ(ClassifyChars("1-2"), 6);
  EXPECT_EQ(ClassifyChars("!a"), 5);
  EXPECT_EQ(ClassifyChars(""), 0);
  EXPECT_TRUE(IsAsciiLetter('Q'));
  EXPECT_FALSE(IsAsciiLetter('\xE9'));
  for (char c : std::string("\n\r !\"'(),-./:;={}")) EXPECT_TRUE(IsWordBreak(c)) << int(c);
  for (char c : std::string("a0?#[]\t")) EXPECT_FALSE(IsWordBreak(c)) << int(c);
  // Tested apart from the loop, because a std::string made from a literal ends before the NUL.
  EXPECT_FALSE(IsWordBreak('\0'));

  struct Utf8Case {
    const char* text;
    int length;
  };
  // A cut-off sequence gives 0, because the terminator is not a continuation byte. The empty text
  // counts as 1, and the old five- and six-byte forms are accepted.
  const Utf8Case utf8[] = {
      {"a", 1},
      {"", 1},
      {"\xC3\xA9", 2},
      {"\xE2\x82\xAC", 3},
      {"\xF0\x9F\x98\x80", 4},
      {"\xC3", 0},
      {"\xC3(", 0},
      {"\xE2\x82", 0},
      {"\x80", 0},
      {"\xFF", 0},
      {"\xF8\x88\x80\x80\x80", 5},
      {"\xFC\x84\x80\x80\x80\x80", 6},
  };
  for (const Utf8Case& c : utf8) EXPECT_EQ(Utf8SequenceLength(c.text), c.length) << c.text;
}

TEST(FlagNames, ParseAndFind) {
  const char* names[] = {"Red", "Green", "Blue"};
  struct Case {
    const char* text;
    int flags;
  };
  // Name i stands for bit i + 1, so Red is 2, Green 4 and Blue 8, and "Red+Blue" gives 10. "all"
  // sets 24 bits, not just those of the three names.
  const Case cases[] = {
      {"Red+Blue", 10},  {"all", 0xFFFFFF}, {"NONE", 0},   {"", 0},
      {"green, red", 6}, {"(blue)", 8},     {"Purple", 0}, {"Red_Green|Blue", 14},
  };
  for (const Case& c : cases) {
    CStrBuf s(c.text);
    EXPECT_EQ(s.ParseFlagNames(3, names), c.flags) << c.text;
    EXPECT_EQ(Text(s), c.text);  // the text is left as it was
  }
  // The result is a zero-based position, and 0 is also the answer when nothing matches.
  EXPECT_EQ(CStrBuf("blue").FindInNames(3, names), 2);
  EXPECT_EQ(CStrBuf("GREEN").FindInNames(3, names), 1);
  EXPECT_EQ(CStrBuf("pink").FindInNames(3, names), 0);
  EXPECT_EQ(CStrBuf("").FindInNames(3, names), 0);
}

TEST(ReverseText, Table) {
  struct Case {
    const char* text;
    const char* result;
  };
  // Reversing "\xE0(\xE1)" byte by byte gives ")\xE1(\xE0"; mirroring the brackets then gives
  // "(\xE1)\xE0".
  const Case cases[] = {
      // right-to-left bytes are reversed one by one
      {"\xE0\xE1\xE2", "\xE2\xE1\xE0"},
      // an ASCII run keeps its reading order
      {"\xE0 abc def", "abc def \xE0"},
      {"\xE0\xE1 12", "12 \xE1\xE0"},
      // lone brackets are mirrored
      {"\xE0(\xE1)", "(\xE1)\xE0"},
      {"x", "x"},
      {"(", ")"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string buffer = c.text;
    EXPECT_STREQ(ReverseText(buffer.data()), c.result);
  }
  EXPECT_TRUE(IsMirrorBreak('a', '\xE0', 'b'));
  // A hyphen between two letters is no break, but the same hyphen at the end of the text is.
  EXPECT_FALSE(IsMirrorBreak('a', '-', 'b'));
  EXPECT_TRUE(IsMirrorBreak('a', '-', '\0'));
  EXPECT_TRUE(IsMirrorBreak('"', ' ', 'b'));
  EXPECT_FALSE(IsMirrorBreak('a', '#', '\0'));
}

TEST(Copies, Table) {
  char dst[8];
  // The 'z' filling makes a missing terminator visible. The limit of 3 does not include the
  // terminator, so the copy needs 4 bytes.
  std::memset(dst, 'z', sizeof(dst));
  EXPECT_STREQ(StrCopyMax(dst, "abcdef", 3), "abc");
  EXPECT_STREQ(StrCopyMax(dst, "ab", 5), "ab");
  char padded[6];
  std::memset(padded, 'z', sizeof(padded));
  CopyPadded(padded, "ab", 5);
  EXPECT_EQ(std::string(padded, 6), std::string("ab\0\0\0z", 6));
  // Exactly 5 bytes are written. Short text is padded with NULs, longer text fills the field
  // without a terminator, and the sixth byte must keep its 'z'.
  CopyPadded(padded, "abcdefgh", 5);
  EXPECT_EQ(std::string(padded, 6), "abcdez");
}

}  // namespace
}  // namespace vireloft
