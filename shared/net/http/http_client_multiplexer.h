#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "shared/net/connection/client_multiplexer.h"
#include "shared/net/http/http_response_reader.h"
#include "shared/net/jobs/job_queue.h"

namespace vireloft {

class CHttpClientConnection;
class CHttpJob;
class CLogTarget;

// Servers NoteStrayBytes names in the log at most, once each.
inline constexpr size_t kMaxStrayHostsNamed = 256;
// Servers whose keep-alive the pool remembers (proven or refused); a server
// past them is never kept alive.
inline constexpr size_t kMaxKeepAliveServers = 4096;

// Attempts a pool times before it judges how long its queued work lasts.
inline constexpr int kTimedAttemptsBeforeProof = 16;

// Whether a pool of `connections` holds one kept connection to an unproven
// server idle until it has proven the server quiet (limits.keepAliveProofMs):
// the server's waiting jobs, each taking attemptMicros on the other
// connections, outlast twice the proof, so its reused connections win back
// more than the held one costs. Never when the keep-alive ends before the
// proof.
bool WorthHoldingForProof(int64_t serverJobsWaiting, int64_t attemptMicros, int connections,
                          const HttpClientLimits& limits);

// What a pool knows of a server's (host and port) keep-alive.
enum class KeepAliveTrust {
  kUnproven,  // its connections are kept but carry no further request yet
  kProven,    // a kept connection idled quiet past the proof: reused
  kRefused,   // it sent bytes nobody asked for: never kept alive again
};

// The connections of a pool each host holds, counted per connection: a
// connection holds one of its job's host from the job's start (Take) until
// it lets the job go, whatever ended the attempt (Release, from
// CHttpClientConnection::DetachJob); a count never goes below zero and a
// connection never holds two. Hosts are compared without case. Main-loop
// thread only.
class CHostShare {
 public:
  void Take(const CHttpClientConnection* connection, const char* host);
  // Nothing when the connection holds none.
  void Release(const CHttpClientConnection* connection);
  int Held(const char* host) const;
  // Connections that hold a host.
  int Total() const { return int(byConnection_.size()); }
  // The most connections of count one host may hold while jobs of other
  // hosts wait: half of them, at least one.
  static int Half(int connections) { return connections / 2 > 1 ? connections / 2 : 1; }
  // The hosts (lower case) that hold half of count connections or more:
  // three at most; false when there are none.
  bool HostsAtHalf(int connections, std::vector<std::string>& hosts) const;

 private:
  std::unordered_map<const CHttpClientConnection*, std::string> byConnection_;  // lower-case host
  std::unordered_map<std::string, int> byHost_;  // connections held, every count above zero
};

// The pool that runs HTTP jobs over a limited number of connections, one
// job per connection at a time: failed attempts go back to the queue for a
// retry after its delay, and every job ends with exactly one OnComplete or
// one OnFailure. Owns its queue (with the jobs) and its connections.
// A finished connection may stay open, idle, for the next GET to the same
// target (limits.keepAliveSeconds); kept connections count against the
// connection count, and one is closed when a job for another target finds
// no free connection. A server's kept connections carry further requests
// only once it has proven quiet (KeepAliveTrust), never after it sent bytes
// nobody asked for. While a server's queued work outlasts the proof, one of
// its kept connections is held idle to prove it (WorthHoldingForProof),
// once a run for each server. A GET whose kept connection the server had closed
// before answering is sent once more on a new connection, not counted as a
// retry. The queue is fair across hosts: while jobs of other hosts wait, a
// host that holds half of the connections takes no more, and the first
// waiting job of a host below half goes next; a host alone with work may
// use them all (CHostShare), and a job of another host that comes then
// starts at once on one connection more (AdjustSpare), so a slow host never
// holds it back. Main-loop thread only, no locks.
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
  // No connection runs a job of the host.
  bool IsHostFree(const char* host) const { return hostShare.Held(host) == 0; }
  // The connection let its job go: the host it held is free of it.
  void ReleaseHostOf(const CHttpClientConnection* connection) { hostShare.Release(connection); }
  // Another attempt after a failed one, or, with the retries used up, the
  // job's end with OnFailure(final, code, text).
  void RetryJob(CHttpJob* job, int64_t now, int final, int code, const char* text);
  // A redirected job to the front of the waiting list.
  void RequeueJob(CHttpJob* job);
  void DescribeJobs();

  // Closes every kept connection; how many.
  int CloseKeptConnections();
  // A server sent bytes nobody asked for: it is never kept alive again in
  // this run (every later request on a new connection, with "Connection:
  // close"), and the first time for a host and port (of the first
  // kMaxStrayHostsNamed) a warning names it.
  void NoteStrayBytes(const char* host, int port);
  // A kept connection to the server idled limits.keepAliveProofMs with
  // nothing to read: proven, unless refused.
  void NoteQuietKept(const char* host, int port);
  // The one answer to whether a server's connections are kept and reused.
  KeepAliveTrust KeepAliveOf(const char* host, int port) const;
  // An attempt's time from its start to its answer, in MonotonicTicks.
  void NoteAttemptTime(int64_t ticks);

  CHostShare hostShare;
  CJobQueue queue;
  HttpClientLimits limits;
  CLogTarget* log = nullptr;  // not owned; may be null
  // Every fair look starts at the first waiting job (the plain twin of the
  // resumed look, for tests that hold the two equal).
  bool plainFairLook = false;

 protected:
  // A connection whose answer ended in a pass sends its next request in
  // that pass: its kept socket is looked at afresh (DropKeptIfStale
  // without a set).
  bool RestartsFreedConnections() const override { return true; }

 private:
  // The next due job for the idle connection, now active, or null: on a
  // kept connection one it can carry, else (or when no connection is free
  // for the others) the first due job no kept connection can carry.
  CHttpJob* TakeJobFor(CHttpClientConnection* connection);
  // The same among the jobs of hosts other than those at half (when given),
  // from the first waiting job on or from where the last look left off;
  // *otherWaits tells whether a due one was seen. Without take (and with no
  // connection) only the job a free connection would take, left waiting.
  CHttpJob* TakeJobFor(CHttpClientConnection* connection, const std::vector<std::string>* atHalf,
                       bool* otherWaits, bool take);
  // While every connection runs a job of hosts at half and a job of another
  // host is due, one connection more (the spare) takes it; the spare goes
  // once a connection is idle.
  void AdjustSpare();
  // The job leaves the waiting list for the connection.
  void Activate(CHttpJob* job);

  // Where the fair look may start: every waiting job before `from` (null:
  // the end of the list) is of a host in `skipped`, all at half when it
  // looked, or waits for a retry until `until` at least. It holds while the
  // waiting list changes only by starts (Activate keeps it), so a busy host
  // costs no walk over its own jobs per start. When a skipped host falls
  // below half the look starts at the first job again.
  struct FairLook {
    bool known = false;
    uint64_t waitingChanges = 0;  // queue.waiting.changes it holds for
    CQueuedJob* from = nullptr;
    std::vector<std::string> skipped;  // lower case
    int64_t until = 0;
  } look_;

  bool KeptConnectionCarries(const CHttpJob& job) const;
  bool HasFreeConnection() const;
  // Whether the kept connection may still be held to prove its server.
  bool MayHoldForProof(const CHttpClientConnection& connection) const;
  // Holds the kept connection idle for the proof when its server's share
  // (ofServer of the looked due jobs) of the waiting jobs is worth it.
  bool HoldForProof(CHttpClientConnection& connection, int looked, int ofServer);

  std::unordered_set<std::string> strayHosts_;  // "host:port" already named in the log
  // By "host:port" (lower case): proven or refused servers.
  std::unordered_map<std::string, KeepAliveTrust> keepAlive_;
  // "host:port" (lower case) of servers a connection was held to prove.
  std::unordered_set<std::string> heldForProof_;
  int64_t attemptMicros_ = 0;  // the attempts' running mean
  int attemptsTimed_ = 0;
};

}  // namespace vireloft
