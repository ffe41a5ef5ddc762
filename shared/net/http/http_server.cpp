/*
 * Serves HTTP on top of the connection pool of CServerMultiplexer. Dispatch takes a parsed
 * request, has Authenticate find its session, offers it to the path handlers from the longest
 * prefix to the shortest, then to HandleRequest, and replaces the reply with a 401 when a login is
 * asked for. Sessions are owned by sessions_; PurgeSessions puts them in and DeleteSession takes
 * them out. The digest nonce is a session identifier, so the challenge must store its session
 * before the client's answer can succeed. The reclaim and yield methods choose which connection
 * gives way when the pool is busy, and count and log what was closed.
 */
#include "shared/net/http/http_server.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/base/log/log_codes.h"
#include "shared/base/text/encodings.h"
#include "shared/base/text/hashes.h"
#include "shared/core/log/log_file.h"
#include "shared/net/http/http_response.h"
#include "shared/net/http/http_server_connection.h"
#include "shared/platform/env/env.h"
#include "shared/platform/random/random_bytes.h"
#include "shared/platform/time/clock.h"

namespace vireloft {
namespace {

// Browsers file credentials under the realm, so it stays fixed.
constexpr char kDefaultRealm[] = "administrator@vireloft.local";

// Drops line breaks and blanks from the encoded text, so that the result can stand inside one
// header line.
std::string Base64Of(const std::string& text) {
  char* encoded = nullptr;
  Base64Encode(text.data(), int(text.size()), &encoded, false);
  std::string result;
  for (const char* c = encoded != nullptr ? encoded : ""; *c != '\0'; ++c)
    if (*c != '\r' && *c != '\n' && *c != ' ') result += *c;
  std::free(encoded);
  return result;
}

// Null, empty and undecodable text all give an empty string. The length is passed on, so NUL bytes
// in the decoded data survive.
std::string Base64Decoded(const char* text) {
  char* decoded = nullptr;
  const int length = Base64Decode(text != nullptr ? text : "", &decoded);
  std::string result =
      decoded != nullptr && length > 0 ? std::string(decoded, size_t(length)) : std::string();
  std::free(decoded);
  return result;
}

// The second segment of the path: the user of a WebDAV-style path.
std::string UserFromPath(const char* path) {
  // "/dav/anna/notes.txt" and "dav/anna" both give "anna": a leading slash is not counted as the
  // end of a segment. "/dav" has no second segment and gives an empty string.
  std::string p = path != nullptr ? path : "";
  size_t start = p.find('/');
  if (start == std::string::npos) return std::string();
  if (start == 0) {
    start = p.find('/', 1);
    if (start == std::string::npos) return std::string();
  }
  const size_t end = p.find_first_of("/\\", start + 1);
  return p.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

}  // namespace

CHttpPathHandler::CHttpPathHandler(const char* prefix) : path(prefix != nullptr ? prefix : "") {}

// A plain prefix test ignoring case, so "/api" also takes "/apix". Methods are compared with case,
// and an empty method list accepts every method.
bool CHttpPathHandler::Matches(CHttpRequest& request) const {
  const char* requestPath = request.GetPath();
  if (int(std::strlen(requestPath)) < path.length) return false;
  if (strncasecmp(requestPath, path.c_str(), size_t(path.length)) != 0) return false;
  if (methods.count == 0) return true;
  for (int i = 0; i < methods.count; ++i)
    if (std::strcmp(methods.GetAt(i), request.method.c_str()) == 0) return true;
  return false;
}

CThreadedReply::CThreadedReply(const char* threadName) : CThreadBase(threadName) {}

// The thread must have ended before the result and its lock are destroyed.
CThreadedReply::~CThreadedReply() { StopAndWait(); }

int CThreadedReply::IsFinished() {
  CMutexLock lock(spareLock_);
  return finished_;
}

// Called once the work is over: the bytes and the flag change under one lock, so a poll that sees
// the flag also sees the bytes.
void CThreadedReply::SetResult(const char* bytes, int length) {
  CMutexLock lock(spareLock_);
  result_.Assign(length, bytes);
  finished_ = 1;
}

// Hands the bytes over once and empties the store. 0 means that there was nothing to take, either
// because the result was empty or because it is already gone.
int CThreadedReply::TakeResult(CSendBuffer& buffer) {
  CMutexLock lock(spareLock_);
  if (result_.length == 0) return 0;
  buffer.Assign(result_.length, result_.data);
  result_.Empty();
  return 1;
}

// Returns 1 with the buffer untouched while the work runs, 1 with the bytes when they are handed
// over, and 0 after that or when the result was empty.
int CThreadedReply::Poll(CSendBuffer& buffer) {
  if (IsFinished() == 0) return 1;
  return TakeResult(buffer);
}

int AppendPathPart(CStrBuf& text, const char* part, bool endWithSeparator, char separator) {
  // A null part is passed on with length 0, since strlen must not see it.
  return text.AppendPathPart(part != nullptr ? int(std::strlen(part)) : 0, part, endWithSeparator, separator);
}

CHttpServer::CHttpServer(const char* serverName) : CServerMultiplexer(serverName, 16, 80) { InitDefaults(); }

CHttpServer::CHttpServer(const char* serverName, int connectionCount, int listenPort)
    : CServerMultiplexer(serverName, connectionCount, listenPort) {
  InitDefaults();
}

// Shared by both constructors. It relies on the base class having set the name, from which the
// spool folder is derived.
void CHttpServer::InitDefaults() {
  socketOptions = 11;
  sessionExpiry = kDefaultSessionExpiry;
  userDatabase = nullptr;
  nonceCounter = 0;
  // A fresh secret per start: 12 random characters.
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[12] = {};
  platform::RandomBytes(random, sizeof(random));
  nonceSecret.Empty();
  // The modulus is 62, the number of letters and digits; the subtraction leaves out the terminator
  // of the literal.
  for (unsigned char byte : random) nonceSecret.AppendChar(kAlphabet[byte % (sizeof(kAlphabet) - 1)]);
  realm.Set(kDefaultRealm);
  // Zero makes CountRequest work out a first rate at once instead of waiting for its interval.
  requestsPerMinute = 0;
  requestCount = 0;
  lastEstimate = platform::WallClockNow();
  SetBandwidth(1048576, 1048576);
  debug = 0;
  // Each server spools into its own folder.
  CStrBuf folder("temp/http/");
  CStrBuf safeName(name.c_str());
  safeName.MakeFileNameSafe(true, false);
  folder.Append(safeName.length > 0 ? safeName.c_str() : "server");
  SetTempFolder(folder.c_str());
}

CHttpServer::~CHttpServer() {
  // Connections go first: their requests remove their own files.
  pool.DeleteAll();
  if (tempFolder.length > 0) SetTempFolder(tempFolder.c_str());
  pathHandlers_.clear();
  DeleteAllSessions();
}

// Starts from begin() each time because DeleteSession erases the entry. A stored session's Key()
// must go on giving the key it was stored under, as the entry is looked up by it again.
void CHttpServer::DeleteAllSessions() {
  while (!sessions_.empty()) {
    CWebSession* session = sessions_.begin()->second.get();
    DeleteSession(session);
  }
}

// The pointers still belong to sessions_ and are good only until their session is deleted, which a
// mere lookup can do on expiry.
std::vector<CWebSession*> CHttpServer::ListSessions() const {
  std::vector<CWebSession*> list;
  list.reserve(sessions_.size());
  for (const auto& entry : sessions_) list.push_back(entry.second.get());
  return list;
}

// Creates the folder and empties it of plain files, leaving subfolders alone. Never point it at a
// folder whose files should stay.
void CHttpServer::SetTempFolder(const char* folder) {
  tempFolder.Set(folder != nullptr ? folder : "");
  if (tempFolder.length == 0) return;
  platform::Env* env = platform::Env::Current();
  std::string path;
  const std::string full = tempFolder.c_str();
  size_t at = 0;
  while (at != std::string::npos) {
    // Makes the parents one by one: "temp/http/web" gives "temp", "temp/http" and then the whole
    // path. The results are not looked at, so folders that already exist do no harm.
    at = full.find('/', at + 1);
    path = full.substr(0, at);
    if (!path.empty()) env->MakeFolder(path.c_str(), 0700);
  }
  std::vector<platform::FolderEntry> entries;
  if (env->ListFolder(full.c_str(), &entries) != 0) return;
  for (const auto& entry : entries)
    if (!entry.folder && entry.name != "." && entry.name != "..")
      env->Unlink((full + "/" + entry.name).c_str());
}

CConnection* CHttpServer::CreateConnection() {
  auto* connection = new CHttpServerConnection();
  // A plain back pointer: the connection must not outlive this server.
  connection->server = this;
  return connection;
}

bool CHttpServer::OnConnectionError(CConnection* connection, int code, const char*) {
  auto* http = dynamic_cast<CHttpServerConnection*>(connection);
  if (http != nullptr && code == -7) {
    // OnPeerClosed may decline the close; the connection then stays as it is and the caller gets
    // false.
    if (!http->OnPeerClosed()) return false;
  }
  // Reset comes before the connection goes idle, so the next client finds nothing of the old
  // request in it.
  if (http != nullptr) http->Reset();
  connection->SetIdle();
  return true;
}

// Picks the connection to give up among those still waiting for a request head, or returns null if
// none qualifies. Connections that keep their slot, were just accepted or are already closing are
// passed over.
CConnection* CHttpServer::ReclaimableConnection(bool newcomers) {
  const int64_t nowTicks = platform::MonotonicTicks();
  CHttpServerConnection* chosen = nullptr;
  CHeadProgress chosenProgress;
  for (int i = 0; i < pool.count; ++i) {
    auto* http = dynamic_cast<CHttpServerConnection*>(pool.GetAt(i));
    if (http == nullptr || http->IsActive() == 0 || !http->IsAwaitingHead()) continue;
    if (http->KeepsItsSlot() || JustAccepted(http) || http->closePending != 0) continue;
    const CHeadProgress progress = http->HeadProgress(nowTicks, limits.headGraceMs);
    // Clients still counted as newcomers are spared unless the caller asks for them too.
    if (progress.newcomer && !newcomers) continue;
    if (chosen == nullptr || HeadYieldsBefore(progress, chosenProgress)) {
      chosen = http;
      chosenProgress = progress;
    }
  }
  return chosen;
}

void CHttpServer::OnReclaim(CConnection*) { NoteClosedClient(kHttpReclaimed); }

CConnection* CHttpServer::YieldingConnection() {
  const int64_t now = platform::WallClockNow();
  // The two lists grow together, so the index chosen from the progress figures also finds the
  // connection.
  std::vector<CHttpServerConnection*> reading;
  std::vector<CBodyProgress> bodies;
  for (int i = 0; i < pool.count; ++i) {
    auto* http = dynamic_cast<CHttpServerConnection*>(pool.GetAt(i));
    if (http == nullptr || http->IsActive() == 0 || !http->IsReadingBody()) continue;
    reading.push_back(http);
    bodies.push_back(http->BodyProgress(now));
  }
  const int chosen = ChooseYieldingBody(bodies, limits.bodyYieldSeconds);
  // A negative index means that no body should yield, and the caller then gets null.
  return chosen >= 0 ? reading[size_t(chosen)] : nullptr;
}

void CHttpServer::OnYield(CConnection* connection) {
  auto* http = dynamic_cast<CHttpServerConnection*>(connection);
  // The log line reads its figures from the connection, so this must run while the request is
  // still in it.
  if (http != nullptr) NoteBodyCut(*http, kHttpBodyYielded);
  NoteClosedClient(kHttpBodyYielded);
}

void CHttpServer::NoteBodyCut(const CHttpServerConnection& connection, int kind) {
  if (log == nullptr) return;
  const int64_t now = platform::WallClockNow();
  // A window opens with the first cut after the last one ran out: opened at second 1000, it takes
  // cuts up to 1059. The second test opens a new one when the clock was set back, which would
  // otherwise hold the old window open.
  if (now - bodyCutMinute_ >= 60 || now < bodyCutMinute_) {
    // The summary is written by the first cut of a later window, so it can come long after the
    // cuts it counts.
    if (bodyCutsUnlogged_ > 0) {
      log->LogF(kLogWarning, kLogGeneral,
                "%lld more request bodies were closed in the minute before, counted but not logged",
                static_cast<long long>(bodyCutsUnlogged_));
    }
    bodyCutMinute_ = now;
    bodyCutLines_ = 0;
    bodyCutsUnlogged_ = 0;
  }
  if (bodyCutLines_ >= kBodyCutLinesPerMinute) {
    ++bodyCutsUnlogged_;
    return;
  }
  ++bodyCutLines_;
  const CBodyProgress body = connection.BodyProgress(now);
  // Built as text because a body without a declared length has no number to print.
  CStrBuf declared;
  if (body.declared >= 0) {
    declared.Format("%lld", static_cast<long long>(body.declared));
  } else {
    declared.Set("an unknown number of");
  }
  if (kind == kHttpBodyYielded) {
    log->LogF(kLogWarning, kLogGeneral,
              "Closed the request body from %s after %lld of %s bytes in %lld s, expected to take %lld s "
              "more, for a waiting client: all %d connections were busy",
              connection.PeerAddress(), static_cast<long long>(body.received), declared.c_str(),
              static_cast<long long>(body.elapsed), static_cast<long long>(ExpectedBodySecondsLeft(body)),
              pool.count);
  } else {
    log->LogF(kLogWarning, kLogGeneral,
              "Closed the request body from %s after %lld of %s bytes in %lld s: slower than the minimum "
              "rate or past its %lld s deadline",
              connection.PeerAddress(), static_cast<long long>(body.received), declared.c_str(),
              static_cast<long long>(body.elapsed), static_cast<long long>(body.deadline));
  }
}

// Connections that keep their slot are reported as not reading, even while a request is coming in.
bool CHttpServer::IsReadingRequest(CConnection* connection) {
  auto* http = dynamic_cast<CHttpServerConnection*>(connection);
  return http != nullptr && http->IsReadingRequest() && !http->KeepsItsSlot();
}

void CHttpServer::OnAddressCapped(CConnection*, const char*) { NoteClosedClient(kHttpAddressCap); }

// NoteClosedClient indexes the counters by kind, so a new kind needs a slot here as well.
static_assert(sizeof(CHttpServer::closedClients) / sizeof(int64_t) == kHttpClosedKinds);

// Counts every close, but writes at most one line an hour for each kind; the running total in the
// next line makes up for those left out.
void CHttpServer::NoteClosedClient(int kind) {
  if (kind < 0 || kind >= kHttpClosedKinds) return;
  const long long count = ++closedClients[kind];
  // Body cuts have a line each (NoteBodyCut).
  if (kind == kHttpSlowBody || kind == kHttpBodyYielded) return;
  const int64_t now = platform::WallClockNow();
  // Zero stands for a kind never logged, so its first close gets a line whatever the clock says.
  if (closedLogged_[kind] != 0 && now - closedLogged_[kind] < 3600) return;
  closedLogged_[kind] = now;
  if (log == nullptr) return;
  if (kind == kHttpSlowHead) {
    log->LogF(kLogWarning, kLogGeneral,
              "Closed a client that sent no complete request head within %d s (%lld so far; further ones "
              "are counted, not logged, for an hour)",
              limits.headTimeout, count);
  } else if (kind == kHttpAddressCap) {
    log->LogF(kLogWarning, kLogGeneral,
              "Closed the oldest unfinished request of a client address that held %d of %d connections "
              "(%lld so far; further ones are counted, not logged, for an hour)",
              AddressCap(), pool.count, count);
  } else {
    log->LogF(kLogWarning, kLogGeneral,
              "Closed a client waiting for a request head to serve a new one, all %d connections being "
              "busy (%lld so far; further ones are counted, not logged, for an hour)",
              pool.count, count);
  }
}

// Takes ownership. Handlers must not be added or removed while Dispatch runs, since its loop walks
// this same vector.
void CHttpServer::AddPathHandler(std::unique_ptr<CHttpPathHandler> handler) {
  if (handler == nullptr) return;
  pathHandlers_.push_back(std::move(handler));
  // Longest prefix first, so "/api/users" is asked before "/api". The stable sort keeps handlers
  // with prefixes of equal length in the order they were added.
  std::stable_sort(pathHandlers_.begin(), pathHandlers_.end(),
                   [](const auto& a, const auto& b) { return a->path.length > b->path.length; });
}

// Erasing the entry destroys the handler, so the caller's pointer is dead afterwards. An unknown
// pointer changes nothing.
void CHttpServer::RemovePathHandler(CHttpPathHandler* handler) {
  for (auto it = pathHandlers_.begin(); it != pathHandlers_.end(); ++it) {
    if (it->get() == handler) {
      pathHandlers_.erase(it);
      return;
    }
  }
}

int CHttpServer::Dispatch(CHttpRequest& request, CSendBuffer& reply) {
  bool stale = false;
  // A null session does not end the request: each handler sees it and asks for a login through
  // needsAuth if it wants one.
  CWebSession* session = Authenticate(request, userName.c_str(), password.c_str(), &stale);
  request.authStale = stale;
  if (session != nullptr) request.authenticated = 1;
  int needsAuth = 0;
  int status = 0;
  bool handled = false;
  for (auto& handler : pathHandlers_) {
    if (!handler->Matches(request)) continue;
    needsAuth = 0;
    const int result = handler->HandleRequest(session, request, reply, &needsAuth);
    // 501 is a handler's way of passing, and the next matching one is tried. Any other result
    // counts as handled and is reported as 200.
    if (result == 501) continue;
    status = 200;
    handled = true;
    break;
  }
  if (!handled) {
    // Answered here only when no handler took it, so a handler can give its own OPTIONS reply.
    if (std::strncmp(request.method.c_str(), "OPTIONS", 7) == 0) {
      static const char kAllow[] = "Allow: GET,POST";
      WriteHttpResponseHead(reply, 200, nullptr, -1, platform::WallClockNow(), nullptr, 1,
                            int(sizeof(kAllow) - 1), kAllow, 1, 1);
      reply.closeAfterSend = 1;
      status = 200;
    } else {
      needsAuth = 0;
      status = HandleRequest(session, request, reply, &needsAuth);
    }
  }
  if (needsAuth != 0) {
    // Whatever the handler wrote before asking for a login must go, or it would stand in front of
    // the 401 head.
    reply.Empty();
    status = SendAuthChallenge(session, stale, reply);
  }
  if (request.closeAfterReply != 0) reply.closeAfterSend = 1;
  return status;
}

void CHttpServer::CountRequest() {
  ++requestCount;
  const int64_t now = platform::WallClockNow();
  // Estimates are at least 16 seconds apart once a rate is known. They are made only when a
  // request arrives, so the rate stays as it was on a quiet server.
  if (requestsPerMinute != 0 && now - lastEstimate < 16) return;
  const int64_t elapsed = now - lastEstimate;
  // 40 requests in 20 seconds give 120. Within the same second the count is taken as that of one
  // second, which avoids a division by zero; the 64-bit product cannot overflow.
  requestsPerMinute = int(elapsed <= 0 ? int64_t(requestCount) * 60 : int64_t(requestCount) * 60 / elapsed);
  lastEstimate = now;
  requestCount = 0;
}

// Finds the session of an identifier and deletes it on the spot if it has expired or its user is
// gone. The returned pointer still belongs to sessions_. With touch false the look does not
// prolong the session's life.
CWebSession* CHttpServer::FindSession(const char* identifier, bool touch) {
  if (identifier == nullptr || *identifier == '\0') return nullptr;
  const std::string decoded = Base64Decoded(identifier);
  // Split at the last comma, so a key may itself contain commas: "a,b,17" gives the key "a,b".
  const size_t comma = decoded.rfind(',');
  if (comma == std::string::npos) return nullptr;
  auto found = sessions_.find(decoded.substr(0, comma));
  if (found == sessions_.end()) return nullptr;
  CWebSession* session = found->second.get();
  const int64_t now = platform::WallClockNow();
  if (session->keepAlive == 0 && now - session->lastAccess > sessionExpiry) {
    DeleteSession(session);
    return nullptr;
  }
  // Looked up again each time, so removing a user from the database ends the session at its next
  // use. Sessions without a user skip this.
  if (session->user != nullptr) {
    if (userDatabase == nullptr || userDatabase->FindHttpUser(session->user->HttpUserName()) == nullptr) {
      DeleteSession(session);
      return nullptr;
    }
  }
  if (touch) session->lastAccess = now;
  return session;
}

// Sets the caller's pointer to null; other copies of it dangle. A session that is not in sessions_
// is deleted as well, so one still held by a unique_ptr elsewhere must not be passed.
void CHttpServer::DeleteSession(CWebSession*& session) {
  if (session == nullptr) return;
  auto found = sessions_.find(session->Key());
  std::unique_ptr<CWebSession> owned;
  // The pointers are compared too, so another session stored under the same key is left alone.
  if (found != sessions_.end() && found->second.get() == session) {
    owned = std::move(found->second);
    sessions_.erase(found);
  }
  // The session is out of the map but still alive here, so the hook can read it yet no lookup can
  // find it.
  OnSessionDeleted(session);
  if (owned == nullptr) delete session;
  session = nullptr;
}

// Clears out expired sessions, makes room, then stores the given one and returns a plain pointer
// to it. With null it only cleans up.
CWebSession* CHttpServer::PurgeSessions(std::unique_ptr<CWebSession> session) {
  const int64_t now = platform::WallClockNow();
  std::vector<CWebSession*> expired;
  for (auto& entry : sessions_) {
    CWebSession* s = entry.second.get();
    // Collected first and deleted afterwards, because erasing entries inside the loop would
    // invalidate its iterator.
    if (s != session.get() && s->keepAlive == 0 && now - s->lastAccess > sessionExpiry) expired.push_back(s);
  }
  for (CWebSession* s : expired) DeleteSession(s);
  // The limit is inclusive, so that one place is free for the new session. The least recently used
  // goes first.
  while (int(sessions_.size()) >= maxSessions) {
    CWebSession* oldest = nullptr;
    for (auto& entry : sessions_) {
      CWebSession* s = entry.second.get();
      if (s->keepAlive == 0 && (oldest == nullptr || s->lastAccess < oldest->lastAccess)) oldest = s;
    }
    // Sessions marked keepAlive are not evicted. When only those are left the loop must stop, and
    // the map may then pass maxSessions.
    if (oldest == nullptr) break;
    DeleteSession(oldest);
  }
  if (session == nullptr) return nullptr;
  CWebSession* raw = session.get();
  const std::string key = raw->Key();
  auto previous = sessions_.find(key);
  // The old entry has to go first: emplace does not replace an existing one, and the new session
  // would be lost.
  if (previous != sessions_.end()) {
    CWebSession* old = previous->second.get();
    DeleteSession(old);
  }
  sessions_.emplace(key, std::move(session));
  OnSessionUsed(raw);
  return raw;
}

CWebSession* CHttpServer::Authenticate(CHttpRequest& request, const char* user, const char* pass,
                                       bool* stale) {
  if (stale != nullptr) *stale = false;
  // The 14 is the length of the name with its colon.
  const char* value = request.GetHeader(14, "Authorization:");
  if (value == nullptr || *value == '\0') return nullptr;
  if (strncasecmp(value, "Basic", 5) == 0) return AuthenticateBasic(value + 5, stale);
  if (strncasecmp(value, "Digest", 6) == 0) return AuthenticateDigest(request, value + 6, user, pass, stale);
  return nullptr;
}

// Checks the password on every request and opens a new session each time; PurgeSessions replaces
// one already stored under the same key.
CWebSession* CHttpServer::AuthenticateBasic(const char* credentials, bool* stale) {
  if (userDatabase == nullptr) return nullptr;
  CStrBuf trimmed(credentials);
  trimmed.Trim();
  const std::string decoded = Base64Decoded(trimmed.c_str());
  // Split at the first colon, so a password may contain colons: "anna:a:b" is user "anna" with
  // password "a:b".
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos) return nullptr;
  const std::string user = decoded.substr(0, colon);
  const std::string pass = decoded.substr(colon + 1);
  std::unique_ptr<CHttpUser> record = userDatabase->FindHttpUser(user.c_str());
  if (record == nullptr || !userDatabase->CheckPassword(*record, pass.c_str())) return nullptr;
  // The user moves in first, so the identifier's prefix is the user name.
  auto session = std::make_unique<CWebSession>();
  session->user = std::move(record);
  session->NewId(nullptr);
  if (session->identifier.length == 0) {
    if (stale != nullptr) *stale = true;
    return nullptr;
  }
  return PurgeSessions(std::move(session));
}

// Goes from the cheap checks to the costly ones: the fields, the realm and target, the counter's
// form, the secret, the response, and the session last. Each failure returns null; only a missing
// session sets stale.
CWebSession* CHttpServer::AuthenticateDigest(CHttpRequest& request, const char* params, const char* user,
                                             const char* pass, bool* stale) {
  CHttpHeaderParams reader(params);
  const char* username = reader.Get("username");
  const char* response = reader.Get("response");
  const char* clientRealm = reader.Get("realm");
  const char* uri = reader.Get("uri");
  const char* nonce = reader.Get("nonce");
  const char* qop = reader.Get("qop");
  const char* nc = reader.Get("nc");
  const char* cnonce = reader.Get("cnonce");
  if (username == nullptr || response == nullptr || clientRealm == nullptr || uri == nullptr ||
      nonce == nullptr)
    return nullptr;
  // Computed with our own realm; the uri must be this request's target and
  // the count must move on, so a captured header cannot be sent again.
  if (std::strcmp(clientRealm, realm.c_str()) != 0) return nullptr;
  if (std::strcmp(uri, request.GetTarget()) != 0) return nullptr;
  if (qop == nullptr || std::strcmp(qop, "auth") != 0 || nc == nullptr || cnonce == nullptr) return nullptr;
  char* ncEnd = nullptr;
  const long count = std::strtol(nc, &ncEnd, 16);
  // The counter is hexadecimal and must be used up to its last character, so "0000000a" is 10
  // while "12x" and zero are refused.
  if (*nc == '\0' || ncEnd == nullptr || *ncEnd != '\0' || count <= 0) return nullptr;
  std::string name = username;
  // Only the lookup uses the name from the path. The hash below takes the username as sent, since
  // the client computed its response with that.
  if (name.empty()) name = UserFromPath(request.GetPath());
  std::string secret;
  bool found = false;
  std::unique_ptr<CHttpUser> record;
  // The server's own account comes before the database and is matched ignoring case. It leaves
  // record null, so the session gets no user from it.
  if (user != nullptr && *user != '\0' && strcasecmp(user, name.c_str()) == 0) {
    secret = pass != nullptr ? pass : "";
    found = true;
  } else if (userDatabase != nullptr) {
    record = userDatabase->FindHttpUser(name.c_str());
    if (record != nullptr) {
      secret = record->HttpPassword();
      found = true;
    }
  }
  // Without a stored secret (a directory user, or none set) Digest has
  // nothing to prove: such users log in with Basic, which asks the directory.
  if (!found || secret.empty()) return nullptr;
  char* expected = ComputeDigestResponse(username, realm.c_str(), secret.c_str(), request.method.c_str(), uri,
                                         nonce, nc, cnonce, 1, qop);
  const bool match = expected != nullptr && std::strcmp(expected, response) == 0;
  std::free(expected);
  if (!match) return nullptr;
  // Looked up only after the response matched: stale then tells a client that knows the password
  // to try again with a new nonce.
  CWebSession* session = FindSession(nonce, true);
  if (session == nullptr) {
    if (stale != nullptr) *stale = true;
    return nullptr;
  }
  // After count 3 a request must bring at least 4. The stored number moves only here, past all the
  // other checks, so a refused request cannot use one up.
  if (count <= session->GetVariableInt("nc")) return nullptr;
  session->SetVariableInt("nc", count);
  if (record != nullptr) session->user = std::move(record);
  return session;
}

int CHttpServer::SendAuthChallenge(CWebSession* session, bool stale, CSendBuffer& reply) {
  const int64_t now = platform::WallClockNow();
  CStrBuf timeText;
  timeText.Format("%ld", long(now));
  CStrBuf material;
  // The counter makes two challenges within the same second differ, and the secret keeps the hash
  // from following from the time alone.
  material.Format("%s%d%s", timeText.c_str(), nonceCounter++, nonceSecret.c_str());
  CStrBuf nonceText;
  nonceText.Format("%s%u", timeText.c_str(), HashString(material.c_str(), true, 4294967295u));
  const std::string nonce = Base64Of(nonceText.c_str());
  std::unique_ptr<CWebSession> created;
  // A request that came with a valid session keeps it, and the challenge repeats that session's
  // identifier.
  if (session == nullptr) {
    created = std::make_unique<CWebSession>();
    created->NewId(nonce.c_str());
    session = created.get();
  }
  session->SetVariable("nonce", nonce.c_str());
  CHttpResponseHeader head;
  head.httpMinorVersion = 1;
  // The identifier goes out as both nonce and opaque. It comes back as the nonce, by which
  // AuthenticateDigest finds the session.
  head.SetAuthChallenge(1, realm.c_str(), nullptr, session->identifier.c_str(), session->identifier.c_str(),
                        stale);
  head.contentType.Set("text/html");
  CStrBuf page;
  // The page is built before the head is written because the head has to state its length.
  head.contentLength = WriteHtmlErrorPage(401, page);
  head.Write(reply);
  reply.Append(page);
  // Comes last because it gives the new session away; until then the raw pointer used above is
  // kept alive by created.
  if (created != nullptr) PurgeSessions(std::move(created));
  return 401;
}

}  // namespace vireloft
