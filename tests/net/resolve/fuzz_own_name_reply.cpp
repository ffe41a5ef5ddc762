// Checks arbitrary bytes as a host-name service reply: whatever is accepted
// must be a valid host name (and domain), never anything else.
#include <cstdint>
#include <cstring>

#include "shared/base/text/str_buf.h"
#include "shared/net/resolve/host_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  vireloft::CStrBuf host, domain;
  const char* body = reinterpret_cast<const char*>(data);
  bool ok = vireloft::ParseOwnNameReply(body, int(size), host, domain);
  if (!ok) {
    if (host.length != 0 || domain.length != 0) __builtin_trap();
    return 0;
  }
  if (!vireloft::IsValidHostName(host.data, host.length)) __builtin_trap();
  if (domain.length > 0 && !vireloft::IsValidHostName(domain.data, domain.length)) __builtin_trap();
  if (std::memchr(host.c_str(), ' ', size_t(host.length)) != nullptr) __builtin_trap();
  return 0;
}
