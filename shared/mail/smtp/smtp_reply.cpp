/*
 * Judges from the bytes received so far whether an SMTP reply is finished, and compares finished
 * replies with a code or an EHLO keyword. One scan walks the lines and yields a state and a
 * pointer to the final line; both matching functions run it first and answer false while the reply
 * is incomplete or too long. Nothing is copied, so a scan result lives as long as the caller's
 * buffer.
 */
#include "shared/mail/smtp/smtp_reply.h"

#include <strings.h>

#include <cstring>

namespace vireloft {

SmtpReplyScan ScanSmtpReply(const char* data, int length) {
  SmtpReplyScan scan;
  if (data == nullptr || length <= 0) return scan;
  if (length > SmtpReplyLimits::kMaxReplyBytes) {
    scan.state = kSmtpReplyTooLong;
    return scan;
  }
  // Only a reply that ends with CR LF can be complete; the rest waits.
  if (length < 2 || data[length - 2] != '\r' || data[length - 1] != '\n') return scan;
  const char* p = data;
  const char* end = data + length;
  while (p < end) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
    if (lf == nullptr) return scan;
    if (++scan.lines > SmtpReplyLimits::kMaxReplyLines) {
      scan.state = kSmtpReplyTooLong;
      return scan;
    }
    const int lineLength = int(lf - p) + 1;
    // The length test keeps p[3] inside the line: "250-SIZE" goes on, while "250 OK" or a bare CR
    // LF is final.
    const bool continued = lineLength > 3 && p[3] == '-';
    if (!continued) {
      scan.state = kSmtpReplyComplete;
      scan.finalLine = p;
      scan.finalLength = lineLength;
      return scan;
    }
    // a continuation line must itself end in CR LF
    if (lineLength < 2 || lf[-1] != '\r') return scan;
    p = lf + 1;
  }
  return scan;
}

bool SmtpReplyIs(const char* data, int length, int count, const char* prefix) {
  SmtpReplyScan scan = ScanSmtpReply(data, length);
  if (scan.state != kSmtpReplyComplete || prefix == nullptr) return false;
  if (scan.finalLength < count) return false;
  return strncasecmp(scan.finalLine, prefix, size_t(count)) == 0;
}

bool SmtpReplyHasKeyword(const char* data, int length, const char* keyword) {
  SmtpReplyScan scan = ScanSmtpReply(data, length);
  if (scan.state != kSmtpReplyComplete || keyword == nullptr) return false;
  const size_t keywordLength = std::strlen(keyword);
  const char* end = scan.finalLine + scan.finalLength;
  for (const char* p = data; p < end;) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
    const char* lineEnd = lf != nullptr ? lf : end;
    // Four bytes skip the code and its separator. A keyword that reaches the line's end leaves the
    // line feed itself as the byte after it, still inside the reply.
    if (lineEnd - p >= 4 + int(keywordLength)) {
      const char* word = p + 4;
      const char after = word[keywordLength];
      if (strncasecmp(word, keyword, keywordLength) == 0 &&
          (after == ' ' || after == '\r' || after == '\n' || after == '\t'))
        return true;
    }
    p = lineEnd + 1;
  }
  return false;
}

}  // namespace vireloft
