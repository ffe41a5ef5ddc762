#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shared/base/text/str_buf.h"

namespace vireloft {

class CHttpClient;
namespace platform {
class CScmService;
}

// The client side of the control protocol: sends actions to a running
// service's control server ("/service?action=<ACTION>") over HTTP, with
// Digest authentication when a password is set, and turns replies into
// service result codes and states. Where it also holds the installed
// service it prefers the service manager for start, stop, pause, continue
// and status. One thread (a command-line run); no locks.
class CServiceController {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  CServiceController();
  ~CServiceController();
  CServiceController(const CServiceController&) = delete;
  CServiceController& operator=(const CServiceController&) = delete;

  // 0 with a host and a port above 16, else 7; with a service name the
  // result is 1 when the service manager cannot be opened, else 0. The
  // Internet-session flag is accepted and ignored.
  int Connect(const char* serviceName, const char* host, int port, int useInternetSession);
  // 7 for an empty host or a port below 17, else 0; drops the service.
  int SetServer(const char* host, int port, int useInternetSession);
  void SetPassword(const char* text);
  // The HTTP status or the client's negative result; -1 without a server or
  // action. A body makes the request a POST.
  int SendAction(const char* action, const char* query, const CStrBuf* body, const Headers* headers,
                 CStrBuf* reply);
  // A result code. ifModifiedSince -1: none, else sent as its distance from
  // now (negative for the past).
  int SendCommand(const char* action, int64_t ifModifiedSince, const char* query, const CStrBuf* body,
                  CStrBuf* reply, int compress, const Headers* headers);
  int Stop(int* error);
  int Pause(int* error);
  int Continue(int* error);
  int Start(int* error);
  int GetStatus(int* error);
  int GetConfig(CStrBuf& out, int64_t ifModifiedSince);
  int SetConfig(const char* text);
  int GetStatistics(CStrBuf& out);
  // The HTTP status; on 200 the reply becomes the hash token.
  int GetEncryptToken();
  int Disconnect() { return 0; }
  bool HasService() const { return service_ != nullptr; }
  // What the service manager said when its last control failed; empty
  // without one.
  std::string ManagerFailure() const;
  bool HasClient() const { return !host_.empty(); }
  const CStrBuf& HashToken() const { return hashToken_; }

  // 200 → 0, 204 → 9, 304 → 15, 400 → 7, 401 → 16, 404 → 10, 500 → 20,
  // 501 → 11, anything else (a failed connection too) → 8.
  static int ResultOfHttpStatus(int status);
  // The state a GETSTATUS reply names: PAUSED 2, RUNNING 3, STOPPING 1,
  // else 5 (tried in that order).
  static int StateOfStatusReply(const char* reply);
  // The statistics element of a reply (name in any case) through its end
  // tag; the whole reply when it holds none.
  static void KeepStatisticsElement(CStrBuf& reply);
  // The text between the first "<CONFIG>" and the last "</CONFIG>": 0, or
  // 7 when either is missing.
  static int ConfigOfReply(const CStrBuf& reply, CStrBuf& out);
  // A compressed reply is replaced by its plain text; any other stays.
  static void InflateReply(CStrBuf& reply);

  static constexpr int kConnectSeconds = 45;
  static constexpr int kReceiveSeconds = 210;
  static constexpr int kTokenConnectSeconds = 35;
  static constexpr int kTokenReceiveSeconds = 45;
  static constexpr int kSends = 3;

 private:
  std::unique_ptr<CHttpClient> MakeClient() const;
  // Stop, pause and continue by action: 200 gives the state, else error 16
  // for a 401 and 8 for anything else with state 3.
  int ControlByAction(const char* action, int successState, int* error);

  std::string serviceName_;
  std::unique_ptr<platform::CScmService> service_;
  std::string host_;
  int port_ = 0;
  std::string password_;
  CStrBuf hashToken_;
};

}  // namespace vireloft
