/*
 * Serves administration requests over HTTP: finds the action's name, decides whether the peer may
 * use it, runs it and turns the result code into a reply. Configure supplies port, address lists
 * and password; HandleRequest then takes a request through the loopback rule, the token action,
 * the throttle and Authenticate before a handler or the application sees it. SendReply writes
 * results and SendSimpleReply refusals with a text, while a Digest challenge is left to the HTTP
 * server. The hash token is shared state: GETENCRYPT makes it, and CheckPassword accepts no log-in
 * until it exists.
 */
#include "shared/service/control/service_server.h"
#include "shared/platform/threads/thread_checker.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/base/log/log_codes.h"
#include "shared/base/storage/compressed_buffer.h"
#include "shared/core/cipher/cipher.h"
#include "shared/core/config/config_file.h"
#include "shared/core/config/config_keys.h"
#include "shared/core/log/log_file.h"
#include "shared/core/model/service_result.h"
#include "shared/net/filter/ip_filter.h"
#include "shared/net/http/http_response.h"
#include "shared/platform/random/random_bytes.h"
#include "shared/service/app/application.h"
#include "shared/service/control/control_reply.h"

namespace vireloft {

namespace {

constexpr char kActionParam[] = "ACTION";
constexpr char kPathActionMarker[] = "/ACTION=";

// A request parameter: the query first, then the form fields.
const char* RequestParam(CHttpRequest& request, const char* name) {
  // A parameter in the query hides a form field of the same name even when its value is empty,
  // because the fallback tests for null. Null comes back when neither holds it.
  const int length = int(strlen(name));
  const char* value = request.GetQueryParam(length, name, true);
  if (value == nullptr) value = request.GetFormField(length, name, true);
  return value;
}

// The action named in the path: what follows the first "/ACTION=" (any
// case), up to "&", CR, LF or a blank.
std::string ActionFromPath(const char* path) {
  // sizeof counts the closing NUL, so one is taken off, which leaves 8. For
  // "/service/Action=stop&x=1" the loop matches at the second slash and strcspn stops at "&",
  // giving "stop".
  const size_t marker = sizeof(kPathActionMarker) - 1;
  for (const char* p = path; p != nullptr && *p != '\0'; ++p) {
    if (strncasecmp(p, kPathActionMarker, marker) != 0) continue;
    const char* start = p + marker;
    return std::string(start, strcspn(start, "&\r\n "));
  }
  return std::string();
}

// A reply of status with text as its body that closes the connection;
// extra: further header lines, or null.
void WriteClosingReply(CSendBuffer& reply, int status, const CStrBuf& text, const CStrBuf* extra) {
  WriteHttpResponseHead(reply, status, nullptr, text.length, -1, nullptr, 0,
                        extra != nullptr ? extra->length : 0, extra != nullptr ? extra->c_str() : nullptr, 1,
                        1);
  reply.Append(text);
  reply.closeAfterSend = 1;
}

// The list as the filter takes it, each entry it cannot use named in a
// warning: an IPv6 range no IPv4 peer can fall in (the listeners take IPv4
// only) is left out; an unreadable entry is left out of the allow list and
// kept in the deny list, where the filter then refuses every peer but
// loopback ones. Null when nothing is left.
std::unique_ptr<CStringList> ReadAddressPatterns(std::unique_ptr<CStringList> list, const char* key,
                                                 bool deny, CLogFile* out) {
  if (list == nullptr) return nullptr;
  auto kept = std::make_unique<CStringList>();
  for (int i = 0; i < list->count; ++i) {
    const char* text = list->GetAt(i);
    if (text == nullptr) continue;
    const CIpPattern pattern(text);
    if (!pattern.readable) {
      if (deny) kept->AddCopy(text);
      if (out == nullptr) continue;
      if (deny) {
        out->LogF(kLogWarning, kLogCritical,
                  "[Service] %s: the entry '%s' cannot be read (an address, a range such as 10.0.0.0/24 or "
                  "a pattern such as 10.0.*.*); until it is corrected every client but loopback ones is "
                  "refused",
                  key, LogSafeText(text).c_str());
      } else {
        out->LogF(kLogWarning, kLogCritical,
                  "[Service] %s: the entry '%s' cannot be read (an address, a range such as 10.0.0.0/24 or "
                  "a pattern such as 10.0.*.*) and allows nobody",
                  key, LogSafeText(text).c_str());
      }
    } else if (pattern.CanMatchIpv4()) {
      kept->AddCopy(text);
    } else if (out != nullptr) {
      out->LogF(
          kLogWarning, kLogCritical,
          "[Service] %s: the pattern '%s' matches no IPv4 address (only IPv4 clients are served) and is "
          "ignored",
          key, LogSafeText(text).c_str());
    }
  }
  // Configure depends on this null: after a non-empty AllowedIp it means that no entry survived,
  // and the loopback pattern takes the list's place.
  if (kept->count == 0) return nullptr;
  return kept;
}

// Compares without an early exit, so the time taken tells nothing of where
// two secrets differ. A text of another length never matches.
bool SecretsEqual(const char* a, size_t aLength, const char* b, size_t bLength) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so texts of unequal length must
  // not reach the comparison below.
  if (aLength != bLength) {
    // The same work as a match of b's length, against itself.
    CRYPTO_memcmp(b, b, bLength);
    return false;
  }
  return CRYPTO_memcmp(a, b, aLength) == 0;
}

}  // namespace

bool IsLoopbackPeer(const char* address) { return IsLoopbackAddress(address); }

// Each byte gives two digits, high half first: 0xA7 becomes "a7", and 16 bytes make 32 characters.
// The token is emptied before the generator runs, so a failure leaves length 0, which
// HandleRequest answers with 500.
void MakeHashToken(CStrBuf& token) {
  token.Empty();
  unsigned char random[kHashTokenBytes];
  if (!platform::RandomBytes(random, sizeof(random))) return;
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char byte : random) {
    token.AppendChar(kHex[byte >> 4]);
    token.AppendChar(kHex[byte & 15]);
  }
}

// The port given here holds until Configure reads a non-zero one. Realm and body limit are fixed
// here; user name and password follow in Configure.
CServiceServer::CServiceServer(int port, CServiceApp* owner)
    : CHttpServer("ServiceServer", kControlConnections, port),
      CServiceObject("ServiceServer", "service"),
      application(owner) {
  realm.Set(kControlRealm);
  limits.maxBody = kControlMaxBody;
  // The HTTP server part writes into the object's own log.
  CListener::log = OpenLog();
}

// CServiceObject is the later base and so is destroyed before CHttpServer. The listener's pointer
// into its log is cleared first, or it would dangle while the HTTP server part is torn down.
CServiceServer::~CServiceServer() { CListener::log = nullptr; }

void ServiceServerDeleter::operator()(CServiceServer* server) const { delete server; }

void CServiceApp::CreateControlServer(int port) { controlServer.reset(new CServiceServer(port, this)); }

// The log is set up first so that the warnings below reach a configured log. Without a
// configuration the method stops after the bandwidth, and port, bind host, address lists and
// password keep their values. Bad settings are logged and do not change the result.
int CServiceServer::Configure(CConfigFile* configuration, CXmlNode* descriptor, const char* /*sectionUid*/) {
  CLogFile* out = CServiceObject::log.get();
  if (out != nullptr) {
    out->Configure(configuration, descriptor, Section());
    out->LogF(kLogConfig, kLogGeneral, "Initializing Service Server...");
  }
  SetBandwidth(kControlBandwidth, kControlBandwidth);
  if (configuration == nullptr) return 0;

  // Zero counts as no port: the error is logged and the constructor's port is kept.
  int configuredPort = 0;
  configuration->GetInt(descriptor, kServicePortSetting, configuredPort, nullptr, -1, -1);
  if (configuredPort == 0) {
    if (out != nullptr) {
      out->LogF(kLogError, kLogCritical,
                "Couldn't read valid service port from cfg file or defaults: check your installation");
    }
  } else {
    SetPort(configuredPort);
  }

  CStrBuf host;
  configuration->GetString(descriptor, kServiceHostSetting, host, nullptr, -1, -1);
  if (host.length > 0) SetBindHost(host.c_str());

  std::unique_ptr<CStringList> allow;
  std::unique_ptr<CStringList> deny;
  CStrBuf allowed;
  configuration->GetString(descriptor, kServiceAllowedIpSetting, allowed, nullptr, -1, -1);
  if (allowed.length > 0) {
    if (out != nullptr) out->LogF(kLogService, kLogGeneral, "Allowing connections from %s", allowed.c_str());
    // If AllowedIp holds nothing but an IPv6 range, this gives null and 127.*.*.* takes its place,
    // so an unusable setting narrows access instead of lifting the limit.
    allow = ReadAddressPatterns(SplitIpPatternList(allowed.c_str()), "AllowedIp", false, out);
    if (allow == nullptr) {
      // An allow list left empty must not open the server to everyone.
      allow = std::make_unique<CStringList>();
      allow->AddCopy("127.*.*.*");
      if (out != nullptr)
        out->LogF(kLogWarning, kLogCritical,
                  "[Service] AllowedIp: no pattern is left; only loopback clients are allowed");
    }
  }
  CStrBuf disallowed;
  configuration->GetString(descriptor, kServiceDisallowedIpSetting, disallowed, nullptr, -1, -1);
  if (disallowed.length > 0) {
    if (out != nullptr) {
      out->LogF(kLogService, kLogGeneral, "Disallowing connections from %s", disallowed.c_str());
    }
    deny = ReadAddressPatterns(SplitIpPatternList(disallowed.c_str()), "DisallowedIp", true, out);
  }
  // A null allow list means that AllowedIp is empty. A null deny list can also mean that
  // DisallowedIp had no pattern an IPv4 peer could match.
  SetAddressLists(allow.get(), deny.get());

  // The length read here sets the mode of the server. With 0, HandleRequest serves loopback peers
  // without a log-in; otherwise it demands a log-in, from loopback peers too.
  configuration->GetPassword(descriptor, kAdministratorPasswordSetting, password, nullptr, -1, -1);
  userName.Set(kControlUserName);
  if (password.length == 0 && out != nullptr) {
    out->LogF(kLogConfig, kLogGeneral,
              "No administrator password is set: only local (loopback) clients are served");
  }
  return 0;
}

// Keeps two lists in step: a name's position in actionNames_ is the index of its record in
// handlers_, and HandleRequest relies on that. The name is copied before the move, which leaves
// record null.
int CServiceServer::AddActionHandler(std::unique_ptr<CServiceActionHandler> record) {
  if (record == nullptr) return 0;
  actionNames_.AddCopy(record->name.c_str());
  handlers_.push_back(std::move(record));
  return 0;
}

// The order of the steps matters. GETENCRYPT comes before the log-in because clients not on
// HTTP/1.1 need its token to log in, and the throttle comes before Authenticate so that a
// held-back address costs no decryption. The result is the HTTP status, including the 401 that
// Authenticate leaves to the HTTP server.
int CServiceServer::HandleRequest(CWebSession* session, CHttpRequest& request, CSendBuffer& reply,
                                  int* needsAuth) {
  DCHECK_ON_MAIN_LOOP_THREAD();
  if (needsAuth != nullptr) *needsAuth = 0;
  const char* compressParam = RequestParam(request, "compress");
  const bool compress = compressParam != nullptr && strcmp(compressParam, "true") == 0;
  // "Unknown" is no loopback address, so a peer without an address is refused while no password is
  // set.
  const char* peer = request.peerAddress.length > 0 ? request.peerAddress.c_str() : "Unknown";

  // Without a password nothing but this machine may reach the actions.
  const bool authenticatedByDefault = password.length == 0;
  if (authenticatedByDefault && !IsLoopbackPeer(peer)) {
    return SendSimpleReply(request, reply, 401, ServiceResultText(kServiceNotAuthorized),
                           "no administrator password, the peer is not local");
  }

  std::string action;
  // A parameter that is present but empty wins over the path too, so "?ACTION=" ends in the 400
  // below whatever the path names.
  const char* param = RequestParam(request, kActionParam);
  if (param != nullptr) {
    action = param;
  } else {
    action = ActionFromPath(request.GetPath());
  }
  if (action.size() > size_t(kMaxActionLength)) action.resize(size_t(kMaxActionLength));
  if (action.empty()) return SendSimpleReply(request, reply, 400, "Service action missing", nullptr);

  if (strcasecmp(action.c_str(), "GETENCRYPT") == 0) {
    // Made on the first call and reused afterwards. A failed attempt leaves it empty, so the next
    // call tries again.
    if (hashToken_.length == 0) MakeHashToken(hashToken_);
    if (hashToken_.length == 0) return SendSimpleReply(request, reply, 500, nullptr, "no random token");
    // No length: the end of the connection ends the token.
    WriteHttpResponseHead(reply, 200, nullptr, -1, -1, nullptr, 0, 0, nullptr, 0, 1);
    reply.Append(hashToken_);
    reply.closeAfterSend = 1;
    return 200;
  }

  // While an address has to wait, even the right password is answered with 429.
  if (!authenticatedByDefault) {
    const int64_t wait = loginThrottle.RetryAfter(peer, CLoginThrottle::Now());
    if (wait > 0) {
      CLogFile* out = CServiceObject::log.get();
      if (loginThrottle.TakeWarning(peer) && out != nullptr)
        out->LogF(kLogWarning, kLogGeneral, "Too many failed log-ins from %s: log-ins held back for %ld s",
                  LogSafeText(peer).c_str(), long(wait));
      CStrBuf extra;
      extra.Format("Retry-After: %ld", long(wait));
      WriteClosingReply(reply, 429, CStrBuf("Too many failed log-ins; try again later"), &extra);
      return 429;
    }
    bool offered = false;
    const int refused = Authenticate(session, request, reply, needsAuth, &offered);
    if (refused != 0) {
      // A Digest client's first request usually has no credentials and is answered with a
      // challenge. Counting it would drive ordinary clients into the throttle, so a refusal counts
      // just when credentials were offered.
      if (offered) NoteRefusedLogin(request, peer);
      return refused;
    }
  }

  // The connection is kept for the client's next request when the pool fills.
  request.authenticated = 1;
  CSendBuffer body(kControlReplyCapacity);
  // Long work holds the loop and may be half done: only the status is
  // answered meanwhile.
  if (application != nullptr && application->servingWhileBusy &&
      strcasecmp(action.c_str(), "GETSTATUS") != 0) {
    body.Append("Busy starting or configuring; try again");
    return SendReply(session, request, action.c_str(), kServiceRetry, request.httpMinorVersion, compress,
                     body, reply);
  }
  // The index is checked before use. A record without a function goes on to the application, as an
  // unknown name does.
  const int index = actionNames_.Match(action.c_str());
  if (index >= 0 && index < int(handlers_.size()) && handlers_[size_t(index)]->function != nullptr) {
    // The query becomes a flat list of pairs: "a=1&b&c=x=y" gives a, 1, b, an empty text, c and
    // "x=y". The first equals sign splits. A missing value still takes its place in the list, or
    // the pairs after it would shift by one.
    CStringList parameters;
    for (int i = 0; i < request.QueryParamCount(); ++i) {
      const char* text = request.GetQueryParamAt(i);
      const char* equals = strchr(text, '=');
      const std::string name = equals != nullptr ? std::string(text, size_t(equals - text)) : text;
      parameters.AddCopy(name.c_str());
      parameters.AddCopy(equals != nullptr ? equals + 1 : "");
    }
    const int result = handlers_[size_t(index)]->function(parameters, application, request, body);
    if (result != kServiceMethodNotFound) {
      return SendReply(session, request, action.c_str(), result, request.httpMinorVersion, compress, body,
                       reply);
    }
    // Passed on: the application answers with a body of its own.
    body.Clear();
  }
  const int result = application != nullptr ? application->HandleAction(action.c_str(), 1, &request, &body)
                                            : int(kServiceMethodNotFound);
  return SendReply(session, request, action.c_str(), result, request.httpMinorVersion, compress, body, reply);
}

// The HTTP version decides. Under HTTP/1.1 a session stands for a Digest log-in the HTTP server
// has accepted; without one no reply is written here, just *needsAuth is set. For other minor
// versions CheckPassword examines the password field and writes the refusal itself.
int CServiceServer::Authenticate(CWebSession* session, CHttpRequest& request, CSendBuffer& reply,
                                 int* needsAuth, bool* offered) {
  DCHECK_ON_MAIN_LOOP_THREAD();
  *offered = false;
  if (request.httpMinorVersion == 1) {
    if (session != nullptr) return 0;
    if (needsAuth != nullptr) *needsAuth = 1;
    const char* credentials = request.GetHeader(14, "Authorization:");
    *offered = credentials != nullptr && *credentials != '\0' && !request.authStale;
    return 401;
  }
  return CheckPassword(request, reply, offered);
}

// Counts before looking for a log, so the throttle works without one. Just the user name is taken
// from a Digest header; a log-in by password field has no name and is logged by its address.
void CServiceServer::NoteRefusedLogin(CHttpRequest& request, const char* peer) {
  loginThrottle.AddFailure(peer, CLoginThrottle::Now());
  CLogFile* out = CServiceObject::log.get();
  if (out == nullptr) return;
  std::string user;
  const char* credentials = request.GetHeader(14, "Authorization:");
  if (credentials != nullptr && strncasecmp(credentials, "Digest", 6) == 0) {
    CHttpHeaderParams params(credentials + 6);
    const char* name = params.Get("username");
    if (name != nullptr) user = name;
  }
  if (user.empty()) {
    out->LogF(kLogWarning, kLogGeneral, "Refused a log-in to the control server from %s",
              LogSafeText(peer).c_str());
  } else {
    out->LogF(kLogWarning, kLogGeneral, "Refused a log-in to the control server from %s (user '%s')",
              LogSafeText(peer).c_str(), LogSafeText(user.c_str()).c_str());
  }
  out->Flush(0);
}

// A password of 10 characters makes 10 + 32 = 42 plain characters with the token. The division
// rounds up, so a partly filled chunk still counts as a line of up to 1026 characters. A line too
// few would refuse valid protected log-ins unread.
size_t MaxPasswordFieldLength(size_t passwordLength) {
  const size_t plain = passwordLength + 2 * kHashTokenBytes;
  const size_t lines = (plain + kRsaChunkBytes - 1) / kRsaChunkBytes;
  return std::max(plain, size_t(kRsaTextPrefixLength) + lines * kMaxProtectedLineLength);
}

// Expects password and token joined without a separator. For the password "abc" the text has 35
// characters: the first 3 are compared with the password and the other 32 with the token. Extra
// characters after the password therefore fail in the token test.
int CServiceServer::CheckPassword(CHttpRequest& request, CSendBuffer& reply, bool* offered) {
  const char* value = request.GetQueryParam(8, "password", true);
  if (value == nullptr) value = request.GetFormField(8, "password", true);
  // Returns before *offered is set, so HandleRequest does not count a missing or empty field as a
  // failed log-in.
  if (value == nullptr || *value == '\0')
    return SendSimpleReply(request, reply, 401, "Missing password", nullptr);
  *offered = true;
  // Every line of protected text costs a private-key operation on the main
  // loop: a field no valid password and token can fill is not decrypted.
  if (strlen(value) > MaxPasswordFieldLength(size_t(password.length)))
    return SendSimpleReply(request, reply, 401, "Password incorrect", "password field too long");

  std::string plain;
  {
    CBuiltinRsaCipher cipher;
    int capacity = 0;
    int length = 0;
    unsigned char* decrypted = nullptr;
    // The outcome tells the two forms apart: if decryption fails, the field is taken as plain
    // text, and both forms then pass the same checks.
    const int rc = cipher.Decrypt(int(strlen(value)), value, &capacity, &length, &decrypted);
    if (rc == kCipherOk && decrypted != nullptr) {
      plain.assign(reinterpret_cast<const char*>(decrypted), size_t(length));
    } else {
      plain = value;
    }
    // Released whatever rc says, and wiped first because free would leave the password in memory.
    if (decrypted != nullptr) {
      OPENSSL_cleanse(decrypted, size_t(length));
      std::free(decrypted);
    }
  }
  const size_t passwordLength = size_t(password.length);
  // An empty text never matches, nor one shorter than the password.
  const bool passwordMatches = !plain.empty() && plain.size() >= passwordLength &&
                               SecretsEqual(plain.data(), passwordLength, password.data, passwordLength);
  if (!passwordMatches) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return SendSimpleReply(request, reply, 401, "Password incorrect", nullptr);
  }
  // Without the length test, a password sent alone before the first GETENCRYPT would match, since
  // two empty texts compare as equal.
  const bool tokenMatches =
      hashToken_.length > 0 && SecretsEqual(plain.data() + passwordLength, plain.size() - passwordLength,
                                            hashToken_.data, size_t(hashToken_.length));
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!tokenMatches) return SendSimpleReply(request, reply, 401, "Hash token incorrect", nullptr);
  return 0;
}

// Failures close the connection; successes keep it open unless a producer delivers the rest. body
// is used up on the way: packing replaces its contents and the producer is moved out of it.
int CServiceServer::SendReply(CWebSession* session, CHttpRequest& request, const char* action, int result,
                              int httpMinorVersion, bool compress, CSendBuffer& body, CSendBuffer& reply) {
  DCHECK_ON_MAIN_LOOP_THREAD();
  if (result != kServiceSuccess) {
    const int status = ServiceResultHttpStatus(result);
    // An internal error, a request to retry, and a bad parameter whose
    // handler gave the reason, answer with their text.
    const bool withText =
        result == kServiceInternal || (result == kServiceRetry && body.length > 0) ||
        (result == kServiceBadParameter && body.textIsRefusalReason != 0 && body.length > 0);
    return SendSimpleReply(request, reply, status, withText ? body.c_str() : nullptr, nullptr);
  }
  if (compress && body.length > 0) {
    CCompressedBuffer packed;
    packed.Assign(body.length, body.data);
    // If packing fails, the plain text is still in body and is sent instead. The head is written
    // later because it needs the final length.
    if (packed.Compress(1, -1, 0, nullptr) == kCompressOk) body.Assign(packed.length, packed.data);
  }
  // With a producer the full length is unknown, so the head gets -1 and the end of the connection
  // marks the end of the body. What body already holds goes ahead of the deferred part.
  if (body.producer != nullptr) {
    WriteHttpResponseHead(reply, 200, nullptr, -1, -1, nullptr, 0, 0, nullptr, httpMinorVersion, 1);
    reply.Append(body);
    reply.SetDeferred(std::move(body.producer));
    reply.closeAfterSend = 1;
  } else {
    // The known length lets the client find the end of the reply on an open connection. The
    // content type is dropped when compression was asked for.
    WriteHttpResponseHead(reply, 200, nullptr, body.length, -1,
                          body.contentType.empty() || compress ? nullptr : body.contentType.c_str(), 0, 0,
                          nullptr, httpMinorVersion, 0);
    reply.Append(body);
  }
  CLogFile* out = CServiceObject::log.get();
  if (out != nullptr && out->Passes(kLogMessage, kLogDebug)) {
    const char* peer = request.peerAddress.length > 0 ? request.peerAddress.c_str() : "Unknown";
    out->LogF(
        kLogMessage, kLogDebug,
        session != nullptr ? "Authenticated command (%s) received from %s" : "Command (%s) received from %s",
        LogSafeText(action).c_str(), LogSafeText(peer).c_str());
  }
  return 200;
}

// message goes to the client and logMessage to the log alone, so a detail such as "password field
// too long" is not told to the peer. The given status is returned so that callers can refuse in
// one statement.
int CServiceServer::SendSimpleReply(CHttpRequest& request, CSendBuffer& reply, int status,
                                    const char* message, const char* logMessage) {
  DCHECK_ON_MAIN_LOOP_THREAD();
  CStrBuf text;
  if (message != nullptr) {
    text.Set(message);
  } else {
    WriteHtmlErrorPage(status, text);
  }
  WriteClosingReply(reply, status, text, nullptr);

  CLogFile* out = CServiceObject::log.get();
  if (out != nullptr && out->Passes(kLogWarning, kLogVerbose)) {
    const char* peer = request.peerAddress.length > 0 ? request.peerAddress.c_str() : "Unknown";
    // The path alone: a query may carry the password.
    const std::string path = LogSafeText(request.GetPath());
    CStrBuf statusText;
    GetHttpStatusText(status, statusText, true);
    const char* note = logMessage != nullptr ? logMessage : message;
    if (note != nullptr) {
      out->LogF(kLogWarning, kLogVerbose, "%s sent request '%s':%s (%s)", peer, path.c_str(),
                statusText.c_str(), note);
    } else {
      out->LogF(kLogWarning, kLogVerbose, "%s sent request '%s':%s", peer, path.c_str(), statusText.c_str());
    }
  }
  return status;
}

}  // namespace vireloft
