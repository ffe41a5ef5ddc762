#include "shared/net/startup/network.h"

#include "shared/net/dns/dns_setup.h"
#include "shared/net/resolve/host_resolver.h"

namespace vireloft {
namespace {

constexpr int kHostLookupThreads = 4;

}  // namespace

int NetworkStartup(int withDnsResolver) {
  if (StartTheHostResolver(kHostLookupThreads) && withDnsResolver != 0) InitDnsResolver(nullptr, nullptr);
  return 0;
}

int NetworkCleanup() {
  DeleteDnsResolver();
  DeleteTheHostResolver();
  return 0;
}

void NetworkSelfTest() {
  NetworkStartup(1);
  NetworkCleanup();
}

}  // namespace vireloft
