/*
 * Keeps the offset changes of a time zone and finds the UTC offset that holds at a wall-clock time
 * or at a UTC moment. Changes come from the observances of a calendar component, from a fixed
 * offset or from AddChange; a lookup first expands the component's rules far enough, then searches
 * sorted arrays. changes_, moments_ and localStarts_ share one index and are used under mutex_,
 * which callers of the Locked methods and of ExpandObservance must already hold. The rest converts
 * offsets to and from text and builds the shared calendar, where zones read from the file win over
 * the fixed table.
 */
#include "shared/base/calendar/time_zone.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "shared/base/calendar/duration.h"
#include "shared/base/calendar/icalendar.h"
#include "shared/base/calendar/recurrence_iterator.h"
#include "shared/base/calendar/recurrence_rule.h"
#include "shared/base/io/files.h"
#include "shared/base/text/field_parser.h"
#include "shared/base/text/str_buf.h"
#include "shared/platform/time/clock.h"

namespace vireloft {

namespace {

// The moment of the fixed change, before every real time.
constexpr int64_t kBeforeAllTimes = INT64_MIN / 4;

struct BuiltInZone {
  const char* identifier;
  float hours;
  const char* displayName;
};

// Identifiers may repeat: NT and CST each appear twice with different offsets. AddBuiltInZones
// depends on knowing this.
constexpr BuiltInZone kBuiltInZones[] = {
    {"WAT", -1, "West African Time"},
    {"AHST", -10, "Alaska-Hawaii Standard Time"},
    {"CAT", -10, "Central Alaska Time"},
    {"HST", -10, "Hawaii Standard Time"},
    {"NT", -11, "Nome Time"},
    {"IDLW", -12, "International Date Line West "},
    {"AT", -2, "Azores Time"},
    {"EBT", -3, "Eastern Brazilian Time"},
    {"NT", -3.5f, "Newfoundland Time"},
    {"AST", -4, "Atlantic Standard Time"},
    {"WBT", -4, "Western Brazilian Time"},
    {"EST", -5, "Eastern Standard Time"},
    {"CST", -6, "Central Standard Time"},
    {"MST", -7, "Mountain Standard Time"},
    {"PST", -8, "Pacific Standard Time"},
    {"YST", -9, "Yukon Standard Time"},
    {"US/EASTERN", -5, "USA Eastern"},
    {"US/CENTRAL", -5, "USA Central"},
    {"US/MOUNTAIN", -7, "USA Mountain"},
    {"US/PACIFIC", -7, "USA Pacific"},
    {"US/ALASKA", -9, "USA Alaska"},
    {"US/HAWAII", -10, "USA  Hawaii"},
    {"US/BERING", -11, "USA Bering"},
    {"GMT", 0, "Greenwich Mean Time"},
    {"UT", 0, "Universal Time"},
    {"UTC", 0, "Universal Co-ordinated Time"},
    {"WET", 0, "Western European Time"},
    {"CET", 1, "Central Europe Time"},
    {"GST", 10, "Guam Standard Time"},
    {"SAKT", 10, "Sakhalin Time Time"},
    {"VLAT", 10, "Vladivostok Time"},
    {"MAGT", 11, "Magadan Time"},
    {"IDLE", 12, "International Date Line East"},
    {"NZST", 12, "New Zealand Standard Time"},
    {"PETT", 12, "Petropavlovsk-Kamchatski Time"},
    {"EET", 2, "Eastern Europe Time"},
    {"MSK", 3, "Moscow Time"},
    {"IRT", 3.5f, "Iran Time"},
    {"SAMT", 4, "Samara Time"},
    {"TJT", 5, "Tadjikistan/Pakistan Time"},
    {"TMT", 5, "Turkmanistan Time"},
    {"YEKT", 5, "Yekaterinburg Time"},
    {"LKT", 6, "Lankan/Bangla Desh Time"},
    {"NOVT", 6, "Novosibirsk Time"},
    {"OMST", 6, "Omsk Time"},
    {"MMT", 6.5f, "Myanmar Time"},
    {"ICT", 7, "Indochina Time"},
    {"KRAT", 7, "Krasnoyarsk Time"},
    {"WAST", 7, "West Australian Standard Time"},
    {"WIT", 7, "West Indonesia Time"},
    {"BNT", 8, "Brunei Time"},
    {"CIT", 8, "Central Indonesia Time"},
    {"CST", 8, "China Standard Time"},
    {"IRKT", 8, "Irkutsk Time"},
    {"ULAT", 8, "Ulan Bator Time"},
    {"EIT", 9, "East Indonesia Time"},
    {"JST", 9, "Japan Standard Time"},
    {"KST", 9, "Korea Standard Time"},
    {"YAKT", 9, "Yakutsk Time"},
    {"ACST", 9.5f, "Australian Central Standard Time"},
};
static_assert(sizeof(kBuiltInZones) / sizeof(kBuiltInZones[0]) == 60);

// An all-zero date marks a fixed change and sorts before the dated ones. Its moment is a quarter
// of the 64-bit minimum, so adding an offset to it cannot overflow.
int64_t ChangeMoment(const CTimeZoneChange& c) {
  if (c.year == 0 && c.month == 0 && c.day == 0) return kBeforeAllTimes;
  return GregorianDays(c.year, c.month, c.day) * 86400 + int64_t(c.hour) * 3600 + int64_t(c.minute) * 60 +
         c.second;
}

void SetChangeMoment(CTimeZoneChange* c, int64_t seconds) {
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // Division truncates toward zero, so a negative moment needs a step back to the previous day: -1
  // becomes day -1 with 86399 seconds, which is 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int y = 0, m = 0, d = 0;
  GregorianDate(days, &y, &m, &d);
  c->year = y;
  c->month = m;
  c->day = d;
  c->hour = int32_t(rest / 3600);
  c->minute = int32_t(rest % 3600 / 60);
  c->second = int32_t(rest % 60);
}

bool StartsWithNoCase(const char* text, const char* prefix) {
  return text != nullptr && strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// The year the process started in, read once.
int CurrentYear() {
  static const int year = [] {
    CCalendarTime today = CCalendarTime::Today();
    return today.IsNull() ? 1970 : int(today.year);
  }();
  return year;
}

// Appends one content line, folded so that no physical line exceeds 75
// octets, without splitting a UTF-8 sequence.
void AppendFolded(CStrBuf& buffer, const char* line) {
  const size_t length = std::strlen(line);
  size_t start = 0;
  size_t room = 75;
  while (length - start > room) {
    // Moves the cut back while it would land on a UTF-8 continuation byte. The lower bound start +
    // 1 makes every pass consume at least one byte, even in malformed text.
    size_t cut = start + room;
    while (cut > start + 1 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    buffer.AppendBytes(int(cut - start), line + start);
    buffer.AppendBytes(3, "\r\n ");
    start = cut;
    // The space that opens a continuation line takes one of the 75 octets. A plain line of 200
    // octets is therefore split into 75, 74 and 51.
    room = 74;
  }
  buffer.AppendBytes(int(length - start), line + start);
  buffer.AppendBytes(2, "\r\n");
}

// Covers loading and replacing the calendar, not its later use: Get returns the pointer after the
// lock is released.
CMutex sharedMutex;
std::unique_ptr<CCalendar> sharedCalendar GUARDED_BY(sharedMutex);
std::string sharedFile GUARDED_BY(sharedMutex) = CTimeZoneCollection::kDefaultFile;

std::unique_ptr<CCalendar> LoadShared(const std::string& path) {
  auto calendar = std::make_unique<CCalendar>();
  calendar->isShared = true;
  long major = 0, minor = 0;
  std::unique_ptr<CStrBuf> text = ReadWholeFile(path.c_str(), &major, &minor, "rb");
  CStrBuf empty;
  // A file that cannot be read counts as empty text, so the calendar then has just the built-in
  // zones. Loading must come before AddBuiltInZones, which looks for names already present.
  calendar->Load(text != nullptr ? *text : empty);
  calendar->AddBuiltInZones();
  return calendar;
}

}  // namespace

// One object for the whole process. The lookups recognise UTC by comparing with this address, not
// by name.
CTimeZone* CCalendarTime::UtcZone() {
  static CTimeZone utc("UTC");
  return &utc;
}

CTimeZone::CTimeZone(const char* identifier) : CNamedNumber(identifier, 0) {}

CTimeZone::~CTimeZone() = default;

// Takes the component over and leaves the caller's pointer null. Resetting expandedTo_ makes the
// next lookup expand the new component; until then the old changes stay in the list.
void CTimeZone::SetComponent(std::unique_ptr<CCalendarComponent>& component) {
  CMutexLock lock(mutex_);
  component_ = std::move(component);
  location.clear();
  tzname.clear();
  expandedTo_ = 0;
  if (component_ == nullptr) return;
  const char* text = component_->GetProperty(9, "LOCATION:", false, false);
  if (text == nullptr) text = component_->GetProperty(15, "X-LIC-LOCATION:", false, false);
  if (text != nullptr) location = text;
  text = component_->GetProperty(7, "TZNAME:", false, true);
  if (text != nullptr) tzname = text;
}

void CTimeZone::SetFixedOffset(double seconds, const char* displayName) {
  CMutexLock lock(mutex_);
  location = displayName != nullptr ? displayName : "";
  CTimeZoneChange change;
  // The change carries no date, so ChangeMoment places it before every real time and the offset
  // holds from the start.
  change.utcOffset = int32_t(seconds);
  changes_.push_back(change);
  sorted_ = false;
}

void CTimeZone::SetLocation(double newLatitude, double newLongitude, const char* text) {
  CMutexLock lock(mutex_);
  latitude = newLatitude;
  longitude = newLongitude;
  location = text != nullptr ? text : "";
}

// Once kMaxChanges is reached, further changes are dropped without notice.
void CTimeZone::AddChange(const CTimeZoneChange& change) {
  CMutexLock lock(mutex_);
  if (int(changes_.size()) >= TimeZoneLimits::kMaxChanges) return;
  changes_.push_back(change);
  sorted_ = false;
}

void CTimeZone::SortLocked() {
  if (!sorted_) {
    // The sort is stable, so among changes at the same moment the one added last stays last, and
    // the lookups pick it.
    std::stable_sort(
        changes_.begin(), changes_.end(),
        [](const CTimeZoneChange& a, const CTimeZoneChange& b) { return ChangeMoment(a) < ChangeMoment(b); });
    sorted_ = true;
  }
  moments_.resize(changes_.size());
  localStarts_.resize(changes_.size());
  for (size_t i = 0; i < changes_.size(); ++i) {
    moments_[i] = ChangeMoment(changes_[i]);
    // The first wall-clock reading at which the new offset can apply. For a change at 01:00 UTC
    // between +3600 and +7200 this is 02:00 in both directions: clocks going back start the
    // repeated hour there, and clocks going forward start the skipped hour, whose times thus get
    // the new offset.
    localStarts_[i] = moments_[i] + std::min(changes_[i].utcOffset, changes_[i].prevUtcOffset);
  }
}

void CTimeZone::EnsureExpanded(int year) {
  CMutexLock lock(mutex_);
  EnsureExpandedLocked(year);
}

void CTimeZone::EnsureExpandedLocked(int year) {
  if (expandedTo_ >= kCalendarMaxYear) return;
  // Zero means not expanded yet, so the first lookup goes on even for a year that needs nothing.
  if (expandedTo_ != 0 && expandedTo_ >= year) return;
  // Going kYearsAhead beyond the later of the asked and the current year spares a new expansion
  // for each following year. The calendar's last year caps it.
  const int target = std::min(std::max(year, CurrentYear()) + TimeZoneLimits::kYearsAhead, kCalendarMaxYear);
  ExpandLocked(target);
}

void CTimeZone::Expand(int endYear) {
  CMutexLock lock(mutex_);
  ExpandLocked(endYear);
}

void CTimeZone::ExpandLocked(int endYear) {
  if (component_ != nullptr) {
    // A component's changes are rebuilt from scratch, so those added by AddChange or
    // SetFixedOffset are lost here. Without a component the list is kept and only sorted.
    changes_.clear();
    const CFieldParser* lines = component_->lines.get();
    const int count = lines != nullptr ? lines->fieldCount : 0;
    for (int i = 0; i < count; ++i) {
      const char* line = lines->fields[i];
      if (StartsWithNoCase(line, "BEGIN:DAYLIGHT")) {
        ExpandObservance(*component_, i + 1, "END:DAYLIGHT", endYear);
      } else if (StartsWithNoCase(line, "BEGIN:STANDARD")) {
        ExpandObservance(*component_, i + 1, "END:STANDARD", endYear);
      }
    }
    sorted_ = false;
  }
  SortLocked();
  expandedTo_ = endYear;
}

// Reads one DAYLIGHT or STANDARD block, from the line after its BEGIN to its end marker, and
// appends the changes it describes up to endYear. A block without a readable DTSTART, TZOFFSETTO
// and TZOFFSETFROM adds nothing.
void CTimeZone::ExpandObservance(const CCalendarComponent& component, int firstLine, const char* endMarker,
                                 int endYear) {
  const bool daylight = strcasecmp(endMarker, "END:DAYLIGHT") == 0;
  CCalendarTime start;
  bool hasStart = false, hasTo = false, hasFrom = false;
  int to = 0, from = 0;
  const char* rdate = nullptr;
  const char* rrule = nullptr;
  const CFieldParser* lines = component.lines.get();
  for (int i = firstLine; i < lines->fieldCount; ++i) {
    const char* line = lines->fields[i];
    if (line == nullptr) continue;
    if (StartsWithNoCase(line, endMarker)) break;
    if (StartsWithNoCase(line, "DTSTART")) {
      const char* colon = FindUnquotedColon(line);
      if (*colon == ':') {
        start.Clear();
        hasStart = start.Parse(colon + 1) == 0;
      }
    } else if (StartsWithNoCase(line, "TZOFFSETTO:")) {
      hasTo = ParseUtcOffset(line + 11, &to);
    } else if (StartsWithNoCase(line, "TZOFFSETFROM:")) {
      hasFrom = ParseUtcOffset(line + 13, &from);
    } else if (StartsWithNoCase(line, "RDATE:") && rdate == nullptr) {
      rdate = line + 6;
    } else if (StartsWithNoCase(line, "RRULE:") && rrule == nullptr) {
      rrule = line + 6;
    }
  }
  if (!hasStart || !hasTo || !hasFrom) return;
  CTimeZoneChange base;
  base.utcOffset = to;
  base.prevUtcOffset = from;
  base.isDaylight = daylight ? 1 : 0;
  // Stores a change at a local time plus a shift that turns it into UTC. A block's times are read
  // on the clock in force before the change, so the shift is -from: 02:00 with from = 3600 becomes
  // 01:00 UTC. False means the list is full.
  const auto add = [&](const CCalendarTime& local, int64_t shift) REQUIRES(mutex_) {
    if (int(changes_.size()) >= TimeZoneLimits::kMaxChanges) return false;
    CTimeZoneChange change = base;
    SetChangeMoment(&change, local.FieldSeconds() + shift);
    changes_.push_back(change);
    return true;
  };
  // With neither RDATE nor RRULE, the observance begins once, at DTSTART.
  if (rdate == nullptr && rrule == nullptr) {
    add(start, -from);
    return;
  }
  if (rdate != nullptr) {
    const std::string first(rdate, std::strcspn(rdate, ","));
    CCalendarDateOrPeriod value;
    CCalendarTime::ParseDateOrPeriod(first.c_str(), &value);
    // A period's change happens at its start.
    const CCalendarTime& date = value.time.IsNull() ? value.period.start : value.time;
    if (!date.IsNull()) {
      CCalendarTime at = date;
      // A bare date has no time of day, so it takes the one from DTSTART.
      if (at.IsDateOnly()) {
        at.hour = start.hour;
        at.minute = start.minute;
        at.second = start.second;
        add(at, -from);
      } else {
        // A UTC time is already the moment itself and must not be shifted again.
        add(at, at.IsUtc() ? 0 : -from);
      }
    }
  }
  if (rrule != nullptr) {
    CRecurrenceRule rule;
    rule.Parse(rrule);
    // The occurrences are wall-clock times, so a UTC limit must be moved to the same clock before
    // the two are compared. With from = 7200, an UNTIL of 01:00 UTC becomes 03:00 and can be
    // matched against a change at 03:00 local time.
    if (!rule.until.IsNull() && rule.until.IsUtc()) {
      rule.until.AdjustSeconds(from);
      rule.until.flags &= uint8_t(~CCalendarTime::kUtc);
      rule.until.zone = nullptr;
    }
    // The iterator works on plain fields with no zone or UTC mark; the conversion to UTC is left
    // to add.
    CCalendarTime floating = start;
    floating.zone = nullptr;
    floating.flags &= uint8_t(~CCalendarTime::kUtc);
    CRecurrenceIterator iterator;
    // A refused rule adds no changes, but one already taken from RDATE remains.
    if (iterator.Start(rule, floating) != 0) return;
    for (;;) {
      const CCalendarTime occurrence = iterator.Next();
      // This is what ends a rule without COUNT or UNTIL. Occurrences come in rising order, so the
      // first one past endYear finishes the work.
      if (occurrence.IsNull() || occurrence.year > endYear) break;
      if (!add(occurrence, -from)) break;
    }
  }
}

// Reads the time's fields as wall-clock time in this zone and takes the last change whose local
// start is not later. A null time, or one before the first change, gives 0 with daylight 0.
int CTimeZone::GetUtcOffset(const CCalendarTime& time, int* daylight) {
  if (daylight != nullptr) *daylight = 0;
  if (time.IsNull() || this == CCalendarTime::UtcZone()) return 0;
  CMutexLock lock(mutex_);
  EnsureExpandedLocked(time.year);
  if (changes_.empty()) return 0;
  const int64_t t = time.FieldSeconds();
  auto it = std::upper_bound(localStarts_.begin(), localStarts_.end(), t);
  if (it == localStarts_.begin()) return 0;
  size_t index = size_t(it - localStarts_.begin()) - 1;
  const CTimeZoneChange* chosen = &changes_[index];
  // In the repeated hour after a change that moves the clock back, the
  // time's daylight flag tells which of the two readings is meant.
  if (chosen->utcOffset < chosen->prevUtcOffset && index > 0 && t < moments_[index] + chosen->prevUtcOffset) {
    // For a change from +7200 to +3600 at 01:00 UTC, local times from 02:00 up to 03:00 occur
    // twice. 02:30 with the daylight flag takes the earlier daylight change and gives 7200;
    // without the flag it stays with the standard one and gives 3600.
    const int timeDaylight = (time.flags & CCalendarTime::kDaylight) != 0 ? 1 : 0;
    if (chosen->isDaylight != timeDaylight && changes_[index - 1].isDaylight == timeDaylight) {
      chosen = &changes_[index - 1];
    }
  }
  if (daylight != nullptr) *daylight = chosen->isDaylight;
  return chosen->utcOffset;
}

// A UTC moment is never ambiguous, so this searches moments_ directly and needs no rule for the
// repeated hour.
int CTimeZone::GetUtcOffsetAt(int64_t utcSeconds, int* daylight) {
  if (daylight != nullptr) *daylight = 0;
  if (this == CCalendarTime::UtcZone()) return 0;
  CMutexLock lock(mutex_);
  int year = 0, month = 0, day = 0;
  // The date is used just for its year, which decides how far the changes must reach.
  GregorianDate(utcSeconds / 86400, &year, &month, &day);
  EnsureExpandedLocked(year);
  auto it = std::upper_bound(moments_.begin(), moments_.end(), utcSeconds);
  if (it == moments_.begin()) return 0;
  const CTimeZoneChange& chosen = changes_[size_t(it - moments_.begin()) - 1];
  if (daylight != nullptr) *daylight = chosen.isDaylight;
  return chosen.utcOffset;
}

int CTimeZone::GetCurrentUtcOffset() { return GetUtcOffset(CCalendarTime::Now(0), nullptr); }

int CTimeZone::ExpandedTo() {
  CMutexLock lock(mutex_);
  return expandedTo_;
}

// Returns a sorted copy that stays usable after the lock is released. It does not expand, so a
// component's changes appear only as far as an earlier expansion went.
std::vector<CTimeZoneChange> CTimeZone::Changes() {
  CMutexLock lock(mutex_);
  SortLocked();
  return changes_;
}

void CTimeZone::Write(CStrBuf& buffer) {
  CMutexLock lock(mutex_);
  // A zone with a component is written from the component's own lines, which keeps its rules and
  // properties. Otherwise each stored change becomes a block of its own.
  if (component_ != nullptr) {
    const CFieldParser* lines = component_->lines.get();
    for (int i = 0; lines != nullptr && i < lines->fieldCount; ++i) {
      if (lines->fields[i] != nullptr) AppendFolded(buffer, lines->fields[i]);
    }
    return;
  }
  SortLocked();
  CStrBuf line;
  line.Set("TZID:");
  line.Append(name != nullptr ? name : "");
  buffer.Append("BEGIN:VTIMEZONE\r\n");
  AppendFolded(buffer, line.c_str());
  if (!location.empty()) {
    line.Set("X-LIC-LOCATION:");
    line.Append(location.c_str());
    AppendFolded(buffer, line.c_str());
  }
  for (size_t i = 0; i < changes_.size(); ++i) {
    const CTimeZoneChange& change = changes_[i];
    // The line end is part of the text because the same string closes both the BEGIN and the END
    // line.
    const char* kind = change.isDaylight != 0 ? "DAYLIGHT\r\n" : "STANDARD\r\n";
    buffer.Append("BEGIN:");
    buffer.Append(kind);
    // DTSTART is the wall-clock time the change happens at, before it.
    CCalendarTime start;
    // The fixed change has no real date to print, so a date in 1601 stands for it.
    if (moments_[i] == kBeforeAllTimes) {
      start.year = 1601;
      start.month = 1;
      start.day = 1;
    } else {
      start.SetFieldSeconds(moments_[i] + change.prevUtcOffset);
    }
    buffer.Append("DTSTART:");
    start.Format(buffer);
    buffer.Append("\r\nTZOFFSETTO:");
    WriteUtcOffset(buffer, change.utcOffset);
    buffer.Append("\r\nTZOFFSETFROM:");
    WriteUtcOffset(buffer, change.prevUtcOffset);
    buffer.Append("\r\nEND:");
    buffer.Append(kind);
  }
  buffer.Append("END:VTIMEZONE");
}

// Buckets may be null until used. The returned vector holds plain pointers to the table's own
// zones, not copies.
std::vector<CTimeZone*> CTimeZoneTable::Zones() const {
  std::vector<CTimeZone*> zones;
  for (int i = 0; i < bucketCount; ++i) {
    if (buckets[i] == nullptr) continue;
    for (int j = 0; j < buckets[i]->count; ++j)
      zones.push_back(static_cast<CTimeZone*>(buckets[i]->GetAt(j)));
  }
  return zones;
}

// Goes through seconds so that carries reach the date: 31 January 23:00 plus 2 hours gives 1
// February 01:00. Negative amounts move the change back.
void AdjustChange(CTimeZoneChange* change, int days, int hours, int minutes, int seconds) {
  const int64_t moment = GregorianDays(change->year, change->month, change->day) * 86400 +
                         int64_t(change->hour) * 3600 + int64_t(change->minute) * 60 + change->second;
  SetChangeMoment(change,
                  moment + int64_t(days) * 86400 + int64_t(hours) * 3600 + int64_t(minutes) * 60 + seconds);
}

// Accepts a sign with hhmm or hhmmss. "-0330" gives -(3 * 3600 + 30 * 60) = -12600. On failure the
// result is false and the seconds are 0.
bool ParseUtcOffset(const char* text, int* seconds) {
  *seconds = 0;
  if (text == nullptr || (text[0] != '+' && text[0] != '-')) return false;
  size_t digits = 0;
  while (std::isdigit(static_cast<unsigned char>(text[1 + digits]))) ++digits;
  // Trailing blanks and line ends are tolerated, nothing else.
  for (const char* p = text + 1 + digits; *p != 0; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return false;
  }
  if (digits != 4 && digits != 6) return false;
  const auto two = [&](int at) { return (text[1 + at] - '0') * 10 + (text[2 + at] - '0'); };
  const int hours = two(0);
  const int minutes = two(2);
  const int secs = digits == 6 ? two(4) : 0;
  if (hours > 23 || minutes > 59 || secs > 59) return false;
  const int total = hours * 3600 + minutes * 60 + secs;
  *seconds = text[0] == '-' ? -total : total;
  return true;
}

// Bad text and "+0000" both give 0; use the other overload where the difference matters.
int ParseUtcOffset(const char* text) {
  int seconds = 0;
  ParseUtcOffset(text, &seconds);
  return seconds;
}

void WriteUtcOffset(CStrBuf& buffer, int seconds) {
  // Widening before the negation keeps the smallest int from overflowing. Seconds are written only
  // when they are not zero: -12600 gives "-0330".
  const int64_t magnitude = seconds < 0 ? -int64_t(seconds) : seconds;
  buffer.AppendChar(seconds < 0 ? '-' : '+');
  buffer.AppendFormat("%02ld%02ld", long(magnitude / 3600), long(magnitude % 3600 / 60));
  if (magnitude % 60 != 0) buffer.AppendFormat("%02ld", long(magnitude % 60));
}

// Loads on first use, under the lock, so that concurrent callers share one load. The collection
// keeps ownership of the calendar.
CCalendar* CTimeZoneCollection::Get() {
  CMutexLock lock(sharedMutex);
  if (sharedCalendar == nullptr) sharedCalendar = LoadShared(sharedFile);
  return sharedCalendar.get();
}

void CTimeZoneCollection::UseFileForTests(const char* path) {
  CMutexLock lock(sharedMutex);
  sharedFile = path != nullptr ? path : kDefaultFile;
  // Replacing the calendar destroys the previous one, so pointers obtained from Get before this
  // call must no longer be used.
  sharedCalendar = LoadShared(sharedFile);
}

void CCalendar::AddBuiltInZones() {
  if (zones == nullptr) zones = std::make_unique<CTimeZoneTable>(kZoneBuckets);
  // A zone of the same name read from text wins over the fixed table.
  std::vector<std::string> fromText;
  // The names are collected before any row is added. In a single pass, the second CST row would
  // find the first one and be skipped as if it had come from the text.
  for (const auto& row : kBuiltInZones) {
    if (zones->FindZone(row.identifier) != nullptr) fromText.emplace_back(row.identifier);
  }
  for (const auto& row : kBuiltInZones) {
    if (std::find(fromText.begin(), fromText.end(), row.identifier) != fromText.end()) continue;
    auto zone = std::make_unique<CTimeZone>(row.identifier);
    zone->SetFixedOffset(double(row.hours) * 3600.0, row.displayName);
    // The table takes ownership of the zone here.
    zones->Add(zone.release());
  }
}

}  // namespace vireloft
