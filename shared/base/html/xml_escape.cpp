// XML escaping and UTF-8 output of code points.
#include <cstring>

#include "shared/base/html/html_text.h"

namespace vireloft {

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
  if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) codePoint = 0xFFFD;
  char bytes[4];
  int n = 0;
  if (codePoint < 0x80) {
    bytes[n++] = char(codePoint);
  } else if (codePoint <= 0x7FF) {
    bytes[n++] = char(0xC0 | (codePoint >> 6));
    bytes[n++] = char(0x80 | (codePoint & 0x3F));
  } else if (codePoint <= 0xFFFF) {
    bytes[n++] = char(0xE0 | (codePoint >> 12));
    bytes[n++] = char(0x80 | ((codePoint >> 6) & 0x3F));
    bytes[n++] = char(0x80 | (codePoint & 0x3F));
  } else {
    bytes[n++] = char(0xF0 | (codePoint >> 18));
    bytes[n++] = char(0x80 | ((codePoint >> 12) & 0x3F));
    bytes[n++] = char(0x80 | ((codePoint >> 6) & 0x3F));
    bytes[n++] = char(0x80 | (codePoint & 0x3F));
  }
  return AppendBytes(n, bytes);
}

}  // namespace vireloft
