/*
 * Keeps one subscription job per feed and renews it for as long as the other side accepts it.
 * Subscribe configures a job and puts it into the client queue; OnJobDone schedules the next run
 * after each answer, and GiveUp ends a job that failed or may not be retried. The queue owns the
 * jobs while jobs_ only indexes them by SubscriptionKey, so an entry must leave jobs_ before its
 * job can be deleted. The callback server uses the same index through FindJob and Verify.
 */
#include "app/notify/update_subscriber.h"

#include <cctype>
#include <memory>

#include "app/notify/feed_update_server.h"
#include "shared/base/io/files.h"
#include "shared/base/log/log_codes.h"
#include "shared/core/log/log_file.h"
#include "shared/platform/time/clock.h"

namespace vireloft {
namespace {

// Bytes of an error answer the log shows.
constexpr int kLoggedAnswerBytes = 200;

}  // namespace

// Lower-cases the whole text, path included, so addresses that differ only in case share one job
// and one download limit. Null gives the empty key.
std::string SubscriptionKey(const char* feedUrl) {
  std::string key(feedUrl != nullptr ? feedUrl : "");
  for (char& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

CUpdateSubscriber::CUpdateSubscriber(CFeedUpdateServer* updateServer)
    : CHttpClientMultiplexer(kSubscriberPoolName, kSubscriberConnections), server(updateServer) {
  queue.keepFinished = 1;
}

CUpdateSubscriber::~CUpdateSubscriber() {
  // The queue deletes the jobs with the base.
  jobs_.clear();
}

// The pointer belongs to the queue and should not be kept, as GiveUp can end the job.
CUpdateSubscriptionJob* CUpdateSubscriber::FindJob(const char* feedUrl) const {
  auto found = jobs_.find(SubscriptionKey(feedUrl));
  return found != jobs_.end() ? found->second : nullptr;
}

// Returns 0 for a new job, 1 when the feed already has one, -1 without an element, and otherwise
// the error from Configure. Without a server the job is configured with an empty host and port 0.
int CUpdateSubscriber::Subscribe(bool cloudAllowed, bool hubAllowed, CXmlNode* element, const char* feedName,
                                 const char* feedUrl) {
  if (element == nullptr) return -1;
  const char* host = server != nullptr ? server->callbackHost.c_str() : "";
  const int callbackPort = server != nullptr ? server->port : 0;
  if (CUpdateSubscriptionJob* job = FindJob(feedUrl)) {
    job->detached = false;
    // A running request keeps the target it was started with.
    if (job->status == kJobActive) return 1;
    const int result = job->Configure(feedName, cloudAllowed, hubAllowed, host, callbackPort, kNotifyPath,
                                      kNotifyProcedure, element, feedUrl);
    return result == 0 ? 1 : result;
  }
  auto job = std::make_unique<CUpdateSubscriptionJob>();
  job->owner = this;
  const int result = job->Configure(feedName, cloudAllowed, hubAllowed, host, callbackPort, kNotifyPath,
                                    kNotifyProcedure, element, feedUrl);
  // The job is not yet in the map or the queue here, so a failed one is simply freed by its
  // unique_ptr.
  if (result != 0) return result;
  CUpdateSubscriptionJob* raw = job.release();
  jobs_[SubscriptionKey(feedUrl)] = raw;
  AddJob(raw);
  return 0;
}

// A 0 for an unknown topic makes the callback server answer the hub with 404.
int CUpdateSubscriber::Verify(const char* topic, int leaseSeconds) {
  CUpdateSubscriptionJob* job = FindJob(topic);
  if (job == nullptr) return 0;
  job->renewalInterval = leaseSeconds;
  return 1;
}

// The entry stays in jobs_ until GiveUp removes it. A running request is not interrupted; its end
// arrives through OnJobDone or OnJobFailed.
void CUpdateSubscriber::Detach(const char* feedUrl) {
  CUpdateSubscriptionJob* job = FindJob(feedUrl);
  if (job == nullptr) return;
  job->detached = true;
  job->retryLimit = 0;
  // A waiting job that is not retrying is due at once.
  if (job->status != kJobActive) {
    job->status = kJobFinished;
    queue.JobChanged();
  }
}

void CUpdateSubscriber::GiveUp(CUpdateSubscriptionJob* job) {
  // Done first, while the job and its feedUrl certainly still exist. Callers must not touch the
  // job after GiveUp.
  jobs_.erase(SubscriptionKey(job->feedUrl.c_str()));
  // Refused retries leave the job in the active list.
  queue.Finish(job, true);
  queue.PurgeFinishedBefore(platform::WallClockNow() - kSubscriptionRenewal);
}

// Called for every HTTP answer, error statuses included. Both outcomes put the job back as
// retrying: a success with the renewal delay, an error with the error delay. The cast holds
// because Subscribe adds only jobs of this type.
void CUpdateSubscriber::OnJobDone(CHttpJob* httpJob) {
  auto* job = static_cast<CUpdateSubscriptionJob*>(httpJob);
  const int64_t now = platform::WallClockNow();
  const int answer = job->responseStatus;
  if (answer == 200 || answer == 204) {
    if (log != nullptr) log->Log(kLogMessage, kLogDebug, "Subscribed to update notifications");
    // Cleared so that only errors in a row add up; an accepted renewal starts the count again.
    job->retryCount = 0;
    job->nextRetryTime = now + kSubscriptionRenewal;
  } else {
    ++job->retryCount;
    job->nextRetryTime = now + kSubscriptionErrorDelay;
    if (log != nullptr) {
      CStrBuf body;
      job->GetResponseBody(body);
      CStrBuf text;
      // Cuts before trimming, so a 500-byte answer gives at most its first 200 bytes to the log.
      text.Assign(body.length < kLoggedAnswerBytes ? body.length : kLoggedAnswerBytes, body.data);
      text.Trim();
      if (text.length > 0) {
        log->LogF(kLogMessage, kLogDebug, "Error subscribing to update notifications for '%s' (%ld '%s')",
                  job->name.c_str(), long(answer), text.c_str());
      } else {
        log->LogF(kLogMessage, kLogDebug, "Error subscribing to update notifications for '%s' (%ld)",
                  job->name.c_str(), long(answer));
      }
    }
  }
  job->status = kJobRetrying;
  // Each run spools its own answer: this one goes now.
  if (job->spoolFile != nullptr) job->spoolFile->Close();
  job->spoolFile.reset();
  if (!job->spoolFilePath.IsEmpty()) DeleteFileIfExists(job->spoolFilePath.c_str());
  job->spoolFilePath.Empty();
  if (queue.Retry(job, now) != 0) GiveUp(job);
}

// Handles runs that ended without a usable answer. There is no retry: the feed has no job
// afterwards until Subscribe is called for it again.
void CUpdateSubscriber::OnJobFailed(CHttpJob* httpJob, int final, int /*code*/, const char* text) {
  auto* job = static_cast<CUpdateSubscriptionJob*>(httpJob);
  if (log != nullptr) {
    if (final != 0) {
      log->LogF(kLogMessage, kLogDebug, "Timeout while subscribing to update notifications for '%s'",
                job->name.c_str());
    } else {
      log->LogF(kLogMessage, kLogDebug, "Error subscribing to update notifications for '%s' (%s)",
                job->name.c_str(), text != nullptr ? text : "");
    }
  }
  GiveUp(job);
}

}  // namespace vireloft
