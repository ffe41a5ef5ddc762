#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "shared/base/calendar/calendar_time.h"
#include "shared/base/calendar/duration.h"
#include "shared/base/calendar/time_zone.h"
#include "shared/base/containers/ptr_array.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

class CFieldParser;
class CStringList;

// Named limits of the iCalendar reader.
struct CalendarLimits {
  static constexpr int kMaxTextBytes = 16 * 1024 * 1024;
  static constexpr int kMaxComponents = 100000;
};

// One component of an iCalendar text (VEVENT, VTODO, VJOURNAL, VFREEBUSY,
// VTIMEZONE): its own copy of its lines, unfolded, with the lines of its
// VALARM blocks set apart. Not thread-safe; owned by its calendar, or by the
// caller after CCalendar::DetachComponent.
class CCalendarComponent {
 public:
  int32_t kind = 0;  // 0 VEVENT (and VTIMEZONE), 1 VTODO, 2 VJOURNAL, 3 VFREEBUSY
  std::unique_ptr<CFieldParser> lines;
  std::unique_ptr<CStringList> alarmLines;  // none when the component has no alarm

  CCalendarComponent();
  virtual ~CCalendarComponent();
  CCalendarComponent(const CCalendarComponent&) = delete;
  CCalendarComponent& operator=(const CCalendarComponent&) = delete;

  // Replaces the lines by a copy of length bytes of text. Nothing happens
  // for a zero length or a null text.
  void SetText(int newKind, int length, const char* text, int flag);
  // Takes over the buffer's contents (it is left empty) when it has any.
  void SetTextFrom(CStrBuf& buffer);
  // Unfolds and splits the text into lines and sets the alarm lines apart.
  virtual void OnParsed(CCalendar* calendar, int flag);

  // The text after the first line (or the last, with last set) that starts
  // with the prefix, ignoring case; in the alarm lines with inAlarms set
  // when there are any. Null when no line matches.
  const char* GetProperty(int prefixLength, const char* prefix, bool inAlarms, bool last) const;
  const char* GetLine(int index, bool inAlarms) const;
  int LineCount() const;
  int GetTimeProperty(CCalendar* calendar, int prefixLength, const char* prefix, CCalendarTime* time,
                      bool inAlarms) const;
  int CollectValues(int prefixLength, const char* prefix, CStringList& values) const;

  int GetAlarmAction() const;  // 0 none, 1 EMAIL, 2 DISPLAY, 3 AUDIO, 4 other
  int IsOpaque() const;
  int GetClass() const;  // 0 PUBLIC, 1 PRIVATE (default), 2 CONFIDENTIAL
  // The DURATION property; zero when missing or malformed.
  CCalendarDuration GetDuration() const;
  bool HasRecurrence() const;
};

// A component with a start and an end (every component but VTIMEZONE).
class CCalendarEvent : public CCalendarComponent {
 public:
  CCalendarTime dtStart;
  CCalendarTime dtEnd;
  void OnParsed(CCalendar* calendar, int flag) override;
};

// An iCalendar text read into a flat list of components and a table of the
// zones its VTIMEZONE blocks define; zone look-ups fall back on the shared
// zone calendar (CTimeZoneCollection). Not thread-safe, except the shared
// calendar, which is read-only after it is built.
class CCalendar {
 public:
  static constexpr int kZoneBuckets = 100;

  CStrBuf text;
  std::vector<std::unique_ptr<CCalendarComponent>> components;
  std::unique_ptr<CFieldParser> calendarLines;
  std::unique_ptr<CTimeZoneTable> zones;
  bool isShared = false;

  CCalendar();
  ~CCalendar();
  CCalendar(const CCalendar&) = delete;
  CCalendar& operator=(const CCalendar&) = delete;

  // Takes over the buffer and reads its components: 0, or -3 for a text
  // over CalendarLimits::kMaxTextBytes or one that holds BEGIN:VCALENDAR but
  // no complete component. BEGIN and END markers count only at the start of
  // a line. Loading again replaces the components.
  int Load(CStrBuf& buffer);
  int AddComponent(const char* name, int length, const char* start);
  // Hands the component over to the caller; its times in this calendar's
  // own zones are converted to UTC, since those zones die with the calendar.
  std::unique_ptr<CCalendarComponent> DetachComponent(int index);
  int ComponentCount() const { return int(components.size()); }
  CCalendarComponent* GetComponent(int index) const;

  CTimeZone* FindZone(const char* identifier);
  void AddBuiltInZones();
  // Moves every zone out into a new array (the caller deletes them); the
  // zones of each bucket, in bucket order, go to the front.
  std::unique_ptr<CPtrArray<CTimeZone>> TakeAllZones();
};

int ComponentKind(const char* name);
void WriteComponentName(int type, CStrBuf& buffer);
void WriteUid(const char* text, long number, CStrBuf& buffer);
// The first occurrence of character not hidden by the escape character, or
// the terminating NUL.
const char* FindUnescaped(const char* text, char character, char escape);
// The first colon outside double quotes, or the terminating NUL.
const char* FindUnquotedColon(const char* text);
// Splits a property line at ";", ":" and "=" outside double quotes into the
// list, dropping empty pieces; the number of pieces.
int SplitPropertyLine(const char* line, CStringList& items);
int ParseTimeProperty(CCalendar* calendar, const char* text, CCalendarTime* time);

}  // namespace vireloft
