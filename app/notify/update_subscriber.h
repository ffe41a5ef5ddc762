#pragma once

#include <map>
#include <string>

#include "app/notify/update_subscription_job.h"
#include "shared/net/http/http_client_multiplexer.h"

namespace vireloft {

class CFeedUpdateServer;
class CLogFile;
class CXmlNode;

inline constexpr char kSubscriberPoolName[] = "NewsUpdateSubscriber";
inline constexpr int kSubscriberConnections = 8;

// The pool that runs the update subscriptions: one job per feed URL, renewed
// a day after each success, tried again five minutes after an error status
// and given up once the queue refuses a retry. The table holds every job
// the queue holds (by lower-cased feed URL) and nothing else: a job whose
// configuration fails is deleted at once, a given-up one is finished and
// dropped, so a later Subscribe starts afresh. Feeds refer to their
// subscription by URL only. Main-loop thread only.
class CUpdateSubscriber : public CHttpClientMultiplexer {
 public:
  explicit CUpdateSubscriber(CFeedUpdateServer* updateServer);
  ~CUpdateSubscriber() override;

  // 0 a new job queued, 1 the feed's job configured again, -1 without
  // element, -2 when the element leads to no subscription.
  int Subscribe(bool cloudAllowed, bool hubAllowed, CXmlNode* element, const char* feedName,
                const char* feedUrl);
  // 1 when a job exists for the topic (its renewal interval becomes the
  // lease), else 0.
  int Verify(const char* topic, int leaseSeconds);
  // The feed of that URL is gone: its job is due at once and retried no more.
  void Detach(const char* feedUrl);
  CUpdateSubscriptionJob* FindJob(const char* feedUrl) const;
  int JobCount() const { return int(jobs_.size()); }

  void OnJobDone(CHttpJob* job) override;
  void OnJobFailed(CHttpJob* job, int final, int code, const char* text) override;

  CFeedUpdateServer* server;  // not owned
  CLogFile* log = nullptr;    // not owned

 private:
  // Finished in the queue and out of the table.
  void GiveUp(CUpdateSubscriptionJob* job);

  std::map<std::string, CUpdateSubscriptionJob*> jobs_;  // owned by the queue
};

// The key of a feed URL in the subscription table.
std::string SubscriptionKey(const char* feedUrl);

}  // namespace vireloft
