/*
 * Gathers the settings of the platform, base and service layers into one StartupHooks value, hands
 * them to their layers, and names those left unset. ServiceStartupHooks builds the value and
 * installs none of it; InstallStartupHooks then passes each part on. The Empty functions read the
 * same value, so a caller can check it before installing.
 */
#include "shared/core/hooks/service_hooks.h"

#include "shared/core/cipher/cipher.h"
#include "shared/core/cipher/xml_include_hook.h"
#include "shared/core/config/config_descriptor.h"
#include "shared/core/log/log_file.h"
#include "shared/core/log/sql_trace_log.h"
#include "shared/platform/threads/lock_file.h"

namespace vireloft {

namespace {

// Template messages go to the log the template was loaded with.
void WriteTemplateLog(CLogFile* log, int type, int level, const char* text) {
  // A template loaded without a log has its messages dropped here.
  if (log != nullptr) log->Log(type, level, text);
}

void AddPrefixed(std::vector<std::string>& out, const char* layer, const std::vector<std::string>& names) {
  // Layer "service" and name "cipherKeyFolder" give "service.cipherKeyFolder".
  for (const std::string& name : names) out.push_back(std::string(layer) + "." + name);
}

}  // namespace

void InstallServiceHooks(const ServiceHooks& hooks) {
  SetConfigWarningLog(hooks.configWarningLog);
  SetCipherKeyFolder(hooks.cipherKeyFolder.c_str());
  // An unset flag installs as false. CLogFile reads the flag while it is configured, so a log
  // configured earlier keeps its level.
  SetLogUncleanStart(hooks.logUncleanStart.value_or(false));
}

std::vector<std::string> EmptyServiceHooks(const ServiceHooks& hooks) {
  std::vector<std::string> empty;
  if (hooks.configWarningLog == nullptr) empty.emplace_back("configWarningLog");
  if (hooks.cipherKeyFolder.empty()) empty.emplace_back("cipherKeyFolder");
  // Tests presence, not value: a flag set to false counts as filled.
  if (!hooks.logUncleanStart.has_value()) empty.emplace_back("logUncleanStart");
  return empty;
}

StartupHooks ServiceStartupHooks(const StartupWiring& wiring) {
  StartupHooks hooks;
  hooks.platform.wallClock = platform::SystemWallClock;
  hooks.platform.lockFolder = platform::LockFolder();
  hooks.base.xmlEncryptedFileReader = ReadEncryptedXmlInclude;
  hooks.base.templateLogWriter = WriteTemplateLog;
  hooks.base.templateApplicationHandler = wiring.templateHandler;
  hooks.base.sqlTraceLogFactory = MakeSqlTraceLog;
  // A null applicationLog stays null and is reported as "service.configWarningLog".
  hooks.service.configWarningLog = wiring.applicationLog;
  hooks.service.cipherKeyFolder = kDefaultCipherKeyFolder;
  hooks.service.logUncleanStart = wiring.uncleanStart;
  return hooks;
}

void InstallStartupHooks(const StartupHooks& hooks) {
  platform::InstallPlatformHooks(hooks.platform);
  InstallBaseHooks(hooks.base);
  InstallServiceHooks(hooks.service);
}

std::vector<std::string> EmptyStartupHooks(const StartupHooks& hooks) {
  std::vector<std::string> empty;
  AddPrefixed(empty, "platform", platform::EmptyPlatformHooks(hooks.platform));
  AddPrefixed(empty, "base", EmptyBaseHooks(hooks.base));
  AddPrefixed(empty, "service", EmptyServiceHooks(hooks.service));
  return empty;
}

}  // namespace vireloft
