/*
 * Checks the charset table, the codecs and the loader of the double-byte code tables. A charset is
 * a row index throughout: the lookups turn a name or code page into one, the registry turns a
 * single-byte index into a codec, and the loader fills a forward and a reverse map for a
 * double-byte index. The registry and the loaded maps are shared by the whole process. Keys of the
 * double-byte maps hold the second byte in the high half: bytes 88 9F are key 0x9F88.
 */
#include "shared/base/charset/charset_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "shared/base/charset/charset_codec.h"
#include "shared/base/charset/code_tables.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

// MIME names and plain names are separate columns, and -1 means no row. The first MIME match of
// windows-1250 is row 14, its first plain match row 30. MIME matching ignores case, as the two
// spellings of iso-8859-1 show.
TEST(CharsetTable, LookupsFindTheFirstMatchingRow) {
  struct Case {
    const char* name;
    int byMime;
    int byName;
  } cases[] = {
      {"iso-8859-1", 0, -1},    {"ISO-8859-1", 0, -1}, {"US-ASCII", 1, -1}, {"windows-1250", 14, 30},
      {"ASCII", -1, 0},         {"utf-8", 2, -1},      {"UTF8", -1, 2},     {"Shift_JIS", 20, -1},
      {"windows-1252", 28, 28}, {"unknown", 29, -1},   {"", -1, -1},        {"latin-9", -1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CharsetIndexByMimeName(c.name), c.byMime) << c.name;
    EXPECT_EQ(CharsetIndexByName(c.name), c.byName) << c.name;
  }
  EXPECT_EQ(CharsetIndexByMimeName(nullptr), -1);
  EXPECT_EQ(CharsetIndexByName(nullptr), -1);
}

// Two rows can carry one code page, and the lower is returned: 1250 gives 14, although row 30 has
// the plain name windows-1250.
TEST(CharsetTable, CodePageLookupTakesTheLowerOfSharedRows) {
  EXPECT_EQ(CharsetIndexByCodePage(20932), 21);
  EXPECT_EQ(CharsetIndexByCodePage(28592), 15);
  EXPECT_EQ(CharsetIndexByCodePage(65001), 2);
  EXPECT_EQ(CharsetIndexByCodePage(1250), 14);
  EXPECT_EQ(CharsetIndexByCodePage(0), -1);
  EXPECT_EQ(CharsetIndexByCodePage(12345), -1);
}

TEST(CharsetTable, NamesOfIndexes) {
  EXPECT_STREQ(CharsetNameOfIndex(-2), "Default");
  EXPECT_STREQ(CharsetNameOfIndex(32), "Unknown");
  EXPECT_STREQ(CharsetNameOfIndex(-1), "Unknown");
  EXPECT_STREQ(CharsetNameOfIndex(19), "KS_C_5601-1987");
  EXPECT_STREQ(CharsetInternalNameOfIndex(29), "UCS2CHINESETRAD_UCS2CHINESESIMP");
  EXPECT_STREQ(CharsetInternalNameOfIndex(-2), "Default");
  // Charset indexes are used as subscripts of the table, so a row must sit at the position its
  // index field states. A row inserted without renumbering fails here.
  for (int i = 0; i < kCharsetCount; ++i) EXPECT_EQ(CharsetTable[i].index, i);
}

TEST(CharsetTable, SingleByteCharsets) {
  for (int i = 0; i < kCharsetCount; ++i) {
    bool expected = i == 0 || i == 1 || (i >= 4 && i <= 16) || (i >= 23 && i <= 28) || i == 30 || i == 31;
    EXPECT_EQ(IsSingleByteCharset(i), expected) << i;
  }
  EXPECT_FALSE(IsSingleByteCharset(-1));
  EXPECT_FALSE(IsSingleByteCharset(32));
}

TEST(CharsetCodec, RegistryCreatesCodecsOnlyForTableRows) {
  CCharsetCodecRegistry& registry = CCharsetCodecRegistry::Instance();
  for (int i : {2, 3, 17, 18, 19, 20, 21, 22, 29, -1, 32}) EXPECT_EQ(registry.GetCodec(i), nullptr) << i;
  for (int i = 0; i < kCharsetCount; ++i) {
    if (IsSingleByteCharset(i)) {
      EXPECT_NE(registry.GetCodec(i), nullptr) << i;
    }
  }
  EXPECT_EQ(registry.GetCodec(4), registry.GetCodec(4));
}

// Each row is checked both ways, byte to code point and back. The ISO-8859-1 row reads 0x80 as the
// euro sign, as windows-1252 does. Codes such as 0xF899 lie in the private use area: they give a
// byte a code point of its own, so that it still returns to the same byte.
TEST(CharsetCodec, ForwardAndReverseCells) {
  CCharsetCodecRegistry& registry = CCharsetCodecRegistry::Instance();
  struct Case {
    int charset;
    uint32_t byte;
    uint32_t code;
  } cases[] = {
      {0, 0x80, 0x20AC},  {0, 0x81, 0x0081},  {0, 0xE9, 0x00E9},  {1, 0x80, 0x20AC},  {28, 0x9D, 0x009D},
      {30, 0x8C, 0x015A}, {30, 0xA1, 0x02C7}, {4, 0xAA, 0xF8F9},  {6, 0xCA, 0x05BA},  {6, 0xDF, 0xF893},
      {8, 0x8A, 0x008A},  {8, 0xFF, 0xF899},  {11, 0xAE, 0x045E}, {11, 0xA4, 0x0454}, {13, 0xFF, 0xF8C8},
      {25, 0xA5, 0xF8FD}, {23, 0x80, 0x0410}, {27, 0x82, 0x00E9}, {12, 0xB0, 0x0410}, {26, 0xA1, 0x0104},
      {9, 0xC7, 0x0627},  {15, 0xA9, 0x0160},
  };
  for (const Case& c : cases) {
    const CAbstractCharsetCodec* codec = registry.GetCodec(c.charset);
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->ForwardCell(c.byte), c.code) << c.charset << " " << c.byte;
    EXPECT_EQ(codec->ReverseCell(c.code), c.byte) << c.charset << " " << c.byte;
  }
}

TEST(CharsetCodec, PatchedCodecKeepsTheWindowsMeaningInReverse) {
  const CAbstractCharsetCodec* greekIso = CCharsetCodecRegistry::Instance().GetCodec(5);
  EXPECT_EQ(greekIso->ForwardCell(0xA1), 0x02BDu);
  EXPECT_EQ(greekIso->ReverseCell(0x02BD), 0xA1u);
  // A replaced code point keeps its byte: windows-1253 B5 was U+00B5.
  EXPECT_EQ(greekIso->ForwardCell(0xB5), 0x0385u);
  EXPECT_EQ(greekIso->ReverseCell(0x00B5), 0xB5u);
  const CAbstractCharsetCodec* hebrewIso = CCharsetCodecRegistry::Instance().GetCodec(7);
  EXPECT_EQ(hebrewIso->ForwardCell(0xAF), 0x203Eu);
  EXPECT_EQ(hebrewIso->ReverseCell(0x203E), 0xAFu);
  // Two code points lead to one byte here, U+203E, which AF reads as, and U+00AF. The reverse side
  // is therefore not a strict inverse of the forward side.
  EXPECT_EQ(hebrewIso->ReverseCell(0x00AF), 0xAFu);
  // Bytes 80-9F keep the Windows meaning.
  EXPECT_EQ(greekIso->ForwardCell(0x80), 0x20ACu);
  ASSERT_NE(greekIso->Table(), nullptr);
  EXPECT_EQ((*greekIso->Table())[0xA1], 0x02BDu);
  // The Windows row's own table is untouched.
  EXPECT_EQ(CCharsetCodecRegistry::Instance().GetCodec(4)->ForwardCell(0xA1), 0x0385u);
}

TEST(CharsetCodec, CodePointSetHoldsTheReferenceableCodes) {
  const CCodePointSetCodec* set = CCharsetCodecRegistry::Instance().GetCodePointSet();
  EXPECT_EQ(NumericReferenceSet().count, 298);
  for (uint32_t code : {0x0100u, 0x0152u, 0x03A9u, 0x2122u, 0xFB02u}) EXPECT_EQ(set->ForwardCell(code), code);
  // A member code comes back as itself and these as 0, so 0 means not in the set.
  for (uint32_t code : {0x00E9u, 0x00FFu, 0x03A2u, 0x4E2Du, 0x2011u}) EXPECT_EQ(set->ForwardCell(code), 0u);
  EXPECT_EQ(set->ReverseCell(0x0152), 0u);
}

// Gives each case its own folder and no loaded tables. Unloading in TearDown as well keeps the
// small made-up tables from reaching tests outside this fixture.
class CodeTableLoader : public ::testing::Test {
 protected:
  void SetUp() override { UnloadCodeTablesForTest(); }
  void TearDown() override { UnloadCodeTablesForTest(); }
  void Write(const char* name, const std::string& text) { testing::WriteText(dir_ / name, text); }
  testing::TempDir dir_;
};

// The base follows the prefix of the number, as in C, so 0102 is octal: 1*64 + 2 = 66. A rejected
// line leaves its cells at 0, and the load as a whole still returns 0.
TEST_F(CodeTableLoader, ReadsNumbersInEveryBaseAndSkipsBadLines) {
  Write("korean_ucs2.tbl",
        "0x41-0x41\n"
        "  0xA1B0-0xAC00\n"  // leading blanks
        "0102-0x99\n"        // octal left
        "no dash here\n"
        "0x10000-0x41\n"  // left out of range
        "0x47-70000\n"    // right out of range
        "-1-0x43\n"       // negative
        "99999999999999999999999-0x44\n"
        "0x45-\n");
  ASSERT_EQ(LoadCodeTable(kCharsetKorean, dir_.path().c_str()), 0);
  const DoubleByteMap* map = GetDoubleByteMap(kCharsetKorean);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->forward[0x41], 0x41);
  EXPECT_EQ(map->forward[0xA1B0], 0xAC00);
  EXPECT_EQ(map->reverse[0xAC00], 0xA1B0);
  EXPECT_EQ(map->forward[66], 0x99);
  EXPECT_EQ(map->forward[0x47], 0);
  EXPECT_EQ(map->forward[0x45], 0);
  EXPECT_EQ(map->reverse[0x43], 0);
  EXPECT_EQ(map->reverse[0x44], 0);
}

// Key 0x4581 is bytes 81 45. Both rows map to U+30FB, so the way back needs one winner: 0x4581
// holds even though the 0x5081 row comes later, while the forward map still reads 0x5081.
TEST_F(CodeTableLoader, ShiftJisMiddleDotIsAlways8145) {
  Write("shiftjis_ucs2.tbl", "0x4581-0x30FB\n0x5081-0x30FB\n");
  ASSERT_EQ(LoadCodeTable(kCharsetShiftJis, dir_.path().c_str()), 0);
  EXPECT_EQ(GetDoubleByteMap(kCharsetShiftJis)->reverse[0x30FB], 0x4581);
  EXPECT_EQ(GetDoubleByteMap(kCharsetShiftJis)->forward[0x5081], 0x30FB);
}

// The refusal concerns the reverse map. Key 0x41B0 has second byte 41, which GB2312 does not take:
// forward still reads 0x1111, but the reverse of 0x1111 stays 0. Big5 does take 41, so 0x3333
// leads back to 0x41A4, but it refuses 80.
TEST_F(CodeTableLoader, GbAndBig5RefusePairsWithBadSecondBytes) {
  Write("chsimplified_ucs2.tbl", "0x41B0-0x1111\n0xA1B0-0x2222\n0x41-0x41\n");
  Write("chtraditional_ucs2.tbl", "0x41A4-0x3333\n0x80A4-0x4444\n0xA1A4-0x5555\n");
  ASSERT_EQ(LoadCodeTable(kCharsetGb2312, dir_.path().c_str()), 0);
  ASSERT_EQ(LoadCodeTable(kCharsetBig5, dir_.path().c_str()), 0);
  const DoubleByteMap* gb = GetDoubleByteMap(kCharsetGb2312);
  EXPECT_EQ(gb->forward[0x41B0], 0x1111);
  EXPECT_EQ(gb->reverse[0x1111], 0);
  EXPECT_EQ(gb->reverse[0x2222], 0xA1B0);
  const DoubleByteMap* big5 = GetDoubleByteMap(kCharsetBig5);
  EXPECT_EQ(big5->reverse[0x3333], 0x41A4);
  EXPECT_EQ(big5->reverse[0x4444], 0);
  EXPECT_EQ(big5->reverse[0x5555], 0xA1A4);
}

TEST_F(CodeTableLoader, MissingFileFailsAndLaterLoadSucceeds) {
  // -3 is the missing file. The failure must not mark the charset as loaded, or the second call
  // would not read the file written in between.
  EXPECT_EQ(LoadCodeTable(kCharsetKorean, dir_.path().c_str()), -3);
  EXPECT_FALSE(IsCodeTableLoaded(kCharsetKorean));
  Write("korean_ucs2.tbl", "0x41-0x41\n");
  EXPECT_EQ(LoadCodeTable(kCharsetKorean, dir_.path().c_str()), 0);
  EXPECT_TRUE(IsCodeTableLoaded(kCharsetKorean));
  EXPECT_EQ(LoadCodeTable(kCharsetUtf8, dir_.path().c_str()), -2);
}

TEST_F(CodeTableLoader, MissingFolderIsCreated) {
  std::string folder = dir_.path() + "/a/b/codetables";
  EXPECT_EQ(LoadCodeTable(kCharsetKorean, folder.c_str()), -3);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST_F(CodeTableLoader, LongLinesAndAtMost65536Reads) {
  // A line longer than the 99-byte read splits into two reads; reads stop
  // after 65,536 whatever the file holds.
  std::string text = std::string(120, ' ') + "0x41-0x42\n";
  // The first line has 130 characters and takes two reads, of 99 and 31. That leaves 65,534 reads
  // for these 65,536 lines, so the limit is reached before the 0x45 line and its cell stays 0.
  for (int i = 0; i < 65536; ++i) text += "0x43-0x44\n";
  text += "0x45-0x46\n";
  Write("korean_ucs2.tbl", text);
  ASSERT_EQ(LoadCodeTable(kCharsetKorean, dir_.path().c_str()), 0);
  const DoubleByteMap* map = GetDoubleByteMap(kCharsetKorean);
  EXPECT_EQ(map->forward[0x43], 0x44);
  EXPECT_EQ(map->forward[0x45], 0);
}

TEST_F(CodeTableLoader, ShippedTablesLoad) {
  std::string folder = std::string(VIRELOFT_SOURCE_DIR) + "/codetables";
  for (int charset : {17, 18, 19, 20, 29}) EXPECT_EQ(LoadCodeTable(charset, folder.c_str()), 0) << charset;
  EXPECT_EQ(GetDoubleByteMap(kCharsetShiftJis)->forward[0x9F88], 0x4E9C);  // 88 9F
  EXPECT_EQ(GetTraditionalToSimplifiedMap()[0x570B], 0x56FD);              // 國 -> 国
  // A code with no simplified form maps to itself rather than to 0.
  EXPECT_EQ(GetTraditionalToSimplifiedMap()[0x0041], 0x0041);
}

}  // namespace
}  // namespace vireloft
