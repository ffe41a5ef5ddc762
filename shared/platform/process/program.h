#pragma once

#include <string>

namespace vireloft::platform {

// The program's name and folder as the service sees them: the name is the
// last path component of argv[0] without a trailing ".exe"; the folder is the
// one holding the running executable (/proc/self/exe), which is the service's
// working folder. Thread-safe (no shared state).
std::string ProgramNameFromArgv0(const char* argv0);
std::string ExecutableFolder();

}  // namespace vireloft::platform
