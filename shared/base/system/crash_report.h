#pragma once

#include "shared/platform/crash/crash_handler.h"

namespace vireloft {

// The crash files of a faulting process. Exception information is the
// platform's CrashContext (null: a report of the current call stack).
// Minidumps do not exist here: WriteCrashDump writes nothing and says so.
bool WriteCrashDump(const char* prefix, const char* suffix, const char* extension,
                    const platform::CrashContext* crash);
// "logs/<prefix><suffix>.<extension>.<time>.dmz" below the current folder.
bool WriteCrashReport(const platform::CrashContext* crash, const char* prefix, const char* suffix,
                      const char* extension);
// The report text in a new malloc'ed block of 8000 bytes (caller frees).
char* BuildCrashReport(const platform::CrashContext* crash);

}  // namespace vireloft
