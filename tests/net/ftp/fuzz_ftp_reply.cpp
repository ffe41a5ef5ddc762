// Server bytes cut into pieces (sizes from the first bytes) through the
// reply reader, the PASV parser, the size readers and the log-in table: the
// buffer stays within the limits, a parsed PASV address is well formed, a
// size is never below -1, and the log-in never asks for a state outside its
// row.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "shared/net/ftp/ftp_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vireloft;
  if (size < 2 || size > 200000) return 0;
  const size_t piece = 1 + data[0] % 64;
  const int type = data[1] % kFtpFirewallTypes;
  const char* traffic = reinterpret_cast<const char*>(data + 2);
  const size_t total = size - 2;
  CFtpReplyReader reader;
  CStrBuf buffer;
  int step = 0;
  for (size_t at = 0; at < total; at += piece) {
    size_t n = total - at < piece ? total - at : piece;
    buffer.AppendBytes(int(n), traffic + at);
    CStrBuf earlier;
    int rc = reader.Read(buffer, &earlier);
    if (rc < 0) break;
    if (rc == 0) {
      if (buffer.length > FtpReplyLimits::kMaxReply) __builtin_trap();
      continue;
    }
    CStrBuf host;
    int port = 0;
    if (ParsePasvReply(buffer.c_str(), host, &port) == 0) {
      unsigned a, b, c, d;
      if (port < 1 || port > 65535 || sscanf(host.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4 || a > 255 ||
          b > 255 || c > 255 || d > 255)
        __builtin_trap();
    }
    if (FtpByteCountOf(buffer.c_str()) < -1 || FtpSizeReplyValue(buffer.c_str()) < -1 ||
        FtpMlstSizeOf(earlier.c_str()) < -1 || FtpListingSizeOf(earlier.c_str(), "p.html_") < -1)
      __builtin_trap();
    if (step >= 0) {
      int failCode = 0;
      CStrBuf failText;
      int state = FtpLoginReply(type, &step, buffer.c_str(), &failCode, failText);
      if (state != 20 && state != 33 && (state < 3 || state > 18)) __builtin_trap();
      if (strpbrk(failText.c_str(), "\r\n") != nullptr) __builtin_trap();
    }
    buffer.Empty();
  }
  return 0;
}
