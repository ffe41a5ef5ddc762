#pragma once

#include <sys/types.h>
#include <cstdint>
#include <string>
#include <vector>

namespace vireloft::platform {

// Starts program with the argument vector (argv[0] first) and the
// environment (null: the process's own), without a shell and without
// waiting. The child's pid, or -1 when it could not be started.
pid_t SpawnProcess(const std::string& program, const std::vector<std::string>& argv,
                   char* const* environment);

// Starts program (a bare name is looked up on PATH) with the argument
// vector, the default signal mask and dispositions, standard input and error
// on /dev/null and, with output, standard output a pipe whose reading end
// *output receives; in folder when one is given. The pid, or -1 with errno
// set (ENOENT: not found).
pid_t SpawnCaptured(const std::string& program, const std::vector<std::string>& argv, int* output,
                    const char* folder = nullptr);

// Waits for a child; its exit code, 128 + signal when killed, -1 on failure.
int WaitProcess(pid_t pid);

// The processors this process may run on (bit n = processor n, first 64).
bool GetProcessAffinity(uint64_t* mask);
bool SetProcessAffinity(uint64_t mask);

}  // namespace vireloft::platform
