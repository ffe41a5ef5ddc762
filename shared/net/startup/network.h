#pragma once

#include "shared/net/resolve/host_resolver.h"

namespace vireloft {

// Start and stop of the process-wide network objects. Socket calls need no
// start-up here; NetworkStartup loads the TLS interface (CSspiInterface),
// creates and starts the host resolver (four lookup threads) once and, with
// withDnsResolver, the DNS resolver; NetworkCleanup deletes the DNS
// resolver, the host resolver and the TLS interface. Both
// belong to the start-up and exit path (one thread).
int NetworkStartup(int withDnsResolver);
int NetworkCleanup();
// NetworkStartup, then NetworkCleanup.
void NetworkSelfTest();

}  // namespace vireloft
