/*
 * Creates and deletes the process-wide TLS interface and host resolver; the null checks make a
 * repeated start-up harmless.
 */
#include "shared/net/socket/network.h"

#include <atomic>

#include "shared/net/resolve/host_resolver.h"
#include "shared/net/tls/tls_session.h"

namespace vireloft {
namespace {

constexpr int kHostLookupThreads = 4;

std::atomic<CHostResolver*> g_hostResolver{nullptr};

}  // namespace

int NetworkStartup(int /*withDnsResolver*/) {
  if (TheSspiInterface() == nullptr) {
    // Without OpenSSL the sessions fail one by one; plain sockets still work.
    auto* sspi = new CSspiInterface();
    // A failed load leaves the global pointer null, so a later start-up tries again.
    if (sspi->Load() == 0)
      SetTheSspiInterface(sspi);
    else
      delete sspi;
  }
  if (g_hostResolver.load() == nullptr) {
    auto* resolver = new CHostResolver(kHostLookupThreads);
    resolver->Start();
    // Published only after Start, so TheHostResolver never returns one that is not started.
    g_hostResolver.store(resolver);
  }
  return 0;
}

int NetworkCleanup() {
  CSspiInterface* sspi = TheSspiInterface();
  SetTheSspiInterface(nullptr);
  delete sspi;
  delete g_hostResolver.exchange(nullptr);
  return 0;
}

void NetworkSelfTest() {
  NetworkStartup(1);
  NetworkCleanup();
}

CHostResolver* TheHostResolver() { return g_hostResolver.load(); }

}  // namespace vireloft
