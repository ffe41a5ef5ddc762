#include "shared/base/time/date_parse.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "shared/base/time/date.h"
#include "tests/base/time/time_testutil.h"

namespace vireloft {
namespace {

using testing::kZones;
using testing::ScopedClock;
using testing::ScopedZone;
using testing::UtcTime;

constexpr int64_t k17Jun2003At1903 = 1055876580;

TEST(ParseDate, FeedDateForms) {
  struct Case {
    const char* text;
    int64_t time;
    int zone;
  } cases[] = {
      {"Tue, 17 Jun 2003 19:03:00 GMT", k17Jun2003At1903, 0},
      {"Tue, 17 Jun 2003 19:03:00 -0700", 1055901780, -420},
      {"Tue, 17 Jun 2003 19:03:00 EDT", k17Jun2003At1903 + 4 * 3600, -240},
      {"Tue, 17 Jun 2003 19:03:00 PST", k17Jun2003At1903 + 8 * 3600, -480},
      {"Tue, 17 Jun 2003 19:03:00 UT", k17Jun2003At1903, 0},
      {"Tue, 17 Jun 2003 19:03:00 +0530", k17Jun2003At1903 - 330 * 60, 330},
      {"17 Jun 2003 19:03 +0200", k17Jun2003At1903 - 7200, 120},
      {"2003-06-17T19:03:00+02:00", k17Jun2003At1903 - 7200, 120},
      {"2003-06-17T19:03:00-05:00", k17Jun2003At1903 + 5 * 3600, -300},
      {"2003-06-17T19:03:00Z", k17Jun2003At1903, 0},
      {"2003-06-17T19:03:00.250+02:00", k17Jun2003At1903 - 7200, 120},
      {"2003-06-17T19:03:00.123456Z", k17Jun2003At1903, 0},
      {"2003-06-17T19:03:00+02", k17Jun2003At1903 - 7200, 120},
      {"2003-06-17", UtcTime(2003, 6, 17, 0, 0, 0), 0},
      {"2003-06-17 19:03:00", k17Jun2003At1903, 0},
      {"06/17/2003 19:03", k17Jun2003At1903, 0},
      {"17/06/2003 19:03", k17Jun2003At1903, 0},
      {"Thu, 01 Jan 2004 00:00:00 +0100", UtcTime(2003, 12, 31, 23, 0, 0), 60},
      {"Mon, 31 Dec 2029 23:59:59 -0000", UtcTime(2029, 12, 31, 23, 59, 59), 0},
      {"Sat, 29 Feb 2020 12:00:00 +0000", UtcTime(2020, 2, 29, 12, 0, 0), 0},
  };
  for (const auto& c : cases) {
    int zone = 12345;
    EXPECT_EQ(ParseDate(c.text, &zone), c.time) << c.text;
    EXPECT_EQ(zone, c.zone) << c.text;
  }
}

// A time without an offset takes the zone a name in the text gives, in
// capitals and as a word of its own; none (UTC) otherwise.
TEST(ParseDate, ZoneNamesGiveTheirOffsets) {
  struct Case {
    const char* zone;
    int minutes;
  } cases[] = {
      {"GMT", 0},    {"UT", 0},     {"EST", -300}, {"EDT", -240}, {"CST", -360},   {"CDT", -300},
      {"MST", -420}, {"MDT", -360}, {"PST", -480}, {"PDT", -420}, {"(PST)", -480}, {"xPDTx", 0},
      {"pst", 0},    {"Pst", 0},    {"PsT", 0},    {"Z", 0},      {"", 0},
  };
  for (const Case& c : cases) {
    for (std::string text :
         {std::string("Tue, 17 Jun 2003 19:03:00 ") + c.zone, std::string("2003-06-17 19:03:00 ") + c.zone}) {
      int zone = 12345;
      EXPECT_EQ(ParseDate(text.c_str(), &zone), k17Jun2003At1903 - int64_t(c.minutes) * 60) << text;
      EXPECT_EQ(zone, c.minutes) << text;
    }
  }
}

// Forms met in real feeds beside forms the parser always read: a zone name
// counts only as a word of its own, a name followed by a comma is still
// that name, and a word in the month's place that is no month name makes
// the text no date (the item then takes the channel date).
TEST(ParseDate, ZoneWordsCommasAndWordsInTheMonthsPlace) {
  ScopedClock clock(UtcTime(2026, 12, 12, 12, 0, 0));
  constexpr int kNoZone = 12345;
  struct Case {
    const char* text;
    int64_t time;
    int zone;
  } cases[] = {
      // Zone names inside longer words are no zone names: MEST is no EST.
      {"Tue, 17 Jun 2003 08:57:00 MEST", UtcTime(2003, 6, 17, 6, 57, 0), 120},
      {"17 Jun 2003 08:57:00 MEST", UtcTime(2003, 6, 17, 6, 57, 0), 120},
      {"2003-06-17 08:57:00 MEST", UtcTime(2003, 6, 17, 6, 57, 0), 120},
      {"Tue, 17 Jun 2003 08:57:00 CEST", UtcTime(2003, 6, 17, 6, 57, 0), 120},
      {"Tue, 17 Jun 2003 08:57:00 AEDT", UtcTime(2003, 6, 17, 8, 57, 0), 0},
      {"Tue, 17 Jun 2003 08:57:00 UTC", UtcTime(2003, 6, 17, 8, 57, 0), 0},
      {"Tue, 17 Jun 2003 08:57:00 PDTEST", UtcTime(2003, 6, 17, 8, 57, 0), 0},
      // ... and still zone names as words of their own.
      {"Tue, 17 Jun 2003 08:57:00 EST", UtcTime(2003, 6, 17, 13, 57, 0), -300},
      {"Tue, 17 Jun 2003 08:57:00 (EST)", UtcTime(2003, 6, 17, 13, 57, 0), -300},
      {"Tue, 17 Jun 2003 08:57:00 GMT+1", UtcTime(2003, 6, 17, 7, 57, 0), 60},
      {"17 Jun 2003 08:57 EDT", UtcTime(2003, 6, 17, 12, 57, 0), -240},
      // A comma after the month or the day name.
      {"Mon, 13 Feb, 2012 06:28 UTC", UtcTime(2012, 2, 13, 6, 28, 0), 0},
      {"Mon, 13 Feb, 2012 06:28:00 GMT", UtcTime(2012, 2, 13, 6, 28, 0), 0},
      {"Mon,13 Feb 2012 06:28:00 GMT", UtcTime(2012, 2, 13, 6, 28, 0), 0},
      {"13 February, 2012 06:28 +0100", UtcTime(2012, 2, 13, 5, 28, 0), 60},
      {"Feb 13, 2012 06:28 PST", UtcTime(2012, 2, 13, 14, 28, 0), -480},
      {"Monday, 13 Feb 2012 06:28:00 GMT", UtcTime(2012, 2, 13, 6, 28, 0), 0},
      // A word in the month's place that is no month: no date.
      {"Sun, 16 zzz 2012 10:00:00 GMT", 0, kNoZone},
      {"16 zzz 2012 10:00:00 +0000", 0, kNoZone},
      {"Sun, 16 Foo, 2012 10:00:00 GMT", 0, kNoZone},
      {"17 Juni 2003 19:03", 0, kNoZone},
      // The forms the parser has always read keep their reading.
      {"Tue, 17 Jun 2003 19:03:00 GMT", k17Jun2003At1903, 0},
      {"Tue, 17 Jun 2003 19:03:00 -0700", 1055901780, -420},
      {"Tue, 17 Jun 2003 19:03:00 EDT", k17Jun2003At1903 + 4 * 3600, -240},
      {"2003-06-17T19:03:00+02:00", k17Jun2003At1903 - 7200, 120},
      {"2003-06-17", UtcTime(2003, 6, 17, 0, 0, 0), 0},
      {"20030617", 0, kNoZone},
      {"Thursday 17 June 2003 19:03:00", k17Jun2003At1903, 0},
      {"Thu, 17 Jun 03 19:03:00 GMT", k17Jun2003At1903, 0},
      {"17-Jun-2003 19:03", k17Jun2003At1903, 0},
      {"2003/06/17 19:03", k17Jun2003At1903, 0},
  };
  for (const auto& c : cases) {
    int zone = kNoZone;
    EXPECT_EQ(ParseDate(c.text, &zone), c.time) << c.text;
    EXPECT_EQ(zone, c.zone) << c.text;
  }
}

// The zone names feeds write besides RFC 822's: the North American ones
// without S or D and the Atlantic one, the European ones in winter and in
// summer, Korea's.
TEST(ParseDate, ZoneNamesBeyondRfc822) {
  const struct {
    const char* zone;
    int minutes;
  } cases[] = {
      {"ET", -300},  {"EST", -300}, {"EDT", -240}, {"CT", -360}, {"CST", -360},   {"CDT", -300},
      {"MT", -420},  {"MST", -420}, {"MDT", -360}, {"PT", -480}, {"PST", -480},   {"PDT", -420},
      {"AT", -240},  {"AST", -240}, {"ADT", -180}, {"MET", 60},  {"MEST", 120},   {"CET", 60},
      {"CEST", 120}, {"MESZ", 120}, {"MEZ", 60},   {"WET", 0},   {"WEST", 60},    {"BST", 60},
      {"EET", 120},  {"EEST", 180}, {"KST", 540},  {"UTC", 0},   {"(CEST)", 120},
  };
  for (const auto& c : cases) {
    for (std::string text :
         {std::string("Tue, 17 Jun 2003 19:03:00 ") + c.zone, std::string("17 Jun 2003 19:03 ") + c.zone,
          std::string("2003-06-17 19:03:00 ") + c.zone}) {
      int zone = 12345;
      EXPECT_EQ(ParseDate(text.c_str(), &zone), k17Jun2003At1903 - int64_t(c.minutes) * 60) << text;
      EXPECT_EQ(zone, c.minutes) << text;
    }
  }
}

// Dates with a field that cannot be read: a month past 12 in a year-first
// date, a year of zeros, a clock of four fields or with letters, an offset
// of letters or past 23:59, words after an ISO date-time.
TEST(ParseDate, MalformedFieldsGiveNoDate) {
  ScopedClock clock(UtcTime(2026, 12, 12, 12, 0, 0));
  const char* texts[] = {
      "2009-13-01",
      "2009-13-01T10:00:00Z",
      "0000-01-01",
      "0000-01-01T00:00:00Z",
      "Sun, 16 Dec 2012 1:2:3:4 GMT",
      "Sun, 16 Dec 2012 11:47:32 +zz:00",
      "2012-12-16T11:47:32+zz:00",
      "11:47:32 +zz:00",
      "2013-01-28T09:xx:00Z",
      "2013-01-28T09:00:00-06:00Textra",
      "9999-12-31T23:59:59-99:99",
      "Fri, 31 Dec 9999 23:59:59 -9999",
      "Sun, 16 Dec 2012 -1:00:00 GMT",
      "2012-12-16 -1:00:00",
      "-1:00:00",
      "Sun, 16 Dec 2012 12:0x:00 GMT",
      "2012-12-16T12:0x:00Z",
      "12:0x:00",
  };
  for (const char* text : texts) {
    int zone = 12345;
    EXPECT_EQ(ParseDate(text, &zone), 0) << text;
    EXPECT_EQ(zone, 12345) << text;
  }
  // Their sound neighbours stay dates.
  EXPECT_EQ(ParseDate("2009-12-01", nullptr), UtcTime(2009, 12, 1, 0, 0, 0));
  EXPECT_EQ(ParseDate("Sun, 16 Dec 2012 1:2:3 GMT", nullptr), UtcTime(2012, 12, 16, 1, 2, 3));
  EXPECT_EQ(ParseDate("2013-01-28T09:00:00-06:00", nullptr), UtcTime(2013, 1, 28, 15, 0, 0));
  EXPECT_EQ(ParseDate("2013-01-28 09:00:00 utc", nullptr), UtcTime(2013, 1, 28, 9, 0, 0));
  EXPECT_EQ(ParseDate("Sun, 16 Dec 2012 12:00:00 +0530", nullptr), UtcTime(2012, 12, 16, 6, 30, 0));
}

TEST(ParseDate, TextsThatAreNoDate) {
  const char* texts[] = {"20030617", "Sun", "", "yesterday", "12", "-", "2003-6-17", "no date here"};
  for (const char* text : texts) {
    int zone = 12345;
    EXPECT_EQ(ParseDate(text, &zone), 0) << text;
    EXPECT_EQ(zone, 12345) << text;  // untouched without a date
  }
  EXPECT_EQ(ParseDate(nullptr, nullptr), 0);
  EXPECT_EQ(ParseDate("Tue, 17 Jun 2003 19:03:00 GMT", nullptr), k17Jun2003At1903);
}

// A date with a day, month, year or clock field that cannot be is no date
// (the item is then undated), rather than carried into a wrong date.
TEST(ParseDate, FieldsThatCannotBeGiveNoDate) {
  ScopedClock clock(UtcTime(2026, 12, 12, 12, 0, 0));
  struct Case {
    const char* text;
    int64_t time;  // 0: no date
  };
  const Case cases[] = {
      {"Sun, 99 Jun 2009", 0},
      {"Sun, 99 Jun 2009 10:00:00 GMT", 0},
      {"2013-xx-27", 0},
      {"2013-xx-05", 0},
      {"Sun, Dec x 2012", 0},
      {"Sun, 16 Dec zz", 0},
      {"Dec 16 zz", 0},
      {"2013-06-27T25:14:55Z", 0},
      {"Thu, 27 Jun 2013 25:14:55 GMT", 0},
      {"Thu, 27 Jun 2013 21:75:55 GMT", 0},
      {"Thu, 27 Jun 2013 21:14:61 GMT", 0},
      {"2026-02-30", 0},
      {"Fri, 29 Feb 2019 12:00:00 GMT", 0},
      {"31/04/2013 10:00", 0},
      // Fields that read stay dates.
      {"Sat, 29 Feb 2020 12:00:00 GMT", UtcTime(2020, 2, 29, 12, 0, 0)},
      {"2013-06-27T24:00:00Z", UtcTime(2013, 6, 28, 0, 0, 0)},
      {"Thu, 27 Jun 2013 23:59:60 GMT", UtcTime(2013, 6, 28, 0, 0, 0)},
      {"Sun, 16 Dec 10:00", UtcTime(2026, 12, 16, 10, 0, 0)},
      {"Sun, 16 Dec 2012 10:00 GMT", UtcTime(2012, 12, 16, 10, 0, 0)},
      {"Sun, 16 Dec 2012 10:00 utc", UtcTime(2012, 12, 16, 10, 0, 0)},
      {"Thursday 27 June 2013 21:14:55", UtcTime(2013, 6, 27, 21, 14, 55)},
      {"31/12/2013 10:00", UtcTime(2013, 12, 31, 10, 0, 0)},
  };
  for (const Case& c : cases) {
    int zone = 12345;
    EXPECT_EQ(ParseDate(c.text, &zone), c.time) << c.text;
    if (c.time == 0) {
      EXPECT_EQ(zone, 12345) << c.text;
    }
  }
}

// The two forms feeds write most are read by a shortcut; a trailing '.',
// which the parser trims, sends the same text the long way. Both must
// agree on every variant and near miss of those forms.
TEST(ParseDate, CommonFormsReadAsTheGeneralWayReadsThem) {
  static const char* const kDays[] = {"", "Wed, ", "Sun, ", "Thu,", "Fri ", "wed, ", "Tue,  "};
  static const char* const kDayNumbers[] = {"08", "8", "31", "32", "0", "00", "123", "29"};
  static const char* const kMonths[] = {"Dec", "Feb", "Oct", "OCT", "dec", "Sept", "Xyz", "Jun"};
  static const char* const kYears[] = {"2026", "1969", "0000", "0999", "0020", "20261", "26", "2003"};
  static const char* const kTimes[] = {"22:13:00", "22:13", "7:05:09",     "24:00:00",
                                       "22-13-00", "",      "22:13:00:01", "2213"};
  static const char* const kZones[] = {"GMT",   "UT", "EST", "PDT",    "+0000", "-0530", "+05:30",
                                       "Z",     "",   "+",   "GMT+1",  "utc",   "XYZT",  "-07",
                                       "(PST)", "+1", "UTC", "PDTEST", "cEDT",  "MdT"};
  static const char* const kIsoDates[] = {"2026-12-05", "1969-12-31", "2026-00-05",  "2026-12-00",
                                          "2026-13-05", "2026-02-30", "12026-12-05", "2026-1-05"};
  static const char* const kIsoTimes[] = {"23:26:00",    "23:26",   "00:00:00",
                                          "23:26:00:00", "2:26:00", "99:99:99"};
  static const char* const kIsoZones[] = {"Z", "",      "+02:00", "-05:00", "+0200",  "+02",
                                          "z", "+02:0", "GMT",    " GMT",   "-00:00", "+14:00"};
  std::mt19937 rng(822);
  auto pick = [&rng](const auto& list) { return std::string(list[rng() % std::size(list)]); };
  auto check = [](const std::string& text) {
    int zone = 12345, zoneLongWay = 12345;
    int64_t time = ParseDate(text.c_str(), &zone);
    EXPECT_EQ(time, ParseDate((text + ".").c_str(), &zoneLongWay)) << text;
    EXPECT_EQ(zone, zoneLongWay) << text;
  };
  ScopedClock clock(UtcTime(2026, 12, 12, 12, 0, 0));
  for (int i = 0; i < 4000; ++i) {
    std::string rfc =
        pick(kDays) + pick(kDayNumbers) + " " + pick(kMonths) + " " + pick(kYears) + " " + pick(kTimes);
    std::string zone = pick(kZones);
    if (!zone.empty()) rfc += " " + zone;
    check(rfc);
    check(pick(kIsoDates) + "T" + pick(kIsoTimes) + pick(kIsoZones));
    // Blanks and line breaks around the text, as feeds leave them.
    check("\n  " + rfc + " \n");
  }
}

// A date without a year is the latest such date not after the current month.
TEST(ParseDate, MissingYearIsThisYearOrTheLast) {
  ScopedClock clock(UtcTime(2026, 3, 10, 12, 0, 0));
  int zone = 0;
  EXPECT_EQ(ParseDate("17 Feb 19:03", &zone), UtcTime(2026, 2, 17, 19, 3, 0));
  EXPECT_EQ(ParseDate("5 Mar 08:00", &zone), UtcTime(2026, 3, 5, 8, 0, 0));
  EXPECT_EQ(ParseDate("17 Dec 19:03", &zone), UtcTime(2025, 12, 17, 19, 3, 0));
}

TEST(ParseDate, IndependentOfTheLocalZone) {
  for (const char* zone : kZones) {
    ScopedZone scoped(zone);
    int minutes = 0;
    EXPECT_EQ(ParseDate("Tue, 17 Jun 2003 19:03:00 GMT", &minutes), k17Jun2003At1903) << zone;
    EXPECT_EQ(ParseDate("06/07/2003 10:00", &minutes), UtcTime(2003, 6, 7, 10, 0, 0)) << zone;
  }
}

TEST(ParseDateText, DayOrderFollowsTheZoneOrThePrefix) {
  struct Case {
    const char* zone;
    const char* text;
    int64_t time;
  } cases[] = {
      {"UTC", "06/07/2003", UtcTime(2003, 7, 6, 0, 0, 0)},
      {"Europe/Oslo", "06/07/2003", UtcTime(2003, 7, 6, 0, 0, 0)},
      {"America/New_York", "06/07/2003", UtcTime(2003, 6, 7, 0, 0, 0)},
      {"UTC", "US06/07/2003", UtcTime(2003, 6, 7, 0, 0, 0)},
      {"Europe/Oslo", "us 06/07/2003", UtcTime(2003, 6, 7, 0, 0, 0)},
      {"UTC", "13/07/2003", UtcTime(2003, 7, 13, 0, 0, 0)},
      {"America/New_York", "13/07/2003", UtcTime(2003, 7, 13, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    ScopedZone zone(c.zone);
    ScopedClock clock(UtcTime(2024, 1, 15, 12, 0, 0));
    ResetTimeZoneBias();
    EXPECT_EQ(ParseDateText(c.text), c.time) << c.zone << " " << c.text;
  }
}

TEST(ParseDateText, FreeFormTexts) {
  ScopedClock clock(UtcTime(2026, 5, 1, 0, 0, 0));
  ScopedZone zone("UTC");
  struct Case {
    const char* text;
    int64_t time;
  } cases[] = {
      {"17 Jun 03", UtcTime(2003, 6, 17, 0, 0, 0)},
      {"03 Jun 17", UtcTime(2017, 6, 3, 0, 0, 0)},
      {"2003    06/17   - 19:03", k17Jun2003At1903},
      {"2 Jan 1970 10:00", 122400},
      {"1970-01-02", 86400},
      {"17 Jun 2003 19:03 +0200", k17Jun2003At1903 - 7200},
      {"17 Jun 2003 19:03 EDT", k17Jun2003At1903},  // names are not zones here
      {"2003-06-17 19:03:00+02:00", k17Jun2003At1903 - 7200},
      {"2003-06-17 19:03:00-05:30", k17Jun2003At1903 + 330 * 60},
      {"Jun 17", UtcTime(2000, 6, 17, 0, 0, 0)},      // no year: 2000
      {"17 Jun 126", UtcTime(2026, 6, 17, 0, 0, 0)},  // years since 1900
      {"99-12-31", UtcTime(1999, 12, 31, 0, 0, 0)},
      {"Sun", 0},
      {"", 0},
      {"31 Dec 1969 23:59", 0},
      {"1 Jan 1900", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDateText(c.text), c.time) << c.text;
  EXPECT_EQ(ParseDateText(nullptr), 0);
}

TEST(ParseDateText, SelfTestPassesInEveryZone) {
  for (const char* zone : kZones) {
    ScopedZone scoped(zone);
    EXPECT_TRUE(TestDateParser()) << zone;
  }
}

TEST(ParseIsoDate, StrictForms) {
  struct Case {
    const char* text;
    int64_t time;
  } cases[] = {
      {"2003-06-17T19:03:00+02:00", k17Jun2003At1903 - 7200},
      {"2003-06-17T19:03:00-0530", k17Jun2003At1903 + 330 * 60},
      {"20030617T190300", k17Jun2003At1903},
      {"03-06-17T19:03:00", k17Jun2003At1903},
      {"2003-06-17T19:03", k17Jun2003At1903},
      {"2003-06-17", 0},
      {"2003/06/17T19:03:00", 0},
      {"x2003-06-17T19:03:00", 0},
      {"1969-12-31T23:00:00", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIsoDate(c.text), c.time) << c.text;
  EXPECT_EQ(ParseIsoDate(nullptr), 0);
}

TEST(FindMonthOrDayName, MatchesByTheTextsLength) {
  struct Case {
    const char* text;
    int month;
  } cases[] = {{"Sept", 9}, {"Janu", 1}, {"J", 1},    {"m", 3},         {"jun", 6},      {"JUNE", 6},
               {"Junx", 0}, {"", 0},     {"Dec", 12}, {"December", 12}, {"Decembers", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(FindMonthOrDayName(c.text, ShortMonthNames(), LongMonthNames()), c.month) << c.text;
  }
  EXPECT_EQ(FindMonthOrDayName(nullptr, ShortMonthNames(), LongMonthNames()), 0);
}

}  // namespace
}  // namespace vireloft
