/*
 * Passes the start-up settings on to the clock and the named locks, and lists those still unset so
 * that the caller can check them; installing does not check.
 */
#include "shared/platform/hooks/platform_hooks.h"

#include "shared/platform/env/env.h"
#include "shared/platform/threads/lock_file.h"

namespace vireloft::platform {

// Asks the default Env, not the current one.
int64_t SystemWallClock() { return Env::Default()->WallClockNow(); }

void InstallPlatformHooks(const PlatformHooks& hooks) {
  SetWallClockSource(hooks.wallClock);
  SetLockFolder(hooks.lockFolder);
}

std::vector<std::string> EmptyPlatformHooks(const PlatformHooks& hooks) {
  std::vector<std::string> empty;
  if (hooks.wallClock == nullptr) empty.emplace_back("wallClock");
  if (hooks.lockFolder.empty()) empty.emplace_back("lockFolder");
  return empty;
}

}  // namespace vireloft::platform
