/*
 * Owns the list of service components and takes them through their life: added, configured,
 * started, resumed, stopped and deleted. SetupComponents configures the whole list before
 * StartComponents starts the active ones. On shutdown, CServiceApp stops the components first and
 * the base class then deletes them. The service class also wires in the file updater, looks up
 * logs by component name and creates the optional administration and reports modules. Each of the
 * two classes keeps its own Instance pointer to the object constructed last.
 */
#include "shared/service/app/application.h"

#include <algorithm>
#include <cstring>

#include "shared/base/log/log_codes.h"
#include "shared/base/text/str_buf.h"
#include "shared/core/config/config_keys.h"
#include "shared/core/log/log_file.h"
#include "shared/core/model/service_result.h"
#include "shared/net/update/ip_location_entry.h"
#include "shared/service/reports/reports_module.h"

namespace vireloft {

CApplication* CApplication::Instance = nullptr;
CServiceApp* CServiceApp::Instance = nullptr;

namespace {

// Constructing a std::string from null is undefined, so null becomes an empty string.
std::string Copy(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

CApplication::CApplication(const char* maker_, const char* url_, const char* productName_,
                           const char* description_, const char* version_, const char* build_)
    : CServiceObject(productName_, "application"),
      maker(Copy(maker_)),
      url(Copy(url_)),
      productName(Copy(productName_)),
      description(Copy(description_)),
      version(Copy(version_)),
      build(build_ != nullptr ? build_ : "1-1-1"),
      configuration(std::make_unique<CConfigFile>()) {
  Instance = this;
}

CApplication::~CApplication() {
  // Runs while the components still exist.
  ExitSteps();
  components.clear();
  // A newer application may have taken the pointer over; it is then left alone.
  if (Instance == this) Instance = nullptr;
}

// Deletes from the back, so the last component in the list goes first.
void CApplication::Shutdown() {
  while (!components.empty()) components.pop_back();
}

void CApplication::AddComponent(CServiceComponent* component) {
  if (component == nullptr) return;
  // The list takes ownership, so the caller must not delete the component.
  components.emplace_back(component);
  component->OpenLog();
}

long CApplication::MemoryUsage(CStrBuf& /*detail*/) { return 304; }

void CApplication::SetupComponent(CServiceComponent* component) {
  if (log != nullptr) {
    log->LogF(kLogConfig, kLogFull, "Setting up component '%s'", component->DisplayName());
    log->Flush(0);
  }
  if (configurationEnabled) {
    int result = component->ConfigureWithMainSwitch(configuration.get(), descriptor.root.get());
    if (result == 0) {
      // Not started or idled; it still gets Stop and is deleted.
      component->active = 0;
      if (log != nullptr) {
        const std::string reason = component->NotStartedReason();
        if (reason.empty()) {
          log->LogF(kLogWarning, kLogGeneral, "Component '%s' configured nothing or failed: not started",
                    component->DisplayName());
        } else {
          log->LogF(kLogWarning, kLogGeneral, "Component '%s' not started: %s", component->DisplayName(),
                    reason.c_str());
        }
      }
    }
  }
  // Also done for a component that was not configured, so its statistics are registered even when
  // it will not start.
  if (statisticsManager != nullptr) {
    component->statistics = statisticsManager.get();
    component->RegisterStatistics();
  }
  if (log != nullptr) {
    log->LogF(kLogConfig, kLogFull, "Component '%s' Complete", component->DisplayName());
    log->Flush(0);
  }
}

void CApplication::SetupComponents() {
  // The size is read on each pass, so a component appended during set-up is set up too.
  for (size_t i = 0; i < components.size(); ++i) SetupComponent(components[i].get());
  StartComponents();
}

void CApplication::StartComponents() {
  for (size_t i = 0; i < components.size(); ++i) {
    if (components[i]->active) components[i]->Start();
  }
  // The application's own Start follows those of its components, and the saved periods load last.
  Start();
  if (statisticsManager != nullptr) statisticsManager->LoadPeriods();
}

void CApplication::ResumeAll() {
  OnResume();
  // Unlike Start, this also reaches inactive components.
  for (size_t i = 0; i < components.size(); ++i) components[i]->OnResume();
}

int CApplication::ResolveVariable(CTemplate* /*tmpl*/, int /*index*/, const char* token, CStrBuf* output) {
  static const char kPrefix[] = "QVT_PRODUCT_";
  if (token == nullptr || output == nullptr || Instance == nullptr) return 0;
  if (strncmp(token, kPrefix, sizeof(kPrefix) - 1) != 0) return 0;
  // sizeof counts the terminator: 13 - 1 skips the 12 characters of the prefix, and
  // "QVT_PRODUCT_NAME" leaves "NAME".
  const char* rest = token + sizeof(kPrefix) - 1;
  const std::string* value = nullptr;
  if (strncmp(rest, "NAME", 4) == 0) {
    value = &Instance->productName;
  } else if (strncmp(rest, "VERSION", 7) == 0) {
    value = &Instance->version;
  } else if (strncmp(rest, "BUILD", 5) == 0) {
    value = &Instance->build;
  }
  // An unknown name returns 0 with the output untouched; 1 means a value was appended.
  if (value == nullptr) return 0;
  output->Append(value->c_str());
  return 1;
}

CServiceApp::CServiceApp(int controlPort_, const char* maker_, const char* url_, const char* productName_,
                         const char* description_, const char* version_, const char* build_)
    : CApplication(maker_, url_, productName_, description_, version_, build_), controlPort(controlPort_) {
  Instance = this;
  // With a port of 1024 or below, no control server is created here.
  if (controlPort > 1024) CreateControlServer(controlPort);
  updater = std::make_unique<CHTTPFileCacheUpdater>();
}

CServiceApp::~CServiceApp() {
  if (Instance == this) Instance = nullptr;
}

void CServiceApp::Shutdown() {
  // Every component gets its Stop before the base class deletes the first one, so a Stop can still
  // reach the others.
  ShutdownComponents();
  CApplication::Shutdown();
}

void CServiceApp::AddServiceComponent(CServiceComponent* component) {
  if (component == nullptr) return;
  AddComponent(component);
  // Set only on this path: a component added through AddComponent directly gets neither owner nor
  // updater here.
  component->owner = this;
  if (updater != nullptr) component->SetUpdater(updater.get());
}

void CServiceApp::ShutdownComponents() {
  // Once per process: STOP on a desktop run stops them before the shutdown.
  if (componentsShutDown != 0) return;
  // Set before the work, so a call made from within a Stop returns at once.
  componentsShutDown = 1;
  // Saved while the components are still running, before the first Stop.
  if (statisticsManager != nullptr) statisticsManager->Save(true);
  for (size_t i = 0; i < components.size(); ++i) {
    CServiceComponent* component = components[i].get();
    if (log != nullptr) log->LogF(kLogMessage, kLogDebug, "Stopping %s...", component->DisplayName());
    component->Stop();
  }
}

bool CServiceApp::FindComponentLog(const char* name, CLogFile** found) {
  if (name == nullptr || *name == '\0') return false;
  // The application's own names win over a component with the same name.
  if (strcmp(name, Section()) == 0 || strcmp(name, DisplayName()) == 0) {
    *found = log.get();
    return true;
  }
  for (const auto& component : components) {
    if (component != nullptr &&
        (strcmp(name, component->Section()) == 0 || strcmp(name, component->DisplayName()) == 0)) {
      *found = component->log.get();
      return true;
    }
  }
  // Without a match *found keeps the caller's value, which GetComponentLog relies on for its
  // fallback.
  return false;
}

CLogFile* CServiceApp::GetComponentLog(const char* name) {
  // An unknown name gives the application's log, but a component that matches and has no log gives
  // null.
  CLogFile* found = log.get();
  FindComponentLog(name, &found);
  return found;
}

bool CServiceApp::HasComponentLog(const char* name) {
  CLogFile* unused = nullptr;
  return FindComponentLog(name, &unused);
}

namespace {

WebAdministrationHooks& WebAdministration() {
  // Built on first use, so hooks can be set before this file's own statics are initialised.
  static WebAdministrationHooks hooks;
  return hooks;
}

}  // namespace

void SetWebAdministrationHooks(const WebAdministrationHooks& hooks) { WebAdministration() = hooks; }

const WebAdministrationHooks& GetWebAdministrationHooks() { return WebAdministration(); }

int CServiceApp::CreateStandardComponents() {
  // Safe to repeat: a module that already exists is not created again.
  if (webAdministrationEnabled != 0 && webAdministrationModule == nullptr &&
      WebAdministration().create != nullptr) {
    CServiceComponent* module = WebAdministration().create();
    if (module != nullptr) {
      webAdministrationModule = module;
      AddServiceComponent(module);
    }
  }
  if (webAdministrationEnabled == 0 && webAdministrationModule != nullptr) {
    for (auto it = components.begin(); it != components.end(); ++it) {
      if (it->get() == webAdministrationModule) {
        components.erase(it);
        break;
      }
    }
    // The erase deleted the module, so the raw pointer must not outlive it; null also lets a later
    // call create a new one.
    webAdministrationModule = nullptr;
  }
  if (reportsEnabled != 0 && reportsModule == nullptr) {
    auto module = std::make_unique<CReportsModule>();
    module->CreateList();
    // Asks for the manager at each call, so one that is created or replaced later is seen.
    module->applicationStatistics = [this] { return statisticsManager.get(); };
    reportsModule = module.get();
    // Ownership moves to the list, and reportsModule stays as a plain pointer. The module is
    // appended, then rotated to the front: [A, B, R] becomes [R, A, B], with the others in their
    // old order.
    AddServiceComponent(module.release());
    // The reports module is the first registered component.
    std::rotate(components.begin(), components.end() - 1, components.end());
  }
  return 1;
}

void CServiceApp::RegisterIpLocationFile(CConfigFile* config, CXmlNode* descriptorRoot) {
  // Registers at most one entry per application.
  if (ipLocationRegistered != 0 || updater == nullptr || config == nullptr) return;
  CStrBuf url;
  config->GetString(descriptorRoot, kIpLocationUrlSetting, url, nullptr, -1, -1);
  if (url.length == 0) return;
  std::unique_ptr<CHTTPFileCacheEntry> entry = MakeIpLocationEntry(url.c_str(), log.get(), log.get());
  if (entry != nullptr) {
    updater->AddEntry(entry);
    // Set only on success, so after an empty or unusable URL a later call can try again.
    ipLocationRegistered = 1;
  } else if (log != nullptr) {
    log->LogF(kLogConfig, kLogGeneral, "IP location URL '%s' is not usable", url.c_str());
  }
}

}  // namespace vireloft
