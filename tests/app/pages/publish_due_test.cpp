#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "app/feeds/feed.h"
#include "app/feeds/feeds_module.h"
#include "app/pages/page.h"
#include "app/pages/publishing_engine.h"
#include "tests/app/pages/pages_testutil.h"

namespace vireloft {
namespace {

using testing::kPagesNow;
using testing::PagesWorld;

// n feeds "N<i>" with no cache (a page that takes one reads nothing), and
// three pages: every feed, the feeds "N1*", and the one feed "N7".
std::string PublishDueIni(int n) {
  std::string ini = "[Feeds]\r\n";
  for (int i = 0; i < n; ++i) {
    const std::string k = "Feed" + std::to_string(i);
    ini += k + "Name=N" + std::to_string(i) + "\r\n" + k + "URL=http://127.0.0.1:9/n" + std::to_string(i) +
           "\r\n";
  }
  ini +=
      "[Pages]\r\nPage0Name=All\r\nPage0Page=www/all.html\r\nPage0CacheURLDays=0\r\n"
      "Page1Name=Tens\r\nPage1Page=www/tens.html\r\nPage1Feeds=N1*\r\nPage1CacheURLDays=0\r\n"
      "Page2Name=Seven\r\nPage2Page=www/seven.html\r\nPage2Feeds=N7\r\nPage2CacheURLDays=0\r\n";
  return ini;
}

const char kPushedBody[] =
    "<rss version=\"2.0\"><channel><title>T</title><item><title>A</title>"
    "<link>http://example.org/a</link></item></channel></rss>";

// Whether a page is due, as the engine asks it (its schedule, then the
// changes it has not looked at) and as a walk over every feed finds it.
// The engine's answer comes first: it may move the page's cursor.
struct DueAnswers {
  bool engine;
  bool walk;
};
DueAnswers AskDue(PagesWorld& world, CPageBase* page) {
  const int64_t now = platform::WallClockNow();
  const bool engine = page->IsDue(now, nullptr) != 0 || world.Engine()->TakesChangedFeed(page);
  const bool walk = page->IsDue(now, world.feeds.FirstFeed()) != 0;
  return {engine, walk};
}

// Pushed bodies, publishes, reloads and time in any order: a page is due
// by the changes of its feeds exactly when a walk over every feed says so.
TEST(PublishDueTest, ChangeOrderAgreesWithAWalkOverEveryFeed) {
  PagesWorld world;
  ASSERT_TRUE(world.Configure(PublishDueIni(120)));
  ASSERT_EQ(world.Engine()->pages.size(), 3u);
  std::mt19937 random(7575);
  for (int step = 0; step < 2000; ++step) {
    std::vector<CFeed*> feeds;
    for (CFeed* feed = world.feeds.FirstFeed(); feed != nullptr; feed = CFeedsModule::NextFeed(feed))
      feeds.push_back(feed);
    CPageBase* page = world.Engine()->pages[random() % 3].get();
    switch (random() % 6) {
      case 0:
      case 1:
        ASSERT_TRUE(
            feeds[random() % feeds.size()]->AcceptPushedBody(kPushedBody, int(sizeof kPushedBody) - 1));
        break;
      case 2:
        page->MarkPublished();
        break;
      case 3:
        world.clock.Advance(int64_t(random() % 5));
        break;
      case 4:
        if (step % 211 == 0) {
          // The caches pushed so far are dated before the held clock.
          for (CFeed* feed : feeds) PagesWorld::Age(feed->cachePath.c_str());
          ASSERT_TRUE(world.Configure(PublishDueIni(100 + int(random() % 40))));
        }
        break;
      default:
        break;
    }
    for (const auto& each : world.Engine()->pages) {
      const DueAnswers answers = AskDue(world, each.get());
      ASSERT_EQ(answers.engine, answers.walk) << "step " << step << " page " << each->GetName();
    }
  }
}

// Once every page is published and no feed has changed, a publish step
// looks at no feed at all, however many are configured; a change is looked
// at once by each page that has not seen it.
TEST(PublishDueTest, IdleStepLooksAtNoFeed) {
  PagesWorld world;
  constexpr int kFeeds = 5000;
  ASSERT_TRUE(world.Configure(PublishDueIni(kFeeds)));
  // Every feed fetched: none is due, and none is busy.
  for (CFeed* feed = world.feeds.FirstFeed(); feed != nullptr; feed = CFeedsModule::NextFeed(feed)) {
    feed->MarkDownloadStarted();
    feed->EndDownload();
  }
  world.RunSteps();
  for (const auto& page : world.Engine()->pages) EXPECT_EQ(page->LastPublish(), kPagesNow) << page->GetName();
  world.clock.Advance(1);
  CFeedSchedule& schedule = world.feeds.Schedule();
  schedule.looks = 0;
  for (int step = 0; step < 100; ++step) EXPECT_EQ(world.Engine()->Step(), 0);
  EXPECT_EQ(schedule.looks, 0u);

  // N7 changes: "All" and "Seven" take it, "Tens" looks at it once.
  CFeed* seven = world.feeds.FindFeed("http://127.0.0.1:9/n7");
  ASSERT_NE(seven, nullptr);
  ASSERT_TRUE(seven->AcceptPushedBody(kPushedBody, int(sizeof kPushedBody) - 1));
  CPageBase* all = world.Engine()->pages[0].get();
  CPageBase* tens = world.Engine()->pages[1].get();
  CPageBase* only = world.Engine()->pages[2].get();
  EXPECT_TRUE(world.Engine()->TakesChangedFeed(all));
  EXPECT_FALSE(world.Engine()->TakesChangedFeed(tens));
  EXPECT_FALSE(world.Engine()->TakesChangedFeed(tens));
  EXPECT_TRUE(world.Engine()->TakesChangedFeed(only));
  EXPECT_EQ(schedule.looks, 3u);
}

}  // namespace
}  // namespace vireloft
