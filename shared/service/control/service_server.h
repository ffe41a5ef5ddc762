#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "shared/base/containers/match_list.h"
#include "shared/base/text/str_buf.h"
#include "shared/core/component/service_object.h"
#include "shared/net/http/http_server.h"
#include "shared/service/control/login_throttle.h"

namespace vireloft {

class CServiceApp;

// Limits and fixed values of the control server.
inline constexpr int kControlConnections = 16;
inline constexpr int kControlBandwidth = 1000000;  // kbit/s each way
inline constexpr int kMaxActionLength = 256;
inline constexpr int kControlReplyCapacity = 16384;
// The largest request body: a configuration text is far smaller.
inline constexpr int64_t kControlMaxBody = 4 * 1024 * 1024;
// Random bytes of the hash token; it is sent as twice as many hex digits.
inline constexpr int kHashTokenBytes = 16;
// The widest hexadecimal line of protected text a password field may hold
// (a key of up to 4096 bits), with its line break.
inline constexpr int kMaxProtectedLineLength = 2 * 512 + 2;

// The longest password field that can hold a valid password of the length
// followed by the token, plain or protected; longer fields are refused
// before any decryption.
size_t MaxPasswordFieldLength(size_t passwordLength);
inline constexpr char kControlRealm[] = "Administrator@Vireloft";
inline constexpr char kControlUserName[] = "Administrator";

// An action the control server answers itself: called with the request's
// parameters split into name, value, name, value..., the application, the
// request and the reply body; answers a service result code (11 passes the
// action on to the application).
using ServiceActionFunction = int (*)(CStringList& parameters, CServiceApp* application,
                                      CHttpRequest& request, CSendBuffer& body);

struct CServiceActionHandler {
  CStrBuf name;
  ServiceActionFunction function = nullptr;
};

// A fresh hash token: kHashTokenBytes from the system's cryptographic
// generator as lower-case hex digits; empty when the generator fails.
void MakeHashToken(CStrBuf& token);

// The administration endpoint: an HTTP server ("ServiceServer", section
// "service") that authenticates each request (Digest for HTTP/1.1, else the
// administrator password followed by the hash token of GETENCRYPT, plain or
// as type-2 cipher text), hands the action to its handlers or to the
// application and turns the result code into the reply. With an empty
// administrator password only loopback peers are served. Owned by the
// application; no locks of its own: the request handling checks the main
// loop's thread.
class CServiceServer : public CHttpServer, public CServiceObject {
 public:
  CServiceServer(int port, CServiceApp* application);
  ~CServiceServer() override;

  // Log, bandwidth, port, bind host, allow and deny lists, administrator
  // password. Answers 0.
  int Configure(CConfigFile* configuration, CXmlNode* descriptor, const char* sectionUid) override;
  // The multiplexer's Start (the object has no start work of its own).
  void Start() override { CServerMultiplexer::Start(); }

  int HandleRequest(CWebSession* session, CHttpRequest& request, CSendBuffer& reply, int* needsAuth) override;
  // Turns a result code and a body into the reply; the HTTP status.
  int SendReply(CWebSession* session, CHttpRequest& request, const char* action, int result,
                int httpMinorVersion, bool compress, CSendBuffer& body, CSendBuffer& reply);
  // A status-only reply that closes the connection: the message as text, or
  // the error page of the status without one. Answers the status.
  int SendSimpleReply(CHttpRequest& request, CSendBuffer& reply, int status, const char* message,
                      const char* logMessage);
  // Appends the record and its name; null is ignored. 0.
  int AddActionHandler(std::unique_ptr<CServiceActionHandler> record);

  // Empty until the first GETENCRYPT, then fixed for the server's life.
  const CStrBuf& HashToken() const { return hashToken_; }
  CServiceApp* application;  // not owned
  // Refused log-ins per client address; an address past its limit is
  // answered 429 without a look at its credentials.
  CLoginThrottle loginThrottle;

 private:
  // 0 when the request is authenticated; else the status written (or 401
  // with *needsAuth set for the HTTP server's challenge). *offered tells
  // whether the refused request carried credentials (a failed log-in), not
  // only none or a stale Digest nonce.
  int Authenticate(CWebSession* session, CHttpRequest& request, CSendBuffer& reply, int* needsAuth,
                   bool* offered);
  int CheckPassword(CHttpRequest& request, CSendBuffer& reply, bool* offered);
  // Counts and logs a refused log-in of the peer (never its password).
  void NoteRefusedLogin(CHttpRequest& request, const char* peer);

  CStrBuf hashToken_;
  std::vector<std::unique_ptr<CServiceActionHandler>> handlers_;
  CMatchList actionNames_{2, true};  // the handlers' names, in the order of handlers_
};

// True for loopback peers: 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
bool IsLoopbackPeer(const char* address);

}  // namespace vireloft
