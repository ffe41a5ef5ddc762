#include "shared/platform/time/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vireloft::platform {
namespace {

int64_t FixedClock() { return 1055876580; }

TEST(Clock, WallClockCanBeReplacedAndRestored) {
  SetWallClockSource(&FixedClock);
  EXPECT_EQ(WallClockNow(), 1055876580);
  SetWallClockSource(nullptr);
  EXPECT_GT(WallClockNow(), 1700000000);
  const int64_t a = MonotonicTicks();
  EXPECT_GE(MonotonicTicks(), a);
  EXPECT_EQ(MonotonicTicksPerSecond(), 1000000000);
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
