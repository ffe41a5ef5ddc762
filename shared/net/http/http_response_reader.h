#pragma once

#include <cstdint>
#include <functional>

#include "shared/base/text/str_buf.h"

namespace vireloft {

// Limits on one response and one attempt, settable per pool.
struct HttpClientLimits {
  int maxHeadBytes = 64 * 1024;
  int64_t maxBodyBytes = 32 * 1024 * 1024;
  int maxChunkLineBytes = 1024;
  int attemptSeconds = 300;  // from connect to the last body byte
  int maxRedirects = 3;
  // A finished connection stays open this long for the next request to the
  // same server; 0 closes every connection after its response.
  int keepAliveSeconds = 5;
  // A server's kept connections carry further requests only once one of
  // them has idled this long after an answer with no byte arriving (bytes
  // the server sends unasked later than a request written at once would be
  // read as that request's answer); 0 trusts every server at once.
  int keepAliveProofMs = 2000;
  // Bytes of a body read and dropped (a status outside 200-299) so that the
  // connection can carry the next request; a longer or unframed one ends the
  // response at its head and the connection with it.
  int64_t maxDrainBytes = 64 * 1024;
};

// Reader results.
inline constexpr int kHttpReadMore = 0;
inline constexpr int kHttpReadComplete = 1;
inline constexpr int kHttpReadFailed = -1;

// Reads one HTTP/1.x response from pieces of bytes: the status line, the
// head up to its blank line, then the body (by Content-Length, chunked, or
// up to the close), handing body bytes to the sink as they arrive. Only an
// unfinished chunk-size line is kept in memory. A status outside 200-299
// completes with its head, without a body. Not thread-safe.
class CHttpResponseReader {
 public:
  // Receives body bytes; false when they could not be stored.
  using BodySink = std::function<bool(const char* data, int length)>;

  explicit CHttpResponseReader(const HttpClientLimits& limits) : limits_(limits) {}

  // Ready for a new response under the limits.
  void Reset(const HttpClientLimits& limits);
  // The blocking client's reading: interim 1xx heads are skipped, every
  // status reads the body its framing announces (204 and 304 only by
  // Content-Length), and a chunked body ends after its trailer, so the
  // connection can carry the next request. Kept across Reset.
  void SetReadEveryBody(bool on) { readEveryBody_ = on; }
  // The pool's reading on a connection that may be kept for the next
  // request: interim 1xx heads are skipped; 204 and 304 never have a body,
  // whatever their head says; a 2xx body is read by its framing; another
  // status's body is read (for the sink to drop) when it is chunked or its
  // Content-Length is within maxDrainBytes, else the response ends at its
  // head with BodySkipped set; a chunked body ends after its trailer. Kept
  // across Reset.
  void SetKeepAlive(bool on) { keepAlive_ = on; }
  // Takes the next piece; kHttpReadMore, kHttpReadComplete (later bytes are
  // ignored) or kHttpReadFailed with ErrorText set.
  int Feed(const char* data, int length, const BodySink& sink);
  // The peer closed: kHttpReadComplete when the body ends at the close,
  // else kHttpReadFailed; a body cut short (before its Content-Length, in
  // a chunk or before the last chunk) sets ErrorText to the bytes received
  // and expected, and BodyCut.
  int OnClose();

  bool HeadComplete() const { return headComplete_; }
  bool Complete() const { return state_ == State::kDone; }
  int Status() const { return status_; }
  const CStrBuf& Head() const { return head_; }
  int64_t ContentLength() const { return contentLength_; }
  bool Chunked() const { return chunked_; }
  bool IsHtml() const { return html_; }
  int64_t BodyBytes() const { return bodyBytes_; }
  // The target of a refresh found in a chunked text/html body.
  const CStrBuf& RefreshUrl() const { return refreshUrl_; }
  const char* ErrorText() const { return errorText_; }
  // The failure was a head or body past its limit: the same answer would
  // fail again.
  bool TooLarge() const { return tooLarge_; }
  // The failure was a close before the end of the body.
  bool BodyCut() const { return bodyCut_; }
  // The response ended without its body being read (see SetKeepAlive).
  bool BodySkipped() const { return bodySkipped_; }
  // Bytes that came after the end of the response.
  int64_t TrailingBytes() const { return trailingBytes_; }
  // The value of the first head line of the name (case ignored), or false.
  bool HeaderValue(const char* name, CStrBuf& value) const;
  // Whether a head line of the name lists the token among its
  // comma-separated values (both compared ignoring case).
  bool HeaderHasToken(const char* name, const char* token) const;

 private:
  enum class State { kHead, kBody, kChunkSize, kChunkData, kChunkEnd, kChunkTrailer, kDone, kFailed };

  int Fail(const char* text);
  int FailTooLarge(const char* text);
  // Whether every head line of the name holds the value (blanks around it
  // aside).
  bool EveryHeaderValueIs(const char* name, const CStrBuf& expected) const;
  int ParseHead();
  int FeedBody(const char* data, int length, const BodySink& sink);
  int FeedChunked(const char* data, int length, const BodySink& sink);
  bool Store(const char* data, int length, const BodySink& sink);
  void ScanRefresh(const char* data, int length);

  HttpClientLimits limits_;
  State state_ = State::kHead;
  CStrBuf head_;
  CStrBuf line_;  // an unfinished chunk-size line
  CStrBuf scanTail_;
  CStrBuf refreshUrl_;
  int status_ = -4;
  bool headComplete_ = false;
  bool chunked_ = false;
  bool html_ = false;
  int64_t contentLength_ = -1;
  int64_t chunkLeft_ = 0;
  int64_t bodyBytes_ = 0;
  int interimHeads_ = 0;
  bool readEveryBody_ = false;
  bool keepAlive_ = false;
  bool tooLarge_ = false;
  bool bodyCut_ = false;
  CStrBuf cutText_;
  bool bodySkipped_ = false;
  int64_t trailingBytes_ = 0;
  const char* errorText_ = "";
};

}  // namespace vireloft
