/*
 * Checks conversion between numbered charsets, from raw buffers up to whole texts with encoded
 * mail words. The fixture gives a test its own converter with the table folder set, and Conv runs
 * one Convert call and hands back the bytes. Two kinds of state outlive a call: loaded code
 * tables, which the fixture unloads around a test, and the converter's own settings (entity flag,
 * mode, last pair), which later calls in the same test still see. The remaining tests cover the
 * free helpers for XML declarations, numeric references and text length, and then CCharsetText.
 */
#include "shared/base/charset/charset_converter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/base/charset/code_tables.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

// The source folder comes from the build as a string macro, so the tests find the tables whatever
// the working directory is.
const std::string kTables = std::string(VIRELOFT_SOURCE_DIR) + "/codetables";

class CharsetConverterTest : public ::testing::Test {
 protected:
  // Tables are unloaded without naming a converter, so they live outside converter_. Dropping them
  // first keeps a test from relying on tables that an earlier one loaded.
  void SetUp() override {
    UnloadCodeTablesForTest();
    converter_.SetTableFolder(kTables.c_str());
  }
  void TearDown() override { UnloadCodeTablesForTest(); }

  // The conversion's text; rc receives its result.
  std::string Conv(int from, int to, const std::string& in, int* rc = nullptr) {
    // A pointer that is still null after the call means that no text was returned, and Conv then
    // gives an empty string. Tests that must tell this from an empty conversion ask for rc.
    char* out = nullptr;
    int n = -1;
    int result = converter_.Convert(from, to, in.data(), static_cast<int>(in.size()), &out, &n);
    if (rc != nullptr) *rc = result;
    // The length is used because UCS-2 output holds zero bytes, at which a plain C string would
    // end.
    std::string text = out != nullptr ? std::string(out, n) : std::string();
    if (out != nullptr) {
      // The result must carry a terminator just past its n bytes, so the buffer holds at least n +
      // 1.
      EXPECT_EQ(out[n], '\0');
    }
    // The buffer belongs to the caller and is released with free, which accepts null as well.
    std::free(out);
    return text;
  }
  // Writes the units low byte first and without a mark: U+4E2D becomes 2D 4E. A character beyond
  // U+FFFF is already two units in the u16string and so gives four bytes.
  static std::string Ucs2(std::u16string s) {
    std::string out;
    for (char16_t c : s) {
      out += static_cast<char>(c & 0xFF);
      out += static_cast<char>(c >> 8);
    }
    return out;
  }
  CCharsetConverter converter_;
};

// Shows what becomes of a character the target lacks. E4 B8 AD is U+4E2D, decimal 20013: target 0
// writes it as a reference while the entity flag is on, and target 28 drops it.
TEST_F(CharsetConverterTest, Utf8ToLatin1WithAndWithoutEntities) {
  EXPECT_EQ(Conv(2, 0, "Caf\xC3\xA9"), "Caf&eacute;");
  EXPECT_EQ(Conv(2, 0, "\xE4\xB8\xAD"), "&#20013;");
  EXPECT_EQ(Conv(2, 28, "\xE4\xB8\xAD"), "");
  EXPECT_EQ(Conv(2, 0, "Plain ASCII <a>"), "Plain ASCII <a>");
  // Every ASCII byte converts to itself, references or not (pages skip the
  // conversion of ASCII text).
  std::string ascii;
  for (int c = 1; c < 0x80; ++c) ascii += char(c);
  EXPECT_EQ(Conv(2, 0, ascii), ascii);
  // One reference for the whole character, 128512 being 1F600 in hex, not one for each surrogate
  // half.
  EXPECT_EQ(Conv(2, 0, "\xF0\x9F\x98\x80"), "&#128512;");
  // With the flag off, é is written as its own byte E9 instead of a named entity.
  converter_.SetEntityFlag(false);
  EXPECT_EQ(Conv(2, 0, "Caf\xC3\xA9"), "Caf\xE9");
}

TEST_F(CharsetConverterTest, AsciiPrefixSurvivesUnmappableRest) {
  EXPECT_EQ(Conv(2, 28, "abc\xE4\xB8\xAD"), "abc");
  // The euro sign exists in target 28 as byte 80. The literals are split before "d" because it is
  // a hex digit and would otherwise join the escape in front of it.
  EXPECT_EQ(Conv(2, 28,
                 "abc\xE2\x82\xAC"
                 "d"),
            "abc\x80"
            "d");
}

// With the flag on, a reference such as 338 (hex 152) becomes one unit, while 233, which fits in a
// byte, stays as written. A number too long to be a character also stays text, and a zero byte in
// the input is dropped.
TEST_F(CharsetConverterTest, NumericReferencesInSingleByteText) {
  EXPECT_EQ(Conv(28, 3, "&#x0152;"), Ucs2(u"\u0152"));
  EXPECT_EQ(Conv(28, 3, "&#338;x"), Ucs2(u"\u0152x"));
  EXPECT_EQ(Conv(28, 3, "&#233;"), Ucs2(u"&#233;"));
  EXPECT_EQ(Conv(28, 3, "&#338 ;"), Ucs2(u"&#338 ;"));  // the ';' must close the digits
  EXPECT_EQ(Conv(28, 3, "&#99999999999999999999;"), Ucs2(u"&#99999999999999999999;"));
  EXPECT_EQ(Conv(28, 3, std::string("a\0b", 3)), Ucs2(u"ab"));
  converter_.SetEntityFlag(false);
  EXPECT_EQ(Conv(28, 3, "&#x0152;"), Ucs2(u"&#x0152;"));
}

// 88 9F is a two-byte character, U+4E9C, and the reference after it is still resolved although the
// flag is off.
TEST_F(CharsetConverterTest, ReferencesInShiftJisWhateverTheFlag) {
  converter_.SetEntityFlag(false);
  EXPECT_EQ(Conv(20, 3, "&#20013;"), Ucs2(u"\u4E2D"));
  EXPECT_EQ(Conv(20, 2, "\x88\x9F&#x4E2D;"), "\xE4\xBA\x9C\xE4\xB8\xAD");
  // A lead byte at the end has no partner and is dropped.
  EXPECT_EQ(Conv(20, 2, "a\x88"), "a");
}

TEST_F(CharsetConverterTest, RefusedPairs) {
  int rc = 0;
  // The pairs with -1 and 32 test numbers outside the charset range, the others pairs of known
  // charsets that are turned down.
  struct Case {
    int from;
    int to;
  } refused[] = {{4, 10}, {1, 0}, {32, 2}, {-1, 2}, {2, 32}, {13, 0}, {31, 0}, {29, 0}};
  for (const Case& c : refused) {
    Conv(c.from, c.to, "x", &rc);
    EXPECT_EQ(rc, kConvertBadPair) << c.from << "->" << c.to;
  }
  // The tables are unloaded again so that the empty folder is really searched and no table from
  // memory answers for it.
  UnloadCodeTablesForTest();
  testing::TempDir empty;
  converter_.SetTableFolder(empty.path().c_str());
  Conv(2, 19, "x", &rc);
  EXPECT_EQ(rc, kConvertTableMissing);
  converter_.SetTableFolder(kTables.c_str());
  Conv(18, 17, "x", &rc);
  EXPECT_EQ(rc, kConvertTableMissing);
}

// A failure here could also show as a test that does not end.
TEST_F(CharsetConverterTest, PairsWithoutAPathDoNotLoop) {
  int rc = 0;
  Conv(29, 2, "ab", &rc);
  EXPECT_EQ(rc, kConvertBadPair);
  Conv(29, 29, "ab", &rc);
  EXPECT_EQ(rc, kConvertBadPair);
  // The literal is converted to std::string at its first zero, so the input is the single byte
  // 'a', and it comes back unchanged.
  EXPECT_EQ(Conv(3, 3, "a\0", &rc), std::string("a"));
  EXPECT_EQ(rc, 0);
}

TEST_F(CharsetConverterTest, CheckConversionByMode) {
  // The answer depends on the mode as well as on the pair: 17 may go to 18 in mode -3 and to 2 in
  // mode 5, but not to 20 in mode 5. Numbers out of range, such as 32 or -2, give -2.
  struct Case {
    int mode;
    int from;
    int to;
    int result;
  } cases[] = {
      {-1, 0, 0, 0},   {-1, 10, 23, 0}, {-1, 0, 21, 0},  {-1, 30, 27, 0}, {-1, 28, 30, -2},
      {-1, 13, 2, 0},  {-1, 16, 4, -2}, {-3, 17, 18, 0}, {5, 17, 2, 0},   {5, 17, 20, -2},
      {55, 13, 24, 0}, {2, 8, 9, 0},    {2, 0, 8, -2},   {0, 0, 28, 0},   {57, 27, 2, 0},
      {58, 13, 24, 0}, {-7, 13, 24, 0}, {33, 13, 3, 0},  {-1, 0, 32, -2}, {-1, -2, 0, -2},
  };
  for (const Case& c : cases) {
    // The mode stays in the converter, so it is set again for each row.
    converter_.SetMode(c.mode);
    EXPECT_EQ(converter_.CheckConversion(c.from, c.to), c.result) << c.mode << ":" << c.from << "->" << c.to;
  }
}

TEST_F(CharsetConverterTest, Utf8DecoderRefusesMalformedSequences) {
  // A complete but forbidden sequence gives U+FFFD for its first byte, and the bytes after it are
  // read on their own: C0 AF, which would decode to '/', becomes FFFD and 00AF. A truncated
  // sequence is replaced as a whole, so E4 B8 gives a single FFFD.
  struct Case {
    const char* name;
    std::string in;
    std::u16string out;
  } cases[] = {
      {"overlong slash", "\xC0\xAF", u"\uFFFD\u00AF"},
      {"overlong NUL", std::string("\xC0\x80", 2), u"\uFFFD\u0080"},
      {"three-byte overlong", "\xE0\x80\xAF", u"\uFFFD\u0080\u00AF"},
      {"surrogate", "\xED\xA0\x80", u"\uFFFD\u00A0\u0080"},
      {"truncated at end", "a\xE4\xB8", u"a\uFFFD"},
      {"truncated before ASCII",
       "\xE4\xB8"
       "a",
       u"\uFFFD"
       u"a"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\u0090\u0080\u0080"},
      {"stray continuation", "\x80", u"\u0080"},
      {"four bytes", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"two bytes", "\xC3\xA9", u"\u00E9"},
  };
  for (const Case& c : cases) EXPECT_EQ(Conv(2, 3, c.in), Ucs2(c.out)) << c.name;
}

TEST_F(CharsetConverterTest, Utf8Encoder) {
  // The mark FF FE at the start is consumed and does not appear in the UTF-8 text.
  EXPECT_EQ(Conv(3, 2, "\xFF\xFE" + Ucs2(u"A\u00E9\u4E2D")), "A\xC3\xA9\xE4\xB8\xAD");
  EXPECT_EQ(Conv(3, 2, Ucs2(u"\U0001F600")), "\xF0\x9F\x98\x80");
  // A high surrogate without its partner becomes U+FFFD, and the unit after it is kept.
  EXPECT_EQ(Conv(3, 2,
                 Ucs2(u"\xD800"
                      u"a")),
            "\xEF\xBF\xBD"
            "a");
  EXPECT_EQ(Conv(3, 2, "A"), "A");  // an odd final byte is a unit
}

TEST_F(CharsetConverterTest, ThroughUcs2AndBetweenFamilies) {
  EXPECT_EQ(Conv(10, 11, "\xC0\xE1"), "\xE1\xC2");  // windows-1251 -> KOI8
  EXPECT_EQ(Conv(4, 5, "\xA2"), "\xB6");            // Ά moves in ISO-8859-7
  EXPECT_EQ(Conv(2, 20, "\xE4\xBA\x9C"), "\x88\x9F");
  EXPECT_EQ(Conv(2, 22, "\xE4\xBA\x9C"), "\xB0\xA1");
  // ESC $ B switches to two-byte characters and ESC ( B back to ASCII. The pair is B0 A1 of the
  // line above with the high bits cleared: 30 21, printed as "0!".
  EXPECT_EQ(Conv(2, 21, "a\xE4\xBA\x9C"), "a\x1b$B0!\x1b(B");
  EXPECT_EQ(Conv(22, 2, "\xB0\xA1"), "\xE4\xBA\x9C");
  EXPECT_EQ(Conv(21, 20, "\x1b$B0!\x1b(B"), "\x88\x9F");
  EXPECT_EQ(Conv(2, 19, "\xEA\xB0\x80"), "\xB0\xA1");
  EXPECT_EQ(Conv(17, 2, "\xD6\xD0"), "\xE4\xB8\xAD");
  EXPECT_EQ(Conv(18, 2, "\xA4\xA4"), "\xE4\xB8\xAD");
  int rc = 0;
  Conv(2, 21, "\xF0\x9F\x98\x80", &rc);
  EXPECT_EQ(rc, kConvertNoJapaneseText);
}

TEST_F(CharsetConverterTest, ConvertStringAdoptsOrLeavesTheText) {
  CStrBuf text("Caf\xC3\xA9");
  // On success the buffer takes over the new text and its length, here 4 bytes instead of 5.
  EXPECT_EQ(converter_.ConvertString(2, 28, text), 0);
  EXPECT_STREQ(text.c_str(), "Caf\xE9");
  EXPECT_EQ(text.length, 4);
  EXPECT_EQ(converter_.From(), 2);
  EXPECT_EQ(converter_.To(), 28);
  // A refused pair must leave the text as it was.
  EXPECT_EQ(converter_.ConvertString(4, 10, text), kConvertBadPair);
  EXPECT_STREQ(text.c_str(), "Caf\xE9");
  // The code page number 1252 leads to the same charset as 28.
  EXPECT_EQ(converter_.ConvertStringFromCodePage(1252, 2, text), 0);
  EXPECT_STREQ(text.c_str(), "Caf\xC3\xA9");
  // A marker address that is neither read nor freed. With empty input the call succeeds, sets the
  // length to 0 and must leave this pointer alone.
  char* untouched = reinterpret_cast<char*>(&text);
  int n = 5;
  EXPECT_EQ(converter_.Convert(2, 0, "x", 0, &untouched, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(untouched, reinterpret_cast<char*>(&text));
}

TEST_F(CharsetConverterTest, CopySingleByteTableOfTheLastSource) {
  uint32_t table[256] = {};
  CStrBuf text("x");
  // The table belongs to the source of the latest conversion, so converting any small text is
  // enough to select it.
  converter_.ConvertString(5, 2, text);
  EXPECT_EQ(converter_.CopySingleByteTable(table), 1);
  EXPECT_EQ(table[0xA1], 0x02BDu);
  converter_.ConvertString(31, 2, text);
  EXPECT_EQ(converter_.CopySingleByteTable(table), 0);
  // UTF-8 as the source has no table of 256 entries, so the copy reports 0.
  converter_.ConvertString(2, 3, text);
  EXPECT_EQ(converter_.CopySingleByteTable(table), 0);
}

TEST_F(CharsetConverterTest, TraditionalToSimplified) {
  char* out = nullptr;
  int n = 0;
  // The 5 bytes are one three-byte character, a blank and 'a'. U+570B becomes U+56FD, and the
  // ASCII after it is kept.
  ASSERT_EQ(converter_.ConvertTraditionalToSimplified(2, 2, "\xE5\x9C\x8B a", 5, &out, &n), 0);  // 國
  EXPECT_EQ(std::string(out, n), "\xE5\x9B\xBD a");                                              // 国
  std::free(out);
  // Reset so that the check after the refused call shows that no buffer was handed out, and so
  // that the freed one is not used again.
  out = nullptr;
  EXPECT_EQ(converter_.Mode(), 5);
  EXPECT_EQ(converter_.ConvertTraditionalToSimplified(2, 0, "a", 1, &out, &n), kConvertBadPair);
  EXPECT_EQ(out, nullptr);
}

TEST(CharsetOfXml, Declarations) {
  // The text is searched, not parsed: a declaration inside an XML comment still counts. Version
  // 1.1 gives -1 here, although DecideBodyCharset accepts it.
  struct Case {
    const char* text;
    int charset;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?><rss/>", 2},
      {"<?xml version='1.0' encoding='UTF-8'?>", 2},
      {"<?xml version=\"1.0\" encoding=\"windows-1251\" standalone=\"yes\"?>", 10},
      {"<?xml version=\"1.1\" encoding=\"utf-8\"?>", -1},
      {"<?xml version=\"1.0\" encoding=\"utf-8", -1},
      {"<?xml version=\"1.0\" encoding=\"latin-9\"?>", -1},
      {"<rss/>", -1},
      // The first declaration in double quotes wins over any in single quotes.
      {"<?xml version='1.0' encoding='KOI8-R'?><?xml version=\"1.0\" encoding=\"utf-8\"?>", 2},
      {"<?xml version=\"1.0\"?><!-- <?xml version='1.0' encoding='windows-1251'?> -->", 10},
      {"<?xml version='1.0' encoding='windows-1251'?><?xml version='1.0' encoding='utf-8'?>", 10},
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?><?xml version=\"1.0\" encoding=\"KOI8-R\"?>", 2},
      {"<?xml version=<?xml version=\"1.0\" encoding=\"utf-8\"?>", 2},
      {"<?xml version=\"1.0\" encoding=\"", -1},
      {"<?xml version=", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(CharsetOfXmlText(c.text), c.charset) << c.text;
  testing::TempDir dir;
  std::string path = dir.path() + "/feed.xml";
  testing::WriteText(path, "<?xml version=\"1.0\" encoding=\"KOI8-R\"?>\n<rss/>\n");
  EXPECT_EQ(CharsetOfXmlFile(path.c_str()), 11);
  // A file that cannot be opened gives the same -1 as a text without a declaration.
  EXPECT_EQ(CharsetOfXmlFile((dir.path() + "/missing.xml").c_str()), -1);
}

TEST(SetXmlEncodingTest, RewritesOnlyTheDeclaration) {
  CStrBuf text("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><p>ISO-8859-1 text</p>");
  // The arguments are the old and the new charset. The second "ISO-8859-1" lies outside the
  // declaration and must survive.
  EXPECT_EQ(SetXmlEncoding(text, 0, 2), 0);
  EXPECT_STREQ(text.c_str(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?><p>ISO-8859-1 text</p>");
  // The tag is matched in either case, and the quote style and the blank before "?>" are kept.
  CStrBuf single("<?XML version='1.0' encoding='utf-8' ?>");
  EXPECT_EQ(SetXmlEncoding(single, 2, 28), 0);
  EXPECT_STREQ(single.c_str(), "<?XML version='1.0' encoding='windows-1252' ?>");
  // An encoding attribute past the end of the declaration must not be taken for its own, and a
  // declaration that is not closed is left alone.
  for (const char* unchanged :
       {"<?xml version=\"1.0\"?><a encoding=\"x\"/>", "<a/>", "<?xml encoding=\"x\""}) {
    CStrBuf t(unchanged);
    EXPECT_EQ(SetXmlEncoding(t, 0, 2), -1);
    EXPECT_STREQ(t.c_str(), unchanged);
  }
}

TEST(NumericReference, Forms) {
  // Up to five decimal or four hex digits are taken: 99999 and 4e2D pass, 123456 and 12345 in hex
  // do not. The length tells a real zero from no reference, as "&#0;" gives value 0 with length 4.
  struct Case {
    const char* text;
    uint32_t value;
    int length;
  } cases[] = {
      {"&#20013;", 20013, 8}, {"&#x4e2D;", 0x4E2D, 8}, {"&#99999;", 99999, 8},
      {"&#123456;", 0, 0},    {"&#x12345;", 0, 0},     {"&#;", 0, 0},
      {"&#12", 0, 0},         {"&#0;", 0, 4},          {"&amp;", 0, 0},
  };
  for (const Case& c : cases) {
    int length = -1;
    EXPECT_EQ(ParseNumericReference(c.text, static_cast<int>(std::strlen(c.text)), &length), c.value)
        << c.text;
    EXPECT_EQ(length, c.length) << c.text;
  }
}

TEST(TextByteLengthTest, WideAndNarrow) {
  // Wide text ends at a zero unit, not at a zero byte, so the two letters count 4 bytes and the
  // terminator is left out.
  EXPECT_EQ(TextByteLength("a\0b\0\0\0", kCharsetUcs2), 4);
  EXPECT_EQ(TextByteLength("abc", kCharsetUtf8), 3);
}

TEST(CharsetTextTest, ConstructionSwitchesGlobalEntitiesOff) {
  // Switched on first, so that the false below can only come from the constructor. The flag is
  // global and stays off afterwards.
  GlobalCharsetConverter().SetEntityFlag(true);
  CCharsetText text("x");
  EXPECT_FALSE(GlobalCharsetConverter().EntityFlag());
}

TEST(CharsetTextTest, EncodedWordsToTarget) {
  // The base64 part decodes to "Caf" and C3 A9. With a null target, é then comes out as the single
  // byte E9.
  CCharsetText text("=?UTF-8?B?Q2Fmw6k=?= ok");
  EXPECT_EQ(text.ConvertEncodedWords(nullptr), 0);
  EXPECT_STREQ(text.c_str(), "Caf\xE9 ok");
  CCharsetText same("=?iso-8859-1?Q?Caf=E9?=");
  EXPECT_EQ(same.ConvertEncodedWords("ISO-8859-1"), 0);
  EXPECT_STREQ(same.c_str(), "Caf\xE9");
  CCharsetText unknown("=?x-unknown?Q?abc?=");
  // An unknown charset is reported as an error, yet the word is still decoded and its bytes are
  // kept as they are.
  EXPECT_EQ(unknown.ConvertEncodedWords("UTF-8"), kConvertBadPair);
  EXPECT_STREQ(unknown.c_str(), "abc");
  CCharsetText latin("=?ISO-8859-1?Q?Caf=E9?=");
  EXPECT_EQ(latin.DecodeWordsToUtf8(), 0);
  EXPECT_STREQ(latin.c_str(), "Caf\xC3\xA9");
}

}  // namespace
}  // namespace vireloft
