#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace vireloft {

class CStrBuf;
class CTimeZone;
struct CCalendarDateOrPeriod;

// Results of the calendar code: 0 for success, kCalendarMalformed for text
// that does not read (what was read before the fault stays) and for rules
// the iterator refuses.
inline constexpr int kCalendarOk = 0;
inline constexpr int kCalendarMalformed = -3;

// Calendar limits shared by the time, zone and recurrence code: the last
// year any value, zone expansion or recurrence reaches.
inline constexpr int kCalendarMaxYear = 9999;
inline constexpr int kCalendarMinYear = 1;

// The iCalendar date-time value: a calendar date, a wall-clock time, flags
// and the zone in which the wall-clock fields are meant (not owned; null for
// a floating time). Plain data, copied by value, owned by its holder.
// Between arithmetic steps a field may leave its range; every public
// operation leaves the fields normalised (or the value null).
class CCalendarTime {
 public:
  static constexpr uint8_t kUtc = 1;
  static constexpr uint8_t kDateOnly = 2;
  static constexpr uint8_t kDaylight = 4;

  int16_t year = 0;
  int8_t month = 0;
  int8_t day = 0;
  int8_t hour = 0;
  int8_t minute = 0;
  int8_t second = 0;
  uint8_t flags = 0;
  CTimeZone* zone = nullptr;

  // The process's UTC zone object: recognised by its address, never in a table.
  static CTimeZone* UtcZone();

  void Clear();
  bool IsNull() const;
  bool IsUtc() const { return (flags & kUtc) != 0; }
  bool IsDateOnly() const { return (flags & kDateOnly) != 0; }

  // YYYYMMDD, YYYYMMDDTHHMMSS or YYYYMMDDTHHMMSSZ: 0, or -3 for a malformed
  // text (fields read before the failure stay). A null text changes nothing.
  int Parse(const char* text);
  // Appends the 15-byte form YYYYMMDDTHHMMSS.
  void Format(CStrBuf& buffer) const;

  // Seconds since 1970 of the value, converted to UTC in place first; 0 for
  // a null value, -1 before 1970 or after the last year.
  int64_t ToTimeT();
  // UTC fields of a non-negative count; a negative count gives a null value.
  static CCalendarTime FromTimeT(int64_t seconds, bool dateOnly, CTimeZone* inZone);
  static CCalendarTime FromTimeTUtc(int64_t seconds);
  // Current time; with local set, moved by the local offset at that moment.
  static CCalendarTime Now(int local);
  static CCalendarTime Today();
  static CCalendarTime NowInZone(CTimeZone* inZone);

  // The 5-byte form: a 32-bit count (-1 when it does not fit) and the flags
  // byte. Read takes a negative count as no date. Both answer bytes moved.
  int Read(FILE* file);
  int Write(FILE* file);

  // Adds the amounts and normalises; a result outside years 1-9999 is null.
  void Adjust(int days, int hours, int minutes, int seconds);
  void AdjustSeconds(int64_t seconds);
  CCalendarTime Normalize() const;
  void AddMonths(int count);

  int DayOfWeek() const;  // 1 Sunday .. 7 Saturday
  int DayOfYear() const;  // 1 .. 366
  int WeekNumber() const;
  int WeekOfYear() const;
  int StartOfWeekDayOfYear() const;
  void SetWeekOfYear(int week);

  void ConvertZone(CTimeZone* from, CTimeZone* to);
  void ConvertToUtc();
  CCalendarTime InZone(CTimeZone* target) const;

  // Reads a date-time into out->time or, when that leaves it null, a period
  // into out->period. Always 0.
  static int ParseDateOrPeriod(const char* text, CCalendarDateOrPeriod* out);

  static int Compare(const CCalendarTime& a, const CCalendarTime& b);
  static int CompareFields(const CCalendarTime& a, const CCalendarTime& b);

  // Seconds of the wall-clock fields counted from 1970 with the Gregorian
  // rule, without any zone and without range checks (years 1-9999).
  int64_t FieldSeconds() const;
  // Sets the date and time fields from such a count, keeping flags and zone.
  void SetFieldSeconds(int64_t seconds);
};

// A Julian-day record, as the astronomical routines use it.
struct CJulianDay {
  double julianDay = 0;
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  double second = 0;
  int weekday = 0;    // 0 Sunday
  int dayOfYear = 0;  // 1 .. 366
};

int IsLeapYear(int year);
// 28 to 31; 0 for a month outside 1 to 12.
int DaysInMonth(int month, int year);
CCalendarTime FromDayOfYear(int dayOfYear, int year);
// Day of the month of the position-th weekday (1 Sunday .. 7 Saturday) of
// the value's month; negative positions count from the month's end.
int NthWeekdayOfMonth(int weekday, int position, const CCalendarTime& value);
void JulianDayFromDate(CJulianDay* record);
void DateFromJulianDay(CJulianDay* record);
// Seconds since 1970 of a UTC broken-down time less minutes; -1 before 1970,
// after the last year or for a month outside 0 to 11.
int64_t MakeTimeUtc(const struct tm* fields, int minutes);

// Days from 1970-01-01 of a proleptic Gregorian date (any month and day
// count; the month is folded into the year).
int64_t GregorianDays(int64_t year, int64_t month, int64_t day);
// The proleptic Gregorian date of such a day count.
void GregorianDate(int64_t days, int* year, int* month, int* day);

}  // namespace vireloft
