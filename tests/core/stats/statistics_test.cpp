/*
 * Drives the statistics manager through counting, advancing, saving and reloading, and checks what
 * each stage leaves in memory, on disk and in the XML dump. A statistic with history keeps a
 * running total plus minute, hour and day rings, while a simple one has the total alone. The usual
 * order is Load, creating statistics, LoadPeriods, then Add and Advance. Relative paths such as
 * "stats" land in the fixture's folder, and time is set by hand, so slot positions can be worked
 * out exactly.
 */
#include "shared/core/stats/statistics.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/containers/string_list.h"
#include "shared/base/io/files.h"
#include "tests/base/time/time_testutil.h"
#include "tests/core/service_testutil.h"

namespace vireloft {
namespace {

namespace fs = std::filesystem;
using testing::LocalTime;
using testing::ScopedClock;
using testing::ScopedZone;

// The downcast is valid only because kStatWithHistory is the kind asked for here. Looking up a
// name that was created as a simple statistic must go through Simple instead.
CStatistic* WithHistory(CStatistics& stats, const char* name) {
  CStatisticBase* s = nullptr;
  EXPECT_EQ(stats.FindOrCreate(kStatWithHistory, name, &s), 0);
  return static_cast<CStatistic*>(s);
}

CStatisticBase* Simple(CStatistics& stats, const char* name) {
  CStatisticBase* s = nullptr;
  EXPECT_EQ(stats.FindOrCreate(kStatSimple, name, &s), 0);
  return s;
}

// zone_ is declared before clock_ because members are built in that order and LocalTime needs the
// zone already in force. At 10:58:30 the hour is nearly over, so a step of five or ten minutes
// also crosses into the next hour slot.
class StatisticsTest : public testing::InTempFolder {
 protected:
  ScopedZone zone_{"UTC"};
  ScopedClock clock_{LocalTime(2026, 3, 4, 10, 58, 30)};
};

TEST_F(StatisticsTest, OffsetsFollowCreationOrder) {
  {
    // The inner scope ends this manager before the next one starts, and the two use different set
    // names, so offsets begin at 12 again for the second.
    CStatistics stats;
    stats.Load("stats", "a");
    EXPECT_EQ(Simple(stats, "One")->Offset(), 12);
    EXPECT_EQ(Simple(stats, "Two")->Offset(), 16);
  }
  CStatistics stats;
  stats.Load("stats", "b");
  CStatistic* first = WithHistory(stats, "First");
  CStatistic* second = WithHistory(stats, "Second");
  EXPECT_EQ(first->Offset(), 12);
  EXPECT_EQ(second->Offset(), 16);
  EXPECT_EQ(first->Minute()->Offset(), 12);
  EXPECT_EQ(first->Day()->Offset(), 12);
  // A total takes 4 bytes, so the second one sits at 16. In a ring file each record takes 4 bytes
  // plus 4 for each slot: with 288 minute slots the second record starts at 12 + 4 + 1152 = 1168.
  EXPECT_EQ(second->Minute()->Offset(), 12 + 4 + 4 * kStatMinuteSlots);
  EXPECT_EQ(second->Hour()->Offset(), 12 + 4 + 4 * kStatHourSlots);
  EXPECT_EQ(second->Day()->Offset(), 12 + 4 + 4 * kStatDaySlots);
}

TEST_F(StatisticsTest, NamesAreLowerCaseAndFoundIgnoringCase) {
  CStatistics stats;
  stats.Load("stats", "email");
  CStatistic* issued = WithHistory(stats, "ReportsIssued");
  EXPECT_STREQ(issued->Name(), "reportsissued");
  EXPECT_EQ(WithHistory(stats, "REPORTSISSUED"), issued);
  CStatisticBase* none = nullptr;
  // 3 is neither of the two kinds used in these tests, so the call must fail and leave the output
  // pointer untouched.
  EXPECT_EQ(stats.FindOrCreate(3, "other", &none), -2);
  EXPECT_EQ(none, nullptr);
  stats.Save(true);
  // The four trailing numbers are the offsets in the total, minute, hour and day files. All are 12
  // because this is the first statistic in each.
  EXPECT_EQ(ReadText("stats/emailmeta.dat"), "reportsissued:4:12,12,12,12\n");
  CStrBuf xml;
  // A null name list still dumps the statistic although the return value is -1, so that value is
  // no sign of empty output.
  EXPECT_EQ(stats.WriteXml(nullptr, xml), -1);
  EXPECT_NE(std::string(xml.c_str()).find("<stat name=\"reportsissued\" value=\"0\">"), std::string::npos);
}

// Needs neither clock nor folder, hence a plain TEST. The raw pointer from Add stays usable after
// Remove only while the returned unique_ptr lives; removing the same name again yields null.
TEST(StatRegistry, AddTakesOwnershipAndRemoveHandsItBack) {
  CStatRegistry registry(4);
  CStatisticBase* stored = registry.Add(std::make_unique<CSimpleStatistic>("Fetched"));
  ASSERT_NE(stored, nullptr);
  EXPECT_STREQ(stored->Name(), "fetched");
  EXPECT_EQ(registry.Find("FETCHED"), stored);

  std::unique_ptr<CStatisticBase> removed = registry.Remove("fetched");
  EXPECT_EQ(removed.get(), stored);
  EXPECT_EQ(registry.Find("fetched"), nullptr);
  EXPECT_EQ(registry.Remove("fetched"), nullptr);
}

TEST_F(StatisticsTest, XmlDumpLayout) {
  CStatistics stats;
  stats.Load("stats", "x");
  Simple(stats, "a")->Add(3);
  CStatistic* b = WithHistory(stats, "b");
  stats.LoadPeriods();
  b->Add(2);
  // Advance is given a time, and the clock itself stays put. From 10:58:30 to 11:03:30 the minute
  // slot start goes from 10:55 to 11:00, so the 2 and the 5 fall into neighbouring slots.
  stats.Advance(ScopedClock::Now() + 300);
  b->Add(5);
  CStringList names;
  // Names in the list match regardless of case, and an unknown one adds nothing to the dump.
  names.AddCopy("A");
  names.AddCopy("missing");
  CStrBuf out;
  stats.WriteXml(&names, out);
  // The layout is compared byte for byte, including the double space after "<statistics". Period 0
  // belongs to the totals, and 1 to 3 to the minute, hour and day rings.
  std::string head = "<statistics  time=\"" + std::to_string(stats.Period(0).start) + "\" minute=\"" +
                     std::to_string(stats.Period(1).start) + "\" hour=\"" +
                     std::to_string(stats.Period(2).start) + "\" day=\"" +
                     std::to_string(stats.Period(3).start) + "\">\n";
  EXPECT_EQ(std::string(out.c_str()), head + "<stat name=\"a\" value=\"3\"/>\n</statistics>");

  names.Clear();
  names.AddCopy("b");
  out.Empty();
  stats.WriteXml(&names, out);
  std::string minute;
  // Slots are written oldest first, each followed by a comma: 286 zeros, then 2 and 5, which add
  // up to the total of 7.
  for (int i = 0; i < kStatMinuteSlots - 2; ++i) minute += "0,";
  minute += "2,5,";
  std::string text(out.c_str());
  EXPECT_NE(
      text.find("<stat name=\"b\" value=\"7\">\n\t<data name=\"minute\" length=\"288\" period=\"300\">" +
                minute + "</data>\n\t<data name=\"hour\" length=\"168\" period=\"3600\">"),
      std::string::npos);
  EXPECT_NE(text.find("</data>\n</stat>\n</statistics>"), std::string::npos);
}

TEST_F(StatisticsTest, AFreshManagerReloadsTheSavedValues) {
  {
    CStatistics stats;
    stats.Load("stats", "email");
    Simple(stats, "Sent")->Add(41);
    CStatistic* hits = WithHistory(stats, "Hits");
    stats.LoadPeriods();
    hits->Add(7);
    // Ten minutes on is 11:08:30, two minute slots later (10:55 to 11:05), so one empty slot
    // separates the 7 from the 3.
    stats.Advance(ScopedClock::Now() + 600);
    hits->Add(3);
    // The regular, unforced save keeps totals that were only added to.
    stats.Save(false);
  }
  CStatistics stats;
  stats.Load("stats", "email");
  // The periods load before either name is asked for, the reverse of the order above. The clock
  // still reads 10:58:30, earlier than the time last given to Advance, and the rings must come
  // back unshifted.
  stats.LoadPeriods();
  EXPECT_EQ(Simple(stats, "sent")->GetValue(), 41);
  CStatistic* hits = WithHistory(stats, "hits");
  EXPECT_EQ(hits->GetValue(), 10);
  EXPECT_EQ(hits->Minute()->GetValue(), 3);
  const auto& ring = hits->Minute()->Slots();
  int index = hits->Minute()->Index();
  // Adding the ring size before subtracting keeps the index from going negative when the current
  // slot is near 0.
  EXPECT_EQ(ring[size_t((index + kStatMinuteSlots - 2) % kStatMinuteSlots)], 7);
  // 11:08:30 is in the next hour; the day holds both.
  EXPECT_EQ(hits->Hour()->GetValue(), 3);
  EXPECT_EQ(hits->Hour()->Slots()[size_t((hits->Hour()->Index() + kStatHourSlots - 1) % kStatHourSlots)], 7);
  EXPECT_EQ(hits->Day()->GetValue(), 10);

  CStatistics again;
  again.Load("stats", "email");
  again.Load("stats", "other");  // a second load changes nothing
  EXPECT_EQ(again.Period(1).path, "stats/emailmin.dat");
}

TEST_F(StatisticsTest, AnHourOfSilenceAddsEmptySlots) {
  CStatistics stats;
  stats.Load("stats", "gap");
  CStatistic* s = WithHistory(stats, "s");
  stats.LoadPeriods();
  s->Add(9);
  int minuteIndex = s->Minute()->Index();
  int hourIndex = s->Hour()->Index();
  int dayIndex = s->Day()->Index();
  ScopedClock::Now() += 3600;
  stats.Advance(ScopedClock::Now());
  // 3600 s divided by 300 s is 12 minute slots and one hour slot, while 11:58:30 is still the same
  // day.
  EXPECT_EQ(s->Minute()->Index(), (minuteIndex + 12) % kStatMinuteSlots);
  EXPECT_EQ(s->Hour()->Index(), (hourIndex + 1) % kStatHourSlots);
  EXPECT_EQ(s->Day()->Index(), dayIndex);
  EXPECT_EQ(s->Minute()->Slots()[size_t(minuteIndex)], 9);
  for (int k = 1; k <= 12; ++k)
    EXPECT_EQ(s->Minute()->Slots()[size_t((minuteIndex + k) % kStatMinuteSlots)], 0);
  EXPECT_EQ(s->Day()->GetValue(), 9);
  // A gap longer than a ring leaves it empty.
  stats.Advance(ScopedClock::Now() + 400 * 86400);
  for (int v : s->Day()->Slots()) EXPECT_EQ(v, 0);
}

// A start is rounded down to the slot grid in local time, so 10:58:30 gives 10:55:00 for
// five-minute slots. In the final minute before a larger unit turns over, the start is that minute
// itself: 10:59:30 gives 10:59:00.
TEST_F(StatisticsTest, PeriodsStartOnTheSlotGrid) {
  struct Case {
    int hour, minute, second;
    int slot;
    int64_t expectedHour, expectedMinute, expectedSecond;
  } cases[] = {
      {10, 58, 30, kStatMinuteSlot, 10, 55, 0},
      {10, 59, 30, kStatMinuteSlot, 10, 59, 0},  // the last minute of the hour is kept
      {10, 0, 0, kStatMinuteSlot, 10, 0, 0},
      {10, 1, 40, kStatMinuteSlot, 10, 0, 0},
      {23, 30, 10, kStatHourSlot, 23, 0, 0},
      {22, 59, 10, kStatHourSlot, 22, 59, 0},
      {23, 59, 59, kStatDaySlot, 23, 59, 0},  // the last hour and minute are kept
      {12, 30, 0, kStatDaySlot, 0, 0, 0},
      {0, 0, 1, kStatDaySlot, 0, 0, 0},
  };
  // Oslo is an hour ahead of UTC on this date, so a day aligned to UTC midnight would start at
  // 01:00 local time and fail the day cases.
  for (const char* zone : {"UTC", "Europe/Oslo"}) {
    ScopedZone inZone(zone);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(zone) + " " + std::to_string(c.hour) + ":" + std::to_string(c.minute));
      CStatPeriod period;
      period.Configure("unused", c.slot, 10, 0);
      period.AlignTo(LocalTime(2026, 3, 7, c.hour, c.minute, c.second));  // a Saturday
      EXPECT_EQ(period.start,
                LocalTime(2026, 3, 7, int(c.expectedHour), int(c.expectedMinute), int(c.expectedSecond)));
    }
  }
}

TEST_F(StatisticsTest, DamagedFilesAreReadSafely) {
  {
    CStatistics stats;
    stats.Load("stats", "d");
    CStatistic* h = WithHistory(stats, "h");
    stats.LoadPeriods();
    h->Add(5);
    stats.Save(true);
  }
  // A minute file of another geometry, a cut total file and bad index lines.
  std::string minute = ReadText("stats/dmin.dat");
  // Byte 4 lies within the 12 bytes ahead of the first record, so the slot data itself is left
  // intact.
  std::memset(minute.data() + 4, 0x7f, 1);
  WriteText("stats/dmin.dat", minute);
  // Keeping 12 bytes cuts the file just where the first total begins, so the value of h is gone.
  WriteText("stats/d.dat", ReadText("stats/d.dat").substr(0, 12));
  // The added lines hold a negative offset, an offset beyond the 32-bit range, an empty line and
  // an empty name. The good line for h comes first and must still work.
  WriteText("stats/dmeta.dat",
            ReadText("stats/dmeta.dat") + "bad:0:-40\nhuge:4:12,99999999999,12,12\n\n:0:12\n");
  CStatistics stats;
  stats.Load("stats", "d");
  stats.LoadPeriods();
  CStatisticBase* bad = nullptr;
  stats.FindOrCreate(kStatSimple, "bad", &bad);
  EXPECT_EQ(bad->Offset(), 16);  // the damaged line made nothing; this one is new
  CStatistic* h = WithHistory(stats, "h");
  EXPECT_EQ(h->GetValue(), 0);  // cut away: zero-filled
  // Damage to one file must not spread: the hour ring keeps its 5, while the minute ring is
  // dropped whole.
  EXPECT_EQ(h->Hour()->GetValue(), 5);
  for (int v : h->Minute()->Slots()) EXPECT_EQ(v, 0);
}

TEST_F(StatisticsTest, OldSingleFileIsImported) {
  std::string perHour;
  for (int i = 0; i < 12; ++i) perHour += "3600,";
  fs::create_directory("stats");
  WriteText("stats/vireloft.stats", "[STATISTICS]\nhits=1234\nhitsPerHour=" + perHour + "\nsent=5\n");
  // The samples are placed back from the file's modification time, so setting the clock to it puts
  // the newest one in the current slot.
  ScopedClock::Now() = GetFileModifiedTime("stats/vireloft.stats");
  CStatistics stats;
  // Both names are created before LoadPeriods, which is where the old values reach them.
  stats.Load("stats", "email");
  CStatistic* hits = WithHistory(stats, "hits");
  CStatisticBase* sent = Simple(stats, "sent");
  CStatisticBase* absent = Simple(stats, "absent");
  stats.LoadPeriods();
  EXPECT_EQ(hits->GetValue(), 1234);
  EXPECT_EQ(sent->GetValue(), 5);
  EXPECT_EQ(absent->GetValue(), 0);
  // Each 600-s sample of 3600 per hour fills two 5-minute slots with 300.
  const auto& minute = hits->Minute()->Slots();
  int last = hits->Minute()->Index();
  for (int k = 0; k < 24; ++k)
    EXPECT_EQ(minute[size_t((last - k + kStatMinuteSlots) % kStatMinuteSlots)], 300);
  EXPECT_EQ(minute[size_t((last - 24 + kStatMinuteSlots) % kStatMinuteSlots)], 0);
  int hourLast = hits->Hour()->Index();
  // 24 slots of 300 make two hours of 3600, counted back from the newest slot. Wall-clock hours
  // play no part, so the result holds whatever minute the file was written at.
  EXPECT_EQ(hits->Hour()->Slots()[size_t(hourLast)], 3600);
  EXPECT_EQ(hits->Hour()->Slots()[size_t((hourLast + kStatHourSlots - 1) % kStatHourSlots)], 3600);
  EXPECT_EQ(hits->Hour()->Slots()[size_t((hourLast + kStatHourSlots - 2) % kStatHourSlots)], 0);
  EXPECT_EQ(hits->Day()->GetValue(), 7200);
  // Save was never called, so loading alone has to create the period files.
  EXPECT_TRUE(fs::exists("stats/emailhour.dat"));
}

// Each reconfiguration loads the periods again: the old file is imported
// once, and what was counted since stays, saved or not.
TEST_F(StatisticsTest, LaterPeriodLoadsKeepTheCounts) {
  fs::create_directory("stats");
  WriteText("stats/vireloft.stats", "[STATISTICS]\nReportsIssued=1000\nsent=5\n");
  CStatistics stats;
  stats.Load("stats", "email");
  CStatistic* issued = WithHistory(stats, "ReportsIssued");
  CStatisticBase* sent = Simple(stats, "sent");
  stats.LoadPeriods();
  ASSERT_EQ(issued->GetValue(), 1000);
  issued->Add(1);
  sent->Add(2);
  // Nothing has been saved yet, so this load must neither fall back to the imported 1000 nor add
  // it again. The simple total likewise stays at 5 + 2 = 7.
  stats.LoadPeriods();
  EXPECT_EQ(issued->GetValue(), 1001);
  EXPECT_EQ(sent->GetValue(), 7);
  stats.Save(true);
  issued->Add(1);
  // Repeats the check with one unsaved count and an hour passed, so the reload also has to cope
  // with a later period.
  ScopedClock::Now() += 3600;
  stats.LoadPeriods();
  EXPECT_EQ(issued->GetValue(), 1002);
  stats.Save(true);

  CStatistics again;
  again.Load("stats", "email");
  CStatistic* reread = WithHistory(again, "ReportsIssued");
  again.LoadPeriods();
  EXPECT_EQ(reread->GetValue(), 1002);
}

}  // namespace
}  // namespace vireloft
