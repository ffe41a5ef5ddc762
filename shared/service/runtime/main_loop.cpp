/*
 * Runs the turns of the service's main loop and the work that hangs on them: waiting on sockets,
 * answering the control server, applying new configurations, retrying servers that could not bind
 * and writing out waiting log lines. PollMultiplexer makes the main wait of a turn through
 * ServeControlServer. Tick handles stop and pause, then calls HousekeepingTick, which counts turns
 * to space out the rarer work. A new configuration is parked in pendingConfiguration under
 * reconfigurationLock, and Reconfigure later puts it in force on the loop's thread. Members such
 * as selectSet, woken, serverPumpResult and moreWork carry what one step saw to a later one, so
 * the order of the steps matters.
 */
#include <algorithm>
#include <cstring>

#include "shared/base/io/files.h"
#include "shared/base/log/log_codes.h"
#include "shared/base/system/system.h"
#include "shared/base/time/date.h"
#include "shared/core/config/config_keys.h"
#include "shared/core/log/log_file.h"
#include "shared/platform/env/env.h"
#include "shared/platform/threads/sync.h"
#include "shared/platform/threads/thread_checker.h"
#include "shared/platform/threads/wake_event.h"
#include "shared/platform/time/clock.h"
#include "shared/service/app/application.h"
#include "shared/service/control/service_server.h"
#include "shared/service/reports/reports_module.h"

namespace vireloft {

namespace {

constexpr int kPausedSelectMs = 1000;
constexpr int kIdleSelectMs = 1000;
// Checked before the step is added, so the sleep value climbs 1, 5, 9 and so on to 497 and ends at
// 501, after 125 turns in a row without useful work.
constexpr int kAdaptiveSleepLimit = 500;
constexpr int kAdaptiveSleepStep = 4;
constexpr int kSlowWorkSeconds = 120;
// Tested only on tenth turns, so it has to stay a multiple of ten. With 805 the test would first
// hold at turn 1610.
constexpr int kSlowWorkTurns = 800;
// Added to the shared retry interval for each server that fails again, so two failing servers
// lengthen it by 10 a round.
constexpr int kRetryIntervalStep = 5;
constexpr int kIdlePassesBeforeComponents = 5;
constexpr int kConfigChangeGraceSeconds = 5;
// An edited configuration file is noticed within this many seconds (one
// stat of the file; its checksum only once its time moved).
constexpr int kConfigCheckSeconds = 2;
// A logged line is on disk within about this long, however quiet the
// service: the loop writes lines that waited half of it and wakes at least
// every quarter while lines wait.
constexpr int64_t kLogLineWaitMs = 500;
constexpr int kLogWaitPollMs = 250;
constexpr int kMaxAffinityCount = 4;
constexpr char kIpLocationFile[] = "data/iplocation.dat";

// Has to begin with the word "listening": ReportBindResult cuts exactly that word off to put a
// capitalised one in its place.
constexpr char kSharedPortText[] =
    "listening on port %ld, but another process is also bound to this port. If you experience difficulties "
    "identify and stop the other process bound to this port";

}  // namespace

int CServiceApp::Initialize(CConfigFile* config, CXmlNode* descriptorRoot) {
  CCriticalSectionLock lock(reconfigurationLock);
  CApplication::Initialize(config, descriptorRoot);
  if (log != nullptr) log->Log(kLogConfig, kLogGeneral, "Initializing Service...");
  // These values stand when there is no configuration: one CPU, with id 1.
  int count = 1;
  int cpu = 1;
  if (config != nullptr) {
    config->GetInt(descriptorRoot, kCpuAffinitySetting, count, nullptr, -1, -1);
    config->GetInt(descriptorRoot, kCpuIdSetting, cpu, nullptr, -1, -1);
  }
  // A count of zero or less leaves the affinity alone. A count of 8 is passed on as 4, and success
  // with a single CPU is not logged.
  if (count >= 1) {
    if (SetCpuAffinity(std::min(count, kMaxAffinityCount), cpu)) {
      if (count != 1 && log != nullptr)
        log->LogF(kLogConfig, kLogDebug, "Running with %ld CPUs", long(count));
    } else if (log != nullptr) {
      log->LogF(kLogConfig, kLogDebug, "Affinity setting for %ld CPUs unsuccessful ", long(count));
    }
  }
  if (controlServer != nullptr) {
    // Configuring and naming come before StartServer, which reads the ports to bind and uses
    // displayName in the lines it logs.
    controlServer->Configure(config, descriptorRoot, nullptr);
    controlServer->displayName.Set("Service");
    StartServer(controlServer.get());
  }
  if (updater != nullptr && config != nullptr) {
    CStrBuf host, user, password;
    int port = 0;
    int type = 0;
    config->GetString(descriptorRoot, kProxyHostSetting, host, nullptr, -1, -1);
    config->GetString(descriptorRoot, kProxyUserSetting, user, nullptr, -1, -1);
    config->GetPassword(descriptorRoot, kProxyPasswordSetting, password, nullptr, -1, -1);
    config->GetInt(descriptorRoot, kProxyPortSetting, port, nullptr, -1, -1);
    config->GetEnum(descriptorRoot, kProxyTypeSetting, type, nullptr, -1, -1);
    // Type 0 means no proxy is handed over, even if a host or user was configured.
    if (type != 0) updater->SetProxy(type, host.c_str(), port, user.c_str(), password.c_str());
  }
  RegisterIpLocationFile(config, descriptorRoot);
  if (log != nullptr) log->Log(kLogMessage, kLogDebug, "Initializing IP locator");
  // The service also runs without the location data: a failed load only leaves a warning, and
  // Initialize still returns 1.
  if (ipLocator.Load(kIpLocationFile) != 0 && log != nullptr) {
    log->Log(kLogWarning, kLogDebug, "IP locator read failed");
  }
  return 1;
}

int CServiceApp::ScheduleReconfigure(std::unique_ptr<CStrBuf> text) {
  CCriticalSectionLock lock(reconfigurationLock);
  if (log != nullptr) log->Log(kLogConfig, kLogVerbose, "Reconfigure scheduled.");
  // Takes ownership of the text. A text that was scheduled earlier and not yet applied is
  // replaced, so the last one wins, and a null pointer cancels it. Nothing is parsed here:
  // HousekeepingTick notices the pending text and calls Reconfigure on the loop's thread.
  pendingConfiguration = std::move(text);
  WakeMainLoop();
  return 1;
}

int CServiceApp::IsReconfigurePending() {
  CCriticalSectionLock lock(reconfigurationLock);
  return pendingConfiguration != nullptr ? 1 : 0;
}

// Compares the file's time first and its checksum second, and parks the new text as if it had been
// scheduled. Returns 1 only when a text was parked. Without a configuration or a path there is
// nothing to watch.
int CServiceApp::CheckConfigFileChanged() {
  CCriticalSectionLock lock(reconfigurationLock);
  if (configuration == nullptr || configuration->Path() == nullptr) return 0;
  const char* path = configuration->Path();
  const int64_t modified = GetFileModifiedTime(path);
  // The applied configuration is the file up to its time (the service's
  // own save comes before it). An edit within the grace after it is taken
  // once the grace has passed, not only when the file changes again.
  if (modified <= configurationTime) return 0;
  const int64_t now = platform::WallClockNow();
  // With configurationTime 1000 and a file time of 1003, checks made from 1000 to 1005 return 0
  // and the check at 1006 goes on to the checksum. A file time of 1006 or later goes on at once. A
  // clock set back before 1000 also ends the grace.
  if (modified <= configurationTime + kConfigChangeGraceSeconds && now >= configurationTime &&
      now <= configurationTime + kConfigChangeGraceSeconds)
    return 0;
  const uint32_t crc = GetFileCrc32(path);
  if (crc == configurationChecksum) return 0;
  // Stored before the text is tried, so a text that Reconfigure refuses is not offered again at
  // every check, only after the content changes.
  configurationChecksum = crc;
  std::unique_ptr<CStrBuf> text = ReadWholeFile(path, nullptr, nullptr, "rb");
  // A file that could not be read leaves an empty buffer rather than null. That still counts as
  // pending, but Reconfigure then skips the replacement and initializes again from the
  // configuration it has.
  pendingConfiguration = text != nullptr ? std::move(text) : std::make_unique<CStrBuf>();
  return 1;
}

// Returns 0 when the text is usable, otherwise logs the reason and returns kIniNoFile. On refusal
// the contents of the target are not to be used, which is why Reconfigure passes a fresh object
// and drops it.
int CServiceApp::LoadNewConfiguration(const CStrBuf& text, CConfigFile& into) {
  // The same load as the file's at start-up: a text that would not start
  // the service (a NUL byte hides all after it) never replaces the running
  // configuration or the file.
  if (into.LoadText(text) == kIniOk && into.itemCount > 0) return 0;
  const char* why = "no configuration section";
  if (text.length < 2) {
    why = "empty";
  } else if (std::memchr(text.data, '\0', size_t(text.length)) != nullptr) {
    why = "it holds a NUL byte";
  }
  if (log != nullptr) {
    log->LogF(kLogWarning, kLogCritical, "New configuration refused (%s): the running configuration stays",
              why);
  }
  return kIniNoFile;
}

// Applies the pending text, if it holds any, and then initializes the service again in either
// case. The order is: parse into a separate object, back up the old configuration, swap, stamp
// version and time, save, initialize. The running configuration is touched only after the new text
// has parsed.
int CServiceApp::Reconfigure() {
  DCHECK_ON_MAIN_LOOP_THREAD();
  CCriticalSectionLock lock(reconfigurationLock);
  // Copied because the configuration that owns the path is destroyed by the swap below, while the
  // path is still needed for the checksum.
  const std::string path =
      configuration != nullptr && configuration->Path() != nullptr ? configuration->Path() : "";
  if (pendingConfiguration != nullptr && pendingConfiguration->length > 0) {
    auto next = std::make_unique<CConfigFile>(path.c_str());
    if (LoadNewConfiguration(*pendingConfiguration, *next) != 0) {
      pendingConfiguration.reset();
      return 1;
    }
    if (log != nullptr) log->Log(kLogConfig, kLogVerbose, "Reconfiguring.");
    if (configuration != nullptr) configuration->Backup(nullptr);
    configuration = std::move(next);
    CStrBuf versionText;
    versionText.Format("%s.%s", version.c_str(), build.c_str());
    configuration->SetString("Default", "ServiceVersion", versionText.c_str());
    CStrBuf updated;
    updated.SetDateTimeText(CachedTime(), true, false);
    configuration->SetString("Default", "ConfigUpdated", updated.c_str());
    if (configuration->Save(nullptr) != 0) {
      if (log != nullptr)
        log->Log(kLogConfig, kLogVerbose, "Failed to write new config file, is the file read-only?");
    } else {
      // The save changed the file, stamps included, so its checksum is taken again. Otherwise
      // CheckConfigFileChanged could mistake the service's own write for an edit.
      configurationChecksum = GetFileCrc32(path.c_str());
      if (log != nullptr) log->Log(kLogConfig, kLogDebug, "Wrote new config file");
    }
  }
  // Cleared before the lock is released. A text scheduled while InitializeFromConfig runs is
  // therefore kept and applied at a later turn.
  pendingConfiguration.reset();
  if (log != nullptr) log->Log(kLogConfig, kLogVerbose, "Starting reconfiguration.");
  if (statisticsManager != nullptr) statisticsManager->Save(true);
  lock.Unlock();
  InitializeFromConfig();
  lock.Lock();
  // Taken after the save, so the file just written does not count as newer than the applied
  // configuration.
  configurationTime = CachedTime();
  if (log != nullptr) log->Log(kLogConfig, kLogVerbose, "Complete.");
  StartComponents();
  return 1;
}

// Returns a copy made under the lock, because Reconfigure may replace the configuration object
// right after. If the object holds no text, one is written out from its contents.
std::string CServiceApp::GetConfigText() {
  CCriticalSectionLock lock(reconfigurationLock);
  if (configuration == nullptr) return std::string();
  if (configuration->Text() != nullptr) return configuration->Text();
  CStrBuf text;
  configuration->Write(text);
  return text.c_str();
}

// Returns 1 for a normal turn and 0 once a stop was requested and the closing work is done. A stop
// that arrives during a pause ends the inner loop first; that call still returns 1, and the next
// one does the closing work.
int CServiceApp::Tick() {
  DCHECK_ON_MAIN_LOOP_THREAD();
  if (!IsRunning()) {
    // Replies in progress go out before the statistics and the log close.
    if (controlServer != nullptr) {
      while (controlServer->Poll(nullptr)) SleepMs(0);
    }
    if (statisticsManager != nullptr) statisticsManager->Save(true);
    FlushWaitingLogs(0);
    if (log != nullptr) log->Flush(1);
    return 0;
  }
  logLinesWaiting = FlushWaitingLogs(kLogLineWaitMs);
  bool pause = false;
  {
    // The request is taken and cleared in one locked step, so it is acted on once. Pause is called
    // after the lock is released because it takes stateLock itself.
    CMutexLock lock(stateLock);
    pause = pauseRequested != 0;
    pauseRequested = 0;
  }
  if (pause) Pause();
  // IsPaused also carries out a waiting continue request, so this condition is what ends the
  // pause. Meanwhile the control server, configuration changes and logs are still served, but the
  // socket objects are not.
  while (IsPaused() && IsRunning()) {
    selectSet.Clear();
    ServeControlServer(selectSet, logLinesWaiting ? kLogWaitPollMs : kPausedSelectMs);
    HousekeepingTick();
    logLinesWaiting = FlushWaitingLogs(kLogLineWaitMs);
  }
  HousekeepingTick();
  return 1;
}

bool CServiceApp::FlushWaitingLogs(int64_t maxWaitMs) {
  DCHECK_ON_MAIN_LOOP_THREAD();
  bool waiting = false;
  // Each log is flushed even after an earlier one reported waiting lines; the result is true if at
  // least one still has some.
  auto flush = [&](CLogFile* file) {
    if (file != nullptr && file->FlushWaiting(maxWaitMs)) waiting = true;
  };
  flush(log.get());
  for (const auto& component : components) flush(component->log.get());
  if (controlServer != nullptr) flush(controlServer->CServiceObject::log.get());
  return waiting;
}

int CServiceApp::HousekeepingTick() {
  DCHECK_ON_MAIN_LOOP_THREAD();
  int pumped = 0;
  // The control server is polled on even turns only. serverPumpResult keeps its value through the
  // odd turn, where PollMultiplexer may still read it.
  if (turn % 2 == 0) {
    if (controlServer != nullptr) {
      serverPumpResult = controlServer->Poll(&selectSet) ? 1 : 0;
      pumped = serverPumpResult;
    }
    if (turn % 10 == 0) {
      const int64_t now = CachedTime();
      if (statisticsManager != nullptr) statisticsManager->Advance(now);
      if (reportsEnabled != 0 && reportsModule != nullptr) reportsModule->PublishDue();
      bool reconfigured = false;
      if (IsReconfigurePending() != 0 && IsRunning()) {
        Reconfigure();
        reconfigured = true;
      }
      // Due when more than 120 seconds have passed or the turn count reaches 800. With
      // lastSlowWork at 1000, the first tenth turn at 1121 or later does it. If Reconfigure just
      // ran, the updater's flag is left for the next time, as everything was initialized a moment
      // ago.
      if (now > lastSlowWork + kSlowWorkSeconds || turn % kSlowWorkTurns == 0) {
        if (!reconfigured) {
          // A refreshed data file is read again by the objects that use it.
          if (updater != nullptr && updater->TakeUpdatedFlag()) InitializeFromConfig();
          if (now > lastSlowWork + kSlowWorkSeconds) lastSlowWork = now;
        } else if (now > lastSlowWork + kSlowWorkSeconds) {
          lastSlowWork = now;
        }
        SleepMs(0);
        if (statisticsManager != nullptr) statisticsManager->Save(false);
        // Restarts the count, and the increment at the end makes the next turn number 1.
        turn = 0;
      }
    }
  }
  // An edit found here is applied at the next tenth turn; a pending text
  // makes the turns between quick.
  const int64_t wallNow = platform::WallClockNow();
  // The second test covers a wall clock that was set back: without it no check would happen until
  // the old time was reached again.
  if (wallNow >= lastConfigCheck + kConfigCheckSeconds || wallNow < lastConfigCheck) {
    lastConfigCheck = wallNow;
    CheckConfigFileChanged();
  }
  ++turn;
  return pumped;
}

void CServiceApp::PollMultiplexer(int busy) {
  DCHECK_ON_MAIN_LOOP_THREAD();
  selectSet.Clear();
  // The size is fixed here because idle work or a Poll may change the list. Objects added
  // meanwhile have nothing in selectSet yet and wait for the next turn, and the loop below also
  // checks the current size in case the list shrank.
  const size_t count = socketObjects.size();
  for (size_t i = 0; i < count; ++i) {
    CMultiplexer* object = socketObjects[i];
    if (object != nullptr && object->running != 0) object->PrepareSelect(selectSet);
  }
  // The one wait of the turn: it ends when a socket or the wake-up is ready,
  // and no later than the earliest due time the objects asked for.
  int timeout = busy != 0 || moreWork != 0 ? 0 : (logLinesWaiting ? kLogWaitPollMs : kIdleSelectMs);
  // Limits only shorten the wait and a negative one means none. With log lines waiting the start
  // is 250; an object's limit of 100 and an idle limit of 40 bring it down to 40.
  if (selectSet.WaitLimit() >= 0 && selectSet.WaitLimit() < timeout) timeout = selectSet.WaitLimit();
  const int dueLimit = timeout > 0 ? IdleWaitLimitMs() : -1;
  if (dueLimit >= 0 && dueLimit < timeout) timeout = dueLimit;
  bool activity = false;
  if (ServeControlServer(selectSet, timeout) == 0) {
    ++idlePasses;
    adaptiveSleep = 1;
    OnIdle(idlePasses);
  } else {
    idlePasses = 0;
    activity = true;
  }
  moreWork = 0;
  for (size_t i = 0; i < count && i < socketObjects.size(); ++i) {
    CMultiplexer* object = socketObjects[i];
    if (object != nullptr && object->running != 0 && object->Poll(&selectSet)) moreWork = 1;
  }
  // Work for the next turns (a wake-up, a control request) is no reason to
  // pause; ready sockets that nobody took are.
  if (activity && moreWork == 0 && serverPumpResult == 0 && !woken && !ControlServerReady()) {
    if (adaptiveSleep < kAdaptiveSleepLimit) adaptiveSleep += kAdaptiveSleepStep;
    selectSet.WaitForOthers(adaptiveSleep);
  } else {
    adaptiveSleep = 1;
  }
}

// Lets long work on the loop's thread answer control requests in between. It does nothing inside
// itself, during an action, or within kBusyServeMs of the last time. The local set leaves the
// turn's selectSet and its results untouched.
void CServiceApp::ServeControlWhileBusy() {
  DCHECK_ON_MAIN_LOOP_THREAD();
  if (controlServer == nullptr || servingWhileBusy || actionDepth > 0) return;
  const int64_t now = platform::Env::Current()->MonotonicNanoseconds() / 1000000;
  if (now - lastBusyServeMs < kBusyServeMs) return;
  lastBusyServeMs = now;
  servingWhileBusy = true;
  for (int pass = 0; pass < kBusyServePasses; ++pass) {
    CSelectSet set;
    controlServer->PrepareSelect(set);
    if (!set.WaitAny(0) || !controlServer->Poll(&set)) break;
  }
  servingWhileBusy = false;
}

int CServiceApp::ServeControlServer(CSelectSet& set, int timeoutMs) {
  DCHECK_ON_MAIN_LOOP_THREAD();
  woken = false;
  // Remembers where the control server's handles begin. If the socket objects added 3 handles,
  // indexes 0 to 2 are theirs and ControlServerReady looks from index 3 on.
  controlHandlesFrom = set.Handles().size();
  // Returns without waiting so that the turns before Reconfigure pass quickly. PollMultiplexer
  // counts such a turn as idle.
  if (IsReconfigurePending() != 0) return 0;
  if (controlServer != nullptr) controlServer->PrepareSelect(set);
  const int wakeHandle = MainLoopWake().Handle();
  if (wakeHandle >= 0) set.Add(wakeHandle, true);
  const bool ready = set.WaitAny(timeoutMs);
  // The wake-up has to be drained, or it would stay readable and end every later wait at once.
  if (ready && wakeHandle >= 0 && set.IsReadable(wakeHandle)) woken = MainLoopWake().Drain();
  return ready ? 1 : 0;
}

bool CServiceApp::ControlServerReady() const {
  const std::vector<int>& handles = selectSet.Handles();
  const int wakeHandle = MainLoopWake().Handle();
  for (size_t i = controlHandlesFrom; i < handles.size(); ++i) {
    // The wake handle sits in the same range but is no control request; it is reported through
    // woken instead.
    if (handles[i] != wakeHandle && selectSet.IsReady(handles[i])) return true;
  }
  return false;
}

int CServiceApp::OnIdle(int passes) {
  DCHECK_ON_MAIN_LOOP_THREAD();
  const int64_t now = CachedTime();
  // One time and one interval serve the whole list, and the interval also grows while the list is
  // being walked.
  if (now - lastServerRetry > serverRetryInterval) {
    for (auto it = serverRetryList.begin(); it != serverRetryList.end();) {
      if (TryStartServer(*it) != 0) {
        it = serverRetryList.erase(it);
      } else {
        serverRetryInterval += kRetryIntervalStep;
        ++it;
      }
    }
    lastServerRetry = now;
  }
  if (passes > kIdlePassesBeforeComponents) {
    for (size_t i = 0; i < components.size(); ++i) {
      CServiceComponent* component = components[i].get();
      // A component that returns nonzero ends this idle pass: the components after it and
      // OnIdleAll are not called.
      if (component->active != 0 && component->OnIdle(passes) != 0) return 0;
    }
  }
  OnIdleAll(passes);
  return 0;
}

// Starts the object and lists it for PollMultiplexer. The list holds plain pointers and does not
// own them, so an object has to outlive its entry.
int CServiceApp::AddSocketObject(CMultiplexer* object) {
  DCHECK_ON_MAIN_LOOP_THREAD();
  if (object == nullptr) return 0;
  object->Start();
  socketObjects.push_back(object);
  return 0;
}

void CServiceApp::StartComponents() {
  DCHECK_ON_MAIN_LOOP_THREAD();
  // The list is rebuilt from nothing, so calling this again after a reconfiguration does not enter
  // the server twice.
  socketObjects.clear();
  const WebAdministrationHooks& hooks = GetWebAdministrationHooks();
  if (webAdministrationModule == nullptr || hooks.server == nullptr) return;
  CServerMultiplexer* server = hooks.server(webAdministrationModule);
  if (webAdministrationModule->active != 0) {
    // Builds the page tree and asks for the listener.
    webAdministrationModule->Start();
    AddSocketObject(server);
  } else if (server != nullptr) {
    server->Stop();
  }
}

int CServiceApp::StopSocketObjects() {
  DCHECK_ON_MAIN_LOOP_THREAD();
  for (CMultiplexer* object : socketObjects) {
    if (object != nullptr) object->Stop();
  }
  return 0;
}

// Returns 0 when the server is not listening yet, in which case it is left for OnIdle to retry.
// The search keeps repeated configuration from listing it twice. The entry is a plain pointer, so
// the server has to stay alive while listed.
int CServiceApp::StartServer(CServerMultiplexer* server) {
  const int result = TryStartServer(server);
  if (result == 0 &&
      std::find(serverRetryList.begin(), serverRetryList.end(), server) == serverRetryList.end()) {
    serverRetryList.push_back(server);
  }
  return result;
}

int CServiceApp::TryStartServer(CServerMultiplexer* server) {
  if (server == nullptr) return 1;
  if (server->port != 0 || server->sslPort != 0) {
    // Left as it is for a port that is off or already listening.
    int plain = 1;
    int tls = 1;
    CStringList users;
    server->Listen(&plain, &tls, &users, programName.c_str());
    const std::string name = server->displayName.length > 0 ? server->displayName.c_str() : "Unnamed";
    const CStringList* portUsers = users.count > 0 ? &users : nullptr;
    if (server->port != 0) {
      ReportBindResult(server, name.c_str(), plain, server->port, server->bindHost.c_str(), portUsers);
    }
    if (server->sslPort != 0) {
      ReportBindResult(server, (name + " SSL").c_str(), tls, server->sslPort, server->sslBindHost.c_str(),
                       portUsers);
    }
  }
  // With a TLS port set, that port alone decides. A server with neither port set counts as
  // started, so it is not retried.
  if (server->sslPort != 0) return server->sslListening != 0 ? 1 : 0;
  return server->port == 0 || server->listening != 0 || server->sslListening != 0 ? 1 : 0;
}

void CServiceApp::ReportBindResult(CServerMultiplexer* server, const char* name, int result, long port,
                                   const char* host, const CStringList* portUsers) {
  CLogFile* own = server != nullptr ? server->CListener::log : nullptr;
  auto both = [&](int type, int level, const char* text) {
    if (log != nullptr) log->Log(type, level, text);
    // A server may share the application's log; the comparison keeps the line from appearing there
    // twice.
    if (own != nullptr && own != log.get()) own->Log(type, level, text);
  };
  auto portUsersReport = [&] {
    CStrBuf text;
    if (portUsers != nullptr) {
      text.Format("The following applications/services are already using port %ld on this machine: ", port);
      for (int i = 0; i < portUsers->count; ++i) {
        if (i > 0) text.Append(", ");
        text.Append(portUsers->GetAt(i) != nullptr ? portUsers->GetAt(i) : "");
      }
      text.Append(
          ". If you only have one network device and are attempting to use the same port with multiple "
          "applications/services you may experience difficulties. \nIn this case stop the other "
          "applications/services listed and retry.");
    } else {
      text.Format(
          "Could not bind/listen on network interface %s:%ld.\nCheck your settings, check no other "
          "applications "
          "are running on the same port and retry.",
          host != nullptr ? host : "", port);
    }
    both(kLogError, kLogCritical, text.c_str());
  };
  CStrBuf applicationLine;
  CStrBuf serverLine;
  switch (result) {
    case 0:
      if (name != nullptr) {
        applicationLine.Format("Server (%s) listening on port %ld", name, port);
        serverLine.Format("%s listening on port %ld", name, port);
      } else {
        applicationLine.Format("Server listening on port %ld", port);
        serverLine.Format("Listening on port %ld", port);
      }
      break;
    // The port was bound but others use it too, so the listening line is logged and the list of
    // users follows after the switch.
    case -6: {
      CStrBuf shared;
      shared.Format(kSharedPortText, port);
      if (name != nullptr) {
        applicationLine.Format("Server (%s) %s", name, shared.c_str());
        serverLine.Format("%s %s", name, shared.c_str());
      } else {
        applicationLine.Format("Server %s", shared.c_str());
        serverLine.Format("Listening%s", shared.c_str() + strlen("listening"));
      }
      break;
    }
    case -3: {
      CStrBuf text;
      text.Format("%s could not bind: %s", name != nullptr ? name : "",
                  server != nullptr ? server->lastBindError.c_str() : "");
      both(kLogError, kLogCritical, text.c_str());
      return;
    }
    case -2:
      portUsersReport();
      return;
    // Other results, including the preset 1 from TryStartServer, are not logged.
    default:
      return;
  }
  if (log != nullptr) log->Log(kLogMessage, kLogVerbose, applicationLine.c_str());
  if (own != nullptr && own != log.get()) {
    own->Log(kLogMessage, kLogVerbose, serverLine.c_str());
    own->Flush(0);
  }
  if (result == -6) portUsersReport();
}

}  // namespace vireloft
