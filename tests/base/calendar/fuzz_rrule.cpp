#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shared/base/calendar/recurrence_iterator.h"
#include "shared/base/calendar/recurrence_rule.h"

// A rule over arbitrary bytes ("DTSTART|RRULE", or the rule alone from a
// fixed start): Parse, Start and up to 1,000 Next calls, whose occurrences
// never go backwards.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vireloft;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t bar = input.find('|');
  CCalendarTime start;
  std::string ruleText = input;
  if (bar != std::string::npos) {
    start.Parse(input.substr(0, bar).c_str());
    ruleText = input.substr(bar + 1);
  }
  if (start.IsNull()) start.Parse("19970902T090000");
  CRecurrenceRule rule;
  rule.Parse(ruleText.c_str());
  CRecurrenceIterator iterator;
  if (iterator.Start(rule, start) != 0) return 0;
  int64_t previous = INT64_MIN;
  for (int i = 0; i < 1000; ++i) {
    const CCalendarTime next = iterator.Next();
    if (next.IsNull()) break;
    const int64_t seconds = next.FieldSeconds();
    if (seconds <= previous) std::abort();
    previous = seconds;
  }
  return 0;
}
