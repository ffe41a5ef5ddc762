#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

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

// A folder as the working folder for one scope, the previous one again after
// it: files a target makes and removes by relative paths stay in its scratch
// folder, while libFuzzer's corpus and artifact paths stay relative to the
// folder it was started in.
class ScopedWorkingFolder {
 public:
  explicit ScopedWorkingFolder(const std::string& folder)
      : previous_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (previous_ < 0 || chdir(folder.c_str()) != 0) __builtin_trap();
  }
  ~ScopedWorkingFolder() {
    if (fchdir(previous_) != 0) __builtin_trap();
    close(previous_);
  }
  ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
  ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

 private:
  int previous_;
};

}  // namespace vireloft::testing
