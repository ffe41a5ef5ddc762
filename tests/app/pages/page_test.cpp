#include "app/pages/page.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/feeds/feed_download_job.h"
#include "app/feeds/feed_schedule.h"
#include "app/pages/page_base.h"
#include "app/pages/publishing_engine.h"
#include "shared/base/io/files.h"
#include "shared/base/template/template.h"
#include "shared/base/time/date.h"
#include "shared/core/config/config_descriptor.h"
#include "shared/mail/queue/queued_email.h"
#include "shared/mail/store/email_store.h"
#include "shared/net/connection/send_buffer.h"
#include "shared/net/http/http_client_multiplexer.h"
#include "shared/net/http/http_request.h"
#include "shared/net/jobs/job.h"
#include "shared/net/resolve/host_names.h"
#include "shared/platform/env/env.h"
#include "shared/service/app/application.h"
#include "tests/app/pages/pages_testutil.h"
#include "tests/testutil/fault_env.h"
#include "tests/testutil/gate_env.h"

namespace vireloft {
namespace {

namespace fs = std::filesystem;
using testing::PagesWorld;
using testing::ReadText;
using testing::ServeCountingApp;
using testing::WriteText;

constexpr char kFeeds[] =
    "[Feeds]\r\nFeed0Name=News\r\nFeed0URL=http://news.example.org/rss\r\n"
    "Feed1Name=Sport\r\nFeed1URL=http://sport.example.org/rss\r\n";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string Lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Forgets the page zone read under a zone a test held, on every way out.
struct ZoneBiasReset {
  ZoneBiasReset() { ResetTimeZoneBias(); }
  ~ZoneBiasReset() { ResetTimeZoneBias(); }
  ZoneBiasReset(const ZoneBiasReset&) = delete;
  ZoneBiasReset& operator=(const ZoneBiasReset&) = delete;
};

// An RSS feed of stories "Story <letter>" with links /<letter>.
std::string StoryFeed(const std::string& letters) {
  std::string text = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>S</title>";
  int hour = 1;
  for (char c : letters) {
    text += std::string("<item><title>Story ") + c + "</title><link>http://example.org/" + c +
            "</link><pubDate>Thu, 11 Jun 2026 0" + std::to_string(hour++) + ":00:00 +0000</pubDate></item>";
  }
  return text + "</channel></rss>";
}

TEST(LegacyTagsTest, OldFormsBecomeTags) {
  struct Case {
    const char* text;
    const char* expected;
    int count;
  } cases[] = {
      {"$title40c...$", "<?QVT_TITLE_40CHAR...?>", 1},
      {"$title10w$", "<?QVT_TITLE_10WORD?>", 1},
      {"$desc$", "<?QVT_DESCRIPTION?>", 1},
      {"$desc25$", "<?QVT_DESCRIPTION_25CHAR?>", 1},
      {"$desc12w...$", "<?QVT_DESCRIPTION_12WORD...?>", 1},
      {"$title30...$", "<?QVT_TITLE_30CHAR...?>", 1},
      {"$title5x junk$ tail", "<?QVT_TITLE_5CHAR?> tail", 1},
      {"$title0$", "<?QVT_TITLE?>", 1},
      {"[$date$ $time12h$ $time$] $scount$", "[<?QVT_DATE?> <?QVT_TIME12H?> <?QVT_TIME?>] <?QVT_STORYCOUNT?>",
       4},
      {"<a href=\"$link$\">$title$</a> $src$ $srcurl$",
       "<a href=\"<?QVT_LINK?>\"><?QVT_TITLE?></a> <?QVT_SOURCE?> <?QVT_SOURCEURL?>", 4},
      {"$enclosureurl$ $enclosurlength$ $enclosuretype$",
       "<?QVT_ENCLOSUREURL?> <?QVT_ENCLOSURELENGTH?> <?QVT_ENCLOSURETYPE?>", 3},
      {"$xmltitle$$xmllink$$xmldescription$", "<?QVT_XML_TITLE?><?QVT_XML_LINK?><?QVT_XML_DESCRIPTION?>", 3},
      {"no tags $ here", "no tags $ here", 0},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CStrBuf text(c.text);
    EXPECT_EQ(ConvertLegacyTags(text), c.count);
    EXPECT_STREQ(text.c_str(), c.expected);
  }
}

TEST(PageScheduleTest, DueTimesAroundTheCycleBoundary) {
  PagesWorld world;
  ASSERT_TRUE(world.Configure(std::string(kFeeds) +
                              "[Pages]\r\nPage0Name=P\r\nPage0Time=6:00\r\nPage0Cycle=24\r\nPage1Name=Q\r\n"
                              "Page1Cycle=0\r\nPage1Feeds=Sport\r\n"));
  CPage* page = world.Page(0);
  EXPECT_EQ(world.Page(1)->Cycle(), 86400);  // 0 means 24 hours
  const int64_t six = 1781244000;            // 2026-06-12 06:00:00 UTC
  struct Case {
    int64_t published;
    int64_t notDue;
    int64_t due;
  } cases[] = {
      {six - 10, six + 10, six + 11},
      {six + 30, six + 86400 + 10, six + 86400 + 11},
  };
  for (const Case& c : cases) {
    world.clock.Set(c.published);
    page->MarkPublished();
    EXPECT_EQ(page->IsDue(c.notDue, nullptr), 0) << c.published;
    EXPECT_EQ(page->IsDue(c.due, nullptr), 1) << c.published;
  }
  // A change of a feed the page takes makes it due at once; another page's
  // feed does not.
  world.clock.Set(six + 100);
  CPage* q = world.Page(1);
  q->MarkPublished();
  CFeed* news = world.feeds.FindFeed("http://news.example.org/rss");
  CFeed* sport = world.feeds.FindFeed("http://sport.example.org/rss");
  ASSERT_NE(news, nullptr);
  ASSERT_NE(sport, nullptr);
  world.feeds.NoteContentChange(news);
  EXPECT_EQ(q->IsDue(six + 300, world.feeds.FirstFeed()), 0);
  world.feeds.NoteContentChange(sport);
  EXPECT_EQ(q->IsDue(six + 300, world.feeds.FirstFeed()), 1);
}

// Hours and days become seconds in 64 bits within the setting's range; a
// value outside is clamped to the nearest limit, one that is no number
// takes the default, and the warning names key, value and what is used.
TEST(PageScheduleTest, CyclesAndCacheDaysOutsideTheirRangeAreClampedAndNamed) {
  constexpr int kDay = 86400;
  struct Case {
    const char* settings;
    int cycle;
    int cacheAge;         // 0: no cache
    const char* warning;  // null: none
  } cases[] = {
      {"Page0Cycle=8760\r\nPage0CacheURLDays=3650\r\n", 8760 * 3600, 3650 * kDay, nullptr},
      {"Page0Cycle=0\r\nPage0CacheURLDays=0\r\n", kDay, 0, nullptr},
      {"Page0Cycle=600000\r\n", 8760 * 3600, 7 * kDay,
       "Configuration [Pages] Page0Cycle=600000: above the largest allowed value 8760; using 8760 (the "
       "nearest allowed value)"},
      {"Page0Cycle=2147483647\r\n", 8760 * 3600, 7 * kDay,
       "Configuration [Pages] Page0Cycle=2147483647: above the largest allowed value 8760; using 8760 (the "
       "nearest allowed value)"},
      {"Page0Cycle=-1\r\n", kDay, 7 * kDay,
       "Configuration [Pages] Page0Cycle=-1: below the smallest allowed value 0; using 0 (the nearest "
       "allowed value)"},
      {"Page0CacheURLDays=5000\r\n", kDay, 3650 * kDay,
       "Configuration [Pages] Page0CacheURLDays=5000: above the largest allowed value 3650; using 3650 (the "
       "nearest allowed value)"},
      {"Page0CacheURLDays=-3\r\n", kDay, 0,
       "Configuration [Pages] Page0CacheURLDays=-3: below the smallest allowed value 0; using 0 (the "
       "nearest allowed value)"},
      {"Page0CacheURLDays=a year\r\n", kDay, 7 * kDay,
       "Configuration [Pages] Page0CacheURLDays=a year: not a whole number; using 7 (the default)"},
  };
  for (const Case& c : cases) {
    PagesWorld world;
    CConfigWarningCapture warnings;
    ASSERT_TRUE(world.Configure(std::string("[Pages]\r\nPage0Name=P\r\n") + c.settings)) << c.settings;
    CPage* page = world.Page(0);
    EXPECT_EQ(page->Cycle(), c.cycle) << c.settings;
    EXPECT_EQ(page->CacheAge(), c.cacheAge) << c.settings;
    if (c.cacheAge > 0) {
      ASSERT_NE(page->SeenCache(), nullptr) << c.settings;
      EXPECT_EQ(page->SeenCache()->maxAge, c.cacheAge) << c.settings;
    } else {
      EXPECT_EQ(page->SeenCache(), nullptr) << c.settings;
    }
    page->MarkPublished();
    EXPECT_GT(page->PublishInterval(), 10) << c.settings;
    if (c.warning == nullptr) {
      EXPECT_TRUE(warnings.Lines().empty()) << c.settings << warnings.Lines().front();
    } else {
      EXPECT_EQ(warnings.Lines(), std::vector<std::string>{c.warning}) << c.settings;
    }
  }
}

// A page's own templates are checked as they load, in the publisher's log.
TEST(PageScheduleTest, PageTemplatesWarnAboutTokensInUnquotedAttributes) {
  SetTemplateLogWriter(
      [](CLogFile* log, int type, int level, const char* text) { log->LogF(type, level, "%s", text); });
  PagesWorld world;
  ASSERT_TRUE(
      world.Configure("[Pages]\r\nPage0Name=P\r\nPage0TemplateStory=<li title=<?QVT_TITLE?>>x</li>\r\n"
                      "Page0TemplateHeader=<div <?QVT_TITLE?>>\r\n"));
  SetTemplateLogWriter(nullptr);
  EXPECT_TRUE(world.Log().Holds(
      "Template 'templatestory' line 1: <?QVT_TITLE?> stands in an unquoted attribute value"));
  EXPECT_TRUE(world.Log().Holds(
      "Template 'templateheader' line 1: <?QVT_TITLE?> stands where an attribute name goes"));
}

TEST(PublishingEngineTest, OnlyTheDuePageIsWorkedAndPublishedAfterItsTakenFeeds) {
  PagesWorld world;
  std::string ini = "[Feeds]\r\n";
  const char* names[] = {"Alpha", "Bravo", "Charlie", "Delta", "Echo"};
  for (int i = 0; i < 5; ++i) {
    world.WriteFeed(names[i], StoryFeed(std::string(1, char('A' + i))));
    ini += "Feed" + std::to_string(i) + "Name=" + names[i] + "\r\nFeed" + std::to_string(i) +
           "URL=http://example.org/" + names[i] + "\r\n";
  }
  ini +=
      "[Pages]\r\nPage0Name=First\r\nPage0Page=out/first.html\r\n"
      "Page1Name=Second\r\nPage1Page=out/second.html\r\nPage1Feeds=Bravo,Delta\r\nPage1DaysOld=0\r\n"
      "Page2Name=Third\r\nPage2Page=out/third.html\r\n";
  ASSERT_TRUE(world.Configure(ini));
  ASSERT_EQ(world.Engine()->pages.size(), 3u);
  // Pages 0 and 2 were published over every feed's stories: their intakes
  // parsed the feeds.
  for (CFeed* feed = world.feeds.FirstFeed(); feed != nullptr; feed = CFeedsModule::NextFeed(feed))
    feed->Parse(nullptr);
  for (int i : {0, 2}) world.Page(i)->MarkPublished();
  CPublishingEngine* engine = world.Engine();
  EXPECT_EQ(engine->Step(), 1);
  EXPECT_EQ(engine->currentPage, world.Page(1));
  EXPECT_EQ(engine->pageIndex, 1);
  EXPECT_EQ(world.Page(1)->Stories().Count(), 1);  // Bravo's story
  EXPECT_STREQ(engine->feedCursor->feedName.c_str(), "Charlie");
  EXPECT_EQ(engine->Step(), 1);
  EXPECT_EQ(world.Page(1)->Stories().Count(), 2);
  EXPECT_FALSE(fs::exists("out/second.html"));
  EXPECT_EQ(engine->Step(), 1);  // Echo passed over, then published
  EXPECT_TRUE(fs::exists("out/second.html"));
  EXPECT_EQ(engine->currentPage, nullptr);
  EXPECT_EQ(world.Page(1)->Stories().Count(), 0);
  const std::string html = ReadText("out/second.html");
  EXPECT_TRUE(Contains(html, "Story B"));
  EXPECT_TRUE(Contains(html, "Story D"));
  EXPECT_FALSE(Contains(html, "Story C"));
  EXPECT_EQ(engine->Step(), 0);
  EXPECT_FALSE(fs::exists("out/first.html"));
  EXPECT_FALSE(fs::exists("out/third.html"));
}

// What one publish over many feeds left: the page's files, its seen cache
// and the steps it took.
struct IntakeOutcome {
  std::string html;
  std::string xml;
  std::string cache;
  int steps = 0;
};

// Forty feeds whose stories overlap (the first feed to offer a title shows
// it), one disabled and a few the page does not take, on a page in arrival
// order cut to 25 stories, published with the intake budget given.
IntakeOutcome PublishManyFeeds(int64_t intakeStepMicros, bool touchesApart = false) {
  PagesWorld world;
  std::string ini = "[Feeds]\r\n";
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string taken;
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    world.WriteFeed("F" + n, StoryFeed(letters.substr(size_t(i), 3) + letters.substr(size_t(i * 7 % 50), 2)));
    ini += "Feed" + n + "Name=F" + n + "\r\nFeed" + n + "URL=http://example.org/f" + n + "\r\n";
    if (i == 3) ini += "Feed3Enable=No\r\n";
    if (i % 9 != 5) taken += (taken.empty() ? "F" : ",F") + n;
  }
  ini +=
      "[Pages]\r\nPage0Name=Many\r\nPage0Page=www/many.html\r\nPage0DaysOld=0\r\nPage0SortBy=Arrival\r\n"
      "Page0MaxStories=25\r\nPage0CacheURLDays=7\r\nPage0Feeds=" +
      taken +
      "\r\nPage0EnableXML=Yes\r\nPage0XMLFileName=www/many.xml\r\n"
      "Page0XMLLink=http://pages.example.org/many.xml\r\n";
  IntakeOutcome outcome;
  if (!world.Configure(ini)) return outcome;
  world.Engine()->intakeStepMicros = intakeStepMicros;
  world.Engine()->touchesApart = touchesApart;
  outcome.steps = world.RunSteps();
  outcome.html = ReadText("www/many.html");
  outcome.xml = ReadText("www/many.xml");
  outcome.cache = ReadText("data/cache/Many.cache");
  return outcome;
}

// A step that takes many feeds in at once publishes what one feed a step
// publishes: the same page, XML file and seen cache, in fewer steps.
TEST(PublishingEngineTest, ABudgetedIntakeStepPublishesWhatOneFeedAStepPublishes) {
  const IntakeOutcome plain = PublishManyFeeds(0);
  ASSERT_TRUE(Contains(plain.html, "Story A")) << plain.html;
  ASSERT_FALSE(plain.xml.empty());
  ASSERT_FALSE(plain.cache.empty());
  const struct {
    const char* name;
    int64_t micros;
  } budgets[] = {{"spent after every feed", 1}, {"never spent", 60 * 1000000}};
  for (const auto& budget : budgets) {
    SCOPED_TRACE(budget.name);
    const IntakeOutcome batched = PublishManyFeeds(budget.micros);
    EXPECT_EQ(batched.html, plain.html);
    EXPECT_EQ(batched.xml, plain.xml);
    EXPECT_EQ(batched.cache, plain.cache);
    // The same with the look-ups in the page's cache made on their thread.
    const IntakeOutcome apart = PublishManyFeeds(budget.micros, true);
    EXPECT_EQ(apart.html, plain.html);
    EXPECT_EQ(apart.xml, plain.xml);
    EXPECT_EQ(apart.cache, plain.cache);
  }
  EXPECT_LT(PublishManyFeeds(60 * 1000000).steps, plain.steps - 30);
}

// The sent flags of the listed stories and the page's seen cache after an
// intake whose look-ups are made on a touch thread (apart) or on the loop
// as each story is taken. The cache holds marks from before (every other
// entry of a first publish marked).
struct TouchOutcome {
  std::vector<std::pair<std::string, int>> sent;  // listed story, its sent flag
  std::string cache;
};

TouchOutcome TakeFeedsIn(bool apart) {
  PagesWorld world;
  std::string ini = "[Feeds]\r\n";
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int i = 0; i < 30; ++i) {
    const std::string n = std::to_string(i);
    world.WriteFeed("F" + n, StoryFeed(letters.substr(size_t(i), 4)));
    ini += "Feed" + n + "Name=F" + n + "\r\nFeed" + n + "URL=http://example.org/f" + n + "\r\n";
  }
  ini +=
      "[Pages]\r\nPage0Name=Many\r\nPage0Page=www/many.html\r\nPage0DaysOld=0\r\n"
      "Page0SortBy=Arrival\r\nPage0MaxStories=200\r\nPage0CacheURLDays=7\r\n";
  TouchOutcome outcome;
  if (!world.Configure(ini)) return outcome;
  // A first publish, then marks on every other entry of its cache.
  world.RunSteps();
  std::istringstream lines(ReadText("data/cache/Many.cache"));
  std::string marked;
  int index = 0;
  for (std::string line; std::getline(lines, line); ++index) {
    const size_t colon = line.find(':');
    if (index % 2 == 0 && colon != std::string::npos) {
      const size_t next = line.find(':', colon + 1);
      line = line.substr(0, colon + 1) + "268435456" + line.substr(next);
    }
    marked += line + "\n";
  }
  std::ofstream("data/cache/Many.cache", std::ios::binary | std::ios::trunc) << marked;
  CPage* page = world.Page(0);
  page->SeenCache()->Load();
  CWorkPool pool(1, "touch-test");
  page->StartPublish(apart ? &pool : nullptr);
  for (CFeed* feed = world.feeds.FirstFeed(); feed != nullptr; feed = CFeedsModule::NextFeed(feed))
    page->AddFeedStories(feed, nullptr);
  while (!page->TouchesMade()) pool.WaitIdle();
  for (CPageStory* story = page->Stories().First(); story != nullptr; story = page->Stories().Next(story))
    outcome.sent.emplace_back(story->title().c_str(), story->sent);
  page->MarkPublished();
  outcome.cache = ReadText("data/cache/Many.cache");
  return outcome;
}

// Look-ups made on the touch thread while the stories are taken in leave
// the page's cache and its stories' sent flags as look-ups made on the loop
// as each story is taken.
TEST(PublishingEngineTest, LookUpsMadeApartGiveWhatLookUpsOnTheLoopGive) {
  const TouchOutcome onLoop = TakeFeedsIn(false);
  const TouchOutcome apart = TakeFeedsIn(true);
  ASSERT_GT(onLoop.sent.size(), 20u);
  int marked = 0;
  for (const auto& [title, sent] : onLoop.sent) marked += sent != 0 ? 1 : 0;
  EXPECT_GT(marked, 10);
  EXPECT_LT(marked, int(onLoop.sent.size()));
  EXPECT_EQ(apart.sent, onLoop.sent);
  EXPECT_FALSE(onLoop.cache.empty());
  EXPECT_EQ(apart.cache, onLoop.cache);
}

TEST(PublishingEngineTest, NoPagesIsLoggedAndStepsDoNothing) {
  PagesWorld world;
  EXPECT_FALSE(world.Configure(std::string(kFeeds) + "[Pages]\r\n"));
  EXPECT_TRUE(world.Log().Holds("4/2 No pages are configured and enabled"));
  EXPECT_EQ(world.Engine()->Step(), 0);
}

// The golden pages: HTML and XML from the fixture feeds with the clock and
// zone held, read back by html5lib, xmllint and feedparser.
TEST(PageOutputTest, GoldenPagesFromCachedFeedsReadBack) {
  PagesWorld world;
  world.CopyFeed("news.xml", "News");
  world.CopyFeed("sport.xml", "Sport");
  ASSERT_TRUE(
      world.Configure(std::string(kFeeds) +
                      "[Pages]\r\nPage0Name=Town\r\nPage0Page=www/town.html\r\nPage0DaysOld=0\r\n"
                      "Page0EnableXML=Yes\r\nPage0XMLFileName=www/town.xml\r\n"
                      "Page0XMLLink=http://pages.example.org/town.xml\r\nPage0XMLHostComment=No\r\n"));
  world.Engine()->hostName.Set("pagehost");
  world.Page(0)->SetGeneratingHost("pagehost");
  EXPECT_GT(world.RunSteps(), 0);
  const std::string html = ReadText("www/town.html");
  const std::string xml = ReadText("www/town.xml");
  ASSERT_FALSE(html.empty());
  ASSERT_FALSE(xml.empty());
  if (std::getenv("VIRELOFT_UPDATE_GOLDEN") != nullptr) {
    WriteText(testing::PagesFixture("golden_town.html"), html);
    WriteText(testing::PagesFixture("golden_town.xml"), xml);
  }
  EXPECT_EQ(html, ReadText(testing::PagesFixture("golden_town.html")));
  EXPECT_EQ(xml, ReadText(testing::PagesFixture("golden_town.xml")));
  EXPECT_TRUE(world.Log().Holds("3/4 Published HTML page (3 stories) 'Town' to 'www/town.html'"));
  EXPECT_TRUE(world.Log().Holds("3/4 Published XML page (3 stories) 'Town' to 'www/town.xml'"));

  int status = 0;
  std::string out = testing::PageCheck("xml", {"www/town.xml"}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out,
            "Home team wins 3\xE2\x80\x93"
            "1\thttp://sport.example.org/match\n"
            "Caf\xC3\xA9 opens on the square & more\thttp://news.example.org/cafe?id=1&lang=en\n"
            "Bridge closed for repairs\thttp://news.example.org/bridge\n");
  out = testing::PageCheck("html", {"www/town.html"}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(Contains(out, "Caf\xC3\xA9 opens on the square & more")) << out;
  EXPECT_TRUE(Contains(out,
                       "cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
                       "e \xE2\x80\x93 and tea"))
      << out;
  // ISO-8859-1 with entities: no UTF-8 sequence is left in the page.
  EXPECT_FALSE(Contains(html, "\xC3"));
  EXPECT_TRUE(Contains(html, "Caf&eacute;"));
}

// The shipped templates date each item: the RSS item in RFC 822 form in the
// zone its feed gave (read alike by feedparser and Python's mail reader),
// the HTML story in local time with the offset of that date.
TEST(PageOutputTest, DefaultPagesDateEachStoryWithItsZone) {
  PagesWorld world;
  testing::ScopedZone zone("Europe/Oslo");
  ZoneBiasReset bias;
  world.WriteFeed("News",
                  "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>N</title>"
                  "<item><title>Late in Chicago</title><link>http://example.org/a</link>"
                  "<pubDate>Thu, 11 Jun 2026 23:30:00 -0500</pubDate></item>"
                  "<item><title>Morning in London</title><link>http://example.org/b</link>"
                  "<pubDate>Wed, 10 Jun 2026 08:30:00 GMT</pubDate></item>"
                  "<item><title>Evening in Delhi</title><link>http://example.org/c</link>"
                  "<pubDate>Tue, 09 Jun 2026 22:15:00 +0530</pubDate></item>"
                  "<item><title>Winter in Oslo</title><link>http://example.org/d</link>"
                  "<pubDate>Sat, 10 Jan 2026 12:00:00 +0100</pubDate></item>"
                  "</channel></rss>");
  ASSERT_TRUE(world.Configure(
      "[Feeds]\r\nFeed0Name=News\r\nFeed0URL=http://news.example.org/rss\r\n"
      "[Pages]\r\nPage0Name=Dates\r\nPage0Page=www/d.html\r\nPage0DaysOld=0\r\nPage0EnableXML=Yes\r\n"
      "Page0XMLFileName=www/d.xml\r\nPage0XMLLink=http://pages.example.org/d.xml\r\n"));
  EXPECT_GT(world.RunSteps(), 0);
  int status = 0;
  const std::string out = testing::PageCheck("dates", {"www/d.xml"}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out,
            "Late in Chicago\t1781238600\tThu, 11 Jun 2026 23:30:00 -0500\n"
            "Morning in London\t1781080200\tWed, 10 Jun 2026 08:30:00 +0000\n"
            "Evening in Delhi\t1781023500\tTue, 09 Jun 2026 22:15:00 +0530\n"
            "Winter in Oslo\t1768042800\tSat, 10 Jan 2026 12:00:00 +0100\n")
      << ReadText("www/d.xml");
  const std::string html = ReadText("www/d.html");
  for (const char* shown : {"<small>News, Fri, 12 Jun 2026 06:30:00 +0200</small>",
                            "<small>News, Wed, 10 Jun 2026 10:30:00 +0200</small>",
                            "<small>News, Tue, 09 Jun 2026 18:45:00 +0200</small>",
                            "<small>News, Sat, 10 Jan 2026 12:00:00 +0100</small>"})
    EXPECT_TRUE(Contains(html, shown)) << shown << "\n" << html;
}

// Run with attributes quoted both ways: a template may use either.
class HostilePageTest : public ::testing::TestWithParam<char> {};

TEST_P(HostilePageTest, HostileFeedLeavesNoActiveContent) {
  PagesWorld world;
  world.CopyFeed("hostile.xml", "Hostile");
  std::string story =
      "<li><a href=\"<?QVT_LINK?>\" title=\"<?QVT_TITLE?>\"><?QVT_TITLE?></a> "
      "<a href=\"<?QVT_GUID?>\">g</a> <a href=\"<?QVT_ENCLOSUREURL?>\">e</a> "
      "<span title=\"<?QVT_ENCLOSURETYPE?>\" lang=\"<?QVT_ENCLOSURELENGTH?>\"><?QVT_ENCLOSURELENGTH?></span> "
      "<span title=\"<?QVT_DESCRIPTION?>\"><?QVT_DESCRIPTION?></span> "
      "<div><?QVT_RAWDESCRIPTION?></div></li>";
  std::replace(story.begin(), story.end(), '"', GetParam());
  ASSERT_TRUE(world.Configure(
      "[Feeds]\r\nFeed0Name=Hostile\r\nFeed0URL=http://evil.example.org/rss\r\n"
      "[Pages]\r\nPage0Name=H\r\nPage0Page=www/h.html\r\nPage0DaysOld=0\r\nPage0EnableXML=Yes\r\n"
      "Page0XMLFileName=www/h.xml\r\n"
      "Page0TemplateStory=" +
      story + "\r\n"));
  world.RunSteps();
  const std::string html = ReadText("www/h.html");
  ASSERT_FALSE(html.empty());
  int status = 0;
  // The page header writes lang and charset; the sanitised description
  // keeps href, src and title of its own.
  std::string out = testing::PageCheck("html", {"www/h.html", "href,title,lang,charset,src,alt"}, &status);
  EXPECT_EQ(status, 0) << out << "\n" << html;
  for (const char* text :
       {"Readable text one", "Readable link", "Readable three", "text two", "Entity title"})
    EXPECT_TRUE(Contains(out, text)) << text << "\n" << out;
  EXPECT_TRUE(Contains(out, "Line one Line two end")) << out;
  const std::string lower = Lower(html);
  for (const char* bad :
       {"<script", "<style", "<iframe", "<object", "<svg", "javascript:", "vbscript:", "data:"})
    EXPECT_FALSE(Contains(lower, bad)) << bad;
  out = testing::PageCheck("xml", {"www/h.xml"}, &status);
  EXPECT_EQ(status, 0) << out;
  // Links and enclosures lose their script URLs; descriptions their
  // markup. The guid, which need not be a URL, is only encoded.
  const std::string xml = Lower(ReadText("www/h.xml"));
  for (const char* bad : {"<link>javascript", "<link>  javascript", "url=\"vbscript",
                          "&lt;script&gt;alert(1)", "&lt;iframe", "onclick", "&lt;object"})
    EXPECT_FALSE(Contains(xml, bad)) << bad;
}

INSTANTIATE_TEST_SUITE_P(Quotes, HostilePageTest, ::testing::Values('"', '\''),
                         [](const ::testing::TestParamInfo<char>& info) {
                           return std::string(info.param == '"' ? "Double" : "Single");
                         });

// Tags of the page and story templates, their suffixes and unknown tags.
TEST(PageTagsTest, SuffixesZonesAndUnknownTags) {
  PagesWorld world;
  testing::ScopedZone zone("Europe/Oslo");
  ResetTimeZoneBias();
  ASSERT_TRUE(world.Configure(
      "[Pages]\r\nPage0EnableXML=Yes\r\nPage0XMLFileName=t.xml\r\n"
      "Page0TemplateHeader=[<?QVT_TZ?>|<?QVT_FOO?>|<?BAR?>|<?QVT_PAGENAME_ESC?>]\r\n"
      "Page0TemplateStory=(<?QVT_TITLE_ESC?>|<?QVT_TITLE_40CHAR...?>|<?QVT_TITLE_40CHAR_ESC?>|"
      "<?QVT_TITLE_ESC_12CHAR...?>|<?QVT_FOO?>|<?BAR?>|<?QVT_STORYCOUNT?>/<?QVT_TOTALSTORYCOUNT?>)\r\n"
      "Page0TemplateFooter=\r\nPage0NoStoryPublish=No\r\n"
      "Page0XMLTemplateHeader=[<?QVT_TZ?>|<?QVT_FOO?>]\r\n"
      "Page0XMLTemplateStory=(<?QVT_TIME?> x <?QVT_TZ?>|<?QVT_TIME?>|<?QVT_FOO?>|<?QVT_GUID?>)\r\n"
      "Page0XMLTemplateFooter=\r\nPage0XMLHostComment=No\r\nPage0Name=T a\r\n"));
  CPage* page = world.Page(0);
  const std::string longTitle =
      "Alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho sigma tau";
  auto* story = new CPageStory(StoryTexts{.title = longTitle.c_str(), .sourceName = "Src"}, false, 1781164800,
                               120, 0, 1, true);
  page->ShowStory(story, testing::kPagesNow);
  auto* short1 =
      new CPageStory(StoryTexts{.title = "Short one", .sourceName = "Src"}, false, 1781164800, 0, 0, 1, true);
  page->ShowStory(short1, testing::kPagesNow);
  CStrBuf html, xml;
  ASSERT_EQ(page->Render(true, true, &html, &xml, false, nullptr, nullptr), 2);
  const std::string h = html.c_str();
  const std::string x = xml.c_str();
  // The HTML header has no zone; an unknown QVT tag is written as its name,
  // another token as a tag again.
  EXPECT_TRUE(Contains(h, "[|QVT_FOO|<?BAR?>|T%20a]")) << h;
  // Story tags: URL-encoded, cut at a word within 37 characters with dots,
  // no cut and no encoding for _40CHAR_ESC, both for _ESC_12CHAR...
  EXPECT_TRUE(Contains(h, "(Alpha%20beta%20gamma")) << h;
  EXPECT_TRUE(Contains(h, "|Alpha beta gamma delta epsilon zeta...|" + longTitle + "|Alpha%2E%2E%2E|")) << h;
  EXPECT_TRUE(Contains(h, "|<!-- Unsupported tag 'QVT_FOO' found-->|<?BAR?>|1/2)")) << h;
  EXPECT_TRUE(Contains(h, "(Short%20one|Short one|Short one|Short%20one|")) << h;
  // XML: the header's zone is the local one; a time before a zone tag is UTC.
  EXPECT_TRUE(Contains(x, "[+0200|<!-- Unsupported tag 'QVT_FOO' found-->]")) << x;
  EXPECT_TRUE(Contains(x, "(08:00:00 GMT x +0200|10:00:00|<!-- Unsupported tag 'QVT_FOO' found-->|")) << x;
  // Made-up guids differ by position.
  const size_t first = x.find("t.xml");
  EXPECT_EQ(first, std::string::npos);  // the file name is base64-encoded
  EXPECT_TRUE(Contains(x, "?s=1&amp;h=")) << x;
  EXPECT_TRUE(Contains(x, "?s=2&amp;h=")) << x;
  ResetTimeZoneBias();
}

// A story with a title, a date and the zone its feed gave, in a page's
// stream.
void AddDatedStory(CPage* page, const char* title, int64_t date, int zone) {
  auto* story =
      new CPageStory(StoryTexts{.title = title, .link = "http://example.org/s", .sourceName = "Src"}, false,
                     date, zone, 0, 1, true);
  page->ShowStory(story, testing::kPagesNow);
}

// The pubDate element keeps the zone the feed gave, whatever the local
// zone; a story without a usable date gets no element at all.
TEST(PageTagsTest, PubDateElementKeepsTheFeedZoneAndSkipsUndatedStories) {
  struct Case {
    const char* title;
    int64_t date;
    int zone;
    const char* element;
  };
  const Case cases[] = {
      {"East", 1781164800, 120, "<pubDate>Thu, 11 Jun 2026 10:00:00 +0200</pubDate>"},
      {"West", 1781164800, -570, "<pubDate>Wed, 10 Jun 2026 22:30:00 -0930</pubDate>"},
      {"Utc", 1781164800, 0, "<pubDate>Thu, 11 Jun 2026 08:00:00 +0000</pubDate>"},
      {"Beyond", 1781164800, 6000, "<pubDate>Thu, 11 Jun 2026 08:00:00 +0000</pubDate>"},
      {"Undated", 0, 0, ""},
      {"Before", -1, 60, ""},
      {"Far", 253402300800, 0, ""},  // 1 January 10000: no four-digit year
  };
  PagesWorld world;
  testing::ScopedZone zone("Europe/Oslo");
  ZoneBiasReset bias;
  ASSERT_TRUE(world.Configure(
      "[Pages]\r\nPage0Name=Tagged\r\nPage0EnableHTML=No\r\nPage0EnableXML=Yes\r\nPage0XMLFileName=t.xml\r\n"
      "Page0XMLTemplateStory=(<?QVT_TITLE?>|<?QVT_PUBDATE?>)\r\n"
      "Page1Name=Default\r\nPage1EnableHTML=No\r\nPage1EnableXML=Yes\r\nPage1XMLFileName=d.xml\r\n"
      "Page1XMLLink=http://pages.example.org/d.xml\r\nPage1XMLHostComment=No\r\n"));
  for (const Case& c : cases) AddDatedStory(world.Page(0), c.title, c.date, c.zone);
  CStrBuf xml;
  ASSERT_EQ(world.Page(0)->Render(false, true, nullptr, &xml, false, nullptr, nullptr),
            int(std::size(cases)));
  const std::string x = xml.c_str();
  for (const Case& c : cases)
    EXPECT_TRUE(Contains(x, std::string("(") + c.title + "|" + c.element + ")")) << c.title << "\n" << x;

  // The shipped item template: feed readers find the dated story's date and
  // no date at all for the other.
  AddDatedStory(world.Page(1), "Dated", 1781164800, 120);
  AddDatedStory(world.Page(1), "Undated", 0, 0);
  xml.Empty();
  ASSERT_EQ(world.Page(1)->Render(false, true, nullptr, &xml, false, nullptr, nullptr), 2);
  WriteText("d.xml", xml.c_str());
  EXPECT_FALSE(Contains(xml.c_str(), "<pubDate></pubDate>")) << xml.c_str();
  int status = 0;
  const std::string out = testing::PageCheck("dates", {"d.xml"}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "Dated\t1781164800\tThu, 11 Jun 2026 10:00:00 +0200\nUndated\t-\n") << xml.c_str();
}

// QVT_TZ in an HTML story names the offset of the local time written, as
// it was at the story's date.
TEST(PageTagsTest, HtmlStoryTimesCarryTheOffsetOfTheirOwnDate) {
  struct Case {
    const char* zone;
    int64_t date;
    const char* text;
  };
  const Case cases[] = {
      {"Europe/Oslo", 1781164800, "(Thu, 11 Jun 2026 10:00:00 +0200)"},
      {"Europe/Oslo", 1768464000, "(Thu, 15 Jan 2026 09:00:00 +0100)"},
      {"America/St_Johns", 1781164800, "(Thu, 11 Jun 2026 05:30:00 -0230)"},
      {"America/St_Johns", 1768464000, "(Thu, 15 Jan 2026 04:30:00 -0330)"},
      {"UTC", 1781164800, "(Thu, 11 Jun 2026 08:00:00 +0000)"},
  };
  for (const Case& c : cases) {
    PagesWorld world;
    testing::ScopedZone zone(c.zone);
    ZoneBiasReset bias;
    ASSERT_TRUE(
        world.Configure("[Pages]\r\nPage0Name=Z\r\nPage0TemplateHeader=\r\nPage0TemplateFooter=\r\n"
                        "Page0TemplateStory=(<?QVT_DATE?> <?QVT_TIME?> <?QVT_TZ?>)\r\n"));
    AddDatedStory(world.Page(0), "Story", c.date, 0);
    CStrBuf html;
    ASSERT_EQ(world.Page(0)->Render(true, false, &html, nullptr, false, nullptr, nullptr), 1);
    EXPECT_EQ(std::string(html.c_str()), c.text) << c.zone;
  }
}

// Titles and descriptions are cut as text and escaped once, by the writer
// of each page form, whatever the length suffix.
TEST(PageTagsTest, CutTextsAreEscapedOnceInBothForms) {
  PagesWorld world;
  const std::string tags =
      "<?QVT_TITLE?>|<?QVT_TITLE_40CHAR?>|<?QVT_TITLE_5WORD?>|<?QVT_TITLE_1SENTENCE?>|<?QVT_TITLE_12CHAR...?>"
      "|"
      "<?QVT_TITLE_2WORD...?>|<?QVT_DESCRIPTION_40CHAR?>|<?QVT_DESCRIPTION_3WORD...?>|<?QVT_DESCRIPTION_"
      "20CHAR?>";
  ASSERT_TRUE(
      world.Configure("[Pages]\r\nPage0Name=C\r\nPage0EnableXML=Yes\r\nPage0XMLFileName=c.xml\r\n"
                      "Page0TemplateHeader=\r\nPage0TemplateFooter=\r\nPage0NoStoryPublish=No\r\n"
                      "Page0TemplateStory=(" +
                      tags +
                      ")\r\nPage0XMLTemplateHeader=\r\n"
                      "Page0XMLTemplateStory=(" +
                      tags +
                      ")\r\nPage0XMLTemplateFooter=\r\n"
                      "Page0XMLHostComment=No\r\n"));
  struct Case {
    const char* title;
    const char* description;
    const char* html;  // the story's line in each form
    const char* xml;
  } cases[] = {
      {"Why x <y holds for all numbers", "Fish < chips, a long story about the sea",
       "(Why x &lt;y holds for all numbers|Why x &lt;y holds for all numbers|Why x &lt;y holds for|"
       "Why x &lt;y holds for all numbers|Why x &lt;y...|Why x &lt;...|Fish &lt; chips, a long story about "
       "the sea|"
       "Fish &lt; chips, a...|Fish &lt; chips, a long)",
       "(Why x &lt;y holds for all numbers|Why x &lt;y holds for all numbers|Why x &lt;y holds for|"
       "Why x &lt;y holds for all numbers|Why x &lt;y...|Why x &lt;...|Fish &lt; chips, a long story about "
       "the sea|"
       "Fish &lt; chips, a...|Fish &lt; chips, a long)"},
      {"<b>Bold</b> claim: 1 > 0. More text", "Tom & \"Jerry\" say hi <script>x()</script> now",
       "(&lt;b&gt;Bold&lt;/b&gt; claim: 1 &gt; 0. More text|&lt;b&gt;Bold&lt;/b&gt; claim: 1 &gt; 0. More "
       "text|"
       "&lt;b&gt;Bold&lt;/b&gt; claim: 1 &gt; 0. More|&lt;b&gt;Bold&lt;/b&gt; claim: 1 &gt; 0.|"
       "&lt;b&gt;Bold&lt;/...|&lt;b&gt;Bold&lt;/b&gt; claim:...|Tom &amp; &quot;Jerry&quot; say hi|"
       "Tom &amp; &quot;Jerry&quot;...|Tom &amp; &quot;Jerry&quot; say hi)",
       "(&lt;b&gt;Bold&lt;/b&gt; claim: 1 &gt; 0. More text|&lt;b&gt;Bold&lt;/b&gt; claim: 1 &gt; 0. More "
       "text|"
       "&lt;b&gt;Bold&lt;/b&gt; claim: 1 &gt; 0. More|&lt;b&gt;Bold&lt;/b&gt; claim: 1 &gt; 0.|"
       "&lt;b&gt;Bold&lt;/...|&lt;b&gt;Bold&lt;/b&gt; claim:...|Tom &amp; &quot;Jerry&quot; say hi|"
       "Tom &amp; &quot;Jerry&quot;...|Tom &amp; &quot;Jerry&quot; say hi)"},
  };
  for (const Case& c : cases) {
    CPage* page = world.Page(0);
    page->ClearStories();
    auto* story =
        new CPageStory(StoryTexts{.title = c.title, .description = c.description, .sourceName = "Src"}, false,
                       1781164800, 0, 0, 1, true);
    page->ShowStory(story, testing::kPagesNow);
    CStrBuf html, xml;
    ASSERT_EQ(page->Render(true, true, &html, &xml, false, nullptr, nullptr), 1);
    EXPECT_EQ(std::string(html.c_str()), c.html) << c.title;
    EXPECT_EQ(std::string(xml.c_str()), c.xml) << c.title;
  }
}

// Raw descriptions the sanitiser writes otherwise than they came: markup
// it drops or rewrites, references, characters outside Latin-1, text it
// escapes, control bytes.
std::vector<std::string> VariedRawDescriptions() {
  const std::string words =
      "The council voted on the budget for the river bridge works after a long debate and a storm. ";
  std::string filler;
  while (filler.size() < 300) filler += words;
  return {
      "<p>" + filler + "<a href=\"http://example.org/more\">Read more</a></p>",
      "<P onclick=\"x()\" style=\"color:red\">" + filler + "<script>alert(1)</script><b>open",
      "<div><img src=\"javascript:alert(2)\" alt=\"i\"><a href=' JaVa&#x73;cript:y()'>l</a>" + filler,
      filler + " 1 < 2 & 3 > 2 \"quoted\" 'single' &amp; &copy; &eacute;t&eacute; &#8364; &nbsp;",
      "<ul><li>" + filler + "\xE2\x82\xAC \xE6\x97\xA5\xE6\x9C\xAC \xC3\xA9t\xC3\xA9</li><li>two</ul>",
      "<table><tr><td>" + filler + "</td></tr></table><iframe src=\"http://x/\"></iframe><svg><p>s</p></svg>",
      filler + "\x01\x02 tab\there\r\nline <br/> <hr> <!-- comment --> <![CDATA[x]]>",
      "<a href=\"/relative?a=1&b=2\" title=\"t&quot;q\">" + filler + "</a><math><mi>x</mi></math>",
  };
}

// A page printed from stories whose descriptions are packed (the
// sanitised raw text kept since the parse, alone or with a group) is byte
// for byte the page printed from the same stories kept plain, whose raw
// texts are sanitised as the page prints them.
TEST(PageTagsTest, KeptSanitisedTextsPrintAsTheRawTextsSanitisedAtThePrint) {
  PagesWorld world;
  const std::string tags =
      "[<?QVT_TITLE?>|<?QVT_RAWDESCRIPTION?>|<?QVT_DESCRIPTION_40CHAR?>|"
      "<?QVT_RAWDESCRIPTION_ESC?>]";
  ASSERT_TRUE(
      world.Configure("[Pages]\r\nPage0Name=R\r\nPage0EnableXML=Yes\r\nPage0XMLFileName=r.xml\r\n"
                      "Page0TemplateHeader=\r\nPage0TemplateFooter=\r\nPage0NoStoryPublish=No\r\n"
                      "Page0MaxStories=1000\r\nPage0TemplateStory=" +
                      tags + "\r\nPage0XMLTemplateHeader=\r\nPage0XMLTemplateStory=" + tags +
                      "\r\nPage0XMLTemplateFooter=\r\nPage0XMLHostComment=No\r\n"));
  const std::vector<std::string> raws = VariedRawDescriptions();
  enum Kept { kPlain, kPack, kGroup };
  // Each kept form's stories, in the same order under the same titles.
  auto render = [&](Kept kept, std::string& html, std::string& xml) {
    CStoryList list;
    if (kept == kGroup) list.StartPackingLater();
    std::vector<CStoryRef> stories;
    for (size_t i = 0; i < raws.size(); ++i) {
      const std::string title = "Story " + std::to_string(i);
      const std::string link = "http://example.org/" + std::to_string(i);
      const std::string description = "Plain words of story " + std::to_string(i);
      const StoryTexts texts{.title = title.c_str(),
                             .link = link.c_str(),
                             .description = description.c_str(),
                             .rawDescription = raws[i].c_str(),
                             .sourceName = "Src"};
      if (kept == kGroup) {
        ASSERT_NE(list.AddStory(texts, false, 1781164800 - int64_t(i), 0), nullptr);
        continue;
      }
      stories.push_back(CStoryRef::Adopt(CStory::Create(int(i), texts, false, 1781164800 - int64_t(i), 0,
                                                        1781164800, nullptr, nullptr, kept == kPack)));
    }
    if (kept == kGroup) {
      list.PackWaitingDescriptions();
      for (int i = 0; i < list.Count(); ++i) stories.push_back(list.Share(i));
    }
    CPage* page = world.Page(0);
    page->ClearStories();
    for (const CStoryRef& story : stories) {
      // The stories each form is meant to hold.
      EXPECT_EQ(story->DescriptionsPacked(), kept != kPlain);
      EXPECT_EQ(story->DescriptionGroup() != nullptr, kept == kGroup);
      auto* shown = new CPageStory(story, 0, true);
      page->ShowStory(shown, testing::kPagesNow);
    }
    CStrBuf htmlOut, xmlOut;
    ASSERT_EQ(page->Render(true, true, &htmlOut, &xmlOut, false, nullptr, nullptr), int(raws.size()));
    html = htmlOut.c_str();
    xml = xmlOut.c_str();
  };
  std::string plainHtml, plainXml;
  render(kPlain, plainHtml, plainXml);
  // The forms differ from the raw texts: the sanitiser was at work.
  EXPECT_FALSE(Contains(plainHtml, "<script")) << plainHtml;
  EXPECT_TRUE(Contains(plainHtml, "&euro;")) << plainHtml;
  EXPECT_TRUE(Contains(plainXml, "&#8364;")) << plainXml;
  for (const Kept kept : {kPack, kGroup}) {
    SCOPED_TRACE(kept == kPack ? "packs" : "groups");
    std::string html, xml;
    render(kept, html, xml);
    EXPECT_EQ(html, plainHtml);
    EXPECT_EQ(xml, plainXml);
  }
}

// Titles whose '<' and references are text reach both pages whole, with a
// length suffix or without.
TEST(PageOutputTest, EscapedTitlesArePublishedWhole) {
  PagesWorld world;
  world.WriteFeed(
      "Tricky",
      "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>T</title>"
      "<item><title>Why x &lt;y holds for all numbers</title><link>http://t.example/1</link></item>"
      "<item><title>Escaped HTML &amp;amp; a tricky &amp;lt;title&amp;gt;</title>"
      "<link>http://t.example/2</link></item></channel></rss>");
  ASSERT_TRUE(world.Configure(
      "[Feeds]\r\nFeed0Name=Tricky\r\nFeed0URL=http://t.example/rss\r\n"
      "[Pages]\r\nPage0Name=E\r\nPage0Page=www/e.html\r\nPage0DaysOld=0\r\nPage0EnableXML=Yes\r\n"
      "Page0XMLFileName=www/e.xml\r\nPage0XMLHostComment=No\r\nPage0SortBy=TitleUp\r\n"
      "Page0TemplateStory=<p><?QVT_TITLE?>|<?QVT_TITLE_60CHAR?>|<?QVT_TITLE_10WORD?></p>\r\n"
      "Page0XMLTemplateStory=<item><title><?QVT_TITLE_60CHAR?></title><link><?QVT_LINK?></link></item>\r\n"));
  world.RunSteps();
  int status = 0;
  std::string out = testing::PageCheck("html", {"www/e.html"}, &status);
  EXPECT_EQ(status, 0) << out;
  // The browser shows the references of the second title as the feed meant.
  for (const std::string title : {"Why x <y holds for all numbers", "Escaped HTML & a tricky <title>"})
    EXPECT_TRUE(Contains(out, title + "|" + title + "|" + title)) << title << "\n" << out;
  out = testing::PageCheck("xml", {"www/e.xml"}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out,
            "Escaped HTML &amp; a tricky &lt;title&gt;\thttp://t.example/2\n"
            "Why x <y holds for all numbers\thttp://t.example/1\n");
}

TEST(PageOutputTest, AtomTitlesKeepTheirMeaningInTheXmlPage) {
  PagesWorld world;
  world.WriteFeed(
      "A",
      "<?xml version=\"1.0\"?><feed xmlns=\"http://www.w3.org/2005/Atom\"><title>A</title>"
      "<entry><title>Tom &amp; Jerry</title><link href=\"http://a.example/1\"/>"
      "<id>urn:a:1</id><updated>2026-06-11T01:00:00Z</updated></entry>"
      "<entry><title type=\"html\">Q&amp;amp;A &amp;lt;now&amp;gt;</title><link href=\"http://a.example/2\"/>"
      "<id>urn:a:2</id><updated>2026-06-11T02:00:00Z</updated></entry></feed>");
  ASSERT_TRUE(world.Configure(
      "[Feeds]\r\nFeed0Name=A\r\nFeed0URL=http://a.example/atom\r\n"
      "[Pages]\r\nPage0Name=X\r\nPage0Page=www/x.html\r\nPage0DaysOld=0\r\nPage0EnableXML=Yes\r\n"
      "Page0XMLFileName=www/x.xml\r\nPage0XMLHostComment=No\r\nPage0SortBy=TitleUp\r\n"
      "Page0XMLTemplateStory=<item><title><?QVT_TITLE?></title><link><?QVT_LINK?></link></item>\r\n"));
  world.RunSteps();
  const std::string xml = ReadText("www/x.xml");
  // A text title is its text, escaped once.
  EXPECT_TRUE(Contains(xml, "<title>Tom &amp; Jerry</title>")) << xml;
  // An HTML title is HTML, written entity-encoded as RSS titles are: a
  // reader decodes it to the markup the feed meant, Q&amp;A &lt;now&gt;.
  EXPECT_TRUE(Contains(xml, "<title>Q&amp;amp;A &amp;lt;now&amp;gt;</title>")) << xml;
  int status = 0;
  const std::string out = testing::PageCheck("xml", {"www/x.xml"}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(Contains(out, "Q&amp;A &lt;now&gt;\thttp://a.example/2\n")) << out;
}

TEST(PageOutputTest, FailedWriteIsLoggedAndKeepsTheOldFile) {
  PagesWorld world;
  world.CopyFeed("news.xml", "News");
  ASSERT_TRUE(world.Configure(
      "[Feeds]\r\nFeed0Name=News\r\nFeed0URL=http://news.example.org/rss\r\n"
      "[Pages]\r\nPage0Name=W\r\nPage0Page=www/w.html\r\nPage0DaysOld=0\r\nPage0EnableXML=Yes\r\n"
      "Page0XMLFileName=blocker/w.xml\r\n"));
  WriteText("blocker", "a file where the folder should be");
  fs::create_directories("www");
  WriteText("www/w.html", "old page");
  // Writes past 100 bytes fail (the signal is ignored, the write says EFBIG).
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  sighandler_t previous = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  world.RunSteps();
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  EXPECT_EQ(ReadText("www/w.html"), "old page");
  EXPECT_TRUE(world.Log().Holds("1/1 Page 'W': cannot write 'www/w.html': File too large"))
      << world.Log().lines[0];
  EXPECT_TRUE(world.Log().Holds("1/1 Page 'W': cannot write 'blocker/w.xml': "));
  EXPECT_FALSE(world.Log().Holds("Published HTML page"));
  EXPECT_FALSE(world.Log().Holds("Published XML page"));
  // Nothing was left half-written beside the page.
  int files = 0;
  for (const auto& entry : fs::directory_iterator("www")) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1);
}

// A web server running as another user reads the published pages; the
// service's own files stay private under its umask.
TEST(PageOutputTest, PublishedPagesAreReadableByOtherUsersWhateverTheUmask) {
  PagesWorld world;
  world.CopyFeed("news.xml", "News");
  const auto settings = [](const std::string& page) {
    return "[Feeds]\r\nFeed0Name=News\r\nFeed0URL=http://news.example.org/rss\r\n"
           "[Pages]\r\nPage0Name=P\r\nPage0Page=" +
           page +
           "\r\nPage0DaysOld=0\r\nPage0EnableXML=Yes\r\n"
           "Page0XMLFileName=www/feeds/p.xml\r\nPage0CacheURLDays=7\r\n";
  };
  const mode_t savedMask = umask(077);
  const bool configured = world.Configure(settings("www/site/p.html"));
  world.RunSteps();
  umask(savedMask);
  ASSERT_TRUE(configured);
  auto mode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
  };
  for (const char* folder : {"www", "www/site", "www/feeds"}) EXPECT_EQ(mode(folder), 0755) << folder;
  for (const char* file : {"www/site/p.html", "www/feeds/p.xml"}) EXPECT_EQ(mode(file), 0644) << file;
  EXPECT_EQ(mode(kPageCacheFolder) & 077, 0);
  // A folder that existed keeps its mode; the page in it is rewritten 0644.
  fs::create_directories("private");
  fs::permissions("private", fs::perms::owner_all);
  WriteText("private/p.html", "old");
  fs::permissions("private/p.html", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(world.Configure(settings("private/p.html")));
  ASSERT_EQ(world.Page(0)->Publish(nullptr), 1);
  EXPECT_EQ(mode("private"), 0700);
  EXPECT_EQ(mode("private/p.html"), 0644);

  int status = 0;
  if (geteuid() != 0 || !fs::exists("/usr/sbin/runuser")) GTEST_SKIP() << "modes checked; no other user here";
  for (fs::path up = fs::path(world.dir.path()).parent_path(); up != up.root_path(); up = up.parent_path())
    if ((mode(up.string()) & 01) == 0) GTEST_SKIP() << "modes checked; " << up << " is closed to others";
  fs::permissions(world.dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
  for (const char* file : {"www/site/p.html", "www/feeds/p.xml"}) {
    const std::string path = world.dir / file;
    const std::string out =
        testing::RunCommand("/usr/sbin/runuser -u nobody -- /bin/cat '" + path + "'", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, ReadText(file));
  }
}

TEST(PageOutputTest, NoStoriesWithoutNoStoryPublishingWritesNothing) {
  PagesWorld world;
  world.WriteFeed("Empty",
                  "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>E</title></channel></rss>");
  ASSERT_TRUE(
      world.Configure("[Feeds]\r\nFeed0Name=Empty\r\nFeed0URL=http://example.org/e\r\n"
                      "[Pages]\r\nPage0Name=N\r\nPage0Page=www/n.html\r\nPage0NoStoryPublish=No\r\n"
                      "Page1Name=M\r\nPage1Page=www/m.html\r\n"));
  world.RunSteps();
  EXPECT_FALSE(fs::exists("www/n.html"));
  EXPECT_TRUE(world.Log().Holds("3/4 Page 'N' not published: No stories."));
  EXPECT_TRUE(Contains(ReadText("www/m.html"), "No stories at this time."));
}

// Queued page mails, in the order of their files' names.
std::vector<std::string> QueuedMails() {
  std::vector<std::string> texts;
  if (!fs::exists("emailqueue")) return texts;
  std::vector<fs::path> paths;
  for (const auto& entry : fs::recursive_directory_iterator("emailqueue"))
    if (entry.is_regular_file()) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
    return fs::last_write_time(a) < fs::last_write_time(b) ||
           (fs::last_write_time(a) == fs::last_write_time(b) && a < b);
  });
  for (const fs::path& path : paths) {
    std::string text = ReadText(path.string());
    // Soft line breaks of the quoted-printable body out.
    for (size_t at = text.find("=\r\n"); at != std::string::npos; at = text.find("=\r\n", at))
      text.erase(at, 3);
    texts.push_back(text);
  }
  return texts;
}

// One feed and a page that mails each publish to one reader.
constexpr char kMailPage[] =
    "[Feeds]\r\nFeed0Name=S\r\nFeed0URL=http://example.org/s\r\n"
    "[Pages]\r\nPage0Name=Mail\r\nPage0Page=www/mail.html\r\nPage0DaysOld=0\r\n"
    "Page0EnableEmail=Yes\r\nPage0EmailList=reader@example.org\r\n";

TEST(PageMailTest, SkipSeenMailsEachStoryOnceAcrossPublishes) {
  PagesWorld world;
  CEmailStore queue("Queue store", 0);
  ASSERT_EQ(queue.Setup("Queue store", "emailqueue", 0), 0);
  world.Engine()->queueStore = &queue;
  world.WriteFeed("S", StoryFeed("AB"));
  ASSERT_TRUE(world.Configure(
      "[Feeds]\r\nFeed0Name=S\r\nFeed0URL=http://example.org/s\r\n"
      "[Pages]\r\nPage0Name=Mail\r\nPage0Page=www/mail.html\r\nPage0DaysOld=0\r\nPage0CacheURLDays=7\r\n"
      "Page0EnableEmail=Yes\r\nPage0EmailList=reader@example.org\r\nPage0EmailSkipSeen=Yes\r\n"));
  CFeed* feed = world.feeds.FindFeed("http://example.org/s");
  auto publish = [&](const std::string& letters) {
    if (!letters.empty()) {
      world.WriteFeed("S", StoryFeed(letters));
      feed->parsed = false;
    }
    world.clock.Advance(2 * 86400);
    world.RunSteps();
    return QueuedMails();
  };
  std::vector<std::string> mails = publish("");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_TRUE(Contains(mails[0], "Story A") && Contains(mails[0], "Story B"));
  // Nothing new: no mail.
  mails = publish("");
  EXPECT_EQ(mails.size(), 1u);
  EXPECT_TRUE(world.Log().Holds("3/5 Page 'Mail' unchanged for mail 'reader@example.org'"));
  // A new story goes out alone.
  mails = publish("ABC");
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_TRUE(Contains(mails[1], "Story C"));
  EXPECT_FALSE(Contains(mails[1], "Story A") || Contains(mails[1], "Story B"));
  // The mail cannot be made (a file where the process folder goes): its
  // story waits for the next mail.
  fs::remove_all("emailprocess");
  WriteText("emailprocess", "in the way");
  mails = publish("ABCD");
  EXPECT_EQ(mails.size(), 2u);
  fs::remove("emailprocess");
  mails = publish("");
  ASSERT_EQ(mails.size(), 3u);
  EXPECT_TRUE(Contains(mails[2], "Story D"));
  EXPECT_FALSE(Contains(mails[2], "Story C"));
  // The cache file holds the four stories, marked.
  std::vector<std::string> entries;
  std::ifstream cache("data/cache/Mail.cache");
  for (std::string line; std::getline(cache, line);) entries.push_back(line);
  ASSERT_EQ(entries.size(), 4u);
  for (const std::string& entry : entries) {
    const long mark = std::atol(entry.c_str() + entry.find(':') + 1);
    EXPECT_NE(mark & kSeenUrlMark, 0) << entry;
  }
  // No temporary mail file stayed.
  int temps = 0;
  for (const auto& entry : fs::directory_iterator("temp")) temps += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(temps, 0);
}

// A recipient given with a display name is mailed at its address.
TEST(PageMailTest, RecipientsWithDisplayNamesAreMailedAtTheirAddressUnderTheHostsName) {
  PagesWorld world;
  CEmailStore queue("Queue store", 0);
  ASSERT_EQ(queue.Setup("Queue store", "emailqueue", 0), 0);
  world.Engine()->queueStore = &queue;
  world.WriteFeed("S", StoryFeed("AB"));
  ASSERT_TRUE(
      world.Configure("[Feeds]\r\nFeed0Name=S\r\nFeed0URL=http://example.org/s\r\n"
                      "[Pages]\r\nPage0Name=Mail\r\nPage0Page=www/mail.html\r\nPage0DaysOld=0\r\n"
                      "Page0EnableEmail=Yes\r\nPage0EmailList=reader@example.org,Second Reader "
                      "<newsreader@example.test>\r\n"));
  // The mail is made under the host's full name.
  world.Engine()->mailHostName.Set("news.example.test");
  world.clock.Advance(2 * 86400);
  world.RunSteps();
  const std::vector<std::string> mails = QueuedMails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_TRUE(std::regex_search(mails[0], std::regex("<mid>[0-9a-f]+@news\\.example\\.test</mid>")))
      << mails[0];
  EXPECT_TRUE(Contains(mails[0], "postmaster@news.example.test")) << mails[0];
  EXPECT_TRUE(Contains(mails[0], "newsreader@example.test")) << mails[0];
  EXPECT_FALSE(Contains(mails[0], "<Second Reader <newsreader@example.test")) << mails[0];
  CEmailStore read("Queue store", 0);
  ASSERT_EQ(read.Setup("Queue store", "emailqueue", 0), 0);
  std::unique_ptr<CQueuedEmail> email(read.FirstQueued());
  ASSERT_NE(email, nullptr);
  std::vector<std::string> recipients;
  for (int i = 0; i < email->GetRecipientCount(); ++i) recipients.push_back(email->GetRecipientAt(i));
  EXPECT_EQ(recipients, (std::vector<std::string>{"reader@example.org", "newsreader@example.test"}));
}

// The run folder fills up while a page's mail is made: the failure is
// logged with the file and the system's reason, and no mail is queued.
TEST(PageMailTest, AMailThatCannotBeWrittenIsLoggedWithItsPathAndReason) {
  PagesWorld world;
  CEmailStore queue("Queue store", 0);
  ASSERT_EQ(queue.Setup("Queue store", "emailqueue", 0), 0);
  world.Engine()->queueStore = &queue;
  world.WriteFeed("S", StoryFeed("AB"));
  ASSERT_TRUE(world.Configure(kMailPage));
  world.clock.Advance(2 * 86400);
  world.RunSteps();
  ASSERT_EQ(QueuedMails().size(), 1u) << [&] {
    std::string t;
    for (const std::string& line : world.Log().lines) t += line + "\n";
    return t;
  }();
  int64_t mailBytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator("emailqueue"))
    if (entry.is_regular_file()) mailBytes = int64_t(entry.file_size());
  fs::remove_all("emailqueue");
  ASSERT_EQ(queue.Setup("Queue store", "emailqueue", 0), 0);
  world.Log().lines.clear();
  // The same page again, with room for the page but not its mail: without
  // its delivery records the page is due on every channel.
  for (const auto& entry : fs::directory_iterator("data/cache"))
    if (entry.path().extension() == ".delivered") fs::remove(entry.path());
  world.clock.Advance(2 * 86400);
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  sighandler_t previous = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = rlim_t(mailBytes - 100);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  world.RunSteps();
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  EXPECT_TRUE(QueuedMails().empty());
  std::string all;
  bool named = false;
  for (const std::string& line : world.Log().lines) {
    all += line + "\n";
    named = named || (line.rfind("1/", 0) == 0 && Contains(line, "Page 'Mail'") &&
                      Contains(line, "emailprocess/") && Contains(line, "File too large"));
  }
  EXPECT_TRUE(named) << mailBytes << "\n" << all;
}

TEST(PageMailTest, AReconfigurationMailsAndUploadsOnlyAChangedPage) {
  PagesWorld world;
  CEmailStore queue("Queue store", 0);
  ASSERT_EQ(queue.Setup("Queue store", "emailqueue", 0), 0);
  world.Engine()->queueStore = &queue;
  world.WriteFeed("S", StoryFeed("AB"));
  const std::string ini =
      "[Feeds]\r\nFeed0Name=S\r\nFeed0URL=http://example.org/s\r\n"
      "[Pages]\r\nPage0Name=Mail\r\nPage0Page=www/mail.html\r\nPage0DaysOld=0\r\n"
      "Page0EnableEmail=Yes\r\nPage0EmailList=reader@example.org\r\n"
      "Page0FTP=Yes\r\nPage0FTPHost=127.0.0.1\r\nPage0FTPFileName=mail.html\r\n";
  auto uploads = [&] {
    int n = 0;
    for (const std::string& line : world.Log().lines) n += Contains(line, "Transferring page 'Mail'") ? 1 : 0;
    return n;
  };
  // Each round configures the modules anew, as a start or a reconfiguration
  // does, and publishes.
  auto round = [&](const std::string& letters) {
    world.WriteFeed("S", StoryFeed(letters));
    EXPECT_TRUE(world.Configure(ini));
    world.RunSteps();
    return QueuedMails().size();
  };
  EXPECT_EQ(round("AB"), 1u);
  EXPECT_EQ(uploads(), 1);
  // What the file and the mail were given, beside the page's cache (the
  // upload is recorded once the server has it).
  const std::string records = ReadText("data/cache/Mail.delivered");
  EXPECT_TRUE(Contains(records, " file www/mail.html\n")) << records;
  EXPECT_TRUE(Contains(records, " mail reader@example.org\n")) << records;
  // The same stories: the missing page is written again, but neither
  // mailed nor uploaded (the upload is still queued).
  fs::remove("www/mail.html");
  EXPECT_EQ(round("AB"), 1u);
  EXPECT_TRUE(fs::exists("www/mail.html"));
  EXPECT_EQ(uploads(), 1);
  EXPECT_TRUE(world.Log().Holds("Page 'Mail' unchanged for mail 'reader@example.org'"));
  // A story more: mailed and uploaded.
  EXPECT_EQ(round("ABC"), 2u);
  EXPECT_EQ(uploads(), 2);
  EXPECT_TRUE(Contains(QueuedMails()[1], "Story C"));
  // The same stories in another order are another page.
  EXPECT_EQ(round("CBA"), 3u);
  EXPECT_EQ(uploads(), 3);
  // Published again by its schedule with nothing changed: nothing goes out.
  world.clock.Advance(2 * 86400);
  world.RunSteps();
  EXPECT_EQ(QueuedMails().size(), 3u);
  EXPECT_EQ(uploads(), 3);
}

// The list of the last publish's stories is replaced at every publish: a
// reconfiguration after a page changed twice compares with the latest.
TEST(PageMailTest, AReconfigurationComparesWithTheLatestPublish) {
  PagesWorld world;
  CEmailStore queue("Queue store", 0);
  ASSERT_EQ(queue.Setup("Queue store", "emailqueue", 0), 0);
  world.Engine()->queueStore = &queue;
  const std::string ini = kMailPage;
  for (const char* letters : {"AB", "ABC", "ABC"}) {
    world.WriteFeed("S", StoryFeed(letters));
    ASSERT_TRUE(world.Configure(ini));
    world.RunSteps();
  }
  EXPECT_EQ(QueuedMails().size(), 2u);
  for (const auto& entry : fs::directory_iterator("data/cache"))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST(PageMailTest, QueuedMailReadsBackWithPythonsEmail) {
  PagesWorld world;
  CEmailStore queue("Queue store", 0);
  ASSERT_EQ(queue.Setup("Queue store", "emailqueue", 0), 0);
  world.Engine()->queueStore = &queue;
  world.Engine()->SetEmailSender("Town pages", "pages@example.org");
  world.CopyFeed("news.xml", "News");
  ASSERT_TRUE(world.Configure(
      "[Feeds]\r\nFeed0Name=News\r\nFeed0URL=http://news.example.org/rss\r\n"
      "[Pages]\r\nPage0Name=Town\r\nPage0Page=www/town.html\r\nPage0DaysOld=0\r\nPage0EnableEmail=Yes\r\n"
      "Page0EmailList=a@example.org,b@example.org,c@example.net\r\n"));
  world.RunSteps();
  std::unique_ptr<CQueuedEmail> mail(queue.FirstQueued());
  ASSERT_NE(mail, nullptr);
  std::string text;
  while (auto piece = mail->NextPiece()) text.append(piece->data, size_t(piece->length));
  WriteText("mail.eml", text);
  int status = 0;
  const std::string out = testing::PageCheck("mail", {"mail.eml", "www/town.html"}, &status);
  EXPECT_EQ(status, 0) << out << "\n" << text.substr(0, 2000);
  EXPECT_TRUE(Contains(out, "to 3\n")) << out;
  EXPECT_TRUE(Contains(out, "body crlf\n")) << out;
  EXPECT_TRUE(Contains(out, "subject Latest news from 'Town'")) << out;
  EXPECT_EQ(mail->GetRecipientCount(), 3);
  EXPECT_TRUE(Contains(text, "\r\nMIME-Version: 1.0\r\n")) << text.substr(0, 600);
  EXPECT_TRUE(Contains(text, "From: \"Town pages\" <pages@example.org>") ||
              Contains(text, "From: Town pages <pages@example.org>"))
      << text.substr(0, 600);
}

// A story new to a page's cache is dated by when it was seen: an old story
// would age out at once and be mailed again at every publish.
TEST(PageCacheTest, NewStoriesAreSeenNowNotAtTheirDate) {
  PagesWorld world;
  world.WriteFeed("S", StoryFeed("AB"));
  world.Configure("[Feeds]\r\nFeed0Name=S\r\nFeed0URL=http://example.org/s\r\n");  // no pages
  CFeed* feed = world.feeds.FindFeed("http://example.org/s");
  feed->Parse(nullptr);
  CSeenUrlCache cache("seen.cache", 86400);
  CStoryStream stream;
  stream.daysOld = 0;
  ASSERT_TRUE(feed->AddStoriesToStream(stream, &cache, nullptr));
  EXPECT_EQ(stream.Count(), 2);
  CStrBuf text;
  EXPECT_EQ(cache.WriteText(text, testing::kPagesNow - 86400, false), 2) << text.c_str();
}

// The feed "S" (stories A and B) on the page "C", which keeps a seen-story
// cache; null when the configuration fails.
CFeed* ConfigureCachedPage(PagesWorld& world) {
  world.WriteFeed("S", StoryFeed("AB"));
  if (!world.Configure("[Feeds]\r\nFeed0Name=S\r\nFeed0URL=http://example.org/s\r\n"
                       "[Pages]\r\nPage0Name=C\r\nPage0Page=www/c.html\r\nPage0DaysOld=0\r\n"
                       "Page0CacheURLDays=7\r\n"))
    return nullptr;
  return world.feeds.FindFeed("http://example.org/s");
}

// A page published again from the stories its feed holds in memory prints
// the same page, and its cache, which held their keys already, keeps each
// key once.
TEST(PageCacheTest, APublishAgainFromTheStoriesInMemoryPrintsTheSamePage) {
  PagesWorld world;
  CFeed* feed = ConfigureCachedPage(world);
  ASSERT_NE(feed, nullptr);
  world.RunSteps();
  const std::string first = ReadText("www/c.html");
  ASSERT_TRUE(Contains(first, "Story A")) << first;
  ASSERT_TRUE(feed->parsed);
  fs::remove("www/c.html");
  world.clock.Advance(2 * 86400);
  world.RunSteps();
  EXPECT_TRUE(feed->parsed);
  // The same but for the time of the publish.
  const auto withoutTime = [](std::string page) {
    const size_t at = page.find("<p>Updated ");
    if (at != std::string::npos) page.erase(at, page.find("</p>", at) - at);
    return page;
  };
  const std::string second = ReadText("www/c.html");
  EXPECT_NE(second, first);
  EXPECT_EQ(withoutTime(second), withoutTime(first));
  const std::string cached = ReadText("data/cache/C.cache");
  EXPECT_EQ(std::count(cached.begin(), cached.end(), '\n'), 2) << cached;
}

// While the loop batches the seen-story caches' saves, a publish leaves
// nothing waiting: the page's marks and its feeds' first-seen times are on
// disk once the page is marked published.
TEST(PageCacheTest, APublishWritesTheWaitingSaves) {
  PagesWorld world;
  CFeed* feed = ConfigureCachedPage(world);
  ASSERT_NE(feed, nullptr);
  CSeenUrlSaveBatch batch;
  CSeenUrlSaveBatch::Scope current(&batch);
  feed->Parse(nullptr);
  EXPECT_EQ(batch.Waiting(), 1);
  EXPECT_FALSE(fs::exists(feed->SeenCachePath()));
  world.RunSteps();
  EXPECT_EQ(batch.Waiting(), 0);
  for (const std::string& path : {std::string("data/cache/C.cache"), feed->SeenCachePath()}) {
    const std::string cached = ReadText(path);
    EXPECT_EQ(std::count(cached.begin(), cached.end(), '\n'), 2) << path << ": " << cached;
  }
}

// The caches' saves are written away from the loop; the publish ends only
// once they are on disk.
TEST(PageCacheTest, APublishWaitsForTheSavesBeingWritten) {
  PagesWorld world;
  CFeed* feed = ConfigureCachedPage(world);
  ASSERT_NE(feed, nullptr);
  CSeenUrlSaveBatch batch;
  CSeenUrlSaveBatch::Scope current(&batch);
  feed->Parse(nullptr);
  const std::string feedCache = feed->SeenCachePath();
  testing::CreateGateEnv<testing::FaultEnv> env;
  platform::ScopedEnv scoped(&env);
  // The gate opens a little after the first file came to it (or when none
  // came for long).
  std::thread opener([&env] {
    env.AwaitArrival();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    env.OpenGate();
  });
  world.RunSteps();
  opener.join();
  EXPECT_TRUE(env.Arrived());
  EXPECT_EQ(batch.Waiting(), 0);
  EXPECT_TRUE(fs::exists("www/c.html"));
  for (const std::string& path : {std::string("data/cache/C.cache"), feedCache}) {
    const std::string cached = ReadText(path);
    EXPECT_EQ(std::count(cached.begin(), cached.end(), '\n'), 2) << path << ": " << cached;
  }
}

// Lines of a seen-cache file ("emptycache" and a missing file: none).
int CacheLines(const std::string& text) { return int(std::count(text.begin(), text.end(), '\n')); }

// A seam that notes, at each rename or exchange onto a watched target (the
// page, the mail queue), what the seen-cache files hold on disk at that
// moment.
class RenameWatch : public platform::EnvWrapper {
 public:
  RenameWatch(std::vector<std::string> targets, std::vector<std::string> caches)
      : EnvWrapper(platform::Env::Default()), targets_(std::move(targets)), caches_(std::move(caches)) {}

  int Rename(const char* from, const char* to, bool replace) override {
    return Note(to, [&] { return target()->Rename(from, to, replace); });
  }
  int Link(const char* from, const char* to) override {
    return Note(to, [&] { return target()->Link(from, to); });
  }
  // A page file that replaces one takes its place by an exchange.
  int Exchange(const char* first, const char* second) override {
    return Note(second, [&] { return target()->Exchange(first, second); });
  }

  struct Seen {
    std::string target;
    std::vector<int> cacheLines;  // per cache, in the order given
  };
  std::vector<Seen> Renames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  template <typename F>
  int Note(const char* to, F call) {
    const std::string path = to;
    for (const std::string& watched : targets_) {
      if (path.find(watched) == std::string::npos) continue;
      Seen seen{watched, {}};
      for (const std::string& cache : caches_) seen.cacheLines.push_back(CacheLines(ReadText(cache)));
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(std::move(seen));
    }
    return call();
  }

  std::vector<std::string> targets_;
  std::vector<std::string> caches_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// With the loop's save batch current: when the page file is renamed into
// place and when its mail reaches the queue, the seen cache of its feed is
// complete on disk; the page's own marks are on disk once it is done.
TEST(PublishOrderTest, FeedCachesAreOnDiskBeforeThePageAndItsMail) {
  PagesWorld world;
  CEmailStore queue("Queue store", 0);
  ASSERT_EQ(queue.Setup("Queue store", "emailqueue", 0), 0);
  world.Engine()->queueStore = &queue;
  world.WriteFeed("S", StoryFeed("AB"));
  ASSERT_TRUE(world.Configure(
      "[Feeds]\r\nFeed0Name=S\r\nFeed0URL=http://example.org/s\r\n"
      "[Pages]\r\nPage0Name=C\r\nPage0Page=www/c.html\r\nPage0DaysOld=0\r\nPage0CacheURLDays=7\r\n"
      "Page0EnableEmail=Yes\r\nPage0EmailList=reader@example.org\r\nPage0EmailSkipSeen=Yes\r\n"));
  CFeed* feed = world.feeds.FindFeed("http://example.org/s");
  ASSERT_NE(feed, nullptr);
  CSeenUrlSaveBatch batch;
  CSeenUrlSaveBatch::Scope current(&batch);
  feed->Parse(nullptr);
  ASSERT_EQ(batch.Waiting(), 1);
  const std::string feedCache = feed->SeenCachePath();
  RenameWatch watch({"www/c.html", "emailqueue"}, {feedCache});
  {
    platform::ScopedEnv scoped(&watch);
    world.RunSteps();
  }
  const std::vector<RenameWatch::Seen> renames = watch.Renames();
  bool page = false;
  bool mail = false;
  for (const RenameWatch::Seen& seen : renames) {
    page = page || seen.target == "www/c.html";
    mail = mail || seen.target == "emailqueue";
    EXPECT_EQ(seen.cacheLines[0], 2) << "feed cache at the rename onto " << seen.target;
  }
  EXPECT_TRUE(page);
  EXPECT_TRUE(mail);
  EXPECT_EQ(CacheLines(ReadText("data/cache/C.cache")), 2);
  EXPECT_EQ(batch.Waiting(), 0);

  // A new story: the page file now replaces one.
  world.WriteFeed("S", StoryFeed("ABC"));
  feed->parsed = false;
  world.clock.Advance(2 * 86400);
  feed->Parse(nullptr);
  RenameWatch again({"www/c.html", "emailqueue"}, {feedCache});
  {
    platform::ScopedEnv scoped(&again);
    world.RunSteps();
  }
  page = false;
  mail = false;
  for (const RenameWatch::Seen& seen : again.Renames()) {
    page = page || seen.target == "www/c.html";
    mail = mail || seen.target == "emailqueue";
    EXPECT_EQ(seen.cacheLines[0], 3) << "feed cache at the second rename onto " << seen.target;
  }
  EXPECT_TRUE(page);
  EXPECT_TRUE(mail);
  EXPECT_NE(ReadText("www/c.html").find("Story C"), std::string::npos);
}

// The writer's files wait at a closed gate: the engine's steps return at
// once and wait (the loop goes on serving), the page is not written before
// its feed's cache, and the page is done only when its marks are on disk.
TEST(PublishOrderTest, StepsNeverWaitForTheWriter) {
  PagesWorld world;
  CFeed* feed = ConfigureCachedPage(world);
  ASSERT_NE(feed, nullptr);
  CSeenUrlSaveBatch batch;
  CSeenUrlSaveBatch::Scope current(&batch);
  feed->Parse(nullptr);
  testing::CreateGateEnv<testing::FaultEnv> env;
  platform::ScopedEnv scoped(&env);
  std::atomic<bool> opened{false};
  std::promise<void> checked;
  // A step that blocks on the writer is let go after a while, so that the
  // test ends; the checks below then fail.
  std::thread opener([&, done = checked.get_future()] {
    done.wait_for(std::chrono::seconds(3));
    opened = true;
    env.OpenGate();
  });
  CPublishingEngine* engine = world.Engine();
  int waits = 0;
  // Steps until the writer is at the gate, and a few more.
  for (int more = 10; more > 0 && !opened;) {
    engine->Step();
    if (engine->Waiting()) ++waits;
    if (env.Arrived()) --more;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(opened.load()) << "a step waited for the writer";
  EXPECT_GT(waits, 0);
  EXPECT_TRUE(env.Arrived());
  EXPECT_FALSE(fs::exists("www/c.html"));
  EXPECT_NE(engine->currentPage, nullptr);
  checked.set_value();
  opener.join();
  world.RunSteps();
  EXPECT_TRUE(fs::exists("www/c.html"));
  EXPECT_EQ(engine->currentPage, nullptr);
  EXPECT_FALSE(engine->Waiting());
  EXPECT_EQ(CacheLines(ReadText("data/cache/C.cache")), 2);
  EXPECT_EQ(CacheLines(ReadText(feed->SeenCachePath())), 2);
}

// A seam whose renames onto one target fail with EIO.
class FailingRename : public platform::EnvWrapper {
 public:
  explicit FailingRename(std::string target)
      : EnvWrapper(platform::Env::Default()), target_(std::move(target)) {}
  int Rename(const char* from, const char* to, bool replace) override {
    if (std::string(to).find(target_) != std::string::npos) {
      errno = EIO;
      return -1;
    }
    return target()->Rename(from, to, replace);
  }

 private:
  std::string target_;
};

// The page's marks cannot be saved: the publish still ends (it does not
// wait for them for ever) and the failure is in the publisher's log.
TEST(PublishOrderTest, AFailedSaveOfTheMarksEndsThePublishAndIsLogged) {
  PagesWorld world;
  CFeed* feed = ConfigureCachedPage(world);
  ASSERT_NE(feed, nullptr);
  CSeenUrlSaveBatch batch;
  CSeenUrlSaveBatch::Scope current(&batch);
  FailingRename env("data/cache/C.cache");
  platform::ScopedEnv scoped(&env);
  world.RunSteps();
  EXPECT_TRUE(fs::exists("www/c.html"));
  EXPECT_EQ(world.Engine()->currentPage, nullptr);
  EXPECT_FALSE(world.Engine()->Waiting());
  EXPECT_TRUE(world.Log().Holds("Could not save the seen-story cache data/cache/C.cache"))
      << (world.Log().lines.empty() ? "" : world.Log().lines.back());
  EXPECT_EQ(CacheLines(ReadText(feed->SeenCachePath())), 2);
}

// A seam that logs, in order, every write, sync and rename with the path
// it went to and the thread that made it, and at the rename that queues a
// mail what the page's cache folder holds.
class FileOrderLog : public platform::EnvWrapper {
 public:
  explicit FileOrderLog(std::string cacheFolder)
      : EnvWrapper(platform::Env::Default()), cacheFolder_(std::move(cacheFolder)) {}

  struct Event {
    std::string kind;  // "write", "sync", "rename"
    std::string path;  // for a rename, the new name
    std::string from;
    std::thread::id thread;
  };
  // The cache folder's files (name and content) when the mail reached the
  // queue.
  struct Snapshot {
    size_t at = 0;  // index of the mail's rename among the events
    std::map<std::string, std::string> files;
  };

  int Open(const char* path, int flags, uint32_t mode) override {
    const int fd = target()->Open(path, flags, mode);
    if (fd >= 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      paths_[fd] = path;
    }
    return fd;
  }
  ssize_t Write(int fd, const void* bytes, size_t count) override {
    Note("write", PathOf(fd), "");
    return target()->Write(fd, bytes, count);
  }
  int Sync(int fd) override {
    const int rc = target()->Sync(fd);
    Note("sync", PathOf(fd), "");
    return rc;
  }
  int Rename(const char* from, const char* to, bool replace) override {
    const int rc = target()->Rename(from, to, replace);
    if (rc == 0) Renamed(from, to);
    return rc;
  }
  int Link(const char* from, const char* to) override {
    const int rc = target()->Link(from, to);
    if (rc == 0) Renamed(from, to);
    return rc;
  }

  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<Snapshot> MailQueued() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queued_;
  }

 private:
  std::string PathOf(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = paths_.find(fd);
    return it != paths_.end() ? it->second : std::string();
  }
  void Note(const char* kind, const std::string& path, const std::string& from) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(Event{kind, path, from, std::this_thread::get_id()});
  }
  void Renamed(const char* from, const char* to) {
    Note("rename", to, from);
    if (std::string(to).find("emailqueue/") == std::string::npos) return;
    Snapshot snapshot;
    for (const auto& entry : fs::directory_iterator(cacheFolder_))
      snapshot.files[entry.path().filename().string()] = ReadText(entry.path().string());
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot.at = events_.size() - 1;
    queued_.push_back(std::move(snapshot));
  }

  const std::string cacheFolder_;
  std::mutex mutex_;
  std::map<int, std::string> paths_;
  std::vector<Event> events_;
  std::vector<Snapshot> queued_;
};

// Keys of a seen-cache file's lines that carry the mark.
std::vector<std::string> MarkedKeys(const std::string& text) {
  std::vector<std::string> keys;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // key:mark:first:last, the key itself free of ':' here.
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if ((std::atol(line.c_str() + colon + 1) & kSeenUrlMark) != 0) keys.push_back(line.substr(0, colon));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The page "C" over the feed "S" with skip-seen mail into queue, its feed's
// cache saved through the batch; null when the configuration fails.
CFeed* ConfigureMailedPage(PagesWorld& world, CEmailStore& queue, CSeenUrlSaveBatch& batch) {
  if (queue.Setup("Queue store", "emailqueue", 0) != 0) return nullptr;
  world.Engine()->queueStore = &queue;
  world.WriteFeed("S", StoryFeed("AB"));
  if (!world.Configure(
          "[Feeds]\r\nFeed0Name=S\r\nFeed0URL=http://example.org/s\r\n"
          "[Pages]\r\nPage0Name=C\r\nPage0Page=www/c.html\r\nPage0DaysOld=0\r\nPage0CacheURLDays=7\r\n"
          "Page0EnableEmail=Yes\r\nPage0EmailList=reader@example.org\r\nPage0EmailSkipSeen=Yes\r\n"))
    return nullptr;
  CFeed* feed = world.feeds.FindFeed("http://example.org/s");
  if (feed == nullptr) return nullptr;
  CSeenUrlSaveBatch::Scope current(&batch);
  feed->Parse(nullptr);
  return feed;
}

// With skip-seen mail the page's marks are written and synced beside its
// cache file before the mail reaches the queue, and renamed into place
// right after it, nothing between the two renames. The mail's folder is
// synced before the marks' folder, and the page is done once both are.
TEST(PublishOrderTest, TheMarksLandRightBehindTheMailTheyWereMadeFor) {
  PagesWorld world;
  CEmailStore queue("Queue store", 0);
  CSeenUrlSaveBatch batch;
  ASSERT_NE(ConfigureMailedPage(world, queue, batch), nullptr);
  CSeenUrlSaveBatch::Scope current(&batch);
  FileOrderLog log("data/cache");
  {
    platform::ScopedEnv scoped(&log);
    world.RunSteps();
  }
  ASSERT_EQ(QueuedMails().size(), 1u);
  EXPECT_EQ(world.Engine()->currentPage, nullptr);
  const std::string marks = ReadText("data/cache/C.cache");
  ASSERT_EQ(MarkedKeys(marks).size(), 2u) << marks;

  const std::vector<FileOrderLog::Event> events = log.Events();
  const std::vector<FileOrderLog::Snapshot> queued = log.MailQueued();
  ASSERT_EQ(queued.size(), 1u);
  const FileOrderLog::Snapshot& atMail = queued[0];
  // The cache file still holds no marks; beside it, the held file holds
  // them all, exactly as the cache file holds them in the end.
  auto inPlace = atMail.files.find("C.cache");
  if (inPlace != atMail.files.end()) {
    EXPECT_TRUE(MarkedKeys(inPlace->second).empty()) << inPlace->second;
  }
  std::string held;
  for (const auto& [name, text] : atMail.files) {
    if (name.rfind(".tmp", 0) != 0) continue;
    EXPECT_TRUE(held.empty()) << "a second temporary file " << name;
    held = "data/cache/" + name;
    EXPECT_EQ(text, marks);
  }
  ASSERT_FALSE(held.empty()) << "no held marks when the mail was queued";
  // Synced, and not written after its sync.
  int synced = -1;
  for (size_t i = 0; i < atMail.at; ++i) {
    if (events[i].path != held) continue;
    if (events[i].kind == "sync") synced = int(i);
    if (events[i].kind == "write") {
      EXPECT_LT(synced, 0) << "written after its sync";
    }
  }
  EXPECT_GE(synced, 0) << "the held marks were not synced before the mail was queued";
  // The loop's next step is the marks' rename.
  const std::thread::id loop = events[atMail.at].thread;
  size_t renamed = 0;
  for (size_t i = atMail.at + 1; i < events.size() && renamed == 0; ++i) {
    const FileOrderLog::Event& e = events[i];
    if (e.thread != loop) continue;
    ASSERT_TRUE(e.kind == "rename" && e.from == held &&
                e.path.find("data/cache/C.cache") != std::string::npos)
        << "after the mail, before its marks: " << e.kind << " " << e.from << " -> " << e.path;
    renamed = i;
  }
  ASSERT_GT(renamed, 0u) << "the marks were not renamed into place on the loop";
  // Then the mail's folder is synced, and after it the marks' folder (away
  // from the loop), before the page is done.
  int mailSynced = -1;
  int marksSynced = -1;
  for (size_t i = renamed + 1; i < events.size(); ++i) {
    if (events[i].kind != "sync") continue;
    if (mailSynced < 0 && events[i].path.find("emailqueue") != std::string::npos) mailSynced = int(i);
    if (marksSynced < 0 && events[i].path == "data/cache") marksSynced = int(i);
  }
  EXPECT_GE(mailSynced, 0);
  EXPECT_GT(marksSynced, mailSynced);
  for (const auto& entry : fs::directory_iterator("data/cache"))
    EXPECT_NE(entry.path().filename().string().rfind(".tmp", 0), 0u) << entry.path();
}

// The mail cannot be queued: the held marks are removed, the cache file
// keeps the marks it had, and the stories go out with the next mail.
TEST(PublishOrderTest, AMailThatCannotBeQueuedLeavesTheOldMarksAndNoTemporaryFile) {
  PagesWorld world;
  CEmailStore queue("Queue store", 0);
  CSeenUrlSaveBatch batch;
  CFeed* feed = ConfigureMailedPage(world, queue, batch);
  ASSERT_NE(feed, nullptr);
  CSeenUrlSaveBatch::Scope current(&batch);
  world.RunSteps();
  ASSERT_EQ(QueuedMails().size(), 1u);
  const std::vector<std::string> before = MarkedKeys(ReadText("data/cache/C.cache"));
  ASSERT_EQ(before.size(), 2u);

  world.WriteFeed("S", StoryFeed("ABC"));
  feed->parsed = false;
  world.clock.Advance(2 * 86400);
  {
    FailingRename env("emailqueue/");
    platform::ScopedEnv scoped(&env);
    world.RunSteps();
  }
  EXPECT_EQ(QueuedMails().size(), 1u);
  EXPECT_TRUE(world.Log().Holds("Page 'C': the e-mail could not be queued"));
  EXPECT_EQ(world.Engine()->currentPage, nullptr);
  EXPECT_EQ(MarkedKeys(ReadText("data/cache/C.cache")), before);
  for (const auto& entry : fs::directory_iterator("data/cache"))
    EXPECT_NE(entry.path().filename().string().rfind(".tmp", 0), 0u) << entry.path();

  // The next mail has the story.
  world.clock.Advance(2 * 86400);
  world.RunSteps();
  const std::vector<std::string> mails = QueuedMails();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_TRUE(Contains(mails[1], "Story C"));
  EXPECT_FALSE(Contains(mails[1], "Story A"));
  EXPECT_EQ(MarkedKeys(ReadText("data/cache/C.cache")).size(), 3u);
}

// A publish whose mail could not be queued is not the last publish a start
// compares with: the next start mails its stories.
TEST(PageMailTest, APublishWhoseMailWasNotQueuedIsMailedAtTheNextStart) {
  PagesWorld world;
  CEmailStore queue("Queue store", 0);
  ASSERT_EQ(queue.Setup("Queue store", "emailqueue", 0), 0);
  world.Engine()->queueStore = &queue;
  const std::string ini = kMailPage;
  world.WriteFeed("S", StoryFeed("AB"));
  ASSERT_TRUE(world.Configure(ini));
  world.RunSteps();
  ASSERT_EQ(QueuedMails().size(), 1u);
  world.WriteFeed("S", StoryFeed("ABC"));
  ASSERT_TRUE(world.Configure(ini));
  {
    FailingRename env("emailqueue/");
    platform::ScopedEnv scoped(&env);
    world.RunSteps();
  }
  EXPECT_EQ(QueuedMails().size(), 1u);
  ASSERT_TRUE(world.Configure(ini));
  world.RunSteps();
  const std::vector<std::string> mails = QueuedMails();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_TRUE(Contains(mails[1], "Story C"));
}

// CPU time of the calling thread so far, in microseconds: what a step costs
// the loop's thread, whatever the disk and the other threads do meanwhile.
int64_t ThreadCpuMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// A page whose seen cache holds the keys of many stories (a page over tens
// of thousands of feeds holds tens of megabytes of them) is configured and
// published with no step whose work grows with them: the cache is read,
// and both refreshes of it in a publish (the one that opens the intake and
// the one of the marks) are made, on the save batch's refresh thread. Held
// against one refresh of the same cache made on this thread, neither the
// configuration nor any step costs this thread half of it.
TEST(PageCacheTest, NoStepOfAPublishDoesWorkThatGrowsWithTheSeenCache) {
  PagesWorld world;
  constexpr int kKeys = 100000;
  std::string earlier;
  const std::string times =
      ":0:" + std::to_string(testing::kPagesNow) + ":" + std::to_string(testing::kPagesNow) + "\n";
  for (int i = 0; i < kKeys; ++i) earlier += "earlier story " + std::to_string(i) + times;
  fs::create_directories("data/cache");
  WriteText("data/cache/C.cache", earlier);
  WriteText("plain.cache", earlier);
  int64_t refreshCpu = 0;
  {
    CSeenUrlCache plain("plain.cache", 7 * 86400);
    ASSERT_TRUE(plain.Load());
    bool found = false;
    plain.TouchOrAdd("http://example.org/new", testing::kPagesNow, &found);
    CSeenUrlSaveBatch batch;
    CSeenUrlSaveBatch::Scope current(&batch);
    const int64_t began = ThreadCpuMicros();
    ASSERT_TRUE(plain.Refresh());
    refreshCpu = ThreadCpuMicros() - began;
  }
  // The configuration reads none of it: the first intake does, apart.
  const int64_t configureBegan = ThreadCpuMicros();
  CFeed* feed = ConfigureCachedPage(world);
  const int64_t configureCpu = ThreadCpuMicros() - configureBegan;
  ASSERT_NE(feed, nullptr);
  EXPECT_LT(configureCpu, refreshCpu / 2) << "one refresh: " << refreshCpu << " us";
  CSeenUrlSaveBatch batch;
  CSeenUrlSaveBatch::Scope current(&batch);
  CPublishingEngine* engine = world.Engine();
  int64_t longest = 0;
  int steps = 0;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until; ++steps) {
    const int64_t began = ThreadCpuMicros();
    const int result = engine->Step();
    longest = std::max(longest, ThreadCpuMicros() - began);
    if (result == 0) break;
    if (engine->Waiting()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(fs::exists("www/c.html"));
  EXPECT_EQ(engine->currentPage, nullptr);
  EXPECT_LT(longest, refreshCpu / 2) << "one refresh: " << refreshCpu << " us, over " << steps << " steps";
  // The marks on disk: the earlier keys and the page's two stories.
  EXPECT_EQ(CacheLines(ReadText("data/cache/C.cache")), kKeys + 2);
}

// Opening a page's intake walks every feed from the first it takes (their
// stories are given room at once): over many feeds the control server is
// answered on the way.
TEST(PageCacheTest, TheIntakeWalkOverEveryFeedServesTheControlServer) {
  ServeCountingApp app;
  PagesWorld world;
  constexpr int kFeedCount = 1000;
  std::string ini = "[Feeds]\r\n";
  for (int i = 0; i < kFeedCount; ++i) {
    const std::string n = std::to_string(i);
    ini += "Feed" + n + "Name=F" + n + "\r\nFeed" + n + "URL=http://example.org/f" + n + "\r\n";
  }
  ini += "[Pages]\r\nPage0Name=All\r\nPage0Page=www/all.html\r\nPage0DaysOld=0\r\n";
  world.WriteFeed("F0", StoryFeed("AB"));
  ASSERT_TRUE(world.Configure(ini));
  app.serves = 0;
  world.RunSteps();
  ASSERT_TRUE(fs::exists("www/all.html"));
  EXPECT_TRUE(Contains(ReadText("www/all.html"), "Story A"));
  EXPECT_GE(app.serves.load(), kFeedCount / 256);
}

// Configuring many feeds answers the control server on the way, also
// while their URLs become the set a remote document may name.
TEST(PageCacheTest, ConfiguringManyFeedsServesTheControlServerWhileTheirUrlsAreSet) {
  ServeCountingApp app;
  PagesWorld world;
  world.feeds.owner = &app;
  SetAdministratorUrls(nullptr);
  constexpr int kFeedCount = 1000;
  const std::string lastUrl = "http://example.org/f" + std::to_string(kFeedCount - 1);
  std::string ini = "[Feeds]\r\n";
  for (int i = 0; i < kFeedCount; ++i) {
    const std::string n = std::to_string(i);
    ini += "Feed" + n + "Name=F" + n + "\r\nFeed" + n + "URL=http://example.org/f" + n + "\r\n";
  }
  int whileSettingUrls = 0;
  app.onServe = [&] {
    if (world.feeds.FindFeed(lastUrl.c_str()) != nullptr && !IsAdministratorUrl(lastUrl.c_str()))
      ++whileSettingUrls;
  };
  world.Configure(ini);
  app.onServe = nullptr;
  EXPECT_TRUE(IsAdministratorUrl(lastUrl.c_str()));
  EXPECT_TRUE(IsAdministratorUrl("http://EXAMPLE.org:80/f0"));
  EXPECT_GE(app.serves.load(), 2 * (kFeedCount / 256));
  EXPECT_GE(whileSettingUrls, kFeedCount / 256);
  SetAdministratorUrls(nullptr);
}

// One page over two feeds, Slow (stories A and B) then Quick (C and D).
void ConfigureTwoFeedsOnOnePage(PagesWorld& world) {
  world.WriteFeed("Slow", StoryFeed("AB"));
  world.WriteFeed("Quick", StoryFeed("CD"));
  ASSERT_TRUE(
      world.Configure("[Feeds]\r\nFeed0Name=Slow\r\nFeed0URL=http://example.org/slow\r\n"
                      "Feed1Name=Quick\r\nFeed1URL=http://example.org/quick\r\n"
                      "[Pages]\r\nPage0Name=Both\r\nPage0Page=www/both.html\r\nPage0DaysOld=0\r\n"));
}

// Two pages over two feeds, each page taking one.
void ConfigureTwoPages(PagesWorld& world) {
  world.WriteFeed("Slow", StoryFeed("AB"));
  world.WriteFeed("Quick", StoryFeed("CD"));
  ASSERT_TRUE(world.Configure(
      "[Feeds]\r\nFeed0Name=Slow\r\nFeed0URL=http://example.org/slow\r\n"
      "Feed1Name=Quick\r\nFeed1URL=http://example.org/quick\r\n"
      "[Pages]\r\nPage0Name=Both\r\nPage0Page=www/both.html\r\nPage0DaysOld=0\r\n"
      "Page1Name=QuickOnly\r\nPage1Page=www/quick.html\r\nPage1DaysOld=0\r\nPage1Feeds=Quick\r\n"));
}

// A feed whose download attempt is running holds back only the pages that
// take it, and those only until kSlowFeedWaitSeconds pass without another
// download ending; it then keeps its previous stories for the page, and
// its download's state is left alone.
TEST(PublishGateTest, ARunningDownloadHoldsOnlyItsPagesAndOnlyForAWhile) {
  PagesWorld world;
  ConfigureTwoPages(world);
  CFeed* slow = world.feeds.FindFeed("http://example.org/slow");
  ASSERT_NE(slow, nullptr);
  slow->MarkDownloadStarted();
  const int64_t fetchStarted = slow->lastFetch;
  CPublishingEngine* engine = world.Engine();
  world.RunSteps();
  EXPECT_TRUE(fs::exists("www/quick.html"));
  EXPECT_FALSE(fs::exists("www/both.html"));
  EXPECT_EQ(engine->Step(), 0);
  EXPECT_TRUE(engine->Waiting());
  // A download that ends (another feed's) keeps the page waiting for the rest.
  world.clock.Advance(kSlowFeedWaitSeconds - 1);
  world.feeds.lastDownloadEnd = platform::WallClockNow();
  world.clock.Advance(kSlowFeedWaitSeconds - 1);
  EXPECT_EQ(engine->Step(), 0);
  EXPECT_TRUE(engine->Waiting());
  EXPECT_FALSE(fs::exists("www/both.html"));
  world.clock.Advance(1);
  world.RunSteps();
  ASSERT_TRUE(fs::exists("www/both.html"));
  const std::string html = ReadText("www/both.html");
  for (const char* story : {"Story A", "Story B", "Story C", "Story D"})
    EXPECT_TRUE(Contains(html, story)) << story;
  EXPECT_TRUE(slow->busy);
  EXPECT_FALSE(slow->parsed);
  EXPECT_EQ(slow->lastFetch, fetchStarted);
  // The first-seen times of the stories shown are saved.
  EXPECT_EQ(CacheLines(ReadText(slow->SeenCachePath())), 2);
}

// A page held for a running download has the seen caches of its feeds that
// ended meanwhile written at once, not when the batch's wait runs out, and
// the rest as soon as its intake starts: the page would wait for them once
// the last feed is in.
TEST(PublishGateTest, APageHeldForItsFeedsHasTheOthersCachesWrittenMeanwhile) {
  PagesWorld world;
  ConfigureTwoFeedsOnOnePage(world);
  CFeed* slow = world.feeds.FindFeed("http://example.org/slow");
  CFeed* quick = world.feeds.FindFeed("http://example.org/quick");
  ASSERT_NE(slow, nullptr);
  ASSERT_NE(quick, nullptr);
  CSeenUrlSaveBatch batch;
  CSeenUrlSaveBatch::Scope current(&batch);
  slow->MarkDownloadStarted();
  quick->Parse(nullptr);
  ASSERT_EQ(batch.Waiting(), 1);
  CPublishingEngine* engine = world.Engine();
  EXPECT_EQ(engine->Step(), 0);
  EXPECT_TRUE(engine->Waiting());
  EXPECT_EQ(batch.Waiting(), 0);
  EXPECT_TRUE(batch.Wait());
  EXPECT_FALSE(fs::exists("www/both.html"));
  EXPECT_EQ(CacheLines(ReadText(quick->SeenCachePath())), 2);
  // Once every feed is in, the first step of the page's intake hands the
  // rest over, before the intake is done.
  slow->SetBusy(false);
  slow->Parse(nullptr);
  ASSERT_EQ(batch.Waiting(), 1);
  EXPECT_EQ(engine->Step(), 1);
  EXPECT_FALSE(fs::exists("www/both.html"));
  EXPECT_FALSE(slow->seenCache->SavePending());
  world.RunSteps();
  EXPECT_TRUE(fs::exists("www/both.html"));
}

// A feed whose download waits for a retry holds back no page: the page is
// published at once with the feed's previous stories.
TEST(PublishGateTest, AFeedWaitingForARetryHoldsBackNoPage) {
  PagesWorld world;
  world.feeds.CreatePool();
  ConfigureTwoPages(world);
  CFeed* slow = world.feeds.FindFeed("http://example.org/slow");
  ASSERT_NE(slow, nullptr);
  slow->MarkDownloadStarted();
  auto* job = new CFeedDownloadJob(slow);
  job->status = kJobRetrying;
  job->nextRetryTime = platform::WallClockNow() + 60;
  world.feeds.Pool()->queue.Add(job, false);
  EXPECT_EQ(world.feeds.FeedsWaitingForRetry(), std::vector<const CFeed*>{slow});
  world.RunSteps();
  ASSERT_TRUE(fs::exists("www/both.html"));
  EXPECT_TRUE(fs::exists("www/quick.html"));
  EXPECT_TRUE(Contains(ReadText("www/both.html"), "Story A"));
  // Queued for its first attempt, the download holds the page again.
  job->status = kJobWaiting;
  EXPECT_TRUE(world.feeds.FeedsWaitingForRetry().empty());
  world.clock.Advance(2 * 86400);
  world.RunSteps();
  EXPECT_EQ(world.Engine()->Step(), 0);
  EXPECT_TRUE(world.Engine()->Waiting());
}

// A feed whose content changes after the page took it, while the page is
// being published (a pushed body), is shown by the next publish: its change
// time, not later than the publish, would not make the page due.
TEST(PublishGateTest, AFeedThatChangesAfterThePageTookItIsShownByTheNextPublish) {
  PagesWorld world;
  ConfigureTwoFeedsOnOnePage(world);
  CFeed* first = world.feeds.FindFeed("http://example.org/slow");
  ASSERT_NE(first, nullptr);
  CPublishingEngine* engine = world.Engine();
  // One feed a step: the first is taken, the second not yet.
  engine->intakeStepMicros = 0;
  EXPECT_EQ(engine->Step(), 1);
  ASSERT_EQ(engine->currentPage, world.Page(0));
  EXPECT_EQ(world.Page(0)->Stories().acceptedCount, 2);
  const std::string pushed = StoryFeed("ABE");
  ASSERT_TRUE(first->AcceptPushedBody(pushed.c_str(), int(pushed.size())));
  for (int i = 0; i < 100 && engine->currentPage != nullptr; ++i) engine->Step();
  EXPECT_EQ(engine->currentPage, nullptr);
  ASSERT_TRUE(fs::exists("www/both.html"));
  EXPECT_TRUE(Contains(ReadText("www/both.html"), "Story C"));
  EXPECT_FALSE(Contains(ReadText("www/both.html"), "Story E"));
  EXPECT_TRUE(world.Page(0)->ChangedAfterTake());
  // The walk over the pages ends; the next one finds the page due again.
  EXPECT_EQ(engine->Step(), 0);
  world.RunSteps();
  EXPECT_TRUE(Contains(ReadText("www/both.html"), "Story E"));
  EXPECT_FALSE(world.Page(0)->ChangedAfterTake());
  // Published with every change: nothing more to do.
  EXPECT_EQ(engine->Step(), 0);
  EXPECT_EQ(engine->Step(), 0);
}

TEST(PageCacheTest, ClearPublisherCacheAndZeroDaysRemoveTheCache) {
  PagesWorld world;
  world.WriteFeed("S", StoryFeed("AB"));
  const std::string ini =
      "[Feeds]\r\nFeed0Name=S\r\nFeed0URL=http://example.org/s\r\n"
      "[Pages]\r\nPage0Name=C\r\nPage0Page=www/c.html\r\nPage0DaysOld=0\r\nPage0CacheURLDays=";
  ASSERT_TRUE(world.Configure(ini + "7\r\n"));
  world.RunSteps();
  const std::string cached = ReadText("data/cache/C.cache");
  EXPECT_EQ(std::count(cached.begin(), cached.end(), '\n'), 2) << cached;
  struct Case {
    const char* name;
    const char* reply;
  } cases[] = {{"Nobody", "Cache not found\n"}, {"C", "Cache cleared\n"}};
  for (const Case& c : cases) {
    CHttpRequest request;
    CStrBuf head;
    head.Format("GET /service?action=ClearPublisherCache&publisher=%s HTTP/1.1\r\n\r\n", c.name);
    std::unique_ptr<CSpoolFile> spool;
    request.Init(0, "127.0.0.1", head.length, &head, spool);
    CSendBuffer reply(1024);
    EXPECT_EQ(world.publisher.HandleCommand("clearpublishercache", 1, &request, &reply), 0);
    EXPECT_STREQ(reply.c_str(), c.reply);
  }
  EXPECT_EQ(ReadText("data/cache/C.cache"), "emptycache");
  EXPECT_EQ(world.publisher.HandleCommand("NoSuchCommand", 1, nullptr, nullptr), 11);
  ASSERT_TRUE(world.Configure(ini + "0\r\n"));
  EXPECT_FALSE(fs::exists("data/cache/C.cache"));
}

}  // namespace
}  // namespace vireloft
