// Request lines, queries, paths, form bodies and password values through the
// control server's request handling, with and without an administrator
// password, from a loopback and a remote peer, with the stub application.
// The first byte chooses: bit 0 a password is set, bit 1 the peer is
// remote, bit 2 HTTP/1.1, bit 3 the rest is the whole request text;
// otherwise the rest is a target, a newline and a password value, sent as
// "GET <target> HTTP/1.x" with the password as a form body.
#include <cstdint>
#include <memory>
#include <string>

#include "shared/net/connection/send_buffer.h"
#include "shared/net/http/http_request.h"
#include "tests/service/control/control_testutil.h"
#include "tests/testutil/fuzz_scratch.h"

namespace {

struct Fixture {
  vireloft::testing::StubServiceApp app{0};
  vireloft::CServiceServer server{0, &app};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The server makes its spool folder below the working folder: a scratch
  // one, so the folder the target was started in stays as it was.
  static const std::string scratch = vireloft::testing::FuzzScratchFolder("fuzz_control_request");
  vireloft::testing::ScopedWorkingFolder here(scratch);
  using namespace vireloft;
  if (size < 1 || size > 65536) return 0;
  static Fixture* fixture = new Fixture();
  const uint8_t flags = data[0];
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  fixture->server.password.Set((flags & 1) != 0 ? "pw" : "");

  std::string text;
  int bodyOffset = 0;
  if ((flags & 8) != 0) {
    text = rest;
    const size_t end = text.find("\r\n\r\n");
    bodyOffset = end == std::string::npos ? int(text.size()) : int(end + 4);
  } else {
    const size_t newline = rest.find('\n');
    std::string target = rest.substr(0, newline);
    for (char& c : target)
      if (c == ' ' || c == '\r' || c == '\0') c = '_';
    const std::string password = newline == std::string::npos ? std::string() : rest.substr(newline + 1);
    text = "GET " + target + ((flags & 4) != 0 ? " HTTP/1.1" : " HTTP/1.0") + "\r\n\r\n";
    bodyOffset = int(text.size());
    text += "password=" + password;
  }
  CStrBuf requestText;
  requestText.Assign(int(text.size()), text.data());
  CHttpRequest request;
  std::unique_ptr<CSpoolFile> none;
  request.Init(0, (flags & 2) != 0 ? "192.0.2.1" : "127.0.0.1", bodyOffset, &requestText, none);
  CSendBuffer reply(256);
  int needsAuth = 0;
  fixture->server.HandleRequest(nullptr, request, reply, &needsAuth);
  {
    std::lock_guard<std::mutex> guard(fixture->app.mutex);
    fixture->app.actions.clear();
    fixture->app.flags.clear();
  }
  return 0;
}
