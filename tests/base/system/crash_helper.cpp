// Installs the crash handler with its logs folder from argv[1] and then
// faults, so the test can inspect the report it leaves: by default it
// writes through a bad pointer; with "thread-overflow" a platform thread
// recurses until its stack runs out.
#include <cstdio>
#include <cstring>

#include "shared/platform/crash/crash_handler.h"
#include "shared/platform/threads/native_thread.h"

// Exported (the helper links with -rdynamic) so the report can name them.
__attribute__((noinline)) void CrashNow(volatile int* target) { *target = 42; }

__attribute__((noinline)) int RecurseDeeper(int depth) {
  volatile char pad[512];
  pad[0] = char(depth);
  if (depth < 0) return 0;  // never: the stack runs out first
  return RecurseDeeper(depth + 1) + pad[0];
}

void OverflowRoutine(void*) { RecurseDeeper(0); }

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  vireloft::platform::CrashReportTarget target;
  target.logsFolder = argv[1];
  target.prefix = "svc";
  target.suffix = "1.5";
  target.extension = "1234";
  if (!vireloft::platform::InstallCrashHandler(target)) return 3;
  if (argc > 2 && std::strcmp(argv[2], "thread-overflow") == 0) {
    vireloft::platform::CNativeThread thread;
    if (!thread.Create(256 * 1024, OverflowRoutine, nullptr)) return 4;
    thread.Join();
    return 5;
  }
  CrashNow(reinterpret_cast<int*>(0x10));
  return 0;
}
