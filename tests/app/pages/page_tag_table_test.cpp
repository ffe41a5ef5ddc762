// Template tags matched by whole name: every tag with and without its
// suffixes in every kind of template, names that only begin with a tag's
// name, and the tag help made from the same table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/pages/page.h"
#include "app/pages/page_tag_table.h"
#include "shared/base/io/files.h"
#include "shared/base/time/date.h"
#include "shared/base/xml/xml_document.h"
#include "tests/app/pages/pages_testutil.h"

namespace vireloft {
namespace {

// The mark that the templates are cut apart by. It must occur in no token and in no expected
// value, or one value would be read as two and every later index would shift.
constexpr char kTagCaseSeparator[] = "|#|";

// The tokens as one template, each between separators.
std::string TagCaseTemplate(const std::vector<const char*>& tokens) {
  // The text opens with a separator and gets one more after each token, so n tokens lie between n
  // + 1 separators. An empty list gives one bare separator: a template that prints no value but
  // still leaves its trace in the output.
  std::string text = kTagCaseSeparator;
  for (const char* token : tokens) text += std::string("<?") + token + "?>" + kTagCaseSeparator;
  return text;
}

// What a template made by TagCaseTemplate wrote for each token, in order.
std::vector<std::string> TagCaseValues(const std::string& output) {
  // Collects what stands between neighbouring separators. Text before the first and after the last
  // is dropped, and an output with fewer than two separators gives no values.
  std::vector<std::string> values;
  const std::string separator = kTagCaseSeparator;
  size_t at = output.find(separator);
  while (at != std::string::npos) {
    const size_t next = output.find(separator, at + separator.size());
    if (next == std::string::npos) break;
    // With "|#|ab|#|" the separators are at 0 and 5, so the value starts at 3 and is 5 - 0 - 3 = 2
    // bytes long.
    values.push_back(output.substr(at + separator.size(), next - at - separator.size()));
    // The separator that closes one value also opens the next. Two separators side by side
    // therefore give an empty value, which is how the seams between header, story and footer show
    // up in the result.
    at = next;
  }
  return values;
}

// A page whose HTML and XML header and footer hold pageTokens and whose
// story templates hold storyTokens, rendered with one story of every text
// at 12:00 UTC in Oslo (+0200); the HTML and XML written.
void RenderTagCases(const std::vector<const char*>& pageTokens, const std::vector<const char*>& storyTokens,
                    std::string& html, std::string& xml) {
  // The results go out through reference parameters because the ASSERT macros return from the
  // function and so need it to be void. After such an early return the strings stay empty, and the
  // size checks in the calling tests stop them before they index anything.
  testing::PagesWorld world;
  testing::ScopedZone zone("Europe/Oslo");
  // The zone bias is remembered between calls, so it has to be forgotten after the zone is set. A
  // bias read earlier under another zone would otherwise shift the page's times away from the
  // expected +0200.
  ResetTimeZoneBias();
  const std::string page = TagCaseTemplate(pageTokens);
  const std::string story = TagCaseTemplate(storyTokens);
  // The same page template serves as header and footer of both outputs, and the same story
  // template for both, so one render covers each token in each place. The XML title holds tags
  // itself: the page name is filled in, its own name inside it is an unsupported tag, and BAR,
  // which is no QVT tag, comes out as the bare word. A token must not contain a line break, as
  // that would end its setting.
  ASSERT_TRUE(world.Configure(
      "[Pages]\r\nPage0EnableXML=Yes\r\nPage0XMLFileName=t.xml\r\nPage0Name=T a\r\n"
      "Page0XMLLink=http://example.org/feed?a=1&b=2\r\n"
      "Page0XMLTitle=Title <?QVT_PAGENAME?> <?QVT_XML_TITLE?> <?BAR?>\r\n"
      "Page0XMLDescription=Desc <?QVT_TZ?>\r\n"
      "Page0TemplateHeader=" +
      page + "\r\nPage0TemplateStory=" + story + "\r\nPage0TemplateFooter=" + page +
      "\r\nPage0NoStoryPublish=No\r\nPage0XMLTemplateHeader=" + page + "\r\nPage0XMLTemplateStory=" + story +
      "\r\nPage0XMLTemplateFooter=" + page + "\r\nPage0XMLHostComment=No\r\n"));
  CPage* p = world.Page(0);
  // A fixed name, so that the value of QVT_GENERATINGHOST does not depend on the machine the test
  // runs on.
  p->SetGeneratingHost("host.example");
  // The texts are chosen so that the outputs can be told apart: an accented letter, quotes,
  // ampersands and angle brackets that HTML and XML write differently, a second sentence for the
  // sentence limit to cut off, and a guid that differs from the link. The date is 08:00 UTC on 11
  // June 2026 and the 120 is its zone in minutes, so the story's local time is 10:00 at +0200.
  auto* s = new CPageStory(StoryTexts{.title = "Caf\xC3\xA9 \"news\" & more. Second sentence here",
                                      .link = "http://example.org/a?b=1&c=2",
                                      .description = "Plain words of the story",
                                      .rawDescription = "<p>Raw <b>text</b></p>",
                                      .sourceName = "Src & Co",
                                      .guid = "tag:example.org,2026:1",
                                      .sourceUrl = "http://example.org/src",
                                      .enclosureUrl = "http://example.org/e.mp3",
                                      .enclosureLength = "1234",
                                      .enclosureType = "audio/mpeg",
                                      .imageUrl = "http://example.org/i.png",
                                      .feedImageUrl = "http://example.org/f.png",
                                      .feedNote = "Note <1>",
                                      .category = "Cat & dog"},
                           false, 1781164800, 120, 0, 1, true);
  // The page's time is a day later than the story's, 14:00 on 12 June against 10:00 on 11 June. A
  // tag that took its time from the wrong one of the two would show in the values.
  p->ShowStory(s, testing::kPagesNow);
  CStrBuf htmlText, xmlText;
  ASSERT_EQ(p->Render(true, true, &htmlText, &xmlText, false, nullptr, nullptr), 1);
  html = htmlText.c_str();
  xml = xmlText.c_str();
  // Forgets the bias read under Oslo, so that code running after this render reads the zone that
  // is then in force.
  ResetTimeZoneBias();
}

}  // namespace

// Page tags in the HTML header and footer (an unknown QVT tag written as its
// name), the XML header (with the channel tags) and the XML footer (an
// unknown tag as a comment). A token that only begins with a tag's name is
// no tag.
TEST(PageTagTableTest, PageTagsByWholeNameWithTheirSuffixes) {
  struct Case {
    const char* token;
    // Expected in the header and in the footer alike.
    const char* html;
    // The XML needs two columns, because the channel tags have a value in its header only and are
    // unsupported in its footer.
    const char* xmlHeader;
    const char* xmlFooter;
  };
  // Some values differ from what one may expect. The zone is empty in HTML and +0200 in XML. The
  // 12-hour time pads a one-digit hour with a space, which the escaped form writes as %20. The
  // channel's title and link come out the same with "_ESC" as without. A token that does not begin
  // with QVT is left standing as it was written.
  const Case cases[] = {
      {"QVT_DATE", "Fri, 12 Jun 2026", "Fri, 12 Jun 2026", "Fri, 12 Jun 2026"},
      {"QVT_DATE_ESC", "Fri%2C%2012%20Jun%202026", "Fri%2C%2012%20Jun%202026", "Fri%2C%2012%20Jun%202026"},
      {"QVT_TIME", "14:00:00", "14:00:00", "14:00:00"},
      {"QVT_TIME_ESC", "14%3A00%3A00", "14%3A00%3A00", "14%3A00%3A00"},
      {"QVT_TIME12H", " 2:00:00 PM", " 2:00:00 PM", " 2:00:00 PM"},
      {"QVT_TIME12H_ESC", "%202%3A00%3A00%20PM", "%202%3A00%3A00%20PM", "%202%3A00%3A00%20PM"},
      {"QVT_TZ", "", "+0200", "+0200"},
      {"QVT_TZ_ESC", "", "%2B0200", "%2B0200"},
      {"QVT_PAGENAME", "T a", "T a", "T a"},
      {"QVT_PAGENAME_ESC", "T%20a", "T%20a", "T%20a"},
      {"QVT_PUBLISHER", "Vireloft", "Vireloft", "Vireloft"},
      {"QVT_PUBLISHER_ESC", "Vireloft", "Vireloft", "Vireloft"},
      {"QVT_GENERATINGHOST", "host.example", "host.example", "host.example"},
      {"QVT_XML_TITLE", "QVT_XML_TITLE", "Title T a <!-- Unsupported tag 'QVT_XML_TITLE' found--> BAR",
       "<!-- Unsupported tag 'QVT_XML_TITLE' found-->"},
      {"QVT_XML_TITLE_ESC", "QVT_XML_TITLE_ESC",
       "Title T a <!-- Unsupported tag 'QVT_XML_TITLE' found--> BAR",
       "<!-- Unsupported tag 'QVT_XML_TITLE_ESC' found-->"},
      {"QVT_XML_LINK", "QVT_XML_LINK", "http://example.org/feed?a=1&b=2",
       "<!-- Unsupported tag 'QVT_XML_LINK' found-->"},
      {"QVT_XML_LINK_ESC", "QVT_XML_LINK_ESC", "http://example.org/feed?a=1&b=2",
       "<!-- Unsupported tag 'QVT_XML_LINK_ESC' found-->"},
      {"QVT_XML_DESCRIPTION", "QVT_XML_DESCRIPTION", "Desc +0200",
       "<!-- Unsupported tag 'QVT_XML_DESCRIPTION' found-->"},
      {"QVT_PAGENAMES", "QVT_PAGENAMES", "<!-- Unsupported tag 'QVT_PAGENAMES' found-->",
       "<!-- Unsupported tag 'QVT_PAGENAMES' found-->"},
      {"QVT_TITLE", "QVT_TITLE", "<!-- Unsupported tag 'QVT_TITLE' found-->",
       "<!-- Unsupported tag 'QVT_TITLE' found-->"},
      {"QVT_FOO", "QVT_FOO", "<!-- Unsupported tag 'QVT_FOO' found-->",
       "<!-- Unsupported tag 'QVT_FOO' found-->"},
      {"BAR", "<?BAR?>", "<?BAR?>", "<?BAR?>"},
  };
  std::vector<const char*> tokens;
  // Tokens are added in the order of the cases, so the value at an index belongs to the case at
  // the same index, apart from a fixed offset.
  for (const Case& c : cases) tokens.push_back(c.token);
  std::string html, xml;
  RenderTagCases(tokens, {}, html, xml);
  const std::vector<std::string> h = TagCaseValues(html);
  const std::vector<std::string> x = TagCaseValues(xml);
  // Header values, two empty ones around the story's template, footer
  // values.
  const size_t n = std::size(cases);
  // With two cases the header has three separators, the story one and the footer three. Seven
  // separators make six values, 2 * 2 + 2, and the footer's begin at index 4, which is n + 2. The
  // check must be fatal, since the loop indexes both vectors without looking at their sizes.
  ASSERT_EQ(h.size(), 2 * n + 2) << html;
  ASSERT_EQ(x.size(), 2 * n + 2) << xml;
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(cases[i].token);
    EXPECT_EQ(h[i], cases[i].html);
    EXPECT_EQ(h[n + 2 + i], cases[i].html);
    EXPECT_EQ(x[i], cases[i].xmlHeader);
    EXPECT_EQ(x[n + 2 + i], cases[i].xmlFooter);
  }
}

// Every story tag with and without its suffixes in the HTML and the XML
// story template; names that only begin with a tag's name (QVT_TITLEAUTHOR,
// QVT_LINKTEXT) and tags of the other output are unsupported tags.
TEST(PageTagTableTest, StoryTagsByWholeNameWithTheirSuffixes) {
  struct Case {
    const char* token;
    const char* html;
    const char* xml;
  };
  // Texts are first encoded for their output and then percent-escaped: the accented letter becomes
  // &eacute; in HTML and from there %26eacute%3B, while XML starts from &#233;. Limits work on the
  // words of the text, so 3WORD counts the lone ampersand as the third word. The four dots after
  // 1SENTENCE... are the sentence's own full stop and the three of the suffix. For the guid the
  // HTML prints the story's link, the XML the guid itself. Feed notes and category are written as
  // they are in HTML but encoded in XML.
  const Case cases[] = {
      {"QVT_TITLE", "Caf&eacute; &quot;news&quot; &amp; more. Second sentence here",
       "Caf&#233; &quot;news&quot; &amp; more. Second sentence here"},
      {"QVT_TITLE_ESC",
       "Caf%26eacute%3B%20%26quot%3Bnews%26quot%3B%20%26amp%3B%20more%2E%20Second%20sentence%20here",
       "Caf%26%23233%3B%20%26quot%3Bnews%26quot%3B%20%26amp%3B%20more%2E%20Second%20sentence%20here"},
      {"QVT_TITLE_20CHAR...", "Caf&eacute; &quot;news&quot;...", "Caf&#233; &quot;news&quot;..."},
      {"QVT_TITLE_ESC_3WORD", "Caf%26eacute%3B%20%26quot%3Bnews%26quot%3B%20%26amp%3B",
       "Caf%26%23233%3B%20%26quot%3Bnews%26quot%3B%20%26amp%3B"},
      {"QVT_TITLE_40CHAR_ESC", "Caf&eacute; &quot;news&quot; &amp; more. Second sentence here",
       "Caf&#233; &quot;news&quot; &amp; more. Second sentence here"},
      {"QVT_TITLE_1SENTENCE...", "Caf&eacute; &quot;news&quot; &amp; more....",
       "Caf&#233; &quot;news&quot; &amp; more...."},
      {"QVT_title", "Caf&eacute; &quot;news&quot; &amp; more. Second sentence here",
       "Caf&#233; &quot;news&quot; &amp; more. Second sentence here"},
      {"QVT_TITLEAUTHOR", "<!-- Unsupported tag 'QVT_TITLEAUTHOR' found-->",
       "<!-- Unsupported tag 'QVT_TITLEAUTHOR' found-->"},
      {"QVT_DESCRIPTION", "Plain words of the story", "Plain words of the story"},
      {"QVT_DESCRIPTION_ESC", "Plain%20words%20of%20the%20story", "Plain%20words%20of%20the%20story"},
      {"QVT_DESCRIPTION_2WORD...", "Plain words...", "Plain words..."},
      {"QVT_RAWDESCRIPTION", "<p>Raw <b>text</b></p>", "&lt;p&gt;Raw &lt;b&gt;text&lt;/b&gt;&lt;/p&gt;"},
      {"QVT_RAWDESCRIPTION_ESC", "%3Cp%3ERaw%20%3Cb%3Etext%3C%2Fb%3E%3C%2Fp%3E",
       "%26lt%3Bp%26gt%3BRaw%20%26lt%3Bb%26gt%3Btext%26lt%3B%2Fb%26gt%3B%26lt%3B%2Fp%26gt%3B"},
      {"QVT_LINK", "http://example.org/a?b=1&amp;c=2", "http://example.org/a?b=1&amp;c=2"},
      {"QVT_LINK_ESC", "http%3A%2F%2Fexample%2Eorg%2Fa%3Fb%3D1%26amp%3Bc%3D2",
       "http%3A%2F%2Fexample%2Eorg%2Fa%3Fb%3D1%26amp%3Bc%3D2"},
      {"QVT_LINKTEXT", "<!-- Unsupported tag 'QVT_LINKTEXT' found-->",
       "<!-- Unsupported tag 'QVT_LINKTEXT' found-->"},
      {"QVT_GUID", "http://example.org/a?b=1&amp;c=2", "tag:example.org,2026:1"},
      {"QVT_GUID_ESC", "http%3A%2F%2Fexample%2Eorg%2Fa%3Fb%3D1%26amp%3Bc%3D2",
       "tag%3Aexample%2Eorg%2C2026%3A1"},
      {"QVT_GUIDPERMALINK", "<!-- Unsupported tag 'QVT_GUIDPERMALINK' found-->", "isPermaLink=\"false\""},
      {"QVT_SOURCEURL", "http://example.org/src", "http://example.org/src"},
      {"QVT_SOURCEURL_ESC", "http%3A%2F%2Fexample%2Eorg%2Fsrc", "http%3A%2F%2Fexample%2Eorg%2Fsrc"},
      {"QVT_SOURCE", "Src &amp; Co", "Src &amp; Co"},
      {"QVT_SOURCE_ESC", "Src%20%26amp%3B%20Co", "Src%20%26amp%3B%20Co"},
      {"QVT_UTCDATE", "1781164800", "<!-- Unsupported tag 'QVT_UTCDATE' found-->"},
      {"QVT_UTCDATE_ESC", "1781164800", "<!-- Unsupported tag 'QVT_UTCDATE_ESC' found-->"},
      {"QVT_CHECKED", " checked=\"checked\" ", "<!-- Unsupported tag 'QVT_CHECKED' found-->"},
      {"QVT_CHECKED_ESC", "%20checked%3D%22checked%22%20", "<!-- Unsupported tag 'QVT_CHECKED_ESC' found-->"},
      {"QVT_TZ", "+0200", "+0200"},
      {"QVT_TZ_ESC", "%2B0200", "%2B0200"},
      {"QVT_DATE", "Thu, 11 Jun 2026", "Thu, 11 Jun 2026"},
      {"QVT_DATE_ESC", "Thu%2C%2011%20Jun%202026", "Thu%2C%2011%20Jun%202026"},
      {"QVT_TIME12H", "10:00:00 AM", "10:00:00 AM"},
      {"QVT_TIME12H_ESC", "10%3A00%3A00%20AM", "10%3A00%3A00%20AM"},
      {"QVT_TIME", "10:00:00", "10:00:00"},
      {"QVT_TIME_ESC", "10%3A00%3A00", "10%3A00%3A00"},
      {"QVT_PUBDATE", "<!-- Unsupported tag 'QVT_PUBDATE' found-->",
       "<pubDate>Thu, 11 Jun 2026 10:00:00 +0200</pubDate>"},
      {"QVT_PUBDATE_ESC", "<!-- Unsupported tag 'QVT_PUBDATE_ESC' found-->",
       "%3CpubDate%3EThu%2C%2011%20Jun%202026%2010%3A00%3A00%20%2B0200%3C%2FpubDate%3E"},
      {"QVT_ENCLOSUREURL", "http://example.org/e.mp3", "http://example.org/e.mp3"},
      {"QVT_ENCLOSUREURL_ESC", "http%3A%2F%2Fexample%2Eorg%2Fe%2Emp3",
       "http%3A%2F%2Fexample%2Eorg%2Fe%2Emp3"},
      {"QVT_ENCLOSURELENGTH", "1234", "1234"},
      {"QVT_ENCLOSURELENGTH_ESC", "1234", "1234"},
      {"QVT_ENCLOSURETYPE", "audio/mpeg", "audio/mpeg"},
      {"QVT_ENCLOSURETYPE_ESC", "audio%2Fmpeg", "audio%2Fmpeg"},
      {"QVT_IMAGEURL", "http://example.org/i.png", "http://example.org/i.png"},
      {"QVT_IMAGEURL_ESC", "http%3A%2F%2Fexample%2Eorg%2Fi%2Epng", "http%3A%2F%2Fexample%2Eorg%2Fi%2Epng"},
      {"QVT_FEEDIMAGEURL", "http://example.org/f.png", "http://example.org/f.png"},
      {"QVT_FEEDIMAGEURL_ESC", "http%3A%2F%2Fexample%2Eorg%2Ff%2Epng",
       "http%3A%2F%2Fexample%2Eorg%2Ff%2Epng"},
      {"QVT_STORYCOUNT", "1", "1"},
      {"QVT_STORYCOUNT_ESC", "1", "1"},
      {"QVT_TOTALSTORYCOUNT", "1", "1"},
      {"QVT_TOTALSTORYCOUNT_ESC", "1", "1"},
      {"QVT_FEEDNOTES", "Note <1>", "Note &lt;1&gt;"},
      {"QVT_FEEDNOTES_ESC", "Note%20%3C1%3E", "Note%20%26lt%3B1%26gt%3B"},
      {"QVT_FEEDCATEGORY", "Cat & dog", "Cat &amp; dog"},
      {"QVT_FEEDCATEGORY_ESC", "Cat%20%26%20dog", "Cat%20%26amp%3B%20dog"},
      {"QVT_CATEGORY", "<!-- Unsupported tag 'QVT_CATEGORY' found-->", "Cat &amp; dog"},
      {"QVT_CATEGORY_ESC", "<!-- Unsupported tag 'QVT_CATEGORY_ESC' found-->", "Cat%20%26amp%3B%20dog"},
      {"QVT_XML_LINK", "<!-- Unsupported tag 'QVT_XML_LINK' found-->", "http://example.org/feed?a=1&b=2"},
      {"QVT_XML_LINK_ESC", "<!-- Unsupported tag 'QVT_XML_LINK_ESC' found-->",
       "http%3A%2F%2Fexample%2Eorg%2Ffeed%3Fa%3D1%26b%3D2"},
      {"QVT_PAGENAME", "<!-- Unsupported tag 'QVT_PAGENAME' found-->",
       "<!-- Unsupported tag 'QVT_PAGENAME' found-->"},
      {"QVT_FOO", "<!-- Unsupported tag 'QVT_FOO' found-->", "<!-- Unsupported tag 'QVT_FOO' found-->"},
      {"BAR", "<?BAR?>", "<?BAR?>"},
  };
  std::vector<const char*> tokens;
  for (const Case& c : cases) tokens.push_back(c.token);
  std::string html, xml;
  // Without page tokens the header and the footer are one bare separator each.
  RenderTagCases({}, tokens, html, xml);
  const std::vector<std::string> h = TagCaseValues(html);
  const std::vector<std::string> x = TagCaseValues(xml);
  // N tokens give N + 1 separators in the story, plus one from the header and one from the footer:
  // N + 3 separators and N + 2 values. The first and the last are the empty seams, so the values
  // of the cases start at index 1.
  ASSERT_EQ(h.size(), std::size(cases) + 2) << html;
  ASSERT_EQ(x.size(), std::size(cases) + 2) << xml;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].token);
    EXPECT_EQ(h[i + 1], cases[i].html);
    EXPECT_EQ(x[i + 1], cases[i].xml);
  }
}

// An XML story's time is written in UTC when the next token is the zone tag,
// with or without its suffix, and not when it only begins with its name.
TEST(PageTagTableTest, XmlTimeBeforeTheZoneTagIsUtc) {
  std::string html, xml;
  // Each time token is followed by another kind of neighbour: the zone tag with a suffix, a name
  // that only begins like it, the zone tag in lower case, and at last nothing. The separators
  // between the tokens are plain text and do not keep the zone tag from being the next token.
  RenderTagCases({}, {"QVT_TIME", "QVT_TZ_ESC", "QVT_TIME", "QVT_TZX", "QVT_time12h", "qvt_tz", "QVT_TIME"},
                 html, xml);
  const std::vector<std::string> x = TagCaseValues(xml);
  // The story's 10:00 at +0200 is 08:00 in UTC, and a time written so carries GMT itself. The zone
  // tag behind it still prints the story's own zone. The empty values at both ends are the seams
  // to header and footer.
  const std::vector<std::string> expected = {"",
                                             "08:00:00 GMT",
                                             "%2B0200",
                                             "10:00:00",
                                             "<!-- Unsupported tag 'QVT_TZX' found-->",
                                             " 8:00:00 AM GMT",
                                             "+0200",
                                             "10:00:00",
                                             ""};
  EXPECT_EQ(x, expected) << xml;
}

// How a token is read: the whole name (any case), then "_ESC" and, for the
// title and description, a length as its last part.
TEST(PageTagTableTest, TokensReadAsNameAndSuffixes) {
  struct Case {
    const char* token;
    const char* name;  // null: no tag
    // Null when the token must be read as having no length.
    const char* lengthSpec;
  };
  // A number alone is a length, as in "_40", but a unit without a number is not. Of the names that
  // extend one another the whole one counts: QVT_TIME12H is a tag of its own, and QVT_TIME12,
  // which is neither it nor QVT_TIME, is none. The blank and the empty token must be answered with
  // no tag as well.
  const Case cases[] = {
      {"QVT_TITLE", "QVT_TITLE", nullptr},
      {"qvt_title_esc", "QVT_TITLE", nullptr},
      {"QVT_TITLE_40CHAR...", "QVT_TITLE", "40CHAR..."},
      {"QVT_TITLE_ESC_2sentence", "QVT_TITLE", "2sentence"},
      {"QVT_DESCRIPTION_40", "QVT_DESCRIPTION", "40"},
      {"QVT_DESCRIPTION_10WORD...", "QVT_DESCRIPTION", "10WORD..."},
      // A length not last is no length; ESC not first is no escape.
      {"QVT_TITLE_40CHAR_ESC", "QVT_TITLE", nullptr},
      {"QVT_TITLE_40XYZ", nullptr, nullptr},
      {"QVT_TITLE_40CHAR..x", nullptr, nullptr},
      {"QVT_TITLE_CHAR", nullptr, nullptr},
      {"QVT_TITLE_", nullptr, nullptr},
      {"QVT_TITLE__ESC", nullptr, nullptr},
      {"QVT_TITLE_ESCAPE", nullptr, nullptr},
      {"QVT_TITLE[40]", nullptr, nullptr},
      {"QVT_TITLEAUTHOR", nullptr, nullptr},
      {"QVT_LINKTEXT", nullptr, nullptr},
      {"QVT_LINK_40CHAR", nullptr, nullptr},
      {"QVT_LINK_ESC", "QVT_LINK", nullptr},
      {"QVT_TIME12H", "QVT_TIME12H", nullptr},
      {"QVT_TIME12", nullptr, nullptr},
      {"QVT_SOURCEURL_ESC", "QVT_SOURCEURL", nullptr},
      {"QVT_SOURCE", "QVT_SOURCE", nullptr},
      {"QVT_GUIDPERMALINK", "QVT_GUIDPERMALINK", nullptr},
      {"QVT_XML_LINK", "QVT_XML_LINK", nullptr},
      {"QVT_PAGENAMES", nullptr, nullptr},
      {"QVT", nullptr, nullptr},
      {" ", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    const PageTagMatch match = FindPageTag(c.token);
    // Without a tag only the null pointer is promised; the other members of the match are not
    // looked at.
    if (c.name == nullptr) {
      EXPECT_EQ(match.tag, nullptr);
      continue;
    }
    ASSERT_NE(match.tag, nullptr);
    // This is the name as the table spells it, so "qvt_title_esc" must give "QVT_TITLE".
    EXPECT_STREQ(match.tag->name, c.name);
    // The length covers the name without its suffixes: 9 for "QVT_TITLE_40CHAR...".
    EXPECT_EQ(match.nameLength, int(std::strlen(c.name)));
    // The two cases are kept apart because a missing length is a null pointer, not an empty
    // string. A length that is there runs to the end of the token and keeps its case, as
    // "2sentence" does.
    if (c.lengthSpec == nullptr) {
      EXPECT_EQ(match.lengthSpec, nullptr);
    } else {
      EXPECT_STREQ(match.lengthSpec, c.lengthSpec);
    }
  }
}

// Every row is a tag somewhere, with help, and is found by its own name
// (with and without "_ESC") and by no other: no name reads as another
// row's name with suffixes.
TEST(PageTagTableTest, EveryRowIsFoundByItsOwnNameOnly) {
  // The rows are taken by reference, because the lookups below compare addresses. With a copy of
  // the row none of them could match.
  for (const PageTag& tag : PageTags()) {
    SCOPED_TRACE(tag.name);
    EXPECT_EQ(std::strncmp(tag.name, "QVT_", 4), 0);
    // A row needs at least one place that can print it. Without any it would be listed in the help
    // and yet be unsupported in every template.
    EXPECT_TRUE(tag.page.value != nullptr || tag.channel != nullptr || tag.html.write != nullptr ||
                tag.xml.write != nullptr);
    EXPECT_GT(std::strlen(tag.help), 0u);
    // Comparing the row's address rather than its name also catches a second row of the same name,
    // since only one of the two could be found.
    EXPECT_EQ(FindPageTag(tag.name).tag, &tag);
    EXPECT_EQ(FindPageTag((std::string(tag.name) + "_ESC").c_str()).tag, &tag);
    // One letter more must make the name unknown. This fails if the lookup accepts a mere
    // beginning, and also if a row is ever added whose name is another row's name and an X.
    EXPECT_EQ(FindPageTag((std::string(tag.name) + "X").c_str()).tag, nullptr);
  }
}

// The tag help lists every row, in the table's order, and is what the
// descriptor's page settings show after their introduction.
TEST(PageTagTableTest, HelpListsEveryRowAndFillsTheDescriptor) {
  const std::string help = PageTagHelp();
  size_t at = 0;
  for (const PageTag& tag : PageTags()) {
    const std::string entry = std::string("<BR><B>") + tag.name + "</B>: " + tag.help;
    // The search starts where the last entry ended and must succeed right there. A row that is
    // missing, out of order or preceded by other text gives a different position or npos, and both
    // fail.
    const size_t found = help.find(entry, at);
    ASSERT_EQ(found, at) << tag.name;
    at = found + entry.size();
  }
  // Nothing may follow the last entry.
  EXPECT_EQ(at, help.size());

  // The descriptor is read from the source tree, so the test covers the real file with its marker
  // and not a sample.
  std::unique_ptr<CStrBuf> source = ReadWholeFile(
      (std::string(VIRELOFT_SOURCE_DIR) + "/cfgml/vireloft.cfgml.xml").c_str(), nullptr, nullptr, "rb");
  ASSERT_NE(source, nullptr);
  std::string text(source->c_str(), size_t(source->length));
  // The text is filled in place, and 0 means success. The marker is used up by it, which is why a
  // second call has to report a failure.
  ASSERT_EQ(FillPageTagHelp(text), 0);
  EXPECT_EQ(text.find(kPageTagHelpMarker), std::string::npos);
  EXPECT_NE(FillPageTagHelp(text), 0);  // filled once
  CXmlDocument document;
  CStrBuf parsed(text.c_str());
  // Parsing the filled text shows that the help, which is full of markup of its own, has not
  // broken the document around it.
  ASSERT_EQ(document.Parse(parsed, nullptr), 0);
  CXmlNode* section = document.root->FindChildByAttribute("section", "uid", "pages", nullptr, true);
  ASSERT_NE(section, nullptr);
  // Checked first because a std::string must not be made from a null pointer.
  ASSERT_NE(section->GetChildText("description"), nullptr);
  const std::string description = section->GetChildText("description");
  // After the parse the help must read exactly as PageTagHelp returns it, with its <BR> and <B> as
  // text rather than as child elements. Only the end of the description is compared, so the
  // introduction before "The tags:" can be reworded freely.
  const std::string tail = "The tags:" + help;
  // Keeps the unsigned subtraction below from wrapping round when the description is shorter than
  // the expected end.
  ASSERT_GE(description.size(), tail.size());
  EXPECT_EQ(description.substr(description.size() - tail.size()), tail);
}

}  // namespace vireloft
