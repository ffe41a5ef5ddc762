/*
 * Starts child programs, either waiting for them or leaving them to run. BuildVector turns a
 * command and its list into a program and argument vector for the spawn call. RunAndWait and
 * RunCaptured then hold the calling thread until the child ends, while StartDetached leaves the
 * waiting to a separate thread. The openers of associated files go through OpenWithXdg, which logs
 * a line when xdg-open or a display is missing.
 */
#include "shared/service/shell/process_helpers.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "shared/base/containers/string_list.h"
#include "shared/base/text/str_buf.h"
#include "shared/base/threads/thread_base.h"
#include "shared/core/log/log_file.h"
#include "shared/platform/process/program.h"
#include "shared/platform/process/spawn.h"
#include "shared/service/app/application.h"
#include "shared/service/shell/message_box.h"

namespace vireloft {

namespace {

bool EndsWithNoCase(const std::string& text, const char* tail) {
  // The size test must come first: the subtraction is unsigned and would wrap for a text shorter
  // than the tail.
  size_t n = strlen(tail);
  return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, tail) == 0;
}

// The program to start and its argument vector.
void BuildVector(const char* command, const CStringList* arguments, std::string& program,
                 std::vector<std::string>& argv) {
  std::string file(command);
  // "run.sh" with the argument "a" gives {"/bin/sh", "run.sh", "a"}, while "prog" gives {"prog",
  // "a"}; the first element names the program in both.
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
    // A null item becomes an empty argument, so the ones after it keep their positions.
    argv.emplace_back(item != nullptr ? item : "");
  }
}

// Starts the program and reaps it in the background; true when started.
bool StartDetached(const std::string& program, const std::vector<std::string>& argv, const char* folder) {
  const pid_t pid = platform::SpawnCaptured(program, argv, nullptr, folder);
  if (pid <= 0) return false;
  // An ended child stays a zombie until it is waited for. The thread captures pid by value because
  // this function may return long before the child ends.
  std::thread([pid] { platform::WaitProcess(pid); }).detach();
  return true;
}

void LogNotAvailable(const char* what, const char* file) {
  CApplication* app = CApplication::Instance;
  if (app == nullptr || app->log == nullptr) return;
  app->log->LogF(kLogWarning, kLogGeneral, "%s '%s': not available (no xdg-open or no graphical session)",
                 what, file != nullptr ? file : "");
}

// Starts xdg-open on the file when it can; true when started.
bool OpenWithXdg(const char* what, const char* file) {
  const std::string opener = platform::FindProgramOnPath("xdg-open");
  if (opener.empty() || !platform::HasDisplay()) {
    LogNotAvailable(what, file);
    return false;
  }
  return StartDetached(opener, {opener, file}, nullptr);
}

// Waits even when the caller does not want the exit code.
int Wait(pid_t pid, int* exitCode) {
  int code = platform::WaitProcess(pid);
  if (exitCode != nullptr) *exitCode = code;
  return code;
}

}  // namespace

int RunAndWait(const char* command, const CStringList* arguments, int* exitCode, int /*newConsole*/) {
  // Set before the early returns, so a failed start does not leave an old code behind.
  if (exitCode != nullptr) *exitCode = 0;
  if (command == nullptr || *command == '\0') return 0;
  std::string program;
  std::vector<std::string> argv;
  BuildVector(command, arguments, program, argv);
  pid_t pid = platform::SpawnCaptured(program, argv, nullptr);
  if (pid <= 0) return 0;
  Wait(pid, exitCode);
  // The child has been reaped by now, so the id only tells that it ran and must not be signalled
  // or waited for.
  return int(pid);
}

int RunCaptured(const char* command, const CStringList* arguments, int* exitCode, int /*visible*/,
                CStrBuf* output) {
  // Unlike in RunAndWait, exitCode is written only once the child has ended; after a negative
  // result it holds what the caller put there.
  if (command == nullptr || *command == '\0') return -4;
  std::string program;
  std::vector<std::string> argv;
  BuildVector(command, arguments, program, argv);
  int readEnd = -1;
  pid_t pid = platform::SpawnCaptured(program, argv, output != nullptr ? &readEnd : nullptr);
  if (pid <= 0) {
    if (output == nullptr) return -17;
    // errno must still be the one left by the spawn, so no other call may come between.
    return errno == ENOENT ? -2 : -1;
  }
  // Reading comes before waiting: a child whose output fills the pipe blocks until someone reads,
  // and waiting first could then never end.
  if (output != nullptr) {
    char piece[4096];
    for (;;) {
      ssize_t got = ::read(readEnd, piece, sizeof(piece));
      // A signal interrupted the read; this is not the end of the output.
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
  // A failed try without waiting is taken as another holder. A lock gained must be given back, or
  // this check would itself make the program look as if it were running.
  if (!mutex.Lock(0)) return 1;
  mutex.Unlock();
  return 0;
}

int RunCommandForwarder(const char* commandLine, const CStringList* arguments, int* exitCode) {
  return RunAndWait(commandLine, arguments, exitCode, 0);
}

int ShellOpen(const char* file) {
  if (file == nullptr || *file == '\0') return 0;
  return OpenWithXdg("Open", file) ? 1 : 0;
}

int ShellOpenWith(const char* program, const char* parameter, const char* folder, int visible) {
  CStringList arguments;
  if (parameter != nullptr) arguments.AddCopy(parameter);
  return ShellOpenWithList(program, &arguments, folder, visible);
}

int ShellOpenWithList(const char* program, const CStringList* arguments, const char* folder,
                      int /*visible*/) {
  // The two cases differ: a null program counts as done, an empty one as not started.
  if (program == nullptr) return 1;
  if (*program == '\0') return 0;
  std::string file;
  std::vector<std::string> argv;
  BuildVector(program, arguments, file, argv);
  return StartDetached(file, argv, folder) ? 1 : 0;
}

int OpenWithAssociatedProgram(const char* file, const char* caption, const char* message) {
  // A null or empty file goes straight to the message. The user's reply is ignored and the result
  // is 0.
  if (file != nullptr && *file != '\0' && OpenWithXdg("Open with", file)) return 1;
  ShowMessage(nullptr, kMessageWarning, nullptr, message, caption);
  return 0;
}

}  // namespace vireloft
