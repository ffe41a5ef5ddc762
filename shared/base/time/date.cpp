/*
 * Converts between seconds since 1970, calendar fields, file times and text, in GMT or local time,
 * and answers scheduling questions in local clock readings. Calendar arithmetic goes through a day
 * count (DaysFromCivil and its inverse), while local results come from the platform's zone rules.
 * A CDate holds an instant with its fields, which Set fills and the formatters read. The schedule
 * code works on readings, seconds as the local clock shows them, and FirstInstantOfReading maps
 * them back to instants. The coarse clock and broken-down time are kept per thread, the zone bias
 * and millisecond timer for the whole process.
 */
#include "shared/base/time/date.h"

#include <strings.h>
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "shared/base/containers/string_list.h"
#include "shared/base/text/str_buf.h"
#include "shared/base/time/date_parse.h"
#include "shared/platform/time/clock.h"

namespace vireloft {

// Each row holds eight day names, then twelve short and twelve long month names. Sunday is
// repeated in the eighth place so that an index masked with & 7 lands on a day name even when it
// is 7. The non-ASCII letters are single Latin-1 bytes, not UTF-8.
const char* const kDateNames[3][kDateNameBlockSize] = {
    {"Sun", "Mon",  "Tue",  "Wed",    "Thu",       "Fri",      "Sat",      "Sun",
     "Jan", "Feb",  "Mar",  "Apr",    "May",       "Jun",      "Jul",      "Aug",
     "Sep", "Oct",  "Nov",  "Dec",    "January",   "February", "March",    "April",
     "May", "June", "July", "August", "September", "October",  "November", "December"},
    {"S\xF8n", "Man",  "Tir",  "Ons",    "Tor",       "Fre",     "L\xF8r",   "S\xF8n",
     "Jan",    "Feb",  "Mar",  "Apr",    "Mai",       "Jun",     "Jul",      "Aug",
     "Sep",    "Okt",  "Nov",  "Des",    "Januar",    "Februar", "Mars",     "April",
     "Mai",    "Juni", "Juli", "August", "September", "Oktober", "November", "Desember"},
    {"Son", "Mon",  "Die",    "Mit",    "Don",       "Fre",     "Sam",      "Son",
     "Jan", "Feb",  "M\xE4r", "Avr",    "Mai",       "Jun",     "Jul",      "Aug",
     "Sep", "Okt",  "Nov",    "Dez",    "Januar",    "Februar", "M\xE4rz",  "Avril",
     "Mai", "Juni", "Juli",   "August", "September", "Oktober", "November", "Dezember"},
};

const char* const* DayNames() { return &kDateNames[0][0]; }
const char* const* ShortMonthNames() { return &kDateNames[0][kDayNameCount]; }
const char* const* LongMonthNames() { return &kDateNames[0][kDayNameCount + kMonthNameCount]; }

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kFileTimeEpochSeconds = 11644473600;  // 1601 to 1970
constexpr int64_t kFileTimeTicksPerSecond = 10000000;
// Marks g_bias as not yet computed; it lies far outside the minutes a real zone offset can give,
// so no real bias is mistaken for it.
constexpr int kBiasUnread = -0xFFFF;
// TmToTime's quick way takes years up to this one.
constexpr int64_t kFastPathLastYear = 9999;

// Rounds towards minus infinity, where C++ division rounds towards zero: -1 by 60 gives -1, not 0,
// so second -1 becomes second 59 of the minute before. The divisor is positive in the calls here.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end of a year. The month lengths from March on then follow the one formula
  // used for doy.
  year -= month <= 2;
  const int64_t era = FloorDiv(year, 400);
  const int64_t yoe = year - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01. For
  // 1970-01-01 itself era is 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, for negative day counts too. Day 0 becomes 719468, giving era 4,
// doe 135080, yoe 369, doy 306 and mp 10, which is January 1; the final step adds the year back
// for January and February.
void CivilFromDays(int64_t days, int64_t* year, int* month, int* day) {
  days += 719468;
  const int64_t era = FloorDiv(days, 146097);
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (*month <= 2);
}

// The days since 1970 of fields already in range, as a date read from text
// nearly always has them, with their day of the year and of the week set;
// false for any other fields, which TmToTime normalises.
bool DaysOfFieldsInRange(struct tm* fields, int64_t* days) {
  const int64_t year = int64_t{fields->tm_year} + 1900;
  const int mday = fields->tm_mday;
  // The casts to unsigned turn negative values into huge ones, so one comparison rejects both ends
  // of a range. A second of 60 is rejected as well and is carried into the next minute by
  // TmToTime.
  if (year < 1970 || year > kFastPathLastYear || unsigned(fields->tm_mon) >= 12 || mday < 1 || mday > 31 ||
      unsigned(fields->tm_hour) >= 24 || unsigned(fields->tm_min) >= 60 || unsigned(fields->tm_sec) >= 60)
    return false;
  *days = DaysFromCivil(year, fields->tm_mon + 1, mday);
  // Days up to 28 exist in each month, so only 29 to 31 need the reverse conversion. February 30,
  // 2023 reads back as March 2, and 2 != 30 sends it to the normalising path.
  if (mday > 28) {
    // A day past its month's end reads back as a day of the next month.
    int64_t readYear = 0;
    int readMonth = 0;
    int readDay = 0;
    CivilFromDays(*days, &readYear, &readMonth, &readDay);
    if (readDay != mday) return false;
  }
  fields->tm_yday = static_cast<int>(*days - DaysFromCivil(year, 1, 1));
  // Day 0, 1970-01-01, was a Thursday, weekday 4. The year check above keeps the count from being
  // negative, so the remainder is a valid weekday.
  fields->tm_wday = static_cast<int>((*days + 4) % 7);
  return true;
}

struct ThreadClock {
  uint8_t counter = 0;
  int64_t cached = 0;
};
thread_local ThreadClock t_clock;
// Shared by LocalTimeOf and GmTimeOf: the pointer either returns is overwritten by the next
// successful call of either one on the same thread.
thread_local struct tm t_brokenDown;

std::atomic<int> g_bias{kBiasUnread};

struct MsTimer {
  int64_t ticksPerMs = 0;
  int64_t counterAtStart = 0;
  int64_t timeAtStart = 0;
};
MsTimer g_msTimer;  // written once under g_msTimerOnce
std::once_flag g_msTimerOnce;

// Turns snprintf's result, the length the full text would have had, into the number of characters
// really stored. A 30-character text in a 20-byte buffer gives 19; an error or a zero size gives
// 0.
int Clip(int written, size_t size) {
  if (written < 0) return 0;
  if (size == 0) return 0;
  return static_cast<size_t>(written) >= size ? static_cast<int>(size - 1) : written;
}

// The time at hour:minute:second on the day of fields, in GMT or local time.
int64_t TimeOfDayAt(struct tm day, int hour, int minute, int second, bool inGmt) {
  // The fields are a by-value copy, because the conversions below may rewrite the struct they are
  // given and the caller's date must stay as it is.
  day.tm_hour = hour;
  day.tm_min = minute;
  day.tm_sec = second;
  if (inGmt) return TmToTime(&day, 0, 0);
  day.tm_isdst = -1;
  return platform::LocalToTime(&day);
}

// The first (or, with last, the final) second whose local date is the date
// of time. Where the clock goes back across midnight or 23:59:59 that
// reading occurs twice: both daylight flags are tried and the earliest (or
// latest) instant that really reads so is taken, whatever mktime guessed on
// earlier calls. Where the reading does not exist (the clock jumps over
// it), the edge is found by halving, the local date rising with time there.
int64_t LocalDayEdge(int64_t time, bool last) {
  struct tm day;
  // Without local fields there is no day to look for, so the time comes back unchanged.
  if (!platform::LocalBrokenDown(time, &day)) return time;
  const int hour = last ? 23 : 0, minute = last ? 59 : 0, second = last ? 59 : 0;
  bool found = false;
  int64_t edge = 0;
  for (int isdst = 0; isdst <= 1; ++isdst) {
    struct tm wanted = day;
    wanted.tm_hour = hour;
    wanted.tm_min = minute;
    wanted.tm_sec = second;
    wanted.tm_isdst = isdst;
    int64_t candidate = platform::LocalToTime(&wanted);
    struct tm reads;
    if (candidate == -1 || !platform::LocalBrokenDown(candidate, &reads)) continue;
    // The conversion may shift a reading that does not exist under the daylight flag tried, so a
    // candidate counts only if it reads back as the same day and the exact time wanted.
    if (reads.tm_year != day.tm_year || reads.tm_yday != day.tm_yday || reads.tm_hour != hour ||
        reads.tm_min != minute || reads.tm_sec != second) {
      continue;
    }
    if (!found || (last ? candidate > edge : candidate < edge)) edge = candidate;
    found = true;
  }
  if (found) return edge;
  // -1, 0 or 1: the local date of t before, on or after the day.
  auto compare = [&day](int64_t t) {
    struct tm at;
    if (!platform::LocalBrokenDown(t, &at)) return 0;
    if (at.tm_year != day.tm_year) return at.tm_year < day.tm_year ? -1 : 1;
    if (at.tm_yday != day.tm_yday) return at.tm_yday < day.tm_yday ? -1 : 1;
    return 0;
  };
  // A day of 24 hours plus three hours of slack, so that the far end of the search lies outside
  // the day even when a clock change lengthens it.
  constexpr int64_t kSpan = 86400 + 3 * 3600;
  // Invariant: lo lies before the edge's second, hi at or after it.
  int64_t lo = last ? time : time - kSpan;
  int64_t hi = last ? time + kSpan : time;
  while (hi - lo > 1) {
    int64_t mid = lo + (hi - lo) / 2;
    // For the last second, lo stays on or before the day and hi after it, so lo is the answer; for
    // the first, lo stays before the day and hi on or after it, so hi is.
    if (last ? compare(mid) <= 0 : compare(mid) < 0) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return last ? lo : hi;
}

}  // namespace

// Reads the clock on one call in 32 on each thread and repeats that value in between, so the
// result lags by however long those calls are spread over. The 8-bit counter wraps at 256, a
// multiple of 32, which keeps the rhythm unbroken.
int64_t CachedTime() {
  ThreadClock& clock = t_clock;
  if (clock.counter % 32 == 0) clock.cached = platform::WallClockNow();
  ++clock.counter;
  return clock.cached;
}

struct tm* LocalTimeOf(int64_t time) {
  return platform::LocalBrokenDown(time, &t_brokenDown) ? &t_brokenDown : nullptr;
}

struct tm* GmTimeOf(int64_t time) {
  return platform::UtcBrokenDown(time, &t_brokenDown) ? &t_brokenDown : nullptr;
}

// A time that cannot be broken down leaves all fields zero instead of whatever out held before.
void GmTimeCopy(int64_t time, struct tm* out) {
  if (!platform::UtcBrokenDown(time, out)) *out = {};
}

// Reads the fields as GMT and adds offset, then subtracts dstOffset if the daylight flag is
// positive. Fields out of range are carried upwards and written back normalised, as mktime does,
// but no zone rules are consulted. Fields in range take the quick way, where only the day of the
// year and of the week are set.
int64_t TmToTime(struct tm* fields, int64_t offset, int64_t dstOffset) {
  int64_t inRangeDays = 0;
  if (DaysOfFieldsInRange(fields, &inRangeDays)) {
    int64_t result =
        inRangeDays * kSecondsPerDay + fields->tm_hour * 3600 + fields->tm_min * 60 + fields->tm_sec + offset;
    if (fields->tm_isdst > 0) result -= dstOffset;
    return result;
  }
  int64_t seconds = fields->tm_sec;
  int64_t minutes = fields->tm_min + FloorDiv(seconds, 60);
  seconds -= FloorDiv(seconds, 60) * 60;
  int64_t hours = fields->tm_hour + FloorDiv(minutes, 60);
  minutes -= FloorDiv(minutes, 60) * 60;
  int64_t extraDays = FloorDiv(hours, 24);
  hours -= extraDays * 24;
  int64_t months = fields->tm_mon;
  // A month outside 0 to 11 moves the year: month 12 of 2023 becomes January 2024, and month -1
  // becomes December 2022.
  int64_t year = int64_t{fields->tm_year} + 1900 + FloorDiv(months, 12);
  months -= FloorDiv(months, 12) * 12;
  // Counting from the first of the month lets any day number through: day 0 is the last day of the
  // month before, and January 32 is February 1.
  const int64_t days = DaysFromCivil(year, months + 1, 1) + (int64_t{fields->tm_mday} - 1) + extraDays;

  int month = 0;
  int day = 0;
  CivilFromDays(days, &year, &month, &day);
  // This comes before the first write, so a date before 1970, or one whose year does not fit
  // tm_year, returns -1 with the fields untouched.
  if (year < 1970 || year - 1900 > INT_MAX) return -1;
  fields->tm_sec = static_cast<int>(seconds);
  fields->tm_min = static_cast<int>(minutes);
  fields->tm_hour = static_cast<int>(hours);
  fields->tm_mday = day;
  fields->tm_mon = month - 1;
  fields->tm_year = static_cast<int>(year - 1900);
  fields->tm_yday = static_cast<int>(days - DaysFromCivil(year, 1, 1));
  fields->tm_wday = static_cast<int>((days + 4) % 7);
  int64_t result = days * kSecondsPerDay + hours * 3600 + minutes * 60 + seconds + offset;
  if (fields->tm_isdst > 0) result -= dstOffset;
  return result;
}

// File times count 100-nanosecond ticks from 1601, so time 0 becomes 116444736000000000.
void TimeToFileTime(int64_t time, uint64_t* fileTime) {
  *fileTime = static_cast<uint64_t>((time + kFileTimeEpochSeconds) * kFileTimeTicksPerSecond);
}

int64_t FileTimeToTimeT(uint64_t fileTime) {
  return (static_cast<int64_t>(fileTime) - kFileTimeEpochSeconds * kFileTimeTicksPerSecond) /
         kFileTimeTicksPerSecond;
}

// Breaks the instant down in local time and then reads those fields as GMT, so the result is the
// instant plus the local offset: in a zone one hour ahead, 1000 comes out as 4600. Zero, a failed
// breakdown and a negative result all give 0.
int64_t LocalFileTimeToTime(uint64_t fileTime) {
  if (fileTime == 0) return 0;
  struct tm local;
  if (!platform::LocalBrokenDown(FileTimeToTimeT(fileTime), &local)) return 0;
  local.tm_isdst = 0;
  int64_t result = TmToTime(&local, 0, 0);
  return result < 0 ? 0 : result;
}

// Goes through GmTimeCopy, so a time that cannot be broken down fills out with year 1900, month 1
// and day 0 from the zeroed fields.
void TimeToSystemTime(int64_t time, SystemTime* out) {
  struct tm utc;
  GmTimeCopy(time, &utc);
  out->year = static_cast<uint16_t>(utc.tm_year + 1900);
  out->month = static_cast<uint16_t>(utc.tm_mon + 1);
  out->dayOfWeek = static_cast<uint16_t>(utc.tm_wday);
  out->day = static_cast<uint16_t>(utc.tm_mday);
  out->hour = static_cast<uint16_t>(utc.tm_hour);
  out->minute = static_cast<uint16_t>(utc.tm_min);
  out->second = static_cast<uint16_t>(utc.tm_sec);
  out->milliseconds = 0;
}

// Shifts the time by the offset in force at that very instant, daylight time included; -1 means
// the local breakdown failed.
int64_t UtcToLocalSystemTime(int64_t time) {
  struct tm local;
  if (!platform::LocalBrokenDown(time, &local)) return -1;
  return time + local.tm_gmtoff;
}

// Pairs one reading of the wall clock with one of the monotonic counter. MsTimerNow measures from
// that pair, and call_once keeps racing first callers from setting it twice.
void InitMsTimer() {
  std::call_once(g_msTimerOnce, [] {
    platform::ReloadTimeZone();
    g_msTimer.ticksPerMs = platform::MonotonicTicksPerSecond() / 1000;
    g_msTimer.counterAtStart = platform::MonotonicTicks();
    g_msTimer.timeAtStart = platform::WallClockNow();
  });
}

// Adds the monotonic time elapsed to the wall time at the start, so later changes to the system
// clock do not make the result jump. The starting point is whole seconds, so the value suits
// intervals better than exact wall time.
int64_t MsTimerNow() {
  InitMsTimer();
  return g_msTimer.timeAtStart * 1000 +
         (platform::MonotonicTicks() - g_msTimer.counterAtStart) / g_msTimer.ticksPerMs;
}

// The bias is in minutes, positive west of Greenwich: five hours behind GMT is 300. It is computed
// at first use and kept until ResetTimeZoneBias, even if daylight time starts or ends meanwhile.
// Threads that both find it unread each compute and store it.
int GetTimeZoneBias() {
  int bias = g_bias.load(std::memory_order_acquire);
  if (bias == kBiasUnread) {
    bias = static_cast<int>(-platform::LocalUtcOffsetAt(platform::WallClockNow()) / 60);
    g_bias.store(bias, std::memory_order_release);
  }
  return bias;
}

// The zone is reloaded before the mark is cleared; the other way round, a call between the two
// steps could cache the old zone's bias again.
void ResetTimeZoneBias() {
  platform::ReloadTimeZone();
  g_bias.store(kBiasUnread, std::memory_order_release);
}

// Infers the date order from the zone alone: true from three to nine hours behind GMT, both ends
// included.
bool IsUsDateOrder() {
  const int bias = GetTimeZoneBias();
  return bias >= 180 && bias <= 540;
}

// The sign is the reverse of the bias: -90 gives "+0130" and 300 gives "-0500". It is written
// apart from the digits, which come from the magnitude, so neither part prints a minus of its own.
void AppendUtcOffset(int bias, CStrBuf& out) {
  out.AppendChar(bias <= 0 ? '+' : '-');
  const long magnitude = std::labs(bias);
  out.AppendFormat("%02ld%02ld", magnitude / 60, magnitude % 60);
}

void AppendLocalUtcOffset(CStrBuf& out) { AppendUtcOffset(GetTimeZoneBias(), out); }

CDate::CDate(bool local) { Set(platform::WallClockNow(), local); }

// The instant is kept even when it cannot be broken down; the fields are then zero, and FormatDate
// would show "Sun, 00 Jan 1900".
void CDate::Set(int64_t time, bool local) {
  value = time;
  gmt = local ? 0 : 1;
  const bool ok = local ? platform::LocalBrokenDown(time, &fields) : platform::UtcBrokenDown(time, &fields);
  if (!ok) fields = {};
}

void CDate::SetText(const char* text, bool local) {
  int64_t time;
  // Both words must match in capitals, and both give the current instant; TODAY does not go back
  // to midnight. Other text, and null, goes to ParseDateText.
  if (text != nullptr && (std::strcmp(text, "NOW") == 0 || std::strcmp(text, "TODAY") == 0)) {
    time = platform::WallClockNow();
  } else {
    time = ParseDateText(text);
  }
  Set(time, local);
}

// The day's bounds are found in the date's own zone: local dates go through
// the zone rules (a day may start at 01:00 or be 23 or 25 hours long).
void CDate::StartOfDay() {
  if (gmt) {
    Set(TimeOfDayAt(fields, 0, 0, 0, true), false);
    return;
  }
  Set(LocalDayEdge(value, false), true);
}

void CDate::EndOfDay() {
  if (gmt) {
    Set(TimeOfDayAt(fields, 23, 59, 59, true), false);
    return;
  }
  Set(LocalDayEdge(value, true), true);
}

int64_t CDate::UtcOffset() const { return gmt ? 0 : fields.tm_gmtoff; }

// With withZone the numeric offset is written for GMT dates too, as "+0000"; the "GMT" suffix
// appears only without it. An offset of -12600 seconds has magnitude 210 and prints "-0330".
int CDate::FormatTime(char* buffer, size_t size, bool withZone) const {
  const long h = fields.tm_hour, m = fields.tm_min, s = fields.tm_sec;
  int n;
  if (withZone) {
    const int64_t offset = UtcOffset();
    const long magnitude = static_cast<long>((offset < 0 ? -offset : offset) / 60);
    n = std::snprintf(buffer, size, "%02ld:%02ld:%02ld %c%02ld%02ld", h, m, s, offset >= 0 ? '+' : '-',
                      magnitude / 60, magnitude % 60);
  } else if (gmt) {
    n = std::snprintf(buffer, size, "%02ld:%02ld:%02ld GMT", h, m, s);
  } else {
    n = std::snprintf(buffer, size, "%02ld:%02ld:%02ld", h, m, s);
  }
  return Clip(n, size);
}

// Uses the English names whatever the locale, and returns the stored length, cut to fit the
// buffer.
int CDate::FormatDate(char* buffer, size_t size) const {
  const int n = std::snprintf(buffer, size, "%s, %02ld %s %ld", DayNames()[fields.tm_wday & 7],
                              static_cast<long>(fields.tm_mday), ShortMonthNames()[fields.tm_mon % 12],
                              static_cast<long>(fields.tm_year) + 1900);
  return Clip(n, size);
}

int CDate::FormatRfc822(char* buffer, size_t size) const {
  const int64_t offset = UtcOffset();
  const long magnitude = static_cast<long>((offset < 0 ? -offset : offset) / 60);
  const int n = std::snprintf(buffer, size, "%s, %02ld %s %ld %02ld:%02ld:%02ld %c%02ld%02ld",
                              DayNames()[fields.tm_wday & 7], static_cast<long>(fields.tm_mday),
                              ShortMonthNames()[fields.tm_mon % 12], static_cast<long>(fields.tm_year) + 1900,
                              static_cast<long>(fields.tm_hour), static_cast<long>(fields.tm_min),
                              static_cast<long>(fields.tm_sec), offset >= 0 ? '+' : '-', magnitude / 60,
                              magnitude % 60);
  return Clip(n, size);
}

int CDate::FormatIso8601(char* buffer, size_t size) const {
  const int n = std::snprintf(buffer, size, "%ld-%02ld-%02ldT%02ld:%02ld:%02ld",
                              static_cast<long>(fields.tm_year) + 1900, static_cast<long>(fields.tm_mon) + 1,
                              static_cast<long>(fields.tm_mday), static_cast<long>(fields.tm_hour),
                              static_cast<long>(fields.tm_min), static_cast<long>(fields.tm_sec));
  return Clip(n, size);
}

int CDate::Format12Hour(char* buffer, size_t size) const {
  // Hour 0 shows as 12 am, 12 as 12 pm and 13 as 1 pm.
  long hour = fields.tm_hour % 12;
  if (hour == 0) hour = 12;
  const int n = std::snprintf(buffer, size, gmt ? "%2ld:%02ld:%02ld %s GMT" : "%2ld:%02ld:%02ld %s", hour,
                              static_cast<long>(fields.tm_min), static_cast<long>(fields.tm_sec),
                              fields.tm_hour < 12 ? "am" : "pm");
  return Clip(n, size);
}

// Copies plain text in runs and replaces directives after '%'. They are case-sensitive: MM is the
// month and mm the minute, while hh is the 24-hour clock and h the 12-hour one. Caller-supplied
// names are used only if the list has at least 7 days or 12 months; otherwise the English short
// names stand in. A null format appends nothing.
void FormatDate(const char* format, const CDate& date, int dayCount, const char* const* dayNames,
                int monthCount, const char* const* monthNames, CStrBuf& out) {
  if (format == nullptr) return;
  const struct tm& f = date.fields;
  auto starts = [](const char* p, const char* directive) {
    return std::strncmp(p, directive, std::strlen(directive)) == 0;
  };
  const char* p = format;
  while (*p != '\0') {
    if (*p != '%') {
      const char* next = std::strchr(p, '%');
      const int count = next != nullptr ? static_cast<int>(next - p) : static_cast<int>(std::strlen(p));
      out.AppendBytes(count, p);
      p += count;
      continue;
    }
    const char* d = p + 1;
    int used = 0;
    // The tests run from longer to shorter directives with the same beginning. If D came first,
    // "%DOW" on the 5th would print "5OW" instead of the day name.
    if (starts(d, "DOW")) {
      const int wday = f.tm_wday & 7;
      out.Append(dayCount > 6 && dayNames != nullptr && wday < dayCount ? dayNames[wday] : DayNames()[wday]);
      used = 3;
    } else if (starts(d, "MOY")) {
      const int mon = f.tm_mon % 12;
      out.Append(monthCount > 11 && monthNames != nullptr ? monthNames[mon] : ShortMonthNames()[mon]);
      used = 3;
    } else if (starts(d, "DD")) {
      out.AppendFormat("%02d", f.tm_mday), used = 2;
    } else if (starts(d, "D")) {
      out.AppendFormat("%d", f.tm_mday), used = 1;
    } else if (starts(d, "MM")) {
      out.AppendFormat("%02d", f.tm_mon + 1), used = 2;
    } else if (starts(d, "M")) {
      out.AppendFormat("%d", f.tm_mon + 1), used = 1;
    } else if (starts(d, "YYYY")) {
      out.AppendFormat("%04d", f.tm_year + 1900), used = 4;
    } else if (starts(d, "YY")) {
      out.AppendFormat("%02d", (f.tm_year + 1900) % 100), used = 2;
    } else if (starts(d, "hh")) {
      out.AppendFormat("%02d", f.tm_hour), used = 2;
    } else if (starts(d, "h")) {
      out.AppendFormat("%d", f.tm_hour % 12 == 0 ? 12 : f.tm_hour % 12), used = 1;
    } else if (starts(d, "mm")) {
      out.AppendFormat("%02d", f.tm_min), used = 2;
    } else if (starts(d, "m")) {
      out.AppendFormat("%d", f.tm_min), used = 1;
    } else if (starts(d, "ss")) {
      out.AppendFormat("%02d", f.tm_sec), used = 2;
    } else if (starts(d, "s")) {
      out.AppendFormat("%d", f.tm_sec), used = 1;
    } else if (starts(d, "A")) {
      out.Append(f.tm_hour < 12 ? "AM" : "PM"), used = 1;
    } else if (starts(d, "a")) {
      out.Append(f.tm_hour < 12 ? "am" : "pm"), used = 1;
    }
    if (used == 0) {
      // No directive: the '%' and the character after it are plain text.
      out.AppendChar('%');
      p = d;
      // The character after '%' is consumed too, so it cannot start a directive: "%%DD" prints as
      // "%%DD". A '%' at the very end is printed alone.
      if (*p != '\0') out.AppendChar(*p++);
    } else {
      p = d + used;
    }
  }
}

void FormatDate(const char* format, const CDate& date, const CStringList* dayNames,
                const CStringList* monthNames, CStrBuf& out) {
  FormatDate(format, date, dayNames != nullptr ? dayNames->count : 0,
             dayNames != nullptr ? dayNames->items : nullptr, monthNames != nullptr ? monthNames->count : 0,
             monthNames != nullptr ? monthNames->items : nullptr, out);
}

// Returns seconds since midnight from up to three numbers, read as hour, minute and second;
// missing ones count as 0. "9:05 pm" gives 9, 5 and 0, then hour 21, so 75600 + 300 = 75900. The
// ranges are not checked, so "25:00" gives 90000.
int ParseTimeOfDay(const char* text) {
  if (text == nullptr) return 0;
  // Pieces are cut at these bytes; "am" and "pm" are looked for in the whole
  // text, since 'm' itself cuts pieces.
  static constexpr const char* kSeparators = ":.; hmso";
  long numbers[3] = {0, 0, 0};
  int piece = 0;
  const char* p = text;
  while (*p != '\0' && piece < 3) {
    while (*p != '\0' && std::strchr(kSeparators, *p) != nullptr) ++p;
    if (*p == '\0') break;
    // A piece that does not start with a digit counts as 0 but still takes up a place. Digits stop
    // being added once the number reaches 100000, which bounds it at 999999, and the rest of the
    // piece is skipped.
    long number = 0;
    const char* q = p;
    while (*q >= '0' && *q <= '9' && number < 100000) number = number * 10 + (*q++ - '0');
    numbers[piece++] = number;
    while (*q != '\0' && std::strchr(kSeparators, *q) == nullptr) ++q;
    p = q;
  }
  const bool am = strcasestr(text, "am") != nullptr;
  const bool pm = !am && strcasestr(text, "pm") != nullptr;
  long hour = numbers[0];
  // 12 am is midnight and 12 pm is noon.
  if (am && hour == 12) hour = 0;
  if (pm && hour < 12) hour += 12;
  const long seconds = hour * 3600 + numbers[1] * 60 + numbers[2];
  return seconds > INT_MAX ? INT_MAX : static_cast<int>(seconds);
}

namespace {

constexpr int64_t kDaySeconds = 86400;

// The first instant at which the local clock shows reading (seconds since
// 1970 of the local calendar): the earlier of the two in a repeated hour;
// for a reading the clock skips, the first whole minute after it that it
// shows.
int64_t FirstInstantOfReading(int64_t reading) {
  int64_t shown = reading;
  // A skipped stretch is an hour or two; a day of minutes bounds the walk.
  for (int minutes = 0; minutes <= 24 * 60; ++minutes) {
    // The offsets in force ten hours or more either side of the reading's
    // instant: before and after a change near it.
    const int64_t offsetBefore = platform::LocalUtcOffsetAt(shown - kDaySeconds);
    const int64_t offsetAfter = platform::LocalUtcOffsetAt(shown + kDaySeconds);
    // The earlier instant first: the larger offset.
    const int64_t first = std::max(offsetBefore, offsetAfter);
    // When the clock falls back from +2 to +1 hours, 02:30 occurs twice. Subtracting the larger
    // offset gives the earlier instant, so it is tried first.
    const int64_t second = std::min(offsetBefore, offsetAfter);
    for (const int64_t offset : {first, second}) {
      const int64_t instant = shown - offset;
      if (instant + platform::LocalUtcOffsetAt(instant) == shown) return instant;
    }
    // Moves to the start of the next minute, so a reading with odd seconds inside a skip ends on a
    // whole minute.
    shown = (shown / 60 + 1) * 60;
  }
  return reading - platform::LocalUtcOffsetAt(reading);
}

// Readings more than this before a time's own lie at instants before it,
// whatever the zone's changes of offset.
constexpr int64_t kOffsetChangeBound = 3 * 3600;

}  // namespace

// Finds the first instant strictly later than after at which a period begins, counting periods
// from the local time of day start. Periods of a day or more step on from the last reading of
// start; shorter ones begin afresh at start each day. A period of zero or less returns after
// itself.
int64_t NextLocalOccurrence(int64_t after, int64_t start, int64_t period) {
  if (period <= 0) return after;
  // Times of day count in whole minutes.
  const int64_t startOfDay = (start % kDaySeconds + kDaySeconds) % kDaySeconds / 60 * 60;
  const int64_t local = after + platform::LocalUtcOffsetAt(after);
  const int64_t today = local / kDaySeconds * kDaySeconds;
  if (period >= kDaySeconds) {
    // The last reading of start, then one period on (in local readings, so
    // a day is a day across a change), until one lies after after.
    int64_t reading = today + startOfDay;
    // If today's reading is still to come, the base is yesterday's: at 01:00 with start 02:00 and
    // a period of one day, adding the period gives today at 02:00.
    if (reading > local) reading -= kDaySeconds;
    for (;;) {
      reading += period;
      const int64_t instant = FirstInstantOfReading(reading);
      if (instant > after) return instant;
    }
  }
  // Each day's boundaries run from its reading of start for a day; the
  // previous day's reach into this one. A reading repeated by the clock,
  // or two mapped onto the same instant by a skip, come once: the first
  // instant after after.
  const int64_t earliest = local - kOffsetChangeBound;
  // Starts with yesterday, because its periods may run past midnight: with start 22:00 and a
  // period of four hours, the next boundary at 03:00 is yesterday's 06:00 one.
  for (int64_t day = today - kDaySeconds;; day += kDaySeconds) {
    const int64_t first = day + startOfDay;
    if (first + kDaySeconds <= earliest) continue;
    // The walk starts at the last boundary before earliest.
    int64_t offset = first < earliest ? (earliest - first) / period * period : 0;
    // Boundaries stop at the day's end, so a period that does not divide a day has a shorter last
    // stretch. With start 0 and five hours they fall at 0, 5, 10, 15 and 20, then at 0 again.
    for (; offset < kDaySeconds; offset += period) {
      const int64_t instant = FirstInstantOfReading(first + offset);
      if (instant > after) return instant;
    }
  }
}

// The clock is read once for both uses, so for a positive period the result is at least 1; a
// second reading could come after the boundary found.
int64_t SecondsToPeriodEnd(int64_t start, int64_t period) {
  if (period <= 0) return 0;
  const int64_t now = platform::WallClockNow();
  return NextLocalOccurrence(now, start, period) - now;
}

// Start and end are seconds since local midnight, and both ends are themselves outside the window.
// Zero for both means no restriction, and is accepted before any breakdown is tried.
bool CTimeWindow::Contains(int64_t time) const {
  if (start_ == 0 && end_ == 0) return true;
  struct tm local;
  if (!platform::LocalBrokenDown(time, &local)) return false;
  const int t = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  if (start_ < end_) return start_ < t && t < end_;
  // The window runs past midnight: from 79200 to 21600 (22:00 to 06:00), 23:00 passes the first
  // test and 05:00 the second, while noon fails both. An equal, nonzero start and end exclude just
  // that one second.
  return t > start_ || t < end_;
}

void CWeekSchedule::Fill(int value) {
  for (int& entry : entries_) entry = value;
}

// Clears the week to 0, then sets value for each hour named by an item such as "Tue 9", which
// lands at 9 + 24 * 2 = 57. Items without a known day or an hour below 24 are passed over, and the
// result is true regardless.
bool CWeekSchedule::Load(int count, const char* const* items, int value) {
  Fill(0);
  for (int i = 0; i < count && items != nullptr; ++i) {
    const char* item = items[i];
    if (item == nullptr || std::strlen(item) < 3) continue;
    int day = -1;
    for (int d = 0; d < 7 && day < 0; ++d) {
      // Compares with the English names, ignoring case, on the first three letters only, so
      // "Monday" works as well as "mon".
      if (strncasecmp(item, DayNames()[d], 3) == 0) day = d;
    }
    if (day < 0) continue;
    const char* p = item + 3;
    while (*p != '\0' && (*p < '0' || *p > '9')) ++p;
    if (*p == '\0') continue;
    // Only the first number counts: "Mon 08:30" sets hour 8. Reading stops once the value reaches
    // 24, which keeps long digit strings from overflowing, and the check below then drops the
    // item.
    int hour = 0;
    while (*p >= '0' && *p <= '9' && hour < 24) hour = hour * 10 + (*p++ - '0');
    if (hour < 24) entries_[hour + 24 * day] = value;
  }
  return true;
}

// Takes ownership of the list and deletes it on return; a null list just clears the schedule.
bool CWeekSchedule::Load(CStringList* list, int value) {
  const std::unique_ptr<CStringList> owned(list);
  return Load(owned ? owned->count : 0, owned ? owned->items : nullptr, value);
}

// Compares the entry for the local hour and weekday with value, so asking for 0 matches the hours
// that Load left unset. A time of zero or less means now.
bool CWeekSchedule::IsActive(int value, int64_t time) const {
  if (time <= 0) time = platform::WallClockNow();
  struct tm local;
  if (!platform::LocalBrokenDown(time, &local)) return false;
  return entries_[local.tm_hour + 24 * local.tm_wday] == value;
}

// Date members of CStrBuf.

int CStrBuf::AppendTimeText(int64_t time, bool gmt) {
  if (time <= 0) return length;
  char buffer[CDate::kBufferSize];
  const int n = CDate(time, !gmt).FormatTime(buffer, sizeof(buffer), false);
  return AppendBytes(n, buffer);
}

int CStrBuf::SetTimeText(int64_t time, bool gmt) {
  // Checked before Empty, so an unset time keeps the old text rather than clearing it.
  if (time <= 0) return length;
  Empty();
  return AppendTimeText(time, gmt);
}

int CStrBuf::AppendDateText(int64_t time, bool gmt) {
  if (time <= 0) return length;
  char buffer[CDate::kBufferSize];
  const int n = CDate(time, !gmt).FormatDate(buffer, sizeof(buffer));
  return AppendBytes(n, buffer);
}

int CStrBuf::SetDateText(int64_t time, bool gmt) {
  if (time <= 0) return length;
  Empty();
  return AppendDateText(time, gmt);
}

int CStrBuf::SetDateTimeText(int64_t time, bool gmt, bool withZone) {
  if (time <= 0) return length;
  // One CDate serves both halves, so the date and the time of day come from the same breakdown.
  const CDate date(time, !gmt);
  char buffer[CDate::kBufferSize];
  int n = date.FormatDate(buffer, sizeof(buffer));
  Assign(n, buffer);
  AppendChar(' ');
  n = date.FormatTime(buffer, sizeof(buffer), withZone);
  return AppendBytes(n, buffer);
}

}  // namespace vireloft
