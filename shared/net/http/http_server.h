#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/containers/string_list.h"
#include "shared/base/text/str_buf.h"
#include "shared/base/threads/thread_base.h"
#include "shared/net/connection/deferred_reply.h"
#include "shared/net/connection/send_buffer.h"
#include "shared/net/http/http_request.h"
#include "shared/net/http/web_session.h"
#include "shared/net/server/server_multiplexer.h"

namespace vireloft {

class CHttpServerConnection;

// Sessions a server keeps at most; expired ones go first, then the oldest
// that is not keep-alive.
inline constexpr int kMaxWebSessions = 10000;
inline constexpr int kDefaultSessionExpiry = 900;
// Body cuts logged a line each, at most this many a minute; more are counted.
inline constexpr int kBodyCutLinesPerMinute = 60;

// A handler for a path prefix, optionally limited to some methods.
class CHttpPathHandler {
 public:
  explicit CHttpPathHandler(const char* prefix);
  virtual ~CHttpPathHandler() = default;
  CHttpPathHandler(const CHttpPathHandler&) = delete;
  CHttpPathHandler& operator=(const CHttpPathHandler&) = delete;

  // The path starts with the prefix (ignoring case) and the method is allowed.
  bool Matches(CHttpRequest& request) const;
  // The status; 501 declines the request.
  virtual int HandleRequest(CWebSession* session, CHttpRequest& request, CSendBuffer& reply,
                            int* needsAuth) = 0;

  CStrBuf path;
  CStringList methods;  // empty: all
};

// A reply body produced on a worker thread: Run (of a subclass) stores the
// body with SetResult; the main loop then moves it into the send buffer
// once.
class CThreadedReply : public CDeferredReply, public CThreadBase {
 public:
  explicit CThreadedReply(const char* threadName);
  ~CThreadedReply() override;

  int Poll(CSendBuffer& buffer) override;
  int IsComplete() override { return IsFinished(); }
  int IsFinished();
  // Moves the result into the buffer: 1, or 0 when there is none.
  int TakeResult(CSendBuffer& buffer);

 protected:
  // Worker thread: the whole body, then finished.
  void SetResult(const char* bytes, int length);

 private:
  CStrBuf result_ GUARDED_BY(spareLock_);
  int finished_ GUARDED_BY(spareLock_) = 0;
};

// The HTTP server core: accepts connections, authenticates each request
// (Basic through the user database, Digest with replay protection), offers
// it to the path handlers, answers OPTIONS, else calls HandleRequest of the
// subclass; keeps web sessions and the request rate. Uploads of this server
// go into its own temporary folder, emptied when it starts.
// Main-loop thread only; CThreadedReply work runs on its own thread.
class CHttpServer : public CServerMultiplexer {
 public:
  explicit CHttpServer(const char* serverName);
  CHttpServer(const char* serverName, int connectionCount, int listenPort);
  ~CHttpServer() override;

  virtual void OnSessionUsed(CWebSession* /*session*/) {}
  virtual void SessionHook(CWebSession* /*session*/) {}
  virtual void OnSessionDeleted(CWebSession* /*session*/) {}
  virtual int HandleRequest(CWebSession* session, CHttpRequest& request, CSendBuffer& reply,
                            int* needsAuth) = 0;

  bool OnConnectionError(CConnection* connection, int code, const char* text) override;
  CConnection* CreateConnection() override;
  // The connection waiting for a request head that has made the least
  // progress (HeadYieldsBefore; a new connection's head counts as a
  // newcomer for the limits' headGraceMs), or null. A client that
  // authenticated keeps its connection between requests.
  CConnection* ReclaimableConnection(bool newcomers) override;
  void OnReclaim(CConnection* connection) override;
  // The connection whose body is expected to take longest still, past the
  // limits' bodyYieldSeconds, or null.
  CConnection* YieldingConnection() override;
  void OnYield(CConnection* connection) override;
  bool IsReadingRequest(CConnection* connection) override;
  void OnAddressCapped(CConnection* connection, const char* address) override;
  // Counts a client closed for a limit; the log gets one line per kind
  // and hour, not one per connection.
  void NoteClosedClient(int kind);
  // Logs one line for a body cut (its address, its bytes and why).
  void NoteBodyCut(const CHttpServerConnection& connection, int kind);

  void AddPathHandler(std::unique_ptr<CHttpPathHandler> handler);
  void RemovePathHandler(CHttpPathHandler* handler);
  int Dispatch(CHttpRequest& request, CSendBuffer& reply);
  void CountRequest();
  // Creates the folder when missing and removes the files in it.
  void SetTempFolder(const char* folder);

  CWebSession* FindSession(const char* identifier, bool touch);
  void DeleteSession(CWebSession*& session);
  // Purges expired sessions (and the oldest beyond the cap), then adds it.
  CWebSession* PurgeSessions(std::unique_ptr<CWebSession> session);
  int SessionCount() const { return int(sessions_.size()); }
  // Deletes every session (each told through OnSessionDeleted).
  void DeleteAllSessions();
  // The sessions in table order; valid until the table changes.
  std::vector<CWebSession*> ListSessions() const;
  CWebSession* Authenticate(CHttpRequest& request, const char* user, const char* pass, bool* stale);
  // Appends a 401 Digest challenge; 401.
  int SendAuthChallenge(CWebSession* session, bool stale, CSendBuffer& reply);

  int nonceCounter = 0;
  CStrBuf nonceSecret;
  CStrBuf realm;
  CStrBuf userName;
  CStrBuf password;
  int requestsPerMinute = 0;
  int requestCount = 0;
  int64_t lastEstimate = 0;
  int debug = 0;
  int sessionExpiry = kDefaultSessionExpiry;
  int maxSessions = kMaxWebSessions;
  CHttpUserDirectory* userDatabase = nullptr;
  CHttpLimits limits;
  CStrBuf tempFolder;
  int autoRefresh = -1;
  // Form and query fields whose values the request dumps mask.
  std::vector<std::string> secretFields;
  // Clients closed for a limit, by HttpClosedClientKind.
  int64_t closedClients[5] = {};

 private:
  void InitDefaults();
  CWebSession* AuthenticateBasic(const char* credentials, bool* stale);
  CWebSession* AuthenticateDigest(CHttpRequest& request, const char* params, const char* user,
                                  const char* pass, bool* stale);

  std::vector<std::unique_ptr<CHttpPathHandler>> pathHandlers_;
  std::map<std::string, std::unique_ptr<CWebSession>> sessions_;
  int64_t closedLogged_[5] = {};  // when each kind last reached the log
  int64_t bodyCutMinute_ = 0;     // when the current minute of body cut lines began
  int bodyCutLines_ = 0;          // lines in it
  int64_t bodyCutsUnlogged_ = 0;  // cuts in it past the lines
};

// Appends part to text with exactly one separator between them, and one at
// the end when asked.
int AppendPathPart(CStrBuf& text, const char* part, bool endWithSeparator, char separator);

}  // namespace vireloft
