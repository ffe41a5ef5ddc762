/*
 * Checks how page text gets from UTF-8 into the charset a page declares. The first tests call the
 * functions directly: one finds the declared charset, one converts a whole text, and that
 * conversion is the reference for the digest and the join, which work on pieces. The later tests
 * configure a page through PagesWorld, run the engine's steps and read the output back with
 * PageCheck, mainly to compare what a reader sees. The text constants feed both the settings and
 * the expected results.
 */
#include "app/pages/page_charset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/pages/page.h"
#include "app/pages/page_delivery.h"
#include "app/pages/publishing_engine.h"
#include "shared/base/charset/charset_table.h"
#include "shared/mail/store/email_store.h"
#include "tests/app/pages/pages_testutil.h"

namespace vireloft {
namespace page_charset_test {
namespace {

using testing::PagesWorld;
using testing::ReadText;
using testing::WriteText;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The charset is the expected result. The prefix test also uses -1, for a text whose declaration
// may still come and which therefore must not decide.
struct DeclarationCase {
  PageTextKind kind;
  const char* text;
  int charset;
};

// The tag name has to be exactly meta, in upper or lower case, so metadata is passed over. The
// value may be quoted either way or not at all, and may sit inside a content attribute. A name
// that is not known gives kCharsetUnknown; the default is kept for texts without a declaration.
TEST(PageCharsetTest, OutputsDeclareTheirCharset) {
  const DeclarationCase cases[] = {
      {PageTextKind::kHtml, "<html><head><meta charset=\"UTF-8\"><title>x</title>", kCharsetUtf8},
      {PageTextKind::kHtml, "<HTML><META CHARSET='windows-1251'>", kCharsetCyrillic},
      {PageTextKind::kHtml, "<meta charset=utf-8/>", kCharsetUtf8},
      {PageTextKind::kHtml,
       "<meta name=\"x\"><meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">",
       kCharsetUtf8},
      {PageTextKind::kHtml, "<meta charset=\"x-no-such\">", kCharsetUnknown},
      // No declaration: ISO-8859-1, as pages have always been written.
      {PageTextKind::kHtml, "<html><metadata charset=\"UTF-8\"><p>charset=UTF-8</p>", kCharsetIso88591},
      {PageTextKind::kHtml, "", kCharsetIso88591},
      {PageTextKind::kXml, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><rss/>", kCharsetIso88591},
      {PageTextKind::kXml, "\xEF\xBB\xBF <?xml version='1.0' encoding = 'utf-8' ?><rss/>", kCharsetUtf8},
      {PageTextKind::kXml, "<?xml version=\"1.0\" encoding=\"x-no-such\"?><rss/>", kCharsetUnknown},
      // No declaration, or one without an encoding: UTF-8.
      {PageTextKind::kXml, "<?xml version=\"1.0\"?><rss encoding=\"ISO-8859-1\"/>", kCharsetUtf8},
      {PageTextKind::kXml, "<rss/><?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", kCharsetUtf8},
  };
  for (const DeclarationCase& c : cases) {
    const std::string text = c.text;
    EXPECT_EQ(DeclaredPageCharset(c.kind, int(text.size()), text.data()), c.charset) << text;
  }
  // A declaration after a long page of other tags, and one cut by the end.
  std::string page = "<html><head><title>x</title></head><body>";
  while (page.size() < 100000) page += "<li><a href=\"/a\">Story</a> <meta-data> <</li>\n";
  // The filler is full of near misses, a <meta-data> tag and a lone < on each line. They must
  // neither count as a declaration nor stop the search for a later one.
  EXPECT_EQ(DeclaredPageCharset(PageTextKind::kHtml, int(page.size()), page.data()), kCharsetIso88591);
  EXPECT_EQ(DeclaredPageCharset(PageTextKind::kHtml, int(page.size() + 6), (page + "<META ").data()),
            kCharsetIso88591);
  page += "<Meta charset=\"UTF-8\">";
  EXPECT_EQ(DeclaredPageCharset(PageTextKind::kHtml, int(page.size()), page.data()), kCharsetUtf8);
  // Two bytes fewer drop the closing quote and bracket, and the value UTF-8 still counts.
  EXPECT_EQ(DeclaredPageCharset(PageTextKind::kHtml, int(page.size() - 2), page.data()), kCharsetUtf8);
  // Ten bytes fewer leave "<Meta charse", where the attribute name itself is cut, so the default
  // applies again.
  EXPECT_EQ(DeclaredPageCharset(PageTextKind::kHtml, int(page.size() - 10), page.data()), kCharsetIso88591);
}

struct EncodingCase {
  PageTextKind kind;
  int charset;
  const char* in;
  const char* out;
};

// A prefix decides the charset only when nothing after it can change it:
// each prefix of each text, followed by each of the tails, declares what
// the prefix decided.
TEST(PageCharsetTest, APrefixDecidesTheDeclarationWhateverFollows) {
  const DeclarationCase cases[] = {
      {PageTextKind::kHtml,
       "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"ISO-8859-1\"><title>T</title></head><body>",
       kCharsetIso88591},
      {PageTextKind::kHtml, "<html><meta name=\"a\"><META http-equiv=x content='text/html; charset=UTF-8'>",
       kCharsetUtf8},
      {PageTextKind::kHtml, "<html><metadata><meta charset=\"\"><meta charset=koi8-r/><p>",
       kCharsetCyrillicKoi8},
      {PageTextKind::kHtml, "<h>No declaration at all</h>", -1},
      {PageTextKind::kXml, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><rss><channel>", kCharsetIso88591},
      {PageTextKind::kXml, "\xEF\xBB\xBF\n <?xml version='1.0'?><rss>", kCharsetUtf8},
      {PageTextKind::kXml, "<rss version=\"2.0\"><channel>", kCharsetUtf8},
      {PageTextKind::kXml, "  <c>x</c>", kCharsetUtf8},
  };
  // Each tail but the empty one could finish something a prefix left open: "<html><me" plus the
  // second tail becomes a meta tag, "ISO-8859-1" can grow into "ISO-8859-11", and "<?" can become
  // an XML declaration. A prefix that claims to decide too early is caught when the joined text
  // declares something else.
  const char* const tails[] = {"",
                               "ta charset=\"UTF-8\">",
                               "<meta charset=\"windows-1251\">",
                               "-8\">",
                               "1\">",
                               " charset=utf-8>",
                               "xml version=\"1.0\" encoding=\"koi8-r\"?>",
                               " encoding=\"windows-1251\"?>",
                               "?>",
                               "\xBB\xBF<?xml version='1.0' encoding='ISO-8859-1'?>"};
  for (const DeclarationCase& c : cases) {
    const std::string text = c.text;
    int decided = 0;
    for (size_t length = 0; length <= text.size(); ++length) {
      bool prefixDecides = false;
      const int charset = DeclaredPageCharset(c.kind, int(length), text.data(), &prefixDecides);
      // Undecided prefixes are skipped, since more text may change their answer. The others are
      // counted so that the text without a declaration can be checked to have none.
      if (!prefixDecides) continue;
      ++decided;
      for (const char* tail : tails) {
        const std::string whole = text.substr(0, length) + tail;
        EXPECT_EQ(DeclaredPageCharset(c.kind, int(whole.size()), whole.data()), charset)
            << "decided by " << length << " bytes of " << text << ", then " << tail;
      }
    }
    // The whole text decides when it declares (or cannot declare later).
    bool wholeDecides = false;
    const int charset = DeclaredPageCharset(c.kind, int(text.size()), text.data(), &wholeDecides);
    // HTML without a meta tag stays undecided even at its full length, because one can still
    // follow. XML without a declaration does decide, because "<rss" at the start leaves no place
    // for one later.
    EXPECT_EQ(wholeDecides, c.charset != -1) << text;
    if (c.charset != -1) {
      EXPECT_EQ(charset, c.charset) << text;
    } else {
      EXPECT_EQ(decided, 0) << text;
    }
  }
}

// Text with characters of two to four bytes, bytes that are no UTF-8 and a
// run longer than a conversion piece without an ASCII byte.
std::string MixedText() {
  std::string text;
  // Literals are split where a hex digit follows an escape, as the 5 after \xAC, which the escape
  // would otherwise take in. The last two parts meet inside a character: \xC3 ends one and \xA9
  // starts the next, so joined they are a valid e acute, unlike the lone bytes before them.
  const char* const parts[] = {"<p>caf\xC3\xA9 ",
                               "\xE2\x82\xAC"
                               "5 ",
                               "\xF0\x9D\x84\x9E",
                               "\xCE\xA9",
                               " bad \xC3 x \xA9 y \xE2\x82 z\xC3",
                               "\xA9</p>\n"};
  // A round adds 44 bytes, so round 3 comes long before the limit of 153600 and the run of 80000
  // bytes is sure to be in the text.
  for (int round = 0; text.size() < 150 * 1024; ++round) {
    for (const char* part : parts) text += part;
    // A run longer than a piece with no ASCII byte in it.
    if (round == 3)
      for (int i = 0; i < 40000; ++i) text += "\xC3\xA9";
  }
  return text;
}

struct ConversionCase {
  PageTextKind kind;
  int charset;
};
const ConversionCase kConversions[] = {
    {PageTextKind::kHtml, kCharsetIso88591},     {PageTextKind::kXml, kCharsetIso88591},
    {PageTextKind::kHtml, kCharsetWindows1252},  {PageTextKind::kHtml, kCharsetUsAscii},
    {PageTextKind::kHtml, kCharsetCyrillicKoi8}, {PageTextKind::kXml, kCharsetUtf8},
    {PageTextKind::kHtml, kCharsetShiftJis}};

// The digest taken span by span, with spans that cut characters and spans
// without an ASCII byte, is the digest of the whole text converted at once.
TEST(PageCharsetTest, DigestOfSpansIsTheDigestOfTheWholeConversion) {
  const std::string text = MixedText();
  for (const ConversionCase& c : kConversions) {
    CStrBuf whole;
    AppendInCharset(c.kind, c.charset, int(text.size()), text.data(), whole);
    // The conversion in one call is the reference, so this test shows that both ways agree, not
    // that the bytes themselves are right.
    const uint64_t expected = DeliveryDigest(whole.data, size_t(whole.length));
    // Spans of 1 to 37 bytes, of one byte, and one span of everything.
    for (const int step : {0, 1, int(text.size())}) {
      CWrittenDigest digest(c.kind, c.charset);
      unsigned seed = 7;
      for (size_t at = 0; at < text.size();) {
        seed = seed * 1103515245u + 12345u;
        // Step 0 stands for varying lengths: the remainder of 37 plus 1 gives 1 to 37. The minimum
        // keeps the last span inside the text.
        const size_t length = std::min(text.size() - at, size_t(step != 0 ? step : 1 + (seed >> 16) % 37));
        digest.Add(text.data() + at, int(length));
        digest.Add(text.data() + at, 0);
        at += length;
      }
      EXPECT_EQ(digest.Finish(), expected) << "charset " << c.charset << ", spans of " << step;
    }
  }
}

// Parts cut anywhere (through characters, empty, without an ASCII byte),
// converted apart and joined in order, are the whole text converted.
TEST(PageCharsetTest, PartsConvertedApartJoinAsTheWhole) {
  const std::string text = MixedText();
  for (const ConversionCase& c : kConversions) {
    CStrBuf whole;
    AppendInCharset(c.kind, c.charset, int(text.size()), text.data(), whole);
    for (const int step : {0, 1, 2, 3, 5000, int(text.size())}) {
      // A deque does not move its elements when it grows at the end, so parts handed to the join
      // keep their addresses until the pieces are read. Being declared first, it also outlives the
      // join.
      std::deque<WrittenPart> parts;
      CWrittenJoin join(c.kind, c.charset);
      unsigned seed = 11;
      for (size_t at = 0; at < text.size();) {
        seed = seed * 1103515245u + 12345u;
        // Unlike the digest's spans, these lengths start at 0, so step 0 also makes empty parts.
        // The position then stays where it is and the next turn draws a new length.
        const size_t length = std::min(text.size() - at, size_t(step != 0 ? step : (seed >> 16) % 41));
        WrittenPart& part = parts.emplace_back();
        // The call gets only this part's bytes, so a character cut by either end cannot be
        // finished here. The join has to complete it from the neighbouring parts.
        ConvertWrittenPart(c.kind, c.charset, int(length), text.data() + at, part);
        join.Add(part);
        at += length;
      }
      join.Finish();
      std::string joined;
      for (const CWrittenJoin::Piece& piece : join.Pieces()) joined.append(piece.bytes, size_t(piece.length));
      EXPECT_EQ(int64_t(joined.size()), join.Length());
      // Comparing inside EXPECT_TRUE keeps a failure message to the two sizes, where EXPECT_EQ
      // would print texts of more than 150 KB.
      EXPECT_TRUE(joined == std::string(whole.data, size_t(whole.length)))
          << "charset " << c.charset << ", parts of " << step << ": " << joined.size() << " bytes against "
          << whole.length;
    }
  }
}

// E6 9D B1 is U+6771, 26481 in decimal, hence &#26481; where the charset has no such character. In
// HTML an e acute becomes &eacute; even for ISO-8859-1, but XML predefines only five names, so
// there it is the byte E9, or &#233; in US-ASCII. The surrogate ED A0 80 and the overlong C0 AF
// are not valid UTF-8 and pass unchanged.
TEST(PageCharsetTest, CharactersOutsideTheCharsetBecomeReferences) {
  // e acute, Tokyo, a grinning face (beyond the 16-bit range), a Cyrillic Zhe.
  const EncodingCase cases[] = {
      {PageTextKind::kHtml, kCharsetIso88591, "<p a=\"\xC3\xA9\">\xC3\x9C \xE6\x9D\xB1 \xF0\x9F\x98\x80</p>",
       "<p a=\"&eacute;\">&Uuml; &#26481; &#128512;</p>"},
      {PageTextKind::kXml, kCharsetIso88591,
       "<t>\xC3\xA9\xC3\x9C \xE6\x9D\xB1 \xF0\x9F\x98\x80 \xE2\x82\xAC</t>",
       "<t>\xE9\xDC &#26481; &#128512; &#8364;</t>"},
      {PageTextKind::kHtml, kCharsetUtf8, "\xC3\xA9 \xE6\x9D\xB1 \xF0\x9F\x98\x80 \xE9",
       "\xC3\xA9 \xE6\x9D\xB1 \xF0\x9F\x98\x80 \xE9"},
      {PageTextKind::kXml, kCharsetUsAscii, "\xC3\xA9<", "&#233;<"},
      {PageTextKind::kHtml, kCharsetCyrillic, "\xD0\x96\xC3\xA9", "\xC6&#233;"},
      {PageTextKind::kXml, kCharsetWindows1252, "\xE2\x82\xAC\xC3\xA9\xE6\x9D\xB1", "\x80\xE9&#26481;"},
      // Double-byte and unknown charsets: ASCII with references.
      {PageTextKind::kHtml, kCharsetShiftJis, "a\xE6\x9D\xB1", "a&#26481;"},
      {PageTextKind::kXml, kCharsetUnknown, "\xC3\xA9", "&#233;"},
      // Bytes that are no UTF-8 were written in the page's charset.
      {PageTextKind::kHtml, kCharsetIso88591, "caf\xE9 \xC3\xA9 \xE6\x9D", "caf\xE9 &eacute; \xE6\x9D"},
      {PageTextKind::kXml, kCharsetIso88591, "\xED\xA0\x80\xC0\xAF", "\xED\xA0\x80\xC0\xAF"},
  };
  for (const EncodingCase& c : cases) {
    CStrBuf out("<");
    AppendInCharset(c.kind, c.charset, int(std::strlen(c.in)), c.in, out);
    EXPECT_EQ(std::string(out.c_str()), std::string("<") + c.out) << c.in << " in " << c.charset;
  }
}

// Latin, CJK and emoji text in a page name, in each kind of template and
// in a story.
constexpr char kName[] =
    "Actualit\xC3\xA9s \xC3\x9Cn\xC3\xAF"
    "code \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80";
constexpr char kHeaderText[] =
    "Mod\xC3\xA8le \xE2\x80\x93 \xC3\x9C"
    "ber \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80";
constexpr char kStoryText[] = "Story \xC2\xBB";
// The title as a reader sees it, with a plain ampersand. UnicodeFeed holds the same title with
// &amp;, so the two must change together.
constexpr char kTitle[] =
    "Caf\xC3\xA9 \xC3\x9C"
    "ber \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80 & more";
constexpr char kSender[] =
    "R\xC3\xA9"
    "daction \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80";
constexpr char kXmlText[] = "Fil \xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80";

// The date matters as well: 11 June 2026 is a Thursday, from which the date names test expects its
// day and month.
std::string UnicodeFeed() {
  // The story title holds an escaped ampersand.
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\"><channel><title>S</title>") +
         "<item><title>Caf\xC3\xA9 \xC3\x9C"
         "ber \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80 &amp; more</title>" +
         "<link>http://example.org/a</link><pubDate>Thu, 11 Jun 2026 01:00:00 +0000</pubDate></item>" +
         "</channel></rss>";
}

// The one charset goes into both the meta tag and the XML declaration. The mail has no charset
// setting of its own here, and the output test expects it in the same one.
std::string UnicodePage(const std::string& charset) {
  return std::string("[Feeds]\r\nFeed0Name=S\r\nFeed0URL=http://example.org/s\r\n[Pages]\r\nPage0Name=") +
         kName +
         "\r\nPage0Page=www/page.html\r\nPage0DaysOld=0\r\n"
         "Page0TemplateHeader=<!DOCTYPE html><html><head><meta charset=\"" +
         charset + "\"><title><?QVT_PAGENAME?></title></head><body><p>" + kHeaderText +
         "</p><ul>\r\n"
         "Page0TemplateStory=<li>" +
         kStoryText +
         "</li><li><?QVT_TITLE?></li>\r\n"
         "Page0TemplateFooter=</ul></body></html>\r\n"
         "Page0EnableXML=Yes\r\nPage0XMLFileName=www/page.xml\r\nPage0XMLHostComment=No\r\n"
         "Page0XMLTemplateHeader=<?xml version=\"1.0\" encoding=\"" +
         charset + "\"?><rss version=\"2.0\"><channel><title><?QVT_PAGENAME?></title><description>" +
         kXmlText +
         "</description>\r\n"
         "Page0XMLTemplateStory=<item><title><?QVT_TITLE?></title></item>\r\n"
         "Page0XMLTemplateFooter=</channel></rss>\r\n"
         "Page0EnableEmail=Yes\r\nPage0EmailList=reader@example.org\r\n";
}

// The one queued mail's text.
std::string QueuedMail(CEmailStore& queue) {
  std::unique_ptr<CQueuedEmail> mail(queue.FirstQueued());
  std::string text;
  if (mail == nullptr) return text;
  while (auto piece = mail->NextPiece()) text.append(piece->data, size_t(piece->length));
  return text;
}

class PageCharsetOutputTest : public ::testing::TestWithParam<const char*> {};

TEST_P(PageCharsetOutputTest, TextsReadBackThroughTheDeclaredCharset) {
  const std::string charset = GetParam();
  PagesWorld world;
  CEmailStore queue("Queue store", 0);
  ASSERT_EQ(queue.Setup("Queue store", "emailqueue", 0), 0);
  world.Engine()->queueStore = &queue;
  world.Engine()->SetEmailSender(kSender, "pages@example.org");
  world.WriteFeed("S", UnicodeFeed());
  ASSERT_TRUE(world.Configure(UnicodePage(charset)));
  EXPECT_GT(world.RunSteps(), 0);
  const std::string html = ReadText("www/page.html");
  const std::string xml = ReadText("www/page.xml");
  ASSERT_FALSE(html.empty());
  ASSERT_FALSE(xml.empty());
  WriteText("mail.eml", QueuedMail(queue));

  const std::string titleText = std::string(kTitle);
  const std::string lowerCharset = charset == "UTF-8" ? "utf-8" : "iso-8859-1";
  int status = 0;
  std::string out = testing::PageCheck("text", {"html", "www/page.html"}, &status);
  ASSERT_EQ(status, 0) << out;
  // html5lib reads an ISO-8859-1 label as windows-1252, as browsers do.
  EXPECT_TRUE(Contains(out, charset == "UTF-8" ? "charset utf-8\n" : "charset windows-1252\n")) << out;
  // The search includes the line breaks around the text, so a line that holds anything more or
  // less does not match.
  for (const std::string& text :
       {std::string(kName), std::string(kHeaderText), std::string(kStoryText), titleText})
    EXPECT_TRUE(Contains(out, "\ntext " + text + "\n")) << text << "\n" << out;

  out = testing::PageCheck("text", {"xml", "www/page.xml"}, &status);
  ASSERT_EQ(status, 0) << out;
  for (const std::string& text : {std::string(kName), std::string(kXmlText), titleText})
    EXPECT_TRUE(Contains(out, "\ntext " + text + "\n")) << text << "\n" << out;

  out = testing::PageCheck("text", {"mail", "mail.eml"}, &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(Contains(out, "charset " + lowerCharset + "\n")) << out;
  EXPECT_TRUE(Contains(out, "subject Latest news from '" + std::string(kName) + "'\n")) << out;
  EXPECT_TRUE(Contains(out, "from " + std::string(kSender) + " <pages@example.org>\n")) << out;
  for (const std::string& text :
       {std::string(kName), std::string(kHeaderText), std::string(kStoryText), titleText})
    EXPECT_TRUE(Contains(out, "\ntext " + text + "\n")) << text << "\n" << out;

  if (charset == "UTF-8") {
    // The configured texts are written as they were given, story text as
    // references, as it always was.
    EXPECT_TRUE(Contains(html, std::string("<title>") + kName + "</title>")) << html;
    EXPECT_TRUE(Contains(html, std::string("<p>") + kHeaderText + "</p>")) << html;
    EXPECT_TRUE(Contains(xml, std::string("<description>") + kXmlText + "</description>")) << xml;
    // Characters with an HTML name get it and the others get their number: E4 BA AC is U+4EAC,
    // which is 20140 in decimal.
    EXPECT_TRUE(Contains(html, "<li>Caf&eacute; &Uuml;ber &#26481;&#20140; &#128512; &amp; more</li>"))
        << html;
  } else {
    // Every non-ASCII byte is one ISO-8859-1 character: no UTF-8 sequence is left.
    for (const std::string* page : {&html, &xml})
      for (size_t i = 0; i + 1 < page->size(); ++i) {
        // The cast matters where char is signed: 0xC3 would be negative there and never reach the
        // range checked below.
        const auto c = static_cast<unsigned char>((*page)[i]);
        // A byte from C2 to F4 followed by one from 80 to BF looks like the start of a UTF-8
        // character. An e acute left unconverted would be C3 A9 and fail, while the single byte E9
        // before a letter or a space passes.
        EXPECT_FALSE(c >= 0xC2 && c <= 0xF4 && (static_cast<unsigned char>((*page)[i + 1]) & 0xC0) == 0x80)
            << page->substr(i > 20 ? i - 20 : 0, 60);
      }
    EXPECT_TRUE(Contains(html, "&#26481;&#20140; &#128512;")) << html;
  }
}

// Both lists are in order, months from January and days from Sunday. Only the sixth month and the
// fifth day reach the page, for the story's Thursday in June.
struct DateNamesCase {
  const char* months;
  const char* days;
  const char* shown;  // the story's "%DOW/%MOY" as a reader of the page reads it
};

TEST(PageCharsetTest, DateNamesFromTheSettingsReadBack) {
  const DateNamesCase cases[] = {
      {"janvier,f\xC3\xA9vrier,mars,avril,mai,juin \xE5\x85\xAD\xE6\x9C\x88 "
       "\xF0\x9F\x98\x80,juillet,ao\xC3\xBBt,"
       "septembre,octobre,novembre,d\xC3\xA9"
       "cembre",
       "dimanche,lundi,mardi,mercredi,jeudi \xC3\xA9,vendredi,samedi",
       "jeudi \xC3\xA9/juin \xE5\x85\xAD\xE6\x9C\x88 \xF0\x9F\x98\x80"},
      // Older settings written in windows-1252.
      {"janvier,f\xE9vrier,mars,avril,mai,juin \x93\xE9t\xE9\x94,juillet,ao\xFBt,septembre,octobre,novembre,"
       "d\xE9"
       "cembre",
       "dimanche,lundi,mardi,mercredi,jeudi \xE9,vendredi,samedi",
       "jeudi \xC3\xA9/juin \xE2\x80\x9C\xC3\xA9t\xC3\xA9\xE2\x80\x9D"},
  };
  // In the second case the lone E9 and the bytes 93 and 94 are not valid UTF-8; in windows-1252
  // they are an e acute and curly quotes. The quotes must read back as U+201C and U+201D although
  // the page declares ISO-8859-1.
  for (const DateNamesCase& c : cases) {
    PagesWorld world;
    world.WriteFeed("S", UnicodeFeed());
    ASSERT_TRUE(world.Configure(
        std::string(
            "[Feeds]\r\nFeed0Name=S\r\nFeed0URL=http://example.org/s\r\n[Pages]\r\nPage0Name=D\r\n"
            "Page0Page=www/page.html\r\nPage0DaysOld=0\r\n"
            "Page0TemplateHeader=<!DOCTYPE html><html><head><meta charset=\"ISO-8859-1\"><title>D</title>"
            "</head><body><ul>\r\n"
            "Page0TemplateStory=<li><?QVT_DATE?></li>\r\nPage0TemplateFooter=</ul></body></html>\r\n"
            "Page0DateFormat=%DOW/%MOY\r\nPage0MonthsOfYear=") +
        c.months + "\r\nPage0DaysOfWeek=" + c.days + "\r\n"));
    world.RunSteps();
    int status = 0;
    const std::string out = testing::PageCheck("text", {"html", "www/page.html"}, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(Contains(out, std::string("\ntext ") + c.shown + "\n")) << c.months << "\n" << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Charsets, PageCharsetOutputTest, ::testing::Values("ISO-8859-1", "UTF-8"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so the charset names with their hyphens cannot be used as they
                           // are.
                           return std::string(info.param) == "UTF-8" ? std::string("Utf8")
                                                                     : std::string("Latin1");
                         });

}  // namespace
}  // namespace page_charset_test
}  // namespace vireloft
