#include "shared/base/time/date_parse.h"

#include <strings.h>
#include <cstring>
#include <string>
#include <string_view>

#include "shared/base/text/str_buf.h"
#include "shared/base/time/date.h"
#include "shared/platform/time/clock.h"

namespace vireloft {
namespace {

constexpr std::string_view kTrimSet = " -+=:;<>,.?/@#~'!\"\xA3$%^&*()\r\n\t";
constexpr std::string_view kPieceSeparators = "/\\.() T";
// Numbers are read to at most this many digits; longer runs are no date part.
constexpr int kMaxNumberDigits = 9;
// Pieces beyond this many are ignored (a date has far fewer).
constexpr size_t kMaxPieces = 32;

struct ZoneName {
  const char* name;
  int minutes;
};
// The names of RFC 822, the North American zones without their S or D
// (and the Atlantic one), the European names in winter and in summer, and
// Korea's. Each is matched as a word of its own, in capitals.
constexpr ZoneName kZoneNames[] = {
    {"GMT", 0},       {"UT", 0},        {"UTC", 0},       {"EST", -5 * 60}, {"EDT", -4 * 60}, {"ET", -5 * 60},
    {"CST", -6 * 60}, {"CDT", -5 * 60}, {"CT", -6 * 60},  {"MST", -7 * 60}, {"MDT", -6 * 60}, {"MT", -7 * 60},
    {"PST", -8 * 60}, {"PDT", -7 * 60}, {"PT", -8 * 60},  {"AST", -4 * 60}, {"ADT", -3 * 60}, {"AT", -4 * 60},
    {"WET", 0},       {"WEST", 1 * 60}, {"BST", 1 * 60},  {"CET", 1 * 60},  {"MET", 1 * 60},  {"MEZ", 1 * 60},
    {"CEST", 2 * 60}, {"MEST", 2 * 60}, {"MESZ", 2 * 60}, {"EET", 2 * 60},  {"EEST", 3 * 60}, {"KST", 9 * 60},
};

// Whether two capital letters stand side by side in text: every zone name
// is such a pair or more, so a text without one names no zone.
bool HasCapitalPair(std::string_view text) {
  for (size_t i = 1; i < text.size(); ++i)
    if (text[i] >= 'A' && text[i] <= 'Z' && text[i - 1] >= 'A' && text[i - 1] <= 'Z') return true;
  return false;
}

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Whether text holds name as a whole word: no letter on either side, so
// that "MEST" holds no "EST" and "UTC" no "UT".
bool HasWord(std::string_view text, std::string_view name) {
  for (size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    const size_t end = at + name.size();
    if ((at == 0 || !IsLetter(text[at - 1])) && (end == text.size() || !IsLetter(text[end]))) return true;
  }
  return false;
}

// The offset of the first of kZoneNames that text holds as a word; 0 for
// none.
int ZoneOfName(std::string_view text) {
  if (!HasCapitalPair(text)) return 0;
  for (const ZoneName& z : kZoneNames)
    if (HasWord(text, z.name)) return z.minutes;
  return 0;
}

// A byte set as a table, for the hot loops of the parsers.
struct ByteSet {
  bool has[256] = {};
  constexpr explicit ByteSet(std::string_view bytes) {
    for (char c : bytes) has[static_cast<unsigned char>(c)] = true;
  }
};
constexpr ByteSet kTrimBytes(kTrimSet);
constexpr ByteSet kSeparatorBytes(kPieceSeparators);

bool InSet(const ByteSet& set, char c) { return set.has[static_cast<unsigned char>(c)]; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && InSet(kTrimBytes, text.front())) text.remove_prefix(1);
  while (!text.empty() && InSet(kTrimBytes, text.back())) text.remove_suffix(1);
  return text;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The number at the start of text (digits only); 0 when there is none.
long LeadingNumber(std::string_view text, size_t* used = nullptr) {
  long number = 0;
  size_t i = 0;
  while (i < text.size() && IsDigit(text[i])) {
    if (i < static_cast<size_t>(kMaxNumberDigits)) number = number * 10 + (text[i] - '0');
    ++i;
  }
  if (used != nullptr) *used = i;
  return number;
}

int FindMonth(std::string_view text) {
  std::string copy(text);
  return FindMonthOrDayName(copy.c_str(), ShortMonthNames(), LongMonthNames());
}

// A sign and a number: "+hhmm", "-hh:mm", "+hh"; 0 without digits.
int ReadZone(std::string_view text) {
  if (text.empty()) return 0;
  int sign = 1;
  if (text.front() == '-' || text.front() == '+') {
    sign = text.front() == '-' ? -1 : 1;
    text.remove_prefix(1);
  }
  size_t used = 0;
  const long first = LeadingNumber(text, &used);
  if (used == 0) return 0;
  long hours;
  long minutes;
  if (used < text.size() && text[used] == ':') {
    hours = first;
    minutes = LeadingNumber(text.substr(used + 1));
  } else if (used <= 2) {
    hours = first;  // ISO 8601 allows a zone of hours alone
    minutes = 0;
  } else {
    hours = first / 100;
    minutes = first % 100;
  }
  if (hours > 99) return 0;
  return static_cast<int>(sign * (hours * 60 + minutes));
}

// Whether text (a sign and what follows) reads as an offset: hours of one
// or two digits, "hhmm" (or "hmm"), or "hh:mm", with at most 23 hours and
// 59 minutes. A sign alone counts as no offset, and reads.
bool ZoneReads(std::string_view text) {
  if (text.empty() || (text.front() != '+' && text.front() != '-')) return false;
  text.remove_prefix(1);
  if (text.empty()) return true;
  size_t used = 0;
  const long first = LeadingNumber(text, &used);
  if (used == 0 || used > 4) return false;
  long hours = first, minutes = 0;
  if (used == text.size()) {
    if (used > 2) hours = first / 100, minutes = first % 100;
  } else {
    if (used > 2 || text[used] != ':') return false;
    size_t rest = 0;
    minutes = LeadingNumber(text.substr(used + 1), &rest);
    if (rest != 2 || used + 1 + rest != text.size()) return false;
  }
  return hours <= 23 && minutes <= 59;
}

// Whether a time piece reads as a clock: one to three fields of one or two
// digits apart by ':', then nothing, letters (a zone's name), 'Z' or an
// offset that reads.
bool ClockReads(std::string_view piece) {
  size_t at = 0;
  for (int field = 0; field < 3; ++field) {
    size_t used = 0;
    LeadingNumber(piece.substr(at), &used);
    if (used == 0 || used > 2) return false;
    at += used;
    if (at >= piece.size() || piece[at] != ':' || field == 2) break;
    ++at;
  }
  std::string_view rest = piece.substr(at);
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) return ZoneReads(rest);
  for (char c : rest)
    if (!IsLetter(c)) return false;
  return true;
}

struct Parsed {
  long numbers[3] = {0, 0, 0};
  int numberCount = 0;
  int month = 0;  // from a name, 1-12; 0 none
  std::string_view timePiece;
  bool hasTime = false;
  std::string_view zonePiece;
  bool hasZone = false;
  size_t pieceCount = 0;
  // Set where the common feed forms read the clock or the zone themselves,
  // as the general steps would read them from the pieces.
  bool clockRead = false;
  long hour = 0;
  long minute = 0;
  long second = 0;
  bool zoneRead = false;
  int zoneMinutes = 0;
  // A word that is neither a month name nor a zone's capitals stands among
  // the date's pieces (not the first, where a day name's rest may be).
  bool strayWord = false;
  // A part of four zeros ("0000-01-01"): a year that cannot be.
  bool zeroYear = false;
  // A word of small letters glued after a clock by the 'T' of ISO 8601
  // ("09:00:00-06:00Textra").
  bool wordAfterClock = false;
};

void AddNumberOrMonth(std::string_view part, Parsed& p) {
  const long number = LeadingNumber(part);
  if (number != 0) {
    if (p.numberCount < 3) p.numbers[p.numberCount] = number;
    ++p.numberCount;
  } else if (p.month == 0) {
    // A name followed by a comma ("13 Feb, 2012") is still that name.
    while (!part.empty() && part.back() == ',') part.remove_suffix(1);
    p.month = FindMonth(part);
  }
}

// Whether piece is a word of three letters or more (a comma after it
// allowed): what stands in a month's place.
bool IsWordPiece(std::string_view piece) {
  while (!piece.empty() && piece.back() == ',') piece.remove_suffix(1);
  if (piece.size() < 3) return false;
  for (char c : piece)
    if (!IsLetter(c)) return false;
  return true;
}

// Whether a plain number piece: digits, a comma after them allowed.
bool IsNumberPiece(std::string_view piece) {
  while (!piece.empty() && piece.back() == ',') piece.remove_suffix(1);
  if (piece.empty()) return false;
  for (char c : piece)
    if (!IsDigit(c)) return false;
  return true;
}

// Whether piece is a word with a small letter (a comma after it allowed):
// neither a number nor a zone's abbreviation in capitals.
bool IsSmallLetterWord(std::string_view piece) {
  while (!piece.empty() && piece.back() == ',') piece.remove_suffix(1);
  bool small = false;
  for (char c : piece) {
    if (!IsLetter(c)) return false;
    small |= c >= 'a' && c <= 'z';
  }
  return small;
}

enum class Flavour { kText, kFeed };

// The text without fractions of a second ("19:03:00.250+02:00" loses
// ".250"), which would otherwise be cut off as a piece of their own and take
// the zone with them.
std::string WithoutFraction(const char* text) {
  std::string copy(text);
  for (size_t colon = copy.find(':'); colon != std::string::npos; colon = copy.find(':', colon + 1)) {
    const size_t dot = colon + 3;
    if (dot + 1 < copy.size() && IsDigit(copy[colon + 1]) && IsDigit(copy[colon + 2]) && copy[dot] == '.' &&
        IsDigit(copy[dot + 1])) {
      size_t end = dot + 1;
      while (end < copy.size() && IsDigit(copy[end])) ++end;
      copy.erase(dot, end - dot);
      break;
    }
  }
  return copy;
}

// Steps shared by both parsers up to the numbers; false when there is no date.
bool Scan(std::string_view text, Flavour flavour, bool* monthFirst, std::string_view* whole, Parsed& p) {
  std::string_view s = Trim(text);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  for (const char* day : kDays) {
    if (s.substr(0, 3) == day) {
      s.remove_prefix(3);
      if (s.empty()) return false;
      s = Trim(s);
      break;
    }
  }
  if (s.size() >= 2 && strncasecmp(s.data(), "US", 2) == 0) {
    s.remove_prefix(2);
    if (monthFirst != nullptr) *monthFirst = true;
  }
  *whole = s;

  std::string_view pieces[kMaxPieces];
  size_t count = 0;
  size_t start = 0;
  for (size_t i = 0; i <= s.size() && count < kMaxPieces; ++i) {
    if (i == s.size() || InSet(kSeparatorBytes, s[i])) {
      if (i > start) pieces[count++] = s.substr(start, i - start);
      start = i + 1;
    }
  }
  if (flavour == Flavour::kFeed && count == 1) {
    // A lone piece must be a plain ISO date.
    const std::string_view only = pieces[0];
    if (only.size() != 10 || only[4] != '-' || only[7] != '-') return false;
    p.zeroYear = only.substr(0, 4) == "0000";
    pieces[0] = only.substr(0, 4);
    pieces[1] = only.substr(5, 2);
    pieces[2] = only.substr(8, 2);
    count = 3;
  }
  p.pieceCount = count;
  if (count == 0 || (flavour == Flavour::kFeed && count < 2)) return false;

  size_t timeIndex = count;
  for (size_t i = 0; i < count; ++i) {
    if (pieces[i].find(':') != std::string_view::npos) {
      timeIndex = i;
      p.timePiece = pieces[i];
      p.hasTime = true;
      break;
    }
  }
  size_t zoneIndex = count;
  for (size_t i = count; i-- > 0;) {
    if (i != timeIndex && (pieces[i].front() == '-' || pieces[i].front() == '+')) {
      zoneIndex = i;
      p.zonePiece = pieces[i];
      p.hasZone = true;
      break;
    }
  }
  if (flavour == Flavour::kFeed) {
    // A day, a word that is no month name and a year ("16 zzz 2012"): the
    // word stands where the month belongs, so the numbers are no date.
    for (size_t i = 1; i + 1 < count; ++i) {
      if (i - 1 == timeIndex || i - 1 == zoneIndex || i + 1 == timeIndex || i + 1 == zoneIndex) continue;
      if (IsNumberPiece(pieces[i - 1]) && IsWordPiece(pieces[i]) && IsNumberPiece(pieces[i + 1]) &&
          LeadingNumber(pieces[i - 1]) <= 31) {
        std::string_view word = pieces[i];
        while (word.back() == ',') word.remove_suffix(1);
        if (FindMonth(word) == 0) return false;
      }
    }
  }
  for (size_t i = 0; i < count; ++i) {
    if (i == timeIndex || i == zoneIndex) continue;
    std::string_view piece = pieces[i];
    if (i > 0 && IsSmallLetterWord(piece)) {
      while (piece.back() == ',') piece.remove_suffix(1);
      const bool stray = FindMonth(piece) == 0;
      p.strayWord |= stray;
      const size_t at = size_t(piece.data() - s.data());
      p.wordAfterClock |= stray && at >= 2 && s[at - 1] == 'T' && IsDigit(s[at - 2]);
      piece = pieces[i];
    }
    // A letter or two is no month's name (the rest of "AT" or "MT" cut at
    // its 'T').
    if (flavour == Flavour::kFeed && piece.size() < 3 && !piece.empty() && IsLetter(piece.front())) continue;
    if (piece.find('-') == std::string_view::npos) {
      AddNumberOrMonth(piece, p);
      continue;
    }
    size_t from = 0;
    for (size_t j = 0; j <= piece.size(); ++j) {
      if (j == piece.size() || piece[j] == '-') {
        const std::string_view part = piece.substr(from, j - from);
        p.zeroYear |= part == "0000";
        AddNumberOrMonth(part, p);
        from = j + 1;
      }
    }
  }
  // A date needs a day and a month: a month name and a number, or two numbers.
  return p.month != 0 ? p.numberCount >= 1 : p.numberCount >= 2;
}

// The value of count digits at text, or -1 when one is no digit.
long FixedDigits(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) return -1;
  long value = 0;
  for (size_t i = at; i < at + count; ++i) {
    const unsigned digit = static_cast<unsigned char>(text[i]) - unsigned{'0'};
    if (digit > 9) return -1;
    value = value * 10 + long(digit);
  }
  return value;
}

// Scan for the two forms nearly every feed writes, "Wed, 08 Dec 2026
// 22:13:00 GMT" and "2026-12-05T23:26:00Z" (or with an offset), read
// straight into what Scan makes of them, with no copy of the text; false
// for anything else, which then takes Scan's way.
bool ScanCommonFeedForm(std::string_view text, std::string_view* whole, Parsed& p) {
  // A '.' may start a fraction of a second, or separate pieces.
  if (text.find('.') != std::string_view::npos) return false;
  std::string_view s = Trim(text);
  // Day and month names are three letters: compared as such, inline. Day
  // names start with a capital; ISO dates with a digit.
  static constexpr char kDays[][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  if (s.size() >= 3 && s.front() >= 'A' && s.front() <= 'Z') {
    for (const char* day : kDays) {
      if (std::memcmp(s.data(), day, 3) == 0) {
        s.remove_prefix(3);
        s = Trim(s);
        break;
      }
    }
  }
  if (s.empty() || !IsDigit(s.front())) return false;
  *whole = s;

  // ISO 8601: the date's three numbers and the time piece up to the end,
  // which holds the offset if there is one.
  if (s.size() >= 19 && s[4] == '-' && s[7] == '-' && s[10] == 'T') {
    const long year = FixedDigits(s, 0, 4), month = FixedDigits(s, 5, 2), day = FixedDigits(s, 8, 2);
    if (year < 1970 || month <= 0 || day <= 0) return false;
    std::string_view time = s.substr(11);
    const long hour = FixedDigits(time, 0, 2), minute = FixedDigits(time, 3, 2),
               second = FixedDigits(time, 6, 2);
    if (hour < 0 || time[2] != ':' || minute < 0 || time[5] != ':' || second < 0) return false;
    std::string_view zone = time.substr(8);
    int zoneMinutes = 0;
    if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-')) {
      const long zoneHours = FixedDigits(zone, 1, 2), zoneRest = FixedDigits(zone, 4, 2);
      if (zoneHours < 0 || zone[3] != ':' || zoneRest < 0 || zoneHours > 23 || zoneRest > 59) return false;
      zoneMinutes = int((zone[0] == '-' ? -1 : 1) * (zoneHours * 60 + zoneRest));
    } else if (!(zone.empty() || zone == "Z")) {
      return false;
    }
    p.numbers[0] = year;
    p.numbers[1] = month;
    p.numbers[2] = day;
    p.numberCount = 3;
    p.timePiece = time;
    p.hasTime = true;
    p.pieceCount = 2;
    // The time piece holds the clock and the offset, which the general
    // steps read through LeadingNumber and ReadZone to the same values.
    p.clockRead = true;
    p.hour = hour;
    p.minute = minute;
    p.second = second;
    p.zoneRead = true;
    p.zoneMinutes = zoneMinutes;
    return true;
  }

  // RFC 822: day, month name, four-digit year, time and zone (a name or
  // an offset), one blank apart.
  size_t dayDigits = s.size() > 1 && IsDigit(s[1]) ? 2 : 1;
  const long day = FixedDigits(s, 0, dayDigits);
  std::string_view rest = s.substr(dayDigits);
  if (day <= 0 || day > 31 || rest.size() < 15 || rest[0] != ' ' || rest[4] != ' ' || rest[9] != ' ')
    return false;
  const long year = FixedDigits(rest, 5, 4);
  if (year <= 0) return false;
  int month = 0;
  const char* const* monthNames = ShortMonthNames();
  for (int i = 0; i < 12 && month == 0; ++i)
    if (std::memcmp(rest.data() + 1, monthNames[i], 3) == 0 && monthNames[i][3] == '\0') month = i + 1;
  if (month == 0) return false;
  std::string_view time = rest.substr(10);
  const size_t blank = time.find(' ');
  std::string_view zone = blank == std::string_view::npos ? std::string_view() : time.substr(blank + 1);
  time = time.substr(0, blank);
  if (time.empty() || !IsDigit(time.front()) || time.find(':') == std::string_view::npos) return false;
  for (char c : time)
    if (!IsDigit(c) && c != ':') return false;
  bool offset = !zone.empty() && (zone.front() == '+' || zone.front() == '-');
  if (offset) {
    for (char c : zone.substr(1))
      if (!IsDigit(c) && c != ':') return false;
    if (zone.size() < 2) return false;
  } else {
    for (char c : zone)
      if (!IsLetter(c)) return false;
  }
  p.numbers[0] = day;
  p.numbers[1] = year;
  p.numberCount = 2;
  p.month = month;
  p.timePiece = time;
  p.hasTime = true;
  p.zonePiece = offset ? zone : std::string_view();
  p.hasZone = offset;
  if (!offset) {
    // Of the whole text only a zone name can hold capitals side by side
    // (the month's name is one capital and small letters), so the names
    // are looked for in it alone.
    p.zoneRead = true;
    p.zoneMinutes = ZoneOfName(zone);
  }
  return true;
}

// The offset written into the time piece after its first ':'
// ("19:03:00+02:00"): the first '+', or else the first '-'.
size_t OffsetSign(std::string_view timePiece) {
  const size_t colon = timePiece.find(':');
  size_t sign = timePiece.find('+', colon);
  if (sign == std::string_view::npos) sign = timePiece.find('-', colon);
  return sign;
}

bool HasOffsetInTimePiece(std::string_view timePiece) {
  return OffsetSign(timePiece) != std::string_view::npos;
}

int OffsetInTimePiece(std::string_view timePiece) {
  const size_t sign = OffsetSign(timePiece);
  return sign == std::string_view::npos ? 0 : ReadZone(timePiece.substr(sign));
}

struct Now {
  struct tm utc {};
  bool read = false;
  const struct tm& Get() {
    if (!read) {
      GmTimeCopy(platform::WallClockNow(), &utc);
      read = true;
    }
    return utc;
  }
  long YearSince1900() { return Get().tm_year; }
  long YearSince2000() { return Get().tm_year - 100; }
};

long FullYearToTmYear(long y) {
  // Four-digit years are full years; those before 1970 then give no date.
  if (y >= 1000) return y - 1900;
  if (y < 70) return 100 + y;
  return y;
}

// The clock of the time piece, unless a shortcut read it already.
void ClockOf(const Parsed& p, long* hour, long* minute, long* second) {
  if (!p.hasTime || p.clockRead) return;
  std::string_view t = p.timePiece;
  size_t used = 0;
  *hour = LeadingNumber(t, &used);
  const size_t colon = t.find(':');
  if (colon != std::string_view::npos) {
    std::string_view rest = t.substr(colon + 1);
    *minute = LeadingNumber(rest, &used);
    if (used < rest.size() && rest[used] == ':') *second = LeadingNumber(rest.substr(used + 1));
  }
}

bool IsLeapYear(long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Whether day, month (1-12), a year since 1900 and the clock read as a
// real date and time: no field is carried into its neighbour. 24:00:00 is
// the end of the day, as ISO 8601 writes it.
bool FieldsRead(long day, long month, long tmYear, long hour, long minute, long second) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || tmYear < 70) return false;
  const long days = kDays[month - 1] + (month == 2 && IsLeapYear(tmYear + 1900) ? 1 : 0);
  if (day > days) return false;
  if (hour == 24) return minute == 0 && second == 0;
  return hour <= 23 && minute <= 59 && second <= 60;
}

// The time of the settled fields; with strict, 0 for fields that do not
// read as a date (FieldsRead) rather than carried into their neighbours.
// swap: day and month change places when the month cannot be one and the
// day can (not for a year-first date, whose order is ISO 8601's).
int64_t Compose(long day, long month, long year, const Parsed& p, int zone, bool strict = false,
                bool swap = true) {
  if (swap && month > 12 && day <= 12) std::swap(day, month);
  year = FullYearToTmYear(year);
  long hour = p.hour;
  long minute = p.minute;
  long second = p.second;
  ClockOf(p, &hour, &minute, &second);
  if (strict && !FieldsRead(day, month, year, hour, minute, second)) return 0;
  // Every field that counts is set below, so the clock is not read for it.
  struct tm fields {};
  fields.tm_sec = static_cast<int>(second);
  fields.tm_min = static_cast<int>(minute);
  fields.tm_hour = static_cast<int>(hour);
  fields.tm_mday = static_cast<int>(day);
  fields.tm_mon = static_cast<int>(month - 1);
  fields.tm_year = static_cast<int>(year);
  fields.tm_isdst = 0;
  const int64_t result = TmToTime(&fields, -int64_t{zone} * 60, 0);
  return result < 0 ? 0 : result;
}

// Beside a month name the two numbers are the day and the year, in either
// order: one above 31, or a small one past this year's, is the year.
void SplitDayAndYear(long a, long b, Now& now, long* day, long* year) {
  if (a > 31 || (b < 32 && b > now.YearSince2000())) {
    *day = b, *year = a;
  } else {
    *day = a, *year = b;
  }
}

}  // namespace

int FindMonthOrDayName(const char* text, const char* const* shortNames, const char* const* longNames) {
  if (text == nullptr || *text == '\0') return 0;
  const size_t n = std::strlen(text);
  for (int i = 0; i < 12; ++i) {
    if (strncasecmp(text, shortNames[i], n) == 0) return i + 1;
  }
  for (int i = 0; i < 12; ++i) {
    if (strncasecmp(text, longNames[i], n) == 0) return i + 1;
  }
  return 0;
}

int64_t ParseDateText(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  const std::string copy = WithoutFraction(text);
  bool monthFirst = IsUsDateOrder();
  std::string_view whole;
  Parsed p;
  if (!Scan(copy, Flavour::kText, &monthFirst, &whole, p)) return 0;
  Now now;
  const long a = p.numbers[0];
  const long b = p.numbers[1];
  long d, m, y;
  if (p.month != 0) {
    m = p.month;
    SplitDayAndYear(a, b, now, &d, &y);
  } else {
    // The current year stands in for a missing third number.
    const long c = p.numberCount >= 3 ? p.numbers[2] : now.YearSince1900();
    if (a <= 12 && b >= 13 && c >= 32) {
      d = b, m = a, y = c;
    } else if (a >= 13 && b <= 12 && c >= 32) {
      d = a, m = b, y = c;
    } else if (a >= 32 && b <= 12 && c <= 30) {
      d = c, m = b, y = a;
    } else if (c > 31 || a < 32) {
      if (monthFirst) {
        d = b, m = a, y = c;
      } else {
        d = a, m = b, y = c;
      }
    } else if (monthFirst) {
      d = c, m = b, y = a;
    } else {
      d = b, m = c, y = a;
    }
  }
  int zone = 0;
  if (p.hasTime) {
    // Zone names are not read here; a text without an offset is UTC.
    zone = p.hasZone ? ReadZone(p.zonePiece) : OffsetInTimePiece(p.timePiece);
  }
  return Compose(d, m, y, p, zone);
}

int64_t ParseDate(const char* text, int* zoneMinutes) {
  if (text == nullptr || *text == '\0') return 0;
  std::string copy;
  std::string_view whole;
  Parsed p;
  if (!ScanCommonFeedForm(text, &whole, p)) {
    p = Parsed();
    copy = WithoutFraction(text);
    if (!Scan(copy, Flavour::kFeed, nullptr, &whole, p)) return 0;
  }
  // A clock, an offset or a year that cannot be: no date.
  if (p.zeroYear || (p.hasTime && !p.clockRead && !ClockReads(p.timePiece)) ||
      (p.hasZone && !ZoneReads(p.zonePiece)))
    return 0;
  Now now;
  const long a = p.numbers[0];
  const long b = p.numbers[1];
  long d, m, y;
  bool yearFirst = false;
  if (p.month != 0) {
    // A word stands where the year would be ("16 Dec zz"): no date.
    if (p.numberCount == 1 && p.strayWord) return 0;
    m = p.month;
    SplitDayAndYear(a, b, now, &d, &y);
    if (b == 0 && a <= 31) {
      // No year: the latest such date not after this month, since feed
      // items are dated in the past.
      y = now.Get().tm_year + 1900;
      if (m > now.Get().tm_mon + 1) --y;
    }
  } else {
    const long c = p.numberCount >= 3 ? p.numbers[2] : now.YearSince1900();
    if (a >= 1970) {
      // Year, month, day; a word glued after them ("-06:00Textra") is no date's.
      if (p.wordAfterClock) return 0;
      d = c, m = b, y = a;
      yearFirst = true;
    } else if (b >= 1970) {
      d = c, m = a, y = b;
    } else if (c >= 1970) {
      d = b, m = a, y = c;
    } else if (a >= 13 && b <= 12 && c >= 32) {
      d = a, m = b, y = c;
    } else if (a <= 12 && b >= 13 && c >= 32) {
      d = b, m = a, y = c;
    } else if (c > 12 && b > now.YearSince2000() && a < 31) {
      d = c, m = b, y = a;
    } else if (c <= 31 && a > 31) {
      d = c, m = b, y = a;
    } else {
      d = b, m = a, y = c;
    }
  }
  int zone = 0;
  if (p.hasTime) {
    if (p.zoneRead) {
      zone = p.zoneMinutes;
    } else if (p.hasZone) {
      zone = ReadZone(p.zonePiece);
    } else if (HasOffsetInTimePiece(p.timePiece)) {
      zone = OffsetInTimePiece(p.timePiece);
    } else {
      zone = ZoneOfName(whole);
    }
  }
  const int64_t result = Compose(d, m, y, p, zone, true, !yearFirst);
  if (result != 0 && zoneMinutes != nullptr) *zoneMinutes = zone;
  return result;
}

int64_t ParseIsoDate(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  auto digits = [&p](int most, long* out) {
    int n = 0;
    long value = 0;
    while (n < most && IsDigit(*p)) value = value * 10 + (*p++ - '0'), ++n;
    *out = value;
    return n;
  };
  long year, month, day;
  const int yearDigits = digits(4, &year);
  if (yearDigits == 0 || (yearDigits < 4 && *p != '-')) return 0;
  if (*p == '-') ++p;
  if (digits(2, &month) != 2) return 0;
  if (*p == '-') ++p;
  if (digits(2, &day) != 2) return 0;
  if (*p++ != 'T') return 0;
  long hour = 0, minute = 0, second = 0;
  digits(2, &hour);
  if (*p == ':') ++p;
  digits(2, &minute);
  if (*p == ':') ++p;
  digits(2, &second);
  if (*p == '+' || *p == '-') {
    const long sign = *p++ == '-' ? -1 : 1;
    long zoneHours = 0, zoneMinutes = 0;
    digits(2, &zoneHours);
    if (*p == ':') ++p;
    digits(2, &zoneMinutes);
    hour -= sign * zoneHours;
    minute -= sign * zoneMinutes;
  }
  if (year < 100) year += 2000;
  struct tm fields {};
  fields.tm_year = static_cast<int>(year - 1900);
  fields.tm_mon = static_cast<int>(month - 1);
  fields.tm_mday = static_cast<int>(day);
  fields.tm_hour = static_cast<int>(hour);
  fields.tm_min = static_cast<int>(minute);
  fields.tm_sec = static_cast<int>(second);
  const int64_t result = TmToTime(&fields, 0, 0);
  return result < 0 ? 0 : result;
}

bool TestDateParser() {
  constexpr int64_t kFixed = 1055872980;
  const CDate date(kFixed, true);
  CStrBuf scratch;
  FormatDate("%DOw %f%YY%MM%hh%DD%", date, 0, nullptr, 0, nullptr, scratch);
  FormatDate("% D%Y%%M%%OA%MOWY", date, 0, nullptr, 0, nullptr, scratch);
  struct tm fields = date.fields;
  TmToTime(&fields, 0, 0);

  static constexpr const char* kTexts[] = {
      "date.2003-06-17T19:03",
      "17-Jun-2003 19:03",
      "2003 06 17 19:03",
      "2003/06/17 19:03",
      "2003-06-17 19:03",
      "2003    06/17   - 19:03",
      "Thu, 17 Jun 03 19:03:00 GMT",
      "Thursday 17 Jun 03 19:03:00",
      "Thursday 17 June 03 19:03:00",
      "Thursday 17 June 2003 19:03:00",
      "19:03:00, Thu 06/17/2003",
      "19:03:00, Thu 06/17/03",
      "19:03:00, Thu 2003/06/17",
  };
  constexpr int64_t kExpected = 1055876580;
  bool ok = true;
  for (const char* text : kTexts) ok = ok && ParseDateText(text) == kExpected;
  return ok;
}

}  // namespace vireloft
