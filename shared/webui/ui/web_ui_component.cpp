#include "shared/webui/ui/web_ui_component.h"

#include "shared/webui/ui/web_ui_node.h"

namespace vireloft {

CWebUiComponent::CWebUiComponent(bool cacheOutputFlag) : cacheOutput(cacheOutputFlag ? 1 : 0) {}

CWebUiComponent::~CWebUiComponent() = default;

int CWebUiComponent::DirectOutput(CWebSession*, CHttpRequest*, CSendBuffer*) { return 1; }

void CWebUiComponent::OnSessionEnd(CWebSession*) {}

bool CWebUiComponent::IsTarget(CHttpRequest*) { return false; }

bool CWebUiComponent::Process(CWebSession*, CHttpRequest*) { return dirty != 0; }

int CWebUiComponent::Render(CWebSession*, const char*, CHttpRequest*, CStrBuf*) { return 0; }

void CWebUiComponent::SetTemplate(CWebUiTemplate* newTemplate) { componentTemplate = newTemplate; }

void CWebUiComponent::ReloadTemplate() {}

bool CWebUiComponent::HasValidFormToken(CWebSession*, CHttpRequest*) const { return false; }

void CWebUiComponent::WriteSizeBar(CStrBuf*, int) {}

void CWebUiComponent::WriteImageButton(const char*, const char*, const char*, const char*, CStrBuf*, int) {}

bool CWebUiComponent::WriteButtonTag(int, CTemplate*, CStrBuf*) { return false; }

void CWebUiComponent::WriteTextLink(const char*, const char*, const char*, CStrBuf*, const char*, const char*,
                                    bool) {}

void CWebUiComponent::WriteBatchNavigation(int, int, int, bool, const CStringList*, CStrBuf*) {}

void CWebUiComponent::WriteUrl(CWebSession*, const char*, const char*, const char*, CStrBuf*) {}

void CWebUiComponent::WriteLink(CWebSession*, const char*, const char*, const char*, const char*, const char*,
                                CStrBuf*, const char*) {}

void CWebUiComponent::WriteImageLink(CWebSession*, const char*, const char*, const char*, const char*,
                                     const char*, CStrBuf*, bool, bool) {}

int CWebUiComponent::FillTag(CTemplate*, int, CWebSession*, CUserRecord*, const char*, const char*,
                             CHttpRequest*, CStrBuf*) {
  return 0;
}

const char* CWebUiComponent::GetCharsetName() const {
  return page != nullptr ? page->charsetName.c_str() : "";
}

void CWebUiComponent::ScanSizeSections() {}

void CWebUiComponent::WriteScriptBlock(CWebSession*, CStrBuf*) {}

}  // namespace vireloft
