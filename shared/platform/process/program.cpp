/*
 * Answers questions about the program's surroundings: its own name and folder, executables on
 * PATH, the terminal and the display. The functions do not depend on one another and keep nothing
 * between calls; each looks at its argument, the environment or the system afresh. Only
 * ExecutableFolder goes through the Env.
 */
#include "shared/platform/process/program.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>

#include <cstring>

#include "shared/platform/env/env.h"

namespace vireloft::platform {

std::string ProgramNameFromArgv0(const char* argv0) {
  if (argv0 == nullptr) return {};
  std::string name(argv0);
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  // Case is ignored and a bare ".exe" is kept: "/opt/Tool.EXE" gives "Tool", ".exe" stays ".exe".
  if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".exe") == 0) {
    name.resize(name.size() - 4);
  }
  return name;
}

std::string ExecutableFolder() {
  std::string path;
  if (Env::Current()->ReadLink("/proc/self/exe", &path) != 0 || path.empty()) return ".";
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string FindProgramOnPath(const char* name) {
  if (name == nullptr || *name == '\0') return {};
  if (std::strchr(name, '/') != nullptr) return ::access(name, X_OK) == 0 ? std::string(name) : std::string();
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // With start equal to the size, an empty last entry is still looked at: "/bin:" tries "/bin",
  // then "." for what follows the colon.
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string folder = folders.substr(start, end - start);
    if (folder.empty()) folder = ".";
    const std::string candidate = folder + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

bool StandardInputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

bool HasDisplay() {
  for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace vireloft::platform
