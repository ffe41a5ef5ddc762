/*
 * Splits an iCalendar text into components and answers questions about their properties. Load
 * finds the BEGIN/END blocks and passes each to AddComponent, which files a VTIMEZONE in the
 * calendar's zone table and turns any other block into an event. OnParsed then unfolds and splits
 * the block, moves alarm lines to a list of their own and reads the start and end times. Those
 * times hold unowned zone pointers found through FindZone, so a zone block has to be read before
 * the events that name it, and the zones have to outlive the events.
 */
#include "shared/base/calendar/icalendar.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

#include "shared/base/containers/string_list.h"
#include "shared/base/text/field_parser.h"

namespace vireloft {

namespace {

// The length has to be that of the prefix, counted by hand at each call. Prefixes without a colon,
// such as DTSTART, let the caller see the parameters that follow the name.
bool StartsWithNoCase(const char* text, int length, const char* prefix) {
  return text != nullptr && strncasecmp(text, prefix, size_t(length)) == 0;
}

// Joins folded lines (a line break followed by a blank or tab) in place.
void Unfold(CStrBuf& text) {
  char* data = text.data;
  if (data == nullptr) return;
  // The write index never passes the read index, so one buffer serves for both.
  int w = 0;
  int r = 0;
  const int n = text.length;
  while (r < n) {
    // This test has to precede the shorter one: for a CR LF blank, the latter would match at the
    // LF and leave the CR in the text.
    if (data[r] == '\r' && r + 2 < n && data[r + 1] == '\n' && (data[r + 2] == ' ' || data[r + 2] == '\t')) {
      r += 3;
      continue;
    }
    if ((data[r] == '\n' || data[r] == '\r') && r + 1 < n && (data[r + 1] == ' ' || data[r + 1] == '\t')) {
      r += 2;
      continue;
    }
    data[w++] = data[r++];
  }
  data[w] = 0;
  text.length = w;
}

// Unfolds the parser's text and splits it into lines of name and value.
void SplitLines(CFieldParser& lines) {
  // Unfolding has to come before the split, after which a continuation would stand as a line of
  // its own.
  Unfold(lines);
  lines.Parse(":", "\r\n", nullptr);
}

// A physical line as byte offsets into the loaded text. Folds are still in place at this stage, so
// a folded property covers several spans.
struct LineSpan {
  int start;
  int end;  // behind the last byte before the line break
};

// CR LF counts as one break, and a last line without a break is kept: "A", CR, LF, "B" gives {0,1}
// and {3,4}. Blank lines give empty spans, where start equals end.
std::vector<LineSpan> SplitSpans(const char* data, int length) {
  std::vector<LineSpan> spans;
  int start = 0;
  for (int i = 0; i < length; ++i) {
    if (data[i] == '\n' || data[i] == '\r') {
      spans.push_back({start, i});
      if (data[i] == '\r' && i + 1 < length && data[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < length) spans.push_back({start, length});
  return spans;
}

}  // namespace

CCalendarComponent::CCalendarComponent() = default;
CCalendarComponent::~CCalendarComponent() = default;

// No calendar goes along to OnParsed. With a null calendar, ParseTimeProperty looks zone names up
// in the process-wide collection alone. An empty text changes nothing.
void CCalendarComponent::SetText(int newKind, int length, const char* text, int flag) {
  if (length <= 0 || text == nullptr) return;
  lines = std::make_unique<CFieldParser>(8);
  lines->SetText(length, text);
  kind = newKind;
  OnParsed(nullptr, flag);
}

// Unlike SetText, this leaves the kind as it was.
void CCalendarComponent::SetTextFrom(CStrBuf& buffer) {
  if (buffer.IsEmpty()) return;
  lines = std::make_unique<CFieldParser>(8);
  lines->TakeFrom(buffer);
  OnParsed(nullptr, 1);
}

// Moves the lines between BEGIN:VALARM and END:VALARM to alarmLines, so that an alarm's DURATION,
// for one, is not taken for the component's. The other lines close up in place: five lines, of
// which the middle three are an alarm with one property, leave two lines and one alarm line.
// Several alarms share one list, and alarmLines stays null when there is none.
void CCalendarComponent::OnParsed(CCalendar*, int) {
  alarmLines.reset();
  if (lines == nullptr) return;
  SplitLines(*lines);
  int kept = 0;
  bool inAlarm = false;
  for (int i = 0; i < lines->fieldCount; ++i) {
    char* line = lines->fields[i];
    if (line == nullptr) continue;
    if (std::strncmp(line, "BEGIN:VALARM", 12) == 0) {
      inAlarm = true;
      if (alarmLines == nullptr) alarmLines = std::make_unique<CStringList>(4);
      continue;
    }
    if (std::strncmp(line, "END:VALARM", 10) == 0) {
      inAlarm = false;
      continue;
    }
    if (inAlarm) {
      alarmLines->AddCopy(line);
      continue;
    }
    lines->fields[kept++] = line;
  }
  // Clears the slots behind the kept lines, which would otherwise still hold pointers to lines
  // that were moved forward or removed.
  for (int i = kept; i < lines->fieldCount; ++i) lines->fields[i] = nullptr;
  lines->fieldCount = kept;
}

// The base step has to run first, since it fills the lines searched here. A missing property
// leaves its time unchanged.
void CCalendarEvent::OnParsed(CCalendar* calendar, int flag) {
  CCalendarComponent::OnParsed(calendar, flag);
  GetTimeProperty(calendar, 7, "DTSTART", &dtStart, false);
  GetTimeProperty(calendar, 5, "DTEND", &dtEnd, false);
}

// Returns a pointer into the stored line, not a copy, so it does not outlast the next parse.
// Without an alarm list, inAlarms has no effect and the component's own lines are searched. The
// last flag turns the search round for those lines, not for alarm lines.
const char* CCalendarComponent::GetProperty(int prefixLength, const char* prefix, bool inAlarms,
                                            bool last) const {
  if (inAlarms && alarmLines != nullptr) {
    for (int i = 0; i < alarmLines->count; ++i) {
      const char* line = alarmLines->GetAt(i);
      if (StartsWithNoCase(line, prefixLength, prefix)) return line + prefixLength;
    }
    return nullptr;
  }
  if (lines == nullptr) return nullptr;
  const int n = lines->fieldCount;
  for (int k = 0; k < n; ++k) {
    char* line = lines->fields[last ? n - 1 - k : k];
    if (!StartsWithNoCase(line, prefixLength, prefix)) continue;
    char* value = line + prefixLength;
    // Trailing line breaks are cut off in the stored line itself, so later readers see the
    // shortened line too, although the method is const.
    size_t length = std::strlen(value);
    while (length > 0 && (value[length - 1] == '\r' || value[length - 1] == '\n')) value[--length] = 0;
    return value;
  }
  return nullptr;
}

const char* CCalendarComponent::GetLine(int index, bool inAlarms) const {
  if (inAlarms) return alarmLines != nullptr ? alarmLines->GetAt(index) : nullptr;
  if (lines == nullptr || index < 0 || index >= lines->fieldCount) return nullptr;
  return lines->fields[index];
}

int CCalendarComponent::LineCount() const { return lines != nullptr ? lines->fieldCount : 0; }

// The result is 0 whether or not the property exists; a caller has to look at the time, which
// stays untouched when there is none.
int CCalendarComponent::GetTimeProperty(CCalendar* calendar, int prefixLength, const char* prefix,
                                        CCalendarTime* time, bool inAlarms) const {
  const char* text = GetProperty(prefixLength, prefix, inAlarms, false);
  if (text != nullptr) ParseTimeProperty(calendar, text, time);
  return 0;
}

// Adds copies to whatever the list already holds and returns how many this call added. Alarm lines
// are not searched.
int CCalendarComponent::CollectValues(int prefixLength, const char* prefix, CStringList& values) const {
  int found = 0;
  for (int i = 0; lines != nullptr && i < lines->fieldCount; ++i) {
    const char* line = lines->fields[i];
    if (!StartsWithNoCase(line, prefixLength, prefix)) continue;
    values.AddCopy(line + prefixLength);
    ++found;
  }
  return found;
}

// 0 means no ACTION line and 4 an action other than the three named. With several alarms, the
// first ACTION line decides.
int CCalendarComponent::GetAlarmAction() const {
  const char* action = GetProperty(7, "ACTION:", alarmLines != nullptr, false);
  if (action == nullptr) return 0;
  if (std::strncmp(action, "EMAIL", 5) == 0) return 1;
  if (std::strncmp(action, "DISPLAY", 7) == 0) return 2;
  if (std::strncmp(action, "AUDIO", 5) == 0) return 3;
  return 4;
}

int CCalendarComponent::IsOpaque() const {
  const char* value = GetProperty(7, "TRANSP:", false, false);
  return value != nullptr && std::strcmp(value, "OPAQUE") == 0 ? 1 : 0;
}

// 1 covers a missing CLASS line and unknown values as well, so neither is reported as public.
int CCalendarComponent::GetClass() const {
  const char* value = GetProperty(6, "CLASS:", false, false);
  if (value == nullptr) return 1;
  if (std::strcmp(value, "PUBLIC") == 0) return 0;
  if (std::strcmp(value, "CONFIDENTIAL") == 0) return 2;
  return 1;
}

CCalendarDuration CCalendarComponent::GetDuration() const {
  CCalendarDuration duration;
  const char* value = GetProperty(9, "DURATION:", false, false);
  // Parse stores fields even when it fails: P1W2D is refused but leaves one week and two days
  // behind, so they have to be cleared.
  if (value != nullptr && duration.Parse(value) != 0) duration.Clear();
  return duration;
}

bool CCalendarComponent::HasRecurrence() const {
  return GetProperty(6, "RDATE:", false, false) != nullptr ||
         GetProperty(6, "RRULE:", false, false) != nullptr;
}

CCalendar::CCalendar() = default;
CCalendar::~CCalendar() {
  // Events go before the zone table, because their times point to zones in it.
  components.clear();
  calendarLines.reset();
  zones.reset();
}

CCalendarComponent* CCalendar::GetComponent(int index) const {
  return index >= 0 && index < int(components.size()) ? components[size_t(index)].get() : nullptr;
}

// The old components are gone even when the new text is refused for its length. Zones are not
// reset here. A text with BEGIN:VCALENDAR succeeds once a single block is complete; without one
// the result is kCalendarMalformed.
int CCalendar::Load(CStrBuf& buffer) {
  text.TakeFrom(buffer);
  components.clear();
  calendarLines.reset();
  if (text.length > CalendarLimits::kMaxTextBytes) return kCalendarMalformed;
  if (text.length == 0) return 0;
  const char* data = text.data;
  const std::vector<LineSpan> spans = SplitSpans(data, text.length);
  const auto lineIs = [&](const LineSpan& span, const char* prefix, bool ignoreCase) {
    const int n = int(std::strlen(prefix));
    // The spans are not terminated, so without this check a short line would be compared together
    // with the start of the next.
    if (span.end - span.start < n) return false;
    return ignoreCase ? strncasecmp(data + span.start, prefix, size_t(n)) == 0
                      : std::strncmp(data + span.start, prefix, size_t(n)) == 0;
  };
  size_t first = 0;
  while (first < spans.size() && !lineIs(spans[first], "BEGIN:VCALENDAR", true)) ++first;
  if (first == spans.size()) {
    // A text without a VCALENDAR line is taken whole as one event.
    AddComponent("VEVENT", text.length, data);
    return 0;
  }
  int result = kCalendarMalformed;
  // One index of END lines by name, so each BEGIN finds its end at once.
  std::unordered_map<std::string, std::vector<size_t>> ends;
  for (size_t i = first + 1; i < spans.size(); ++i) {
    if (lineIs(spans[i], "END:", false)) {
      // Indexes are added in rising order, which the binary search below relies on. The key is the
      // rest of the line in exact case, so BEGIN and END names have to match byte for byte.
      ends[std::string(data + spans[i].start + 4, size_t(spans[i].end - spans[i].start - 4))].push_back(i);
    }
  }
  size_t firstBegin = first + 1;
  while (firstBegin < spans.size() && !lineIs(spans[firstBegin], "BEGIN:", true)) ++firstBegin;
  // Lines between BEGIN:VCALENDAR and the first inner BEGIN are the calendar's own properties.
  if (firstBegin < spans.size() && first + 1 < firstBegin) {
    const int start = spans[first + 1].start;
    calendarLines = std::make_unique<CFieldParser>(8);
    calendarLines->SetText(spans[firstBegin - 1].end - start, data + start);
    SplitLines(*calendarLines);
  }
  int added = 0;
  for (size_t i = firstBegin; i < spans.size();) {
    if (!lineIs(spans[i], "BEGIN:", true)) {
      ++i;
      continue;
    }
    const std::string name(data + spans[i].start + 6, size_t(spans[i].end - spans[i].start - 6));
    const auto found = ends.find(name);
    if (found != ends.end()) {
      const auto at = std::upper_bound(found->second.begin(), found->second.end(), i);
      if (at != found->second.end()) {
        const size_t last = *at;
        // Zone blocks count towards the limit too. Blocks beyond it are dropped without changing
        // the result.
        if (added >= CalendarLimits::kMaxComponents) break;
        AddComponent(name.c_str(), spans[last].end - spans[i].start, data + spans[i].start);
        ++added;
        result = 0;
        i = last + 1;
        continue;
      }
    }
    // Unterminated: the blocks inside it are read as components of their own.
    ++i;
  }
  return result;
}

// A zone block without a TZID is dropped, since no property could name it. The result is 0 on each
// path.
int CCalendar::AddComponent(const char* name, int length, const char* start) {
  if (std::strcmp(name, "VTIMEZONE") == 0) {
    auto component = std::make_unique<CCalendarComponent>();
    component->SetText(ComponentKind(name), length, start, 1);
    const char* tzid = component->GetProperty(5, "TZID:", false, false);
    if (tzid == nullptr || *tzid == 0) return 0;
    if (zones == nullptr) zones = std::make_unique<CTimeZoneTable>(kZoneBuckets);
    CTimeZone* zone = zones->FindZone(tzid);
    if (zone != nullptr) {
      // Redefining a known zone keeps the same object, so times that already point to it stay
      // valid.
      zone->SetComponent(component);
    } else {
      // tzid points into the component's lines, so the zone is created from it before the
      // component is handed over.
      auto created = std::make_unique<CTimeZone>(tzid);
      created->SetComponent(component);
      zones->Add(created.release());
    }
    return 0;
  }
  if (length <= 0 || start == nullptr) return 0;
  auto event = std::make_unique<CCalendarEvent>();
  // Filled by hand instead of through SetText, so that OnParsed receives this calendar and can
  // resolve TZID names in its zones.
  event->kind = ComponentKind(name);
  event->lines = std::make_unique<CFieldParser>(8);
  event->lines->SetText(length, start);
  event->OnParsed(this, 1);
  components.push_back(std::move(event));
  return 0;
}

// Hands the component to the caller and moves later indexes down by one. Unless the calendar is
// shared, event times in its own zones are converted to UTC first, because those zones do not
// leave with the component. Times in other zones keep their pointer.
std::unique_ptr<CCalendarComponent> CCalendar::DetachComponent(int index) {
  if (index < 0 || index >= int(components.size())) return nullptr;
  std::unique_ptr<CCalendarComponent> component = std::move(components[size_t(index)]);
  components.erase(components.begin() + index);
  auto* event = dynamic_cast<CCalendarEvent*>(component.get());
  if (event != nullptr && !isShared && zones != nullptr) {
    const std::vector<CTimeZone*> own = zones->Zones();
    for (CCalendarTime* time : {&event->dtStart, &event->dtEnd}) {
      if (time->zone != nullptr && std::find(own.begin(), own.end(), time->zone) != own.end()) {
        *time = time->InZone(CCalendarTime::UtcZone());
      }
    }
  }
  return component;
}

// The calendar's own definition wins over one of the same name in the process-wide collection,
// which a shared calendar does not consult.
CTimeZone* CCalendar::FindZone(const char* identifier) {
  if (identifier == nullptr || *identifier == 0) return nullptr;
  if (zones != nullptr) {
    CTimeZone* zone = zones->FindZone(identifier);
    if (zone != nullptr) return zone;
  }
  if (isShared) return nullptr;
  return CTimeZoneCollection::Get()->FindZone(identifier);
}

std::unique_ptr<CPtrArray<CTimeZone>> CCalendar::TakeAllZones() {
  auto taken = std::make_unique<CPtrArray<CTimeZone>>();
  if (zones == nullptr) return taken;
  std::vector<CTimeZone*> order;
  for (int b = 0; b < zones->bucketCount; ++b) {
    CPtrArray<CNamedObject>* bucket = zones->buckets[b];
    if (bucket == nullptr) continue;
    std::vector<CTimeZone*> items;
    for (int j = 0; j < bucket->count; ++j) items.push_back(static_cast<CTimeZone*>(bucket->GetAt(j)));
    // Each bucket goes in front of the earlier ones while keeping its inner order: buckets [A, B]
    // and [C] give C, A, B.
    order.insert(order.begin(), items.begin(), items.end());
  }
  for (CTimeZone* zone : order) taken->InsertAt(-1, zone);
  // Without this the table would still list zones that now belong to the returned array.
  zones->ClearItems();
  return taken;
}

// Compares prefixes in exact case. 0 stands for VEVENT and also for null and unknown names,
// VTIMEZONE among them.
int ComponentKind(const char* name) {
  if (name == nullptr) return 0;
  if (std::strncmp(name, "VEVENT", 6) == 0) return 0;
  if (std::strncmp(name, "VFREEBUSY", 9) == 0) return 3;
  if (std::strncmp(name, "VTODO", 5) == 0) return 1;
  if (std::strncmp(name, "VJOURNAL", 8) == 0) return 2;
  return 0;
}

// These type numbers differ from those of ComponentKind: VTODO is 5 here and 1 there.
void WriteComponentName(int type, CStrBuf& buffer) {
  switch (type) {
    case 5:
      buffer.Append("VTODO");
      break;
    case 6:
      buffer.Append("VJOURNAL");
      break;
    case 7:
      buffer.Append("VFREEBUSY");
      break;
    case 8:
      buffer.Append("VTIMEZONE");
      break;
    default:
      buffer.Append("VEVENT");
      break;
  }
}

// Text and number are joined directly, so "ab" and 12 give "UID:ab12". No line break is added.
void WriteUid(const char* text, long number, CStrBuf& buffer) {
  buffer.Append("UID:");
  buffer.Append(text != nullptr ? text : "");
  buffer.AppendFormat("%ld", number);
}

// Returns the terminating zero, not null, when nothing is found, so callers test the byte. In
// "a\;b;c" with a backslash as escape, the search for a semicolon stops at offset 4. An escape at
// the very end is not skipped, which keeps the pointer from running past the terminator.
const char* FindUnescaped(const char* text, char character, char escape) {
  const char* p = text;
  while (*p != 0) {
    if (*p == escape && p[1] != 0) {
      p += 2;
      continue;
    }
    if (*p == character) return p;
    ++p;
  }
  return p;
}

// Skips colons inside quotes, as in ;TZID="A:B":20240101, and returns the terminating zero when
// there is none.
const char* FindUnquotedColon(const char* text) {
  bool quoted = false;
  const char* p = text;
  for (; *p != 0; ++p) {
    if (*p == '"') quoted = !quoted;
    if (*p == ':' && !quoted) return p;
  }
  return p;
}

int SplitPropertyLine(const char* line, CStringList& items) {
  if (line == nullptr) return 0;
  std::string copy(line);
  // The fold with its blank has to be removed first; the plain break would otherwise go alone and
  // leave the blank in the text.
  for (const char* remove : {"\r\n ", "\r\n"}) {
    size_t at = 0;
    while ((at = copy.find(remove, at)) != std::string::npos) copy.erase(at, std::strlen(remove));
  }
  int count = 0;
  std::string piece;
  bool quoted = false;
  const auto flush = [&] {
    if (!piece.empty()) {
      items.AddCopy(piece.c_str());
      ++count;
    }
    piece.clear();
  };
  for (char c : copy) {
    if (c == '"') quoted = !quoted;
    // "DTSTART;TZID=X:20240101" gives four pieces: DTSTART, TZID, X and 20240101. Separators in
    // the value split as well unless quoted; quotes stay in the pieces, and empty pieces are not
    // added.
    if (!quoted && (c == ';' || c == ':' || c == '=')) {
      flush();
    } else {
      piece.push_back(c);
    }
  }
  flush();
  return count;
}

// Takes the text behind the property name, parameters included. Without a colon the time stays as
// it was.
int ParseTimeProperty(CCalendar* calendar, const char* text, CCalendarTime* time) {
  const char* colon = FindUnquotedColon(text);
  if (*colon != ':') return 0;
  CTimeZone* zone = nullptr;
  if (strncasecmp(text, ";TZID=", 6) == 0) {
    std::string identifier(text + 6, size_t(colon - text - 6));
    // Further parameters after the zone name are dropped.
    bool quoted = false;
    // A semicolon inside quotes belongs to the name: "A;B";VALUE=DATE-TIME is cut to "A;B", and
    // the quotes come off afterwards.
    for (size_t i = 0; i < identifier.size(); ++i) {
      if (identifier[i] == '"') quoted = !quoted;
      if (identifier[i] == ';' && !quoted) {
        identifier.resize(i);
        break;
      }
    }
    if (!identifier.empty() && identifier.front() == '"') identifier.erase(0, 1);
    if (!identifier.empty() && identifier.back() == '"') identifier.pop_back();
    zone = calendar != nullptr ? calendar->FindZone(identifier.c_str())
                               : CTimeZoneCollection::Get()->FindZone(identifier.c_str());
  }
  time->Parse(colon + 1);
  // A value in UTC ("...Z") keeps its UTC flag and carries no zone.
  const bool utcForm = std::strlen(colon + 1) == 16 && time->IsUtc();
  // 16 is the length of YYYYMMDDTHHMMSSZ, 8 + 1 + 6 + 1, which holds because GetProperty has cut
  // off the line break. An unknown zone name gives a null zone, which means a floating time.
  time->zone = utcForm ? nullptr : zone;
  return 0;
}

}  // namespace vireloft
