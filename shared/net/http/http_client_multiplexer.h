#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "shared/base/containers/string_list.h"
#include "shared/net/connection/client_multiplexer.h"
#include "shared/net/http/http_response_reader.h"
#include "shared/net/jobs/job_queue.h"

namespace vireloft {

class CHttpClientConnection;
class CHttpJob;
class CLogTarget;

// Servers NoteStrayBytes names in the log at most, once each.
inline constexpr size_t kMaxStrayHostsNamed = 256;

// The pool that runs HTTP jobs over a limited number of connections, one
// job per connection at a time: failed attempts go back to the queue for a
// retry after its delay, and every job ends with exactly one OnComplete or
// one OnFailure. Owns its queue (with the jobs) and its connections.
// A finished connection may stay open, idle, for the next GET to the same
// target (limits.keepAliveSeconds); kept connections count against the
// connection count, and one is closed when a job for another target finds
// no free connection. A GET whose kept connection the server had closed
// before answering is sent once more on a new connection, not counted as a
// retry. Main-loop thread only, no locks.
class CHttpClientMultiplexer : public CClientMultiplexer {
 public:
  explicit CHttpClientMultiplexer(const char* multiplexerName, int connectionCount = 4);
  ~CHttpClientMultiplexer() override;

  bool OnConnectionError(CConnection* connection, int code, const char* text) override;
  CConnection* CreateConnection() override;
  bool ActivateConnection(CConnection* connection, CSelectSet* set) override;
  // Kept connections wait for their server's close and their idle end.
  void PrepareSelect(CSelectSet& set) override;
  // Kept connections are closed.
  void Stop() override;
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

  // Closes every kept connection; how many.
  int CloseKeptConnections();
  // A server sent bytes nobody asked for after an answer: the first time
  // for a host and port (of the first kMaxStrayHostsNamed), a warning names
  // it.
  void NoteStrayBytes(const char* host, int port);

  CStringList hostsInUse;
  CJobQueue queue;
  HttpClientLimits limits;
  CLogTarget* log = nullptr;  // not owned; may be null

 private:
  // The next due job for the idle connection, now active, or null: on a
  // kept connection one it can carry, else (or when no connection is free
  // for the others) the first due job no kept connection can carry.
  CHttpJob* TakeJobFor(CHttpClientConnection* connection);
  bool KeptConnectionCarries(const CHttpJob& job) const;
  bool HasFreeConnection() const;

  std::unordered_set<std::string> strayHosts_;  // "host:port" already named in the log
};

}  // namespace vireloft
