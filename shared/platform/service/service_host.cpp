/*
 * Turns service states into systemd notification text and turns incoming signals or a wake-up from
 * another thread into a single integer. Outgoing messages pass a check of the environment, then a
 * lazy load of libsystemd, before they reach sd_notify. Incoming signals must first be blocked, so
 * that they stay pending for the waiter's descriptor instead of taking their default action. The
 * number Wait returns can then be mapped to a control code.
 */
#include "shared/platform/service/service_host.h"

#include "shared/platform/loader/lazy_library.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vireloft::platform {

namespace {

constexpr const char* kSystemdLibrary = "libsystemd.so.0";

// Null until the library loads, so call it only after Load has succeeded.
decltype(&::sd_notify) sdNotify = nullptr;

CLazyLibrary& SystemdLibrary() {
  static CLazyLibrary library(kSystemdLibrary, {{"sd_notify", &sdNotify}});
  return library;
}

}  // namespace

bool StartedByServiceManager() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

std::string ServiceStatusMessage(uint32_t state, uint32_t waitHintMs, bool ready) {
  // Milliseconds become microseconds: a hint of 1500 gives 1500000. The widening comes before the
  // multiplication, because 32 bits would overflow from 4294968 ms on.
  const std::string extend = "\nEXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t(waitHintMs) * 1000);
  switch (state) {
    case kServiceStartPending:
      return "STATUS=Starting" + (waitHintMs > 0 ? extend : std::string());
    case kServiceRunning:
      return ready ? "READY=1\nSTATUS=Running" : "STATUS=Running";
    case kServicePaused:
      return "STATUS=Paused";
    case kServiceStopPending:
      return "STOPPING=1" + (waitHintMs > 0 ? extend : std::string());
    case kServiceStopped:
      return "STATUS=Stopped";
    default:
      return "STATUS=State " + std::to_string(state);
  }
}

bool NotifyServiceManager(const std::string& message) {
  // Without NOTIFY_SOCKET sd_notify has no manager to tell and answers 0.
  if (!StartedByServiceManager()) return false;
  if (!SystemdLibrary().Load()) return false;
  // The first argument 0 leaves NOTIFY_SOCKET in the environment, so later messages still find the
  // manager. A negative result is an error and counts as not sent.
  return sdNotify(0, message.c_str()) > 0;
}

void SetSystemdLibraryForTest(const char* soname) {
  SystemdLibrary().SetNameForTest(soname != nullptr ? soname : kSystemdLibrary);
}

void ServiceSignalSet(sigset_t* set) {
  sigemptyset(set);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGPWR, SIGHUP}) sigaddset(set, s);
}

bool BlockServiceSignals() {
  sigset_t set;
  ServiceSignalSet(&set);
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  // With SIGPIPE ignored, writing to a closed pipe or socket fails with EPIPE instead of ending
  // the process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  return ::sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

int ServiceControlOfSignal(int signal) {
  switch (signal) {
    case SIGTERM:
    case SIGINT:
      return kServiceControlStop;
    case SIGUSR1:
      return kServiceControlPause;
    case SIGUSR2:
      return kServiceControlContinue;
    case SIGHUP:
      return kServiceControlInterrogate;
    case SIGPWR:
      return kServiceControlShutdown;
    default:
      return 0;
  }
}

CServiceSignalWaiter::CServiceSignalWaiter() {
  sigset_t set;
  ServiceSignalSet(&set);
  // Non-blocking, so a read after poll returns at once even if the signal is no longer pending.
  signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  eventFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

CServiceSignalWaiter::~CServiceSignalWaiter() {
  if (signalFd_ >= 0) ::close(signalFd_);
  if (eventFd_ >= 0) ::close(eventFd_);
}

int CServiceSignalWaiter::Wait(int timeoutMs) {
  if (!IsOpen()) return -1;
  pollfd fds[2] = {{signalFd_, POLLIN, 0}, {eventFd_, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, 2, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    break;
  }
  // Signals go first. If a wake-up is also due, its count stays in the eventfd and the next Wait
  // sees it.
  if ((fds[0].revents & POLLIN) != 0) {
    signalfd_siginfo info{};
    if (::read(signalFd_, &info, sizeof(info)) == ssize_t(sizeof(info))) return int(info.ssi_signo);
  }
  if ((fds[1].revents & POLLIN) != 0) {
    uint64_t count = 0;
    // Reading resets the counter to zero, so three Wake calls before this point yield a single 0.
    if (::read(eventFd_, &count, sizeof(count)) == ssize_t(sizeof(count))) return 0;
  }
  return -1;
}

void CServiceSignalWaiter::Wake() {
  const uint64_t one = 1;
  // A full counter still wakes the waiter; nothing to do on failure.
  (void)!::write(eventFd_, &one, sizeof(one));
}

}  // namespace vireloft::platform
