/*
 * Checks calendar times and the date functions around them against fixed results, mainly by
 * formatting a time and comparing the text. That text shows neither flags nor zone, so tests that
 * depend on those check them separately. The last test replaces the process-wide clock and TZ
 * setting and has to undo both, because tests that run after it share them.
 */
#include "shared/base/calendar/calendar_time.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "shared/base/calendar/time_zone.h"
#include "shared/base/text/str_buf.h"
#include "shared/platform/time/clock.h"
#include "tests/base/calendar/calendar_test_support.h"

namespace vireloft {
namespace {

using testing::At;
using testing::Text;

// The first three rows differ in more than their digits: a bare date sets kUtc and kDateOnly but
// not the UTC zone, a trailing Z sets both flag and zone, and a time without Z sets neither.
TEST(CalendarTime, ParseForms) {
  struct Case {
    const char* text;
    int result;
    const char* fields;
    uint8_t flags;
    bool utcZone;
  } cases[] = {
      {"20240229", 0, "20240229T000000", CCalendarTime::kUtc | CCalendarTime::kDateOnly, false},
      {"20240229T120000Z", 0, "20240229T120000", CCalendarTime::kUtc, true},
      {"20240229T120000", 0, "20240229T120000", 0, false},
      {"2024022", -3, "00000000T000000", 0, false},
      {"20240229T120000X", -3, "00000000T000000", 0, false},
      // The fields read before the failure stay.
      {"20240229 120000", -3, "20240229T120000", 0, false},
      // Out-of-range fields are stored; nothing is indexed by them.
      {"20241340T256199", 0, "20241340T256199", 0, false},
  };
  for (const auto& c : cases) {
    CCalendarTime time;
    EXPECT_EQ(time.Parse(c.text), c.result) << c.text;
    EXPECT_EQ(Text(time), c.fields) << c.text;
    EXPECT_EQ(time.flags, c.flags) << c.text;
    EXPECT_EQ(time.zone == CCalendarTime::UtcZone(), c.utcZone) << c.text;
    // The results do not matter here. The row with month 13 and day 40 makes these calls run on
    // fields that would overrun a month table if used as an index.
    time.DayOfYear();
    time.DayOfWeek();
    time.Normalize();
  }
  CCalendarTime untouched = At("20240101T101010");
  EXPECT_EQ(untouched.Parse(nullptr), 0);
  EXPECT_EQ(Text(untouched), "20240101T101010");
}

// The rows cross month, leap day and year boundaries in both directions. In the last, 48 hours
// back from 1 January gives 30 December 00:00, and one more minute gives 29 December 23:59.
TEST(CalendarTime, AdjustNormalises) {
  struct Case {
    const char* start;
    int days, hours, minutes, seconds;
    const char* result;
  } cases[] = {
      {"20230131T235959", 0, 0, 0, 1, "20230201T000000"},
      {"20240301T100000", -1, 0, 0, 0, "20240229T100000"},
      {"20240101T000000", 0, 0, 0, -1, "20231231T235959"},
      {"20240101T000000", 366, 0, 0, 0, "20250101T000000"},
      {"20240101T000000", 0, -48, -1, 0, "20231229T235900"},
  };
  for (const auto& c : cases) {
    CCalendarTime time = At(c.start);
    time.Adjust(c.days, c.hours, c.minutes, c.seconds);
    EXPECT_EQ(Text(time), c.result) << c.start << " " << c.days;
  }
  // Month 13 with day 1 becomes January of the next year before any carry.
  CCalendarTime thirteen;
  thirteen.year = 2023;
  thirteen.month = 13;
  thirteen.day = 1;
  thirteen.Adjust(0, 0, 0, 0);
  EXPECT_EQ(Text(thirteen), "20240101T000000");
  // Whole 400-year cycles are skipped; a result past 9999 is null.
  CCalendarTime far = At("20000101T000000");
  // 146097 days are 400 Gregorian years, so ten cycles lead from 2000 to 6000. Ten more would
  // reach 10000.
  far.Adjust(146097 * 10, 0, 0, 0);
  EXPECT_EQ(Text(far), "60000101T000000");
  far.Adjust(146097 * 10, 0, 0, 0);
  EXPECT_TRUE(far.IsNull());
  CCalendarTime early = At("00010101T000000");
  early.Adjust(-1, 0, 0, 0);
  EXPECT_TRUE(early.IsNull());
}

TEST(CalendarTime, LeapYearsAndJulianDays) {
  EXPECT_EQ(IsLeapYear(1700), 1);  // Julian rule up to 1752
  EXPECT_EQ(IsLeapYear(1800), 0);
  EXPECT_EQ(IsLeapYear(2000), 1);
  EXPECT_EQ(IsLeapYear(1900), 0);
  EXPECT_EQ(IsLeapYear(2100), 0);
  EXPECT_EQ(DaysInMonth(2, 2024), 29);
  EXPECT_EQ(DaysInMonth(2, 2100), 28);
  EXPECT_EQ(DaysInMonth(0, 2024), 0);
  EXPECT_EQ(DaysInMonth(13, 2024), 0);

  CJulianDay record;
  record.year = 2000;
  record.month = 1;
  record.day = 1;
  JulianDayFromDate(&record);
  EXPECT_DOUBLE_EQ(record.julianDay, 2451544.5);
  // Weekdays count from Sunday as 1, so this Saturday is 7.
  EXPECT_EQ(At("20000101T000000").DayOfWeek(), 7);

  // 4 October 1582 was followed directly by 15 October when the Gregorian calendar began, so the
  // two dates must be one day apart, not eleven.
  CJulianDay before, after;
  before.year = 1582;
  before.month = 10;
  before.day = 4;
  after = before;
  after.day = 15;
  JulianDayFromDate(&before);
  JulianDayFromDate(&after);
  EXPECT_DOUBLE_EQ(after.julianDay - before.julianDay, 1.0);

  CJulianDay back;
  back.julianDay = 2460370.5;  // 2024-03-01
  DateFromJulianDay(&back);
  EXPECT_EQ(back.year, 2024);
  EXPECT_EQ(back.month, 3);
  EXPECT_EQ(back.day, 1);
  // 31 days of January, 29 of February and 1 of March make 61; in 2100 February has 28, which
  // gives 60.
  EXPECT_EQ(back.dayOfYear, 61);
  back.julianDay = 2488128.5;  // 2100-03-01: 2100 is no leap year
  DateFromJulianDay(&back);
  EXPECT_EQ(back.dayOfYear, 60);
}

TEST(CalendarTime, ToTimeTRange) {
  struct Case {
    const char* text;
    int64_t seconds;
  } cases[] = {
      {"19700101T000000Z", 0},
      {"20380117T235959Z", 2147385599},
      // Past the 32-bit range the count goes on (the 32-bit form gave -1).
      {"20380118T000000Z", 2147385600},
      {"21000301T000000Z", 4107542400},
      {"99991231T235959Z", 253402300799},
      {"19691231T235959Z", -1},
  };
  for (const auto& c : cases) {
    CCalendarTime time = At(c.text);
    EXPECT_EQ(time.ToTimeT(), c.seconds) << c.text;
  }
  CCalendarTime null;
  // A null time and the epoch both give 0, so a caller has to ask IsNull to tell them apart. The
  // way back is narrower too: a negative count becomes null.
  EXPECT_EQ(null.ToTimeT(), 0);
  EXPECT_TRUE(CCalendarTime::FromTimeT(-5, false, nullptr).IsNull());
  EXPECT_EQ(Text(CCalendarTime::FromTimeT(4107542400, false, nullptr)), "21000301T000000");

  struct tm t {};
  t.tm_year = 2100 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 1;
  EXPECT_EQ(MakeTimeUtc(&t, 0), 4107542400);
  // The second argument is an offset in minutes that is subtracted, so 1 gives a count 60 seconds
  // lower. Months run from 0 to 11, and 12 below is refused with -1.
  EXPECT_EQ(MakeTimeUtc(&t, 1), 4107542400 - 60);
  t.tm_mon = 12;
  EXPECT_EQ(MakeTimeUtc(&t, 0), -1);
}

TEST(CalendarTime, ReadWriteFiveBytes) {
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  CCalendarTime in = At("20240229T120000Z");
  CCalendarTime late = At("20400101T000000Z");
  EXPECT_EQ(in.Write(file), 5);
  EXPECT_EQ(late.Write(file), 5);
  // Both records lie back to back and are read in the order written. A stream also needs
  // repositioning between writing and reading.
  std::rewind(file);
  CCalendarTime out, lateOut;
  EXPECT_EQ(out.Read(file), 5);
  EXPECT_EQ(lateOut.Read(file), 5);
  std::fclose(file);
  EXPECT_EQ(Text(out), "20240229T120000");
  EXPECT_EQ(out.flags, CCalendarTime::kUtc);
  // Beyond the 32-bit count the record holds -1: no date.
  EXPECT_TRUE(lateOut.IsNull());
}

TEST(CalendarTime, CompareRules) {
  // A bare date sorts before midnight of the same day although their fields are equal;
  // CompareFields looks at the fields alone and gives 0.
  EXPECT_EQ(CCalendarTime::Compare(At("20240101"), At("20240101T000000Z")), -1);
  EXPECT_EQ(CCalendarTime::Compare(At("20240101"), At("20240101")), 0);
  EXPECT_EQ(CCalendarTime::Compare(At("20240102T000000Z"), At("20240101T235959Z")), 1);
  EXPECT_EQ(CCalendarTime::CompareFields(At("20240101"), At("20240101T000000Z")), 0);
  EXPECT_EQ(Text(At("20240101")), "20240101T000000");
}

TEST(CalendarTime, WeekdaysAndWeeks) {
  const CCalendarTime march = At("20240315T000000");
  EXPECT_EQ(NthWeekdayOfMonth(6, 1, march), 1);    // first Friday of March 2024
  EXPECT_EQ(NthWeekdayOfMonth(6, -1, march), 29);  // last Friday
  EXPECT_EQ(NthWeekdayOfMonth(1, 2, march), 10);   // second Sunday
  EXPECT_EQ(At("20240315T000000").DayOfYear(), 75);
  CCalendarTime date = FromDayOfYear(60, 2024);
  EXPECT_EQ(Text(date), "20240229T000000");
  // Days outside the year run over into its neighbours: 0 is the day before 1 January, and 367 is
  // one past the 366 days of 2024.
  EXPECT_EQ(Text(FromDayOfYear(0, 2024)), "20231231T000000");
  EXPECT_EQ(Text(FromDayOfYear(367, 2024)), "20250101T000000");
  CCalendarTime week = At("20240110T000000");
  // The test moves on from the current number, so it holds however weeks are numbered; two weeks
  // must add 14 days.
  const int current = week.WeekOfYear();
  week.SetWeekOfYear(current + 2);
  EXPECT_EQ(Text(week), "20240124T000000");
  CCalendarTime months = At("20241115T000000");
  months.AddMonths(3);
  EXPECT_EQ(Text(months), "20250215T000000");
  months.AddMonths(-14);
  EXPECT_EQ(Text(months), "20231215T000000");
}

int64_t fixedNow = 0;
int64_t FixedClock() { return fixedNow; }

TEST(CalendarTime, NowUsesOffsetOfTheMoment) {
  setenv("TZ", "Europe/Berlin", 1);
  // Setting TZ alone is not enough; the platform layer has to reload the zone before Now can use
  // it, and again after TZ is cleared below.
  platform::ReloadTimeZone();
  platform::SetWallClockSource(&FixedClock);
  fixedNow = 1719835200;  // 2024-07-01 12:00:00Z, summer time
  EXPECT_EQ(Text(CCalendarTime::Now(1)), "20240701T140000");
  EXPECT_EQ(Text(CCalendarTime::Now(0)), "20240701T120000");
  fixedNow = 1704110400;  // 2024-01-01 12:00:00Z, winter time
  EXPECT_EQ(Text(CCalendarTime::Now(1)), "20240101T130000");
  EXPECT_TRUE(CCalendarTime::Today().IsDateOnly());
  platform::SetWallClockSource(nullptr);
  unsetenv("TZ");
  platform::ReloadTimeZone();
}

}  // namespace
}  // namespace vireloft
