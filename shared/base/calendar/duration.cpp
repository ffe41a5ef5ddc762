/*
 * Reads, writes and computes iCalendar durations, periods and alarm triggers. A duration keeps its
 * fields as written; ToSeconds folds them into one signed count, which AddTo hands to the time's
 * own arithmetic. A period tries its second half as a date-time first and as a duration after
 * that. The trigger reader picks the event's start or end as a base and moves it by a parsed
 * duration, or takes an absolute date-time instead.
 */
#include "shared/base/calendar/duration.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <string>

#include "shared/base/text/str_buf.h"

namespace vireloft {

int CCalendarDuration::Parse(const char* text) {
  if (text == nullptr || *text == 0) return 0;
  int result = 0;
  bool seenP = false, seenT = false, seenD = false, seenW = false;
  bool pending = false;
  int32_t number = 0;
  // Closes a number with its unit letter. A misplaced letter, a field already non-zero or a
  // missing number marks the text malformed, yet a pending number is still stored, so the fields
  // of a failed parse mean nothing. A value left from an earlier parse counts as a repeat, hence
  // the need to clear first.
  const auto unit = [&](int32_t* field, bool allowed) {
    if (!allowed || *field != 0 || !pending) result = kCalendarMalformed;
    if (pending) *field = number;
    pending = false;
  };
  for (int i = 0; text[i] != 0; ++i) {
    const char c = text[i];
    if (c == '-') {
      if (i != 0 || seenP) result = kCalendarMalformed;
      negative = 1;
    } else if (c == 'P') {
      if (i > 1) result = kCalendarMalformed;
      seenP = true;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      if (pending) continue;
      if (!seenP) result = kCalendarMalformed;
      int64_t value = 0;
      bool overflow = false;
      for (int j = i; std::isdigit(static_cast<unsigned char>(text[j])); ++j) {
        value = value * 10 + (text[j] - '0');
        // Capping here keeps the 64-bit value from overflowing, however many digits follow.
        if (value > INT32_MAX) {
          overflow = true;
          value = INT32_MAX;
        }
      }
      if (overflow) {
        result = kCalendarMalformed;
      } else {
        number = int32_t(value);
        pending = true;
      }
      // Skip the rest of the digits; a pending number swallows them anyway.
      while (std::isdigit(static_cast<unsigned char>(text[i + 1]))) ++i;
    } else if (c == 'W') {
      // Weeks stand alone: P2W reads, while P1W2D fails at the D because seenW is set.
      unit(&weeks, !seenT && !seenD);
      seenW = true;
    } else if (c == 'D') {
      unit(&days, !seenT && !seenW);
      seenD = true;
    } else if (c == 'T') {
      seenT = true;
    } else if (c == 'H') {
      unit(&hours, seenT && !seenW);
    } else if (c == 'M') {
      unit(&minutes, seenT && !seenW);
    } else if (c == 'S') {
      unit(&seconds, seenT && !seenW);
    } else {
      result = kCalendarMalformed;
    }
  }
  return result;
}

void CCalendarDuration::Format(CStrBuf& buffer) const {
  if (negative != 0) buffer.AppendChar('-');
  buffer.AppendChar('P');
  // RFC 5545 (and Parse) allow weeks only alone; with other fields they
  // are written as days.
  const bool weeksAlone = days == 0 && hours == 0 && minutes == 0 && seconds == 0;
  if (weeks != 0 && weeksAlone) buffer.AppendFormat("%ldW", long(weeks));
  // One week and two days give 9, written P9D. The sum is 64-bit because seven times a large week
  // count does not fit in 32 bits.
  const int64_t allDays = int64_t(days) + (weeksAlone ? 0 : 7 * int64_t(weeks));
  if (allDays != 0) buffer.AppendFormat("%lldD", static_cast<long long>(allDays));
  if (hours != 0 || minutes != 0 || seconds != 0) {
    buffer.AppendChar('T');
    if (hours != 0) buffer.AppendFormat("%ldH", long(hours));
    if (minutes != 0) buffer.AppendFormat("%ldM", long(minutes));
    if (seconds != 0) buffer.AppendFormat("%ldS", long(seconds));
  }
}

int64_t CCalendarDuration::ToSeconds() const {
  const int64_t total = int64_t(seconds) + 60 * int64_t(minutes) + 3600 * int64_t(hours) +
                        86400 * int64_t(days) + 604800 * int64_t(weeks);
  return negative == 1 ? -total : total;
}

bool CCalendarDuration::Equals(const CCalendarDuration& other) const {
  return weeks == other.weeks && days == other.days && hours == other.hours && minutes == other.minutes &&
         seconds == other.seconds;
}

void CCalendarDuration::FromTimes(CCalendarTime& start, CCalendarTime& end) {
  int64_t s = end.ToTimeT() - start.ToTimeT();
  negative = s < 0 ? 1 : 0;
  if (s < 0) s = -s;
  // Takes out the largest unit first and passes the rest down: 694861 seconds become 1 week, 1
  // day, 1 hour, 1 minute and 1 second.
  weeks = int32_t(s / 604800);
  s -= int64_t(weeks) * 604800;
  days = int32_t(s / 86400);
  s -= int64_t(days) * 86400;
  hours = int32_t(s / 3600);
  s -= int64_t(hours) * 3600;
  minutes = int32_t(s / 60);
  seconds = int32_t(s - int64_t(minutes) * 60);
}

void CCalendarDuration::AddTo(CCalendarTime& time) const { time.AdjustSeconds(ToSeconds()); }

int CCalendarPeriod::Parse(const char* text) {
  if (text == nullptr || *text == 0) return kCalendarMalformed;
  const std::string copy(text);
  const size_t slash = copy.find('/');
  // Without a slash there is no period to read; that is no error, and the members stay as they
  // were.
  if (slash == std::string::npos) return 0;
  start.Parse(copy.substr(0, slash).c_str());
  if (start.IsNull()) return 0;
  const std::string second = copy.substr(slash + 1);
  // Success is judged by end no longer being null, not by the result of Parse, so end has to be
  // null before the call.
  end.Parse(second.c_str());
  if (!end.IsNull()) return 0;
  // Read into a local, so that a malformed or zero duration leaves the member untouched.
  CCalendarDuration read;
  if (read.Parse(second.c_str()) != 0 || read.ToSeconds() == 0) return kCalendarMalformed;
  duration = read;
  return 0;
}

namespace {

const char* SkipColonsAndBlanks(const char* p) {
  while (*p == ':' || *p == ' ') ++p;
  return p;
}

bool StartsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

void AddDuration(const char* text, CCalendarTime* result) {
  CCalendarDuration duration;
  if (duration.Parse(text) == 0) duration.AddTo(*result);
}

}  // namespace

// The returned 1 says that there was a text, not that it was understood. Parameter names are
// matched in exact case.
int ParseAlarmTrigger(const char* text, const CCalendarTime& start, const CCalendarTime& end,
                      CCalendarTime* result) {
  *result = start;
  if (text == nullptr || *text == 0) return 0;
  const char* p = SkipColonsAndBlanks(text);
  if (StartsWith(p, ";RELATED=")) {
    p += std::strlen(";RELATED=");
    if (StartsWith(p, "START:")) {
      AddDuration(SkipColonsAndBlanks(p + 6), result);
    } else if (StartsWith(p, "END:")) {
      *result = end;
      // With the end at 10:00, ";RELATED=END:-PT5M" gives 09:55.
      AddDuration(SkipColonsAndBlanks(p + 4), result);
    }
  } else if (StartsWith(p, ";VALUE=")) {
    p += std::strlen(";VALUE=");
    if (StartsWith(p, "DURATION:")) {
      AddDuration(SkipColonsAndBlanks(p + 9), result);
    } else if (StartsWith(p, "DATE-TIME:")) {
      CCalendarTime absolute;
      if (absolute.Parse(SkipColonsAndBlanks(p + 10)) == 0) *result = absolute;
    }
  } else {
    // No parameter means a duration from the start: ":-PT15M" for a start at 09:00 gives 08:45.
    AddDuration(p, result);
  }
  return 1;
}

}  // namespace vireloft
