/*
 * Parses one HTTP/1.x reply from pieces of any size, as a state machine whose position survives
 * between calls. Feed gathers the head, ParseHead picks the framing from the status, the headers
 * and the two reading modes, and FeedBody or FeedChunked then passes the body through Store to the
 * caller's sink. Done and failed are final until Reset: later bytes are counted or refused, not
 * parsed. The owner must call OnClose when the peer closes, since a body with neither length nor
 * chunks has no other end.
 */
#include "shared/net/http/http_response_reader.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace vireloft {
namespace {

// ScanRefresh lets its tail grow to twice this before cutting it back, so the kept text is moved
// once per 512 or more new bytes and not for every small piece.
constexpr int kRefreshScanCarry = 512;
// Bounds the recursion in Feed: the seventeenth interim head before a real one fails the response.
constexpr int kMaxInterimHeads = 16;

// Returns a pointer into text, which need not be terminated: the loop bound keeps every comparison
// inside the view. Callers work out what is left from the view's end, not from a NUL.
const char* FindNoCase(std::string_view text, std::string_view what) {
  if (what.size() > text.size()) return nullptr;
  for (size_t i = 0; i + what.size() <= text.size(); ++i)
    if (strncasecmp(text.data() + i, what.data(), what.size()) == 0) return text.data() + i;
  return nullptr;
}

// The -1 for any other character is what ends the digit loop of a chunk-size line.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Clears all that belongs to one response. The two reading modes are left alone, so a caller sets
// them once per reader.
void CHttpResponseReader::Reset(const HttpClientLimits& limits) {
  limits_ = limits;
  state_ = State::kHead;
  head_.Empty();
  line_.Empty();
  scanTail_.Empty();
  refreshUrl_.Empty();
  // Any negative status means that the twelve bytes holding it have not arrived yet; Feed tests
  // for that before computing it.
  status_ = -4;
  headComplete_ = chunked_ = html_ = false;
  contentLength_ = -1;
  chunkLeft_ = bodyBytes_ = 0;
  interimHeads_ = 0;
  tooLarge_ = false;
  bodyCut_ = false;
  cutText_.Empty();
  bodySkipped_ = false;
  trailingBytes_ = 0;
  errorText_ = "";
}

int CHttpResponseReader::FailTooLarge(const char* text) {
  tooLarge_ = true;
  return Fail(text);
}

// Keeps the pointer, not a copy: the text must be a literal or live in a member such as cutText_.
int CHttpResponseReader::Fail(const char* text) {
  state_ = State::kFailed;
  errorText_ = text;
  return kHttpReadFailed;
}

int CHttpResponseReader::Feed(const char* data, int length, const BodySink& sink) {
  if (state_ == State::kDone) {
    trailingBytes_ += std::max(length, 0);
    return kHttpReadComplete;
  }
  if (state_ == State::kFailed) return kHttpReadFailed;
  if (length <= 0) return kHttpReadMore;
  if (state_ != State::kHead) return FeedBody(data, length, sink);
  // The head buffer never grows past maxHeadBytes, so a piece may be appended only in part.
  // Positions in the piece are therefore worked out from the head's end and the earlier length,
  // not from what was appended.
  const int before = head_.length;
  const int room = limits_.maxHeadBytes - before;
  head_.AppendBytes(std::min(length, std::max(room, 0)), data);
  // The reply must open with "HTTP/1.x NNN".
  static constexpr char kPrefix[] = "HTTP/1.";
  // Checked as the bytes come in, so a peer that speaks something else fails at its first wrong
  // byte instead of filling the head buffer. In "HTTP/1.1 200" index 7 is the minor version, 8 the
  // blank and 9 to 11 the status digits.
  for (int i = 0; i < head_.length && i < 12; ++i) {
    const char c = head_.data[i];
    const bool ok = i < 7    ? c == kPrefix[i]
                    : i == 7 ? (c >= '0' && c <= '9')
                    : i == 8 ? c == ' '
                             : (c >= '0' && c <= '9');
    if (!ok) return Fail("Comms Error");
  }
  if (head_.length >= 12 && status_ < 0)
    status_ = (head_.data[9] - '0') * 100 + (head_.data[10] - '0') * 10 + (head_.data[11] - '0');
  // The head ends after the first "\n\n" or "\n\r\n"; search from the new
  // bytes (and the two before them).
  int end = -1;
  // Two bytes back is enough: the longest ending, "\n\r\n", can have at most its first two bytes
  // in earlier pieces.
  for (int i = std::max(before - 2, 0); i < head_.length; ++i) {
    if (head_.data[i] != '\n') continue;
    if (i + 1 < head_.length && head_.data[i + 1] == '\n') {
      end = i + 2;
      break;
    }
    if (i + 2 < head_.length && head_.data[i + 1] == '\r' && head_.data[i + 2] == '\n') {
      end = i + 3;
      break;
    }
  }
  if (end < 0) {
    // The buffer is full and holds no blank line, so no later piece could complete the head.
    if (head_.length >= limits_.maxHeadBytes) return FailTooLarge("Response head too large");
    return kHttpReadMore;
  }
  if (head_.length < 12) return Fail("Comms Error");
  const int rest = head_.length - end;
  // Cuts off body bytes that were appended with the head. The terminator matters because the
  // header lookups walk the head with strchr and strlen.
  head_.length = end;
  head_.data[end] = '\0';
  headComplete_ = true;
  // bytes of this piece beyond the head
  const int used = end - before;
  if ((readEveryBody_ || keepAlive_) && status_ >= 100 && status_ <= 199) {
    // an interim head: the real one follows
    if (++interimHeads_ > kMaxInterimHeads) return Fail("Comms Error");
    // Back to the state before the first byte; a status left over from the interim head would keep
    // the real one from being read.
    head_.Empty();
    headComplete_ = false;
    status_ = -4;
    // The rest of the piece may already hold the real head, or another interim one. With nothing
    // left the call returns kHttpReadMore.
    return Feed(data + used, length - used, sink);
  }
  int rc = ParseHead();
  // The response ended at its head, so whatever follows in this piece lies beyond it.
  if (rc == kHttpReadComplete) trailingBytes_ += length - used;
  if (rc != kHttpReadMore) return rc;
  // Body bytes are taken from the piece and not from the head buffer, which may have had no room
  // for all of them.
  if (rest > 0 || used < length) return FeedBody(data + used, length - used, sink);
  return kHttpReadMore;
}

bool CHttpResponseReader::HeaderValue(const char* name, CStrBuf& value) const {
  const size_t n = std::strlen(name);
  const char* p = head_.c_str();
  // skip the status line
  p = std::strchr(p, '\n');
  // At the top of each round p stands on the line feed before the next line, and the terminator
  // after the last one ends the walk.
  while (p != nullptr && *p != '\0') {
    ++p;
    const char* lineEnd = std::strchr(p, '\n');
    const size_t lineLength = lineEnd != nullptr ? size_t(lineEnd - p) : std::strlen(p);
    // The length test comes first so that p[n] is still inside this line; the colon test keeps a
    // longer name with the same beginning from matching.
    if (lineLength > n && strncasecmp(p, name, n) == 0 && p[n] == ':') {
      std::string_view v(p + n + 1, lineLength - n - 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
      value.Assign(int(v.size()), v.data());
      return true;
    }
    p = lineEnd;
  }
  return false;
}

// Decides how the body ends and sets the next state. The order matters: a bad length fails even
// for a status without a body, the early endings come before framing, and chunked is tested before
// Content-Length.
int CHttpResponseReader::ParseHead() {
  CStrBuf value;
  if (HeaderValue("Transfer-Encoding", value) && value.FindNoCase("chunked") != nullptr) chunked_ = true;
  if (HeaderValue("Content-Length", value)) {
    int64_t n = 0;
    // Eighteen digits stay below 10^18 and so fit an int64_t, which lets the loop below do without
    // an overflow check. An empty value is refused as well.
    if (value.length == 0 || value.length > 18) return Fail("Comms Error");
    for (int i = 0; i < value.length; ++i) {
      const char c = value.data[i];
      if (c < '0' || c > '9') return Fail("Comms Error");
      n = n * 10 + (c - '0');
    }
    contentLength_ = n;
    // Two lengths that differ leave the body's end to a guess.
    if (!EveryHeaderValueIs("Content-Length", value)) return Fail("Conflicting Content-Length values");
  }
  if (HeaderValue("Content-Type", value) && value.FindNoCase("text/html") != nullptr) html_ = true;
  const bool noBodyStatus = status_ == 204 || status_ == 304;
  // Done whatever the framing headers say, so that bytes after the head are not taken for a body.
  if (keepAlive_ && noBodyStatus) {
    state_ = State::kDone;
    return kHttpReadComplete;
  }
  // With the default limit of 65536, a 404 announcing 500 bytes is read through, while one
  // announcing 70000 ends here.
  if (keepAlive_ && (status_ < 200 || status_ > 299) && !chunked_ &&
      (contentLength_ < 0 || contentLength_ > limits_.maxDrainBytes)) {
    // unframed or too long to drop: the connection ends with this response
    bodySkipped_ = true;
    state_ = State::kDone;
    return kHttpReadComplete;
  }
  // When every body is read, only a 204 or 304 without a positive length stops at its head. With
  // neither mode on, each status outside 200-299 does.
  if (readEveryBody_ ? noBodyStatus && contentLength_ <= 0
                     : !keepAlive_ && (status_ < 200 || status_ > 299)) {
    state_ = State::kDone;
    return kHttpReadComplete;
  }
  // A 204 or 304 that gets here has a positive Content-Length, and that alone frames its body.
  if (readEveryBody_ && noBodyStatus) chunked_ = false;
  // Chunked wins over a Content-Length in the same head. The total is then unknown, so FeedChunked
  // checks the size limit chunk by chunk.
  if (chunked_) {
    state_ = State::kChunkSize;
    return kHttpReadMore;
  }
  state_ = State::kBody;
  // Must finish now: no body byte will come to trigger the end test in FeedBody.
  if (contentLength_ == 0) {
    state_ = State::kDone;
    return kHttpReadComplete;
  }
  // Refused on the announced length, before the sink has seen a byte.
  if (contentLength_ > limits_.maxBodyBytes) return FailTooLarge("Response too large");
  return kHttpReadMore;
}

namespace {

// Strips the carriage return too, because lines are split at the line feed only.
std::string_view TrimHeaderBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  return v;
}

// Calls each(value) for the value of every line of head named name (the
// status line skipped), until each returns false; false then.
template <typename Each>
bool EachResponseHeaderValue(const char* head, const char* name, Each each) {
  // The views handed to each are untrimmed and point into head, so they must not be kept once head
  // changes. With no line of the name the result is true.
  const size_t n = std::strlen(name);
  const char* p = std::strchr(head, '\n');
  while (p != nullptr && *p != '\0') {
    ++p;
    const char* lineEnd = std::strchr(p, '\n');
    const size_t lineLength = lineEnd != nullptr ? size_t(lineEnd - p) : std::strlen(p);
    if (lineLength > n && strncasecmp(p, name, n) == 0 && p[n] == ':' &&
        !each(std::string_view(p + n + 1, lineLength - n - 1)))
      return false;
    p = lineEnd;
  }
  return true;
}

}  // namespace

// Compares text, not numbers: "5" and "05" count as different. The expected value must already be
// trimmed, as HeaderValue leaves it.
bool CHttpResponseReader::EveryHeaderValueIs(const char* name, const CStrBuf& expected) const {
  const std::string_view wanted(expected.c_str(), size_t(expected.length));
  return EachResponseHeaderValue(head_.c_str(), name,
                                 [&](std::string_view v) { return TrimHeaderBlanks(v) == wanted; });
}

bool CHttpResponseReader::HeaderHasToken(const char* name, const char* token) const {
  const size_t t = std::strlen(token);
  // The callback returns false on a hit, which stops the walk, hence the negation. A name that is
  // missing gives false.
  return !EachResponseHeaderValue(head_.c_str(), name, [&](std::string_view rest) {
    for (;;) {
      const size_t comma = rest.find(',');
      const std::string_view item = TrimHeaderBlanks(rest.substr(0, comma));
      // Whole items are compared, so "close" is found in "keep-alive, close" but not in "closed".
      if (item.size() == t && strncasecmp(item.data(), token, t) == 0) return false;
      if (comma == std::string_view::npos) return true;
      rest.remove_prefix(comma + 1);
    }
  });
}

// An empty sink drops the bytes but still counts them, so the framing and the limits work the
// same.
bool CHttpResponseReader::Store(const char* data, int length, const BodySink& sink) {
  if (length <= 0) return true;
  bodyBytes_ += length;
  return sink == nullptr || sink(data, length);
}

int CHttpResponseReader::FeedBody(const char* data, int length, const BodySink& sink) {
  if (state_ == State::kDone) return kHttpReadComplete;
  if (state_ != State::kBody) return FeedChunked(data, length, sink);
  int take = length;
  // With a length of 10, 8 bytes read and 5 arriving, 2 are taken and the other 3 count as
  // trailing.
  if (contentLength_ >= 0) take = int(std::min<int64_t>(length, contentLength_ - bodyBytes_));
  // Matters mostly for a body that runs to the close, whose size no header announced. The piece
  // that would cross the limit is not stored at all.
  if (bodyBytes_ + take > limits_.maxBodyBytes) return FailTooLarge("Response too large");
  if (!Store(data, take, sink)) return Fail("Could not write the spool file");
  if (contentLength_ >= 0 && bodyBytes_ >= contentLength_) {
    trailingBytes_ += length - take;
    state_ = State::kDone;
    return kHttpReadComplete;
  }
  return kHttpReadMore;
}

int CHttpResponseReader::FeedChunked(const char* data, int length, const BodySink& sink) {
  // Each round uses up some bytes or returns. A break leaves the switch only, and the loop goes on
  // with the state that was set.
  int i = 0;
  while (i < length) {
    switch (state_) {
      case State::kChunkSize: {
        const char* lf = static_cast<const char*>(std::memchr(data + i, '\n', size_t(length - i)));
        const int n = lf != nullptr ? int(lf - (data + i)) : length - i;
        // Tested before the append, so line_ stays within the limit even when no line feed ever
        // comes.
        if (line_.length + n > limits_.maxChunkLineBytes) return Fail("Chunk size line too long");
        line_.AppendBytes(n, data + i);
        i += n;
        // The whole piece went into line_ and i equals length, so the loop ends and the next piece
        // continues the line.
        if (lf == nullptr) break;
        ++i;
        // blank lines between chunks are skipped, as CR and LF are
        const char* p = line_.c_str();
        while (*p == '\r' || *p == ' ' || *p == '\t') ++p;
        // The line break that closes the previous chunk's data arrives here as an empty line.
        if (*p == '\0') {
          line_.Empty();
          break;
        }
        int64_t size = 0;
        int digits = 0;
        // Fifteen hex digits stay below 2^60, so neither size nor its sum with the body count
        // overflows. Parsing stops at the first other character, which drops chunk extensions:
        // "1A;x=y" gives 26.
        for (int v; (v = HexValue(*p)) >= 0; ++p, ++digits) {
          if (digits >= 15) return Fail("Comms Error");
          size = size * 16 + v;
        }
        if (digits == 0) return Fail("Comms Error");
        line_.Empty();
        if (size == 0) {
          // The closing blank line must be consumed if the connection is to be reused, or it would
          // stand in front of the next response. Otherwise the size line of the last chunk is end
          // enough.
          if (readEveryBody_ || keepAlive_) {
            state_ = State::kChunkTrailer;
            break;
          }
          state_ = State::kDone;
          trailingBytes_ += length - i;
          return kHttpReadComplete;
        }
        // The chunked counterpart of the drain limit in ParseHead, applied before the chunk that
        // would cross it is read.
        if (keepAlive_ && (status_ < 200 || status_ > 299) && bodyBytes_ + size > limits_.maxDrainBytes) {
          bodySkipped_ = true;
          state_ = State::kDone;
          trailingBytes_ += length - i;
          return kHttpReadComplete;
        }
        if (bodyBytes_ + size > limits_.maxBodyBytes) return FailTooLarge("Response too large");
        chunkLeft_ = size;
        state_ = State::kChunkData;
        break;
      }
      case State::kChunkData: {
        const int n = int(std::min<int64_t>(length - i, chunkLeft_));
        // Scanned before storing and without changing the bytes; the sink gets the chunk data
        // unaltered.
        if (html_) ScanRefresh(data + i, n);
        if (!Store(data + i, n, sink)) return Fail("Could not write the spool file");
        chunkLeft_ -= n;
        i += n;
        if (chunkLeft_ == 0) state_ = State::kChunkSize;
        break;
      }
      case State::kChunkTrailer: {
        // trailer lines up to the blank line that ends the message
        const char* lf = static_cast<const char*>(std::memchr(data + i, '\n', size_t(length - i)));
        const int n = lf != nullptr ? int(lf - (data + i)) : length - i;
        if (line_.length + n > limits_.maxChunkLineBytes) return Fail("Chunk trailer too long");
        line_.AppendBytes(n, data + i);
        i += n;
        if (lf == nullptr) break;
        ++i;
        // Only an empty line ends the trailer; other trailer lines are dropped unread.
        const bool blank = line_.length == 0 || (line_.length == 1 && line_.data[0] == '\r');
        line_.Empty();
        if (blank) {
          state_ = State::kDone;
          trailingBytes_ += length - i;
          return kHttpReadComplete;
        }
        break;
      }
      default:
        return Complete() ? kHttpReadComplete : kHttpReadFailed;
    }
  }
  return kHttpReadMore;
}

// Stops at the first target found, so later pieces cost nothing more.
void CHttpResponseReader::ScanRefresh(const char* data, int length) {
  if (!refreshUrl_.IsEmpty() || length <= 0) return;
  // the new bytes with the end of the previous piece, so a tag split across
  // pieces is found
  scanTail_.AppendBytes(length, data);
  std::string_view text(scanTail_.c_str(), size_t(scanTail_.length));
  const char* equiv = FindNoCase(text, "http-equiv=");
  if (equiv != nullptr) {
    std::string_view after(equiv, size_t(text.data() + text.size() - equiv));
    const char* url = FindNoCase(after, "URL=");
    if (url != nullptr) {
      const char* p = url + 4;
      const char* end = text.data() + text.size();
      while (p < end && (*p == '"' || *p == '\'' || *p == ' ')) ++p;
      const char* q = p;
      while (q < end && *q != '"' && *q != '\'' && *q != '\r' && *q != '\n' && *q != '\t' && *q != '>') ++q;
      // the target is taken only once its end has arrived
      if (q < end) {
        refreshUrl_.Assign(int(q - p), p);
        scanTail_.Empty();
        return;
      }
    }
  }
  // No complete target so far. A tag is still found after the cut if its start lies within the
  // last 512 bytes.
  if (scanTail_.length > kRefreshScanCarry * 2)
    scanTail_.KeepMid(scanTail_.length - kRefreshScanCarry, kRefreshScanCarry);
}

int CHttpResponseReader::OnClose() {
  if (state_ == State::kDone) return kHttpReadComplete;
  // Without a length the close is the regular end of the body, so nothing shows whether the peer
  // meant to send more.
  if (state_ == State::kBody && contentLength_ < 0) {
    state_ = State::kDone;
    return kHttpReadComplete;
  }
  if (state_ == State::kFailed) return kHttpReadFailed;
  if (state_ == State::kChunkTrailer) {
    // the last chunk came; only the closing blank line is missing
    state_ = State::kDone;
    return kHttpReadComplete;
  }
  if (state_ == State::kBody) {
    cutText_.Format("Body cut short: %lld bytes received, %lld expected", static_cast<long long>(bodyBytes_),
                    static_cast<long long>(contentLength_));
  } else if (state_ == State::kChunkData) {
    cutText_.Format("Body cut short in a chunk: %lld bytes received, %lld more expected in the chunk",
                    static_cast<long long>(bodyBytes_), static_cast<long long>(chunkLeft_));
  } else if (state_ == State::kChunkSize) {
    cutText_.Format("Body cut short before its last chunk: %lld bytes received",
                    static_cast<long long>(bodyBytes_));
  } else {
    return Fail("Comms Error");
  }
  bodyCut_ = true;
  // cutText_ is a member so that the pointer Fail keeps stays valid until Reset.
  return Fail(cutText_.c_str());
}

}  // namespace vireloft
