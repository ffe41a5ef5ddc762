#pragma once

#include "shared/base/text/str_buf.h"

namespace vireloft {

class CStringList;
class CTemplate;

// Form widgets and text writers for web interface pages. Names, titles, option
// values and labels are written through the strict HTML escape, so values from
// users, requests or file names cannot leave their attribute; extra attributes
// are markup the caller builds and are written as given. Each appends to out.

// "<select>" of the numbers first, first + step, ... up to last, the selected
// one marked. extra (may be null) goes inside the opening tag.
void WriteNumberSelect(const char* name, const char* title, const char* extra, int first, int last, int step,
                       int selected, CStrBuf& out);

// "<select>" of the value and label pairs of options from index first below
// end. A value "text#RGB" or "text#RRGGBB" (hex digits) writes a background
// colour style and the value "text"; any other "#" is kept in the value. The
// value equal to selected (any case; may be null) is marked. Nothing without
// a list.
void WriteOptionSelect(const char* name, const char* title, const char* extra, const CStringList* options,
                       int first, int end, const char* selected, CStrBuf& out);

// An option select from the token's options: name, title, then value and
// label pairs. Fewer than minimumOptions options write the template's
// missing-options comment.
void WriteTokenSelect(int tokenIndex, CTemplate* tmpl, int minimumOptions, const char* selected,
                      CStrBuf& out);

// The month (1-12) and day selects of a date picker for form F and field
// prefix X, with the scripts that keep the day count in step.
void WriteMonthSelect(const char* formName, const char* prefix, const char* title, int month, CStrBuf& out);
void WriteDaySelect(const char* formName, const char* prefix, const char* title, int day, int month, int year,
                    CStrBuf& out);

// The date picker of a template token (options: field prefix, title, and at
// least 11 more): month, day and year selects in table cells.
void WriteDatePicker(const char* formName, int day, int month, int year, CTemplate* tmpl, int tokenIndex,
                     CStrBuf& out);

// Text conversion flags.
constexpr int kConvertEscapeHtml = 1;  // EscapeHtml
constexpr int kConvertCharset = 2;     // from the first code page to charsetIndex
constexpr int kConvertBlanksNbsp = 4;  // with kConvertEscapeHtml: blanks as "&nbsp;"
constexpr int kConvertLineBreaks = 8;  // "\r\n" as "<BR>"

// Appends length bytes of text (-1: up to the NUL) converted by flags, cut to
// maxLength (above 0) with suffix (may be null) appended when cut.
void WriteConvertedText(int charsetIndex, int length, const char* text, CStrBuf& out, int flags,
                        int maxLength, const char* suffix);

}  // namespace vireloft
