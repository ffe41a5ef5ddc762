#pragma once

#include <memory>
#include <vector>

#include "shared/base/containers/string_list.h"
#include "shared/base/text/str_buf.h"
#include "shared/net/http/http_server.h"
#include "shared/service/control/login_throttle.h"

namespace vireloft {

class CLogFile;
class CUserDatabase;
class CVerificationImage;
class CWebUiNode;
class CWebUiTemplate;

// Anonymous sessions (made for verification images) kept at most; the
// oldest goes first, a logged-in session never does.
inline constexpr int kMaxAnonymousSessions = 1000;
// Bytes of a form token (written as twice as many hex digits).
inline constexpr int kFormTokenBytes = 16;

// Appends bytes (at most 64) from the kernel's generator as lower-case hex
// digits; false, with nothing appended, when it gives none.
bool AppendRandomHex(CStrBuf& out, int bytes);

// The request handler of the web interface on the framework's HTTP server:
// checks the URL prefix, splits the path and hands the request to the page
// tree. Owns the template cache and the verification image; the root page
// and the other nodes belong to whoever made them and must outlive the
// sessions (a derived owner calls DeleteAllSessions and SetRootPage(nullptr)
// before its nodes go). Main-loop thread only.
class CHttpInterface : public CHttpServer {
 public:
  CHttpInterface();
  CHttpInterface(int connectionCount, int listenPort);
  ~CHttpInterface() override;

  void OnSessionUsed(CWebSession* session) override;
  void OnSessionDeleted(CWebSession* session) override;
  int HandleRequest(CWebSession* session, CHttpRequest& request, CSendBuffer& reply, int* needsAuth) override;

  bool DrawVerificationImage(int codeLength, const char* code, int width, int height, CStrBuf* out);
  // A template by path: cached, or loaded and cached; a new uncached one for
  // an empty path; null when loading fails.
  CWebUiTemplate* GetTemplate(const char* path, CLogFile* log);
  // Drops a template from the cache and deletes it.
  void DropTemplate(CWebUiTemplate* tmpl);
  void SetCustomised(int flag);
  void LoadStyles(const char* folder, int customisedFlag);
  // Sets the HTTP server's user directory and keeps the database for saves.
  void SetUserDatabase(CUserDatabase* database);
  CUserDatabase* GetUserDatabase() const { return userRecords_; }
  // The node that receives every request; not owned.
  void SetRootPage(CWebUiNode* page) { rootPage_ = page; }
  CWebUiNode* GetRootPage() const { return rootPage_; }

  // A new session without a user, added to the table (the oldest anonymous
  // one goes when kMaxAnonymousSessions are kept). Null when it cannot be
  // made.
  CWebSession* CreateAnonymousSession();
  // The session's form token (32 hex digits), made on first use.
  const char* GetFormToken(CWebSession* session);
  // True for a POST whose form field "formtoken" equals the session's
  // token (constant-time compare).
  bool CheckFormToken(CWebSession* session, CHttpRequest* request);

  // Fields in their documented order.
  CStrBuf url;
  int customised = 0;
  CStrBuf adminEmail;
  CStrBuf adminName;
  CLogFile* requestLog = nullptr;
  CStringList styles;
  CStrBuf urlPrefix;
  CLoginThrottle loginThrottle;
  // Header lines every reply of the current request carries (the session
  // cookie); emptied when a request starts.
  CStrBuf responseHeaders;

 private:
  CWebUiNode* rootPage_ = nullptr;
  std::vector<std::unique_ptr<CWebUiTemplate>> templates_;
  std::shared_ptr<CVerificationImage> verificationImage_;  // made on first use
  CUserDatabase* userRecords_ = nullptr;
};

// Accepts a URL prefix only when empty or a path: "/" and then letters,
// digits and "/._~-", not starting with "//" and without "http" in any
// case. Anything else empties it.
void CheckUrlPrefix(CStrBuf& prefix);

}  // namespace vireloft
