// Occurrences per second of the recurrence iterator over 10,000 occurrences
// of six rules, and zone offset lookups per second; compare with
// bench/recurrence_bench.py (dateutil.rrule and zoneinfo on the same work).
#include <benchmark/benchmark.h>

#include <string>

#include "shared/base/calendar/icalendar.h"
#include "shared/base/calendar/recurrence_iterator.h"
#include "shared/base/calendar/recurrence_rule.h"
#include "shared/base/calendar/time_zone.h"

namespace {

constexpr int kOccurrences = 10000;
// The benchmark argument is an index into this list, so the DenseRange of BM_Recurrence has to
// change with it.
constexpr const char* kRules[] = {
    "FREQ=DAILY",
    "FREQ=WEEKLY;BYDAY=MO,WE,FR",
    "FREQ=MONTHLY;BYDAY=-1FR",
    "FREQ=MONTHLY;BYMONTHDAY=1,15",
    "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU",
    "FREQ=HOURLY;INTERVAL=3",
};

void BM_Recurrence(benchmark::State& state) {
  const char* text = kRules[state.range(0)];
  state.SetLabel(text);
  vireloft::CRecurrenceRule rule;
  rule.Parse(text);
  vireloft::CCalendarTime start;
  start.Parse("20000101T090000");
  int64_t produced = 0;
  for (auto _ : state) {
    // A new iterator for each pass, so the cost of Start is spread over the 10,000 occurrences.
    vireloft::CRecurrenceIterator iterator;
    if (iterator.Start(rule, start) != 0) {
      state.SkipWithError("rule refused");
      return;
    }
    for (int i = 0; i < kOccurrences; ++i) {
      // A null time means the rule has run out. Counting what was really produced keeps a rule
      // that ends early from being credited with the full number.
      if (iterator.Next().IsNull()) break;
      ++produced;
    }
  }
  state.SetItemsProcessed(produced);
}
BENCHMARK(BM_Recurrence)->DenseRange(0, 5);

void BM_GetUtcOffset(benchmark::State& state) {
  std::string path = __FILE__;
  // The fixture is found relative to this source file. If the path has no slash, npos + 1 wraps to
  // 0 and the prefix is empty.
  path = path.substr(0, path.find_last_of('/') + 1) + "../tests/fixtures/calendar/berlin_rules.ics";
  vireloft::CTimeZoneCollection::UseFileForTests(path.c_str());
  vireloft::CTimeZone* zone = vireloft::CTimeZoneCollection::Get()->FindZone("Test/Berlin");
  if (zone == nullptr) {
    state.SkipWithError("berlin_rules.ics not found");
    return;
  }
  vireloft::CCalendarTime time;
  time.Parse("20240101T120000");
  int64_t sum = 0;
  int step = 0;
  for (auto _ : state) {
    // Walks through days 1 to 28 of each month, dates that exist even in February: step 27 is 28
    // January, step 28 is 1 February, and step 336 is 1 January again. Changing dates keep the
    // look-up from answering one question repeatedly.
    time.day = int8_t(1 + step % 28);
    time.month = int8_t(1 + step / 28 % 12);
    ++step;
    sum += zone->GetUtcOffset(time, nullptr);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetUtcOffset);

}  // namespace
