#include "shared/platform/hooks/platform_hooks.h"

#include <ctime>

#include "shared/platform/threads/lock_file.h"

namespace vireloft::platform {

int64_t SystemWallClock() {
  // Not time(): it reads the clock of the last tick, a few milliseconds
  // behind the one the parts of a second come from.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec);
}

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
