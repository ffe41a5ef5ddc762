/*
 * Checks the exact HTML that the select, date picker and text conversion writers append to a
 * buffer. Most tests compare the whole output, so line ends, tabs and attribute order count too.
 * Widgets driven by a token first compile a small template and pass the index of its token. The
 * day select is compared with Python's calendar, which needs python3 at a fixed path, and two date
 * picker tests change the time zone of the whole process for their duration.
 */
#include "shared/webui/ui/widgets.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "shared/base/containers/string_list.h"
#include "shared/base/template/template.h"
#include "shared/base/time/date.h"
#include "tests/webui/ui/python_escape.h"

namespace vireloft::testing {
namespace {

std::string Text(const CStrBuf& out) { return std::string(out.c_str(), static_cast<size_t>(out.length)); }

// A failed load is recorded without stopping the test, and the template is returned either way.
// The source buffer ends with this function, so the template must not need it later.
std::unique_ptr<CTemplate> Compile(const char* text) {
  auto tmpl = std::make_unique<CTemplate>();
  CStrBuf source(text);
  EXPECT_EQ(tmpl->LoadBuffer(&source, nullptr, "test"), 1);
  return tmpl;
}

// The index of the first token of a compiled template.
int FirstToken(const CTemplate& tmpl) {
  for (int i = 0; i < tmpl.GetTokenCount(); ++i)
    if (tmpl.GetTokenText(i) != nullptr && *tmpl.GetTokenText(i) != '\0') return i;
  // Callers pass the result on unchecked, so their templates must hold a token with text.
  return -1;
}

// Sets the zone for the date order and restores it.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. hadOld_
    // tells an unset TZ from an empty one, as the destructor restores them differently.
    const char* old = getenv("TZ");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    setenv("TZ", zone, 1);
    // The C library takes up the new TZ at tzset, so the bias is reset after it; the destructor
    // keeps the same order.
    tzset();
    ResetTimeZoneBias();
  }
  ~ZoneScope() {
    if (hadOld_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    ResetTimeZoneBias();
  }

 private:
  bool hadOld_ = false;
  std::string old_;
};

TEST(WebUiWidgets, NumberSelectGoldenText) {
  CStrBuf out("before|");
  // Counts 1, 3, 5 with both ends included and marks 3, the chosen value. The text already in the
  // buffer must stay in front.
  WriteNumberSelect("n", "Pick", "onchange=\"x()\"", 1, 5, 2, 3, out);
  EXPECT_EQ(Text(out),
            "before|<select id=\"n\" name=\"n\" title=\"Pick\" onchange=\"x()\">\r\n"
            "\t<option value=\"1\">1</option>\r\n"
            "\t<option value=\"3\" selected>3</option>\r\n"
            "\t<option value=\"5\">5</option>\r\n"
            "</select>\r\n");
  CStrBuf bare;
  // The chosen 7 lies outside -1 to 0, so no option is marked. Null attributes still leave a blank
  // before the closing bracket.
  WriteNumberSelect("n", "", nullptr, -1, 0, 1, 7, bare);
  EXPECT_EQ(Text(bare),
            "<select id=\"n\" name=\"n\" title=\"\" >\r\n"
            "\t<option value=\"-1\">-1</option>\r\n"
            "\t<option value=\"0\">0</option>\r\n"
            "</select>\r\n");
}

TEST(WebUiWidgets, NumberSelectWithoutAForwardStepWritesNoOptions) {
  // Counting from 1 to 3 by 0 or -1 would never pass the end, so the writer has to give an empty
  // select instead of looping.
  for (int step : {0, -1}) {
    CStrBuf out;
    WriteNumberSelect("n", "t", nullptr, 1, 3, step, 1, out);
    EXPECT_EQ(Text(out), "<select id=\"n\" name=\"n\" title=\"t\" >\r\n</select>\r\n") << step;
  }
}

TEST(WebUiWidgets, OptionSelectGoldenText) {
  // Items are pairs of value and label. A colour after '#' is cut from the value and becomes the
  // background, so "red#FF0000" gives the value "red". "PLAIN" marks "plain", so the match ignores
  // case.
  const char* const items[] = {"red#FF0000", "Red", "plain", "Plain", "grey#abc", "Grey", "blue", "Blue"};
  CStringList options(8, items);
  CStrBuf out;
  WriteOptionSelect("colour", "Colour", nullptr, &options, 0, 8, "PLAIN", out);
  EXPECT_EQ(Text(out),
            "<select id=\"colour\" name=\"colour\" title=\"Colour\" >\r\n"
            "\t<option style=background-color:#FF0000 value=\"red\">Red</option>\r\n"
            "\t<option value=\"plain\" selected>Plain</option>\r\n"
            "\t<option style=background-color:#abc value=\"grey\">Grey</option>\r\n"
            "\t<option value=\"blue\">Blue</option>\r\n"
            "</select>\r\n");
  // A window of the list: pairs from the first index below the end.
  CStrBuf window;
  // The indexes count strings, not pairs: 2 to 6 covers items 2 to 5, the plain and grey pairs.
  WriteOptionSelect("c", "t", nullptr, &options, 2, 6, nullptr, window);
  EXPECT_EQ(Text(window),
            "<select id=\"c\" name=\"c\" title=\"t\" >\r\n"
            "\t<option value=\"plain\">Plain</option>\r\n"
            "\t<option style=background-color:#abc value=\"grey\">Grey</option>\r\n"
            "</select>\r\n");
  CStrBuf none("x");
  WriteOptionSelect("c", "t", nullptr, nullptr, 0, 8, nullptr, none);
  EXPECT_EQ(Text(none), "x");
}

TEST(WebUiWidgets, OptionStyleOnlyForAHashAndThreeOrSixHexDigits) {
  struct Case {
    const char* value;
    const char* option;
  };
  // The style attribute has no quotes, so text after the digits could add attributes of its own. A
  // value that isn't exactly '#' and three or six hex digits at its end therefore stays whole and
  // is written escaped, without a style: five digits, seven digits and a 'g' all fall back this
  // way.
  const Case cases[] = {
      {"a#123456", "\t<option style=background-color:#123456 value=\"a\">L</option>\r\n"},
      {"a#fFf", "\t<option style=background-color:#fFf value=\"a\">L</option>\r\n"},
      {"a#12345", "\t<option value=\"a#12345\">L</option>\r\n"},
      {"a#1234567", "\t<option value=\"a#1234567\">L</option>\r\n"},
      {"a#12g", "\t<option value=\"a#12g\">L</option>\r\n"},
      {"a#fff onmouseover=alert(1)", "\t<option value=\"a#fff onmouseover=alert(1)\">L</option>\r\n"},
      {"a#ff0000;x:expression(1)", "\t<option value=\"a#ff0000;x:expression(1)\">L</option>\r\n"},
      {"a#>", "\t<option value=\"a#&gt;\">L</option>\r\n"},
      {"#", "\t<option value=\"#\">L</option>\r\n"},
  };
  for (const Case& c : cases) {
    const char* items[] = {c.value, "L"};
    CStringList options(2, items);
    CStrBuf out;
    WriteOptionSelect("n", "t", nullptr, &options, 0, 2, nullptr, out);
    std::string expected =
        std::string("<select id=\"n\" name=\"n\" title=\"t\" >\r\n") + c.option + "</select>\r\n";
    EXPECT_EQ(Text(out), expected) << c.value;
  }
}

TEST(WebUiWidgets, SelectsEscapeEveryValueLikePython) {
  const std::string hostile = kHostileValue;
  const std::string escaped = PythonHtmlEscape(hostile);
  ASSERT_FALSE(escaped.empty());
  // Pins the Python helper's answer to a literal, so the comparisons below can't agree on a wrong
  // escape. An ampersand that already starts an entity is escaped again.
  ASSERT_EQ(escaped, "&quot;&gt;&lt;script&gt;x&lt;/script&gt;&#x27;&amp;amp;");

  CStrBuf number;
  WriteNumberSelect(kHostileValue, kHostileValue, nullptr, 1, 1, 1, 0, number);
  EXPECT_EQ(Text(number), "<select id=\"" + escaped + "\" name=\"" + escaped + "\" title=\"" + escaped +
                              "\" >\r\n\t<option value=\"1\">1</option>\r\n</select>\r\n");

  const char* items[] = {kHostileValue, kHostileValue};
  CStringList options(2, items);
  CStrBuf option;
  WriteOptionSelect(kHostileValue, kHostileValue, nullptr, &options, 0, 2, kHostileValue, option);
  EXPECT_EQ(Text(option), "<select id=\"" + escaped + "\" name=\"" + escaped + "\" title=\"" + escaped +
                              "\" >\r\n\t<option value=\"" + escaped + "\" selected>" + escaped +
                              "</option>\r\n</select>\r\n");
}

TEST(WebUiWidgets, TokenSelectTakesNameTitleAndPairsFromTheToken) {
  auto tmpl = Compile("<?QVT_SEL[style,Style,a,Alpha,b,Beta]?>");
  CStrBuf out;
  // The token's first two options are name and title, the rest are pairs. The number passed is a
  // minimum: the token has six options, so 4 is met, while 8 further down yields only the message.
  WriteTokenSelect(FirstToken(*tmpl), tmpl.get(), 4, "B", out);
  EXPECT_EQ(Text(out),
            "<select id=\"style\" name=\"style\" title=\"Style\" >\r\n"
            "\t<option value=\"a\">Alpha</option>\r\n"
            "\t<option value=\"b\" selected>Beta</option>\r\n"
            "</select>\r\n");
  CStrBuf few;
  WriteTokenSelect(FirstToken(*tmpl), tmpl.get(), 8, nullptr, few);
  EXPECT_EQ(Text(few),
            "<!-- Token: 'QVT_SEL[style,Style,a,Alpha,b,Beta]' is missing required options (8) -->");
}

// The options of a date picker token: prefix, title and eleven more.
constexpr char kPickerTemplate[] = "<?QVT_USER_DATE_PICKER[Start,When,1,2,3,4,5,6,7,8,9,10,11]?>";

TEST(WebUiWidgets, DatePickerGoldenTextDayFirst) {
  ZoneScope zone("UTC");
  ASSERT_FALSE(IsUsDateOrder());
  auto tmpl = Compile(kPickerTemplate);
  CStrBuf out;
  // 2024 is a leap year, so the day list runs to 29 and the 29th can be selected.
  WriteDatePicker("user", 29, 2, 2024, tmpl.get(), FirstToken(*tmpl), out);
  std::string days;
  for (int d = 1; d <= 29; ++d)
    days += "\t<option value=\"" + std::to_string(d) + (d == 29 ? "\" selected>" : "\">") +
            std::to_string(d) + "</option>\r\n";
  std::string months;
  for (int m = 1; m <= 12; ++m)
    months += "\t<option value=\"" + std::to_string(m) + (m == 2 ? "\" selected>" : "\">") +
              std::to_string(m) + "</option>\r\n";
  std::string years;
  for (int y = 1970; y <= 2038; ++y)
    years += "\t<option value=\"" + std::to_string(y) + (y == 2024 ? "\" selected>" : "\">") +
             std::to_string(y) + "</option>\r\n";
  // The month and year selects run this before the end date reset, since either can change the
  // length of the month; the day select goes without it.
  const std::string resetDays =
      "fnResetDays(document.frmuser.StartDay,document.frmuser.StartMonth.value,document.frmuser.StartYear."
      "value); ";
  std::string expected =
      "<TD><select id=\"StartDay\" name=\"StartDay\" title=\"When\" "
      "onchange=\"fnResetEndDate(frmuser);\">\r\n" +
      days + "</select>\r\n</TD><TD>" +
      "<select id=\"StartMonth\" name=\"StartMonth\" title=\"When\" onchange=\"" + resetDays +
      "fnResetEndDate(document.frmuser);\">\r\n" + months + "</select>\r\n</TD><TD>" +
      "<select id=\"StartYear\" name=\"StartYear\" title=\"When\" onchange=\"" + resetDays +
      "fnResetEndDate(frmuser);\">\r\n" + years + "</select>\r\n</TD>";
  EXPECT_EQ(Text(out), expected);
}

TEST(WebUiWidgets, DatePickerPutsTheMonthFirstWhereTheZoneReadsSo) {
  // A POSIX zone text, five hours behind UTC without daylight saving, which needs no zone
  // database.
  ZoneScope zone("EST5");
  ASSERT_TRUE(IsUsDateOrder());
  auto tmpl = Compile(kPickerTemplate);
  CStrBuf out;
  WriteDatePicker("user", 1, 3, 2020, tmpl.get(), FirstToken(*tmpl), out);
  std::string text = Text(out);
  EXPECT_EQ(text.rfind("<TD><select id=\"StartMonth\"", 0), 0u) << text.substr(0, 80);
  size_t between = text.find("</select>\r\n</TD><TD><select id=\"StartDay\"");
  EXPECT_NE(between, std::string::npos);
}

TEST(WebUiWidgets, DatePickerDropsADayTheMonthDoesNotHave) {
  auto tmpl = Compile(kPickerTemplate);
  CStrBuf out;
  // February 2023 has 28 days, so the list stops there and nothing is selected; the day isn't
  // moved to 28.
  WriteDatePicker("user", 29, 2, 2023, tmpl.get(), FirstToken(*tmpl), out);
  std::string text = Text(out);
  size_t dayStart = text.find("<select id=\"StartDay\"");
  size_t dayEnd = text.find("</select>", dayStart);
  // This check must come before substr, which throws when its start is npos. The day select is cut
  // out because the month and year selects have selected options of their own.
  ASSERT_NE(dayStart, std::string::npos);
  std::string day = text.substr(dayStart, dayEnd - dayStart);
  EXPECT_NE(day.find("<option value=\"28\">28</option>"), std::string::npos);
  EXPECT_EQ(day.find("value=\"29\""), std::string::npos);
  EXPECT_EQ(day.find("selected"), std::string::npos);
}

TEST(WebUiWidgets, DatePickerWithoutTemplateOrOptions) {
  CStrBuf none;
  WriteDatePicker("user", 1, 1, 2020, nullptr, 0, none);
  EXPECT_EQ(Text(none), "<!-- QVT_EVENT_DATE_PICKER used in incorrect location, no options -->");
  // Twelve options, one short of the thirteen the picker needs, so only the message is written.
  auto tmpl = Compile("<?QVT_USER_DATE_PICKER[Start,When,1,2,3,4,5,6,7,8,9,10]?>");
  CStrBuf few;
  WriteDatePicker("user", 1, 1, 2020, tmpl.get(), FirstToken(*tmpl), few);
  EXPECT_EQ(Text(few),
            "<!-- Token: 'QVT_USER_DATE_PICKER[Start,When,1,2,3,4,5,6,7,8,9,10]' is missing required options "
            "(13) -->");
}

// The day select's length for every month the year select offers, and the
// centuries' leap rules, against Python's calendar module.
TEST(WebUiWidgets, DaySelectLengthsMatchPythonCalendar) {
  // Prints year, month and day count for the 69 years 1970 to 2038 and four century years. Of
  // these, 1900 and 2100 are not leap years, while 2000 and 2400 are.
  FILE* pipe = ::popen(
      "/usr/bin/python3 -c 'import calendar\n"
      "for y in list(range(1970, 2039)) + [1900, 2000, 2100, 2400]:\n"
      "    for m in range(1, 13):\n"
      "        print(y, m, calendar.monthrange(y, m)[1])'",
      "r");
  ASSERT_NE(pipe, nullptr);
  std::string answer;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) answer.append(buffer, got);
  // A missing or failing Python gives a status other than 0 and stops the test here.
  ASSERT_EQ(::pclose(pipe), 0);
  std::istringstream lines(answer);
  int year, month, days, checked = 0;
  while (lines >> year >> month >> days) {
    CStrBuf out;
    // Day 1 is the chosen one, so the last day's option carries no selected mark and matches the
    // plain text searched for.
    WriteDaySelect("user", "X", "t", 1, month, year, out);
    std::string text = Text(out);
    std::string last = "<option value=\"" + std::to_string(days) + "\">";
    std::string beyond = "<option value=\"" + std::to_string(days + 1) + "\">";
    EXPECT_NE(text.find(last), std::string::npos) << year << "-" << month;
    EXPECT_EQ(text.find(beyond), std::string::npos) << year << "-" << month;
    ++checked;
  }
  // Catches an answer that ended early: 73 years of 12 months make 876 checks, with 2000 counted
  // twice.
  EXPECT_EQ(checked, (69 + 4) * 12);
}

TEST(WebUiWidgets, ConvertedTextTable) {
  struct Case {
    const char* text;
    int flags;
    int maxLength;
    const char* suffix;
    const char* expected;
  };
  // Flag 1 escapes, 4 makes blanks non-breaking but only together with 1, and 8 turns a CR LF pair
  // into a line break tag. A maximum of 0 or below sets no limit. The suffix is added only when
  // text was cut: "abcdef" gets it at 3 but not at 6.
  const Case cases[] = {
      {"a <b> \"c\"", 0, 0, nullptr, "a <b> \"c\""},
      {"a <b> \"c\"", 1, 0, nullptr, "a &lt;b&gt; &quot;c&quot;"},
      {"a b", 1 | 4, 0, nullptr, "a&nbsp;b"},
      {"a b", 4, 0, nullptr, "a b"},
      {"one\r\ntwo", 8, 0, nullptr, "one<BR>two"},
      {"abcdef", 0, 3, "...", "abc..."},
      {"abcdef", 0, 6, "...", "abcdef"},
      {"abcdef", 0, 3, nullptr, "abc"},
      {"abcdef", 0, -1, "...", "abcdef"},
  };
  for (const Case& c : cases) {
    CStrBuf out("|");
    WriteConvertedText(0, -1, c.text, out, c.flags, c.maxLength, c.suffix);
    EXPECT_EQ(Text(out), std::string("|") + c.expected) << c.text << " flags " << c.flags;
  }
}

TEST(WebUiWidgets, ConvertedTextLeavesNoRawMarkupOfAHostileValue) {
  CStrBuf out;
  WriteConvertedText(0, -1, kHostileValue, out, kConvertEscapeHtml, 0, nullptr);
  std::string text = Text(out);
  EXPECT_EQ(text.find_first_of("<>\""), std::string::npos) << text;
}

}  // namespace
}  // namespace vireloft::testing
