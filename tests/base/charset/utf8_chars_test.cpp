/*
 * Checks the UTF-8 character routines, UTF-16 detection and decoding, and the repair of text with
 * stray windows-1252 bytes. The character routines work on NUL-terminated strings, and their
 * character codes are the UTF-8 bytes packed in one integer, not code points; the validity, UTF-16
 * and sequence functions take a length. The C library's iconv, called through IconvOf, is the
 * independent reference for the UTF-16 conversion and for single repaired bytes.
 */
#include "shared/base/charset/utf8_chars.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

namespace vireloft {
namespace {

TEST(Utf8Chars, ValidityFollowsRfc3629) {
  struct Case {
    const char* bytes;
    bool valid;
  } cases[] = {
      {"plain ascii", true},
      {"", true},
      {"\xC3\xA9 \xE2\x80\x93 \xCE\xBB \xF0\x9F\x98\x80", true},  // é – λ 😀
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true},                     // U+FFFF, U+10FFFF
      {"\xC0\x80", false},                                        // overlong NUL
      {"\xC1\xBF", false},
      {"\xE0\x9F\xBF", false},  // overlong three bytes
      {"\xF0\x8F\xBF\xBF", false},
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},            // stray continuation
      {"caf\xE9", false},         // ISO-8859-1
      {"\x93quoted\x94", false},  // windows-1252
      {"\xE2\x80", false},        // cut short
      {"\xC3(", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidUtf8(int(std::strlen(c.bytes)), c.bytes), c.valid) << c.bytes;
  // The length bounds the scan: a sequence cut by it is invalid.
  EXPECT_FALSE(IsValidUtf8(1, "\xC3\xA9"));
  EXPECT_TRUE(IsValidUtf8(2, "\xC3\xA9\xFF"));
}

// The characters start at bytes 0, 2 and 5, and the terminator is at 6. The code of the euro sign
// is its packed bytes, 0xE282AC, and not 0x20AC. Character counts past the end stop at the
// terminator.
TEST(Utf8Chars, CountOffsetsAndCodes) {
  const char* text =
      "\xC3\xA9\xE2\x82\xAC"
      "a";  // é € a
  EXPECT_EQ(Utf8CharCount("\xC3\xA9\xE2\x82\xAC"), 2);
  EXPECT_EQ(Utf8ByteOffset(text, 2), 5);
  EXPECT_EQ(Utf8ByteOffset(text, 9), 6);
  EXPECT_EQ(Utf8CodeAt(text, 0), 0xC3A9u);
  EXPECT_EQ(Utf8CodeAt(text, 1), 0xE282ACu);
  EXPECT_EQ(Utf8CodeAt(text, 2), 'a');
  EXPECT_EQ(Utf8BytesBack(text, text + 6, 2), 4);
  EXPECT_EQ(Utf8BytesBack(text, text + 6, 0), 0);
  EXPECT_EQ(Utf8BytesBack(text, text + 6, 9), 6);  // never before the start
  EXPECT_EQ(Utf8CodeBack(text, text + 5, 1), 0xE282ACu);
  EXPECT_EQ(FindUtf8Char(text, "\xE2\x82\xAC"), text + 2);
  EXPECT_EQ(FindUtf8Char(text, ""), text + 6);
  EXPECT_EQ(FindUtf8Char(text, "b"), nullptr);
}

TEST(Utf8Chars, TruncatedCharactersStopAtTheTerminator) {
  // Each buffer ends right after its NUL: ASan reports any read past it.
  for (const std::string& s : {std::string("a\xE4", 3), std::string("\xE4\xB8", 3), std::string("\xC3", 2)}) {
    std::unique_ptr<char[]> exact(new char[s.size()]);
    std::memcpy(exact.get(), s.data(), s.size());
    EXPECT_GE(Utf8CharCount(exact.get()), 1);
    // The results of these calls are not checked; they run so that a read past the terminator
    // shows up. Index 5 lies beyond the end of each buffer.
    Utf8CodeAt(exact.get(), 5);
    IsLetterUtf8(exact.get());
    HalfwidthKanaVoicing(exact.get());
    char out[16];
    ToUpperUtf8(out, exact.get());
  }
}

// The Chinese character counts as a letter, and the full-width digit 1 is letter and digit at
// once, unlike the ASCII 5. The functions must return exactly 1, not just nonzero, since they are
// compared with these numbers.
TEST(Utf8Chars, Classification) {
  struct Case {
    const char* c;
    int upper, letter, digit;
  } cases[] = {
      {"A", 1, 1, 0},
      {"a", 0, 1, 0},
      {"5", 0, 0, 1},
      {"\xC3\x89", 1, 1, 0},
      {"\xC3\xA9", 0, 1, 0},
      {"\xC3\x97", 0, 0, 0},  // ×
      {"\xE4\xB8\xAD", 0, 1, 0},
      {"\xE3\x80\x81", 0, 0, 0},
      {"\xE2\x82\xAC", 0, 0, 0},
      {"\xEF\xBC\xA1", 1, 1, 0},
      {"\xEF\xBC\x91", 0, 1, 1},
      {"\xC2\xA0", 0, 0, 0},
      {"\xD0\x96", 1, 1, 0},
      {"-", 0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsUpperUtf8(c.c), c.upper) << c.c;
    EXPECT_EQ(IsLetterUtf8(c.c), c.letter) << c.c;
    EXPECT_EQ(IsDigitUtf8(c.c), c.digit) << c.c;
    EXPECT_EQ(IsAlnumUtf8(c.c), c.letter || c.digit) << c.c;
  }
}

// The result can differ in length from the input: the dotless i is two bytes and its capital, I,
// is one, so input and output offsets drift apart. Characters without a mapping, like the Chinese
// one, are copied.
TEST(Utf8Chars, UpperCase) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"stra\xC3\x9F"
       "e",
       "STRA\xC3\x9F"
       "E"},                             // ß unchanged
      {"\xCF\x82", "\xCE\xA3"},          // ς -> Σ
      {"\xC4\xB1x", "IX"},               // ı -> I, one byte
      {"\xEF\xBD\x81", "\xEF\xBC\xA1"},  // ａ -> Ａ
      {"\xC3\xBF\xC3\xA9\xD0\xB6", "\xC5\xB8\xC3\x89\xD0\x96"},
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},
  };
  for (const Case& c : cases) {
    char out[64];
    EXPECT_EQ(ToUpperUtf8(out, c.in), 1);
    EXPECT_STREQ(out, c.out) << c.in;
  }
}

// 1 is a kana followed by the voiced mark, 2 one followed by the semi-voiced mark, 3 a kana with
// neither, and 0 anything else tested here. The answer needs a look at the next character, which
// at the end of the text is the terminator.
TEST(Utf8Chars, HalfwidthKanaVoicing) {
  EXPECT_EQ(HalfwidthKanaVoicing("\xEF\xBD\xB6\xEF\xBE\x9E"), 1);  // ｶﾞ
  EXPECT_EQ(HalfwidthKanaVoicing("\xEF\xBD\xB6"), 3);
  EXPECT_EQ(HalfwidthKanaVoicing("\xEF\xBE\x8A\xEF\xBE\x9F"), 2);  // ﾊﾟ
  EXPECT_EQ(HalfwidthKanaVoicing("\xEF\xBD\xB1"), 3);              // ｱ
  EXPECT_EQ(HalfwidthKanaVoicing("a"), 0);
  EXPECT_EQ(HalfwidthKanaVoicing("\xE4\xB8\xAD"), 0);
}

TEST(Utf8Chars, WritePacked) {
  char out[4] = {};
  EXPECT_EQ(WriteUtf8Packed(out, 0xE282AC), 3);
  EXPECT_EQ(std::string(out, 3), "\xE2\x82\xAC");
  EXPECT_EQ(WriteUtf8Packed(out, 0xC3A9), 2);
  EXPECT_EQ(WriteUtf8Packed(out, 'a'), 1);
  EXPECT_EQ(WriteUtf8Packed(out, 0), 0);
}

// Words in Latin letters keep their letter order and only change places, while Hebrew letters are
// reversed one by one. Brackets are mirrored: a(b) reversed would be )b(a, and mirroring makes it
// (b)a.
TEST(Utf8Chars, ReverseVisual) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"ab cd", "cd ab"},
      {"a(b)", "(b)a"},
      {"\xD7\x90\xD7\x91 12", "12 \xD7\x91\xD7\x90"},  // אב 12
      {"", ""},
  };
  for (const Case& c : cases) {
    CStrBuf in(c.in);
    CStrBuf out;
    EXPECT_EQ(ReverseVisualLine(&in, &out), 0);
    EXPECT_STREQ(out.c_str(), c.out) << c.in;
  }
  CStrBuf out;
  EXPECT_EQ(ReverseVisualLine(nullptr, &out), -1);
  EXPECT_EQ(ReverseVisualText(nullptr, &out, 2), -1);
  EXPECT_EQ(ReverseVisualText("ab cd\n\nx", &out, 2), 0);
  // Each line break comes out ahead of its own line: a line feed and cd ab, a line feed and the
  // empty line, then x, which has no break.
  EXPECT_STREQ(out.c_str(), "\ncd ab\nx");
  CStrBuf bytes;
  EXPECT_EQ(ReverseVisualText("\xE0\xE1\n", &bytes, 0), 0);
  EXPECT_STREQ(bytes.c_str(), "\n\xE1\xE0");
}

// The input bytes are ISO-8859-1: the AE letter becomes a single a, and thorn becomes p. Spaces at
// both ends are dropped, inner ones and path separators become underscores, and letters come out
// in lower case.
TEST(Utf8Chars, TransliterateFileName) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {" Caf\xE9 Men\xFC.txt ", "cafe_menu.txt"},
      {"\xC6gir \xDE\xF0r\xF8n+1=2", "agir_poron+1=2"},
      {"a/b\\c:d", "a_b_c_d"},
      {"", ""},
  };
  for (const Case& c : cases) {
    CStrBuf out;
    TransliterateFileName(c.in, &out);
    EXPECT_STREQ(out.c_str(), c.out) << c.in;
  }
  CStrBuf out("x");
  TransliterateFileName(nullptr, &out);
  EXPECT_STREQ(out.c_str(), "");
}

// text converted by the C library's iconv; empty when it refuses it.
std::string IconvOf(const char* from, const char* to, const std::string& text) {
  iconv_t cd = iconv_open(to, from);
  if (cd == iconv_t(-1)) return "";
  // Four bytes for each input byte plus 16 is room enough for the conversions used here, between
  // UTF-8, UTF-16 and windows-1252, so iconv does not stop for lack of space.
  std::string out(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char* at = out.data();
  size_t outLeft = out.size();
  size_t done = iconv(cd, &in, &inLeft, &at, &outLeft);
  iconv_close(cd);
  if (done == size_t(-1)) return "";
  out.resize(out.size() - outLeft);
  return out;
}

// The mark is the number of bytes to skip before the text, 2 for a byte order mark. Without one,
// the order follows from the side on which the zero byte stands beside an ASCII character: 3C 00
// is little endian, 00 3C big endian. E9 00 is not accepted as a sign.
TEST(Utf16, Detection) {
  const struct {
    std::string text;
    Utf16Order order;
    int mark;
  } cases[] = {
      {std::string("\xFF\xFE<\0", 4), Utf16Order::kLittleEndian, 2},
      {std::string("\xFE\xFF\0<", 4), Utf16Order::kBigEndian, 2},
      {std::string("<\0?\0", 4), Utf16Order::kLittleEndian, 0},
      {std::string("\0<\0?", 4), Utf16Order::kBigEndian, 0},
      {std::string("\n\0<\0", 4), Utf16Order::kLittleEndian, 0},
      {std::string("\0 \0<", 4), Utf16Order::kBigEndian, 0},
      {"<?xml", Utf16Order::kNone, 0},
      {"\xEF\xBB\xBF<a/>", Utf16Order::kNone, 0},
      {std::string("\0\0", 2), Utf16Order::kNone, 0},
      {std::string("\xE9\0", 2), Utf16Order::kNone, 0},
      {"<", Utf16Order::kNone, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    // Starting from -1 shows that the function also sets the mark to 0 when it finds no UTF-16.
    int mark = -1;
    EXPECT_EQ(DetectUtf16(c.text.data(), int(c.text.size()), &mark), c.order);
    EXPECT_EQ(mark, c.mark);
  }
}

TEST(Utf16, ToUtf8AsIconvReadsIt) {
  const std::string texts[] = {"plain ASCII", "caf\xC3\xA9 \xE2\x80\x94 \xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4",
                               "\xF0\x9F\x98\x80 and \xF0\x90\x80\x80 beyond the first plane",
                               "\xEF\xBF\xBD\xEF\xBF\xBF\xE0\xA0\x80"};
  for (const std::string& text : texts) {
    for (const char* name : {"UTF-16LE", "UTF-16BE"}) {
      SCOPED_TRACE(std::string(name) + " " + text);
      std::string wide = IconvOf("UTF-8", name, text);
      ASSERT_FALSE(wide.empty());
      CStrBuf out;
      // Names with an explicit order make iconv write no byte order mark, so the wide text starts
      // with its first character. The L or B at name[6] selects the same order for the decoder.
      ASSERT_TRUE(AppendUtf16AsUtf8(wide.data(), int(wide.size()),
                                    name[6] == 'L' ? Utf16Order::kLittleEndian : Utf16Order::kBigEndian,
                                    out));
      EXPECT_EQ(std::string(out.c_str()), IconvOf(name, "UTF-8", wide));
    }
  }
}

// Each half surrogate becomes one U+FFFD, and the unit after it is still read: 3D D8 is D83D, a
// high half, and the b that follows survives. An odd last byte is dropped without failing the
// call.
TEST(Utf16, LoneSurrogatesAndOddBytes) {
  const struct {
    std::string le;
    const char* expected;
  } cases[] = {
      {std::string("a\0\x3D\xD8"
                   "b\0",
                   6),
       "a\xEF\xBF\xBD"
       "b"},  // high surrogate alone
      {std::string("\x00\xDC"
                   "c\0",
                   4),
       "\xEF\xBF\xBD"
       "c"},                                             // low surrogate first
      {std::string("d\0\x3D\xD8", 4), "d\xEF\xBF\xBD"},  // high surrogate at the end
      {std::string("e\0f", 3), "e"},                     // an odd last byte
  };
  for (const auto& c : cases) {
    CStrBuf out;
    ASSERT_TRUE(AppendUtf16AsUtf8(c.le.data(), int(c.le.size()), Utf16Order::kLittleEndian, out));
    EXPECT_STREQ(out.c_str(), c.expected);
    EXPECT_TRUE(IsValidUtf8(out.length, out.data));
  }
}

// The count is of bytes, not sequences: in F4 90 80 80 each of the four is read by itself as
// windows-1252, giving 4. A valid sequence in the same text as a stray byte stays as it is.
TEST(Utf8Repair, StrayBytesReadAsWindows1252) {
  const struct {
    std::string text;
    const char* expected;
    int repaired;
  } cases[] = {
      {"\xC2\xA9 2024 caf\xC3\xA9", "\xC2\xA9 2024 caf\xC3\xA9", 0},
      {"\xA9 2024 caf\xC3\xA9", "\xC2\xA9 2024 caf\xC3\xA9", 1},
      {"\x93quoted\x94", "\xE2\x80\x9Cquoted\xE2\x80\x9D", 2},
      {"x\x80y\x81z", "x\xE2\x82\xACy\xC2\x81z", 2},                        // euro sign; 81 as its C1 control
      {"caf\xE9", "caf\xC3\xA9", 1},                                        // a lead byte at the end
      {"\xE2\x80 x", "\xC3\xA2\xE2\x82\xAC x", 2},                          // a cut three-byte sequence
      {"\xC0\x80", "\xC3\x80\xE2\x82\xAC", 2},                              // an overlong form
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC", 3},                  // a surrogate
      {"\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xE2\x82\xAC\xE2\x82\xAC", 4},  // above U+10FFFF
      {"\xF0\x9F\x98\x80\xFF", "\xF0\x9F\x98\x80\xC3\xBF", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    CStrBuf text(int(c.text.size()), c.text.data());
    EXPECT_EQ(RepairUtf8AsWindows1252(text), c.repaired);
    EXPECT_STREQ(text.c_str(), c.expected);
  }
}

TEST(Utf8Repair, RandomBytesAlwaysEndValid) {
  std::mt19937 random(71);
  // The pieces can join into valid sequences, such as C3 A9 or F0 9F 80 80, as well as broken
  // ones, so the test reaches repaired and unrepaired text.
  const char pieces[] = {'a', '<', '\x80', '\xA9', '\xC3', '\xE2', '\xF0', '\x9F', '\xBF', '\xFF', '\xED'};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    int length = int(random() % 24);
    for (int i = 0; i < length; ++i) text += pieces[random() % sizeof pieces];
    CStrBuf repaired(int(text.size()), text.data());
    int count = RepairUtf8AsWindows1252(repaired);
    ASSERT_TRUE(IsValidUtf8(repaired.length, repaired.data)) << ::testing::PrintToString(text);
    // The count is 0 exactly when the input was already valid, so it also tells whether the text
    // was changed.
    ASSERT_EQ(count == 0, IsValidUtf8(int(text.size()), text.data())) << ::testing::PrintToString(text);
    if (count == 0) {
      ASSERT_EQ(std::string(repaired.c_str()), text);
    }
    // Each stray byte reads as iconv reads it from windows-1252 where it
    // has a character there.
    if (count == 1 && text.size() == 1) {
      std::string windows = IconvOf("CP1252", "UTF-8", text);
      if (!windows.empty()) {
        ASSERT_EQ(std::string(repaired.c_str()), windows);
      }
    }
  }
}

// 0 means that no valid sequence starts there, cut ones included. Some cases sit on the limits: ED
// 9F BF is U+D7FF, just below the surrogates, and E0 9F BF would be an overlong U+07FF.
TEST(Utf8Repair, SequenceLengths) {
  const struct {
    std::string text;
    int length;
  } cases[] = {{"a", 1},
               {"\xC3\xA9", 2},
               {"\xC3", 0},
               {"\xE2\x82\xAC", 3},
               {"\xE0\x9F\xBF", 0},
               {"\xED\x9F\xBF", 3},
               {"\xF0\x9F\x98\x80", 4},
               {"\xF4\x8F\xBF\xBF", 4},
               {"\xF5\x80\x80\x80", 0},
               {"\x80", 0}};
  for (const auto& c : cases)
    EXPECT_EQ(Utf8SequenceAt(c.text.data(), int(c.text.size())), c.length)
        << ::testing::PrintToString(c.text);
}

}  // namespace
}  // namespace vireloft
