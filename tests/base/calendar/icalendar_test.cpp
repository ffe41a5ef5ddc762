/*
 * Checks how calendar text becomes components, properties and zones, and who owns them afterwards.
 * LoadFixture and LoadText give a calendar whose components are read by index, cast to
 * CCalendarEvent where start times matter, and searched by property prefix. Times carry a pointer
 * to a zone that belongs either to the calendar or to the shared CTimeZoneCollection, and the
 * detach test depends on that difference. Tests that need shared zones select a file with
 * UseFileForTests before loading and undo it with nullptr at the end.
 */
#include "shared/base/calendar/icalendar.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/base/calendar/recurrence_iterator.h"
#include "shared/base/calendar/recurrence_rule.h"
#include "shared/base/containers/string_list.h"
#include "shared/base/io/files.h"
#include "shared/base/text/field_parser.h"
#include "tests/base/calendar/calendar_test_support.h"

namespace vireloft {
namespace {

using testing::LoadFixture;
using testing::LoadText;
using testing::Text;

// GetProperty takes the length of the prefix followed by the prefix itself, separator included,
// and returns the text after it: "SUMMARY:" is 8 characters. Its third argument selects the
// alarm's lines in place of the component's own.
TEST(CalendarLoad, ComponentsZonesAndProperties) {
  auto calendar = LoadFixture("events.ics");
  ASSERT_EQ(calendar->ComponentCount(), 2);
  const CCalendarComponent* event = calendar->GetComponent(0);
  const CCalendarComponent* todo = calendar->GetComponent(1);
  EXPECT_EQ(event->kind, 0);
  EXPECT_EQ(todo->kind, 1);
  ASSERT_NE(calendar->zones, nullptr);
  const auto zones = calendar->zones->Zones();
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_STREQ(zones[0]->name, "(utc+01:00) amsterdam, berlin, bern");
  ASSERT_NE(calendar->calendarLines, nullptr);
  EXPECT_NE(calendar->calendarLines->GetField("VERSION:", 8, 0), nullptr);

  // Folded lines are one property without the fold; a marker inside a value
  // does not end the event.
  EXPECT_STREQ(event->GetProperty(12, "DESCRIPTION:", false, false),
               "A long description that is folded over two lines and mentions END:VEVENT in its text");
  EXPECT_STREQ(event->GetProperty(8, "SUMMARY:", false, false), "Planning");
  CRecurrenceRule rule;
  ASSERT_EQ(rule.Parse(event->GetProperty(6, "RRULE:", false, false)), 0);
  // Index 2 is the third weekday of the rule's list; weekdays count from SU as 1, so WE is 4.
  EXPECT_EQ(rule.byDay[2], 4);  // WE
  EXPECT_EQ(rule.count, 3);

  // The alarm's lines are set apart.
  EXPECT_EQ(event->GetAlarmAction(), 2);
  // The event does have an alarm action, but it must not show up among the event's own properties;
  // otherwise the alarm's DESCRIPTION could be taken for the event's.
  EXPECT_EQ(event->GetProperty(7, "ACTION:", false, false), nullptr);
  EXPECT_STREQ(event->GetProperty(8, "TRIGGER;", true, false), "RELATED=END:-PT5M");
  EXPECT_STREQ(event->GetProperty(12, "DESCRIPTION:", true, false), "Reminder");
  EXPECT_EQ(todo->GetAlarmAction(), 0);

  EXPECT_EQ(event->GetClass(), 2);
  EXPECT_EQ(todo->GetClass(), 1);
  EXPECT_EQ(event->IsOpaque(), 1);
  EXPECT_EQ(todo->IsOpaque(), 0);
  EXPECT_EQ(event->GetDuration().ToSeconds(), 3600);
  EXPECT_EQ(todo->GetDuration().ToSeconds(), 0);  // malformed: no partial value
  EXPECT_TRUE(event->HasRecurrence());
  EXPECT_FALSE(todo->HasRecurrence());
  CStringList uids;
  EXPECT_EQ(event->CollectValues(4, "UID:", uids), 1);
  EXPECT_STREQ(uids.GetAt(0), "first@example");
}

// On 1 July Berlin time is two hours ahead of UTC, so 09:00 becomes 07:00. The offset comes from
// the zone's rules and not from the "utc+01:00" in its name.
TEST(CalendarLoad, EventTimesInTheirZones) {
  auto calendar = LoadFixture("events.ics");
  const auto* event = dynamic_cast<const CCalendarEvent*>(calendar->GetComponent(0));
  const auto* todo = dynamic_cast<const CCalendarEvent*>(calendar->GetComponent(1));
  ASSERT_NE(event, nullptr);
  ASSERT_NE(todo, nullptr);
  // A quoted zone name that holds colons names the zone and leaves the value whole.
  EXPECT_EQ(Text(event->dtStart), "20240701T090000");
  ASSERT_NE(event->dtStart.zone, nullptr);
  EXPECT_STREQ(event->dtStart.zone->name, "(utc+01:00) amsterdam, berlin, bern");
  EXPECT_EQ(Text(event->dtStart.InZone(CCalendarTime::UtcZone())), "20240701T070000");
  EXPECT_EQ(Text(todo->dtStart), "20240101T090000");
  EXPECT_TRUE(todo->dtStart.IsUtc());
  // A UTC time has no zone pointer, just like a time whose zone was not found, so IsUtc is what
  // tells the two apart.
  EXPECT_EQ(todo->dtStart.zone, nullptr);
}

// These texts define no VTIMEZONE, so the name has to be found in the shared collection. Quotes
// around the name are ignored in the lookup, and an unknown name keeps the clock time but leaves
// zone null.
TEST(CalendarLoad, ZoneLookupFallsBackOnSharedZones) {
  CTimeZoneCollection::UseFileForTests(VIRELOFT_TIMEZONES_FILE);
  for (const char* zone : {"Europe/Berlin", "\"Europe/Berlin\"", "No/Such"}) {
    const std::string text = std::string("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nDTSTART;TZID=") + zone +
                             ":20240101T090000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    auto calendar = LoadText(text);
    const auto* event = dynamic_cast<const CCalendarEvent*>(calendar->GetComponent(0));
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(Text(event->dtStart), "20240101T090000");
    if (std::string(zone) == "No/Such") {
      EXPECT_EQ(event->dtStart.zone, nullptr);
    } else {
      ASSERT_NE(event->dtStart.zone, nullptr) << zone;
      EXPECT_STREQ(event->dtStart.zone->name, "europe/berlin");
    }
  }
  // The file choice is static and would otherwise carry over into later tests.
  CTimeZoneCollection::UseFileForTests(nullptr);
}

// The outer VEVENT has no end line and yields no component, but the VTODO begun inside it and the
// journal after it are kept. That is why component 0 has the UID "inner".
TEST(CalendarLoad, UnterminatedAndBareTexts) {
  int result = 0;
  auto unterminated = LoadText(
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:outer\r\nBEGIN:VTODO\r\nUID:inner\r\nEND:VTODO\r\n"
      "BEGIN:VJOURNAL\r\nUID:journal\r\nEND:VJOURNAL\r\nEND:VCALENDAR\r\n",
      &result);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(unterminated->ComponentCount(), 2);
  EXPECT_STREQ(unterminated->GetComponent(0)->GetProperty(4, "UID:", false, false), "inner");
  EXPECT_EQ(unterminated->GetComponent(1)->kind, 2);

  // Property lines without any BEGIN line are taken as one component.
  auto bare = LoadText("UID:loose\r\nSUMMARY:No calendar around it\r\n", &result);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(bare->ComponentCount(), 1);
  EXPECT_STREQ(bare->GetComponent(0)->GetProperty(8, "SUMMARY:", false, false), "No calendar around it");

  auto empty = LoadText("", &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(empty->ComponentCount(), 0);
  // A component that was begun but never finished gives -3, while an empty text gives 0. Both
  // leave no components, so a result of 0 does not promise that GetComponent(0) exists.
  auto none = LoadText("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:x\r\n", &result);
  EXPECT_EQ(result, -3);
  EXPECT_EQ(none->ComponentCount(), 0);
  // An end marker in the middle of a line is text, not a marker.
  auto midLine = LoadText(
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nDESCRIPTION:x END:VEVENT "
      "y\r\nUID:z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  ASSERT_EQ(midLine->ComponentCount(), 1);
  EXPECT_STREQ(midLine->GetComponent(0)->GetProperty(4, "UID:", false, false), "z");
}

// Each line is 14 bytes and the loop stops at the first size within 32 bytes of the limit, so the
// text still fits and is refused for having no finished component. Searching to the end of the
// text again for each BEGIN would take time that grows with the square of the line count.
TEST(CalendarHostile, ManyUnterminatedBeginLines) {
  std::string text = "BEGIN:VCALENDAR\r\n";
  while (text.size() < size_t(CalendarLimits::kMaxTextBytes) - 32) text += "BEGIN:VEVENT\r\n";
  int result = 0;
  auto calendar = LoadText(text, &result);
  EXPECT_EQ(result, -3);
  EXPECT_EQ(calendar->ComponentCount(), 0);
  // 64 more bytes are enough to pass the limit from wherever the loop stopped. The result is the
  // same -3, so callers cannot tell the two refusals apart by it.
  text += std::string(64, 'x');
  LoadText(text, &result);
  EXPECT_EQ(result, -3);  // over the size limit
}

// Ten components more than allowed are well formed; the surplus is dropped and those up to the cap
// stay readable.
TEST(CalendarHostile, ComponentCountIsCapped) {
  std::string text = "BEGIN:VCALENDAR\r\n";
  for (int i = 0; i < CalendarLimits::kMaxComponents + 10; ++i) text += "BEGIN:VTODO\r\nEND:VTODO\r\n";
  auto calendar = LoadText(text);
  EXPECT_EQ(calendar->ComponentCount(), CalendarLimits::kMaxComponents);
}

// A detached event outlives its calendar, so a start in one of the calendar's own zones is
// converted to UTC: 09:00 in summer time becomes 07:00 and no pointer to a freed zone remains.
TEST(CalendarDetach, OwnZoneTimesBecomeUtc) {
  auto calendar = LoadFixture("events.ics");
  std::unique_ptr<CCalendarComponent> detached = calendar->DetachComponent(0);
  ASSERT_NE(detached, nullptr);
  EXPECT_EQ(calendar->ComponentCount(), 1);
  EXPECT_EQ(calendar->DetachComponent(5), nullptr);
  calendar.reset();  // its zones are gone
  auto* event = dynamic_cast<CCalendarEvent*>(detached.get());
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(Text(event->dtStart), "20240701T070000");
  EXPECT_TRUE(event->dtStart.IsUtc());
  EXPECT_EQ(event->dtStart.InZone(CCalendarTime::UtcZone()).hour, 7);
  EXPECT_STREQ(event->GetProperty(8, "SUMMARY:", false, false), "Planning");

  CTimeZoneCollection::UseFileForTests(VIRELOFT_TIMEZONES_FILE);
  auto shared = LoadText(
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nDTSTART;TZID=Europe/"
      "Oslo:20240101T090000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  auto kept = shared->DetachComponent(0);
  auto* keptEvent = dynamic_cast<CCalendarEvent*>(kept.get());
  ASSERT_NE(keptEvent, nullptr);
  // A shared zone does not belong to the calendar, so the detached event keeps the same pointer
  // and its local 09:00.
  EXPECT_EQ(keptEvent->dtStart.zone, CTimeZoneCollection::Get()->FindZone("Europe/Oslo"));
  EXPECT_EQ(Text(keptEvent->dtStart), "20240101T090000");
  CTimeZoneCollection::UseFileForTests(nullptr);
}

TEST(CalendarZones, TakeAllZones) {
  auto calendar = LoadText(
      "BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nTZID:A/One\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:B/Two\r\nEND:VTIMEZONE\r\nEND:VCALENDAR\r\n");
  // Ownership moves with the array: the calendar no longer finds the zones, and the caller deletes
  // them with DeleteAll.
  std::unique_ptr<CPtrArray<CTimeZone>> zones = calendar->TakeAllZones();
  ASSERT_EQ(zones->count, 2);
  EXPECT_EQ(calendar->FindZone("a/one"), nullptr);
  zones->DeleteAll();
}

TEST(CalendarText, Helpers) {
  EXPECT_EQ(ComponentKind("VEVENT"), 0);
  EXPECT_EQ(ComponentKind("VFREEBUSY"), 3);
  EXPECT_EQ(ComponentKind("VTODO"), 1);
  EXPECT_EQ(ComponentKind("VJOURNAL"), 2);
  // Names are case-sensitive, and an unrecognised one gives 0, the same value as VEVENT, so 0 does
  // not prove that the text named an event.
  EXPECT_EQ(ComponentKind("vtodo"), 0);
  // These type numbers differ from those of ComponentKind: VTODO is 5 here and 1 there. Other
  // numbers, such as 99, are written as VEVENT.
  struct Name {
    int type;
    const char* text;
  } names[] = {{5, "VTODO"},     {6, "VJOURNAL"}, {7, "VFREEBUSY"},
               {8, "VTIMEZONE"}, {0, "VEVENT"},   {99, "VEVENT"}};
  for (const auto& n : names) {
    CStrBuf out;
    WriteComponentName(n.type, out);
    EXPECT_STREQ(out.c_str(), n.text);
  }
  CStrBuf uid;
  WriteUid("event-", 42, uid);
  EXPECT_STREQ(uid.c_str(), "UID:event-42");

  // The comma at index 2 follows a backslash and is skipped, so the one at index 4 is found.
  const char* text = "a\\,b,c";
  EXPECT_EQ(FindUnescaped(text, ',', '\\') - text, 4);
  // A backslash at the very end has nothing to escape, so a search for the backslash itself finds
  // it and does not step past the terminator.
  const char* trailing = "ab\\";
  EXPECT_EQ(FindUnescaped(trailing, '\\', '\\') - trailing, 2);
  // With no match the result points at the terminating zero and is not null, so callers test the
  // character.
  const char* none = "abc";
  EXPECT_EQ(*FindUnescaped(none, ',', '\\'), '\0');

  // Quotes shield the separators inside them and stay in the item. Unfolding removes the line
  // break and the one space after it, and empty items between separators are dropped.
  struct Split {
    const char* line;
    std::vector<std::string> items;
  } splits[] = {
      {"DTSTART;TZID=Zone:20240101T090000", {"DTSTART", "TZID", "Zone", "20240101T090000"}},
      {"DTSTART;TZID=\"(UTC+01:00) A;B\":20240101T090000",
       {"DTSTART", "TZID", "\"(UTC+01:00) A;B\"", "20240101T090000"}},
      {"SUMMARY:folded\r\n text\r\n", {"SUMMARY", "foldedtext"}},
      {"X;;A==B", {"X", "A", "B"}},
  };
  for (const auto& s : splits) {
    CStringList items;
    EXPECT_EQ(SplitPropertyLine(s.line, items), int(s.items.size())) << s.line;
    for (size_t i = 0; i < s.items.size(); ++i)
      EXPECT_STREQ(items.GetAt(int(i)), s.items[i].c_str()) << s.line;
  }
}

}  // namespace
}  // namespace vireloft
