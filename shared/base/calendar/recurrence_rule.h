#pragma once

#include <cstdint>

#include "shared/base/calendar/calendar_time.h"

namespace vireloft {

// Frequencies and rule parts, numbered as the rule stores them.
enum RecurrenceFrequency : int32_t {
  kSecondly = 0,
  kMinutely = 1,
  kHourly = 2,
  kDaily = 3,
  kWeekly = 4,
  kMonthly = 5,
  kYearly = 6,
  kNoFrequency = 7,
};
enum RecurrencePart : int {
  kBySecond = 0,
  kByMinute = 1,
  kByHour = 2,
  kByDay = 3,
  kByMonthDay = 4,
  kByYearDay = 5,
  kByWeekNo = 6,
  kByMonth = 7,
  kBySetPos = 8,
  kRulePartCount = 9,
};

// Ends every BY list; an empty list starts with it.
inline constexpr int16_t kRuleListEnd = 32639;
// Stored for a number too large for its field: outside every accepted range,
// so the iterator refuses the rule.
inline constexpr int16_t kRuleValueTooLarge = INT16_MIN;

// A parsed RRULE value. Plain data; the BY lists are fixed arrays ended by
// kRuleListEnd, each holding at most its capacity minus one values. BYDAY
// entries code sign * (weekday + 8 * position), weekday 1 Sunday .. 7 Saturday.
class CRecurrenceRule {
 public:
  int32_t freq = kNoFrequency;
  CCalendarTime until;
  int32_t count = 0;
  int16_t interval = 1;
  int32_t weekStart = 2;
  int16_t bySecond[61];
  int16_t byMinute[61];
  int16_t byHour[25];
  int16_t byDay[364];
  int16_t byMonthDay[32];
  int16_t byYearDay[367];
  int16_t byWeekNo[54];
  int16_t byMonth[13];
  int16_t bySetPos[367];

  CRecurrenceRule() { SetDefaults(); }
  void Clear();
  void SetDefaults();
  // 0, or -3 for a null or empty text. An unknown rule part ends the parsing
  // silently; values are stored as given (see kRuleValueTooLarge).
  int Parse(const char* text);

  // The list of a rule part and its capacity.
  int16_t* List(int part);
  const int16_t* List(int part) const;
  static int ListCapacity(int part);
  static int ListLength(const int16_t* list, int capacity);
};

int FrequencyFromName(const char* name);
int WeekdayFromName(const char* name);
const char* FrequencyName(int value);
int ByDayWeekday(int value);
int ByDayPosition(int value);

}  // namespace vireloft
