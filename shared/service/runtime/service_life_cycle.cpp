/*
 * Carries the service from its start to its exit: it picks between running under the service
 * manager and running in the foreground, turns signals into control requests and reports state
 * back. One thread runs RunService, which becomes the main loop, while another waits for signals
 * and calls OnControlRequest. The two meet in flags guarded by stateLock: requests set them and
 * wake the loop, which acts on them. Stopping is a handshake, in which stopRequested asks the loop
 * to end and RunService answers by setting finished as its last step. The file also prepares the
 * data its crash callback uses to free the ports, note the last folder and start the program
 * again.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "shared/base/io/files.h"
#include "shared/base/log/log_codes.h"
#include "shared/base/time/date.h"
#include "shared/core/config/config_keys.h"
#include "shared/core/log/log_file.h"
#include "shared/platform/crash/crash_handler.h"
#include "shared/platform/process/spawn.h"
#include "shared/platform/service/service_host.h"
#include "shared/platform/threads/thread_checker.h"
#include "shared/platform/threads/wake_event.h"
#include "shared/service/app/application.h"
#include "shared/service/control/service_server.h"
#include "shared/service/shell/help_topic.h"
#include "shared/service/shell/message_box.h"

extern char** environ;

namespace vireloft {

// Shared by all reports and never reset here, so each pending or paused report carries a higher
// number than the one before.
uint32_t CServiceApp::checkPoint = 1;

namespace {

constexpr uint32_t kStartWaitHintMs = 3000;
constexpr uint32_t kStopWaitHintMs = 15000;

constexpr char kDesktopQuestion[] =
    "Are you sure you want to run this service as a normal executable?\nIf you have launched this "
    "application in "
    "error, please use the Windows Service Control Manager to start the service correctly";
constexpr char kNoControlServerQuestion[] =
    "Service Error: Please refer to the help files on Configuring this product for the first time and "
    "getting "
    "started.\nWould you like to open this helpfile now?";

// What the fault handler needs, prepared at start-up: it may not allocate.
struct CrashState {
  // A value of -1 marks a slot with nothing to close.
  int listeningFds[2] = {-1, -1};
  int restart = 0;  // desktop run: start the program again
  char programPath[4096] = {};
  char* restartArgv[3] = {nullptr, nullptr, nullptr};
  char lastFolder[1024] = {};
  int crashCount = 0;
};
CrashState g_crash;
char g_restartOption[] = "-restart";

// Appends at the used position and cuts what does not fit, keeping one byte for the terminator.
// With size 8 and used 5, two characters are added and the terminator lands in index 7.
void AppendText(char* buffer, size_t size, size_t& used, const char* text) {
  while (*text != '\0' && used + 1 < size) buffer[used++] = *text++;
  buffer[used] = '\0';
}

// The digits come out last first, so 305 is stored as 5, 0, 3 and then copied backwards. A
// negative value is written as 0, and the do loop makes 0 itself give one digit.
void AppendNumber(char* buffer, size_t size, size_t& used, long value) {
  char digits[24];
  int n = 0;
  if (value < 0) value = 0;
  do {
    digits[n++] = char('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0 && used + 1 < size) buffer[used++] = digits[--n];
  buffer[used] = '\0';
}

// Runs inside the fault handler: async-signal-safe calls only.
void OnCrash(int /*signal*/) {
  ++g_crash.crashCount;
  if (g_crash.crashCount == 1) {
    // The port is free for the new instance at once.
    for (int& fd : g_crash.listeningFds) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  // Without a noted folder no file is written. The name joins the time and the crash count, as in
  // logs/stacktrace1700000000_1.log, and is relative to the current directory.
  if (g_crash.lastFolder[0] != '\0') {
    char path[128];
    size_t used = 0;
    AppendText(path, sizeof(path), used, "logs/stacktrace");
    AppendNumber(path, sizeof(path), used, long(::time(nullptr)));
    AppendText(path, sizeof(path), used, "_");
    AppendNumber(path, sizeof(path), used, g_crash.crashCount);
    AppendText(path, sizeof(path), used, ".log");
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      static const char kHead[] = "Mailbox folder accessed:";
      (void)!::write(fd, kHead, sizeof(kHead) - 1);
      (void)!::write(fd, g_crash.lastFolder, strlen(g_crash.lastFolder));
      (void)!::write(fd, "\n\n", 2);
      ::close(fd);
    }
  }
  if (g_crash.restart != 0 && g_crash.programPath[0] != '\0') {
    // Cleared before the fork, so a further fault in this process does not start a second
    // instance. A child whose execve fails leaves through _exit, without running the exit handlers
    // it inherited.
    g_crash.restart = 0;
    const pid_t child = ::fork();
    if (child == 0) {
      ::execve(g_crash.programPath, g_crash.restartArgv, environ);
      ::_exit(127);
    }
  }
}

}  // namespace

// Copies the text, cut to 1023 bytes, so the fault handler does not depend on the caller's memory.
// Null or an empty text clears the note.
void SetCrashLastFolder(const char* text) {
  size_t used = 0;
  g_crash.lastFolder[0] = '\0';
  if (text != nullptr) AppendText(g_crash.lastFolder, sizeof(g_crash.lastFolder), used, text);
}

void CServiceApp::UpdateStatusRecord(ServiceStatus& status, uint32_t state, uint32_t exitCode,
                                     uint32_t waitHint) {
  status.controlsAccepted = state == platform::kServiceStartPending ? 0 : 7;
  status.exitCode = exitCode;
  status.currentState = state;
  status.waitHint = waitHint;
  // Running and stopped are settled states and carry checkpoint 0. From a fresh counter, start
  // pending gets 1, running 0 and stop pending 2.
  if (state == platform::kServiceRunning || state == platform::kServiceStopped) {
    status.checkPoint = 0;
  } else {
    status.checkPoint = checkPoint++;
  }
}

int CServiceApp::serviceInternalReportStatusToSCMgr(uint32_t state, uint32_t exitCode, uint32_t waitHint) {
  // Outside the service manager there is nobody to tell, and that counts as success, so callers
  // need not check first.
  if (serviceFlag == 0) return 1;
  UpdateStatusRecord(serviceStatus, state, exitCode, waitHint);
  // The first running report goes out before the control server is known to listen. Readiness is
  // added only once RunService has set readyReported.
  const bool ready = state == platform::kServiceRunning && readyReported != 0;
  return platform::NotifyServiceManager(platform::ServiceStatusMessage(state, waitHint, ready)) ? 1 : 0;
}

int CServiceApp::StartApplication() {
  // Declared before the threads that refer to it; both paths join their thread before returning,
  // so it outlives them.
  platform::CServiceSignalWaiter waiter;
  if (platform::StartedByServiceManager()) {
    // The first thread is the dispatcher: the service runs on its own
    // thread, controls arrive here as signals.
    std::thread service([this, &waiter] {
      // A signal stack belongs to a single thread, so it is set up and released on the service
      // thread itself.
      void* stack = platform::SetUpThreadSignalStack();
      serviceInternalStart();
      waiter.Wake();
      platform::ReleaseThreadSignalStack(stack);
    });
    for (;;) {
      const int signal = waiter.Wait(-1);
      // Zero is the end signalled by Wake. A negative result ends the loop only if the waiter is
      // no longer open; otherwise the wait is simply repeated.
      if (signal == 0 || (signal < 0 && !waiter.IsOpen())) break;
      if (signal > 0) OnControlRequest(platform::ServiceControlOfSignal(signal));
    }
    service.join();
    return 1;
  }
  // Not started by the service manager (the dispatcher's error 1063).
  if (ShowMessage(nullptr, kMessageQuestion, "Service", kDesktopQuestion, nullptr) != kAnswerYes) {
    // No service body will run to set this, and OnControlStop waits for it, so without this line
    // declining would hang.
    SetFinished(1);
    OnControlStop();
    return 1;
  }
  if (log != nullptr)
    log->LogF(kLogService, kLogGeneral,
              "Running in the foreground (not started by the service manager): Ctrl-C or SIGTERM stops it");
  // A desktop run: INT and TERM stop, USR1 and USR2 pause and continue.
  std::thread signals([this, &waiter] {
    for (;;) {
      const int signal = waiter.Wait(-1);
      if (signal == 0 || (signal < 0 && !waiter.IsOpen())) return;
      if (signal > 0) OnControlRequest(platform::ServiceControlOfSignal(signal));
    }
  });
  // Here the roles are swapped: the first thread runs the service body and the helper takes the
  // signals. The helper has to be woken after the body ends, or the join would not return.
  RunService();
  waiter.Wake();
  signals.join();
  return 1;
}

void CServiceApp::serviceInternalStart() {
  if (log != nullptr) log->LogF(kLogService, kLogGeneral, "Running under the service manager");
  serviceStatus = ServiceStatus{};
  serviceFlag = 1;
  serviceInternalReportStatusToSCMgr(platform::kServiceStartPending, 0, kStartWaitHintMs);
  serviceStatus.checkPoint = 0;
  serviceInternalReportStatusToSCMgr(platform::kServiceRunning, 0, 0);
  // Relative paths such as the logs folder depend on this directory, so a failure ends the start
  // before RunService.
  if (chdir(folder.c_str()) != 0) {
    CStrBuf line;
    line.Format("Service couldn't change to directory '%s'", folder.c_str());
    if (log != nullptr) {
      log->Log(kLogService, kLogVerbose, line.c_str());
      log->Flush(1);
    }
    platform::NotifyServiceManager(std::string("STATUS=") + line.c_str());
    exitStatus = 1;
    return;
  }
  if (log != nullptr)
    log->LogF(kLogService, kLogVerbose, "Service running in directory '%s'", folder.c_str());
  RunService();
}

// Runs on the thread that waits for signals. Pause and continue only leave a flag here and the
// loop does the work later, whereas stop and shutdown block until the service body has finished.
void CServiceApp::OnControlRequest(int control) {
  switch (control) {
    case platform::kServiceControlStop:
      if (log != nullptr) log->Log(kLogService, kLogGeneral, "Stop");
      OnControlStop();
      // Returns past the common report at the end, as OnControlStop has already reported the
      // stopped state.
      return;
    case platform::kServiceControlPause: {
      if (log != nullptr) log->Log(kLogService, kLogGeneral, "Pause");
      if (serviceFlag != 0) {
        serviceStatus.currentState = platform::kServicePaused;
        serviceInternalReportStatusToSCMgr(platform::kServicePaused, serviceStatus.exitCode,
                                           serviceStatus.waitHint);
      }
      CMutexLock lock(stateLock);
      // Taken by Tick on its next turn; the wake-up below keeps that turn from waiting out its
      // timeout.
      pauseRequested = 1;
      WakeMainLoop();
      break;
    }
    case platform::kServiceControlContinue: {
      if (log != nullptr) log->Log(kLogService, kLogGeneral, "Continue");
      if (serviceFlag != 0) {
        serviceStatus.currentState = platform::kServiceRunning;
        serviceInternalReportStatusToSCMgr(platform::kServiceRunning, serviceStatus.exitCode,
                                           serviceStatus.waitHint);
      }
      CMutexLock lock(stateLock);
      continueRequested = 1;
      WakeMainLoop();
      break;
    }
    case platform::kServiceControlInterrogate:
      break;
    case platform::kServiceControlShutdown:
      if (log != nullptr) {
        log->Log(kLogService, kLogCritical, "System Shutdown");
        log->Flush(1);
      }
      OnControlStop();
      break;
    default:
      if (log != nullptr) log->LogF(kLogService, kLogGeneral, "Unknown %d", control);
      break;
  }
  serviceInternalReportStatusToSCMgr(serviceStatus.currentState, serviceStatus.exitCode,
                                     serviceStatus.waitHint);
}

// True as long as no stop was requested, so it says nothing about whether the loop has started or
// already ended.
bool CServiceApp::IsRunning() {
  CMutexLock lock(stateLock);
  return stopRequested == 0;
}

// More than a query: a waiting continue request is carried out here, on the caller's thread. The
// flag is cleared first so that no second caller repeats it, and the lock is released because
// Continue takes it again.
bool CServiceApp::IsPaused() {
  CMutexLock lock(stateLock);
  if (continueRequested != 0) {
    continueRequested = 0;
    lock.Unlock();
    Continue();
    lock.Lock();
  }
  return paused != 0;
}

void CServiceApp::SetFinished(int value) {
  CMutexLock lock(stateLock);
  finished = value;
}

bool CServiceApp::IsFinished() {
  CMutexLock lock(stateLock);
  return finished != 0;
}

// Asks for the stop but does not wait for it. OnStop runs before the flag is set, and callers that
// need the end, such as OnControlStop, wait for IsFinished themselves.
void CServiceApp::Stop(const char* reason) {
  if (log != nullptr) log->Log(kLogMessage, kLogDebug, "Stopping...");
  OnStop();
  {
    CMutexLock lock(stateLock);
    stopRequested = 1;
  }
  WakeMainLoop();
  if (log != nullptr) {
    log->Log(kLogMessage, kLogDebug, "Updating Status...");
    if (log->Passes(kLogMessage, kLogDebug)) {
      log->LogF(kLogMessage, kLogDebug, "Stopped (%s)", reason != nullptr ? reason : "");
    } else {
      log->Log(kLogMessage, kLogGeneral, "Stopped");
    }
  }
  if (serviceFlag != 0) {
    serviceStatus.checkPoint = 0;
    serviceInternalReportStatusToSCMgr(platform::kServiceStopPending, 0, kStopWaitHintMs);
  }
}

void CServiceApp::Pause() {
  {
    CMutexLock lock(stateLock);
    paused = 1;
  }
  OnPause();
  WriteRunState("Paused");
  if (log != nullptr) log->Log(kLogMessage, kLogGeneral, "Paused");
  serviceStatus.currentState = platform::kServicePaused;
  serviceInternalReportStatusToSCMgr(platform::kServicePaused, serviceStatus.exitCode,
                                     serviceStatus.waitHint);
}

void CServiceApp::Continue() {
  {
    CMutexLock lock(stateLock);
    paused = 0;
  }
  OnContinue();
  WriteRunState("Running");
  if (log != nullptr) log->Log(kLogMessage, kLogGeneral, "Restarted");
  if (serviceFlag != 0) {
    serviceStatus.currentState = platform::kServiceRunning;
    serviceInternalReportStatusToSCMgr(platform::kServiceRunning, serviceStatus.exitCode,
                                       serviceStatus.waitHint);
  }
}

// Ends a pause, requests the stop and waits until the service body has finished. It must not be
// called from the thread running RunService, since that thread sets finished only at its end and
// would wait for itself. Once a call has completed, later calls return at once.
void CServiceApp::OnControlStop() {
  {
    CMutexLock lock(stateLock);
    if (controlStopDone != 0) return;
  }
  if (IsPaused()) Continue();
  if (IsRunning()) {
    if (log != nullptr) log->Log(kLogMessage, kLogGeneral, "Awaiting stop...");
    Stop("Shutdown");
  }
  while (!IsFinished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (serviceFlag != 0) {
    serviceStatus.checkPoint = 0;
    serviceInternalReportStatusToSCMgr(platform::kServiceStopped, 0, 0);
  }
  CMutexLock lock(stateLock);
  // Set last, so ExitInstance skips its own stop and wait only when this one is complete.
  controlStopDone = 1;
}

int CServiceApp::ExitInstance() {
  if (log != nullptr) {
    log->Log(kLogService, kLogCritical, "Exiting");
    log->Flush(1);
  }
  bool stopDone = false;
  {
    CMutexLock lock(stateLock);
    stopDone = controlStopDone != 0;
  }
  if (!stopDone) {
    if (IsPaused()) Continue();
    if (IsRunning()) Stop("ExitInstance");
    while (!IsFinished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (serviceFlag != 0) serviceInternalReportStatusToSCMgr(platform::kServiceStopped, 0, 0);
  return 0;
}

// With logoff 0 the session itself is ending, so components are shut down and a stop is requested
// without waiting for it. A mere logoff is only logged and the service keeps running.
int CServiceApp::OnEndSession(int logoff) {
  if (logoff == 0) {
    if (log != nullptr) {
      log->Log(kLogService, kLogCritical, "Windows EndSession: Shutdown");
      log->Flush(1);
    }
    ShutdownComponents();
    Stop("QueryEndSession");
  } else if (log != nullptr) {
    log->Log(kLogService, kLogCritical, "Windows EndSession: User/console LogOff");
    log->Flush(1);
  }
  return 1;
}

// Whichever branch is taken, the function reaches Shutdown and SetFinished at the bottom, because
// other threads may be waiting on that flag. The three branches that cannot run the loop set
// exitStatus to 1.
void CServiceApp::RunService() {
  // The service body's thread is the main loop's from here to the end.
  platform::CMainLoopThreadScope mainLoopThread;
  SetFinished(0);
  if (CApplication::StartApplication() == 0) {
    if (log != nullptr) log->Log(kLogService, kLogFull, "Failed to start.");
    exitStatus = 1;
  } else if (controlServer == nullptr) {
    if (AskUser(kMessageQuestion, kNoControlServerQuestion) == kAnswerYes)
      OpenHelpTopic(programName.c_str(), nullptr, nullptr, 0);
    exitStatus = 1;
  } else if (controlServer->listening == 0 && controlServer->sslListening == 0) {
    if (log != nullptr) {
      log->LogF(
          kLogService, kLogCritical,
          "The service configuration and control server could not be started (%s), the application will "
          "exit. Please check your host bind settings (%s)",
          controlServer->lastBindError.c_str(), controlServer->bindHost.c_str());
    }
    exitStatus = 1;
  } else {
    // Comes after the listening check because it copies the socket handles that a crash has to
    // close.
    InstallCrashHandler();
    PrintStartNote();
    StartComponents();
    if (updater != nullptr) updater->Start(0, 0);
    if (serviceFlag != 0) {
      // Ready means the control server answers.
      readyReported = 1;
      serviceInternalReportStatusToSCMgr(serviceStatus.currentState, serviceStatus.exitCode,
                                         serviceStatus.waitHint);
    }
    RunLoop();
  }
  updater.reset();  // its thread ends with it
  Shutdown();
  if (log != nullptr) log->Flush(1);
  // Stays last, after the final log flush: a thread waiting in OnControlStop or ExitInstance goes
  // on as soon as it sees this.
  SetFinished(1);
}

void CServiceApp::InstallCrashHandler() {
  if (log != nullptr) log->Log(kLogService, kLogFull, "Setting up handlers");
  if (controlServer != nullptr) {
    g_crash.listeningFds[0] = controlServer->socket.handle;
    g_crash.listeningFds[1] = controlServer->sslSocket != nullptr ? controlServer->sslSocket->handle : -1;
  }
  std::string path = ProgramPath;
  // The working directory may have changed since the start, so a relative path is joined to the
  // start folder: ./bin/app started in /opt/x becomes /opt/x/./bin/app. A bare name has no folder
  // to join and is replaced by the program in the service folder.
  if (!path.empty() && path[0] != '/' && path.find('/') != std::string::npos) path = startFolder + "/" + path;
  if (path.find('/') == std::string::npos) path = folder + "/" + programName;
  // The path has to fit with its terminator, so at most 4095 characters. A longer one is not
  // stored, and without a stored path OnCrash starts nothing.
  if (path.size() < sizeof(g_crash.programPath)) {
    memcpy(g_crash.programPath, path.c_str(), path.size() + 1);
    g_crash.restartArgv[0] = g_crash.programPath;
    g_crash.restartArgv[1] = g_restartOption;
    g_crash.restartArgv[2] = nullptr;
    // Under systemd the unit restarts the service: a child of the dead
    // main process would die with the unit's control group.
    g_crash.restart = serviceFlag == 0 ? 1 : 0;
  }
  platform::CrashReportTarget target;
  target.logsFolder = "logs";
  target.prefix = programName;
  target.suffix = "-" + version;
  target.extension = build;
  platform::InstallCrashHandler(target);
  // Registered once g_crash is filled, so the callback finds its handles and path ready.
  platform::SetCrashCallback(OnCrash);
}

}  // namespace vireloft
