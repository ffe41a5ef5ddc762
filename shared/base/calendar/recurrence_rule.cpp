/*
 * Turns the text of an RRULE value into a CRecurrenceRule and maps frequencies and weekdays to and
 * from their names. Parse resets the rule, cuts the text at semicolons and passes each BY list to
 * one of two list readers, which write into the rule's fixed arrays. Numbers too large and unknown
 * names are not reported here; they are stored as marker values that whoever uses the rule has to
 * check. Code that walks a list must stop at kRuleListEnd or at the capacity, as ListLength does.
 */
#include "shared/base/calendar/recurrence_rule.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vireloft {

namespace {

constexpr const char* kFrequencyNames[] = {"SECONDLY", "MINUTELY", "HOURLY", "DAILY",
                                           "WEEKLY",   "MONTHLY",  "YEARLY", "NEVER"};
constexpr const char* kWeekdayNames[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
// Indexed by RecurrencePart. Each entry must equal the length of the matching array in
// CRecurrenceRule, because Clear and the list readers write up to it.
constexpr int kCapacities[kRulePartCount] = {61, 61, 25, 364, 32, 367, 54, 13, 367};

// A decimal number as stored in a 16-bit list or field; too large for it
// gives kRuleValueTooLarge. Reads as atoi does (optional sign, digits).
int64_t ReadNumber(const char* text, bool* valid) {
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  bool minus = false;
  if (*p == '+' || *p == '-') minus = (*p++ == '-');
  int64_t value = 0;
  bool any = false;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    any = true;
    // Growth stops once the value reaches 2^40, so a long run of digits cannot overflow, and the
    // result still exceeds the 16-bit and 32-bit limits the callers test.
    if (value < (int64_t(1) << 40)) value = value * 10 + (*p - '0');
    ++p;
  }
  if (valid != nullptr) *valid = any;
  return minus ? -value : value;
}

// The end marker 32639 is refused as a value too, since storing it would cut the list short.
int16_t To16(int64_t value) {
  if (value > INT16_MAX || value <= INT16_MIN || value == kRuleListEnd) return kRuleValueTooLarge;
  return int16_t(value);
}

void ParseNumberList(const std::string& value, int16_t* list, int capacity) {
  int stored = 0;
  size_t start = 0;
  // With <= an empty last item still counts: "1," stores 1 and 0, and an empty value stores a
  // single 0. Items beyond capacity - 1 are dropped to keep a slot for the end marker.
  while (start <= value.size() && stored < capacity - 1) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    list[stored++] = To16(ReadNumber(value.substr(start, comma - start).c_str(), nullptr));
    start = comma + 1;
  }
  list[stored] = kRuleListEnd;
}

// Codes each item as the header describes. "-1FR" has sign -1, position 1 and weekday 6, so it is
// stored as -(6 + 8) = -14; "MO" without a position becomes 2. An unknown day name gives weekday
// 0.
void ParseWeekdayList(const std::string& value, int16_t* list, int capacity) {
  int stored = 0;
  size_t start = 0;
  while (start <= value.size() && stored < capacity - 1) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    const std::string item = value.substr(start, comma - start);
    start = comma + 1;
    size_t p = 0;
    int sign = 1;
    if (p < item.size() && (item[p] == '+' || item[p] == '-')) sign = item[p++] == '-' ? -1 : 1;
    int64_t position = 0;
    while (p < item.size() && std::isdigit(static_cast<unsigned char>(item[p]))) {
      if (position < 100000) position = position * 10 + (item[p] - '0');
      ++p;
    }
    if (p < item.size() && item[p] == ' ') ++p;
    const int weekday = WeekdayFromName(item.substr(p).c_str());
    list[stored++] = To16(sign * (weekday + 8 * position));
  }
  list[stored] = kRuleListEnd;
}

}  // namespace

int16_t* CRecurrenceRule::List(int part) {
  switch (part) {
    case kBySecond:
      return bySecond;
    case kByMinute:
      return byMinute;
    case kByHour:
      return byHour;
    case kByDay:
      return byDay;
    case kByMonthDay:
      return byMonthDay;
    case kByYearDay:
      return byYearDay;
    case kByWeekNo:
      return byWeekNo;
    case kByMonth:
      return byMonth;
    case kBySetPos:
      return bySetPos;
    default:
      return nullptr;
  }
}

const int16_t* CRecurrenceRule::List(int part) const {
  return const_cast<CRecurrenceRule*>(this)->List(part);
}

int CRecurrenceRule::ListCapacity(int part) {
  return part >= 0 && part < kRulePartCount ? kCapacities[part] : 0;
}

int CRecurrenceRule::ListLength(const int16_t* list, int capacity) {
  int n = 0;
  while (n < capacity && list[n] != kRuleListEnd) ++n;
  return n;
}

// Zeroing does not make an empty rule: freq 0 is kSecondly, and the lists hold zeros without an
// end marker, so ListLength returns the full capacity. SetDefaults makes the empty rule.
void CRecurrenceRule::Clear() {
  freq = 0;
  until.Clear();
  count = 0;
  interval = 0;
  weekStart = 0;
  for (int part = 0; part < kRulePartCount; ++part)
    std::memset(List(part), 0, sizeof(int16_t) * kCapacities[part]);
}

void CRecurrenceRule::SetDefaults() {
  for (int part = 0; part < kRulePartCount; ++part) List(part)[0] = kRuleListEnd;
  weekStart = 2;
  freq = kNoFrequency;
  interval = 1;
  until.Clear();
  count = 0;
}

// Part names are compared exactly, including case. A part given twice overwrites the earlier one,
// and a part without a name or an equals sign ends the parsing, still with result 0.
int CRecurrenceRule::Parse(const char* text) {
  SetDefaults();
  if (text == nullptr || *text == 0) return kCalendarMalformed;
  const std::string copy(text);
  size_t start = 0;
  while (start < copy.size()) {
    size_t end = copy.find(';', start);
    if (end == std::string::npos) end = copy.size();
    const std::string part = copy.substr(start, end - start);
    start = end + 1;
    const size_t equals = part.find('=');
    if (equals == std::string::npos || equals == 0) break;
    const std::string name = part.substr(0, equals);
    const std::string value = part.substr(equals + 1);
    if (name == "FREQ") {
      freq = FrequencyFromName(value.c_str());
    } else if (name == "COUNT") {
      const int64_t n = ReadNumber(value.c_str(), nullptr);
      // A count beyond 32 bits becomes -1 and an interval beyond 16 bits becomes 0, both values
      // that the iterator refuses.
      count = (n > INT32_MAX || n < INT32_MIN) ? -1 : int32_t(n);
    } else if (name == "UNTIL") {
      until.Parse(value.c_str());
    } else if (name == "INTERVAL") {
      const int64_t n = ReadNumber(value.c_str(), nullptr);
      interval = (n > INT16_MAX || n < INT16_MIN) ? 0 : int16_t(n);
    } else if (name == "WKST") {
      weekStart = WeekdayFromName(value.c_str());
    } else if (name == "BYDAY") {
      ParseWeekdayList(value, byDay, kCapacities[kByDay]);
    } else {
      static constexpr struct {
        const char* name;
        int part;
      } kLists[] = {{"BYSECOND", kBySecond},     {"BYMINUTE", kByMinute},   {"BYHOUR", kByHour},
                    {"BYMONTHDAY", kByMonthDay}, {"BYYEARDAY", kByYearDay}, {"BYWEEKNO", kByWeekNo},
                    {"BYMONTH", kByMonth},       {"BYSETPOS", kBySetPos}};
      int found = -1;
      for (const auto& entry : kLists) {
        if (name == entry.name) found = entry.part;
      }
      if (found < 0) break;
      ParseNumberList(value, List(found), kCapacities[found]);
    }
  }
  return 0;
}

int FrequencyFromName(const char* name) {
  for (int i = 0; i < 7; ++i) {
    if (std::strcmp(name, kFrequencyNames[i]) == 0) return i;
  }
  return kNoFrequency;
}

int WeekdayFromName(const char* name) {
  for (int i = 0; i < 7; ++i) {
    if (std::strcmp(name, kWeekdayNames[i]) == 0) return i + 1;
  }
  return 0;
}

const char* FrequencyName(int value) {
  return value >= 0 && value <= 7 ? kFrequencyNames[value] : kFrequencyNames[7];
}

int ByDayWeekday(int value) { return std::abs(value) % 8; }

// Undoes the BYDAY coding: -14 has weekday 14 % 8 = 6 and position (14 - 6) / 8 = 1, returned as
// -1. Position 0 means the entry had none.
int ByDayPosition(int value) {
  const int weekday = std::abs(value) % 8;
  const int position = (std::abs(value) - weekday) / 8;
  return value < 0 ? -position : position;
}

}  // namespace vireloft
