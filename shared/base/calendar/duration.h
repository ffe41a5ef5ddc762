#pragma once

#include <cstdint>

#include "shared/base/calendar/calendar_time.h"

namespace vireloft {

class CStrBuf;

// An iCalendar duration [-]P[nW][nD][T[nH][nM][nS]]; the fields are kept as
// written (PT90M keeps 90 minutes). Plain data.
class CCalendarDuration {
 public:
  int32_t negative = 0;
  int32_t days = 0;
  int32_t weeks = 0;
  int32_t hours = 0;
  int32_t minutes = 0;
  int32_t seconds = 0;

  void Clear() { *this = CCalendarDuration(); }
  // 0, or -3 at the first violation; the fields read on the way are assigned
  // (callers clear first and use the fields only on 0). A number beyond 32
  // bits is a violation.
  int Parse(const char* text);
  void Format(CStrBuf& buffer) const;
  int64_t ToSeconds() const;
  bool Equals(const CCalendarDuration& other) const;
  // The duration from start to end; both are left converted to UTC.
  void FromTimes(CCalendarTime& start, CCalendarTime& end);
  // Moves a time by the duration; a week is seven days and the time of day stays.
  void AddTo(CCalendarTime& time) const;
};

// A span of time: start/end or start/duration; the unused half stays zero.
class CCalendarPeriod {
 public:
  CCalendarTime start;
  CCalendarTime end;
  CCalendarDuration duration;

  // 0, or -3 for an empty text or a second half that is neither a date-time
  // nor a valid non-zero duration.
  int Parse(const char* text);
};

// The value of an RDATE: a date-time, or a period when it holds one.
struct CCalendarDateOrPeriod {
  CCalendarTime time;
  CCalendarPeriod period;
};

// The alarm time of a TRIGGER text (everything after the property name,
// parameters included) for an event from start to end. *result starts as
// start; a text that fits no form leaves it there. 0 for an empty text, else 1.
int ParseAlarmTrigger(const char* text, const CCalendarTime& start, const CCalendarTime& end,
                      CCalendarTime* result);

}  // namespace vireloft
