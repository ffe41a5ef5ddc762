#include "shared/webui/ui/web_ui_page.h"

#include "shared/webui/ui/http_interface.h"
#include "shared/webui/ui/web_ui_template.h"

namespace vireloft {

CWebUiPage::CWebUiPage(CHttpInterface* owner, const char* pageName) : CWebUiNode(owner, pageName) {}

CWebUiPage::~CWebUiPage() = default;

int CWebUiPage::HandleRequest(CWebSession*, CStringList*, const char*, CHttpRequest*, CStrBuf*, CStrBuf*) {
  return 200;
}

void CWebUiPage::RegisterStatistics(CStatistics*) {}

long CWebUiPage::MemoryUsage() const { return 284; }

void CWebUiPage::AddStaticAreas() {}

int CWebUiPage::AddTemplate(const char*) { return -1; }

void CWebUiPage::RemoveTemplate(const char*) {}

CWebUiTemplate* CWebUiPage::GetSettingsTemplate(int index) const {
  return index >= 0 && index < int(settingsTemplates_.size()) ? settingsTemplates_[size_t(index)] : nullptr;
}

void CWebUiPage::RenderTemplate(CWebSession*, CHttpRequest*, CTemplate*, CUserRecord*, CStrBuf*) {}

}  // namespace vireloft
