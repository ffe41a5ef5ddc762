// Template tokens and table rows filled from XML elements.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/base/containers/string_list.h"
#include "shared/base/template/template.h"
#include "shared/base/time/date.h"
#include "shared/base/xml/xml_node.h"

namespace vireloft {

namespace {

// Appends value with every byte of strip (may be null) removed.
void AppendStripped(CStrBuf& out, const char* value, const char* strip) {
  if (value == nullptr) return;
  for (const char* p = value; *p != '\0'; ++p) {
    // The loop ends before the NUL, so strchr cannot match the terminator of strip.
    if (strip == nullptr || std::strchr(strip, *p) == nullptr) out.AppendChar(*p);
  }
}

// value with '&' as "&amp;", cut to limit bytes and "..." when longer. Not
// EscapeMarkup: the row's values keep their '<' and '>'.
void AppendAmpersandsEscaped(CStrBuf& out, const char* value, long limit) {
  size_t n = std::strlen(value);
  // The limit counts bytes of value before escaping, and zero or less means no cut: "a&b" with
  // limit 2 gives "a&amp;...".
  bool cut = limit > 0 && n > size_t(limit);
  if (cut) n = size_t(limit);
  for (size_t i = 0; i < n; ++i) {
    if (value[i] == '&') {
      out.Append("&amp;");
    } else {
      out.AppendChar(value[i]);
    }
  }
  if (cut) out.Append("...");
}

// Not EscapeMarkup: quotes become backquotes and the result is URL-encoded.
void AppendEscaped(CStrBuf& out, const char* value, bool clean) {
  // Built in a buffer of its own so that the URL encoding covers this value only and not what out
  // already holds.
  CStrBuf work;
  for (const char* p = value; *p != '\0'; ++p) {
    char c = *p;
    if (c == '&') {
      work.Append("&amp;");
      continue;
    }
    if (c == '\'' || c == '"') c = '`';
    if (clean && (c == '\t' || c == '\r' || c == '\n')) c = ' ';
    work.AppendChar(c);
  }
  if (work.length > 0) work.UrlEncode(0);
  out.Append(work);
}

// Formats match by prefix without case and the first match wins, so "datetime" has to be tested
// before "date". Bytes of strip are removed only when there is no format.
void AppendAttribute(CStrBuf& out, const char* value, const char* format, const char* strip) {
  if (format == nullptr) {
    AppendStripped(out, value, strip);
    return;
  }
  auto starts = [format](const char* word, size_t n) { return ::strncasecmp(format, word, n) == 0; };
  // Read up front for the date, time and size formats; text that does not start with a number
  // counts as 0.
  int64_t seconds = std::strtoll(value, nullptr, 10);
  if (starts("datetime", 8)) {
    CDate date(seconds, true);
    const struct tm& t = date.fields;
    // tm_mon counts from 0, hence the + 1: 4 March is 03/04 in US order and 04/03 otherwise.
    long first = IsUsDateOrder() ? t.tm_mon + 1 : t.tm_mday;
    long second = IsUsDateOrder() ? t.tm_mday : t.tm_mon + 1;
    CStrBuf text;
    text.AppendFormat("%02ld/%02ld/%ld %02ld:%02ld", first, second, long(t.tm_year + 1900), long(t.tm_hour),
                      long(t.tm_min));
    text.Replace(" ", "&nbsp;");
    out.Append(text);
  } else if (starts("date", 4)) {
    out.AppendDateText(seconds, false);
  } else if (starts("time", 4)) {
    out.AppendTimeText(seconds, false);
  } else if (starts("size", 4)) {
    out.AppendByteSize(long(seconds), "KB", 1);
  } else if (starts("html", 4)) {
    // The digits after "html" are the limit: "html20" cuts after 20 bytes, while plain "html"
    // reads as 0 and cuts nothing.
    AppendAmpersandsEscaped(out, value, std::strtol(format + 4, nullptr, 10));
  } else if (starts("esc", 3)) {
    AppendEscaped(out, value, false);
  } else if (*format >= '0' && *format <= '9') {
    long limit = std::strtol(format, nullptr, 10);
    size_t n = std::strlen(value);
    // With format "5", "abcdefg" becomes "abcde..."; the dots come on top of the limit.
    if (limit > 0 && n > size_t(limit)) {
      out.AppendBytes(int(limit), value);
      out.Append("...");
    } else {
      out.Append(value);
    }
  } else if (starts("cleanesc", 8)) {
    AppendEscaped(out, value, true);
  } else {
    out.Append(value);
  }
}

}  // namespace

int CTemplate::RenderXmlNodeToken(int index, CXmlNode* node, CStrBuf* output) {
  const char* token = GetTokenText(index);
  if (::strncasecmp(token, "QVT_XML_", 8) != 0) return 0;
  // The token is still answered as handled when there is nothing to write from or to.
  if (node == nullptr || output == nullptr) return 1;
  const char* rest = token + 8;
  // Tested before the child case, so a child element whose name begins with ATT_ cannot be reached
  // by a token.
  if (::strncasecmp(rest, "ATT_", 4) == 0) {
    output->Append(node->GetAttribute(rest + 4));
  } else {
    output->Append(node->GetChildText(rest));
  }
  return 1;
}

int FormatXmlRow(long row, const CStringList* specs, CXmlNode* node, CStrBuf* output, const char* strip) {
  if (specs == nullptr || output == nullptr) return 1;
  for (int i = 0; i < specs->count; ++i) {
    const char* spec = specs->GetAt(i);
    if (spec == nullptr) continue;
    if (spec[0] == '_') {
      // Without a node the "_" and "@" columns are left out, while row numbers and fixed text are
      // still written.
      if (node == nullptr) continue;
      AppendStripped(*output, spec[1] == '\0' ? node->c_str() : node->GetChildText(spec + 1), strip);
    } else if (spec[0] == '#') {
      output->AppendFormat("%ld", row);
    } else if (spec[0] == '@') {
      if (node == nullptr) continue;
      std::string name(spec + 1);
      std::string format;
      size_t bracket = name.find('[');
      // "@when[date]" splits into name "when" and format "date". The format is copied before the
      // name is cut, and without a closing bracket it runs to the end of the spec.
      if (bracket != std::string::npos) {
        format = name.substr(bracket + 1);
        size_t close = format.find(']');
        if (close != std::string::npos) format.erase(close);
        name.erase(bracket);
      }
      const char* value = node->GetAttribute(name.c_str());
      if (value == nullptr) continue;
      // The bracket decides, not the format's length: "@name[]" passes an empty format, which
      // writes the value unstripped, while "@name" passes null and strips it.
      AppendAttribute(*output, value, bracket != std::string::npos ? format.c_str() : nullptr, strip);
    } else {
      output->Append(spec);
    }
  }
  return 1;
}

}  // namespace vireloft
