// Hands arbitrary bytes to the NTLM client as the decoded challenge of a
// 401 (Unicode and OEM alike), and checks the authenticate message it
// writes stays inside its own buffers.
#include <cstdint>
#include <string>

#include "shared/net/http/ntlm_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vireloft;
  if (size > 8192) return 0;
  CStrBuf encoded;
  encoded.Assign(int(size), reinterpret_cast<const char*>(data));
  encoded.EncodeBase64(false);
  const std::string head = std::string("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM ") +
                           encoded.c_str() + "\r\nContent-Length: 0\r\n\r\n";
  for (const char* user : {"user", "DOMAIN\\us\xc3\xa9r", "\xff\xfe"}) {
    CNtlmAuth auth(user, "p\xc3\xa4ss", true);
    CStrBuf token, message;
    if (auth.Respond(head.c_str(), &token, &message) == kNtlmMessage) {
      CStrBuf decoded(token);
      decoded.DecodeBase64();
      if (decoded.length < 64) __builtin_trap();
    }
  }
  CNtlmAuth plain("user", "password", false);
  CStrBuf token, message;
  plain.Respond(head.c_str(), &token, &message);
  return 0;
}
