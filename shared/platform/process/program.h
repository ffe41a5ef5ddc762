#pragma once

#include <string>

namespace vireloft::platform {

// The program's name and folder as the service sees them: the name is the
// last path component of argv[0] without a trailing ".exe"; the folder is the
// one holding the running executable (/proc/self/exe), which is the service's
// working folder. Thread-safe (no shared state).
std::string ProgramNameFromArgv0(const char* argv0);
std::string ExecutableFolder();

// The path of an executable file of that name in a folder of PATH (a name
// holding "/" is taken as it is); empty when there is none.
std::string FindProgramOnPath(const char* name);
// Whether standard input is a terminal: questions are asked only then.
bool StandardInputIsTerminal();
// Whether a graphical session is there to show a window (DISPLAY or
// WAYLAND_DISPLAY set).
bool HasDisplay();

}  // namespace vireloft::platform
