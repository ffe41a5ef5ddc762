/*
 * Turns incoming update callbacks into work for the feeds behind owner. HandleRequest picks the
 * path from the parameters: hub.mode leads to HandleVerification, feedurl to HandlePush, and
 * otherwise the form field url is taken as a plain notice. A push with a valid signature hands its
 * body to owner; other pushes and plain notices go through LimitedRedownload, which keeps the
 * times of past downloads in lastRedownload_. Verification and signed content depend on subscriber
 * being set, since it holds the subscriptions and their secrets. Configure also settles
 * callbackHost, which subscriptions are built from, so it has to run before them.
 */
#include "app/notify/feed_update_server.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "app/notify/update_subscriber.h"
#include "shared/base/log/log_codes.h"
#include "shared/base/text/encodings.h"
#include "shared/core/config/config_file.h"
#include "shared/core/config/config_keys.h"
#include "shared/core/log/log_file.h"
#include "shared/net/http/http_response.h"
#include "shared/net/http/http_server_connection.h"
#include "shared/net/resolve/host_resolver.h"
#include "shared/platform/net/sockets.h"
#include "shared/platform/time/clock.h"

namespace vireloft {
namespace {

// An absent parameter and an empty one both give an empty string; callers that must tell them
// apart ask HasQuery first.
std::string QueryValue(CHttpRequest& request, const char* name) {
  const char* value = request.GetQueryParam(int(std::strlen(name)), name, true);
  return value != nullptr ? std::string(value) : std::string();
}

bool HasQuery(CHttpRequest& request, const char* name) {
  return request.GetQueryParam(int(std::strlen(name)), name, false) != nullptr;
}

// Writes a head without a body and hands the status back, so a handler can answer and return in
// one statement.
int ReplyStatus(CHttpRequest& request, CSendBuffer& reply, int status) {
  WriteHttpResponseHead(reply, status, nullptr, 0, -1, nullptr, 0, 0, nullptr, request.httpMinorVersion, 0);
  return status;
}

// Names must already be in lower case. Null stands for any other algorithm and makes
// HubSignatureMatches refuse. The digests belong to OpenSSL and are not freed.
const EVP_MD* DigestOf(const std::string& name) {
  if (name == "sha1") return EVP_sha1();
  if (name == "sha256") return EVP_sha256();
  if (name == "sha384") return EVP_sha384();
  if (name == "sha512") return EVP_sha512();
  return nullptr;
}

// The name of this machine: the resolver's own name when it needs no
// outside service, else the system's.
void OwnHostName(CStrBuf& out) {
  // Emptied first, so that an old name is not taken for an answer of the resolver. If both sources
  // fail, out stays empty.
  out.Empty();
  CHostResolver* resolver = TheHostResolver();
  if (resolver != nullptr && resolver->GetOptions().hostNameService.empty()) resolver->GetOwnHostName(out);
  if (out.length > 0) return;
  char name[256] = {};
  if (platform::LocalHostName(name, sizeof(name)) == 0) out.Set(name);
}

// The allow and deny lists of the callback server (empty: none).
void ReadAddressLists(CConfigFile* configuration, CXmlNode* descriptor, CListener& listener) {
  CStringList* allow = nullptr;
  CStringList* deny = nullptr;
  configuration->GetStringList(descriptor, kUpdateAllowedIpSetting, &allow, nullptr, -1, -1);
  configuration->GetStringList(descriptor, kUpdateDisallowedIpSetting, &deny, nullptr, -1, -1);
  // Takes over the two lists, which are deleted when this function returns. The listener may
  // therefore use the pointers only during the call below.
  std::unique_ptr<CStringList> allowList(allow);
  std::unique_ptr<CStringList> denyList(deny);
  listener.SetAddressLists(allowList.get(), denyList.get());
}

}  // namespace

// Computes the HMAC of the body and compares it with the decoded hex text. An empty secret is
// refused, because a signature under it could be made by anyone. Malformed input gives false, just
// like a wrong signature.
bool HubSignatureMatches(const char* signature, const char* secret, const char* body, int length) {
  if (signature == nullptr || secret == nullptr || *secret == '\0' || length < 0) return false;
  const char* equals = std::strchr(signature, '=');
  if (equals == nullptr) return false;
  // The part before the first "=" in lower case, so "SHA1=..." is accepted as "sha1". The cast to
  // unsigned char matters because tolower is undefined for negative values.
  std::string algorithm(signature, size_t(equals - signature));
  for (char& c : algorithm) c = char(std::tolower(static_cast<unsigned char>(c)));
  const EVP_MD* digest = DigestOf(algorithm);
  if (digest == nullptr) return false;
  unsigned char expected[EVP_MAX_MD_SIZE] = {};
  unsigned int expectedLength = 0;
  if (HMAC(digest, secret, int(std::strlen(secret)), reinterpret_cast<const unsigned char*>(body),
           size_t(length), expected, &expectedLength) == nullptr)
    return false;
  const char* hex = equals + 1;
  // Two hex digits per byte: 40 for SHA-1 and 64 for SHA-256. The exact length also keeps the
  // decoding loop inside both the text and the given array.
  if (std::strlen(hex) != size_t(expectedLength) * 2) return false;
  unsigned char given[EVP_MAX_MD_SIZE] = {};
  for (unsigned int i = 0; i < expectedLength; ++i) {
    const int value = HexPairValue(hex[2 * i], hex[2 * i + 1]);
    if (value < 0) return false;
    given[i] = static_cast<unsigned char>(value);
  }
  // This comparison takes the same time wherever the bytes differ, so response times do not show
  // how much of a signature was right. A plain memcmp would lose that.
  return CRYPTO_memcmp(given, expected, expectedLength) == 0;
}

CFeedUpdateServer::CFeedUpdateServer(CFeedUpdateTarget* target)
    : CHttpServer(kUpdateServerName, kUpdateServerConnections, kUpdateServerPort), owner(target) {
  displayName.Set(kUpdateServerDisplayName);
}

CFeedUpdateServer::~CFeedUpdateServer() = default;

int CFeedUpdateServer::Configure(CConfigFile* configuration, CXmlNode* descriptor, const char* section,
                                 CLogFile* configLog) {
  // This result is what the caller gets; the lists and the host name do not change it.
  const int result = CListener::Configure(kUpdateServerPort, kUpdateServerSslPort, configuration, descriptor,
                                          section, configLog);
  if (configuration != nullptr) {
    ReadAddressLists(configuration, descriptor, *this);
    CStrBuf host;
    configuration->GetString(descriptor, kUpdateCallbackHostSetting, host, nullptr, -1, -1);
    host.Trim();
    // An empty setting leaves callbackHost as it was.
    if (host.length > 0) callbackHost = host;
  }
  // A configured host wins. The machine's own name is looked up only when the listener reports 1
  // and no host is known.
  if (result == 1 && callbackHost.length == 0) OwnHostName(callbackHost);
  return result;
}

bool CFeedUpdateServer::OnConnectionError(CConnection* connection, int, const char*) {
  if (auto* http = dynamic_cast<CHttpServerConnection*>(connection)) http->Reset();
  connection->SetIdle();
  return true;
}

// Answers 400 when no parameter names a feed, and 500 for a plain notice when there is no owner.
// That check has to come first, because LimitedRedownload uses owner without testing it.
int CFeedUpdateServer::HandleRequest(CWebSession*, CHttpRequest& request, CSendBuffer& reply,
                                     int* needsAuth) {
  if (needsAuth != nullptr) *needsAuth = 0;
  // A verification may carry the callback's feedurl too: the mode decides.
  if (HasQuery(request, "hub.mode")) {
    const std::string mode = QueryValue(request, "hub.mode");
    return HandleVerification(request, mode.c_str(), reply);
  }
  if (HasQuery(request, "feedurl")) {
    const std::string feedUrl = QueryValue(request, "feedurl");
    return HandlePush(request, feedUrl.c_str(), reply);
  }
  const char* field = request.GetFormField(3, "url", true);
  if (field == nullptr) return ReplyStatus(request, reply, 400);
  if (owner == nullptr) return ReplyStatus(request, reply, 500);
  const std::string url(field);
  // A notice that comes too soon after another also gets 200; 404 is kept for feeds that are not
  // configured.
  return ReplyStatus(request, reply, LimitedRedownload(url.c_str()) ? 200 : 404);
}

// Confirms only subscriptions that this service has a job for. Other modes, a missing topic and
// unknown topics all get 404. On success the hub's challenge is sent back unchanged as the body.
int CFeedUpdateServer::HandleVerification(CHttpRequest& request, const char* mode, CSendBuffer& reply) {
  if (strcasecmp(mode, "subscribe") != 0 || !HasQuery(request, "hub.topic")) {
    return ReplyStatus(request, reply, 404);
  }
  const std::string topic = QueryValue(request, "hub.topic");
  int lease = kSubscriptionRenewal;
  if (HasQuery(request, "hub.lease_seconds"))
    lease = std::atoi(QueryValue(request, "hub.lease_seconds").c_str());
  const std::string challenge = QueryValue(request, "hub.challenge");
  // Checked before Verify, since Verify stores the lease in the job and a refused request should
  // change nothing.
  if (int(challenge.size()) > kMaxHubChallenge) return ReplyStatus(request, reply, 400);
  if (subscriber == nullptr || subscriber->Verify(topic.c_str(), lease) == 0) {
    return ReplyStatus(request, reply, 404);
  }
  if (CListener::log != nullptr)
    CListener::log->LogF(kLogMessage, kLogDebug, "Subscription verified for feed '%s'",
                         LogSafeText(topic.c_str()).c_str());
  WriteHttpResponseHead(reply, 200, nullptr, int(challenge.size()), -1, "text/plain", 0, 0, nullptr,
                        request.httpMinorVersion, 0);
  reply.AppendBytes(int(challenge.size()), challenge.data());
  return 200;
}

// Without an owner the push is answered with 200 and dropped. Signed content does not count
// against the download limit, and the result of AcceptPushedUpdate does not affect the answer.
int CFeedUpdateServer::HandlePush(CHttpRequest& request, const char* feedUrl, CSendBuffer& reply) {
  if (owner == nullptr) return ReplyStatus(request, reply, 200);
  // Content is taken only when signed with the subscription's secret; any
  // other push only sends the feed to its own URL again.
  CUpdateSubscriptionJob* job = subscriber != nullptr ? subscriber->FindJob(feedUrl) : nullptr;
  // The 16 is the length of the name with its colon.
  const char* signature = request.GetHeader(16, "X-Hub-Signature:");
  const char* body = request.GetBody();
  const int length = body != nullptr ? request.GetBodyLength() : 0;
  if (job != nullptr && job->secret.length > 0 && body != nullptr &&
      HubSignatureMatches(signature, job->secret.c_str(), body, length)) {
    owner->AcceptPushedUpdate(feedUrl, body, length);
  } else if (!LimitedRedownload(feedUrl)) {
    return ReplyStatus(request, reply, 404);
  }
  return ReplyStatus(request, reply, 200);
}

// Needs a non-null owner. True means the feed is known, whether or not a download was started.
bool CFeedUpdateServer::LimitedRedownload(const char* feedUrl) {
  // The table holds configured feeds only: made-up URLs can neither grow
  // it nor push a feed out of it.
  if (!owner->KnowsFeed(feedUrl)) {
    if (CListener::log != nullptr)
      CListener::log->LogF(kLogMessage, kLogVerbose, "Update notice for unknown feed '%s' refused",
                           LogSafeText(feedUrl).c_str());
    return false;
  }
  const int64_t now = platform::WallClockNow();
  const std::string key = SubscriptionKey(feedUrl);
  auto found = lastRedownload_.find(key);
  // With a download at 1000, a notice at 1030 is ignored and one at 1060 passes. The second test
  // covers a clock that was set back: without it, the feed would be held until the clock caught up
  // again.
  if (found != lastRedownload_.end() && now - found->second < kPushRedownloadSeconds &&
      now >= found->second) {
    if (CListener::log != nullptr)
      CListener::log->LogF(kLogMessage, kLogDebug, "Update notice for feed '%s' ignored: one came %ld s ago",
                           LogSafeText(feedUrl).c_str(), long(now - found->second));
    return true;
  }
  // Feeds removed from the configuration leave entries that are forgotten
  // once past the interval; a fresh one is never dropped.
  if (found == lastRedownload_.end() && lastRedownload_.size() >= kPushLimitEntries)
    std::erase_if(lastRedownload_, [&](const auto& entry) {
      return now - entry.second >= kPushRedownloadSeconds || now < entry.second;
    });
  // Written only when a download is sent. Ignored notices do not extend the interval, so a steady
  // stream of them still lets one through each minute.
  lastRedownload_[key] = now;
  owner->ForceRedownload(feedUrl);
  return true;
}

}  // namespace vireloft
