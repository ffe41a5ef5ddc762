/*
 * Checks mail text against line length limits and breaks lines that are too long. Lengths are
 * counted without the closing CR LF. WrapLines does the breaking on a CStrBuf, and CMailText runs
 * it on a working buffer whose memory block it then takes over.
 */
#include "shared/base/html/mail_text.h"

#include <cstdlib>
#include <cstring>

namespace vireloft {

namespace {

constexpr int kMaxMailLine = 998;
constexpr int kShortMailLine = 80;

bool IsLineBreakPoint(char c) { return c == ' ' || c == '\t' || c == '>'; }

}  // namespace

bool HasValidMailLines(const char* text, bool shortLines) {
  if (text == nullptr) return false;
  const int limit = shortLines ? kShortMailLine : kMaxMailLine;
  bool blankLine = false;
  int lineLength = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\r' && p[1] == '\n') {
      // A CR LF at the very start does not count as the blank line.
      if (lineLength == 0 && p != text) blankLine = true;
      lineLength = 0;
      ++p;
      continue;
    }
    if (*p == '\n') return false;
    // Before the blank line a bare CR passes and counts as an ordinary byte of its line.
    if (*p == '\r' && blankLine) return false;
    if (++lineLength > limit) return false;
  }
  // The last line must be closed as well: "a\r\n\r\n" passes, "a\r\n" does not.
  return lineLength == 0 && blankLine;
}

bool WrapLines(CStrBuf& text, int limit) {
  if (limit <= 0 || text.length <= 0) return true;
  CStrBuf out;
  bool untouched = true;
  const char* p = text.data;
  const char* end = text.data + text.length;
  while (p < end) {
    const char* lineEnd = static_cast<const char*>(memmem(p, size_t(end - p), "\r\n", 2));
    const char* next = lineEnd != nullptr ? lineEnd + 2 : end;
    if (lineEnd == nullptr) lineEnd = end;
    while (lineEnd - p > limit) {
      untouched = false;
      int cut = limit;
      while (cut > 0 && !IsLineBreakPoint(p[cut - 1])) --cut;
      // Without a break point the cut falls at the limit, which also guarantees progress. With
      // limit 10, "hello world" is cut after "hello ", the blank staying on the first line.
      if (cut == 0) cut = limit;
      out.AppendBytes(cut, p);
      out.Append("\r\n");
      p += cut;
    }
    out.AppendBytes(int(lineEnd - p), p);
    // An unterminated last line gains its CR LF here, and the result can still be true.
    out.Append("\r\n");
    p = next;
  }
  text.TakeFrom(out);
  return untouched;
}

CMailText::CMailText(const char* source) {
  if (source == nullptr) return;
  length = int(std::strlen(source));
  // Includes the terminator, so the copy below brings the NUL along.
  capacity = length + 1;
  text = static_cast<char*>(std::malloc(size_t(capacity)));
  if (text == nullptr) {
    length = capacity = 0;
    return;
  }
  std::memcpy(text, source, size_t(capacity));
}

CMailText::~CMailText() { std::free(text); }

bool CMailText::WrapLongLines(int limit) {
  CStrBuf work(length, text);
  bool untouched = WrapLines(work, limit);
  std::free(text);
  text = nullptr;
  length = capacity = 0;
  if (work.data != nullptr) {
    length = work.length;
    capacity = work.capacity;
    // The destructor releases this with std::free, so the block of a CStrBuf has to come from
    // malloc or realloc.
    text = work.data;
    work.data = nullptr;  // the block now belongs to this object
    work.length = work.capacity = 0;
  }
  return untouched;
}

}  // namespace vireloft
