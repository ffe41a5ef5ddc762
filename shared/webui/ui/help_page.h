#pragma once

#include <memory>

#include "shared/webui/ui/web_ui_page.h"

namespace vireloft {

class CWebUiServer;
class CXmlNode;

// The built-in help page "help": a topic of "webui/help.xml" (a "client"
// element below a "protocol" element, chosen by the query variables of
// those names) rendered through "webui/webhelp.tmpl". Owns its template,
// which is not in the server's cache. Main-loop thread only.
class CWebUiHelpPage : public CWebUiPage {
 public:
  explicit CWebUiHelpPage(CWebUiServer* owner);
  ~CWebUiHelpPage() override;

  int HandleRequest(CWebSession* session, CStringList* pathList, const char* clientAddress,
                    CHttpRequest* request, CStrBuf* body, CStrBuf* head) override;

 private:
  std::unique_ptr<CWebUiTemplate> helpTemplate_;
  CWebUiServer* webServer_;
};

}  // namespace vireloft
