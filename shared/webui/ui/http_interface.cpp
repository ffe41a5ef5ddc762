#include "shared/webui/ui/http_interface.h"

#include "shared/mail/users/user_database.h"
#include "shared/webui/ui/web_ui_node.h"
#include "shared/webui/ui/web_ui_template.h"

namespace vireloft {

CHttpInterface::CHttpInterface() : CHttpServer("HTTPInterface") {}

CHttpInterface::CHttpInterface(int connectionCount, int listenPort)
    : CHttpServer("HTTPInterface", connectionCount, listenPort) {}

CHttpInterface::~CHttpInterface() {
  verificationImage_.reset();
  DeleteAllSessions();
  rootPage_ = nullptr;
  for (auto& tmpl : templates_) tmpl->server = nullptr;
  templates_.clear();
}

void CHttpInterface::OnSessionUsed(CWebSession* session) {
  if (rootPage_ != nullptr) rootPage_->OnSessionUsed(session);
}

void CHttpInterface::OnSessionDeleted(CWebSession* session) {
  if (rootPage_ != nullptr) rootPage_->OnSessionDeleted(session);
}

int CHttpInterface::HandleRequest(CWebSession*, CHttpRequest&, CSendBuffer&, int*) { return 501; }

bool CHttpInterface::DrawVerificationImage(int, const char*, int, int, CStrBuf*) { return false; }

CWebUiTemplate* CHttpInterface::GetTemplate(const char*, CLogFile*) { return nullptr; }

void CHttpInterface::DropTemplate(CWebUiTemplate*) {}

void CHttpInterface::SetCustomised(int flag) { customised = flag; }

void CHttpInterface::LoadStyles(const char*, int customisedFlag) { SetCustomised(customisedFlag); }

void CHttpInterface::SetUserDatabase(CUserDatabase* database) {
  userRecords_ = database;
  userDatabase = database;
}

CWebSession* CHttpInterface::CreateAnonymousSession() { return nullptr; }

const char* CHttpInterface::GetFormToken(CWebSession*) { return ""; }

bool CHttpInterface::CheckFormToken(CWebSession*, CHttpRequest*) { return false; }

void CheckUrlPrefix(CStrBuf& prefix) { prefix.Empty(); }

}  // namespace vireloft
