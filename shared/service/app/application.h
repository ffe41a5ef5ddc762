#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/containers/string_list.h"
#include "shared/base/io/files.h"
#include "shared/base/template/template.h"
#include "shared/base/threads/thread_base.h"
#include "shared/base/xml/xml_document.h"
#include "shared/core/component/service_object.h"
#include "shared/core/config/config_descriptor.h"
#include "shared/core/config/config_file.h"
#include "shared/core/stats/statistics.h"
#include "shared/net/hooks/net_hooks.h"
#include "shared/net/iplocate/ip_locator.h"
#include "shared/net/socket/select_set.h"
#include "shared/net/update/file_cache_updater.h"

namespace vireloft {

class CHttpRequest;
class CMultiplexer;
class CReportsModule;
class CSendBuffer;
class CServerMultiplexer;
class CServiceServer;

// Deletes the control server; defined beside it, since the control server
// stands above the application.
struct ServiceServerDeleter {
  void operator()(CServiceServer* server) const;
};

// The application base: product identity, configuration, statistics and the
// components it owns and drives through their lifecycle. One per process;
// everything here runs on the service body's thread (the component list is
// not locked).
class CApplication : public CServiceObject, public CTemplateHandler {
 public:
  // A null build becomes "1-1-1". Sets Instance.
  CApplication(const char* maker, const char* url, const char* productName, const char* description,
               const char* version, const char* build);
  ~CApplication() override;

  static CApplication* Instance;

  // The run sequence from the process entry to the service start: program
  // name and folder, log, command line, networking, standard components,
  // single instance, then StartApplication. 0 when the run ended early.
  int Run(int argc, char** argv);
  virtual void BeforeRun() {}
  // The tool options, then OnStart: non-zero when an option handled the
  // run; the exit status is set.
  virtual int ProcessCommandLine();
  // 0 when this process may run; 1 when another instance holds the lock.
  int CheckSingleInstance();
  // Run-state file, statistics, components, configuration; 1 on success.
  virtual int StartApplication();
  // Replaces the text of the run-state file ("Running", "Paused") while the
  // run has one; a run without it (disabled, or ended) writes nothing.
  void WriteRunState(const char* state);
  void LoadStatistics();
  // 1 when the descriptor "<name>.cfgml" (else "cfgml/<name>.cfgml") was
  // read and parsed as a type-3 encrypted file.
  int ReadDescriptor(const char* name);
  // Reads "<name>.cfg", generating it only when it does not exist; an
  // existing file that does not load is kept as it is and the start fails.
  int ReadConfigFile(const char* name);
  int InitializeFromConfig();
  virtual int Initialize(CConfigFile* config, CXmlNode* descriptorRoot);
  // The exit steps: instance lock, run-state file, networking, the
  // run-after command. Runs once; the destructor calls it too.
  void ExitSteps();
  // The run-after command split into program and arguments: the first word
  // is the program; blanks separate words, double quotes group them.
  static std::vector<std::string> SplitRunAfterCommand(const std::string& command);
  // The application's log: a locked log named after the product.
  CLogFile* CreateLog() override;

  virtual int OnStart() { return 0; }
  // The product's own switches (those OnStart reads) for the usage text, one
  // line each, and whether word is one that goes on to the normal start.
  virtual const char* ProductUsage() const { return ""; }
  virtual bool IsProductStartOption(const char* /*word*/) const { return false; }
  // Comment lines (each "; " or "//" first, CR LF at the end) that a
  // configuration file generated from the defaults carries after its header:
  // the product's example of a first configuration.
  virtual const char* GeneratedConfigComments() const { return ""; }
  virtual int CreateComponents() { return 0; }
  // Deletes every component, last registered first.
  virtual void Shutdown();
  virtual const char* GetProgramName() { return programName.c_str(); }
  // Appends the component and opens its log; null is ignored.
  virtual void AddComponent(CServiceComponent* component);
  virtual long MemoryUsage(CStrBuf& detail);
  virtual int CreateStandardComponents() { return 1; }
  // Called between the items of long work on the main loop (configuring
  // or starting tens of thousands of feeds; checked there), which would
  // otherwise hold the control server: the service answers the status
  // requests waiting for it. Nothing here.
  virtual void ServeControlWhileBusy() {}
  // A service logs the text (Error, Critical); a desktop run with a
  // terminal shows it there, one without logs it too.
  void ShowError(const char* text);

  // Configures one component (mainswitch first) and registers its counters.
  void SetupComponent(CServiceComponent* component);
  // Every component in registration order, then StartComponents.
  void SetupComponents();
  // Active components, then the application, then the statistics periods.
  void StartComponents();
  void ResumeAll();

  // "QVT_PRODUCT_" followed by NAME, VERSION or BUILD (each a prefix of the
  // rest): appends the value of Instance and answers 1; else 0.
  static int ResolveVariable(CTemplate* tmpl, int index, const char* token, CStrBuf* output);
  int HandleToken(CTemplate* tmpl, int index, const char* token, CStrBuf* output) override {
    return ResolveVariable(tmpl, index, token, output);
  }

  std::unique_ptr<CStringList> arguments;  // the command line, argv[0] first
  std::string ProgramPath;                 // argv[0]
  std::string startFolder;                 // where the user started the program
  std::string maker;
  std::string url;
  std::string programName;
  std::string productName;
  std::string description;
  std::string version;
  std::string build;
  int fullHelp = 1;
  std::string folder;
  int serviceFlag = 0;
  std::unique_ptr<CGlobalMutex> instanceMutex;
  std::unique_ptr<CSingleLock> instanceLock;  // holds instanceMutex
  // The service state lock: guards the stop, pause, continue and finished
  // flags of the service application. Held briefly, never taken again by
  // its holder.
  CMutex stateLock;
  time_t configurationTime = 0;
  unsigned configurationChecksum = 0;
  std::unique_ptr<CConfigFile> configuration;
  CXmlDocument descriptor;
  // Resolves settings against the descriptor while it is loaded.
  std::unique_ptr<CConfigDescriptorIndex> descriptorIndex;
  std::unique_ptr<CStatistics> statisticsManager;
  std::vector<std::unique_ptr<CServiceComponent>> components;  // registration order
  int selfDelete = 0;
  int configurationEnabled = 1;
  int statisticsEnabled = 1;
  int runStateEnabled = 1;
  int dnsEnabled = 1;
  int singleInstance = 1;
  int uncleanStart = 0;
  std::unique_ptr<CDiskFile> runStateFile;
  std::string runAfterCommand;
  int networkStarted = 0;
  int exitStepsDone = 0;
  // The exit status of the process: 1 when the service could not start.
  int exitStatus = 0;
};

// The web administration module lives in a library above this one: the
// program that links it in fills these before the run. Empty: the flag
// changes nothing.
struct WebAdministrationHooks {
  // A new module with its log open and its built-in pages made; the caller
  // owns it.
  CServiceComponent* (*create)() = nullptr;
  // Undoes the module's web-server integration; the module's result.
  int (*disengageFromIis)(CServiceComponent* module) = nullptr;
  // The module's listening server, polled by the main loop while the
  // module is active.
  CServerMultiplexer* (*server)(CServiceComponent* module) = nullptr;
};
void SetWebAdministrationHooks(const WebAdministrationHooks& hooks);
const WebAdministrationHooks& GetWebAdministrationHooks();

// The state the service manager sees; the numbers of the Windows service
// status, kept as the protocol and the logs use them.
struct ServiceStatus {
  uint32_t serviceType = 0x30;
  uint32_t currentState = 2;  // start pending
  uint32_t controlsAccepted = 7;
  uint32_t exitCode = 0;
  uint32_t specificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
};

// The service application: components get owner and updater, stop before
// deletion, and control actions find their logs by name. Owns the control
// server and the main loop's state; the network objects it polls are not
// its own. The state lock guards the stop and pause flags, the
// reconfiguration lock the configuration and the pending text; neither is
// taken while the other is held.
class CServiceApp : public CApplication {
 public:
  CServiceApp(int controlPort, const char* maker, const char* url, const char* productName,
              const char* description, const char* version, const char* build);
  ~CServiceApp() override;

  static CServiceApp* Instance;

  int Configure(CConfigFile*, CXmlNode*, const char*) override { return 0; }
  int CreateComponents() override { return 0; }
  void Shutdown() override;
  // The service options (networking first), then the tool options.
  int ProcessCommandLine() override;

  // --- Command line: the service manager and the running service ---
  // Each answers the exit status (0 or 1) and reports failures on standard
  // error and in the log.
  int InstallService(CLogFile* target);
  int RemoveService();
  int SetServiceInteractive(int on);
  // Stops a running service and starts it again through the service
  // manager; withConfiguration reads the configuration first (-restart).
  int StartServiceRemote(int withConfiguration);
  int StopServiceRemote();
  // One control action; the report goes to standard output.
  int RemoteAction();
  // No window messages here: does nothing.
  void BroadcastAdminMessage();
  virtual void OnInstall(CLogFile* /*target*/) {}
  virtual void OnUpgradeInstall(CLogFile* /*target*/) {}
  virtual void OnUpgradeStop() {}
  virtual void OnRemove() {}
  // 6 (Yes) at once while running as a service, else AskUserIfInteractive.
  int AskUser(int type, const char* text);
  // Asks on the terminal only when the installed service is marked
  // interactive (InstalledServiceInteractive) and standard input is a
  // terminal; else 0 without asking.
  int AskUserIfInteractive(int type, const char* text);
  // Logs into target whether the firewall exception could be added.
  void AddFirewallException(CLogFile* target);
  // A developer check of a folder of configuration files (default
  // "../../../TestData/cfg/<program name>" from the start folder): loads the
  // statistics, the components and the descriptor, then each file matching
  // pattern (default "*.cfg") in name order as the configuration, and
  // initialises from it. Each file that does not load or initialise is
  // reported on standard error and in the log (Config, level 1); the number
  // of those, or -1 without a descriptor or folder. The files are read in
  // place, never copied over the program's own configuration.
  int TestConfigFiles(const char* folder = nullptr, const char* pattern = nullptr);
  // Whether the installed service of that program name may interact with
  // the desktop; set by the service-manager layer, null: none may.
  static bool (*InstalledServiceInteractive)(const char* programName);

  // Replaces the control server by a new one for the port.
  void CreateControlServer(int port);
  // The web administration module comes (through its hooks) while the flag
  // is set and goes when it is cleared; the reports module comes from its
  // own part.
  int CreateStandardComponents() override;
  // Registers the IP location file with the updater once, when
  // service:iplocationurl names a usable address; called by Initialize, as
  // the setting is known only after the configuration file was read.
  void RegisterIpLocationFile(CConfigFile* config, CXmlNode* descriptorRoot);

  // Null is ignored; else appended, log opened, owner set, updater handed over.
  virtual void AddServiceComponent(CServiceComponent* component);
  // Saves the statistics, then stops every component, active or not.
  virtual void ShutdownComponents();
  // The log GETLOG and CLEARLOG address: a component's by exact section or
  // display name, else the application's.
  virtual CLogFile* GetComponentLog(const char* name);
  // Whether the name is the service's or a component's (section or display
  // name), whose log GetComponentLog gives.
  bool HasComponentLog(const char* name);
  // The log of the service or component so named into *found; false when
  // no one has the name (*found stays).
  bool FindComponentLog(const char* name, CLogFile** found);
  // An authenticated control action: offered to the components in
  // registration order until one knows it; 11 (method not found) when none
  // does. The reply body goes into reply.
  virtual int HandleAction(const char* action, int flag, CHttpRequest* request, CSendBuffer* reply);
  // Once kBusyServeMs have passed since the control server was last served
  // this way, serves it without waiting, pass after pass while a pass
  // moves something (up to kBusyServePasses): a request is taken, read and
  // answered in one look. Meanwhile only GETSTATUS is answered; every other
  // action gets 19 (Retry), for the work under way may be half done.
  // Nothing while an action is being handled.
  void ServeControlWhileBusy() override;
  static constexpr int64_t kBusyServeMs = 20;
  static constexpr int kBusyServePasses = 8;

  // --- Service life cycle ---
  // The dispatcher: under the service manager the first thread starts the
  // service thread and turns signals into controls; otherwise the desktop
  // question decides. Returns 1.
  int StartApplication() override;
  // The service thread's body: status, folder, RunService.
  void serviceInternalStart();
  // Sends the status record (nothing while not a service); 1 when sent.
  int serviceInternalReportStatusToSCMgr(uint32_t state, uint32_t exitCode, uint32_t waitHint);
  // The record's rule: controls accepted and the check point of a state.
  static void UpdateStatusRecord(ServiceStatus& status, uint32_t state, uint32_t exitCode, uint32_t waitHint);
  void OnControlRequest(int control);
  void Stop(const char* reason);
  void Pause();
  void Continue();
  void OnControlStop();
  int ExitInstance();
  int OnEndSession(int logoff);
  bool IsRunning();
  bool IsPaused();
  void SetFinished(int value);
  bool IsFinished();
  virtual void OnStop() {}
  virtual void OnPause() {}
  virtual void OnContinue() {}

  // --- Service body and configuration ---
  void RunService();
  // The product's main loop; 0.
  virtual int RunLoop() { return 0; }
  int Initialize(CConfigFile* config, CXmlNode* descriptorRoot) override;
  // Takes the text as the pending configuration. 1.
  int ScheduleReconfigure(std::unique_ptr<CStrBuf> text);
  int IsReconfigurePending();
  int CheckConfigFileChanged();
  int Reconfigure();
  // Loads a new configuration text into into as the file is loaded at
  // start-up; 0 when it loads with a section, else logs a warning naming why
  // and answers -3.
  int LoadNewConfiguration(const CStrBuf& text, CConfigFile& into);
  std::string GetConfigText();
  // The fault handlers: report, restart on a desktop run, end by the signal.
  void InstallCrashHandler();
  // Where the control server listens, which log to read, where the
  // configuration file and the key reference lie: the lines a run tells
  // on its standard output once the control server listens.
  std::string StartNote() const;
  void PrintStartNote() const;

  // --- Main loop ---
  int Tick();
  int HousekeepingTick();
  // Writes the lines of the application's, the components' and the control
  // server's logs that waited maxWaitMs or more (all of them for 0); whether
  // lines still wait.
  bool FlushWaitingLogs(int64_t maxWaitMs);
  void PollMultiplexer(int busy);
  // Adds the control server's sockets and the main-loop wake-up, waits up
  // to timeoutMs; a wake-up is taken here (see woken).
  int ServeControlServer(CSelectSet& set, int timeoutMs);
  // Whether a socket of the control server is ready after the last wait.
  bool ControlServerReady() const;
  // The idle round: server retries, then the components' idle hooks.
  int OnIdle(int passes) override;
  virtual void OnIdleAll(int /*passes*/) {}
  // How long an idle turn may wait at most, for work that falls due at a
  // known time (-1: no limit beyond the loop's own).
  virtual int IdleWaitLimitMs() { return -1; }
  int AddSocketObject(CMultiplexer* object);
  // Rebuilds the socket objects after every configuration.
  virtual void StartComponents();
  int StopSocketObjects();
  int StartServer(CServerMultiplexer* server);
  int TryStartServer(CServerMultiplexer* server);
  // Logs the result of one port's listen (name null: unnamed).
  void ReportBindResult(CServerMultiplexer* server, const char* name, int result, long port, const char* host,
                        const CStringList* portUsers);

  int controlPort = 0;
  std::unique_ptr<CStrBuf> pendingConfiguration GUARDED_BY(reconfigurationLock);
  std::vector<CMultiplexer*> socketObjects;  // polled by the main loop, not owned
  time_t lastServerRetry = 0;
  int serverRetryInterval = 30;                      // seconds; grows by 5 per failed retry
  std::vector<CServerMultiplexer*> serverRetryList;  // servers that could not start, not owned
  CSelectSet selectSet;                              // shared by the socket objects in one pass
  int moreWork = 0;
  int adaptiveSleep = 1;          // ms
  bool woken = false;             // the last wait ended on the main-loop wake-up
  size_t controlHandlesFrom = 0;  // the control server's first entry in selectSet's handles
  int stopRequested GUARDED_BY(stateLock) = 0;
  int paused GUARDED_BY(stateLock) = 0;
  int finished GUARDED_BY(stateLock) = 1;  // 0 while the service body runs
  int controlStopDone GUARDED_BY(stateLock) = 0;
  int pauseRequested GUARDED_BY(stateLock) = 0;
  int continueRequested GUARDED_BY(stateLock) = 0;
  int componentsShutDown = 0;
  int readyReported = 0;  // READY=1 went out
  ServiceStatus serviceStatus;
  static uint32_t checkPoint;  // process-wide, starts at 1
  // Re-entrant: a reconfiguration holds it while the components start, and
  // the control requests served meanwhile (ServeControlWhileBusy) take it
  // again on the same thread (a new configuration, GETCONFIG).
  CCriticalSection reconfigurationLock;
  // Made for a control port above 1024 (CreateControlServer, defined beside
  // the control server), its log open.
  std::unique_ptr<CServiceServer, ServiceServerDeleter> controlServer;
  int serverPumpResult = 0;
  int64_t lastBusyServeMs = 0;              // monotonic
  bool servingWhileBusy = false;            // ServeControlWhileBusy is serving
  int actionDepth = 0;                      // HandleAction calls under way
  CReportsModule* reportsModule = nullptr;  // in the component list, which owns it
  int reportsEnabled = 1;
  int turn = 0;
  time_t lastSlowWork = 0;
  time_t lastConfigCheck = 0;    // wall clock of the last look at the configuration file
  bool logLinesWaiting = false;  // a log holds lines that FlushWaitingLogs will write soon
  int idlePasses = 0;
  std::unique_ptr<CHTTPFileCacheUpdater> updater;  // made by the constructor
  CIpLocator ipLocator;
  int ipLocationRegistered = 0;
  int webAdministrationEnabled = 0;
  CServiceComponent* webAdministrationModule = nullptr;  // in the component list, which owns it
};

// The network layer's hooks of a service run: the host resolver fetches
// with the HTTP client, the DNS resolver names its root list after the
// program.
NetHooks ServiceNetHooks();

// The folder the mail store touched last, for the crash handler's
// stack-trace note; null or "" clears it. Copied into a fixed buffer.
void SetCrashLastFolder(const char* text);

}  // namespace vireloft
