/*
 * Checks the string hashes, the CRC functions and the random text of CStrBuf. Hashes and CRCs
 * depend on their arguments alone, so they are compared with literal answers, null and empty input
 * included, and Crc32 also with a plain table run built here. SetRandom has no fixed answer, so
 * its tests repeat many rounds and check what must hold of the texts: length, alphabet,
 * exclusions, no blocked words and no dependence on srand.
 */
#include "shared/base/text/hashes.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "shared/base/text/str_buf.h"

namespace vireloft {
namespace {

int Len(const char* s) { return int(std::strlen(s)); }

TEST(Hashes, HashStringKnownAnswers) {
  // The answers follow h = h * 131 + byte, then (h + 1) % buckets. For "abc" that is 97 * 17161 +
  // 98 * 131 + 99 = 1,677,554, plus 1, and 1,677,555 % 101 = 46. Empty and null texts give 0,
  // without the added 1.
  struct Case {
    const char* text;
    bool caseSensitive;
    uint32_t buckets;
    uint32_t expected;
  } cases[] = {
      {"abc", true, 101, 46},  // h + 1 = 1,677,555
      {"abc", true, 4294967295u, 1677555},
      {"Z\xC3\xA9", false, 1000, 565},  // bytes above 127 count negative
      {"z\xC3\xA9", true, 1000, 565},
      {"\xE9", true, 4294967295u, 4294967274u},  // 0xE9 contributes -23
      {"Hello, World", true, 65536, 46541},
      {"Hello, World", false, 65536, 12109},
      {"", true, 101, 0},
      {nullptr, false, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    EXPECT_EQ(HashString(c.text, c.caseSensitive, c.buckets), c.expected);
  }
  EXPECT_EQ(HashString("A", false, 977), HashString("a", false, 977));
  EXPECT_NE(HashString("A", true, 977), HashString("a", true, 977));
  for (uint32_t buckets : {1u, 2u, 13u, 1024u}) EXPECT_LT(HashString("some name", true, buckets), buckets);
}

TEST(Hashes, HashStringFnvKnownAnswers) {
  // A modulus of 4294967295 leaves a 32-bit hash unchanged unless it equals that value, so this
  // row shows the full hash.
  EXPECT_EQ(HashStringFnv("abc", true, 4294967295u), 0x439C2F4Bu % 4294967295u);
  EXPECT_EQ(HashStringFnv("abc", true, 1000), 0x439C2F4Bu % 1000);
  EXPECT_EQ(HashStringFnv("ABC", false, 1000), 0x439C2F4Bu % 1000);
  // No byte is mixed in, so the FNV starting value comes back; HashString gives 0 for the same
  // text.
  EXPECT_EQ(HashStringFnv("", true, 4294967295u), 0x811C9DC5u);
}

TEST(Hashes, Crc16KnownAnswers) {
  EXPECT_EQ(Crc16Ccitt(9, "123456789"), 0x31C3u);
  EXPECT_EQ(Crc16Ccitt(3, "abc"), 0x9DD6u);
  const char* fox = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(Crc16Ccitt(Len(fox), fox), 0xF0C8u);
  EXPECT_EQ(Crc16Ccitt(1, "\x01"), 0x1021u);  // table[1]
  EXPECT_EQ(Crc16Ccitt(1, "\xFF"), 0x1EF0u);  // table[255]
  EXPECT_EQ(Crc16Ccitt(0, "abc"), 0u);
  EXPECT_EQ(Crc16Ccitt(3, nullptr), 0u);
  std::string big(1000, '\xA5');
  EXPECT_LT(Crc16Ccitt(int(big.size()), big.data()), 65536u);
}

TEST(Hashes, Crc32KnownAnswers) {
  EXPECT_EQ(Crc32(9, "123456789"), 0x2DFD2D88u);  // zlib's is 0xCBF43926
  EXPECT_EQ(Crc32(3, "abc"), 0xCA6598D0u);
  const char* fox = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(Crc32(Len(fox), fox), 0xB9C60808u);
  EXPECT_EQ(Crc32(1, "\x01"), 0x77073096u);  // table[1]
  EXPECT_EQ(Crc32(0, "abc"), 0u);
  // From a zero start, a zero byte leaves the state at table[0] = 0, so the answer is the same as
  // for empty input.
  EXPECT_EQ(Crc32(1, "\0"), 0u);
  EXPECT_EQ(Crc32(3, nullptr), 0u);
}

// The CRC-32 of the reflected polynomial 0xEDB88320 from zero, one byte a
// step: what Crc32 answers for every length and alignment.
TEST(Hashes, Crc32MatchesTheBytewiseTableRun) {
  uint32_t table[256];
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    table[i] = crc;
  }
  auto bytewise = [&](const char* bytes, size_t length) {
    uint32_t crc = 0;
    for (size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ table[(crc ^ uint8_t(bytes[i])) & 0xFF];
    return crc;
  };
  std::string data(1 << 20, '\0');
  uint32_t state = 12345;
  for (char& c : data) {
    // The seed is fixed, so a failure repeats. The top byte is used because the low bits of such a
    // generator have short periods.
    state = state * 1103515245u + 12345u;
    c = char(state >> 24);
  }
  // Offsets 0 to 7 cover each alignment within an 8-byte word. The longest length leaves 8 bytes
  // spare, so even offset 7 ends inside the buffer: 7 + 1,048,568 = 1,048,575 of 1,048,576.
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t length :
         {size_t(0), size_t(1), size_t(2), size_t(3), size_t(7), size_t(8), size_t(15), size_t(16),
          size_t(31), size_t(63), size_t(64), size_t(65), size_t(1000), size_t(12345), data.size() - 8}) {
      SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(length));
      EXPECT_EQ(Crc32(int(length), data.data() + offset), bytewise(data.data() + offset, length));
    }
  }
  EXPECT_EQ(Crc32(-1, "abc"), 0u);
}

TEST(RandomText, KindsAndExclusions) {
  CStrBuf s("old text");
  for (int round = 0; round < 300; ++round) {
    // Kind 1 is letters, 2 is digits without 0, and 3 is both. The excluded letters are given in
    // lower case, yet the check below bars I, L and O as well.
    ASSERT_EQ(s.SetRandom(6, 3, "il1o0"), 6);
    ASSERT_EQ(s.length, 6);
    ASSERT_EQ(s.data[6], '\0');
    for (int i = 0; i < 6; ++i) {
      char c = s.data[i];
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << s.c_str();
      ASSERT_EQ(std::strchr("iIlLoO10", c), nullptr) << s.c_str();
    }
  }
  for (int round = 0; round < 100; ++round) {
    s.SetRandom(8, 1, nullptr);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(s.data[i] >= 'a' && s.data[i] <= 'z') << s.c_str();
    s.SetRandom(8, 2, nullptr);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(s.data[i] >= '1' && s.data[i] <= '9') << s.c_str();
  }
}

TEST(RandomText, UsesBothCasesAndVaries) {
  // Upper-casing happens only with both kinds; each byte with probability one
  // half, so over many codes both cases turn up.
  std::set<std::string> seen;
  bool upper = false, lower = false, digit = false;
  CStrBuf s;
  for (int round = 0; round < 200; ++round) {
    s.SetRandom(6, 3, nullptr);
    seen.insert(s.c_str());
    for (int i = 0; i < s.length; ++i) {
      upper |= std::isupper(static_cast<unsigned char>(s.data[i])) != 0;
      lower |= std::islower(static_cast<unsigned char>(s.data[i])) != 0;
      digit |= std::isdigit(static_cast<unsigned char>(s.data[i])) != 0;
    }
  }
  EXPECT_TRUE(upper && lower && digit);
  EXPECT_GT(seen.size(), 190u);  // 6 random bytes practically never repeat
}

TEST(RandomText, NeverHoldsABlockedWord) {
  // Long texts of a small alphabet make blocked words likely; every one is redrawn.
  CStrBuf s;
  for (int round = 0; round < 200; ++round) {
    s.SetRandom(12, 1, "bdeghjklmnopqrvwxyz");  // leaves a, c, f, i, s, t, u
    for (const char* word : {"ass", "fuck", "cum", "tits", "fag"}) {
      ASSERT_EQ(s.FindNoCase(word), nullptr) << s.c_str();
    }
  }
}

TEST(RandomText, DoesNotFollowTheCLibraryGenerator) {
  // Codes from rand() repeat after the same seed; ours must not be predictable.
  CStrBuf first, second;
  std::srand(42);
  first.SetRandom(16, 3, nullptr);
  // Seeding again with the same number would make a generator built on rand() repeat the first
  // text.
  std::srand(42);
  second.SetRandom(16, 3, nullptr);
  EXPECT_STRNE(first.c_str(), second.c_str());
}

TEST(RandomText, ImpossibleRequestsEndEmpty) {
  CStrBuf s("x");
  // Excluding all nine digits leaves nothing to draw from. Like kind 0 and length 0 below, this
  // returns 0, and the old "x" must be gone at the end.
  EXPECT_EQ(s.SetRandom(6, 2, "123456789"), 0);
  EXPECT_EQ(s.SetRandom(6, 0, nullptr), 0);
  EXPECT_EQ(s.SetRandom(0, 3, nullptr), 0);
  EXPECT_EQ(s.length, 0);
}

}  // namespace
}  // namespace vireloft
