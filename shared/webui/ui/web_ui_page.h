#pragma once

#include <memory>
#include <vector>

#include "shared/webui/ui/web_ui_node.h"

namespace vireloft {

class CStatistics;
class CStatisticBase;

// A page of the web interface: an area, a built-in page or a derived
// service page. It owns its three static areas "img", "scr" and "css"; its
// settings templates live in the server's template cache. Main-loop thread
// only.
class CWebUiPage : public CWebUiNode {
 public:
  CWebUiPage(CHttpInterface* owner, const char* pageName);
  ~CWebUiPage() override;

  int HandleRequest(CWebSession* session, CStringList* pathList, const char* clientAddress,
                    CHttpRequest* request, CStrBuf* body, CStrBuf* head) override;
  virtual void RegisterStatistics(CStatistics* statistics);
  virtual long MemoryUsage() const;

  void AddStaticAreas();
  int AddTemplate(const char* path);
  void RemoveTemplate(const char* path);
  CWebUiTemplate* GetSettingsTemplate(int index) const;
  int SettingsTemplateCount() const { return int(settingsTemplates_.size()); }
  // Reloads the template when its file changed and renders it, every token
  // through FillWebUiTag with this page.
  void RenderTemplate(CWebSession* session, CHttpRequest* request, CTemplate* tmpl, CUserRecord* user,
                      CStrBuf* out);

  // Fields in their documented order.
  int settingsRoot = 0;
  CStatisticBase* accessCounter = nullptr;
  std::unique_ptr<CWebUiNode> imageArea;
  std::unique_ptr<CWebUiNode> scriptArea;
  std::unique_ptr<CWebUiNode> styleArea;

 private:
  std::vector<CWebUiTemplate*> settingsTemplates_;  // owned by the server's cache
};

}  // namespace vireloft
