/*
 * Expands a recurrence rule into its occurrence times, one per call, working in whole periods of
 * the rule's frequency, from a year down to a second. Start checks the rule and fills missing
 * parts from the start time; until it succeeds, Next gives only null times. Next hands out the
 * queued times of the current period and, once the queue is empty, has Advance move the
 * year-to-second cursor and FillPeriod filter the period's days and combine them with times of
 * day. BuildYear and BuildNthWeekdays cache per-day tables that DayPasses reads. Limits are
 * compared as clock seconds, not as UTC instants.
 */
#include "shared/base/calendar/recurrence_iterator.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>

#include "shared/base/calendar/time_zone.h"

namespace vireloft {

namespace {

// Rounds towards minus infinity, where C++ division rounds towards zero: -1 / 7 gives 0 and is
// corrected to -1.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The result lies in [0, b) for a positive b, also when a is negative: FloorMod(-1, 7) is -1 + 7 =
// 6. The weekday and carry arithmetic below depends on this.
int64_t FloorMod(int64_t a, int64_t b) { return a - b * FloorDiv(a, b); }

// Weekdays here count from Monday (0) to Sunday (6); 1970-01-01 was a Thursday.
int WeekdayOfDays(int64_t days) { return int(FloorMod(days + 3, 7)); }
// Rule weekdays count from Sunday (1) to Saturday (7): 1 becomes 6 and 2 becomes 0.
int FromRuleWeekday(int weekday) { return (weekday + 5) % 7; }

// December asks for month 13, so this relies on GregorianDays carrying an excess month into the
// next year.
int MonthLength(int year, int month) {
  return int(GregorianDays(year, month + 1, 1) - GregorianDays(year, month, 1));
}

bool Contains(const std::vector<int>& values, int value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

void SortUnique(std::vector<int>* values) {
  std::sort(values->begin(), values->end());
  values->erase(std::unique(values->begin(), values->end()), values->end());
}

// The values of a list, or false when one lies outside [low, high] or is 0
// where zero is not allowed.
bool ReadList(const int16_t* list, int capacity, int low, int high, bool allowZero, std::vector<int>* out) {
  // Values are appended as they are checked, so after a false result the output holds those that
  // came before the bad one.
  const int n = CRecurrenceRule::ListLength(list, capacity);
  for (int i = 0; i < n; ++i) {
    const int v = list[i];
    if (v < low || v > high || (v == 0 && !allowZero)) return false;
    out->push_back(v);
  }
  return true;
}

// The values of a list that an interval stepping from start reaches.
std::vector<int> Reachable(int start, const std::vector<int>& values, int interval, int base) {
  std::vector<int> result;
  // Stepping by interval modulo base visits just the values that differ from start by a multiple
  // of their greatest common divisor. With start 1, interval 6 and base 24 the divisor is 6, so of
  // {1, 2, 7} only 1 and 7 stay.
  const int divisor = std::gcd(interval, base);
  for (int v : values) {
    if (divisor == 1 || FloorMod(v - start, divisor) == 0) result.push_back(v);
  }
  return result;
}

// Steps value by interval modulo base until it lands in the set: the carry
// and the new value, or false when it never does.
bool ModDistance(int* value, const std::vector<int>& set, int interval, int base, int64_t* carry) {
  int64_t accumulator = 0;
  int64_t v = *value;
  // The steps repeat after at most base rounds, so a longer search would find nothing new. From 22
  // with interval 5, base 24 and the set {3}, the first step reaches 27, giving value 3 and carry
  // 1. On failure neither value nor carry is written.
  for (int i = 1; i <= base; ++i) {
    v += interval;
    accumulator += FloorDiv(v, base);
    v = FloorMod(v, base);
    if (Contains(set, int(v))) {
      *value = int(v);
      *carry = accumulator;
      return true;
    }
  }
  return false;
}

}  // namespace

// Returns 0 or kCalendarMalformed. State from an earlier rule is dropped first, and done_ stays
// true until the checks and set-up are over, so an early return leaves an iterator that yields
// nothing.
int CRecurrenceIterator::Start(const CRecurrenceRule& newRule, const CCalendarTime& start) {
  rule = newRule;
  dtStart = start;
  last = start;
  occurrenceNo = 0;
  started_ = false;
  done_ = true;
  pending_.clear();
  pendingIndex_ = 0;
  for (auto* list : {&byMonth_, &byWeekNo_, &byYearDay_, &byMonthDay_, &byNegMonthDay_, &bySetPos_,
                     &byWeekday_, &byHour_, &byMinute_, &bySecond_, &timeSet_, &periodTimes_}) {
    list->clear();
  }
  byNthWeekday_.clear();
  info_ = YearInfo();

  if (rule.interval < 1 || rule.count < 0 || rule.freq < 0 || rule.freq > kNoFrequency)
    return kCalendarMalformed;
  if (rule.weekStart < 1 || rule.weekStart > 7) return kCalendarMalformed;
  // The comparisons of freq_ rely on the order of the constants, from kSecondly up to kYearly with
  // kNoFrequency above them; freq_ > kHourly means a period of a day or longer.
  freq_ = rule.freq;
  interval_ = rule.interval;
  weekStart_ = FromRuleWeekday(rule.weekStart);

  std::vector<int> seconds, minutes, hours, monthDays, days;
  const auto read = [&](int part, int low, int high, bool zero, std::vector<int>* out) {
    return ReadList(rule.List(part), CRecurrenceRule::ListCapacity(part), low, high, zero, out);
  };
  if (!read(kBySecond, 0, 60, true, &seconds) || !read(kByMinute, 0, 59, true, &minutes) ||
      !read(kByHour, 0, 23, true, &hours) || !read(kByMonthDay, -31, 31, false, &monthDays) ||
      !read(kByYearDay, -366, 366, false, &byYearDay_) || !read(kByWeekNo, -53, 53, false, &byWeekNo_) ||
      !read(kByMonth, 1, 12, false, &byMonth_) || !read(kBySetPos, -366, 366, false, &bySetPos_)) {
    return kCalendarMalformed;
  }
  // BYDAY entries pack a weekday and a position into one value. They are checked here but kept
  // packed, and are split only once the defaults are settled.
  const int dayCount = CRecurrenceRule::ListLength(rule.byDay, CRecurrenceRule::ListCapacity(kByDay));
  bool positions = false;
  for (int i = 0; i < dayCount; ++i) {
    const int weekday = ByDayWeekday(rule.byDay[i]);
    const int position = ByDayPosition(rule.byDay[i]);
    if (weekday < 1 || weekday > 7 || position < -53 || position > 53) return kCalendarMalformed;
    if (position != 0) positions = true;
    days.push_back(rule.byDay[i]);
  }
  // Parts RFC 5545 does not allow with the frequency.
  if (!byWeekNo_.empty() && freq_ != kYearly) return kCalendarMalformed;
  // BYYEARDAY remains allowed for yearly rules and for hourly and shorter ones.
  if (!byYearDay_.empty() && (freq_ == kDaily || freq_ == kWeekly || freq_ == kMonthly))
    return kCalendarMalformed;
  if (!monthDays.empty() && freq_ == kWeekly) return kCalendarMalformed;
  // A numbered weekday such as the second Tuesday needs a month or a year to count in, and a
  // yearly rule with week numbers offers neither.
  if (positions && (freq_ < kMonthly || freq_ == kNoFrequency || (freq_ == kYearly && !byWeekNo_.empty())))
    return kCalendarMalformed;

  // The order matters: month and year are known to be in range before MonthLength is called with
  // them.
  if (start.month < 1 || start.month > 12 || start.day < 1 || start.year < kCalendarMinYear ||
      start.year > kCalendarMaxYear || start.day > MonthLength(start.year, start.month) || start.hour < 0 ||
      start.hour > 23 || start.minute < 0 || start.minute > 59 || start.second < 0 || start.second > 59) {
    return kCalendarMalformed;
  }
  // Without a frequency there is nothing to expand. Start succeeds, but done_ is still true, so
  // the first call of Next returns a null time.
  if (freq_ == kNoFrequency) {
    started_ = true;
    return 0;
  }

  // A date-only start is expanded as midnight, which gives the cursor and the seconds comparison
  // real clock fields.
  CCalendarTime startClock = start;
  if (start.IsDateOnly()) startClock.hour = startClock.minute = startClock.second = 0;
  year_ = start.year;
  month_ = start.month;
  day_ = start.day;
  hour_ = startClock.hour;
  minute_ = startClock.minute;
  second_ = startClock.second;
  weekday_ = WeekdayOfDays(GregorianDays(year_, month_, day_));
  startSeconds_ = startClock.FieldSeconds();

  // Defaults from the start, as RFC 5545 takes the missing parts from DTSTART.
  if (byWeekNo_.empty() && byYearDay_.empty() && monthDays.empty() && days.empty()) {
    // A yearly rule from 15 March with no day parts becomes month 3, day 15; a BYMONTH in the rule
    // is kept. A day that a month lacks is skipped, not moved: a start on 29 February recurs only
    // in leap years.
    if (freq_ == kYearly) {
      if (byMonth_.empty()) byMonth_.push_back(start.month);
      monthDays.push_back(start.day);
    } else if (freq_ == kMonthly) {
      monthDays.push_back(start.day);
    } else if (freq_ == kWeekly) {
      days.push_back(start.DayOfWeek());
    }
  }
  // Positive and negative month days go to separate lists because DayPasses looks them up in
  // different tables.
  for (int v : monthDays) (v > 0 ? byMonthDay_ : byNegMonthDay_).push_back(v);
  for (int v : days) {
    const int weekday = FromRuleWeekday(ByDayWeekday(v));
    const int position = ByDayPosition(v);
    if (position == 0) {
      byWeekday_.push_back(weekday);
    } else {
      byNthWeekday_.emplace_back(weekday, position);
    }
  }

  // A leap second never names a real time.
  const bool hadSeconds = !seconds.empty();
  // A list holding only 60 is refused, because once emptied it would be taken for a missing part
  // and filled from the start.
  seconds.erase(std::remove(seconds.begin(), seconds.end(), 60), seconds.end());
  if (hadSeconds && seconds.empty()) return kCalendarMalformed;

  // The same scheme serves hours, minutes and seconds. A part finer than the frequency defaults to
  // the start's value. At the frequency itself the list is cut to the values the interval can
  // reach, and an empty result refuses the rule: hourly with interval 2 from 9:00 never meets
  // BYHOUR=10. In a rule of a shorter frequency the list stays whole and Advance tests it. The has
  // flag tells whether the part restricts the cursor.
  hasHour_ = !hours.empty() || freq_ > kHourly;
  if (hours.empty()) {
    if (freq_ > kHourly) byHour_.push_back(hour_);
  } else {
    byHour_ = freq_ == kHourly ? Reachable(hour_, hours, interval_, 24) : hours;
    if (byHour_.empty()) return kCalendarMalformed;
  }
  hasMinute_ = !minutes.empty() || freq_ > kMinutely;
  if (minutes.empty()) {
    if (freq_ > kMinutely) byMinute_.push_back(minute_);
  } else {
    byMinute_ = freq_ == kMinutely ? Reachable(minute_, minutes, interval_, 60) : minutes;
    if (byMinute_.empty()) return kCalendarMalformed;
  }
  hasSecond_ = !seconds.empty() || freq_ > kSecondly;
  if (seconds.empty()) {
    if (freq_ > kSecondly) bySecond_.push_back(second_);
  } else {
    bySecond_ = freq_ == kSecondly ? Reachable(second_, seconds, interval_, 60) : seconds;
    if (bySecond_.empty()) return kCalendarMalformed;
  }
  // Duplicates must go before times are built: an hour listed twice would otherwise give each of
  // its times twice and shift the set positions.
  for (auto* list : {&byMonth_, &byWeekNo_, &byYearDay_, &byMonthDay_, &byNegMonthDay_, &bySetPos_,
                     &byWeekday_, &byHour_, &byMinute_, &bySecond_}) {
    SortUnique(list);
  }
  std::sort(byNthWeekday_.begin(), byNthWeekday_.end());
  byNthWeekday_.erase(std::unique(byNthWeekday_.begin(), byNthWeekday_.end()), byNthWeekday_.end());

  // For periods of a day or longer the times of day are the same on each day, so they are computed
  // once, as seconds after midnight: hours 9 and 17 at minute 30 give 34200 and 63000.
  if (freq_ > kHourly) {
    for (int h : byHour_)
      for (int m : byMinute_)
        for (int s : bySecond_) timeSet_.push_back(h * 3600 + m * 60 + s);
    std::sort(timeSet_.begin(), timeSet_.end());
  } else if ((hasHour_ && !Contains(byHour_, hour_)) ||
             (freq_ <= kMinutely && hasMinute_ && !Contains(byMinute_, minute_)) ||
             (freq_ == kSecondly && hasSecond_ && !Contains(bySecond_, second_))) {
    // The start's own hour, minute or second is excluded, so the first period yields nothing and
    // Next moves on through Advance.
    periodTimes_.clear();
  } else {
    periodTimes_ = TimesOf(hour_, minute_, second_);
  }

  hasUntil_ = !rule.until.IsNull();
  if (hasUntil_) {
    CCalendarTime until = rule.until;
    // Occurrences are compared by their clock fields, so a UTC limit is first expressed in the
    // start's zone. When the start has no zone, the limit's fields are used as they stand.
    const bool untilUtc = until.IsUtc() || until.zone == CCalendarTime::UtcZone();
    if (untilUtc && start.zone != nullptr && start.zone != CCalendarTime::UtcZone())
      until = until.InZone(start.zone);
    // A date-only limit counts as midnight at the beginning of that day.
    if (until.IsDateOnly()) until.hour = until.minute = until.second = 0;
    untilSeconds_ = until.FieldSeconds();
  }
  started_ = true;
  done_ = false;
  firstPeriod_ = true;
  if (!bySetPos_.empty()) {
    // A set position beyond every period's set selects nothing, ever.
    const int64_t days = freq_ == kYearly ? 366 : freq_ == kMonthly ? 31 : freq_ == kWeekly ? 7 : 1;
    // TimesOf is called here only for its size, which does not depend on the time passed. A
    // monthly rule with one time a day has at most 31 entries, so BYSETPOS=32 alone ends the
    // iteration before it begins.
    const int64_t times = int64_t(freq_ > kHourly ? timeSet_.size() : TimesOf(0, 0, 0).size());
    const int64_t largest = days * times;
    done_ = std::none_of(bySetPos_.begin(), bySetPos_.end(),
                         [largest](int position) { return std::abs(position) <= largest; });
  }
  return 0;
}

// The times inside the period that begins at the given clock time, as sorted seconds after
// midnight; used for hourly and shorter frequencies. Parts finer than the frequency come from
// their lists, the others from the arguments.
std::vector<int> CRecurrenceIterator::TimesOf(int h, int m, int s) const {
  std::vector<int> times;
  if (freq_ == kHourly) {
    for (int minute : byMinute_)
      for (int second : bySecond_) times.push_back(h * 3600 + minute * 60 + second);
  } else if (freq_ == kMinutely) {
    for (int second : bySecond_) times.push_back(h * 3600 + m * 60 + second);
  } else {
    times.push_back(h * 3600 + m * 60 + s);
  }
  std::sort(times.begin(), times.end());
  return times;
}

// Fills the tables indexed by day of the year, 0 being 1 January. Resetting nthMonth makes
// FillPeriod rebuild the numbered weekdays, whose mask depends on the year as well as the month.
void CRecurrenceIterator::BuildYear(int year) {
  YearInfo& y = info_;
  y.year = year;
  y.nthMonth = 0;
  y.yearOrdinal = GregorianDays(year, 1, 1);
  y.yearLength = int(GregorianDays(year + 1, 1, 1) - y.yearOrdinal);
  y.nextYearLength = int(GregorianDays(year + 2, 1, 1) - GregorianDays(year + 1, 1, 1));
  y.yearWeekday = WeekdayOfDays(y.yearOrdinal);
  // monthRange[m] is the number of days up to the end of month m, so month m covers the indexes
  // from monthRange[m - 1] up to but not including monthRange[m]. The sum builds on monthRange[0],
  // which must be 0.
  for (int m = 1; m <= 12; ++m) y.monthRange[m] = y.monthRange[m - 1] + MonthLength(year, m);
  // A week that begins on the last day of the year reads up to index yearLength + 6, hence seven
  // extra entries.
  const int size = y.yearLength + 7;
  y.monthOf.assign(size, 0);
  y.monthDayOf.assign(size, 0);
  y.negMonthDayOf.assign(size, 0);
  y.weekdayOf.assign(size, 0);
  for (int m = 1; m <= 12; ++m) {
    const int length = MonthLength(year, m);
    for (int d = 1; d <= length; ++d) {
      const int i = y.monthRange[m - 1] + d - 1;
      y.monthOf[i] = int8_t(m);
      y.monthDayOf[i] = int8_t(d);
      // Counts back from the month's end: in a month of 31 days the 31st gives -1 and the 1st
      // gives -31.
      y.negMonthDayOf[i] = int8_t(d - length - 1);
    }
  }
  // The first week of the next year, for weeks that run over the year's end.
  for (int d = 1; d <= 7; ++d) {
    const int i = y.yearLength + d - 1;
    y.monthOf[i] = 1;
    y.monthDayOf[i] = int8_t(d);
    y.negMonthDayOf[i] = int8_t(d - 32);
  }
  for (int i = 0; i < size; ++i) y.weekdayOf[i] = int8_t((y.yearWeekday + i) % 7);

  y.weekNoMask.clear();
  if (byWeekNo_.empty()) return;
  // ISO-style week numbers with the rule's week start (as RFC 5545 defines
  // BYWEEKNO): week 1 is the first week with at least four days of the year.
  y.weekNoMask.assign(size, 0);
  // Index of the first day that falls on the week start. In a year that begins on a Thursday (3)
  // with weeks from Monday (0) it is 4: the days 0 to 3 are four, enough to be week 1, so
  // no1WeekStart becomes 0. The week year then has 365 + 3 = 368 days, which makes 52 weeks and 4
  // days, counted as 53.
  int firstWeekStart = int(FloorMod(7 - y.yearWeekday + weekStart_, 7));
  int no1WeekStart = firstWeekStart;
  int weekYearLength = 0;
  if (no1WeekStart >= 4) {
    no1WeekStart = 0;
    weekYearLength = y.yearLength + int(FloorMod(y.yearWeekday - weekStart_, 7));
  } else {
    weekYearLength = y.yearLength - no1WeekStart;
  }
  const int numWeeks = weekYearLength / 7 + (weekYearLength % 7) / 4;
  // Marks from the given day up to the next week start, so a week 1 cut off by 1 January gets only
  // its days in this year.
  const auto markWeek = [&](int i) {
    for (int j = 0; j < 7 && i < size; ++j) {
      y.weekNoMask[i] = 1;
      ++i;
      if (i >= size || y.weekdayOf[i] == weekStart_) break;
    }
  };
  for (int n : byWeekNo_) {
    // Negative numbers count from the end: with 52 weeks, -1 becomes 52. Numbers beyond the year's
    // weeks select nothing.
    if (n < 0) n += numWeeks + 1;
    if (!(n > 0 && n <= numWeeks)) continue;
    int i = 0;
    if (n > 1) {
      i = no1WeekStart + (n - 1) * 7;
      // Week 1 began in the year before, so it has only firstWeekStart days here and later weeks
      // move back by the missing ones. In the Thursday example week 2 starts at 0 + 7 - 3 = 4.
      if (no1WeekStart != firstWeekStart) i -= 7 - firstWeekStart;
    } else {
      i = no1WeekStart;
    }
    markWeek(i);
  }
  if (Contains(byWeekNo_, 1)) {
    // Week 1 of the next year may begin in this one.
    int i = no1WeekStart + numWeeks * 7;
    // In a common year that begins on a Wednesday, with weeks from Monday, this gives 0 + 364 - 2
    // = 362, so the last three days of December are marked as week 1.
    if (no1WeekStart != firstWeekStart) i -= 7 - firstWeekStart;
    if (i < y.yearLength) markWeek(i);
  }
  if (no1WeekStart != 0) {
    // Days before week 1 belong to the last week of the year before.
    int lastNumWeeks = -1;
    // With -1 in the list lastNumWeeks keeps its value of -1, which the list contains, so these
    // days are marked without counting weeks.
    if (!Contains(byWeekNo_, -1)) {
      const int lastYearWeekday = WeekdayOfDays(GregorianDays(year - 1, 1, 1));
      int lastNo1 = int(FloorMod(7 - lastYearWeekday + weekStart_, 7));
      const int lastYearLength = int(y.yearOrdinal - GregorianDays(year - 1, 1, 1));
      if (lastNo1 >= 4) {
        lastNumWeeks = 52 + int(FloorMod(lastYearLength + FloorMod(lastYearWeekday - weekStart_, 7), 7)) / 4;
      } else {
        lastNumWeeks = 52 + int(FloorMod(y.yearLength - no1WeekStart, 7)) / 4;
      }
    }
    if (Contains(byWeekNo_, lastNumWeeks)) {
      for (int i = 0; i < no1WeekStart; ++i) y.weekNoMask[i] = 1;
    }
  }
}

// Marks the days that numbered weekdays select. They are counted within each BYMONTH month or the
// whole year for a yearly rule, and within the given month for a monthly one.
void CRecurrenceIterator::BuildNthWeekdays(int month) {
  YearInfo& y = info_;
  y.nthMonth = month;
  // This mask has no entries for the extra week after the year's end, so readers must check the
  // index first.
  y.nthWeekdayMask.assign(y.yearLength, 0);
  std::vector<std::pair<int, int>> ranges;
  if (freq_ == kYearly) {
    if (!byMonth_.empty()) {
      for (int m : byMonth_) ranges.emplace_back(y.monthRange[m - 1], y.monthRange[m]);
    } else {
      ranges.emplace_back(0, y.yearLength);
    }
  } else if (freq_ == kMonthly) {
    ranges.emplace_back(y.monthRange[month - 1], y.monthRange[month]);
  }
  for (auto [first, end] : ranges) {
    const int lastDay = end - 1;
    for (auto [weekday, n] : byNthWeekday_) {
      int i = 0;
      if (n < 0) {
        // Starts from the last day of the range, goes back whole weeks, then back to the weekday.
        // For the last Friday of a January that begins on a Thursday, index 30 is a Saturday, one
        // step back gives 29, the 30th. The test before the look-up keeps the index from going
        // below the range.
        i = lastDay + (n + 1) * 7;
        if (i < first) continue;
        i -= int(FloorMod(y.weekdayOf[i] - weekday, 7));
      } else {
        // The mirror case: the second Tuesday of that January starts at index 7, a Thursday, and
        // moves on 5 days to 12, the 13th.
        i = first + (n - 1) * 7;
        if (i > lastDay) continue;
        i += int(FloorMod(7 - y.weekdayOf[i] + weekday, 7));
      }
      // The move to the weekday can leave the range, as for a fifth Monday in a month with four;
      // such a position selects nothing.
      if (i >= first && i <= lastDay) y.nthWeekdayMask[i] = 1;
    }
  }
}

// Different parts must all agree, while the values within one part are alternatives. Plain and
// numbered weekdays count as one part, and so do positive and negative month days. The index may
// run past the year's end into the extra week.
bool CRecurrenceIterator::DayPasses(int i) const {
  const YearInfo& y = info_;
  if (!byMonth_.empty() && !Contains(byMonth_, y.monthOf[i])) return false;
  if (!byWeekNo_.empty() && y.weekNoMask[i] == 0) return false;
  if (!byWeekday_.empty() || !byNthWeekday_.empty()) {
    const bool plain = Contains(byWeekday_, y.weekdayOf[i]);
    const bool nth = i < int(y.nthWeekdayMask.size()) && y.nthWeekdayMask[i] != 0;
    if (!plain && !nth) return false;
  }
  if ((!byMonthDay_.empty() || !byNegMonthDay_.empty()) && !Contains(byMonthDay_, y.monthDayOf[i]) &&
      !Contains(byNegMonthDay_, y.negMonthDayOf[i])) {
    return false;
  }
  if (!byYearDay_.empty()) {
    if (i < y.yearLength) {
      // A year day matches counted from either end: index 364 of a 365-day year is day 365 and
      // also day -1.
      if (!Contains(byYearDay_, i + 1) && !Contains(byYearDay_, -y.yearLength + i)) return false;
    } else if (!Contains(byYearDay_, i + 1 - y.yearLength) &&
               !Contains(byYearDay_, -y.nextYearLength + i - y.yearLength)) {
      return false;
    }
  }
  return true;
}

// Replaces the queue by the times of the period at the cursor, in ascending order. The queue may
// stay empty, and may hold times before the start, which Next drops.
void CRecurrenceIterator::FillPeriod() {
  // The year comes first: BuildYear clears nthMonth, and the day index below is taken from its
  // yearOrdinal.
  if (info_.year != year_) BuildYear(year_);
  if (!byNthWeekday_.empty() && info_.nthMonth != month_) BuildNthWeekdays(month_);
  int first = 0, end = 0;
  const int dayIndex = int(GregorianDays(year_, month_, day_) - info_.yearOrdinal);
  if (freq_ == kYearly) {
    end = info_.yearLength;
  } else if (freq_ == kMonthly) {
    first = info_.monthRange[month_ - 1];
    end = info_.monthRange[month_];
  } else if (freq_ == kWeekly) {
    // A week runs from the cursor's day to the day before the next week start, so the first one
    // may be shorter than seven days. Advance puts later ones on the week start.
    first = dayIndex;
    end = dayIndex;
    for (int j = 0; j < 7; ++j) {
      ++end;
      if (info_.weekdayOf[end] == weekStart_) break;
    }
  } else {
    first = dayIndex;
    end = dayIndex + 1;
  }
  std::vector<int> days;
  // Advance uses this flag for hourly and shorter rules. Their period lies within one day, so
  // there it means that the whole day is excluded.
  filtered_ = false;
  for (int i = first; i < end; ++i) {
    if (DayPasses(i)) {
      days.push_back(i);
    } else {
      filtered_ = true;
    }
  }
  const std::vector<int>& times = freq_ > kHourly ? timeSet_ : periodTimes_;
  pending_.clear();
  pendingIndex_ = 0;
  const auto at = [&](int dayOfYear, int seconds) {
    return (info_.yearOrdinal + dayOfYear) * 86400 + seconds;
  };
  if (!bySetPos_.empty() && !times.empty()) {
    const int64_t timeCount = int64_t(times.size());
    for (int position : bySetPos_) {
      // A position indexes the days times the times of the period. With 3 days and 2 times,
      // position 3 has index 2: day 1, time 0. Position -1 has index -1: day -1, which becomes 2,
      // and time 1. Position 6 names the same moment, so duplicates are dropped.
      const int64_t index = position < 0 ? position : position - 1;
      int64_t dayPosition = FloorDiv(index, timeCount);
      const int64_t timePosition = FloorMod(index, timeCount);
      if (dayPosition < 0) dayPosition += int64_t(days.size());
      if (dayPosition < 0 || dayPosition >= int64_t(days.size())) continue;
      const int64_t value = at(days[dayPosition], times[timePosition]);
      if (std::find(pending_.begin(), pending_.end(), value) == pending_.end()) pending_.push_back(value);
    }
    std::sort(pending_.begin(), pending_.end());
  } else {
    for (int d : days)
      for (int t : times) pending_.push_back(at(d, t));
  }
}

// Carries a day past the month's end into the following months, so 33 January becomes 2 February.
// False once the year passes kCalendarMaxYear.
bool CRecurrenceIterator::NormaliseDay() {
  if (day_ <= 28 || day_ <= MonthLength(year_, month_)) return true;
  GregorianDate(GregorianDays(year_, month_, day_), &year_, &month_, &day_);
  return year_ <= kCalendarMaxYear;
}

// Moves the cursor to the next period. False means that no later period can be reached, and Next
// then ends the iteration for good.
bool CRecurrenceIterator::Advance() {
  bool fixDay = false;
  if (freq_ == kYearly) {
    year_ += interval_;
    return year_ <= kCalendarMaxYear;
  }
  if (freq_ == kMonthly) {
    // The day is left alone even where the new month is shorter, since monthly periods are taken
    // from monthRange. Month 11 plus 3 is 14, which becomes month 2 of the next year.
    month_ += interval_;
    if (month_ > 12) {
      year_ += (month_ - 1) / 12;
      month_ = (month_ - 1) % 12 + 1;
    }
    return year_ <= kCalendarMaxYear;
  }
  if (freq_ == kWeekly) {
    // The first step goes back to the start of the current week before adding the interval, so
    // later weeks are whole. From Wednesday the 14th with weeks from Sunday and interval 2: 14 - 3
    // + 14 = 25, a Sunday.
    if (weekStart_ > weekday_) {
      day_ += -(weekday_ + 1 + (6 - weekStart_)) + interval_ * 7;
    } else {
      day_ += -(weekday_ - weekStart_) + interval_ * 7;
    }
    weekday_ = weekStart_;
    fixDay = true;
  } else if (freq_ == kDaily) {
    day_ += interval_;
    fixDay = true;
  } else if (freq_ == kHourly) {
    // The day is excluded, so jump to its last hour on the interval: hour 5 with interval 4 goes
    // to 21, and the normal step below then reaches hour 1 of the next day. Moving by whole
    // intervals keeps the hours in step.
    if (filtered_) hour_ += ((23 - hour_) / interval_) * interval_;
    int64_t days = 0;
    if (hasHour_) {
      if (!ModDistance(&hour_, byHour_, interval_, 24, &days)) return false;
    } else {
      days = FloorDiv(hour_ + interval_, 24);
      hour_ = int(FloorMod(hour_ + interval_, 24));
    }
    if (days != 0) {
      day_ += int(days);
      fixDay = true;
    }
    periodTimes_ = TimesOf(hour_, minute_, second_);
  } else if (freq_ == kMinutely) {
    // The same jump to the end of an excluded day, counted in minutes. minute_ may exceed 59 for a
    // moment; the step below carries the excess into hours.
    if (filtered_) minute_ += ((1439 - (hour_ * 60 + minute_)) / interval_) * interval_;
    bool valid = false;
    // After this many steps the minute of the day repeats, 96 for an interval of 15, so if no
    // allowed hour has turned up by then, none will.
    const int repeat = 1440 / std::gcd(interval_, 1440);
    for (int j = 0; j < repeat; ++j) {
      int64_t hours = 0;
      if (hasMinute_) {
        if (!ModDistance(&minute_, byMinute_, interval_, 60, &hours)) return false;
      } else {
        hours = FloorDiv(minute_ + interval_, 60);
        minute_ = int(FloorMod(minute_ + interval_, 60));
      }
      const int64_t total = hour_ + hours;
      const int64_t days = FloorDiv(total, 24);
      hour_ = int(FloorMod(total, 24));
      if (days != 0) {
        day_ += int(days);
        fixDay = true;
        filtered_ = false;
      }
      if (!hasHour_ || Contains(byHour_, hour_)) {
        valid = true;
        break;
      }
    }
    if (!valid) return false;
    periodTimes_ = TimesOf(hour_, minute_, second_);
  } else if (freq_ == kSecondly) {
    // As for minutes, with the last second of the day as the limit; second_ may be large until the
    // carry below.
    if (filtered_) second_ += ((86399 - (hour_ * 3600 + minute_ * 60 + second_)) / interval_) * interval_;
    bool valid = false;
    const int repeat = 86400 / std::gcd(interval_, 86400);
    for (int j = 0; j < repeat; ++j) {
      int64_t minutes = 0;
      if (hasSecond_) {
        if (!ModDistance(&second_, bySecond_, interval_, 60, &minutes)) return false;
      } else {
        minutes = FloorDiv(second_ + interval_, 60);
        second_ = int(FloorMod(second_ + interval_, 60));
      }
      // The seconds' carry passes through minutes and hours into days, each reduced to its own
      // range before the lists are tested.
      const int64_t totalMinutes = minute_ + minutes;
      minute_ = int(FloorMod(totalMinutes, 60));
      const int64_t hours = FloorDiv(totalMinutes, 60);
      if (hours != 0) {
        const int64_t totalHours = hour_ + hours;
        hour_ = int(FloorMod(totalHours, 24));
        const int64_t days = FloorDiv(totalHours, 24);
        if (days != 0) {
          day_ += int(days);
          fixDay = true;
        }
      }
      if ((!hasHour_ || Contains(byHour_, hour_)) && (!hasMinute_ || Contains(byMinute_, minute_)) &&
          (!hasSecond_ || Contains(bySecond_, second_))) {
        valid = true;
        break;
      }
    }
    if (!valid) return false;
    periodTimes_ = TimesOf(hour_, minute_, second_);
  }
  if (fixDay && !NormaliseDay()) return false;
  // Whole months that BYMONTH excludes are stepped over at once, keeping the
  // days on the interval.
  while (freq_ == kDaily && !byMonth_.empty() && !Contains(byMonth_, month_)) {
    // Moves to the first day on the interval that is not before the next month's 1st. From 30
    // January with interval 3, 2 days are missing, rounded up to 3: day 33, or 2 February. The
    // loop ends at an allowed month or at the year limit.
    const int toNextMonth = MonthLength(year_, month_) - day_ + 1;
    day_ += (toNextMonth + interval_ - 1) / interval_ * interval_;
    if (!NormaliseDay()) return false;
  }
  return true;
}

// The earliest clock time the period at the cursor can hold, in the same seconds as the queue.
// Next compares it with the limit to stop without expanding periods that lie wholly past it.
int64_t CRecurrenceIterator::PeriodStart() const {
  const int month = freq_ == kYearly ? 1 : month_;
  const int day = freq_ >= kMonthly ? 1 : day_;
  int64_t seconds = GregorianDays(year_, month, day) * 86400;
  if (freq_ <= kHourly) seconds += int64_t(hour_) * 3600;
  if (freq_ <= kMinutely) seconds += int64_t(minute_) * 60;
  if (freq_ == kSecondly) seconds += second_;
  return seconds;
}

// Returns the next occurrence, or a null time at the end; once ended it stays so until Start is
// called again. Only returned times count towards rule.count, so a start that does not match the
// rule uses up none.
CCalendarTime CRecurrenceIterator::Next() {
  CCalendarTime none;
  if (!started_ || done_) return none;
  if (rule.count > 0 && occurrenceNo >= rule.count) {
    done_ = true;
    return none;
  }
  // Counts the periods tried within this call. It bounds the search for rules that never match,
  // such as 30 February.
  int64_t emptySteps = 0;
  for (;;) {
    while (pendingIndex_ < pending_.size()) {
      const int64_t value = pending_[pendingIndex_++];
      // A time equal to the limit is still returned. The queue ascends, so the first time past the
      // limit ends the iteration.
      if (hasUntil_ && value > untilSeconds_) {
        done_ = true;
        return none;
      }
      // Yearly and monthly periods are expanded from their first day, so they may hold times
      // before the start. Set positions have already counted them.
      if (value < startSeconds_) continue;
      // Copying the start carries over whatever SetFieldSeconds does not set.
      CCalendarTime result = dtStart;
      result.SetFieldSeconds(value);
      if (result.IsNull()) continue;
      ++occurrenceNo;
      last = result;
      return result;
    }
    // The period that contains the start is filled first, without a step.
    if (!firstPeriod_ && !Advance()) {
      done_ = true;
      return none;
    }
    firstPeriod_ = false;
    if (++emptySteps > RecurrenceLimits::kMaxEmptySteps || year_ > kCalendarMaxYear ||
        (hasUntil_ && PeriodStart() > untilSeconds_)) {
      done_ = true;
      return none;
    }
    FillPeriod();
  }
}

}  // namespace vireloft
