/*
 * Exercises message boxes, the input box, file opening, program starts, help topics and firewall
 * reporting, both with a terminal to ask on and without one. The fixture builds an application
 * object inside a fresh temporary folder, and the tests read its log there to see what was
 * reported instead of asked. Small scope objects swap environment variables and standard input and
 * restore them when they end, so they must stay alive around the calls they affect. Where a dialog
 * does ask, a pseudo-terminal plays the user: keys go in on its master side and the shown text
 * comes back there. The last test runs this same binary again in a terminal session of its own.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "shared/base/containers/string_list.h"
#include "shared/base/text/str_buf.h"
#include "shared/core/log/log_file.h"
#include "shared/platform/process/terminal.h"
#include "shared/service/app/application.h"
#include "shared/service/shell/help_topic.h"
#include "shared/service/shell/message_box.h"
#include "shared/service/shell/process_helpers.h"
#include "shared/service/shell/windows_firewall.h"
#include "tests/core/service_testutil.h"

namespace vireloft {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the scope of the object.
class ScopedEnv {
 public:
  // The old value is copied before the change, because the pointer from getenv may not survive
  // setenv or unsetenv. A null value removes the variable for the scope. had_ keeps "was not set"
  // apart from "was set but empty", so the destructor can restore either state. Objects for the
  // same name may be nested, since they unwind in reverse order.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// Standard input on /dev/null for the scope of the object: no terminal.
class NoTerminal {
 public:
  // Descriptor 0 itself is replaced, so code that looks at standard input by number sees
  // /dev/null. The duplicate in saved_ keeps the original open until the destructor moves it back.
  NoTerminal() : saved_(::dup(0)) {
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::close(null);
  }
  ~NoTerminal() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }

 private:
  int saved_;
};

// Started programs run on their own, so their result files appear some time after the call
// returns. Polls up to 500 times with 10 ms between, about 5 seconds. An empty file does not
// count, because a shell redirect creates the file before anything is written to it.
bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(path) && fs::file_size(path) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class ProcessHelpersDialogTest : public testing::InTempFolder {
 protected:
  void SetUp() override {
    // The base class changes into the temporary folder first; the relative "logs" folder must then
    // exist there before OpenLog is called.
    InTempFolder::SetUp();
    fs::create_directory("logs");
    app_ = std::make_unique<CServiceApp>(0, "Maker", "https://example.invalid", "Vireloft", "News pages",
                                         "2.4.1", nullptr);
    app_->OpenLog();
    app_->programName = "vireloft";
    app_->folder = fs::current_path().string();
  }
  void TearDown() override {
    // The application goes before the base class removes the folder, since its log lives in there.
    app_.reset();
    InTempFolder::TearDown();
  }
  std::string AppLog() {
    // Lines may still be buffered, so they are flushed before the file is read from disk.
    app_->log->Flush(1);
    return ReadText("logs/Vireloft.log");
  }

  std::unique_ptr<CServiceApp> app_;
};

TEST_F(ProcessHelpersDialogTest, FixedAnswersWithoutATerminalOrAsAService) {
  NoTerminal noTerminal;
  // Each row holds a message type, the answer of the plain message box and the answer of the
  // variant with an input line. The two differ only for type 6, which gives 1 without input and 6
  // with it. Types 9 and -1 show that a number outside the known range still gets the answer 1.
  struct Case {
    int type;
    int message;
    int input;
  } cases[] = {{0, 1, 1}, {1, 6, 6}, {2, 1, 1}, {3, 4, 4}, {4, 1, 1},
               {5, 4, 4}, {6, 1, 6}, {9, 1, 1}, {-1, 1, 1}};
  // The table holds for both flag values: with standard input on /dev/null a desktop run gets the
  // same fixed answers as a service, and the input variant leaves the caller's text alone.
  for (int service : {0, 1}) {
    app_->serviceFlag = service;
    for (const Case& c : cases) {
      EXPECT_EQ(ShowMessage(nullptr, c.type, "Setup", "text", nullptr), c.message) << c.type;
      EXPECT_EQ(ShowMessageBuf(nullptr, c.type, "Setup", CStrBuf("text"), nullptr), c.message) << c.type;
      CStrBuf value("kept");
      EXPECT_EQ(ShowMessageWithInput(nullptr, c.type, "Setup", "text", nullptr, value), c.input) << c.type;
      EXPECT_STREQ(value.c_str(), "kept");
    }
  }

  // Unlike ShowMessage, AskUser does tell the two modes apart: a service gets 6 (yes) for a type 1
  // question, while a desktop run that cannot ask gets 0.
  app_->serviceFlag = 1;
  EXPECT_EQ(app_->AskUser(1, "Open the help?"), 6);
  app_->serviceFlag = 0;
  EXPECT_EQ(app_->AskUser(1, "Open the help?"), 0);
  // The hook is static and would outlive this test, so it is set back to null right after the
  // call. Even when it reports an interactive service, the missing terminal still leads to 0.
  CServiceApp::InstalledServiceInteractive = [](const char*) { return true; };
  EXPECT_EQ(app_->AskUserIfInteractive(1, "Open the help?"), 0);  // no terminal
  CServiceApp::InstalledServiceInteractive = nullptr;

  app_->ShowError("The port is taken");
  EXPECT_NE(AppLog().find("The port is taken"), std::string::npos);
}

TEST_F(ProcessHelpersDialogTest, NoInputBoxHere) {
  CInputBox box(nullptr);
  EXPECT_STREQ(box.okText.c_str(), "OK");
  EXPECT_STREQ(box.cancelText.c_str(), "Cancel");
  box.inputText.Set("before");
  // A box that cannot ask returns false, as a cancelled one does; the log line is what tells the
  // two apart.
  EXPECT_FALSE(box.Show("Title", "Prompt"));
  EXPECT_STREQ(box.inputText.c_str(), "before");
  EXPECT_NE(AppLog().find("Can't create CInputBox!"), std::string::npos);
}

TEST_F(ProcessHelpersDialogTest, FirewallExceptionIsReportedAsNotAvailable) {
  CWindowsFirewall firewall;
  CStrBuf error;
  EXPECT_EQ(firewall.Initialize(error), -1);
  EXPECT_STREQ(error.c_str(), "not available");
  // Both flags start at 1, so the zeros checked below must have been written by the failing calls
  // and cannot be leftovers.
  int enabled = 1;
  EXPECT_EQ(firewall.IsAppEnabled("/usr/bin/true", &enabled, error), -1);
  EXPECT_EQ(enabled, 0);
  EXPECT_EQ(firewall.AddThisProgram(error), -1);
  int on = 1;
  EXPECT_EQ(firewall.IsFirewallOn(&on), -1);
  EXPECT_EQ(on, 0);
  TestWindowsFirewall();

  // Called once with a log and once with null; the null call is only required to return.
  app_->AddFirewallException(app_->log.get());
  app_->AddFirewallException(nullptr);
  EXPECT_NE(AppLog().find(
                "Couldn't initialize access to windows firewall (not available). You may need to manually "
                "allow Quorvant service\r\n"),
            std::string::npos);
}

TEST_F(ProcessHelpersDialogTest, OpeningFilesNeedsXdgOpenAndADisplay) {
  // A stand-in xdg-open that writes its arguments, one per line.
  fs::create_directory("bin");
  // The script names its output after $0, its own path, so the arguments land in
  // bin/xdg-open.args. One line per argument makes a split file name visible as extra lines.
  testing::WriteText("bin/xdg-open",
                     "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n");
  fs::permissions("bin/xdg-open", fs::perms::owner_all);
  // A blank, a semicolon, a command substitution and quotes: if a shell ever parsed this name, it
  // would be split up or the file y would be created, which the end of the test rules out.
  const std::string file = "a b;$(touch y) 'q'.html";
  {
    ScopedEnv path("PATH", (fs::current_path().string() + "/bin:/usr/bin:/bin").c_str());
    // Both display variables are removed, since the machine running the tests may have either one
    // set.
    ScopedEnv display("DISPLAY", nullptr);
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    EXPECT_EQ(ShellOpen(file.c_str()), 0);
    NoTerminal noTerminal;
    EXPECT_EQ(OpenWithAssociatedProgram(file.c_str(), "Caption", "No program for this file"), 0);
    EXPECT_FALSE(fs::exists("bin/xdg-open.args"));
    EXPECT_NE(AppLog().find("'" + file + "': not available"), std::string::npos);

    // Hides the unset DISPLAY from above for the rest of the block. On leaving, this object unsets
    // it again first, and then the outer one restores the original value.
    ScopedEnv shown("DISPLAY", ":7");
    EXPECT_EQ(ShellOpen(file.c_str()), 1);
    ASSERT_TRUE(WaitForFile("bin/xdg-open.args"));
    EXPECT_EQ(ReadText("bin/xdg-open.args"), file + "\n");
    // Without this removal the next wait would succeed at once on the file of the first run.
    fs::remove("bin/xdg-open.args");
    EXPECT_EQ(OpenWithAssociatedProgram(file.c_str(), "Caption", "No program for this file"), 1);
    ASSERT_TRUE(WaitForFile("bin/xdg-open.args"));
    EXPECT_EQ(ReadText("bin/xdg-open.args"), file + "\n");
  }
  {
    // The reverse case: a display is there, but no xdg-open can be found on PATH.
    ScopedEnv path("PATH", "/nonexistent");
    ScopedEnv shown("DISPLAY", ":7");
    EXPECT_EQ(ShellOpen(file.c_str()), 0);
  }
  EXPECT_FALSE(fs::exists("y"));
}

TEST_F(ProcessHelpersDialogTest, ProgramsStartInTheirFolderWithTheirArguments) {
  fs::create_directory("work");
  testing::WriteText(
      "show.py",
      "import os, sys\n"
      "open(sys.argv[1], 'w').write(repr(sys.argv[2:]) + ' ' + os.path.basename(os.getcwd()))\n");
  // Script and output paths are absolute because the child starts in "work", where the relative
  // names would not lead to these files.
  const std::string script = (fs::current_path() / "show.py").string();
  const std::string out1 = (fs::current_path() / "one.txt").string();
  CStringList arguments;
  for (const char* item : {script.c_str(), out1.c_str(), "a b", "say \"hi\"", "$(touch z)"})
    arguments.AddCopy(item);
  EXPECT_EQ(ShellOpenWithList("/usr/bin/python3", &arguments, "work", 1), 1);
  ASSERT_TRUE(WaitForFile(out1));
  EXPECT_EQ(ReadText(out1), "['a b', 'say \"hi\"', '$(touch z)'] work");

  // One parameter stays one argument, blanks and quotes included.
  testing::WriteText("one.sh", "printf '%s|%s' \"$#\" \"$1\" > two.txt\n");
  // one.sh has neither a #! line nor the execute permission, yet it must run. With no folder given
  // it works in the current one, where two.txt is expected. The "1" before the bar is the script's
  // argument count.
  EXPECT_EQ(ShellOpenWith("one.sh", "x \"y\" z", nullptr, 0), 1);
  ASSERT_TRUE(WaitForFile("two.txt"));
  EXPECT_EQ(ReadText("two.txt"), "1|x \"y\" z");

  // A null program counts as success, while a program that does not exist gives 0.
  EXPECT_EQ(ShellOpenWith(nullptr, "x", nullptr, 0), 1);
  EXPECT_EQ(ShellOpenWith("/no/such/program", "x", nullptr, 0), 0);
  EXPECT_FALSE(fs::exists("z"));

  int code = -1;
  CStringList exit5;
  exit5.AddCopy("-c");
  exit5.AddCopy("exit 5");
  EXPECT_GT(RunCommandForwarder("/bin/sh", &exit5, &code), 0);
  EXPECT_EQ(code, 5);
}

TEST_F(ProcessHelpersDialogTest, HelpTopicsAreNotAvailable) {
  // The three calls build the page name from the parts that are given: section and topic make
  // admin-service-port.html, a topic alone makes admin-port.html, and with neither only the help
  // file is named.
  OpenHelpTopic("vireloft", "service", "port", 1);
  OpenHelpTopic("vireloft", nullptr, "port", 0);
  OpenHelpTopic("vireloft", nullptr, nullptr, 0);
  ShowContextHelp(nullptr, 1, 2, nullptr);
  const std::string log = AppLog();
  EXPECT_NE(log.find("Help hlp/vireloft.chm::/admin-service-port.html: not available"), std::string::npos);
  EXPECT_NE(log.find("Help hlp/vireloft.chm::/admin-port.html: not available"), std::string::npos);
  EXPECT_NE(log.find("Help hlp/vireloft.chm: not available"), std::string::npos);
  EXPECT_NE(log.find("Help popup: not available"), std::string::npos);
}

// A pseudo-terminal that the dialogs ask on for the scope of the object; what
// they wrote is read back from the master side.
class PseudoTerminal {
 public:
  // Any failing step returns early and leaves slave_ at -1, which Ready reports to the test.
  // O_NOCTTY keeps the device from becoming the controlling terminal of the test process.
  PseudoTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const char* name = ::ptsname(master_);
    if (name == nullptr) return;
    // Held open so that the device keeps its modes between sessions.
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    platform::UseTerminalDevice(name);
  }
  ~PseudoTerminal() {
    platform::UseNoTerminal();
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  bool Ready() const { return slave_ >= 0; }
  // Typed as a user would, once the dialog reads byte by byte (raw) or at once.
  std::thread TypeWhenRaw(std::string keys) {
    // Waits up to about 5 seconds for ICANON to go off, then types in any case. Keys sent earlier
    // would meet the terminal's own line editing, which handles backspace itself. The thread uses
    // this object, so it must be joined before the object goes.
    return std::thread([this, keys] {
      for (int i = 0; i < 1000; ++i) {
        termios mode{};
        if (::tcgetattr(slave_, &mode) == 0 && (mode.c_lflag & ICANON) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      Type(keys);
    });
  }
  void Type(const std::string& keys) { (void)!::write(master_, keys.data(), keys.size()); }
  // Everything shown on the terminal so far.
  std::string Shown() {
    std::string text;
    char buffer[512];
    pollfd entry{master_, POLLIN, 0};
    // A zero timeout stops the loop as soon as nothing is pending. Reading also consumes the text,
    // so each call returns only what came since the one before, and a loop over cases checks its
    // own output.
    while (::poll(&entry, 1, 0) == 1) {
      const ssize_t n = ::read(master_, buffer, sizeof(buffer));
      if (n <= 0) break;
      text.append(buffer, size_t(n));
    }
    return text;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(ProcessHelpersDialogTest, InputBoxReadsItsLineFromTheTerminal) {
  PseudoTerminal terminal;
  ASSERT_TRUE(terminal.Ready());
  // Typed keys are added to the start text "before". The bytes "\x1b[D" and a lone "\x1b" begin
  // alike, yet the first is skipped as an arrow key and the second cancels.
  struct Case {
    const char* keys;
    bool confirmed;
    const char* text;
  } cases[] = {
      {"abc\r", true,
       "before"
       "abc"},
      {"ab\x7f\x7f"
       "xy\n",
       true,
       "before"
       "xy"},  // two backspaces, from the start text
      {"caf\xc3\xa9\x7f"
       "e\r",
       true,
       "before"
       "cafe"},  // one UTF-8 character goes whole
      {"q\x1b[Dr\r", true,
       "before"
       "qr"},                       // an arrow key is ignored
      {"zz\x1b", false, "before"},  // Escape cancels, the text stays
      {"\t\x01ok\r", true,
       "before"
       "ok"},  // control characters are dropped
  };
  for (const Case& c : cases) {
    CInputBox box(nullptr);
    box.inputText.Set("before");
    std::thread typist = terminal.TypeWhenRaw(c.keys);
    EXPECT_EQ(box.Show("Title", "Name"), c.confirmed) << c.keys;
    typist.join();
    EXPECT_STREQ(box.inputText.c_str(), c.text) << c.keys;
    const std::string shown = terminal.Shown();
    EXPECT_NE(shown.find("Name [Enter: OK, Esc: Cancel] before"), std::string::npos) << shown;
  }
  EXPECT_EQ(AppLog().find("Can't create CInputBox!"), std::string::npos);
}

TEST_F(ProcessHelpersDialogTest, QuestionsAreAnsweredOnTheTerminal) {
  PseudoTerminal terminal;
  ASSERT_TRUE(terminal.Ready());
  struct Case {
    int type;
    const char* keys;
    int answer;
  } cases[] = {
      {kMessageQuestion, "yes\n", kAnswerYes},      {kMessageQuestion, "maybe\nN\n", kAnswerNo},
      {kMessageErrorRetry, "r\n", kAnswerRetry},    {kMessageWarningRetry, "c\n", kAnswerCancel},
      {kMessageQuestionOkCancel, "o\n", kAnswerOk}, {kMessageInformation, "\n", kAnswerOk},
  };
  for (const Case& c : cases) {
    // The answer is typed ahead and waits in the terminal until the question reads a whole line,
    // so no thread is needed. In "maybe\nN\n" the first line is no valid answer, and the next one
    // is taken, in upper case too.
    terminal.Type(c.keys);
    EXPECT_EQ(ShowMessage(nullptr, c.type, "Setup", "Go on?", nullptr), c.answer) << c.keys;
    EXPECT_NE(terminal.Shown().find("Vireloft Setup"), std::string::npos) << c.keys;
  }
  // Type 1 with an input line: confirmed with Enter.
  std::thread typist = terminal.TypeWhenRaw("x\r");
  CStrBuf value;
  EXPECT_EQ(ShowMessageWithInput(nullptr, kMessageQuestion, "Setup", "Name?", nullptr, value), kAnswerYes);
  typist.join();
  EXPECT_STREQ(value.c_str(), "x");

  // An error goes to the terminal, not the log, on a desktop run.
  app_->ShowError("The port is taken");
  EXPECT_NE(terminal.Shown().find("The port is taken"), std::string::npos);
  EXPECT_EQ(AppLog().find("The port is taken"), std::string::npos);
}

// Run from a terminal, the dialog and configuration tests neither wait for a
// key nor write to it: the test binary runs them in a session whose
// controlling terminal and standard input are a pseudo-terminal.
TEST_F(ProcessHelpersDialogTest, TestsNeverAskTheTerminalTheyRunIn) {
  int master = -1;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The filter leaves this test out, so the child does not start itself again without end.
    const char* argv[] = {
        "service_tests", "--gtest_filter=ProcessHelpersDialogTest.NoInputBoxHere:ConfigCheckTest.*", nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  std::string shown;
  // Reads what the terminal holds within the wait; false when nothing came.
  const auto readSome = [&](int waitMs) {
    pollfd entry{master, POLLIN, 0};
    if (::poll(&entry, 1, waitMs) != 1) return false;
    char buffer[512];
    const ssize_t n = ::read(master, buffer, sizeof(buffer));
    if (n <= 0) return false;
    shown.append(buffer, size_t(n));
    return true;
  };
  int status = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    // Reading while waiting keeps the terminal's buffer from filling up, which would block the
    // child on its own output. WNOHANG makes waitpid return 0 while the child still runs, so the
    // deadline is checked on each round.
    readSome(100);
    ended = ::waitpid(child, &status, WNOHANG) == child;
  }
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  // What the child wrote before it ended may still wait in the terminal
  // (a loaded machine ends it between two reads): read until its end.
  while (readSome(1000)) {
  }
  ::close(master);
  EXPECT_TRUE(ended) << "still waiting on the terminal:\n" << shown;
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  EXPECT_EQ(shown.find("[Enter: OK, Esc: Cancel]"), std::string::npos) << shown;
  EXPECT_NE(shown.find("PASSED"), std::string::npos) << shown;
}

}  // namespace
}  // namespace vireloft
