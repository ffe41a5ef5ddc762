/*
 * Routes a request down a tree of pages, settles who is logged in, and answers with a rendered
 * page, a static file, a stored download, a component's own output or the log-in form. Dispatch
 * finds the target node and, by its inherited log-in mode, hands over to ProcessComponents or
 * ServeLoginPage. CheckSession may create a session on the way; its cookie travels in the server's
 * responseHeaders, which both add to the pages they build. Posted user changes and component
 * actions run before the page is rendered, so the page shows their result. Nodes refer to their
 * children without owning them, while components belong to the session.
 */
#include "shared/webui/ui/web_ui_node.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/base/calendar/calendar_time.h"
#include "shared/base/html/html_text.h"
#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/base/mime/mime_types.h"
#include "shared/base/text/cleanup.h"
#include "shared/base/text/encodings.h"
#include "shared/base/time/date.h"
#include "shared/base/time/date_parse.h"
#include "shared/core/log/log_file.h"
#include "shared/mail/users/user_database.h"
#include "shared/mail/users/user_record.h"
#include "shared/net/http/http_request.h"
#include "shared/net/http/http_response.h"
#include "shared/platform/time/clock.h"
#include "shared/webui/filestore/file_store.h"
#include "shared/webui/ui/file_reply.h"
#include "shared/webui/ui/http_interface.h"
#include "shared/webui/ui/login_cookie.h"
#include "shared/webui/ui/tag_filling.h"
#include "shared/webui/ui/web_ui_component.h"
#include "shared/webui/ui/web_ui_template.h"

namespace vireloft {

namespace {

// A user record whose last log-in is older than this is saved again.
constexpr int64_t kLoginSaveInterval = 60;
constexpr int kMaxSettingNameLength = 64;

// Settings a page form may never change.
const char* const kProtectedSettings[] = {"p",         "u",     "e",         "dn",        "ip",
                                          "logintime", "alias", "spamalias", "mboxquota", "autologintoken"};

// GetLoginUserName returns memory from strdup, which has to be released with free and not delete.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using MallocText = std::unique_ptr<char, FreeDeleter>;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Null gives an empty string. Text made only of blanks does too, because the backward scan stops
// at start.
std::string Trimmed(const char* text) {
  if (text == nullptr) return std::string();
  const char* start = text;
  while (IsBlank(*start)) ++start;
  const char* end = start + std::strlen(start);
  while (end > start && IsBlank(end[-1])) --end;
  return std::string(start, end);
}

bool IsPost(CHttpRequest* request) { return strcasecmp(request->method.c_str(), "POST") == 0; }

// The form field, else the query variable, decoded; null when neither.
const char* FieldOrQuery(CHttpRequest* request, const char* name) {
  const int length = int(std::strlen(name));
  const char* value = request->GetFormField(length, name, true);
  if (value == nullptr) value = request->GetQueryParam(length, name, true);
  return value;
}

// A name comes from the browser and becomes a key in the user's settings, so only 1 to 64 letters,
// digits, "_", "." and "-" pass, and the protected names are refused. The cast is needed because
// isalnum is undefined for negative char values.
bool IsSettingNameAllowed(const std::string& name) {
  if (name.empty() || int(name.size()) > kMaxSettingNameLength) return false;
  for (char c : name)
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_' && c != '.' && c != '-') return false;
  for (const char* denied : kProtectedSettings)
    if (name == denied) return false;
  return true;
}

// Items are trimmed and empty ones dropped: " a, ,b," gives "a" and "b", which JoinCommaList
// writes back as "a,b".
std::vector<std::string> SplitCommaList(const char* text) {
  std::vector<std::string> items;
  const char* p = text != nullptr ? text : "";
  while (*p != '\0') {
    const size_t length = std::strcspn(p, ",");
    std::string item = Trimmed(std::string(p, length).c_str());
    if (!item.empty()) items.push_back(item);
    p += length;
    if (*p == ',') ++p;
  }
  return items;
}

std::string JoinCommaList(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += ',';
    text += item;
  }
  return text;
}

// The whole text must be a number, so "12x" is refused. An overflowing value comes back from
// strtol as the largest or smallest long and then fails the narrow ranges used here. The output is
// left untouched on failure.
bool ParseNumber(const char* text, long low, long high, long* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < low || value > high) return false;
  *out = value;
  return true;
}

// The setting name of "prefixF=..." or "prefixF.x=..." (image buttons).
std::string FieldNameAfter(const char* text, size_t prefixLength) {
  // Browsers send the click position of an image button as two fields ending in ".x" and ".y".
  // With a prefix length of 19, "deleteuserfielddataphone.x=14" and "deleteuserfielddataphone=1"
  // both give "phone". The size test keeps at least one character of the name.
  std::string name(text + prefixLength, std::strcspn(text + prefixLength, "="));
  if (name.size() > 2 && name[name.size() - 2] == '.' && (name.back() == 'x' || name.back() == 'y'))
    name.resize(name.size() - 2);
  return name;
}

void LogTo(CLogFile* log, int type, int level, const char* text) {
  if (log != nullptr && log->Passes(type, level)) log->Log(type, level, text);
}

// The last dot must come after the last slash, so "a.b/readme" has no extension and gives null,
// while "x/y.css" looks up "css".
const char* ContentTypeOf(const CMimeTypeMap* map, const char* path) {
  if (map == nullptr) return nullptr;
  const char* dot = std::strrchr(path, '.');
  const char* slash = std::strrchr(path, '/');
  if (dot == nullptr || (slash != nullptr && dot < slash)) return nullptr;
  return map->Find(dot + 1);
}

}  // namespace

CCachedFile::CCachedFile(const char* path, int64_t modified, std::unique_ptr<CStrBuf> bytes)
    : CNamedItem(path, 0), data(std::move(bytes)), modifiedTime(modified) {}

CCachedFile::~CCachedFile() = default;

CWebUiNode::CWebUiNode(CHttpInterface* owner, const char* nodeName) : CNamedItem(nodeName, 0), server(owner) {
  charsetName.Set("ISO-8859-1");
}

CWebUiNode::~CWebUiNode() {
  // Children outlive this node. Their parent link is cleared here, since their own destructors
  // would otherwise call RemoveChild on a node that is gone.
  for (auto& entry : children_)
    if (entry.second->parent == this) entry.second->parent = nullptr;
  if (parent != nullptr) parent->RemoveChild(this);
}

void CWebUiNode::OnRequestPath(const char*) {}

void CWebUiNode::OnSessionUsed(CWebSession* session) {
  for (auto& entry : children_) entry.second->OnSessionUsed(session);
}

void CWebUiNode::OnSessionDeleted(CWebSession* session) {
  for (auto& entry : children_) entry.second->OnSessionDeleted(session);
}

// A node that does not override this answers 200 with an empty body and adds no headers, so
// ProcessComponents supplies the content type.
int CWebUiNode::HandleRequest(CWebSession*, CStringList*, const char*, CHttpRequest*, CStrBuf*, CStrBuf*) {
  return 200;
}

int CWebUiNode::FillLoginToken(const char*, CTemplate*, int, CStrBuf*) { return 0; }

CWebUiComponent* CWebUiNode::CreateComponent(CWebSession*, const char*) { return nullptr; }

// On the log-in page this result picks the option at index 4 of the QVT_LOGIN_ERROR token.
int CWebUiNode::SendPasswordReminder(const char*, CSendBuffer*) { return kSessionReminderUnsupported; }

bool CWebUiNode::IsVisibleTo(CUserRecord*) { return true; }

// ---- the request road ----

int CWebUiNode::Dispatch(CStringList* pathList, const char* clientAddress, CHttpRequest* request,
                         CSendBuffer* reply) {
  // The walk starts here and goes down while the path matches. The action is read once and tested
  // before a path element is consumed, so a log-out or keep-alive is settled at this node whatever
  // the path says.
  CWebUiNode* target = this;
  bool loggedOut = false;
  const char* action = request->GetQueryParam(6, "action", true);
  for (;;) {
    if (action != nullptr && strcasecmp(action, "logout") == 0) {
      // Log-out ends the session if it is still valid and expires the cookie either way. The
      // request still carries the old id, which is why loggedOut is remembered for the second
      // CheckSession below.
      CWebSession* session = nullptr;
      if (CheckSession(clientAddress, request, &session) == kSessionOk && session != nullptr)
        server->DeleteSession(session);
      server->responseHeaders.Append(
          "Set-Cookie: secureid=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict\r\n");
      loggedOut = true;
      break;
    }
    if (action != nullptr && strcasecmp(action, "keepalive") == 0) {
      CWebSession* session = nullptr;
      // Called for its effect on the session; the result is ignored, and the empty 200 reply is
      // the same whether or not the session is still alive.
      CheckSession(clientAddress, request, &session);
      WriteHttpResponseHead(*reply, 200, nullptr, 0, platform::WallClockNow(), nullptr, 0,
                            server->responseHeaders.length, server->responseHeaders.c_str(), 1, 1);
      reply->closeAfterSend = 1;
      return 200;
    }
    if (pathList == nullptr || pathList->count == 0 || target->children_.empty()) break;
    const char* first = pathList->GetAt(0);
    // An element equal to the target's own name is dropped without going down. For a node "web"
    // with a child "mail", the path web/mail/x drops "web", moves to "mail", and leaves "x" in
    // pathList for the page to use. A name without a matching child ends the walk, and the current
    // node answers.
    if (first == nullptr || std::strcmp(first, target->Name()) != 0) {
      CWebUiNode* child = target->FindChild(first);
      if (child == nullptr) break;
      target = child;
    }
    pathList->DeleteAt(0);
  }
  const int mode = target->EffectiveLoginMode();
  CWebSession* session = nullptr;
  // Runs for public pages as well, so that they know a logged-in user when there is one.
  int code = target->CheckSession(clientAddress, request, &session);
  // The id of the session just ended is no error to report.
  if (loggedOut && code == kSessionInvalid) code = kSessionNone;
  if (mode == kLoginPublic)
    return target->ProcessComponents(session, pathList, clientAddress, request, reply);
  if (mode == kLoginRequired) {
    if (code != kSessionOk) return target->ServeLoginPage(code, pathList, clientAddress, request, reply);
    // CheckSession also returns kSessionOk for a session without a user, so a page that requires a
    // log-in has to test the user as well.
    if (session == nullptr || session->user == nullptr)
      return target->ServeLoginPage(kSessionNone, pathList, clientAddress, request, reply);
    return target->ProcessComponents(session, pathList, clientAddress, request, reply);
  }
  // Reached when the mode is neither public nor required, for instance when every node up to the
  // root inherits it.
  request->ParsePath();
  WriteHttpResponseHead(*reply, 501, nullptr, -2, platform::WallClockNow(), "text/html", 0, 0, nullptr, 1, 1);
  reply->closeAfterSend = 1;
  return 501;
}

// A session with a user wins over credentials in the same request. Otherwise credentials are
// tried, and failing those a session without a user is accepted as it is. sessionOut is non-null
// only with kSessionOk. A successful log-in makes a new session instead of adding the user to an
// existing one.
int CWebUiNode::CheckSession(const char* clientAddress, CHttpRequest* request, CWebSession** sessionOut) {
  *sessionOut = nullptr;
  CStrBuf id;
  bool idGiven = false;
  bool byCookie = false;
  // A request may carry several Cookie headers, so they are read until one yields an id. A cookie
  // that is present but gives no usable id still sets idGiven, which keeps the form and query
  // variables from being consulted.
  for (int i = 0;; ++i) {
    const char* cookie = request->GetHeaderAt(7, "Cookie:", i);
    if (cookie == nullptr) break;
    const int found = ReadSessionCookie(cookie, id);
    if (found != 0) idGiven = true;
    if (found == 1) {
      byCookie = true;
      break;
    }
  }
  if (!idGiven) {
    const char* variable = request->GetFormField(8, "secureid", true);
    if (variable == nullptr) variable = request->GetQueryParam(8, "secureid", true);
    if (variable != nullptr && *variable != '\0') {
      idGiven = true;
      CutSessionId(variable, id);
    }
  }
  CWebSession* session = nullptr;
  if (id.length > 0) {
    const char* prm = FieldOrQuery(request, "prm");
    // The lookup goes without touch only when the id came from the form or query and prm is
    // exactly "rfrsh". An id from a cookie is looked up with touch even then.
    const bool touch = byCookie || prm == nullptr || std::strcmp(prm, "rfrsh") != 0;
    session = server->FindSession(id.c_str(), touch);
  }
  if (session != nullptr && session->user != nullptr) {
    SaveSessionUser(static_cast<CUserRecord*>(session->user.get()), clientAddress);
    *sessionOut = session;
    return kSessionOk;
  }

  // Credentials: POST fields only (never the query), else the log-in cookie.
  std::string userName;
  std::string password;
  bool byCookieLogin = false;
  const char* field = IsPost(request) ? request->GetFormField(8, "QVT_USER", true) : nullptr;
  if (field != nullptr) {
    userName = Trimmed(field);
    password = Trimmed(request->GetFormField(8, "QVT_PASS", true));
  } else {
    // Considered only when no QVT_USER was posted. The text may be a form field or a query
    // variable.
    const char* autoLogin = FieldOrQuery(request, "QVT_AUTOLOGIN");
    if (autoLogin != nullptr && *autoLogin != '\0') {
      CStrBuf text;
      text.Set(autoLogin);
      if (DecodeLoginCookie(text, false)) {
        // The length is passed explicitly so that embedded NUL bytes survive for the test below.
        // The text is split at its first colon, so "ann:a:b" gives the user "ann" and the password
        // "a:b"; without a colon the password stays empty.
        const std::string plain(text.c_str(), size_t(text.length));
        const size_t colon = plain.find(':');
        userName = plain.substr(0, colon);
        if (colon != std::string::npos) password = plain.substr(colon + 1);
        // The marker is 11 characters long, so this matches a password of the marker and at most
        // two more. Clearing the name makes the request count as one without credentials.
        if (strncasecmp(password.c_str(), "$activedir$", 11) == 0 && password.size() <= 13) userName.clear();
        byCookieLogin = true;
      }
    }
  }
  // The database takes a C string, so a name holding a NUL would be looked up by only the part
  // before it. Such a name is handled like no name at all.
  if (userName.empty() || userName.find('\0') != std::string::npos) {
    *sessionOut = session;
    if (session != nullptr) return kSessionOk;
    // Tells an expired or unknown id from a first visit, so that the log-in page reports an error
    // only for the former.
    return idGiven ? kSessionInvalid : kSessionNone;
  }
  const int64_t now = CLoginThrottle::Now();  // monotonic: a clock step moves no hold
  CLogFile* log = GetRequestLog();
  // Tested before the database is asked, so an address that is held back gets the same answer for
  // right and wrong credentials.
  if (server->loginThrottle.RetryAfter(clientAddress, now) > 0) {
    if (server->loginThrottle.TakeWarning(clientAddress)) {
      CStrBuf line;
      line.Format("Too many failed log-ins from %s: log-ins held back", clientAddress);
      LogTo(log, kLogWarning, 1, line.c_str());
    }
    return kSessionThrottled;
  }
  CUserDatabase* database = server->GetUserDatabase();
  CUserRecord* record = nullptr;
  // An unknown user counts as a failed log-in like a wrong password, and a missing database takes
  // this branch too. The distinct code is for the caller; ServeLoginPage does not show the
  // difference.
  if (database == nullptr || database->FindUser(userName.c_str(), &record, true) != 0 || record == nullptr) {
    if (database != nullptr) database->ReleaseUser(&record);
    server->SessionHook(nullptr);
    server->loginThrottle.AddFailure(clientAddress, now);
    CStrBuf line;
    line.Format("User '%s' attempted to log in via HTTP: ", userName.c_str());
    CUserDatabase::GetLoginErrorText(-4, 0, nullptr, line);
    LogTo(log, kLogWarning, 3, line.c_str());
    return kSessionNoUser;
  }
  // Starts as a failure, and only a matching token clears it. A user with no stored token cannot
  // log in by one, because an empty token is never compared. When the token does not match, the
  // same text is still tried as a password.
  int result = -5;
  CStrBuf error;
  if (byCookieLogin) {
    const char* token = record->GetSetting("autologintoken");
    if (token != nullptr && *token != '\0' && CUserDatabase::PasswordMatches(token, password.c_str()))
      result = 0;
  }
  if (result != 0) {
    HRESULT hr = 0;
    result = database->CheckPassword(record, password.c_str(), error, &hr);
    if (result != 0) {
      server->SessionHook(nullptr);
      server->loginThrottle.AddFailure(clientAddress, now);
      CStrBuf line;
      line.Format("User '%s' attempted to log in via HTTP: ", userName.c_str());
      CUserDatabase::GetLoginErrorText(result, hr, error.c_str(), line);
      LogTo(log, kLogWarning, 3, line.c_str());
      database->ReleaseUser(&record);
      const char first = password.empty() ? '\0' : password[0];
      // The first character alone decides, and toupper leaves digits and signs as they are.
      // "Secret" and "1abc" therefore bring the caps lock hint, while "secret" does not.
      const bool caps = !password.empty() && std::toupper(static_cast<unsigned char>(first)) == first;
      return caps ? kSessionCapsLock : kSessionBadPassword;
    }
  }
  int script = 1;
  const char* javascript = FieldOrQuery(request, "javascript");
  if (javascript != nullptr && *javascript != '\0') script = ParseBool(javascript) != 0 ? 1 : 0;
  SaveSessionUser(record, clientAddress);
  const char* keep = FieldOrQuery(request, "QVT_LOGINKEEP");
  CStrBuf line;
  line.Format("User %s logged in via HTTP", record->GetName());
  LogTo(log, kLogMessage, 3, line.c_str());
  // The session found earlier can only be one without a user here. It is ended so that an id known
  // before the log-in is not carried over into the logged-in session.
  if (session != nullptr) server->DeleteSession(session);
  auto made = std::make_unique<CWebSession>();
  // The session owns the user record from here on, which is why the failure paths above release it
  // and this one does not.
  made->user.reset(record);
  made->keepAlive = keep != nullptr && *keep != '\0' ? 1 : 0;
  made->NewId(record->GetName());
  // PurgeSessions takes ownership and returns the session to go on with. Null means that none was
  // added, and the user is then treated as not logged in.
  CWebSession* added = server->PurgeSessions(std::move(made));
  if (added == nullptr) return kSessionNone;
  added->scriptEnabled = script;
  server->GetFormToken(added);
  // Secure is added only on an encrypted request, since a browser would not send such a cookie
  // back over plain HTTP.
  server->responseHeaders.AppendFormat("Set-Cookie: secureid=%s; Path=/; HttpOnly; SameSite=Strict%s\r\n",
                                       added->identifier.c_str(), request->secure != 0 ? "; Secure" : "");
  *sessionOut = added;
  return kSessionOk;
}

void CWebUiNode::SaveSessionUser(CUserRecord* user, const char* clientAddress) {
  if (user == nullptr) return;
  CStr before;
  user->GetIpText(&before);
  const int64_t now = platform::WallClockNow();
  const bool moved = std::strcmp(before.c_str(), clientAddress != nullptr ? clientAddress : "") != 0;
  // Saving on every request would be costly, so a known address is saved again only after the
  // interval. With a last log-in at 1000, a request at 1030 is skipped and one at 1060 is saved.
  // One at 990 is saved too, so a clock that was set back does not block saving until it catches
  // up.
  if (!moved && now - user->lastLogin < kLoginSaveInterval && now >= user->lastLogin) return;
  user->SetIpText(clientAddress);
  user->SetLastLogin(now);
  SaveUser(user);
}

// The caller gets 401, or 429 when log-ins are held back. With a template the head sent to the
// browser says 200 in place of 401, while the built-in form sends the 401 itself.
int CWebUiNode::ServeLoginPage(int code, CStringList*, const char* clientAddress, CHttpRequest* request,
                               CSendBuffer* reply) {
  CWebUiTemplate* tmpl = EffectiveLoginTemplate();
  MallocText userName(GetLoginUserName(request));
  request->ParsePath();
  const char* requestPath = request->GetPath() != nullptr ? request->GetPath() : "";
  // An unknown user reads as a wrong password, by the same caps rule.
  int shown = code;
  if (code == kSessionNoUser) {
    const std::string typed = Trimmed(IsPost(request) ? request->GetFormField(8, "QVT_PASS", true) : nullptr);
    const bool caps = !typed.empty() && std::toupper(static_cast<unsigned char>(typed[0])) == typed[0];
    shown = caps ? kSessionCapsLock : kSessionBadPassword;
  }
  CStrBuf extra;
  // Copied so that cookie lines, such as the one that expires the session at log-out, reach the
  // browser with the log-in page.
  extra.Append(server->responseHeaders);
  extra.Append(
      "X-Frame-Options: SAMEORIGIN\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: same-origin\r\n");
  int status = 200;
  if (code == kSessionThrottled) {
    status = 429;
    // The hold may run out between CheckSession and this line, so the wait is raised to at least
    // one second.
    int64_t wait = server->loginThrottle.RetryAfter(clientAddress, CLoginThrottle::Now());
    extra.AppendFormat("Retry-After: %ld\r\n", long(wait > 0 ? wait : 1));
  }
  CStrBuf body;
  if (tmpl != nullptr) {
    tmpl->ReloadIfChanged();
    const char* actionVar = request->GetFormField(9, "actionvar", true);
    if (actionVar != nullptr && std::strcmp(actionVar, "readviseemail") == 0) {
      CStrBuf line;
      line.Format("User %s requested a password readvisal", userName != nullptr ? userName.get() : "");
      LogTo(GetRequestLog(), kLogMessage, 3, line.c_str());
      // The outcome of the reminder replaces the log-in code, so the page reports on the reminder
      // and not on the missing log-in.
      shown = SendPasswordReminder(userName.get(), reply);
    }
    for (int i = 0; i < tmpl->GetLiteralCount(); ++i) {
      tmpl->WriteLiteral(i, &body);
      const char* token = tmpl->GetTokenText(i);
      if (token == nullptr) continue;
      // The general filler goes first, without a session or user. Only a token it does not handle
      // falls through to the log-in tokens, and one unknown here as well is offered to
      // FillLoginToken.
      if (FillWebUiTag(this, nullptr, nullptr, requestPath, token, tmpl, i, request, &body) != 0) continue;
      if (strncasecmp(token, "QVT_LOGIN_USER", 14) == 0) {
        body.Append("<input type='TEXT' name='QVT_USER' value='");
        // The name comes from the request and is put back into the page, so it must be escaped for
        // the attribute.
        if (userName != nullptr) EscapeHtmlStrict(body, userName.get());
        body.Append("'>");
      } else if (strncasecmp(token, "QVT_LOGIN_PASS", 14) == 0) {
        body.Append("<input type='PASSWORD' name='QVT_PASS'>");
      } else if (strncasecmp(token, "QVT_LOGIN_URL", 13) == 0) {
        EscapeHtmlStrict(body, requestPath);
      } else if (strncasecmp(token, "QVT_LOGIN_SUBMIT", 16) == 0) {
        std::unique_ptr<CStringList> options = SplitTokenOptions(token);
        const char* label = options != nullptr ? options->GetAt(0) : nullptr;
        body.Append("<INPUT TYPE='SUBMIT' NAME='QVT_LOGIN' VALUE='");
        body.Append(label != nullptr ? label : "");
        body.Append("'>");
      } else if (strncasecmp(token, "QVT_LOGIN_ERROR", 15) == 0) {
        std::unique_ptr<CStringList> options = SplitTokenOptions(token);
        // The token carries its own messages as options, in the order of these indexes. A wrong
        // password takes index 1, which is the second option, and a first visit keeps -1 and
        // prints nothing.
        int index = -1;
        switch (shown) {
          case kSessionNone:
            index = -1;
            break;
          case kSessionNoUser:
            index = 0;
            break;
          case kSessionBadPassword:
            index = 1;
            break;
          case kSessionInvalid:
            index = 2;
            break;
          case kSessionReminderSent:
            index = 3;
            break;
          case kSessionReminderUnsupported:
            index = 4;
            break;
          case kSessionCapsLock:
            index = 5;
            break;
          case kSessionThrottled:
            index = 6;
            break;
          default:
            index = 7;
            break;
        }
        const char* option = options != nullptr && index >= 0 ? options->GetAt(index) : nullptr;
        if (option != nullptr) body.Append(option);
      } else {
        FillLoginToken(requestPath, tmpl, i, &body);
      }
    }
    WriteHttpResponseHead(*reply, status, nullptr, body.length, platform::WallClockNow(), "text/html", 0,
                          extra.length, extra.c_str(), 1, 1);
  } else {
    body.Append("<HTML><HEAD><TITLE>Login</TITLE></HEAD><BODY><!--No template specified-->");
    switch (shown) {
      case kSessionCapsLock:
        body.Append("The password specified is incorrect. Is capslock on?");
        break;
      case kSessionBadPassword:
        body.Append("The password specified is incorrect.");
        break;
      case kSessionNoUser:
        body.Append("The user specified does not exist.");
        break;
      case kSessionInvalid:
        body.Append("The session is invalid or has expired.");
        break;
      case kSessionThrottled:
        body.Append("Too many failed log-ins. Try again later.");
        break;
      case kSessionNone:
        break;
      default:
        body.Append("An unknown error ocurred with the login.");
        break;
    }
    body.Append("<FORM ACTION='");
    EscapeHtmlStrict(body, requestPath);
    body.Append("' METHOD=POST>\r\n");
    body.Append("Username: <INPUT TYPE=TEXT NAME='QVT_USER'><BR>\r\n");
    body.Append("Password: <INPUT TYPE=PASSWORD NAME='QVT_PASS'><BR>\r\n");
    body.Append("<INPUT TYPE=HIDDEN NAME=URL VALUE='");
    EscapeHtmlStrict(body, requestPath);
    body.Append("'><BR>\r\n");
    body.Append("<INPUT TYPE=SUBMIT NAME=LOGIN><BR>\r\n");
    body.Append("</FORM></BODY></HTML>\r\n");
    WriteHttpResponseHead(*reply, status == 200 ? 401 : status, nullptr, body.length,
                          platform::WallClockNow(), nullptr, 0, extra.length, extra.c_str(), 1, 1);
  }
  reply->Append(body);
  reply->closeAfterSend = 1;
  return status == 200 ? 401 : status;
}

// The order carries meaning: user changes, then folder files, downloads, component actions and
// finally the output. A null session, possible on public pages, skips the steps that need one.
int CWebUiNode::ProcessComponents(CWebSession* session, CStringList* pathList, const char* clientAddress,
                                  CHttpRequest* request, CSendBuffer* reply) {
  int status = 200;
  if (session != nullptr) {
    // Placed before the early returns below, so posted changes are applied even when the reply
    // turns out to be a file.
    ApplyUserFieldChanges(session, request);
    const char* browserTime = request->GetFormField(11, "browserTime", true);
    const char* serverTime = request->GetFormField(10, "serverTime", true);
    if (browserTime != nullptr && serverTime != nullptr)
      session->SetClientTimeOffset(browserTime, serverTime);
  }
  // A node given a folder serves only files from it and never reaches HandleRequest.
  if (folder.length > 0) return ServeFile("", request, pathList, reply);
  if (ServeBinaryFile(request, reply, &status) != 0) return status;
  if (session != nullptr) {
    CLogFile* log = componentLog != 0 ? GetRequestLog() : nullptr;
    // The count is read again on each pass because Process may change what is attached. Attached
    // objects that are not components are skipped.
    for (int i = 0; i < session->AttachedCount(); ++i) {
      auto* component = dynamic_cast<CWebUiComponent*>(session->GetAttachedAt(i));
      if (component == nullptr) continue;
      CStrBuf line;
      line.Format("Component %s processing", component->Name());
      LogTo(log, kLogMessage, 5, line.c_str());
      component->Process(session, request);
      line.Format("Component %s complete", component->Name());
      LogTo(log, kLogMessage, 5, line.c_str());
    }
  }
  const char* type = request->GetQueryParam(4, "type", true);
  if (type == nullptr || std::strcmp(type, "direct") != 0) {
    CStrBuf body;
    CStrBuf head;
    status = HandleRequest(session, pathList, clientAddress, request, &body, &head);
    CStrBuf contentType;
    bool ownType = false;
    // The page's own headers are searched in any case. If they already name a content type, none
    // is added, as the reply would otherwise carry two.
    for (const char* p = head.c_str(); *p != '\0'; ++p)
      if (strncasecmp(p, "Content-type:", 13) == 0) ownType = true;
    if (!ownType) {
      const char* html = MimeTypeMap().Find("htm");
      contentType.Set(html != nullptr ? html : "text/html");
      contentType.Append("; charset=");
      contentType.Append(charsetName);
    }
    CStrBuf extra;
    extra.Append(head);
    // The server's headers follow directly, so a last line without an ending would run into the
    // first of them.
    if (extra.length > 0 && extra.data[extra.length - 1] != '\n') extra.Append("\r\n");
    extra.Append(server->responseHeaders);
    extra.Append(
        "X-Frame-Options: SAMEORIGIN\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: same-origin\r\n");
    WriteHttpResponseHead(*reply, status, nullptr, body.length, platform::WallClockNow(),
                          ownType ? nullptr : contentType.c_str(), 0, extra.length, extra.c_str(), 1, 1);
    reply->Append(body);
    reply->closeAfterSend = 1;
    return status;
  }
  const char* imageRequest = request->GetQueryParam(7, "vrfyimg", true);
  if (imageRequest != nullptr && *imageRequest != '\0' && session != nullptr) {
    // The code stays in the session, so the image can be drawn again until CheckVerificationCode
    // uses it up. Without a code the answer is 404; a failed drawing gives 500.
    const char* code = session->GetVariable("vrfycode");
    CStrBuf png;
    if (code != nullptr && *code != '\0' &&
        server->DrawVerificationImage(int(std::strlen(code)), code, 120, 32, &png)) {
      WriteHttpResponseHead(*reply, 200, nullptr, png.length, platform::WallClockNow(), "image/png", 0, 0,
                            nullptr, 1, 1);
      reply->Append(png);
      status = 200;
    } else {
      status = code != nullptr && *code != '\0' ? 500 : 404;
      WriteHttpResponseHead(*reply, status, nullptr, -2, platform::WallClockNow(), "text/html", 0, 0, nullptr,
                            1, 1);
    }
    reply->closeAfterSend = 1;
    return status;
  }
  const char* componentName = request->GetQueryParam(5, "acomp", true);
  if (componentName != nullptr) {
    // This may create the component on its first direct request. DirectOutput writes the complete
    // reply, head included.
    CWebUiComponent* component = GetComponent(session, request, componentName);
    if (component != nullptr) {
      component->DirectOutput(session, request, reply);
      return status;
    }
    WriteHttpResponseHead(*reply, 404, nullptr, -2, platform::WallClockNow(), "text/html", 0, 0, nullptr, 1,
                          1);
    reply->closeAfterSend = 1;
    return 404;
  }
  // A direct request that names no component gets just what HandleRequest produced. No status
  // line, content type or cookie is added, so the page has to write the full head itself.
  CStrBuf body;
  CStrBuf head;
  status = HandleRequest(session, pathList, clientAddress, request, &body, &head);
  reply->Append(head);
  reply->Append(body);
  reply->closeAfterSend = 1;
  return status;
}

// ---- user changes ----

int CWebUiNode::ApplyUserFieldChanges(CWebSession* session, CHttpRequest* request) {
  // Reset on each request, so a page reports only the password change made in the current one.
  passwordError = 0;
  if (request == nullptr || session == nullptr || session->user == nullptr) return 200;
  // The mere presence of the field, whatever its value, drops all changes in the form.
  if (request->GetFormField(7, "discard", false) != nullptr) return 200;
  auto* user = static_cast<CUserRecord*>(session->user.get());
  // Without a valid token nothing is applied. The fields are then scanned only to decide on the
  // warning, so ordinary requests that ask for no change are not logged.
  if (!server->CheckFormToken(session, request)) {
    static const char* const kChangePrefixes[] = {"adduserfielddata", "deleteuserfielddata", "setuserdate",
                                                  "setusrfield", "setusrpassword="};
    bool asked = false;
    auto looksLikeChange = [&](const char* text) {
      for (const char* prefix : kChangePrefixes)
        if (text != nullptr && std::strncmp(text, prefix, std::strlen(prefix)) == 0) return true;
      return false;
    };
    for (int i = 0; i < request->FormFieldCount() && !asked; ++i)
      asked = looksLikeChange(request->GetFormFieldAt(i));
    for (int i = 0; i < request->QueryParamCount() && !asked; ++i)
      asked = looksLikeChange(request->GetQueryParamAt(i));
    if (asked) {
      CStrBuf line;
      line.Format("Change of user %s without a valid form token ignored", user->GetName());
      LogTo(GetRequestLog(), kLogWarning, 1, line.c_str());
    }
    return 200;
  }
  const int count = request->FormFieldCount();
  for (int i = 0; i < count; ++i) {
    const char* text = request->GetFormFieldAt(i);
    if (text == nullptr || *text == '\0') continue;
    // A copy is used because handling one field reads and decodes others from the same request.
    const std::string copy = text;
    ApplyUserFieldChange(request, user, copy.c_str());
  }
  // Saved once after the last field, not once per field.
  SaveUser(user);
  if (server->GetUserDatabase() != nullptr) server->GetUserDatabase()->CommitBatch();
  return 200;
}

// The operation and the setting's name are both packed into the field's name:
// "setusrfieldcity=Rome" sets "city" to "Rome". The text arrives undecoded, so each branch decodes
// its own value. A field that matches no prefix is ignored.
void CWebUiNode::ApplyUserFieldChange(CHttpRequest* request, CUserRecord* user, const char* text) {
  if (text == nullptr || *text == '\0' || user == nullptr) return;
  if (std::strncmp(text, "adduserfielddata", 16) == 0) {
    const std::string name = FieldNameAfter(text, 16);
    if (!IsSettingNameAllowed(name)) return;
    // The button names the setting and a companion field holds the value. With "1,2" stored,
    // adduserfielddataphone together with adduserfieldvaluephone=3 gives "1,2,3"; a value already
    // in the list is not added again.
    const std::string fieldName = "adduserfieldvalue" + name;
    const char* raw = request->GetFormField(int(fieldName.size()), fieldName.c_str(), true);
    const std::string value = Trimmed(raw);
    if (value.empty() || value.find_first_of("\r\n") != std::string::npos ||
        (raw != nullptr && std::strlen(raw) != std::string(raw).size()))
      return;
    const char* stored = user->GetSetting(name.c_str());
    if (stored == nullptr || *stored == '\0') {
      user->SetSetting(name.c_str(), value.c_str());
      return;
    }
    std::vector<std::string> items = SplitCommaList(stored);
    if (std::find(items.begin(), items.end(), value) == items.end()) items.push_back(value);
    user->SetSetting(name.c_str(), JoinCommaList(items).c_str());
    return;
  }
  if (std::strncmp(text, "deleteuserfielddata", 19) == 0) {
    const std::string name = FieldNameAfter(text, 19);
    if (!IsSettingNameAllowed(name)) return;
    const std::string fieldName = "userdatalist" + name;
    // The list field may be posted several times, once for each selected entry, and all items
    // equal to a posted value are removed. With nothing selected, the list is only written back in
    // its joined form.
    std::unique_ptr<CStringList> remove =
        request->GetFormFieldValues(int(fieldName.size()), fieldName.c_str());
    std::vector<std::string> items = SplitCommaList(user->GetSetting(name.c_str()));
    if (remove != nullptr) {
      for (int i = 0; i < remove->count; ++i) {
        const char* gone = remove->GetAt(i);
        if (gone == nullptr) continue;
        const std::string trimmed = Trimmed(gone);
        items.erase(std::remove(items.begin(), items.end(), trimmed), items.end());
      }
    }
    user->SetSetting(name.c_str(), JoinCommaList(items).c_str());
    return;
  }
  if (std::strncmp(text, "setuserdate", 11) == 0) {
    // The day field triggers the change and the other two are looked up from it:
    // "setuserdatebirthDay=5" gives the name "birth", read with setuserdatebirthMonth and
    // setuserdatebirthYear. The month and year fields do nothing when their own turn comes.
    const char* day = std::strstr(text, "Day=");
    if (day == nullptr) return;
    const std::string name(text + 11, size_t(day - text - 11));
    if (!IsSettingNameAllowed(name)) return;
    const std::string monthField = "setuserdate" + name + "Month";
    const std::string yearField = "setuserdate" + name + "Year";
    long dayValue = 0;
    long monthValue = 0;
    long yearValue = 0;
    // All parts must be valid or nothing is stored. The last test catches days the month does not
    // have: 29 February passes for 2024 and is refused for 2023.
    if (!ParseNumber(day + 4, 1, 31, &dayValue) ||
        !ParseNumber(request->GetFormField(int(monthField.size()), monthField.c_str(), true), 1, 12,
                     &monthValue) ||
        !ParseNumber(request->GetFormField(int(yearField.size()), yearField.c_str(), true), 1970, 2038,
                     &yearValue) ||
        dayValue > DaysInMonth(int(monthValue), int(yearValue)))
      return;
    CStrBuf date;
    // 5 March 2024 is stored as "3/5/2024" in US order and as "5/3/2024" otherwise.
    if (IsUsDateOrder())
      date.Format("%ld/%ld/%ld", monthValue, dayValue, yearValue);
    else
      date.Format("%ld/%ld/%ld", dayValue, monthValue, yearValue);
    user->SetSetting(name.c_str(), date.c_str());
    return;
  }
  if (std::strncmp(text, "setusrfield", 11) == 0) {
    const char* equals = std::strchr(text, '=');
    if (equals == nullptr) return;
    const std::string name(text + 11, size_t(equals - text - 11));
    if (!IsSettingNameAllowed(name)) return;
    std::string raw(equals + 1);
    // Decoding works in place and shortens the text, so the string is cut to the returned length.
    // A decoded NUL is refused because SetSetting takes a C string and would store only the part
    // before it.
    raw.resize(size_t(UrlDecode(raw.data(), true)));
    if (raw.find('\0') != std::string::npos) return;
    // Stored as typed: the settings text refuses what its lines cannot hold
    // (CR, LF, odd or enclosing quotes), and a quoted form is always refused.
    user->SetSetting(name.c_str(), Trimmed(raw.c_str()).c_str());
    return;
  }
  // The equals sign is part of the prefix, which keeps setusrpassword2 and setusrpasswordold from
  // being taken for the new password.
  if (std::strncmp(text, "setusrpassword=", 15) == 0) {
    std::string value(text + 15);
    value.resize(size_t(UrlDecode(value.data(), true)));
    if (value.empty() || value.find('\0') != std::string::npos) {
      passwordError = kPasswordEmpty;
      return;
    }
    const char* confirmation = request->GetFormField(15, "setusrpassword2", true);
    // The confirmation is compared only if the form sent it.
    if (confirmation != nullptr && value != confirmation) {
      passwordError = kPasswordsDiffer;
      return;
    }
    const char* old = request->GetFormField(17, "setusrpasswordold", true);
    CUserDatabase* database = server->GetUserDatabase();
    CStrBuf error;
    HRESULT hr = 0;
    // The old password is required. A missing field or an unavailable database is reported as a
    // wrong old password, and nothing is changed.
    if (old == nullptr || database == nullptr || database->CheckPassword(user, old, error, &hr) != 0) {
      passwordError = kPasswordOldWrong;
      return;
    }
    user->SetPassword(value.c_str());
    // A new password makes every automatic log-in text stale.
    user->SetSetting("autologintoken", "");
  }
}

// ---- static files and downloads ----

int CWebUiNode::ServeFile(const char* head, CHttpRequest* request, CStringList* pathList,
                          CSendBuffer* reply) {
  const int64_t now = platform::WallClockNow();
  const int headLength = head != nullptr ? int(std::strlen(head)) : 0;
  auto answerError = [&](int status) {
    WriteHttpResponseHead(*reply, status, nullptr, -2, now, "text/html", 0, headLength, head, 1, 1);
    reply->closeAfterSend = 1;
    return status;
  };
  // The path comes from the elements Dispatch left over or, without a list, from the request path
  // after this node's name. For a node "css" with the folder "webui/css/", "/css/site.css" becomes
  // "webui/css/site.css".
  std::string path = folder.c_str();
  if (pathList != nullptr) {
    for (int i = 0; i < pathList->count; ++i) {
      if (i > 0) path += '/';
      path += pathList->GetAt(i) != nullptr ? pathList->GetAt(i) : "";
    }
  } else {
    request->ParsePath();
    const char* p = request->GetPath() != nullptr ? request->GetPath() : "";
    while (*p == '/' || *p == '\\') ++p;
    const size_t nameLength = std::strlen(Name());
    // Limited by the remaining length, so that a path shorter than the node's name does not move
    // the pointer past its end.
    p += std::min(nameLength, std::strlen(p));
    while (*p == '/' || *p == '\\') ++p;
    path += p;
  }
  // Decoding has to come before the checks below, so that encoded dots, slashes and backslashes
  // are already plain characters when the path is collapsed and compared with the folder. It is
  // done once only.
  const size_t decodedLength = size_t(UrlDecodeN(int(path.size()), path.data(), true));
  path.resize(decodedLength);
  // File calls stop at a NUL, so the name opened would differ from the name checked.
  if (path.find('\0') != std::string::npos) return answerError(404);
  std::replace(path.begin(), path.end(), '\\', '/');
  CStr collapsed;
  collapsed.Set(path.c_str());
  CollapseDotSegments(collapsed);
  path = collapsed.c_str();
  const size_t hash = path.rfind('#');
  if (hash != std::string::npos) path.resize(hash);
  // The folder test works on the collapsed path. A path that climbed out through ".." no longer
  // begins with the folder and gets 405.
  if (strncasecmp(path.c_str(), folder.c_str(), size_t(folder.length)) != 0 ||
      !PathHasPrefix(path.c_str(), folder.c_str(), folder.length))
    return answerError(405);
  if (server->customised != 0) {
    // A customised copy lives in a parallel tree: "webui/css/a.css" is replaced by
    // "mywebui/css/a.css" if that file exists. The new path is checked against its own folder
    // before it is used.
    const std::string mine = "my" + path;
    const std::string myFolder = std::string("my") + folder.c_str();
    if (FileExists(mine.c_str()) && PathHasPrefix(mine.c_str(), myFolder.c_str(), int(myFolder.size())))
      path = mine;
  }
  FileStat info;
  // A missing file, or something that is not a regular file such as a directory, leaves entry null
  // and ends in the 404 below.
  const bool exists = StatPath(path.c_str(), &info) == 0 && (info.mode & kFileStatRegular) != 0;
  const int64_t modified = exists ? info.writeTime : 0;
  // Large files bypass the cache and are streamed, so their content is not held in memory as a
  // whole.
  if (exists && info.size > kMaxCachedFileBytes) {
    const char* since = request->GetHeader(18, "If-Modified-Since:");
    const int64_t sinceTime = since != nullptr ? ParseDateText(since) : 0;
    if (since != nullptr && sinceTime > 0 && modified != 0 && modified < sinceTime) {
      WriteHttpResponseHead(*reply, 304, nullptr, -2, modified, nullptr, 1, headLength, head, 1, 1);
      reply->closeAfterSend = 1;
      return 304;
    }
    auto stream = std::make_unique<CFileReply>();
    // Opened before the head is written, so a failure can still be answered with 404.
    if (!stream->Open(path.c_str())) return answerError(404);
    WriteHttpResponseHead(*reply, 200, nullptr, int(info.size), modified,
                          ContentTypeOf(contentTypes, path.c_str()), 1, headLength, head, 1, 1);
    reply->SetDeferred(std::move(stream));
    reply->closeAfterSend = 1;
    return 200;
  }
  const CCachedFile* entry = exists ? LoadCachedFile(path, modified) : nullptr;
  const char* since = request->GetHeader(18, "If-Modified-Since:");
  if (entry != nullptr && since != nullptr) {
    const int64_t sinceTime = ParseDateText(since);
    if (sinceTime > 0 && entry->modifiedTime != 0 && entry->modifiedTime < sinceTime) {
      WriteHttpResponseHead(*reply, 304, nullptr, -2, entry->modifiedTime, nullptr, 1, headLength, head, 1,
                            1);
      reply->closeAfterSend = 1;
      return 304;
    }
  }
  // An empty file is answered like a missing one.
  if (entry == nullptr || entry->data == nullptr || entry->data->length == 0) return answerError(404);
  // This is the one exit of the method that leaves closeAfterSend alone, so small cached files do
  // not ask for the connection to be closed.
  WriteHttpResponseHead(*reply, 200, nullptr, entry->data->length, entry->modifiedTime,
                        ContentTypeOf(contentTypes, path.c_str()), 1, headLength, head, 1, 0);
  reply->Append(*entry->data);
  return 200;
}

// A cached entry is used unless the file is newer: with a cached time of 100, a file time of 100
// reuses it and 120 reads the file again. A time of 0 never forces a reread. The result belongs to
// the cache or to the temporary entry below, so it must be used before the next load.
const CCachedFile* CWebUiNode::LoadCachedFile(const std::string& path, int64_t modified) {
  auto found = fileCache_.find(path);
  if (found != fileCache_.end() && !(modified != 0 && modified > found->second->modifiedTime))
    return found->second.get();
  CDiskFile file(path.c_str());
  std::unique_ptr<CStrBuf> bytes = file.ReadAll(OpenRead);
  file.Close();
  if (found != fileCache_.end()) {
    // The old size is subtracted before the entry goes, so that fileCacheBytes_ stays the sum of
    // the cached lengths. An outdated entry is dropped even if the new read failed.
    fileCacheBytes_ -= found->second->data != nullptr ? found->second->data->length : 0;
    fileCache_.erase(found);
  }
  if (bytes == nullptr) return nullptr;
  // Served once from this temporary entry when the cache is full.
  static thread_local std::unique_ptr<CCachedFile> uncached;
  if (bytes->length > kMaxCachedFileBytes || fileCacheBytes_ + bytes->length > kMaxFileCacheBytes) {
    uncached = std::make_unique<CCachedFile>(path.c_str(), modified, std::move(bytes));
    return uncached.get();
  }
  // The length has to be added before bytes is moved into the entry on the next line.
  fileCacheBytes_ += bytes->length;
  auto entry = std::make_unique<CCachedFile>(path.c_str(), modified, std::move(bytes));
  const CCachedFile* raw = entry.get();
  fileCache_.emplace(path, std::move(entry));
  return raw;
}

// Returns 0 when the request is not a download, and the caller carries on with the page. It
// returns 1 once a reply has been written, errors included, with its code in status.
int CWebUiNode::ServeBinaryFile(CHttpRequest* request, CSendBuffer* reply, int* status) {
  const char* act = request->GetQueryParam(3, "act", true);
  const char* reference = request->GetQueryParam(3, "prm", true);
  if (act == nullptr || strcasecmp(act, "binfile") != 0 || reference == nullptr || *reference == '\0')
    return 0;
  const int64_t now = platform::WallClockNow();
  auto answerError = [&](int code) {
    WriteHttpResponseHead(*reply, code, nullptr, -2, now, "text/html", 0, 0, nullptr, 1, 1);
    reply->closeAfterSend = 1;
    *status = code;
    return 1;
  };
  if (fileStore == nullptr) return answerError(501);
  CStrBuf fileName;
  CStrBuf contentType;
  CStrBuf extension;
  CStrBuf dataPath;
  int64_t size = 0;
  int64_t modified = 0;
  const int result = fileStore->GetFileInfo(reference, &fileName, &contentType, &size, &modified, &extension,
                                            nullptr, &dataPath);
  if (result != 0 && result != 1) return answerError(500);
  const std::string& root = fileStore->Root();
  // The path comes from the store's record, so it is checked to lie below the store's root before
  // the file is opened. An empty root is refused, as it would contain every path.
  if (root.empty() || !PathHasPrefix(dataPath.c_str(), root.c_str(), int(root.size())))
    return answerError(500);
  auto body = std::make_unique<CFileReply>();
  if (!body->Open(dataPath.c_str())) return answerError(404);
  // The extension decides the type only when the store recorded none.
  if (contentType.length == 0 && contentTypes != nullptr) {
    const char* byExtension = contentTypes->Find(extension.c_str());
    if (byExtension != nullptr) contentType.Set(byExtension);
  }
  CStrBuf extra;
  extra.Append(inlineDownloads != 0 ? "Content-Disposition: inline; filename=\""
                                    : "Content-Disposition: attachment; filename=\"");
  AppendDownloadName(extra, fileName.c_str(), contentType.c_str());
  // Stored files may contain active content. The sandbox policy keeps scripts in them from running
  // as part of this site when they are shown inline, and nosniff holds the browser to the declared
  // type.
  extra.Append("\"\r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\n");
  WriteHttpResponseHead(*reply, 200, nullptr, int(size), modified, contentType.c_str(), 1, extra.length,
                        extra.c_str(), 0, 1);
  reply->SetDeferred(std::move(body));
  reply->closeAfterSend = 1;
  *status = 200;
  return 1;
}

// ---- the tree ----

int CWebUiNode::EffectiveLoginMode() const {
  // Climbs to the nearest node that sets a mode of its own. If even the root inherits,
  // kLoginInherit is returned, and Dispatch answers 501.
  const CWebUiNode* node = this;
  while (node->loginMode == kLoginInherit && node->parent != nullptr) node = node->parent;
  return node->loginMode;
}

CWebUiTemplate* CWebUiNode::EffectiveLoginTemplate() const {
  // The template is taken from the node that sets the mode, not from the nearest node that has a
  // template. A node with its own mode but no template therefore gets the built-in form.
  const CWebUiNode* node = this;
  while (node->loginMode == kLoginInherit && node->parent != nullptr) node = node->parent;
  return node->loginTemplate;
}

namespace {

std::string LowerName(const char* text) {
  std::string name = text != nullptr ? text : "";
  // The cast is needed because tolower is undefined for negative char values. Children are stored
  // and looked up by this form, which makes path names match in any case.
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace

void CWebUiNode::AddChild(CWebUiNode* node) {
  if (node == nullptr || node == this) return;
  // A node has one parent at a time, so it leaves the old one before it joins this one.
  if (node->parent != nullptr) node->parent->RemoveChild(node);
  node->parent = this;
  children_[LowerName(node->Name())] = node;
}

void CWebUiNode::RemoveChild(CWebUiNode* node) {
  // Searched by pointer and not by name, so a child can be removed even if its name has changed
  // since it was added.
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if (it->second == node) {
      node->parent = nullptr;
      children_.erase(it);
      return;
    }
  }
}

CWebUiNode* CWebUiNode::FindChild(const char* childName) const {
  if (children_.empty()) return nullptr;
  // A null name means that any child will do, and the first in the map is taken.
  if (childName == nullptr) return children_.begin()->second;
  auto found = children_.find(LowerName(childName));
  return found != children_.end() ? found->second : nullptr;
}

void CWebUiNode::SetCharset(const char* charsetNameText) {
  charsetName.Set(charsetNameText != nullptr ? charsetNameText : "");
}

void CWebUiNode::SetCharsetIndex(int index) { charsetIndex = index; }

void CWebUiNode::SetFolder(const char* path) {
  // The folder is kept with forward slashes and a final "/", because ServeFile appends names to it
  // directly and tests paths against it as a prefix. "webui\css" becomes "webui/css/". Null or
  // empty text becomes "/", so after this call the node always serves files.
  folder.Set(path != nullptr ? path : "");
  for (int i = 0; i < folder.length; ++i)
    if (folder.data[i] == '\\') folder.data[i] = '/';
  if (folder.length == 0 || folder.data[folder.length - 1] != '/') folder.AppendChar('/');
  hasFileCache_ = true;
}

CWebUiComponent* CWebUiNode::GetComponent(CWebSession* session, CHttpRequest* request,
                                          const char* componentName) {
  if (session == nullptr || componentName == nullptr) return nullptr;
  auto* existing = dynamic_cast<CWebUiComponent*>(session->GetAttached(componentName));
  if (existing != nullptr) return existing;
  CWebUiComponent* made = CreateComponent(session, componentName);
  if (made == nullptr) return nullptr;
  // The page and the name are set before Process runs, since a component finds out by its name
  // whether a request is aimed at it. Attach makes the session its owner.
  made->page = this;
  made->SetName(componentName);
  session->Attach(componentName, std::unique_ptr<CSessionObject>(made));
  // The loop in ProcessComponents ran before this component existed, so it gets its turn with the
  // current request here.
  made->Process(session, request);
  return made;
}

bool CWebUiNode::CheckVerificationCode(CWebSession* session, CHttpRequest* request) {
  if (session == nullptr) return false;
  const char* stored = session->GetVariable("vrfycode");
  // Copied before the variable is removed, as the stored text may go with it. Removal comes before
  // the comparison, so each code is good for one try and a wrong answer needs a new image.
  const std::string expected = stored != nullptr ? stored : "";
  session->RemoveVariable("vrfycode");
  if (expected.empty() || request == nullptr) return false;
  const char* typed = request->GetFormField(8, "vrfycode", true);
  return typed != nullptr && strcasecmp(typed, expected.c_str()) == 0;
}

// The caller has to free the result. Angle brackets and quotes are removed before trimming: "
// <b>ann " gives "bann". Like the log-in itself, it reads the name only from a POST.
char* CWebUiNode::GetLoginUserName(CHttpRequest* request) {
  if (request == nullptr) return nullptr;
  const char* value = IsPost(request) ? request->GetFormField(8, "QVT_USER", true) : nullptr;
  if (value == nullptr) return nullptr;
  std::string name = value;
  name.erase(
      std::remove_if(name.begin(), name.end(), [](char c) { return std::strchr("<>'\"", c) != nullptr; }),
      name.end());
  return strdup(Trimmed(name.c_str()).c_str());
}

bool CWebUiNode::SaveUser(CUserRecord* user) {
  CUserDatabase* database = server != nullptr ? server->GetUserDatabase() : nullptr;
  return database != nullptr && user != nullptr && database->SaveUser(user);
}

CLogFile* CWebUiNode::GetRequestLog() const { return server != nullptr ? server->requestLog : nullptr; }

// Writes text for an HTML attribute, which is why the separators are "&amp;" and the parts are
// escaped. The session id is included so that the link also works for a browser that sends no
// cookie.
void CWebUiNode::WriteDirectUrl(CWebSession* session, const char* pagePath, const char* action,
                                const char* parameter, CStrBuf* out) {
  out->Append(server->urlPrefix);
  EscapeHtmlStrict(*out, pagePath != nullptr ? pagePath : "");
  out->Append("?type=direct&amp;act=");
  EscapeHtmlStrict(*out, action != nullptr ? action : "");
  if (session != nullptr) {
    out->Append("&amp;secureid=");
    EscapeHtmlStrict(*out, session->identifier.c_str());
  }
  out->Append("&amp;prm=");
  EscapeHtmlStrict(*out, parameter != nullptr ? parameter : "");
}

// The url must already be escaped, as WriteDirectUrl leaves it; it is appended as it stands. Each
// piece leaves its attribute's quote open, and the next piece closes it.
void WriteTextAnchor(const CStrBuf& url, const char* text, const char* title, const char* target,
                     CStrBuf* out) {
  if (target != nullptr && *target != '\0') {
    out->Append("<a target=\"");
    EscapeHtmlStrict(*out, target);
    out->Append("\" href=\"");
  } else {
    out->Append("<a href=\"");
  }
  out->Append(url);
  if (title != nullptr && *title != '\0') {
    out->Append("\" title=\"");
    EscapeHtmlStrict(*out, title);
  }
  out->Append("\">\r\n");
  EscapeHtmlStrict(*out, text != nullptr ? text : "");
  out->Append("</a>\r\n");
}

void CWebUiNode::WriteDirectLink(CWebSession* session, const char* pagePath, const char* text,
                                 const char* title, const char* action, const char* parameter, CStrBuf* out,
                                 const char* target) {
  CStrBuf url;
  WriteDirectUrl(session, pagePath, action, parameter, &url);
  WriteTextAnchor(url, text, title, target, out);
}

void CWebUiNode::WriteDirectImageLink(CWebSession* session, const char* pagePath, const char* altText,
                                      const char* action, const char* linkName, const char* parameter,
                                      CStrBuf* out, bool maxSize, bool link) {
  out->Append("<a name=\"");
  EscapeHtmlStrict(*out, linkName != nullptr ? linkName : "");
  // The open quote of the name attribute is closed either by this branch or by the text after it.
  // Without link, the anchor only names the place, and the image is still loaded from the same
  // address.
  if (link) {
    out->Append("\" href=\"");
    WriteDirectUrl(session, pagePath, action, parameter, out);
    out->Append("\" target=\"imageWindow");
  }
  out->Append("\"><img alt=\"");
  EscapeHtmlStrict(*out, altText != nullptr ? altText : "");
  out->Append("\"");
  if (maxSize) out->Append(" class=\"maxsize\"");
  out->Append(" src=\"");
  WriteDirectUrl(session, pagePath, action, parameter, out);
  out->Append("\"/></a>\r\n");
}

}  // namespace vireloft
