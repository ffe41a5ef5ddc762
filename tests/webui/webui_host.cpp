// The web interface on the real run sequence and main loop: a desktop run
// of a service application with web administration switched on, a user
// database in a folder of its own (users "tester" and "other") and, unless
// WEBUI_HOST_NOAREAS is set, a home area that makes the settings page the
// main page, a child area with a component, a menu and area tabs, and an
// area nobody may see. Stops on SIGTERM or SIGINT.
//
// Environment: WEBUI_HOST_USERDB the user database folder (created),
// WEBUI_HOST_NOAREAS=1 registers no area. Templates of the areas are read
// from "host/" in the working folder.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "shared/mail/users/user_database.h"
#include "shared/mail/users/user_record.h"
#include "shared/net/http/web_session.h"
#include "shared/platform/service/service_host.h"
#include "shared/service/app/application.h"
#include "shared/webui/ui/http_interface.h"
#include "shared/webui/ui/web_ui_component.h"
#include "shared/webui/ui/web_ui_module.h"
#include "shared/webui/ui/web_ui_page.h"
#include "shared/webui/ui/web_ui_template.h"

namespace vireloft {
namespace {

// Counts the times its button was pressed in this session.
class CCounterComponent : public CWebUiComponent {
 public:
  CCounterComponent() : CWebUiComponent(false) {}
  bool DoAction(CWebSession*, CHttpRequest* request) override {
    if (!IsTarget(request)) return false;
    ++presses_;
    return true;
  }
  int RenderBody(CWebSession*, CHttpRequest*, CStrBuf* out) override {
    out->AppendFormat("<span id=\"presses\">%d</span>", presses_);
    return 1;
  }

 private:
  int presses_ = 0;
};

// An area page rendered from one template of "host/".
class CHostArea : public CWebUiPage {
 public:
  CHostArea(CHttpInterface* owner, const char* areaName, const char* page, bool visible)
      : CWebUiPage(owner, areaName), page_(page != nullptr ? page : ""), visible_(visible) {}

  int HandleRequest(CWebSession* session, CStringList* pathList, const char* clientAddress,
                    CHttpRequest* request, CStrBuf* body, CStrBuf* head) override {
    CWebUiPage::HandleRequest(session, pathList, clientAddress, request, body, head);
    if (page_.empty()) return 200;
    CWebUiTemplate* tmpl = server->GetTemplate(page_.c_str(), nullptr);
    CUserRecord* user = session != nullptr ? dynamic_cast<CUserRecord*>(session->user.get()) : nullptr;
    RenderTemplate(session, request, tmpl, user, body);
    return 200;
  }
  CWebUiComponent* CreateComponent(CWebSession*, const char* componentName) override {
    if (componentName != nullptr && strcmp(componentName, "counter") == 0) return new CCounterComponent();
    return nullptr;
  }
  bool IsVisibleTo(CUserRecord*) override { return visible_; }

 private:
  std::string page_;
  bool visible_;
};

// Outlives the host, whose pages and sessions refer to it.
CUserDatabase* g_users = nullptr;

class CWebUiHost : public CServiceApp {
 public:
  CWebUiHost()
      : CServiceApp(10000, "Vireloft", "https://example.invalid", "WebUiHost", "Web interface test host",
                    "1.0", "7") {
    webAdministrationEnabled = 1;
  }

  int Configure(CConfigFile*, CXmlNode*, const char*) override { return 1; }

  int CreateStandardComponents() override {
    const int result = CServiceApp::CreateStandardComponents();
    auto* module = dynamic_cast<CWebUiModule*>(webAdministrationModule);
    if (module != nullptr && !prepared_) {
      prepared_ = true;
      OpenUsers(module);
      if (getenv("WEBUI_HOST_NOAREAS") == nullptr) AddAreas(module);
    }
    return result;
  }

  int RunLoop() override {
    while (Tick() != 0) PollMultiplexer(0);
    return 0;
  }

 private:
  void OpenUsers(CWebUiModule* module) {
    const char* folder = getenv("WEBUI_HOST_USERDB");
    if (folder == nullptr || g_users == nullptr) return;
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    if (g_users->Open(folder, "users") != 0) return;
    CUserDatabase& users = *g_users;
    for (const char* name : {"tester", "other"}) {
      CUserRecord* existing = nullptr;
      if (users.FindUser(name, &existing, true) == 0 && existing != nullptr) {
        users.ReleaseUser(&existing);
        continue;
      }
      CUserRecord record;
      record.flags |= kUserActive;
      record.SetName(name);
      record.SetPassword("pw");
      record.SetDisplayName(name);
      record.SetEmail((std::string(name) + "@example.org").c_str());
      users.SaveOrCreateUser(&record);
    }
    users.CommitBatch();
    module->server.SetUserDatabase(&users);
  }

  static void AddAreas(CWebUiModule* module) {
    CWebUiServer& server = module->server;
    auto home = std::make_unique<CHostArea>(&server, "home", nullptr, true);
    home->settingsRoot = 1;
    home->order = 10;
    auto child = std::make_unique<CHostArea>(&server, "child", "host/child.tmpl", true);
    child->order = 20;
    child->loginMode = kLoginInherit;
    child->AddStaticAreas();
    child->AddTemplate("host/childsettings.tmpl");
    auto hidden = std::make_unique<CHostArea>(&server, "hidden", "host/child.tmpl", false);
    hidden->order = 30;
    hidden->loginMode = kLoginInherit;
    hidden->AddTemplate("host/hiddensettings.tmpl");
    server.AddArea(std::move(home));
    server.AddArea(std::move(child));
    server.AddArea(std::move(hidden));
  }

  bool prepared_ = false;
};

}  // namespace
}  // namespace vireloft

int main(int argc, char** argv) {
  vireloft::platform::BlockServiceSignals();
  vireloft::InstallWebUiModuleHooks();
  int status = 0;
  auto users = std::make_unique<vireloft::CUserDatabase>();
  vireloft::g_users = users.get();
  {
    vireloft::CWebUiHost host;
    host.Run(argc, argv);
    host.ExitInstance();
    host.ExitSteps();
    status = host.exitStatus;
  }
  vireloft::g_users = nullptr;
  return status;
}
