#include "shared/net/socket/network.h"

#include <atomic>

#include "shared/net/dns/dns_setup.h"
#include "shared/net/resolve/host_resolver.h"

namespace vireloft {
namespace {

constexpr int kHostLookupThreads = 4;

std::atomic<CHostResolver*> g_hostResolver{nullptr};

}  // namespace

int NetworkStartup(int withDnsResolver) {
  if (g_hostResolver.load() == nullptr) {
    auto* resolver = new CHostResolver(kHostLookupThreads);
    resolver->Start();
    g_hostResolver.store(resolver);
    if (withDnsResolver != 0) InitDnsResolver(nullptr, nullptr);
  }
  return 0;
}

int NetworkCleanup() {
  DeleteDnsResolver();
  delete g_hostResolver.exchange(nullptr);
  return 0;
}

void NetworkSelfTest() {
  NetworkStartup(1);
  NetworkCleanup();
}

CHostResolver* TheHostResolver() { return g_hostResolver.load(); }

}  // namespace vireloft
