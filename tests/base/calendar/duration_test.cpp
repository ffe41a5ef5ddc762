/*
 * Checks calendar durations, periods and alarm triggers, mostly through tables that pair iCalendar
 * text with the expected outcome. Text goes through Parse into separate fields, and ToSeconds,
 * AddTo or ParseAlarmTrigger turns those into a number or a time that can be compared. The two
 * Parse methods return -3 for text they refuse and 0 otherwise, while ParseAlarmTrigger returns 1
 * once it has been given a trigger text.
 */
#include "shared/base/calendar/duration.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/base/text/str_buf.h"
#include "tests/base/calendar/calendar_test_support.h"

namespace vireloft {
namespace {

using testing::At;
using testing::Text;

// Units must be upper case and on their own side of the T, so both PT1D and P1H are refused, as
// are a repeated unit and weeks combined with days. An empty text is accepted as a zero duration.
TEST(CalendarDuration, Parse) {
  struct Case {
    const char* text;
    int result;
    int64_t seconds;  // meaningful when the result is 0
  } cases[] = {
      {"P15DT5H0M20S", 0, 15 * 86400 + 5 * 3600 + 20},
      {"-PT15M", 0, -900},
      {"P7W", 0, 7 * 604800},
      {"PT90M", 0, 5400},
      {"", 0, 0},
      {"PT1D", -3, 0},
      {"P1H", -3, 0},
      {"P1W2D", -3, 0},
      {"pt5m", -3, 0},
      {"P1D1D", -3, 0},
      {"5M", -3, 0},
      {"PT99999999999S", -3, 0},  // beyond 32 bits
      {"PT2147483647S", 0, 2147483647},
  };
  for (const auto& c : cases) {
    CCalendarDuration duration;
    EXPECT_EQ(duration.Parse(c.text), c.result) << c.text;
    if (c.result == 0) {
      EXPECT_EQ(duration.ToSeconds(), c.seconds) << c.text;
    }
  }
  // 2000000000 weeks are 1209600000000000 seconds, so ToSeconds has to widen before it multiplies;
  // the week count alone nearly fills 32 bits.
  CCalendarDuration huge;
  huge.weeks = 2000000000;
  EXPECT_EQ(huge.ToSeconds(), int64_t(2000000000) * 604800);
}

// Fields are written as they were set: 90 minutes stay PT90M and do not become an hour and a half.
// A zero duration is a bare P, which Parse accepts.
TEST(CalendarDuration, FormatIsReadBack) {
  struct Case {
    int negative, weeks, days, hours, minutes, seconds;
    const char* text;
  } cases[] = {
      {0, 0, 0, 0, 0, 0, "P"},
      {0, 7, 0, 0, 0, 0, "P7W"},
      // Weeks with other fields are written as days, which Parse reads back.
      {0, 1, 0, 2, 0, 0, "P7DT2H"},
      {1, 0, 0, 0, 90, 0, "-PT90M"},
      {0, 0, 15, 5, 0, 20, "P15DT5H20S"},
  };
  for (const auto& c : cases) {
    CCalendarDuration duration;
    duration.negative = c.negative;
    duration.weeks = c.weeks;
    duration.days = c.days;
    duration.hours = c.hours;
    duration.minutes = c.minutes;
    duration.seconds = c.seconds;
    EXPECT_EQ(Text(duration), c.text);
    CCalendarDuration back;
    EXPECT_EQ(back.Parse(c.text), 0) << c.text;
    // Seconds are compared because the fields may differ after the trip: one week and two hours
    // come back as seven days and two hours, both 612000 seconds.
    EXPECT_EQ(back.ToSeconds(), duration.ToSeconds()) << c.text;
  }
}

// FromTimes splits the distance from the largest unit down: ten days, 01:02:03 become one week,
// three days, one hour, two minutes and three seconds.
TEST(CalendarDuration, FromTimesAndAddTo) {
  CCalendarTime start = At("20240510T000000Z");
  CCalendarTime end = At("20240520T010203Z");
  CCalendarDuration duration;
  duration.FromTimes(start, end);
  EXPECT_EQ(duration.negative, 0);
  EXPECT_EQ(duration.weeks, 1);
  EXPECT_EQ(duration.days, 3);
  EXPECT_EQ(duration.hours, 1);
  EXPECT_EQ(duration.minutes, 2);
  EXPECT_EQ(duration.seconds, 3);
  CCalendarDuration reverse;
  reverse.FromTimes(end, start);
  EXPECT_EQ(reverse.negative, 1);
  // Equals holds although negative is 1 on one side and 0 on the other, so code that cares about
  // direction must compare negative itself.
  EXPECT_TRUE(reverse.Equals(duration));

  struct Case {
    const char* start;
    const char* duration;
    const char* result;
  } cases[] = {
      {"20240301T100000", "-P1D", "20240229T100000"},
      // A week is seven days and the time of day stays.
      {"20240510T143000", "P1W", "20240517T143000"},
      {"20241231T230000", "PT2H", "20250101T010000"},
  };
  for (const auto& c : cases) {
    CCalendarTime time = At(c.start);
    CCalendarDuration d;
    ASSERT_EQ(d.Parse(c.duration), 0);
    d.AddTo(time);
    EXPECT_EQ(Text(time), c.result) << c.duration;
  }
}

// A period fills either end or duration, never both in these cases: an explicit end leaves the
// duration at zero, and a duration leaves end null for the caller to work out.
TEST(CalendarPeriod, Parse) {
  CCalendarPeriod period;
  EXPECT_EQ(period.Parse("19970101T180000Z/19970102T070000Z"), 0);
  EXPECT_EQ(Text(period.start), "19970101T180000");
  EXPECT_EQ(Text(period.end), "19970102T070000");
  EXPECT_EQ(period.duration.ToSeconds(), 0);

  CCalendarPeriod withDuration;
  EXPECT_EQ(withDuration.Parse("19970101T180000Z/PT5H30M"), 0);
  EXPECT_EQ(withDuration.duration.ToSeconds(), 5 * 3600 + 1800);
  EXPECT_TRUE(withDuration.end.IsNull());

  CCalendarPeriod bad;
  EXPECT_EQ(bad.Parse("19970101T180000Z/PT0S"), -3);
  EXPECT_EQ(bad.Parse(""), -3);
  // A malformed duration is refused and leaves no partial fields behind.
  CCalendarPeriod partial;
  EXPECT_EQ(partial.Parse("19970101T180000Z/PT5H1D"), -3);
  EXPECT_EQ(partial.duration.ToSeconds(), 0);
  // Without a slash the result is still 0 but start stays null, so a caller has to test start
  // before using the period.
  CCalendarPeriod noSlash;
  EXPECT_EQ(noSlash.Parse("19970101T180000Z"), 0);
  EXPECT_TRUE(noSlash.start.IsNull());
}

// An offset counts from start unless RELATED=END is given: five minutes before 12:00 is 11:55. An
// unknown RELATED value drops the offset, giving 10:00 and not 10:05, and still returns 1.
TEST(CalendarAlarm, Triggers) {
  const CCalendarTime start = At("20240101T100000Z");
  const CCalendarTime end = At("20240101T120000Z");
  struct Case {
    const char* text;
    int result;
    const char* alarm;
  } cases[] = {
      {";RELATED=END:-PT5M", 1, "20240101T115500"},
      {":-PT15M", 1, "20240101T094500"},
      {";VALUE=DATE-TIME:19980101T050000Z", 1, "19980101T050000"},
      {";RELATED=SOMETHING:PT5M", 1, "20240101T100000"},
      {";RELATED=START:PT1H", 1, "20240101T110000"},
      {";VALUE=DURATION:P1D", 1, "20240102T100000"},
      {"", 0, "20240101T100000"},
      // A malformed duration leaves the start, not a partly read offset.
      {":-PT15M3D", 1, "20240101T100000"},
  };
  for (const auto& c : cases) {
    CCalendarTime alarm;
    EXPECT_EQ(ParseAlarmTrigger(c.text, start, end, &alarm), c.result) << c.text;
    EXPECT_EQ(Text(alarm), c.alarm) << c.text;
  }
}

}  // namespace
}  // namespace vireloft
