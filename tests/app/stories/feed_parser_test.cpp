#include "app/stories/feed_parser.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "shared/base/io/files.h"
#include "shared/base/text/cleanup.h"
#include "shared/base/xml/xml_document.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

constexpr int64_t kContentTime = 1797076800;  // 2026-12-12 12:00:00 UTC

std::string Fixture(const char* name) {
  std::unique_ptr<CStrBuf> text =
      ReadWholeFile((std::string(VIRELOFT_FIXTURES) + "/feeds/" + name).c_str(), nullptr, nullptr, "rb");
  return text != nullptr ? std::string(text->data, size_t(text->length)) : std::string();
}

int Parse(CStoryList& list, const std::string& text, CStrBuf* errorOut = nullptr,
          const char* feedName = nullptr, const char* feedImage = nullptr) {
  CStrBuf body(int(text.size()), text.data());
  CStrBuf error;
  int result = ParseFeed(list, body, kContentTime, error, feedName, "http://feed.example/rss", "note",
                         feedImage, "cat");
  if (errorOut != nullptr) errorOut->Set(error.c_str());
  return result;
}

std::string Rss(const std::string& channelExtra, const std::string& items,
                const std::string& rootAttributes = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\"" + rootAttributes + "><channel>" +
         channelExtra + items + "</channel></rss>";
}

std::string Item(const std::string& inner) { return "<item>" + inner + "</item>"; }

// text with pad ASCII bytes after its first "<a>" and a hundred at its end,
// so that the bytes the scans look for lie at any distance from the
// declaration and well before the end.
std::string PaddedAfterA(const std::string& text, size_t pad) {
  std::string padded = text;
  size_t at = padded.find("<a>");
  if (at != std::string::npos) padded.insert(at + 3, std::string(pad, 'x'));
  return padded + std::string(100, 'y');
}

constexpr size_t kScanPads[] = {0, 15, 16, 47, 63, 64, 65, 130, 1000};

// Bytes only windows-1252 prints after a declaration without encoding make
// the body windows-1252; the body itself is left as it is.
TEST(FeedEncoding, Windows1252BytesDecideTheCharset) {
  struct Case {
    std::string before;
    bool windows;
  } cases[] = {
      {"<?xml version=\"1.0\"?><a>\x93q\x94</a>", true},
      {"<?xml version=\"1.0\" standalone=\"yes\" ?><a>\x80</a>", false},  // 0x80 is not one of the bytes
      {"<?xml version=\"1.0\" standalone=\"yes\" ?><a>\x82</a>", true},
      {"junk<?XML version='1.0'?><a>\x9f</a>", true},
      {"<?xml version=\"1.0\"?><a>\x8c\x91\x9c</a>", true},
      {"<?xml version=\"1.0\"?><a>\x81\x8d\x90\x9d\x9e\xa0</a>", false},
      {"<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><a>\x93</a>", false},
      {"<?xml version=\"1.0\"<a>\x93</a>", false},
      {"<a>\x93</a>", false},
  };
  for (const Case& c : cases) {
    for (size_t pad : kScanPads) {
      std::string before = PaddedAfterA(c.before, pad);
      const BodyCharset charset = DecideBodyCharset(before.data(), int(before.size()), nullptr);
      EXPECT_EQ(charset.rule == CharsetRule::kWindows1252Bytes, c.windows) << before;
      if (c.windows) {
        EXPECT_EQ(charset.row, kCharsetWindows1252);
      }
    }
  }
}

TEST(FeedEncoding, Utf8WithoutDeclaration) {
  struct Case {
    std::string before;
    bool utf8;
    std::string after;
  } cases[] = {
      {"\xEF\xBB\xBF <?xml version=\"1.0\"?><a>K\xC3\xB6ln</a>", true,
       "<?xml version=\"1.0\"?><a>K\xC3\xB6ln</a>"},
      {"<?xml version=\"1.0\"?><a>\xE2\x82\xAC \xE9</a>", true,
       "<?xml version=\"1.0\"?><a>\xE2\x82\xAC \xE9</a>"},
      {"x<?xml version=\"1.0\"?><a>caf\xE9</a>", false, "<?xml version=\"1.0\"?><a>caf\xE9</a>"},
      {"<?xml version=\"1.0\"?><a>\xC3(</a>", false, "<?xml version=\"1.0\"?><a>\xC3(</a>"},
      {"<?xml version=\"1.0\"?><a>\x93 only</a>", false, "<?xml version=\"1.0\"?><a>\x93 only</a>"},
      // An encoding in the declaration, or no declaration, stops before the scan.
      {"x<?xml version=\"1.0\" encoding=\"x\"?><a>\xC3\xB6</a>", false,
       "x<?xml version=\"1.0\" encoding=\"x\"?><a>\xC3\xB6</a>"},
      {"x<a>\xC3\xB6</a>", false, "x<a>\xC3\xB6</a>"},
  };
  for (const Case& c : cases) {
    for (size_t pad : kScanPads) {
      std::string before = PaddedAfterA(c.before, pad);
      CStrBuf body(int(before.size()), before.data());
      EXPECT_EQ(IsUtf8WithoutDeclaration(body), c.utf8) << before;
      EXPECT_EQ(std::string(body.data, size_t(body.length)), PaddedAfterA(c.after, pad));
    }
  }
}

TEST(FeedEncoding, EachBodyDecidesTheUtf8Flag) {
  CStoryList list;
  ASSERT_EQ(Parse(list, Fixture("undeclared_utf8.xml")), 0);
  EXPECT_TRUE(list.utf8);
  // A flag left from the UTF-8 body must not make this one UTF-8.
  ASSERT_EQ(Parse(list, Fixture("cp1251_declared.xml")), 0);
  EXPECT_FALSE(list.utf8);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_STREQ(list.At(0)->title.c_str(),
               "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80");

  // The cleaned ISO-8859-1 fallback after a UTF-8 body.
  ASSERT_EQ(Parse(list, Fixture("rss20_content.xml")), 0);
  std::string latin = "<?xml version=\"1.0\"?><rss><channel><link>http://x/</link>" +
                      Item("<title>Caf\xE9 &amp; bar</title><link>http://x/1</link>") + "</channel></rss>";
  ASSERT_EQ(Parse(list, latin), 0);
  EXPECT_FALSE(list.utf8);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_STREQ(list.At(0)->title.c_str(), "Caf\xC3\xA9 & bar");
}

TEST(FeedEncoding, ReadingsOfTheFixtures) {
  struct Case {
    const char* file;
    bool utf8;
    const char* title;
  } cases[] = {
      {"undeclared_utf8.xml", true,
       "Gr\xC3\xBC\xC3\x9F"
       "e aus K\xC3\xB6ln"},
      {"cp1252_undeclared.xml", false, "\xE2\x80\x9CQuoted\xE2\x80\x9D and \xE2\x82\xAC sign"},
      {"latin1_declared.xml", false, "Caf\xC3\xA9 na\xC3\xAFve \xC2\xA3 5"},
      {"mislabelled_utf8_as_latin1.xml", false, "K\xC3\x83\xC2\xB6ln"},
      // No declaration at all: UTF-8 when the body is valid UTF-8.
      {"utf8_no_declaration.xml", true, "\xCE\xBB calculus \xE2\x80\x93 a primer"},
      {"latin1_no_declaration.xml", false, "Caf\xC3\xA9 na\xC3\xAFve"},
      // A stray byte in a body declared UTF-8 reads as windows-1252.
      {"bad_utf8_declared.xml", true, "Caf\xC3\xA9 au lait"},
      // A byte-order mark outweighs the declaration.
      {"bom_declared_latin1.xml", true, "K\xC3\xB6ln \xE2\x80\x93 \xCE\xBB"},
  };
  for (const Case& c : cases) {
    CStoryList list;
    ASSERT_EQ(Parse(list, Fixture(c.file)), 0) << c.file;
    EXPECT_EQ(list.utf8, c.utf8) << c.file;
    ASSERT_EQ(list.Count(), 1) << c.file;
    EXPECT_STREQ(list.At(0)->title.c_str(), c.title) << c.file;
  }
}

TEST(FeedEncoding, UndeclaredUtf8KeepsTheCleaningThatLeavesUtf8Intact) {
  struct Case {
    std::string body;
    bool utf8;
    const char* title;
    const char* description;
  } cases[] = {
      // A stray control byte and a lone '&' parse as they do in the
      // windows-1252 reading; "&nbsp;" is U+00A0 in both.
      {"junk <rss><channel><link>http://x/</link>" +
           Item(
               "<title>\xCE\xBB\x0B & co</title><link>http://x/1</link><description>a&nbsp;b</description>") +
           "</channel></rss>",
       true, "\xCE\xBB & co",
       "a\xC2\xA0"
       "b"},
      // ASCII alone keeps the ISO-8859-1 reading.
      {"<rss><channel><link>http://x/</link>" + Item("<title>plain</title><link>http://x/1</link>") +
           "</channel></rss>",
       false, "plain", ""},
      // Not valid UTF-8 (an overlong form): ISO-8859-1.
      {"<rss><channel><link>http://x/</link>" + Item("<title>\xC0\xAF</title><link>http://x/1</link>") +
           "</channel></rss>",
       false, "\xC3\x80\xC2\xAF", ""},
      // A UTF-8 byte-order mark before a declaration of windows-1252.
      {"\xEF\xBB\xBF <?xml version=\"1.0\" encoding=\"windows-1252\"?><rss><channel><link>http://x/</link>" +
           Item("<title>\xE2\x80\x9Cq\xE2\x80\x9D</title><link>http://x/1</link>") + "</channel></rss>",
       true, "\xE2\x80\x9Cq\xE2\x80\x9D", ""},
  };
  for (const Case& c : cases) {
    CStoryList list;
    CStrBuf error;
    ASSERT_EQ(Parse(list, c.body, &error), 0) << c.body << error.c_str();
    EXPECT_EQ(list.utf8, c.utf8) << c.body;
    ASSERT_EQ(list.Count(), 1) << c.body;
    EXPECT_STREQ(list.At(0)->title.c_str(), c.title);
    EXPECT_STREQ(list.At(0)->Description().c_str(), c.description);
  }
}

// C1 code points become the windows-1252 characters HTML reads them as, a
// numeric reference without ';' is read as HTML reads it, and anything
// else is left as it came.
// ISO-8859-1 and US-ASCII read as windows-1252, as the web reads them; a
// body without a claim is decided whole, whatever its items' order; and
// "&nbsp;" reads as U+00A0 in every charset.
TEST(FeedEncoding, OneCharsetDecisionForTheWholeBody) {
  const std::string windows = "\x93quoted\x94 \x96 5 \x80 It\x92s";
  const std::string windowsRead =
      "\xE2\x80\x9Cquoted\xE2\x80\x9D \xE2\x80\x93 5 \xE2\x82\xAC It\xE2\x80\x99s";
  auto feed = [](const std::string& declaration, const std::vector<std::string>& titles) {
    std::string items;
    for (size_t i = 0; i < titles.size(); ++i)
      items += Item("<title>" + titles[i] + "</title><link>http://x/" + std::to_string(i) + "</link>");
    return declaration + "<rss version=\"2.0\"><channel><title>T</title><link>http://x/</link>" + items +
           "</channel></rss>";
  };
  auto declared = [](const char* name) {
    return std::string("<?xml version=\"1.0\" encoding=\"") + name + "\"?>\n";
  };
  std::vector<std::string> mixed{"Caf\xE9"}, mixedRead{"Caf\xC3\xA9"};
  for (int i = 0; i < 10; ++i) {
    mixed.push_back("F\xC3\xBCr " + std::to_string(i));
    mixedRead.push_back(mixed.back());
  }
  std::vector<std::string> mixedLast(mixed.rbegin(), mixed.rend()),
      mixedLastRead(mixedRead.rbegin(), mixedRead.rend());
  const struct {
    const char* what;
    std::string body;
    std::vector<std::string> titles;
  } cases[] = {
      {"declared ISO-8859-1", feed(declared("ISO-8859-1"), {windows}), {windowsRead}},
      {"declared latin1", feed(declared("latin1"), {windows}), {windowsRead}},
      {"declared US-ASCII", feed(declared("US-ASCII"), {windows}), {windowsRead}},
      {"undeclared", feed("", {windows}), {windowsRead}},
      {"a Latin-1 item before ten UTF-8 ones", feed("<?xml version=\"1.0\"?>\n", mixed), mixedRead},
      {"the same after them", feed("<?xml version=\"1.0\"?>\n", mixedLast), mixedLastRead},
      {"the same without a declaration", feed("", mixed), mixedRead},
      {"&nbsp; in ISO-8859-1",
       feed(declared("ISO-8859-1"), {"a&nbsp;b \xE9"}),
       {"a\xC2\xA0"
        "b \xC3\xA9"}},
      {"&nbsp; undeclared",
       feed("", {"a&nbsp;b \xE9"}),
       {"a\xC2\xA0"
        "b \xC3\xA9"}},
      {"&nbsp; in UTF-8",
       feed(declared("UTF-8"), {"a&nbsp;b \xC3\xA9"}),
       {"a\xC2\xA0"
        "b \xC3\xA9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CStoryList list;
    CStrBuf error;
    ASSERT_EQ(Parse(list, c.body, &error), 0) << error.c_str();
    ASSERT_EQ(list.Count(), int(c.titles.size()));
    for (size_t i = 0; i < c.titles.size(); ++i) EXPECT_EQ(list.At(int(i))->title.c_str(), c.titles[i]) << i;
  }
}

// Under Netscape's RSS 0.91 document type (an outside DTD never read) HTML's
// named references read as they do without it, instead of vanishing.
TEST(FeedEncoding, HtmlEntitiesUnderTheNetscapeDoctype) {
  const std::string doctype =
      "<!DOCTYPE rss PUBLIC \"-//Netscape Communications//DTD RSS 0.91//EN\"\n"
      " \"http://my.netscape.com/publish/formats/rss-0.91.dtd\">\n";
  for (const char* declaration : {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n",
                                  "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"}) {
    const std::string rest =
        "<rss version=\"0.91\"><channel><title>N</title><link>http://x/</link>" +
        Item(
            "<title>x&nbsp;y &laquo;q&raquo; &eacute;t&eacute;&mdash;</title><link>http://x/1</link>"
            "<description>a&nbsp;b &amp; c</description>") +
        "</channel></rss>";
    std::string titles[2], descriptions[2];
    for (int with = 0; with < 2; ++with) {
      SCOPED_TRACE(std::string(declaration) + (with ? "with" : "without"));
      CStoryList list;
      CStrBuf error;
      EXPECT_EQ(Parse(list, declaration + (with ? doctype : "") + rest, &error), 0) << error.c_str();
      ASSERT_EQ(list.Count(), 1);
      titles[with] = list.At(0)->title.c_str();
      descriptions[with] = list.At(0)->Description().c_str();
    }
    EXPECT_EQ(titles[1], titles[0]);
    EXPECT_EQ(descriptions[1], descriptions[0]);
    EXPECT_NE(titles[1].find("y \xC2\xABq\xC2\xBB \xC3\xA9t\xC3\xA9\xE2\x80\x94"), std::string::npos)
        << titles[1];
  }
}

TEST(FeedParse, MendHtmlReferencesReadsAsHtml) {
  struct Case {
    const char* text;
    const char* mended;  // null: no change
  } cases[] = {
      {"It&#146;s", "It&#8217;s"},
      {"&#147;q&#148;", "&#8220;q&#8221;"},
      {"&#128; 5", "&#8364; 5"},
      {"&#x92;&#X93;&#x0000009f;", "&#8217;&#8220;&#376;"},
      {"70&#39s", "70&#39;s"},
      {"70&#x27s and &#146", "70&#x27;s and &#8217;"},
      {"It\xC2\x92s \xC2\x80", "It\xE2\x80\x99s \xE2\x82\xAC"},
      // Unassigned in windows-1252: left as they are.
      {"&#129;&#141;&#143;&#144;&#157;", nullptr},
      {"\xC2\x81\xC2\x9D", nullptr},
      // No reference, or one that needs nothing.
      {"It&#39;s &#8217; &amp; &# &#; &#x; &nbsp; \xC2\xA0", nullptr},
      {"plain", nullptr},
      {"&#99999999999999999", "&#99999999999999999;"},
      // An unclosed reference to a control shows nothing: it goes.
      {"Up 5&#3... &#x2 &#0", "Up 5...  "},
      {"tab&#9 line&#10", "tab&#9; line&#10;"},
  };
  for (const Case& c : cases) {
    CStrBuf out("untouched");
    const bool changed = MendHtmlReferences(int(std::strlen(c.text)), c.text, out);
    EXPECT_EQ(changed, c.mended != nullptr) << c.text;
    EXPECT_STREQ(out.c_str(), c.mended != nullptr ? c.mended : "untouched") << c.text;
  }
  // References alone: C1 characters stay; and without unclosed ones.
  CStrBuf out;
  const char* text = "It\xC2\x92s &#146; &#39s";
  EXPECT_TRUE(MendHtmlReferences(int(std::strlen(text)), text, out, false));
  EXPECT_STREQ(out.c_str(), "It\xC2\x92s &#8217; &#39;s");
  EXPECT_TRUE(MendHtmlReferences(int(std::strlen(text)), text, out, false, false));
  EXPECT_STREQ(out.c_str(), "It\xC2\x92s &#8217; &#39s");
  EXPECT_FALSE(MendHtmlReferences(8, "\xC2\x92s &#39s", out, false, false));
}

// References in CDATA HTML and in text read the same whatever the feed's
// encoding: "&nbsp;" in CDATA stays HTML's, windows-1252 code points are
// their characters, a reference without ';' is read.
TEST(FeedParse, ReferencesReadTheSameInEveryEncoding) {
  const char* const declarations[] = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>",
      "<?xml version=\"1.0\" encoding=\"US-ASCII\"?>", "<?xml version=\"1.0\"?>", ""};
  struct Case {
    const char* title;
    const char* description;
    const char* storyTitle;
    const char* rawDescription;
    const char* storyDescription;
  } cases[] = {
      {"<![CDATA[A&nbsp;B]]>", "<![CDATA[<p>One&nbsp;two</p>]]>", "A&nbsp;B", "<p>One&nbsp;two</p>",
       "One two "},
      {"It&#146;s", "It&#146;s &#128;5", "It\xE2\x80\x99s",
       "It\xE2\x80\x99s \xE2\x82\xAC"
       "5",
       "It\xE2\x80\x99s \xE2\x82\xAC"
       "5"},
      {"<![CDATA[It&#146;s]]>", "<![CDATA[<b>It&#147;s</b>]]>", "It&#8217;s", "<b>It&#8220;s</b>",
       "It&#8220;s "},
      {"<![CDATA[70&#39s]]>", "<![CDATA[the 70&#39s]]>", "70&#39;s", "the 70&#39;s", "the 70&#39;s"},
  };
  for (const char* declaration : declarations) {
    for (const Case& c : cases) {
      const std::string feed = std::string(declaration) +
                               "<rss version=\"2.0\"><channel><link>http://x/</link>" +
                               Item(std::string("<title>") + c.title + "</title><link>http://x/1</link>" +
                                    "<description>" + c.description + "</description>") +
                               "</channel></rss>";
      SCOPED_TRACE(feed);
      CStoryList list;
      CStrBuf error;
      ASSERT_EQ(Parse(list, feed, &error), 0) << error.c_str();
      ASSERT_EQ(list.Count(), 1);
      EXPECT_STREQ(list.At(0)->title.c_str(), c.storyTitle);
      EXPECT_STREQ(list.At(0)->RawDescription().c_str(), c.rawDescription);
      EXPECT_STREQ(list.At(0)->Description().c_str(), c.storyDescription);
    }
  }
  // C1 characters of a UTF-8 or UTF-16 document's text.
  const std::string utf8 =
      Rss("<link>http://x/</link>", Item("<title>It\xC2\x92s</title><link>http://x/1</link>"
                                         "<description>\xC2\x93q\xC2\x94</description>"));
  std::string utf16 = "\xFF\xFE";
  const std::string ascii16 =
      "<rss><channel><item><title>It\x92s</title><link>http://x/1</link></item></channel></rss>";
  for (char c : ascii16) utf16 += std::string{c, '\0'};
  CStoryList list;
  ASSERT_EQ(Parse(list, utf8), 0);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_STREQ(list.At(0)->title.c_str(), "It\xE2\x80\x99s");
  EXPECT_STREQ(list.At(0)->Description().c_str(), "\xE2\x80\x9Cq\xE2\x80\x9D");
  ASSERT_EQ(Parse(list, utf16), 0);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_STREQ(list.At(0)->title.c_str(), "It\xE2\x80\x99s");
  // UTF-8 without a declaration takes the same cleaning: "&nbsp;" in CDATA
  // stays, and outside it reads as U+00A0, as in a declared body.
  const std::string undeclared = "<rss><channel><link>http://x/</link>" +
                                 Item(
                                     "<title>caf\xC3\xA9</title><link>http://x/1</link>"
                                     "<description><![CDATA[<p>One&nbsp;two</p>]]> a&nbsp;b</description>") +
                                 "</channel></rss>";
  ASSERT_EQ(Parse(list, undeclared), 0);
  EXPECT_TRUE(list.utf8);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_STREQ(list.At(0)->RawDescription().c_str(),
               "<p>One&nbsp;two</p> a\xC2\xA0"
               "b");
}

TEST(FeedParse, AtomXhtmlConstructsAreTheirDivsMarkup) {
  CStoryList list;
  ASSERT_EQ(Parse(list, Fixture("atom_xhtml.xml")), 0);
  ASSERT_EQ(list.Count(), 3);
  // A title is reduced to its text, references kept as HTML has them.
  EXPECT_STREQ(list.At(0)->title.c_str(), "Less &lt; more &amp; \xCE\xBB");
  EXPECT_STREQ(list.At(1)->title.c_str(), "Prefixed title ");
  // Content: the div's children and text in document order, as HTML; the
  // namespace declarations and the prefix gone.
  EXPECT_STREQ(
      list.At(0)->RawDescription().c_str(),
      "\n        <p class=\"lead\">Content<b>bold</b>tail \xE2\x80\x93 <a "
      "href=\"http://example.org/more?a=1&amp;b=2\">more</a></p>\n"
      "        <p>Line<br>break and <img src=\"http://example.org/i.png\" alt=\"an &quot;image&quot;\"> "
      "after.</p>\n      ");
  EXPECT_STREQ(list.At(0)->Description().c_str(),
               "Content bold tail \xE2\x80\x93 more \nLine break and after. \n");
  EXPECT_STREQ(list.At(0)->imageUrl.c_str(), "http://example.org/i.png");
  EXPECT_STREQ(list.At(1)->RawDescription().c_str(),
               "<p>Prefixed <a href=\"http://example.org/r\">content</a> here</p>");
  // A summary of type xhtml without content.
  EXPECT_STREQ(list.At(2)->RawDescription().c_str(),
               "Just <strong>the</strong> summary, <code>x &gt; y</code>.");
  EXPECT_STREQ(list.At(2)->Description().c_str(), "Just the summary, x &gt; y .");

  // Other types keep the element's own text; an xhtml title without text
  // drops the entry like any empty title.
  std::string feed =
      "<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><title type=\"html\">A &amp;lt;b&amp;gt;</title>"
      "<link href=\"http://x/1\"/><content type=\"text\">T &lt;i&gt;</content></entry>"
      "<entry><title type=\"xhtml\"><div xmlns=\"http://www.w3.org/1999/xhtml\"></div></title>"
      "<link href=\"http://x/2\"/></entry></feed>";
  ASSERT_EQ(Parse(list, feed), 0);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_STREQ(list.At(0)->title.c_str(), "A &lt;b&gt;");
  EXPECT_STREQ(list.At(0)->RawDescription().c_str(), "T <i>");
}

TEST(FeedParse, ContentModuleUnderAnyPrefixOnlyWhenDeclared) {
  const std::string item = Item(
      "<title>T</title><link>http://x/1</link><description>Short</description>"
      "<content:encoded>&lt;p&gt;Long text&lt;/p&gt;</content:encoded>");
  struct Case {
    std::string attributes;
    const char* description;
  } cases[] = {
      {" xmlns:content=\"http://purl.org/rss/1.0/modules/content/\"", "Long text "},
      {" xmlns:c=\"http://purl.org/rss/1.0/modules/content/\"", "Long text "},
      {" xmlns:content=\"http://example.org/other/\"", "Short"},
      {"", "Short"},
  };
  for (const Case& c : cases) {
    CStoryList list;
    ASSERT_EQ(Parse(list, Rss("", item, c.attributes)), 0) << c.attributes;
    ASSERT_EQ(list.Count(), 1);
    EXPECT_STREQ(list.At(0)->Description().c_str(), c.description) << c.attributes;
    EXPECT_STREQ(list.At(0)->RawDescription().c_str(),
                 std::string(c.description) == "Short" ? "Short" : "<p>Long text</p>");
  }
}

TEST(FeedParse, RootedLinksJoinHttpAndHttpsChannelLinks) {
  struct Case {
    const char* channelLink;
    const char* link;
    const char* expected;
  } cases[] = {
      {"http://example.org/", "/a/b", "http://example.org/a/b"},
      {"http://example.org", "/a/b", "http://example.org/a/b"},
      {"HTTP://example.org/news/", "/a", "HTTP://example.org/news/a"},
      {"https://example.org/", "/a", "https://example.org/a"},
      {"http://example.org/news", "/", "http://example.org/news/"},
      // Without an http(s) channel link, or for other relative links, the
      // feed's own URL is the base.
      {"ftp://example.org/", "/a", "http://feed.example/a"},
      {"http://example.org/", "a/b", "http://feed.example/a/b"},
      {"", "/a", "http://feed.example/a"},
  };
  for (const Case& c : cases) {
    CStoryList list;
    ASSERT_EQ(Parse(list, Rss(std::string("<link>") + c.channelLink + "</link>",
                              Item(std::string("<title>T</title><link>") + c.link + "</link>"))),
              0);
    ASSERT_EQ(list.Count(), 1);
    EXPECT_STREQ(list.At(0)->link.c_str(), c.expected) << c.channelLink << " " << c.link;
  }
}

// Relative links resolve against the nearest xml:base (each base resolved
// against the ones around it, the outermost against the feed's URL), else
// a "/" path against an http(s) channel link as it always did, else against
// the feed's URL ("http://feed.example/rss").
TEST(FeedParse, RelativeLinksResolveAgainstXmlBaseOrTheFeedUrl) {
  struct Case {
    std::string feed;
    const char* link;
  } cases[] = {
      {Rss("", Item("<title>T</title><link>story.html</link>")), "http://feed.example/story.html"},
      {Rss("", Item("<title>T</title><link>../up/./story.html?a=1#f</link>")),
       "http://feed.example/up/story.html?a=1#f"},
      {Rss("", Item("<title>T</title><link>//cdn.example/x</link>")), "http://cdn.example/x"},
      {Rss("", Item("<title>T</title><link>?page=2</link>")), "http://feed.example/rss?page=2"},
      {Rss("<link>http://example.org/news/</link>", Item("<title>T</title><link>/2024/story</link>")),
       "http://example.org/news/2024/story"},
      {Rss("<link>http://example.org/news/</link>",
           "<item xml:base=\"http://base.example/a/b/\"><title>T</title><link>/2024/story</link></item>"),
       "http://base.example/2024/story"},
      {Rss("", "<item xml:base=\"http://base.example/a/b/\"><title>T</title><link>c/story</link></item>"),
       "http://base.example/a/b/c/story"},
      {Rss("", "<item xml:base=\"sub/\"><title>T</title><link>story</link></item>"),
       "http://feed.example/sub/story"},
      {Rss("", Item("<title>T</title><link>http://absolute.example/x</link>")), "http://absolute.example/x"},
      {Rss("", Item("<title>T</title><link>mailto:a@example.org</link>")), "mailto:a@example.org"},
      {"<feed xmlns=\"http://www.w3.org/2005/Atom\" xml:base=\"http://kinds.example/blog/\">"
       "<entry xml:base=\"2026/\"><title>T</title><link href=\"story.html\"/></entry></feed>",
       "http://kinds.example/blog/2026/story.html"},
      {"<feed xmlns=\"http://www.w3.org/2005/Atom\" xml:base=\"http://kinds.example/blog/\">"
       "<entry><title>T</title><link xml:base=\"http://other.example/a/b/\" href=\"../c/s.html\"/></entry>"
       "</feed>",
       "http://other.example/a/c/s.html"},
      {"<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><title>T</title><link "
       "href=\"/x/y\"/></entry></feed>",
       "http://feed.example/x/y"},
      // A base that is no http(s) URL leaves the link as written.
      {Rss("", "<item xml:base=\"ftp://files.example/\"><title>T</title><link>s</link></item>"), "s"},
  };
  for (const Case& c : cases) {
    CStoryList list;
    ASSERT_EQ(Parse(list, c.feed), 0) << c.feed;
    ASSERT_EQ(list.Count(), 1) << c.feed;
    EXPECT_STREQ(list.At(0)->link.c_str(), c.link) << c.feed;
  }
  // Without a feed URL and without channel link a relative link stays.
  CStoryList list;
  CStrBuf body(Rss("", Item("<title>T</title><link>story.html</link>")).c_str());
  CStrBuf error;
  ASSERT_EQ(ParseFeed(list, body, kContentTime, error, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_STREQ(list.At(0)->link.c_str(), "story.html");
}

// An item without link takes a permalink guid that is an http(s) URL as
// its link; an item with a link keeps it (and so its key).
TEST(FeedParse, PermalinkGuidIsTheLinkOfAnItemWithoutOne) {
  struct Case {
    const char* inner;
    const char* link;  // null: the item is dropped
  } cases[] = {
      {"<guid>http://x/g1</guid>", "http://x/g1"},
      {"<guid> https://x/g2 </guid>", "https://x/g2"},
      {"<guid isPermaLink=\"true\">http://x/g3</guid>", "http://x/g3"},
      {"<guid isPermaLink=\"false\">http://x/g4</guid>", nullptr},
      {"<guid>tag:x,2026:5</guid>", nullptr},
      {"<guid>ftp://x/g6</guid>", nullptr},
      {"<guid></guid>", nullptr},
      {"<guid>x/g8</guid>", nullptr},
      {"<link>http://x/l9</link><guid>http://x/g9</guid>", "http://x/l9"},
      {"<enclosure url=\"http://x/e10.mp3\" type=\"audio/mpeg\"/><guid>http://x/g10</guid>",
       "http://x/e10.mp3"},
  };
  for (const Case& c : cases) {
    CStoryList list;
    ASSERT_EQ(Parse(list, Rss("", Item(std::string("<title>T</title>") + c.inner))), 0) << c.inner;
    if (c.link == nullptr) {
      EXPECT_EQ(list.Count(), 0) << c.inner;
      continue;
    }
    ASSERT_EQ(list.Count(), 1) << c.inner;
    EXPECT_STREQ(list.At(0)->link.c_str(), c.link) << c.inner;
  }
}

// Title, description and content elements with child elements are read as
// their inner markup written as HTML, then cleaned as any HTML text.
TEST(FeedParse, MarkupInsideTextElementsIsReadAsHtml) {
  struct Case {
    std::string feed;
    const char* title;
    const char* description;
    const char* raw;
  } cases[] = {
      {Rss("", Item("<title>T</title><link>http://x/1</link><description><p>submitted by <a "
                    "href=\"http://x/u\">someone</a> to <a href=\"http://x/r\">news</a></p></description>")),
       "T", "submitted by someone to news ",
       "<p>submitted by <a href=\"http://x/u\">someone</a> to <a href=\"http://x/r\">news</a></p>"},
      {Rss("", Item("<title>Title with <b>bold</b> words</title><link>http://x/1</link>"
                    "<description>Lead &amp; <br/> more <i>text</i></description>")),
       "Title with bold words", "Lead &amp; more text ", "Lead &amp; <br> more <i>text</i>"},
      {Rss("",
           Item("<title>T</title><link>http://x/1</link><content:encoded><div><p>Long</p></div>"
                "</content:encoded>"),
           " xmlns:content=\"http://purl.org/rss/1.0/modules/content/\""),
       "T", "Long ", "<div><p>Long</p></div>"},
      {"<feed version=\"0.3\" xmlns=\"http://purl.org/atom/ns#\"><entry>"
       "<title mode=\"xml\" type=\"application/xhtml+xml\"><div xmlns=\"http://www.w3.org/1999/xhtml\">An "
       "<em>xml</em> title</div></title><link rel=\"alternate\" href=\"http://x/1\"/>"
       "<content mode=\"xml\" type=\"application/xhtml+xml\"><div xmlns=\"http://www.w3.org/1999/xhtml\">"
       "<p>Hello <i>there</i></p></div></content></entry></feed>",
       "An xml title ", "Hello there ", "<div><p>Hello <i>there</i></p></div>"},
      {"<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><title>T</title><link href=\"http://x/1\"/>"
       "<content><p>Para <b>bold</b></p></content></entry></feed>",
       "T", "Para bold ", "<p>Para <b>bold</b></p>"},
      // Without child elements the element's own text, as before.
      {Rss("", Item("<title>T</title><link>http://x/1</link><description>&lt;p&gt;Escaped&lt;/p&gt;"
                    "</description>")),
       "T", "Escaped ", "<p>Escaped</p>"},
  };
  for (const Case& c : cases) {
    CStoryList list;
    ASSERT_EQ(Parse(list, c.feed), 0) << c.feed;
    ASSERT_EQ(list.Count(), 1) << c.feed;
    EXPECT_STREQ(list.At(0)->title.c_str(), c.title) << c.feed;
    EXPECT_STREQ(list.At(0)->Description().c_str(), c.description) << c.feed;
    EXPECT_STREQ(list.At(0)->RawDescription().c_str(), c.raw) << c.feed;
  }
}

// Text inside script and style elements never reaches a story's
// description or title, however the markup came (escaped, CDATA, naked).
TEST(FeedParse, ScriptAndStyleTextIsNoStoryText) {
  struct Case {
    const char* description;
    const char* text;
  } cases[] = {
      {"&lt;p&gt;A&lt;/p&gt;&lt;script&gt;alert('never')&lt;/script&gt;&lt;p&gt;B&lt;/p&gt;", "A B "},
      {"<![CDATA[<style type=\"text/css\">p { color: red; }</style><p>Styled</p>]]>", "Styled "},
      {"<div><style>.never{}</style>Kept <script type=\"x\">never()</script>too</div>", "Kept too "},
      {"<![CDATA[A<SCRIPT>never</SCRIPT >B<Style>never</sTyle>C]]>", "A B C"},
      // As a browser reads it: "<script/>" opens an element that runs on.
      {"<![CDATA[A<script/>B]]>", "A"},
      {"<![CDATA[Cut <script>never and never]]>", "Cut "},
      {"<![CDATA[A<scripts>kept</scripts> <stylesheet>kept</stylesheet>]]>", "A kept kept "},
      {"<![CDATA[<script>never</script>]]>", ""},
  };
  for (const Case& c : cases) {
    CStoryList list;
    ASSERT_EQ(Parse(list, Rss("", Item(std::string("<title>T</title><link>http://x/1</link><description>") +
                                       c.description + "</description>"))),
              0)
        << c.description;
    ASSERT_EQ(list.Count(), 1) << c.description;
    EXPECT_STREQ(list.At(0)->Description().c_str(), c.text) << c.description;
  }
  CStoryList list;
  ASSERT_EQ(
      Parse(list, Rss("", Item("<title>Safe <script>never()</script>title</title><link>http://x/1</link>"))),
      0);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_STREQ(list.At(0)->title.c_str(), "Safe title");
}

TEST(FeedParse, ImageChoice) {
  struct Case {
    std::string inner;
    const char* image;
  } cases[] = {
      // An image enclosure wins over an <img> of the description.
      {"<enclosure url=\"http://x/e.jpg\" type=\"Image/JPEG\"/><description>&lt;img "
       "src=\"http://x/d.png\"&gt;"
       "</description>",
       "http://x/e.jpg"},
      {"<enclosure url=\"http://x/e.mp3\" type=\"audio/mpeg\"/><description>&lt;IMG alt=x "
       "src='http://x/d.png'"
       " /&gt;</description>",
       "http://x/d.png"},
      {"<description><![CDATA[&lt;img src=http://x/esc.png width=1>]]></description>", "http://x/esc.png"},
      // A tag is looked for before an escaped one, wherever they stand.
      {"<description><![CDATA[&lt;img src=\"http://x/esc.png\"&gt; <Img "
       "src=\"http://x/tag.png\">]]></description>",
       "http://x/tag.png"},
      {"<description><![CDATA[<imgsrc=\"http://x/no.png\"> &LT;IMG "
       "src=\"http://x/esc.png\">]]></description>",
       "http://x/esc.png"},
      {"<media:content url=\"http://x/m.jpg\"/><description>&lt;img src=\"http://x/d.png\"&gt;</description>",
       "http://x/m.jpg"},
      {"<description>no picture</description>", "http://x/channel.png"},
      // The first "src=" after the tag's start, in that case, wherever it stands.
      {"<description><![CDATA[<img SRC=\"http://x/up.png\" alt=\"src=x\">]]></description>", "x\">"},
      {"<description><![CDATA[<img src=\"http://x/first.png\">]]></description>", "http://x/first.png"},
      {"<description><![CDATA[<img  src=\"http://x/two.png\">]]></description>", "http://x/two.png"},
      {"<description><![CDATA[&lt;img src=\"http://x/e.png\"]]></description>", "http://x/e.png"},
      {"<description><![CDATA[<img src=]]></description>", "http://x/channel.png"},
      {"<description><![CDATA[<img sr]]></description>", "http://x/channel.png"},
  };
  for (const Case& c : cases) {
    CStoryList list;
    ASSERT_EQ(Parse(list, Rss("<link>http://x/</link><image><url>http://x/channel.png</url></image>",
                              Item("<title>T</title><link>http://x/1</link>" + c.inner))),
              0);
    ASSERT_EQ(list.Count(), 1);
    EXPECT_STREQ(list.At(0)->imageUrl.c_str(), c.image) << c.inner;
  }
}

TEST(FeedParse, EnclosureDataAndLinkFallback) {
  CStoryList list;
  ASSERT_EQ(Parse(list, Rss("", Item("<title>Audio</title><enclosure url=\"http://x/a.mp3\" length=\"42\" "
                                     "type=\"audio/mpeg\"/><guid isPermaLink=\"true\">http://x/a</guid>"))),
            0);
  ASSERT_EQ(list.Count(), 1);
  const CStory* story = list.At(0);
  EXPECT_STREQ(story->link.c_str(), "http://x/a.mp3");
  EXPECT_STREQ(story->enclosureUrl.c_str(), "http://x/a.mp3");
  EXPECT_STREQ(story->enclosureLength.c_str(), "42");
  EXPECT_STREQ(story->enclosureType.c_str(), "audio/mpeg");
  // The enclosure is made with the story: its texts lie beside it, in no
  // block of their own.
  EXPECT_FALSE(story->textsInBlock);
  EXPECT_STREQ(story->guid.c_str(), "http://x/a");
  EXPECT_TRUE(story->guidIsPermaLink);
  EXPECT_STREQ(story->feedNote.c_str(), "note");
  EXPECT_STREQ(story->category.c_str(), "cat");
}

// The guid's isPermaLink reads as the attribute reader reads a flag.
TEST(FeedParse, GuidPermaLinkFlag) {
  struct Case {
    const char* attributes;
    bool permalink;
  } cases[] = {
      {" isPermaLink=\"true\"", true},
      {" isPermaLink=\"false\"", false},
      {" isPermaLink=\"TRUE\"", true},
      {" isPermaLink=\"True\"", true},
      {" isPermaLink=\"truex\"", true},
      {" isPermaLink=\"falsey\"", false},
      {" isPermaLink=\"yes\"", true},
      {" isPermaLink=\"on\"", true},
      {" isPermaLink=\"1\"", true},
      {" isPermaLink=\"0\"", false},
      {" isPermaLink=\"\"", false},
      {" isPermaLink=\"tru\"", false},
      {" ispermalink=\"true\"", false},
      {"", false},
      {" x=\"1\" isPermaLink=\"true\"", true},
  };
  for (const Case& c : cases) {
    CStoryList list;
    ASSERT_EQ(Parse(list, Rss("", Item(std::string("<title>T</title><link>http://x/1</link><guid") +
                                       c.attributes + ">http://x/g</guid>"))),
              0);
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list.At(0)->guidIsPermaLink, c.permalink) << c.attributes;
  }
}

TEST(FeedParse, SourceFromTheItemOnlyWithoutFeedName) {
  const std::string feed =
      Rss("", Item("<title>T</title><link>http://x/1</link>"
                   "<source url=\"http://other/rss\">Other &lt;b&gt;Radio&lt;/b&gt;</source>"));
  CStoryList list;
  ASSERT_EQ(Parse(list, feed), 0);
  EXPECT_STREQ(list.At(0)->sourceName.c_str(), "Other Radio ");
  EXPECT_STREQ(list.At(0)->sourceUrl.c_str(), "http://other/rss");
  ASSERT_EQ(Parse(list, feed, nullptr, "My feed"), 0);
  EXPECT_STREQ(list.At(0)->sourceName.c_str(), "My feed");
  EXPECT_STREQ(list.At(0)->sourceUrl.c_str(), "http://feed.example/rss");

  // An item without a source after one with a source has none.
  const std::string mixed =
      Rss("", Item("<title>A</title><link>http://x/1</link><source url=\"http://other/rss\">Other</source>") +
                  Item("<title>B</title><link>http://x/2</link>") +
                  Item("<title>C</title><link>http://x/3</link><source url=\"http://o/\"> </source>"));
  ASSERT_EQ(Parse(list, mixed), 0);
  ASSERT_EQ(list.Count(), 3);
  EXPECT_STREQ(list.At(0)->sourceName.c_str(), "Other");
  EXPECT_STREQ(list.At(1)->sourceName.c_str(), "");
  EXPECT_STREQ(list.At(1)->sourceUrl.c_str(), "");
  EXPECT_STREQ(list.At(2)->sourceName.c_str(), "");
  EXPECT_STREQ(list.At(2)->sourceUrl.c_str(), "http://o/");
}

TEST(FeedParse, TitleAndDescriptionCleaning) {
  CStoryList list;
  ASSERT_EQ(
      Parse(list,
            Rss("", Item("<title>  A &lt;b&gt;bold&lt;/b&gt;\n\n   move </title><link>http://x/1</link>"
                         "<description>one&amp;nbsp;two&amp;#8239;three &lt;br/&gt;four</description>"))),
      0);
  ASSERT_EQ(list.Count(), 1);
  // Collapsing keeps a paragraph break.
  EXPECT_STREQ(list.At(0)->title.c_str(), "A bold \n\nmove ");
  EXPECT_STREQ(list.At(0)->Description().c_str(), "one two three four");
  EXPECT_STREQ(list.At(0)->RawDescription().c_str(), "one&nbsp;two&#8239;three <br/>four");
}

// The walk's text cleaning, step by step: tag runs blanked, the two
// references replaced, whitespace collapsed.
std::string CleanedStepByStep(const std::string& text, bool references) {
  CStrBuf t(int(text.size()), text.data());
  if (t.data == nullptr) return "";
  t.RemoveBetweenMarkers(1, "<", 1, ">", ' ', true);
  if (references && std::memchr(t.data, '&', size_t(t.length)) != nullptr) {
    t.Replace("&nbsp;", " ");
    t.Replace("&#8239;", " ");
  }
  t.length = CollapseWhitespaceN(t.length, t.data);
  return std::string(t.data, size_t(t.length));
}

// The offset of the first occurrence of pattern ignoring case; -1 when none.
long FirstNoCase(const std::string& text, const char* pattern) {
  size_t n = std::strlen(pattern);
  for (size_t i = 0; i + n <= text.size(); ++i)
    if (strncasecmp(text.data() + i, pattern, n) == 0 && std::memchr(text.data() + i, '\0', n) == nullptr)
      return long(i);
  return -1;
}

// Random texts of the pieces that matter to one of the steps: tag
// brackets, the references, both image tags, every kind of whitespace,
// control bytes and NULs.
TEST(FeedTextCleaning, OnePassMatchesTheStepsOnRandomTexts) {
  static const char* const kPieces[] = {"a",        "bc",      " ",     "  ",          "\t",    "\r",
                                        "\n",       "\r\n",    "<",     ">",           "&",     "&nbsp;",
                                        "&nbsp",    "&#8239;", "&#823", "<img src=x>", "<IMG ", "&lt;img ",
                                        "&LT;Img ", "<b>",     "</p>",  "\x01",        "\x92",  "word "};
  std::mt19937 rng(59);
  CStrBuf out;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    int pieces = int(rng() % 40);
    for (int i = 0; i < pieces; ++i) {
      if (rng() % 50 == 0) {
        text.push_back('\0');
      } else {
        text += kPieces[rng() % std::size(kPieces)];
      }
    }
    for (bool references : {false, true}) {
      FeedTextMarkup markup;
      CleanFeedText(int(text.size()), text.data(), references, out, references ? &markup : nullptr);
      ASSERT_EQ(std::string(out.c_str(), size_t(out.length)), CleanedStepByStep(text, references))
          << "text [" << text << "] references " << references;
      ASSERT_EQ(out.data[out.length], '\0');
      if (!references) continue;
      long image = FirstNoCase(text, "<img ");
      long escaped = FirstNoCase(text, "&lt;img ");
      bool beforeNul = text.find('\0') == std::string::npos;
      if (beforeNul) {
        EXPECT_TRUE(markup.complete) << text;
      }
      if (markup.image != nullptr || beforeNul) {
        ASSERT_EQ(markup.image != nullptr ? long(markup.image - text.data()) : -1L, image) << text;
      }
      if (image < 0 && (markup.escapedImage != nullptr || beforeNul)) {
        ASSERT_EQ(markup.escapedImage != nullptr ? long(markup.escapedImage - text.data()) : -1L, escaped)
            << text;
      }
    }
  }
}

// Plain text is read in blocks, the last ones from a copy: a blank, break,
// tag, reference or control byte at every offset of texts of every length
// up to beyond two blocks, with plain bytes or a blank around it.
TEST(FeedTextCleaning, PiecesAtEveryOffsetOfTheBlocks) {
  static const char* const kPieces[] = {" ", "  ", "\n", "\t", "<b>", "&nbsp;", " <", "\x01", "&", " x "};
  CStrBuf out;
  for (size_t length = 0; length <= 72; ++length) {
    for (size_t at = 0; at <= length; ++at) {
      for (const char* piece : kPieces) {
        for (char plain : {'a', ' '}) {
          std::string text(length, plain == ' ' ? 'a' : plain);
          if (plain == ' ' && at > 0) text[at - 1] = ' ';
          text.insert(at, piece);
          for (bool references : {false, true}) {
            CleanFeedText(int(text.size()), text.data(), references, out);
            ASSERT_EQ(std::string(out.c_str(), size_t(out.length)), CleanedStepByStep(text, references))
                << "text [" << text << "] references " << references;
          }
        }
      }
    }
  }
  std::string withNul = std::string(40, 'a') + '\0' + "tail";
  CleanFeedText(int(withNul.size()), withNul.data(), false, out);
  EXPECT_STREQ(out.c_str(), std::string(40, 'a').c_str());
}

TEST(FeedTextCleaning, LongTextsWithTagsAndBreaks) {
  std::string text;
  for (int i = 0; i < 500; ++i) text += i % 7 == 0 ? "<p class=\"x\">\r\n\r\n  " : "some plain words here ";
  text += "&nbsp;<img src='a.png'> tail";
  FeedTextMarkup markup;
  CStrBuf out;
  CleanFeedText(int(text.size()), text.data(), true, out, &markup);
  EXPECT_EQ(std::string(out.c_str(), size_t(out.length)), CleanedStepByStep(text, true));
  ASSERT_NE(markup.image, nullptr);
  EXPECT_EQ(long(markup.image - text.data()), FirstNoCase(text, "<img "));
}

// CleanFeedText notes the first script or style start tag wherever it lies
// among the blocks it reads.
TEST(FeedTextCleaning, ScriptTagsAtEveryOffsetOfTheBlocks) {
  CStrBuf out;
  for (const char* tag : {"<script>", "<STYLE type=x>", "<style/>"}) {
    for (size_t at = 0; at <= 72; ++at) {
      std::string text = std::string(at, 'a') + " <b>" + tag + "x";
      FeedTextMarkup markup;
      CleanFeedText(int(text.size()), text.data(), true, out, &markup);
      ASSERT_NE(markup.script, nullptr) << text;
      EXPECT_EQ(size_t(markup.script - text.data()), at + 4) << text;
      EXPECT_EQ(std::string(out.c_str(), size_t(out.length)), CleanedStepByStep(text, true)) << text;
    }
  }
  FeedTextMarkup markup;
  const std::string plain = "<scripts> <styles> <s>";
  CleanFeedText(int(plain.size()), plain.data(), true, out, &markup);
  EXPECT_EQ(markup.script, nullptr);
}

TEST(FeedParse, Dates) {
  struct Case {
    std::string channel;
    std::string item;
    int64_t date;
    int zone;
  } cases[] = {
      {"", "<pubDate>Sat, 12 Dec 2026 06:00:00 +0200</pubDate>", 1797048000, 120},
      {"", "<dc:date>2026-12-12T04:00:00Z</dc:date><pubDate>Sat, 12 Dec 2026 06:00:00 GMT</pubDate>",
       1797048000, 0},
      // No date: the channel date; one later than the content time is capped.
      {"<pubDate>Sat, 12 Dec 2026 06:00:00 GMT</pubDate>", "", 1797055200, 0},
      {"<lastBuildDate>Mon, 01 Jan 2035 00:00:00 GMT</lastBuildDate>", "", kContentTime, 0},
      {"", "", kContentTime, 0},
      // A text ParseDate cannot read counts as missing.
      {"<pubDate>Sat, 12 Dec 2026 06:00:00 GMT</pubDate>", "<pubDate>soon</pubDate>", 1797055200, 0},
      {"", "<pubDate>never</pubDate><modified>2026-12-12T05:00:00Z</modified>", 1797051600, 0},
      {"<pubDate>garbage</pubDate><dc:date>2026-12-12T05:00:00Z</dc:date>", "", 1797051600, 0},
      // Future item dates stay.
      {"", "<pubDate>Wed, 01 Jan 2031 12:00:00 GMT</pubDate>", 1925035200, 0},
  };
  for (const Case& c : cases) {
    CStoryList list;
    ASSERT_EQ(Parse(list, Rss("<link>http://x/</link>" + c.channel,
                              Item("<title>T</title><link>http://x/1</link>" + c.item))),
              0);
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list.At(0)->date, c.date) << c.channel << c.item;
    EXPECT_EQ(list.At(0)->firstSeen, c.date);
    EXPECT_EQ(list.At(0)->timeZone, c.zone) << c.channel << c.item;
  }
}

// An item holding every date element, in document order unlike the order
// they are tried in: each one decides the date once all before it in that
// order are unreadable, whatever stands before it in the document.
TEST(FeedParse, ItemDateElementsAreTriedInTheirOrder) {
  struct Case {
    const char* name;
    int64_t date;
  } order[] = {
      {"dc:date", 1796169600}, {"pubDate", 1796256000},   {"date", 1796342400},    {"modified", 1796428800},
      {"issued", 1796515200},  {"published", 1796601600}, {"updated", 1796688000},
  };
  std::unique_ptr<CStrBuf> file = ReadWholeFile(
      (std::string(VIRELOFT_FIXTURES) + "/feed_items/item_dates.xml").c_str(), nullptr, nullptr, "rb");
  ASSERT_NE(file, nullptr);
  const std::string fixture(file->data, size_t(file->length));
  ASSERT_FALSE(fixture.empty());
  for (size_t winner = 0; winner <= std::size(order); ++winner) {
    std::string text = fixture;
    for (size_t i = 0; i < winner; ++i) {
      std::string open = std::string("<") + order[i].name + ">";
      std::string close = std::string("</") + order[i].name + ">";
      // Within the item: the channel has a date of its own.
      size_t from = text.find(open, text.find("<item>"));
      ASSERT_NE(from, std::string::npos) << order[i].name;
      from += open.size();
      size_t to = text.find(close, from);
      ASSERT_NE(to, std::string::npos) << order[i].name;
      text.replace(from, to - from, "unreadable");
    }
    CStoryList list;
    ASSERT_EQ(Parse(list, text), 0);
    ASSERT_EQ(list.Count(), 1);
    // With none readable the item takes the channel date.
    int64_t expected = winner < std::size(order) ? order[winner].date : 1796083200;
    EXPECT_EQ(list.At(0)->date, expected)
        << "first readable: " << (winner < std::size(order) ? order[winner].name : "none");
  }
}

TEST(FeedParse, Atom10EntriesUseTheirOwnNames) {
  CStoryList list;
  ASSERT_EQ(Parse(list, Fixture("atom10.xml")), 0);
  ASSERT_EQ(list.Count(), 2);
  // The alternate link, not the first (replies) one; published before updated.
  EXPECT_STREQ(list.At(0)->link.c_str(), "http://example.org/a10/1");
  EXPECT_EQ(list.At(0)->date, 1797058800);
  EXPECT_STREQ(list.At(0)->Description().c_str(), "Full content of the first entry. ");
  // A link without rel; the summary as description; updated as date.
  EXPECT_STREQ(list.At(1)->link.c_str(), "http://example.org/a10/2");
  EXPECT_EQ(list.At(1)->date, 1797062400);
  EXPECT_STREQ(list.At(1)->Description().c_str(), "The summary is the description.");
  // The hub link is kept, detached.
  ASSERT_NE(list.ChannelElement(), nullptr);
  EXPECT_STREQ(list.ChannelElement()->GetAttribute("href"), "http://hub.example.org/");
  EXPECT_EQ(list.ChannelElement()->parent, nullptr);

  // An undated Atom 1.0 entry takes the feed's updated date.
  std::string feed =
      "<feed "
      "xmlns=\"http://www.w3.org/2005/Atom\"><updated>2026-12-12T06:00:00Z</updated><entry><title>T</title>"
      "<link rel=\"edit\" href=\"http://x/edit\"/></entry></feed>";
  ASSERT_EQ(Parse(list, feed), 0);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_STREQ(list.At(0)->link.c_str(), "http://x/edit");
  EXPECT_EQ(list.At(0)->date, 1797055200);
}

TEST(FeedParse, RdfItemsBesideTheChannel) {
  CStoryList list;
  ASSERT_EQ(Parse(list, Fixture("rdf10.xml")), 0);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_STREQ(list.At(0)->title.c_str(), "RDF one");
  EXPECT_STREQ(list.At(1)->link.c_str(), "http://example.org/r2");
  EXPECT_EQ(list.At(0)->date, 1796979600);
}

TEST(FeedParse, ItemsFollowInDocumentOrder) {
  // Wrapped items, items after other elements, and an item inside an item
  // (not an item of its own).
  std::string items =
      "<group>" + Item("<title>one</title><link>http://x/1</link>") + "</group><x/><x><y/></x>" +
      Item("<title>two</title><link>http://x/2</link>" +
           Item("<title>inner</title><link>http://x/i</link>")) +
      "<group><deeper>" + Item("<title>three</title><link>http://x/3</link>") + "</deeper></group>";
  CStoryList list;
  ASSERT_EQ(Parse(list, Rss("", items)), 0);
  std::string titles;
  for (int i = 0; i < list.Count(); ++i) titles += std::string(list.At(i)->title.c_str()) + ",";
  EXPECT_EQ(titles, "one,two,three,");
}

// A tree walked after lookups left a prefix on its channel: the channel's
// link and image are looked up under that prefix, as FindChild does.
TEST(FeedParse, ChannelLookupsFollowAPrefixLeftOnTheChannel) {
  const std::string text =
      "<rss xmlns:x=\"http://x.example/\"><channel><link>http://wrong.example/</link>"
      "<x:link>http://a.example/</x:link><image><url>http://wrong.example/i.png</url></image>"
      "<x:image><x:url>http://a.example/i.png</x:url></x:image>"
      "<item><title>T</title><link>/p</link></item></channel></rss>";
  for (const char* prefix : {"", "x:"}) {
    CXmlDocument document(1);
    ASSERT_EQ(document.Parse(int(text.size()), text.data()), 0);
    CXmlNode* channel = document.root->FindChild("channel");
    ASSERT_NE(channel, nullptr);
    channel->prefix.Set(prefix);
    CStoryList list;
    CStrBuf error;
    ASSERT_EQ(ParseFeedXml(list, document.root.get(), kContentTime, error, nullptr, nullptr, nullptr, nullptr,
                           nullptr),
              0)
        << error.c_str();
    ASSERT_EQ(list.Count(), 1);
    const std::string host = *prefix != '\0' ? "http://a.example/" : "http://wrong.example/";
    EXPECT_EQ(list.At(0)->link.c_str(), host + "p") << prefix;
    EXPECT_EQ(list.At(0)->imageUrl.c_str(), host + "i.png") << prefix;
  }
}

TEST(FeedParse, CloudOrHubElementKept) {
  struct Case {
    std::string channel;
    const char* name;
  } cases[] = {
      {"<cloud domain=\"x\" port=\"80\" path=\"/rpc\"/><link rel=\"hub\" href=\"http://hub/\"/>", "cloud"},
      {"<atom:link rel=\"self\" href=\"http://x/rss\"/><atom:link rel=\"hub\" href=\"http://hub/\"/>",
       "atom:link"},
      {"<atom10:link rel=\"hub\" href=\"http://hub/\"/>", "atom10:link"},
      {"<link rel=\"hub\" href=\"http://hub/\"/>", "link"},
      {"<atom:link rel=\"self\" href=\"http://x/rss\"/>", nullptr},
      // Only "link" behind the first colon, or alone, is a link.
      {"<a:b:link rel=\"hub\" href=\"http://hub/\"/>", nullptr},
      {"<xlink rel=\"hub\" href=\"http://hub/\"/><links rel=\"hub\" href=\"http://hub/\"/>", nullptr},
      {"<link:x rel=\"hub\" href=\"http://hub/\"/><lin rel=\"hub\" href=\"http://hub/\"/>", nullptr},
      {"<a:xlink rel=\"hub\" href=\"http://hub/\"/><a:linkx rel=\"hub\" href=\"http://hub/\"/>", nullptr},
  };
  const std::string prefixes = " xmlns:atom=\"http://www.w3.org/2005/Atom\" xmlns:a=\"http://a/\"";
  for (const Case& c : cases) {
    CStoryList list;
    ASSERT_EQ(Parse(list, Rss(c.channel, Item("<title>T</title><link>http://x/1</link>"), prefixes)), 0)
        << c.channel;
    if (c.name == nullptr) {
      EXPECT_EQ(list.ChannelElement(), nullptr);
      continue;
    }
    ASSERT_NE(list.ChannelElement(), nullptr) << c.channel;
    EXPECT_STREQ(list.ChannelElement()->Name(), c.name);
  }
}

TEST(FeedParse, CollectedText) {
  CStoryList list;
  list.collectText = true;
  ASSERT_EQ(Parse(list, Rss("", Item("<title>Apple's NEW (iPhone)</title><link>http://x/1</link>"
                                     "<description>Costs $999; see: x.com/a|b</description>") +
                                    Item("<title>No link</title>"))),
            0);
  EXPECT_STREQ(list.CollectedText().c_str(), " apple s new  iphone  costs  999  see  x com a b ");
  EXPECT_TRUE(list.MatchesText("iphone", false));
  EXPECT_FALSE(list.MatchesText("link", false));
}

// The collected text holds what the stories hold: an item whose title
// cleans to nothing gives no story and adds nothing to it.
TEST(FeedParse, CollectedTextAgreesWithTheStories) {
  CStoryList list;
  list.collectText = true;
  ASSERT_EQ(
      Parse(list, Rss("", Item("<title>Kept</title><link>http://x/1</link><description>One</description>") +
                              Item("<title><b> </b>\t<i></i></title><link>http://x/2</link>"
                                   "<description>Dropped words</description>") +
                              Item("<title>Also kept</title><link>http://x/3</link>"))),
      0);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_STREQ(list.CollectedText().c_str(), " kept one also kept  ");
  CStrBuf made;
  list.MakeStoriesText(made);
  EXPECT_STREQ(list.CollectedText().c_str(), made.c_str());
  EXPECT_FALSE(list.MatchesText("dropped", false));
  EXPECT_FALSE(list.ContainsText("words", false));
  EXPECT_TRUE(list.MatchesText("also", false));
}

TEST(FeedParse, MissingChannelEmptiesTheList) {
  CStoryList list;
  ASSERT_EQ(Parse(list, Fixture("rss20_content.xml")), 0);
  ASSERT_EQ(list.Count(), 3);
  CStrBuf error;
  EXPECT_EQ(Parse(list, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><html><body/></html>", &error), -2);
  EXPECT_STREQ(error.c_str(), "Error parsing XML: Missing <channel>, is this an RSS compliant feed?");
  EXPECT_EQ(list.Count(), 0);
}

TEST(FeedParse, EmptyBodyChangesNothing) {
  CStoryList list;
  ASSERT_EQ(Parse(list, Fixture("rss091.xml")), 0);
  EXPECT_EQ(Parse(list, ""), 0);
  EXPECT_EQ(list.Count(), 2);
}

// Hostile bodies: each is refused with a clear error, nothing is read from
// disk, and the stories of the previous parse stay.
TEST(FeedLimits, HostileFeedsAreRefusedAndEarlierStoriesKept) {
  testing::TempDir dir;
  std::string secretPath = dir / "secret.txt";
  testing::WriteText(secretPath, "TOPSECRET");

  std::string nested;
  for (int i = 0; i < 100000; ++i) nested += "<a>";
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY l0 \"lol\">";
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><rss><channel>" + Item("<title>&l9;</title><link>http://x/1</link>") + "</channel></rss>";
  std::string items;
  items.reserve(14000000);
  for (int i = 0; i < 1000000; ++i) items += "<item/>";
  // Within the byte limit, past the element limit: tiny elements that would
  // build a tree of several hundred megabytes.
  std::string tiny;
  tiny.reserve(kMaxFeedBytes);
  while (tiny.size() + 4 < size_t(kMaxFeedBytes) - 100) tiny += "<a/>";

  struct Case {
    const char* what;
    std::string body;
    const char* message;
  } cases[] = {
      {"100 MB body", Rss("", std::string(100 << 20, ' ')), "kMaxFeedBytes"},
      {"100,000 nested elements", "<?xml version=\"1.0\"?><rss>" + nested, "64 levels' at line 1"},
      // Expat's own amplification limit, not one of the feed's.
      {"billion laughs", laughs, "amplification"},
      {"a million empty items", Rss("", items), "kMaxFeedItems (10000)"},
      {"four million tiny elements", Rss("", tiny), "kMaxFeedNodes"},
      {"10 MB title",
       Rss("", Item("<title>" + std::string(10 << 20, 'x') + "</title><link>http://x/1</link>")),
       "kMaxFeedTextBytes"},
      {"10 MB attribute",
       Rss("", Item("<title>T</title><link>http://x/1</link><enclosure url=\"" + std::string(10 << 20, 'u') +
                    "\"/>")),
       "kMaxFeedTextBytes"},
  };
  for (const Case& c : cases) {
    CStoryList list;
    ASSERT_EQ(Parse(list, Fixture("rss091.xml")), 0);
    CStrBuf error;
    EXPECT_EQ(Parse(list, c.body, &error), -2) << c.what;
    EXPECT_NE(std::strstr(error.c_str(), "Error parsing XML: "), nullptr) << c.what << ": " << error.c_str();
    EXPECT_NE(std::strstr(error.c_str(), c.message), nullptr) << c.what << ": " << error.c_str();
    EXPECT_EQ(list.Count(), 2) << c.what;
    if (std::strcmp(c.message, "amplification") != 0) {
      EXPECT_NE(std::strstr(error.c_str(), "kMaxFeed"), nullptr) << c.what << ": " << error.c_str();
    }
  }

  // An external entity naming a local file is never read.
  CStoryList list;
  std::string external = "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY s SYSTEM \"file://" + secretPath +
                         "\">]><rss><channel>" + Item("<title>a &s; b</title><link>http://x/1</link>") +
                         "</channel></rss>";
  int result = Parse(list, external);
  EXPECT_TRUE(result == 0 || result == -2);
  for (int i = 0; i < list.Count(); ++i)
    EXPECT_EQ(std::strstr(list.At(i)->title.c_str(), "TOPSECRET"), nullptr);
}

TEST(FeedLimits, ItemsUpToTheLimitAreRead) {
  std::string items;
  for (int i = 0; i < kMaxFeedItems; ++i)
    items += Item("<title>T</title><link>http://x/" + std::to_string(i) + "</link>");
  CStoryList list;
  CStrBuf error;
  ASSERT_EQ(Parse(list, Rss("", items), &error), 0) << error.c_str();
  EXPECT_EQ(list.Count(), kMaxFeedItems);
  EXPECT_EQ(list.At(kMaxFeedItems - 1)->sequence, kMaxFeedItems - 1);
}

// The titles of a list joined by '|'.
std::string KeptTitles(const CStoryList& list) {
  std::string out;
  for (int i = 0; i < list.Count(); ++i) out += (i > 0 ? "|" : "") + std::string(list.At(i)->title.c_str());
  return out;
}

// A repaired document's texts are read as the sound one's: a C1 byte of a
// document declared in a single-byte charset stays what that charset says.
TEST(FeedRepair, ARepairedBodyIsReadInItsOwnCharset) {
  const std::string sound =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-9\"?><rss><channel><title>T</title>"
      "<item><title>It\x92s</title><link>http://x/1</link></item></channel></rss>";
  std::string titles[2];
  int results[2];
  const std::string bodies[2] = {sound, sound + "Warning: feed.php"};
  for (int i = 0; i < 2; ++i) {
    CStoryList list;
    CStrBuf body(int(bodies[i].size()), bodies[i].data());
    CStrBuf error;
    results[i] = ParseFeed(list, body, 0, error, "f", "http://x/", "", "", "");
    titles[i] = KeptTitles(list);
  }
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], kFeedRepaired);
  EXPECT_EQ(titles[1], titles[0]);
}

// A fault in the XML costs what follows it, not the feed: a bare '&' is
// the character, text after the root is ignored, a cut or broken document
// keeps its completed items; one broken before its first item fails.
TEST(FeedRepair, EachFaultAtTheStartMiddleAndEnd) {
  auto feed = [](const std::string& one, const std::string& two, const std::string& three,
                 const std::string& after = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\">\n<channel>\n"
           "<title>C</title><link>http://x/</link>\n" +
           one + "\n" + two + "\n" + three + "\n</channel>\n</rss>" + after;
  };
  auto item = [](const std::string& title, const std::string& link = "http://x/l") {
    return "<item><title>" + title + "</title><link>" + link + "</link></item>";
  };
  const std::string a = item("A", "http://x/a"), b = item("B", "http://x/b"), c = item("C", "http://x/c");
  const std::string whole = feed(a, b, c);
  const std::string warning =
      "\n<br />\n<b>Warning</b>: mysql_close() in <b>/www/feed.php</b> on line <b>9</b>";
  struct Case {
    const char* what;
    std::string body;
    int result;
    const char* titles;  // of the list after the parse (it held "Old 1|Old 2")
    const char* said;    // in the error text
  } cases[] = {
      {"bare & at the start", feed(item("Fish & chips", "http://x/a?i=1&p=2"), b, c), kFeedRepaired,
       "Fish & chips|B|C", "XML repaired: 2 bare '&' read as text (first at line 5); 3 stories kept"},
      {"bare & in the middle", feed(a, item("B", "http://x/b?i=2&p=3"), c), kFeedRepaired, "A|B|C",
       "1 bare '&' read as text (first at line 6); 3 stories kept"},
      {"bare & at the end", feed(a, b, item("C &", "http://x/c")), kFeedRepaired, "A|B|C &",
       "1 bare '&' read as text (first at line 7); 3 stories kept"},
      {"cut reference at the start", feed(item("Up 5&#3..."), b, c), kFeedRepaired, "Up 5...|B|C",
       "1 cut character reference read as text (first at line 5)"},
      {"cut reference in the middle", feed(a, item("B &#x2"), c), kFeedRepaired, "A|B |C",
       "1 cut character reference read as text (first at line 6)"},
      {"cut reference at the end", feed(a, b, item("C &#")), kFeedRepaired, "A|B|C &#",
       "1 cut character reference read as text (first at line 7)"},
      {"text right after the root", whole + "Warning: feed.php", kFeedRepaired, "A|B|C",
       "text after the root element ignored from line 9 (junk after document element); 3 stories kept"},
      {"a script's warning after the root", whole + warning, kFeedRepaired, "A|B|C",
       "text after the root element ignored from line 10"},
      {"the document twice", whole + "\n" + whole, kFeedRepaired, "A|B|C",
       "text after the root element ignored from line 10"},
      {"cut in the first item", whole.substr(0, whole.find("A</title>")), -2, "Old 1|Old 2",
       "Error parsing XML: error 'no element found' at line 5"},
      {"cut in the middle", whole.substr(0, whole.find("http://x/b")), kFeedCut, "A",
       "XML repaired: the document ends early at line 6 (no element found); 1 story kept"},
      {"cut in the last item", whole.substr(0, whole.find("<link>http://x/c")), kFeedCut, "A|B",
       "the document ends early at line 7 (no element found); 2 stories kept"},
      {"cut in the channel's end tag", whole.substr(0, whole.find("</channel>") + 5), kFeedCut, "A|B|C",
       "the document ends early at line 8 (unclosed token); 3 stories kept"},
      {"stray end tag in the first item", feed(item("A</b>"), b, c), kFeedRepaired, "A|B|C",
       "XML repaired: 1 end tag of no open element ignored (first at line 5); 3 stories kept"},
      {"stray end tag in the middle", feed(a, item("B</b>"), c), kFeedRepaired, "A|B|C",
       "1 end tag of no open element ignored (first at line 6); 3 stories kept"},
      {"broken in the first item", feed(item("A < 1"), b, c), kFeedRepaired, "B|C",
       "XML repaired: 1 fault read past to the next story (first at line 5: not well-formed (invalid "
       "token)); 2 stories kept"},
      {"broken in every item", feed(item("A < 1"), item("B < 2"), item("C < 3")), -2, "Old 1|Old 2",
       "Error parsing XML: error 'not well-formed (invalid token)' at line 5"},
      {"unknown entity in the last item", feed(a, b, item("&bogus;")), kFeedCut, "A|B",
       "the document breaks at line 7 (undefined entity); 2 stories kept"},
  };
  const std::string old = Rss("", Item("<title>Old 1</title><link>http://x/1</link>") +
                                      Item("<title>Old 2</title><link>http://x/2</link>"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CStoryList list;
    list.collectText = true;
    ASSERT_EQ(Parse(list, old), 0);
    CStrBuf error;
    EXPECT_EQ(Parse(list, c.body, &error), c.result) << error.c_str();
    EXPECT_EQ(KeptTitles(list), c.titles);
    EXPECT_NE(std::strstr(error.c_str(), c.said), nullptr) << error.c_str();
    if (c.result > 0) {
      // The collected text is the kept stories'.
      CStrBuf made;
      list.MakeStoriesText(made);
      EXPECT_STREQ(list.CollectedText().c_str(), made.c_str());
    }
  }
}

// Each fault of a whole document costs at most the story it lies in,
// wherever that story stands: the parse goes on at the next story. A tag
// left open closes at its parent's end (the story keeps its text), and so
// does one left open around the items; a server's warning before the root
// is skipped. The log names each repair once.
TEST(FeedRepair, EachFaultCostsAtMostItsOwnStory) {
  constexpr int kStories = 30;
  auto story = [](int i, const std::string& title = "", const std::string& rest = "",
                  const std::string& end = "</item>") {
    const std::string n = std::to_string(i);
    return "<item>\n<title>" + (title.empty() ? "Story " + n : title) + "</title>\n<link>http://x/" + n +
           "</link>\n<description>Text " + n + "</description>" + rest + "\n" + end + "\n";
  };
  // A 30-story feed with fault(i) in place of story i (-1: none).
  auto feed = [&](const std::function<std::string(int)>& fault, int at, const std::string& before = "",
                  const std::string& afterDeclaration = "", const std::string& aroundItems = "") {
    std::string body = before + "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + afterDeclaration +
                       "<rss version=\"2.0\" xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\">\n"
                       "<channel>\n<title>C</title>\n<link>http://x/</link>\n" +
                       aroundItems;
    for (int i = 0; i < kStories; ++i) body += i == at ? fault(i) : story(i);
    return body + "</channel>\n</rss>\n";
  };
  struct Case {
    const char* what;
    std::function<std::string(int)> fault;  // story i with the fault
    bool kept;                              // whether that story is still read
    const char* said;                       // the repair in the log line
  } cases[] = {
      {"'<' in a title", [&](int i) { return story(i, "a < b"); }, false,
       "1 fault read past to the next story"},
      {"<b> left open in a title", [&](int i) { return story(i, "Story " + std::to_string(i) + " <b>bold"); },
       true, "1 element left open closed at the end of its parent (first <b>, closed at line"},
      {"<br> left open in a description",
       [&](int i) { return story(i, "", "<description>x<br>y</description>"); }, true,
       "1 element left open closed at the end of its parent (first <br>, closed"},
      {"a control character", [&](int i) { return story(i, std::string("a\x01b")); }, false,
       "1 fault read past to the next story"},
      {"a NUL", [&](int i) { return story(i, std::string("a\0b", 3)); }, false,
       "1 fault read past to the next story"},
      {"an unquoted attribute", [&](int i) { return story(i, "", "<guid isPermaLink=false>g</guid>"); },
       false, "1 fault read past to the next story"},
      {"a duplicate attribute",
       [&](int i) { return story(i, "", "<guid isPermaLink=\"false\" isPermaLink=\"false\">g</guid>"); },
       false, "1 fault read past to the next story"},
      {"a missing </item>", [&](int i) { return story(i, "", "", ""); }, true,
       "1 element left open closed at the end of its parent (first <item>, closed"},
      {"an unknown entity", [&](int i) { return story(i, "a &bogus; b"); }, false,
       "1 fault read past to the next story (first at line"},
  };
  for (const Case& c : cases) {
    for (int at : {0, kStories / 2, kStories - 1}) {
      SCOPED_TRACE(std::string(c.what) + " in story " + std::to_string(at));
      CStoryList list;
      CStrBuf error;
      const int result = Parse(list, feed(c.fault, at), &error);
      // Nothing is read after a fault in the last story: the rest is cut.
      EXPECT_EQ(result, !c.kept && at == kStories - 1 ? kFeedCut : kFeedRepaired) << error.c_str();
      EXPECT_NE(std::strstr(error.c_str(), c.kept || at < kStories - 1 ? c.said : "the document breaks at"),
                nullptr)
          << error.c_str();
      std::vector<int> want;
      for (int i = 0; i < kStories; ++i)
        if (i != at || c.kept) want.push_back(i);
      ASSERT_EQ(list.Count(), int(want.size())) << error.c_str();
      for (size_t k = 0; k < want.size(); ++k) {
        const CStory* got = list.At(int(k));
        const std::string n = std::to_string(want[k]);
        if (want[k] != at) {
          EXPECT_EQ(got->title.c_str(), "Story " + n);
        }
        EXPECT_EQ(got->link.c_str(), "http://x/" + n);
      }
    }
  }

  // Faults around the items, and before the root, keep all of them.
  const std::string warning =
      "<br />\n<b>Notice</b>: Undefined index: id in <b>/www/feed.php</b> on line <b>4</b><br />\n";
  const auto none = [&](int i) { return story(i); };
  struct Whole {
    const char* what;
    std::string body;
    const char* said;
  } wholes[] = {
      {"an element left open around the items",
       feed(none, -1, "", "", "<itunes:category text='Technology'>\n"),
       "XML repaired: 1 element left open closed at the end of its parent (first <itunes:category>, closed "
       "at "
       "line 157); 30 stories kept"},
      {"a warning before the declaration", feed(none, -1, warning),
       "XML repaired: text before the root element skipped; 30 stories kept"},
      {"a warning after the declaration", feed(none, -1, "", warning),
       "XML repaired: text before the root element skipped; 30 stories kept"},
      {"a warning before the root and a fault",
       feed([&](int i) { return story(i, "a < b"); }, 3, "", warning),
       "XML repaired: text before the root element skipped, 1 fault read past to the next story"},
  };
  for (const Whole& w : wholes) {
    SCOPED_TRACE(w.what);
    CStoryList list;
    CStrBuf error;
    EXPECT_EQ(Parse(list, w.body, &error), kFeedRepaired) << error.c_str();
    EXPECT_NE(std::strstr(error.c_str(), w.said), nullptr) << error.c_str();
    const bool fault = std::strstr(w.what, "fault") != nullptr;
    ASSERT_EQ(list.Count(), fault ? kStories - 1 : kStories) << error.c_str();
    for (int i = 0, k = 0; i < kStories; ++i) {
      if (fault && i == 3) continue;
      EXPECT_EQ(list.At(k++)->title.c_str(), "Story " + std::to_string(i));
    }
  }
}

// Faults in many stories: each costs its own, and a hostile body of faults
// ends within the bound on faults read past.
TEST(FeedRepair, ManyFaultsEachCostTheirStory) {
  std::string items;
  for (int i = 0; i <= 40; ++i) {
    const std::string n = std::to_string(i);
    items += Item("<title>" + std::string(i % 2 == 0 ? "S" + n : "a < " + n) + "</title><link>http://x/" + n +
                  "</link>");
  }
  CStoryList list;
  CStrBuf error;
  EXPECT_EQ(Parse(list, Rss("", items), &error), kFeedRepaired) << error.c_str();
  EXPECT_EQ(list.Count(), 21);
  EXPECT_NE(
      std::strstr(error.c_str(), "XML repaired: 20 faults read past to the next story (first at line 1:"),
      nullptr)
      << error.c_str();

  // Far more faults than are read past: the stories before the last one
  // read past stay, and nothing loops.
  std::string hostile;
  for (int i = 0; i < 3000; ++i) hostile += Item("<title>a < b</title><link>http://x/</link>") + "</x>";
  const std::string body = Rss("", Item("<title>First</title><link>http://x/1</link>") + hostile);
  EXPECT_EQ(Parse(list, body, &error), kFeedCut) << error.c_str();
  ASSERT_GE(list.Count(), 1);
  EXPECT_STREQ(list.At(0)->title.c_str(), "First");
}

// A feed cut at every byte: never a story that was not in the document,
// every item completed before the cut kept, as the whole document has it;
// a cut before the first completed item fails and leaves the list alone.
TEST(FeedRepair, CutAtEveryByte) {
  std::unique_ptr<CStrBuf> file = ReadWholeFile(
      (std::string(VIRELOFT_FIXTURES) + "/feed_items/news_ten_items.xml").c_str(), nullptr, nullptr, "rb");
  ASSERT_NE(file, nullptr);
  const std::string whole(file->data, size_t(file->length));
  CStoryList full;
  ASSERT_EQ(Parse(full, whole), 0);
  ASSERT_EQ(full.Count(), 10);
  std::vector<size_t> itemEnds;  // the byte after each "</item>"
  for (size_t at = whole.find("</item>"); at != std::string::npos; at = whole.find("</item>", at + 1))
    itemEnds.push_back(at + 7);
  ASSERT_EQ(itemEnds.size(), 10u);
  const size_t rootEnd = whole.find("</rss>") + 6;
  const std::string old = Rss("", Item("<title>Old</title><link>http://x/1</link>"));

  int failed = 0, cut = 0;
  for (size_t length = 0; length <= whole.size(); ++length) {
    SCOPED_TRACE(length);
    const int complete = int(std::upper_bound(itemEnds.begin(), itemEnds.end(), length) - itemEnds.begin());
    CStoryList list;
    ASSERT_EQ(Parse(list, old), 0);
    CStrBuf error;
    const int result = Parse(list, whole.substr(0, length), &error);
    if (length == 0) {
      EXPECT_EQ(result, 0);  // an empty body changes nothing
    } else if (complete == 0) {
      EXPECT_LT(result, 0) << error.c_str();
      ++failed;
    } else {
      EXPECT_EQ(result, length >= rootEnd ? 0 : kFeedCut) << error.c_str();
      cut += result == kFeedCut;
    }
    if (result <= 0 && complete == 0) {
      ASSERT_EQ(list.Count(), 1);
      EXPECT_STREQ(list.At(0)->title.c_str(), "Old");
      continue;
    }
    ASSERT_EQ(list.Count(), complete) << error.c_str();
    for (int i = 0; i < complete; ++i) {
      const CStory* got = list.At(i);
      const CStory* want = full.At(i);
      EXPECT_STREQ(got->title.c_str(), want->title.c_str());
      EXPECT_STREQ(got->link.c_str(), want->link.c_str());
      EXPECT_STREQ(got->guid.c_str(), want->guid.c_str());
      EXPECT_STREQ(got->Description().c_str(), want->Description().c_str());
      EXPECT_STREQ(got->RawDescription().c_str(), want->RawDescription().c_str());
      EXPECT_EQ(got->date, want->date);
    }
  }
  EXPECT_GT(failed, 100);
  EXPECT_GT(cut, 5000);
}

TEST(FeedLimits, ParseErrorKeepsEarlierStories) {
  CStoryList list;
  ASSERT_EQ(Parse(list, Fixture("rss20_content.xml")), 0);
  CStrBuf error;
  // Broken before its first story: the document fails and the list stays.
  EXPECT_EQ(Parse(list, Rss("", "<item><title>a < b</title><link>http://x/1</link></item>"), &error), -2);
  EXPECT_NE(std::strstr(error.c_str(), "Error parsing XML: error 'not well-formed"), nullptr)
      << error.c_str();
  EXPECT_EQ(list.Count(), 3);
  // So is one whose repairs leave no story.
  EXPECT_EQ(Parse(list, Rss("", "<item><title>Unclosed</title></channel>"), &error), -2);
  EXPECT_NE(std::strstr(error.c_str(), "Error parsing XML: error 'mismatched tag"), nullptr) << error.c_str();
  EXPECT_EQ(list.Count(), 3);
}

}  // namespace
}  // namespace vireloft
