// A page shows the same stories in the same order, with the same dates,
// whatever download, reload or restart reads its feeds' unchanged content
// again: a story without a date of its own keeps the one it was first
// given. And a feed's first download after a start protects its page as a
// download within a run does.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "app/feeds/feed.h"
#include "app/feeds/feed_download_job.h"
#include "app/pages/page.h"
#include "shared/platform/time/clock.h"
#include "tests/app/pages/pages_testutil.h"

namespace vireloft {
namespace {

using testing::kPagesNow;
using testing::PagesWorld;
using testing::ReadText;

constexpr char kRssHead[] = "HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml\r\n\r\n";

// A download of body as the feeds module takes it: the body work run, its
// result attached to the feed at the clock's time.
void Download(CFeed* feed, const std::string& body, const char* head = kRssHead) {
  feed->MarkDownloadStarted();
  CFeedBodyWork work;
  work.body.Assign(int(body.size()), body.data());
  work.responseHead.Set(head);
  work.cachePath.Set(feed->cachePath.c_str());
  work.statusPath.Set(feed->StatusPath().c_str());
  work.texts = feed->ParseTexts();
  work.contentTime = platform::WallClockNow();
  work.storiesOfCache = feed->storiesOfCache;
  work.Run();
  work.completed = true;
  AttachFeedBody(feed, work);
}

uint64_t HtmlDigest(const CPage& page) {
  for (const PageDelivery& delivery : page.Deliveries())
    if (delivery.channel == DeliveryChannel::kFile && delivery.output == &page.HtmlOutput())
      return delivery.digest;
  return 0;
}

// Feed A's channel has no date; feed B's channel has one. Both hold
// stories without a date, with one that does not read, and stories of one
// date (in each feed and across them).
std::string FeedA(const std::string& first = "") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\"><channel><title>A</title>" +
         first +
         "<item><title>A dated</title><link>http://a.example.org/1</link>"
         "<pubDate>Wed, 10 Jun 2026 08:00:00 GMT</pubDate></item>"
         "<item><title>A undated</title><link>http://a.example.org/2</link></item>"
         "<item><title>A unreadable</title><link>http://a.example.org/3</link>"
         "<pubDate>sometime soon</pubDate></item>"
         "<item><title>A equal one</title><link>http://a.example.org/4</link>"
         "<pubDate>Thu, 11 Jun 2026 09:00:00 GMT</pubDate></item>"
         "<item><title>A equal two</title><link>http://a.example.org/5</link>"
         "<pubDate>Thu, 11 Jun 2026 09:00:00 GMT</pubDate></item>"
         "<item><title>A undated too</title><link>http://a.example.org/6</link></item>"
         "</channel></rss>\n";
}

constexpr char kFeedB[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\"><channel><title>B</title>"
    "<pubDate>Thu, 11 Jun 2026 09:00:00 GMT</pubDate>"
    "<item><title>B undated</title><link>http://b.example.org/1</link></item>"
    "<item><title>B equal</title><link>http://b.example.org/2</link>"
    "<pubDate>Thu, 11 Jun 2026 09:00:00 GMT</pubDate></item>"
    "<item><title>B dated</title><link>http://b.example.org/3</link>"
    "<pubDate>Tue, 09 Jun 2026 08:00:00 GMT</pubDate></item>"
    "</channel></rss>\n";

constexpr char kDatesIni[] =
    "[Feeds]\r\nFeed0Name=A\r\nFeed0URL=http://a.example.org/feed\r\n"
    "Feed1Name=B\r\nFeed1URL=http://b.example.org/feed\r\n"
    "[Pages]\r\nPage0Name=D\r\nPage0Page=d.html\r\nPage0DaysOld=0\r\n"
    "Page0TemplateHeader=<h>\r\nPage0TemplateFooter=</h>\r\n"
    "Page0TemplateStory=(<?QVT_TITLE?>|<?QVT_UTCDATE?> <?QVT_TIME?>)\r\n";

// The page as published: its file's text and its digest.
struct Published {
  std::string text;
  uint64_t digest = 0;
};

Published Publish(PagesWorld& world) {
  world.RunSteps();
  return {ReadText("d.html"), HtmlDigest(*world.Page(0))};
}

TEST(PageStoryDates, UndatedStoriesKeepThePageAcrossRereadsReloadsAndRestarts) {
  testing::TempDir saved;
  auto world = std::make_unique<PagesWorld>();
  world->WriteFeed("A", FeedA());
  world->WriteFeed("B", kFeedB);
  ASSERT_TRUE(world->Configure(kDatesIni));
  const Published first = Publish(*world);
  ASSERT_NE(first.text.find("(A undated too|"), std::string::npos) << first.text;
  // Equal dates (B's undated story takes its channel's, the same) go by
  // the feed's own order, then by the feeds' order.
  const std::string tied[] = {"(B undated|", "(B equal|", "(A equal one|", "(A equal two|"};
  for (size_t i = 1; i < std::size(tied); ++i)
    EXPECT_LT(first.text.find(tied[i - 1]), first.text.find(tied[i])) << first.text;
  EXPECT_LT(first.text.find("(A undated|"), first.text.find("(A unreadable|"));

  // The same content downloaded again hours later, its stories parsed anew.
  world->clock.Advance(3 * 3600);
  for (const char* url : {"http://a.example.org/feed", "http://b.example.org/feed"}) {
    CFeed* feed = world->feeds.FindFeed(url);
    ASSERT_NE(feed, nullptr);
    feed->storiesOfCache = false;
    Download(feed, ReadText(feed->cachePath.c_str()));
    EXPECT_EQ(feed->status, 204);
  }
  world->Page(0)->DueFrom(platform::WallClockNow());
  const Published reread = Publish(*world);
  EXPECT_EQ(reread.text, first.text);
  EXPECT_EQ(reread.digest, first.digest);

  // A reload: every feed and page made again, the feeds read from their caches.
  world->clock.Advance(3600);
  ASSERT_TRUE(world->Configure(kDatesIni));
  const Published reloaded = Publish(*world);
  EXPECT_EQ(reloaded.text, first.text);
  EXPECT_EQ(reloaded.digest, first.digest);

  // A restart: the working folder's files in a new process's objects.
  world->RunSteps();
  std::filesystem::copy(".", saved.path(), std::filesystem::copy_options::recursive);
  world.reset();
  world = std::make_unique<PagesWorld>();
  std::filesystem::copy(
      saved.path(), ".",
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  world->clock.Set(kPagesNow + 5 * 3600);
  ASSERT_TRUE(world->Configure(kDatesIni));
  const Published restarted = Publish(*world);
  EXPECT_EQ(restarted.text, first.text);
  EXPECT_EQ(restarted.digest, first.digest);

  // A reload while the clock stands a day back (stepped): a read then
  // gives no story an earlier date than it was first given.
  world->clock.Set(kPagesNow - 86400);
  ASSERT_TRUE(world->Configure(kDatesIni));
  const Published stepped = Publish(*world);
  EXPECT_EQ(stepped.text, first.text);

  // A change: the new story without a date takes the change's time and
  // goes first; the others keep their dates and places.
  world->clock.Set(kPagesNow + 6 * 3600);
  CFeed* a = world->feeds.FindFeed("http://a.example.org/feed");
  ASSERT_NE(a, nullptr);
  Download(a, FeedA("<item><title>A news</title><link>http://a.example.org/7</link></item>"));
  ASSERT_EQ(a->status, 200);
  ASSERT_GE(a->stories.Count(), 1);
  EXPECT_EQ(a->stories.At(0)->date, kPagesNow + 6 * 3600);
  const Published changed = Publish(*world);
  ASSERT_EQ(changed.text.rfind("<h>(A news|", 0), 0u) << changed.text;
  std::string without = changed.text;
  without.erase(3, without.find(')') - 2);
  EXPECT_EQ(without, first.text);
}

// Stories as a feed of count items gives them, each a day apart; the
// body cut (without its end) within item cutAt when cutAt < count.
std::string ItemsFeed(int count, int cutAt) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\"><channel><title>P</title>\n";
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    char date[64];
    const time_t at = time_t(kPagesNow - 3600 - int64_t(i) * 86400);
    struct tm fields {};
    gmtime_r(&at, &fields);
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &fields);
    const std::string item = "<item><title>Story " + n + "</title><link>http://p.example.org/" + n +
                             "</link><pubDate>" + date + "</pubDate></item>\n";
    if (i == cutAt) return body + item.substr(0, item.size() / 2);
    body += item;
  }
  return body + "</channel></rss>\n";
}

int StoriesShown(const std::string& page) {
  int count = 0;
  for (char c : page) count += c == '(';
  return count;
}

// After a start the feed shows no stories until something is parsed: a
// first download that fails, is refused or is cut leaves the page with the
// stories of the feed's cache, as a download within a run does.
TEST(PageStoryDates, AFirstDownloadAfterAStartThatFailsKeepsThePagesStories) {
  PagesWorld world;
  world.WriteFeed("P", ItemsFeed(30, 30));
  const std::string ini =
      "[Feeds]\r\nFeed0Name=P\r\nFeed0URL=http://p.example.org/feed\r\n"
      "[Pages]\r\nPage0Name=D\r\nPage0Page=d.html\r\nPage0DaysOld=0\r\nPage0MaxStories=50\r\n"
      "Page0TemplateHeader=<h>\r\nPage0TemplateFooter=</h>\r\nPage0TemplateStory=(<?QVT_TITLE?>)\r\n";
  struct Case {
    const char* what;
    void (*download)(CFeed* feed);
    const char* logged;
  } cases[] = {
      {"refused",
       [](CFeed* feed) {
         Download(feed, "<html><body>Moved</body></html>",
                  "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\n");
       },
       "Feed 'P': the 30 stories of its cached copy stay"},
      {"cut to 13 stories", [](CFeed* feed) { Download(feed, ItemsFeed(30, 13)); },
       "13 stories kept; its 30 previous stories stay"},
      {"connection refused",
       [](CFeed* feed) {
         // As the job's failure call leaves it.
         feed->MarkDownloadStarted();
         feed->status = -10061;
         feed->Parse(feed->owner->log.get());
         feed->EndDownload();
       },
       "Feed 'P': the 30 stories of its cached copy stay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world.clock.Advance(3600);
    // Made again, as a start makes it: nothing parsed yet.
    ASSERT_TRUE(world.Configure(ini));
    CFeed* feed = world.feeds.FindFeed("http://p.example.org/feed");
    ASSERT_NE(feed, nullptr);
    ASSERT_FALSE(feed->storiesTaken);
    static_cast<testing::CapturingLog*>(world.feeds.log.get())->lines.clear();
    c.download(feed);
    EXPECT_EQ(feed->stories.Count(), 30);
    EXPECT_TRUE(static_cast<testing::CapturingLog*>(world.feeds.log.get())->Holds(c.logged));
    world.Page(0)->DueFrom(platform::WallClockNow());
    world.RunSteps();
    EXPECT_EQ(StoriesShown(ReadText("d.html")), 30);
    // The cache still holds the whole copy.
    EXPECT_EQ(ReadText(feed->cachePath.c_str()), ItemsFeed(30, 30));
  }
}

// Steps the engine until it has nothing to do, attaching the feeds' body
// work while it waits for it (as the loop's pump does); whether any step
// waited on body work.
bool RunStepsPumping(PagesWorld& world) {
  bool waited = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    const int result = world.Engine()->Step();
    if (world.Engine()->Waiting()) {
      if (world.feeds.PendingBodyWork() > 0) waited = true;
      world.feeds.AttachFinishedBodies();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (result == 0) break;
  }
  return waited;
}

// A start's first publish reads and parses the feeds' caches on the body
// workers, a window of them ahead of the intake, and shows the page the
// loop's own parses show; each feed keeps the last fetch its marker gives.
TEST(PageStoryDates, AStartsPageIsTheSameWhereverTheCachesAreParsed) {
  constexpr int kFeeds = 23;  // more than the window of two workers
  std::string ini = "[Feeds]\r\n";
  for (int i = 0; i < kFeeds; ++i) {
    const std::string n = std::to_string(i);
    ini += "Feed" + n + "Name=F" + n + "\r\nFeed" + n + "URL=http://f" + n + ".example.org/feed\r\n";
  }
  ini +=
      "[Pages]\r\nPage0Name=D\r\nPage0Page=d.html\r\nPage0DaysOld=0\r\nPage0MaxStories=500\r\n"
      "Page0TemplateHeader=<h>\r\nPage0TemplateFooter=</h>\r\n"
      "Page0TemplateStory=(<?QVT_TITLE?>|<?QVT_UTCDATE?> <?QVT_TIME?>)\r\n";
  std::string shown;
  for (const int threads : {0, 2}) {
    SCOPED_TRACE(threads == 0 ? "on the loop" : "on two workers");
    PagesWorld world;
    world.feeds.SetBodyThreads(threads);
    for (int i = 0; i < kFeeds; ++i) {
      const std::string name = "F" + std::to_string(i);
      world.WriteFeed(name, i % 2 == 0 ? FeedA("<item><title>" + name + "</title><link>http://x/" + name +
                                               "</link></item>")
                                       : std::string(kFeedB));
      testing::WriteText("feeds/" + name + ".xml.stat", "0");
      SetFileModifiedTime(("feeds/" + name + ".xml.stat").c_str(), kPagesNow - 600 - i);
    }
    ASSERT_TRUE(world.Configure(ini));
    EXPECT_EQ(RunStepsPumping(world), threads > 0);
    EXPECT_EQ(world.feeds.PendingBodyWork(), 0);
    const std::string text = ReadText("d.html");
    // A story of each even feed, and A's and B's stories once each.
    EXPECT_EQ(StoriesShown(text), (kFeeds + 1) / 2 + 6 + 3) << text;
    if (threads == 0) {
      shown = text;
    } else {
      EXPECT_EQ(text, shown);
    }
    for (int i = 0; i < kFeeds; ++i) {
      const CFeed* feed =
          world.feeds.FindFeed(("http://f" + std::to_string(i) + ".example.org/feed").c_str());
      ASSERT_NE(feed, nullptr);
      EXPECT_TRUE(feed->parsed) << i;
      EXPECT_EQ(feed->lastFetch, kPagesNow - 600 - i) << i;
    }
  }
}

}  // namespace
}  // namespace vireloft
