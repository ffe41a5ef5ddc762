#pragma once

#include <memory>

#include "shared/base/containers/string_list.h"
#include "shared/base/text/str_buf.h"
#include "shared/core/component/service_object.h"
#include "shared/webui/ui/web_ui_server.h"

namespace vireloft {

class CConfigFile;
class CXmlNode;

// Results of the integration steps.
inline constexpr int kIntegrationScriptFailed = -2;
inline constexpr int kIntegrationNotDone = -4;
inline constexpr int kApacheNotIntegrated = -3;

// The web administration component: configures its own HTTP server (the
// section "webui"), builds its page tree at Start and sets up or takes down
// a web-server integration. Owns the server, and through it the pages.
// Main-loop thread only.
class CWebUiModule : public CServiceComponent {
 public:
  CWebUiModule();
  ~CWebUiModule() override;

  int Configure(CConfigFile* configuration, CXmlNode* descriptor, const char* sectionUid) override;
  // Builds the tree, then asks the service application to start the
  // listener (it retries while the port is taken).
  void Start() override;
  void RegisterStatistics() override;
  // Logs every user out.
  void Stop() override;
  long MemoryUsage(CStrBuf& detail) override;

  // Trims "/", "\" and blanks off both ends of name: 1 valid, else 0 with
  // the reason in message.
  static int ValidateVirtualDirectory(CStrBuf& name, CStrBuf& message);
  int IntegrateIis();
  // Renders the template into the target: 0, or -2 (logged with the path
  // and the system's reason) when the template cannot be read or the file
  // cannot be written.
  int WriteIntegrationScript(const char* templatePath, const char* targetPath);
  int DisengageIis();
  int DisengageFromIis() { return DisengageIis(); }
  // Validating the name and extending the URL is all there is: -3.
  int IntegrateApache() { return kApacheNotIntegrated; }

  // Fields in their documented order.
  CWebUiServer server;
  CStrBuf encoding{"ISO-8859-1"};
  CStrBuf virtualDirectory{"quorvant"};
  int integrated = 0;
  int integrationMode = kIntegrateNone;
  std::unique_ptr<CStringList> administratorAddresses;
  CStrBuf administratorName;

 private:
  // Reads and checks a virtual directory key: true with the name stored,
  // false (logged, nothing changed) when it is invalid.
  bool ReadVirtualDirectory(CConfigFile* configuration, CXmlNode* descriptor, const char* key);
  // The log lines go to the request log when there is one.
  CLogFile* ConfigLog() const;
  // The virtual directory made by this process, removed with the values it
  // was made with.
  CStrBuf integratedDirectory_;
  CStrBuf integratedPath_;
};

}  // namespace vireloft

namespace vireloft {

// Hands the service library this module's factory, its IIS disengagement
// and its server; the program calls it once before the run.
void InstallWebUiModuleHooks();

}  // namespace vireloft
