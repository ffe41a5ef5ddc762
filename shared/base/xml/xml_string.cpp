/*
 * Builds XML text piece by piece at the end of the string, with no tree and no record of open
 * elements, so callers must make the calls in document order. Names, prefixes and the encoding are
 * copied as given, while text and values pass through AppendEncoded. The helpers taking lengths
 * measure them through one shared rule.
 */
#include "shared/base/xml/xml_string.h"

#include <cstring>

namespace vireloft {

namespace {

// A negative count means NUL-terminated text; a null pointer has length 0 whatever the count says.
int LengthOf(int count, const char* text) {
  if (text == nullptr) return 0;
  return count >= 0 ? count : int(std::strlen(text));
}

}  // namespace

CXmlString::~CXmlString() = default;

void CXmlString::AppendHeader(int encodingLength, const char* encoding) {
  Append("<?xml version=\"1.0\" encoding=\"");
  AppendBytes(LengthOf(encodingLength, encoding), encoding);
  Append("\" ?>\r\n");
}

void CXmlString::AppendNamespace(const char* prefix, const char* uri) {
  AppendNamespace(LengthOf(-1, prefix), prefix, LengthOf(-1, uri), uri);
}

void CXmlString::AppendNamespace(int prefixLength, const char* prefix, int uriLength, const char* uri) {
  Append(" xmlns:");
  AppendBytes(LengthOf(prefixLength, prefix), prefix);
  Append("=\"");
  AppendAttributeValue(uriLength, uri);
  AppendChar('"');
}

void CXmlString::AppendElement(int nameLength, const char* name, int textLength, const char* text) {
  int n = LengthOf(nameLength, name);
  if (n <= 0) return;
  int t = LengthOf(textLength, text);
  AppendChar('<');
  AppendBytes(n, name);
  if (t <= 0) {
    Append("/>");
    return;
  }
  AppendChar('>');
  AppendText(t, text);
  Append("</");
  AppendBytes(n, name);
  Append(">\r\n");
}

void CXmlString::AppendText(int count, const char* text) {
  int n = LengthOf(count, text);
  if (n > 0) AppendEncoded(n, text, 3);
}

void CXmlString::AppendAttribute(int nameLength, const char* name, int valueLength, const char* value) {
  AppendChar(' ');
  AppendBytes(LengthOf(nameLength, name), name);
  Append("=\"");
  AppendAttributeValue(valueLength, value);
  AppendChar('"');
}

// Works quote by quote: for say "hi" it encodes the piece before each quote, appends an apostrophe
// and resumes behind it, giving say 'hi'. A null value has length 0, so the loop never starts.
void CXmlString::AppendAttributeValue(int count, const char* value) {
  int n = LengthOf(count, value);
  const char* p = value;
  const char* end = value + n;
  while (p < end) {
    const char* quote = static_cast<const char*>(std::memchr(p, '"', size_t(end - p)));
    const char* stop = quote != nullptr ? quote : end;
    if (stop > p) AppendEncoded(int(stop - p), p, 3);
    if (quote == nullptr) break;
    AppendChar('\'');
    p = quote + 1;
  }
}

}  // namespace vireloft
