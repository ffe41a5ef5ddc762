#include "shared/mail/mime/header_output.h"

#include <cstring>

#include "shared/mail/mime/mime_limits.h"

namespace vireloft {

void AppendHeaderValue(CStrBuf& out, int count, const char* value) {
  if (value == nullptr || count <= 0) return;
  // trailing line breaks (and NULs) would end the field early
  while (count > 0 && (value[count - 1] == '\r' || value[count - 1] == '\n' || value[count - 1] == '\0'))
    --count;
  // the field name before the value is on the same line
  int lineStart = out.length;
  while (lineStart > 0 && out.data[lineStart - 1] != '\n') --lineStart;
  for (int i = 0; i < count; ++i) {
    char c = value[i];
    if (c == '\0') continue;
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < count && value[i + 1] == '\n') ++i;
      out.Append("\r\n");
      lineStart = out.length;
      int next = i + 1;
      while (next < count && value[next] == '\0') ++next;
      bool folded = next < count && (value[next] == ' ' || value[next] == '\t');
      if (!folded) {
        out.AppendChar('\t');
        // further line breaks right here add nothing but empty lines
        while (next < count && (value[next] == '\r' || value[next] == '\n' || value[next] == '\0')) ++next;
        i = next - 1;
      }
      continue;
    }
    if (c == ' ' && out.length > lineStart + 1) {
      // fold here when the next word would not fit on this line
      int next = i + 1;
      while (next < count && value[next] != ' ' && value[next] != '\r' && value[next] != '\n') ++next;
      if (out.length - lineStart + (next - i) <= kMaxMimeLineBytes) {
        out.AppendChar(c);
        continue;
      }
      out.Append("\r\n");
      lineStart = out.length;
    }
    out.AppendChar(c);
  }
}

void AppendQuotedFileName(CStrBuf& out, const char* name) {
  if (name == nullptr) return;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != '\0'; ++p) {
    if (*p < 0x20 || *p == 0x7F) {
      out.AppendChar('_');
    } else {
      if (*p == '"' || *p == '\\') out.AppendChar('\\');
      out.AppendChar(char(*p));
    }
  }
}

bool IsValidXHeaderName(const char* name) {
  if (name == nullptr) return false;
  size_t n = std::strlen(name);
  if (n < 2 || name[n - 1] != ':') return false;
  for (size_t i = 0; i + 1 < n; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c <= 0x20 || c >= 0x7F || c == ':') return false;
  }
  return true;
}

}  // namespace vireloft
