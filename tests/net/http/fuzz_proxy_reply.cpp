// Reads arbitrary bytes as a SOCKS5 reply, a SOCKS5 user/password reply, a
// CONNECT reply head and a proxy setting; every length the reply states is
// checked against what arrived.
#include <cstdint>
#include <string>

#include "shared/net/http/http_response_reader.h"
#include "shared/net/http/proxy_tunnel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vireloft;
  if (size > 1 << 16) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string error;
  int needed = 0;
  for (size_t n = 0; n <= size && n <= 300; ++n) {
    const std::string prefix = bytes.substr(0, n);
    const int rc =
        ParseSocks5Reply(reinterpret_cast<const unsigned char*>(prefix.data()), int(n), &needed, error);
    if (rc == 0 && size_t(needed) != n) __builtin_trap();
    if (rc == kSocksReplyMore && needed > 0 && size_t(needed) <= n && n >= 5) __builtin_trap();
    ParseSocks5AuthReply(reinterpret_cast<const unsigned char*>(prefix.data()), int(n), error);
  }
  HttpClientLimits limits;
  limits.maxHeadBytes = 4096;
  CHttpResponseReader reader(limits);
  reader.SetReadEveryBody(true);
  reader.Feed(bytes.data(), int(bytes.size()), nullptr);
  ProxyAddress proxy;
  if (ParseProxyUrl(bytes.c_str(), &proxy) && (proxy.port < 1 || proxy.port > 65535 || proxy.host.empty()))
    __builtin_trap();
  NoProxyCovers(bytes.c_str(), "host.example.test");
  return 0;
}
