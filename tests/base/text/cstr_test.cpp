/*
 * Checks the buffer rules, editing, comparison and validation of CStr and its helper functions,
 * and then its agreement with CStrBuf. The fixed tests pin down when a buffer is allocated, kept,
 * handed over or dropped, and which codes and positions the validators report. The twin test sends
 * the same random operations through one object of each class and compares text, search results,
 * terminator and capacity after each step. State builds up over a round there, so a failure may
 * depend on the steps before it.
 */
#include "shared/base/text/cstr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "shared/base/text/cleanup.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {
namespace {

// Null data reads as empty text, so an unset object equals an emptied one here. Tests that care
// about the difference look at data directly.
std::string TextOf(const CStr& s) {
  return s.data != nullptr ? std::string(s.data, size_t(s.length)) : std::string();
}
std::string TextOf(const CStrBuf& s) {
  return s.data != nullptr ? std::string(s.data, size_t(s.length)) : std::string();
}

// Makes a malloc block for the calls that take a char**. They take over the block and set the
// caller's pointer to null, so the tests do not free it themselves.
char* HeapCopy(const char* text) {
  char* block = static_cast<char*>(std::malloc(std::strlen(text) + 1));
  std::strcpy(block, text);
  return block;
}

TEST(CStrTest, AppendingNothingAllocatesEightBytes) {
  // Both inputs must leave a real, terminated buffer behind, unlike the constructor from null,
  // which leaves data null.
  for (const char* text : {static_cast<const char*>(nullptr), ""}) {
    CStr s;
    s.Append(text);
    EXPECT_EQ(s.length, 0);
    EXPECT_EQ(s.capacity, 8u);
    ASSERT_NE(s.data, nullptr);
    EXPECT_EQ(s.data[0], '\0');
  }
}

TEST(CStrTest, CapacityOnlyGrows) {
  CStr s(100);
  // The return value is the capacity in force, not the one asked for, so 10 and 0 both report 100.
  EXPECT_EQ(s.SetCapacity(10), 100u);
  EXPECT_EQ(s.SetCapacity(0), 100u);
  s.Set("abc");
  s.Assign(2, "xy");
  EXPECT_EQ(s.capacity, 100u);
  // Empty drops the text but keeps the buffer for later use.
  s.Empty();
  EXPECT_EQ(s.capacity, 100u);
  EXPECT_NE(s.data, nullptr);
  // Assign grows to exactly length + 1
  CStr t;
  t.Assign(5, "hello");
  EXPECT_EQ(t.capacity, 6u);
  // Growing with true also clears the new bytes. The loop starts at 5, the terminator of "hello",
  // and runs to the end of the buffer.
  t.Reserve(10, true);
  EXPECT_EQ(t.capacity, 26u);
  for (uint32_t i = 5; i < t.capacity; ++i) EXPECT_EQ(t.data[i], '\0');
}

TEST(CStrTest, ConstructorsCopyOrAdopt) {
  CStr fromText("abc");
  EXPECT_EQ(TextOf(fromText), "abc");
  // Capacity includes the terminator: 3 bytes of text need 4.
  EXPECT_EQ(fromText.capacity, 4u);
  CStr fromNull(static_cast<const char*>(nullptr));
  EXPECT_EQ(fromNull.data, nullptr);
  CStr counted(3, "a\0b");
  EXPECT_EQ(TextOf(counted), std::string("a\0b", 3));
  // A null source wins over the count: nothing is allocated or read.
  CStr countedNull(3, nullptr);
  EXPECT_EQ(countedNull.data, nullptr);
  char* block = HeapCopy("owned");
  // The constructor takes the pointer's address so that it can null it, which leaves exactly one
  // owner of the block.
  CStr adopted(&block);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(TextOf(adopted), "owned");
  CStr copy(adopted);
  EXPECT_EQ(TextOf(copy), "owned");
  // Copying gives each object its own buffer, so both can release theirs.
  EXPECT_NE(copy.data, adopted.data);
}

TEST(CStrTest, TakeFromAndAttach) {
  CStr a("first");
  CStr empty;
  // Kept to show by address that the old buffer is still in use after taking from an empty source.
  char* kept = a.data;
  a.TakeFrom(empty);  // empty source: only empties this text
  EXPECT_EQ(a.data, kept);
  EXPECT_EQ(a.length, 0);

  CStr b("second");
  a.TakeFrom(b);
  EXPECT_EQ(TextOf(a), "second");
  // The source's buffer moves over with its capacity, 6 bytes plus the terminator, and the source
  // is left without one.
  EXPECT_EQ(a.capacity, 7u);
  EXPECT_EQ(b.data, nullptr);

  char* block = HeapCopy("xyz");
  a.Attach(&block);
  EXPECT_EQ(block, nullptr);
  // Attach counts the text alone, 3 for "xyz", whereas AttachOrClear further down includes the
  // terminator, 5 for "abcd".
  EXPECT_EQ(a.capacity, 3u);
  EXPECT_EQ(TextOf(a), "xyz");

  char* none = nullptr;
  kept = a.data;
  // A null block only empties the text; the buffer stays, as the unchanged address shows.
  a.AttachOrClear(&none);
  EXPECT_EQ(a.data, kept);
  EXPECT_EQ(a.length, 0);
  block = HeapCopy("abcd");
  a.AttachOrClear(&block);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(a.capacity, 5u);
  EXPECT_EQ(TextOf(a), "abcd");
}

TEST(CStrTest, TextAccess) {
  CStr s("hello");
  int n = 0;
  char out[8];
  // The limit of 3 excludes the terminator, so out receives 4 bytes. n still reports the full
  // length 5, and the returned pointer is the object's own buffer, not a copy.
  EXPECT_EQ(s.CopyText(&n, 3, out), s.data);
  EXPECT_EQ(n, 5);
  EXPECT_STREQ(out, "hel");
  // The duplicate is a separate heap block that the caller frees. Without a buffer there is
  // nothing to duplicate and the result is null.
  char* dup = s.Duplicate(&n);
  EXPECT_STREQ(dup, "hello");
  std::free(dup);
  CStr none;
  EXPECT_EQ(none.Duplicate(&n), nullptr);
  EXPECT_EQ(none.Text(), nullptr);
  // The sign is that of the argument against the own text, the reverse of strcmp: "abc" sorts
  // before "hello", so the result is negative.
  EXPECT_LT(s.Compare("abc"), 0);
  EXPECT_GT(s.Compare("world"), 0);
  EXPECT_EQ(s.Compare("hello"), 0);
  EXPECT_EQ(none.Compare(nullptr), 0);
  EXPECT_NE(s.Compare(nullptr), 0);
}

TEST(CStrTest, NumbersAndFormat) {
  CStr s;
  s.AppendHex(65518);
  EXPECT_EQ(TextOf(s), "FFEE");
  // Zero has no leading digit to start from and appends nothing, but zeros after a first digit are
  // kept, as 0xFFEE00 shows.
  s.AppendHex(0);
  EXPECT_EQ(TextOf(s), "FFEE");
  s.AppendHex(0xFFEE00u);
  EXPECT_EQ(TextOf(s), "FFEEFFEE00");
  s.Empty();
  s.AppendInt(-42);
  EXPECT_EQ(TextOf(s), "-42");
  CStr empty;  // no buffer: the formatter's -1 asks for 3 bytes
  empty.Format("%s", "");
  EXPECT_EQ(empty.capacity, 3u);
  EXPECT_EQ(empty.length, 0);
  CStr f;
  f.Format("%c %s %ld %x", 'x', "text", 123456789L, 0xbeef);
  EXPECT_EQ(TextOf(f), "x text 123456789 beef");
  f.AppendFormat("/%d", 7);
  EXPECT_EQ(TextOf(f), "x text 123456789 beef/7");
  // Long enough to force the formatter to enlarge a buffer that was sized for a short text. Format
  // replaces the old text, while AppendFormat adds to it.
  std::string big(5000, 'q');
  f.Format("%s", big.c_str());
  EXPECT_EQ(TextOf(f), big);
}

TEST(CStrTest, UrlEncodeOfEmptyTextDropsTheBuffer) {
  CStr s(32);
  // Encoding an empty text releases the buffer and sets capacity to 0, unlike Empty, which keeps
  // both.
  s.UrlEncode(0);
  EXPECT_EQ(s.data, nullptr);
  EXPECT_EQ(s.capacity, 0u);
  EXPECT_EQ(UrlEncodeMbs(0, "", 0), nullptr);
  s.Set("a b/c");
  s.UrlEncode(0);
  // A blank becomes %20 rather than '+', and the slash is encoded too, so 5 bytes grow to 9.
  EXPECT_EQ(TextOf(s), "a%20b%2Fc");
}

TEST(CStrTest, MakeFileNameSafeKeepsHighAndControlBytesWithoutPath) {
  struct Case {
    const char* text;
    bool narrow;
    bool path;
    const char* expected;
  };
  // The same bytes are run with and without path: 0xE9 and 0x05 stay unless path is set, and then
  // become '_' and '0'. A tab is replaced in either case.
  const Case cases[] = {
      {"a:b?c", false, false, "a_b_c"},    {"x\xE9\x05y", false, false, "x\xE9\x05y"},
      {"x\xE9\x05y", false, true, "x_0y"}, {"a b.c-d", true, true, "a_b_c_d"},
      {"a b.c", false, false, "a b.c"},    {"tab\there", false, false, "tab_here"},
  };
  for (const Case& c : cases) {
    CStr s(c.text);
    s.MakeFileNameSafe(c.narrow, c.path);
    EXPECT_EQ(TextOf(s), c.expected) << c.text;
  }
}

TEST(CStrTest, CuttingAndPaths) {
  struct Case {
    const char* text;
    char separator;
    bool found;
    const char* result;
  };
  // A trailing separator is dropped only when another one comes before it: "a/b/" gives "b", but
  // "abc/" has no earlier component to cut and stays whole with a false result.
  const Case components[] = {
      {"a/b", '/', true, "b"},    {"a/b/", '/', true, "b"},     {"dir/sub/", '/', true, "sub"},
      {"abc", '/', false, "abc"}, {"abc/", '/', false, "abc/"}, {"x\\y", '\\', true, "y"},
  };
  for (const Case& c : components) {
    CStr s(c.text);
    EXPECT_EQ(s.KeepLastComponent(c.separator), c.found) << c.text;
    EXPECT_EQ(TextOf(s), c.result) << c.text;
  }

  CStr s("hello world");
  // A pointer in front of the text cuts nothing, and the result is the full length. Otherwise the
  // length that remains is returned: 11 - 6 = 5.
  EXPECT_EQ(s.CutBefore(s.data - 1), 11);
  EXPECT_EQ(s.CutBefore(s.data + 6), 5);
  EXPECT_EQ(TextOf(s), "world");
  // Cutting at the terminator is allowed and leaves an empty text.
  EXPECT_EQ(s.CutBefore(s.data + 5), 0);

  CStr t("a.b.c");
  EXPECT_TRUE(t.TruncateAtLastChar('.'));
  EXPECT_EQ(TextOf(t), "a.b");
  EXPECT_FALSE(t.TruncateAtLastChar('/'));

  CStr u("  \t-x y");
  u.TrimLeftCharsOf(" \t-");
  EXPECT_EQ(TextOf(u), "x y");

  struct PathCase {
    const char* text;
    const char* part;
    bool trailing;
    const char* result;
  };
  // An empty text takes the part without a leading separator, unlike CStrBuf, which would give
  // "/x". An empty part adds a separator only when a trailing one is wanted.
  const PathCase paths[] = {
      {"", "x", false, "x"},     {"a", "b", false, "a/b"},  {"a/", "/b", false, "a/b"},
      {"a/", "b", true, "a/b/"}, {"a", "/b", false, "a/b"}, {"a", "", false, "a"},
      {"a", "", true, "a/"},
  };
  for (const PathCase& c : paths) {
    CStr p(c.text);
    p.AppendPathPart(int(std::strlen(c.part)), c.part, c.trailing, '/');
    EXPECT_EQ(TextOf(p), c.result) << c.text << " + " << c.part;
  }
}

TEST(CStrTest, SpansAroundAMatch) {
  CStr s("first line\r\nsecond needle here\nthird");
  CStr out;
  // The line is cut out without its breaks: the CR LF before it and the LF after it stay behind.
  EXPECT_EQ(s.GetLineContaining(0, "needle", out), 1);
  EXPECT_EQ(TextOf(out), "second needle here");
  EXPECT_EQ(s.GetLineContaining(0, "absent", out), 0);
  EXPECT_EQ(s.GetSpanContaining(0, "needle", " \n", out), 1);
  EXPECT_EQ(TextOf(out), "needle");
  // the end is searched from occurrence + offset
  EXPECT_EQ(s.GetSpanContaining(7, "needle", " \n", out), 1);
  EXPECT_EQ(TextOf(out), "needle here");
  // The end of the text closes a span just as a delimiter does.
  EXPECT_EQ(s.GetSpanContaining(0, "third", "\n", out), 1);
  EXPECT_EQ(TextOf(out), "third");
}

TEST(CStrTest, Comparisons) {
  CStr v("Ver2a");
  // Digits are skipped on both sides and case is ignored, so both texts come down to "VERA".
  EXPECT_EQ(v.CompareIgnoringDigits("ver10A"), 0);
  EXPECT_EQ(CStr("abc").CompareIgnoringDigits("abd"), 'D' - 'C');
  // Two empty texts give -1, so zero cannot be relied on to mean equal when both may be empty.
  EXPECT_EQ(CStr("").CompareIgnoringDigits(""), -1);
  EXPECT_EQ(CStr("a-b c").CompareLettersOnly("AB!C"), 0);
  // The result is the argument's byte minus the own one in upper case. The argument has ended and
  // counts as 0, hence 0 - 'B'.
  EXPECT_EQ(CStr("ab").CompareLettersOnly("a"), 0 - 'B');

  EXPECT_EQ(CompareVersions("1.2.3", "1.2.3"), 0);
  // The first differing part decides, second minus first: 4 - 2 = 2. A missing part counts as
  // zero, so "1.2" equals "1.2.0".
  EXPECT_EQ(CompareVersions("1.2.3", "1.4.0"), 2);
  EXPECT_EQ(CompareVersions("2.0", "1.9"), -1);
  EXPECT_EQ(CompareVersions("1.2", "1.2.0"), 0);

  EXPECT_TRUE(HasPrefixNoCaseThen("Content-Type: x", "content-type", 12, ':'));
  // The end of the text is accepted in place of the stop character. In "Hostname" an 'n' follows
  // the prefix, so the match fails, and a prefix length of 0 never matches here.
  EXPECT_TRUE(HasPrefixNoCaseThen("HOST", "host", 4, ':'));
  EXPECT_FALSE(HasPrefixNoCaseThen("Hostname: x", "host", 4, ':'));
  EXPECT_FALSE(HasPrefixNoCaseThen("Ho", "host", 4, ':'));
  EXPECT_FALSE(HasPrefixNoCaseThen("x", "x", 0, ':'));
}

TEST(CStrValidateTest, EmailAddresses) {
  struct Case {
    const char* address;
    const char* extra;
    int result;
    int position;
  };
  // Code 1 is an empty address, 2 a fault in the domain, 3 a fault before it or a missing '@'.
  // Positions count from the start of the whole address: the '!' in "a@b_c!d" is at 5. A position
  // of -1 means that the case does not check it.
  const Case cases[] = {
      {"a@b.c", "", 0, -1},
      {"ab", "", 3, -1},
      {"a b@c.d", "", 3, 1},
      {"a@b_c!d", "", 2, 5},
      {"", "", 1, -1},
      {"\"any thing\"@host", "", 0, -1},
      {"\"open@host", "", 3, 0},
      {"first.last+tag@example.org", "", 0, -1},
      {"x@[10.0.0.1]", "0123456789", 0, -1},
      {"x@[10.0.0.1]", "", 2, -1},
  };
  for (const Case& c : cases) {
    // Preset to -1 so that an output the validator fails to write cannot pass for a real position.
    int position = -1;
    int count = -1;
    EXPECT_EQ(ValidateEmailAddress(int(std::strlen(c.address)), c.address, c.extra, &position, &count),
              c.result)
        << c.address;
    if (c.position >= 0) {
      EXPECT_EQ(position, c.position) << c.address;
    }
  }
  EXPECT_EQ(ValidateEmailAddress(0, nullptr, nullptr, nullptr, nullptr), 1);
}

TEST(CStrValidateTest, DomainsAndAddressLiterals) {
  struct Case {
    const char* domain;
    const char* extra;
    int result;
  };
  // An address literal in brackets needs its digits listed in extra; a plain name does not. Too
  // many parts give 2, too few or an unclosed bracket 3, and a bad octet 1.
  const Case cases[] = {
      {"[10.0.0.1]", "0123456789", 0},
      {"[1.22.33]", "0123456789", 1},
      {"[1.2.3.4.5]", "0123456789", 2},
      {"[1.2.3]", "0123456789", 3},
      {"[10.0.0.1]", "", 1},
      {"[10.0.0.1", "0123456789", 3},
      {"mail.example.com", "", 0},
      {"", "", 1},
      {"[1.2.3.256]", "0123456789", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidateEmailDomain(int(std::strlen(c.domain)), c.domain, c.extra, nullptr, nullptr), c.result)
        << c.domain;
  }
  const char* allowed = "0123456789*-";
  // An octet may be a number, a '*' or a range such as 1-20, as long as extra allows those
  // characters.
  EXPECT_EQ(ValidateIpLiteral("10.*.1-20.255", allowed, nullptr, nullptr), 0);
  int position = -1, count = -1;
  EXPECT_EQ(ValidateIpLiteral("10.0.0.256", allowed, &position, &count), 1);
  // The position is where the bad octet starts, after the 7 bytes of "10.0.0.", and the count is
  // its length, 3 for "256".
  EXPECT_EQ(position, 7);
  EXPECT_EQ(count, 3);
  // A range needs a lower bound, and the next case shows that its upper bound must also stay
  // within 255.
  EXPECT_EQ(ValidateIpLiteral("10.-1.0.0", allowed, nullptr, nullptr), 1);
  EXPECT_EQ(ValidateIpLiteral("10.1-256.0.0", allowed, nullptr, nullptr), 1);
  EXPECT_EQ(ValidateIpLiteral("1.2.3.4x", allowed, nullptr, nullptr), 1);
  EXPECT_EQ(ValidateIpLiteral("*.*.*.*", "0123456789", nullptr, nullptr), 1);  // '*' not allowed

  const char* cursor = "*.5";
  EXPECT_TRUE(ParseIpPatternOctet(&cursor, allowed));
  // The caller has to step over a '*' itself, whereas a number or range moves the cursor to the
  // byte behind it.
  EXPECT_EQ(*cursor, '*');  // not moved for '*'
  cursor = "12-40.x";
  EXPECT_TRUE(ParseIpPatternOctet(&cursor, allowed));
  EXPECT_EQ(*cursor, '.');
}

TEST(CStrValidateTest, HostNamesAndNameChars) {
  std::string longName(256, 'a');
  EXPECT_EQ(ValidateHostName(256, longName.c_str(), nullptr, nullptr, nullptr), 3);
  // A label may have 63 characters. The pair of names tests both sides of that limit while the
  // total length stays far below 256.
  std::string label63 = std::string(63, 'a') + ".com";
  std::string label64 = std::string(64, 'a') + ".com";
  EXPECT_EQ(ValidateHostName(int(label63.size()), label63.c_str(), nullptr, nullptr, nullptr), 0);
  int position = -1, count = -1;
  EXPECT_EQ(ValidateHostName(int(label64.size()), label64.c_str(), nullptr, &position, &count), 3);
  // For a label that is too long, position is its start and count its length, so the second name
  // reports 2, just after "a.".
  EXPECT_EQ(position, 0);
  EXPECT_EQ(count, 64);
  std::string second = "a." + std::string(64, 'b') + ".c";
  EXPECT_EQ(ValidateHostName(int(second.size()), second.c_str(), nullptr, &position, &count), 3);
  EXPECT_EQ(position, 2);
  EXPECT_EQ(ValidateHostName(12, "bad host!!.x", nullptr, &position, &count), 3);
  EXPECT_EQ(position, 3);
  // The count covers the first run of bad characters only: the blank at 3 stands alone, and the
  // "!!" further on is not included. In "x!!y.local" the run has two.
  EXPECT_EQ(count, 1);
  EXPECT_EQ(ValidateHostName(10, "x!!y.local", "", &position, &count), 3);
  EXPECT_EQ(position, 1);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(ValidateHostName(3, "a*b", "*", nullptr, nullptr), 0);
  EXPECT_EQ(ValidateHostName(0, "", nullptr, &position, nullptr), 3);
  EXPECT_EQ(position, 0);
  EXPECT_EQ(ValidateNameChars(9, "a\\b/c\"d_e", nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(ValidateNameChars(3, "a b", nullptr, nullptr, nullptr), 3);
}

TEST(CStrTest, MemoryHelpers) {
  EXPECT_EQ(CompareBytes("abc", "abd", 3), -1);
  EXPECT_EQ(CompareBytes("abd", "abc", 3), 1);
  EXPECT_EQ(CompareBytes("abc", "abc", 3), 0);
  // Bytes compare as unsigned, so 0xFF is above 0x01 even where char is signed. The results are
  // exactly -1, 0 or 1.
  EXPECT_EQ(CompareBytes("\xff", "\x01", 1), 1);
  EXPECT_TRUE(IsAsciiAlnum('z'));
  EXPECT_FALSE(IsAsciiAlnum(0xE9));
}

// Random single-byte text (every byte value but NUL) through the same
// operations on CStr and CStrBuf must give the same text.
TEST(CStrTwinTest, MatchesCStrBufOnRandomText) {
  // A fixed seed makes each run draw the same operations, so the round and step in a failure
  // message can be reached again.
  std::mt19937 rng(20240601);
  // Odd rounds draw from a few bytes, so that searches and markers hit.
  bool narrow = false;
  // narrow is captured by reference, so the value set at the start of each round takes effect.
  // Wide rounds draw bytes 1 to 255 with extra blanks; neither kind contains a NUL, which would
  // make the counted and terminated calls see different texts.
  auto randomText = [&rng, &narrow](int maxLength) {
    static const char kFew[] = "aB ./()\t\xE9-";
    std::string s(rng() % (maxLength + 1), ' ');
    for (char& c : s)
      c = narrow ? kFew[rng() % (sizeof(kFew) - 1)] : rng() % 4 == 0 ? ' ' : char(1 + rng() % 255);
    return s;
  };
  for (int round = 0; round < 400; ++round) {
    narrow = round % 2 == 1;
    CStr a;
    CStrBuf b;
    for (int step = 0; step < 40; ++step) {
      // Text, operation and both positions are drawn on every step, used or not, in separate
      // statements so that their order is fixed. Positions reach 29 and often lie past the end of
      // the text, which tests the clamping as well.
      std::string t = randomText(24);
      int op = int(rng() % 27);
      int p = int(rng() % 30);
      int q = int(rng() % 30);
      switch (op) {
        case 0:
          a.Assign(int(t.size()), t.data());
          b.Assign(int(t.size()), t.data());
          break;
        case 1:
          a.Set(t.c_str());
          b.Set(t.c_str());
          break;
        case 2:
          a.AppendBytes(int(t.size()), t.data());
          b.AppendBytes(int(t.size()), t.data());
          break;
        case 3:
          a.Append(t.c_str());
          b.Append(t.c_str());
          break;
        case 4:
          a.AppendChar(t.empty() ? 'x' : t[0]);
          b.AppendChar(t.empty() ? 'x' : t[0]);
          break;
        case 5: {
          // Taking the stop character from the middle of t makes sure that it occurs. An empty t
          // gives NUL, so nothing can stop the copy early.
          char stop = t.empty() ? '\0' : t[t.size() / 2];
          a.AppendUntilChar(t.c_str(), stop);
          b.AppendUntilChar(t.c_str(), stop);
          break;
        }
        case 6:
          a.PrependBytes(int(t.size()), t.data());
          b.Prepend(int(t.size()), t.data());
          break;
        case 7:
          a.KeepMid(p, q);
          b.KeepMid(p, q);
          break;
        case 8:
          a.ReplaceRange(q % 4, p, int(t.size()), t.data());
          b.ReplaceRange(q % 4, p, int(t.size()), t.data());
          break;
        case 9:
          a.QuoteIfSpaced(t.c_str());
          b.QuoteIfSpaced(t.c_str());
          break;
        case 10:
          a.QuoteIfSpaced(nullptr);
          b.QuoteIfSpaced(nullptr);
          break;
        case 11: {
          int v = int(rng());
          a.AppendInt(v);
          b.AppendInt(v);
          long size = long(rng() % 100000000);
          a.AppendByteSize(size, "KB", 1);
          b.AppendByteSize(size, "KB", 1);
          a.AppendFormat("%s|%d", t.c_str(), v);
          b.AppendFormat("%s|%d", t.c_str(), v);
          break;
        }
        case 13:
        case 14: {
          // base64 there and back through both classes
          bool breaks = rng() % 2 == 0;
          a.EncodeBase64(breaks);
          b.EncodeBase64(breaks);
          // The encoded form is compared before decoding, because decoding could hide a difference
          // in the line breaks.
          ASSERT_EQ(TextOf(a), TextOf(b));
          a.DecodeBase64();
          b.DecodeBase64();
          break;
        }
        case 15:
          if (b.length > 0) {  // an empty text is where the two differ
            a.UrlEncode(0);
            b.UrlEncode(0);
          }
          break;
        case 16:
          a.Quote();
          b.Quote();
          break;
        case 17: {
          // One or two bytes taken from t, or none when t is empty, so the empty search text is
          // covered too.
          std::string find = t.substr(0, 1 + rng() % 2);
          std::string with = randomText(3);
          ASSERT_EQ(a.Replace(find.c_str(), with.c_str()), b.Replace(find.c_str(), with.c_str()));
          break;
        }
        case 18: {
          std::string find = t.substr(0, 1 + rng() % 2);
          a.RemoveAllNoCase(int(find.size()), find.c_str());
          b.RemoveAllNoCase(int(find.size()), find.c_str());
          break;
        }
        case 19:
          a.RemoveBetweenMarkers(1, "(", 1, ")", '-', true);
          b.RemoveBetweenMarkers(1, "(", 1, ")", '-', true);
          break;
        case 20:
          a.RemoveRunsBetween('(', ')');
          b.RemoveRunsBetween('(', ')');
          break;
        case 21:
          a.Trim();
          b.Trim();
          break;
        case 22:
          a.CutAtLastOf("./");
          b.CutAtLastOf("./");
          break;
        case 23: {
          bool first = rng() % 2 == 0;
          // The returned pointers lead into different buffers, so only whether a cut took place
          // can be compared.
          bool cutA = (first ? a.TruncateAtFirstOf(". ") : a.TruncateAtLastOf(". ")) != nullptr;
          bool cutB = (first ? b.TruncateAtFirstOf(". ") : b.TruncateAtLastOf(". ")) != nullptr;
          ASSERT_EQ(cutA, cutB);
          break;
        }
        case 24: {
          std::string prefix = t.substr(0, 1 + rng() % 2);
          bool repeat = rng() % 2 == 0;
          ASSERT_EQ(a.StripPrefix(int(prefix.size()), prefix.c_str(), repeat),
                    b.StripPrefix(int(prefix.size()), prefix.c_str(), repeat));
          break;
        }
        case 25: {
          bool narrowName = rng() % 2 == 0;
          a.MakeFileNameSafe(narrowName, true);  // with path both classes agree
          b.MakeFileNameSafe(narrowName, true);
          break;
        }
        case 26: {
          std::string path = randomText(12);
          a.Set(path.c_str());
          a.CollapseDotSegments();
          b.Set(path.c_str());
          ResolveDotSegments(b.data);
          // The rewrite works on the raw bytes and leaves b.length as it was. Going through a
          // temporary string keeps Set from reading the buffer it is writing to.
          b.Set(std::string(b.c_str()).c_str());  // the length after the in-place rewrite
          break;
        }
        case 12: {
          int v = int(rng());
          a.Format("%-6s%05x%c", t.c_str(), v, 'z');
          b.Format("%-6s%05x%c", t.c_str(), v, 'z');
          break;
        }
      }
      ASSERT_EQ(TextOf(a), TextOf(b)) << "round " << round << " step " << step << " op " << op;
      std::string probe = randomText(3);
      // Hits are turned into offsets because the two buffers have different addresses; -1 stands
      // for no hit.
      auto offset = [](const char* hit, const char* base) { return hit != nullptr ? hit - base : -1; };
      ASSERT_EQ(offset(a.FindNoCase(probe.c_str()), a.data), offset(b.FindNoCase(probe.c_str()), b.data));
      ASSERT_EQ(offset(a.FindLast(probe.c_str()), a.data), offset(b.FindLast(probe.c_str()), b.data));
      ASSERT_EQ(offset(a.FindLastNoCase(probe.c_str()), a.data),
                offset(b.FindLastNoCase(probe.c_str()), b.data));
      if (a.data != nullptr) {
        ASSERT_EQ(a.data[a.length], '\0');
      }
      // The length must stay below the capacity so that the terminator fits. An object without a
      // buffer has capacity 0 and passes only with length 0.
      ASSERT_LT(uint32_t(a.length), a.capacity == 0 ? 1u : a.capacity);
    }
  }
}

}  // namespace
}  // namespace vireloft
