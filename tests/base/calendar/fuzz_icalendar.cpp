/*
 * Feeds arbitrary bytes to the calendar reader under libFuzzer and walks whatever components and
 * zones come out. No result is compared, so a run fails only by crashing, hanging or tripping a
 * runtime check.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/base/calendar/duration.h"
#include "shared/base/calendar/icalendar.h"
#include "shared/base/containers/string_list.h"
#include "shared/base/text/str_buf.h"

// A calendar over arbitrary bytes: Load, then each component's properties,
// its start's offset (which expands its zone through the iterator), its
// durations and its alarm triggers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vireloft;
  CCalendar calendar;
  CStrBuf text(int(size), reinterpret_cast<const char*>(data));
  // The result is ignored, since the loops below must cope with an empty calendar too.
  calendar.Load(text);
  for (int i = 0; i < calendar.ComponentCount(); ++i) {
    CCalendarComponent* component = calendar.GetComponent(i);
    for (int line = 0; line < component->LineCount(); ++line) {
      CStringList items;
      SplitPropertyLine(component->GetLine(line, false), items);
    }
    component->GetAlarmAction();
    component->IsOpaque();
    component->GetClass();
    component->HasRecurrence();
    const CCalendarDuration duration = component->GetDuration();
    auto* event = dynamic_cast<CCalendarEvent*>(component);
    // The remaining calls need the start and end fields that CCalendarEvent adds.
    if (event == nullptr) continue;
    CCalendarTime start = event->dtStart;
    if (start.zone != nullptr) start.zone->GetUtcOffset(start, nullptr);
    CCalendarTime end = start;
    duration.AddTo(end);
    CCalendarTime alarm;
    // TRIGGER is passed without a separator because ParseAlarmTrigger takes text that still begins
    // with its semicolon or colon.
    ParseAlarmTrigger(component->GetProperty(7, "TRIGGER", true, false), event->dtStart, event->dtEnd,
                      &alarm);
    CCalendarTime::Compare(event->dtStart, event->dtEnd);
    event->dtStart.InZone(CCalendarTime::UtcZone());
  }
  // The zone collection can be null.
  if (calendar.zones != nullptr) {
    for (CTimeZone* zone : calendar.zones->Zones()) {
      CStrBuf written;
      zone->Write(written);
    }
  }
  return 0;
}
