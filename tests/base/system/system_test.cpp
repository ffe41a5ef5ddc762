/*
 * Checks process launching, system queries, byte and string-array helpers, shared-library loading
 * and crash reports on the running system. Programs are spawned and judged by their exit status
 * and, where they write files, by what those hold, so the wait must come before the reading. The
 * last two crash tests run a separate helper program that really faults, since a fault in this
 * process would end the test run. The affinity test changes a setting of the whole process and
 * puts the saved value back.
 */
#include "shared/base/system/system.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "shared/base/system/crash_report.h"
#include "shared/base/system/dll_loader.h"
#include "shared/base/text/str_buf.h"
#include "shared/platform/process/spawn.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// The script writes each argument in brackets on its own line, so a split, joined or lost argument
// changes the output: "two words" must stay one line "[two words]", and the empty argument must
// still give "[]".
TEST(RunProgram, ArgumentsWithBlanksAndQuotesArriveIntact) {
  TempDir dir;
  std::string script = dir / "echo args.sh";
  std::string out = dir / "out";
  WriteText(script, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$OUT\"\n");
  ::chmod(script.c_str(), 0755);
  std::vector<std::string> args = {"plain",       "two words",       "say \"hi\"", "it's",
                                   "back\\slash", "$HOME; rm -rf x", "",           "tab\there"};
  // The environment is a null-ended array of pointers into env, so env has to outlive the call.
  // OUT tells the script where to write.
  std::string env = "OUT=" + out;
  char* environment[] = {env.data(), nullptr};
  // Starts nonzero so that the 0 checked below shows RunProgram stored it.
  long handle = 7;
  long pid = RunProgram(script.c_str(), &args, &handle, environment);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(handle, 0);
  // The script must have finished before its output is read.
  EXPECT_EQ(platform::WaitProcess(pid_t(pid)), 0);
  std::string expected;
  for (const auto& a : args) expected += "[" + a + "]\n";
  EXPECT_EQ(ReadText(out), expected);
}

TEST(RunProgram, FailuresAnswerMinusOne) {
  long handle = 0;
  EXPECT_EQ(RunProgram("", nullptr, &handle, nullptr), -1);
  EXPECT_EQ(RunProgram(nullptr, nullptr, &handle, nullptr), -1);
  // A program that cannot be started gives -1, which stays distinct from the exit status 1 that
  // /bin/false hands back through SpawnAndWait.
  EXPECT_EQ(RunProgram("/nonexistent/program", nullptr, &handle, nullptr), -1);
  EXPECT_EQ(SpawnAndWait("/bin/true"), 0);
  EXPECT_EQ(SpawnAndWait("/bin/false"), 1);
  EXPECT_EQ(SpawnAndWait("/nonexistent/program"), -1);
}

TEST(SystemInfo, VersionAndWow64) {
  int code = -5;
  EXPECT_TRUE(GetWindowsVersionId(&code));
  EXPECT_STREQ(OsNameOfId(code), "Linux");
  // Ids without a name, here 12, 31 and the negative -1, give "Unknown" rather than null, so the
  // result can be printed directly.
  struct Case {
    int code;
    const char* name;
  } cases[] = {{11, "FreeBSD"}, {20, "Windows CE"}, {28, "Windows XP"}, {30, "Windows .net"},
               {12, "Unknown"}, {-1, "Unknown"},    {31, "Unknown"}};
  for (const auto& c : cases) EXPECT_STREQ(OsNameOfId(c.code), c.name) << c.code;
  int flag = 9;
  EXPECT_EQ(IsWow64(&flag), 0);
  EXPECT_EQ(flag, 0);
  void* state = nullptr;
  EXPECT_EQ(DisableWow64Redirection(&state), 0);
  EXPECT_EQ(RevertWow64Redirection(state), 0);
  // Setting errno by hand gives a known error code without needing a call that fails.
  errno = ENOENT;
  CStrBuf text;
  EXPECT_EQ(FormatLastError(&text), ENOENT);
  EXPECT_FALSE(text.IsEmpty());
  SetEventSourceName("Vireloft");
  EXPECT_STREQ(GetEventSourceName(), "Vireloft");
  // A null name brings back the default name.
  SetEventSourceName(nullptr);
  EXPECT_STREQ(GetEventSourceName(), "Application");
}

TEST(SystemInfo, CpuAffinityChoice) {
  const uint64_t allowed = 0b1011;  // processors 0, 1 and 3
  // The index counts allowed processors, not processor numbers: with 0, 1 and 3 allowed, index 2
  // is processor 3, hence 0b1000. A count beyond what is left takes what there is (9 gives all
  // three); a count of 0 or an index past the end gives an empty mask.
  struct Case {
    int count, index;
    uint64_t mask;
  } cases[] = {{1, 2, 0b1000}, {2, 0, 0b0011}, {1, 0, 0b0001}, {3, 0, 0b1011},
               {9, 0, 0b1011}, {0, 0, 0},      {1, 4, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(ChooseCpuAffinity(allowed, c.count, c.index), c.mask) << c.count << "/" << c.index;
  EXPECT_FALSE(SetCpuAffinity(0, 0));
  // Affinity belongs to the whole process, so the old mask is kept and restored for the tests that
  // run afterwards.
  uint64_t before = 0;
  ASSERT_TRUE(platform::GetProcessAffinity(&before));
  EXPECT_TRUE(SetCpuAffinity(64, 0));
  platform::SetProcessAffinity(before);
}

TEST(SystemInfo, MemoryAndByteHelpers) {
  EXPECT_EQ(ZeroedAlloc(0), nullptr);
  EXPECT_EQ(ZeroedCalloc(0, 4), nullptr);
  auto* z = static_cast<char*>(ZeroedCalloc(3, 4));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(z[i], 0);
  std::free(z);
  // The null in the middle must be copied as null: the count, not a null entry, marks the end of
  // the array.
  const char* src[] = {"a", nullptr, "c"};
  char** copy = CopyStringArray(3, src);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy[0], "a");
  EXPECT_EQ(copy[1], nullptr);
  // Count and array are passed by address so that both can be reset, leaving no dangling pointer
  // behind.
  int count = 3;
  FreeStringArray(&count, &copy);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(CopyStringArray(0, src), nullptr);

  const char data[] = "abcabc";
  EXPECT_EQ(FindBytes(data, 3, "abc", 3), data);
  // Only two bytes are offered, so there is no match although the memory goes on to spell "abc";
  // the search must keep to the given length.
  EXPECT_EQ(FindBytes(data, 2, "abc", 3), nullptr);
  EXPECT_EQ(FindBytes(data, 6, "ca", 2), data + 2);
  EXPECT_EQ(FindBytesLast(data, 6, "abc", 3), data + 3);
  EXPECT_EQ(FindBytes(data, 6, "", 0), data);
  EXPECT_EQ(FindBytesLast(data, 6, "x", 1), nullptr);
}

TEST(DllLoader, LoadsSharedObjects) {
  CDllLoader loader;
  // A failed load leaves the loader empty but usable: GetProc answers null, and the next Load on
  // the same object succeeds.
  EXPECT_FALSE(loader.Load("libvireloft-missing.so"));
  EXPECT_EQ(loader.GetProc("cos"), nullptr);
  ASSERT_TRUE(loader.Load("libm.so.6"));
  auto cosine = reinterpret_cast<double (*)(double)>(loader.GetProc("cos"));
  ASSERT_NE(cosine, nullptr);
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
  EXPECT_EQ(loader.GetProc("no_such_symbol_here"), nullptr);
  loader.Free();
  EXPECT_FALSE(loader.IsLoaded());
}

TEST(CrashReport, BuiltWithoutFaultHasProcessAndStack) {
  // The report is allocated with malloc and belongs to the caller, who frees it.
  char* report = BuildCrashReport(nullptr);
  ASSERT_NE(report, nullptr);
  std::string text(report);
  std::free(report);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("Windows:  ", 0), 0u);
  EXPECT_NE(text.find("Process:  /"), std::string::npos);
  EXPECT_NE(text.find("Call Stack:\n"), std::string::npos);
  EXPECT_EQ(text.find("Exception"), std::string::npos);
  EXPECT_FALSE(WriteCrashDump("svc", "1.5", "1234", nullptr));
}

TEST(CrashReport, ReadFaultNamesTheAddress) {
  // A hand-made crash: the zeroed context is reported as a read, the address comes from si_addr,
  // and the code is the signal number in hex, 11 as 0000000B.
  siginfo_t info{};
  info.si_signo = SIGSEGV;
  info.si_addr = nullptr;
  ucontext_t context{};
  platform::CrashContext crash{SIGSEGV, &info, &context};
  char* report = BuildCrashReport(&crash);
  std::string text(report);
  std::free(report);
  EXPECT_NE(text.find("Exception Code:  0000000B SIGSEGV\nRead Address:  00000000\n"), std::string::npos)
      << text;
}

// A child that really crashes leaves a report with its call stack.
TEST(CrashReport, CrashingChildLeavesReport) {
  TempDir dir;
  std::string logs = dir / "logs";
  // Under AddressSanitizer these options leave SIGSEGV to the helper's own handler; otherwise the
  // sanitizer would take the fault and no report would be written.
  std::string asan = "ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1";
  char* environment[] = {asan.data(), nullptr};
  pid_t pid = platform::SpawnProcess(VIRELOFT_CRASH_HELPER, {VIRELOFT_CRASH_HELPER, logs}, environment);
  ASSERT_GT(pid, 0);
  // Death by a signal is reported as 128 plus its number, 139 here, so the handler must still let
  // the process die of the fault after writing the report.
  EXPECT_EQ(platform::WaitProcess(pid), 128 + SIGSEGV);
  std::string report;
  for (const auto& e : std::filesystem::directory_iterator(logs)) {
    std::string name = e.path().filename().string();
    // The name is built from the helper's prefix "svc", suffix "1.5" and extension "1234".
    EXPECT_EQ(name.rfind("svc1.5.1234.", 0), 0u) << name;
    EXPECT_EQ(e.path().extension(), ".dmz");
    report = ReadText(e.path().string());
  }
  ASSERT_FALSE(report.empty());
  EXPECT_NE(report.find("Process:  /"), std::string::npos);
  EXPECT_NE(report.find("crash_helper"), std::string::npos);
  EXPECT_NE(report.find("Exception Code:  0000000B SIGSEGV\n"), std::string::npos) << report;
  // 0x10 is the pointer the helper passes to CrashNow.
  EXPECT_NE(report.find("Write Address:  00000010\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Registers:\nRAX: "), std::string::npos) << report;
  size_t stack = report.find("Call Stack:\n");
  ASSERT_NE(stack, std::string::npos);
  // 12 is the length of "Call Stack:\n", so the search begins at the first frame.
  EXPECT_NE(report.find_first_of("0123456789ABCDEF", stack + 12), std::string::npos);
  EXPECT_NE(report.find("CrashNow"), std::string::npos) << report;  // symbolised frames
  EXPECT_EQ(report.back(), '\0');

  // The stack starts at the faulting instruction, not in the handler.
  size_t at = report.find("Exception Addr:  ");
  ASSERT_NE(at, std::string::npos);
  // 17 is the length of the label with its two blanks; what follows up to the line end is the
  // address. The comparison below includes the newline, so the whole first stack line must match,
  // not just its beginning.
  std::string faultAddress = report.substr(at + 17, report.find('\n', at) - at - 17);
  EXPECT_EQ(report.compare(stack + 12, faultAddress.size() + 1, faultAddress + "\n"), 0) << report;
  size_t symbols = report.find("Symbols:\n");
  ASSERT_NE(symbols, std::string::npos);
  std::string firstSymbol = report.substr(symbols + 9, report.find('\n', symbols + 9) - symbols - 9);
  EXPECT_NE(firstSymbol.find("CrashNow"), std::string::npos) << report;
}

// A worker thread the platform started overflows its stack: the handler
// runs on that thread's own signal stack and still writes the report. The
// sanitizer is told to leave signal stacks alone, so the thread has only
// the one the platform gave it.
TEST(CrashReport, StackOverflowOnAWorkerThreadLeavesReport) {
  TempDir dir;
  std::string logs = dir / "logs";
  std::string asan = "ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1:use_sigaltstack=0:detect_leaks=0";
  char* environment[] = {asan.data(), nullptr};
  pid_t pid = platform::SpawnProcess(VIRELOFT_CRASH_HELPER, {VIRELOFT_CRASH_HELPER, logs, "thread-overflow"},
                                     environment);
  ASSERT_GT(pid, 0);
  // The helper returns 5 if the thread ever ends normally, so 139 shows that the overflow itself
  // ended the process.
  EXPECT_EQ(platform::WaitProcess(pid), 128 + SIGSEGV);
  std::string report;
  for (const auto& e : std::filesystem::directory_iterator(logs)) {
    if (e.path().extension() == ".dmz") report = ReadText(e.path().string());
  }
  ASSERT_FALSE(report.empty());
  EXPECT_NE(report.find("Exception Code:  0000000B SIGSEGV\n"), std::string::npos) << report;
  size_t symbols = report.find("Symbols:\n");
  ASSERT_NE(symbols, std::string::npos) << report;
  // Searching from the symbol list onwards keeps an earlier mention of the name from passing the
  // test.
  EXPECT_NE(report.find("RecurseDeeper", symbols), std::string::npos) << report;
}

}  // namespace
}  // namespace vireloft
