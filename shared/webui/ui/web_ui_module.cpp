/*
 * Reads the web administration settings into an embedded HTTP server and, on request, publishes a
 * script for it through an IIS virtual directory. The service library reaches it through hooks:
 * the factory opens the log and creates the built-in pages, and the module is configured, started
 * and stopped through its overrides. Configure settles integrationMode and virtualDirectory first,
 * because both the public URL and the page areas built by Start depend on them. Successful IIS
 * integration is remembered in the module, so that a later reconfiguration or the disengage hook
 * can remove what this process made.
 */
#include "shared/webui/ui/web_ui_module.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "shared/base/io/files.h"
#include "shared/base/log/log_codes.h"
#include "shared/base/text/str_buf.h"
#include "shared/core/config/config_file.h"
#include "shared/core/config/config_keys.h"
#include "shared/core/log/log_file.h"
#include "shared/net/filter/ip_filter.h"
#include "shared/service/app/application.h"
#include "shared/service/directory/adsi_client.h"
#include "shared/service/directory/iis_integration.h"
#include "shared/webui/ui/help_page.h"
#include "shared/webui/ui/settings_page.h"
#include "shared/webui/ui/web_ui_page.h"
#include "shared/webui/ui/web_ui_template.h"

namespace vireloft {

namespace {

// These paths are relative to the working directory. Only the script folder is made absolute, when
// it is handed to IIS as the physical path of the virtual directory.
constexpr char kPhpScript[] = "webui/wwwroot/index.php";
constexpr char kAspScript[] = "webui/wwwroot/default.asp";
constexpr char kAspxScript[] = "webui/wwwroot/default.aspx";
constexpr char kAspTemplate[] = "webui/default.asp.tmpl";
constexpr char kAspxTemplate[] = "webui/default.aspx.tmpl";
constexpr char kScriptFolder[] = "webui/wwwroot";
constexpr int kIisSite = 1;
constexpr int kIisAccessMask = 13;  // read, scripts, default document
constexpr int kDefaultExpirySeconds = 900;
constexpr int kDefaultConnections = 8;
constexpr long kDefaultBandwidth = 1048576;

// Bytes a virtual directory name may not hold.
constexpr char kForbiddenNameBytes[] = ":;@#'{}[]+=!\"\xA3$%^&*()<>,?|`\xAC\r\n\t";
// Separators of the allowed and disallowed address lists.

// Pieces between any of the separators, empty ones dropped; null when none.
std::unique_ptr<CStringList> SplitAtAny(const char* text, const char* separators) {
  // The end of the text is treated as one more separator, so the last piece is stored by the same
  // branch as the others. With ", " as separators, "a, b" gives "a" and "b": the comma ends "a",
  // and the blank after it ends an empty piece that is dropped.
  auto list = std::make_unique<CStringList>();
  std::string piece;
  for (const char* p = text;; ++p) {
    if (*p == '\0' || strchr(separators, *p) != nullptr) {
      if (!piece.empty()) list->AddCopy(piece.c_str());
      piece.clear();
      if (*p == '\0') break;
    } else {
      piece += *p;
    }
  }
  if (list->count == 0) return nullptr;
  return list;
}

// An empty or null host counts as not loopback, so a server without a bind host still gets the
// plain HTTP warning in Configure.
bool IsLoopbackHost(const char* host) {
  if (host == nullptr || *host == '\0') return false;
  return strncmp(host, "127.", 4) == 0 || strcasecmp(host, "localhost") == 0 || strcmp(host, "::1") == 0;
}

// If the working directory cannot be read, the relative path is returned unchanged rather than
// reported as an error.
std::string AbsolutePath(const char* relative) {
  char folder[4096];
  if (getcwd(folder, sizeof folder) == nullptr) return relative;
  return std::string(folder) + "/" + relative;
}

}  // namespace

CWebUiModule::CWebUiModule() : CServiceComponent("Web UI", kWebUiSection) {
  SetFileCommandFolders("./webui", "./mywebui", nullptr, "*.tmpl,*.css", "*.asp*,*.php*");
}

CWebUiModule::~CWebUiModule() = default;

CLogFile* CWebUiModule::ConfigLog() const {
  return server.requestLog != nullptr ? server.requestLog : log.get();
}

// The order matters: administrator data and logging come first, then the server's ports, then the
// integration, and the URL only after that. Without a configuration the method stops once the
// administrator fields and log are set, and still returns 1. A getter result of 0 is read as
// "found".
int CWebUiModule::Configure(CConfigFile* configuration, CXmlNode* descriptor, const char*) {
  if (log != nullptr && configuration != nullptr) log->Configure(configuration, descriptor, kWebUiSection);

  // Dropped before anything is read, so that a call without a configuration leaves no addresses
  // from an earlier one.
  administratorAddresses.reset();
  CStrBuf text;
  if (configuration != nullptr) {
    configuration->GetString(descriptor, kAdministratorAddressesSetting, text, nullptr, -1, -1);
    administratorAddresses = SplitAtAny(text.c_str(), ", ");
    configuration->GetString(descriptor, kAdministratorNameSetting, administratorName, nullptr, -1, -1);
  }
  server.adminName = administratorName;
  // Only the first address becomes the server's contact. SplitAtAny returns null instead of an
  // empty list, so GetAt(0) runs only where there is a first item.
  server.adminEmail.Set(administratorAddresses != nullptr ? administratorAddresses->GetAt(0) : "");

  server.moduleLog = log.get();
  if (CLogFile* target = ConfigLog())
    target->LogF(kLogConfig, kLogVerbose, "Initializing %s...", DisplayName());
  if (configuration == nullptr) return 1;

  CStrBuf url;
  // The older key is consulted only when the current one is not found.
  if (configuration->GetString(descriptor, kWebUiUrlSetting, url, nullptr, -1, -1) != 0)
    configuration->GetString(descriptor, kWebUiOldUrlSetting, url, nullptr, -1, -1);

  server.Configure(80, 443, configuration, descriptor, kWebUiSection, log.get());
  if (server.port != 0 && !IsLoopbackHost(server.bindHost.c_str()) && log != nullptr) {
    log->Log(kLogWarning, kLogCritical,
             "Web interface on plain HTTP: log-ins are not encrypted; enable webui:sslportenable");
  }

  CStrBuf integrate;
  // A missing key is handled apart from an unknown value: it resets the mode and the name, while
  // an unknown value also disengages IIS and removes the PHP script.
  if (configuration->GetString(descriptor, kWebUiIntegrateSetting, integrate, nullptr, -1, -1) != 0) {
    integrationMode = kIntegrateNone;
    virtualDirectory.Empty();
  } else if (strcasecmp(integrate.c_str(), "iis") == 0) {
    RemoveFile(kPhpScript, false);
    // This has to succeed before IntegrateIis runs, since that method takes the name from
    // virtualDirectory. An invalid name skips the integration and keeps the previous mode.
    if (ReadVirtualDirectory(configuration, descriptor, kWebUiIisVdirSetting)) {
      integrationMode = kIntegrateIis;
      IntegrateIis();
    }
  } else {
    // Leaving IIS comes before the new name is read. The call returns at once unless this process
    // made a virtual directory.
    DisengageIis();
    if (strcasecmp(integrate.c_str(), "apache") == 0) {
      if (ReadVirtualDirectory(configuration, descriptor, kWebUiApacheVdirSetting)) {
        integrationMode = kIntegrateApache;
        IntegrateApache();
      }
    } else {
      RemoveFile(kPhpScript, false);
      virtualDirectory.Empty();
      integrationMode = kIntegrateNone;
    }
  }

  server.configuredUrl = url;
  // Needs the final mode and directory name, so it cannot move above the integration branches.
  server.ResolveUrl(integrationMode, virtualDirectory.c_str(), log.get());

  std::unique_ptr<CStringList> lists[2];
  const char* const keys[2] = {kWebUiAllowedIpSetting, kWebUiDisallowedIpSetting};
  const char* const lines[2] = {"Allowing connections from %s", "Disallowing connections from %s"};
  for (int i = 0; i < 2; ++i) {
    CStrBuf value;
    configuration->GetString(descriptor, keys[i], value, nullptr, -1, -1);
    // An empty setting leaves its slot null, and SetAddressLists then receives null for that list.
    if (value.IsEmpty()) continue;
    if (log != nullptr) log->LogF(kLogMessage, kLogGeneral, lines[i], value.c_str());
    lists[i] = SplitIpPatternList(value.c_str());
  }
  server.SetAddressLists(lists[0].get(), lists[1].get());

  configuration->GetString(descriptor, kWebUiEncodingSetting, encoding, nullptr, -1, -1);

  int connections = kDefaultConnections;
  long receiveCap = kDefaultBandwidth;
  long sendCap = kDefaultBandwidth;
  configuration->GetInt(descriptor, kWebUiConnectionsSetting, connections, nullptr, -1, -1);
  configuration->GetLong(descriptor, kWebUiMaxRecvBpsSetting, receiveCap, nullptr, -1, -1);
  configuration->GetLong(descriptor, kWebUiMaxSendBpsSetting, sendCap, nullptr, -1, -1);
  server.SetConnectionCount(connections);
  server.SetBandwidth(int(receiveCap), int(sendCap));

  int debugRequests = 0;
  configuration->GetBool(descriptor, kWebUiDebugRequestsSetting, debugRequests, nullptr, -1, -1);
  server.debug = debugRequests;

  CStrBuf custom;
  configuration->GetString(descriptor, kWebUiCustomTemplatesSetting, custom, nullptr, -1, -1);
  // Only the exact lower-case word "custom" switches customised templates on, unlike the
  // integration setting, which is compared in any case.
  const bool customised = strcmp(custom.c_str(), "custom") == 0;
  if (customised && log != nullptr && log->Passes(kLogConfig, kLogDebug))
    log->Log(kLogConfig, kLogDebug, "Using customized templates");

  // Absent from the file: 900 s; out of the descriptor's range, its nearest
  // end (the getter holds it there).
  int expiry = kDefaultExpirySeconds;
  long minutes = 0;
  // The setting is in minutes and the server's expiry in seconds: 30 becomes 1800.
  if (configuration->GetLong(descriptor, kWebUiSessionExpirySetting, minutes, nullptr, -1, -1) == 0)
    expiry = int(minutes * 60);

  server.LoadStyles("webui", customised ? 1 : 0);
  server.sessionExpiry = expiry;
  server.AdjustConnections();
  return 1;
}

bool CWebUiModule::ReadVirtualDirectory(CConfigFile* configuration, CXmlNode* descriptor, const char* key) {
  CStrBuf given;
  configuration->GetString(descriptor, key, given, nullptr, -1, -1);
  // Validation trims this copy, so the warning below can quote the text as it was given. "/admin/"
  // is stored as "admin".
  CStrBuf name(given);
  CStrBuf reason;
  if (ValidateVirtualDirectory(name, reason) != 0) {
    virtualDirectory = name;
    return true;
  }
  // The integration and its directory stay as they were.
  if (log != nullptr)
    log->LogF(kLogWarning, kLogCritical, "The virtual directory '%s' is invalid: %s", given.c_str(),
              reason.c_str());
  return false;
}

void CWebUiModule::Start() {
  // The areas are built from values that Configure stored, so Configure has to run first. They
  // must also exist before the listener is started on the next line.
  server.SetUpAreas(integrationMode, virtualDirectory.c_str(), encoding.c_str(), log.get());
  if (CServiceApp::Instance != nullptr) CServiceApp::Instance->StartServer(&server);
}

void CWebUiModule::RegisterStatistics() { server.RegisterStatistics(statistics); }

void CWebUiModule::Stop() { server.DeleteAllSessions(); }

long CWebUiModule::MemoryUsage(CStrBuf&) {
  // Text buffers count by capacity, not length. The embedded server and the fields themselves are
  // covered by sizeof(*this), and the settings and help pages are added separately from the areas.
  long total = BaseMemoryUsage();
  for (int i = 0; i < server.AreaCount(); ++i) total += server.GetArea(i)->MemoryUsage();
  if (server.GetSettingsPage() != nullptr) total += server.GetSettingsPage()->MemoryUsage();
  if (server.GetHelpPage() != nullptr) total += server.GetHelpPage()->MemoryUsage();
  total += encoding.capacity + virtualDirectory.capacity + administratorName.capacity;
  return total + long(sizeof(*this));
}

// Forbidden bytes are looked for before trimming, so a tab or line break at either end is refused
// and not trimmed away. "/quorvant/" becomes "quorvant", "//" is refused as a root path, and "a/b"
// is refused as more than one level. On that last refusal name has already been trimmed, so
// callers that need the original keep a copy.
int CWebUiModule::ValidateVirtualDirectory(CStrBuf& name, CStrBuf& message) {
  message.Empty();
  if (name.IsEmpty()) {
    message.Set("Empty path specified");
    return 0;
  }
  for (int i = 0; i < name.length; ++i) {
    const char c = name.data[i];
    // strchr also finds the terminating NUL of the table, so a NUL byte has to be excluded before
    // the lookup.
    if (c != '\0' && strchr(kForbiddenNameBytes, c) != nullptr) {
      message.Format("Invalid character '%c'", c);
      return 0;
    }
  }
  name.TrimCharsOf("\\/ ");
  if (name.IsEmpty()) {
    message.Set("Root paths not supported");
    return 0;
  }
  // Outer slashes are gone by now, so one that is still found must separate two levels.
  if (strpbrk(name.c_str(), "/\\") != nullptr) {
    message.Set("Only single level paths supported");
    return 0;
  }
  return 1;
}

// The template alternates literals and tokens: literal i is written, then token i is replaced. A
// null token means there is nothing to replace after that literal, and a token that matches no
// name below adds nothing. Tokens are compared by prefix, so text after the name is ignored.
int CWebUiModule::WriteIntegrationScript(const char* templatePath, const char* targetPath) {
  CWebUiTemplate script(&server, false);
  if (script.LoadFile(templatePath, log.get()) == 0) {
    if (log != nullptr)
      log->LogF(kLogWarning, kLogCritical, "Could not read the integration template %s", templatePath);
    return kIntegrationScriptFailed;
  }
  CStrBuf text;
  const int count = script.GetLiteralCount();
  for (int i = 0; i < count; ++i) {
    script.WriteLiteral(i, &text);
    const char* token = script.GetTokenText(i);
    if (token == nullptr) continue;
    if (strncmp(token, "QVT_WEBUI_PROTOCOL", 18) == 0) {
      text.Append("http");
    } else if (strncmp(token, "QVT_WEBUI_HOST", 14) == 0) {
      // A server without a bind host is addressed by the script through loopback.
      text.Append(server.bindHost.IsEmpty() ? "127.0.0.1" : server.bindHost.c_str());
    } else if (strncmp(token, "QVT_WEBUI_PORT", 14) == 0) {
      // The token stands for the colon as well as the number: port 8080 gives ":8080", and port 80
      // gives nothing.
      if (server.port != 80) text.AppendFormat(":%d", server.port);
    }
  }
  // Cleared first, so that a short write without a system error is logged as "nothing written" and
  // not with the reason of some earlier failure.
  errno = 0;
  if (WriteWholeFile(targetPath, text.length, text.c_str(), "wb", 1, 0) != text.length) {
    // Saved at once, because the logging calls may change errno.
    const int error = errno;
    if (log != nullptr) {
      log->LogF(kLogWarning, kLogCritical, "Could not write the integration script %s: %s", targetPath,
                error != 0 ? strerror(error) : "nothing written");
    }
    return kIntegrationScriptFailed;
  }
  return 0;
}

// The steps run from detection to the script, then ADSI, then the virtual directory, and a failure
// in any of them returns kIntegrationNotDone. The integrated flag and the remembered directory and
// path are set only after the last step succeeds, so DisengageIis acts only on a directory that
// was really created.
int CWebUiModule::IntegrateIis() {
  int result = kIntegrationNotDone;
  CStrBuf version;
  CStrBuf issues;
  if (DetectIis(version, issues) == 0) {
    if (log != nullptr)
      log->LogF(kLogError, kLogCritical,
                "Could not integrate with IIS on this machine: IIS (%s) detected is not compatible",
                version.c_str());
    return result;
  }
  if (!issues.IsEmpty() && log != nullptr)
    log->LogF(kLogWarning, kLogCritical, "IIS %s compatibility issue: %s", version.c_str(), issues.c_str());
  int written = 0;
  // The first character of the version decides: "7.5" gets the ASP.NET script and "6.0" the
  // classic one. The classic script is removed here so that the folder does not keep both.
  if (version.c_str()[0] == '7') {
    if (log != nullptr)
      log->LogF(kLogWarning, kLogCritical, "IIS %s integrating using ASP.net (%s)", version.c_str(),
                kAspxScript);
    RemoveFile(kAspScript, false);
    written = WriteIntegrationScript(kAspxTemplate, kAspxScript);
  } else {
    written = WriteIntegrationScript(kAspTemplate, kAspScript);
  }
  // A site without its script would be broken: stop here.
  if (written != 0) return result;
  // The client is not passed to the call that creates the directory, but it stays in scope until
  // the method returns, and so through that call.
  CAdsiClient client;
  if (client.Load() != 0) {
    if (log != nullptr)
      log->Log(kLogError, kLogCritical,
               "Could not integrate with IIS on this machine: ADSI initialization failure");
    return result;
  }
  const std::string physical = AbsolutePath(kScriptFolder);
  CStrBuf error;
  if (CreateIisVirtualDirectory(kIisSite, virtualDirectory.c_str(), physical.c_str(), kIisAccessMask,
                                error) != 0) {
    if (log != nullptr)
      log->LogF(kLogWarning, kLogCritical, "Could not integrate with IIS on this machine: %s", error.c_str());
    return result;
  }
  integrated = 1;
  // Copied because a later Configure may change virtualDirectory before the old directory is
  // removed.
  integratedDirectory_ = virtualDirectory;
  integratedPath_.Set(physical.c_str());
  result = 0;
  if (log != nullptr) {
    if (log->Passes(kLogMessage, kLogDebug)) {
      log->LogF(kLogMessage, kLogDebug, "Integrated with IIS on this machine, virtual dir '%s'",
                virtualDirectory.c_str());
    } else {
      log->Log(kLogMessage, kLogFull, "Integrated with IIS on this machine");
    }
  }
  return result;
}

// The script files go first, even if the directory cannot be removed afterwards. On such a failure
// integrated stays 1, so a later call tries again; when nothing was integrated the call succeeds
// without touching a file.
int CWebUiModule::DisengageIis() {
  if (integrated == 0) return 0;
  RemoveFile(kAspScript, false);
  RemoveFile(kAspxScript, false);
  CAdsiClient client;
  if (client.Load() != 0) {
    if (log != nullptr)
      log->Log(kLogError, kLogCritical,
               "Could not disengage integration with IIS on this machine: ADSI initialization failure");
    return -1;
  }
  CStrBuf error;
  const int result = RemoveIisVirtualDirectory(kIisSite, integratedDirectory_.c_str(),
                                               integratedPath_.c_str(), kIisAccessMask, error);
  if (result != 0) {
    if (log != nullptr)
      log->LogF(kLogWarning, kLogCritical, "Could not disengage integration with IIS on this machine: %s",
                error.c_str());
    return result;
  }
  integrated = 0;
  if (log != nullptr) {
    if (log->Passes(kLogMessage, kLogDebug)) {
      log->LogF(kLogMessage, kLogDebug, "Disengaged integration with IIS on this machine, virtual dir '%s'",
                integratedDirectory_.c_str());
    } else {
      log->Log(kLogMessage, kLogFull, "Disengaged integration with IIS on this machine");
    }
  }
  return 0;
}

}  // namespace vireloft

namespace vireloft {

namespace {

// The log is opened before the pages are created. Ownership passes to the caller with release().
CServiceComponent* CreateWebUiModule() {
  auto module = std::make_unique<CWebUiModule>();
  module->OpenLog();
  module->server.CreateBuiltInPages();
  return module.release();
}

// A component of another type gives 0, the same answer as a module with nothing to disengage.
int DisengageWebUiModule(CServiceComponent* component) {
  auto* module = dynamic_cast<CWebUiModule*>(component);
  return module != nullptr ? module->DisengageFromIis() : 0;
}

CServerMultiplexer* WebUiModuleServer(CServiceComponent* component) {
  auto* module = dynamic_cast<CWebUiModule*>(component);
  // The server is a member of the module, so this pointer is valid only while the module lives.
  return module != nullptr ? &module->server : nullptr;
}

}  // namespace

void InstallWebUiModuleHooks() {
  WebAdministrationHooks hooks;
  hooks.create = CreateWebUiModule;
  hooks.disengageFromIis = DisengageWebUiModule;
  hooks.server = WebUiModuleServer;
  SetWebAdministrationHooks(hooks);
}

}  // namespace vireloft
