/*
 * Appends HTML selects and converted text to a caller's buffer, keeping no state between calls.
 * The number and option writers share one opening-tag helper and close the element themselves;
 * month, day and year selects go through the number writer, the token select through the option
 * writer. The token select and the date picker first fetch their strings from the template, and
 * the fetched list stays alive in a local until the output is written.
 */
#include "shared/webui/ui/widgets.h"

#include <cctype>
#include <cstring>
#include <memory>

#include "shared/base/calendar/calendar_time.h"
#include "shared/base/charset/charset_converter.h"
#include "shared/base/containers/string_list.h"
#include "shared/base/html/html_text.h"
#include "shared/base/template/template.h"
#include "shared/base/time/date.h"

namespace vireloft {

namespace {

// Both bounds are inclusive. A year outside them leaves no option marked, so a browser shows the
// first one.
constexpr int kFirstYear = 1970;
constexpr int kLastYear = 2038;

void WriteSelectStart(const char* name, const char* title, const char* extra, CStrBuf& out) {
  out.Append("<select id=\"");
  EscapeHtmlStrict(out, name);
  out.Append("\" name=\"");
  EscapeHtmlStrict(out, name);
  out.Append("\" title=\"");
  EscapeHtmlStrict(out, title);
  out.Append("\" ");
  if (extra != nullptr) out.Append(extra);
  out.Append(">\r\n");
}

// Length of a colour "#RGB" or "#RRGGBB" that ends the text at hash, else 0.
int ColourLength(const char* hash) {
  // The scan stops at the NUL, which is no hex digit. "#fff" counts 3 and gives 4, "#1a2b3c" gives
  // 7, "#12345" gives 0.
  int digits = 0;
  while (std::isxdigit(static_cast<unsigned char>(hash[1 + digits]))) ++digits;
  if (hash[1 + digits] != '\0') return 0;
  return (digits == 3 || digits == 6) ? digits + 1 : 0;
}

// The day and month scripts refer to the form's three fields.
void AppendResetDays(const char* formName, const char* prefix, CStrBuf& out) {
  // Form "Add" and prefix "Start" give
  // "fnResetDays(document.frmAdd.StartDay,document.frmAdd.StartMonth.value,document.frmAdd.StartYear.value);
  // ". The selects must keep these prefix-based names or the script misses them; the closing "; "
  // lets callers add another call.
  out.Append("fnResetDays(document.frm");
  out.Append(formName);
  out.Append(".");
  out.Append(prefix);
  out.Append("Day,document.frm");
  out.Append(formName);
  out.Append(".");
  out.Append(prefix);
  out.Append("Month.value,document.frm");
  out.Append(formName);
  out.Append(".");
  out.Append(prefix);
  out.Append("Year.value); ");
}

}  // namespace

void WriteNumberSelect(const char* name, const char* title, const char* extra, int first, int last, int step,
                       int selected, CStrBuf& out) {
  WriteSelectStart(name, title, extra, out);
  // A step of zero or below could loop without end, so it yields an empty select.
  if (step > 0) {
    for (long number = first; number <= last; number += step) {
      out.AppendFormat("\t<option value=\"%ld", number);
      out.Append(number == selected ? "\" selected>" : "\">");
      out.AppendFormat("%ld</option>\r\n", number);
    }
  }
  out.Append("</select>\r\n");
}

void WriteOptionSelect(const char* name, const char* title, const char* extra, const CStringList* options,
                       int first, int end, const char* selected, CStrBuf& out) {
  if (options == nullptr) return;
  WriteSelectStart(name, title, extra, out);
  if (first < 0) first = 0;
  // The list is read in pairs, and a value without a label is dropped: from 2 with end and count
  // 5, only items 2 and 3 are written.
  for (int i = first; i + 1 < end && i + 1 < options->count; i += 2) {
    const char* value = options->GetAt(i);
    const char* label = options->GetAt(i + 1);
    if (value == nullptr) value = "";
    if (label == nullptr) label = "";
    int valueLength = static_cast<int>(std::strlen(value));
    out.Append("\t<option");
    const char* hash = std::strchr(value, '#');
    if (hash != nullptr && ColourLength(hash) > 0) {
      // Only a colour reaches the unquoted style; the value ends before it.
      out.Append(" style=background-color:");
      out.Append(hash);
      // "News#FF0000" has its hash at 4, so only "News" is written and compared below.
      valueLength = static_cast<int>(hash - value);
    }
    out.Append(" value=\"");
    EscapeHtmlStrict(out, valueLength, value);
    // The lengths must match first, since strncasecmp alone would let "News" match a longer
    // selected text such as "Newsletter". An empty selected marks nothing, not even an empty
    // value.
    bool isSelected = selected != nullptr && *selected != '\0' &&
                      static_cast<int>(std::strlen(selected)) == valueLength &&
                      strncasecmp(value, selected, static_cast<size_t>(valueLength)) == 0;
    out.Append(isSelected ? "\" selected>" : "\">");
    EscapeHtmlStrict(out, label);
    out.Append("</option>\r\n");
  }
  out.Append("</select>\r\n");
}

void WriteTokenSelect(int tokenIndex, CTemplate* tmpl, int minimumOptions, const char* selected,
                      CStrBuf& out) {
  if (tmpl == nullptr) return;
  std::unique_ptr<CStringList> options = tmpl->GetTokenOptions(tokenIndex, minimumOptions, &out);
  // Items 0 and 1 are the name and title; with just those two the select comes out empty.
  if (options == nullptr || options->count < 2) return;
  WriteOptionSelect(options->GetAt(0), options->GetAt(1), nullptr, options.get(), 2, options->count, selected,
                    out);
}

void WriteMonthSelect(const char* formName, const char* prefix, const char* title, int month, CStrBuf& out) {
  CStrBuf name(prefix);
  name.Append("Month");
  CStrBuf extra("onchange=\"");
  AppendResetDays(formName, prefix, extra);
  extra.Append("fnResetEndDate(document.frm");
  extra.Append(formName);
  extra.Append(");\"");
  WriteNumberSelect(name.c_str(), title, extra.c_str(), 1, 12, 1, month, out);
}

// A day change cannot alter the month's length, so only the end date is reset. Day 31 in a 30-day
// month leaves no option marked.
void WriteDaySelect(const char* formName, const char* prefix, const char* title, int day, int month, int year,
                    CStrBuf& out) {
  CStrBuf name(prefix);
  name.Append("Day");
  CStrBuf extra("onchange=\"fnResetEndDate(frm");
  extra.Append(formName);
  extra.Append(");\"");
  WriteNumberSelect(name.c_str(), title, extra.c_str(), 1, DaysInMonth(month, year), 1, day, out);
}

void WriteDatePicker(const char* formName, int day, int month, int year, CTemplate* tmpl, int tokenIndex,
                     CStrBuf& out) {
  if (tmpl == nullptr) {
    out.Append("<!-- QVT_EVENT_DATE_PICKER used in incorrect location, no options -->");
    return;
  }
  std::unique_ptr<CStringList> options = tmpl->GetTokenOptions(tokenIndex, 13, &out);
  // Returning before the first cell opens leaves no partial table markup.
  if (options == nullptr || options->count < 13) return;
  if (formName == nullptr) formName = "";
  const char* prefix = options->GetAt(0);
  const char* title = options->GetAt(1);
  out.Append("<TD>");
  if (IsUsDateOrder()) {
    WriteMonthSelect(formName, prefix, title, month, out);
    out.Append("</TD><TD>");
    WriteDaySelect(formName, prefix, title, day, month, year, out);
  } else {
    WriteDaySelect(formName, prefix, title, day, month, year, out);
    out.Append("</TD><TD>");
    WriteMonthSelect(formName, prefix, title, month, out);
  }
  out.Append("</TD><TD>");
  CStrBuf name(prefix);
  name.Append("Year");
  CStrBuf extra("onchange=\"");
  // The year also refits the day list, because February's length depends on it.
  AppendResetDays(formName, prefix, extra);
  extra.Append("fnResetEndDate(frm");
  extra.Append(formName);
  extra.Append(");\"");
  WriteNumberSelect(name.c_str(), title, extra.c_str(), kFirstYear, kLastYear, 1, year, out);
  out.Append("</TD>");
}

void WriteConvertedText(int charsetIndex, int length, const char* text, CStrBuf& out, int flags,
                        int maxLength, const char* suffix) {
  if (text == nullptr) return;
  if (length < 0) length = static_cast<int>(std::strlen(text));
  // The limit counts source bytes before escaping, so no entity is split: "Tom & Ann" cut to 5
  // becomes "Tom &amp;". Text exactly at the limit gets no suffix.
  bool cut = maxLength > 0 && maxLength < length;
  if (cut) length = maxLength;
  // A separate buffer keeps the replacement and charset conversion away from what out already
  // holds.
  CStrBuf converted;
  if ((flags & kConvertEscapeHtml) != 0) {
    converted.AppendHtmlEscaped(length, text, (flags & kConvertBlanksNbsp) != 0);
  } else {
    converted.AppendBytes(length, text);
  }
  // The suffix is not escaped, but it does pass through the line-break and charset steps.
  if (cut && suffix != nullptr) converted.Append(suffix);
  // This follows the escape, which would otherwise turn the tag into visible text.
  if ((flags & kConvertLineBreaks) != 0) converted.Replace("\r\n", "<BR>");
  if ((flags & kConvertCharset) != 0) {
    CCharsetConverter converter;
    converter.ConvertString(0, charsetIndex, converted);
  }
  out.Append(converted);
}

}  // namespace vireloft
