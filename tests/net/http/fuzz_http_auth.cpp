// Authorization values and session identifiers through the server's
// authentication and session look-up, with live sessions in its table.
#include <cstdint>
#include <memory>
#include <string>

#include "shared/net/http/http_server.h"
#include "tests/testutil/fuzz_scratch.h"

namespace {

class FuzzServer : public vireloft::CHttpServer {
 public:
  FuzzServer() : CHttpServer("fuzz", 1, 0) {}
  int HandleRequest(vireloft::CWebSession*, vireloft::CHttpRequest&, vireloft::CSendBuffer&, int*) override {
    return 200;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The server makes its spool folder below the working folder: a scratch
  // one, so the folder the target was started in stays as it was.
  static const std::string scratch = vireloft::testing::FuzzScratchFolder("fuzz_http_auth");
  vireloft::testing::ScopedWorkingFolder here(scratch);
  using namespace vireloft;
  if (size > 65536) return 0;
  static FuzzServer* server = [] {
    auto* made = new FuzzServer();
    made->userName.Set("Administrator");
    made->password.Set("pw");
    CSendBuffer reply(256);
    made->SendAuthChallenge(nullptr, false, reply);
    return made;
  }();
  std::string value(reinterpret_cast<const char*>(data), size);
  for (char& c : value)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  CStrBuf text(("GET /dav/john/x HTTP/1.1\r\nAuthorization: " + value + "\r\n\r\n").c_str());
  CHttpRequest request;
  std::unique_ptr<CSpoolFile> none;
  request.Init(0, "127.0.0.1", text.length, &text, none);
  bool stale = false;
  server->Authenticate(request, "Administrator", "pw", &stale);
  server->FindSession(value.c_str(), true);
  return 0;
}
