#pragma once

#include <stdlib.h>

#include <string>

namespace vireloft::testing {

// A scratch folder for a fuzz target that writes files: in memory
// (/dev/shm) where there is one, so that syncs cost nothing, else in /tmp.
// No trailing '/'.
inline std::string FuzzScratchFolder(const char* name) {
  for (const char* root : {"/dev/shm", "/tmp"}) {
    std::string pattern = std::string(root) + "/" + name + "-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) return pattern;
  }
  return "/tmp";
}

}  // namespace vireloft::testing
