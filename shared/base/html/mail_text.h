#pragma once

#include "shared/base/text/str_buf.h"

namespace vireloft {

// True when every line ends in CR LF, no line is longer than 998 bytes (80
// with shortLines) and a blank line occurs; a bare LF, or a bare CR after
// the blank line, answers false.
bool HasValidMailLines(const char* text, bool shortLines);

// Rewrites text so that no line exceeds limit bytes: long lines are broken
// after a blank, tab or '>', or cut hard at the limit without one; every line
// ends in CR LF. True when no line needed breaking.
bool WrapLines(CStrBuf& text, int limit);

// A malloc'ed C string with its length and capacity, as mail code holds it.
// Owns the text; not thread-safe.
class CMailText {
 public:
  CMailText() = default;
  explicit CMailText(const char* text);
  CMailText(const CMailText&) = delete;
  CMailText& operator=(const CMailText&) = delete;
  ~CMailText();

  // WrapLines over the held text; the result of WrapLines.
  bool WrapLongLines(int limit);

  char* text = nullptr;
  int length = 0;
  int capacity = 0;
};

}  // namespace vireloft
