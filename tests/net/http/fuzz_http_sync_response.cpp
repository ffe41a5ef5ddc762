// Reads arbitrary bytes as a reply the way the blocking client does (every
// status reads its body, 1xx heads skipped, chunk trailers read), cut into
// pieces at points the first two bytes choose, and checks that the cut
// reading ends as the reading in one piece. A complete head is also handed
// to the Digest and NTLM challenge readers.
#include <cstdint>
#include <string>

#include "shared/net/http/http_response_reader.h"
#include "shared/net/http/ntlm_auth.h"
#include "shared/net/http/web_session.h"

namespace {

struct Result {
  int rc = 0;
  int status = 0;
  std::string head;
  std::string body;
};

template <class Pieces>
Result Read(const vireloft::HttpClientLimits& limits, Pieces pieces) {
  vireloft::CHttpResponseReader reader(limits);
  reader.SetReadEveryBody(true);
  Result r;
  auto sink = [&](const char* bytes, int n) {
    r.body.append(bytes, size_t(n));
    return true;
  };
  r.rc = pieces(reader, sink);
  if (r.rc == vireloft::kHttpReadMore) r.rc = reader.OnClose();
  r.status = reader.Status();
  r.head.assign(reader.Head().c_str(), size_t(reader.Head().length));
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
  const Result whole =
      Read(limits, [&](CHttpResponseReader& reader, const CHttpResponseReader::BodySink& sink) {
        return reader.Feed(reinterpret_cast<const char*>(data), int(size), sink);
      });
  const Result cut =
      Read(limits, [&](CHttpResponseReader& reader, const CHttpResponseReader::BodySink& sink) {
        int rc = kHttpReadMore;
        size_t at = 0;
        unsigned turn = 0;
        while (at < size && rc == kHttpReadMore) {
          size_t n = (++turn % 3 == 0) ? 1 : (step * turn + stride) % 97 + 1;
          if (n > size - at) n = size - at;
          const std::string piece(reinterpret_cast<const char*>(data + at), n);
          rc = reader.Feed(piece.data(), int(n), sink);
          at += n;
        }
        return rc;
      });
  if (cut.rc != whole.rc || cut.status != whole.status) __builtin_trap();
  if (cut.rc == kHttpReadComplete && (cut.head != whole.head || cut.body != whole.body)) __builtin_trap();
  if (int64_t(whole.body.size()) > limits.maxBodyBytes) __builtin_trap();
  if (whole.head.size() > size_t(limits.maxHeadBytes)) __builtin_trap();
  if (whole.rc == kHttpReadComplete) {
    CHttpHeaderParams params(whole.head.c_str());
    (void)params.Get("nonce");
    CNtlmAuth auth("user", "password", true);
    CStrBuf token, message;
    auth.Respond(whole.head.c_str(), &token, &message);
    auth.SetChallengeHeader("Proxy-Authenticate");
    auth.Respond(whole.head.c_str(), &token, &message);
  }
  return 0;
}
