// The log-in cookie codec, the session id readers and the log-in user name
// on arbitrary bytes: nothing crashes, an encoded text decodes back to
// itself, ids stay within their limit and names lose their markup bytes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "shared/base/text/encodings.h"
#include "shared/net/http/http_request.h"
#include "shared/webui/ui/http_interface.h"
#include "shared/webui/ui/login_cookie.h"
#include "shared/webui/ui/web_ui_node.h"
#include "tests/testutil/fuzz_scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The server makes its spool folder below the working folder: a scratch
  // one, so the folder the target was started in stays as it was.
  static const std::string scratch = vireloft::testing::FuzzScratchFolder("fuzz_login_cookie");
  vireloft::testing::ScopedWorkingFolder here(scratch);
  using namespace vireloft;
  if (size > 65536) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string text = input;
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);

  CStrBuf decoded;
  decoded.Set(text.c_str());
  DecodeLoginCookie(decoded, false);

  CStrBuf encoded;
  encoded.Assign(int(input.size()), input.data());
  if (!EncodeLoginCookie(encoded, false)) __builtin_trap();
  std::string url(encoded.c_str(), size_t(encoded.length));
  url.resize(size_t(UrlDecode(url.data(), false)));
  CStrBuf back;
  back.Set(url.c_str());
  if (!input.empty() &&
      (!DecodeLoginCookie(back, false) || std::string(back.c_str(), size_t(back.length)) != input))
    __builtin_trap();

  CStrBuf id;
  if (ReadSessionCookie(text.c_str(), id) == 1 && (id.length <= 0 || id.length > kMaxSessionIdLength))
    __builtin_trap();
  if (CutSessionId(text.c_str(), id) &&
      (id.length <= 0 || id.length > kMaxSessionIdLength || std::strpbrk(id.c_str(), "&\r\n ;") != nullptr))
    __builtin_trap();

  static CHttpInterface* server = new CHttpInterface(1, 0);
  static CWebUiNode* node = new CWebUiNode(server, "root");
  std::string body = "QVT_USER=" + text;
  CStrBuf raw(("POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body)
                  .c_str());
  const char* headEnd = std::strstr(raw.c_str(), "\r\n\r\n");
  CHttpRequest request;
  std::unique_ptr<CSpoolFile> none;
  request.Init(0, "127.0.0.1", int(headEnd + 4 - raw.c_str()), &raw, none);
  char* name = node->GetLoginUserName(&request);
  if (name != nullptr) {
    const size_t length = std::strlen(name);
    if (std::strpbrk(name, "<>'\"") != nullptr) __builtin_trap();
    if (length > 0 && std::strchr(" \t\r\n", name[0]) != nullptr) __builtin_trap();
    if (length > 0 && std::strchr(" \t\r\n", name[length - 1]) != nullptr) __builtin_trap();
    std::free(name);
  }
  return 0;
}
