#include "shared/platform/process/program.h"

#include <strings.h>

#include <cstring>

#include "shared/platform/env/env.h"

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
  std::string path;
  if (Env::Current()->ReadLink("/proc/self/exe", &path) != 0 || path.empty()) return ".";
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace vireloft::platform
