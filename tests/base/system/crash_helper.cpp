// Installs the crash handler with its logs folder from argv[1] and then
// writes through a bad pointer, so the test can inspect the report it leaves.
#include <cstdio>

#include "shared/platform/crash/crash_handler.h"

// Exported (the helper links with -rdynamic) so the report can name it.
__attribute__((noinline)) void CrashNow(volatile int* target) { *target = 42; }

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  vireloft::platform::CrashReportTarget target;
  target.logsFolder = argv[1];
  target.prefix = "svc";
  target.suffix = "1.5";
  target.extension = "1234";
  if (!vireloft::platform::InstallCrashHandler(target)) return 3;
  CrashNow(reinterpret_cast<int*>(0x10));
  return 0;
}
