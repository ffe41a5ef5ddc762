/*
 * Checks time conversion, formatting, parsing and scheduling against fixed tables and independent
 * references: timegm, gmtime_r and a walk of the clock minute by minute. Most tests run a table of
 * cases through one function and print the case on failure, since the rows share their check
 * lines. Zone and current time are process-wide inputs here, so a test that depends on them holds
 * a ScopedZone or ScopedClock for as long as it makes its calls. Local instants are built only
 * after the zone is set, because LocalTime and the CDate constructor read the zone in force.
 */
#include "shared/base/time/date.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "shared/base/containers/string_list.h"
#include "shared/base/text/str_buf.h"
#include "tests/base/time/time_testutil.h"

namespace vireloft {
namespace {

using testing::Fields;
using testing::kZones;
using testing::LocalTime;
using testing::ScopedClock;
using testing::ScopedZone;
using testing::UtcTime;

constexpr int64_t k17Jun2003At1903 = 1055876580;  // Tue 17 Jun 2003 19:03:00 UTC

// The rows carry in both directions. 23:59:75 on 31 December 2003 becomes 00:00:15 on 1 January
// 2004; day 0 of March becomes the last day of February, the 28th in 2003 and the 29th in 2004.
// Month 13 of 2003 with minute -90 is 1 January 2004 less an hour and a half, so 22:30 on 31
// December. 2100 is no leap year, so its 29 February turns into 1 March, while 2000 keeps the day.
TEST(TmToTime, NormalisesLikeMktimeInUtc) {
  struct Case {
    struct tm in;
    int64_t time;
    int year, month, day, hour, minute, second, wday, yday;
  } cases[] = {
      {Fields(2003, 12, 31, 23, 59, 75), 1072915215, 2004, 1, 1, 0, 0, 15, 4, 0},
      {Fields(2003, 3, 0, 12, 0, 0), 1046433600, 2003, 2, 28, 12, 0, 0, 5, 58},
      {Fields(2004, 3, 0, 0, 0, 0), 1078012800, 2004, 2, 29, 0, 0, 0, 0, 59},
      {Fields(2004, 1, 1, 0, 0, -1), 1072915199, 2003, 12, 31, 23, 59, 59, 3, 364},
      {Fields(2003, 13, 1, 0, -90, 0), 1072909800, 2003, 12, 31, 22, 30, 0, 3, 364},
      {Fields(2100, 2, 29, 0, 0, 0), 4107542400, 2100, 3, 1, 0, 0, 0, 1, 59},
      {Fields(2000, 2, 29, 0, 0, 0), 951782400, 2000, 2, 29, 0, 0, 0, 2, 59},
      {Fields(2040, 1, 1, 0, 0, 0), 2208988800, 2040, 1, 1, 0, 0, 0, 0, 0},
      {Fields(1970, 1, 1, 0, 0, 0), 0, 1970, 1, 1, 0, 0, 0, 4, 0},
  };
  for (auto& c : cases) {
    // TmToTime writes the normalised fields back into its argument, weekday and day of the year
    // included, so the checks below read this copy after the call.
    struct tm f = c.in;
    EXPECT_EQ(TmToTime(&f, 0, 0), c.time) << c.year << "-" << c.month << "-" << c.day;
    EXPECT_EQ(f.tm_year + 1900, c.year);
    EXPECT_EQ(f.tm_mon + 1, c.month);
    EXPECT_EQ(f.tm_mday, c.day);
    EXPECT_EQ(f.tm_hour, c.hour);
    EXPECT_EQ(f.tm_min, c.minute);
    EXPECT_EQ(f.tm_sec, c.second);
    EXPECT_EQ(f.tm_wday, c.wday);
    EXPECT_EQ(f.tm_yday, c.yday);
  }
}

// Fields in range take a quick way, and the same instant written with
// fields out of range the general one: both must agree with each other and
// with the C library's timegm, on the time and on every field they set.
TEST(TmToTime, FieldsInRangeAgreeWithTheSameInstantOutOfRangeAndWithTimegm) {
  // Compares the calendar fields only; tm_isdst and any platform fields such as tm_gmtoff are left
  // out. The label and the time identify the sample, as thousands pass through here.
  auto expectSame = [](const struct tm& a, const struct tm& b, const char* what, int64_t time) {
    EXPECT_EQ(a.tm_year, b.tm_year) << what << " " << time;
    EXPECT_EQ(a.tm_mon, b.tm_mon) << what << " " << time;
    EXPECT_EQ(a.tm_mday, b.tm_mday) << what << " " << time;
    EXPECT_EQ(a.tm_hour, b.tm_hour) << what << " " << time;
    EXPECT_EQ(a.tm_min, b.tm_min) << what << " " << time;
    EXPECT_EQ(a.tm_sec, b.tm_sec) << what << " " << time;
    EXPECT_EQ(a.tm_wday, b.tm_wday) << what << " " << time;
    EXPECT_EQ(a.tm_yday, b.tm_yday) << what << " " << time;
  };
  // A fixed seed repeats the same samples on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 random(20261214);
  // Every day of the centuries around the leap rules' corners, then random
  // readings up to the quick way's last year and beyond it.
  std::vector<int64_t> times;
  // Steps of seven days from 1 January 1970 reach into 2408. The remainder varies the time of day
  // from sample to sample: day 7 gets 25739 seconds, which is 07:08:59.
  for (int64_t day = 0; day < 160000; day += 7) times.push_back(day * 86400 + (day * 3677) % 86400);
  // The last second of each day from October 2099 to December 2101, where 28 February 2100 is
  // followed directly by 1 March.
  for (int64_t day = 47400; day < 48200; ++day) times.push_back(day * 86400 + 86399);  // around 2100
  // 253402300799 is 23:59:59 on 31 December 9999, and 800 more days reach into the year 10002. The
  // braces make the sum 64 bits wide.
  std::uniform_int_distribution<int64_t> any(0, int64_t{253402300799} + 86400 * 800);  // past 9999
  for (int i = 0; i < 20000; ++i) times.push_back(any(random));
  std::uniform_int_distribution<int> shift(1, 40);
  for (int64_t time : times) {
    const time_t t = static_cast<time_t>(time);
    struct tm reading {};
    ASSERT_NE(gmtime_r(&t, &reading), nullptr);
    reading.tm_isdst = 0;
    struct tm inRange = reading;
    ASSERT_EQ(TmToTime(&inRange, 0, 0), time);
    expectSame(inRange, reading, "in range", time);

    // The same instant: months, days, hours, minutes or seconds borrowed.
    const int by = shift(random);
    // Each branch moves an amount out of one field and puts the same amount into another, so the
    // instant stays the same. With by = 5, 60 months are added and 5 years taken away. For a
    // reading in 1970 the raw year then lies before 1970, so a year can be refused only after the
    // months have been carried.
    struct tm outOfRange = reading;
    switch (by % 5) {
      case 0:
        outOfRange.tm_mon += 12 * by;
        outOfRange.tm_year -= by;
        break;
      case 1:
        outOfRange.tm_mday -= by * 30;
        outOfRange.tm_hour += by * 30 * 24;
        break;
      case 2:
        outOfRange.tm_hour -= by;
        outOfRange.tm_min += by * 60;
        break;
      case 3:
        outOfRange.tm_min -= by;
        outOfRange.tm_sec += by * 60;
        break;
      default:
        outOfRange.tm_sec -= by * 86400;
        outOfRange.tm_mday += by;
        break;
    }
    // timegm normalises its argument too, so the copy has to be taken before TmToTime rewrites
    // outOfRange; otherwise timegm would be handed fields already in range.
    struct tm forTimegm = outOfRange;
    EXPECT_EQ(TmToTime(&outOfRange, 0, 0), time) << by;
    EXPECT_EQ(static_cast<int64_t>(timegm(&forTimegm)), time) << by;
    // By now outOfRange holds the normalised fields, which must equal the reading gmtime_r gave at
    // the start.
    expectSame(outOfRange, reading, "out of range", time);
  }
}

// -1 is the answer for a refused date. Day 0 of January 1970 is refused as well, because it
// normalises to 31 December 1969.
TEST(TmToTime, RefusesYearsBefore1970AndAppliesOffsets) {
  struct tm f = Fields(1969, 12, 31, 0, 0, 0);
  EXPECT_EQ(TmToTime(&f, 0, 0), -1);
  f = Fields(1970, 1, 0, 0, 0, 0);
  EXPECT_EQ(TmToTime(&f, 0, 0), -1);
  f = Fields(2003, 6, 17, 19, 3, 0);
  EXPECT_EQ(TmToTime(&f, 3600, 600), k17Jun2003At1903 + 3600);
  // The second argument is added to the result, and the third is taken off when tm_isdst is set:
  // 3600 - 600 = 3000. The struct is reused, so the call before must have left its fields at 19:03
  // and not shifted them by the offset.
  f.tm_isdst = 1;
  EXPECT_EQ(TmToTime(&f, 3600, 600), k17Jun2003At1903 + 3000);
  f = Fields(2003, 6, 17, 19, 3, 0);
  f.tm_mday = 2000000000;  // far out, but no overflow and no endless walk
  EXPECT_GT(TmToTime(&f, 0, 0), 0);
}

// A file time counts units of 100 nanoseconds from 1601, so time 0 is 11644473600 seconds times
// 10000000.
TEST(FileTime, ConvertsBothWays) {
  uint64_t fileTime = 0;
  TimeToFileTime(0, &fileTime);
  EXPECT_EQ(fileTime, 116444736000000000ull);
  TimeToFileTime(k17Jun2003At1903, &fileTime);
  EXPECT_EQ(FileTimeToTimeT(fileTime), k17Jun2003At1903);
  // 9999999 units are one short of a second, so the way back must cut off the fraction and not
  // round it.
  EXPECT_EQ(FileTimeToTimeT(fileTime + 9999999), k17Jun2003At1903);
  // Zero is a case of its own: it gives 0, not the negative time that the start of 1601 would be.
  EXPECT_EQ(LocalFileTimeToTime(0), 0);
  for (const char* zone : kZones) {
    ScopedZone scoped(zone);
    // One instant in June and one in January, so that a zone with daylight saving is asked for
    // both of its offsets.
    for (int64_t t : {k17Jun2003At1903, UtcTime(2024, 1, 15, 3, 0, 0)}) {
      TimeToFileTime(t, &fileTime);
      EXPECT_EQ(LocalFileTimeToTime(fileTime), t + platform::LocalUtcOffsetAt(t)) << zone;
      // The result is a count of seconds moved by the local offset, no longer a true UTC time. The
      // offset must be the one in force at t, not the current one.
      EXPECT_EQ(UtcToLocalSystemTime(t), t + platform::LocalUtcOffsetAt(t)) << zone;
    }
  }
  SystemTime st;
  TimeToSystemTime(k17Jun2003At1903, &st);
  EXPECT_EQ(st.year, 2003);
  EXPECT_EQ(st.month, 6);
  EXPECT_EQ(st.day, 17);
  // Days of the week count from Sunday as 0, so Tuesday is 2. The month above counts from 1,
  // unlike tm_mon.
  EXPECT_EQ(st.dayOfWeek, 2);
  EXPECT_EQ(st.hour, 19);
  EXPECT_EQ(st.minute, 3);
}

// The positions expected here hold only if the count of calls starts fresh, so the calls run on a
// new thread, joined before the results are read. The first call reads 1000; the clock then moves,
// but calls 2 to 32 still return 1000, and call 33 is the first to see 2000.
TEST(CachedTime, ReadsTheClockOnEvery32ndCall) {
  ScopedClock clock(1000);
  std::vector<int64_t> seen;
  std::thread([&] {
    seen.push_back(CachedTime());
    ScopedClock::Now() = 2000;
    for (int i = 0; i < 32; ++i) seen.push_back(CachedTime());
  }).join();
  ASSERT_EQ(seen.size(), 33u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(seen[i], 1000) << i;
  EXPECT_EQ(seen[32], 2000);
}

// The timer is set up before its first reading. It counts milliseconds on the wall clock's scale,
// so a thousandth of it must lie within five seconds of the clock, and a later reading may equal
// the earlier one but not fall below it.
TEST(MsTimer, FollowsTheWallClock) {
  InitMsTimer();
  const int64_t first = MsTimerNow();
  const int64_t second = MsTimerNow();
  EXPECT_GE(second, first);
  EXPECT_NEAR(static_cast<double>(first / 1000), static_cast<double>(platform::WallClockNow()), 5.0);
}

// The bias is in minutes and is what must be added to local time to reach UTC, so zones east of
// Greenwich are negative: Oslo is -60 in winter and -120 in summer.
TEST(Zone, BiasAndDateOrderFollowTheZone) {
  struct Case {
    const char* zone;
    int winterBias;
    int summerBias;
    bool us;
  } cases[] = {
      {"UTC", 0, 0, false},
      {"Europe/Oslo", -60, -120, false},
      {"America/New_York", 300, 240, true},
      {"Asia/Tokyo", -540, -540, false},
  };
  for (const auto& c : cases) {
    ScopedZone zone(c.zone);
    {
      ScopedClock clock(UtcTime(2024, 1, 15, 12, 0, 0));
      // The bias belongs to the zone and the date in force, so the reset comes after both are set
      // and before the bias is read. The summer block below repeats it for the same reason.
      ResetTimeZoneBias();
      EXPECT_EQ(GetTimeZoneBias(), c.winterBias) << c.zone;
      EXPECT_EQ(IsUsDateOrder(), c.us) << c.zone;
    }
    {
      ScopedClock clock(UtcTime(2024, 7, 15, 12, 0, 0));
      ResetTimeZoneBias();
      EXPECT_EQ(GetTimeZoneBias(), c.summerBias) << c.zone;
      CStrBuf out;
      AppendLocalUtcOffset(out);
      CStrBuf expected;
      // The expected text comes from the table's bias through AppendUtcOffset, whose own output is
      // pinned to literals in the next test.
      AppendUtcOffset(c.summerBias, expected);
      EXPECT_STREQ(out.c_str(), expected.c_str());
    }
  }
}

// The printed sign is the reverse of the bias, and the minutes are split into hours and minutes:
// -330 gives +0530. The x already in the buffer shows that the text is appended.
TEST(Zone, AppendUtcOffsetSignsTheBias) {
  struct Case {
    int bias;
    const char* text;
  } cases[] = {{-60, "+0100"}, {300, "-0500"}, {0, "+0000"}, {-330, "+0530"}, {210, "-0330"}};
  for (const auto& c : cases) {
    CStrBuf out("x");
    AppendUtcOffset(c.bias, out);
    EXPECT_EQ(std::string(out.c_str()), std::string("x") + c.text);
  }
}

// Runs any of the CDate formatters that share this signature and checks that the returned length
// is that of the text without its terminator. EXPECT is needed here, as ASSERT works only in
// functions returning void. The returned string copies the local buffer.
std::string Call(int (CDate::*format)(char*, size_t) const, const CDate& date) {
  char buffer[CDate::kBufferSize];
  const int n = (date.*format)(buffer, sizeof(buffer));
  EXPECT_EQ(static_cast<size_t>(n), std::string(buffer).size());
  return buffer;
}

// FormatTime takes a third argument, so it does not fit the member pointer type that Call accepts.
std::string TimeText(const CDate& date, bool zone) {
  char buffer[CDate::kBufferSize];
  date.FormatTime(buffer, sizeof(buffer), zone);
  return buffer;
}

// A date built with false is read in UTC and has gmt set to 1. Its zone is written as GMT in the
// twelve-hour form and the plain time, as +0000 in the RFC 822 form and when FormatTime is asked
// for the offset, and not at all in the ISO 8601 form.
TEST(CDate, FixedFormsInUtc) {
  const CDate date(k17Jun2003At1903, false);
  EXPECT_EQ(date.gmt, 1);
  EXPECT_EQ(Call(&CDate::FormatDate, date), "Tue, 17 Jun 2003");
  EXPECT_EQ(Call(&CDate::FormatRfc822, date), "Tue, 17 Jun 2003 19:03:00 +0000");
  EXPECT_EQ(Call(&CDate::FormatIso8601, date), "2003-06-17T19:03:00");
  EXPECT_EQ(Call(&CDate::Format12Hour, date), " 7:03:00 pm GMT");
  EXPECT_EQ(TimeText(date, false), "19:03:00 GMT");
  EXPECT_EQ(TimeText(date, true), "19:03:00 +0000");
}

// Hour 0 prints as 12 am and hour 12 as 12 pm; 13 becomes 1, padded with a space so that the text
// keeps its width. The zone is UTC, so a local date shows the same hours as the table, but only a
// date built as UTC gets the GMT suffix.
TEST(CDate, TwelveHourClock) {
  ScopedZone zone("UTC");
  struct Case {
    int hour, minute, second;
    const char* text;
  } cases[] = {
      {0, 5, 9, "12:05:09 am"},    {12, 0, 0, "12:00:00 pm"}, {13, 7, 0, " 1:07:00 pm"},
      {11, 59, 59, "11:59:59 am"}, {23, 0, 1, "11:00:01 pm"},
  };
  for (const auto& c : cases) {
    const CDate local(UtcTime(2003, 6, 17, c.hour, c.minute, c.second), true);
    EXPECT_EQ(Call(&CDate::Format12Hour, local), c.text);
  }
  const CDate gmt(UtcTime(2003, 6, 17, 13, 7, 0), false);
  EXPECT_EQ(Call(&CDate::Format12Hour, gmt), " 1:07:00 pm GMT");
}

// Mail and feed dates carry seconds and the date's own zone offset, also for
// a date in the other half of the daylight-saving year.
TEST(CDate, Rfc822CarriesSecondsAndTheDatesOwnZone) {
  // The offset can move the calendar day, and the weekday, month and year must follow. 23:30:05
  // UTC on 31 December 2003 is 00:30:05 on Thursday 1 January 2004 in Oslo; 04:59:59 UTC on 1
  // January 2024 is still Sunday 31 December in New York.
  struct Case {
    const char* zone;
    int64_t time;
    const char* rfc822;
    const char* timeWithZone;
  } cases[] = {
      {"UTC", k17Jun2003At1903, "Tue, 17 Jun 2003 19:03:00 +0000", "19:03:00 +0000"},
      {"Europe/Oslo", k17Jun2003At1903, "Tue, 17 Jun 2003 21:03:00 +0200", "21:03:00 +0200"},
      {"Europe/Oslo", UtcTime(2003, 12, 31, 23, 30, 5), "Thu, 01 Jan 2004 00:30:05 +0100", "00:30:05 +0100"},
      {"America/New_York", UtcTime(2024, 1, 1, 4, 59, 59), "Sun, 31 Dec 2023 23:59:59 -0500",
       "23:59:59 -0500"},
      {"America/New_York", k17Jun2003At1903, "Tue, 17 Jun 2003 15:03:00 -0400", "15:03:00 -0400"},
  };
  for (const auto& c : cases) {
    ScopedZone zone(c.zone);
    ScopedClock clock(UtcTime(2024, 7, 1, 0, 0, 0));  // the other season than some dates
    const CDate date(c.time, true);
    EXPECT_EQ(Call(&CDate::FormatRfc822, date), c.rfc822) << c.zone;
    EXPECT_EQ(TimeText(date, true), c.timeWithZone) << c.zone;
  }
}

// Both words give the clock's exact instant; TODAY is not cut back to midnight. Text with no date
// in it gives the value 0.
TEST(CDate, SetTextKnowsNowTodayAndDates) {
  ScopedClock clock(k17Jun2003At1903);
  EXPECT_EQ(CDate("NOW", false).value, k17Jun2003At1903);
  EXPECT_EQ(CDate("TODAY", false).value, k17Jun2003At1903);
  EXPECT_EQ(CDate("17 Jun 2003 19:03", false).value, k17Jun2003At1903);
  const CDate none("no date here", false);
  EXPECT_EQ(none.value, 0);
  EXPECT_EQ(CDate("now", false).value, 0);  // exact case only
}

// The day's bounds in the date's zone, including days of 23 and 25 hours.
TEST(CDate, StartAndEndOfDayInTheDatesZone) {
  // The length is one less than the day's seconds, because the end is 23:59:59 itself: 23 hours
  // give 82799 and 25 hours give 89999.
  struct Case {
    const char* zone;
    int year, month, day;
    int64_t length;  // seconds from start to end of day
  } cases[] = {
      {"UTC", 2024, 3, 31, 86399},
      {"UTC", 2023, 12, 31, 86399},
      {"Europe/Oslo", 2024, 3, 31, 82799},
      {"Europe/Oslo", 2024, 10, 27, 89999},
      {"Europe/Oslo", 2024, 2, 29, 86399},
      {"Europe/Oslo", 2023, 12, 31, 86399},
      {"America/New_York", 2024, 3, 10, 82799},
      {"America/New_York", 2024, 11, 3, 89999},
      {"America/New_York", 2024, 1, 31, 86399},
      {"America/Sao_Paulo", 2018, 11, 4, 82799},  // midnight itself was skipped
  };
  for (const auto& c : cases) {
    ScopedZone zone(c.zone);
    const int64_t afternoon = LocalTime(c.year, c.month, c.day, 15, 45, 12);
    CDate start(afternoon, true);
    start.StartOfDay();
    EXPECT_EQ(start.fields.tm_mday, c.day) << c.zone << " " << c.month << "-" << c.day;
    EXPECT_EQ(start.fields.tm_min, 0);
    EXPECT_EQ(start.fields.tm_sec, 0);
    // The hour may be 1, not only 0: in Sao Paulo on 4 November 2018 the clock jumped from
    // midnight to 01:00, so that day's first second reads 01:00:00.
    EXPECT_LE(start.fields.tm_hour, 1);
    // The second before the start must belong to another day, which proves that the start is the
    // earliest one and not merely some instant of the right day.
    CDate before(start.value - 1, true);
    EXPECT_NE(before.fields.tm_mday, c.day) << c.zone;
    CDate end(afternoon, true);
    end.EndOfDay();
    EXPECT_EQ(end.fields.tm_mday, c.day);
    EXPECT_EQ(end.fields.tm_hour, 23);
    EXPECT_EQ(end.fields.tm_min, 59);
    EXPECT_EQ(end.fields.tm_sec, 59);
    EXPECT_EQ(end.value - start.value, c.length) << c.zone << " " << c.month << "-" << c.day;

    // The same instant read in UTC has plain days of 86400 seconds whatever the zone. EndOfDay
    // runs on the date already moved to its start and must stay within that day.
    CDate gmt(afternoon, false);
    const int64_t utcMidnight = afternoon - afternoon % 86400;
    gmt.StartOfDay();
    EXPECT_EQ(gmt.value, utcMidnight);
    gmt.EndOfDay();
    EXPECT_EQ(gmt.value, utcMidnight + 86399);
  }
}

// Where the clock goes back across midnight or 23:59:59 the reading occurs
// twice: the day starts at the first and ends at the last. Each row is asked
// after a call for another day, whose zone state must not carry over.
TEST(CDate, StartAndEndOfDayWhereTheReadingOccursTwice) {
  // A day with a repeated hour spans 25 hours, so its end is 89999 seconds after its start. In St.
  // John's the bounds even enclose 59 minutes that read as 3 November again, after the clock went
  // back from 00:01 to 23:01.
  struct Case {
    const char* zone;
    int64_t at;     // an instant of the day
    int64_t start;  // its first second
    int64_t end;    // its last second
  } cases[] = {
      // 31 Oct 2010: 01:00 CDT back to 00:00 CST, midnight twice.
      {"America/Havana", 1288497600, 1288497600, 1288587599},
      {"America/Havana", 1288540800, 1288497600, 1288587599},
      // 3 Apr 2010: 24:00 -03 back to 23:00 -04, 23:59:59 twice.
      {"America/Santiago", 1270350000, 1270263600, 1270353599},
      {"America/Santiago", 1270306800, 1270263600, 1270353599},
      // 10 Oct 2010: midnight skipped, the day starts at 01:00.
      {"America/Santiago", 1286730000, 1286683200, 1286765999},
      // 30 Oct 2010: 24:00 EEST back to 23:00 EET, 23:59:59 twice; the next
      // day starts once.
      {"Asia/Beirut", 1288440000, 1288386000, 1288475999},
      {"Asia/Beirut", 1288476000, 1288476000, 1288562399},
      // 4 Nov 2007: 00:01 NDT back to 23:01 NST of the 3rd, midnight twice.
      {"America/St_Johns", 1194150600, 1194143400, 1194233399},
      {"America/St_Johns", 1194228000, 1194143400, 1194233399},
  };
  for (const auto& c : cases) {
    ScopedZone zone(c.zone);
    CDate other(c.at + 86400 * 3, true);
    other.StartOfDay();
    other.EndOfDay();
    // Start and end are taken from separate dates built from the same instant, so neither result
    // depends on the other call.
    CDate start(c.at, true);
    start.StartOfDay();
    CDate end(c.at, true);
    end.EndOfDay();
    EXPECT_EQ(start.value, c.start) << c.zone << " " << c.at;
    EXPECT_EQ(end.value, c.end) << c.zone << " " << c.at;
    EXPECT_EQ(start.fields.tm_yday, end.fields.tm_yday) << c.zone << " " << c.at;
  }
}

// Directives are case-sensitive and the longest match wins: %DOw is no %DOW, so %D gives 17 and
// the letters Ow stay. Unknown directives and a lone percent sign are copied as they are. A pair
// of percent signs is copied whole and shields what follows, so %%D stays, while in %%%D the third
// sign starts a directive and gives 17.
TEST(FormatLanguage, ReplacesDirectives) {
  // Seven seconds past the minute make the padded and unpadded forms differ: 07 for %ss, 7 for %s.
  // In these rows %hh gives the hour as 19 and %h as 7.
  const CDate date(k17Jun2003At1903 + 7, false);
  struct Case {
    const char* format;
    const char* text;
  } cases[] = {
      {"%DOW, %DD %MOY %YYYY %hh:%mm", "Tue, 17 Jun 2003 19:03"},
      {"%D/%M/%YY %h:%m:%s %a %A", "17/6/03 7:3:7 pm PM"},
      {"%DD.%MM.%YYYY %hh:%mm:%ss", "17.06.2003 19:03:07"},
      {"%Y %X 100% %", "%Y %X 100% %"},
      {"%DOw %f%YY%MM%hh%DD%", "17Ow %f03061917%"},
      {"%%D %%%D 100%%MM", "%%D %%17 100%%MM"},
      {"", ""},
  };
  for (const auto& c : cases) {
    CStrBuf out;
    FormatDate(c.format, date, 0, nullptr, 0, nullptr, out);
    EXPECT_STREQ(out.c_str(), c.text) << c.format;
  }
  const CDate morning(UtcTime(2003, 6, 17, 0, 5, 0), false);
  CStrBuf out;
  FormatDate("%h %a %A", morning, 0, nullptr, 0, nullptr, out);
  EXPECT_STREQ(out.c_str(), "12 am AM");
}

// A list of day names needs at least 7 entries and one of month names at least 12. A shorter or
// null list is passed over for the built-in English names, so an index cannot run past its end.
TEST(FormatLanguage, TakesNameListsOnlyWhenLongEnough) {
  const CDate date(k17Jun2003At1903, false);
  const char* const fiveDays[] = {"a", "b", "c", "d", "e"};
  const char* const sevenDays[] = {"s0", "m1", "t2", "w3", "t4", "f5", "s6"};
  const char* const months[] = {"m1", "m2", "m3", "m4", "m5", "juni", "m7", "m8", "m9", "m10", "m11", "m12"};
  CStrBuf out;
  FormatDate("%DOW %MOY", date, 5, fiveDays, 11, months, out);
  EXPECT_STREQ(out.c_str(), "Tue Jun");
  out.Empty();
  FormatDate("%DOW %MOY", date, 7, sevenDays, 12, months, out);
  EXPECT_STREQ(out.c_str(), "t2 juni");
  out.Empty();
  // A row of kDateNames holds day names from index 0, starting with Sunday, and month names from
  // index 20, so Tuesday is entry 2 and June entry 25. The count of 8 shows that more than seven
  // day names are accepted.
  FormatDate("%DOW %MOY", date, 8, &kDateNames[1][0], 12, &kDateNames[1][20], out);
  EXPECT_STREQ(out.c_str(), "Tir Juni");

  const CStringList dayList(7, sevenDays);
  const CStringList shortList(5, fiveDays);
  const CStringList monthList(12, months);
  out.Empty();
  FormatDate("%DOW %MOY", date, &dayList, &monthList, out);
  EXPECT_STREQ(out.c_str(), "t2 juni");
  out.Empty();
  FormatDate("%DOW %MOY", date, &shortList, nullptr, out);
  EXPECT_STREQ(out.c_str(), "Tue Jun");
}

// Several separators are accepted, and am or pm may follow in either case, with or without a
// space. 9.30 pm is 21 hours 30 minutes, 77400 seconds. 12 am is 0 and 12 pm is 43200. Null, empty
// text and text without a number give 0, the same answer as midnight.
TEST(ParseTimeOfDay, ReadsHoursMinutesSecondsAndHalves) {
  struct Case {
    const char* text;
    int seconds;
  } cases[] = {
      {"9:30", 34200},
      {"9h30m15s", 34215},
      {"9.30 pm", 77400},
      {"12 pm", 43200},
      {"12 am", 0},
      {"12:30 AM", 1800},
      {"12:30pm", 45000},
      {"11 PM", 82800},
      {"0;15", 900},
      {"23:59:59", 86399},
      {"", 0},
      {"noon", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTimeOfDay(c.text), c.seconds) << c.text;
  EXPECT_EQ(ParseTimeOfDay(nullptr), 0);
}

// At 10:07:30 with quarter-hour periods the next boundary is 10:15, 450 seconds away. Exactly on a
// boundary the answer is a whole period, not 0. A start later in the day works as well: at 08:29 a
// daily period starting at 08:30 ends in 60 seconds. A period of 0 gives 0.
TEST(SecondsToPeriodEnd, AlignsToLocalTimeOfDay) {
  struct Case {
    int hour, minute, second;
    int64_t start, period, result;
  } cases[] = {
      {10, 7, 30, 0, 900, 450},
      {10, 0, 0, 0, 3600, 3600},
      {8, 30, 0, 8 * 3600 + 1800, 86400, 86400},
      {8, 29, 0, 8 * 3600 + 1800, 86400, 60},
      {8, 31, 0, 8 * 3600 + 1800, 86400, 86340},
      {23, 59, 59, 0, 0, 0},
  };
  for (const char* zone : kZones) {
    ScopedZone scoped(zone);
    for (const auto& c : cases) {
      ScopedClock clock(LocalTime(2024, 3, 31, c.hour, c.minute, c.second));
      EXPECT_EQ(SecondsToPeriodEnd(c.start, c.period), c.result) << zone << " " << c.hour;
    }
  }
}

// A schedule over the days of a daylight-saving change, as a page walks
// it: each boundary taken after the one before. A time the clock skips is
// taken at the first minute after the gap, a time it repeats once.
TEST(NextLocalOccurrence, DailyTimesOverDaylightSavingChanges) {
  constexpr int64_t kDay = 86400;
  // In New York 9000 is 02:30, which does not exist on 8 March 2026; the occurrence is then 03:00
  // EDT, 07:00 UTC. The day after it is 02:30 EDT again, 06:30 UTC, so a late occurrence does not
  // shift those that follow.
  struct Case {
    const char* zone;
    int64_t start;    // time of day
    int64_t from;     // the walk's first boundary (UTC)
    int64_t next[2];  // the two after it (UTC)
  } cases[] = {
      // New York, spring (2026-03-08, 02:00 EST to 03:00 EDT).
      {"America/New_York",
       5400,
       UtcTime(2026, 3, 7, 6, 30, 0),
       {UtcTime(2026, 3, 8, 6, 30, 0), UtcTime(2026, 3, 9, 5, 30, 0)}},
      {"America/New_York",
       9000,
       UtcTime(2026, 3, 7, 7, 30, 0),
       {UtcTime(2026, 3, 8, 7, 0, 0), UtcTime(2026, 3, 9, 6, 30, 0)}},
      // New York, autumn (2026-11-01, 02:00 EDT back to 01:00 EST).
      {"America/New_York",
       5400,
       UtcTime(2026, 10, 31, 5, 30, 0),
       {UtcTime(2026, 11, 1, 5, 30, 0), UtcTime(2026, 11, 2, 6, 30, 0)}},
      {"America/New_York",
       9000,
       UtcTime(2026, 10, 31, 6, 30, 0),
       {UtcTime(2026, 11, 1, 7, 30, 0), UtcTime(2026, 11, 2, 7, 30, 0)}},
      // Berlin, spring (2026-03-29, 02:00 CET to 03:00 CEST).
      {"Europe/Berlin",
       5400,
       UtcTime(2026, 3, 28, 0, 30, 0),
       {UtcTime(2026, 3, 29, 0, 30, 0), UtcTime(2026, 3, 29, 23, 30, 0)}},
      {"Europe/Berlin",
       9000,
       UtcTime(2026, 3, 28, 1, 30, 0),
       {UtcTime(2026, 3, 29, 1, 0, 0), UtcTime(2026, 3, 30, 0, 30, 0)}},
      // Berlin, autumn (2026-10-25, 03:00 CEST back to 02:00 CET).
      {"Europe/Berlin",
       5400,
       UtcTime(2026, 10, 23, 23, 30, 0),
       {UtcTime(2026, 10, 24, 23, 30, 0), UtcTime(2026, 10, 26, 0, 30, 0)}},
      {"Europe/Berlin",
       9000,
       UtcTime(2026, 10, 24, 0, 30, 0),
       {UtcTime(2026, 10, 25, 0, 30, 0), UtcTime(2026, 10, 26, 1, 30, 0)}},
  };
  for (const Case& c : cases) {
    ScopedZone zone(c.zone);
    int64_t at = c.from;
    for (int64_t expected : c.next) {
      const int64_t next = NextLocalOccurrence(at, c.start, kDay);
      EXPECT_EQ(next, expected) << c.zone << " " << c.start << " after " << at;
      // Each result is the next starting point, so the function must look strictly after the time
      // it is given, or the walk would stand still.
      at = next;
    }
  }
}

// Inside a repeated hour, a time of day already passed in its first run
// is not due again; a skipped one is taken once, where the gap ends.
TEST(NextLocalOccurrence, RepeatedAndSkippedReadingsComeOnce) {
  // In the autumn hourly row 01:00 EDT is 05:00 UTC and the next boundary is 02:00 EST, 07:00 UTC:
  // two real hours, because the second 01:00 is not due again. A period of 0 hands back the time
  // passed in.
  struct Case {
    const char* zone;
    int64_t start, period, after, expected;
  } cases[] = {
      // 01:10 EST, after 01:30 EDT was taken: tomorrow's 01:30.
      {"America/New_York", 5400, 86400, UtcTime(2026, 11, 1, 6, 10, 0), UtcTime(2026, 11, 2, 6, 30, 0)},
      // Hourly over the autumn change: 01:00 EDT, then 02:00 EST.
      {"America/New_York", 0, 3600, UtcTime(2026, 11, 1, 5, 0, 0), UtcTime(2026, 11, 1, 7, 0, 0)},
      {"Europe/Berlin", 0, 3600, UtcTime(2026, 10, 25, 0, 0, 0), UtcTime(2026, 10, 25, 2, 0, 0)},
      // Hourly over the spring change: 01:00 EST, then 03:00 EDT, 04:00 EDT.
      {"America/New_York", 0, 3600, UtcTime(2026, 3, 8, 6, 0, 0), UtcTime(2026, 3, 8, 7, 0, 0)},
      {"America/New_York", 0, 3600, UtcTime(2026, 3, 8, 7, 0, 0), UtcTime(2026, 3, 8, 8, 0, 0)},
      // Two days on from the last 02:30, which the change skipped.
      {"Europe/Berlin", 9000, 2 * 86400, UtcTime(2026, 3, 27, 1, 30, 0), UtcTime(2026, 3, 29, 1, 0, 0)},
      {"UTC", 9000, 0, 1000, 1000},
  };
  for (const Case& c : cases) {
    ScopedZone zone(c.zone);
    EXPECT_EQ(NextLocalOccurrence(c.after, c.start, c.period), c.expected)
        << c.zone << " " << c.start << "/" << c.period << " after " << c.after;
  }
}

// The boundary the wall clock comes to first after a time, found by walking
// it minute by minute: the first minute at which its reading passes a
// boundary reading it never showed before (in a gap the reading jumps over
// it; in a repeated hour it shows readings it showed already).
int64_t WalkedOccurrence(int64_t after, int64_t start, int64_t period) {
  constexpr int64_t kDay = 86400;
  // The local clock reading as a count of seconds, so that readings can be compared and split into
  // days like times.
  auto reading = [](int64_t t) { return t + platform::LocalUtcOffsetAt(t); };
  // Tells whether a boundary lies above low and at or below high. Boundaries restart each day at
  // start: a period of five hours gives offsets 0, 5, 10, 15 and 20, and then the next day's start
  // only four hours later. The period must be above 0, or the inner loop would not end.
  auto boundaryIn = [&](int64_t low, int64_t high) {
    // Starts a day early because start plus offset can pass midnight: a start of 23:00 with an
    // offset of five hours falls at 04:00 on the next day.
    for (int64_t day = (high / kDay - 1) * kDay; day <= high; day += kDay)
      for (int64_t offset = 0; offset < kDay; offset += period)
        if (day + start + offset > low && day + start + offset <= high) return true;
    return false;
  };
  // Begins about three hours before the time asked for, on a whole minute, so that the first run
  // of a repeated hour has already been recorded when its second run comes.
  int64_t t = (after - 3 * 3600) / 60 * 60;
  int64_t shown = reading(t);
  for (;;) {
    t += 60;
    const int64_t now = reading(t);
    // shown is the highest reading so far. In a repeated hour now does not exceed it, the range is
    // empty and nothing is found; across a gap the range covers the skipped readings, so the first
    // minute after the gap is returned.
    if (t > after && boundaryIn(shown, now)) return t;
    shown = std::max(shown, now);
    // When the given time falls between two steps, its own reading counts as shown too, so a
    // boundary passed before it is not reported as new.
    if (t <= after && t + 60 > after) shown = std::max(shown, reading(after));
  }
}

// Over the changes of three zones (one moving by half an hour), the
// occurrence computed is the one the walk of the clock comes to.
TEST(NextLocalOccurrence, AgreesWithAWalkOfTheClockAroundChanges) {
  struct Zone {
    const char* name;
    int64_t changes[2];
  } zones[] = {
      {"America/New_York", {UtcTime(2026, 3, 8, 7, 0, 0), UtcTime(2026, 11, 1, 6, 0, 0)}},
      {"Europe/Berlin", {UtcTime(2026, 3, 29, 1, 0, 0), UtcTime(2026, 10, 25, 1, 0, 0)}},
      {"Australia/Lord_Howe", {UtcTime(2026, 4, 4, 15, 0, 0), UtcTime(2026, 10, 3, 15, 30, 0)}},
  };
  // Five hours does not divide a day evenly, which tests the daily restart of the boundaries; the
  // other periods do.
  const int64_t periods[] = {900, 3600, 5 * 3600, 6 * 3600, 86400};
  std::mt19937 random(20261216);
  for (const Zone& zone : zones) {
    ScopedZone scoped(zone.name);
    for (int64_t change : zone.changes) {
      for (int i = 0; i < 150; ++i) {
        // Up to a day either side of the change. The cast comes before the subtraction, as the
        // generator's result is unsigned and would wrap below zero.
        const int64_t after = change + int64_t(random() % (2 * 86400)) - 86400;
        // Whole minutes only, because the walk moves a minute at a time and could return a
        // boundary between two steps too late.
        const int64_t start = int64_t(random() % 1440) * 60;
        const int64_t period = periods[random() % std::size(periods)];
        ASSERT_EQ(NextLocalOccurrence(after, start, period), WalkedOccurrence(after, start, period))
            << zone.name << " after " << after << " start " << start << " period " << period;
      }
    }
  }
}

TEST(TimeWindow, ContainsLocalTimesOfDay) {
  // A window whose end is before its start runs over midnight, so 22:00 to 06:00 holds 23:30 and
  // 05:00. An end of 0 means the end of the day, and 0 to 0 holds 03:00. The start itself is
  // outside: 09:00 is not in 09:00 to 17:00.
  struct Case {
    CTimeWindow window;
    int hour, minute;
    bool inside;
  } cases[] = {
      {CTimeWindow(22, 0, 6, 0), 23, 30, true}, {CTimeWindow(22, 0, 6, 0), 5, 0, true},
      {CTimeWindow(22, 0, 6, 0), 12, 0, false}, {CTimeWindow(9, 0, 17, 0), 12, 0, true},
      {CTimeWindow(9, 0, 17, 0), 18, 0, false}, {CTimeWindow(9, 0, 17, 0), 9, 0, false},
      {CTimeWindow(0, 0), 3, 0, true},          {CTimeWindow(20, 0, 0, 0), 21, 0, true},
      {CTimeWindow(20, 0, 0, 0), 19, 0, false}, {CTimeWindow(9, 0, 0, 9, 0, 30), 9, 0, false},
  };
  for (const char* zone : kZones) {
    ScopedZone scoped(zone);
    for (const auto& c : cases) {
      EXPECT_EQ(c.window.Contains(LocalTime(2024, 10, 27, c.hour, c.minute, 0)), c.inside)
          << zone << " " << c.window.Start() << "-" << c.window.End() << " at " << c.hour;
    }
  }
}

TEST(WeekSchedule, LoadsDayAndHourItems) {
  CWeekSchedule schedule;
  schedule.Fill(3);
  EXPECT_EQ(schedule.At(100), 3);
  // Day names match in any case, in full or by three letters, with or without a space before the
  // hour. Hour 24, an unknown day, a missing hour, a null item and a two-letter day are skipped
  // without failing the load.
  const char* const items[] = {"Mon 8", "tue08", "SUNDAY 23", "Fri 24", "xyz 5", "Wed", nullptr, "Sa"};
  EXPECT_TRUE(schedule.Load(8, items, 7));
  int set = 0;
  for (int i = 0; i < CWeekSchedule::kHours; ++i) set += schedule.At(i) == 7;
  // The count catches a skipped item landing elsewhere: Friday hour 24, if accepted, would be slot
  // 24 + 24 * 5 = 144, the first hour of Saturday.
  EXPECT_EQ(set, 3);
  EXPECT_EQ(schedule.At(8 + 24 * 1), 7);
  EXPECT_EQ(schedule.At(8 + 24 * 2), 7);
  EXPECT_EQ(schedule.At(23 + 24 * 0), 7);
  // This slot held 3 from Fill, so Load clears the whole week before it sets its items.
  EXPECT_EQ(schedule.At(100), 0);

  CWeekSchedule fromList;
  EXPECT_TRUE(fromList.Load(new CStringList(8, items), 7));  // the list is taken over
  for (int i = 0; i < CWeekSchedule::kHours; ++i) EXPECT_EQ(fromList.At(i), schedule.At(i)) << i;
  // A null list is a valid, empty schedule: the load succeeds and clears the slots set before.
  EXPECT_TRUE(fromList.Load(nullptr, 7));
  EXPECT_EQ(fromList.At(8 + 24), 0);
  for (const char* zone : kZones) {
    ScopedZone scoped(zone);
    // A slot covers its whole hour, so Monday 8 lasts through 08:59 and ends at 09:00. IsActive
    // compares the slot with the value asked for, so 0 matches an hour that is not set.
    EXPECT_TRUE(schedule.IsActive(7, LocalTime(2024, 1, 1, 8, 59, 0))) << zone;  // a Monday
    EXPECT_FALSE(schedule.IsActive(7, LocalTime(2024, 1, 1, 9, 0, 0))) << zone;
    EXPECT_TRUE(schedule.IsActive(0, LocalTime(2024, 1, 1, 9, 0, 0))) << zone;
    ScopedClock clock(LocalTime(2023, 12, 31, 23, 10, 0));  // a Sunday
    // A time of 0 stands for the current clock, here Sunday 23:10, which falls in slot 23.
    EXPECT_TRUE(schedule.IsActive(7, 0)) << zone;
  }
}

TEST(StrBufDates, WritesDateAndTimeTexts) {
  CStrBuf text("kept");
  // A time of 0 or below writes nothing, not even clearing the text, and the return value is the
  // length already there.
  EXPECT_EQ(text.SetDateTimeText(0, true, false), 4);
  EXPECT_EQ(text.SetDateText(-5, true), 4);
  EXPECT_EQ(text.AppendTimeText(0, true), 4);
  EXPECT_STREQ(text.c_str(), "kept");
  text.SetDateTimeText(k17Jun2003At1903, true, false);
  EXPECT_STREQ(text.c_str(), "Tue, 17 Jun 2003 19:03:00 GMT");
  text.SetDateTimeText(k17Jun2003At1903, true, true);
  EXPECT_STREQ(text.c_str(), "Tue, 17 Jun 2003 19:03:00 +0000");
  text.SetDateText(k17Jun2003At1903, true);
  text.AppendChar('|');
  text.AppendTimeText(k17Jun2003At1903, true);
  EXPECT_STREQ(text.c_str(), "Tue, 17 Jun 2003|19:03:00 GMT");
  ScopedZone zone("Europe/Oslo");
  // With false the time is read in the local zone, and no zone text follows it.
  text.SetTimeText(k17Jun2003At1903, false);
  EXPECT_STREQ(text.c_str(), "21:03:00");
}

}  // namespace
}  // namespace vireloft
