/*
 * Writes the body of an SMTP DATA phase in three steps: Reset, then Write for each piece in order,
 * then End once. Write copies unchanged bytes in runs and breaks a run just where a dot or a CR
 * has to go in. What it remembers between calls lets End choose the right closing line.
 */
#include "shared/mail/smtp/smtp_data_writer.h"

namespace vireloft {
namespace {

// The repair log shows at most this much of a line.
constexpr int kRepairLogBytes = 256;

}  // namespace

void CSmtpDataWriter::Reset() {
  atLineStart_ = true;
  lastWasCr_ = false;
  endsWithCrLf_ = false;
  lastOut_ = '\0';
  written_ = 0;
  line_.Empty();
}

int CSmtpDataWriter::Write(const char* piece, int length, CStrBuf& out, CStrBuf* repairedLine) {
  if (piece == nullptr || length <= 0) return 0;
  const int before = out.length;
  int runStart = 0;  // bytes copied unchanged are appended in runs
  for (int i = 0; i < length; ++i) {
    const char c = piece[i];
    if (atLineStart_ && c == '.') {
      out.AppendBytes(i - runStart, piece + runStart);
      out.AppendChar('.');
      // The run restarts at the dot itself, so ".a" leaves as "..a".
      runStart = i;
    }
    atLineStart_ = false;
    if (c == '\n') {
      if (!lastWasCr_) {
        out.AppendBytes(i - runStart, piece + runStart);
        out.AppendBytes(2, "\r\n");
        runStart = i + 1;
        if (repairedLine != nullptr && repairedLine->IsEmpty() && !line_.IsEmpty()) {
          repairedLine->Set(line_.c_str());
          repairedLine->TrimCharsOf(" \t\r\n");
        }
      }
      atLineStart_ = true;
      line_.Empty();
    } else if (line_.length < kRepairLogBytes && repairedLine != nullptr) {
      line_.AppendChar(c);
    }
    lastWasCr_ = c == '\r';
  }
  out.AppendBytes(length - runStart, piece + runStart);
  const int added = out.length - before;
  written_ += added;
  if (added > 0) {
    const char last = out.data[out.length - 1];
    // lastOut_ still holds the byte before this piece: a lone "\n" after a piece that ended in
    // "\r" counts as CR LF.
    const char previous = added >= 2 ? out.data[out.length - 2] : lastOut_;
    endsWithCrLf_ = previous == '\r' && last == '\n';
    lastOut_ = last;
  }
  return added;
}

int CSmtpDataWriter::End(CStrBuf& out) {
  // With nothing written the flag is false and the longer form goes out.
  const char* line = endsWithCrLf_ ? ".\r\n" : "\r\n.\r\n";
  const int before = out.length;
  out.Append(line);
  written_ += out.length - before;
  return out.length - before;
}

}  // namespace vireloft
