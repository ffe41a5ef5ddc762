#pragma once

#include <cstdint>
#include <functional>

#include "shared/base/text/str_buf.h"

namespace vireloft {

// Bytes of a line start held back before the masking hook decides about a
// line that has not ended yet; the rest of that line then passes (or is
// dropped when the hook masked its start).
inline constexpr int kLogLineHold = 1024;
// Once a send leaves the read position at or beyond this, only the first
// kLogSendHead bytes of each send are logged, with its byte count.
inline constexpr int kLogSendCutPosition = 0x2000;
inline constexpr int kLogSendHead = 16;

// Replaces the value of a log line (without its line end) that begins,
// ignoring case, with "Authorization:", "Proxy-Authorization:", "Cookie:",
// "Set-Cookie:", "PASS " or "AUTH " by "***"; true when it did.
bool MaskSecretLogLine(CStrBuf& line);
// True when the line begins with one of those prefixes (ignoring case).
bool HasSecretLogPrefix(const char* line, int length);

// Splits one direction of traffic into lines for the protocol log and runs
// each line through the hook before it is written, also a line that arrives
// in several pieces: its start is held until its line feed (or until
// kLogLineHold bytes decide it). Main-loop thread only, no locks.
class CLogLineMasker {
 public:
  using Hook = std::function<void(CStrBuf& line)>;
  explicit CLogLineMasker(Hook hook) : hook_(std::move(hook)) {}

  // Appends to out what of the piece can be written now.
  void Feed(const char* bytes, int count, CStrBuf& out);
  // Appends a held unfinished line (through the hook) and starts afresh.
  void Flush(CStrBuf& out);

 private:
  enum class Mode { kCollecting, kPassing, kDropping };
  void EmitHeldLine(CStrBuf& out);
  void Decide(CStrBuf& out);

  Hook hook_;
  CStrBuf held_;
  Mode mode_ = Mode::kCollecting;
  bool droppedCr_ = false;
};

// The protocol log of one connection, "logs/<prefix>.<name>.dat": appended,
// created with mode 0600 (it holds traffic), every line masked through the
// connection's hook (input true for received bytes). Write failures are
// ignored. Main-loop thread only, no locks.
class CProtocolLog {
 public:
  using Hook = std::function<void(CStrBuf& line, bool input)>;
  explicit CProtocolLog(const Hook& hook);
  ~CProtocolLog();
  CProtocolLog(const CProtocolLog&) = delete;
  CProtocolLog& operator=(const CProtocolLog&) = delete;

  // Opens the file and writes the header with the time; false when it
  // cannot be opened.
  bool Open(const char* path, int64_t now);
  void LogReceive(int64_t now, const char* name, const char* bytes, int count);
  // cut: only the first kLogSendHead bytes and the count are written.
  void LogSend(int64_t now, const char* name, const char* bytes, int count, bool cut);
  // Writes what is still held, the close line, and closes the file.
  void LogClose(const char* name);
  bool IsOpen() const { return fd_ >= 0; }

 private:
  void Write(const char* bytes, int count);

  int fd_ = -1;
  CLogLineMasker received_;
  CLogLineMasker sent_;
};

}  // namespace vireloft
