/*
 * Checks the conversions between JIS, EUC-JP and Shift_JIS, which read C strings and write to
 * buffers sized by the caller. ConvertJapanese detects the source encoding, follows a hint when
 * the bytes fit two encodings, and converts to the target; the six direct routines have their
 * source fixed. JapaneseOutputSize gives the buffer size for an input length, and the last tests
 * hold the routines to it.
 */
#include "shared/base/charset/japanese.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace vireloft {
namespace {

using Routine = int (*)(char*, size_t, const char*);

std::string RunRoutine(Routine routine, const std::string& input) {
  // The filler 7F is not zero, so the string read back ends in the right place only if the routine
  // wrote its own terminator.
  std::vector<char> out(JapaneseOutputSize(input.size()), '\x7F');
  EXPECT_EQ(routine(out.data(), out.size(), input.c_str()), 0);
  return std::string(out.data());
}

std::string Convert(int target, const std::string& input, int hint) {
  std::vector<char> out(JapaneseOutputSize(input.size()));
  EXPECT_EQ(ConvertJapanese(target, input.c_str(), out.data(), out.size(), hint), 0);
  return std::string(out.data());
}

// JIS 30 21, the text 0! between escapes, becomes EUC B0 A1 by setting the high bits, and
// Shift_JIS 88 9F. Half-width katakana 31 is B1 in Shift_JIS and 8E B1 in EUC. JIS output has to
// end back in ASCII, hence the closing escape.
TEST(Japanese, ConversionsOfTheSameCharacters) {
  struct Case {
    Routine routine;
    const char* input;
    const char* output;
  } cases[] = {
      {JisToEuc, "\x1b$B0!\x1b(B", "\xB0\xA1"},
      {JisToSjis, "\x1b$B0!\x1b(B", "\x88\x9F"},
      {EucToJis, "\xB0\xA1\x8E\xB1\xB0\xA1", "\x1b$B0!\x1b(I1\x1b$B0!\x1b(B"},
      {EucToSjis, "\xB0\xA1\x8E\xB1", "\x88\x9F\xB1"},
      {SjisToEuc, "\xB1", "\x8E\xB1"},
      {SjisToJis, "\xB1", "\x1b(I1\x1b(B"},
      {SjisToEuc,
       "a\x88\x9F"
       "b",
       "a\xB0\xA1"
       "b"},
      {SjisToJis,
       "a\x88\x9F"
       "b",
       "a\x1b$B0!\x1b(Bb"},
      // JIS X 0212 through SS3, half-width katakana through SO/SI.
      {JisToEuc, "\x1b$(D0!\x1b(B", "\x8F\xB0\xA1"},
      {JisToEuc,
       "\x0e"
       "1\x0f"
       "a",
       "\x8E\xB1"
       "a"},
      {JisToSjis, "\x1b(I1\x1b(Ba",
       "\xB1"
       "a"},
      {EucToJis,
       "\x8F\xB0\xA1"
       "a",
       "\x1b$(D0!\x1b(Ba"},
      // Unknown escapes pass through as text.
      {JisToEuc, "\x1b(Zx", "\x1b(Zx"},
      {JisToSjis, "\x1b$(D", "\x1b$(D"},
  };
  for (const Case& c : cases) EXPECT_EQ(RunRoutine(c.routine, c.input), c.output) << c.input;
}

TEST(Japanese, PlainAsciiIsCopiedByEveryConversion) {
  const std::string text = "Plain text, 123 <tag>\r\n";
  for (Routine r : {JisToEuc, JisToSjis, EucToJis, EucToSjis, SjisToEuc, SjisToJis})
    EXPECT_EQ(RunRoutine(r, text), text);
  for (int target : {0, 1, 2}) EXPECT_EQ(Convert(target, text, 4), text);
}

// B0 A1 B1 B2 is two EUC characters or four half-width katakana, so it stays undecided. After B1
// E0, the byte FD decides for EUC and 88 for Shift_JIS. An escape cut off by the end counts as
// none.
TEST(Japanese, Detection) {
  struct Case {
    const char* text;
    int code;
  } cases[] = {
      {"plain", kJapaneseNone},         {"\x1b$B0!", kJapaneseNewJis},
      {"\x1b$@0!", kJapaneseOldJis},    {"\x88\x9F", kJapaneseShiftJis},
      {"\xF0\xA1", kJapaneseEucJp},     {"\xB0\xA1\xB1\xB2", kJapaneseEucOrSjis},
      {"\xB1", kJapaneseShiftJis},  // the end counts as a byte 00-9F
      {"\xB1\xE0\xFD", kJapaneseEucJp}, {"\xB1\xE0\x88", kJapaneseShiftJis},
      {"\xE0\x40", kJapaneseShiftJis},  {"\xE0\xFE", kJapaneseEucJp},
      {"\x8E\xB1", kJapaneseEucOrSjis}, {"\x8E", kJapaneseNone},
      {"\x1b", kJapaneseNone},          {"\x1b$", kJapaneseNone},
  };
  for (const Case& c : cases) EXPECT_EQ(JapaneseEncodingOf(c.text), c.code) << c.text;
}

TEST(Japanese, UndecidedTextFollowsTheHint) {
  const std::string text = "\xB0\xA1\xB1\xB2";
  // Read as EUC, B1 B2 is JIS 31 32 and becomes 89 51. Read as Shift_JIS below, the same bytes are
  // katakana, and each gets an 8E in front.
  EXPECT_EQ(Convert(kJapaneseToSjis, text, kJapaneseEucJp), "\x88\x9F\x89\x51");
  EXPECT_EQ(Convert(kJapaneseToEuc, text, kJapaneseShiftJis), "\x8E\xB0\x8E\xA1\x8E\xB1\x8E\xB2");
  std::vector<char> out(16);
  EXPECT_EQ(ConvertJapanese(3, "x", out.data(), out.size(), 4), -1);
}

TEST(Japanese, PairArithmeticRoundTripsEveryRowAndCell) {
  for (int row = 0x21; row <= 0x7E; ++row) {
    for (int cell = 0x21; cell <= 0x7E; ++cell) {
      uint8_t sjis[2];
      uint8_t back[2];
      JisToSjisPair(static_cast<uint8_t>(row), static_cast<uint8_t>(cell), sjis);
      SjisToJisPair(sjis[0], sjis[1], back);
      ASSERT_EQ(back[0], row);
      ASSERT_EQ(back[1], cell);
    }
  }
  uint8_t untouched[2] = {1, 2};
  // Lead byte F0 lies beyond the last JIS row, 7E, so the function must leave the output as it
  // was.
  SjisToJisPair(0xF0, 0x40, untouched);
  EXPECT_EQ(untouched[0], 1);
}

TEST(Japanese, OutputNeverPassesItsSizeAndWorstCaseFits) {
  // Alternating katakana and ASCII is the worst case of JIS output.
  std::string sjis;
  // Each katakana needs ESC ( I, its byte and ESC ( B before the letter, so two input bytes grow
  // to eight: these 100 bytes give 400 and a terminator.
  for (int i = 0; i < 50; ++i)
    sjis +=
        "\xB1"
        "a";
  std::string euc;
  for (int i = 0; i < 50; ++i)
    euc +=
        "\xB0"
        "a";
  for (auto [routine, input] : {std::pair<Routine, std::string>{SjisToJis, sjis},
                                {EucToJis, euc},
                                {SjisToEuc, sjis},
                                {JisToEuc, std::string("\x0e") + std::string(99, '1')}}) {
    size_t need = JapaneseOutputSize(input.size());
    std::vector<char> exact(need);
    EXPECT_EQ(routine(exact.data(), exact.size(), input.c_str()), 0);
    for (size_t size : {size_t(0), size_t(1), size_t(7), need / 3}) {
      // Eight filler bytes behind the stated size show a write past it. What did fit must be a
      // terminated prefix of the full output; size 0 has no room even for the terminator, so that
      // check is left out.
      std::vector<char> small(size + 8, '\x55');
      EXPECT_EQ(routine(small.data(), size, input.c_str()), -2);
      for (size_t i = size; i < small.size(); ++i) ASSERT_EQ(small[i], '\x55') << "wrote past " << size;
      if (size > 0) {
        EXPECT_EQ(std::string(small.data()), std::string(exact.data(), std::strlen(small.data())));
      }
    }
  }
}

TEST(Japanese, RandomBytesStayInsideTheWorstCase) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::string input;
    int n = rng() % 64;
    // Bytes run from 1 to 255, since a zero would end the input early.
    for (int i = 0; i < n; ++i) input += static_cast<char>(1 + rng() % 255);
    for (Routine r : {JisToEuc, JisToSjis, EucToJis, EucToSjis, SjisToEuc, SjisToJis}) {
      std::vector<char> out(JapaneseOutputSize(input.size()));
      ASSERT_EQ(r(out.data(), out.size(), input.c_str()), 0);
    }
    JapaneseEncodingOf(input.c_str());
  }
}

}  // namespace
}  // namespace vireloft
