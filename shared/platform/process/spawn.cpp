#include "shared/platform/process/spawn.h"

#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

extern char** environ;

namespace vireloft::platform {

pid_t SpawnProcess(const std::string& program, const std::vector<std::string>& argv,
                   char* const* environment) {
  if (program.empty()) return -1;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, args.data(),
                         environment != nullptr ? environment : environ);
  return rc == 0 ? pid : -1;
}

int WaitProcess(pid_t pid) {
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  if (done != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

bool GetProcessAffinity(uint64_t* mask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return false;
  *mask = 0;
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
