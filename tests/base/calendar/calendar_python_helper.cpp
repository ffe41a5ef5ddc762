// Reads commands from stdin, one a line, and answers one line each, for the
// differential tests against Python's dateutil, zoneinfo and icalendar:
//   L <path>                      use that zone file for the shared zones
//   R <dtstart> <rule> <limit>    occurrences up to limit or year 2100, or REFUSED
//   T <YYYYMMDDTHHMMSS> <days> <seconds>
//                                 "<time_t> <dow> <doy> <julian day> <adjusted>"
//   D <duration>                  "<result> <seconds> <formatted>"
//   F <negative> <w> <d> <h> <m> <s>  the formatted duration
//   O <zone> <utc seconds>...     "<offset>,<daylight>" per moment, through ConvertZone
//   G <zone> <YYYYMMDDTHHMMSS> <daylight>  wall-clock offset: "<offset>,<daylight>"
//   H <zone> <wall seconds>...    wall-clock offsets (seconds as FieldSeconds), one per time
//   N                             names of every zone of the shared calendar
//   W <zone>...                   a VCALENDAR of those zones, written by CTimeZone::Write, on one
//                                 line with CR LF escaped as \r\n
//   C <path> <prefix>...          for each component of a calendar file, the
//                                 values of each property prefix (| separated)
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "shared/base/calendar/calendar_time.h"
#include "shared/base/calendar/duration.h"
#include "shared/base/calendar/icalendar.h"
#include "shared/base/calendar/recurrence_iterator.h"
#include "shared/base/calendar/recurrence_rule.h"
#include "shared/base/calendar/time_zone.h"
#include "shared/base/io/files.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {
namespace {

std::string Formatted(const CCalendarTime& time) {
  CStrBuf out;
  time.Format(out);
  return out.c_str();
}

// Parse's result is dropped, so rejected text still yields a time with whatever fields Parse left,
// and the comparison with Python shows the difference.
CCalendarTime ParseFloating(const std::string& text) {
  CCalendarTime time;
  time.Parse(text.c_str());
  return time;
}

// Only a nonzero result from Start answers REFUSED; the result of the rule's own Parse is not
// looked at. The stream splits at spaces, so the rule must arrive as one word. A limit of 0 gives
// an empty line.
void Occurrences(std::istringstream& in) {
  std::string start, ruleText;
  int limit = 0;
  in >> start >> ruleText >> limit;
  CRecurrenceRule rule;
  rule.Parse(ruleText.c_str());
  CRecurrenceIterator iterator;
  if (iterator.Start(rule, ParseFloating(start)) != 0) {
    std::puts("REFUSED");
    return;
  }
  std::string line;
  for (int i = 0; i < limit; ++i) {
    const CCalendarTime next = iterator.Next();
    // A null time ends the series, and the year test stops endless rules before a large limit is
    // used up. An occurrence in 2100 is still printed; the first one in 2101 ends the loop
    // unprinted.
    if (next.IsNull() || next.year > 2100) break;
    if (!line.empty()) line += ' ';
    line += Formatted(next);
  }
  std::puts(line.c_str());
}

void TimeFields(std::istringstream& in) {
  std::string text;
  long days = 0, seconds = 0;
  in >> text >> days >> seconds;
  CCalendarTime time = ParseFloating(text);
  const int dow = time.DayOfWeek();
  const int doy = time.DayOfYear();
  CJulianDay record;
  record.year = time.year;
  record.month = time.month;
  record.day = time.day;
  record.hour = time.hour;
  record.minute = time.minute;
  record.second = time.second;
  JulianDayFromDate(&record);
  // Adjust changes the object it is called on, so it gets a copy and the time_t below still comes
  // from the time as read. A result outside the supported years comes back null and is printed as
  // that word.
  CCalendarTime adjusted = time;
  adjusted.Adjust(int(days), 0, 0, int(seconds));
  CCalendarTime utc = time;
  utc.flags |= CCalendarTime::kUtc;
  const int64_t timeT = utc.ToTimeT();
  std::printf("%" PRId64 " %d %d %.1f %s\n", timeT, dow, doy, record.julianDay,
              adjusted.IsNull() ? "null" : Formatted(adjusted).c_str());
}

void Duration(std::istringstream& in) {
  std::string text;
  in >> text;
  CCalendarDuration duration;
  const int result = duration.Parse(text.c_str());
  CStrBuf out;
  duration.Format(out);
  std::printf("%d %" PRId64 " %s\n", result, duration.ToSeconds(), out.c_str());
}

void FormatDuration(std::istringstream& in) {
  CCalendarDuration duration;
  in >> duration.negative >> duration.weeks >> duration.days >> duration.hours >> duration.minutes >>
      duration.seconds;
  CStrBuf out;
  duration.Format(out);
  std::puts(out.c_str());
}

// Each moment is broken into UTC fields and converted; the offset is the difference between the
// two sets of fields counted as seconds. For 1719835200 and a zone two hours ahead in summer,
// 14:00 minus 12:00 gives 7200, printed as 7200,1.
void Offsets(std::istringstream& in) {
  std::string name;
  in >> name;
  CTimeZone* zone = CTimeZoneCollection::Get()->FindZone(name.c_str());
  std::string line;
  int64_t moment = 0;
  while (in >> moment) {
    CCalendarTime time = CCalendarTime::FromTimeT(moment, false, CCalendarTime::UtcZone());
    CCalendarTime converted = time.InZone(zone);
    const int64_t offset = converted.FieldSeconds() - time.FieldSeconds();
    const int daylight = (converted.flags & CCalendarTime::kDaylight) != 0 ? 1 : 0;
    if (!line.empty()) line += ' ';
    // -999999 is more than eleven days and so no possible offset. An unknown zone prints it for
    // each moment, which keeps the answers lined up with the questions.
    line += std::to_string(zone == nullptr ? -999999 : offset) + "," + std::to_string(daylight);
  }
  std::puts(line.c_str());
}

void WallOffset(std::istringstream& in) {
  std::string name, text;
  int daylight = 0;
  in >> name >> text >> daylight;
  CTimeZone* zone = CTimeZoneCollection::Get()->FindZone(name.c_str());
  CCalendarTime time = ParseFloating(text);
  // The daylight flag goes in with the wall time and isDaylight comes back from the zone, so the
  // printed flag can differ from the one asked for. An unknown zone leaves it 0 and answers
  // -999999,0.
  if (daylight != 0) time.flags |= CCalendarTime::kDaylight;
  int isDaylight = 0;
  const int offset = zone != nullptr ? zone->GetUtcOffset(time, &isDaylight) : -999999;
  std::printf("%d,%d\n", offset, isDaylight);
}

void WallOffsets(std::istringstream& in) {
  std::string name;
  in >> name;
  CTimeZone* zone = CTimeZoneCollection::Get()->FindZone(name.c_str());
  std::string line;
  int64_t wall = 0;
  while (in >> wall) {
    CCalendarTime time;
    time.SetFieldSeconds(wall);
    if (!line.empty()) line += ' ';
    line += std::to_string(zone != nullptr ? zone->GetUtcOffset(time, nullptr) : -999999);
  }
  std::puts(line.c_str());
}

void Names() {
  CCalendar* shared = CTimeZoneCollection::Get();
  std::string line;
  for (CTimeZone* zone : shared->zones->Zones()) {
    if (!line.empty()) line += ' ';
    line += zone->name;
  }
  std::puts(line.c_str());
}

void WriteZones(std::istringstream& in) {
  CStrBuf out;
  out.Append("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//vireloft//calendar test//EN\r\n");
  std::string name;
  while (in >> name) {
    CTimeZone* zone = CTimeZoneCollection::Get()->FindZone(name.c_str());
    // Unknown names are skipped without a mark, so a request in which none match still answers
    // with an empty calendar.
    if (zone == nullptr) continue;
    zone->Write(out);
    // The next BEGIN or END must start on its own line, whether or not Write ended with a line
    // break.
    if (out.LastChar() != '\n') out.Append("\r\n");
  }
  out.Append("END:VCALENDAR\r\n");
  std::string escaped;
  for (int i = 0; i < out.length; ++i) {
    const char c = out.data[i];
    if (c == '\r') {
      escaped += "\\r";
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\\') {
      // Doubling the backslash keeps the escaping reversible: a backslash and n already in the
      // text become two backslashes and n, while a real line feed becomes one backslash and n.
      escaped += "\\\\";
    } else {
      escaped += c;
    }
  }
  std::puts(escaped.c_str());
}

void ComponentValues(std::istringstream& in) {
  std::string path, prefix;
  in >> path;
  std::vector<std::string> prefixes;
  while (in >> prefix) prefixes.push_back(prefix);
  long major = 0, minor = 0;
  std::unique_ptr<CStrBuf> text = ReadWholeFile(path.c_str(), &major, &minor, "rb");
  CCalendar calendar;
  CStrBuf empty;
  // When no text could be read, an empty buffer is loaded instead, so the answer line still comes
  // out, led by Load's code for empty input.
  const int result = calendar.Load(text != nullptr ? *text : empty);
  std::string line = std::to_string(result);
  for (int i = 0; i < calendar.ComponentCount(); ++i) {
    const CCalendarComponent* component = calendar.GetComponent(i);
    for (const std::string& p : prefixes) {
      const bool alarm = p.rfind("ALARM.", 0) == 0;
      const std::string name = alarm ? p.substr(6) : p;
      const char* value = component->GetProperty(int(name.size()), name.c_str(), alarm, false);
      line += "|";
      // The dash holds the place of a missing property. Two components and three prefixes thus
      // give six values after the result, and position alone tells which is which.
      line += value != nullptr ? value : "-";
    }
  }
  std::puts(line.c_str());
}

}  // namespace
}  // namespace vireloft

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    // Arguments begin after the letter and one separator. The length test is needed because substr
    // throws when it starts past the end; a lone N gets an empty stream.
    std::istringstream in(line.size() > 2 ? line.substr(2) : "");
    switch (line.empty() ? '?' : line[0]) {
      case 'L': {
        std::string path;
        in >> path;
        vireloft::CTimeZoneCollection::UseFileForTests(path.c_str());
        std::puts("ok");
        break;
      }
      case 'R':
        vireloft::Occurrences(in);
        break;
      case 'T':
        vireloft::TimeFields(in);
        break;
      case 'D':
        vireloft::Duration(in);
        break;
      case 'F':
        vireloft::FormatDuration(in);
        break;
      case 'O':
        vireloft::Offsets(in);
        break;
      case 'G':
        vireloft::WallOffset(in);
        break;
      case 'H':
        vireloft::WallOffsets(in);
        break;
      case 'N':
        vireloft::Names();
        break;
      case 'W':
        vireloft::WriteZones(in);
        break;
      case 'C':
        vireloft::ComponentValues(in);
        break;
      default:
        std::puts("?");
        break;
    }
    // Output to a pipe is normally block buffered, so without the flush a caller that waits for
    // each answer before sending the next command would hang.
    std::fflush(stdout);
  }
  return 0;
}
