// Fuzz target for the HTML text utilities: HTML to text, truncation, the
// feed sanitiser, escaping, charset lookup and the tag finders. The
// sanitiser's output must never hold a script or iframe element.
#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "shared/base/html/html_text.h"
#include "shared/base/html/sanitize.h"

using namespace vireloft;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const char* bytes = reinterpret_cast<const char*>(data);
  int length = int(size);

  CStrBuf text(length, bytes);
  HtmlToText(text);

  CStrBuf safe;
  SanitizeFeedHtml(length, bytes, safe);
  for (const char* name : {"<script", "<iframe"}) {
    for (const char* p = safe.c_str(); (p = strcasestr(p, name)) != nullptr; ++p) {
      char after = p[7];
      if (!std::isalnum(static_cast<unsigned char>(after)) && after != '-' && after != '_' && after != ':') {
        std::abort();
      }
    }
  }

  CStrBuf copy(length, bytes);  // NUL-terminated for the C-string functions
  CStrBuf out;
  for (const char* spec : {"3word...", "20char...", "2sentence", "1char"})
    TruncateText(copy.c_str(), spec, out);

  CHtmlText html(copy.c_str());
  html.GetCharset();
  const char* start = nullptr;
  const char* end = nullptr;
  if (FindHtmlTag(bytes, length, 3, "img", ">", &start, &end)) {
    std::free(FindHtmlAttribute(start, int(end - start), 3, "src", "=", "\"'", "\r\t\n "));
  }
  CStrBuf escaped;
  EscapeHtml(escaped, length, bytes, true);
  escaped.AppendEntitiesDecoded(bytes, length);
  escaped.AppendXmlEscaped(copy.c_str());
  html.ToUtf8(nullptr);
  Utf8ToLatin1(copy, "utf-8");
  return 0;
}
