/*
 * Checks the text encoders and decoders against literal results, both as free functions and
 * through the CStrBuf members that replace or extend their own text. The small wrappers at the top
 * turn malloc'ed or in-place results into std::string, check the terminator or length on the way
 * and free the blocks, so that the tables of cases can compare plain values. AppendEncoded is also
 * compared with a simple second encoder in namespace plain, over fixed and pseudo-random texts in
 * modes 0 to 7. Results that may hold zero bytes are compared by length, not as C strings.
 */
#include "shared/base/text/encodings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "shared/base/text/str_buf.h"

namespace vireloft {
namespace {

// Takes a malloc'ed block of n bytes into a std::string and frees it.
std::string Take(char* block, int n) {
  // The explicit length keeps zero bytes in the middle of the result. A null block gives an empty
  // string, and free accepts null.
  std::string s = block != nullptr ? std::string(block, size_t(n)) : std::string();
  std::free(block);
  return s;
}

// Also checks what the encoder promises for each input: a block is handed out, even for empty
// text, and a terminator stands behind the n counted characters.
std::string Base64(const std::string& in, bool lineBreaks) {
  char* out = nullptr;
  int n = Base64Encode(in.data(), int(in.size()), &out, lineBreaks);
  EXPECT_NE(out, nullptr);
  EXPECT_EQ(out[n], '\0');
  return Take(out, n);
}

std::string Unbase64(const char* text, int* consumed = nullptr) {
  char* out = nullptr;
  int n = Base64DecodeEx(text, &out, consumed);
  return Take(out, n);
}

// The encoder hands out null for empty text, so strlen may only run on a real block. Otherwise the
// returned count must equal the length of the string.
std::string Qp(const std::string& in, int lineLength) {
  char* out = nullptr;
  int n = QuotedPrintableEncode(in.c_str(), &out, lineLength);
  EXPECT_EQ(out != nullptr ? int(std::strlen(out)) : 0, n);
  return Take(out, n);
}

// Takes the text by value because the decoder writes its result over its input. The added NUL is
// left out of the count passed on.
std::string Unqp(std::string in, bool keepCase) {
  in.push_back('\0');  // room for the terminator behind the text
  int n = QuotedPrintableDecode(int(in.size()) - 1, in.data(), keepCase);
  EXPECT_EQ(in[size_t(n)], '\0');
  return in.substr(0, size_t(n));
}

// AppendEncoded returns the length of the whole buffer, not the number of characters added;
// AppendsToTheText shows the difference.
std::string Encoded(const std::string& in, int mode) {
  CStrBuf s;
  int n = s.AppendEncoded(int(in.size()), in.data(), mode);
  EXPECT_EQ(n, s.length);
  return std::string(s.c_str(), size_t(s.length));
}

// The longest line of a CR LF text, without its line end.
size_t LongestLine(const std::string& text) {
  // start is the first character behind the last line end found. The final max covers the text
  // after the last CR LF, which the loop never measures.
  size_t longest = 0, start = 0;
  for (size_t pos; (pos = text.find("\r\n", start)) != std::string::npos; start = pos + 2) {
    longest = std::max(longest, pos - start);
  }
  return std::max(longest, text.size() - start);
}

TEST(Base64, Encode) {
  EXPECT_EQ(Base64("abc", false), "YWJj");
  EXPECT_EQ(Base64("ab", false), "YWI=");
  EXPECT_EQ(Base64("a", false), "YQ==");
  EXPECT_EQ(Base64("", true), "");
  // The bits 00000000 11111111 11111110 regroup to 0, 15, 63 and 62, hence "AP/+". This reaches
  // the last two characters of the alphabet and bytes that are negative as signed char.
  EXPECT_EQ(Base64(std::string("\0\xFF\xFE", 3), false), "AP/+");
  EXPECT_EQ(Base64("abc", true), "YWJj\r\n");
  // 52 bytes: a line of 51 bytes (68 characters), then one byte.
  std::string in52(52, 'x');
  std::string out = Base64(in52, true);
  ASSERT_EQ(out.size(), 68u + 2 + 4 + 2);
  EXPECT_EQ(out.substr(0, 68), Base64(std::string(51, 'x'), false));
  EXPECT_EQ(out.substr(68, 2), "\r\n");
  EXPECT_EQ(out.substr(70), "eA==\r\n");
  // 51 is a multiple of 3, so the full line ends without padding and the two forms differ only in
  // their CR LF pairs.
  EXPECT_EQ(Base64(in52, false), out.substr(0, 68) + "eA==");
  // A length of 0 or less still hands out a block.
  char* block = nullptr;
  EXPECT_EQ(Base64Encode("abc", -1, &block, true), 0);
  ASSERT_NE(block, nullptr);
  EXPECT_STREQ(block, "");
  std::free(block);
}

// consumed counts the characters up to the end of the last group used, skipped ones in between
// included. "YW\r\nJj\r\n" therefore gives 6 and not 8, as the closing CR LF belongs to no group.
TEST(Base64, Decode) {
  struct Case {
    const char* in;
    std::string out;
    int consumed;
  } cases[] = {
      {"YWJj", "abc", 4},
      {"YW Jj", "abc", 5},
      {"YW\r\nJj\r\n", "abc", 6},
      {"YWI=", "ab", 4},
      {"YQ==", "a", 4},
      {"YQ==YWJj", "a", 4},  // the group with '=' ends the decoding
      {"YWJjYQ", "abc", 4},  // a trailing incomplete group is ignored
      {"YW=j", "a", 4},      // '=' in the third place ends after one byte
      {"=WJj", "", 0},       // '=' in the first place: nothing
      {"Y=Jj", "", 0},
      {"", "", 0},
      {"!!!", "", 0},
      {"AP/+", std::string("\0\xFF\xFE", 3), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Starts at a value no case expects, so a 0 must have been written by the decoder.
    int consumed = -1;
    EXPECT_EQ(Unbase64(c.in, &consumed), c.out);
    EXPECT_EQ(consumed, c.consumed);
  }
  char* out = nullptr;
  EXPECT_EQ(Base64Decode(nullptr, &out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(Base64CharValue('A'), 0);
  EXPECT_EQ(Base64CharValue('z'), 51);
  EXPECT_EQ(Base64CharValue('9'), 61);
  EXPECT_EQ(Base64CharValue('/'), 63);
  // Padding and foreign characters have different negative values, since '=' ends the decoding
  // while a blank or line end is passed over.
  EXPECT_EQ(Base64CharValue('='), -1);
  EXPECT_EQ(Base64CharValue('-'), -2);
}

TEST(Base64, StrBufMembers) {
  // The count is given because the literal holds a zero byte, where a C string would end. The
  // bytes 61 00 62 63 make one full group and one with a single byte, hence the two '='.
  CStrBuf s(4, "a\0bc");
  s.ToBase64(false);
  EXPECT_STREQ(s.c_str(), "YQBiYw==");
  EXPECT_EQ(s.length, 8);
  // Capacity equals the length here and does not include the terminator, unlike after UrlEncode
  // and Quote below.
  EXPECT_EQ(s.capacity, 8);
  char* decoded = s.DecodeBase64();
  EXPECT_EQ(decoded, s.data);
  EXPECT_EQ(std::string(s.data, size_t(s.length)), std::string("a\0bc", 4));
  EXPECT_EQ(s.capacity, 4);

  // Four characters, CR LF and "YQ==" make 10. Decoding stops at the padded group, so "tail" is
  // neither decoded nor counted.
  CStrBuf t("YWJj\r\nYQ==tail");
  int consumed = 0;
  t.DecodeBase64Ex(&consumed);
  EXPECT_STREQ(t.c_str(), "abca");
  EXPECT_EQ(consumed, 10);

  CStrBuf lines(std::string(52, 'x').c_str());
  lines.EncodeBase64(true);
  EXPECT_EQ(lines.length, 76);

  // A buffer without text stays without a block after decoding.
  CStrBuf none;
  EXPECT_EQ(none.DecodeBase64(), nullptr);
  EXPECT_EQ(none.data, nullptr);
}

// Only letters and digits pass unchanged; even '-', '.', '_' and '~' are escaped, with upper-case
// digits.
TEST(Url, Encode) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"a-b c", "a%2Db%20c"},
      {"AZaz09", "AZaz09"},
      {"-._~+/", "%2D%2E%5F%7E%2B%2F"},
      {std::string("\0\xFF\x80", 3), "%00%FF%80"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // The last argument must make no difference to the result, so each case runs with both values.
    for (int flag : {0, 1}) {
      char* out = UrlEncode(int(c.in.size()), c.in.data(), flag);
      ASSERT_NE(out, nullptr);
      EXPECT_STREQ(out, c.out);
      std::free(out);
    }
  }
  CStrBuf s("x y");
  s.UrlEncode(0);
  EXPECT_STREQ(s.c_str(), "x%20y");
  EXPECT_EQ(s.length, 5);
  // Five characters and the terminator: this member counts the NUL in its capacity.
  EXPECT_EQ(s.capacity, 6);
}

// A '%' without two hex digits behind it stays, and the search goes on at the very next character.
// In "%%41" the first '%' is followed by "%4" and is kept, then "%41" gives 'A'.
TEST(Url, Decode) {
  struct Case {
    const char* in;
    bool plus;
    const char* out;
  } cases[] = {
      {"a%2Db%20c+d", true, "a-b c d"},
      {"a%2Db%20c+d", false, "a-b c+d"},
      {"%41%4a%4A", false, "AJJ"},
      {"%zz%4", false, "%zz%4"},
      {"100%", false, "100%"},
      {"%%41", false, "%A"},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Decoding works in place and never lengthens the text, so a copy of the case is enough room.
    // STREQ then shows that a terminator was written at the new end, as the string's own size does
    // not change.
    std::string buf = c.in;
    int n = UrlDecode(buf.data(), c.plus);
    EXPECT_EQ(n, int(std::strlen(c.out)));
    EXPECT_STREQ(buf.c_str(), c.out);
  }
  // Counted: "%4" at the end of the count is not joined with what follows.
  char buf[] = "ab%41";
  // The count of 4 covers "ab%4". The '1' behind it is overwritten by the terminator, which is why
  // the buffer must have one byte more than the count.
  EXPECT_EQ(UrlDecodeN(4, buf, false), 4);
  EXPECT_STREQ(buf, "ab%4");
  char zero[] = "%00x";
  // A decoded zero byte is kept, so only the returned length tells where the text ends.
  EXPECT_EQ(UrlDecodeN(4, zero, false), 2);
  EXPECT_EQ(zero[0], '\0');
  EXPECT_EQ(zero[1], 'x');
  // The first digit counts 16 times: 15 * 16 + 15 = 255. One character that is no hex digit makes
  // the whole pair -1.
  EXPECT_EQ(HexPairValue('f', 'F'), 255);
  EXPECT_EQ(HexPairValue('0', '9'), 9);
  EXPECT_EQ(HexPairValue('g', '0'), -1);
}

TEST(QuotedPrintable, EncodeLines) {
  // Lengths around the limit. With 76 asked for, a line holds at most 75 characters so that a soft
  // '=' still fits. After 73 characters an escape would reach 76, so it moves whole to the next
  // line. A limit of 20 likewise leaves 19: five such lines take 95 of the 100 letters and the
  // last gets 5.
  std::string x75(75, 'x'), x74(74, 'x'), x73(73, 'x');
  struct Case {
    std::string in;
    int lineLength;
    std::string out;
  } cases[] = {
      {"a \r\n", 80, "a=20\r\n"},
      {"a\tb=c\r\n", 80, "a=09b=3Dc\r\n"},
      {"a\rb\n", 80, "ab\r\n"},               // CR is dropped wherever it occurs
      {"no end", 80, "no end"},               // a last line without LF
      {x75 + "\n", 76, x75 + "\r\n"},         // 75 fits
      {x75 + "x\n", 76, x75 + "=\r\nx\r\n"},  // a line of exactly 76 is broken
      {std::string(70, 'a') + " " + std::string(10, 'b') + "\n", 76,
       std::string(70, 'a') + " =\r\n" + std::string(10, 'b') + "\r\n"},  // after the last blank
      {x74 + "\xE9yy\n", 76, x74 + "=\r\n=E9yy\r\n"},                     // the escape is never split
      {x73 + "\xE9yyy\n", 76, x73 + "=\r\n=E9yyy\r\n"},
      {x74 + " \n", 76, x74 + "=\r\n=20\r\n"},  // the escaped trailing blank moves on
      {std::string(100, 'x') + "\r\n", 20,
       std::string(19, 'x') + "=\r\n" + std::string(19, 'x') + "=\r\n" + std::string(19, 'x') + "=\r\n" +
           std::string(19, 'x') + "=\r\n" + std::string(19, 'x') + "=\r\n" + std::string(5, 'x') + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Qp(c.in, c.lineLength), c.out);
  }
  // Starts as a pointer that is not null, so the checks fail if the encoder returns without
  // setting it.
  char* out = reinterpret_cast<char*>(1);
  EXPECT_EQ(QuotedPrintableEncode("", &out, 76), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(QuotedPrintableEncode(nullptr, &out, 76), 0);
  EXPECT_EQ(out, nullptr);
}

TEST(QuotedPrintable, EncodeByteClasses) {
  for (int c = 1; c < 256; ++c) {
    // CR is dropped and LF ends the line, so neither can stand between 'a' and 'b'; EncodeLines
    // covers both.
    if (c == '\r' || c == '\n') continue;
    // The range 37 to 60 stops before '=' (61), which starts an escape itself, and '@' (64) falls
    // between the ranges and is escaped. A blank is literal only because a 'b' follows; before a
    // line end it becomes "=20".
    bool literal = c == ' ' || (c >= 37 && c <= 60) || c == 62 || c == 63 || (c >= 'A' && c <= 'Z') ||
                   c == '_' || (c >= 'a' && c <= 'z');
    // Room for '=', two digits and the NUL.
    char escape[4];
    std::snprintf(escape, sizeof escape, "=%02X", c);
    std::string expected = "a" + (literal ? std::string(1, char(c)) : std::string(escape)) + "b\r\n";
    EXPECT_EQ(Qp(std::string("a") + char(c) + "b\n", 76), expected) << c;
  }
}

TEST(QuotedPrintable, LinesStayWithinRfc2045) {
  // Callers ask for 80; no line may pass 76 characters, the soft break's '=' included.
  std::string text;
  // Mixes the places where a line may end: blanks to break behind, and bytes that grow to three
  // characters and may not be split. When i is a multiple of both 7 and 11, the blank wins.
  for (int i = 0; i < 3000; ++i) text += (i % 7 == 0) ? ' ' : (i % 11 == 0) ? '\xE9' : char('a' + i % 26);
  text += "\r\n" + std::string(100, 'z') + "\r\n";
  // 80 and 100 lie above the cap, and 0 and -1 are no usable length; each must still give lines of
  // at most 76.
  for (int lineLength : {80, 76, 100, 0, -1}) {
    SCOPED_TRACE(lineLength);
    std::string out = Qp(text, lineLength);
    EXPECT_LE(LongestLine(out), 76u);
  }
  // The 100-letter line at 80: 75 letters and '=', then the other 25.
  EXPECT_EQ(Qp(std::string(100, 'q') + "\r\n", 80),
            std::string(75, 'q') + "=\r\n" + std::string(25, 'q') + "\r\n");
  // A limit below the cap is obeyed as asked.
  EXPECT_LE(LongestLine(Qp(text, 40)), 40u);
}

TEST(QuotedPrintable, StrBufMember) {
  CStrBuf s(std::string(100, 'q').append("\r\n").c_str());
  s.ToQuotedPrintable(80);
  // One more (empty) line, since the member appends CR LF first.
  EXPECT_STREQ(s.c_str(), (std::string(75, 'q') + "=\r\n" + std::string(25, 'q') + "\r\n\r\n").c_str());
  EXPECT_EQ(s.capacity, s.length);
  CStrBuf empty;
  // Even without any text the member's own CR LF is encoded, so the result is not empty.
  empty.ToQuotedPrintable(80);
  EXPECT_STREQ(empty.c_str(), "\r\n");
}

// With keepCase only upper-case digits form an escape. When an escape is invalid just the '=' goes
// and the rest is read as plain text, so "=4a" gives "4a". A soft break needs the full "=\r\n".
TEST(QuotedPrintable, Decode) {
  struct Case {
    std::string in;
    bool keepCase;
    std::string out;
  } cases[] = {
      {"=41=\r\nB", false, "AB"},
      {"=4", false, "4"},  // a '=' without two digits is dropped
      {"x=", false, "x"},
      {"=4a", false, "J"},
      {"=4a", true, "4a"},       // lower-case digits are invalid with keepCase
      {"a=\nb", false, "a\nb"},  // a soft break with LF alone is not one
      {"=3D=20=00", false, std::string("= \0", 3)},
      {"a=\r", false, "a\r"},
      {"plain text", true, "plain text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Unqp(c.in, c.keepCase), c.out);
  }
}

// Multiplying by 37, which shares no factor with 255, walks through all values from 1 to 255 and
// repeats. Zero is left out because the encoder takes a C string, and CR because it drops them.
TEST(QuotedPrintable, RoundTrip) {
  std::string text;
  for (int i = 1; i < 2000; ++i) {
    char c = char(i * 37 % 255 + 1);
    text += (c == '\r') ? ' ' : c;
  }
  text += "\n";
  std::string expected;
  for (char c : text) {
    // The encoder ends lines with CR LF, so each lone LF comes back with a CR before it.
    if (c == '\n') expected += '\r';
    expected += c;
  }
  EXPECT_EQ(Unqp(Qp(text, 76), false), expected);
}

// Mode 1 reads each byte as one Latin-1 character: 0xE9 becomes the number 233. TAB, LF and CR
// keep their numbers, while the other control bytes, zero included, become blanks.
TEST(AppendEncoded, XmlMode1) {
  EXPECT_EQ(Encoded("<a href=\"x\">", 1), "&lt;a href=&quot;x&quot;&gt;");
  EXPECT_EQ(Encoded("\xE9", 1), "&#233;");
  EXPECT_EQ(Encoded("\x7F", 1), "&#127;");
  EXPECT_EQ(Encoded("a&b'c", 1), "a&amp;b&apos;c");
  EXPECT_EQ(Encoded("\t\n\r", 1), "&#9;&#10;&#13;");
  EXPECT_EQ(Encoded(std::string("\x01\0\x1F", 3), 1), "   ");
}

// Mode 3 reads UTF-8 and writes the code point as a number: E2 82 AC gives 2 * 4096 + 2 * 64 + 44
// = 8364. A code point XML does not allow becomes a reference to a blank, and a broken sequence
// falls back to single bytes.
TEST(AppendEncoded, XmlFromUtf8Mode3) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"\xC3\xA9", "&#233;"},
      {"\xE2\x82\xAC", "&#8364;"},
      {"\xF0\x9F\x98\x80", "&#128512;"},
      {"a<\xC3\xA9>", "a&lt;&#233;&gt;"},
      {"\x7F", "&#127;"},
      {"\x80", "&#128;"},             // a lone continuation byte stands for itself
      {"\xED\xA0\x80", "&#32;"},      // a surrogate: not a character XML can name
      {"\xEF\xBF\xBE", "&#32;"},      // U+FFFE
      {"\xF4\x90\x80\x80", "&#32;"},  // above U+10FFFF
      {"\xC0\x81", "&#32;"},          // overlong: a control character
      {"\xC0\x8A", "&#10;"},
      {"\xE2\x41\x42", "&#226;AB"},  // invalid continuation: the lead byte stands alone
      {"\xE2\x82", "&#226;&#130;"},  // truncated at the end of the input
      {"\xC3", "&#195;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Encoded(c.in, 3), c.out);
  }
  // Never reads past the counted input, even when a continuation byte follows in memory.
  const char memory[] = "\xF0\x9F\x98\x80";
  // Memory holds a whole four-byte sequence but only two bytes are counted, so each stands alone:
  // 0xF0 is 240 and 0x9F is 159.
  CStrBuf s;
  s.AppendEncoded(2, memory, 3);
  EXPECT_STREQ(s.c_str(), "&#240;&#159;");
}

TEST(AppendEncoded, HtmlScriptAndLineEnds) {
  // Mode 4 leaves quotes and TAB as they are.
  EXPECT_EQ(Encoded("<b class=\"x\">&\t\xE9", 4), "&lt;b class=\"x\"&gt;&amp;\t&#233;");
  // Mode 5 adds backslash escapes for script strings on top of the HTML ones, so a quote becomes
  // \" and not &quot;.
  EXPECT_EQ(Encoded("He said \"it's\"\n<b>\\\xFF", 5), "He said \\\"it\\'s\\\"\\n&lt;b&gt;\\\\&#255;");
  EXPECT_EQ(Encoded("\ta\r\n", 5), "\\ta\\r\\n");
  // Mode 6 changes only an LF with no CR before it, so "\r\n" is not doubled.
  EXPECT_EQ(Encoded("\na\nb\r\nc\n", 6), "\r\na\r\nb\r\nc\r\n");
  // Modes outside 1 to 6 append the text unchanged.
  EXPECT_EQ(Encoded("a\x01<", 0), "a\x01<");
  EXPECT_EQ(Encoded("a\x01<", 7), "a\x01<");
}

// Mode 2 turns references and UTF-8 back into single bytes: C3 A9 gives 3 * 64 + 41 = 0xE9. The
// number 321 is 0x141, whose low byte is 'A'. What cannot be decoded is kept as it stands.
TEST(AppendEncoded, XmlDecodeMode2) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"&lt;&#65;&amp;", "<A&"},
      {"&quot;&apos;&gt;", "\"'>"},
      {"\xC3\xA9", "\xE9"},
      {"\xC2\xA0x", "\xA0x"},
      {"&#321;", "A"},  // the low byte of the number
      {"&#65", "A"},
      {"&#6", "&#6"},  // fewer than three bytes behind '&'
      {"&#x41;", "&#x41;"},
      {"&foo; &lt", "&foo; &lt"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},  // code points from 255 on stay as they are
      {"\xC3\xBF", "\xC3\xBF"},
      {"\xC3", "\xC3"},                  // truncated: kept, nothing read beyond
      {"\xC3x", "\xC3x"},                // invalid continuation: kept
      {"\x80\xFE\xFF", "\x80\xFE\xFF"},  // bytes that start no sequence are kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Encoded(c.in, 2), c.out);
  }
  const char memory[] = "\xC3\xA9";
  CStrBuf s;
  s.AppendEncoded(1, memory, 2);
  EXPECT_EQ(std::string(s.c_str()), "\xC3");
}

TEST(AppendEncoded, AppendsToTheText) {
  CStrBuf s("x=");
  // The return value 8 is the total: two characters already there and six for "a&lt;b". An empty
  // count or a null text adds nothing and returns the same total.
  EXPECT_EQ(s.AppendEncoded(3, "a<b", 1), 8);
  EXPECT_STREQ(s.c_str(), "x=a&lt;b");
  EXPECT_EQ(s.AppendEncoded(0, "zzz", 1), 8);
  EXPECT_EQ(s.AppendEncoded(2, nullptr, 1), 8);
}

// The encoder as a plain byte-at-a-time loop: each byte looked at, its
// replacement appended or the byte itself.
namespace plain {

// The characters XML 1.0 allows. The gaps leave out the surrogates from D800 to DFFF, FFFE and
// FFFF, and the control characters other than TAB, LF and CR.
bool IsXmlChar(uint32_t cp) {
  return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

std::string Ref(uint32_t value) { return "&#" + std::to_string(value) + ";"; }

// Returns the code point at in and sets *used to the bytes it took. When the sequence is too long
// for maxBytes, cut off or broken, the lead byte is returned as its own value with *used at 1.
// Overlong forms are not rejected: C0 8A gives 10.
uint32_t DecodeUtf8(const unsigned char* in, int avail, int maxBytes, int* used) {
  const unsigned char lead = in[0];
  int count = 1;
  uint32_t cp = lead;
  if ((lead & 0xE0) == 0xC0) {
    count = 2, cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    count = 3, cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    count = 4, cp = lead & 0x07;
  } else if ((lead & 0xFC) == 0xF8) {
    count = 5, cp = lead & 0x03;
  } else if ((lead & 0xFE) == 0xFC) {
    count = 6, cp = lead & 0x01;
  }
  *used = 1;
  // A count of 1 also covers lone continuation bytes, 0xFE and 0xFF. The comparison with avail
  // must come before the loop, which would otherwise read behind the input.
  if (count == 1 || count > maxBytes || count > avail) return lead;
  for (int i = 1; i < count; ++i) {
    if ((in[i] & 0xC0) != 0x80) return lead;
    cp = (cp << 6) | (in[i] & 0x3F);
  }
  *used = count;
  return cp;
}

// The replacement of a byte under modes 1, 4 and 5; false when it stays.
bool EscapeByte(unsigned char c, int mode, std::string& out) {
  // The comma expression appends the replacement and then returns true, which tells Encode not to
  // copy the byte as well.
  if (c == '&') return out += "&amp;", true;
  if (c == '<') return out += "&lt;", true;
  if (c == '>') return out += "&gt;", true;
  if (mode == 1) {
    if (c == '"') return out += "&quot;", true;
    if (c == '\'') return out += "&apos;", true;
    if (c == '\t') return out += "&#9;", true;
    if (c == '\n') return out += "&#10;", true;
    if (c == '\r') return out += "&#13;", true;
    // Has to follow the tests for TAB, LF and CR, which are below 32 too but keep their numbers.
    if (c < 32) return out += " ", true;
  }
  if (mode == 5) {
    if (c == '\t') return out += "\\t", true;
    if (c == '\n') return out += "\\n", true;
    if (c == '\r') return out += "\\r", true;
    if (c == '"') return out += "\\\"", true;
    if (c == '\'') return out += "\\'", true;
    if (c == '\\') return out += "\\\\", true;
  }
  // Byte 127 is replaced in mode 1 only; from 128 on all three modes write a number.
  if ((mode == 1 && c >= 127) || c >= 128) return out += Ref(c), true;
  return false;
}

std::string Encode(const std::string& text, int mode) {
  if (mode < 1 || mode > 6) return text;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const int count = int(text.size());
  std::string out;
  // The header has no step, because each pass moves on by used, the bytes that the chosen branch
  // took.
  for (int i = 0; i < count;) {
    const unsigned char c = in[i];
    int used = 1;
    bool replaced = false;
    if (mode == 1 || mode == 4 || mode == 5) {
      replaced = EscapeByte(c, mode, out);
    } else if (mode == 3 && c < 127) {
      // Below 127, mode 3 escapes as mode 1 does. Byte 127 goes to the next branch, which writes
      // its number as well.
      replaced = EscapeByte(c, 1, out);
    } else if (mode == 3) {
      const uint32_t cp = DecodeUtf8(in + i, count - i, 4, &used);
      out += Ref(IsXmlChar(cp) ? cp : 0x20);
      replaced = true;
    } else if (mode == 2 && c == '&') {
      char byte = 0;
      // This is the library's own function, so only the handling around a reference is compared
      // here; the literals in XmlDecodeMode2 check the decoding itself.
      const int span = DecodeXmlReference(text.data() + i, count - i, &byte);
      if (span > 0) {
        out += byte;
        used = span;
        replaced = true;
      }
    } else if (mode == 2 && c >= 128) {
      const uint32_t cp = DecodeUtf8(in + i, count - i, 6, &used);
      // If the code point is 255 or more, used keeps the length of the sequence, so the copy at
      // the end of the loop takes all its bytes at once.
      if (used > 1 && cp < 255) {
        out += char(cp);
        replaced = true;
      }
    } else if (mode == 6 && c == '\n' && (i == 0 || in[i - 1] != '\r')) {
      // The CR test looks at the input and not at out; at index 0 there is no byte before it to
      // look at.
      out += "\r\n";
      replaced = true;
    }
    if (!replaced) out.append(text, size_t(i), size_t(used));
    i += used;
  }
  return out;
}

}  // namespace plain

// Runs copied whole give what the byte-at-a-time loop gives: every byte
// value alone and between plain runs, UTF-8 of every length (good,
// truncated, overlong), references, and random texts weighted towards the
// bytes that are escaped.
TEST(AppendEncoded, RunsCopiedWholeGiveWhatEachByteGives) {
  std::vector<std::string> texts = {"",
                                    "plain text with no escapes at all",
                                    "<a href=\"x\">it's & that</a>",
                                    "line\r\nbreak\nand\ttab",
                                    "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xED\xA0\x80 \xEF\xBF\xBE",
                                    "\xC0\x8A\xC0\x81\xE2\x41\x42\xC3",
                                    "&lt;&#65;&amp;&quot;&apos;&gt;&#321;&#65&#6&foo;",
                                    "a\\b\"c'd",
                                    "\r\n\n\r"};
  for (int c = 0; c < 256; ++c) {
    texts.push_back(std::string(1, char(c)));
    texts.push_back("run " + std::string(1, char(c)) + " run");
  }
  // A fixed seed, used without the library's distributions, gives the same texts on each run, so a
  // failure can be repeated.
  std::mt19937 random(20261216);
  const std::string special = "&<>\"'\\\t\r\n\x01\x7F\x80\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80#;";
  for (int n = 0; n < 2000; ++n) {
    std::string text;
    const int length = int(random() % 64);
    for (int k = 0; k < length; ++k) {
      // One character in four is any byte, one in four comes from special, and the other half are
      // letters, which form the runs to be copied.
      const unsigned pick = random() % 4;
      if (pick == 0) {
        text += char(random() % 256);
      } else if (pick == 1) {
        text += special[random() % special.size()];
      } else {
        text += char('a' + random() % 26);
      }
    }
    texts.push_back(text);
  }
  // 0 and 7 lie just outside the known modes, where both encoders must copy the text.
  for (int mode = 0; mode <= 7; ++mode) {
    for (const std::string& text : texts) {
      // Starts with text in the buffer, so each case also shows that the encoder appends and keeps
      // what was there.
      CStrBuf out("x");
      out.AppendEncoded(int(text.size()), text.data(), mode);
      const std::string expected = "x" + (text.empty() ? std::string() : plain::Encode(text, mode));
      ASSERT_EQ(std::string(out.data, size_t(out.length)), expected) << "mode " << mode << " text " << text;
    }
  }
}

TEST(Latin1Entities, Decode) {
  unsigned char table[kLatin1EntityCount];
  const unsigned char codes[kLatin1EntityCount] = {
      0xE0, 0xE1, 0xE2, 0xE4, 0xE5, 0xE3, 0xE6, 0xE9, 0xE8, 0xEA, 0xEB, 0xF0, 0xEC, 0xED, 0xEE, 0xEF,
      0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xC0, 0xC1, 0xC2, 0xC4, 0xC5, 0xC3,
      0xC6, 0xC9, 0xC8, 0xCA, 0xCB, 0xD0, 0xCC, 0xCD, 0xCE, 0xCF, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD8,
      0xD9, 0xDA, 0xDB, 0xDC, 0xFF, 0xFD, 0xDD, 0xF7, 0xC7, 0xD1, 0xD7, 0xDE, 0xDF, 0xE7, 0xF1, 0xFE};
  std::memcpy(table, codes, sizeof table);
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"caf&eacute; &amp;", "caf\xE9 &amp;"},
      {"&Agrave;&aelig;&ETH;&yuml;&divide;&szlig;&thorn;", "\xC0\xE6\xD0\xFF\xF7\xDF\xFE"},
      {"&EACUTE;", "&EACUTE;"},  // names are case-sensitive
      {"&eacute", "&eacute"},    // the ';' belongs to the name
      {"&eacu", "&eacu"},
      {"x&eacute;", "x\xE9"},
      {"&#233;x", "\xE9x"},
      {"&#65 b", "A b"},  // only a closing ';' goes with the number
      {"&#65", "A"},
      {"&#0233;", "\xE9;"},  // four digits: "&#" and the digits only
      {"&#;", "&#;"},
      {"&&eacute;", "&\xE9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string buf = c.in;
    // Decodes in place, as an entity shrinks to one byte. "&amp;" is not among the names of the
    // table and stays.
    int n = DecodeLatin1Entities(int(buf.size()), buf.data(), table);
    EXPECT_EQ(std::string(buf.data(), size_t(n)), c.out);
    EXPECT_EQ(buf.data()[n], '\0');
  }
  // An entity that would reach past the given length stays.
  std::string cut = "&amp;&eacute;";
  // Seven bytes end inside "&eacute;", which starts at index 5. The name is whole in memory, but
  // the count decides.
  int n = DecodeLatin1Entities(7, cut.data(), table);
  EXPECT_EQ(std::string(cut.data(), size_t(n)), "&amp;&e");
}

// Text is quoted only if it holds something to escape, so "plain text" stays bare. A single '"'
// counts neither as quoted text nor as text to be quoted.
TEST(Quoting, QuoteEscape) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\tb", "\"a\\tb\""},
      {"\"a\tb\"", "\"a\tb\""},  // already quoted: unchanged
      {"plain text", "plain text"},
      {"C:\\dir \"x\"\r\n", "\"C:\\\\dir \\\"x\\\"\\r\\n\""},
      {"\"", "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The block is malloc'ed and passed by address because the escaped text can be longer and may
    // need another block. Whatever block points to afterwards is freed here.
    char* block = static_cast<char*>(std::malloc(c.in.size() + 1));
    std::memcpy(block, c.in.c_str(), c.in.size() + 1);
    int n = QuoteEscape(int(c.in.size()), &block);
    EXPECT_EQ(std::string(block, size_t(n)), c.out);
    EXPECT_EQ(block[n], '\0');
    std::free(block);
  }
}

// An unknown escape such as \x loses only its backslash, and a bare quote inside the text is
// dropped. Text without an opening quote, or a lone quote, stays as it is.
TEST(Quoting, UnquoteEscape) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"\"a\\\"b\\n\\t\\r\\\\c\\x\"", "a\"b\n\t\r\\cx"},
      {"abc", "abc"},
      {"\"", "\""},
      {"\"\"", ""},
      {"\"a\"b\"", "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string buf = c.in;
    int n = UnquoteEscape(int(buf.size()), buf.data());
    EXPECT_EQ(std::string(buf.data(), size_t(n)), c.out);
  }
}

TEST(Quoting, StrBufRoundTrip) {
  const std::string original = "path \"C:\\x\"\tline\r\nend";
  CStrBuf s(original.c_str());
  s.Quote();
  EXPECT_EQ(s.data[0], '"');
  // The capacity counts the terminator here, which the next check then finds at the counted
  // length.
  EXPECT_EQ(s.capacity, s.length + 1);
  EXPECT_EQ(int(std::strlen(s.data)), s.length);
  s.Unquote();
  EXPECT_EQ(std::string(s.c_str(), size_t(s.length)), original);
  CStrBuf none;
  EXPECT_EQ(none.Quote(), 0);
  EXPECT_EQ(none.Unquote(), 0);
}

TEST(LineEnds, ExpandLfToCrLf) {
  std::string in = "\na\r\nb\n\n";
  int capacity = 0;
  char* out = nullptr;
  int n = ExpandLfToCrLf(int(in.size()), in.data(), &capacity, &out);
  // Twice the size leaves room even if each byte is an LF. Here 2 * 7 + 4 = 18, of which the
  // result uses 10.
  EXPECT_EQ(capacity, int(2 * in.size() + 4));
  EXPECT_EQ(Take(out, n), "\r\na\r\nb\r\n\r\n");
}

// charset receives the name from the last word decoded and stays empty if there is none. The
// letters q and b work in either case. In Q words '_' is a blank, so a real underscore has to come
// as "=5F".
TEST(EncodedWords, Decode) {
  struct Case {
    std::string in;
    std::string out;
    std::string charset;
  } cases[] = {
      {"=?ISO-8859-1?Q?caf=E9_au_lait?=", "caf\xE9 au lait", "ISO-8859-1"},
      {"Re: =?utf-8?B?w6k=?= world", "Re: \xC3\xA9 world", "utf-8"},
      {"=?a?q?x?= =?b?b?eQ==?=!", "x y!", "b"},  // the blank between words stays
      {"no words here", "no words here", ""},
      {"=?x=?cs?Q?a?=", "=?xa", "cs"},             // a further "=?" restarts the word
      {"=?utf-8?X?abc?=", "=?utf-8?X?abc?=", ""},  // no Q or B: unchanged
      {"=?cs?Q?abc=41", "abc41", "cs"},            // no "?=": up to the last '='
      {"=?cs?B?YWJj", "abc", "cs"},                // nor a '=': up to the end
      {"a=?cs?Q?=3F=5F?=b", "a?_b", "cs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    CStrBuf s(int(c.in.size()), c.in.data());
    CStrBuf charset;
    int n = s.DecodeEncodedWords(&charset);
    EXPECT_EQ(n, s.length);
    EXPECT_EQ(std::string(s.c_str(), size_t(s.length)), c.out);
    EXPECT_EQ(s.data[s.length], '\0');
    EXPECT_EQ(std::string(charset.c_str()), c.charset);
  }
  CStrBuf s("=?cs?Q?x?=");
  // The charset is optional: null must be accepted and the text still decoded.
  s.DecodeEncodedWords(nullptr);
  EXPECT_STREQ(s.c_str(), "x");
}

}  // namespace
}  // namespace vireloft
