/*
 * Starts child processes and waits for them through the Env, a pid from either spawn call being
 * what WaitProcess turns into one number, and reads or sets processor affinity by direct kernel
 * calls.
 */
#include "shared/platform/process/spawn.h"

#include <sched.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>

#include "shared/platform/env/env.h"

namespace vireloft::platform {

pid_t SpawnProcess(const std::string& program, const std::vector<std::string>& argv,
                   char* const* environment) {
  if (program.empty()) return -1;
  return Env::Current()->SpawnProcess(program, argv, environment);
}

pid_t SpawnCaptured(const std::string& program, const std::vector<std::string>& argv, int* output,
                    const char* folder) {
  return Env::Current()->SpawnCaptured(program, argv, output, folder);
}

int WaitProcess(pid_t pid) {
  int status = 0;
  if (Env::Current()->WaitProcess(pid, &status) != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

bool GetProcessAffinity(uint64_t* mask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return false;
  *mask = 0;
  // The 64-bit one keeps the shift defined beyond bit 31; processors from 64 on have no bit in the
  // mask.
  for (int i = 0; i < 64; ++i)
    if (CPU_ISSET(i, &set)) *mask |= uint64_t(1) << i;
  return true;
}

bool SetProcessAffinity(uint64_t mask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = 0; i < 64; ++i)
    if ((mask >> i) & 1) CPU_SET(i, &set);
  return ::sched_setaffinity(0, sizeof(set), &set) == 0;
}

}  // namespace vireloft::platform
