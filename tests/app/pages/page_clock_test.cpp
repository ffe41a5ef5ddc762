// Pages and feeds against the wall clock: daylight-saving changes, steps of
// the clock, and changes in the second of a publish.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

#include "app/feeds/feed.h"
#include "app/feeds/feed_schedule.h"
#include "app/news_service.h"
#include "app/pages/page.h"
#include "app/pages/publishing_engine.h"
#include "shared/platform/time/clock.h"
#include "tests/app/pages/pages_testutil.h"

namespace vireloft {
namespace {

namespace fs = std::filesystem;
using testing::PagesWorld;
using testing::ReadText;

// The time value of a UTC reading.
int64_t UtcTime(int year, int month, int day, int hour, int minute, int second) {
  struct tm fields {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  return static_cast<int64_t>(timegm(&fields));
}

bool Shows(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// An RSS feed of stories "Story <letter>".
std::string LetterFeed(const std::string& letters) {
  std::string text = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>S</title>";
  for (char c : letters)
    text +=
        std::string("<item><title>Story ") + c + "</title><link>http://example.org/" + c + "</link></item>";
  return text + "</channel></rss>";
}

// One page over two feeds, both with stories in their caches.
void ConfigureClockPage(PagesWorld& world, const std::string& feedSettings = "",
                        const std::string& pageSettings = "") {
  world.WriteFeed("Slow", LetterFeed("AB"));
  world.WriteFeed("Quick", LetterFeed("CD"));
  ASSERT_TRUE(world.Configure(
      "[Feeds]\r\nFeed0Name=Slow\r\nFeed0URL=http://example.org/slow\r\n"
      "Feed1Name=Quick\r\nFeed1URL=http://example.org/quick\r\n" +
      feedSettings + "[Pages]\r\nPage0Name=Both\r\nPage0Page=www/both.html\r\nPage0DaysOld=0\r\n" +
      pageSettings));
}

// A download of the feed that brings body and ends now.
void DownloadBody(PagesWorld& world, CFeed* feed, const std::string& body) {
  feed->MarkDownloadStarted();
  world.WriteFeed("Slow", body);
  feed->SetBusy(false);
  feed->Parse(nullptr);
}

// The monotonic clock, held by the test: it moves with the wall clock
// unless the wall clock steps.
class HeldMonotonic {
 public:
  HeldMonotonic() { platform::SetMonotonicSource(&Read); }
  ~HeldMonotonic() { platform::SetMonotonicSource(nullptr); }
  HeldMonotonic(const HeldMonotonic&) = delete;
  HeldMonotonic& operator=(const HeldMonotonic&) = delete;
  void Advance(int64_t seconds) { ticks_ += seconds * platform::MonotonicTicksPerSecond(); }

 private:
  static int64_t Read() { return ticks_; }
  static inline std::atomic<int64_t> ticks_{1};
};

// The service's loop over the world's modules, whose turns look for steps
// of the wall clock.
class SteppedWorld : public PagesWorld {
 public:
  SteppedWorld() {
    service.feedsModule = &feeds;
    service.engine = Engine();
    service.log = std::make_unique<testing::CapturingLog>();
  }
  testing::CapturingLog& ServiceLog() { return *static_cast<testing::CapturingLog*>(service.log.get()); }
  // Both clocks move on; a turn sees no step.
  void Pass(int64_t seconds) {
    clock.Advance(seconds);
    monotonic.Advance(seconds);
    service.Turn();
  }
  // The wall clock alone moves; the next turn sees the step.
  void Step(int64_t seconds) {
    clock.Advance(seconds);
    service.Turn();
  }

  HeldMonotonic monotonic;
  CNewsService service;
};

// A page due at a time of day keeps it across daylight-saving changes:
// published once on the day the clock repeats the hour, at its time on
// the day the clock skips one, and at the first minute after the gap when
// the time itself is skipped.
TEST(PageClockTest, ADailyPageKeepsItsTimeOverDaylightSavingChanges) {
  struct Case {
    const char* zone;
    const char* time;
    int64_t published;
    int64_t notDue[2];
    int64_t due;
  } cases[] = {
      // Autumn: 01:30 EST comes again an hour after 01:30 EDT; a day later
      // is 00:30 EST.
      {"America/New_York",
       "1:30",
       UtcTime(2026, 11, 1, 5, 30, 0),
       {UtcTime(2026, 11, 1, 6, 30, 20), UtcTime(2026, 11, 2, 5, 30, 20)},
       UtcTime(2026, 11, 2, 6, 30, 11)},
      // Spring: a day after 01:30 EST is 02:30 EDT.
      {"America/New_York",
       "1:30",
       UtcTime(2026, 3, 8, 6, 30, 0),
       {UtcTime(2026, 3, 8, 7, 30, 0), UtcTime(2026, 3, 9, 5, 30, 10)},
       UtcTime(2026, 3, 9, 5, 30, 11)},
      {"Europe/Berlin",
       "2:30",
       UtcTime(2026, 10, 25, 0, 30, 0),
       {UtcTime(2026, 10, 25, 1, 30, 20), UtcTime(2026, 10, 26, 0, 30, 20)},
       UtcTime(2026, 10, 26, 1, 30, 11)},
      // 02:30 does not exist on 29 March: 03:00 CEST.
      {"Europe/Berlin",
       "2:30",
       UtcTime(2026, 3, 28, 1, 30, 0),
       {UtcTime(2026, 3, 28, 2, 30, 0), UtcTime(2026, 3, 29, 1, 0, 10)},
       UtcTime(2026, 3, 29, 1, 0, 11)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.time);
    PagesWorld world;
    testing::ScopedZone zone(c.zone);
    ASSERT_TRUE(world.Configure(std::string("[Pages]\r\nPage0Name=P\r\nPage0Time=") + c.time +
                                "\r\nPage0Cycle=24\r\nPage0CacheURLDays=0\r\n"));
    CPage* page = world.Page(0);
    world.clock.Set(c.published);
    page->MarkPublished();
    for (int64_t at : c.notDue) EXPECT_EQ(page->IsDue(at, nullptr), 0) << at;
    EXPECT_EQ(page->IsDue(c.due, nullptr), 1);
  }
}

// A feed downloaded daily at a time of day is due at that time the next
// day across a change, whether the day has 23 or 25 hours.
TEST(PageClockTest, ADailyFeedIsDueAtItsTimeTheDayAfterAChange) {
  struct Case {
    const char* zone;
    int64_t started;
    int64_t due;
  } cases[] = {
      {"America/New_York", UtcTime(2026, 11, 1, 5, 30, 0), UtcTime(2026, 11, 2, 6, 30, 1)},
      {"America/New_York", UtcTime(2026, 3, 8, 6, 30, 0), UtcTime(2026, 3, 9, 5, 30, 1)},
      {"Europe/Berlin", UtcTime(2026, 10, 24, 23, 30, 0), UtcTime(2026, 10, 26, 0, 30, 1)},
      {"Europe/Berlin", UtcTime(2026, 3, 29, 0, 30, 0), UtcTime(2026, 3, 29, 23, 30, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    PagesWorld world;
    testing::ScopedZone zone(c.zone);
    ConfigureClockPage(world, "Feed0Time=1:30\r\nFeed0Cycle=24\r\n");
    CFeed* slow = world.feeds.FindFeed("http://example.org/slow");
    ASSERT_NE(slow, nullptr);
    world.clock.Set(c.started);
    slow->MarkDownloadStarted();
    slow->SetBusy(false);
    EXPECT_EQ(slow->scheduledDue, c.due);
  }
}

// A download that ends in the second of a publish, after the page was
// published without it (held no longer for the running download), makes
// the page due: the next publish shows its story.
TEST(PageClockTest, ABodyTakenInJustAfterAPublishInItsSecondIsShownNext) {
  PagesWorld world;
  ConfigureClockPage(world);
  CFeed* slow = world.feeds.FindFeed("http://example.org/slow");
  ASSERT_NE(slow, nullptr);
  slow->MarkDownloadStarted();
  world.RunSteps();
  EXPECT_FALSE(fs::exists("www/both.html"));
  world.clock.Advance(kSlowFeedWaitSeconds);
  world.RunSteps();
  ASSERT_TRUE(fs::exists("www/both.html"));
  EXPECT_FALSE(Shows(ReadText("www/both.html"), "Story E"));
  const int64_t published = world.Page(0)->LastPublish();
  ASSERT_EQ(published, platform::WallClockNow());
  // The body comes in the same second.
  world.WriteFeed("Slow", LetterFeed("ABE"));
  slow->Parse(nullptr);
  slow->SetBusy(false);
  EXPECT_EQ(slow->contentChange, published);
  world.RunSteps();
  EXPECT_TRUE(Shows(ReadText("www/both.html"), "Story E"));
}

// After the clock steps back an hour, a feed that changes makes the page
// due at once, though its change is dated before the last publish; and a
// download due at the next boundary is due there, not a cycle later.
TEST(PageClockTest, AfterAStepBackChangesArePublishedAndDownloadsStayDue) {
  SteppedWorld world;
  ConfigureClockPage(world, "Feed0Time=0:00\r\nFeed0Cycle=1\r\n");
  CFeed* slow = world.feeds.FindFeed("http://example.org/slow");
  ASSERT_NE(slow, nullptr);
  world.service.Turn();
  world.RunSteps();
  ASSERT_TRUE(fs::exists("www/both.html"));
  const int64_t noon = testing::kPagesNow;
  ASSERT_EQ(world.Page(0)->LastPublish(), noon);
  // Fetched at 12:00: due again at 13:00.
  slow->MarkDownloadStarted();
  slow->SetBusy(false);
  EXPECT_EQ(slow->scheduledDue, noon + 3600 + 1);

  world.Pass(30 * 60);
  world.Step(-3600);  // 11:30
  EXPECT_TRUE(world.ServiceLog().Holds("The system clock stepped back by 3600 seconds"));
  // The boundary after the new time: 12:00, half an hour away as 13:00 was.
  EXPECT_EQ(slow->scheduledDue, noon + 1);

  DownloadBody(world, slow, LetterFeed("ABE"));
  EXPECT_LT(slow->contentChange, world.Page(0)->LastPublish());
  world.RunSteps();
  EXPECT_TRUE(Shows(ReadText("www/both.html"), "Story E"));
  EXPECT_EQ(world.Page(0)->LastPublish(), noon - 1800);
}

// A step forward of a day (a resume from suspend) does not publish the
// stories the page already has; a download that ends in the second the
// clock arrived in is published at once.
TEST(PageClockTest, AStepForwardRepublishesNothingAndAFreshDownloadAtOnce) {
  SteppedWorld world;
  ConfigureClockPage(world);
  CFeed* slow = world.feeds.FindFeed("http://example.org/slow");
  ASSERT_NE(slow, nullptr);
  world.service.Turn();
  world.RunSteps();
  const int64_t published = world.Page(0)->LastPublish();
  ASSERT_EQ(published, testing::kPagesNow);

  world.Step(86400);
  EXPECT_TRUE(world.ServiceLog().Holds("The system clock stepped forward by 86400 seconds"));
  world.RunSteps();
  EXPECT_EQ(world.Page(0)->LastPublish(), published);

  DownloadBody(world, slow, LetterFeed("ABE"));
  world.RunSteps();
  EXPECT_EQ(world.Page(0)->LastPublish(), testing::kPagesNow + 86400);
  EXPECT_TRUE(Shows(ReadText("www/both.html"), "Story E"));
  // Its next scheduled publish is the next midnight.
  EXPECT_EQ(world.Page(0)->IsDue(testing::kPagesNow + 86400 + 12 * 3600 + 10, nullptr), 0);
  EXPECT_EQ(world.Page(0)->IsDue(testing::kPagesNow + 86400 + 12 * 3600 + 11, nullptr), 1);
}

// A mail sent only at the page's times keeps its boundaries over steps of
// the clock: after a step back the boundary it mailed is not due again;
// after a step forward past its next boundary the page publishes at once.
TEST(PageClockTest, AScheduledMailKeepsItsBoundariesOverSteps) {
  SteppedWorld world;
  ConfigureClockPage(world, "",
                     "Page0Cycle=1\r\nPage0EnableEmail=Yes\r\nPage0EmailList=reader@example.org\r\n"
                     "Page0EmailScheduleOnly=Yes\r\n");
  CPage* page = world.Page(0);
  ASSERT_TRUE(page->ScheduleOnly());
  world.service.Turn();
  world.RunSteps();
  const int64_t noon = testing::kPagesNow;
  ASSERT_EQ(page->LastPublish(), noon);
  // Mailed at 12:00: the next at 13:00.
  page->ScheduledMailAt(noon);
  ASSERT_EQ(page->NextEmailTime(), noon + 3600);
  world.Pass(30 * 60);
  world.Step(-3600);  // 11:30
  world.RunSteps();
  EXPECT_EQ(page->NextEmailTime(), noon + 3600);
  EXPECT_EQ(page->LastPublish(), noon);
  world.Step(86400);  // 11:30 the next day
  world.RunSteps();
  EXPECT_EQ(page->LastPublish(), noon - 1800 + 86400);
}

}  // namespace
}  // namespace vireloft
