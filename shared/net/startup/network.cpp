#include "shared/net/startup/network.h"

#include "shared/net/dns/dns_setup.h"
#include "shared/net/resolve/host_resolver.h"
#include "shared/net/tls/tls_session.h"

namespace vireloft {
namespace {

constexpr int kHostLookupThreads = 4;

}  // namespace

int NetworkStartup(int withDnsResolver) {
  // OpenSSL starts with the first TLS client (CSspiInterface::ClientContext);
  // without it the sessions fail one by one, plain sockets still work.
  if (TheSspiInterface() == nullptr) SetTheSspiInterface(new CSspiInterface());
  if (StartTheHostResolver(kHostLookupThreads) && withDnsResolver != 0) InitDnsResolver(nullptr, nullptr);
  return 0;
}

int NetworkCleanup() {
  DeleteDnsResolver();
  DeleteTheHostResolver();
  CSspiInterface* sspi = TheSspiInterface();
  SetTheSspiInterface(nullptr);
  delete sspi;
  return 0;
}

void NetworkSelfTest() {
  NetworkStartup(1);
  NetworkCleanup();
}

}  // namespace vireloft
