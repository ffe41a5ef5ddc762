#pragma once

#include <signal.h>

#include <cstdint>
#include <string>

namespace vireloft::platform {

// The seam to systemd, which plays the service manager's part: status
// messages go out through sd_notify, controls arrive as signals. A process
// counts as started by the service manager when NOTIFY_SOCKET is set.

// Control codes of the service manager, as the service reads them.
inline constexpr int kServiceControlStop = 1;
inline constexpr int kServiceControlPause = 2;
inline constexpr int kServiceControlContinue = 3;
inline constexpr int kServiceControlInterrogate = 4;
inline constexpr int kServiceControlShutdown = 5;

// Service states of the status record.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;
inline constexpr uint32_t kServicePaused = 7;

bool StartedByServiceManager();

// The sd_notify text of a state: start pending "STATUS=Starting" with
// EXTEND_TIMEOUT_USEC of the wait hint, running "READY=1" and
// "STATUS=Running" (without READY=1 before the service is ready), paused
// "STATUS=Paused", stop pending "STOPPING=1" with the wait hint, stopped
// "STATUS=Stopped". Lines are separated by "\n".
std::string ServiceStatusMessage(uint32_t state, uint32_t waitHintMs, bool ready);
// Sends the text; false when no manager listens or the send failed.
// libsystemd is opened at the first message sent to a manager, so a run
// without one never loads it.
bool NotifyServiceManager(const std::string& message);
// Tests only, while no other thread notifies: open soname instead of
// libsystemd at the next message (nullptr: libsystemd again).
void SetSystemdLibraryForTest(const char* soname);

// The signals that carry controls: TERM, INT, USR1, USR2, PWR, HUP.
void ServiceSignalSet(sigset_t* set);
// Blocks the service signals in the calling thread (threads started later
// inherit the mask) and ignores SIGPIPE. Call before any thread starts.
bool BlockServiceSignals();
// The control a signal carries: TERM and INT stop, USR1 pause, USR2
// continue, HUP interrogate, PWR shutdown; 0 for any other.
int ServiceControlOfSignal(int signal);

// Waits for the service signals (a signalfd) and for a wake-up another
// thread sends (an eventfd). The signals must be blocked in every thread.
// Wait belongs to one thread; Wake may be called from any.
class CServiceSignalWaiter {
 public:
  CServiceSignalWaiter();
  ~CServiceSignalWaiter();
  CServiceSignalWaiter(const CServiceSignalWaiter&) = delete;
  CServiceSignalWaiter& operator=(const CServiceSignalWaiter&) = delete;

  bool IsOpen() const { return signalFd_ >= 0 && eventFd_ >= 0; }
  // The signal number that arrived, 0 when woken, -1 on time-out or error.
  // timeoutMs < 0 waits without limit.
  int Wait(int timeoutMs);
  void Wake();

 private:
  int signalFd_ = -1;
  int eventFd_ = -1;
};

}  // namespace vireloft::platform
