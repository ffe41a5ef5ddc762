#pragma once

#include <cstdint>

#include "shared/base/containers/string_list.h"
#include "shared/net/connection/client_multiplexer.h"
#include "shared/net/http/http_response_reader.h"
#include "shared/net/jobs/job_queue.h"

namespace vireloft {

class CHttpClientConnection;
class CHttpJob;

// The pool that runs HTTP jobs over a limited number of connections, one
// job per connection at a time: failed attempts go back to the queue for a
// retry after its delay, and every job ends with exactly one OnComplete or
// one OnFailure. Owns its queue (with the jobs) and its connections.
// Main-loop thread only, no locks.
class CHttpClientMultiplexer : public CClientMultiplexer {
 public:
  explicit CHttpClientMultiplexer(const char* multiplexerName, int connectionCount = 4);
  ~CHttpClientMultiplexer() override;

  bool OnConnectionError(CConnection* connection, int code, const char* text) override;
  CConnection* CreateConnection() override;
  bool ActivateConnection(CConnection* connection, CSelectSet* set) override;
  // The next due job onto the idle connection; false when none.
  virtual bool StartNextJob(CHttpClientConnection* connection);
  virtual bool CanStartJob(CHttpJob*) { return true; }
  // The job is done: its host released, finished in the queue.
  virtual void OnJobDone(CHttpJob* job);
  // The job failed for good: result, OnFailure, then OnJobDone.
  virtual void OnJobFailed(CHttpJob* job, int final, int code, const char* text);

  // The queue owns the job from here on; 1.
  int AddJob(CHttpJob* job);
  // 0 for an empty URL, one without "://" or one SetUrl refuses; else 1.
  int AddUrl(const char* url, const char* jobName, const char* spoolPath);
  // Deletes the waiting jobs of the owner (all with 0); how many.
  int CancelJobs(void* owner);
  void MarkHostInUse(const char* host);
  void ReleaseHost(const char* host);
  bool IsHostFree(const char* host) const;
  // Another attempt after a failed one, or, with the retries used up, the
  // job's end with OnFailure(final, code, text).
  void RetryJob(CHttpJob* job, int64_t now, int final, int code, const char* text);
  // A redirected job to the front of the waiting list.
  void RequeueJob(CHttpJob* job);
  void DescribeJobs();

  CStringList hostsInUse;
  CJobQueue queue;
  HttpClientLimits limits;
};

}  // namespace vireloft
