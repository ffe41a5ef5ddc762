// XML escaping and UTF-8 output of code points.
#include <cstring>

#include "shared/base/html/html_text.h"

namespace vireloft {

// Walks the text once and replaces the double quote, angle brackets and ampersand. An ampersand
// that already opens a listed entity, or stands before "#", is kept, so "&lt;" passes through
// unchanged while "a&b" becomes "a&amp;b".
int CStrBuf::AppendXmlEscaped(const char* text) {
  if (text == nullptr) return length;
  for (const char* p = text; *p != '\0'; ++p) {
    switch (*p) {
      case '"':
        Append("&quot;");
        break;
      case '<':
        Append("&lt;");
        break;
      case '>':
        Append("&gt;");
        break;
      case '&': {
        int rest = int(std::strlen(p + 1));
        if ((rest > 0 && p[1] == '#') ||
            FollowedByOneOf(p + 1, rest, {"nbsp;", "gt;", "lt;", "amp;", "apos;", "quot;"})) {
          AppendChar('&');
        } else {
          Append("&amp;");
        }
        break;
      }
      default:
        AppendChar(*p);
    }
  }
  return length;
}

int CStrBuf::AppendUtf8(uint32_t codePoint) {
  // Surrogates and values above U+10FFFF have no valid UTF-8 form, so U+FFFD is written instead.
  if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) codePoint = 0xFFFD;
  char bytes[4];
  return AppendBytes(WriteUtf8Char(codePoint, bytes), bytes);
}

}  // namespace vireloft
