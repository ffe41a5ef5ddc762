/*
 * Checks recurrence rules in two stages, then the linked value list. Parse is lenient: it stores
 * what it read, including values that make no sense, and CRecurrenceIterator::Start is where a
 * rule is refused. After a successful Start, each Next gives the following occurrence, and a null
 * time marks the end. The Occurrences helper runs that whole sequence and returns strings, so most
 * cases are a start, a rule and the expected dates.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/base/calendar/recurrence_iterator.h"
#include "shared/base/calendar/recurrence_rule.h"
#include "shared/base/calendar/value_list.h"
#include "shared/base/text/str_buf.h"
#include "tests/base/calendar/calendar_test_support.h"

namespace vireloft {
namespace {

using testing::Text;

// The rule's lists are fixed arrays closed by kRuleListEnd, so the loop relies on that marker
// being present even in a full list.
std::vector<std::string> List(const int16_t* list) {
  std::vector<std::string> values;
  for (int i = 0; list[i] != kRuleListEnd; ++i) values.push_back(std::to_string(list[i]));
  return values;
}

// The first n occurrences, or {"refused"}.
std::vector<std::string> Occurrences(const char* start, const char* ruleText, int n) {
  // The result of Parse is not looked at, because a bad rule is expected to be refused by Start.
  CRecurrenceRule rule;
  rule.Parse(ruleText);
  CCalendarTime time;
  time.Parse(start);
  CRecurrenceIterator iterator;
  if (iterator.Start(rule, time) != 0) return {"refused"};
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    const CCalendarTime next = iterator.Next();
    // Asking for one occurrence more than COUNT makes "end" appear, which proves that the rule
    // stopped and did not merely reach n.
    if (next.IsNull()) {
      out.push_back("end");
      break;
    }
    // A start with a T at index 8 has a time of day and keeps 15 characters; a plain date such as
    // 20240131 ends there and keeps 8.
    out.push_back(Text(next).substr(0, start[8] == 'T' ? 15 : 8));
  }
  return out;
}

// The same rule object is parsed again and again, so each call must also clear what the last one
// left. The defaults are an interval of 1 and a week starting on Monday, which is 2.
TEST(RecurrenceRule, Parse) {
  CRecurrenceRule rule;
  EXPECT_EQ(rule.Parse("FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU"), 0);
  EXPECT_EQ(rule.freq, kYearly);
  EXPECT_EQ(List(rule.byMonth), std::vector<std::string>{"10"});
  EXPECT_EQ(List(rule.byDay), std::vector<std::string>{"-9"});
  EXPECT_EQ(rule.interval, 1);
  EXPECT_EQ(rule.weekStart, 2);

  EXPECT_EQ(rule.Parse("FREQ=WEEKLY;INTERVAL=2;WKST=SU;BYDAY=MO,+2TU,-1 FR"), 0);
  EXPECT_EQ(rule.interval, 2);
  EXPECT_EQ(rule.weekStart, 1);
  // A BYDAY entry packs position and weekday as position * 8 + weekday, with the sign over the
  // whole: +2TU is 2 * 8 + 3 = 19 and -1 FR is -(8 + 6) = -14. A plain MO has position 0 and is
  // just 2.
  EXPECT_EQ(List(rule.byDay), (std::vector<std::string>{"2", "19", "-14"}));

  EXPECT_EQ(rule.Parse("FREQ=DAILY;COUNT=10;X-NAME=1;BYHOUR=9"), 0);
  EXPECT_EQ(rule.count, 10);
  // The unknown X-NAME part ends the reading: COUNT before it is kept, BYHOUR after it is not, and
  // the result is still 0.
  EXPECT_TRUE(List(rule.byHour).empty());

  EXPECT_EQ(rule.Parse("FREQ=daily;UNTIL=19971224T000000Z"), 0);
  // An unknown frequency, here one in lower case, does not end the reading, since UNTIL after it
  // is stored.
  EXPECT_EQ(rule.freq, kNoFrequency);
  EXPECT_TRUE(rule.until.IsUtc());
  EXPECT_EQ(Text(rule.until), "19971224T000000");
  EXPECT_EQ(rule.Parse(""), -3);
  EXPECT_EQ(rule.Parse(nullptr), -3);

  // This makes 61 values for a list that holds 60; the last is dropped without an error. The
  // weekday list below does the same with 401 values and room for 363.
  std::string many = "BYSECOND=0";
  for (int i = 1; i < 61; ++i) many += "," + std::to_string(i % 60);
  EXPECT_EQ(rule.Parse(many.c_str()), 0);
  EXPECT_EQ(List(rule.bySecond).size(), 60u);
  std::string days = "BYDAY=MO";
  for (int i = 0; i < 400; ++i) days += ",TU";
  EXPECT_EQ(rule.Parse(days.c_str()), 0);
  EXPECT_EQ(List(rule.byDay).size(), 363u);

  // Numbers too large for their fields are kept as values the iterator refuses.
  EXPECT_EQ(rule.Parse("FREQ=DAILY;INTERVAL=70000;COUNT=99999999999;BYHOUR=99999"), 0);
  EXPECT_EQ(rule.interval, 0);
  EXPECT_EQ(rule.count, -1);
  EXPECT_EQ(rule.byHour[0], kRuleValueTooLarge);
}

TEST(RecurrenceRule, Names) {
  EXPECT_EQ(FrequencyFromName("MONTHLY"), kMonthly);
  EXPECT_EQ(FrequencyFromName("monthly"), kNoFrequency);
  EXPECT_EQ(WeekdayFromName("SA"), 7);
  EXPECT_EQ(WeekdayFromName("XX"), 0);
  EXPECT_STREQ(FrequencyName(7), "NEVER");
  EXPECT_STREQ(FrequencyName(0), "SECONDLY");
  // Unpacking takes the sign off first: 9 is 1 * 8 + 1, so -9 is the last Sunday. Position 0 means
  // that no position was given.
  EXPECT_EQ(ByDayWeekday(-9), 1);
  EXPECT_EQ(ByDayPosition(-9), -1);
  EXPECT_EQ(ByDayWeekday(19), 3);
  EXPECT_EQ(ByDayPosition(19), 2);
  EXPECT_EQ(ByDayPosition(2), 0);
}

// A start that does not match the rule is not returned: BYYEARDAY=-1 from 1 January begins on 31
// December. WKST matters once INTERVAL is above 1: with weeks from Monday, Tuesday 5 and Sunday 10
// August 1997 share a week and the next pair is 19 and 24; with weeks from Sunday, the 10th would
// fall in a skipped week.
TEST(RecurrenceIterator, Occurrences) {
  struct Case {
    const char* start;
    const char* rule;
    int n;
    std::vector<std::string> dates;
  } cases[] = {
      {"19701025T030000",
       "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU",
       3,
       {"19701025T030000", "19711031T030000", "19721029T030000"}},
      {"20240228T090000",
       "FREQ=DAILY;COUNT=3",
       4,
       {"20240228T090000", "20240229T090000", "20240301T090000", "end"}},
      {"20240103T100000",
       "FREQ=WEEKLY;BYDAY=MO,WE,FR",
       4,
       {"20240103T100000", "20240105T100000", "20240108T100000", "20240110T100000"}},
      // The start is an occurrence of BYMONTHDAY=-1 and is returned.
      {"20240131", "FREQ=MONTHLY;BYMONTHDAY=-1", 4, {"20240131", "20240229", "20240331", "20240430"}},
      // A month without a fifth Friday is skipped, not refused.
      {"20240201T090000", "FREQ=MONTHLY;BYDAY=5FR;COUNT=2", 3, {"20240329T090000", "20240531T090000", "end"}},
      {"20240101T090000",
       "FREQ=YEARLY;BYYEARDAY=1;BYMONTH=1;COUNT=2",
       2,
       {"20240101T090000", "20250101T090000"}},
      {"20240101T090000", "FREQ=YEARLY;BYYEARDAY=-1;COUNT=2", 2, {"20241231T090000", "20251231T090000"}},
      // Every day of January in date order, not grouped by weekday.
      {"19980101T090000",
       "FREQ=YEARLY;BYMONTH=1;BYDAY=SU,MO,TU,WE,TH,FR,SA",
       3,
       {"19980101T090000", "19980102T090000", "19980103T090000"}},
      {"19970902T090000", "FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=13", 2, {"19980213T090000", "19980313T090000"}},
      {"20070115T090000",
       "FREQ=MONTHLY;BYMONTHDAY=15,30;COUNT=5",
       5,
       {"20070115T090000", "20070130T090000", "20070215T090000", "20070315T090000", "20070330T090000"}},
      {"19970805T090000",
       "FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=MO",
       4,
       {"19970805T090000", "19970810T090000", "19970819T090000", "19970824T090000"}},
      {"19970904T090000",
       "FREQ=MONTHLY;COUNT=3;BYDAY=TU,WE,TH;BYSETPOS=3",
       4,
       {"19970904T090000", "19971007T090000", "19971106T090000", "end"}},
      {"19970512T090000", "FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO", 2, {"19970512T090000", "19980511T090000"}},
      {"20371231T120000", "FREQ=YEARLY", 3, {"20371231T120000", "20381231T120000", "20391231T120000"}},
      {"99981231T120000", "FREQ=YEARLY", 3, {"99981231T120000", "99991231T120000", "end"}},
      {"20240101T000000", "FREQ=DAILY;INTERVAL=32767;COUNT=2", 2, {"20240101T000000", "21130918T000000"}},
      // Refused: rules outside RFC 5545.
      {"20240101T000000", "FREQ=DAILY;INTERVAL=0", 1, {"refused"}},
      {"20240101T000000", "FREQ=DAILY;COUNT=-2", 1, {"refused"}},
      {"20240101T000000", "FREQ=YEARLY;BYMONTH=13", 1, {"refused"}},
      {"20240101T000000", "FREQ=DAILY;BYHOUR=24", 1, {"refused"}},
      {"20240101T000000", "FREQ=MONTHLY;BYMONTHDAY=0", 1, {"refused"}},
      {"20240101T000000", "FREQ=MONTHLY;BYDAY=54MO", 1, {"refused"}},
      {"20240101T000000", "FREQ=WEEKLY;BYDAY=XX", 1, {"refused"}},
      {"20240101T000000", "FREQ=MONTHLY;BYWEEKNO=10", 1, {"refused"}},
      {"20240101T000000", "FREQ=WEEKLY;BYMONTHDAY=1", 1, {"refused"}},
      {"20240101T000000", "FREQ=DAILY;BYDAY=1MO", 1, {"refused"}},
      {"20240101T000000", "FREQ=HOURLY;INTERVAL=2;BYHOUR=1", 1, {"refused"}},
      {"20240101T000000", "FREQ=DAILY;WKST=XX", 1, {"refused"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Occurrences(c.start, c.rule, c.n), c.dates) << c.start << " " << c.rule;
}

// The start has no zone, so the clock time of UNTIL is compared with it directly. UNTIL is
// inclusive: 1, 2 and 3 January at 09:00 make three occurrences.
TEST(RecurrenceIterator, UntilInTheStartZone) {
  CRecurrenceRule rule;
  rule.Parse("FREQ=DAILY;UNTIL=20240103T090000Z");
  CCalendarTime start;
  start.Parse("20240101T090000");
  CRecurrenceIterator iterator;
  ASSERT_EQ(iterator.Start(rule, start), 0);
  int count = 0;
  while (!iterator.Next().IsNull()) ++count;
  EXPECT_EQ(count, 3);
  // Reaching the end neither counts as an occurrence nor overwrites last, and a further Next stays
  // null.
  EXPECT_EQ(iterator.occurrenceNo, 3);
  EXPECT_EQ(Text(iterator.last), "20240103T090000");
  EXPECT_TRUE(iterator.Next().IsNull());
}

TEST(RecurrenceHostile, StopsAtTheLimits) {
  // No 30 February: the iterator gives up at the last year, without hanging.
  EXPECT_EQ(Occurrences("20240101T000000", "FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30", 1),
            std::vector<std::string>{"end"});
  EXPECT_EQ(Occurrences("20240101T000000", "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30", 1),
            std::vector<std::string>{"end"});
  // Rules that select nothing end at once rather than at the step limit.
  EXPECT_EQ(Occurrences("19970902T090000", "FREQ=HOURLY;BYSETPOS=3;UNTIL=19970902T170000Z", 1),
            std::vector<std::string>{"end"});
  // One hour holds a single candidate, at the start's minute and second, so there is no third one
  // to pick in any hour.
  EXPECT_EQ(Occurrences("19970902T090000", "FREQ=HOURLY;BYSETPOS=3", 1), std::vector<std::string>{"end"});
  EXPECT_EQ(Occurrences("19970902T090000", "FREQ=DAILY;BYMONTH=2;BYMONTHDAY=30;BYSETPOS=1", 1),
            std::vector<std::string>{"end"});
  // An iterator that was never started answers as one that has ended.
  CRecurrenceIterator fresh;
  EXPECT_TRUE(fresh.Next().IsNull());
}

// The calls build the list out of order: 2, then 1 2, then 1 2 4, then 1 2 3 4, and at last 0 in
// front through the comparison function.
TEST(ValueList, LinksAndSerials) {
  CValueList list;
  CValueList other;
  EXPECT_NE(list.Serial(), other.Serial());
  auto* two = list.Append(2);
  list.Prepend(1);
  list.InsertAfter(two, 4);
  list.InsertBefore(list.Tail(), 3);
  list.InsertSorted(0, [](int32_t a, int32_t b) { return a < b ? -1 : (a > b ? 1 : 0); });
  EXPECT_EQ(list.Count(), 5);
  std::vector<int32_t> values;
  // The callback takes its context as a void pointer, so the lambda captures nothing and casts the
  // pointer back to the vector.
  list.ForEach([](int32_t v, void* out) { static_cast<std::vector<int32_t>*>(out)->push_back(v); }, &values);
  EXPECT_EQ(values, (std::vector<int32_t>{0, 1, 2, 3, 4}));
  int32_t wanted = 3;
  auto* three = list.Find([](int32_t v, void* w) { return v == *static_cast<int32_t*>(w); }, &wanted);
  ASSERT_NE(three, nullptr);
  // Serials follow the order of creation and not the position: 3 was added after 2.
  EXPECT_GT(three->serial, two->serial);
  EXPECT_EQ(list.Remove(three), 3);
  EXPECT_EQ(list.Count(), 4);
  // Removing 3 joins its neighbours, so 4 now follows 2.
  EXPECT_EQ(CValueList::ValueOf(CValueList::NextOf(two)), 4);
  list.RemoveAll();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Head(), nullptr);
}

}  // namespace
}  // namespace vireloft
