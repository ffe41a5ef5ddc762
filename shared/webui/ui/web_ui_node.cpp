#include "shared/webui/ui/web_ui_node.h"

#include "shared/webui/ui/http_interface.h"
#include "shared/webui/ui/web_ui_component.h"
#include "shared/webui/ui/web_ui_template.h"

namespace vireloft {

CCachedFile::CCachedFile(const char* path, int64_t modified, std::unique_ptr<CStrBuf> bytes)
    : CNamedItem(path, 0), data(std::move(bytes)), modifiedTime(modified) {}

CCachedFile::~CCachedFile() = default;

CWebUiNode::CWebUiNode(CHttpInterface* owner, const char* nodeName)
    : CNamedItem(nodeName, 0), server(owner) {}

CWebUiNode::~CWebUiNode() {
  for (auto& entry : children_)
    if (entry.second->parent == this) entry.second->parent = nullptr;
}

void CWebUiNode::OnRequestPath(const char*) {}

void CWebUiNode::OnSessionUsed(CWebSession* session) {
  for (auto& entry : children_) entry.second->OnSessionUsed(session);
}

void CWebUiNode::OnSessionDeleted(CWebSession* session) {
  for (auto& entry : children_) entry.second->OnSessionDeleted(session);
}

int CWebUiNode::HandleRequest(CWebSession*, CStringList*, const char*, CHttpRequest*, CStrBuf*, CStrBuf*) {
  return 200;
}

int CWebUiNode::FillLoginToken(const char*, CTemplate*, int, CStrBuf*) { return 0; }

int CWebUiNode::ServeFile(const char*, CHttpRequest*, CStringList*, CSendBuffer*) { return 404; }

CWebUiComponent* CWebUiNode::CreateComponent(CWebSession*, const char*) { return nullptr; }

int CWebUiNode::SendPasswordReminder(const char*, CSendBuffer*) { return kSessionReminderUnsupported; }

bool CWebUiNode::IsVisibleTo(CUserRecord*) { return true; }

int CWebUiNode::Dispatch(CStringList*, const char*, CHttpRequest*, CSendBuffer*) { return 501; }

int CWebUiNode::CheckSession(const char*, CHttpRequest*, CWebSession** session) {
  if (session != nullptr) *session = nullptr;
  return kSessionNone;
}

int CWebUiNode::ServeLoginPage(int, CStringList*, const char*, CHttpRequest*, CSendBuffer*) { return 401; }

int CWebUiNode::ProcessComponents(CWebSession*, CStringList*, const char*, CHttpRequest*, CSendBuffer*) {
  return 200;
}

int CWebUiNode::ApplyUserFieldChanges(CWebSession*, CHttpRequest*) {
  passwordError = 0;
  return 200;
}

void CWebUiNode::ApplyUserFieldChange(CHttpRequest*, CUserRecord*, const char*) {}

int CWebUiNode::ServeBinaryFile(CHttpRequest*, CSendBuffer*, int*) { return 0; }

int CWebUiNode::EffectiveLoginMode() const {
  const CWebUiNode* node = this;
  while (node->loginMode == kLoginInherit && node->parent != nullptr) node = node->parent;
  return node->loginMode;
}

CWebUiTemplate* CWebUiNode::EffectiveLoginTemplate() const {
  const CWebUiNode* node = this;
  while (node->loginMode == kLoginInherit && node->parent != nullptr) node = node->parent;
  return node->loginTemplate;
}

void CWebUiNode::AddChild(CWebUiNode*) {}

void CWebUiNode::RemoveChild(CWebUiNode*) {}

CWebUiNode* CWebUiNode::FindChild(const char*) const { return nullptr; }

void CWebUiNode::SetCharset(const char* charsetNameText) { charsetName.Set(charsetNameText); }

void CWebUiNode::SetCharsetIndex(int index) { charsetIndex = index; }

void CWebUiNode::SetFolder(const char* path) { folder.Set(path); }

CWebUiComponent* CWebUiNode::GetComponent(CWebSession*, CHttpRequest*, const char*) { return nullptr; }

bool CWebUiNode::CheckVerificationCode(CWebSession*, CHttpRequest*) { return false; }

char* CWebUiNode::GetLoginUserName(CHttpRequest*) { return nullptr; }

bool CWebUiNode::SaveUser(CUserRecord*) { return false; }

CLogFile* CWebUiNode::GetRequestLog() const { return server != nullptr ? server->requestLog : nullptr; }

void CWebUiNode::WriteDirectUrl(CWebSession*, const char*, const char*, const char*, CStrBuf*) {}

void CWebUiNode::WriteDirectLink(CWebSession*, const char*, const char*, const char*, const char*,
                                 const char*, CStrBuf*, const char*) {}

void CWebUiNode::WriteDirectImageLink(CWebSession*, const char*, const char*, const char*, const char*,
                                      const char*, CStrBuf*, bool, bool) {}

void CWebUiNode::SaveSessionUser(CUserRecord*, const char*) {}

const CCachedFile* CWebUiNode::LoadCachedFile(const std::string&, int64_t) { return nullptr; }

}  // namespace vireloft
