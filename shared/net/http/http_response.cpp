/*
 * Writes the heads of HTTP responses, together with a small error page and the login challenge,
 * and reads range requests. WriteHttpResponseHead fills a CHttpResponseHeader from plain arguments
 * and lets its Write append the lines in a fixed order; callers needing ranges or a challenge set
 * those members before calling Write. A list of ranges like the one ParseRange builds makes Write
 * report a part of the content instead of the whole. Output is appended to the caller's buffer,
 * except that WriteHtmlErrorPage replaces what its buffer held.
 */
#include "shared/net/http/http_response.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <strings.h>

#include "shared/platform/time/clock.h"

namespace vireloft {
namespace {

// Returns fixed texts and never null, so the result can be appended directly. A code not listed
// gives "Unknown".
const char* ReasonPhrase(int code) {
  switch (code) {
    // Not an HTTP status: it lets a failed connection be shown through the same text function.
    case -1:
      return "Connect failed";
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No new content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 300:
      return "Multiple Choice";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Moved Temporarily";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request-URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 423:
      return "";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

// Appends the value without CR and LF bytes.
void AppendHeaderValue(CStrBuf& out, const CStrBuf& value) {
  // A line break inside a value would end the header and start another: "text/html\r\nX: 1" is
  // written as "text/htmlX: 1" on a single line.
  for (int i = 0; i < value.length; ++i)
    if (value.data[i] != '\r' && value.data[i] != '\n') out.AppendChar(value.data[i]);
}

}  // namespace

// The names come from fixed tables because HTTP dates are in English whatever the locale. The time
// is broken down as UTC to match the GMT at the end.
void AppendHttpDate(CStrBuf& out, int64_t time) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm fields {};
  platform::UtcBrokenDown(time, &fields);
  out.AppendFormat("%s, %ld %s %ld %02ld:%02ld:%02ld GMT", kDays[fields.tm_wday % 7], long(fields.tm_mday),
                   kMonths[fields.tm_mon % 12], long(fields.tm_year) + 1900, long(fields.tm_hour),
                   long(fields.tm_min), long(fields.tm_sec));
}

void GetHttpStatusText(int code, CStrBuf& out, bool withCode) {
  if (withCode) out.AppendFormat("%d ", code);
  out.Append(ReasonPhrase(code));
}

// Replaces the buffer's content, so the returned length is that of the page alone and can serve as
// its Content-Length.
int WriteHtmlErrorPage(int code, CStrBuf& out) {
  out.Set(
      "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
      "\"http://www.w3.org/TR/html4/loose.dtd\">\r\n"
      "<html><head><title>Error</title>\r\n"
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-1\"/>\r\n"
      "</head><body><h1>\r\n");
  GetHttpStatusText(code, out, true);
  out.Append("\r\n</h1></body></html>\r\n");
  return out.length;
}

int CHttpResponseHeader::Write(CStrBuf& out) const {
  const bool ranged = byteRanges != nullptr;
  out.AppendFormat("HTTP/1.%d ", httpMinorVersion);
  // Ranges turn a 200 into 206 Partial Content; another status, such as 304, is kept.
  GetHttpStatusText(ranged && statusCode == 200 ? 206 : statusCode, out, true);
  out.Append("\r\n");
  if (extraHeaders.length > 0) {
    out.Append(extraHeaders);
    // The break is added only when missing. A second one would form the blank line that ends the
    // head, and the headers after it would become body.
    if (extraHeaders.LastChar() != '\n') out.Append("\r\n");
  }
  // SetAuthChallenge already ended this line with its own break.
  if (authChallenge.length > 0) out.Append(authChallenge);
  // Read once, so that Date and the Expires line below are always exactly one second apart.
  const int64_t now = platform::WallClockNow();
  out.Append("Date: ");
  AppendHttpDate(out, now);
  out.Append("\r\n");
  if (lastModified > 0) {
    out.Append("Last-Modified: ");
    AppendHttpDate(out, lastModified);
    out.Append("\r\n");
  }
  if (ranged) {
    // Only the first range is served. With 1000 bytes, 200 to 299 gives "200-299/1000" and a
    // length of 100; a first of -100 means the last 100 bytes, 900 to 999. A last of -1 runs to
    // the end, and an empty list covers everything.
    const int64_t total = contentLength < 0 ? 0 : contentLength;
    int64_t from = 0;
    int64_t to = total - 1;
    if (!byteRanges->empty()) {
      const CByteRange& range = byteRanges->front();
      if (range.first < 0) {
        from = total + int64_t(range.first);
      } else {
        from = range.first;
        if (range.last != -1) to = range.last;
      }
    }
    // Kept inside the content.
    if (from < 0) from = 0;
    if (to > total - 1) to = total - 1;
    // Allows from to be at most one past to, so the length computed below never drops under zero.
    if (from > to + 1) from = to + 1;
    out.AppendFormat("Content-Range: bytes %ld-%ld/%ld\r\n", long(from), long(to), long(total));
    out.AppendFormat("Content-Length: %ld\r\n", long(to - from + 1));
  } else if (contentLength != -1) {
    // A length of -1 means it isn't known, and the header is left out.
    out.AppendFormat("Content-Length: %d\r\n", contentLength);
  }
  if (contentType.length > 0) {
    out.Append("Content-Type: ");
    AppendHeaderValue(out, contentType);
    out.Append("\r\n");
  }
  if (cacheable == 0) {
    out.Append("Cache-Control: no-cache\r\nExpires: ");
    // A date already past makes the response stale at once for caches that know Expires but not
    // Cache-Control.
    AppendHttpDate(out, now - 1);
    out.Append("\r\n");
  }
  if (acceptRanges.length > 0) {
    out.Append("Accept-Ranges: ");
    AppendHeaderValue(out, acceptRanges);
    out.Append("\r\n");
  }
  if (connection.length > 0) {
    out.Append("Connection: ");
    AppendHeaderValue(out, connection);
    out.Append("\r\n");
  }
  // This blank line ends the head, so the body has to follow it directly.
  out.Append("\r\n");
  return 1;
}

// Sets the status and stores the challenge line, replacing an earlier one; nothing is sent until
// Write. Kind 0 asks for Basic, any other value for Digest.
void CHttpResponseHeader::SetAuthChallenge(int kind, const char* realm, const char* domain, const char* nonce,
                                           const char* opaque, bool stale) {
  statusCode = 401;
  CStrBuf& line = authChallenge;
  auto param = [&line](bool first, const char* name, const char* value) {
    // The first parameter follows the scheme name after a blank and the others after a comma:
    // `Digest realm="a", nonce="b"`.
    line.Append(first ? " " : ", ");
    line.Append(name);
    line.Append("=\"");
    line.Append(value != nullptr ? value : "");
    line.Append("\"");
  };
  line.Set("WWW-Authenticate: ");
  if (kind == 0) {
    line.Append("Basic");
    param(true, "realm", realm);
  } else {
    line.Append("Digest");
    param(true, "realm", realm);
    param(false, "nonce", nonce);
    param(false, "qop", "auth");
    if (domain != nullptr && *domain != '\0') param(false, "domain", domain);
    param(false, "opaque", opaque);
    // Tells the client that only its nonce was out of date, so it can repeat the request with the
    // new one without asking the user for a password again.
    if (stale) param(false, "stale", "true");
    param(false, "algorithm", "MD5");
  }
  line.Append("\r\n");
}

// The unnamed text argument is ignored; the reason phrase follows from the status. A contentLength
// of -1 omits the length, and -2 asks for the built-in error page as the body.
int WriteHttpResponseHead(CStrBuf& out, int status, const char*, int contentLength, int64_t lastModified,
                          const char* contentType, int cacheable, int extraLength, const char* extra,
                          int httpMinorVersion, int close) {
  CHttpResponseHeader head;
  head.statusCode = status;
  head.contentLength = contentLength;
  head.lastModified = lastModified;
  if (contentType != nullptr) head.contentType.Set(contentType);
  head.cacheable = cacheable;
  if (extra != nullptr && extraLength > 0) head.extraHeaders.Assign(extraLength, extra);
  head.httpMinorVersion = httpMinorVersion;
  if (close != 0) head.connection.Set("close");
  if (contentLength != -2) return head.Write(out);
  CStrBuf page;
  // The page is built in its own buffer first, because its length has to stand in the head written
  // before it.
  head.contentLength = WriteHtmlErrorPage(status, page);
  head.Write(out);
  out.Append(page);
  return 1;
}

// Adds the ranges of "bytes=0-99,-500" in the order given, here 0 to 99 and a first of -500 for
// the last 500 bytes. Null or empty text leaves the list as it was; other text creates it even if
// no number follows.
void ParseRange(const char* text, std::unique_ptr<CByteRangeList>& list) {
  if (text == nullptr || *text == '\0') return;
  if (list == nullptr) list = std::make_unique<CByteRangeList>();
  const char* p = text;
  if (strncasecmp(p, "bytes=", 6) == 0) p += 6;
  while (*p != '\0') {
    while (*p == ' ' || *p == ',') ++p;
    if (*p == '\0') break;
    char* end = nullptr;
    const long first = std::strtol(p, &end, 10);
    // Text that isn't a number ends the parsing, and ranges read before it stay in the list.
    if (end == p) break;
    p = end;
    CByteRange range;
    range.first = int32_t(first);
    if (first < 0) {
      while (std::isdigit(static_cast<unsigned char>(*p)) || *p == '-') ++p;
    } else {
      // The dash is stepped over here, since strtol would otherwise read the "-99" of "0-99" as a
      // negative number. With no digit after it, as in "500-", last keeps its default.
      if (*p == '-') ++p;
      if (std::isdigit(static_cast<unsigned char>(*p))) {
        range.last = int32_t(std::strtol(p, &end, 10));
        p = end;
      }
    }
    list->push_back(range);
    while (*p != '\0' && *p != ',') ++p;
  }
}

}  // namespace vireloft
