#pragma once

#include <string>

#include "shared/webui/ui/web_ui_page.h"

namespace vireloft {

class CWebUiServer;

// Session variables of the settings page.
inline constexpr char kSettingsAreaVariable[] = "settingsarea";
inline constexpr char kSettingsPageVariable[] = "settingspage";

// The built-in settings page "settings": a frame of tabs over the settings
// templates the areas contribute, and the import of addresses into the
// user's whitelist. Its own templates live in the server's cache.
// Main-loop thread only.
class CWebUiSettingsPage : public CWebUiPage {
 public:
  explicit CWebUiSettingsPage(CWebUiServer* owner);
  ~CWebUiSettingsPage() override;

  int HandleRequest(CWebSession* session, CStringList* pathList, const char* clientAddress,
                    CHttpRequest* request, CStrBuf* body, CStrBuf* head) override;

  using CWebUiPage::GetSettingsTemplate;
  // The template of an area's settings page that the user may see: a child
  // area's template of that index, or for "settings" one of this page's
  // own above the frame; null otherwise.
  CWebUiTemplate* GetSettingsTemplate(CUserRecord* user, const char* areaName, int index);

  // The page that closes the import window and resubmits its opener's
  // settings form.
  static const char kCloseImportWindow[];

 private:
  // Adds the checked addresses of an import form to "spamwlist"; the
  // number of addresses added.
  int ImportAddresses(CUserRecord* user, CHttpRequest* request);
  void RenderFrame(CWebSession* session, CUserRecord* user, CHttpRequest* request, const std::string& area,
                   long page, CStrBuf* body);

  CWebUiServer* webServer_;
  CWebUiTemplate* importTemplate_ = nullptr;  // in the server's cache
};

}  // namespace vireloft
