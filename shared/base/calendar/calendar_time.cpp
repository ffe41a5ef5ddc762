/*
 * Does the date arithmetic behind CCalendarTime: parsing, adding, comparing and moving values
 * between zones. Zone changes and time_t conversions turn the fields into seconds since 1970 and
 * back, through GregorianDays and GregorianDate. Weekdays and week numbers go through a CJulianDay
 * record instead, which JulianDayFromDate fills and DateFromJulianDay completes. Adjust carries
 * overflowing fields upwards, and Normalize and SetWeekOfYear build on it. Arithmetic that leaves
 * the years kCalendarMinYear to kCalendarMaxYear gives the all-zero value that IsNull recognises,
 * so callers test for that rather than for an error code.
 */
#include "shared/base/calendar/calendar_time.h"

#include <cmath>
#include <cstring>

#include "shared/base/calendar/duration.h"
#include "shared/base/calendar/time_zone.h"
#include "shared/base/text/str_buf.h"
#include "shared/base/time/date.h"
#include "shared/platform/time/clock.h"

namespace vireloft {

namespace {

// Indexed by month number, so entry 0 is a filler. February has 28 here; DaysInMonth adds the leap
// day.
constexpr int kDaysInMonth[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// The first index is IsLeapYear's 0 or 1. Entry m - 1 holds the days before month m, and entry 12
// the length of the year: [1][2] = 60 days before March in a leap year.
constexpr int kDaysBeforeMonth[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};
// From this year on the leap rule is Gregorian, so 400 years hold 146,097 days.
constexpr int kFirstGregorianYear = 1753;
constexpr int64_t kDaysPer400Years = 146097;

// Rounds down where C++ division rounds towards zero: FloorDiv(-1, 12) is -1, not 0. The remainder
// is then never negative for a positive divisor, which dates before 1970 and negative carries rely
// on.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool InYearRange(int64_t year) { return year >= kCalendarMinYear && year <= kCalendarMaxYear; }

// A null value with the flags and zone kept, for results outside the years.
void MakeNull(CCalendarTime* time) {
  time->year = 0;
  time->month = time->day = time->hour = time->minute = time->second = 0;
}

// The effective zone of a value: a UTC-flagged value without a zone is UTC.
CTimeZone* SourceZone(const CCalendarTime& value) {
  if (value.zone != nullptr) return value.zone;
  return value.IsUtc() ? CCalendarTime::UtcZone() : nullptr;
}

}  // namespace

// Days since 1970-01-01, by the Gregorian rule in all years. The month may lie outside 1 to 12, so
// month 14 of 2023 is February 2024, and the day may overrun its month because it is simply added.
int64_t GregorianDays(int64_t year, int64_t month, int64_t day) {
  // The year has to take its carry first, while month still holds the unreduced value.
  year += FloorDiv(month - 1, 12);
  month = month - 12 * FloorDiv(month - 1, 12);
  // Days from civil (Howard Hinnant's algorithm), day 1 of the month first.
  const int64_t y = year - (month <= 2 ? 1 : 0);
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // Months count from March = 0 to February = 11, which puts the leap day at the end of the
  // counted year.
  const int64_t mp = (month + 9) % 12;
  // Days before the month in the March-based year: April (1) gives 155 / 5 = 31, May (2) gives 308
  // / 5 = 61.
  const int64_t doy = (153 * mp + 2) / 5;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The constant moves day 0 to 1970-01-01: that date has era 4 and doe 135080, and 4 * 146097 +
  // 135080 = 719468.
  return era * kDaysPer400Years + doe - 719468 + (day - 1);
}

// The inverse of GregorianDays. Day 11017 gives z = 730485, which is era 5 with doe 0, so 1 March
// 2000.
void GregorianDate(int64_t days, int* year, int* month, int* day) {
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, kDaysPer400Years);
  const int64_t doe = z - era * kDaysPer400Years;
  // Takes out the leap days before dividing by 365. On the last day of a cycle, doe 146096, the
  // sum is 146096 - 100 + 4 - 1 = 145999 and the year 399; without the final term it would be 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  *year = int(yoe + era * 400 + (m <= 2 ? 1 : 0));
  *month = int(m);
  *day = int(d);
}

// Up to 1752 each fourth year is a leap year, afterwards the Gregorian rule holds: 1700 is one,
// 1900 is not, 2000 is. The result must stay exactly 0 or 1, since it serves as a table index and
// as February's extra day.
int IsLeapYear(int year) {
  if (year <= 1752) return year % 4 == 0 ? 1 : 0;
  return ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0) ? 1 : 0;
}

int DaysInMonth(int month, int year) {
  if (month < 1 || month > 12) return 0;
  return kDaysInMonth[month] + (month == 2 ? IsLeapYear(year) : 0);
}

// Accepts days beyond either end of the year and moves to the neighbouring ones. Day 0 is 31
// December of the year before; day 400 of 2023 becomes day 35 of 2024, and 35 - 31 gives 4
// February.
CCalendarTime FromDayOfYear(int dayOfYear, int year) {
  CCalendarTime result;
  int n = dayOfYear;
  int y = year;
  while (n <= 0 && y > kCalendarMinYear) {
    --y;
    n += kDaysBeforeMonth[IsLeapYear(y)][12];
  }
  while (n > kDaysBeforeMonth[IsLeapYear(y)][12] && y < kCalendarMaxYear) {
    n -= kDaysBeforeMonth[IsLeapYear(y)][12];
    ++y;
  }
  const int* row = kDaysBeforeMonth[IsLeapYear(y)];
  // The loops stop at the first and last supported year, so a day still outside the year here has
  // no date and the default value is returned.
  if (n < 1 || n > row[12]) return result;
  int m = 1;
  while (m < 12 && row[m] < n) ++m;
  if (row[m - 1] >= n) --m;
  result.year = int16_t(y);
  result.month = int8_t(m);
  result.day = int8_t(n - row[m - 1]);
  return result;
}

// Fills julianDay and weekday from the date and clock fields. Julian days start at noon, so
// midnight ends in .5: 1 January 2000 at 0:00 gives 2451544.5.
void JulianDayFromDate(CJulianDay* r) {
  int y = r->year;
  int m = r->month;
  if (r->month <= 2) {
    // January and February count as months 13 and 14 of the previous year, so that the leap day
    // comes last.
    y = r->year - 1;
    m = r->month + 12;
  }
  const double yd = 365.25 * y;
  // The cast truncates towards zero; taking off 0.75 first makes it round down for negative years,
  // -365.25 to -366.
  const long c = y < 0 ? long(yd - 0.75) : long(yd);
  // Slightly more than 30.6, so that a product meant to be whole, such as 5 * 30.6 = 153, cannot
  // be truncated to 152.
  const long d = long(30.6001 * (m + 1));
  long j = c + d + r->day + 1720994L;
  const double f = r->hour / 24.0 + r->minute / 1440.0 + r->second / 86400.0;
  // Packs the date as yyyy.mmdd to test for 15 October 1582, from when the Gregorian correction
  // applies; the 1e-9 absorbs rounding on that day itself. For January 2000, y is 1999 and the
  // correction 2 - 19 + 4 = -13 days.
  if (r->year + r->month * 0.01 + r->day * 0.0001 + f * 0.0001 + 1e-9 >= 1582.1015) {
    const long a = y / 100;
    j = j + 2 - a + a / 4;
  }
  r->julianDay = double(j) + 0.5 + f;
  long whole = long(r->julianDay + 0.5);
  // 0 is Sunday. Day 2451545 gives 2451546 % 7 = 6, a Saturday; the second modulo keeps negative
  // day numbers in 0 to 6.
  r->weekday = int(((whole + 1) % 7 + 7) % 7);
}

void DateFromJulianDay(CJulianDay* r) {
  const long z = long(r->julianDay + 0.5);
  double fraction = r->julianDay + 0.5 - double(z) + 1e-10;
  long a = z;
  // 2299161 is the day number of 15 October 1582, the same switch as in JulianDayFromDate; smaller
  // numbers are read as Julian dates.
  if (z >= 2299161) {
    const long alpha = long((double(z) - 1867216.25) / 36524.25);
    a = z + 1 + alpha - alpha / 4;
  }
  const long b = a + 1524;
  const long c = long((double(b) - 122.1) / 365.25);
  const long d = long(365.25 * double(c));
  const long e = long(double(b - d) / 30.6001);
  r->day = int(b - d - long(30.6001 * double(e)));
  r->month = int(e > 13 ? e - 13 : e - 1);
  r->year = int(r->month < 3 ? c - 4715 : c - 4716);
  double hours = fraction * 24;
  r->hour = int(hours);
  double minutes = (hours - r->hour) * 60;
  r->minute = int(minutes);
  r->second = (minutes - r->minute) * 60;
  r->weekday = int(((z + 1) % 7 + 7) % 7);
  // Day of the year by the month table of the same leap rule as IsLeapYear.
  const int k = IsLeapYear(r->year) ? 1 : 2;
  // (month + 9) / 12 is 0 in January and February and 1 from March, where k takes off the days
  // February lacks. 1 March gives 91 - 1 + 1 - 30 = 61 in a leap year and 60 otherwise.
  r->dayOfYear = 275 * r->month / 9 - k * ((r->month + 9) / 12) + r->day - 30;
}

// minutes is the zone's offset and is subtracted to reach UTC. Only the year and month are
// range-checked; an overrunning day, hour, minute or second carries into the sum. Anything before
// 1970 returns -1.
int64_t MakeTimeUtc(const struct tm* t, int minutes) {
  const int64_t year = int64_t(t->tm_year) + 1900;
  if (year < 1970 || year > kCalendarMaxYear || t->tm_mon < 0 || t->tm_mon > 11) return -1;
  const int64_t days = GregorianDays(year, t->tm_mon + 1, t->tm_mday);
  const int64_t result = ((days * 24 + t->tm_hour) * 60 + t->tm_min - minutes) * 60 + t->tm_sec;
  return result < 0 ? -1 : result;
}

// weekday runs from 1 for Sunday to 7. Positions count from the start, with 0 treated as 1, and
// negative ones from the end, -1 being the last. Second Sunday of March 2024: the 1st is a Friday
// (6), so w = 1 - 6 + 1 = -4, then 3, and 3 + 7 = 10. The result is not checked against the
// month's length.
int NthWeekdayOfMonth(int weekday, int position, const CCalendarTime& value) {
  CCalendarTime first;
  first.year = value.year;
  first.month = value.month;
  first.day = 1;
  if (position >= 0) {
    const int s = first.DayOfWeek();
    int w = weekday - s + 1;
    if (w <= 0) w += 7;
    return position > 0 ? w + 7 * (position - 1) : w;
  }
  const int last = DaysInMonth(value.month, value.year);
  CCalendarTime end = first;
  end.day = int8_t(last);
  int w = end.DayOfWeek() - weekday;
  if (w < 0) w += 7;
  return last - w + 7 * (position + 1);
}

void CCalendarTime::Clear() { *this = CCalendarTime(); }

// Flags and zone do not count, so a value that has just the UTC mark is still null.
bool CCalendarTime::IsNull() const {
  return year == 0 && month == 0 && day == 0 && hour == 0 && minute == 0 && second == 0;
}

// The length picks the form: 16 characters ending in Z for UTC, 15 without a zone, 8 for a date
// alone. A wrong length leaves the value untouched, but fields read before a later mismatch are
// stored even though kCalendarMalformed is returned.
int CCalendarTime::Parse(const char* text) {
  if (text == nullptr) return 0;
  const size_t length = std::strlen(text);
  if (length == 16) {
    if (text[15] != 'Z') return kCalendarMalformed;
    flags = uint8_t((flags | kUtc) & ~kDateOnly);
    zone = UtcZone();
  } else if (length == 8) {
    flags |= kUtc | kDateOnly;
  } else if (length != 15) {
    return kCalendarMalformed;
  }
  int y = 0, m = 0, d = 0, h = 0, mi = 0, s = 0;
  char separator = 0;
  int result = 0;
  if (IsDateOnly()) {
    const int read = std::sscanf(text, "%04d%02d%02d", &y, &m, &d);
    if (read < 3) result = kCalendarMalformed;
    if (read >= 1) year = int16_t(y);
    if (read >= 2) month = int8_t(m);
    if (read >= 3) day = int8_t(d);
    return result;
  }
  const int read = std::sscanf(text, "%04d%02d%02d%c%02d%02d%02d", &y, &m, &d, &separator, &h, &mi, &s);
  if (read < 7 || separator != 'T') result = kCalendarMalformed;
  // The null entry stands for the separator, so that an index here matches the order of sscanf's
  // conversions.
  int* fields[] = {&y, &m, &d, nullptr, &h, &mi, &s};
  for (int i = 0; i < read && i < 7; ++i) {
    if (fields[i] == nullptr) continue;
    switch (i) {
      case 0:
        year = int16_t(y);
        break;
      case 1:
        month = int8_t(m);
        break;
      case 2:
        day = int8_t(d);
        break;
      case 4:
        hour = int8_t(h);
        break;
      case 5:
        minute = int8_t(mi);
        break;
      case 6:
        second = int8_t(s);
        break;
      default:
        break;
    }
  }
  return result;
}

// Writes no trailing Z, even for a UTC value; the zone is not part of the text.
void CCalendarTime::Format(CStrBuf& buffer) const {
  buffer.AppendFormat("%04ld%02ld%02ldT%02ld%02ld%02ld", long(year), long(month), long(day), long(hour),
                      long(minute), long(second));
}

// Reads the fields as they stand, as if they were UTC; ConvertZone applies the offsets itself.
int64_t CCalendarTime::FieldSeconds() const {
  return GregorianDays(year, month, day) * 86400 + int64_t(hour) * 3600 + int64_t(minute) * 60 + second;
}

void CCalendarTime::SetFieldSeconds(int64_t seconds) {
  // Rounding down keeps rest in 0 to 86399 before 1970 too: -1 becomes day -1 and 86399, 31
  // December 1969 at 23:59:59.
  const int64_t days = FloorDiv(seconds, 86400);
  int64_t rest = seconds - days * 86400;
  int y = 0, m = 0, d = 0;
  GregorianDate(days, &y, &m, &d);
  if (!InYearRange(y)) {
    MakeNull(this);
    return;
  }
  year = int16_t(y);
  month = int8_t(m);
  day = int8_t(d);
  hour = int8_t(rest / 3600);
  minute = int8_t(rest % 3600 / 60);
  second = int8_t(rest % 60);
}

// Changes the object: a value with a zone is converted to UTC in place. One without a zone or UTC
// mark is counted as if it were UTC. Null gives 0, a time before 1970 gives -1.
int64_t CCalendarTime::ToTimeT() {
  if (!IsUtc()) ConvertToUtc();
  if (IsNull()) return 0;
  struct tm t {};
  t.tm_sec = second;
  t.tm_min = minute;
  t.tm_hour = hour;
  t.tm_mday = day;
  t.tm_mon = month - 1;
  t.tm_year = year - 1900;
  return MakeTimeUtc(&t, 0);
}

// A negative count returns the default value. dateOnly takes precedence over inZone, which is then
// not stored.
CCalendarTime CCalendarTime::FromTimeT(int64_t seconds, bool dateOnly, CTimeZone* inZone) {
  CCalendarTime result;
  if (seconds < 0) return result;
  result.SetFieldSeconds(seconds);
  if (result.IsNull()) return result;
  if (dateOnly) {
    result.flags = kDateOnly;
  } else if (inZone != nullptr) {
    result.zone = inZone;
    if (inZone == UtcZone()) result.flags = kUtc;
  }
  return result;
}

CCalendarTime CCalendarTime::FromTimeTUtc(int64_t seconds) {
  CCalendarTime result;
  struct tm t {};
  GmTimeCopy(seconds, &t);
  result.year = int16_t(t.tm_year + 1900);
  result.month = int8_t(t.tm_mon + 1);
  result.day = int8_t(t.tm_mday);
  result.hour = int8_t(t.tm_hour);
  result.minute = int8_t(t.tm_min);
  result.second = int8_t(t.tm_sec);
  // No real date has day 0, so it is taken to mean that the conversion left t empty. Clear also
  // resets the flags, so the UTC mark must follow it.
  if (t.tm_mday == 0) result.Clear();
  result.flags = kUtc;
  return result;
}

CCalendarTime CCalendarTime::Now(int local) {
  const int64_t now = platform::WallClockNow();
  CCalendarTime result = FromTimeT(now, false, nullptr);
  if (local == 1) result.AdjustSeconds(platform::LocalUtcOffsetAt(now));
  return result;
}

// The date is taken without the local offset that Now(1) applies.
CCalendarTime CCalendarTime::Today() { return FromTimeT(platform::WallClockNow(), true, nullptr); }

CCalendarTime CCalendarTime::NowInZone(CTimeZone* inZone) {
  return FromTimeT(platform::WallClockNow(), false, inZone);
}

// Reads four bytes of seconds and one flag byte, and returns the bytes read, 5 for a whole record.
// A negative count means no date, and the stored flags replace those set by FromTimeT.
int CCalendarTime::Read(FILE* file) {
  int32_t count = 0;
  uint8_t flagByte = 0;
  int bytes = int(std::fread(&count, 1, sizeof(count), file));
  bytes += int(std::fread(&flagByte, 1, 1, file));
  if (count >= 0) {
    *this = FromTimeT(count, false, nullptr);
  } else {
    Clear();
  }
  flags = flagByte;
  zone = nullptr;
  return bytes;
}

int CCalendarTime::Write(FILE* file) {
  // Must come before the flags are written, because it may convert the value to UTC and set kUtc.
  const int64_t seconds = ToTimeT();
  const int32_t count = (seconds < 0 || seconds > INT32_MAX) ? -1 : int32_t(seconds);
  int bytes = int(std::fwrite(&count, 1, sizeof(count), file));
  bytes += int(std::fwrite(&flags, 1, 1, file));
  return bytes;
}

// Carries from the seconds up to the days, then walks months until the day fits. 23:59:30 plus 45
// seconds gives 75, so second 15 with carry 1, then minute 0, hour 0 and one day more.
void CCalendarTime::Adjust(int days, int hours, int minutes, int seconds) {
  int64_t s = int64_t(second) + seconds;
  int64_t carry = FloorDiv(s, 60);
  second = int8_t(s - carry * 60);
  s = int64_t(minute) + minutes + carry;
  carry = FloorDiv(s, 60);
  minute = int8_t(s - carry * 60);
  s = int64_t(hour) + hours + carry;
  carry = FloorDiv(s, 24);
  hour = int8_t(s - carry * 24);

  int64_t y = year;
  int64_t m = month;
  y += FloorDiv(m - 1, 12);
  m -= 12 * FloorDiv(m - 1, 12);
  int64_t n = int64_t(day) + carry + days;
  const auto fail = [this] { MakeNull(this); };
  if (!InYearRange(y)) return fail();
  // Skips whole 400-year cycles so that the month loop stays short. This holds only from 1753,
  // where all cycles are equally long; n - 1 keeps at least one day for the loop.
  if (n > kDaysPer400Years && y >= kFirstGregorianYear) {
    const int64_t cycles = (n - 1) / kDaysPer400Years;
    if (y + 400 * cycles > kCalendarMaxYear) return fail();
    y += 400 * cycles;
    n -= cycles * kDaysPer400Years;
  } else if (n < -kDaysPer400Years && y - 400 >= kFirstGregorianYear) {
    int64_t cycles = -n / kDaysPer400Years;
    const int64_t room = (y - kFirstGregorianYear) / 400;
    // Limits the jump so that it does not land before 1753; the month loop walks the rest.
    if (cycles > room) cycles = room;
    y -= 400 * cycles;
    n += cycles * kDaysPer400Years;
  }
  if (n < -int64_t(kCalendarMaxYear) * 366) return fail();
  while (n > DaysInMonth(int(m), int(y))) {
    n -= DaysInMonth(int(m), int(y));
    if (++m > 12) {
      m = 1;
      if (++y > kCalendarMaxYear) return fail();
    }
  }
  while (n <= 0) {
    // Day 0 is the last day of the month before: 1 March 2024 less one day reaches n = 0, steps to
    // February and adds 29.
    if (--m < 1) {
      m = 12;
      if (--y < kCalendarMinYear) return fail();
    }
    n += DaysInMonth(int(m), int(y));
  }
  if (!InYearRange(y)) return fail();
  year = int16_t(y);
  month = int8_t(m);
  day = int8_t(n);
}

void CCalendarTime::AdjustSeconds(int64_t seconds) {
  const int64_t days = FloorDiv(seconds, 86400);
  if (days > INT32_MAX || days < INT32_MIN) {
    MakeNull(this);
    return;
  }
  // The remainder is 0 to 86399 even for negative input, so both parts fit Adjust's int
  // parameters.
  Adjust(int(days), 0, 0, int(seconds - days * 86400));
}

CCalendarTime CCalendarTime::Normalize() const {
  CCalendarTime copy = *this;
  // Adding nothing still runs the carries, so 30 February 2023 comes out as 2 March.
  copy.Adjust(0, 0, 0, 0);
  return copy;
}

// The day is kept as it is: 31 January plus one month reads 31 February until Normalize rolls it
// into March.
void CCalendarTime::AddMonths(int count) {
  const int64_t m = int64_t(month) + count;
  const int64_t y = year + FloorDiv(m - 1, 12);
  if (!InYearRange(y)) {
    MakeNull(this);
    return;
  }
  year = int16_t(y);
  month = int8_t(m - 12 * FloorDiv(m - 1, 12));
}

int CCalendarTime::DayOfWeek() const {
  CJulianDay record;
  record.year = year;
  record.month = month;
  record.day = day;
  JulianDayFromDate(&record);
  return record.weekday + 1;
}

int CCalendarTime::DayOfYear() const {
  if (month < 1 || month > 12) return day;
  return kDaysBeforeMonth[IsLeapYear(year)][month - 1] + day;
}

namespace {

// Day of the year and weekday (0 Sunday) through the Julian-day routines.
void WeekFields(const CCalendarTime& value, int* dayOfYear, int* weekday) {
  CJulianDay record;
  record.year = value.year;
  record.month = value.month;
  record.day = value.day;
  JulianDayFromDate(&record);
  // The first call supplies no day of the year; going back from the Julian day does, and it also
  // rolls over dates beyond the month's end.
  DateFromJulianDay(&record);
  *dayOfYear = record.dayOfYear;
  *weekday = record.weekday;
}

}  // namespace

// d - w is the day of the year of the week's Sunday. 10 March 2024, a Sunday and day 70, gives 10
// here and 71 / 7 + 1 = 11 from WeekOfYear.
int CCalendarTime::WeekNumber() const {
  int d = 0, w = 0;
  WeekFields(*this, &d, &w);
  return (d - w) / 7;
}

int CCalendarTime::WeekOfYear() const {
  int d = 0, w = 0;
  WeekFields(*this, &d, &w);
  return (d - w + 1) / 7 + 1;
}

// Zero or negative when that Sunday lies in the year before: Monday 1 January 2024 gives 0, which
// FromDayOfYear turns into 31 December.
int CCalendarTime::StartOfWeekDayOfYear() const {
  int d = 0, w = 0;
  WeekFields(*this, &d, &w);
  return d - w;
}

void CCalendarTime::SetWeekOfYear(int week) {
  const int current = WeekOfYear();
  // Moves by whole weeks, so the weekday is kept.
  if (week != current) Adjust(7 * (week - current), 0, 0, 0);
}

void CCalendarTime::ConvertZone(CTimeZone* from, CTimeZone* to) {
  if (IsDateOnly() || from == to || from == nullptr) return;
  // Source offset by the wall clock; target offset by the UTC moment.
  int64_t seconds = FieldSeconds() - from->GetUtcOffset(*this, nullptr);
  if (to != nullptr) {
    int daylight = 0;
    seconds += to->GetUtcOffsetAt(seconds, &daylight);
    if (daylight != 0) flags |= kDaylight;
  }
  SetFieldSeconds(seconds);
  if (to == UtcZone()) {
    // UTC is recorded as the flag with no zone, which SourceZone maps back to UtcZone.
    flags |= kUtc;
    zone = nullptr;
  }
}

void CCalendarTime::ConvertToUtc() {
  // A value without a real month and day is skipped, so null stays null.
  if (day != 0 && month < 13 && month >= 1) ConvertZone(SourceZone(*this), UtcZone());
}

CCalendarTime CCalendarTime::InZone(CTimeZone* target) const {
  CCalendarTime copy = *this;
  CTimeZone* source = SourceZone(copy);
  if (copy.IsDateOnly() || source == target) return copy;
  // A value with no source zone keeps its clock reading and is merely labelled with the target.
  if (source != nullptr) copy.ConvertZone(source, target);
  copy.zone = target;
  if (target == UtcZone()) {
    copy.flags |= kUtc;
  } else {
    copy.flags &= uint8_t(~kUtc);
  }
  return copy;
}

int CCalendarTime::ParseDateOrPeriod(const char* text, CCalendarDateOrPeriod* out) {
  // The text is tried as a date first and read as a period if no field was filled. Neither parse
  // result is passed on, so callers have to look at out.
  out->time.Parse(text);
  if (out->time.IsNull()) out->period.Parse(text);
  return 0;
}

namespace {

int CompareDates(const CCalendarTime& a, const CCalendarTime& b) {
  if (a.year != b.year) return a.year > b.year ? 1 : -1;
  if (a.month != b.month) return a.month > b.month ? 1 : -1;
  if (a.day != b.day) return a.day > b.day ? 1 : -1;
  return 0;
}

int CompareClock(const CCalendarTime& a, const CCalendarTime& b) {
  if (a.hour != b.hour) return a.hour > b.hour ? 1 : -1;
  if (a.minute != b.minute) return a.minute > b.minute ? 1 : -1;
  if (a.second != b.second) return a.second > b.second ? 1 : -1;
  return 0;
}

}  // namespace

// Orders two values by their UTC moment. On the same date, one without a time sorts before one
// with a time, even midnight.
int CCalendarTime::Compare(const CCalendarTime& a, const CCalendarTime& b) {
  const CCalendarTime x = a.InZone(UtcZone());
  const CCalendarTime y = b.InZone(UtcZone());
  const int dates = CompareDates(x, y);
  if (dates != 0 || (x.IsDateOnly() && y.IsDateOnly())) return dates;
  if (y.IsDateOnly()) return 1;
  if (x.IsDateOnly()) return -1;
  return CompareClock(x, y);
}

// Differs from Compare when just one side is date-only: its clock fields are compared as they
// stand, so it equals midnight of that day if they are zero.
int CCalendarTime::CompareFields(const CCalendarTime& a, const CCalendarTime& b) {
  const CCalendarTime x = a.InZone(UtcZone());
  const CCalendarTime y = b.InZone(UtcZone());
  const int dates = CompareDates(x, y);
  if (dates != 0 || (x.IsDateOnly() && y.IsDateOnly())) return dates;
  return CompareClock(x, y);
}

}  // namespace vireloft
