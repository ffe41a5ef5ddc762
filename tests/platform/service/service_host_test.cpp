/*
 * Exercises the service host's process, signal and notification helpers against the running
 * kernel. One fixture puts the thread in a service's signal state, so that children can be
 * inspected through /proc for what they inherited and a waiter can pick up signals that are
 * blocked. Another fixture binds a datagram socket and publishes its path in NOTIFY_SOCKET, so
 * that a sent notification can be read back byte for byte. Both fixtures change state of the whole
 * process or thread and undo it in their destructors, so they have to be alive before the call
 * under test.
 */
#include "shared/platform/service/service_host.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shared/platform/process/spawn.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft::platform {
namespace {

// Blocks the service signals, ignores SIGPIPE and sets NOTIFY_SOCKET for
// the calling thread, as the process entry does; puts everything back.
class AsAService {
 public:
  AsAService() {
    // A null new value only reads the current state, so the mask and the SIGPIPE action are saved
    // before BlockServiceSignals changes them.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
    sigaction(SIGPIPE, nullptr, &pipe_);
    EXPECT_TRUE(BlockServiceSignals());
    setenv("NOTIFY_SOCKET", "/run/nothing/notify", 1);
    // An ordinary variable that has to reach the children: it shows that NOTIFY_SOCKET alone was
    // dropped and not the whole environment.
    setenv("VIRELOFT_PROBE", "kept", 1);
  }
  ~AsAService() {
    unsetenv("NOTIFY_SOCKET");
    unsetenv("VIRELOFT_PROBE");
    sigaction(SIGPIPE, &pipe_, nullptr);
    pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }

 private:
  sigset_t mask_;
  struct sigaction pipe_;
};

// The hexadecimal mask of a status line ("SigBlk:\t...").
unsigned long long Mask(const std::string& report, const char* name) {
  const size_t at = report.find(name);
  // All bits set makes a missing line fail the tests for zero bits, where 0 would let an empty
  // report pass.
  if (at == std::string::npos) return ~0ull;
  // strtoull skips the tab and stops at the line's end, so "SigIgn:\t0000000000001000\n" gives
  // 0x1000.
  return std::strtoull(report.c_str() + at + strlen(name), nullptr, 16);
}

// A file that cannot be opened gives an empty string, which the callers' polling loops take as not
// ready yet.
std::string ReadProcFile(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ServiceHost, ChildrenGetDefaultSignalsAndNoNotifySocket) {
  AsAService service;
  const std::vector<std::string> argv = {"sleep", "30"};
  const pid_t spawned = SpawnProcess("/bin/sleep", argv, nullptr);
  const pid_t captured = SpawnCaptured("/bin/sleep", argv, nullptr);
  ASSERT_GT(spawned, 0);
  ASSERT_GT(captured, 0);
  for (pid_t pid : {spawned, captured}) {
    // The child has replaced itself with sleep once its name says so.
    for (int i = 0; i < 500 && ReadProcFile(pid, "comm") != "sleep\n"; ++i) usleep(10000);
    const std::string status = ReadProcFile(pid, "status");
    std::string environment = ReadProcFile(pid, "environ");
    // An empty read is tried again for up to 500 x 10 ms = 5 s, as the probe variable could not be
    // found in it.
    for (int i = 0; i < 500 && environment.empty(); ++i) {
      usleep(10000);
      environment = ReadProcFile(pid, "environ");
    }
    SCOPED_TRACE(status);
    EXPECT_EQ(Mask(status, "SigBlk:"), 0ull);
    // Signal n is bit n - 1, so SIGPIPE (13) is 0x1000. An ignored signal stays ignored across
    // exec, unlike a handler, so it has to be reset before sleep starts.
    EXPECT_EQ(Mask(status, "SigIgn:") & (1ull << (SIGPIPE - 1)), 0ull);
    EXPECT_EQ(environment.find("NOTIFY_SOCKET="), std::string::npos);
    EXPECT_NE(environment.find("VIRELOFT_PROBE=kept"), std::string::npos);
    // Killed first, so that the wait does not last the 30 seconds of the sleep.
    kill(pid, SIGKILL);
    WaitProcess(pid);
  }
}

TEST(ServiceHost, SignalsBecomeControls) {
  const std::pair<int, int> cases[] = {{SIGTERM, kServiceControlStop},
                                       {SIGINT, kServiceControlStop},
                                       {SIGUSR1, kServiceControlPause},
                                       {SIGUSR2, kServiceControlContinue},
                                       {SIGHUP, kServiceControlInterrogate},
                                       {SIGPWR, kServiceControlShutdown},
                                       {SIGQUIT, 0}};
  for (const auto& [signal, control] : cases) EXPECT_EQ(ServiceControlOfSignal(signal), control) << signal;
}

TEST(ServiceHost, WaiterReturnsSignalsWakeUpsAndTimeOuts) {
  // Has to come first: unblocked, the SIGUSR1 sent below would end the process by its default
  // action.
  AsAService service;
  CServiceSignalWaiter waiter;
  ASSERT_TRUE(waiter.IsOpen());
  EXPECT_EQ(waiter.Wait(0), -1);
  // Sent to this thread only, where it is blocked: it waits in the signalfd.
  ASSERT_EQ(pthread_kill(pthread_self(), SIGUSR1), 0);
  EXPECT_EQ(waiter.Wait(5000), SIGUSR1);
  // The wake may come before or during the wait. Both must give 0, so an early wake has to be
  // kept.
  std::thread waker([&waiter] { waiter.Wake(); });
  EXPECT_EQ(waiter.Wait(5000), 0);
  waker.join();
  // The wake was used up by the wait before; one left over would return 0 here.
  EXPECT_EQ(waiter.Wait(10), -1);
}

// A service manager's notification socket in a temporary folder, named by
// NOTIFY_SOCKET while it lives.
class NotifySocket {
 public:
  NotifySocket() {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s/notify", folder_.path().c_str());
    // Taken from the address and not the folder, so that NOTIFY_SOCKET names exactly the path that
    // was bound.
    path_ = address.sun_path;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~NotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    close(fd_);
  }
  // A copy would close the same descriptor twice.
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The next datagram, or "" when none comes within a second.
  std::string Receive() {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, 1000) != 1) return "";
    char buffer[512];
    // One recv takes one whole datagram, so two notifications never run together; bytes past 512
    // would be cut off.
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  testing::TempDir folder_;
  std::string path_;
  int fd_ = -1;
};

TEST(ServiceHost, NotifyReachesTheManagersSocket) {
  NotifySocket manager;
  EXPECT_TRUE(NotifyServiceManager("READY=1\nSTATUS=Running"));
  EXPECT_EQ(manager.Receive(), "READY=1\nSTATUS=Running");
  EXPECT_TRUE(NotifyServiceManager("STOPPING=1"));
  EXPECT_EQ(manager.Receive(), "STOPPING=1");
}

TEST(ServiceHost, NotifyWithoutLibsystemdIsAFailedSend) {
  NotifySocket manager;
  SetSystemdLibraryForTest("libvireloft-absent.so.9");
  EXPECT_FALSE(NotifyServiceManager("STATUS=Running"));
  SetSystemdLibraryForTest(nullptr);
  EXPECT_EQ(manager.Receive(), "");
  // The same message now arrives, so the failed load is not remembered once the library name is
  // reset.
  EXPECT_TRUE(NotifyServiceManager("STATUS=Running"));
  EXPECT_EQ(manager.Receive(), "STATUS=Running");
}

TEST(ServiceHost, NotifyNeedsAManager) {
  unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(StartedByServiceManager());
  EXPECT_FALSE(NotifyServiceManager("STATUS=Running"));
}

}  // namespace
}  // namespace vireloft::platform
