#include "shared/service/shell/process_helpers.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "shared/base/containers/string_list.h"
#include "shared/base/text/str_buf.h"
#include "shared/base/threads/thread_base.h"
#include "shared/platform/process/spawn.h"

namespace vireloft {

namespace {

bool EndsWithNoCase(const std::string& text, const char* tail) {
  size_t n = strlen(tail);
  return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, tail) == 0;
}

// The program to start and its argument vector.
void BuildVector(const char* command, const CStringList* arguments, std::string& program,
                 std::vector<std::string>& argv) {
  std::string file(command);
  if (EndsWithNoCase(file, ".bat") || EndsWithNoCase(file, ".sh")) {
    program = "/bin/sh";
    argv = {program, file};
  } else {
    program = file;
    argv = {file};
  }
  if (arguments == nullptr) return;
  for (int i = 0; i < arguments->count; ++i) {
    const char* item = arguments->GetAt(i);
    argv.emplace_back(item != nullptr ? item : "");
  }
}

int Wait(pid_t pid, int* exitCode) {
  int code = platform::WaitProcess(pid);
  if (exitCode != nullptr) *exitCode = code;
  return code;
}

}  // namespace

int RunAndWait(const char* command, const CStringList* arguments, int* exitCode, int /*newConsole*/) {
  if (exitCode != nullptr) *exitCode = 0;
  if (command == nullptr || *command == '\0') return 0;
  std::string program;
  std::vector<std::string> argv;
  BuildVector(command, arguments, program, argv);
  pid_t pid = platform::SpawnCaptured(program, argv, nullptr);
  if (pid <= 0) return 0;
  Wait(pid, exitCode);
  return int(pid);
}

int RunCaptured(const char* command, const CStringList* arguments, int* exitCode, int /*visible*/,
                CStrBuf* output) {
  if (command == nullptr || *command == '\0') return -4;
  std::string program;
  std::vector<std::string> argv;
  BuildVector(command, arguments, program, argv);
  int readEnd = -1;
  pid_t pid = platform::SpawnCaptured(program, argv, output != nullptr ? &readEnd : nullptr);
  if (pid <= 0) {
    if (output == nullptr) return -17;
    return errno == ENOENT ? -2 : -1;
  }
  if (output != nullptr) {
    char piece[4096];
    for (;;) {
      ssize_t got = ::read(readEnd, piece, sizeof(piece));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      output->AppendBytes(int(got), piece);
    }
    ::close(readEnd);
  }
  Wait(pid, exitCode);
  return 0;
}

int IsProgramRunning(const char* name) {
  if (name == nullptr || *name == '\0') return 0;
  CGlobalMutex mutex(false, name);
  if (!mutex.IsValid()) return 0;
  if (!mutex.Lock(0)) return 1;
  mutex.Unlock();
  return 0;
}

}  // namespace vireloft
