#pragma once

#include "shared/base/text/str_buf.h"
#include "shared/net/http/http_job.h"

namespace vireloft {

class CXmlNode;

// Seconds between renewals of a subscription, and the lease asked of hubs.
inline constexpr int kSubscriptionRenewal = 86400;
// Seconds before a subscription answered with an error status is tried again.
inline constexpr int kSubscriptionErrorDelay = 300;
// Random bytes of a hub secret; sent as twice as many hex digits.
inline constexpr int kHubSecretBytes = 32;
// Path and rssCloud procedure of the callback.
inline constexpr char kNotifyPath[] = "/action/notify";
inline constexpr char kNotifyProcedure[] = "msgNotify";

// One rssCloud registration or PubSubHubbub subscription of one feed: the
// HTTP request that registers the callback with the cloud server or hub,
// run again every day. The feed URL is its key in the subscriber's table.
// A subscription to an https:// hub carries a secret, made once per job and
// kept with it, that the hub signs its pushes with; it is never logged.
// Owned by the subscriber's pool; main-loop thread only.
class CUpdateSubscriptionJob : public CHttpJob {
 public:
  CUpdateSubscriptionJob();
  ~CUpdateSubscriptionJob() override;

  // Builds the request from a cloud element or a hub link; 0, or -2 when
  // the element leads to no subscription.
  int Configure(const char* feedName, bool cloudAllowed, bool hubAllowed, const char* callbackHost,
                int callbackPort, const char* callbackPath, const char* procedureName, CXmlNode* element,
                const char* feedUrlText);

  int renewalInterval = kSubscriptionRenewal;
  CStrBuf feedUrl;
  CStrBuf cloudPath;
  CStrBuf registerProcedure;
  CStrBuf protocolName;  // the cloud's "protocol" attribute
  // Hex secret given to an https hub; empty for clouds and plain hubs.
  CStrBuf secret;
  // The feed was deleted: nothing refers to this subscription any more.
  bool detached = false;

 private:
  int ConfigureCloud(CXmlNode* element, int callbackPort, const char* callbackPath,
                     const char* procedureName);
  int ConfigureHub(CXmlNode* element, const char* callbackHost, int callbackPort, const char* callbackPath);
};

}  // namespace vireloft
