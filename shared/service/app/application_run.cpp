/*
 * Takes a process from its entry to a configured application and later undoes those steps. Run
 * moves into the executable's folder, so the relative names used afterwards (log, run-state file,
 * statistics, configuration) resolve there. It then opens the log, installs the hooks, handles the
 * command line and takes the instance lock before StartApplication reads the statistics and the
 * configuration. ReadConfigFile loads or generates the configuration and hands it to
 * InitializeFromConfig, which initializes the application and then sets up the components.
 * ExitSteps releases what was acquired, relying on members such as runStateFile and networkStarted
 * to tell how far the start came.
 */
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/base/log/log_codes.h"
#include "shared/base/system/system.h"
#include "shared/base/text/str_buf.h"
#include "shared/base/time/date.h"
#include "shared/core/cipher/cipher.h"
#include "shared/core/cipher/encrypted_file.h"
#include "shared/core/config/config_descriptor.h"
#include "shared/core/hooks/service_hooks.h"
#include "shared/core/log/log_file.h"
#include "shared/net/hooks/net_hooks.h"
#include "shared/net/http/sync_client.h"
#include "shared/net/startup/network.h"
#include "shared/net/tls/tls_session.h"
#include "shared/platform/env/env.h"
#include "shared/platform/fs/file_system.h"
#include "shared/platform/process/program.h"
#include "shared/platform/threads/lock_file.h"
#include "shared/service/app/application.h"
#include "shared/service/directory/exchange_config.h"

namespace vireloft {

namespace {

// Joined to the program name without a separator: a program "mail" gets "mailrun.status".
constexpr char kRunStateSuffix[] = "run.status";
constexpr uint32_t kRunAfterPauseMs = 500;
constexpr uint32_t kInstanceLockWaitMs = 30;

void Log(CLogFile* log, int type, int level, const char* text) {
  if (log != nullptr) log->Log(type, level, text);
}

// Why an existing configuration file did not load, for the log.
const char* ConfigFailureReason(const char* path) {
  // The order matters: a folder can pass the access test, so the file type is checked first. A
  // file of one byte still counts as empty. The last reason is what remains after the other tests,
  // not something looked up in the file.
  if (!IsRegularFile(path)) return "not a regular file";
  if (access(path, R_OK) != 0) return "unreadable";
  if (GetFileLength(path) < 2) return "empty";
  return "no configuration section";
}

// The stem of the DNS resolver's root list file.
std::string DnsProgramName() {
  // Runs as a hook without arguments, so it reaches the application through Instance and answers
  // an empty name when there is none.
  return CApplication::Instance != nullptr ? CApplication::Instance->programName : std::string();
}

// A TLS client that accepts an unverified peer says so in the service's log.
void LogTlsLine(const char* line) {
  CApplication* application = CApplication::Instance;
  if (application != nullptr && application->log != nullptr)
    application->log->LogF(kLogWarning, kLogGeneral, "%s", line);
}

}  // namespace

NetHooks ServiceNetHooks() {
  NetHooks hooks;
  hooks.hostResolverFetch = FetchWithHttpClient;
  hooks.dnsProgramName = DnsProgramName;
  return hooks;
}

CLogFile* CApplication::CreateLog() { return new CLockedLogFile(DisplayName(), 0, 1); }

// One pass with two flags: quoted says whether a blank is text, inWord whether a word has begun,
// even an empty one. For example, run "a b"c "" gives three words: run, a bc and an empty one.
// Only the space character separates; a tab stays part of its word, and there is no escape for a
// double quote.
std::vector<std::string> CApplication::SplitRunAfterCommand(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  bool inWord = false;
  for (char c : command) {
    if (c == '"') {
      quoted = !quoted;
      // Set by the quote itself, so that "" yields an empty argument instead of vanishing.
      inWord = true;
    } else if (c == ' ' && !quoted) {
      // After a blank inWord is false, so a run of blanks adds no empty words.
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  // The last word has no blank after it; an unclosed quote also ends here, with the blanks it took
  // in.
  if (inWord) words.push_back(word);
  return words;
}

int CApplication::Run(int argc, char** argv) {
  std::srand(unsigned(std::time(nullptr)));
  arguments = std::make_unique<CStringList>();
  for (int i = 0; i < argc; ++i) arguments->AddCopy(argv[i]);
  ProgramPath = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  programName = platform::ProgramNameFromArgv0(ProgramPath.c_str());
  folder = platform::ExecutableFolder();
  BeforeRun();
  // Logs, statistics, the lock and the run-state file lie beside the
  // executable; file operands of tool options resolve against the start.
  startFolder = platform::Env::Current()->CurrentFolder();
  // A failure is only remembered here, because the log that reports it is not open yet.
  const bool folderChanged = !folder.empty() && chdir(folder.c_str()) == 0;

  OpenLog();
  SetTlsLogHook(LogTlsLine);
  StartupWiring wiring;
  wiring.applicationLog = log.get();
  wiring.templateHandler = this;
  // Looked at before StartApplication writes this run's own file: one found now was left by a run
  // that did not remove it in ExitSteps.
  wiring.uncleanStart = runStateEnabled != 0 && PathExists((programName + kRunStateSuffix).c_str());
  InstallStartupHooks(ServiceStartupHooks(wiring));
  InstallNetHooks(ServiceNetHooks());
  if (!folderChanged) {
    if (log != nullptr)
      log->LogF(kLogService, kLogVerbose, "Service couldn't change to directory '%s'", folder.c_str());
    exitStatus = 1;
    return 0;
  }

  // An option that does its work and ends makes this run a client's: the
  // service's log is left alone.
  if (log != nullptr) log->Hold(true);
  if (ProcessCommandLine() != 0) {
    if (log != nullptr) log->Silence();
    return 0;
  }
  if (log != nullptr) log->Hold(false);
  if (NetworkStartup(dnsEnabled) != 0) {
    exitStatus = 1;
    return 0;
  }
  // Set only after a successful start, so ExitSteps cleans up networking only when it came up.
  networkStarted = 1;
  if (CreateStandardComponents() == 0) return 0;
  if (CheckSingleInstance() != 0) {
    if (log != nullptr) {
      log->LogF(kLogService, kLogCritical, "Another instance of %s is already running, exiting",
                programName.c_str());
      log->Flush(1);
    }
    std::fprintf(stderr, "Another instance of %s is already running, exiting\n", programName.c_str());
    // The standard components were created before the lock was tried, so a refused start has to
    // delete them again.
    Shutdown();
    exitStatus = 1;
    return 0;
  }
  return StartApplication();
}

int CApplication::CheckSingleInstance() {
  if (singleInstance == 0) return 0;
  if (instanceMutex == nullptr) {
    instanceMutex = std::make_unique<CGlobalMutex>(false, programName.c_str());
    // A mutex that could not be made counts as a taken one: the start is refused rather than
    // continued without the guard.
    if (!instanceMutex->IsValid()) return 1;
  }
  // A second call in the process that already holds the lock also answers 1, so this is not a
  // query to repeat after a successful start.
  if (instanceLock != nullptr) return 1;
  auto lock = std::make_unique<CSingleLock>(instanceMutex.get());
  if (!lock->Lock(kInstanceLockWaitMs)) return 1;
  // Kept only once acquired; after a timed-out wait instanceLock stays null.
  instanceLock = std::move(lock);
  return 0;
}

void CApplication::ExitSteps() {
  if (exitStepsDone != 0) return;
  // Set before the work, so a call from the destructor after an explicit one returns at once.
  exitStepsDone = 1;
  SetTlsLogHook(nullptr);
  // The lock was built on a pointer to the mutex, so it has to go first.
  instanceLock.reset();
  instanceMutex.reset();
  // The object is made in StartApplication, after the instance check. A second instance that was
  // refused has none, and so leaves the running instance's file in place.
  if (runStateFile != nullptr) {
    DeleteFileIfExists((programName + kRunStateSuffix).c_str());
    runStateFile.reset();
  }
  if (networkStarted != 0) {
    NetworkCleanup();
    networkStarted = 0;
  }
  // Comes last: the instance lock and the network are already released, so a command that starts
  // this same program does not find the lock held by this process. A command of blanks alone gives
  // no words and starts nothing.
  if (!runAfterCommand.empty()) {
    std::vector<std::string> words = SplitRunAfterCommand(runAfterCommand);
    if (!words.empty()) {
      const std::string program = words.front();
      std::vector<std::string> args(words.begin() + 1, words.end());
      SleepMs(kRunAfterPauseMs);
      long handle = 0;
      RunProgram(program.c_str(), &args, &handle, nullptr);
    }
  }
}

void CApplication::WriteRunState(const char* state) {
  // The runStateFile object serves as the mark that the run has a state file; the text itself is
  // written by path.
  if (runStateEnabled == 0 || runStateFile == nullptr) return;
  const std::string runState = programName + kRunStateSuffix;
  // Only its presence counts, which a sync of its content would not make
  // durable: replaced whole, no sync.
  if (!platform::ReplaceFileAtomically(runState.c_str(), state, std::strlen(state), platform::kKeepMode,
                                       platform::Durability::kUnsynced) &&
      log != nullptr) {
    log->LogF(kLogError, kLogCritical, "Could not write %s", runState.c_str());
  }
}

int CApplication::StartApplication() {
  if (runStateEnabled != 0) {
    if (!PathExists("logs")) CreateFolderPath("logs", 0700);
    const std::string runState = programName + kRunStateSuffix;
    // Has to precede WriteRunState, whose new file would make each start look unclean.
    uncleanStart = PathExists(runState.c_str()) ? 1 : 0;
    // Made before the call below, which writes nothing while this is null.
    runStateFile = std::make_unique<CDiskFile>();
    WriteRunState("Running");
  }
  LoadStatistics();
  // The components have to be registered before the configuration is read, since reading it ends
  // in SetupComponents.
  CreateComponents();
  // Only 1 goes on. The value can be what Configure returned, so a product's Configure must answer
  // exactly 1 for the start to succeed.
  if (ReadConfigFile(programName.c_str()) != 1) return 0;
  if (uncleanStart != 0) ResumeAll();
  return 1;
}

void CApplication::LoadStatistics() {
  if (statisticsEnabled == 0) return;
  statisticsManager = std::make_unique<CStatistics>();
  statisticsManager->SetProgramName(programName.c_str());
  if (!PathExists("stats")) CreateFolderPath("stats", 0700);
  const bool sibling = strcasecmp(programName.c_str(), "tavro") == 0;
  // Copies the shared "email" statistics to the program's own names while it has no meta file yet
  // and the shared one exists. Once that file is there, later starts skip the copy.
  if (sibling && !PathExists("./stats/tavrometa.dat") && PathExists("./stats/emailmeta.dat")) {
    // The part goes between stem and extension: "day" reads ./stats/emailday.dat, the empty part
    // ./stats/email.dat. A part that cannot be read is skipped, and the source files stay.
    for (const char* part : {"meta", "day", "hour", "min", ""}) {
      const std::string from = std::string("./stats/email") + part + ".dat";
      const std::string to = std::string("./stats/tavro") + part + ".dat";
      std::unique_ptr<CStrBuf> bytes = ReadWholeFile(from.c_str(), nullptr, nullptr, "rb");
      if (bytes != nullptr) WriteWholeFile(to.c_str(), bytes->length, bytes->data, "wb", 1, 0);
    }
  }
  statisticsManager->Load("./stats/", sibling ? "tavro" : "email");
}

int CApplication::ReadDescriptor(const char* name) {
  // Answers 1 without reading when configuration is switched off or a descriptor is already
  // loaded, so a successful parse is not repeated.
  if (configurationEnabled == 0 || descriptor.root != nullptr) return 1;
  std::string path = std::string(name) + ".cfgml";
  if (!PathExists(path.c_str())) path = std::string("cfgml/") + name + ".cfgml";
  if (log != nullptr)
    log->LogF(kLogConfig, kLogVerbose, "Reading configuration descriptor file %s", path.c_str());
  CEncryptedFile file(path.c_str(), std::make_unique<CXorCipher>());
  std::unique_ptr<CStrBuf> text = file.Read();
  if (text == nullptr || text->length == 0) return 0;
  descriptor.includeFlag = 1;
  if (descriptor.Parse(text->length, text->data) == 0 && descriptor.root != nullptr) {
    // Built on a plain pointer to the root that descriptor owns, so replacing that tree means
    // rebuilding the index.
    descriptorIndex = std::make_unique<CConfigDescriptorIndex>(descriptor.root.get());
    return 1;
  }
  // Drops a partly built tree; otherwise the test at the top would take it for a loaded descriptor
  // on the next call.
  descriptor.root.reset();
  return 0;
}

int CApplication::ReadConfigFile(const char* name) {
  if (configurationEnabled == 0) return 1;
  if (ReadDescriptor(name) == 0) {
    Log(log.get(), kLogConfig, kLogCritical, "Error initializing configuration descriptor file, exiting");
    ShowError(
        "Error initializing configuration descriptor file. Please check this product is installed correctly");
    return 0;
  }
  const std::string path = std::string(name) + ".cfg";
  // Taken before the load, as it later decides between keeping a file that failed and generating a
  // missing one.
  const bool exists = PathExists(path.c_str());
  configurationTime = exists ? GetFileModifiedTime(path.c_str()) : 0;
  if (log != nullptr) log->LogF(kLogConfig, kLogCritical, "Reading configuration file %s", path.c_str());
  configuration = std::make_unique<CConfigFile>();
  const int loaded = configuration->LoadFrom(path.c_str());
  if (loaded == 0) return InitializeFromConfig();
  // Ends the start ahead of both branches below: the file is neither reported as failed nor
  // generated.
  if (loaded == kIniNoPassphrase) return 0;
  if (exists) {
    // Only a missing file is generated: one that exists but does not load
    // may be the administrator's, and is never written over.
    if (log != nullptr) {
      log->LogF(kLogConfig, kLogCritical, "Reading configuration file %s failed (%s): the file was kept",
                path.c_str(), ConfigFailureReason(path.c_str()));
    }
    return 0;
  }
  configurationTime = platform::WallClockNow();
  CStrBuf date;
  date.SetDateText(configurationTime, true);
  CStrBuf text;
  // The text is assembled in order: dated header, the product's comment lines, then the optional
  // .cfgdefault file.
  text.Format(kGeneratedConfigHeader, date.c_str());
  text.Append(GeneratedConfigComments());
  const std::string defaults = std::string(name) + ".cfgdefault";
  std::unique_ptr<CStrBuf> extra = ReadWholeFile(defaults.c_str(), nullptr, nullptr, "rb");
  if (extra != nullptr) text.Append(*extra);
  configuration->Parse(text.c_str());
  const bool saved = configuration->Save(nullptr) == 0;
  if (!saved && log != nullptr) {
    log->LogF(kLogConfig, kLogCritical, "Writing configuration file %s failed: %s", path.c_str(),
              std::strerror(errno));
  }
  // Starts over with a fresh object and reads the saved file back, so this run works from what a
  // later start will load.
  configuration = std::make_unique<CConfigFile>();
  if (configuration->LoadFrom(path.c_str()) != 0) {
    // Not written (read-only folder): the generated text still serves.
    configuration->Parse(text.c_str());
  }
  if (log != nullptr) {
    if (saved)
      log->LogF(kLogConfig, kLogCritical, "No configuration file: %s written with the default settings%s",
                path.c_str(), extra != nullptr ? " and those of the .cfgdefault file" : "");
    else
      log->LogF(kLogWarning, kLogCritical, "No configuration file: running with the default settings");
  }
  return InitializeFromConfig();
}

int CApplication::InitializeFromConfig() {
  if (configurationEnabled == 0) return 1;
  Log(log.get(), kLogConfig, kLogCritical, "Initializing from configuration file");
  // Comes before the weak-key check and before Initialize and Configure, so that they run with the
  // key folder already set.
  ConfigureCipherKeyFolder(configuration.get(), descriptor.root.get());
  if (log != nullptr) {
    // Weak keys still read what they protect; the administrator decides when to replace them.
    for (const CWeakKeyFile& weak : WeakCipherKeyFiles()) {
      log->LogF(kLogWarning, kLogCritical,
                "The key file %s holds a %d-bit RSA key; keys under %d bits are weak today: make new ones "
                "with vireloft-keygen and protect the stored passwords again with them",
                weak.path.c_str(), weak.bits, kMinRsaKeyBits);
    }
  }
  if (configuration != nullptr) WarnUnknownConfigKeys(*configuration, descriptor.root.get());
  // A zero from Initialize or from Configure falls through to the shared error report below; the
  // components are set up only when both succeed.
  if (Initialize(configuration.get(), descriptor.root.get()) != 0) {
    const int result = Configure(configuration.get(), descriptor.root.get(), nullptr);
    if (result != 0) {
      SetupComponents();
      return result;
    }
  }
  Log(log.get(), kLogConfig, kLogCritical, "Error initializing from configuration file, exiting");
  ShowError("Error initializing from configuration file. Please check this product is installed correctly");
  return 0;
}

int CApplication::Initialize(CConfigFile* config, CXmlNode* descriptorRoot) {
  if (log != nullptr) {
    // Done first, so the line below is already logged under the configured settings. With version
    // "7.1" and build "1-1-1" it shows 7.1.1-1-1.
    log->Configure(config, descriptorRoot, Section());
    log->LogF(kLogConfig, kLogGeneral, "Initializing %s %s.%s...", productName.c_str(), version.c_str(),
              build.c_str());
  }
  // Stays 0 without a configuration, so nothing is forced then.
  int force = 0;
  if (config != nullptr) config->GetBool("Default", "ExchangeForcePresent", force, 0);
  if (force != 0) ForceExchangePresent();
  return 1;
}

}  // namespace vireloft
