#include "shared/net/http/http_client_multiplexer.h"

#include <strings.h>

#include <cstring>

#include "shared/net/http/http_client_connection.h"
#include "shared/net/http/http_job.h"
#include "shared/net/socket/socket_errors.h"
#include "shared/platform/time/clock.h"

namespace vireloft {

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

bool CHttpClientMultiplexer::ActivateConnection(CConnection* connection, CSelectSet*) {
  return StartNextJob(static_cast<CHttpClientConnection*>(connection));
}

bool CHttpClientMultiplexer::StartNextJob(CHttpClientConnection* connection) {
  if (queue.waiting.head == nullptr) return false;
  auto* job = static_cast<CHttpJob*>(queue.GetNextDue(platform::WallClockNow()));
  if (job == nullptr) return false;
  if (!job->urlError.IsEmpty() || job->host.IsEmpty()) {
    OnJobFailed(job, 0, -1, job->urlError.IsEmpty() ? "Invalid URL: no host" : job->urlError.c_str());
    return false;
  }
  MarkHostInUse(job->host.c_str());
  connection->AssignJob(job);
  job->OnStart();
  connection->SetState(kHttpStateConnect);
  return true;
}

bool CHttpClientMultiplexer::OnConnectionError(CConnection* connection, int code, const char* text) {
  auto* http = static_cast<CHttpClientConnection*>(connection);
  if (http->job == nullptr) return true;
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
  }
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
