#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/template/template.h"
#include "shared/base/xml/xml_document.h"
#include "shared/service/component/service_object.h"
#include "shared/service/config/config_file.h"
#include "shared/service/stats/statistics.h"

namespace vireloft {

class CHttpRequest;
class CSendBuffer;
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

  virtual int OnStart() { return 0; }
  virtual int CreateComponents() { return 0; }
  // Deletes every component, last registered first.
  virtual void Shutdown();
  virtual const char* GetProgramName() { return programName.c_str(); }
  // Appends the component and opens its log; null is ignored.
  virtual void AddComponent(CServiceComponent* component);
  virtual long MemoryUsage(CStrBuf& detail);
  virtual int CreateStandardComponents() { return 1; }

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
  time_t configurationTime = 0;
  unsigned configurationChecksum = 0;
  std::unique_ptr<CConfigFile> configuration;
  CXmlDocument descriptor;
  std::unique_ptr<CStatistics> statisticsManager;
  std::vector<std::unique_ptr<CServiceComponent>> components;  // registration order
  int selfDelete = 0;
  int configurationEnabled = 1;
  int statisticsEnabled = 1;
  int runStateEnabled = 1;
  int dnsEnabled = 1;
  int singleInstance = 1;
  int uncleanStart = 0;
  std::string runAfterCommand;
};

// The service application: components get owner and updater, stop before
// deletion, and control actions find their logs by name.
class CServiceApp : public CApplication {
 public:
  CServiceApp(int controlPort, const char* maker, const char* url, const char* productName,
              const char* description, const char* version, const char* build);
  ~CServiceApp() override;

  static CServiceApp* Instance;

  int Configure(CConfigFile*, CXmlNode*, const char*) override { return 0; }
  int CreateComponents() override { return 0; }
  void Shutdown() override;
  // Replaces the control server by a new one for the port.
  void CreateControlServer(int port);

  // Null is ignored; else appended, log opened, owner set, updater handed over.
  virtual void AddServiceComponent(CServiceComponent* component);
  // Saves the statistics, then stops every component, active or not.
  virtual void ShutdownComponents();
  // The log GETLOG and CLEARLOG address: a component's by exact section or
  // display name, else the application's.
  virtual CLogFile* GetComponentLog(const char* name);
  // An authenticated control action: offered to the components in
  // registration order until one knows it; 11 (method not found) when none
  // does. The reply body goes into reply.
  virtual int HandleAction(const char* action, int flag, CHttpRequest* request, CSendBuffer* reply);

  int controlPort = 0;
  // Made for a control port above 1024 (CreateControlServer, defined beside
  // the control server), its log open.
  std::unique_ptr<CServiceServer, ServiceServerDeleter> controlServer;
  CHTTPFileCacheUpdater* updater = nullptr;
};

}  // namespace vireloft
