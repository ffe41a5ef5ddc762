// A page of many stories prints them in runs on several threads: the files,
// the masked digests and the parses of raw descriptions are those of the
// render on one thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "app/pages/page.h"
#include "app/pages/publishing_engine.h"
#include "shared/base/time/date.h"
#include "tests/app/pages/pages_testutil.h"

namespace vireloft {
namespace {
// Names of their own: the test sources are built together.
namespace story_runs {

using testing::PagesWorld;
using testing::ReadText;
using testing::ServeCountingApp;

// Four runs of more than kPageRunStories each.
constexpr int kThreads = 4;
constexpr int kStories = kThreads * kPageRunStories + 100;
static_assert(kStories >= kPageSplitStories);

// Forgets the page zone read under the zone the test holds, on every way out.
struct ZoneBiasReset {
  ZoneBiasReset() { ResetTimeZoneBias(); }
  ~ZoneBiasReset() { ResetTimeZoneBias(); }
  ZoneBiasReset(const ZoneBiasReset&) = delete;
  ZoneBiasReset& operator=(const ZoneBiasReset&) = delete;
};

// Every story tag of both renderers, the time ones with and without "_ESC",
// and the page times around them.
// Without a declaration in the headers, the HTML is written in ISO-8859-1
// and the XML in UTF-8, as with these.
const char kHeaders[] =
    "Page0TemplateHeader=<h><?QVT_DATE?> <?QVT_TIME?></h>\r\n"
    "Page0XMLTemplateHeader=<c><?QVT_DATE?> <?QVT_TIME?></c>\r\n";
const std::string kSettings =
    "[Pages]\r\nPage0Name=R\r\nPage0Page=r.html\r\nPage0EnableXML=Yes\r\nPage0XMLFileName=r.xml\r\n"
    "Page0MaxStories=10000\r\nPage0XMLLink=http://pages.example.org/r.xml\r\nPage0XMLHostComment=No\r\n"
    "Page0DateFormat=%DOW %DD %MOY %YYYY %hh:%mm\r\n"
    "Page0TemplateFooter=<f><?QVT_TIME12H?></f>\r\n"
    "Page0TemplateStory=(<?QVT_TITLE?>|<?QVT_TITLE_12?>|<?QVT_DESCRIPTION?>|<?QVT_DESCRIPTION_30?>|"
    "<?QVT_RAWDESCRIPTION?>|<?QVT_LINK?>|<?QVT_LINK_ESC?>|<?QVT_GUID?>|<?QVT_SOURCEURL?>|<?QVT_SOURCE?>|"
    "<?QVT_UTCDATE?>|<?QVT_CHECKED?>|<?QVT_DATE?>|<?QVT_DATE_ESC?>|<?QVT_TIME12H?>|<?QVT_TIME?>|"
    "<?QVT_TZ?>|<?QVT_ENCLOSUREURL?>|<?QVT_ENCLOSURELENGTH?>|<?QVT_ENCLOSURETYPE?>|<?QVT_IMAGEURL?>|"
    "<?QVT_FEEDIMAGEURL?>|<?QVT_STORYCOUNT?>/<?QVT_TOTALSTORYCOUNT?>|<?QVT_FEEDNOTES?>|"
    "<?QVT_FEEDCATEGORY?>|<?QVT_NOSUCH?>|<?other?>)\r\n"
    "Page0XMLTemplateFooter=</c>\r\n"
    "Page0XMLTemplateStory=<item><?QVT_TITLE?>|<?QVT_DESCRIPTION?>|<?QVT_RAWDESCRIPTION?>|"
    "<?QVT_CATEGORY?>|<?QVT_LINK?>|<?QVT_XML_LINK?>|<?QVT_GUIDPERMALINK?>|<?QVT_GUID?>|"
    "<?QVT_SOURCEURL?>|<?QVT_SOURCE?>|<?QVT_DATE?>|<?QVT_TIME?> <?QVT_TZ?>|<?QVT_TIME12H?> <?QVT_TZ?>|"
    "<?QVT_TIME?>|<?QVT_TIME_ESC?>|<?QVT_PUBDATE?>|<?QVT_ENCLOSUREURL?>|<?QVT_ENCLOSURELENGTH?>|"
    "<?QVT_ENCLOSURETYPE?>|<?QVT_IMAGEURL?>|<?QVT_FEEDIMAGEURL?>|<?QVT_STORYCOUNT?>/"
    "<?QVT_TOTALSTORYCOUNT?>|<?QVT_FEEDNOTES?>|<?QVT_FEEDCATEGORY?>|<?QVT_NOSUCH?></item>\r\n";

// Raw descriptions: the first two need the parser, the third is in its
// written form already, the last is none.
const char* const kRawTexts[] = {"<p class=\"x\">Story %d <b>bold",
                                 "<div onclick=\"x()\">%d<br/>one &nbsp;two</div>",
                                 "<p>Clean %d <a href=\"http://example.org/\">link</a></p>", ""};
constexpr int kParsedKinds = 2;

std::string Numbered(const char* text, int index) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 'd') {
      out += std::to_string(index);
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

// Stories of every kind of field: some without a date, a link or a guid,
// long descriptions that are kept packed, titles with characters the page
// writes as references, dates in summer and winter time.
CStoryRef MakeStory(int index) {
  const std::string n = std::to_string(index);
  const std::string title = (index % 7 == 0 ? "Gr\xC3\xBC\xC3\x9F"
                                              "e \xE2\x82\xAC 'quoted' \""
                                            : "Story ") +
                            n;
  std::string description = "Text of " + n + " & more";
  if (index % 5 == 0)
    while (description.size() < 700) description += " more words of story " + n;
  const std::string raw = Numbered(kRawTexts[index % 4], index);
  const std::string link = index % 11 == 0 ? "" : "http://example.org/s/" + n;
  const std::string guid = index % 3 == 0 ? "" : "tag:example.org,2026:" + n;
  const std::string source = "Source " + std::to_string(index % 13);
  const std::string sourceUrl = "http://src.example.org/" + std::to_string(index % 13);
  const bool enclosure = index % 4 == 0;
  const int64_t date = index % 17 == 0 ? 0 : testing::kPagesNow - int64_t{index} * 3600;
  return CStoryRef::Adopt(
      CStory::Create(index,
                     StoryTexts{.title = title.c_str(),
                                .link = link.c_str(),
                                .description = description.c_str(),
                                .rawDescription = raw.c_str(),
                                .sourceName = source.c_str(),
                                .guid = guid.c_str(),
                                .sourceUrl = sourceUrl.c_str(),
                                .enclosureUrl = enclosure ? "http://example.org/a.mp3" : "",
                                .enclosureLength = enclosure ? "1234" : "",
                                .enclosureType = enclosure ? "audio/mpeg" : "",
                                .imageUrl = index % 6 == 0 ? "http://example.org/i.png" : "",
                                .feedImageUrl = "http://example.org/feed.png",
                                .feedNote = index % 2 == 0 ? "note <b>" : "",
                                .category = "News & more"},
                     index % 2 == 0, date, (index % 5 - 2) * 60, testing::kPagesNow - 7200, nullptr));
}

// The digest the output's file was given (0 without one).
uint64_t DigestOf(const CPage& page, const CPageOutput& output) {
  for (const PageDelivery& delivery : page.Deliveries())
    if (delivery.channel == DeliveryChannel::kFile && delivery.output == &output) return delivery.digest;
  return 0;
}

struct Published {
  std::string html, xml;
  uint64_t htmlDigest = 0, xmlDigest = 0;
  size_t parsed = 0, kept = 0;
};

// The first place two texts differ, for the failure message.
size_t FirstDifference(const std::string& a, const std::string& b) {
  return size_t(std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin()).first -
                a.begin());
}

void ExpectSameText(const std::string& name, const std::string& expected, const std::string& actual) {
  EXPECT_TRUE(expected == actual) << name << " differs at byte " << FirstDifference(expected, actual)
                                  << " of " << expected.size() << " and " << actual.size();
}

// The files and digests of a publish on threads are those on one thread.
void ExpectSameFilesAndDigests(const Published& one, const Published& apart) {
  ExpectSameText("HTML", one.html, apart.html);
  ExpectSameText("XML", one.xml, apart.xml);
  EXPECT_EQ(apart.htmlDigest, one.htmlDigest);
  EXPECT_EQ(apart.xmlDigest, one.xmlDigest);
}

// Publishes the stories on a fresh page printing on threads; then, an hour
// later, again, which must find the page unchanged without a parse.
Published PublishTwice(const std::vector<CStoryRef>& stories, int threads,
                       const std::string& headers = kHeaders) {
  PagesWorld world;
  // A zone with summer time: the stories' zones differ through the year.
  testing::ScopedZone zone("Europe/Paris");
  ZoneBiasReset bias;
  EXPECT_TRUE(world.Configure(kSettings + headers));
  CPage* page = world.Page(0);
  page->storyThreads = threads;
  const auto show = [&] {
    page->ClearStories();
    for (const CStoryRef& story : stories) {
      auto* shown = new CPageStory(story, 0, false);
      page->ShowStory(shown, testing::kPagesNow);
    }
  };
  show();
  Published out;
  EXPECT_EQ(page->Publish(nullptr), 1);
  out.html = ReadText("r.html");
  out.xml = ReadText("r.xml");
  out.htmlDigest = DigestOf(*page, page->HtmlOutput());
  out.xmlDigest = DigestOf(*page, page->XmlOutput());
  out.parsed = page->PrintedRawTexts().ParsedCount();
  out.kept = page->PrintedRawTexts().KeptCount();

  world.clock.Advance(3600);
  show();
  EXPECT_EQ(page->Publish(nullptr), 1);
  EXPECT_EQ(DigestOf(*page, page->HtmlOutput()), out.htmlDigest);
  EXPECT_EQ(DigestOf(*page, page->XmlOutput()), out.xmlDigest);
  EXPECT_FALSE(page->Deliveries().empty() || page->Deliveries()[0].due);
  EXPECT_EQ(page->PrintedRawTexts().ParsedCount(), out.parsed);
  EXPECT_EQ(page->PrintedRawTexts().KeptCount(), out.kept);
  return out;
}

TEST(PageStoryRunsTest, RunsOnThreadsPrintWhatOneThreadPrints) {
  std::vector<CStoryRef> stories;
  for (int i = 0; i < kStories; ++i) stories.push_back(MakeStory(i));

  const Published one = PublishTwice(stories, 1);
  const Published apart = PublishTwice(stories, kThreads);
  ExpectSameText("HTML", one.html, apart.html);
  ExpectSameText("XML", one.xml, apart.xml);
  EXPECT_EQ(apart.htmlDigest, one.htmlDigest);
  EXPECT_EQ(apart.xmlDigest, one.xmlDigest);
  // Each text that needs the parser is parsed once, for both outputs.
  const size_t needParse = size_t(kStories / 4 * kParsedKinds);
  EXPECT_EQ(one.parsed, needParse);
  EXPECT_EQ(apart.parsed, one.parsed);
  EXPECT_EQ(apart.kept, one.kept);
  // The page holds what the tags print, story by story in order.
  EXPECT_NE(one.html.find("|" + std::to_string(kStories) + "/" + std::to_string(kStories) + "|"),
            std::string::npos);
  EXPECT_NE(one.html.find("<p>Clean 2 <a href=\"http://example.org/\">link</a></p>"), std::string::npos);
  EXPECT_NE(one.xml.find("<pubDate>"), std::string::npos);
}

// Headers that declare their charsets: the texts are converted and
// digested chunk by chunk while later chunks are printed, and are what the
// render on one thread writes.
TEST(PageStoryRunsTest, TextsTakenWhilePrintedAreWhatOneThreadWrites) {
  std::vector<CStoryRef> stories;
  for (int i = 0; i < kStories; ++i) stories.push_back(MakeStory(i));
  const char* const headers[] = {
      "Page0TemplateHeader=<html><head><meta charset=\"ISO-8859-1\"></head><h><?QVT_DATE?> "
      "<?QVT_TIME?></h>\r\n"
      "Page0XMLTemplateHeader=<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><c><?QVT_DATE?></c>\r\n",
      "Page0TemplateHeader=<meta charset=utf-8><h><?QVT_TIME?></h>\r\n"
      "Page0XMLTemplateHeader=<?xml version=\"1.0\" encoding=\"UTF-8\"?><c><?QVT_TIME?></c>\r\n",
      "Page0TemplateHeader=<META http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">\r\n"
      "Page0XMLTemplateHeader=<rss><c><?QVT_DATE?></c>\r\n",
  };
  for (const char* header : headers) {
    SCOPED_TRACE(header);
    const Published one = PublishTwice(stories, 1, header);
    const Published apart = PublishTwice(stories, kThreads, header);
    ExpectSameFilesAndDigests(one, apart);
    EXPECT_EQ(apart.parsed, one.parsed);
    EXPECT_NE(one.html.find("|" + std::to_string(kStories) + "/" + std::to_string(kStories) + "|"),
              std::string::npos);
  }
}

// A story of ASCII texts but every nonAsciiEvery-th, whose title is not:
// the chunks of a page of them are mostly written as printed.
CStoryRef MakePlainStory(int index, int nonAsciiEvery) {
  const std::string n = std::to_string(index);
  const std::string title = (index % nonAsciiEvery == 0 ? "Gr\xC3\xBC\xC3\x9F"
                                                          "e \xE2\x82\xAC "
                                                        : "Story ") +
                            n;
  const std::string description = "Text of " + n + " & more";
  const std::string raw = Numbered(kRawTexts[index % 2 == 0 ? 0 : 2], index);
  const std::string link = "http://example.org/s/" + n;
  return CStoryRef::Adopt(CStory::Create(index,
                                         StoryTexts{.title = title.c_str(),
                                                    .link = link.c_str(),
                                                    .description = description.c_str(),
                                                    .rawDescription = raw.c_str(),
                                                    .sourceName = "Source",
                                                    .guid = link.c_str(),
                                                    .category = "News & more"},
                                         false, testing::kPagesNow - int64_t{index} * 3600, 60,
                                         testing::kPagesNow - 7200, nullptr));
}

// Chunks of ASCII text, written as they were printed and digested from
// their masked spans, beside chunks that are converted (or none): the
// files and digests are those the render on one thread makes, in every
// charset.
TEST(PageStoryRunsTest, ChunksOfAsciiTextAreWrittenAsOneThreadWritesThem) {
  const char* const headers[] = {
      "Page0TemplateHeader=<meta charset=\"ISO-8859-1\"><h><?QVT_DATE?> <?QVT_TIME?></h>\r\n"
      "Page0XMLTemplateHeader=<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><c><?QVT_DATE?></c>\r\n",
      "Page0TemplateHeader=<meta charset=utf-8><h><?QVT_TIME?></h>\r\n"
      "Page0XMLTemplateHeader=<?xml version=\"1.0\" encoding=\"UTF-8\"?><c><?QVT_TIME?></c>\r\n",
      "Page0TemplateHeader=<meta charset=\"windows-1251\"><h><?QVT_DATE?></h>\r\n"
      "Page0XMLTemplateHeader=<rss><c><?QVT_DATE?></c>\r\n",
  };
  // Non-ASCII titles in a few chunks, or in none.
  for (const int nonAsciiEvery : {150, kStories + 1}) {
    std::vector<CStoryRef> stories;
    for (int i = 1; i <= kStories; ++i) stories.push_back(MakePlainStory(i, nonAsciiEvery));
    for (const char* header : headers) {
      SCOPED_TRACE(std::to_string(nonAsciiEvery) + " " + header);
      const Published one = PublishTwice(stories, 1, header);
      const Published apart = PublishTwice(stories, kThreads, header);
      ExpectSameFilesAndDigests(one, apart);
      EXPECT_NE(one.html.find("Story 151"), std::string::npos);
    }
  }
}

// A page without an HTML file mails the page from a text of its own: made
// from the chunks, it is what the render on one thread makes.
TEST(PageStoryRunsTest, AMailOfAPageTakenWhilePrintedIsWhatOneThreadWrites) {
  std::vector<CStoryRef> stories;
  for (int i = 0; i < kStories; ++i) stories.push_back(MakeStory(i));
  std::string settings = kSettings;
  const std::string file = "Page0Page=r.html\r\n";
  settings.replace(settings.find(file), file.size(), "");
  settings +=
      "Page0TemplateHeader=<meta charset=\"ISO-8859-1\"><h><?QVT_TIME?></h>\r\n"
      "Page0XMLTemplateHeader=<?xml version=\"1.0\"?><c><?QVT_DATE?></c>\r\n"
      "Page0EnableEmail=Yes\r\nPage0EmailList=reader@example.org\r\n";
  std::string mails[2];
  for (const int threads : {1, kThreads}) {
    PagesWorld world;
    testing::ScopedZone zone("Europe/Paris");
    ZoneBiasReset bias;
    ASSERT_TRUE(world.Configure(settings));
    CPage* page = world.Page(0);
    page->storyThreads = threads;
    for (const CStoryRef& story : stories) {
      auto* shown = new CPageStory(story, 0, false);
      page->ShowStory(shown, testing::kPagesNow);
    }
    ASSERT_EQ(page->Publish(nullptr), 1);
    ASSERT_TRUE(page->EmailDue());
    ASSERT_STRNE(page->EmailTempFile(), "");
    mails[threads == 1 ? 0 : 1] = ReadText(page->EmailTempFile());
  }
  EXPECT_GT(mails[0].size(), size_t(kStories) * 100);
  ExpectSameText("mail", mails[0], mails[1]);
}

// A page of many stories holds the main loop while it is published: the
// control server is answered on the way, from the publishing thread only,
// whether it prints on one thread or several.
TEST(PageStoryRunsTest, APublishOfManyStoriesAnswersTheControlServerOnTheWay) {
  std::vector<CStoryRef> stories;
  for (int i = 0; i < kStories; ++i) stories.push_back(MakeStory(i));
  // Headers that leave the charset to the render (runs joined after it)
  // and that declare it (chunks taken while printed).
  const std::string declared =
      "Page0TemplateHeader=<meta charset=utf-8><h><?QVT_TIME?></h>\r\n"
      "Page0XMLTemplateHeader=<?xml version=\"1.0\" encoding=\"UTF-8\"?><c><?QVT_TIME?></c>\r\n";
  for (const auto& [threads, headers] :
       {std::pair{1, std::string(kHeaders)}, std::pair{kThreads, std::string(kHeaders)},
        std::pair{kThreads, declared}}) {
    SCOPED_TRACE(std::to_string(threads) + " " + headers);
    ServeCountingApp app;
    PagesWorld world;
    ASSERT_TRUE(world.Configure(kSettings + headers));
    CPage* page = world.Page(0);
    page->storyThreads = threads;
    for (const CStoryRef& story : stories)
      page->ShowStory(new CPageStory(story, 0, false), testing::kPagesNow);
    ASSERT_EQ(page->Publish(nullptr), 1);
    // At least once every 32 stories of those printed on this thread.
    EXPECT_GE(app.serves.load(), kStories / threads / 32);
    EXPECT_EQ(app.elsewhere.load(), 0);
    // A render that is no publish (a preview's, the mail's) leaves it.
    const int served = app.serves.load();
    CStrBuf html, xml;
    EXPECT_TRUE(page->PublishIfStories(true, true, &html, &xml, false, nullptr));
    EXPECT_GT(html.length, kStories * 100);
    EXPECT_EQ(app.serves.load(), served);
  }
}

}  // namespace story_runs
}  // namespace
}  // namespace vireloft
