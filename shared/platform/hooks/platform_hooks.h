#pragma once

#include <string>
#include <vector>

#include "shared/platform/time/clock.h"

namespace vireloft::platform {

// The platform layer's process-wide settings that the layers above fill:
// one structure, installed once at start-up before any thread starts.
struct PlatformHooks {
  WallClockSource wallClock = nullptr;  // the wall clock
  std::string lockFolder;               // folder of the named locks' files
};

// The system's wall clock, for the start-up wiring.
int64_t SystemWallClock();

// Installs every hook. Call before any thread starts.
void InstallPlatformHooks(const PlatformHooks& hooks);
// The names of the hooks left empty; none when every hook is filled.
std::vector<std::string> EmptyPlatformHooks(const PlatformHooks& hooks);

}  // namespace vireloft::platform
