#pragma once

#include <cstdint>

namespace vireloft {

// Heuristic date parsers. Both read RFC 822 dates, ISO 8601 dates and numeric
// dates in the common orders, with or without day and month names, times and
// zones, and answer a time value (seconds since 1970) or 0 when the text is no
// date. Thread-safe.

// The free-form parser of configuration, mail and rule dates. Numeric dates
// are read month first where the local zone suggests it (IsUsDateOrder) or
// after a "US" prefix; a date without a zone is taken as UTC.
int64_t ParseDateText(const char* text);

// The parser of feed item dates; *zoneMinutes (minutes east of UTC) is
// written only when a date was found.
int64_t ParseDate(const char* text, int* zoneMinutes);

// Strict ISO 8601 date-time ("2003-06-17T19:03:00+02:00"); 0 otherwise.
int64_t ParseIsoDate(const char* text);

// 1-12 when text is a prefix (of its own length, any case) of a short name,
// or else of a long name; 0 otherwise.
int FindMonthOrDayName(const char* text, const char* const* shortNames, const char* const* longNames);

// Self-test: true when each of the built-in texts parses to 17 June 2003
// 19:03 UTC.
bool TestDateParser();

}  // namespace vireloft
