#include "shared/platform/time/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "shared/platform/env/env.h"
#include "shared/platform/hooks/platform_hooks.h"

namespace vireloft::platform {
namespace {

int64_t FixedClock() { return 1055876580; }

TEST(Clock, WallClockCanBeReplacedAndRestored) {
  SetWallClockSource(&FixedClock);
  EXPECT_EQ(WallClockNow(), 1055876580);
  EXPECT_EQ(MillisecondsIntoWallSecond(), 0);
  SetWallClockSource(nullptr);
  EXPECT_GT(WallClockNow(), 1700000000);
  // The system clock, set as the service sets it, has parts of a second.
  for (WallClockSource source : {WallClockSource(nullptr), &SystemWallClock}) {
    SetWallClockSource(source);
    bool parted = false;
    for (int i = 0; i < 50 && !parted; ++i) {
      const int part = MillisecondsIntoWallSecond();
      EXPECT_GE(part, 0);
      EXPECT_LT(part, 1000);
      parted = part != 0;
      if (!parted) Env::Current()->SleepMs(3);
    }
    EXPECT_TRUE(parted);
  }
  SetWallClockSource(nullptr);
  const int64_t a = MonotonicTicks();
  EXPECT_GE(MonotonicTicks(), a);
  EXPECT_EQ(MonotonicTicksPerSecond(), 1000000000);
}

// The seconds and their parts come from one clock: a wait computed from
// the two ends at the next second, not a second after it.
TEST(Clock, TheWallClocksSecondTurnsWithItsParts) {
  // The system clock, as tests and as the service set it.
  for (WallClockSource source : {WallClockSource(nullptr), &SystemWallClock}) {
    SetWallClockSource(source);
    struct timespec now {};
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &now), 0);
    // Sampled from 5 ms before the next second to 15 ms after it.
    Env::Current()->SleepMs(uint32_t(std::max<long>(0, 995 - now.tv_nsec / 1000000)));
    const int64_t end = MonotonicTicks() + 20 * 1000000;
    int astray = 0;  // readings off the clock's own second
    while (MonotonicTicks() < end) {
      struct timespec before {};
      clock_gettime(CLOCK_REALTIME, &before);
      const int64_t second = WallClockNow();
      const int part = MillisecondsIntoWallSecond();
      struct timespec after {};
      clock_gettime(CLOCK_REALTIME, &after);
      if (second < int64_t(before.tv_sec) || second > int64_t(after.tv_sec)) ++astray;
      // A part of 0 also stands for "no parts": only a later one must agree.
      if (part != 0 && before.tv_sec == after.tv_sec && second != int64_t(before.tv_sec)) ++astray;
    }
    EXPECT_EQ(astray, 0);
  }
  SetWallClockSource(nullptr);
}

TEST(Clock, LocalTimeFollowsTheZoneRules) {
  const char* saved = std::getenv("TZ");
  struct Case {
    const char* zone;
    int64_t time;
    int hour;
    int64_t offset;
  } cases[] = {
      {"UTC", 1055876580, 19, 0},
      {"Europe/Oslo", 1055876580, 21, 7200},
      {"Europe/Oslo", 1072915200, 1, 3600},  // 2004-01-01 00:00 UTC
      {"America/New_York", 1055876580, 15, -4 * 3600},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.zone, 1);
    ReloadTimeZone();
    struct tm local;
    ASSERT_TRUE(LocalBrokenDown(c.time, &local));
    EXPECT_EQ(local.tm_hour, c.hour) << c.zone;
    EXPECT_EQ(LocalUtcOffsetAt(c.time), c.offset) << c.zone;
    local.tm_isdst = -1;
    EXPECT_EQ(LocalToTime(&local), c.time) << c.zone;
    struct tm utc;
    ASSERT_TRUE(UtcBrokenDown(c.time, &utc));
    EXPECT_EQ(utc.tm_hour, c.time == 1072915200 ? 0 : 19);
  }
  if (saved != nullptr) {
    setenv("TZ", saved, 1);
  } else {
    unsetenv("TZ");
  }
  ReloadTimeZone();
}

// Within a scope the breakdowns are those of the zone rules, however often
// and in whatever order the values come (more values than it remembers);
// a zone reloaded inside one is followed, and outside any scope a zone
// changed by tzset alone is followed too.
TEST(Clock, RememberedLocalTimesAreTheZoneRules) {
  const char* saved = std::getenv("TZ");
  const std::string before = saved != nullptr ? saved : "";
  const auto hourAt = [](int64_t time) {
    struct tm local;
    EXPECT_TRUE(LocalBrokenDown(time, &local));
    return local.tm_hour;
  };
  setenv("TZ", "Europe/Oslo", 1);
  ReloadTimeZone();
  // Summer, winter, the spring change, its second and minute before, the
  // epoch.
  const int64_t times[] = {1055876580, 1072915200, 1080435600, 1080435599, 1080435540, 0};
  std::vector<struct tm> expected;
  for (int64_t time : times) {
    time_t t = time_t(time);
    struct tm local;
    ASSERT_NE(localtime_r(&t, &local), nullptr);
    expected.push_back(local);
  }
  {
    const LocalTimeMemoScope scope;
    for (int round = 0; round < 3; ++round) {
      for (size_t i = 0; i < std::size(times); ++i) {
        const size_t k = round == 1 ? std::size(times) - 1 - i : i;
        struct tm local;
        ASSERT_TRUE(LocalBrokenDown(times[k], &local));
        EXPECT_EQ(std::mktime(&local), times[k]);
        EXPECT_EQ(local.tm_hour, expected[k].tm_hour) << times[k];
        EXPECT_EQ(local.tm_isdst, expected[k].tm_isdst) << times[k];
        EXPECT_EQ(local.tm_gmtoff, expected[k].tm_gmtoff) << times[k];
      }
    }
    const LocalTimeMemoScope nested;
    EXPECT_EQ(hourAt(1055876580), 21);
    setenv("TZ", "America/New_York", 1);
    ReloadTimeZone();
    EXPECT_EQ(hourAt(1055876580), 15);
  }
  setenv("TZ", "Europe/Oslo", 1);
  tzset();
  EXPECT_EQ(hourAt(1055876580), 21);
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(hourAt(1055876580), 19);
  if (saved != nullptr) {
    setenv("TZ", before.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  ReloadTimeZone();
}

std::atomic<int64_t> g_wall{0};
std::atomic<int64_t> g_ticks{0};
int64_t HeldWall() { return g_wall; }
int64_t HeldTicks() { return g_ticks; }

// The monotonic counter can be replaced and restored like the wall clock.
TEST(Clock, MonotonicCounterCanBeReplacedAndRestored) {
  g_ticks = 42;
  SetMonotonicSource(&HeldTicks);
  EXPECT_EQ(MonotonicTicks(), 42);
  SetMonotonicSource(nullptr);
  EXPECT_NE(MonotonicTicks(), 42);
}

// A step is the wall clock moving unlike the monotonic one between two
// looks; whole seconds and slewing within the tolerance are none, however
// many looks they add up over.
TEST(WallClockWatch, ReportsStepsOfTheWallClockAgainstTheMonotonicOne) {
  constexpr int64_t kSecond = 1000000000;
  struct Case {
    const char* what;
    int64_t wallAdvance;
    int64_t tickAdvance;
    int64_t step;
  } cases[] = {
      {"both alike", 10, 10 * kSecond, 0},
      {"a second boundary", 1, kSecond / 2, 0},
      {"back an hour", -3600 + 5, 5 * kSecond, -3600},
      {"forward a day", 86400 + 1, kSecond, 86400},
      {"a resume: the monotonic clock stood", 7200, 0, 7200},
      {"within the tolerance", 3, kSecond, 0},
      {"just past it", 4, kSecond, 3},
  };
  g_wall = 1781265600;
  g_ticks = 5 * kSecond;
  SetWallClockSource(&HeldWall);
  SetMonotonicSource(&HeldTicks);
  CWallClockWatch watch;
  EXPECT_EQ(watch.Look(), 0);
  for (const Case& c : cases) {
    g_wall += c.wallAdvance;
    g_ticks += c.tickAdvance;
    EXPECT_EQ(watch.Look(), c.step) << c.what;
    // Measured from this look on.
    EXPECT_EQ(watch.Look(), 0) << c.what;
  }
  // A slow drift of the wall clock, a second every 100 looks, is no step.
  for (int i = 0; i < 1000; ++i) {
    g_ticks += kSecond;
    g_wall += i % 100 == 0 ? 2 : 1;
    ASSERT_EQ(watch.Look(), 0) << i;
  }
  SetWallClockSource(nullptr);
  SetMonotonicSource(nullptr);
}

}  // namespace
}  // namespace vireloft::platform
