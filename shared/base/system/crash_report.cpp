/*
 * Names the crash report file and allocates the report's memory block, while platform functions
 * write the file and format its text.
 */
#include "shared/base/system/crash_report.h"

#include <cstdlib>
#include <string>

#include "shared/platform/time/clock.h"

namespace vireloft {

bool WriteCrashDump(const char*, const char*, const char*, const platform::CrashContext*) { return false; }

bool WriteCrashReport(const platform::CrashContext* crash, const char* prefix, const char* suffix,
                      const char* extension) {
  // Null parts count as empty but both dots stay: with three nulls at time 1700000000 the name is
  // "..1700000000.dmz".
  std::string name = std::string(prefix != nullptr ? prefix : "") + (suffix != nullptr ? suffix : "") + "." +
                     (extension != nullptr ? extension : "") + "." +
                     std::to_string(long(platform::WallClockNow())) + ".dmz";
  return platform::WriteCrashReportFile("logs", name.c_str(), crash);
}

char* BuildCrashReport(const platform::CrashContext* crash) {
  // A failed allocation is passed on to the caller as null.
  auto* block = static_cast<char*>(std::calloc(1, platform::kCrashReportSize));
  if (block != nullptr) platform::FormatCrashReport(block, platform::kCrashReportSize, crash);
  return block;
}

}  // namespace vireloft
