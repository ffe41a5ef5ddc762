#include "shared/net/http/http_client_multiplexer.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "shared/net/http/http_client_connection.h"
#include "shared/net/http/http_job.h"
#include "shared/net/socket/select_set.h"
#include "shared/net/socket/socket.h"
#include "shared/net/socket/socket_errors.h"
#include "shared/platform/time/clock.h"

namespace vireloft {
namespace {

// Due waiting jobs looked at for one that a kept connection can carry:
// enough for the next ones of the same server, bounded on a long queue.
constexpr int kJobLookAhead = 64;

}  // namespace

CHttpClientMultiplexer::CHttpClientMultiplexer(const char* multiplexerName, int connectionCount)
    : CClientMultiplexer(multiplexerName, connectionCount) {}

CHttpClientMultiplexer::~CHttpClientMultiplexer() {
  // Connections point at jobs of the queue; they go first.
  pool.DeleteAll();
  pool.Clear();
}

int CHttpClientMultiplexer::AddJob(CHttpJob* job) {
  queue.Add(job, false);
  return 1;
}

int CHttpClientMultiplexer::AddUrl(const char* url, const char* jobName, const char* spoolPath) {
  if (url == nullptr || *url == '\0' || std::strstr(url, "://") == nullptr) return 0;
  auto* job = new CHttpJob(this, url, jobName, spoolPath);
  if (!job->urlError.IsEmpty()) {
    delete job;
    return 0;
  }
  return AddJob(job);
}

int CHttpClientMultiplexer::CancelJobs(void* owner) {
  int count = 0;
  if (owner == nullptr) {
    count = queue.waiting.Count();
    queue.ClearWaiting();
    hostsInUse.FreeItems();
    return count;
  }
  for (CQueuedJob* job = queue.waiting.head; job != nullptr;) {
    CQueuedJob* next = job->next;
    if (static_cast<CHttpJob*>(job)->owner == owner) {
      queue.RemoveWaiting(job);
      ++count;
    }
    job = next;
  }
  return count;
}

void CHttpClientMultiplexer::MarkHostInUse(const char* host) {
  if (host != nullptr && *host != '\0') hostsInUse.AddCopy(host);
}

void CHttpClientMultiplexer::ReleaseHost(const char* host) {
  if (host == nullptr) return;
  for (int i = 0; i < hostsInUse.count; ++i) {
    const char* item = hostsInUse.GetAt(i);
    if (item != nullptr && std::strcmp(item, host) == 0) {
      hostsInUse.DeleteAt(i);
      return;
    }
  }
}

bool CHttpClientMultiplexer::IsHostFree(const char* host) const {
  for (int i = 0; i < hostsInUse.count; ++i) {
    const char* item = hostsInUse.GetAt(i);
    if (item != nullptr && host != nullptr && strcasecmp(item, host) == 0) return false;
  }
  return true;
}

CConnection* CHttpClientMultiplexer::CreateConnection() {
  if (queue.waiting.head == nullptr && queue.active.head == nullptr) return nullptr;
  return new CHttpClientConnection(limits);
}

bool CHttpClientMultiplexer::ActivateConnection(CConnection* connection, CSelectSet* set) {
  auto* http = static_cast<CHttpClientConnection*>(connection);
  http->DropKeptIfStale(set, platform::MonotonicTicks());
  return StartNextJob(http);
}

void CHttpClientMultiplexer::PrepareSelect(CSelectSet& set) {
  CClientMultiplexer::PrepareSelect(set);
  const int64_t now = platform::MonotonicTicks();
  for (int i = 0; i < pool.count; ++i) {
    auto* http = static_cast<CHttpClientConnection*>(pool.GetAt(i));
    if (!http->IsKept() || http->DropKeptIfStale(&set, now)) continue;
    // the server's close wakes the loop; the idle end is a due time
    if (set.Add(http->GetSocket()->handle, true) < 0) {
      http->Close();
      continue;
    }
    set.LimitWait(int(std::max<int64_t>(http->KeptMillisecondsLeft(now), 0)) + 1);
  }
}

void CHttpClientMultiplexer::Stop() {
  CloseKeptConnections();
  CClientMultiplexer::Stop();
}

int CHttpClientMultiplexer::CloseKeptConnections() {
  int closed = 0;
  for (int i = 0; i < pool.count; ++i) {
    auto* http = static_cast<CHttpClientConnection*>(pool.GetAt(i));
    if (!http->IsKept()) continue;
    http->Close();
    ++closed;
  }
  return closed;
}

bool CHttpClientMultiplexer::KeptConnectionCarries(const CHttpJob& job) const {
  for (int i = 0; i < pool.count; ++i)
    if (static_cast<CHttpClientConnection*>(pool.GetAt(i))->CanCarry(job)) return true;
  return false;
}

bool CHttpClientMultiplexer::HasFreeConnection() const {
  for (int i = 0; i < pool.count; ++i) {
    auto* http = static_cast<CHttpClientConnection*>(pool.GetAt(i));
    if (http->IsActive() == 0 && !http->IsKept()) return true;
  }
  return false;
}

CHttpJob* CHttpClientMultiplexer::TakeJobFor(CHttpClientConnection* connection) {
  const int64_t now = platform::WallClockNow();
  const bool kept = connection->IsKept();
  CHttpJob* unclaimed = nullptr;  // the first due job no kept connection carries
  int looked = 0;                 // due jobs looked at
  for (CQueuedJob* queued = queue.waiting.head; queued != nullptr && looked < kJobLookAhead;
       queued = queued->next) {
    // as CJobQueue::GetNextDue: a job waiting for its retry time is not due
    if (queue.retryLimit != 0 && queued->status == kJobRetrying && now < queued->nextRetryTime) continue;
    ++looked;
    auto* job = static_cast<CHttpJob*>(queued);
    if (kept && connection->CanCarry(*job)) {
      queue.Activate(job);
      return job;
    }
    if (unclaimed == nullptr && !KeptConnectionCarries(*job)) {
      unclaimed = job;
      if (!kept) break;
    }
  }
  if (unclaimed == nullptr) return nullptr;
  // A kept connection gives its place up only when no free one is left.
  if (kept) {
    if (HasFreeConnection()) return nullptr;
    connection->Close();
  }
  queue.Activate(unclaimed);
  return unclaimed;
}

bool CHttpClientMultiplexer::StartNextJob(CHttpClientConnection* connection) {
  if (queue.waiting.head == nullptr) return false;
  CHttpJob* job = TakeJobFor(connection);
  if (job == nullptr) return false;
  if (!job->urlError.IsEmpty() || job->host.IsEmpty()) {
    OnJobFailed(job, 0, -1, job->urlError.IsEmpty() ? "Invalid URL: no host" : job->urlError.c_str());
    return false;
  }
  MarkHostInUse(job->host.c_str());
  const bool reused = connection->AssignJob(job);
  // a GET sent again after a kept connection's close is the same start
  if (!job->staleRetry) job->OnStart();
  job->staleRetry = false;
  connection->SetState(reused ? kHttpStateRequest : kHttpStateConnect);
  return true;
}

bool CHttpClientMultiplexer::OnConnectionError(CConnection* connection, int code, const char* text) {
  auto* http = static_cast<CHttpClientConnection*>(connection);
  if (http->job == nullptr) return true;
  if (http->FailedOnStaleConnection()) {
    // The server closed the kept connection before it read the request:
    // the same GET once more, on a new connection.
    CHttpJob* job = http->job;
    http->DetachJob();
    job->staleRetry = true;
    RequeueJob(job);
    http->SetIdle();
    return true;
  }
  // The peer's close (plain, or a TLS close) may be the end of the body.
  if (code == kSocketPeerClosed || code == kSocketTlsClosed) {
    if (http->OnPeerClosed()) {
      http->SetIdle();
      return true;
    }
    code = -1;
    text = "Comms Error";
  }
  // A socket error seen as an exception comes without a code of its own;
  // a failure never reaches the job as 0.
  if (code >= 0) code = kSocketFailed;
  CHttpJob* job = http->job;
  job->attemptBytes = http->ReceivedBytes();
  http->DetachJob();
  if (code == kSocketOwnAddress) {
    // The rule refused the target: another attempt would be refused again.
    OnJobFailed(job, 0, code, text);
  } else {
    RetryJob(job, platform::WallClockNow(), 0, code, text);
  }
  http->SetIdle();
  return true;
}

void CHttpClientMultiplexer::RetryJob(CHttpJob* job, int64_t now, int final, int code, const char* text) {
  ReleaseHost(job->host.c_str());
  if (queue.Retry(job, now) != 0) {
    // OnJobDone releases the host again; mark it so the count stays even.
    MarkHostInUse(job->host.c_str());
    OnJobFailed(job, final, code, text);
    return;
  }
  job->OnRetry(code, text, job->nextRetryTime);
}

void CHttpClientMultiplexer::RequeueJob(CHttpJob* job) {
  ReleaseHost(job->host.c_str());
  queue.Requeue(job, true);
}

void CHttpClientMultiplexer::OnJobFailed(CHttpJob* job, int final, int code, const char* text) {
  job->SetResult(code, text, kJobResultSet);
  job->Fail(final, code, text);
  OnJobDone(job);
}

void CHttpClientMultiplexer::OnJobDone(CHttpJob* job) {
  ReleaseHost(job->host.c_str());
  queue.Finish(job, true);
}

void CHttpClientMultiplexer::DescribeJobs() { queue.DescribeAll(nullptr, false); }

}  // namespace vireloft
