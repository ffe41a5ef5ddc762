/*
 * Checks time zones from offset text up to whole VTIMEZONE blocks, both read and written. A zone
 * turns its observances into a list of changes that grows as later years are asked for, up to a
 * fixed number. GetUtcOffset looks up a wall-clock time and GetUtcOffsetAt a moment in UTC
 * seconds, and InZone converts between the two views. Zones come from a loaded calendar, which
 * must outlive their use, or from the shared collection, whose file is chosen with UseFileForTests
 * and reset afterwards.
 */
#include "shared/base/calendar/time_zone.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "shared/base/calendar/icalendar.h"
#include "shared/base/io/files.h"
#include "shared/base/text/str_buf.h"
#include "tests/base/calendar/calendar_test_support.h"

namespace vireloft {
namespace {

using testing::At;
using testing::LoadFixture;
using testing::LoadText;
using testing::Text;

// +053028 is 5 * 3600 + 30 * 60 + 28 = 19828 seconds. When written, the seconds appear only if
// they are not zero, and a zero offset takes a plus sign.
TEST(TimeZoneOffsets, ParseAndWrite) {
  struct Case {
    const char* text;
    bool valid;
    int seconds;
  } cases[] = {
      {"+0100", true, 3600},      {"-0330", true, -12600}, {"+053028", true, 19828}, {"-0000", true, 0},
      {"+99999999999", false, 0},  // too long for an offset
      {"+2500", false, 0},         // hours must be below 24
      {"0100", false, 0},         {"+01", false, 0},       {"+01x0", false, 0},      {"", false, 0},
  };
  for (const auto& c : cases) {
    // Starting from -1 shows that a refused text still sets the output, to 0.
    int seconds = -1;
    EXPECT_EQ(ParseUtcOffset(c.text, &seconds), c.valid) << c.text;
    EXPECT_EQ(seconds, c.seconds) << c.text;
  }
  struct Written {
    int seconds;
    const char* text;
  } written[] = {{0, "+0000"}, {-12600, "-0330"}, {19828, "+053028"}, {3600, "+0100"}};
  for (const auto& w : written) {
    CStrBuf out;
    WriteUtcOffset(out, w.seconds);
    EXPECT_STREQ(out.c_str(), w.text);
  }
}

TEST(TimeZoneOffsets, RulesAndRepeatedHour) {
  auto calendar = LoadFixture("berlin_rules.ics");
  CTimeZone* zone = calendar->FindZone("Test/Berlin");
  ASSERT_NE(zone, nullptr);
  ASSERT_NE(zone->Component(), nullptr);
  // For a zone read from a calendar, GetValue is the address of its component; a built-in zone
  // gives 0.
  EXPECT_EQ(zone->GetValue(), reinterpret_cast<intptr_t>(zone->Component()));
  EXPECT_EQ(zone->location, "Test Berlin");
  EXPECT_EQ(zone->tzname, "CET");
  struct Case {
    const char* time;
    bool daylightFlag;
    int offset;
    int daylight;
  } cases[] = {
      {"20240115T120000", false, 3600, 0},
      {"20240715T120000", false, 7200, 1},
      {"20241027T023000", true, 7200, 1},   // repeated hour, first reading
      {"20241027T023000", false, 3600, 0},  // repeated hour, second reading
      {"20241027T013000", false, 7200, 1},
      {"20241027T033000", true, 3600, 0},
      {"20240331T013000", false, 3600, 0},
      {"20240331T033000", false, 7200, 1},
      // Past the years the Part's expansion stopped at, the rules go on.
      {"20400715T120000", false, 7200, 1},
      {"21000115T120000", false, 3600, 0},
      {"99990715T120000", false, 7200, 1},
  };
  for (const auto& c : cases) {
    CCalendarTime time = At(c.time);
    // The flag only chooses between the two readings of a repeated hour. At 02:30 on 27 October it
    // selects 7200 over 3600, but at 03:30, which occurs once, it changes nothing.
    if (c.daylightFlag) time.flags |= CCalendarTime::kDaylight;
    int daylight = -1;
    EXPECT_EQ(zone->GetUtcOffset(time, &daylight), c.offset) << c.time;
    EXPECT_EQ(daylight, c.daylight) << c.time;
  }
  // Wall-clock times three hours either side of each change of 2024.
  const struct {
    const char* time;
    int offset;
  } around[] = {{"20240330T230000", 3600},
                {"20240331T050000", 7200},
                {"20241026T230000", 7200},
                {"20241027T060000", 3600}};
  for (const auto& c : around) EXPECT_EQ(zone->GetUtcOffset(At(c.time), nullptr), c.offset) << c.time;
  // Reaching the last year, the zone is never expanded again.
  EXPECT_EQ(zone->ExpandedTo(), kCalendarMaxYear);
  const size_t changes = zone->Changes().size();
  EXPECT_LE(changes, size_t(TimeZoneLimits::kMaxChanges));
  zone->GetUtcOffset(At("99991231T120000"), nullptr);
  EXPECT_EQ(zone->Changes().size(), changes);
}

// The change of 31 March 2024 is at 01:00 UTC. One second earlier still reads 01:59:59, while
// 01:30 UTC reads 03:30. On 27 October, 00:30 and 01:30 UTC both read 02:30, and the daylight flag
// is what keeps them apart.
TEST(TimeZoneOffsets, ConvertUsesTheTargetOffsetAtTheUtcMoment) {
  auto calendar = LoadFixture("berlin_rules.ics");
  CTimeZone* zone = calendar->FindZone("Test/Berlin");
  ASSERT_NE(zone, nullptr);
  struct Case {
    const char* utc;
    const char* local;
    bool daylight;
  } cases[] = {
      {"20240331T013000Z", "20240331T033000", true},  // 02:30 does not exist
      {"20240331T005959Z", "20240331T015959", false},
      {"20241027T003000Z", "20241027T023000", true},
      {"20241027T013000Z", "20241027T023000", false},
  };
  for (const auto& c : cases) {
    CCalendarTime local = At(c.utc).InZone(zone);
    EXPECT_EQ(Text(local), c.local) << c.utc;
    EXPECT_EQ((local.flags & CCalendarTime::kDaylight) != 0, c.daylight) << c.utc;
    EXPECT_EQ(local.zone, zone);
    // And back: the daylight flag picks the right reading of a repeated hour.
    CCalendarTime back = local.InZone(CCalendarTime::UtcZone());
    // Text writes no trailing Z, so the expected value is cut to its first 15 characters.
    EXPECT_EQ(Text(back), std::string(c.utc).substr(0, 15)) << c.utc;
  }
}

TEST(TimeZoneOffsets, HostileObservances) {
  const std::string secondly =
      "BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nTZID:Busy\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\n"
      "TZOFFSETTO:+0200\r\nDTSTART:20200101T000000\r\nRRULE:FREQ=SECONDLY\r\nEND:DAYLIGHT\r\n"
      "END:VTIMEZONE\r\nEND:VCALENDAR\r\n";
  // A change every second from 2020 would need far more entries than the list may hold. Expansion
  // stops at the cap, and the last change stored still answers for 2024.
  auto busy = LoadText(secondly);
  CTimeZone* zone = busy->FindZone("Busy");
  ASSERT_NE(zone, nullptr);
  EXPECT_EQ(zone->GetUtcOffset(At("20240101T000000"), nullptr), 7200);
  EXPECT_EQ(zone->Changes().size(), size_t(TimeZoneLimits::kMaxChanges));

  // An offset that cannot be parsed removes its observance altogether: the zone exists under its
  // name but has no changes and an offset of 0.
  for (const char* offset : {"+99999999999", "+2500"}) {
    const std::string text =
        "BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nTZID:Odd\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:" +
        std::string(offset) + "\r\nTZOFFSETTO:" + offset +
        "\r\nDTSTART:19700101T000000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\nEND:VCALENDAR\r\n";
    auto odd = LoadText(text);
    CTimeZone* oddZone = odd->FindZone("Odd");
    ASSERT_NE(oddZone, nullptr);
    EXPECT_EQ(oddZone->GetUtcOffset(At("20240101T000000"), nullptr), 0) << offset;
    EXPECT_TRUE(oddZone->Changes().empty()) << offset;
  }
}

// 02:00 local time at +0100 is 01:00 UTC, so the five spellings name the same moment. With RDATE
// present, DTSTART makes no change of its own; if it did, summer time would hold from 2000 on and
// 01:30 would already give 7200.
TEST(TimeZoneOffsets, ObservanceDates) {
  // One change into summer time on 1 June 2024 at 02:00 local time, given
  // by RDATE as a date-time, a date (time of day from DTSTART) or in UTC.
  // A period starts its change at its start, not before every time.
  for (const char* rdate : {"RDATE:20240601T020000", "RDATE:20240601", "RDATE:20240601T010000Z",
                            "RDATE:20240601T020000/PT1H", "RDATE:20240601T010000Z/20240601T020000Z"}) {
    const std::string text =
        "BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nTZID:Dates\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0100\r\n"
        "TZOFFSETTO:+0100\r\nDTSTART:19700101T000000\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\n"
        "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nDTSTART:20000101T020000\r\n" +
        std::string(rdate) + "\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\nEND:VCALENDAR\r\n";
    auto calendar = LoadText(text);
    CTimeZone* zone = calendar->FindZone("Dates");
    ASSERT_NE(zone, nullptr);
    EXPECT_EQ(zone->GetUtcOffset(At("20240601T013000"), nullptr), 3600) << rdate;
    EXPECT_EQ(zone->GetUtcOffset(At("20240601T033000"), nullptr), 7200) << rdate;
    int daylight = 0;
    // The fields are read as UTC seconds here, so the two lookups sit one second before the change
    // and exactly on it. A change takes effect at its own second.
    EXPECT_EQ(zone->GetUtcOffsetAt(At("20240601T005959").FieldSeconds(), &daylight), 3600) << rdate;
    EXPECT_EQ(zone->GetUtcOffsetAt(At("20240601T010000").FieldSeconds(), &daylight), 7200) << rdate;
    EXPECT_EQ(daylight, 1);
  }
}

TEST(TimeZoneOffsets, WildcardIdentifierIsAPlainName) {
  const std::string text =
      "BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nTZID:*\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0500\r\n"
      "TZOFFSETTO:+0500\r\nDTSTART:19700101T000000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\nEND:VCALENDAR\r\n";
  auto calendar = LoadText(text);
  EXPECT_NE(calendar->FindZone("*"), nullptr);
  CTimeZone* other = calendar->FindZone("Nowhere/Such");
  // A calendar's lookup falls back on the shared collection, so any other zone or none is
  // acceptable; a match on "*" is not.
  EXPECT_TRUE(other == nullptr || std::string(other->name) != "*");
}

// A file that cannot be opened leaves the built-in zones usable. These have one fixed offset, so
// us/eastern is -18000 even in July, and "cst" means China, at 8 * 3600 = 28800.
TEST(TimeZoneCollection, BuiltInZonesWithAnEmptyFile) {
  CTimeZoneCollection::UseFileForTests("/nonexistent/timezones.ics");
  CCalendar* shared = CTimeZoneCollection::Get();
  struct Case {
    const char* name;
    int offset;
  } cases[] = {{"cst", 28800}, {"us/eastern", -18000}, {"NT", -12600}, {"IRT", 12600}, {"UTC", 0}};
  for (const auto& c : cases) {
    CTimeZone* zone = shared->FindZone(c.name);
    ASSERT_NE(zone, nullptr) << c.name;
    EXPECT_EQ(zone->GetUtcOffset(At("20240701T120000"), nullptr), c.offset) << c.name;
  }
  EXPECT_EQ(shared->FindZone("Nowhere/Such"), nullptr);
  EXPECT_EQ(shared->FindZone(""), nullptr);
  EXPECT_STREQ(shared->FindZone("cst")->location.c_str(), "China Standard Time");
  EXPECT_EQ(shared->FindZone("cst")->GetValue(), 0);
  CTimeZoneCollection::UseFileForTests(nullptr);
}

// The file's zone has daylight rules that the built-in lacks: -14400 in July and -18000 in
// January. If the built-in won, both would be -18000.
TEST(TimeZoneCollection, FileZonesWinOverBuiltIns) {
  CTimeZoneCollection::UseFileForTests(VIRELOFT_TIMEZONES_FILE);
  CCalendar* shared = CTimeZoneCollection::Get();
  CTimeZone* eastern = shared->FindZone("US/Eastern");
  ASSERT_NE(eastern, nullptr);
  EXPECT_EQ(eastern->GetUtcOffset(At("20240701T120000"), nullptr), -14400);
  EXPECT_EQ(eastern->GetUtcOffset(At("20240115T120000"), nullptr), -18000);
  // A built-in that the file does not define is still there; of two rows the later wins.
  EXPECT_EQ(shared->FindZone("CST")->GetUtcOffset(At("20240701T120000"), nullptr), 28800);
  CTimeZoneCollection::UseFileForTests(nullptr);
}

// Write gives just the VTIMEZONE block, so the calendar lines are added around it before it can be
// loaded. The start in 1601 makes the fixed offset cover the dates asked for.
TEST(TimeZoneWrite, BuiltInZoneReadsBack) {
  CTimeZone fixed("Fixed/Zone");
  fixed.SetFixedOffset(-12600, "");
  CStrBuf out;
  out.Append("BEGIN:VCALENDAR\r\n");
  fixed.Write(out);
  out.Append("\r\nEND:VCALENDAR\r\n");
  const std::string text = out.c_str();
  EXPECT_NE(text.find("DTSTART:16010101T000000\r\n"), std::string::npos);
  EXPECT_EQ(text.find("X-LIC-LOCATION"), std::string::npos);
  auto calendar = LoadText(text);
  CTimeZone* back = calendar->FindZone("Fixed/Zone");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->GetUtcOffset(At("20240701T120000"), nullptr), -12600);

  // A zone with changes writes each change's wall-clock start.
  CTimeZone changing("Two/Changes");
  // The first change has no date and supplies the offset in force before the summer one.
  CTimeZoneChange first;
  first.utcOffset = 3600;
  changing.AddChange(first);
  CTimeZoneChange summer;
  summer.utcOffset = 7200;
  // The fields of a change are in UTC, and Write adds the previous offset to get the local start:
  // 01:00 plus 3600 seconds is 02:00. Without prevUtcOffset the DTSTART would come out as 01:00.
  summer.prevUtcOffset = 3600;
  summer.year = 2024;
  summer.month = 3;
  summer.day = 31;
  summer.hour = 1;
  summer.isDaylight = 1;
  changing.AddChange(summer);
  CStrBuf written;
  changing.Write(written);
  EXPECT_NE(std::string(written.c_str()).find("BEGIN:DAYLIGHT\r\nDTSTART:20240331T020000\r\n"),
            std::string::npos);
}

TEST(TimeZoneOffsets, LookupsFromManyThreads) {
  auto calendar = LoadFixture("berlin_rules.ics");
  CTimeZone* zone = calendar->FindZone("Test/Berlin");
  ASSERT_NE(zone, nullptr);
  // Each thread asks ever later years, so the zone expands while others read it.
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes its own element, so the counters need
  // no lock.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([zone, t, &wrong] {
      // Steps of four from 2000 + t split the years 2000 to 2399 among the threads without
      // overlap, so they keep asking beyond what has been expanded.
      for (int year = 2000 + t; year < 2400; year += 4) {
        CCalendarTime summer;
        summer.year = int16_t(year);
        summer.month = 7;
        summer.day = 1;
        if (zone->GetUtcOffset(summer, nullptr) != 7200) ++wrong[size_t(t)];
      }
    });
  }
  // Joining comes before the counters are read and before the calendar that owns the zone goes
  // away.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(TimeZoneChange, AdjustCarries) {
  CTimeZoneChange change;
  change.year = 2023;
  change.month = 12;
  change.day = 31;
  change.hour = 23;
  change.minute = 30;
  // The arguments are days, hours, minutes and seconds. One hour after 23:30 on 31 December
  // carries through day, month and year to 00:30 on 1 January 2024.
  AdjustChange(&change, 0, 1, 0, 0);
  EXPECT_EQ(change.year, 2024);
  EXPECT_EQ(change.month, 1);
  EXPECT_EQ(change.day, 1);
  EXPECT_EQ(change.hour, 0);
  EXPECT_EQ(change.minute, 30);
  // Amounts may be negative and are applied together: one day back gives 00:30 on 31 December
  // 2023, and 1800 seconds less gives 00:00 that day.
  AdjustChange(&change, -1, 0, 0, -1800);
  EXPECT_EQ(change.year, 2023);
  EXPECT_EQ(change.day, 31);
  EXPECT_EQ(change.hour, 0);
  EXPECT_EQ(change.minute, 0);
}

}  // namespace
}  // namespace vireloft
