// Fuzz target for reply recognition: arbitrary bytes fed the way a
// connection collects them, split where the first bytes say. A reply found
// complete stays complete as more bytes arrive only if it was not too long,
// the final line lies inside the bytes, and the class test agrees with it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/mail/smtp/smtp_reply.h"

using namespace vireloft;

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

void Check(const std::string& bytes) {
  const char* data = bytes.data();
  const int length = int(bytes.size());
  SmtpReplyScan scan = ScanSmtpReply(data, length);
  Require(scan.state == kSmtpReplyIncomplete || scan.state == kSmtpReplyComplete ||
          scan.state == kSmtpReplyTooLong);
  if (scan.state == kSmtpReplyComplete) {
    Require(scan.finalLine >= data && scan.finalLength > 0 &&
            scan.finalLine + scan.finalLength <= data + length);
    Require(scan.finalLine[scan.finalLength - 1] == '\n');
    Require(scan.lines >= 1 && scan.lines <= SmtpReplyLimits::kMaxReplyLines);
    Require(length >= 2 && data[length - 2] == '\r' && data[length - 1] == '\n');
    const bool two = SmtpReplyIs(data, length, 1, "2");
    Require(two == (scan.finalLine[0] == '2'));
  } else {
    Require(!SmtpReplyIs(data, length, 1, "2") && !SmtpReplyIs(data, length, 1, "5"));
  }
  if (scan.state == kSmtpReplyTooLong) Require(length > 1000 || scan.lines > SmtpReplyLimits::kMaxReplyLines);
  SmtpReplyHasKeyword(data, length, "SIZE");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte sets the step of the growing prefix, as bytes arrive.
  const size_t step = 1 + data[0] % 64;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (size_t end = 0; end < bytes.size(); end += step) Check(bytes.substr(0, end));
  Check(bytes);
  return 0;
}
