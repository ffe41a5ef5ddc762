/*
 * Decides whether glibc's malloc is to ask for huge pages and, if so, restarts the running program
 * with the tunable in its environment. HugePageTunables works out the new value from text alone;
 * PreferHugePageHeap reads the kernel's file and the environment, then acts on the answer. The
 * value it sets is also what stops the second run from restarting again.
 */
#include "shared/platform/process/heap_pages.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

namespace vireloft::platform {
namespace {

constexpr char kTunablesVariable[] = "GLIBC_TUNABLES";
constexpr char kHugePageTunable[] = "glibc.malloc.hugetlb";
constexpr char kKernelModeFile[] = "/sys/kernel/mm/transparent_hugepage/enabled";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif
#else
constexpr bool kOwnAllocator = false;
#endif

}  // namespace

std::string HugePageTunables(const char* current, const std::string& kernelMode) {
  if (kernelMode.find("[madvise]") == std::string::npos) return std::string();
  const std::string value = current != nullptr ? current : "";
  // After the restart the name is found here, so the program is not executed a third time; a
  // setting made by the user is kept whatever its number.
  if (value.find(kHugePageTunable) != std::string::npos) return std::string();
  std::string added = std::string(kHugePageTunable) + "=1";
  return value.empty() ? added : value + ":" + added;
}

void PreferHugePageHeap(char** argv) {
  if (kOwnAllocator || argv == nullptr || argv[0] == nullptr) return;
  std::ifstream modeFile(kKernelModeFile);
  std::string mode;
  if (!std::getline(modeFile, mode)) return;
  const char* current = std::getenv(kTunablesVariable);
  const std::string wanted = HugePageTunables(current, mode);
  if (wanted.empty()) return;
  // Copied, since setenv may invalidate the pointer getenv returned.
  const std::optional<std::string> previous =
      current != nullptr ? std::optional<std::string>(current) : std::nullopt;
  if (::setenv(kTunablesVariable, wanted.c_str(), 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  if (previous.has_value()) {
    ::setenv(kTunablesVariable, previous->c_str(), 1);
  } else {
    ::unsetenv(kTunablesVariable);
  }
}

}  // namespace vireloft::platform
