/*
 * Runs real child processes through the helpers and checks what reaches them and what comes back:
 * arguments, captured output, exit codes, start failures and signal state. Commands are given as a
 * program plus a list of arguments, and the children print what they received so that it can be
 * compared exactly. The last test leaves starting aside and probes whether a named program is
 * running, using a lock file that a second process holds. Each test works in its own temporary
 * folder, where relative scripts and marker files are kept.
 */
#include "shared/service/shell/process_helpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "shared/base/containers/string_list.h"
#include "shared/base/text/str_buf.h"
#include "shared/platform/process/spawn.h"
#include "shared/platform/threads/lock_file.h"
#include "tests/core/service_testutil.h"

namespace vireloft {
namespace {

namespace fs = std::filesystem;

class ProcessHelpersTest : public testing::InTempFolder {};

// Uses the stored length, so output with a NUL byte inside is compared in full.
std::string Text(const CStrBuf& buffer) { return std::string(buffer.c_str(), size_t(buffer.length)); }

TEST_F(ProcessHelpersTest, ArgumentsArriveAsGivenWithoutAShell) {
  // Python takes "-c" and the script for itself, so the printed list starts at "a b". A shell in
  // between would have run "$(touch x)" and left a file x behind.
  const char* items[] = {"-c", "import sys; print(sys.argv[1:])", "a b", "say \"hi\"", "x;y", "$(touch x)",
                         "'q'"};
  CStringList arguments;
  for (const char* item : items) arguments.AddCopy(item);
  CStrBuf out;
  int code = -1;
  EXPECT_EQ(RunCaptured("/usr/bin/python3", &arguments, &code, 0, &out), 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Text(out), "['a b', 'say \"hi\"', 'x;y', '$(touch x)', \"'q'\"]\n");
  EXPECT_FALSE(fs::exists("x"));
  // Found on PATH like a shell would, with the same vector.
  out.Empty();
  EXPECT_EQ(RunCaptured("python3", &arguments, &code, 0, &out), 0);
  EXPECT_EQ(Text(out), "['a b', 'say \"hi\"', 'x;y', '$(touch x)', \"'q'\"]\n");
}

// One MiB on each stream is far more than a pipe holds by default on Linux. If either stream were
// left unread, the child would block in its write and never exit. The exact length also shows that
// no error output is mixed in.
TEST_F(ProcessHelpersTest, FullOutputAndErrorDoNotBlockTheChild) {
  CStringList arguments;
  arguments.AddCopy("-c");
  arguments.AddCopy(
      "import sys; sys.stdout.write('o' * 1048576); sys.stdout.flush(); sys.stderr.write('e' * 1048576)");
  CStrBuf out;
  int code = -1;
  EXPECT_EQ(RunCaptured("/usr/bin/python3", &arguments, &code, 0, &out), 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out.length, 1048576);
  EXPECT_EQ(Text(out), std::string(1048576, 'o'));
}

TEST_F(ProcessHelpersTest, ExitCodesAndStartFailures) {
  testing::WriteText("run.SH", "echo \"$1|$2\"; exit 4\n");
  // A program that cannot be started gives -2 with capture and -17 without, and an empty command
  // gives -4; in these rows the exit code keeps its start value of -1. run.SH has no execute
  // permission and an upper-case ending, yet it runs, and "$HOME" reaches it unexpanded.
  struct Case {
    const char* command;
    const char* args[3];
    bool capture;
    int result;
    int code;
    const char* out;
  } cases[] = {
      {"/bin/sh", {"-c", "exit 3", nullptr}, true, 0, 3, ""},
      {"/bin/sh", {"-c", "exit 3", nullptr}, false, 0, 3, ""},
      {"run.SH", {"a b", "$HOME", nullptr}, true, 0, 4, "a b|$HOME\n"},
      {"/no/such/program", {nullptr}, true, -2, -1, ""},
      {"no-such-program-here", {nullptr}, true, -2, -1, ""},
      {"/no/such/program", {nullptr}, false, -17, -1, ""},
      {"", {nullptr}, true, -4, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    CStringList arguments;
    for (const char* a : c.args) {
      if (a == nullptr) break;
      arguments.AddCopy(a);
    }
    CStrBuf out;
    int code = -1;
    EXPECT_EQ(RunCaptured(c.command, &arguments, &code, 0, c.capture ? &out : nullptr), c.result);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(Text(out), c.out);
  }
  EXPECT_EQ(RunCaptured(nullptr, nullptr, nullptr, 0, nullptr), -4);
  CStringList exit3;
  exit3.AddCopy("-c");
  exit3.AddCopy("exit 3");
  int code = -1;
  EXPECT_GT(RunAndWait("/bin/sh", &exit3, &code, 0), 0);
  EXPECT_EQ(code, 3);
  // Unlike RunCaptured, a failed start here gives 0 and also writes 0 to the code, which still
  // held 3 from the call before.
  EXPECT_EQ(RunAndWait("/no/such/program", nullptr, &code, 0), 0);
  EXPECT_EQ(code, 0);
}

TEST_F(ProcessHelpersTest, ChildGetsDefaultSignalHandling) {
  // The service ignores SIGPIPE and may block signals; its children do neither.
  struct sigaction ignore {};
  struct sigaction previous {};
  // Ignored signals and the blocked mask both survive exec, so a child would inherit them unless
  // the start code resets them.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  sigset_t blocked;
  sigset_t before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &before);
  const char* fields[] = {"SigIgn", "SigBlk"};
  for (const char* field : fields) {
    CStringList arguments;
    arguments.AddCopy("-n");
    // With -n and p, sed prints just the hexadecimal mask of the named field, read from its own
    // status.
    arguments.AddCopy((std::string("s/^") + field + ":\\t//p").c_str());
    arguments.AddCopy("/proc/self/status");
    CStrBuf out;
    int code = -1;
    EXPECT_EQ(RunCaptured("sed", &arguments, &code, 0, &out), 0);
    std::string mask = Text(out);
    ASSERT_FALSE(mask.empty()) << field;
    unsigned long long bits = std::stoull(mask, nullptr, 16);
    // Signal n is bit n-1 of the mask. On common Linux machines SIGPIPE is 13 and SIGTERM 15, so
    // neither 0x1000 nor 0x4000 may be set.
    EXPECT_EQ(bits & ((1ull << (SIGPIPE - 1)) | (1ull << (SIGTERM - 1))), 0u) << field << " " << mask;
  }
  // Mask and handler belong to the test process and would otherwise carry over into later tests.
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  sigaction(SIGPIPE, &previous, nullptr);
}

TEST_F(ProcessHelpersTest, ProgramRunningWhileAnotherProcessHoldsItsLock) {
  platform::SetLockFolder(fs::current_path().string());
  std::string path = platform::LockFilePath("vireloft-probe");
  EXPECT_EQ(IsProgramRunning("vireloft-probe"), 0);
  testing::WriteText("hold.py",
                     "import fcntl, sys, time\n"
                     "f = open(sys.argv[1], 'a')\n"
                     "fcntl.flock(f, fcntl.LOCK_EX)\n"
                     "open('held', 'w').close()\n"
                     "time.sleep(30)\n");
  pid_t holder = platform::SpawnCaptured("/usr/bin/python3", {"python3", "hold.py", path}, nullptr);
  ASSERT_GT(holder, 0);
  // "held" is created only after flock has returned, so from then on the lock is surely taken.
  for (int i = 0; i < 500 && !fs::exists("held"); ++i) usleep(10000);
  ASSERT_TRUE(fs::exists("held"));
  EXPECT_EQ(IsProgramRunning("vireloft-probe"), 1);
  kill(holder, SIGTERM);
  // The lock goes away when its holder ends, so the next probe has to wait for that.
  platform::WaitProcess(holder);
  EXPECT_EQ(IsProgramRunning("vireloft-probe"), 0);
  EXPECT_EQ(IsProgramRunning("vireloft-probe"), 0);  // released after each probe
  platform::SetLockFolder("");
}

}  // namespace
}  // namespace vireloft
