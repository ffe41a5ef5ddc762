/*
 * Checks how the charset of a feed body is chosen and how its bytes then become UTF-8. The tests
 * follow the path of a body: a charset name is read from a Content-Type value or from the XML
 * declaration, its label is looked up in the table, and DecideBodyCharset weighs the names against
 * the bytes to give a rule, a name and possibly an unknown label. That result feeds
 * AppendCharsetAsUtf8, while the iconv step is also driven directly with broken input and an
 * output limit. The tests are tables of input and expected output and share no variables.
 */
#include "shared/base/charset/body_charset.h"

#include <gtest/gtest.h>

#include <string>

namespace vireloft {
namespace {

// Turns the rule into a word so that a failing row prints something readable instead of an enum
// number. A value outside the switch gives "?", which no row expects, so it shows up as a failure.
const char* RuleName(CharsetRule rule) {
  switch (rule) {
    case CharsetRule::kByteOrderMark:
      return "mark";
    case CharsetRule::kUtf16Pattern:
      return "utf16";
    case CharsetRule::kDeclaration:
      return "declaration";
    case CharsetRule::kHttpCharset:
      return "http";
    case CharsetRule::kUtf8OverLatin1Claim:
      return "utf8-over-latin1";
    case CharsetRule::kUtf8AfterDeclaration:
      return "utf8-after-declaration";
    case CharsetRule::kUtf8Bytes:
      return "utf8-bytes";
    case CharsetRule::kUtf8WithStrayBytes:
      return "utf8-with-stray-bytes";
    case CharsetRule::kWindows1252Bytes:
      return "windows-1252-bytes";
    case CharsetRule::kLatin1Default:
      return "latin1";
  }
  return "?";
}

// Every input of the decision against every other: mark, UTF-16 pattern,
// declaration (known to the table, to iconv only, an alias, unknown,
// US-ASCII, none), HTTP charset (the same kinds) and the bytes (valid
// multibyte UTF-8, windows-1252 only, Latin-1, ASCII).
TEST(BodyCharsetTest, DecisionTable) {
  // C3 BC and C3 A9 are complete two-byte sequences, so this text is valid UTF-8 and not plain
  // ASCII.
  const std::string utf8Text = "<rss>f\xC3\xBCr Caf\xC3\xA9</rss>";
  // E9 is é in Latin-1. In UTF-8 it would open a three-byte sequence, but '<' follows, so these
  // bytes cannot pass as UTF-8.
  const std::string latinText = "<rss>Caf\xE9</rss>";
  // 93 and 94 are curly quotes in windows-1252 but control codes in ISO-8859-1, which is what sets
  // this text apart from latinText.
  const std::string windowsText = "<rss>\x93quoted\x94</rss>";
  const std::string asciiText = "<rss>plain</rss>";
  // A declaration that names no encoding. It still counts as evidence: the same windowsText gives
  // "windows-1252-bytes" behind it and "latin1" without it.
  const std::string bare = "<?xml version=\"1.0\"?>";
  auto declared = [](const char* name) {
    return std::string("<?xml version=\"1.0\" encoding=\"") + name + "\"?>";
  };
  // A null http means that no header charset is given, which differs from the empty string in one
  // of the last rows. The field unknown holds the label expected in unknownName, empty when the
  // names met were understood. The UTF-16 bodies are built with an explicit length of 6, since a
  // plain literal would end at its first zero byte.
  const struct {
    std::string body;
    const char* http;
    const char* rule;
    const char* name;
    const char* unknown;
  } cases[] = {
      // 1. A mark outweighs everything after it.
      {"\xEF\xBB\xBF" + declared("windows-1251") + latinText, "ISO-8859-1", "mark", "UTF-8", ""},
      {" \xEF\xBB\xBF" + bare + asciiText, nullptr, "mark", "UTF-8", ""},
      {std::string("\xFF\xFE<\0r\0", 6), "windows-1251", "mark", "UTF-16LE", ""},
      // 2. UTF-16 without its mark.
      {std::string("\0<\0?\0x", 6), "ISO-8859-1", "utf16", "UTF-16BE", ""},
      {std::string("<\0?\0x\0", 6), nullptr, "utf16", "UTF-16LE", ""},
      // 3. The declaration outweighs the header, however it is written.
      {declared("windows-1251") + latinText, nullptr, "declaration", "windows-1251", ""},
      {declared("windows-1251") + latinText, "ISO-8859-1", "declaration", "windows-1251", ""},
      {"\n<?xml version=\"1.0\" encoding = \"UTF-8\"?>" + utf8Text, "ISO-8859-1", "declaration", "UTF-8", ""},
      {"\r\n  <?xml version='1.0' encoding='utf-8' ?>" + utf8Text, "windows-1252", "declaration", "UTF-8",
       ""},
      {"<?xml version=\"1.1\" encoding=\"windows-1251\"?>" + latinText, "koi8-r", "declaration",
       "windows-1251", ""},
      {declared("ISO-8859-9") + latinText, "windows-1251", "declaration", "ISO-8859-9", ""},
      {declared("cp1252") + windowsText, nullptr, "declaration", "windows-1252", ""},
      {declared("latin1") + latinText, nullptr, "declaration", "windows-1252", ""},
      {declared("GBK") + latinText, nullptr, "declaration", "GB2312", ""},
      {declared("x-mac-cyrillic") + latinText, nullptr, "declaration", "MAC-CYRILLIC", ""},
      {declared("ISO-8859-1") + utf8Text, nullptr, "declaration", "windows-1252", ""},
      // US-ASCII and unknown names leave it to the next rules.
      {declared("US-ASCII") + latinText, "windows-1251", "http", "windows-1251", ""},
      {declared("US-ASCII") + utf8Text, nullptr, "utf8-bytes", "UTF-8", ""},
      {declared("x-no-such") + latinText, "windows-1251", "http", "windows-1251", "x-no-such"},
      {declared("x-no-such") + latinText, nullptr, "latin1", "windows-1252", "x-no-such"},
      {declared("x-no-such") + latinText, "x-nor-this", "latin1", "windows-1252", "x-no-such"},
      // 4. The header where the declaration names nothing.
      {bare + latinText, "windows-1251", "http", "windows-1251", ""},
      {bare + latinText, "cp1251", "http", "windows-1251", ""},
      {bare + latinText, "koi8-u", "http", "koi8-u", ""},
      {latinText, "ISO-8859-1", "http", "windows-1252", ""},
      {bare + windowsText, "ISO-8859-1", "http", "windows-1252", ""},
      {bare + utf8Text, "ISO-8859-1", "utf8-over-latin1", "UTF-8", ""},
      {utf8Text, "latin1", "utf8-over-latin1", "UTF-8", ""},
      {bare + utf8Text, "US-ASCII", "utf8-over-latin1", "UTF-8", ""},
      {bare + latinText, "US-ASCII", "latin1", "windows-1252", ""},
      {bare + latinText, "UTF-8", "http", "UTF-8", ""},
      {bare + latinText, "x-no-such", "latin1", "windows-1252", "x-no-such"},
      {bare + latinText, "UTF-8//TRANSLIT", "latin1", "windows-1252", "UTF-8//TRANSLIT"},
      // 5. to 7. No claim.
      {"junk" + bare + "<rss>\xC3\xA9 \xE9</rss>", nullptr, "utf8-after-declaration", "UTF-8", ""},
      {utf8Text, nullptr, "utf8-bytes", "UTF-8", ""},
      // The whole body decides: a Latin-1 byte before the UTF-8 ones leaves
      // them UTF-8, with or without a declaration.
      {bare + "<rss>Caf\xE9 f\xC3\xBCr</rss>", nullptr, "utf8-with-stray-bytes", "UTF-8", ""},
      {"<rss>\x93q\x94 f\xC3\xBCr</rss>", nullptr, "utf8-with-stray-bytes", "UTF-8", ""},
      {bare + windowsText, nullptr, "windows-1252-bytes", "windows-1252", ""},
      {windowsText, nullptr, "latin1", "windows-1252", ""},
      {bare + latinText, nullptr, "latin1", "windows-1252", ""},
      {bare + asciiText, "", "latin1", "windows-1252", ""},
      {"", nullptr, "latin1", "windows-1252", ""},
  };
  for (const auto& c : cases) {
    // The null check is needed because appending a null char pointer to a std::string is
    // undefined.
    SCOPED_TRACE(c.body + " | " + (c.http != nullptr ? c.http : "(none)"));
    // The length is passed along with the pointer, so the zero bytes inside the UTF-16 bodies do
    // not cut them short.
    const BodyCharset d = DecideBodyCharset(c.body.data(), int(c.body.size()), c.http);
    EXPECT_STREQ(RuleName(d.rule), c.rule);
    // The name is the charset to read with, not the label as written: "latin1" and "ISO-8859-1"
    // both come out as windows-1252, and "GBK" as GB2312.
    EXPECT_EQ(d.name, c.name);
    // When both sources name something unknown, the declaration's label is the one reported:
    // "x-no-such" against the header's "x-nor-this" leaves "x-no-such".
    EXPECT_EQ(d.unknownName, c.unknown);
  }
}

TEST(BodyCharsetTest, LabelsOfTheTableResolveToTheirRows) {
  // The labels vary in case, in separators and in prefix: "WINDOWS_1251", "win-1251" and "cp1251"
  // must reach the same row. An unknown row here does not mean an unreadable charset, as
  // ISO-8859-9 has no row and is still accepted as a declaration in the decision table.
  const struct {
    const char* label;
    int row;
  } cases[] = {
      {"UTF-8", kCharsetUtf8},
      {"utf8", kCharsetUtf8},
      {"ISO-8859-1", kCharsetIso88591},
      {"latin1", kCharsetIso88591},
      {"ISO_8859-1", kCharsetIso88591},
      {"iso8859-1", kCharsetIso88591},
      {"l1", kCharsetIso88591},
      {"ascii", kCharsetUsAscii},
      {"windows-1252", kCharsetWindows1252},
      {"cp1252", kCharsetWindows1252},
      {"Windows1252", kCharsetWindows1252},
      {"win-1252", kCharsetWindows1252},
      {"x-cp1252", kCharsetWindows1252},
      {"cp1251", kCharsetCyrillic},
      {"win-1251", kCharsetCyrillic},
      {"WINDOWS_1251", kCharsetCyrillic},
      {"koi8-r", kCharsetCyrillicKoi8},
      {"cp1250", kCharsetEasternEuropean},
      {"latin2", kCharsetEasternEuropeanIso},
      {"cp1254", kCharsetTurkish},
      {"cp866", kCharsetCyrillicDos},
      {"cp850", kCharsetIbm850},
      {"tis620", kCharsetThai},
      {"windows-874", kCharsetThai},
      {"GBK", kCharsetGb2312},
      {"gb_2312", kCharsetGb2312},
      {"big5", kCharsetBig5},
      {"euc-kr", kCharsetKorean},
      {"shift-jis", kCharsetShiftJis},
      {"Shift_JIS", kCharsetShiftJis},
      {"iso-2022-jp", kCharsetJis},
      {"EUC_JP", kCharsetEucJp},
      // Charsets the table lacks stay unknown to it.
      {"ISO-8859-9", kCharsetUnknown},
      {"ISO-8859-15", kCharsetUnknown},
      {"koi8-u", kCharsetUnknown},
      {"macintosh", kCharsetUnknown},
      {"IBM855", kCharsetUnknown},
      {"ISO-10646-UCS-2", kCharsetUnknown},
      {"", kCharsetUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(CharsetRowOfLabel(c.label), c.row) << c.label;
  // A null label must be answered like an empty one, without being read.
  EXPECT_EQ(CharsetRowOfLabel(nullptr), kCharsetUnknown);
}

TEST(BodyCharsetTest, ContentTypeCharset) {
  // The parameter name matches in either case, blanks around '=' are skipped, and quotes of both
  // kinds are taken off. The value ends at ';' or at a line break, so a following header line does
  // not leak into the name. The word charset without '=' yields nothing.
  const struct {
    const char* contentType;
    const char* charset;
  } cases[] = {
      {"text/xml; charset=ISO-8859-1", "ISO-8859-1"},
      {"text/xml; CharSet=windows-1251; x=y", "windows-1251"},
      {"text/xml;charset=\"utf-8\"", "utf-8"},
      {"text/xml; charset = 'koi8-u' ", "koi8-u"},
      {"application/rss+xml; charset=utf-8\r\nX: y", "utf-8"},
      {"text/xml", ""},
      {"text/xml; charset", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentTypeCharset(c.contentType), c.charset) << c.contentType;
  // A missing header arrives as null and reads as no charset.
  EXPECT_EQ(ContentTypeCharset(nullptr), "");
}

TEST(BodyCharsetTest, DeclaredEncodingIsReadAsXmlWritesIt) {
  // Line breaks may come before the declaration, but an element may not. A value whose quote is
  // not closed gives no name, and neither does "<?xml-stylesheet", which merely starts with the
  // same letters.
  const struct {
    std::string text;
    const char* name;  // null: none
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "UTF-8"},
      {"\n\n<?xml version=\"1.0\" encoding = \"UTF-8\" ?>", "UTF-8"},
      {"<?xml version='1.0' encoding='koi8-u'?>", "koi8-u"},
      {"<?xml\tversion=\"1.0\"\tencoding=\"cp1252\" standalone=\"yes\"?>", "cp1252"},
      {"<?xml version=\"1.0\" standalone=\"yes\"?>", nullptr},
      {"<?xml version=\"1.0\" encoding=\"UTF-8?>", nullptr},
      {"<rss><?xml version=\"1.0\" encoding=\"UTF-8\"?>", nullptr},
      {"<?xml-stylesheet href=\"a\"?>", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    std::string name;
    const bool found = DeclaredXmlEncoding(c.text.data(), int(c.text.size()), name);
    EXPECT_EQ(found, c.name != nullptr) << c.text;
    // The expected name is compared only when there is one, because comparing a std::string with a
    // null pointer is undefined. A wrong result for found has already been reported above.
    if (found && c.name != nullptr) {
      EXPECT_EQ(name, c.name) << c.text;
    }
  }
}

// Each name feeds give, with a text in that charset: read into the same
// UTF-8 text.
TEST(BodyCharsetTest, CharsetNamesReadTheirText) {
  // The same byte differs between the charsets, so a wrong table shows in the text: A4 is the euro
  // sign in ISO-8859-15 but the currency sign in ISO-8859-1. In the UTF-7 row, "+AOk-" is base64
  // for the unit 00E9, which is é.
  const struct {
    const char* label;
    std::string bytes;
    const char* utf8;
  } cases[] = {
      {"ISO-8859-9",
       "T\xFCrk\xE7"
       "e \xFD\xFE\xFDk",
       "Türkçe ışık"},
      {"ISO-8859-15", "5 \xA4", "5 €"},
      {"cp1252", "\x80 \x84q\x93", "€ „q“"},
      {"windows-1252", "\x80 \x84q\x93", "€ „q“"},
      {"cp1251", "\xCF\xF0\xE8\xE2\xE5\xF2", "Привет"},
      {"win-1251", "\xCF\xF0\xE8\xE2\xE5\xF2", "Привет"},
      {"koi8-u", "\xF5\xCB\xD2\xC1\xA7\xCE\xC1 \xAD", "Україна ґ"},
      {"KOI8-R", "\xF0\xD2\xC9\xD7\xC5\xD4", "Привет"},
      {"macintosh", "Caf\x8E \xD0 \x9F", "Café – ü"},
      {"x-mac-cyrillic", "\x8F\xF0\xE8\xE2\xE5\xF2", "Привет"},
      {"IBM855", "\xDD\xE1\xB7\xEB\xA8\xE5", "Привет"},
      {"latin1", "Caf\xE9", "Café"},
      {"ISO-8859-7", "\xE1\xE2\xE3", "αβγ"},
      {"windows-1250", "\x8A\x9A", "Šš"},
      {"UTF-7", "+AOk-t+AOk-", "été"},
      {"Big5", "\xA4\xA4\xA4\xE5", "中文"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The label goes through a real declaration, so the row tests the choice of the charset
    // together with the reading of its bytes.
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"" + std::string(c.label) + "\"?><a>" + c.bytes + "</a>";
    const BodyCharset d = DecideBodyCharset(body.data(), int(body.size()), nullptr);
    // If another rule had decided, the conversion below would run with a charset other than the
    // row's, so the test stops here.
    ASSERT_EQ(d.rule, CharsetRule::kDeclaration);
    CStrBuf out;
    // Just the row's bytes are converted, not the markup around them, which keeps the expected
    // text free of the declaration.
    ASSERT_TRUE(AppendCharsetAsUtf8(d, c.bytes.data(), int(c.bytes.size()), 1000, out));
    EXPECT_STREQ(out.c_str(), c.utf8);
  }
}

TEST(BodyCharsetTest, IconvReadsBadBytesAsReplacementWithinItsLimit) {
  // The UTF-8 form of U+FFFD, the replacement character.
  const std::string replacement = "\xEF\xBF\xBD";
  // A bad lead byte is replaced alone and the byte after it is read again. In "\xC3(" the '('
  // cannot continue C3, so the result is the replacement and then '('. In the EUC-JP row 21 is no
  // second byte after A4, so it stays as '!'.
  const struct {
    const char* charset;
    std::string bytes;
    std::string utf8;
  } cases[] = {
      // A byte the charset leaves out, a bad pair, a pair cut off at the end.
      {"ISO-8859-8",
       "a\xFF"
       "b",
       "a" + replacement + "b"},
      {"EUC-JP", "x\xA4\x21y", "x" + replacement + "!y"},
      {"BIG5", "ok\xA4", "ok" + replacement},
      {"UTF-8", "\xC3(", replacement + "("},
      {"ISO-8859-9", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.charset);
    CStrBuf out;
    ASSERT_TRUE(AppendIconvAsUtf8(c.charset, c.bytes.data(), int(c.bytes.size()), 1000, out));
    // The empty row may leave the buffer without data, and a std::string must not be built from a
    // null pointer.
    EXPECT_EQ(std::string(out.data != nullptr ? out.data : "", size_t(out.length)), c.utf8);
  }
  // The output stops at the limit.
  const std::string cyrillic(100000, '\xE0');
  // E0 is a Cyrillic letter in ISO-8859-5 and takes two bytes in UTF-8, so the 100000 input bytes
  // need 200000 bytes of output.
  CStrBuf out;
  // Reaching the limit is reported as false, and the length must still be within the 50000
  // allowed.
  EXPECT_FALSE(AppendIconvAsUtf8("ISO-8859-5", cyrillic.data(), int(cyrillic.size()), 50000, out));
  EXPECT_LE(out.length, 50000);
  CStrBuf whole;
  // The limit equals the need exactly, so output that just fits must count as a success.
  ASSERT_TRUE(AppendIconvAsUtf8("ISO-8859-5", cyrillic.data(), int(cyrillic.size()), 200000, whole));
  EXPECT_EQ(whole.length, 200000);
  // Names iconv does not read, or would read with options, are refused.
  for (const char* name : {"x-no-such", "UTF-8//TRANSLIT", "", "UTF-16"}) {
    CStrBuf none;
    EXPECT_FALSE(IconvReadsCharset(name)) << name;
  }
  // The accepted name guards against a check that would simply refuse everything.
  EXPECT_TRUE(IconvReadsCharset("ISO-8859-9"));
}

}  // namespace
}  // namespace vireloft
