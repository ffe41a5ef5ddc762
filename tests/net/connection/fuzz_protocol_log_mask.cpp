// Peer bytes cut into receive pieces (sizes from the first bytes of the
// input) through the protocol log's line masker: every logged line that
// begins with a secret prefix must be that prefix, blanks and "***", and no
// piece is read past its end (each lives in its own heap block).
#include <cstdint>
#include <cstring>
#include <memory>

#include "shared/base/text/str_buf.h"
#include "shared/net/connection/protocol_log.h"

namespace {

void CheckLine(const char* line, int length) {
  if (length > 0 && line[length - 1] == '\r') --length;
  if (!vireloft::HasSecretLogPrefix(line, length)) return;
  vireloft::CStrBuf masked(length, line);
  vireloft::MaskSecretLogLine(masked);
  if (masked.length != length || std::memcmp(masked.data, line, size_t(length)) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const size_t cuts = 1 + data[0] % 8;
  if (size < 1 + cuts) return 0;
  const uint8_t* sizes = data + 1;
  const char* traffic = reinterpret_cast<const char*>(data + 1 + cuts);
  const size_t total = size - 1 - cuts;

  vireloft::CLogLineMasker masker([](vireloft::CStrBuf& line) { vireloft::MaskSecretLogLine(line); });
  vireloft::CStrBuf logged;
  size_t offset = 0;
  for (size_t i = 0; offset < total; ++i) {
    size_t piece = 1 + sizes[i % cuts] * 7;
    if (piece > total - offset) piece = total - offset;
    std::unique_ptr<char[]> block(new char[piece]);
    std::memcpy(block.get(), traffic + offset, piece);
    masker.Feed(block.get(), int(piece), logged);
    offset += piece;
  }
  masker.Flush(logged);

  int start = 0;
  for (int i = 0; i < logged.length; ++i) {
    if (logged.data[i] != '\n') continue;
    CheckLine(logged.data + start, i - start);
    start = i + 1;
  }
  CheckLine(logged.data + start, logged.length - start);
  return 0;
}
