#pragma once

namespace vireloft {

// Bounds of one server reply: a reply that grows beyond either counts as a
// broken connection.
struct SmtpReplyLimits {
  static constexpr int kMaxReplyBytes = 64 * 1024;
  static constexpr int kMaxReplyLines = 512;
};

// What ScanSmtpReply found in the bytes read so far.
enum SmtpReplyState : int {
  kSmtpReplyIncomplete = 0,  // no final line yet
  kSmtpReplyComplete = 1,    // the final line is known
  kSmtpReplyTooLong = 2,     // beyond SmtpReplyLimits
};

// The bytes read so far of one reply. Complete when they end with CR LF and
// hold a final line: lines whose three-byte code is followed by "-" are
// continuation lines, each ending in CR LF; the final line is the first one
// that is not. finalLine/finalLength point into the scanned bytes.
struct SmtpReplyScan {
  int state = kSmtpReplyIncomplete;
  const char* finalLine = nullptr;
  int finalLength = 0;
  int lines = 0;
};
SmtpReplyScan ScanSmtpReply(const char* data, int length);

// True when the reply is complete and the first count bytes of its final
// line equal prefix, ignoring case.
bool SmtpReplyIs(const char* data, int length, int count, const char* prefix);

// True when a complete EHLO reply lists the keyword (an extension line
// "250-SIZE 1000" or "250 SIZE"), ignoring case.
bool SmtpReplyHasKeyword(const char* data, int length, const char* keyword);

}  // namespace vireloft
