#include "shared/base/charset/utf8_chars.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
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
    Utf8CodeAt(exact.get(), 5);
    IsLetterUtf8(exact.get());
    HalfwidthKanaVoicing(exact.get());
    char out[16];
    ToUpperUtf8(out, exact.get());
  }
}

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
  EXPECT_STREQ(out.c_str(), "\ncd ab\nx");
  CStrBuf bytes;
  EXPECT_EQ(ReverseVisualText("\xE0\xE1\n", &bytes, 0), 0);
  EXPECT_STREQ(bytes.c_str(), "\n\xE1\xE0");
}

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

}  // namespace
}  // namespace vireloft
