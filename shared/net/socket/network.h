#pragma once

namespace vireloft {

class CHostResolver;

// Start and stop of the process-wide network objects. Socket calls need no
// start-up here; NetworkStartup loads the TLS interface (CSspiInterface) and
// creates and starts the host resolver (four lookup threads) once,
// NetworkCleanup deletes both. Both belong to the start-up
// and exit path (one thread).
int NetworkStartup(int withDnsResolver);
int NetworkCleanup();
// NetworkStartup, then NetworkCleanup.
void NetworkSelfTest();

// The process's host resolver, or null before NetworkStartup.
CHostResolver* TheHostResolver();

}  // namespace vireloft
