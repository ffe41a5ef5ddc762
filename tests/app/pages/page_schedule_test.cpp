// A page's schedule over starts, reloads and steps of the clock: its
// boundaries are counted from a fixed origin, a mail sent only at them
// goes once a boundary, and the first publish waits for its feeds.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/pages/page.h"
#include "shared/platform/time/clock.h"
#include "tests/app/pages/mail_world.h"

namespace vireloft {
namespace {

namespace fs = std::filesystem;
using testing::MailWorld;

constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;

int64_t UtcTime(int year, int month, int day, int hour, int minute) {
  struct tm fields {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  return static_cast<int64_t>(timegm(&fields));
}

// Boundaries of a day or more fall on the days counted in cycles from
// 1 January 1970 (a Thursday), at the page's local time on each.
TEST(PageScheduleStateTest, LongCyclesCountFromAFixedOrigin) {
  struct Case {
    const char* zone;
    int64_t time, cycle, after, expected;
  } cases[] = {
      // Weekly at 07:00 in Berlin: Thursdays, 06:00 UTC in winter time,
      // 05:00 UTC in summer time.
      {"Europe/Berlin", 7 * kHour, 168 * kHour, UtcTime(2026, 3, 26, 5, 59), UtcTime(2026, 3, 26, 6, 0)},
      {"Europe/Berlin", 7 * kHour, 168 * kHour, UtcTime(2026, 3, 26, 6, 0), UtcTime(2026, 4, 2, 5, 0)},
      {"Europe/Berlin", 7 * kHour, 168 * kHour, UtcTime(2026, 3, 31, 12, 0), UtcTime(2026, 4, 2, 5, 0)},
      {"Europe/Berlin", 7 * kHour, 168 * kHour, UtcTime(2026, 10, 23, 0, 0), UtcTime(2026, 10, 29, 6, 0)},
      {"America/New_York", 7 * kHour, 168 * kHour, UtcTime(2026, 3, 6, 0, 0), UtcTime(2026, 3, 12, 11, 0)},
      // Every two days at 06:00: 28 and 30 March (days 20540 and 20542).
      {"Europe/Berlin", 6 * kHour, 48 * kHour, UtcTime(2026, 3, 27, 0, 0), UtcTime(2026, 3, 28, 5, 0)},
      {"Europe/Berlin", 6 * kHour, 48 * kHour, UtcTime(2026, 3, 28, 5, 0), UtcTime(2026, 3, 30, 4, 0)},
      // 02:30 on a day the clock skips it: 03:00 CEST.
      {"Europe/Berlin", 9000, 24 * kHour, UtcTime(2026, 3, 28, 1, 30), UtcTime(2026, 3, 29, 1, 0)},
      // Below a day, as before: from each day's time, the last of a day
      // reaching into the next.
      {"UTC", 6 * kHour, 5 * kHour, UtcTime(2026, 6, 1, 22, 0), UtcTime(2026, 6, 2, 2, 0)},
      {"UTC", 6 * kHour, 5 * kHour, UtcTime(2026, 6, 2, 2, 0), UtcTime(2026, 6, 2, 6, 0)},
  };
  for (const Case& c : cases) {
    testing::ScopedZone zone(c.zone);
    EXPECT_EQ(PageBoundaryAfter(c.after, c.time, c.cycle), c.expected)
        << c.zone << " " << c.time << "/" << c.cycle << " after " << c.after;
  }
}

// Walked over two months of changes, boundaries keep the local time and
// the count of days, and any moment between two finds the next one.
TEST(PageScheduleStateTest, BoundariesAreTheSameFromAnyMoment) {
  std::mt19937 random(20261217);
  for (const char* zone : {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe"}) {
    testing::ScopedZone scoped(zone);
    for (int64_t cycle : {24 * kHour, 48 * kHour, 168 * kHour}) {
      for (int64_t start : {UtcTime(2026, 3, 1, 0, 0), UtcTime(2026, 10, 1, 0, 0)}) {
        int64_t boundary = PageBoundaryAfter(start, 7 * kHour, cycle);
        for (int i = 0; i < 60 * kDay / cycle; ++i) {
          const int64_t next = PageBoundaryAfter(boundary, 7 * kHour, cycle);
          struct tm local {};
          const time_t at = time_t(next);
          localtime_r(&at, &local);
          ASSERT_EQ(local.tm_hour * kHour + local.tm_min * 60, 7 * kHour) << zone << " " << next;
          // A day of 23 or 25 hours is a day.
          const int64_t days = (next - boundary + 2 * kHour) / kDay;
          ASSERT_EQ(days * kDay, cycle) << zone << " " << boundary;
          EXPECT_EQ(PageBoundaryAfter(boundary - 1, 7 * kHour, cycle), boundary);
          const int64_t between = boundary + int64_t(random() % uint64_t(next - boundary));
          EXPECT_EQ(PageBoundaryAfter(between, 7 * kHour, cycle), next) << zone << " " << between;
          boundary = next;
        }
      }
    }
  }
}

// A feed whose stories are all new at every download.
std::string NumberedFeed(int number, int64_t date) {
  char pubDate[64];
  const time_t at = time_t(date);
  struct tm fields {};
  gmtime_r(&at, &fields);
  std::strftime(pubDate, sizeof pubDate, "%a, %d %b %Y %H:%M:%S +0000", &fields);
  return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>S</title><item><title>Story " +
         std::to_string(number) + "</title><link>http://example.org/" + std::to_string(number) +
         "</link><pubDate>" + pubDate + "</pubDate></item></channel></rss>";
}

std::string ScheduledPageIni(int64_t cycleHours) {
  return "[Feeds]\r\nFeed0Name=S\r\nFeed0URL=http://example.org/s\r\n"
         "[Pages]\r\nPage0Name=Weekly News\r\nPage0Page=www/p.html\r\nPage0DaysOld=0\r\n"
         "Page0Time=7:00\r\nPage0Cycle=" +
         std::to_string(cycleHours) +
         "\r\nPage0EnableEmail=Yes\r\nPage0EmailList=reader@example.org\r\nPage0EmailScheduleOnly=Yes\r\n";
}

// What happens between two steps of a run.
enum class Between { kNothing, kRestart, kReload, kClockSteps };

// A schedule-only page over 30 days, its feed changing every 12 hours and
// the page published after each change; the mails queued.
int ScheduledMails(const char* zone, int64_t start, int64_t cycleHours, Between between) {
  MailWorld world;
  testing::ScopedZone scoped(zone);
  world.clock.Set(start);
  fs::create_directories("feeds");
  testing::WriteText("feeds/S.xml", NumberedFeed(0, start - kHour));
  if (!world.Configure(ScheduledPageIni(cycleHours))) return -1;
  world.Publish();
  // Steps of the wall clock away from the real time, and back: an hour,
  // a day, each way.
  const int64_t offsets[] = {0, kHour, 0, -kHour, 0, kDay, 0, -kDay, 0, kHour + kDay, 0};
  int64_t offset = 0;
  constexpr int kSteps = 30 * 2;
  for (int step = 1; step <= kSteps; ++step) {
    const int64_t real = start + step * 12 * kHour;
    world.clock.Set(real + offset);
    if (between == Between::kRestart && !world.Restart()) return -1;
    if (between == Between::kReload && !world.Configure(world.ini)) return -1;
    world.Download("http://example.org/s", NumberedFeed(step, real));
    world.Publish();
    // The clock steps right after a publish, as the running service
    // publishes at each boundary: the step itself passes or repeats them.
    const int64_t wanted =
        between == Between::kClockSteps ? offsets[size_t(step) * std::size(offsets) / (kSteps + 1)] : 0;
    if (wanted == offset) continue;
    world.clock.Set(real + wanted);
    world.Engine()->ClockStepped(real + wanted, wanted - offset);
    offset = wanted;
    world.Publish();
  }
  return MailWorld::Mails();
}

// The mail at the first start, and one at each boundary of the 30 days.
int ExpectedMails(const char* zone, int64_t start, int64_t cycleHours) {
  testing::ScopedZone scoped(zone);
  int mails = 1;
  for (int64_t b = PageBoundaryAfter(start, 7 * kHour, cycleHours * kHour); b <= start + 30 * kDay;
       b = PageBoundaryAfter(b, 7 * kHour, cycleHours * kHour))
    ++mails;
  return mails;
}

// A daily, a two-day and a weekly schedule across a change of the clock:
// a restart or a reload between every two steps, or steps of the clock of
// an hour and a day each way, send as many scheduled mails as the run
// without them, one a boundary.
void ExpectOneMailABoundary(const char* zone, int64_t start) {
  for (int64_t cycle : {24, 48, 168}) {
    SCOPED_TRACE(std::string(zone) + " " + std::to_string(start) + " cycle " + std::to_string(cycle));
    const int expected = ExpectedMails(zone, start, cycle);
    EXPECT_EQ(ScheduledMails(zone, start, cycle, Between::kNothing), expected);
    EXPECT_EQ(ScheduledMails(zone, start, cycle, Between::kRestart), expected);
    EXPECT_EQ(ScheduledMails(zone, start, cycle, Between::kReload), expected);
    EXPECT_EQ(ScheduledMails(zone, start, cycle, Between::kClockSteps), expected);
  }
}

TEST(PageScheduleStateTest, InMarchStartsReloadsAndStepsNeitherAddNorSkipAScheduledMail) {
  ExpectOneMailABoundary("Europe/Berlin", UtcTime(2026, 3, 10, 0, 0));
}

TEST(PageScheduleStateTest, InOctoberStartsReloadsAndStepsNeitherAddNorSkipAScheduledMail) {
  ExpectOneMailABoundary("America/New_York", UtcTime(2026, 10, 20, 0, 0));
}

// The next scheduled mail and the last one are kept with the page's
// delivery records: a start finds them where the run left them.
TEST(PageScheduleStateTest, TheScheduleIsKeptWithTheDeliveryRecords) {
  MailWorld world;
  const int64_t start = UtcTime(2026, 6, 10, 12, 16);
  world.clock.Set(start);
  fs::create_directories("feeds");
  testing::WriteText("feeds/S.xml", NumberedFeed(0, start - kHour));
  ASSERT_TRUE(world.Configure(ScheduledPageIni(24)));
  world.Publish();
  ASSERT_EQ(MailWorld::Mails(), 1);
  const int64_t next = UtcTime(2026, 6, 11, 7, 0);
  EXPECT_EQ(world.Page(0)->NextEmailTime(), next);
  const std::string records = testing::ReadText(world.Page(0)->DeliveryRecordsPath());
  EXPECT_NE(records.find(" schedule next\n"), std::string::npos) << records;
  // New stories at 13:00, a start at 05:01 the next day: nothing before 07:00.
  for (int64_t at : {start + kHour, UtcTime(2026, 6, 11, 5, 1)}) {
    world.clock.Set(at);
    ASSERT_TRUE(world.Restart());
    world.Download("http://example.org/s", NumberedFeed(int(at % 1000), at));
    world.Publish();
    EXPECT_EQ(MailWorld::Mails(), 1) << at;
    EXPECT_EQ(world.Page(0)->NextEmailTime(), next);
    EXPECT_EQ(world.Page(0)->LastEmailTime(), start);
  }
  world.clock.Set(next + 10);
  ASSERT_TRUE(world.Restart());
  world.Publish();
  EXPECT_EQ(MailWorld::Mails(), 2);
}

// The mail an earlier version sent is known from its last-mail file: an
// upgrade later that day sends nothing before the next boundary.
TEST(PageScheduleStateTest, AnUpgradeTakesTheLastMailOfTheEarlierVersion) {
  MailWorld world;
  const int64_t mailed = UtcTime(2026, 6, 10, 7, 0);
  world.clock.Set(UtcTime(2026, 6, 10, 12, 16));
  fs::create_directories("feeds");
  fs::create_directories(kLastEmailFolder);
  testing::WriteText("feeds/S.xml", NumberedFeed(0, mailed + kHour));
  // Named as the earlier version named it.
  const std::string lastEmail = std::string(kLastEmailFolder) + "/Weekly_News.html";
  testing::WriteText(lastEmail, "<html>the last mail</html>");
  SetFileModifiedTime(lastEmail.c_str(), mailed);
  ASSERT_TRUE(world.Configure(ScheduledPageIni(24)));
  world.Publish();
  EXPECT_EQ(MailWorld::Mails(), 0);
  EXPECT_EQ(world.Page(0)->NextEmailTime(), UtcTime(2026, 6, 11, 7, 0));
  EXPECT_FALSE(fs::exists(lastEmail));
  // Its scheduled publish, just after the boundary.
  world.clock.Set(UtcTime(2026, 6, 11, 7, 0) + 11);
  world.Publish();
  EXPECT_EQ(MailWorld::Mails(), 1);
}

// At the first start the page's mail waits for the first download of a
// feed it has nothing of, however long it takes (its files do not), and
// goes once that download ended, with the feed's stories or, when it
// failed, with what the page has.
TEST(PageScheduleStateTest, TheFirstMailWaitsForTheFirstDownloadOfItsFeeds) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failed download" : "download");
    MailWorld world;
    std::string ini = ScheduledPageIni(24) + "Page0NoStoryPublish=Yes\r\n";
    ini.insert(ini.find("[Pages]"), "Feed1Name=Q\r\nFeed1URL=http://example.org/q\r\n");
    ASSERT_TRUE(world.Configure(ini));
    fs::create_directories("feeds");
    CFeed* slow = world.feeds->FindFeed("http://example.org/s");
    ASSERT_NE(slow, nullptr);
    ASSERT_EQ(slow->contentChange, 0);
    slow->MarkDownloadStarted();
    world.Download("http://example.org/q", NumberedFeed(7, platform::WallClockNow()));
    for (int i = 0; i < 6; ++i) {
      world.clock.Advance(10);
      world.Publish();
    }
    EXPECT_NE(testing::ReadText("www/p.html").find("Story 7"), std::string::npos);
    EXPECT_EQ(MailWorld::Mails(), 0);
    if (!fails) testing::WriteText(slow->cachePath.c_str(), NumberedFeed(1, platform::WallClockNow()));
    slow->SetBusy(false);
    slow->Parse(nullptr);
    world.Publish();
    EXPECT_EQ(MailWorld::Mails(), 1);
    EXPECT_EQ(testing::ReadText("www/p.html").find("Story 1") != std::string::npos, !fails);
  }
}

}  // namespace
}  // namespace vireloft
