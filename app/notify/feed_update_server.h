#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "shared/base/text/str_buf.h"
#include "shared/net/http/http_server.h"

namespace vireloft {

class CConfigFile;
class CLogFile;
class CUpdateSubscriber;
class CXmlNode;

inline constexpr char kUpdateServerName[] = "FeedUpdateServer";
inline constexpr char kUpdateServerDisplayName[] = "Feed Update Server";
inline constexpr int kUpdateServerPort = 8082;
inline constexpr int kUpdateServerSslPort = 8084;
inline constexpr int kUpdateServerConnections = 16;
// The longest hub challenge echoed back.
inline constexpr int kMaxHubChallenge = 1024;
// Unsigned pushes and change notices make a feed download again at most
// once in this many seconds; a flood of them costs one download a minute.
inline constexpr int kPushRedownloadSeconds = 60;
// Past this many remembered feeds, those sent to download more than the
// interval ago are forgotten. Only configured feeds are remembered.
inline constexpr size_t kPushLimitEntries = 4096;

// What the callback server asks of the feeds it serves.
class CFeedUpdateTarget {
 public:
  virtual ~CFeedUpdateTarget() = default;
  // Whether a configured feed has this URL.
  virtual bool KnowsFeed(const char* url) = 0;
  virtual int ForceRedownload(const char* url) = 0;
  virtual int AcceptPushedUpdate(const char* url, const char* body, int length) = 0;
};

// The callback server of update notifications ("/action/notify"): answers
// hub verifications for the subscriber's topics, takes a hub's pushed feed
// as content only when its X-Hub-Signature matches the subscription's
// secret (else, like an rssCloud notice, the push only makes the feed
// download again from its own URL, at most once a minute per feed). A
// notice that names no configured feed is refused (404). Asks
// for no authentication; the section's allow and deny lists apply. Owned by the feeds module;
// main-loop thread only.
class CFeedUpdateServer : public CHttpServer {
 public:
  explicit CFeedUpdateServer(CFeedUpdateTarget* target);
  ~CFeedUpdateServer() override;

  // The listener settings of the section, its allow and deny lists and the
  // callback host; the listener's result.
  int Configure(CConfigFile* configuration, CXmlNode* descriptor, const char* section, CLogFile* configLog);
  int HandleRequest(CWebSession* session, CHttpRequest& request, CSendBuffer& reply, int* needsAuth) override;
  // Every error closes the connection.
  bool OnConnectionError(CConnection* connection, int code, const char* text) override;

  CFeedUpdateTarget* owner;                 // not owned
  CUpdateSubscriber* subscriber = nullptr;  // not owned
  CStrBuf callbackHost;

 private:
  int HandleVerification(CHttpRequest& request, const char* mode, CSendBuffer& reply);
  int HandlePush(CHttpRequest& request, const char* feedUrl, CSendBuffer& reply);
  // The owner's ForceRedownload, unless the feed was sent to download less
  // than kPushRedownloadSeconds ago; false (logged, nothing remembered)
  // for a URL that no configured feed has.
  bool LimitedRedownload(const char* feedUrl);

  std::map<std::string, int64_t> lastRedownload_;  // configured feeds by SubscriptionKey
};

// Whether an X-Hub-Signature value ("sha1=", "sha256=", "sha384=" or
// "sha512=" and the hex HMAC) is that of the body under the secret.
bool HubSignatureMatches(const char* signature, const char* secret, const char* body, int length);

}  // namespace vireloft
