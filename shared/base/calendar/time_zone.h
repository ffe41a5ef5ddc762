#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/calendar/calendar_time.h"
#include "shared/base/containers/bucket_table.h"
#include "shared/base/containers/named_item.h"
#include "shared/platform/thread_annotations.h"

namespace vireloft {

class CCalendar;
class CCalendarComponent;
class CStrBuf;

// Named limits of zone expansion.
struct TimeZoneLimits {
  // Changes one zone may hold: two a year from 1970 to 9999 make 16,060.
  static constexpr int kMaxChanges = 20000;
  // Years a lookup expands beyond the later of its own year and now.
  static constexpr int kYearsAhead = 5;
};

// One change of a zone's offset; the moment is in UTC. The change of a
// fixed-offset zone has all date fields 0 and precedes every real time.
struct CTimeZoneChange {
  int32_t utcOffset = 0;      // seconds ahead of UTC from this change on
  int32_t prevUtcOffset = 0;  // seconds ahead of UTC before it
  int32_t year = 0;
  int32_t month = 0;
  int32_t day = 0;
  int32_t hour = 0;
  int32_t minute = 0;
  int32_t second = 0;
  int32_t isDaylight = 0;
};

// A time zone: its identifier, the VTIMEZONE component it was read from
// (owned; none for a built-in zone) and the changes expanded from it.
// Changes are expanded lazily, up to TimeZoneLimits::kYearsAhead years past
// the later of the year asked and now, at most to kCalendarMaxYear. Lookups
// may come from any thread: each zone expands and searches under its own lock.
class CTimeZone : public CNamedNumber {
 public:
  std::string location;  // empty when there is none
  std::string tzname;
  double latitude = 0;
  double longitude = 0;

  explicit CTimeZone(const char* identifier);
  ~CTimeZone() override;

  // The component, as a pointer value.
  intptr_t GetValue() const override { return reinterpret_cast<intptr_t>(component_.get()); }
  CCalendarComponent* Component() const { return component_.get(); }

  // Takes a VTIMEZONE component (the caller's pointer is emptied); the
  // changes are expanded again from it at the next lookup.
  void SetComponent(std::unique_ptr<CCalendarComponent>& component);
  void SetFixedOffset(double seconds, const char* displayName);
  void SetLocation(double newLatitude, double newLongitude, const char* text);

  // Seconds ahead of UTC at a wall-clock time in this zone. In a repeated
  // hour the time's daylight flag chooses between the two offsets.
  int GetUtcOffset(const CCalendarTime& time, int* daylight);
  // Seconds ahead of UTC at a UTC moment, given as CCalendarTime::FieldSeconds.
  int GetUtcOffsetAt(int64_t utcSeconds, int* daylight);
  int GetCurrentUtcOffset();

  void EnsureExpanded(int year);
  void Expand(int endYear);
  void AddChange(const CTimeZoneChange& change);
  // Appends the zone as VTIMEZONE text (lines folded at 75 octets).
  void Write(CStrBuf& buffer);

  int ExpandedTo();
  // A copy of the changes expanded so far, sorted.
  std::vector<CTimeZoneChange> Changes();

 private:
  void EnsureExpandedLocked(int year) REQUIRES(mutex_);
  void ExpandLocked(int endYear) REQUIRES(mutex_);
  void ExpandObservance(const CCalendarComponent& component, int firstLine, const char* endMarker,
                        int endYear) REQUIRES(mutex_);
  void SortLocked() REQUIRES(mutex_);

  std::unique_ptr<CCalendarComponent> component_;
  CMutex mutex_;
  int32_t expandedTo_ GUARDED_BY(mutex_) = 0;
  std::vector<CTimeZoneChange> changes_ GUARDED_BY(mutex_);
  bool sorted_ GUARDED_BY(mutex_) = true;
  std::vector<int64_t> moments_ GUARDED_BY(mutex_);      // UTC field seconds of each change
  std::vector<int64_t> localStarts_ GUARDED_BY(mutex_);  // wall-clock start of each change
};

// A zone table: names are plain keys (a TZID of "*" is no pattern).
class CTimeZoneTable : public CBucketTable {
 public:
  explicit CTimeZoneTable(int count) : CBucketTable(count, false) {}
  CTimeZone* FindZone(const char* identifier) { return static_cast<CTimeZone*>(Find(identifier)); }
  // Every zone, by bucket, without giving up ownership.
  std::vector<CTimeZone*> Zones() const;
};

// Moves a change's moment; every field may carry.
void AdjustChange(CTimeZoneChange* change, int days, int hours, int minutes, int seconds);
// [+-]HHMM[SS] with hours below 24 as seconds; false (and 0) for any other text.
bool ParseUtcOffset(const char* text, int* seconds);
int ParseUtcOffset(const char* text);
void WriteUtcOffset(CStrBuf& buffer, int seconds);

// The process's shared zone calendar: the zone file, then the built-in
// zones. Built once, on first use, by whichever thread asks first; it lives
// until the process ends.
class CTimeZoneCollection {
 public:
  static constexpr const char* kDefaultFile = "./data/timezones.ics";
  static CCalendar* Get();
  // Test seam: rebuilds the shared calendar from another file. No value may
  // still point at a zone of the calendar it replaces.
  static void UseFileForTests(const char* path);
};

}  // namespace vireloft
