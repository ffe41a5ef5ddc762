#pragma once

#include "shared/base/text/str_buf.h"

namespace vireloft {

// Turns message text, given in pieces cut anywhere, into the DATA stream of
// SMTP: a line that begins with "." gets one more ".", a line that ends
// with a bare LF ends with CR LF instead, and End writes the end line. The
// line state (at a line start, last byte CR) carries from one piece to the
// next, so a cut in mid-line or between CR and LF changes nothing.
// One DATA phase per Reset; one thread.
class CSmtpDataWriter {
 public:
  void Reset();
  // Appends the stuffed piece to out; the first non-empty line of this
  // piece whose bare LF was repaired goes to repairedLine (when given and
  // still empty). The bytes appended.
  int Write(const char* piece, int length, CStrBuf& out, CStrBuf* repairedLine = nullptr);
  // Appends ".\r\n" when the stream written so far ends with CR LF, else
  // "\r\n.\r\n". The bytes appended.
  int End(CStrBuf& out);
  // Bytes appended since Reset.
  long BytesWritten() const { return written_; }

 private:
  bool atLineStart_ = true;
  bool lastWasCr_ = false;
  bool endsWithCrLf_ = false;
  char lastOut_ = '\0';  // last byte appended, which may lie in an earlier piece's output
  long written_ = 0;
  CStrBuf line_;  // start of the current line, kept only for the repair log
};

}  // namespace vireloft
