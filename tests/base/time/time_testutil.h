#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "shared/base/time/date.h"
#include "shared/platform/time/clock.h"

namespace vireloft::testing {

// The zones every date table runs under: no daylight saving, Europe and the
// US (whose zone also switches numeric dates to month first).
inline constexpr const char* kZones[] = {"UTC", "Europe/Oslo", "America/New_York"};

// Sets TZ for the scope and rereads the zone; restores it afterwards.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    ResetTimeZoneBias();
  }
  ~ScopedZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    ResetTimeZoneBias();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

// Replaces the wall clock for the scope.
class ScopedClock {
 public:
  explicit ScopedClock(int64_t now) {
    Now() = now;
    platform::SetWallClockSource(&Read);
  }
  ~ScopedClock() { platform::SetWallClockSource(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

  static std::atomic<int64_t>& Now() {
    static std::atomic<int64_t> now{0};
    return now;
  }

 private:
  static int64_t Read() { return Now(); }
};

// Broken-down fields of a calendar reading, everything else zero.
inline struct tm Fields(int year, int month, int day, int hour, int minute, int second) {
  struct tm fields {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  return fields;
}

// The time value of a local wall-clock reading in the current zone.
inline int64_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
  struct tm fields = Fields(year, month, day, hour, minute, second);
  fields.tm_isdst = -1;
  return platform::LocalToTime(&fields);
}

// The time value of a UTC reading.
inline int64_t UtcTime(int year, int month, int day, int hour, int minute, int second) {
  struct tm fields = Fields(year, month, day, hour, minute, second);
  return static_cast<int64_t>(timegm(&fields));
}

}  // namespace vireloft::testing
