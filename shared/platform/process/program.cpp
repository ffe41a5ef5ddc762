#include "shared/platform/process/program.h"

#include <unistd.h>

#include <strings.h>
#include <climits>
#include <cstring>

namespace vireloft::platform {

std::string ProgramNameFromArgv0(const char* argv0) {
  if (argv0 == nullptr) return {};
  std::string name(argv0);
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".exe") == 0) {
    name.resize(name.size() - 4);
  }
  return name;
}

std::string ExecutableFolder() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return ".";
  if (slash == path) return "/";
  *slash = '\0';
  return path;
}

}  // namespace vireloft::platform
