#pragma once

#include <string>
#include <vector>

#include "shared/net/dns/dns_setup.h"
#include "shared/net/resolve/host_resolver.h"

namespace vireloft {

// The hooks of the network layer that the layers above fill (the HTTP
// client, the run sequence): one structure, installed once at start-up
// before any thread starts.
struct NetHooks {
  CHostResolver::FetchHook hostResolverFetch = nullptr;  // plain GETs of the own-name probe
  DnsProgramNameHook dnsProgramName = nullptr;           // stem of the root list file
};

// Installs every hook. Call before any thread starts.
void InstallNetHooks(const NetHooks& hooks);
// The names of the hooks left empty; none when every hook is filled.
std::vector<std::string> EmptyNetHooks(const NetHooks& hooks);

}  // namespace vireloft
