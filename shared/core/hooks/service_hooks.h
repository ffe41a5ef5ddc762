#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shared/base/hooks/base_hooks.h"
#include "shared/platform/hooks/platform_hooks.h"

namespace vireloft {

class CLogTarget;

// The service core's process-wide settings that the run sequence fills.
struct ServiceHooks {
  CLogTarget* configWarningLog = nullptr;  // hears about repaired settings; not owned
  std::string cipherKeyFolder;             // folder of the RSA key files
  std::optional<bool> logUncleanStart;     // the run-state file existed at start
};

// Installs every hook. Call before any thread starts.
void InstallServiceHooks(const ServiceHooks& hooks);
// The names of the hooks left empty; none when every hook is filled.
std::vector<std::string> EmptyServiceHooks(const ServiceHooks& hooks);

// Every layer's hooks: what the running service installs, once, before its
// first thread starts.
struct StartupHooks {
  platform::PlatformHooks platform;
  BaseHooks base;
  ServiceHooks service;
};

// What only the running service knows: its own objects and facts of this run.
struct StartupWiring {
  CLogTarget* applicationLog = nullptr;         // not owned
  CTemplateHandler* templateHandler = nullptr;  // not owned
  bool uncleanStart = false;
};

// The hooks of a service run: the system clock, the lock folder, the
// encrypted-include reader, log writers and trace logs of the service core,
// the default key folder (the configuration may point it elsewhere later)
// and what the wiring hands in.
StartupHooks ServiceStartupHooks(const StartupWiring& wiring);
// Installs every layer's hooks, lowest layer first.
void InstallStartupHooks(const StartupHooks& hooks);
// The empty hooks of every layer, each name prefixed by its layer.
std::vector<std::string> EmptyStartupHooks(const StartupHooks& hooks);

}  // namespace vireloft
