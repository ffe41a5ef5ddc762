// Reads arbitrary bytes as an HTTP reply, cut into pieces at points the
// first two input bytes choose, through the response reader into a
// temporary spool file, and checks that the cut reading ends exactly as the
// reading in one piece: same outcome and status, and when complete the same
// head and body.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "shared/base/io/streams.h"
#include "shared/net/http/http_response_reader.h"

namespace {

struct Result {
  int rc = 0;
  int status = 0;
  std::string head;
  std::string body;
  std::string refresh;
};

Result ReadWhole(const uint8_t* data, size_t size, const vireloft::HttpClientLimits& limits) {
  vireloft::CHttpResponseReader reader(limits);
  Result r;
  r.rc = reader.Feed(reinterpret_cast<const char*>(data), int(size), [&](const char* bytes, int n) {
    r.body.append(bytes, size_t(n));
    return true;
  });
  if (r.rc == vireloft::kHttpReadMore) r.rc = reader.OnClose();
  r.status = reader.Status();
  r.head.assign(reader.Head().c_str(), size_t(reader.Head().length));
  r.refresh = reader.RefreshUrl().c_str();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vireloft;
  if (size < 2 || size > 1 << 20) return 0;
  const unsigned step = 1u + data[0] % 64u;
  const unsigned stride = 1u + data[1];
  data += 2;
  size -= 2;
  HttpClientLimits limits;
  limits.maxHeadBytes = 4096;
  limits.maxBodyBytes = 1 << 16;
  limits.maxChunkLineBytes = 64;
  const Result whole = ReadWhole(data, size, limits);

  char path[] = "/tmp/vireloft-fuzz-spool-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return 0;
  ::close(fd);
  CFileStream spool;
  if (spool.OpenPath(path, 3) != 0) {
    ::unlink(path);
    return 0;
  }
  CHttpResponseReader reader(limits);
  int rc = kHttpReadMore;
  size_t at = 0;
  unsigned turn = 0;
  while (at < size && rc == kHttpReadMore) {
    // pieces of varying sizes, one byte every few turns
    size_t n = (++turn % 3 == 0) ? 1 : (step * turn + stride) % 97 + 1;
    if (n > size - at) n = size - at;
    // an exact-size copy, so ASan sees any read past the piece
    std::string piece(reinterpret_cast<const char*>(data + at), n);
    rc = reader.Feed(piece.data(), int(n),
                     [&](const char* bytes, int count) { return spool.Write(count, bytes) >= 0; });
    at += n;
  }
  if (rc == kHttpReadMore) rc = reader.OnClose();
  CStrBuf spooled;
  spool.Seek(0);
  spool.ReadAllInto(spooled);
  spool.Close();
  ::unlink(path);
  if (rc != whole.rc || reader.Status() != whole.status) __builtin_trap();
  // a failed reading may have taken part of the head or body before it failed
  if (rc == kHttpReadComplete) {
    if (std::string(reader.Head().c_str(), size_t(reader.Head().length)) != whole.head) __builtin_trap();
    if (std::string(spooled.c_str(), size_t(spooled.length)) != whole.body) __builtin_trap();
  }
  if (int64_t(whole.body.size()) > limits.maxBodyBytes) __builtin_trap();
  if (whole.head.size() > size_t(limits.maxHeadBytes)) __builtin_trap();
  return 0;
}
