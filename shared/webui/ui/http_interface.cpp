/*
 * Connects the HTTP server to the tree of pages. HandleRequest resets the per-request state,
 * splits the path into segments and passes them to the root page's Dispatch; without a root page
 * it answers 501. Around that it keeps what pages share: loaded templates, style names, the
 * verification image and anonymous sessions. A new anonymous session gets a form token at once,
 * and CheckFormToken later compares a POST with it.
 */
#include "shared/webui/ui/http_interface.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "shared/base/io/dir_iterator.h"
#include "shared/mail/users/user_database.h"
#include "shared/net/http/http_response.h"
#include "shared/platform/random/random_bytes.h"
#include "shared/platform/time/clock.h"
#include "shared/webui/ui/verification_image.h"
#include "shared/webui/ui/web_ui_node.h"
#include "shared/webui/ui/web_ui_template.h"

namespace vireloft {

namespace {

constexpr char kFormTokenVariable[] = "formtoken";

// Runs through all of a without stopping at the first difference, so the time taken does not tell
// how much matched. The modulo keeps the index within b and its terminating zero: for lengths 4
// and 2, index 3 reads b[0]. Unequal lengths have already set diff, so such a wrap cannot yield a
// match.
bool ConstantTimeEquals(const char* a, const char* b) {
  const size_t lengthA = std::strlen(a);
  const size_t lengthB = std::strlen(b);
  unsigned char diff = lengthA == lengthB ? 0 : 1;
  for (size_t i = 0; i < lengthA; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i % (lengthB + 1)]);
  return diff == 0;
}

void SplitPath(const char* path, CStringList& segments) {
  const char* p = path != nullptr ? path : "";
  while (*p != '\0') {
    // Separators of both kinds are skipped singly and empty pieces dropped, so "/a//b\c/" gives a,
    // b and c.
    const size_t length = std::strcspn(p, "/\\");
    if (length > 0) {
      std::string segment(p, length);
      segments.AddCopy(segment.c_str());
    }
    p += length;
    if (*p != '\0') ++p;
  }
}

}  // namespace

bool AppendRandomHex(CStrBuf& out, int bytes) {
  unsigned char buffer[64];
  // Requests above 64 bytes are cut to 64. A byte becomes two digits, so 4 bytes give 8; on
  // failure out is unchanged.
  if (bytes > int(sizeof(buffer))) bytes = int(sizeof(buffer));
  if (bytes <= 0 || !platform::RandomBytes(buffer, size_t(bytes))) return false;
  for (int i = 0; i < bytes; ++i) out.AppendFormat("%02x", buffer[i]);
  return true;
}

void CheckUrlPrefix(CStrBuf& prefix) {
  if (prefix.length == 0) return;
  // The prefix comes from the request, so it must be a plain local path. "/mail/x" stays; "mail",
  // "/a b" and "/http" are emptied, and so is "//host", which a browser would take for another
  // server.
  bool ok = prefix.data[0] == '/' && !(prefix.length > 1 && prefix.data[1] == '/') &&
            strcasestr(prefix.c_str(), "http") == nullptr;
  for (int i = 0; ok && i < prefix.length; ++i) {
    const unsigned char c = static_cast<unsigned char>(prefix.data[i]);
    ok = std::isalnum(c) != 0 || std::strchr("/._~-", c) != nullptr;
  }
  if (!ok) prefix.Empty();
}

CHttpInterface::CHttpInterface() : CHttpServer("HTTPInterface") {}

CHttpInterface::CHttpInterface(int connectionCount, int listenPort)
    : CHttpServer("HTTPInterface", connectionCount, listenPort) {}

CHttpInterface::~CHttpInterface() {
  verificationImage_.reset();
  // Sessions go while rootPage_ is still set, so that OnSessionDeleted can pass them on. Clearing
  // the pointer afterwards makes later calls do nothing; the page itself is not deleted here.
  DeleteAllSessions();
  rootPage_ = nullptr;
  // As in DropTemplate, the back pointer is cleared first so that a template being destroyed does
  // not refer to this server.
  for (auto& tmpl : templates_) tmpl->server = nullptr;
  templates_.clear();
}

void CHttpInterface::OnSessionUsed(CWebSession* session) {
  if (rootPage_ != nullptr) rootPage_->OnSessionUsed(session);
}

void CHttpInterface::OnSessionDeleted(CWebSession* session) {
  if (rootPage_ != nullptr) rootPage_->OnSessionDeleted(session);
}

int CHttpInterface::HandleRequest(CWebSession*, CHttpRequest& request, CSendBuffer& reply, int*) {
  if (rootPage_ == nullptr) {
    WriteHttpResponseHead(reply, 501, nullptr, -2, platform::WallClockNow(), "text/html", 0, 0, nullptr, 1,
                          1);
    reply.closeAfterSend = 1;
    return 501;
  }
  // Headers and prefix are members that outlive a request, so they are reset before dispatch or
  // the last request's values would show up in this reply.
  responseHeaders.Empty();
  const char* prefix = request.GetQueryParam(6, "wuiprf", true);
  urlPrefix.Set(prefix != nullptr ? prefix : "");
  CheckUrlPrefix(urlPrefix);
  request.ParsePath();
  const std::string path = request.GetPath() != nullptr ? request.GetPath() : "";
  // The root page and its following siblings all hear the path, but only the root page dispatches.
  for (CWebUiNode* node = rootPage_; node != nullptr; node = static_cast<CWebUiNode*>(node->Next()))
    node->OnRequestPath(path.c_str());
  CStringList segments;
  SplitPath(path.c_str(), segments);
  return rootPage_->Dispatch(&segments, request.peerAddress.c_str(), &request, &reply);
}

bool CHttpInterface::DrawVerificationImage(int codeLength, const char* code, int width, int height,
                                           CStrBuf* out) {
  if (out == nullptr) return false;
  // Made on first use and kept for later calls.
  if (verificationImage_ == nullptr) verificationImage_ = std::make_shared<CVerificationImage>();
  return verificationImage_->Draw(codeLength, code, width, height, *out) == 0;
}

CWebUiTemplate* CHttpInterface::GetTemplate(const char* path, CLogFile* log) {
  // Ownership differs by path: without one the caller owns the new template, with one it stays in
  // templates_ and the caller must not delete it.
  if (path == nullptr || *path == '\0') return new CWebUiTemplate(this, customised != 0);
  for (auto& tmpl : templates_)
    if (tmpl->GetPath() == path) return tmpl.get();
  auto loaded = std::make_unique<CWebUiTemplate>(this, customised != 0);
  // A failed load is not kept, so the next call for that path tries again.
  if (loaded->LoadFile(path, log) == 0) return nullptr;
  templates_.push_back(std::move(loaded));
  return templates_.back().get();
}

void CHttpInterface::DropTemplate(CWebUiTemplate* tmpl) {
  for (auto it = templates_.begin(); it != templates_.end(); ++it) {
    if (it->get() == tmpl) {
      (*it)->server = nullptr;
      templates_.erase(it);
      // The erase invalidates the iterator, so the loop must end here. A template not in the list
      // is left alone.
      return;
    }
  }
}

void CHttpInterface::SetCustomised(int flag) {
  if (flag == customised) return;
  customised = flag;
  for (auto& tmpl : templates_) {
    tmpl->SetCustomisable(flag != 0);
    tmpl->ReloadIfChanged();
  }
}

void CHttpInterface::LoadStyles(const char* folder, int customisedFlag) {
  SetCustomised(customisedFlag);
  styles.Clear();
  // Comes first in the list; the names found on disk follow in sorted order.
  styles.AddCopy("Default");
  std::string cssFolder = folder != nullptr ? folder : "";
  if (!cssFolder.empty() && cssFolder.back() != '/') cssFolder += '/';
  cssFolder += "css";
  CDirIterator iterator(cssFolder.c_str());
  iterator.SetPattern("*.css");
  iterator.SetKindMask(CDirIterator::kWantFiles);
  std::vector<std::string> names;
  for (CDiskItem* entry = iterator.First(); entry != nullptr; entry = iterator.Next()) {
    std::string name = entry->GetPath() != nullptr ? entry->GetPath() : "";
    // The entry goes back to the iterator, so its path is copied before this.
    iterator.RecycleEntry(entry);
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name.erase(0, slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.erase(dot);
    // "default.css" is left out because its style already heads the list. Another file such as
    // "css/dark-BLUE.css" becomes "Dark-blue".
    if (name.empty() || name == "default") continue;
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    name[0] = char(std::toupper(static_cast<unsigned char>(name[0])));
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) styles.AddCopy(name.c_str());
}

void CHttpInterface::SetUserDatabase(CUserDatabase* database) {
  userRecords_ = database;
  userDatabase = database;
}

CWebSession* CHttpInterface::CreateAnonymousSession() {
  std::vector<CWebSession*> anonymous;
  for (CWebSession* session : ListSessions())
    if (session->user == nullptr && session->keepAlive == 0) anonymous.push_back(session);
  if (int(anonymous.size()) >= kMaxAnonymousSessions) {
    std::sort(anonymous.begin(), anonymous.end(),
              [](const CWebSession* a, const CWebSession* b) { return a->lastAccess < b->lastAccess; });
    // Removes the least recently used until one place is free: at the limit one goes, at two above
    // it three go, leaving one below the limit for the new session.
    for (size_t i = 0; i + size_t(kMaxAnonymousSessions) <= anonymous.size(); ++i) {
      CWebSession* oldest = anonymous[i];
      DeleteSession(oldest);
    }
  }
  auto session = std::make_unique<CWebSession>();
  CStrBuf prefix;
  AppendRandomHex(prefix, 4);
  prefix.AppendFormat("%lx", static_cast<unsigned long>(platform::WallClockNow()));
  AppendRandomHex(prefix, 4);
  session->NewId(prefix.c_str());
  // Without an identifier the session could not be found again, so it is dropped and the caller
  // gets null.
  if (session->identifier.length == 0) return nullptr;
  // Ownership passes to the session list; the raw pointer is for use, not for deletion.
  CWebSession* raw = PurgeSessions(std::move(session));
  if (raw != nullptr) GetFormToken(raw);
  return raw;
}

const char* CHttpInterface::GetFormToken(CWebSession* session) {
  if (session == nullptr) return "";
  const char* token = session->GetVariable(kFormTokenVariable);
  // A token of the right length is used again, so forms already open in the same session stay
  // valid.
  if (token != nullptr && std::strlen(token) == size_t(2 * kFormTokenBytes)) return token;
  CStrBuf made;
  AppendRandomHex(made, kFormTokenBytes);
  // When random bytes fail nothing is stored and the caller gets an empty string.
  if (made.length != 2 * kFormTokenBytes) return "";
  session->SetVariable(kFormTokenVariable, made.c_str());
  // Read back because made ends with this call, while the session's copy lives on.
  token = session->GetVariable(kFormTokenVariable);
  return token != nullptr ? token : "";
}

bool CHttpInterface::CheckFormToken(CWebSession* session, CHttpRequest* request) {
  if (session == nullptr || request == nullptr || strcasecmp(request->method.c_str(), "POST") != 0)
    return false;
  const char* expected = session->GetVariable(kFormTokenVariable);
  // No token is made here, so a session without one fails. The length test also keeps an empty
  // field from matching an empty variable.
  if (expected == nullptr || std::strlen(expected) != size_t(2 * kFormTokenBytes)) return false;
  const char* given = request->GetFormField(9, "formtoken", true);
  if (given == nullptr) return false;
  return ConstantTimeEquals(given, expected);
}

}  // namespace vireloft
