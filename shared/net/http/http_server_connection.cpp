/*
 * Runs one client connection of the HTTP server as a state machine. ReadRequest dispatches on the
 * current state: WaitCommand finds and checks a head, WaitBody collects the body, DispatchRequest
 * hands both to the server, and the response state either resets for the next request or leads to
 * closing. Input arrives in receiveBuffer; requestText holds the head plus any body kept in
 * memory, while multipart bodies go to bodySpool. Refuse and CloseSlow end a request early, with
 * and without an error reply. Free functions check heads, mask secrets for dumps, and rank
 * connections by progress so that a server can choose which to drop.
 */
#include "shared/net/http/http_server_connection.h"

#include <fcntl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <string_view>

#include "shared/net/connection/state_record.h"
#include "shared/net/http/http_response.h"
#include "shared/net/http/http_server.h"
#include "shared/net/socket/socket.h"
#include "shared/platform/env/env.h"
#include "shared/platform/time/clock.h"

namespace vireloft {
namespace {

// Limits() returns a reference, so the fallback for a connection without a server has to outlive
// every call.
const CHttpLimits kDefaultLimits;

std::string Trimmed(const char* begin, const char* end) {
  while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
  while (end > begin && (end[-1] == ' ' || end[-1] == '\t')) --end;
  return std::string(begin, end);
}

// A Connection header of the request holds the token "close".
bool RequestAsksClose(CHttpRequest& request) {
  // Walks repeated Connection headers as well as comma lists: "keep-alive, Close" splits into two
  // items and the second matches after trimming.
  for (int i = 0;; ++i) {
    const char* value = request.GetHeaderAt(11, "Connection:", i);
    if (value == nullptr) return false;
    std::string_view rest(value);
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item.size() == 5 && strncasecmp(item.data(), "close", 5) == 0) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
}

// The length is compared first, so a longer name that merely begins with the wanted one does not
// match.
bool NameIs(const char* begin, const char* colon, const char* name) {
  const size_t n = std::strlen(name);
  return size_t(colon - begin) == n && strncasecmp(begin, name, n) == 0;
}

}  // namespace

// Checks the head line by line and collects what decides how the body is read. A nonzero status in
// the result is the error to send; a negative contentLength stands for no Content-Length header.
CHttpHeadInfo CheckHttpHead(const char* head, int length) {
  CHttpHeadInfo info;
  auto refuse = [&info](int status) {
    info.status = status;
    return info;
  };
  const char* end = head + length;
  bool teSeen = false;
  bool first = true;
  const char* line = head;
  while (line < end) {
    const char* newline = static_cast<const char*>(std::memchr(line, '\n', size_t(end - line)));
    if (newline == nullptr) newline = end;
    const char* stop = newline;
    if (stop > line && stop[-1] == '\r') --stop;
    // A bare CR or a NUL would let a reader that stops at either see
    // another head than this one.
    if (std::memchr(line, '\r', size_t(stop - line)) != nullptr) return refuse(400);
    if (std::memchr(line, '\0', size_t(stop - line)) != nullptr) return refuse(400);
    if (stop == line) break;  // the blank line
    if (first) {
      first = false;
      const char* blank = static_cast<const char*>(std::memchr(line, ' ', size_t(stop - line)));
      if (blank == nullptr || blank == line) return refuse(400);
    } else {
      // A leading blank would continue the previous header line; such folding is refused, so each
      // header is exactly one line.
      if (*line == ' ' || *line == '\t') return refuse(400);
      const char* colon = static_cast<const char*>(std::memchr(line, ':', size_t(stop - line)));
      if (colon == nullptr || colon == line) return refuse(400);
      // Blanks anywhere before the colon are refused, so "Content-Length : 5" gives 400 instead of
      // passing as an unknown header.
      for (const char* p = line; p < colon; ++p)
        if (*p == ' ' || *p == '\t') return refuse(400);
      const std::string value = Trimmed(colon + 1, stop);
      if (NameIs(line, colon, "Content-Length")) {
        // At most 18 digits keeps std::stoll in range, since 999999999999999999 still fits 64
        // bits. Leading zeros count towards the 18.
        if (value.empty() || value.size() > 18) return refuse(value.empty() ? 400 : 413);
        for (char c : value)
          if (!std::isdigit(static_cast<unsigned char>(c))) return refuse(400);
        const int64_t number = std::stoll(value);
        // A repeated Content-Length is accepted when the numbers agree; two different ones leave
        // the end of the body ambiguous.
        if (info.contentLength >= 0 && info.contentLength != number) return refuse(400);
        info.contentLength = number;
      } else if (NameIs(line, colon, "Transfer-Encoding")) {
        // Only the single coding "chunked" can be decoded here, so a list such as "gzip, chunked"
        // gets 501.
        if (strcasecmp(value.c_str(), "chunked") != 0) return refuse(501);
        teSeen = true;
        info.chunked = true;
      } else if (NameIs(line, colon, "Content-Type")) {
        info.contentType = value;
      }
    }
    line = newline + 1;
  }
  // Tested after the loop so that the order of the two headers does not matter. With both present,
  // two readers could disagree on where the body ends.
  if (teSeen && info.contentLength >= 0) return refuse(400);
  return info;
}

namespace {

bool IsFieldNameByte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
}

// "name=value" pieces whose name is exactly the field (any case), and
// multipart parts named by it, get "***" for their value.
void MaskField(std::string& out, const std::string& field) {
  const size_t n = field.size();
  if (n == 0) return;
  // Stopping at i + n < size keeps out[i + n] inside the string. The size is read again each round
  // because the replacement below changes it.
  for (size_t i = 0; i + n < out.size(); ++i) {
    if (out[i + n] != '=' || strncasecmp(out.c_str() + i, field.c_str(), n) != 0) continue;
    // A name byte just before means the match is the tail of a longer name: field "pin" leaves
    // "mypin=1" alone.
    if (i > 0 && IsFieldNameByte(out[i - 1])) continue;
    const size_t valueStart = i + n + 1;
    size_t valueEnd = out.find_first_of("&;\r\n ", valueStart);
    if (valueEnd == std::string::npos) valueEnd = out.size();
    out.replace(valueStart, valueEnd - valueStart, "***");
  }
  const std::string part = "name=\"" + field + "\"";
  // For each part header naming the field, the value starts after the next blank line, with CRLF
  // line ends tried before bare newlines.
  for (size_t at = 0; (at = out.find(part, at)) != std::string::npos;) {
    size_t blank = out.find("\r\n\r\n", at);
    size_t skip = 4;
    if (blank == std::string::npos) {
      blank = out.find("\n\n", at);
      skip = 2;
    }
    if (blank == std::string::npos) break;
    const size_t valueStart = blank + skip;
    size_t valueEnd = out.find_first_of("\r\n", valueStart);
    if (valueEnd == std::string::npos) valueEnd = out.size();
    out.replace(valueStart, valueEnd - valueStart, "***");
    at = valueStart + 3;
  }
}

}  // namespace

// Works on a copy in three passes: whole values of the secret headers, then whatever follows
// "password=", then the given fields. A negative length counts as empty text, and null
// secretFields skips the last pass.
std::string MaskHttpSecrets(const char* text, int length, const std::vector<std::string>* secretFields) {
  std::string out(text, size_t(std::max(length, 0)));
  static const char* const kSecretHeaders[] = {"Authorization:", "Proxy-Authorization:", "Cookie:"};
  size_t line = 0;
  while (line < out.size()) {
    size_t newline = out.find('\n', line);
    if (newline == std::string::npos) newline = out.size();
    for (const char* name : kSecretHeaders) {
      const size_t n = std::strlen(name);
      if (newline - line >= n && strncasecmp(out.c_str() + line, name, n) == 0) {
        size_t stop = newline;
        if (stop > line && out[stop - 1] == '\r') --stop;
        out.replace(line + n, stop - (line + n), " ***");
        // The replacement changed the length of the line, so its end must be looked up again
        // before moving on.
        newline = out.find('\n', line);
        if (newline == std::string::npos) newline = out.size();
        break;
      }
    }
    line = newline + 1;
  }
  size_t at = 0;
  while (at < out.size()) {
    size_t found = std::string::npos;
    // There is no check of the byte before, so longer names ending in "password=" are masked too.
    for (size_t i = at; i + 9 <= out.size(); ++i) {
      if (strncasecmp(out.c_str() + i, "password=", 9) == 0) {
        found = i;
        break;
      }
    }
    if (found == std::string::npos) break;
    const size_t valueStart = found + 9;
    size_t valueEnd = out.find_first_of("&\r\n ", valueStart);
    if (valueEnd == std::string::npos) valueEnd = out.size();
    out.replace(valueStart, valueEnd - valueStart, "***");
    // Resumes behind the three asterisks, so each round moves forward and the loop ends.
    at = valueStart + 3;
  }
  if (secretFields != nullptr)
    for (const std::string& field : *secretFields) MaskField(out, field);
  return out;
}

// The base time plus the length at the floor rate, rounded up, but no more than cap. With length
// 1000, base 60 and rate 300 this is 60 + 1299 / 300 = 64 seconds. An unknown length or no rate
// gives the cap.
int64_t BodyDeadlineSeconds(int64_t declaredLength, int64_t base, int64_t floorRate, int64_t cap) {
  if (declaredLength < 0 || floorRate <= 0) return cap;
  return std::min(cap, base + (declaredLength + floorRate - 1) / floorRate);
}

// Projects the average rate so far onto the missing bytes, limited by the time to the deadline.
// With 250 of 1000 bytes after 10 seconds and a deadline of 60, it is (750 * 10 + 249) / 250 = 30,
// below the 50 left.
int64_t ExpectedBodySecondsLeft(const CBodyProgress& body) {
  const int64_t left = std::max<int64_t>(body.deadline - body.elapsed, 0);
  // Without a length, bytes or elapsed time there is no rate to project, so the time to the
  // deadline stands in. This also keeps the divisions below from dividing by zero.
  if (body.declared < 0 || body.received <= 0 || body.elapsed <= 0) return left;
  const int64_t bytesLeft = std::max<int64_t>(body.declared - body.received, 0);
  // bytesLeft at received / elapsed bytes a second, rounded up.
  if (bytesLeft > std::numeric_limits<int64_t>::max() / body.elapsed) return left;
  const int64_t seconds = (bytesLeft * body.elapsed + body.received - 1) / body.received;
  return std::min(seconds, left);
}

// Returns the index of the body with the longest expected time above the minimum, or -1. The
// comparison is strict, so with a minimum of 30 the times 20, 45, 45 give index 1, the first of
// the equals.
int ChooseYieldingBody(const std::vector<CBodyProgress>& bodies, int64_t minSecondsLeft) {
  int chosen = -1;
  int64_t longest = minSecondsLeft;
  for (size_t i = 0; i < bodies.size(); ++i) {
    const int64_t left = ExpectedBodySecondsLeft(bodies[i]);
    if (left > longest) {
      longest = left;
      chosen = int(i);
    }
  }
  return chosen;
}

CHttpServerConnection::CHttpServerConnection() : CServerConnection(-1, "\r\n") { Reset(); }

CHttpServerConnection::~CHttpServerConnection() {
  if (bodySpool != nullptr) bodySpool->Remove();
}

const CHttpLimits& CHttpServerConnection::Limits() const {
  return server != nullptr ? server->limits : kDefaultLimits;
}

// The wait states pick their successor in code; the next value of a record is what ReadRequest
// returns after a reply that closes and after an error reply.
int CHttpServerConnection::BuildStates() {
  auto machine = std::make_unique<CServerStateMachine>();
  machine->initialState = kHttpWaitCommand;
  machine->finishedState = kHttpFinished;
  machine->errorState = kHttpSendBadRequest;
  SetStateMachine(std::move(machine));
  const struct {
    int id, next, failure;
    const char* name;
  } kStates[] = {
      {kHttpWaitCommand, 0, 0, "HTTP_WAITCOMMAND"}, {kHttpWaitBody, 1, 0, "HTTP_WAITBODY"},
      {kHttpResponse, 65, 34, "HTTP_RESPONSE"},     {kHttpSendBadRequest, 66, 65, "HTTP_SENDBADREQUEST"},
      {kHttpFinished, 66, 66, "HTTP_FINISHED"},     {kHttpAwaitFurther, 66, 66, "HTTP_AWAITFURTHER"},
  };
  for (const auto& state : kStates) {
    std::unique_ptr<CStateRecord> record =
        std::make_unique<CStateRecord>(state.id, state.next, state.failure, state.name);
    AddStateRecord(record);
  }
  return 0;
}

// Clears what belongs to one request. The authentication flag, the newcomer flag, the head wait
// counters and requestText are left alone, so callers that need those fresh must set them. It also
// empties carry_, so pipelined bytes have to be taken out before.
void CHttpServerConnection::Reset() {
  if (bodySpool != nullptr) bodySpool->Remove();
  bodySpool.reset();
  peerClosed = 0;
  responseComplete = 0;
  boundaryGuard = 0;
  chunked = 0;
  expectedLength = -1;
  chunkLeft = -1;
  chunkLineLength = -1;
  decodedCount = -1;
  chunkPhase_ = 0;
  trailerBytes_ = 0;
  headStart_ = 0;
  bodyStart_ = 0;
  bodyDeadline_ = 0;
  bodyBase_ = 0;
  rateWindowStart_ = 0;
  rateWindowBase_ = 0;
  refuseStatus_ = 0;
  scanned_ = -1;
  dispatched_ = false;
  readingBody_ = false;
  carry_.Empty();
}

int CHttpServerConnection::Close() {
  Reset();
  authenticated_ = false;
  newConnection_ = false;
  request.Clear();
  return CServerConnection::Close();
}

// The returned text lives in statusXml_ and is overwritten by the next call. Escaping comes after
// the cut at 200 characters, so the cut cannot split an escape sequence.
const char* CHttpServerConnection::GetStatusXml() {
  statusXml_.Empty();
  if (requestText.length == 0) return "";
  std::string masked = MaskHttpSecrets(requestText.data, requestText.length,
                                       server != nullptr ? &server->secretFields : nullptr);
  const bool cut = masked.size() > 200;
  if (cut) masked.resize(200);
  statusXml_.Append("<request>");
  statusXml_.AppendXmlEscaped(masked.c_str());
  if (cut) statusXml_.Append("...");
  statusXml_.Append("</request>");
  return statusXml_.c_str();
}

// Before dispatch the close is passed on by returning true. Afterwards false keeps the connection
// for its reply, and peerClosed stops the response state from waiting for another request.
bool CHttpServerConnection::OnPeerClosed() {
  peerClosed = 1;
  if (!dispatched_) return true;
  // The reply still goes out, then the connection closes.
  SetReceiving(0);
  sendBuffer->closeAfterSend = 1;
  return false;
}

// Drops the partial body, stops receiving and returns the state that sends the error, so callers
// can simply return its result. The stored status also takes the connection out of IsAwaitingHead
// and IsReadingRequest.
int CHttpServerConnection::Refuse(int status) {
  refuseStatus_ = status;
  readingBody_ = false;
  if (bodySpool != nullptr) bodySpool->Remove();
  bodySpool.reset();
  carry_.Empty();
  SetReceiving(0);
  return kHttpSendBadRequest;
}

int CHttpServerConnection::ReadRequest(CStateRecord* record) {
  if (record == nullptr) return kHttpFinished;
  switch (record->id) {
    case kHttpWaitCommand:
      return WaitCommand();
    case kHttpWaitBody:
      return WaitBody();
    case kHttpResponse: {
      responseComplete = 1;
      dispatched_ = false;
      if (request.httpMinorVersion != 0 && peerClosed == 0) {
        requestText.Empty();
        CStrBuf rest;
        // Bytes of the next request must leave carry_ before Reset empties it.
        rest.TakeFrom(carry_);
        Reset();
        // Receiving has to be on before WaitCommand runs again: it takes receiving off as the sign
        // of a new connection and would forget the authentication.
        SetReceiving(1);
        SetSending(0);
        headWaitTicks_ = platform::MonotonicTicks();
        // Pipelined bytes count as progress of the next head: with 900 bytes received and 40
        // carried over the base is 860, which leaves 40.
        headBytesBase_ = bytesReceived - rest.length;
        receiveBuffer->Append(rest);
        responseComplete = 1;
        return kHttpWaitCommand;
      }
      SetReceiving(0);
      SetSending(0);
      return record->nextState;
    }
    case kHttpSendBadRequest:
      SetSending(1);
      sendBuffer->Empty();
      sendBuffer->readPosition = 0;
      // The machine can also enter this state as its errorState, without Refuse; the status is
      // then still 0 and 400 is sent.
      WriteHttpResponseHead(*sendBuffer, refuseStatus_ != 0 ? refuseStatus_ : 400, nullptr, -2,
                            platform::WallClockNow(), "text/html", 1, 0, nullptr, 1, 1);
      sendBuffer->closeAfterSend = 1;
      return record->nextState;
    case kHttpFinished:
      Close();
      return kHttpFinished;
    default:
      return record->id;
  }
}

// Runs again as input arrives and returns kHttpWaitCommand until the head is complete. The
// deadline is tested before the search, so a head completed too late is still cut.
int CHttpServerConnection::WaitCommand() {
  CStrBuf& in = *receiveBuffer;
  const CHttpLimits& limits = Limits();
  const int64_t now = platform::WallClockNow();
  // The head's deadline runs on the monotonic clock: a step of the wall
  // clock neither cuts every head nor lets one stay.
  const int64_t nowTicks = platform::MonotonicTicks();
  // A new connection starts with receiving off; its head is due within the
  // limit from the accept. Later requests are due from their first byte,
  // blank lines before them included.
  if (receiving == 0) {
    // Nothing of an earlier peer's request carries over, even when its
    // connection ended without Close (a reply sent with close-after-send).
    Reset();
    requestText.Empty();
    SetReceiving(1);
    headStart_ = nowTicks;
    headWaitTicks_ = nowTicks;
    headBytesBase_ = bytesReceived - in.length;
    newConnection_ = true;
    authenticated_ = false;
  }
  if (headStart_ == 0 && in.length > 0) headStart_ = nowTicks;
  int skip = 0;
  while (skip < in.length && (in.data[skip] == '\r' || in.data[skip] == '\n')) ++skip;
  if (skip > 0) {
    in.KeepMid(skip, in.length - skip);
    // Dropping bytes changes what a length means; a buffer that grew back to the old scanned_
    // would otherwise pass as already searched.
    scanned_ = -1;
  }
  if (headStart_ != 0 &&
      nowTicks - headStart_ >= int64_t(limits.headTimeout) * platform::MonotonicTicksPerSecond())
    return CloseSlow(kHttpSlowHead);
  if (in.length == 0 || in.length == scanned_) return kHttpWaitCommand;
  scanned_ = in.length;
  const char* data = in.data;
  const char* firstLine = static_cast<const char*>(std::memchr(data, '\n', size_t(in.length)));
  // Until a newline arrives the whole buffer counts as the request line, so an endless line is
  // refused without waiting for its end.
  const int firstLength = firstLine != nullptr ? int(firstLine - data) : in.length;
  if (firstLength > limits.maxRequestLine) return Refuse(414);
  // The blank line that ends the head.
  int headEnd = -1;
  int position = firstLine != nullptr ? firstLength + 1 : in.length;
  while (position < in.length) {
    const char* newline =
        static_cast<const char*>(std::memchr(data + position, '\n', size_t(in.length - position)));
    if (newline == nullptr) break;
    const int lineLength = int(newline - (data + position));
    if (lineLength == 0 || (lineLength == 1 && data[position] == '\r')) {
      // For "GET / HTTP/1.1\r\n\r\n" the first newline is at 15 and the blank line's at 17, so
      // headEnd is 18 and includes both line ends.
      headEnd = int(newline - data) + 1;
      break;
    }
    position = int(newline - data) + 1;
  }
  if (headEnd < 0) return in.length > limits.maxHead ? Refuse(400) : kHttpWaitCommand;
  // A single receive can bring an oversized head complete with its blank line, so the limit is
  // needed here as well.
  if (headEnd > limits.maxHead) return Refuse(400);
  const CHttpHeadInfo info = CheckHttpHead(data, headEnd);
  if (info.status != 0) return Refuse(info.status);

  headLength = headEnd;
  newConnection_ = false;
  // A nonzero bodyStart_ marks the head as done: IsAwaitingHead turns false and BodyProgress
  // starts to report.
  lastBodyActivity = bodyStart_ = now;
  requestText.Assign(headEnd, data);
  in.KeepMid(headEnd, in.length - headEnd);
  scanned_ = -1;
  // Body bytes that came with the head count for the first window.
  rateWindowStart_ = platform::MonotonicTicks();
  rateWindowBase_ = bodyBase_ = bytesReceived - in.length;
  bodyDeadline_ = limits.bodyTimeout;
  boundary.Empty();
  // Chunked is tested before the content type, so a chunked multipart body is decoded into
  // requestText and not spooled.
  if (info.chunked) {
    chunked = 1;
    chunkPhase_ = 0;
    decodedCount = 0;
    readingBody_ = true;
    return WaitBody();
  }
  if (strncasecmp(info.contentType.c_str(), "multipart/form-data", 19) == 0) {
    if (!ReadMultipartBoundary(info.contentType.c_str(), limits.maxBoundary, boundary)) return Refuse(400);
    // A missing length is negative and passes here; WaitBody then checks the limit as the spool
    // grows.
    if (info.contentLength > limits.maxSpool) return Refuse(413);
    bodySpool = std::make_unique<CSpoolFile>();
    if (bodySpool->Create(server != nullptr ? server->tempFolder.c_str() : ".") != 0) {
      bodySpool.reset();
      return Refuse(500);
    }
    // The closing delimiter is four bytes longer than the boundary, so the guard always exceeds
    // it: a boundary of 10 gives a delimiter of 14 and a guard of 16.
    boundaryGuard = boundary.length + 6;
    expectedLength = info.contentLength;
    // Without a length the deadline is worked out as if the largest allowed upload were coming.
    bodyDeadline_ = BodyDeadlineSeconds(expectedLength >= 0 ? expectedLength : limits.maxSpool,
                                        limits.bodyTimeout, limits.minSpoolRate, limits.maxBodySeconds);
    readingBody_ = true;
    return WaitBody();
  }
  if (info.contentLength > limits.maxBody) return Refuse(413);
  expectedLength = info.contentLength;
  // A zero or missing length means no body; bytes after the head then belong to the next request.
  if (expectedLength > 0) {
    readingBody_ = true;
    return WaitBody();
  }
  return DispatchRequest();
}

// Returns 0 for more input needed, 1 when the body is complete, or an error status. chunkPhase_
// goes from size line (0) to data (1) to the line end after it (2) and back; a zero size leads to
// trailers (3), then done (4). The phase survives between calls, so input may split anywhere.
int CHttpServerConnection::DecodeChunked() {
  CStrBuf& in = *receiveBuffer;
  const CHttpLimits& limits = Limits();
  int position = 0;
  int result = 0;
  while (position < in.length && result == 0) {
    const char* data = in.data;
    if (chunkPhase_ == 0 || chunkPhase_ == 3) {
      const char* newline =
          static_cast<const char*>(std::memchr(data + position, '\n', size_t(in.length - position)));
      if (newline == nullptr) {
        // An unfinished line stays in the buffer for the next call, but not beyond the limit.
        if (in.length - position > limits.maxChunkLine) result = 400;
        break;
      }
      const char* line = data + position;
      const char* stop = newline;
      if (stop > line && stop[-1] == '\r') --stop;
      position = int(newline - data) + 1;
      if (stop - line > limits.maxChunkLine) {
        result = 400;
        break;
      }
      if (chunkPhase_ == 3) {
        // Trailer lines are only counted, with their line ends, and never reach requestText.
        trailerBytes_ += int(newline - line) + 1;
        if (trailerBytes_ > limits.maxHead) result = 400;
        if (stop == line) {
          chunkPhase_ = 4;
          result = 1;
        }
        continue;
      }
      int digits = 0;
      int64_t size = 0;
      while (line + digits < stop && std::isxdigit(static_cast<unsigned char>(line[digits]))) {
        // Fifteen hex digits fill 60 bits, so neither size nor its sum with decodedCount can
        // overflow. "1f" gives 1 * 16 + 15 = 31.
        if (digits < 15) {  // more digits are refused below
          const char c = char(std::tolower(static_cast<unsigned char>(line[digits])));
          size = size * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
        }
        ++digits;
      }
      // The end of the line is treated like ';', so "1a" and "1a;x=1" both pass while "1ag" is
      // refused.
      const char after = line + digits < stop ? line[digits] : ';';
      if (digits == 0 || (after != ';' && after != ' ' && after != '\t')) {
        result = 400;
        break;
      }
      if (digits > 15 || decodedCount + size > limits.maxBody) {
        result = 413;
        break;
      }
      chunkLineLength = int(stop - line);
      if (size == 0) {
        chunkPhase_ = 3;
      } else {
        chunkLeft = size;
        chunkPhase_ = 1;
      }
    } else if (chunkPhase_ == 1) {
      const int take = int(std::min<int64_t>(chunkLeft, in.length - position));
      requestText.AppendBytes(take, data + position);
      position += take;
      chunkLeft -= take;
      decodedCount += take;
      if (chunkLeft == 0) chunkPhase_ = 2;
    } else if (chunkPhase_ == 2) {
      if (data[position] == '\n') {
        position += 1;
      } else if (data[position] == '\r') {
        // The CR is the last byte so far; position stays on it so that the next call sees it
        // together with its newline.
        if (position + 1 >= in.length) break;
        if (data[position + 1] != '\n') {
          result = 400;
          break;
        }
        position += 2;
      } else {
        result = 400;
        break;
      }
      chunkPhase_ = 0;
    } else {
      break;
    }
  }
  if (position > 0) in.KeepMid(position, in.length - position);
  return result;
}

// Takes what has arrived and dispatches as soon as the body is complete. The time checks come
// after that, so a body whose last bytes are already here is not cut for being late.
int CHttpServerConnection::WaitBody() {
  CStrBuf& in = *receiveBuffer;
  const CHttpLimits& limits = Limits();
  const int64_t now = platform::WallClockNow();
  if (chunked != 0) {
    const int before = requestText.length;
    const int rc = DecodeChunked();
    if (rc > 1) return Refuse(rc);
    if (rc == 1) return DispatchRequest();
    if (requestText.length != before) lastBodyActivity = now;
  } else if (bodySpool != nullptr) {
    if (expectedLength >= 0) {
      // Never takes more than the declared length; further bytes stay in the buffer for the next
      // request.
      const int take = int(std::min<int64_t>(expectedLength - bodySpool->Size(), in.length));
      if (take > 0) {
        if (bodySpool->Write(in.data, take) < 0) return Refuse(500);
        in.KeepMid(take, in.length - take);
        lastBodyActivity = now;
      }
      if (bodySpool->Size() >= expectedLength) return DispatchRequest();
    } else {
      // Without a length the closing delimiter ends the body; the last
      // guard bytes stay so that a delimiter split over receives is found.
      CStrBuf closing;
      closing.Format("--%s--", boundary.c_str());
      const char* found = in.FindBuf(closing);
      if (found != nullptr) {
        // A line end after the delimiter stays in the buffer, and WaitCommand later skips it as a
        // blank line before the next head.
        const int take = int(found - in.data) + closing.length;
        if (bodySpool->Write(in.data, take) < 0) return Refuse(500);
        in.KeepMid(take, in.length - take);
        return DispatchRequest();
      }
      // With 100 bytes buffered and a guard of 16, 84 are written and 16 wait for more input.
      const int take = in.length - boundaryGuard;
      if (take > 0) {
        if (bodySpool->Size() + take > limits.maxSpool) return Refuse(413);
        if (bodySpool->Write(in.data, take) < 0) return Refuse(500);
        in.KeepMid(take, in.length - take);
        lastBodyActivity = now;
      }
    }
    if (BodyBelowFloor()) return CloseSlow(kHttpSlowBody);
    // A spooled upload may take longer while it keeps the minimum rate,
    // up to the deadline its length gives.
    const int64_t elapsed = now - bodyStart_;
    if (elapsed > limits.bodyTimeout && bodySpool->Size() < elapsed * limits.minSpoolRate)
      return CloseSlow(kHttpSlowBody);
    if (elapsed >= bodyDeadline_) return CloseSlow(kHttpSlowBody);
    return kHttpWaitBody;
  } else {
    // requestText starts with the head, so its length must be taken off to get the body bytes so
    // far.
    const int64_t have = requestText.length - headLength;
    const int take = int(std::min<int64_t>(expectedLength - have, in.length));
    if (take > 0) {
      requestText.AppendBytes(take, in.data);
      in.KeepMid(take, in.length - take);
      lastBodyActivity = now;
    }
    if (requestText.length - headLength >= expectedLength) return DispatchRequest();
  }
  // Plain and chunked bodies are due within the limit from the end of the
  // head, however many bytes trickle in.
  if (now - bodyStart_ >= bodyDeadline_ || BodyBelowFloor()) return CloseSlow(kHttpSlowBody);
  return kHttpWaitBody;
}

// A window runs on the monotonic clock, so it is never shorter than its
// length (in whole wall-clock seconds one that began late in a second would
// end a moment later, before a client keeping the rate had sent anything).
bool CHttpServerConnection::BodyBelowFloor() {
  const CHttpLimits& limits = Limits();
  if (limits.bodyRateWindow <= 0) return false;
  const int64_t ticksPerSecond = platform::MonotonicTicksPerSecond();
  const int64_t now = platform::MonotonicTicks();
  const int64_t elapsed = now - rateWindowStart_;
  if (elapsed < limits.bodyRateWindow * ticksPerSecond) return false;
  // Both sides are multiplied out to avoid rounding. At 1000 ticks a second, 900 bytes in 10000
  // ticks against a floor of 100 a second is 900000 < 1000000, so too slow.
  if ((bytesReceived - rateWindowBase_) * ticksPerSecond < elapsed * limits.minBodyRate) return true;
  // Each passed window starts a fresh one, so an early burst cannot make up for later silence.
  rateWindowStart_ = now;
  rateWindowBase_ = bytesReceived;
  return false;
}

// Closes without sending a reply. The server is told first, because Close resets the counters that
// its log line is about.
int CHttpServerConnection::CloseSlow(int kind) {
  if (server != nullptr) {
    if (kind == kHttpSlowBody) server->NoteBodyCut(*this, kind);
    server->NoteClosedClient(kind);
  }
  Close();
  return kHttpFinished;
}

bool CHttpServerConnection::IsAwaitingHead() const {
  return !dispatched_ && bodyStart_ == 0 && refuseStatus_ == 0;
}

CHeadProgress CHttpServerConnection::HeadProgress(int64_t nowTicks, int graceMs) const {
  CHeadProgress progress;
  const int64_t perSecond = platform::MonotonicTicksPerSecond();
  progress.waitedMs =
      headWaitTicks_ != 0 ? std::max<int64_t>(nowTicks - headWaitTicks_, 0) * 1000 / perSecond : 0;
  progress.newcomer = newConnection_ && progress.waitedMs < graceMs;
  progress.bytes = std::max<int64_t>(bytesReceived - headBytesBase_, 0);
  return progress;
}

// True when a should be given up before b: established connections before newcomers, then the
// lower byte rate, then the longer wait. 100 bytes in 1000 ms against 50 in 200 ms compares 20000
// with 50000, so a goes first.
bool HeadYieldsBefore(const CHeadProgress& a, const CHeadProgress& b) {
  if (a.newcomer != b.newcomer) return !a.newcomer;
  // a.bytes / a.waited < b.bytes / b.waited, a millisecond at least each.
  constexpr int64_t kMost = int64_t(1) << 30;  // keeps the products below in range
  const int64_t aWaited = std::clamp<int64_t>(a.waitedMs, 1, kMost);
  const int64_t bWaited = std::clamp<int64_t>(b.waitedMs, 1, kMost);
  const int64_t aScaled = std::min(a.bytes, kMost) * bWaited;
  const int64_t bScaled = std::min(b.bytes, kMost) * aWaited;
  if (aScaled != bScaled) return aScaled < bScaled;
  return a.waitedMs > b.waitedMs;
}

bool CHttpServerConnection::IsReadingRequest() const { return !dispatched_ && refuseStatus_ == 0; }

bool CHttpServerConnection::IsReadingBody() const { return readingBody_; }

// received counts raw bytes, chunk framing included. That does no harm to the estimate, since a
// chunked body has no declared length and is judged by its deadline alone.
CBodyProgress CHttpServerConnection::BodyProgress(int64_t now) const {
  CBodyProgress body;
  if (bodyStart_ == 0) return body;
  body.declared = expectedLength;
  body.received = bytesReceived - bodyBase_;
  body.elapsed = std::max<int64_t>(now - bodyStart_, 0);
  body.deadline = bodyDeadline_;
  return body;
}

const char* CHttpServerConnection::PeerAddress() const {
  const auto* peer = dynamic_cast<const CServerSocket*>(socket.get());
  return peer != nullptr && peer->peerAddress != nullptr ? peer->peerAddress : "";
}

// Hands the finished request to the server, which fills sendBuffer during the call, and returns
// the response state.
int CHttpServerConnection::DispatchRequest() {
  if (server != nullptr && server->debug != 0) {
    // A debugging aid: secrets masked, readable by the owner only.
    const std::string masked = MaskHttpSecrets(requestText.data, requestText.length,
                                               server != nullptr ? &server->secretFields : nullptr);
    platform::Env* env = platform::Env::Current();
    const int fd = env->Open("./httprequest.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // The mode given to Open applies only when the file is created; an existing file would keep
      // its wider permissions.
      env->ChangeDescriptorMode(fd, 0600);
      env->Write(fd, masked.data(), masked.size());
      env->Close(fd);
    }
  }
  CServerSocket* peerSocket = dynamic_cast<CServerSocket*>(socket.get());
  request.tempFolder.Set(server != nullptr ? server->tempFolder.c_str() : ".");
  request.limits = Limits();
  request.boundary.Set(boundary.c_str());
  const int secure = socket != nullptr && socket->GetTlsSession() != nullptr ? 1 : 0;
  request.Init(secure, peerSocket != nullptr ? peerSocket->peerAddress : nullptr, headLength, &requestText,
               bodySpool);
  // A client that closed its side, or asked for the close (RFC 9112 9.6),
  // gets the reply and then the close.
  request.closeAfterReply = peerClosed != 0 || RequestAsksClose(request) ? 1 : 0;
  // Bytes after the request belong to the next one.
  carry_.Assign(receiveBuffer->length, receiveBuffer->data);
  // Emptied only after carry_ has its copy, which the response state puts back for the next
  // request.
  receiveBuffer->Empty();
  sendBuffer->Clear();
  sendBuffer->readPosition = 0;
  SetReceiving(0);
  // Set before the server runs, so from here on a close by the peer no longer discards the
  // connection before its reply.
  dispatched_ = true;
  readingBody_ = false;
  responseComplete = 0;
  headStart_ = 0;
  if (server != nullptr) {
    server->Dispatch(request, *sendBuffer);
    // Only ever set here, so a later request without credentials does not undo it; Close or a new
    // connection clears it.
    if (request.authenticated != 0) authenticated_ = true;
    server->CountRequest();
  }
  SetSending(1);
  return kHttpResponse;
}

}  // namespace vireloft
