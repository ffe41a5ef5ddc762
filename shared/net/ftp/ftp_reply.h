#pragma once

#include "shared/base/text/str_buf.h"

namespace vireloft {

// Limits of the reply reader: a longer line or reply fails the job with -1
// "Reply too long".
struct FtpReplyLimits {
  static constexpr int kMaxLine = 4096;
  static constexpr int kMaxReply = 65536;
};

// Reads FTP replies out of a receive buffer that grows in pieces of any
// size. A multi-line reply ("220-...") ends with the line that starts with
// its code and a blank (RFC 959), not with that text inside another line.
class CFtpReplyReader {
 public:
  // 1 when a complete reply is at the start of buffer (a multi-line one is
  // cut to its last line, the lines before it go to earlier when given), 0
  // while incomplete, -1 beyond the limits.
  int Read(CStrBuf& buffer, CStrBuf* earlier = nullptr);
  void Reset() { marker_.Empty(); }
  const CStrBuf& Marker() const { return marker_; }

 private:
  CStrBuf marker_;  // code and blank of the multi-line reply being read
};

// The data address of a PASV reply: the text between the first "(" and the
// last ")" must be six numbers 0 to 255 with a port from 1 to 65535. 0 with
// the dotted host and the port, else -1.
int ParsePasvReply(const char* reply, CStrBuf& host, int* port);

// The size of a "213 <size>" reply (SIZE), else -1.
long long FtpSizeReplyValue(const char* reply);

// The count of "<n> bytes" in a transfer's final reply, with the thousands
// separators servers write (",", ".", "'", a thin, no-break or plain space)
// between groups of three digits; -1 when there is none or it is
// not one well-formed number. spaced (when given) is set when plain spaces
// parted the groups: such a count may also be two numbers side by side.
long long FtpByteCountOf(const char* reply, bool* spaced = nullptr);

// The size fact of an MLST reply's fact line (" size=5000;type=file; name")
// for a file, else -1. lines holds the reply's lines before its last.
long long FtpMlstSizeOf(const char* lines);

// The size of the file name in a listing line (as LIST or STAT write it,
// in the Unix "-rw-r--r-- 1 user group 5000 Dec 16 08:00 name" or the DOS
// "12-16-26 08:00AM 5000 name" form), else -1. The name is compared
// without its folder.
long long FtpListingSizeOf(const char* lines, const char* name);

// Whether a refused RNTO says the target exists (as servers that never
// rename over a file say: "550 Cannot create a file when that file already
// exists", "553 Overwrite permission denied"); a refusal that says nothing
// of it, or that the file does not exist, answers false.
bool FtpRefusedForExistingTarget(const char* reply);

// The argument of PORT: the address (four numbers 0 to 255, "." or ","
// between them) with commas, then ",%d,%d" for the port. 0, or -1 for a bad
// address or port.
int BuildPortArgument(const char* address, int port, CStrBuf& out);

// False when text holds CR, LF or NUL, any of which would end the command
// it goes into and start another.
bool IsSafeFtpArgument(const CStrBuf& text);
bool IsSafeFtpArgument(const char* text);

// The log-in rows of the firewall types 0 to 8: triples (state, step after
// 2xx, step after 3xx); a step is a row position, kFtpLoggedIn or
// kFtpRefused.
inline constexpr int kFtpLoggedIn = -2;
inline constexpr int kFtpRefused = -1;
inline constexpr int kFtpFirewallTypes = 9;
// The row of the type (null outside 0 to 8) and its number of integers.
const int* FtpLoginRow(int type, int* length);

// Applies a log-in reply at *step of the type's row: the next state (20
// logged in, 33 quit, else the next log-in state) with *step moved. A 5xx
// fails with the state's code and text ("Invalid password (530 ...)"), a
// reply that is not 2xx, 3xx or 5xx with -3 "Log-in refused for now (...)":
// *failCode and failText are set then (0 and empty otherwise), so no
// command is ever sent twice.
int FtpLoginReply(int type, int* step, const char* reply, int* failCode, CStrBuf& failText);

}  // namespace vireloft
