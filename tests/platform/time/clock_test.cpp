#include "shared/platform/time/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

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

}  // namespace
}  // namespace vireloft::platform
