/*
 * Checks a service manager that writes systemd unit files and runs systemctl, while answering with
 * Windows-style states and error numbers. The first tests feed text to the parsing and rewriting
 * functions and touch no service. The fixture then puts a shell script in place of systemctl and a
 * temporary folder in place of the unit folder, both chosen through environment variables that
 * must be set before the manager is opened. The script's log shows which commands were run and in
 * what order.
 */
#include "shared/platform/service/scm_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/testutil/temp_dir.h"

namespace vireloft::platform {
namespace {

// A file that does not exist reads as an empty string, so a log that was never written looks like
// no calls.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ScmStateTest, ShowOutputToState) {
  struct Case {
    const char* output;
    int state;
  } cases[] = {
      {"ActiveState=activating\nSubState=start\nStatusText=Starting\n", kScmStarting},
      {"ActiveState=deactivating\nSubState=stop-sigterm\nStatusText=\n", kScmStopping},
      {"ActiveState=active\nSubState=running\nStatusText=Paused\n", kScmPaused},
      {"ActiveState=active\nSubState=running\nStatusText=Running Paused\n", kScmRunning},
      {"ActiveState=active\nSubState=running\nStatusText=\n", kScmRunning},
      {"ActiveState=inactive\nSubState=dead\n", kScmStopped},
      {"ActiveState=failed\nSubState=failed\n", kScmStopped},
      {"ActiveState=reloading\n", kScmUnknown},
      {"", kScmUnknown},
  };
  // The status text must be exactly "Paused" for an active unit to count as paused; "Running
  // Paused" is still running. A state with no counterpart, such as reloading, and empty output
  // both give unknown.
  for (const Case& c : cases) EXPECT_EQ(StateOfManagerShow(ParseManagerShow(c.output)), c.state) << c.output;
}

TEST(ScmStateTest, ManagerMessagesToWindowsErrors) {
  struct Case {
    const char* output;
    uint32_t error;
  } cases[] = {
      {"Failed to start x.service: Unit x.service not found.", kWinNoSuchService},
      {"Failed to stop x.service: Unit x.service not loaded.", kWinNoSuchService},
      {"Failed to start x.service: Access denied", kWinAccessDenied},
      {"Failed to start x.service: Interactive authentication required.", kWinAccessDenied},
      {"Failed to start x.service: Unit x.service is masked.", kWinServiceDisabled},
      {"Job for x.service timed out.", kWinRequestTimeout},
      {"Failed to kill unit x.service: No main process to kill", kWinCannotAcceptControl},
      {"Job for x.service failed.", kWinGeneralFailure},
  };
  // The error is chosen from the wording of the message: "not found" and "not loaded" both mean
  // that there is no such service. A message with no known phrase, like the last one, becomes a
  // general failure.
  for (const Case& c : cases) EXPECT_EQ(WindowsErrorOfManagerOutput(c.output), c.error) << c.output;
}

TEST(ScmUnitFileTest, NewUnitIsTheFixedTemplate) {
  EXPECT_EQ(NewUnitFile("Vireloft", "/opt/vireloft/vireloft", false),
            "[Unit]\nDescription=Vireloft\nStartLimitIntervalSec=600\nStartLimitBurst=3\n\n"
            "[Service]\nType=notify\nExecStart=/opt/vireloft/vireloft\nWorkingDirectory=/opt/vireloft\n"
            "Restart=on-abnormal\nRestartSec=5\nX-Vireloft-Interactive=no\n\n"
            "[Install]\nWantedBy=multi-user.target\n");
}

TEST(ScmUnitFileTest, OddPathsSurviveTheRoundTrip) {
  // These characters have a meaning in unit files: a space separates arguments, % begins a
  // specifier, $ a variable, and quotes and backslashes take part in quoting. The path must read
  // back unchanged, and the line break in the name must not start a setting of its own.
  for (const char* path : {"/opt/my folder/vireloft", "/opt/100%/vire$loft", "/opt/q\"uote\\d/vireloft"}) {
    const std::string unit = NewUnitFile("Name\nInjected=1", path, false);
    EXPECT_EQ(UnitExecPath(unit), path) << unit;
    EXPECT_EQ(unit.find("\nInjected=1"), std::string::npos) << unit;
  }
}

TEST(ScmUnitFileTest, UpdateChangesOnlyItsLines) {
  const std::string unit =
      "# kept\n[Unit]\nDescription=Old\nStartLimitBurst=9\n\n[Service]\nType=simple\nExecStart=/old/x -a\n"
      "ExecStart=/old/"
      "y\nRestart=always\nX-Vireloft-Interactive=yes\n\n[Install]\nWantedBy=graphical.target\n";
  // The two ExecStart lines become one, and the interactive flag goes back to no. WorkingDirectory
  // was absent, so it is added at the end of the [Service] section, before the blank line.
  // Comments and settings the user changed, such as StartLimitBurst=9, stay.
  const std::string updated = UpdateUnitFile(unit, "Vireloft", "/new/place/vireloft");
  EXPECT_EQ(updated,
            "# kept\n[Unit]\nDescription=Vireloft\nStartLimitBurst=9\n\n[Service]\nType=simple\n"
            "ExecStart=/new/place/vireloft\nRestart=always\nX-Vireloft-Interactive=no\n"
            "WorkingDirectory=/new/place\n\n[Install]\nWantedBy=graphical.target\n");
  EXPECT_FALSE(UnitIsInteractive(updated));
  EXPECT_TRUE(UnitIsInteractive(SetUnitInteractive(updated, true)));
  EXPECT_EQ(SetUnitInteractive(SetUnitInteractive(updated, true), false), updated);
}

// A manager program that records its arguments, one call a line, and
// answers "show" from a state file.
class ScmManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    units_ = dir_.path() + "/units";
    std::filesystem::create_directory(units_);
    calls_ = dir_.path() + "/calls";
    const std::string program = dir_.path() + "/systemctl";
    // The script appends its arguments to the log, prints the state file for "show" (nothing if
    // there is none), and exits with FAKE_EXIT, or 0 when that is unset.
    std::ofstream(program) << "#!/bin/sh\necho \"$*\" >> '" << calls_ << "'\n"
                           << "case \"$1\" in show) cat '" << dir_.path() << "/show' 2>/dev/null;;\n"
                           << "is-enabled) echo enabled;;\nesac\nexit ${FAKE_EXIT:-0}\n";
    chmod(program.c_str(), 0755);
    setenv("VIRELOFT_UNIT_DIR", units_.c_str(), 1);
    setenv("VIRELOFT_SYSTEMCTL", program.c_str(), 1);
  }
  // The environment belongs to the whole process, so a FAKE_EXIT left behind would make the
  // commands of later tests fail.
  void TearDown() override {
    unsetenv("VIRELOFT_UNIT_DIR");
    unsetenv("VIRELOFT_SYSTEMCTL");
    unsetenv("FAKE_EXIT");
  }
  // Reading also deletes the log, so each check sees only the commands run since the previous one.
  std::string Calls() {
    const std::string text = ReadAll(calls_);
    std::filesystem::remove(calls_);
    return text;
  }

  testing::TempDir dir_;
  std::string units_;
  std::string calls_;
};

TEST_F(ScmManagerTest, InstallRemoveAndRemoveAgain) {
  CScmManager manager;
  ASSERT_EQ(manager.Open(nullptr, nullptr, 0), 0);
  EXPECT_EQ(manager.Install("svc", "Display", nullptr, 1, 0), 0);
  EXPECT_EQ(Calls(), "daemon-reload\nenable svc.service\n");
  EXPECT_TRUE(std::filesystem::exists(units_ + "/svc.service"));
  // Install was given no program path, so the unit names the running executable, here the test
  // itself.
  EXPECT_EQ(GetServiceImageFolder("svc"),
            std::filesystem::canonical("/proc/self/exe").parent_path().string());
  EXPECT_EQ(manager.IsInteractive("svc"), 0);
  // The interactive setters return 1 for success, while Install and Remove return 0.
  EXPECT_EQ(manager.SetInteractive("svc"), 1);
  EXPECT_EQ(manager.IsInteractive("svc"), 1);
  EXPECT_EQ(manager.SetNotInteractive("svc"), 1);
  EXPECT_EQ(manager.IsInteractive("svc"), 0);
  EXPECT_EQ(manager.Remove("svc"), 0);
  // Nothing precedes the stop, so changing the interactive flag edited the unit file without
  // running systemctl.
  EXPECT_EQ(Calls(), "stop svc.service\ndisable svc.service\ndaemon-reload\n");
  EXPECT_FALSE(std::filesystem::exists(units_ + "/svc.service"));
  // Once the unit is gone Remove returns 2, which differs from the 1 it gives when there is no
  // manager program.
  EXPECT_EQ(manager.Remove("svc"), 2);
  EXPECT_EQ(manager.OpenService("svc"), nullptr);
  EXPECT_EQ(GetServiceImageFolder("svc"), "");
}

TEST_F(ScmManagerTest, ControlsGoToTheMainProcessOnly) {
  CScmManager manager;
  ASSERT_EQ(manager.Open(nullptr, nullptr, 0), 0);
  ASSERT_EQ(manager.Install("svc", "Display", nullptr, 0, 0), 0);
  Calls();
  std::unique_ptr<CScmService> service = manager.OpenService("svc");
  ASSERT_NE(service, nullptr);
  // Starts at a value that is no success, so the 0 checked below must have been written by the
  // call.
  int error = -1;
  EXPECT_EQ(service->Pause(&error), 1);
  EXPECT_EQ(error, 0);
  std::ofstream(dir_.path() + "/show") << "ActiveState=active\nSubState=running\nStatusText=Paused\n";
  // StartOrContinue asks for the state first: a paused service gets SIGUSR2 to go on, and the
  // stopped one further down gets a start command. Pause sends its signal without asking, as the
  // log shows.
  EXPECT_EQ(service->StartOrContinue(&error), 1);
  EXPECT_EQ(Calls(),
            "kill --kill-whom=main -s SIGUSR1 svc.service\n"
            "show -p ActiveState -p SubState -p StatusText svc.service\n"
            "kill --kill-whom=main -s SIGUSR2 svc.service\n");
  std::ofstream(dir_.path() + "/show") << "ActiveState=inactive\nSubState=dead\n";
  EXPECT_EQ(service->StartOrContinue(&error), 1);
  EXPECT_EQ(service->Stop(&error), 1);
  EXPECT_EQ(
      Calls(),
      "show -p ActiveState -p SubState -p StatusText svc.service\nstart svc.service\nstop svc.service\n");
  EXPECT_EQ(service->GetStartType(), 2);
  setenv("FAKE_EXIT", "1", 1);
  EXPECT_EQ(service->Stop(&error), 0);
  EXPECT_EQ(error, 17);
  // The state file still says inactive, yet the answer is unknown: a failing exit code counts for
  // more than the printed output.
  EXPECT_EQ(service->QueryState(1, &error), kScmUnknown);
  EXPECT_EQ(error, 17);
}

TEST_F(ScmManagerTest, NoManagerProgramOpensNothing) {
  // Replaces the path chosen in SetUp with one where no program exists. Open fails, and Install
  // then returns 1 before it writes a unit file.
  setenv("VIRELOFT_SYSTEMCTL", (dir_.path() + "/missing").c_str(), 1);
  CScmManager manager;
  EXPECT_EQ(manager.Open(nullptr, nullptr, 0), 1);
  EXPECT_EQ(manager.Install("svc", "Display", nullptr, 1, 0), 1);
  EXPECT_EQ(manager.Remove("svc"), 1);
  EXPECT_FALSE(std::filesystem::exists(units_ + "/svc.service"));
}

}  // namespace
}  // namespace vireloft::platform
