/*
 * Passes the hooks on to the host resolver and DNS setup; a separate check lists those left null.
 */
#include "shared/net/hooks/net_hooks.h"

namespace vireloft {

void InstallNetHooks(const NetHooks& hooks) {
  CHostResolver::SetFetchHook(hooks.hostResolverFetch);
  SetDnsProgramNameHook(hooks.dnsProgramName);
}

std::vector<std::string> EmptyNetHooks(const NetHooks& hooks) {
  std::vector<std::string> empty;
  // A new hook needs a line here and in InstallNetHooks, which passes null on unchecked.
  if (hooks.hostResolverFetch == nullptr) empty.emplace_back("hostResolverFetch");
  if (hooks.dnsProgramName == nullptr) empty.emplace_back("dnsProgramName");
  return empty;
}

}  // namespace vireloft
