/*
 * Controls a service through the platform's service manager or through HTTP requests to the
 * service's control server. Connect or SetServer comes first and fixes the target. While service_
 * is set, stopping, pausing, continuing, starting and querying the state go to the manager;
 * without it they go through SendAction, except for Start, which has no HTTP form. Configuration
 * and statistics use HTTP in either case. SendAction returns the raw HTTP status or client error,
 * and its callers turn that into result codes or service states.
 */
#include "shared/service/control/service_controller.h"

#include <strings.h>

#include <cstring>
#include <string_view>

#include "shared/base/storage/compressed_buffer.h"
#include "shared/net/http/sync_client.h"
#include "shared/platform/service/scm_manager.h"
#include "shared/platform/time/clock.h"

namespace vireloft {

namespace {

constexpr char kAgent[] = "Vireloft controller";
// These match what ResultOfHttpStatus gives for 400, for 401 and 429, and for a status it does not
// know.
constexpr int kBadParameter = 7;
constexpr int kNotAuthorised = 16;
constexpr int kNoConnection = 8;

// Any other status counts as no connection, 404 and 500 included.
int ErrorOfStatus(int status) { return status == 401 || status == 429 ? kNotAuthorised : kNoConnection; }

// The position of the text in the reply without regard to case, or -1.
long FindNoCase(const CStrBuf& text, const char* part, long from) {
  const size_t length = std::strlen(part);
  // The cast keeps the arithmetic signed. A part longer than the text ends the loop before its
  // first round and gives -1.
  for (long i = from; i + long(length) <= text.length; ++i) {
    if (strncasecmp(text.data + i, part, length) == 0) return i;
  }
  return -1;
}

}  // namespace

CServiceController::CServiceController() = default;
CServiceController::~CServiceController() = default;

// A usable host and port or a service name is enough for success. With both, the manager controls
// the service while the host serves the HTTP calls. If the manager cannot be opened the result is
// 1, but host and name are already stored.
int CServiceController::Connect(const char* serviceName, const char* host, int port,
                                int /*useInternetSession*/) {
  int result = kBadParameter;
  if (host != nullptr && *host != '\0' && port > 16) {
    host_ = host;
    port_ = port;
    result = 0;
  }
  if (serviceName != nullptr && *serviceName != '\0') {
    serviceName_ = serviceName;
    platform::CScmManager manager;
    if (manager.Open(nullptr, nullptr, 0) != 0) return 1;
    service_ = manager.OpenService(serviceName);
    result = 0;
  }
  return result;
}

// Dropping the service handle is what sends later control calls over HTTP. Bad arguments change
// nothing, so the earlier target stays in use.
int CServiceController::SetServer(const char* host, int port, int /*useInternetSession*/) {
  if (host == nullptr || *host == '\0' || port < 17) return kBadParameter;
  host_ = host;
  port_ = port;
  serviceName_.clear();
  service_.reset();
  return 0;
}

void CServiceController::SetPassword(const char* text) { password_ = text != nullptr ? text : ""; }

std::unique_ptr<CHttpClient> CServiceController::MakeClient() const {
  auto client = std::make_unique<CHttpClient>(false, kAgent);
  if (client->SetHost(host_.c_str(), port_) != 0) return nullptr;
  return client;
}

// Sends one control request and returns the HTTP status, a client error, or -1 without a host or
// action. The query is appended as it stands, so it has to begin with "&", as SendCommand and
// GetConfig build it.
int CServiceController::SendAction(const char* action, const char* query, const CStrBuf* body,
                                   const Headers* headers, CStrBuf* reply) {
  if (host_.empty() || action == nullptr || *action == '\0') return -1;
  std::string path = std::string("/service?action=") + action + (query != nullptr ? query : "");
  // Each try uses a new client, so log-in, headers, path and body have to be set again every time.
  auto prepare = [&](CHttpClient& client) {
    if (!password_.empty()) {
      client.SetUser("Administrator");
      client.SetPassword(password_.c_str());
      client.useDigest = 1;
    }
    if (headers != nullptr) {
      for (const auto& [name, value] : *headers) client.SetHeader(name.c_str(), value.c_str());
    }
    client.SetPath(path.c_str());
    if (body != nullptr && body->length > 0) {
      // The client gets a copy, so the caller's body stays intact and a later try sends the same
      // bytes.
      CStrBuf copy(*body);
      client.SetPostBody(copy);
    }
  };
  std::unique_ptr<CStrBuf> received;
  int status = kHttpClientNoConnection;
  for (int send = 0; send < kSends; ++send) {
    std::unique_ptr<CHttpClient> client = MakeClient();
    if (client == nullptr) return kHttpClientNoConnection;
    prepare(*client);
    received.reset();
    status = client->Execute(nullptr, &received, kConnectSeconds, kReceiveSeconds);
    // Only a missing response leads to another round; an HTTP status, even an error, is an answer
    // and ends the loop.
    if (status != kHttpClientNoResponse) break;
  }
  if (status == kHttpClientNotSent) {
    // The connection went: one more send on a new client.
    std::unique_ptr<CHttpClient> client = MakeClient();
    if (client != nullptr) {
      prepare(*client);
      received.reset();
      status = client->Execute(nullptr, &received, kConnectSeconds, kReceiveSeconds);
    }
  }
  // A refused log-in also discards the token that GetEncryptToken stored.
  if (status == 401) hashToken_.Empty();
  if (reply != nullptr) {
    // Emptied even when nothing was received, so the caller cannot mistake old content for an
    // answer.
    reply->Empty();
    if (received != nullptr) reply->Append(*received);
  }
  return status;
}

int CServiceController::SendCommand(const char* action, int64_t ifModifiedSince, const char* query,
                                    const CStrBuf* body, CStrBuf* reply, int compress,
                                    const Headers* headers) {
  CStrBuf fullQuery(query != nullptr ? query : "");
  if (ifModifiedSince >= 0) {
    // The time is sent relative to now: 940 with the clock at 1000 goes out as -60.
    // GetIfModifiedSince adds that to the clock on the receiving side, so the two clocks need not
    // agree.
    fullQuery.AppendFormat("&ifmodifiedsince=%ld", long(ifModifiedSince - platform::WallClockNow()));
  }
  if (compress != 0) fullQuery.Append("&compress=true");
  CStrBuf local;
  // Gives the answer somewhere to go when the caller wants none.
  CStrBuf* out = reply != nullptr ? reply : &local;
  const int status = SendAction(action, fullQuery.c_str(), body, headers, out);
  if (compress != 0 && status == 200) InflateReply(*out);
  return ResultOfHttpStatus(status);
}

// Undoes ServiceResultHttpStatus for the codes that have a status of their own. 429 shares the
// result of 401.
int CServiceController::ResultOfHttpStatus(int status) {
  switch (status) {
    case 200:
      return 0;
    case 204:
      return 9;
    case 304:
      return 15;
    case 400:
      return 7;
    case 401:
    case 429:  // held back after failed log-ins
      return 16;
    case 404:
      return 10;
    case 500:
      return 20;
    case 501:
      return 11;
    default:
      return kNoConnection;
  }
}

// The match is exact, including case. A null reply or any state other than these three gives
// unknown.
int CServiceController::StateOfStatusReply(const char* reply) {
  if (reply == nullptr) return platform::kScmUnknown;
  if (std::strstr(reply, "<STATUS>PAUSED</STATUS>") != nullptr) return platform::kScmPaused;
  if (std::strstr(reply, "<STATUS>RUNNING</STATUS>") != nullptr) return platform::kScmRunning;
  if (std::strstr(reply, "<STATUS>STOPPING</STATUS>") != nullptr) return platform::kScmStopping;
  return platform::kScmUnknown;
}

void CServiceController::KeepStatisticsElement(CStrBuf& reply) {
  const long start = FindNoCase(reply, "<statistics", 0);
  if (start < 0) return;
  long end = reply.length;
  // Goes on to the last closing tag, so statistics elements nested inside are kept whole. If there
  // is none, everything from the opening tag to the end of the reply is kept.
  for (long at = FindNoCase(reply, "</statistics>", start); at >= 0;
       at = FindNoCase(reply, "</statistics>", at + 1)) {
    end = at + long(std::strlen("</statistics>"));
  }
  reply.KeepMid(int(start), int(end - start));
}

int CServiceController::ConfigOfReply(const CStrBuf& reply, CStrBuf& out) {
  const std::string_view text(reply.c_str(), size_t(reply.length));
  const size_t start = text.find("<CONFIG>");
  const size_t end = text.rfind("</CONFIG>");
  // 8 is the length of the opening tag. The last test refuses a closing tag that comes too early,
  // which would make the length negative; out is then left as it was.
  if (start == std::string_view::npos || end == std::string_view::npos || end < start + 8)
    return kBadParameter;
  out.Empty();
  out.AppendBytes(int(end - (start + 8)), text.data() + start + 8);
  return 0;
}

void CServiceController::InflateReply(CStrBuf& reply) {
  CCompressedBuffer blob;
  blob.Append(reply);
  // A reply that is not compressed, or cannot be decompressed, stays as it came; it is emptied
  // only once the result is ready.
  if (blob.IsCompressed() && blob.Decompress(0, nullptr) == kCompressOk) {
    reply.Empty();
    reply.Append(blob);
  }
}

// Status 200 is taken as the request being accepted, and the expected state is reported without
// asking the service. On any other status the service is taken to be still running.
int CServiceController::ControlByAction(const char* action, int successState, int* error) {
  const int status = SendAction(action, nullptr, nullptr, nullptr, nullptr);
  if (status == 200) {
    if (error != nullptr) *error = 0;
    return successState;
  }
  if (error != nullptr) *error = ErrorOfStatus(status);
  return platform::kScmRunning;
}

std::string CServiceController::ManagerFailure() const {
  return service_ != nullptr ? service_->LastFailure() : std::string();
}

int CServiceController::Stop(int* error) {
  if (service_ != nullptr) {
    // The manager stops what it runs; a service started from a shell is
    // no unit's, and its control server stops it (and tells when it ran).
    int queryError = 0;
    const int state = service_->QueryState(1, &queryError);
    // This lasts beyond the call: pausing, continuing and querying use the control server as well
    // until Connect opens the service again.
    if (state == platform::kScmStopped || state == platform::kScmUnknown) service_.reset();
  }
  if (service_ == nullptr) return ControlByAction("STOP", platform::kScmStopping, error);
  int code = 0;
  const int done = service_->Stop(&code);
  if (error != nullptr) *error = code;
  return done != 0 ? platform::kScmStopping : platform::kScmRunning;
}

int CServiceController::Pause(int* error) {
  if (service_ == nullptr) return ControlByAction("PAUSE", platform::kScmPaused, error);
  int code = 0;
  const int done = service_->Pause(&code);
  if (error != nullptr) *error = code;
  return done != 0 ? platform::kScmPaused : platform::kScmRunning;
}

int CServiceController::Continue(int* error) {
  if (service_ == nullptr) return ControlByAction("CONTINUE", platform::kScmStarting, error);
  int code = 0;
  const int done = service_->StartOrContinue(&code);
  if (error != nullptr) *error = code;
  return done != 0 ? platform::kScmStarting : platform::kScmRunning;
}

int CServiceController::Start(int* error) {
  int code = 0;
  // Without a manager handle nothing is sent, since a control server that is not running could not
  // answer. The result is stopped, with error 0.
  if (service_ == nullptr) {
    if (error != nullptr) *error = 0;
    return platform::kScmStopped;
  }
  const int done = service_->StartOrContinue(&code);
  if (error != nullptr) *error = code;
  return done != 0 ? platform::kScmStarting : platform::kScmStopped;
}

int CServiceController::GetStatus(int* error) {
  if (service_ != nullptr) return service_->QueryState(1, error);
  CStrBuf reply;
  const int status = SendAction("GETSTATUS", nullptr, nullptr, nullptr, &reply);
  if (status != 200) {
    if (error != nullptr) *error = ErrorOfStatus(status);
    return platform::kScmUnknown;
  }
  if (error != nullptr) *error = 0;
  return StateOfStatusReply(reply.c_str());
}

int CServiceController::GetConfig(CStrBuf& out, int64_t ifModifiedSince) {
  CStrBuf query;
  if (ifModifiedSince >= 0) {
    query.Format("&ifmodifiedsince=%ld", long(ifModifiedSince - platform::WallClockNow()));
  }
  CStrBuf reply;
  const int status = SendAction("GETCONFIG", query.c_str(), nullptr, nullptr, &reply);
  // Not modified is a result of its own and leaves out untouched, so the caller can go on using
  // the configuration it has.
  if (status == 304) return 15;
  if (status != 200) return ErrorOfStatus(status);
  return ConfigOfReply(reply, out);
}

int CServiceController::SetConfig(const char* text) {
  if (text == nullptr || *text == '\0') return kBadParameter;
  CStrBuf body("<CONFIG>");
  body.Append(text);
  body.Append("</CONFIG>");
  const int status = SendAction("SETCONFIG", nullptr, &body, nullptr, nullptr);
  if (status == 200) return 0;
  return ErrorOfStatus(status);
}

int CServiceController::GetStatistics(CStrBuf& out) {
  CStrBuf reply;
  const int status = SendAction("GETSTATISTICS", nullptr, nullptr, nullptr, &reply);
  if (status != 200) return ErrorOfStatus(status);
  // Status 200 with an empty body counts as a failure; out is replaced only after this test.
  if (reply.length == 0) return kBadParameter;
  KeepStatisticsElement(reply);
  out.Empty();
  out.Append(reply);
  return 0;
}

// Fetches the token for hashToken_ without a user or password, on a path of its own, repeating the
// send as SendAction does. Only status 200 replaces the stored token; any other outcome leaves it
// in place.
int CServiceController::GetEncryptToken() {
  if (host_.empty()) return -1;
  std::unique_ptr<CStrBuf> received;
  int status = kHttpClientNoConnection;
  for (int send = 0; send < kSends; ++send) {
    std::unique_ptr<CHttpClient> client = MakeClient();
    if (client == nullptr) return kHttpClientNoConnection;
    client->SetPath("/ACTION=GETENCRYPT");
    received.reset();
    status = client->Execute(nullptr, &received, kTokenConnectSeconds, kTokenReceiveSeconds);
    if (status != kHttpClientNoResponse) break;
  }
  if (status == kHttpClientNotSent) {
    std::unique_ptr<CHttpClient> client = MakeClient();
    if (client != nullptr) {
      client->SetPath("/ACTION=GETENCRYPT");
      received.reset();
      status = client->Execute(nullptr, &received, kConnectSeconds, kReceiveSeconds);
    }
  }
  if (status == 200) {
    hashToken_.Empty();
    if (received != nullptr) hashToken_.Append(*received);
  }
  return status;
}

}  // namespace vireloft
