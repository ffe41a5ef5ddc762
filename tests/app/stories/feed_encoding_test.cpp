// Feeds in the encodings and with the references real publishers use,
// compared with iconv's reading of the same bytes.
#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

#include "app/stories/feed_parser.h"
#include "shared/base/charset/charset_table.h"
#include "shared/base/charset/code_tables.h"
#include "shared/base/xml/xml_document.h"

namespace vireloft {
namespace {

// Builds small RSS bodies in memory, parses them and checks the UTF-8 texts, the charset note and
// the repaired byte count left in the CStoryList. FeedIconv turns UTF-8 text into a feed's
// charset, OneItemFeed wraps it in markup, and ParseFeedText runs ParseFeed with the same fixed
// arguments for every test. The FeedCharsets fixture loads the double-byte tables before its
// tests, since those charsets are read through them. The later tests cover declared names, UTF-16,
// named references and stray bytes.
constexpr int64_t kEncodingContentTime = 1797076800;  // 2026-12-12 12:00:00 UTC

// Converts the whole text in one call. A character the target charset lacks makes iconv return -1
// and fails the running test, so a case's title must be writable in its charset.
std::string FeedIconv(const char* from, const char* to, const std::string& text) {
  iconv_t cd = iconv_open(to, from);
  EXPECT_NE(cd, iconv_t(-1)) << from << " -> " << to;
  if (cd == iconv_t(-1)) return "";
  // Four output bytes for each input byte, plus 16 for short extras such as shift sequences or a
  // byte order mark, so the single call doesn't run out of room.
  std::string out(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char* at = out.data();
  size_t outLeft = out.size();
  EXPECT_NE(iconv(cd, &in, &inLeft, &at, &outLeft), size_t(-1)) << from << " -> " << to;
  // A call without input writes the closing shift sequence of a stateful charset. Without it an
  // ISO-2022-JP title could end in double-byte mode, and the markup after it would be read as
  // Japanese.
  iconv(cd, nullptr, nullptr, &at, &outLeft);
  iconv_close(cd);
  // outLeft is the unused tail of the buffer; cutting it off leaves just the bytes written,
  // including any zero bytes of UTF-16.
  out.resize(out.size() - outLeft);
  return out;
}

int ParseFeedText(CStoryList& list, const std::string& text, CStrBuf* errorOut = nullptr) {
  // The size goes along with the data because UTF-16 bodies contain zero bytes, at which a plain C
  // string would end.
  CStrBuf body(int(text.size()), text.data());
  CStrBuf error;
  int result = ParseFeed(list, body, kEncodingContentTime, error, nullptr, "http://feed.example/rss", "note",
                         nullptr, "cat");
  // Copied on success as well as on failure, so a caller can print the text with whichever
  // assertion fails.
  if (errorOut != nullptr) errorOut->Set(error.c_str());
  return result;
}

// An RSS 2.0 feed of one item; declaration empty: none.
std::string OneItemFeed(const std::string& declaration, const std::string& title,
                        const std::string& description) {
  return declaration +
         "<rss version=\"2.0\"><channel><title>Channel</title><link>http://feed.example/</link>"
         "<item><title>" +
         title + "</title><link>http://feed.example/1</link><description>" + description +
         "</description></item></channel></rss>";
}

class FeedCharsets : public ::testing::Test {
 protected:
  // Runs once for the suite, before its first test. The tables come from the source tree, and a
  // load result other than 0 fails the suite here instead of as garbled titles later.
  static void SetUpTestSuite() {
    const std::string folder = std::string(VIRELOFT_SOURCE_DIR) + "/codetables";
    for (int charset : {kCharsetGb2312, kCharsetBig5, kCharsetKorean, kCharsetShiftJis})
      ASSERT_EQ(LoadCodeTable(charset, folder.c_str()), 0) << charset;
  }
};

TEST_F(FeedCharsets, EachMultibyteCharsetGivesIconvsTitle) {
  // The titles include awkward characters: ソ and 表 in Shift_JIS and 功 in Big5 have 0x5C, the
  // backslash, as their second byte. 镕 is in GBK but not in GB2312, and 똠 is in CP949 but not in
  // EUC-KR, which is why the KS_C_5601-1987 case is written with CP949.
  const struct {
    const char* declared;
    const char* iconvName;
    const char* title;
  } cases[] = {
      {"GB2312", "GB2312", "中文新闻标题：经济"},
      {"GBK", "GBK", "中文新闻 镕"},
      {"Big5", "BIG5", "中文新聞標題 功夫"},
      {"Shift_JIS", "SHIFT_JIS", "日本語のニュース ソフト 表示"},
      {"EUC-JP", "EUC-JP", "日本語のニュース ソフト 表示"},
      {"ISO-2022-JP", "ISO-2022-JP", "日本語のニュース"},
      {"EUC-KR", "EUC-KR", "한국어 뉴스 2024년"},
      {"KS_C_5601-1987", "CP949", "서울 날씨 똠방각하"},
  };
  for (const auto& c : cases) {
    // XML allows either quote around the encoding name, so each charset is declared both ways.
    for (const char* quote : {"\"", "'"}) {
      SCOPED_TRACE(std::string(c.declared) + quote);
      const std::string title = FeedIconv("UTF-8", c.iconvName, c.title);
      const std::string declaration =
          std::string("<?xml version=\"1.0\" encoding=") + quote + c.declared + quote + "?>\n";
      CStoryList list;
      CStrBuf error;
      ASSERT_EQ(ParseFeedText(list, OneItemFeed(declaration, title, "x &amp; " + title), &error), 0)
          << error.c_str();
      ASSERT_EQ(list.Count(), 1);
      // The expected text is iconv's reading of the very bytes put in the feed, not the literal
      // above, so a table that maps a character differently from iconv fails here.
      EXPECT_EQ(std::string(list.At(0)->title.c_str()), FeedIconv(c.iconvName, "UTF-8", title));
      EXPECT_EQ(std::string(list.At(0)->Description().c_str()),
                "x & " + FeedIconv(c.iconvName, "UTF-8", title));
    }
  }
}

// Names feeds declare for charsets the table has under another name, or
// lacks: each title reads as the UTF-8 text it was written from, with a
// bare ampersand and a description read as well.
TEST(FeedCharsetNames, DeclaredNamesReadTheirText) {
  // Many titles hold characters that a wrong charset would change: the euro sign is 0xA4 in
  // ISO-8859-15, a byte ISO-8859-1 reads as the currency sign ¤.
  const struct {
    const char* declared;
    const char* iconvName;
    const char* title;
  } cases[] = {
      {"ISO-8859-9", "ISO-8859-9", "Türkçe ışık"},
      {"iso-8859-15", "ISO-8859-15", "Prix 5 € œuvre"},
      {"cp1252", "CP1252", "€ „Zitat“ – Ärger"},
      {"win-1252", "CP1252", "5 € — “q”"},
      {"cp1251", "CP1251", "Привет, мир"},
      {"win-1251", "CP1251", "Новости дня"},
      {"koi8-u", "KOI8-U", "Україна ґанок їжак"},
      {"macintosh", "MACINTOSH", "Café – über"},
      {"x-mac-cyrillic", "MAC-CYRILLIC", "Привет мир"},
      {"IBM855", "IBM855", "Привет мир"},
      {"latin1", "ISO-8859-1", "Café Zürich"},
      {"utf8", "UTF-8", "für Café €"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    const std::string title = FeedIconv("UTF-8", c.iconvName, c.title);
    const std::string declaration = std::string("<?xml version=\"1.0\" encoding=\"") + c.declared + "\"?>\n";
    CStoryList list;
    CStrBuf error;
    ASSERT_EQ(ParseFeedText(list, OneItemFeed(declaration, title + " &amp; co", title), &error), 0)
        << error.c_str();
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(std::string(list.At(0)->title.c_str()), std::string(c.title) + " & co");
    EXPECT_EQ(std::string(list.At(0)->Description().c_str()), c.title);
    // An empty note shows that the declared name was recognized, and not that a fallback happened
    // to read the text correctly.
    EXPECT_STREQ(list.CharsetNote().c_str(), "");
  }
}

// An unknown name doesn't fail the parse: 0xE9 is read as é through windows-1252, giving the UTF-8
// bytes C3 A9, and the note records the choice. The same list is then parsed into again to show
// that the note belongs to one body only.
TEST(FeedCharsetNames, AnUnknownNameIsNotedWithTheCharsetRead) {
  CStoryList list;
  CStrBuf error;
  ASSERT_EQ(ParseFeedText(list, OneItemFeed("<?xml version=\"1.0\" encoding=\"x-no-such\"?>", "Caf\xE9", "d"),
                          &error),
            0)
      << error.c_str();
  ASSERT_EQ(list.Count(), 1);
  EXPECT_STREQ(list.At(0)->title.c_str(), "Caf\xC3\xA9");
  EXPECT_STREQ(list.CharsetNote().c_str(), "charset 'x-no-such' is not known; read as windows-1252");
  // The next body's parse starts without it.
  ASSERT_EQ(ParseFeedText(list, OneItemFeed("<?xml version=\"1.0\"?>", "Caf\xE9", "d"), &error), 0);
  EXPECT_STREQ(list.CharsetNote().c_str(), "");
}

// A leading newline before the declaration, blanks around its '=': the
// declaration is still the one read.
TEST(FeedCharsetNames, DeclarationAfterANewlineWithBlanks) {
  for (const char* declared : {"UTF-8", "ISO-8859-9"}) {
    SCOPED_TRACE(declared);
    // In ISO-8859-9 the letters ı and ş are 0xFD and 0xFE, which windows-1252 reads as ý and þ, so
    // a declaration that was missed would show in the title.
    const std::string title = FeedIconv("UTF-8", declared, "Café ış");
    CStoryList list;
    CStrBuf error;
    const std::string declaration =
        std::string("\n<?xml version = \"1.0\" encoding = \"") + declared + "\" ?>";
    ASSERT_EQ(ParseFeedText(list, OneItemFeed(declaration, title, "d"), &error), 0) << error.c_str();
    ASSERT_EQ(list.Count(), 1);
    EXPECT_STREQ(list.At(0)->title.c_str(), "Café ış");
  }
}

TEST(FeedUtf16, WithAndWithoutMarkAsIconvReadsIt) {
  // Korean text, an accented letter and an emoji beyond U+FFFF, which UTF-16 writes as the
  // surrogate pair D83D DE00, so both units have to be joined into one character.
  const std::string title = "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 caf\xC3\xA9 \xF0\x9F\x98\x80 `quoted`";
  const std::string feed =
      OneItemFeed("<?xml version=\"1.0\" encoding=\"UTF-16\"?>", title, "d&eacute;j&agrave;");
  // The declaration says only UTF-16, so without a mark the byte order has to come from the bytes
  // themselves: '<' is 3C 00 in little endian and 00 3C in big endian. With blanks in front, the
  // first unit is a blank instead.
  const struct {
    const char* name;
    bool mark;
    const char* lead;  // blanks before the document
  } cases[] = {
      {"UTF-16LE", true, ""},   {"UTF-16BE", true, ""},        {"UTF-16LE", false, ""},
      {"UTF-16BE", false, ""},  {"UTF-16LE", false, "\r\n  "}, {"UTF-16BE", false, "\n"},
      {"UTF-16LE", true, "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.mark ? " with mark" : " without mark") + " lead " +
                 std::to_string(std::strlen(c.lead)));
    std::string body = FeedIconv("UTF-8", c.name, c.lead + feed);
    // Converters named with a byte order write no mark of their own. EF BB BF is U+FEFF in UTF-8,
    // so it becomes FF FE or FE FF here and stands before any leading blanks.
    if (c.mark) body = FeedIconv("UTF-8", c.name, "\xEF\xBB\xBF") + body;
    CStoryList list;
    CStrBuf error;
    ASSERT_EQ(ParseFeedText(list, body, &error), 0) << error.c_str();
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(std::string(list.At(0)->title.c_str()), title);
    EXPECT_STREQ(list.At(0)->Description().c_str(), "d\xC3\xA9j\xC3\xA0");
    EXPECT_STREQ(list.At(0)->link.c_str(), "http://feed.example/1");
    EXPECT_TRUE(list.utf8);
  }
}

TEST(FeedHtmlEntities, NamedReferencesInTitlesAndDescriptions) {
  // Named references are mixed with raw bytes of the declared charset, such as 0x93 and 0x94 for
  // curly quotes in windows-1252, and both must come out as UTF-8. Some expected strings are split
  // because a hex escape takes in every hex digit after it: \xA0 followed directly by b would be
  // one escape.
  const struct {
    const char* declaration;
    const char* title;
    const char* expectedTitle;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "Caf&eacute; &mdash; news&hellip;",
       "Caf\xC3\xA9 \xE2\x80\x94 news\xE2\x80\xA6"},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "a&nbsp;b",
       "a\xC2\xA0"
       "b"},
      {"<?xml version=\"1.0\"?>", "&laquo;Caf&eacute;&raquo;",
       "\xC2\xAB"
       "Caf\xC3\xA9\xC2\xBB"},
      {"", "&euro;5 &copy; &trade;",
       "\xE2\x82\xAC"
       "5 \xC2\xA9 \xE2\x84\xA2"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", "Caf&eacute; \xE9t\xE9",
       "Caf\xC3\xA9 \xC3\xA9t\xC3\xA9"},
      {"<?xml version=\"1.0\" encoding=\"windows-1252\"?>", "&oacute; \x93q\x94",
       "\xC3\xB3 \xE2\x80\x9Cq\xE2\x80\x9D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    CStoryList list;
    CStrBuf error;
    ASSERT_EQ(ParseFeedText(list, OneItemFeed(c.declaration, c.title, "one &hellip; two&agrave;"), &error), 0)
        << error.c_str();
    ASSERT_EQ(list.Count(), 1);
    EXPECT_STREQ(list.At(0)->title.c_str(), c.expectedTitle);
    EXPECT_STREQ(list.At(0)->RawDescription().c_str(), "one \xE2\x80\xA6 two\xC3\xA0");
  }
}

// &eacute; in the same title is a known name, so the error can only come from &foo;. One such
// reference fails the whole parse, and the list holds no story afterwards.
TEST(FeedHtmlEntities, UnknownNameLosesTheFeedAsBefore) {
  CStoryList list;
  CStrBuf error;
  EXPECT_EQ(
      ParseFeedText(list, OneItemFeed("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "Caf&eacute; &foo;", "d"),
                    &error),
      kXmlParseError);
  EXPECT_NE(std::string(error.c_str()).find("undefined entity"), std::string::npos) << error.c_str();
  EXPECT_EQ(list.Count(), 0);
}

TEST(FeedStrayBytes, DeclaredUtf8WithAStrayByteIsRepaired) {
  // Each stray byte is read as windows-1252 and counted once. In the second case 0x93 and 0x94
  // count as two, while the 0x94 that ends the valid dash E2 80 94 doesn't count. In the third,
  // 0xEF could start a three-byte character, but v can't continue it, so it becomes ï.
  const struct {
    const char* declaration;
    std::string title;
    const char* expected;
    int repaired;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "\xA9 2024 Caf\xC3\xA9", "\xC2\xA9 2024 Caf\xC3\xA9", 1},
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?>", "\x93Quote\x94 \xE2\x80\x94",
       "\xE2\x80\x9CQuote\xE2\x80\x9D \xE2\x80\x94", 2},
      {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "na\xEFve", "na\xC3\xAFve", 1},
      // Found UTF-8 by its first character, a stray byte later.
      {"<?xml version=\"1.0\"?>", "Caf\xC3\xA9 \xA9", "Caf\xC3\xA9 \xC2\xA9", 1},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "Caf\xC3\xA9", "Caf\xC3\xA9", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.title));
    CStoryList list;
    // A stale count, so the last case, which expects 0, shows that the parse sets the number even
    // when nothing is repaired.
    list.SetRepairedBytes(99);
    CStrBuf error;
    ASSERT_EQ(ParseFeedText(list, OneItemFeed(c.declaration, c.title, "d"), &error), 0) << error.c_str();
    ASSERT_EQ(list.Count(), 1);
    EXPECT_STREQ(list.At(0)->title.c_str(), c.expected);
    EXPECT_EQ(list.RepairedBytes(), c.repaired);
  }
}

// In ISO-8859-1 the byte 0xE9 is simply é, so it is converted like any other letter and the count
// stays 0.
TEST(FeedStrayBytes, OtherCharsetsAreNotRepaired) {
  CStoryList list;
  CStrBuf error;
  ASSERT_EQ(ParseFeedText(
                list, OneItemFeed("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", "Caf\xE9", "d"), &error),
            0)
      << error.c_str();
  EXPECT_STREQ(list.At(0)->title.c_str(), "Caf\xC3\xA9");
  EXPECT_EQ(list.RepairedBytes(), 0);
}

}  // namespace
}  // namespace vireloft
