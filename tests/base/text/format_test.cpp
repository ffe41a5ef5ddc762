/*
 * Checks the shared printf-style formatter in two ways: tables of formats with hand-written
 * results, and random formats whose count and text are compared with those of the C library's
 * snprintf. Small variadic wrappers build the va_list, call the formatter and turn its count and
 * buffer into a string. The tables also pin down behaviour that departs from the C library, while
 * the random generator keeps to what both sides share. Fixed seeds drive the random tests.
 */
#include "shared/base/text/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace vireloft {
namespace {

struct Result {
  int count;
  std::string text;  // buffer contents up to the NUL the formatter wrote
};

Result FormatInto(size_t size, const char* format, ...) {
  // The extra byte keeps data() pointing at real storage for size 0. The fill value differs from
  // the blanks, zeros and NULs the tests expect, so bytes left unwritten show up in a comparison.
  std::vector<char> buffer(size + 1, '\x7f');
  va_list args;
  va_start(args, format);
  int count = FormatToBuffer(buffer.data(), size, format, args);
  va_end(args);
  // The length comes from the count, not from a search for a NUL. A count of 6 with size 4 reads 3
  // bytes; a count of -1 reads size - 1 bytes, so failing cases expect a filled buffer.
  size_t end = count < 0 ? size - 1 : std::min<size_t>(size_t(count), size - 1);
  // For size 0 the subtraction above wraps to the largest size_t, so the length is reset before
  // the string is built.
  if (size == 0) end = 0;
  return {count, std::string(buffer.data(), end)};
}

// Formats into a roomy buffer; the text keeps inner NUL bytes.
std::string Fmt(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  int count = FormatToBuffer(buffer, sizeof(buffer), format, args);
  va_end(args);
  EXPECT_GE(count, 0);
  EXPECT_LT(count, int(sizeof(buffer)));
  EXPECT_EQ(buffer[count], '\0');
  return std::string(buffer, size_t(count));
}

std::string FmtMbs(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  int count = FormatToBufferMbs(buffer, sizeof(buffer), format, args);
  va_end(args);
  return std::string(buffer, size_t(count));
}

// The format here is only a label for failure messages and may carry a note, as in "%.*s
// negative". The format really used is the one in the call that fills actual.
struct Row {
  const char* format;
  std::string expected;
  std::string actual;
};

void ExpectRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) EXPECT_EQ(row.actual, row.expected) << "format \"" << row.format << '"';
}

// The 0 flag pads text with zeros unless '-' is present, and a width applies to a percent sign
// too. A negative star width means left alignment, a negative star precision means none. For %c
// only the low byte counts: 0x141 becomes 0x41, 'A'.
TEST(FormatToBufferTest, StringCharacterAndPercentDirectives) {
  const char* nullText = nullptr;
  ExpectRows({
      {"%5s", "   ab", Fmt("%5s", "ab")},
      {"%-5s|", "ab   |", Fmt("%-5s|", "ab")},
      {"%05s", "000ab", Fmt("%05s", "ab")},
      {"%-05s|", "ab   |", Fmt("%-05s|", "ab")},
      {"%.3s", "abc", Fmt("%.3s", "abcdef")},
      {"%.10s", "abcdef", Fmt("%.10s", "abcdef")},
      {"%.0s", "", Fmt("%.0s", "abcdef")},
      {"%.s", "", Fmt("%.s", "abcdef")},
      {"%.*s", "ab", Fmt("%.*s", 2, "abcdef")},
      {"%.*s negative", "abcdef", Fmt("%.*s", -1, "abcdef")},
      {"%*s", "   ab", Fmt("%*s", 5, "ab")},
      {"%*s negative", "ab   |", Fmt("%*s|", -5, "ab")},
      {"[%s]", "[]", Fmt("[%s]", nullText)},
      {"[%3s]", "[   ]", Fmt("[%3s]", nullText)},
      {"%c", "A", Fmt("%c", 'A')},
      {"%c low byte", "A", Fmt("%c", 0x141)},
      {"%3c", "  x", Fmt("%3c", 'x')},
      {"%-3c|", "x  |", Fmt("%-3c|", 'x')},
      {"%03c", "00x", Fmt("%03c", 'x')},
      {"%c NUL", std::string("a\0b", 3), Fmt("a%cb", 0)},
      {"%%", "%", Fmt("%%")},
      {"%5%", "    %", Fmt("%5%")},
      {"%-3%|", "%  |", Fmt("%-3%|")},
      {"%03%", "00%", Fmt("%03%")},
      {"100%% of %s", "100% of it", Fmt("100%% of %s", "it")},
  });
}

// The long rows expect a 64-bit long, which D, O and U read without a modifier. With h the value
// is cut to 16 bits first: 70000 - 65536 = 4464, and 0x10000 becomes 0, which also loses its 0x
// prefix. A precision turns the 0 flag off, so %08.3d of 42 gives five blanks and 042.
TEST(FormatToBufferTest, NumberDirectives) {
  ExpectRows({
      {"%d", "0", Fmt("%d", 0)},
      {"%d", "-2147483648", Fmt("%d", INT_MIN)},
      {"%i", "2147483647", Fmt("%i", INT_MAX)},
      {"%05d", "-0042", Fmt("%05d", -42)},
      {"%-5d|", "-42  |", Fmt("%-5d|", -42)},
      {"%.0d", "", Fmt("%.0d", 0)},
      {"%5.0d", "     ", Fmt("%5.0d", 0)},
      {"%.0d nonzero", "7", Fmt("%.0d", 7)},
      {"%+d", "+5", Fmt("%+d", 5)},
      {"%+d negative", "-5", Fmt("%+d", -5)},
      {"% d", " 5", Fmt("% d", 5)},
      {"% +d", "+5", Fmt("% +d", 5)},
      {"%+ d", "+5", Fmt("%+ d", 5)},
      {"%+u", "5", Fmt("%+u", 5u)},
      {"% x", "ff", Fmt("% x", 255u)},
      {"%'d", "1234567", Fmt("%'d", 1234567)},
      {"%#x", "0xff", Fmt("%#x", 255u)},
      {"%#X", "0XFF", Fmt("%#X", 255u)},
      {"%#x zero", "0", Fmt("%#x", 0u)},
      {"%#o", "010", Fmt("%#o", 8u)},
      {"%#o zero", "0", Fmt("%#o", 0u)},
      {"%#.0o zero", "0", Fmt("%#.0o", 0u)},
      {"%#.5o", "00010", Fmt("%#.5o", 8u)},
      {"%08.3d", "     042", Fmt("%08.3d", 42)},
      {"%#08x", "0x0000ff", Fmt("%#08x", 255u)},
      {"%-#8x|", "0xff    |", Fmt("%-#8x|", 255u)},
      {"%.5d", "-00042", Fmt("%.5d", -42)},
      {"%u", "4294967295", Fmt("%u", UINT_MAX)},
      {"%o", "37777777777", Fmt("%o", UINT_MAX)},
      {"%x", "deadbeef", Fmt("%x", 0xdeadbeefu)},
      {"%*d", "7   ", Fmt("%*d", -4, 7)},
      {"%*.*d", "  007", Fmt("%*.*d", 5, 3, 7)},
      {"%.*d negative", "7", Fmt("%.*d", -3, 7)},
      {"%ld", "9223372036854775807", Fmt("%ld", LONG_MAX)},
      {"%ld", "-9223372036854775808", Fmt("%ld", LONG_MIN)},
      {"%lld", "-12", Fmt("%lld", -12LL)},
      {"%lu", "18446744073709551615", Fmt("%lu", ULONG_MAX)},
      {"%lx", "123456789a", Fmt("%lx", 0x123456789aUL)},
      {"%hd", "4464", Fmt("%hd", 70000)},
      {"%hd", "-1", Fmt("%hd", 65535)},
      {"%hu", "65535", Fmt("%hu", -1)},
      {"%#hx", "0", Fmt("%#hx", 0x10000)},
      {"%D", "-9223372036854775808", Fmt("%D", LONG_MIN)},
      {"%U", "18446744073709551615", Fmt("%U", ULONG_MAX)},
      {"%O", "1777777777777777777777", Fmt("%O", ULONG_MAX)},
  });
}

TEST(FormatToBufferTest, PointerIsFixedWidthUpperCaseHex) {
  void* none = nullptr;
  // Two hex digits per pointer byte. Dropping four zeros and adding ABCD keeps the width. The
  // [%20p] row expects four blanks, which fits 16 digits, that is 64-bit pointers.
  std::string digits(2 * sizeof(void*), '0');
  ExpectRows({
      {"%p", digits.substr(4) + "ABCD", Fmt("%p", reinterpret_cast<void*>(0xabcd))},
      {"%#p", digits.substr(4) + "ABCD", Fmt("%#p", reinterpret_cast<void*>(0xabcd))},
      {"%p null", digits, Fmt("%p", none)},
      {"%.0p null", "", Fmt("%.0p", none)},
      {"[%20p]", "[    " + digits + "]", Fmt("[%20p]", none)},
  });
}

// An unknown conversion must leave the arguments alone, so in "%n%d" the 7 goes to %d. Only one h
// is taken as a modifier: in %hhd the second h is the unknown conversion and d is plain text. In
// %5-d the '-' after the width is the unknown one.
TEST(FormatToBufferTest, UnknownConversionsWriteThemselvesAndTakeNoArgument) {
  ExpectRows({
      {"%5.2f", "f", Fmt("%5.2f")},
      {"%5.2f then %d", "f then 7", Fmt("%5.2f then %d", 7)},
      {"%n", "n7", Fmt("%n%d", 7)},
      {"%lf", "f", Fmt("%lf")},
      {"%hhd", "hd", Fmt("%hhd")},
      {"%5-d", "-d", Fmt("%5-d")},
      {"%q%s", "qx", Fmt("%q%s", "x")},
  });
}

TEST(FormatToBufferTest, DirectiveCutOffByTheEndWritesNothing) {
  ExpectRows({
      {"ab%", "ab", Fmt("ab%")},
      {"ab%-05", "ab", Fmt("ab%-05")},
      {"ab%.3", "ab", Fmt("ab%.3")},
      {"ab%ll", "ab", Fmt("ab%ll")},
  });
}

TEST(FormatToBufferTest, TruncatesAndReportsTheFullLength) {
  // For size 3, "x%05d" with -42 makes x-0042, so count is 6 and text is "x-". Size 7 is the
  // smallest that holds "abcdef" with its NUL.
  struct Case {
    size_t size;
    const char* format;
    int value;
    int count;
    const char* text;
  } cases[] = {
      {4, "abcdef", 0, 6, "abc"},   {1, "abcdef", 0, 6, ""},         {7, "abcdef", 0, 6, "abcdef"},
      {6, "abcdef", 0, 6, "abcde"}, {4, "%8d", 5, 8, "   "},         {5, "%-8d|", 5, 9, "5   "},
      {3, "x%05d", -42, 6, "x-"},   {6, "%#010x", 255, 10, "0x000"}, {4, "ab%cz", 'c', 4, "abc"},
  };
  for (const Case& c : cases) {
    // The value is passed even when the format has no directive; a surplus variadic argument is
    // ignored.
    Result r = FormatInto(c.size, c.format, c.value);
    EXPECT_EQ(r.count, c.count) << c.format << " size " << c.size;
    EXPECT_EQ(r.text, c.text) << c.format << " size " << c.size;
  }
}

TEST(FormatToBufferTest, SizeZeroWritesNothingAndFails) {
  char buffer[4] = {'x', 'y', 'z', '\0'};
  // This list is not started with va_start, so the calls given it must not reach a directive that
  // reads an argument.
  va_list none{};
  EXPECT_EQ(FormatToBuffer(buffer, 0, "abc", none), -1);
  EXPECT_STREQ(buffer, "xyz");
  EXPECT_EQ(FormatToBufferMbs(buffer, 0, "abc", none), -1);
  EXPECT_STREQ(buffer, "xyz");
}

TEST(FormatToBufferTest, NullFormatIsEmpty) {
  char buffer[4] = {'x', 'y', 'z', '\0'};
  va_list none{};
  EXPECT_EQ(FormatToBuffer(buffer, sizeof(buffer), nullptr, none), 0);
  EXPECT_STREQ(buffer, "");
}

// A total beyond an int cannot be reported as a length: -1, the buffer still
// holding what fitted, and no write beyond it.
TEST(FormatToBufferTest, TotalBeyondIntFails) {
  // The two widths add up to 4294967294. The seven blanks are the start of the first padding,
  // whose digit comes last.
  Result twice = FormatInto(8, "%2147483647d%2147483647d", 1, 2);
  EXPECT_EQ(twice.count, -1);
  EXPECT_EQ(twice.text, "       ");
  // INT_MIN as a star width means left alignment in 2147483648 columns, one more than an int
  // holds, so the digit comes first and the total fails.
  Result negativeStar = FormatInto(8, "%*d|", INT_MIN, 1);
  EXPECT_EQ(negativeStar.count, -1);
  EXPECT_EQ(negativeStar.text, "1      ");
  // An oversized width in the format is held at INT_MAX. The total is then exactly INT_MAX, which
  // can still be returned.
  Result saturated = FormatInto(8, "%99999999999999d", 3);
  EXPECT_EQ(saturated.count, INT_MAX);
  EXPECT_EQ(saturated.text, "       ");
}

TEST(FormatToBufferMbsTest, AgreesWithTheByteFormatterOnMultibyteText) {
  const char* saved = std::setlocale(LC_CTYPE, nullptr);
  // A later setlocale call may overwrite the string it returned, so the name is copied before the
  // locale changes.
  std::string previous = saved != nullptr ? saved : "C";
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  // Several entries hold broken UTF-8. A percent sign right after a cut-off sequence must still
  // start a directive.
  const char* formats[] = {
      "caf\xc3\xa9 %d%%", "\xe2\x82\xac%d%5s|", "%-4d\xf0\x9f\x98\x80", "broken \xe2\x82%d", "tail \xe2\x82",
      "\xff\xfe%x",       "%d \xc3%s",
  };  // each takes 42, then "ab", or fewer
  for (const char* format : formats) {
    EXPECT_EQ(FmtMbs(format, 42, "ab"), Fmt(format, 42, "ab")) << format;
  }
  // The locale belongs to the whole process, so later tests would inherit the change.
  std::setlocale(LC_CTYPE, previous.c_str());
}

// Differential check against the C library over random directives of the
// conversions where both define the same output. Left out on purpose, because
// the results differ by design: '0' on s, c and %; a width on %; null %s; %p;
// D, O and U; unknown conversions; "hh"; size 0 (we return -1).
class RandomDirectives {
 public:
  explicit RandomDirectives(uint32_t seed) : rng_(seed) {}

  // Returns the percent sign, flags, width and precision; the caller appends modifier and
  // conversion. The two outputs say which '*' needs an int argument ahead of the value.
  std::string Directive(char conversion, bool* starWidth, bool* starPrecision) {
    std::string d = "%";
    bool number = std::strchr("diouxX", conversion) != nullptr;
    // The ' flag groups digits by locale, so the two sides match while LC_NUMERIC is the C locale,
    // which has no grouping.
    const char* flags = number ? "-+ #0'" : "-+ '";
    int flagCount = Pick(0, 3);
    for (int i = 0; i < flagCount; ++i) {
      char flag = flags[Pick(0, int(std::strlen(flags)) - 1)];
      // C gives '#' no defined meaning for the other conversions drawn here.
      if (flag == '#' && std::strchr("oxX", conversion) == nullptr) continue;
      d += flag;
    }
    *starWidth = *starPrecision = false;
    switch (Pick(0, 3)) {
      case 1:
        // A drawn 0 reads as the 0 flag with no width behind it, so nothing is padded, even for s
        // and c.
        d += std::to_string(Pick(0, 25));
        break;
      case 2:
        d += '*', *starWidth = true;
        break;
      default:
        break;
    }
    // C defines no precision for c. For the rest, a lone '.' means precision 0.
    if (conversion != 'c') {
      switch (Pick(0, 4)) {
        case 1:
          d += '.' + std::to_string(Pick(0, 22));
          break;
        case 2:
          d += '.';
          break;
        case 3:
          d += ".*", *starPrecision = true;
          break;
        default:
          break;
      }
    }
    return d;
  }

  // Both ends are included. The mapping from generator to range is left to the standard library,
  // so one seed can give other cases under another library.
  int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

  int64_t Value() {
    static const int64_t edges[] = {0,        1,        -1,      7,        -8,      255,
                                    65535,    65536,    -32768,  INT_MAX,  INT_MIN, UINT_MAX,
                                    LONG_MAX, LONG_MIN, 1000000, -1000000, 0x7fff,  0x12345678};
    if (Pick(0, 2) == 0) return edges[Pick(0, int(std::size(edges)) - 1)];
    // The random shift spreads values over all magnitudes: a shift of 60 leaves -8 to 7, a shift
    // of 63 leaves 0 or -1.
    return int64_t(std::uniform_int_distribution<uint64_t>()(rng_)) >> Pick(0, 63);
  }

  std::string Text() {
    std::string s;
    int n = Pick(0, 12);
    for (int i = 0; i < n; ++i) s += char(Pick(' ', '~'));
    return s;
  }

  std::string Literal() {
    std::string s = Text();
    for (char& c : s) {
      // A percent sign here would start a directive that has no matching argument.
      if (c == '%') c = '#';
    }
    return s;
  }

 private:
  std::mt19937 rng_;
};

struct Pair {
  Result ours;
  Result theirs;
};

// Size must be at least 1, because size - 1 would wrap. Arguments are taken by value and passed
// unchanged to both formatters.
template <typename... Args>
Pair Both(size_t size, const std::string& format, Args... args) {
  std::vector<char> buffer(size + 1, '\x7f');
  int theirs = std::snprintf(buffer.data(), size, format.c_str(), args...);
  std::string theirsText(buffer.data(), std::min<size_t>(size_t(theirs), size - 1));
  Result ours = FormatInto(size, format.c_str(), args...);
  return {ours, {theirs, theirsText}};
}

template <typename V>
Pair WithStars(size_t size, const std::string& format, bool starWidth, bool starPrecision, int width,
               int precision, V value) {
  // Star arguments come before the value, width first. One passed without its '*' would be read as
  // the value.
  if (starWidth && starPrecision) return Both(size, format, width, precision, value);
  if (starWidth) return Both(size, format, width, value);
  if (starPrecision) return Both(size, format, precision, value);
  return Both(size, format, value);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

TEST(FormatToBufferTest, AgreesWithSnprintfOnRandomDirectives) {
  RandomDirectives random(20240611);
  const char conversions[] = "diouxXsc";
  const char* modifiers[] = {"", "", "h", "l", "ll"};
  for (int i = 0; i < 20000; ++i) {
    char conversion = conversions[random.Pick(0, int(std::strlen(conversions)) - 1)];
    bool starWidth, starPrecision;
    std::string directive = random.Directive(conversion, &starWidth, &starPrecision);
    std::string modifier = std::strchr("diouxX", conversion) ? modifiers[random.Pick(0, 4)] : "";
    std::string format = random.Literal() + directive + modifier + conversion + random.Literal();
    if (random.Pick(0, 3) == 0) format += "%%";
    int width = random.Pick(-20, 20);
    int precision = random.Pick(-3, 20);
    // One case in five gets a small buffer to force truncation. The longest output is about 50
    // bytes (two literals of 12, a field of 25, one percent sign), so 256 holds the rest whole.
    size_t size = random.Pick(0, 4) == 0 ? size_t(random.Pick(1, 12)) : 256;
    int64_t value = random.Value();
    Pair result;
    if (conversion == 's') {
      std::string text = random.Text();
      result = WithStars(size, format, starWidth, starPrecision, width, precision, text.c_str());
    } else if (conversion == 'c') {
      result = WithStars(size, format, starWidth, starPrecision, width, precision, int(random.Pick(1, 255)));
    } else if (modifier == "l") {
      result = WithStars(size, format, starWidth, starPrecision, width, precision, long(value));
    } else if (modifier == "ll") {
      result =
          WithStars(size, format, starWidth, starPrecision, width, precision, static_cast<long long>(value));
    } else {
      // Without l or ll the formatter reads an int, so the 64-bit value is narrowed before the
      // call; h cuts it further inside the formatter.
      result = WithStars(size, format, starWidth, starPrecision, width, precision, int(value));
    }
    ASSERT_EQ(result.ours.count, result.theirs.count) << "format \"" << format << "\" size " << size;
    ASSERT_EQ(result.ours.text, result.theirs.text) << "format \"" << format << "\" size " << size;
  }
}

TEST(FormatToBufferTest, AgreesWithSnprintfOnSeveralDirectivesInARow) {
  RandomDirectives random(777);
  for (int i = 0; i < 2000; ++i) {
    bool sw, sp;
    std::string a = random.Directive('d', &sw, &sp);
    // The argument list below is fixed as long, string, unsigned, so formats with a '*' are
    // skipped. About 0.6 of directives have none, which leaves some 430 of the 2000 rounds.
    if (sw || sp) continue;
    std::string b = random.Directive('s', &sw, &sp);
    if (sw || sp) continue;
    std::string c = random.Directive('x', &sw, &sp);
    if (sw || sp) continue;
    // The s and x directives touch, so the second must start right where the first ends and still
    // find its own argument.
    std::string format =
        random.Literal() + a + "ld" + random.Literal() + b + "s" + c + "x" + random.Literal();
    std::string text = random.Text();
    Pair result = Both(size_t(random.Pick(1, 80)), format, long(random.Value()), text.c_str(),
                       unsigned(random.Value()));
    ASSERT_EQ(result.ours.count, result.theirs.count) << format;
    ASSERT_EQ(result.ours.text, result.theirs.text) << format;
  }
}

#pragma GCC diagnostic pop

}  // namespace
}  // namespace vireloft
