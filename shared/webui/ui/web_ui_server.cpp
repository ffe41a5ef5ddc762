/*
 * Assembles the web interface from registered areas and two built-in pages, and counts its
 * traffic. Areas, statistics and built-in pages have to be in place before SetUpAreas, which reads
 * all three. That method resolves the URL, takes the former tree apart, sorts the areas, picks a
 * home area and links the other pages around it. Pages hold raw links to each other, so both a
 * rebuild and the destructor go through UnlinkTree first.
 */
#include "shared/webui/ui/web_ui_server.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "shared/base/log/log_codes.h"
#include "shared/core/log/log_file.h"
#include "shared/core/stats/statistics.h"
#include "shared/net/resolve/host_resolver.h"
#include "shared/webui/ui/help_page.h"
#include "shared/webui/ui/settings_page.h"
#include "shared/webui/ui/web_ui_page.h"
#include "shared/webui/ui/web_ui_template.h"
#include "shared/webui/ui/web_ui_url.h"

namespace vireloft {

namespace {

constexpr int kServerConnections = 64;
constexpr int kServerPort = 80;
constexpr char kLoginTemplatePath[] = "webui/weblogin.tmpl";

void Write(CLogFile* target, int type, int level, const char* text) {
  if (target != nullptr) target->Log(type, level, text);
}

}  // namespace

CWebUiServer::CWebUiServer() : CHttpInterface(kServerConnections, kServerPort) {
  // Request dumps and status XML never show these values.
  secretFields = {"QVT_PASS",      "setusrpassword", "setusrpassword2", "setusrpasswordold",
                  "QVT_AUTOLOGIN", "secureid",       "formtoken"};
}

CWebUiServer::~CWebUiServer() {
  // Sessions tell the pages they end, so they go while the pages exist.
  DeleteAllSessions();
  // The members are destroyed one after another and the base class last, so no page may still link
  // to another and the base may not keep a root.
  UnlinkTree();
}

void CWebUiServer::OnSessionUsed(CWebSession* session) {
  if (loginCounter != nullptr) loginCounter->Add(1);
  CHttpInterface::OnSessionUsed(session);
}

void CWebUiServer::SessionHook(CWebSession*) {
  // Failed log-ins raise the same counter as OnSessionUsed, so its figure covers both.
  if (loginCounter != nullptr) loginCounter->Add(1);
}

int CWebUiServer::HandleRequest(CWebSession* session, CHttpRequest& request, CSendBuffer& reply,
                                int* needsAuth) {
  // Counted before handling, so requests that end in an error are included.
  if (requestCounter != nullptr) requestCounter->Add(1);
  return CHttpInterface::HandleRequest(session, request, reply, needsAuth);
}

void CWebUiServer::RegisterStatistics(CStatistics* manager) {
  statisticsManager = manager;
  // Clearing both first means a null manager turns counting off instead of leaving pointers into
  // the previous one.
  loginCounter = nullptr;
  requestCounter = nullptr;
  if (manager == nullptr) return;
  manager->FindOrCreate(4, "WebuiLogin", &loginCounter);
  manager->FindOrCreate(4, "WebuiRequest", &requestCounter);
}

void CWebUiServer::CreateBuiltInPages() {
  // The flag keeps a later call from replacing pages that the tree may already link to.
  if (builtInPagesMade != 0) return;
  builtInPagesMade = 1;
  settingsPage_ = std::make_unique<CWebUiSettingsPage>(this);
  settingsPage_->loginMode = kLoginInherit;
  settingsPage_->AddStaticAreas();
  helpPage_ = std::make_unique<CWebUiHelpPage>(this);
  helpPage_->loginMode = kLoginInherit;
}

void CWebUiServer::AddArea(std::unique_ptr<CWebUiPage> area) {
  if (area != nullptr) areas_.push_back(std::move(area));
}

CWebUiPage* CWebUiServer::FindArea(const char* areaName) const {
  if (areaName == nullptr) return nullptr;
  for (const auto& area : areas_) {
    if (strcasecmp(area->Name(), areaName) == 0) return area.get();
  }
  return nullptr;
}

void CWebUiServer::ResolveUrl(int mode, const char* virtualDirectory, CLogFile* target) {
  WebUiUrlInputs inputs;
  inputs.configured = configuredUrl.c_str();
  inputs.mode = mode;
  inputs.virtualDirectory = virtualDirectory != nullptr ? virtualDirectory : "";
  inputs.port = port;
  inputs.listenerHost = bindHost.c_str();
  inputs.resolver = hostResolver != nullptr ? hostResolver : TheHostResolver();
  ResolveWebUiUrl(inputs, target, url);
}

// Works from whatever root the last set-up left, and with no root just clears the parents. The
// help page is taken off the settings page too, in case it hangs there. Parents are reset on all
// pages, so a detached area keeps no old link either.
void CWebUiServer::UnlinkTree() {
  CWebUiNode* root = GetRootPage();
  if (root != nullptr) {
    for (const auto& area : areas_) root->RemoveChild(area.get());
    if (settingsPage_ != nullptr) root->RemoveChild(settingsPage_.get());
    if (helpPage_ != nullptr) {
      root->RemoveChild(helpPage_.get());
      if (settingsPage_ != nullptr) settingsPage_->RemoveChild(helpPage_.get());
    }
  }
  for (const auto& area : areas_) area->parent = nullptr;
  if (settingsPage_ != nullptr) settingsPage_->parent = nullptr;
  if (helpPage_ != nullptr) helpPage_->parent = nullptr;
  SetRootPage(nullptr);
}

void CWebUiServer::SetUpAreas(int mode, const char* virtualDirectory, const char* encoding,
                              CLogFile* target) {
  Write(target, kLogMessage, kLogDebug, "Setting up interface");
  ResolveUrl(mode, virtualDirectory, target);
  // The old links must go before new ones are made, or a second set-up would build on the former
  // tree.
  UnlinkTree();

  charset.Set(encoding != nullptr ? encoding : "");
  // Stable, so areas with equal order keep the sequence in which they were added. Orders 16384,
  // 100, 16384 give the second area first, then the first and the third.
  std::stable_sort(areas_.begin(), areas_.end(),
                   [](const std::unique_ptr<CWebUiPage>& a, const std::unique_ptr<CWebUiPage>& b) {
                     return a->order < b->order;
                   });
  for (const auto& area : areas_) {
    area->RegisterStatistics(statisticsManager);
    area->SetCharset(charset.c_str());
  }
  const int count = AreaCount();
  // The value count means that no home was found; the loop replaces it with the first area that
  // has either flag set.
  homeIndex = count;
  for (int i = 0; i < count; ++i) {
    if (areas_[size_t(i)]->settingsRoot != 0 || areas_[size_t(i)]->childFlag != 0) {
      homeIndex = i;
      break;
    }
  }
  sectionId.Set("webui");
  detachedAreas_.clear();

  Write(target, kLogMessage, kLogDebug, "Setting up areas");
  // Leaves the interface without a root page, since UnlinkTree has cleared it. The notice also
  // goes to the module log, unless that is the same log and would show it twice.
  if (homeIndex == count) {
    static const char kDisabled[] = "Disabling web interface, no web components enabled";
    Write(target, kLogMessage, kLogFull, kDisabled);
    if (moduleLog != target) Write(moduleLog, kLogMessage, kLogFull, kDisabled);
    return;
  }
  CWebUiPage* home = areas_[size_t(homeIndex)].get();
  CWebUiNode* root = nullptr;
  // Here the settings page takes the root and demands a log-in, while the home area is listed as
  // detached. The loop over the areas further down skips homeIndex, so home is not placed twice.
  if (home->settingsRoot != 0 && settingsPage_ != nullptr) {
    settingsPage_->loginMode = kLoginRequired;
    settingsPage_->loginTemplate = GetTemplate(kLoginTemplatePath, nullptr);
    root = settingsPage_.get();
    root->parent = nullptr;
    if (helpPage_ != nullptr) root->AddChild(helpPage_.get());
    detachedAreas_.push_back(home);
  } else {
    root = home;
    root->parent = nullptr;
    if (settingsPage_ != nullptr) root->AddChild(settingsPage_.get());
    if (helpPage_ != nullptr) root->AddChild(helpPage_.get());
  }
  SetRootPage(root);

  // A single area logs its requests unless the root is named exactly "spam"; with several areas
  // only quiet decides.
  const bool useModuleLog = count == 1 ? strcmp(root->Name(), "spam") != 0 : quiet == 0;
  requestLog = useModuleLog ? moduleLog : nullptr;

  if (target != nullptr) {
    const std::string portText = std::to_string(port);
    // Port 80 is the HTTP default and may be left out of a URL. With port 8080 and no "8080" in
    // the URL, the warning is written, but only without an integration mode.
    if (!url.IsEmpty() && port != 80 && strcmp(url.c_str(), "/") != 0 &&
        strstr(url.c_str(), portText.c_str()) == nullptr && mode == kIntegrateNone) {
      target->LogF(
          kLogWarning, kLogCritical,
          "The URL specified ('%s') does not include the port information ('%ld'). Normally the port "
          "is required unless you are using port rerouting at your firewall or NAT router.",
          url.c_str(), long(port));
    } else if (url.IsEmpty()) {
      target->Log(
          kLogWarning, kLogCritical,
          "URL for web interface not setup - some features may be disabled or not function as expected");
    }
  }

  // Template loading and the listener still get the module log when request logging is off.
  CLogFile* pageLog = requestLog != nullptr ? requestLog : moduleLog;
  if (target != nullptr) {
    char folder[4096];
    target->LogF(kLogMessage, kLogDebug, "Loading base templates (%s/webui)",
                 getcwd(folder, sizeof folder) != nullptr ? folder : ".");
  }
  CWebUiTemplate* login = GetTemplate(kLoginTemplatePath, pageLog);
  // Home has no parent at this point, so there is nothing to inherit from: an inherited mode
  // becomes a required log-in with the standard template.
  if (home->EffectiveLoginMode() == kLoginInherit) {
    home->loginMode = kLoginRequired;
    home->loginTemplate = login;
  }

  // Runs in sorted order, so the detached list follows the areas' order after home.
  for (int i = 0; i < count; ++i) {
    if (i == homeIndex) continue;
    CWebUiPage* area = areas_[size_t(i)].get();
    if (area->childFlag != 0) {
      root->AddChild(area);
    } else {
      detachedAreas_.push_back(area);
    }
  }
  Write(target, kLogMessage, kLogDebug, "Web interface setup");
  if (target != nullptr) target->Flush(0);
  CListener::log = pageLog;
}

}  // namespace vireloft
