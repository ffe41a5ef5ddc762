#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "shared/base/text/str_buf.h"

namespace vireloft {

// One byte range: a first below 0 stands for the last -first bytes, a last
// of -1 for the end of the data.
struct CByteRange {
  int32_t first = 0;
  int32_t last = -1;
};
using CByteRangeList = std::vector<CByteRange>;

// The head of one HTTP reply. Write never puts a CR or LF of the content
// type, connection or Accept-Ranges values into the head, and keeps byte
// ranges inside the content. A value class, one thread at a time.
class CHttpResponseHeader {
 public:
  CHttpResponseHeader() = default;
  virtual ~CHttpResponseHeader() = default;

  // Appends the head; 1.
  int Write(CStrBuf& out) const;
  // Status 401 and the challenge line; kind 0 Basic, 1 Digest.
  void SetAuthChallenge(int kind, const char* realm, const char* domain, const char* nonce,
                        const char* opaque, bool stale);

  int httpMinorVersion = 0;
  int statusCode = 200;
  int contentLength = -1;
  int64_t lastModified = -1;
  CStrBuf contentType;
  CStrBuf connection;
  int cacheable = 0;
  CStrBuf extraHeaders;
  CStrBuf authChallenge;
  CStrBuf acceptRanges;
  std::unique_ptr<CByteRangeList> byteRanges;
};

// Appends the head; with a content length of -2 the error page of the
// status follows it. 1.
int WriteHttpResponseHead(CStrBuf& out, int status, const char* path, int contentLength, int64_t lastModified,
                          const char* contentType, int cacheable, int extraLength, const char* extra,
                          int httpMinorVersion, int close);
// Appends "<code> " (withCode) and the reason phrase.
void GetHttpStatusText(int code, CStrBuf& out, bool withCode);
// Replaces the buffer with the error page of the code; its length.
int WriteHtmlErrorPage(int code, CStrBuf& out);
// Appends the ranges of a Range value to the list (made on first use).
void ParseRange(const char* text, std::unique_ptr<CByteRangeList>& list);
// "Sun, 5 Jan 2025 10:00:00 GMT".
void AppendHttpDate(CStrBuf& out, int64_t time);

}  // namespace vireloft
