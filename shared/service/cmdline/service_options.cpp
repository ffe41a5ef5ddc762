/*
 * Runs the service's command-line options. ProcessCommandLine looks argument 1 up in
 * kServiceOptions, runs the function of the matching row and turns its result into the exit
 * status; other words go on to CApplication::ProcessCommandLine. Many of the row functions are
 * thin wrappers that add logs and pauses around CServiceApp methods. Those methods use
 * platform::CScmManager for the installed unit and CServiceController for the running service, and
 * the controller is given its password before it connects.
 */
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/draw/image_file.h"
#include "shared/base/io/dir_iterator.h"
#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/base/log/log_codes.h"
#include "shared/base/system/system.h"
#include "shared/base/text/str_buf.h"
#include "shared/base/threads/thread_base.h"
#include "shared/core/config/config_keys.h"
#include "shared/core/log/log_file.h"
#include "shared/core/model/service_result.h"
#include "shared/net/dns/dns_setup.h"
#include "shared/net/http/sync_client.h"
#include "shared/net/resolve/host_resolver.h"
#include "shared/net/startup/network.h"
#include "shared/net/tls/cert_store.h"
#include "shared/platform/service/scm_manager.h"
#include "shared/service/app/application.h"
#include "shared/service/cmdline/command_line.h"
#include "shared/service/control/service_controller.h"
#include "shared/service/powershell/powershell.h"
#include "shared/service/shell/message_box.h"

namespace vireloft {

namespace {

constexpr int kRemotePauseMs = 5000;
constexpr int kSettlePauseMs = 1000;
constexpr int kFolderPauseMs = 50;
constexpr int kPollMs = 50;
constexpr int kStopWaitMs = 30000;
constexpr int kMxWaitMs = 30000;
constexpr int kDefaultActionPort = 23000;
constexpr char kNoManager[] = "Couldn't contact service manager";

// The cast is unchecked: table functions receive the base class, so the rows here may run only for
// a CServiceApp. ProcessCommandLine keeps to that by passing itself.
CServiceApp& Service(CApplication& app) { return static_cast<CServiceApp&>(app); }

void LogExecuted(CApplication& app, const char* option) {
  if (app.log == nullptr) return;
  // The flush follows at once because the process is about to end.
  app.log->LogF(kLogService, kLogGeneral, "Command line option '%s' executed, application exited.", option);
  app.log->Flush(1);
}

void LogLine(CApplication& app, int type, int level, const char* text) {
  if (app.log != nullptr) app.log->Log(type, level, text);
}

// A failure the administrator must see: standard error and the log.
void Report(CApplication& app, CLogFile* target, const char* text) {
  std::fprintf(stderr, "%s\n", text);
  // A target log takes the place of the application's log; the message is not written to both.
  CLogFile* out = target != nullptr ? target : app.log.get();
  if (out != nullptr) {
    out->Log(kLogError, kLogCritical, text);
    out->Flush(1);
  }
}

std::unique_ptr<CLogFile> OpenInstallLog() {
  // The path is relative, so the folder appears under the current working folder, with access for
  // its owner only.
  if (!PathExists("logs")) {
    CreateFolderPath("logs", 0700);
    SleepMs(kFolderPauseMs);
  }
  return std::make_unique<CLogFile>("install", 0, 1, 1);
}

// The control server's settings from the configuration: port and password
// (and host) stay as they were for what it does not name.
void ReadControlSettings(CApplication& app, std::string* host, int* port, std::string* password) {
  if (app.configuration == nullptr) return;
  CXmlNode* descriptor = app.descriptor.root.get();
  int configured = 0;
  app.configuration->GetInt(descriptor, kServicePortSetting, configured, nullptr, -1, -1);
  // Only a value above 0 replaces the caller's port, so a missing or zero setting keeps the
  // default that was passed in.
  if (configured > 0) *port = configured;
  // Callers that pass null keep their own host, as StartServiceRemote does with 127.0.0.1.
  if (host != nullptr) {
    CStrBuf text;
    app.configuration->GetString(descriptor, kServiceHostSetting, text, nullptr, -1, -1);
    if (text.length > 0) *host = text.c_str();
  }
  CStrBuf secret;
  app.configuration->GetPassword(descriptor, kAdministratorPasswordSetting, secret, nullptr, -1, -1);
  *password = secret.c_str();
}

// "-password<text>" from the command line; "-password-" reads one line of
// standard input, so that the password stays out of the process list.
bool GivenPassword(CApplication& app, std::string* password) {
  const char* value = ArgumentValue(app, "-password");
  if (value == nullptr) return false;
  // "-password-" and "-password -" both arrive here as "-", because ArgumentValue returns the
  // joined rest or else the next argument.
  if (std::strcmp(value, "-") != 0) {
    *password = value;
    return true;
  }
  std::string line;
  std::getline(std::cin, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  *password = line;
  return true;
}

// Polls until the service no longer runs; false after the time limit.
bool WaitUntilNotRunning(CServiceController& controller) {
  // A steady clock keeps the limit independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWaitMs);
  for (;;) {
    int error = 0;
    const int state = controller.GetStatus(&error);
    // Any state other than running or stopping ends the wait as a success.
    if (state != platform::kScmRunning && state != platform::kScmStopping) return true;
    // Reached only while the state still reads as running or stopping. An error together with a
    // missing service means that there is nothing left to wait for.
    if (error != 0 && !controller.HasService()) return true;
    // The limit is tested after the status, so the service is asked at least once and once more
    // after the last pause.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    SleepMs(kPollMs);
  }
}

// Needs no application object, so that ProcessCommandLine can store it in
// InstalledServiceInteractive as a plain function.
bool InstalledInteractive(const char* programName) {
  platform::CScmManager manager;
  return manager.IsInteractive(programName) != 0;
}

int Install(CApplication& app) {
  CServiceApp& service = Service(app);
  std::unique_ptr<CLogFile> installLog = OpenInstallLog();
  // The result is kept for the exit status while the later steps run whatever it was. InstallStart
  // differs: it stops at a failed installation.
  const int result = service.InstallService(installLog.get());
  service.OnInstall(installLog.get());
  // Flushing after each step keeps the finished steps on record if a later one ends the process.
  installLog->Flush(1);
  service.AddFirewallException(installLog.get());
  installLog->Flush(1);
  LogExecuted(app, "-install");
  return result;
}

int InstallStart(CApplication& app) {
  CServiceApp& service = Service(app);
  std::unique_ptr<CLogFile> installLog = OpenInstallLog();
  // Nothing is started unless the unit was written. A unit file that already existed and was left
  // alone counts as a failure here too, since InstallService returns 1 for it.
  if (service.InstallService(installLog.get()) != 0) return 1;
  service.OnInstall(installLog.get());
  installLog->Flush(1);
  SleepMs(kRemotePauseMs);
  return service.StartServiceRemote(0);
}

int UpgradeStop(CApplication& app) {
  CServiceApp& service = Service(app);
  // The message and the hook come before the stop request, while the service can still be running.
  service.BroadcastAdminMessage();
  service.OnUpgradeStop();
  const int result = service.StopServiceRemote();
  LogExecuted(app, "-upgradestop");
  return result;
}

// Writes no unit file itself: it runs the upgrade hook, pauses for five seconds and then starts
// the service. The 0 passed on leaves out the descriptor check and the restart alert.
int UpgradeInstall(CApplication& app) {
  CServiceApp& service = Service(app);
  std::unique_ptr<CLogFile> installLog = OpenInstallLog();
  service.OnUpgradeInstall(installLog.get());
  installLog->Flush(1);
  SleepMs(kRemotePauseMs);
  return service.StartServiceRemote(0);
}

int Uninstall(CApplication& app) {
  CServiceApp& service = Service(app);
  service.BroadcastAdminMessage();
  service.OnUpgradeStop();
  // The result of the stop is not used, so a service that is already down does not prevent its
  // removal. The exit status comes from RemoveService alone.
  service.StopServiceRemote();
  // The sibling program removes itself too; no survey page is opened.
  if (strcasestr(app.programName.c_str(), "tavro") == nullptr) {
    const std::string sibling = app.folder + "/tavro";
    // Only a sibling that exists and is executable is run. The name test above keeps the sibling
    // from launching itself when it is the program being uninstalled.
    if (access(sibling.c_str(), X_OK) == 0) {
      const std::vector<std::string> args = {"-uninstall"};
      long handle = 0;
      RunProgram(sibling.c_str(), &args, &handle, nullptr);
    }
  }
  const int result = service.RemoveService();
  service.OnRemove();
  LogExecuted(app, "-uninstall");
  return result;
}

// The table row has endsRun set to false, so ProcessCommandLine puts the exit status back to 0 and
// the run continues whatever is returned here.
int ResizeImages(CApplication& app) {
  const char* source = CommandArgument(app, 2);
  const char* target = CommandArgument(app, 3);
  if (source == nullptr || target == nullptr) return 1;
  const char* sizeText = CommandArgument(app, 4);
  // A missing size, text that is not a number, zero and negative values all end up as 16.
  int size = sizeText != nullptr ? std::atoi(sizeText) : 0;
  if (size <= 0) size = 16;
  const std::string from = OperandPath(app, source);
  const std::string to = OperandPath(app, target);
  if (!PathExists(to.c_str())) {
    CreateFolderPath(to.c_str(), 0700);
    SleepMs(kFolderPauseMs);
  }
  int status = 0;
  CDirIterator walker(from.c_str());
  walker.SetKindMask(CDirIterator::kWantFiles);
  for (CDiskItem* entry = walker.First(); entry != nullptr; entry = walker.Next()) {
    const std::string path = entry->GetPath();
    std::string name = path.substr(path.find_last_of('/') + 1);
    const size_t gif = name.rfind(".gif");
    // Only a final ".gif" is replaced. In "photo.gif" it is found at 5, and 5 + 4 equals the
    // length 9, giving "photo.png"; in "a.gif.bak" it is found at 1, and 1 + 4 is not 9, so the
    // name stays.
    if (gif != std::string::npos && gif + 4 == name.size()) name.replace(gif, 4, ".png");
    const std::string output = to + "/" + name;
    // One picture that fails marks the status, but the remaining files are still processed.
    if (ResizeImageFile(entry->GetPath(), output.c_str(), size, size) != 0) status = 1;
    walker.RecycleEntry(entry);
  }
  return status;
}

// "-powershellpresent", or "-powershell" and the words after it.
int PowerShell(CApplication& app) {
  CStrBuf out;
  int status = 0;
  // The table row matches by prefix, so both words land in this function and are told apart here.
  // Argument 1 can't be null, since it has just matched the row.
  if (std::strcmp(CommandArgument(app, 1), "-powershellpresent") == 0) {
    status = PowerShellPresentCommand(out);
  } else {
    std::vector<const char*> words;
    for (int i = 2; i < CommandArgumentCount(app); ++i) words.push_back(CommandArgument(app, i));
    status = PowerShellCommand(int(words.size()), words.data(), out);
  }
  if (!out.IsEmpty()) {
    // Writing by length puts the text out unchanged, even where it holds percent signs or zero
    // bytes.
    std::fwrite(out.c_str(), 1, size_t(out.length), stdout);
    if (out.LastChar() != '\n') std::fputc('\n', stdout);
  }
  std::fflush(stdout);
  return status;
}

// Unlike -uninstall, this neither stops the service first nor runs the sibling program.
int Remove(CApplication& app) {
  CServiceApp& service = Service(app);
  const int result = service.RemoveService();
  service.OnRemove();
  LogExecuted(app, "-remove");
  return result;
}

int ShowUi(CApplication& app) {
  const int result = Service(app).SetServiceInteractive(1);
  LogExecuted(app, "-ui");
  return result;
}

int HideUi(CApplication& app) {
  const int result = Service(app).SetServiceInteractive(0);
  LogExecuted(app, "-noui");
  return result;
}

int Start(CApplication& app) {
  SleepMs(kRemotePauseMs);
  return Service(app).StartServiceRemote(0);
}

int Restart(CApplication& app) {
  SleepMs(kRemotePauseMs);
  // The 1 is what separates this from -start: it makes StartServiceRemote read the descriptor and,
  // when set, show the restart alert.
  return Service(app).StartServiceRemote(1);
}

int StopOption(CApplication& app) {
  SleepMs(kRemotePauseMs);
  const int result = Service(app).StopServiceRemote();
  LogExecuted(app, "-stop");
  return result;
}

int Action(CApplication& app) { return Service(app).RemoteAction(); }

int RequestCertificate(CApplication& app) {
  const int result = CreateCertificateRequestTest();
  LogExecuted(app, "-requestcert");
  return result == 0 ? 0 : 1;
}

int CreateCertificateOption(CApplication& app) {
  const int result = CreateTestCertificate();
  LogExecuted(app, "-createcert");
  return result == 0 ? 0 : 1;
}

int MxLookup(CApplication& app) {
  const char* host = CommandArgument(app, 2);
  if (host == nullptr || *host == '\0') {
    std::printf("Usage: -mxlookup <hostname>\n");
    return 1;
  }
  CStringList* list = nullptr;
  int result = DnsLookupMx(host, &list);
  // Result -3 is the only one that is asked again; any other ends the loop. With steps of 50 ms up
  // to 30000 ms there are at most 600 repeats after the first call.
  for (int waited = 0; result == -3 && waited < kMxWaitMs; waited += kPollMs) {
    SleepMs(kPollMs);
    result = DnsLookupMx(host, &list);
  }
  // Takes ownership of the list, so it is freed on each way out. If the lookup delivered none, the
  // pointer is null and the count below becomes 0.
  std::unique_ptr<CStringList> entries(list);
  CStrBuf report(host);
  report.Append("\n");
  const int count = entries != nullptr ? entries->count : 0;
  for (int i = 0; i < count; ++i) {
    const char* entry = entries->GetAt(i);
    report.AppendFormat("\t%s", entry);
    sockaddr_in address{};
    CHostResolver* resolver = TheHostResolver();
    // A name whose address can't be found is still listed, only without the address part.
    if (resolver != nullptr && resolver->GetHostByName(entry, 25, &address, 1) == 0) {
      report.Append(" - ");
      report.AppendIpAddress(address.sin_addr.s_addr);
    }
    report.Append("\n");
  }
  report.Append(count > 0 ? "\n" : "No results\n");
  const char* output = CommandArgument(app, 3);
  if (output != nullptr && *output != '\0') {
    const std::string path = OperandPath(app, output);
    // A short write counts as a failure too, because the number written must equal the length of
    // the report.
    if (WriteWholeFile(path.c_str(), report.length, report.c_str(), "wb", 1, 0) != report.length) {
      std::fprintf(stderr, "Couldn't write %s\n", path.c_str());
      return 1;
    }
  } else {
    std::fwrite(report.c_str(), 1, size_t(report.length), stdout);
    std::fflush(stdout);
  }
  // An empty answer gives exit status 1 even though the report was written, so scripts can tell it
  // from a real result.
  return count > 0 ? 0 : 1;
}

// The header sets of the proxy test: without -testheaders the raw request
// and the browser-like set; with it, none and then these added one at a
// time (nine sets).
struct ProxyHeader {
  const char* name;
  const char* value;
};
// The order matters: set n of the header test sends the first n rows, so moving a row changes
// which combination a result stands for. With eight rows, the sets run from 0 to 8; a further row
// needs a larger set count in TestProxy.
constexpr ProxyHeader kProxyHeaders[] = {
    {"Accept", "*/*"},
    {"Accept-Language", "en"},
    {"Accept-Charset", "windows-1252, utf-8, utf-16, iso-8859-1;q=0.6, *"},
    {"User-Agent", "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)"},
    {"Pragma", "no-cache"},
    {"Cache-Control", "no-cache"},
    {"Referer", "None"},
    {"Connection", "Keep-Alive"},
};
// The position of a name is the type number given to SetProxy. TestProxy also uses 0 to 4 as fixed
// bounds, so the order and the number of names must stay in step with it.
constexpr const char* kProxyTypeNames[] = {"Direct", "Preconfig", "CERN", "SOCKS", "NTLM"};
constexpr int kProxyTestSeconds = 60;
constexpr char kDefaultProxyTestUrl[] = "http://www.example.com/";

// Runs one request for each combination of proxy type and header set, and reports each to the log
// and to standard output. The exit status is 0 only if all of them succeeded; an unknown type name
// ends the test before any request.
int TestProxy(CApplication& app) {
  // The one client run that writes the service's log: its outcome is for
  // the log.
  if (app.log != nullptr) {
    app.log->Hold(false);
    // The level is raised because the lines of this test are logged at debug level.
    app.log->level = kLogDebug;
  }
  LogLine(app, kLogMessage, kLogDebug, "-testproxy commandline option called");
  const char* url = ArgumentAfter(app, "-url");
  const char* user = ArgumentAfter(app, "-user");
  const char* pass = ArgumentAfter(app, "-pass");
  const char* host = ArgumentAfter(app, "-host");
  const char* portText = ArgumentAfter(app, "-port");
  const char* type = ArgumentAfter(app, "-type");
  const bool testHeaders = ArgumentAfter(app, "-testheaders") != nullptr;
  CStrBuf summary;
  if (url != nullptr && *url != '\0') {
    summary.Format("Testing proxy settings against '%s'", url);
  } else {
    summary.Format("Testing proxy settings against the default address '%s'", kDefaultProxyTestUrl);
    // The client must fetch the same address that the summary names, so the default replaces url
    // itself.
    url = kDefaultProxyTestUrl;
  }
  if (user != nullptr) {
    summary.AppendFormat(" for user '%s'", user);
  } else {
    summary.Append(" (no user specified with -user option)");
  }
  // The password itself never reaches the log.
  summary.Append(pass != nullptr ? " with password '***'" : " (no password specified with -pass option)");
  if (host != nullptr) {
    summary.AppendFormat(" using host '%s'", host);
  } else {
    summary.Append(" (no host specified with -host option)");
  }
  if (portText != nullptr) {
    summary.AppendFormat(" using port '%s'", portText);
  } else {
    summary.Append(" (no port specified with -port option)");
  }
  // With no type given, the range covers all five names. A match narrows it to one, so "SOCKS"
  // sets both ends to 3, and ends that still differ after the search mean that the name was not
  // found.
  int first = 0;
  int last = 4;
  if (type != nullptr && *type != '\0') {
    for (int i = 0; i < 5; ++i) {
      if (strcasecmp(type, kProxyTypeNames[i]) == 0) first = last = i;
    }
    if (first != last) {
      std::fprintf(stderr, "Unknown proxy type '%s'\n", type);
      return 1;
    }
  } else {
    summary.Append(" for all types");
  }
  LogLine(app, kLogMessage, kLogDebug, summary.c_str());
  std::printf("%s\n", summary.c_str());
  // Without -port, or with text that is not a number, the client gets port 0.
  const int port = portText != nullptr ? std::atoi(portText) : 0;
  const int sets = testHeaders ? 9 : 2;
  int status = 0;
  for (int proxyType = first; proxyType <= last; ++proxyType) {
    for (int set = 0; set < sets; ++set) {
      // A new client for each run keeps the headers and proxy settings of one set out of the next.
      CHttpClient client(false, "Vireloft proxy test");
      CStrBuf line;
      line.Format("Testing type '%s' ", kProxyTypeNames[proxyType]);
      // A refused address or proxy setting is recorded as a failed run and the loop goes on.
      // SetProxy is not called when the address was refused.
      if (client.SetUrl(url) != 0 ||
          client.SetProxy(proxyType, host != nullptr ? host : "", port, user, pass) != 0) {
        line.Append(" - Failed.");
        LogLine(app, kLogMessage, kLogDebug, line.c_str());
        std::printf("%s\n", line.c_str());
        status = 1;
        continue;
      }
      if (!testHeaders) {
        if (set == 1) {
          client.SetBrowserHeaders();
          line.Append("with browser headers");
        } else {
          line.Append("with no extra headers");
        }
      } else {
        // Set 0 sends none, set 3 sends Accept, Accept-Language and Accept-Charset, and set 8
        // sends the whole table.
        const int count = set;  // set n adds the first n headers
        line.Append("with headers:");
        for (int h = 0; h < count; ++h) {
          client.SetHeader(kProxyHeaders[h].name, kProxyHeaders[h].value);
          line.AppendFormat(" %s", kProxyHeaders[h].name);
        }
      }
      std::unique_ptr<CStrBuf> body;
      const int result = client.Execute(nullptr, &body, kProxyTestSeconds, kProxyTestSeconds);
      // Status 200 alone is not enough: a proxy that answers with an empty page counts as failed.
      const bool success = result == 200 && body != nullptr && body->length > 0;
      line.Append(success ? " - Success." : " - Failed.");
      if (!success) status = 1;
      LogLine(app, kLogMessage, kLogDebug, line.c_str());
      std::printf("%s\n", line.c_str());
    }
  }
  std::fflush(stdout);
  if (app.log != nullptr) app.log->Flush(1);
  return status;
}

// Whole-word rows can't shadow each other, so -install never catches -installstart. The prefix
// rows -powershell and -action take every word that begins with them, so a new option starting
// that way has to stand above them. The usage text is built from these rows as well.
const CommandLineOption kServiceOptions[] = {
    {"-install", CommandLineOption::kWhole, false, true, Install, "",
     "writes the service's systemd unit, reloads systemd and enables it"},
    {"-installstart", CommandLineOption::kWhole, false, true, InstallStart, "",
     "writes and enables the systemd unit, then starts the service"},
    {"-upgradestop", CommandLineOption::kWhole, false, true, UpgradeStop, "",
     "stops the running service before an upgrade"},
    {"-upgradeinstall", CommandLineOption::kWhole, false, true, UpgradeInstall, "",
     "starts the service again after an upgrade"},
    {"-uninstall", CommandLineOption::kWhole, false, true, Uninstall, "",
     "stops the service and removes its systemd unit"},
    {"-resizeimages", CommandLineOption::kWhole, false, false, ResizeImages, "<from> <to> [size]",
     "shrinks every picture of a folder into another (16 pixels by default); the run goes on"},
    {"-powershell", CommandLineOption::kPrefix, true, true, PowerShell, "...",
     "runs a PowerShell command word (needs pwsh) and shows its result"},
    {"-remove", CommandLineOption::kWhole, false, true, Remove, "", "removes the service's systemd unit"},
    {"-ui", CommandLineOption::kWhole, false, true, ShowUi, "",
     "marks the installed service as allowed to ask questions"},
    {"-noui", CommandLineOption::kWhole, false, true, HideUi, "",
     "marks the installed service as not allowed to ask questions"},
    {"-start", CommandLineOption::kWhole, false, true, Start, "",
     "starts the installed service (through systemctl)"},
    {"-restart", CommandLineOption::kWhole, false, true, Restart, "",
     "restarts the installed service, checking its configuration first"},
    {"-stop", CommandLineOption::kWhole, false, true, StopOption, "[-password <text>]",
     "stops the running service"},
    {"-action", CommandLineOption::kPrefix, false, true, Action,
     "<NAME> [-password <text>] [-host <host>[:<port>]] [-params <query>]",
     "sends one control action (GETSTATUS, ...) to a running service and prints its answer"},
    {"-requestcert", CommandLineOption::kWhole, false, true, RequestCertificate, "",
     "prints a certificate request for the control server"},
    {"-createcert", CommandLineOption::kWhole, false, true, CreateCertificateOption, "",
     "creates a self-signed test certificate for the control server"},
    {"-mxlookup", CommandLineOption::kWhole, false, true, MxLookup, "<host> [file]",
     "prints the mail exchangers of a domain and their addresses"},
    {"-testproxy", CommandLineOption::kWhole, false, true, TestProxy,
     "[-url <url>] [-user <user>] [-pass <password>] [-host <host>] [-port <port>] [-type <type>] "
     "[-testheaders]",
     "fetches a page through each kind of proxy and logs the outcome"},
};

// With web administration on: a module (the running one or a new one),
// configured, takes its web-server integration down and goes.
void DisengageWebAdministration(CServiceApp& app) {
  const WebAdministrationHooks& hooks = GetWebAdministrationHooks();
  // Both hooks are needed: one to make a module if none is running, the other to take the
  // integration down.
  if (app.webAdministrationEnabled == 0 || hooks.create == nullptr || hooks.disengageFromIis == nullptr)
    return;
  // Owns a module made just for this call and frees it on return. The pointer called module owns
  // nothing, since a running module belongs to the application's components.
  std::unique_ptr<CServiceComponent> made;
  CServiceComponent* module = app.webAdministrationModule;
  if (module == nullptr) {
    made.reset(hooks.create());
    module = made.get();
  }
  if (module == nullptr) return;
  if (app.configuration != nullptr)
    module->Configure(app.configuration.get(), app.descriptor.root.get(), nullptr);
  hooks.disengageFromIis(module);
  // Only a running module has an entry in the component list. Once that entry is erased, the
  // application's plain pointer must be cleared too, and the loop has to stop because the iterator
  // is no longer valid.
  if (made == nullptr) {
    for (auto it = app.components.begin(); it != app.components.end(); ++it) {
      if (it->get() == module) {
        app.components.erase(it);
        break;
      }
    }
    app.webAdministrationModule = nullptr;
  }
}

}  // namespace

namespace {

// Differs from the 0 and 1 that options return, so a caller can tell a mistyped option from one
// that ran and failed.
constexpr int kUsageExitStatus = 2;

// One usage line: the option, its operands and what it does, the meaning
// in a column of its own (on the next line when the option is long).
void AppendUsageLine(std::string& out, const std::string& option, const char* meaning) {
  constexpr size_t kMeaningColumn = 24;
  out += "  " + option;
  // The 3 stands for the two leading spaces and at least one space before the meaning. An option
  // of 21 characters still fits, as 24 - 2 - 21 leaves one space; one of 22 moves the meaning to
  // the next line.
  if (option.size() + 3 > kMeaningColumn) {
    out += "\n" + std::string(kMeaningColumn, ' ');
  } else {
    out += std::string(kMeaningColumn - 2 - option.size(), ' ');
  }
  out += meaning != nullptr ? meaning : "";
  out += "\n";
}

// A usage line for every option of a table.
void AppendTableUsage(std::string& out, const CommandLineOption* table, int count) {
  for (int i = 0; i < count; ++i) {
    std::string option = table[i].word;
    if (table[i].operands != nullptr && *table[i].operands != '\0') {
      // Operands of a prefix row are joined to the word unless they begin with "<". So
      // "-powershell" with "..." is shown as "-powershell...", while "-action" gets a space before
      // "<NAME>".
      option += table[i].match == CommandLineOption::kPrefix && table[i].operands[0] != '<' ? "" : " ";
      option += table[i].operands;
    }
    AppendUsageLine(out, option, table[i].meaning);
  }
}

// The service and tool sections come from the tables that are also searched for options, so a new
// row appears here without further work. The product section is left out when the product supplies
// no text.
std::string UsageText(const CServiceApp& app) {
  std::string out = "Usage: " + app.programName +
                    " [option]\n"
                    "Without an option the service runs: under systemd when started by it, else in the "
                    "foreground.\n"
                    "An option's value may follow it as the next argument or be joined to it "
                    "(-action GETSTATUS, -actionGETSTATUS).\n"
                    "Service options:\n";
  AppendTableUsage(out, kServiceOptions, int(sizeof(kServiceOptions) / sizeof(kServiceOptions[0])));
  out += "Tool options:\n";
  int count = 0;
  const CommandLineOption* tools = ToolOptions(&count);
  AppendTableUsage(out, tools, count);
  const char* product = app.ProductUsage();
  if (product != nullptr && *product != '\0') {
    out += "Product options:\n";
    out += product;
  }
  out += "Any option:\n";
  AppendUsageLine(out, "-runafter <command>", "runs the command when the program ends");
  AppendUsageLine(out, "--help, -h, -?", "prints this text");
  return out;
}

bool IsHelpWord(const char* word) {
  return std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0 || std::strcmp(word, "-?") == 0;
}

// Whether argument 1 lets the run go on to the normal start: a run-on option
// of a table, "-runafter", or a start switch of the product.
bool GoesOnToStart(const CServiceApp& app, const char* word) {
  // Asked only after both tables had their turn, to separate a normal start from a mistyped
  // option. The comparison ignores case, as the search for the command after "-runafter" does.
  if (strcasecmp(word, "-runafter") == 0 || app.IsProductStartOption(word)) return true;
  int count = 0;
  const CommandLineOption* tools = ToolOptions(&count);
  for (const CommandLineOption* option :
       {FindCommandLineOption(kServiceOptions, int(sizeof(kServiceOptions) / sizeof(kServiceOptions[0])),
                              word),
        FindCommandLineOption(tools, count, word)}) {
    // Either search may find nothing. A row that ends the run doesn't count, since only run-on
    // options may lead to the normal start.
    if (option != nullptr && !option->endsRun) return true;
  }
  return false;
}

}  // namespace

// Returns 1 when the process is to end, with exitStatus set for the outcomes decided here, and 0
// when the normal start should follow.
int CServiceApp::ProcessCommandLine() {
  InstalledServiceInteractive = InstalledInteractive;
  // Help is answered before the network start and the table search, so it works without either.
  if (const char* first = CommandArgument(*this, 1); first != nullptr && IsHelpWord(first)) {
    std::fputs(UsageText(*this).c_str(), stdout);
    std::fflush(stdout);
    exitStatus = 0;
    SetFinished(1);
    return 1;
  }
  // The network is started only if there is an argument, and only once. The flag is set only when
  // the start returns 0, so it stays 0 after a failure.
  if (CommandArgumentCount(*this) > 1 && networkStarted == 0 && NetworkStartup(dnsEnabled) == 0)
    networkStarted = 1;
  const int count = int(sizeof(kServiceOptions) / sizeof(kServiceOptions[0]));
  const CommandLineOption* option = FindCommandLineOption(kServiceOptions, count, CommandArgument(*this, 1));
  int handled = 0;
  if (option != nullptr) {
    // Any non-zero result becomes 1, which keeps the status 2 for unknown options.
    exitStatus = option->run(*this) != 0 ? 1 : 0;
    handled = option->endsRun ? 1 : 0;
    // The run goes on after such an option, so its own outcome must not become the exit status of
    // the service.
    if (handled == 0) exitStatus = 0;
  }
  if (handled != 0) {
    // The command is only stored at this point; an option that ends the run still honours
    // "-runafter" this way.
    if (const char* command = ArgumentAfter(*this, "-runafter"); command != nullptr)
      runAfterCommand = command;
    SetFinished(1);
    return 1;
  }
  // The base class comes second, so a word present in both tables is handled by the service's row.
  // A run-on option of this file also passes through here.
  if (CApplication::ProcessCommandLine() == 0) {
    const char* first = CommandArgument(*this, 1);
    // Without an argument, or with one that is allowed to continue, the normal start follows. Any
    // other word ends the run with a message, so a typing error doesn't start the service.
    if (first == nullptr || GoesOnToStart(*this, first)) return 0;
    std::fprintf(stderr, "%s: unknown option '%s'\nUsage: %s [option]; %s --help lists the options\n",
                 programName.c_str(), first, programName.c_str(), programName.c_str());
    exitStatus = kUsageExitStatus;
  }
  SetFinished(1);
  return 1;
}

int CServiceApp::InstallService(CLogFile* target) {
  platform::CScmManager manager;
  if (manager.Open(nullptr, nullptr, 0) != 0) {
    Report(*this, target, kNoManager);
    return 1;
  }
  // Only the presence of the word counts here; whatever follows it is ignored.
  const bool replace = ArgumentAfter(*this, "--force") != nullptr;
  const std::string unitPath = platform::UnitFilePath(programName.c_str());
  const int installed =
      manager.Install(programName.c_str(), productName.c_str(), description.c_str(), 1, 0, replace);
  // An existing unit file is kept unless --force was given, so changes made to it by hand are not
  // lost by a repeated installation.
  if (installed == 4) {
    CStrBuf text;
    text.Format("The unit file %s exists and was left as it is; -install --force updates it for this folder",
                unitPath.c_str());
    Report(*this, target, text.c_str());
    return 1;
  }
  if (installed != 0) {
    CStrBuf text;
    // The reason is read from errno, so a call added between the installation and this line could
    // change what is reported.
    text.Format("Couldn't write the unit file %s: %s", unitPath.c_str(), std::strerror(errno));
    Report(*this, target, text.c_str());
    return 1;
  }
  return 0;
}

int CServiceApp::RemoveService() {
  platform::CScmManager manager;
  if (manager.Open(nullptr, nullptr, 0) != 0) {
    Report(*this, nullptr, kNoManager);
    return 1;
  }
  const int result = manager.Remove(programName.c_str());
  // Result 2, a service that is not installed, is let through: it is reported, and the web
  // administration is still taken down. The return value is 1 in that case as well.
  if (result != 0 && result != 2) {
    Report(*this, nullptr,
           "Couldn't remove service,\nyou may have the Service Control Manager Open, please close it and try "
           "again.");
    return 1;
  }
  if (result == 2) Report(*this, nullptr, "Service is not installed");
  DisengageWebAdministration(*this);
  return result == 0 ? 0 : 1;
}

int CServiceApp::SetServiceInteractive(int on) {
  platform::CScmManager manager;
  if (manager.Open(nullptr, nullptr, 0) != 0) {
    Report(*this, nullptr, on != 0 ? "Couldn't show service UI" : "Couldn't hide service UI");
    return 1;
  }
  if (on != 0) {
    manager.SetInteractive(programName.c_str());
  } else {
    manager.SetNotInteractive(programName.c_str());
  }
  // Success is judged by reading the setting back, not by what the two setters return.
  return manager.IsInteractive(programName.c_str()) == (on != 0 ? 1 : 0) ? 0 : 1;
}

// Does nothing here; -upgradestop and -uninstall call it ahead of their stop request.
void CServiceApp::BroadcastAdminMessage() {}

// Serves both start and restart: a running or paused service is stopped first, any other goes
// straight to the start. Returns 0 only if the service manager accepted the start.
int CServiceApp::StartServiceRemote(int withConfiguration) {
  CServiceController controller;
  if (withConfiguration != 0 && configurationEnabled != 0) {
    if (ReadDescriptor(programName.c_str()) == 0) {
      LogLine(*this, kLogConfig, kLogCritical, "Error initializing configuration descriptor file, exiting");
      ShowError(
          "Error initializing configuration descriptor file. Please check this product is installed "
          "correctly");
    } else {
      const std::string path = programName + ".cfg";
      // The time is taken before the file is read, so a change made during the load leaves the
      // file with a newer time than the one noted.
      configurationTime = GetFileModifiedTime(path.c_str());
      if (log != nullptr) log->LogF(kLogConfig, kLogCritical, "Reading configuration file %s", path.c_str());
      int alert = 0;
      // The configuration is read only after a successful load, since the pointer may otherwise be
      // null.
      if (LoadCommandLineConfig(*this) != 0) {
        configuration->GetBool(descriptor.root.get(), kAlertOnRestartSetting, alert, nullptr, -1, -1);
        if (alert != 0) AskUserIfInteractive(kMessageError, "Service restarted");
      }
    }
  } else {
    LoadCommandLineConfig(*this);
  }
  SleepMs(kSettlePauseMs);
  LogLine(*this, kLogService, kLogDebug, "Opening Service");
  // The built-in port is the fallback; the configuration replaces it if it names one above 0.
  int port = controlPort;
  std::string password;
  ReadControlSettings(*this, nullptr, &port, &password);
  controller.SetPassword(password.c_str());
  int status = 1;
  if (controller.Connect(programName.c_str(), "127.0.0.1", port, 0) != 0) {
    Report(*this, nullptr, kNoManager);
  } else {
    SleepMs(kSettlePauseMs);
    LogLine(*this, kLogService, kLogDebug, "Stopping Service");
    int error = 0;
    const int state = controller.GetStatus(&error);
    // Starts as true so that a service which is not running skips the wait and is started
    // directly.
    bool stopped = true;
    if (state == platform::kScmRunning || state == platform::kScmPaused) {
      controller.Stop(&error);
      stopped = WaitUntilNotRunning(controller);
    }
    // Has to come before the start: the service started below is another instance of this program,
    // and a lock still held here could shut it out.
    instanceLock.reset();
    // No start is tried while the old service may still be running.
    if (!stopped) {
      Report(*this, nullptr, "Couldn't restart service: it did not stop within 30 seconds");
    } else {
      // The new service reads its own configuration; this process stays
      // off the control port so that it can bind.
      SleepMs(kRemotePauseMs);
      LogLine(*this, kLogService, kLogDebug, "Starting Service");
      error = 0;
      const int started = controller.Start(&error);
      // The start is requested but not awaited, so status 0 means that the service is starting,
      // not that it is already up.
      if (started == platform::kScmStarting && error == 0) {
        status = 0;
      } else if (!controller.HasService()) {
        Report(*this, nullptr, "Service is not installed");
      } else {
        CStrBuf text;
        const std::string said = controller.ManagerFailure();
        // With error 0 there is no code to translate, so a fixed text is used instead. The
        // manager's own words are added when it gave some.
        text.Format("Couldn't start service: %s", error != 0 ? ServiceResultText(error) : "it did not start");
        if (!said.empty()) text.AppendFormat(" (the service manager said: %s)", said.c_str());
        Report(*this, nullptr, text.c_str());
      }
    }
    controller.Disconnect();
  }
  LogLine(*this, kLogService, kLogCritical, "Resuming Operation");
  if (log != nullptr) log->Flush(1);
  return status;
}

// Returns 0 only if the service was seen to stop within the time limit. The connection goes to the
// configured host, or to this machine when none is set.
int CServiceApp::StopServiceRemote() {
  CServiceController controller;
  std::string host = "127.0.0.1";
  int port = controlPort;
  std::string password;
  // Without a configuration, the password can only come from the command line. A count above 2
  // means that something follows the option itself.
  if (LoadCommandLineConfig(*this) == 0) {
    if (CommandArgumentCount(*this) > 2) GivenPassword(*this, &password);
  } else {
    ReadControlSettings(*this, &host, &port, &password);
  }
  controller.SetPassword(password.c_str());
  const int connected = controller.Connect(programName.c_str(), host.c_str(), port, 0);
  int status = 1;
  // Both 0 and 1 are taken as a usable connection here, while StartServiceRemote goes on only with
  // 0.
  if (connected == 0 || connected == 1) {
    int error = 0;
    const int state = controller.Stop(&error);
    // The wait begins only if the stop was accepted; otherwise there would be nothing to wait for.
    if (state == platform::kScmStopping && error == 0) {
      if (WaitUntilNotRunning(controller)) {
        status = 0;
      } else {
        Report(*this, nullptr, "Timeout");
      }
      instanceLock.reset();
    } else {
      Report(*this, nullptr, "Couldn't stop service");
    }
    controller.Disconnect();
  }
  return status;
}

// Sends one action to a running service and prints the answer. The settings build up in layers:
// fixed defaults, then the configuration, then the command line, so the later ones win.
int CServiceApp::RemoteAction() {
  CServiceController controller;
  CStrBuf report("Bad parameters");
  int port = kDefaultActionPort;
  std::string password;
  if (LoadCommandLineConfig(*this) != 0) ReadControlSettings(*this, nullptr, &port, &password);
  // The action's name joined to the option or as the next argument.
  const char* action = CommandArgument(*this, 1) + 7;
  // "-actionGETSTATUS" has the name right after the seven characters of the option. For "-action
  // GETSTATUS" that rest is empty and argument 2 is used, unless it begins with a dash and is
  // therefore another option.
  if (*action == '\0') {
    const char* next = CommandArgument(*this, 2);
    if (next != nullptr && *next != '-') action = next;
  }
  int status = 1;
  if (*action == '\0') {
    report.Set("Missing action");
  } else {
    // Called after the configuration was read, so a password on the command line replaces the
    // configured one; without one, the configured password remains.
    GivenPassword(*this, &password);
    controller.SetPassword(password.c_str());
    std::string host = "127.0.0.1";
    if (const char* value = ArgumentValue(*this, "-host"); value != nullptr) {
      host = value;
      const size_t colon = host.find(':');
      // An explicit host also sets aside the port found so far: "alpha:9000" gives 9000, and a
      // bare "alpha" passes 0 to Connect. The port must be read before the next step cuts the
      // string at the colon.
      port = colon != std::string::npos ? std::atoi(host.c_str() + colon + 1) : 0;
      if (colon != std::string::npos) host.resize(colon);
    }
    CStrBuf query;
    if (const char* params = ArgumentValue(*this, "-params"); params != nullptr) {
      query.Set("&");
      query.Append(params);
    }
    const int connected = controller.Connect(programName.c_str(), host.c_str(), port, 0);
    if (connected != 0 && connected != 1) {
      report.Format("Failed to open service controller %s:%ld\r\n", host.c_str(), long(port));
    } else {
      CStrBuf reply;
      const int result = controller.SendCommand(action, -1, query.c_str(), nullptr, &reply, 0, nullptr);
      report.Format("%s %s:%ld, action=%s %s\r\n", result == 0 ? "Connected to" : "ERROR connecting to",
                    host.c_str(), long(port), action, query.c_str());
      // The reply is added for a failed command too, so that the service's own explanation is
      // shown.
      report.Append(reply);
      report.Append("\r\n");
      controller.Disconnect();
      if (result == 0) status = 0;
    }
  }
  std::fwrite(report.c_str(), 1, size_t(report.length), stdout);
  if (report.LastChar() != '\n') std::fputc('\n', stdout);
  std::fflush(stdout);
  instanceLock.reset();
  return status;
}

}  // namespace vireloft
