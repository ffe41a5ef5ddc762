#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace vireloft {

class CStrBuf;
class CStringList;

// Time values are signed 64-bit seconds since 1970-01-01 00:00:00 UTC.
// Broken-down times are the C library's struct tm (month 0-11, years since
// 1900, day of week 0 = Sunday).

// Day and month names: three blocks (English, Norwegian, German) of 8 day
// names (Sunday first and again last), 12 short and 12 long month names, in
// Windows-1252. The date code uses the first block.
inline constexpr int kDayNameCount = 8;
inline constexpr int kMonthNameCount = 12;
inline constexpr int kDateNameBlockSize = 32;
extern const char* const kDateNames[3][kDateNameBlockSize];
const char* const* DayNames();         // first block, 8 entries
const char* const* ShortMonthNames();  // first block, 12 entries
const char* const* LongMonthNames();   // first block, 12 entries

// --- Clock ---

// The calling thread's cached clock: reads the wall clock on the thread's
// 1st, 33rd, 65th ... call and returns the cached value otherwise. No lock.
int64_t CachedTime();

// Broken-down time in a per-thread buffer; null when it cannot be broken down.
struct tm* LocalTimeOf(int64_t time);
struct tm* GmTimeOf(int64_t time);
// UTC broken-down time copied out; all zero when it cannot be broken down.
void GmTimeCopy(int64_t time, struct tm* out);
// Normalises the fields as UTC (like mktime without a zone) and answers
// days * 86400 + h * 3600 + m * 60 + s + offset, minus dstOffset when the
// daylight flag is set; -1 for a year before 1970 or out of range.
int64_t TmToTime(struct tm* fields, int64_t offset, int64_t dstOffset);

// File times count 100 ns since 1601-01-01 UTC.
void TimeToFileTime(int64_t time, uint64_t* fileTime);
int64_t FileTimeToTimeT(uint64_t fileTime);
// The local wall-clock reading of a file time counted as if it were UTC;
// 0 for a null file time or a failed conversion.
int64_t LocalFileTimeToTime(uint64_t fileTime);

// A calendar date and time of day in UTC, as the platform's system time.
struct SystemTime {
  uint16_t year;
  uint16_t month;      // 1-12
  uint16_t dayOfWeek;  // 0 = Sunday
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t milliseconds;
};
void TimeToSystemTime(int64_t time, SystemTime* out);
// The local wall-clock reading of that moment counted as seconds since 1970;
// -1 when the zone cannot be read.
int64_t UtcToLocalSystemTime(int64_t time);

// Millisecond timer: the time value at start plus monotonic milliseconds since.
void InitMsTimer();
int64_t MsTimerNow();

// --- Zone ---

// Local zone bias in minutes (UTC minus local), read once on first use.
int GetTimeZoneBias();
// Forgets the cached bias and rereads the zone settings (after TZ changed).
void ResetTimeZoneBias();
// True for a bias from 180 to 540 minutes (UTC-3 to UTC-9): numeric dates
// are then read month first.
bool IsUsDateOrder();
// Appends "+hhmm" (bias <= 0) or "-hhmm" for a bias in minutes.
void AppendUtcOffset(int bias, CStrBuf& out);
void AppendLocalUtcOffset(CStrBuf& out);

// A time value with its broken-down fields, in local time or in UTC.
// Formatting members write a NUL-terminated text into the caller's buffer
// (truncated to size) and answer its length. One thread at a time.
class CDate {
 public:
  static constexpr size_t kBufferSize = 256;

  CDate(int64_t time, bool local) { Set(time, local); }
  CDate(int time, bool local) { Set(time, local); }
  explicit CDate(bool local);
  CDate(const char* text, bool local) { SetText(text, local); }
  virtual ~CDate() = default;

  void Set(int64_t time, bool local);
  // "NOW" and "TODAY" mean the current time; other text is parsed freely
  // (0 when it is no date).
  void SetText(const char* text, bool local);
  // The first and the last second of the same day, in the date's own zone
  // (local midnight and 23:59:59 where they occur once).
  void StartOfDay();
  void EndOfDay();

  // "19:03:00", "19:03:00 GMT", or with the zone "19:03:00 +0200".
  int FormatTime(char* buffer, size_t size, bool withZone) const;
  // "Tue, 17 Jun 2003".
  int FormatDate(char* buffer, size_t size) const;
  // "Tue, 17 Jun 2003 19:03:00 +0000" (seconds and zone, as mail requires).
  int FormatRfc822(char* buffer, size_t size) const;
  // "2003-06-17T19:03:00".
  int FormatIso8601(char* buffer, size_t size) const;
  // " 7:03:00 pm", or " 7:03:00 pm GMT" for a UTC date.
  int Format12Hour(char* buffer, size_t size) const;

  // Offset of the broken-down fields from UTC, in seconds east.
  int64_t UtcOffset() const;

  int64_t value = 0;
  int gmt = 0;  // 1: fields are UTC; 0: local time
  struct tm fields {};
};

// Formats a date with the format language: %DOW %MOY %DD %D %MM %M %YYYY %YY
// %hh %h %mm %m %ss %s %A %a; any other '%' stays as it is. Day names come
// from dayNames when it has more than 6 entries, month names from monthNames
// when it has more than 11; else the first block's. Appends to out.
void FormatDate(const char* format, const CDate& date, int dayCount, const char* const* dayNames,
                int monthCount, const char* const* monthNames, CStrBuf& out);
// The same with name lists (either may be null).
void FormatDate(const char* format, const CDate& date, const CStringList* dayNames,
                const CStringList* monthNames, CStrBuf& out);

// Seconds after midnight of "9:30", "9h30m15s", "9.30 pm", "12 am" ...
int ParseTimeOfDay(const char* text);

// The next boundary after the time after of periods aligned to a time of
// day (start, seconds after midnight, whole minutes) in local time. Below a
// day the boundaries are start, start + period, ... for a day from each
// local day's start; a day or more, the last start plus period. Each is
// taken in local time where it falls: a reading the clock skips (a spring
// change) at the first minute after it that exists, a reading it repeats
// (an autumn change) once, at its first instant. after itself for period 0.
int64_t NextLocalOccurrence(int64_t after, int64_t start, int64_t period);
// Seconds from now to NextLocalOccurrence of now: 1 to about a period; 0
// for period 0.
int64_t SecondsToPeriodEnd(int64_t start, int64_t period);

// A daily window of local time, as seconds after midnight. An empty window
// (both ends 0) contains everything; a window may run across midnight.
class CTimeWindow {
 public:
  CTimeWindow(int start, int end) : start_(start), end_(end) {}
  CTimeWindow(int startHour, int startMinute, int endHour, int endMinute)
      : CTimeWindow(startHour, startMinute, 0, endHour, endMinute, 0) {}
  CTimeWindow(int startHour, int startMinute, int startSecond, int endHour, int endMinute, int endSecond)
      : start_(startHour * 3600 + startMinute * 60 + startSecond),
        end_(endHour * 3600 + endMinute * 60 + endSecond) {}

  bool Contains(int64_t time) const;
  int Start() const { return start_; }
  int End() const { return end_; }

 private:
  int start_;
  int end_;
};

// 168 hour flags of a week, index hour + 24 * day of week (0 Sunday).
class CWeekSchedule {
 public:
  static constexpr int kHours = 168;

  CWeekSchedule() = default;
  virtual ~CWeekSchedule() = default;

  void Fill(int value);
  // Clears every entry, then sets to value the entry of each item that starts
  // with a day name (case-insensitive) followed by an hour below 24:
  // "Mon 8", "tue08", "Sunday 23".
  bool Load(int count, const char* const* items, int value);
  // The same over a list, which is taken over and deleted.
  bool Load(CStringList* list, int value);
  // True when the entry of the local day and hour of time (0 or below: now)
  // equals value.
  bool IsActive(int value, int64_t time) const;
  int At(int index) const { return entries_[index]; }

 private:
  int entries_[kHours] = {};
};

}  // namespace vireloft
