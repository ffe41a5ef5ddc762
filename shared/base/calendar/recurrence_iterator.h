#pragma once

#include <cstdint>
#include <vector>

#include "shared/base/calendar/calendar_time.h"
#include "shared/base/calendar/recurrence_rule.h"

namespace vireloft {

// Named limits of the iterator.
struct RecurrenceLimits {
  // Periods walked without an occurrence before Next gives up.
  static constexpr int64_t kMaxEmptySteps = 10'000'000;
};

// Produces, one call at a time, the date-times a rule generates from a start
// time, as RFC 5545 defines them: each period of the frequency (year, month,
// week, day, hour, minute, second) gives its candidate days and times, the
// BYxxx parts expand or limit them, BYSETPOS picks from the sorted set, and
// occurrences before the start are skipped. The start itself is returned only
// when the rule produces it. An iterator belongs to one caller.
class CRecurrenceIterator {
 public:
  CCalendarTime dtStart;
  CCalendarTime last;  // the last occurrence returned
  CRecurrenceRule rule;
  int32_t occurrenceNo = 0;

  CRecurrenceIterator() = default;
  virtual ~CRecurrenceIterator() = default;

  // 0, or -3 for a rule outside RFC 5545 (interval below 1, negative count,
  // values out of range, parts the frequency does not allow, or a set of
  // hours, minutes or seconds the interval never reaches). After -3 Next
  // gives null times.
  int Start(const CRecurrenceRule& newRule, const CCalendarTime& start);
  // The next occurrence, or a null time when there is none (count or until
  // reached, year 9999 passed, or kMaxEmptySteps periods without one).
  CCalendarTime Next();

 private:
  struct YearInfo {
    int year = 0;
    int yearLength = 0;
    int nextYearLength = 0;
    int64_t yearOrdinal = 0;  // days from 1970 of 1 January
    int yearWeekday = 0;      // 0 Monday
    int monthRange[13] = {};  // days of the year before each month
    std::vector<int8_t> monthOf, monthDayOf, negMonthDayOf, weekdayOf;
    std::vector<char> weekNoMask;
    std::vector<char> nthWeekdayMask;
    int nthMonth = 0;
  };

  void BuildYear(int year);
  void BuildNthWeekdays(int month);
  bool DayPasses(int index) const;
  void FillPeriod();
  bool Advance();
  bool NormaliseDay();
  // The earliest moment the current period can hold, as field seconds.
  int64_t PeriodStart() const;
  std::vector<int> TimesOf(int h, int m, int s) const;

  bool started_ = false;
  bool done_ = true;
  int freq_ = kNoFrequency;
  int interval_ = 1;
  int weekStart_ = 0;  // 0 Monday
  std::vector<int> byMonth_, byWeekNo_, byYearDay_, byMonthDay_, byNegMonthDay_, bySetPos_;
  std::vector<int> byWeekday_;  // 0 Monday
  std::vector<std::pair<int, int>> byNthWeekday_;
  std::vector<int> byHour_, byMinute_, bySecond_;
  bool hasHour_ = false, hasMinute_ = false, hasSecond_ = false;
  std::vector<int> timeSet_;  // seconds of the day, sorted
  int64_t startSeconds_ = 0;
  int64_t untilSeconds_ = 0;
  bool hasUntil_ = false;

  int year_ = 0, month_ = 0, day_ = 0, hour_ = 0, minute_ = 0, second_ = 0, weekday_ = 0;
  bool filtered_ = false;
  bool firstPeriod_ = true;
  YearInfo info_;
  std::vector<int64_t> pending_;  // occurrences of the current period, as field seconds
  size_t pendingIndex_ = 0;
  std::vector<int> periodTimes_;
};

}  // namespace vireloft
