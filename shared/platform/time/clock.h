#pragma once

#include <cstdint>
#include <ctime>

namespace vireloft::platform {

// The system clock and the local zone, behind one seam so that tests can
// substitute the wall clock. Every function is thread-safe.

// Seconds since 1970-01-01 00:00:00 UTC.
int64_t WallClockNow();
// Replaces the wall clock (null restores the system's). Tests only.
using WallClockSource = int64_t (*)();
void SetWallClockSource(WallClockSource source);
// Milliseconds since the wall clock's current second began; 0 under a
// substituted clock that is not the system's, whose seconds have no parts.
int MillisecondsIntoWallSecond();

// A monotonic counter and its ticks per second.
int64_t MonotonicTicks();
int64_t MonotonicTicksPerSecond();
// Replaces the monotonic counter (null restores the system's); the source
// answers ticks at MonotonicTicksPerSecond. Tests only.
using MonotonicSource = int64_t (*)();
void SetMonotonicSource(MonotonicSource source);

// Notices steps of the wall clock: between two looks the wall clock moved
// unlike the monotonic clock (set by hand or by a time service, or a
// resume from suspend, through which the monotonic clock stands still).
// One owner thread.
class CWallClockWatch {
 public:
  // Differences up to this many seconds are the wall clock's whole seconds
  // and its slewing, not a step.
  static constexpr int64_t kToleranceSeconds = 2;

  // The step since the previous look, in seconds, positive when the wall
  // clock jumped forward; 0 when it did not step, and at the first look.
  int64_t Look();

 private:
  bool started_ = false;
  int64_t wall_ = 0;
  int64_t ticks_ = 0;
};

// Broken-down time of a time value in UTC or in the local zone (TZ and
// tzdata); false when the value cannot be broken down.
bool UtcBrokenDown(int64_t time, struct tm* out);
bool LocalBrokenDown(int64_t time, struct tm* out);
// The time value of a local wall-clock reading; tm_isdst < 0 lets the zone
// rules decide. Normalises *fields. -1 with errno set when not representable.
int64_t LocalToTime(struct tm* fields);
// Offset of local time from UTC at that moment, in seconds east.
int64_t LocalUtcOffsetAt(int64_t time);
// Reads the zone settings again (after TZ changed); this thread's
// remembered breakdowns (LocalTimeMemoScope) are forgotten.
void ReloadTimeZone();

// While one is open on a thread, LocalBrokenDown on that thread gives the
// last few time values it broke down from memory: a render writes each
// story's date in several forms, and its masked forms at one time, while
// glibc breaks every local time down under one process-wide lock. Open
// only around work in which the zone settings do not change. Scopes nest;
// the values are forgotten when the outermost closes.
class LocalTimeMemoScope {
 public:
  LocalTimeMemoScope();
  ~LocalTimeMemoScope();
  LocalTimeMemoScope(const LocalTimeMemoScope&) = delete;
  LocalTimeMemoScope& operator=(const LocalTimeMemoScope&) = delete;
};

}  // namespace vireloft::platform
