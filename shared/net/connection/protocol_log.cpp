/*
 * Appends a connection's traffic to a log file, with secret lines masked before they reach the
 * disk. Each logged chunk becomes an entry with a time and name; its bytes pass through a masker
 * for that direction, whose hook may rewrite a line. As a line can span several chunks, the masker
 * holds its start between calls, so text may appear under a later entry than the one it arrived
 * with. Logging does nothing until Open succeeds, and LogClose writes out what is still held.
 */
#include "shared/net/connection/protocol_log.h"

#include <fcntl.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "shared/platform/env/env.h"

namespace vireloft {
namespace {

// Matched at the line start only, ignoring case. The trailing space in "PASS " keeps a word like
// PASSIVE from matching.
constexpr const char* kSecretPrefixes[] = {
    "Authorization:", "Proxy-Authorization:", "Cookie:", "Set-Cookie:", "PASS ", "AUTH "};

int SecretPrefixLength(const char* line, int length) {
  for (const char* prefix : kSecretPrefixes) {
    int n = int(std::strlen(prefix));
    if (length >= n && strncasecmp(line, prefix, size_t(n)) == 0) return n;
  }
  return 0;
}

}  // namespace

bool HasSecretLogPrefix(const char* line, int length) {
  return line != nullptr && SecretPrefixLength(line, length) > 0;
}

// Keeps the prefix and the blanks after it: "Cookie: a=b" has a 7-byte prefix, keeps 8 bytes and
// becomes "Cookie: ***".
bool MaskSecretLogLine(CStrBuf& line) {
  int keep = SecretPrefixLength(line.c_str(), line.length);
  if (keep == 0) return false;
  while (keep < line.length && (line.data[keep] == ' ' || line.data[keep] == '\t')) ++keep;
  line.KeepMid(0, keep);
  line.Append("***");
  return true;
}

// --- CLogLineMasker ---

void CLogLineMasker::EmitHeldLine(CStrBuf& out) {
  // The hook must see the line without its end, so the CR is taken off and put back afterwards.
  bool cr = held_.length > 0 && held_.data[held_.length - 1] == '\r';
  if (cr) held_.KeepMid(0, held_.length - 1);
  hook_(held_);
  out.Append(held_);
  if (cr) out.AppendChar('\r');
  out.AppendChar('\n');
  held_.Empty();
}

// Settles a line too long to hold from its first part. The hook runs on a copy; if it changed
// anything, the rest of the line is dropped, otherwise the rest passes through unchanged.
void CLogLineMasker::Decide(CStrBuf& out) {
  CStrBuf line(held_);
  hook_(line);
  bool masked = line.length != held_.length ||
                (line.length > 0 && std::memcmp(line.data, held_.data, size_t(line.length)) != 0);
  out.Append(line);
  droppedCr_ = false;
  mode_ = masked ? Mode::kDropping : Mode::kPassing;
  held_.Empty();
}

void CLogLineMasker::Feed(const char* bytes, int count, CStrBuf& out) {
  int i = 0;
  while (i < count) {
    const auto* lf = static_cast<const char*>(std::memchr(bytes + i, '\n', size_t(count - i)));
    const int end = lf != nullptr ? int(lf - bytes) : count;
    switch (mode_) {
      case Mode::kCollecting: {
        int room = kLogLineHold - held_.length;
        int take = end - i < room ? end - i : room;
        held_.AppendBytes(take, bytes + i);
        i += take;
        if (i == end && lf != nullptr) {
          EmitHeldLine(out);
          ++i;
        } else if (held_.length >= kLogLineHold) {
          Decide(out);
        }
        break;
      }
      case Mode::kPassing:
        out.AppendBytes(end - i + (lf != nullptr ? 1 : 0), bytes + i);
        if (lf != nullptr) mode_ = Mode::kCollecting;
        i = lf != nullptr ? end + 1 : count;
        break;
      case Mode::kDropping:
        // Remembered across chunks: "x\r" followed by "\n" still ends as CR LF, because an empty
        // stretch before the LF leaves the flag alone.
        if (end > i) droppedCr_ = bytes[end - 1] == '\r';
        if (lf != nullptr) {
          if (droppedCr_) out.AppendChar('\r');
          out.AppendChar('\n');
          droppedCr_ = false;
          mode_ = Mode::kCollecting;
          i = end + 1;
        } else {
          i = count;
        }
        break;
    }
  }
}

void CLogLineMasker::Flush(CStrBuf& out) {
  if (mode_ == Mode::kCollecting && held_.length > 0) {
    hook_(held_);
    out.Append(held_);
  }
  held_.Empty();
  mode_ = Mode::kCollecting;
  droppedCr_ = false;
}

// --- CProtocolLog ---

CProtocolLog::CProtocolLog(const Hook& hook)
    : received_([hook](CStrBuf& line) { hook(line, true); }),
      sent_([hook](CStrBuf& line) { hook(line, false); }) {}

CProtocolLog::~CProtocolLog() {
  if (fd_ >= 0) platform::Env::Current()->Close(fd_);
}

bool CProtocolLog::Open(const char* path, int64_t now) {
  if (fd_ >= 0) platform::Env::Current()->Close(fd_);
  fd_ = platform::Env::Current()->Open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return false;
  // At most 47 characters with a 20-character number, so the header fits and n is its true length.
  char header[64];
  int n = std::snprintf(header, sizeof(header), "\r\n--\r\nNew connection %ld\r\n--\r\n", long(now));
  Write(header, n);
  return true;
}

void CProtocolLog::Write(const char* bytes, int count) {
  while (fd_ >= 0 && count > 0) {
    ssize_t n = platform::Env::Current()->Write(fd_, bytes, size_t(count));
    // An interrupted write is retried and a partial one continues from the first unwritten byte.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // failures are ignored
    bytes += n;
    count -= int(n);
  }
}

void CProtocolLog::LogReceive(int64_t now, const char* name, const char* bytes, int count) {
  if (fd_ < 0) return;
  CStrBuf entry;
  entry.Format("%ld:%s->", long(now), name);
  received_.Feed(bytes, count, entry);
  Write(entry.data, entry.length);
}

void CProtocolLog::LogSend(int64_t now, const char* name, const char* bytes, int count, bool cut) {
  if (fd_ < 0) return;
  CStrBuf entry;
  entry.Format("%ld:%s<-", long(now), name);
  int start = entry.length;
  // All bytes are fed even when the entry is cut, so the masker keeps its place in the stream and
  // cutting happens on masked text. The marker gives the original byte count.
  sent_.Feed(bytes, count, entry);
  if (cut) {
    if (entry.length - start > kLogSendHead) entry.KeepMid(0, start + kLogSendHead);
    entry.AppendFormat("...[%ld]...\r\n", long(count));
  }
  Write(entry.data, entry.length);
}

void CProtocolLog::LogClose(const char* name) {
  if (fd_ < 0) return;
  CStrBuf entry;
  // Unfinished lines still go through the hook here; the destructor does not write them.
  received_.Flush(entry);
  sent_.Flush(entry);
  entry.AppendFormat("\r\n%sClosed\r\n", name);
  Write(entry.data, entry.length);
  platform::Env::Current()->Close(fd_);
  fd_ = -1;
}

}  // namespace vireloft
