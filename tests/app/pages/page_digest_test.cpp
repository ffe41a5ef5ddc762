// The digests a publish records for its outputs: the page is rendered once,
// with its real times, and the digests are of that text with every time
// value written at the fixed masking time, as the records on disk hold them.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "app/pages/page.h"
#include "app/pages/publishing_engine.h"
#include "shared/base/time/date.h"
#include "tests/app/pages/pages_testutil.h"

namespace vireloft {
namespace {

using testing::PagesWorld;
using testing::ReadText;

// Forgets the page zone read under a zone a test held, on every way out.
struct ZoneBiasReset {
  ZoneBiasReset() { ResetTimeZoneBias(); }
  ~ZoneBiasReset() { ResetTimeZoneBias(); }
  ZoneBiasReset(const ZoneBiasReset&) = delete;
  ZoneBiasReset& operator=(const ZoneBiasReset&) = delete;
};

void AddStory(CPage* page, const char* title, int64_t date, int zone) {
  auto* story = new CPageStory(
      StoryTexts{.title = title, .link = "http://example.org/s", .description = "Text", .sourceName = "Src"},
      false, date, zone, 0, 1, true);
  page->ShowStory(story, testing::kPagesNow);
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%016" PRIx64, value);
  return text;
}

// The digest the output's file was given (0 without one).
uint64_t DigestOf(const CPage& page, const CPageOutput& output) {
  for (const PageDelivery& delivery : page.Deliveries())
    if (delivery.channel == DeliveryChannel::kFile && delivery.output == &output) return delivery.digest;
  return 0;
}

constexpr char kPageTimes[] =
    "<?QVT_DATE?>|<?QVT_TIME?>|<?QVT_TIME12H?>|<?QVT_TZ?>|<?QVT_DATE_ESC?>|<?QVT_TIME12H_ESC?>";

struct DigestCase {
  const char* name;
  // Page settings after "[Pages]\r\nPage0Name=D\r\n".
  std::string settings;
  bool stories;
  // A text of the real times the published files show.
  const char* shown;
  // The digests the records of earlier publishes hold for these stories.
  const char* html;
  const char* xml;
};

// Every template that can hold a time: HTML header, story, footer and
// no-story message; XML header with its title and description, story,
// footer and host comment; the shipped templates.
std::vector<DigestCase> DigestCases() {
  const std::string files = "Page0Page=d.html\r\nPage0EnableXML=Yes\r\nPage0XMLFileName=d.xml\r\n";
  const std::string times = kPageTimes;
  return {
      {"html story",
       files + "Page0TemplateHeader=<h>\r\nPage0TemplateFooter=</h>\r\n"
               "Page0TemplateStory=(<?QVT_TITLE?>|<?QVT_DATE?>|<?QVT_TIME?>|<?QVT_TIME12H?>|"
               "<?QVT_TZ?>|<?QVT_UTCDATE?>|<?QVT_DATE_ESC?>|<?QVT_TIME_ESC?>|<?QVT_TZ_ESC?>|"
               "<?QVT_UTCDATE_ESC?>)\r\n",
       true, "Thu, 11 Jun 2026", "8da6efc8159c33e6", "0bbaebaa18a29445"},
      {"html story date format",
       files + "Page0TemplateHeader=\r\nPage0TemplateFooter=\r\n"
               "Page0DateFormat=%DOW %DD/%MM/%YYYY %hh:%mm:%ss %A <%MOY>\r\n"
               "Page0TemplateStory=(<?QVT_DATE?>|<?QVT_DATE_ESC?>)\r\n",
       true, "11/06/2026 13:30:00", "57d35e09ff55ee29", "0bbaebaa18a29445"},
      {"html page times",
       files + "Page0TemplateHeader=[" + times + "]\r\nPage0TemplateFooter={" + times +
           "}\r\nPage0TemplateStory=(<?QVT_TITLE?>)\r\n",
       true, "17:30:00", "36176a14ec187df7", "0bbaebaa18a29445"},
      {"html no story message",
       files + "Page0TemplateHeader=[" + times + "]\r\nPage0TemplateFooter={" + times +
           "}\r\nPage0NoStoryPublish=Yes\r\nPage0NoStoryMessage=<" + times + ">\r\n",
       false, "17:30:00", "60d546a4c62adfd6", "5e3193389a9c0860"},
      {"xml story",
       files + "Page0XMLTemplateHeader=<c>\r\nPage0XMLTemplateFooter=</c>\r\nPage0XMLHostComment=No\r\n"
               "Page0XMLTemplateStory=(<?QVT_TITLE?>|<?QVT_DATE?>|<?QVT_TIME?> <?QVT_TZ?>|"
               "<?QVT_TIME12H?> <?QVT_TZ?>|<?QVT_TIME?>|<?QVT_TIME12H?>|<?QVT_PUBDATE?>|"
               "<?QVT_DATE_ESC?>|<?QVT_TIME_ESC?>)\r\n",
       true, "Thu, 11 Jun 2026", "1fa7690be3705756", "e50bf3d9e78b6d97"},
      {"xml channel times",
       files + "Page0XMLTemplateHeader=[" + times +
           "|<?QVT_XML_TITLE?>|<?QVT_XML_DESCRIPTION?>]\r\nPage0XMLTitle=t " + times +
           "\r\nPage0XMLDescription=d " + times + "\r\nPage0XMLTemplateFooter={" + times +
           "}\r\nPage0XMLHostComment=Yes\r\nPage0XMLHostCommentTemplate=<!-- " + times +
           " -->\r\nPage0XMLTemplateStory=(<?QVT_TITLE?>)\r\n",
       true, "17:30:00", "1fa7690be3705756", "3408598f5c138801"},
      {"html utf-8 page",
       files + "Page0TemplateHeader=<meta charset=\"utf-8\"><meta name=\"date\" "
               "content=\"<?QVT_DATE?> <?QVT_TIME?>\">\r\nPage0TemplateFooter=\r\n"
               "Page0TemplateStory=(<?QVT_TITLE?>|<?QVT_DATE?>|<?QVT_TZ?>)\r\n",
       true, "Thu, 11 Jun 2026", "58e014a159afcb8e", "0bbaebaa18a29445"},
      {"shipped templates",
       files + "Page0XMLLink=http://pages.example.org/d.xml\r\nPage0XMLHostComment=No\r\n", true, "2026",
       "1fa7690be3705756", "6ebc24c94dc0aa09"},
  };
}

// The digests from the single render are those the render with its times
// masked gave: the records of pages published before stay current.
TEST(PageDigestTest, DigestsOfEveryTimeTokenMatchThoseOnRecord) {
  for (const DigestCase& c : DigestCases()) {
    SCOPED_TRACE(c.name);
    PagesWorld world;
    // A zone with no summer time: the page zone is the same all year.
    testing::ScopedZone zone("Asia/Kolkata");
    ZoneBiasReset bias;
    ASSERT_TRUE(world.Configure("[Pages]\r\nPage0Name=D\r\n" + c.settings));
    CPage* page = world.Page(0);
    // The shipped host comment names the host.
    page->SetGeneratingHost("pages.example.org");
    if (c.stories) {
      AddStory(page, "Summer", 1781164800, 120);
      AddStory(page, "Winter", 1768464000, -300);
      AddStory(page, "Undated", 0, 0);
      AddStory(page,
               "Gr\xC3\xBC\xC3\x9F"
               "e \xE2\x82\xAC \xE6\x97\xA5",
               1781168400, 60);
    }
    ASSERT_EQ(page->Publish(nullptr), 1);
    EXPECT_EQ(Hex(DigestOf(*page, page->HtmlOutput())), c.html);
    EXPECT_EQ(Hex(DigestOf(*page, page->XmlOutput())), c.xml);
    // The files carry the real times.
    const std::string html = ReadText("d.html");
    const std::string xml = ReadText("d.xml");
    EXPECT_NE((html + xml).find(c.shown), std::string::npos) << html << "\n" << xml;

    // An hour later the same stories give the same digests, and the page
    // is not written again.
    world.clock.Advance(3600);
    ASSERT_EQ(page->Publish(nullptr), 1);
    EXPECT_EQ(Hex(DigestOf(*page, page->HtmlOutput())), c.html);
    EXPECT_EQ(Hex(DigestOf(*page, page->XmlOutput())), c.xml);
    EXPECT_EQ(ReadText("d.html"), html);
    EXPECT_EQ(ReadText("d.xml"), xml);
  }
}

// A page of many kilobytes whose characters are written as bytes of its
// charset and as references: its digest, converted a piece at a time, is that
// of the file written (no time in it).
TEST(PageDigestTest, ALargePageIsDigestedAsItIsWritten) {
  PagesWorld world;
  ASSERT_TRUE(world.Configure(
      "[Pages]\r\nPage0Name=D\r\nPage0Page=d.html\r\nPage0TemplateHeader=<meta "
      "charset=\"windows-1252\"><p>\r\n"
      "Page0TemplateFooter=</p>\r\nPage0TemplateStory=(<?QVT_TITLE?>|<?QVT_FEEDCATEGORY?>)\r\n"));
  CPage* page = world.Page(0);
  std::string category;
  while (category.size() < 3000)
    category +=
        "Gr\xC3\xBC\xC3\x9F"
        "e\xE2\x82\xAC\xE6\x97\xA5\xF0\x9F\x98\x80\xC3\xA9";
  for (int i = 0; i < 100; ++i) {
    const std::string title = "Story " + std::to_string(i);
    const std::string text = category.substr(0, category.size() - size_t(i % 7));
    auto* story = new CPageStory(StoryTexts{.title = title.c_str(),
                                            .link = "http://example.org/s",
                                            .sourceName = "Src",
                                            .category = text.c_str()},
                                 false, 1781164800 + i, 0, 0, 1, true);
    page->ShowStory(story, testing::kPagesNow);
  }
  ASSERT_EQ(page->Publish(nullptr), 1);
  const std::string written = ReadText("d.html");
  ASSERT_GT(written.size(), 4u * 64 * 1024);
  EXPECT_NE(written.find("\xFC\xDF"
                         "e\x80"),
            std::string::npos);
  EXPECT_NE(written.find("&#26085;"), std::string::npos);
  EXPECT_EQ(Hex(DigestOf(*page, page->HtmlOutput())), Hex(DeliveryDigest(written.data(), written.size())));
}

// The digests and the written files come from one render, whether the
// files are written or unchanged.
TEST(PageDigestTest, APublishRendersThePageOnce) {
  PagesWorld world;
  ASSERT_TRUE(world.Configure(
      "[Pages]\r\nPage0Name=D\r\nPage0Page=d.html\r\nPage0EnableXML=Yes\r\nPage0XMLFileName=d.xml\r\n"));
  CPage* page = world.Page(0);
  AddStory(page, "One", 1781164800, 0);
  AddStory(page, "Two", 1768464000, 0);
  ASSERT_EQ(page->Publish(nullptr), 1);
  EXPECT_TRUE(page->HtmlOutput().Written());
  EXPECT_TRUE(page->XmlOutput().Written());
  EXPECT_EQ(page->rendersMade, 1);
  EXPECT_NE(ReadText("d.html").find("One"), std::string::npos);
  EXPECT_NE(ReadText("d.xml").find("Two"), std::string::npos);

  // Unchanged: nothing written, still one render.
  ASSERT_EQ(page->Publish(nullptr), 1);
  EXPECT_EQ(page->rendersMade, 2);

  // A new story: both files written again from the one render.
  AddStory(page, "Three", 1781168400, 0);
  ASSERT_EQ(page->Publish(nullptr), 1);
  EXPECT_EQ(page->rendersMade, 3);
  EXPECT_NE(ReadText("d.html").find("Three"), std::string::npos);
  EXPECT_NE(ReadText("d.xml").find("Three"), std::string::npos);
}

}  // namespace
}  // namespace vireloft
