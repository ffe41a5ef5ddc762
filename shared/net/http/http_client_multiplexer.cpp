#include "shared/net/http/http_client_multiplexer.h"

#include <strings.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "shared/base/log/log_codes.h"
#include "shared/base/text/str_buf.h"
#include "shared/core/model/log_target.h"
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

std::string HostKey(const char* host) {
  std::string key(host != nullptr ? host : "");
  for (char& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

// A server's key: lower-case host and port.
std::string ServerKey(const char* host, int port) {
  std::string key = HostKey(host);
  key += ':';
  key += std::to_string(port);
  return key;
}

}  // namespace

bool WorthHoldingForProof(int64_t serverJobsWaiting, int64_t attemptMicros, int connections,
                          const HttpClientLimits& limits) {
  if (limits.keepAliveProofMs <= 0 || int64_t(limits.keepAliveSeconds) * 1000 <= limits.keepAliveProofMs)
    return false;
  if (connections < 2 || serverJobsWaiting <= 0 || attemptMicros <= 0) return false;
  const int64_t lastsMicros = serverJobsWaiting * attemptMicros / (connections - 1);
  return lastsMicros >= int64_t(limits.keepAliveProofMs) * 2000;
}

void CHostShare::Take(const CHttpClientConnection* connection, const char* host) {
  assert(byConnection_.count(connection) == 0);
  Release(connection);
  std::string key = HostKey(host);
  ++byHost_[key];
  byConnection_.emplace(connection, std::move(key));
}

void CHostShare::Release(const CHttpClientConnection* connection) {
  auto held = byConnection_.find(connection);
  if (held == byConnection_.end()) return;
  auto count = byHost_.find(held->second);
  assert(count != byHost_.end() && count->second > 0);
  if (count != byHost_.end() && --count->second <= 0) byHost_.erase(count);
  byConnection_.erase(held);
}

int CHostShare::Held(const char* host) const {
  auto count = byHost_.find(HostKey(host));
  return count != byHost_.end() ? count->second : 0;
}

bool CHostShare::HostsAtHalf(int connections, std::vector<std::string>& hosts) const {
  hosts.clear();
  const int half = Half(connections);
  for (const auto& [host, count] : byHost_)
    if (count >= half) hosts.push_back(host);
  return !hosts.empty();
}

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

CConnection* CHttpClientMultiplexer::CreateConnection() {
  if (queue.waiting.head == nullptr && queue.active.head == nullptr) return nullptr;
  return new CHttpClientConnection(limits);
}

bool CHttpClientMultiplexer::ActivateConnection(CConnection* connection, CSelectSet* set) {
  auto* http = static_cast<CHttpClientConnection*>(connection);
  http->DropKeptIfStale(set, platform::MonotonicTicks());
  return StartNextJob(http);
}

void CHttpClientMultiplexer::AdjustSpare() {
  if (pool.count > wantedCount) {
    // the spare goes once a connection is idle again
    for (int i = 0; i < pool.count; ++i)
      if (pool.GetAt(i)->IsActive() == 0) {
        AdjustConnections();
        break;
      }
    return;
  }
  if (wantedCount < 1 || pool.count < wantedCount || hostShare.Total() < pool.count) return;
  std::vector<std::string> atHalf;
  if (!hostShare.HostsAtHalf(wantedCount, atHalf)) return;
  bool otherWaits = false;
  if (TakeJobFor(nullptr, &atHalf, &otherWaits, false) == nullptr) return;
  // Every connection runs a job of hosts at half while a job of another
  // host is due: one more connection, started on that job at once.
  AdjustConnections(pool.count + 1);
  if (pool.count > wantedCount) ActivateConnection(pool.GetAt(pool.count - 1), nullptr);
}

void CHttpClientMultiplexer::PrepareSelect(CSelectSet& set) {
  if (queue.waiting.head != nullptr || pool.count > wantedCount) AdjustSpare();
  CClientMultiplexer::PrepareSelect(set);
  const int64_t now = platform::MonotonicTicks();
  for (int i = 0; i < pool.count; ++i) {
    auto* http = static_cast<CHttpClientConnection*>(pool.GetAt(i));
    if (!http->IsKept() || http->DropKeptIfStale(&set, now)) continue;
    // the server's close wakes the loop; the idle end is a due time, and
    // so is the end of the proof a held connection waits for
    if (set.Add(http->GetSocket()->handle, true) < 0) {
      http->Close();
      continue;
    }
    set.LimitWait(int(std::max<int64_t>(http->KeptMillisecondsLeft(now), 0)) + 1);
    if (http->HoldsForProof(now)) set.LimitWait(int(http->ProofMillisecondsLeft(now)) + 1);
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

void CHttpClientMultiplexer::NoteStrayBytes(const char* host, int port) {
  const std::string server = ServerKey(host, port);
  auto known = keepAlive_.find(server);
  if (known != keepAlive_.end())
    known->second = KeepAliveTrust::kRefused;
  else if (keepAlive_.size() < kMaxKeepAliveServers)
    keepAlive_.emplace(server, KeepAliveTrust::kRefused);
  if (log == nullptr || strayHosts_.size() >= kMaxStrayHostsNamed) return;
  std::string key = std::string(host != nullptr ? host : "") + ":" + std::to_string(port);
  if (!strayHosts_.insert(key).second) return;
  CStrBuf text;
  text.Format("%s: %s sent bytes nobody asked for after an answer; its connections are no longer kept alive",
              name.c_str(), key.c_str());
  log->Log(kLogWarning, kLogGeneral, text.c_str());
}

void CHttpClientMultiplexer::NoteQuietKept(const char* host, int port) {
  if (limits.keepAliveProofMs <= 0 || keepAlive_.size() >= kMaxKeepAliveServers) return;
  keepAlive_.emplace(ServerKey(host, port), KeepAliveTrust::kProven);
}

KeepAliveTrust CHttpClientMultiplexer::KeepAliveOf(const char* host, int port) const {
  auto known = keepAlive_.find(ServerKey(host, port));
  if (known != keepAlive_.end()) return known->second;
  // A server the pool can no longer remember could not be refused either.
  if (keepAlive_.size() >= kMaxKeepAliveServers) return KeepAliveTrust::kRefused;
  return limits.keepAliveProofMs <= 0 ? KeepAliveTrust::kProven : KeepAliveTrust::kUnproven;
}

void CHttpClientMultiplexer::NoteAttemptTime(int64_t ticks) {
  const int64_t micros = std::max<int64_t>(ticks, 0) * 1000000 / platform::MonotonicTicksPerSecond();
  // a running mean that follows the pace of the last few dozen attempts
  attemptMicros_ = attemptsTimed_ == 0 ? micros : attemptMicros_ + (micros - attemptMicros_) / 16;
  if (attemptsTimed_ < kTimedAttemptsBeforeProof) ++attemptsTimed_;
}

bool CHttpClientMultiplexer::MayHoldForProof(const CHttpClientConnection& connection) const {
  if (attemptsTimed_ < kTimedAttemptsBeforeProof || heldForProof_.size() >= kMaxKeepAliveServers)
    return false;
  const char* host = connection.targetHost.c_str();
  return KeepAliveOf(host, connection.targetPort) == KeepAliveTrust::kUnproven &&
         heldForProof_.count(ServerKey(host, connection.targetPort)) == 0;
}

bool CHttpClientMultiplexer::HoldForProof(CHttpClientConnection& connection, int looked, int ofServer) {
  if (looked <= 0 || ofServer <= 0) return false;
  const int64_t serverJobsWaiting = int64_t(queue.waiting.Count()) * ofServer / looked;
  if (!WorthHoldingForProof(serverJobsWaiting, attemptMicros_, wantedCount, limits)) return false;
  // once a run: a server that closes idle connections before the proof
  // ends never proves itself this way
  heldForProof_.insert(ServerKey(connection.targetHost.c_str(), connection.targetPort));
  connection.HoldForProof();
  return true;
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
  if (connection != nullptr && connection->HoldsForProof(platform::MonotonicTicks())) return nullptr;
  // One host holds at most half of the connections while jobs of other
  // hosts wait; with none waiting, a host may use them all, but not the
  // spare, which is for the others only.
  std::vector<std::string> atHalf;
  if (hostShare.HostsAtHalf(wantedCount, atHalf)) {
    bool otherWaits = false;
    CHttpJob* job = TakeJobFor(connection, &atHalf, &otherWaits, true);
    if (job != nullptr || otherWaits) return job;
  }
  if (hostShare.Total() >= wantedCount) return nullptr;
  return TakeJobFor(connection, nullptr, nullptr, true);
}

void CHttpClientMultiplexer::Activate(CHttpJob* job) {
  const bool held = look_.known && look_.waitingChanges == queue.waiting.changes;
  if (held && look_.from == job) look_.from = job->next;
  queue.Activate(job);
  // A start only takes a job out: what the look knew still holds.
  if (held) look_.waitingChanges = queue.waiting.changes;
}

CHttpJob* CHttpClientMultiplexer::TakeJobFor(CHttpClientConnection* connection,
                                             const std::vector<std::string>* atHalf, bool* otherWaits,
                                             bool take) {
  const int64_t now = platform::WallClockNow();
  const bool kept = connection != nullptr && connection->IsKept();
  // A kept connection that no waiting job can go on may be held to prove
  // its server, by how many of those looked at are the server's.
  const bool mayHold = kept && take && MayHoldForProof(*connection);
  int ofServer = 0;
  auto listed = [](const std::vector<std::string>& hosts, const char* host) {
    for (const std::string& item : hosts)
      if (strcasecmp(item.c_str(), host) == 0) return true;
    return false;
  };
  CQueuedJob* start = queue.waiting.head;
  if (atHalf != nullptr) {
    const bool holds =
        !plainFairLook && look_.known && look_.waitingChanges == queue.waiting.changes && now < look_.until;
    if (!holds) {
      look_ = FairLook{};
      look_.known = true;
      look_.until = INT64_MAX;
      look_.from = queue.waiting.head;
    }
    bool skippedAtHalf = holds;
    for (size_t i = 0; skippedAtHalf && i < look_.skipped.size(); ++i)
      skippedAtHalf = listed(*atHalf, look_.skipped[i].c_str());
    // A skipped host below half has jobs before `from`: the look starts at
    // the first job then.
    if (skippedAtHalf) start = look_.from;
  }
  const CQueuedJob* knownEnd = atHalf != nullptr ? look_.from : nullptr;
  bool beforeKnownEnd = atHalf != nullptr && start != knownEnd;
  // What this walk passed before its first job of a host below half.
  std::vector<std::string> skipped;
  int64_t until = INT64_MAX;
  CQueuedJob* firstEligible = nullptr;
  bool eligibleBeforeKnownEnd = false;
  CHttpJob* unclaimed = nullptr;  // the first due job no kept connection carries
  CHttpJob* taken = nullptr;
  int looked = 0;  // due jobs looked at
  for (CQueuedJob* queued = start; queued != nullptr && looked < kJobLookAhead; queued = queued->next) {
    if (queued == knownEnd) beforeKnownEnd = false;
    auto* job = static_cast<CHttpJob*>(queued);
    // as CJobQueue::GetNextDue: a job waiting for its retry time is not due
    if (queue.retryLimit != 0 && queued->status == kJobRetrying && now < queued->nextRetryTime) {
      // whatever its host, it may start once due
      if (firstEligible == nullptr) until = std::min(until, queued->nextRetryTime);
      continue;
    }
    if (atHalf != nullptr) {
      if (listed(*atHalf, job->host.c_str())) {
        if (firstEligible == nullptr && !listed(skipped, job->host.c_str())) {
          skipped.push_back(HostKey(job->host.c_str()));
        }
        continue;
      }
      if (firstEligible == nullptr) {
        firstEligible = queued;
        eligibleBeforeKnownEnd = beforeKnownEnd;
        *otherWaits = true;
      }
    }
    ++looked;
    if (mayHold) {
      // an unproven server: nothing can go on the connection yet
      if (connection->CouldCarry(*job)) ++ofServer;
    } else if (kept && connection->CanCarry(*job)) {
      taken = job;
      break;
    }
    if (unclaimed == nullptr && !KeptConnectionCarries(*job)) {
      unclaimed = job;
      if (!kept) break;
    }
  }
  if (atHalf != nullptr) {
    // Without a job below half the walk went to the end, past what was known.
    if (firstEligible == nullptr || !eligibleBeforeKnownEnd) {
      look_.from = firstEligible;
      if (start == queue.waiting.head) {
        // walked from the first job: what it passed is all there is
        look_.skipped.clear();
        look_.until = INT64_MAX;
      }
    }
    for (std::string& host : skipped)
      if (!listed(look_.skipped, host.c_str())) look_.skipped.push_back(std::move(host));
    look_.until = std::min(look_.until, until);
    look_.waitingChanges = queue.waiting.changes;
  }
  if (taken == nullptr) {
    if (unclaimed == nullptr || !take) return unclaimed;
    // A kept connection gives its place up only when no free one is left.
    if (kept) {
      if (HasFreeConnection()) return nullptr;
      if (mayHold && HoldForProof(*connection, looked, ofServer)) return nullptr;
      connection->Close();
    }
    taken = unclaimed;
  }
  Activate(taken);
  return taken;
}

bool CHttpClientMultiplexer::StartNextJob(CHttpClientConnection* connection) {
  if (queue.waiting.head == nullptr) return false;
  CHttpJob* job = TakeJobFor(connection);
  if (job == nullptr) return false;
  if (!job->urlError.IsEmpty() || job->host.IsEmpty()) {
    OnJobFailed(job, 0, -1, job->urlError.IsEmpty() ? "Invalid URL: no host" : job->urlError.c_str());
    return false;
  }
  // A request the writer would refuse opens no connection either.
  CStrBuf fault;
  job->FindRequestFault(fault);
  if (!fault.IsEmpty()) {
    OnJobFailed(job, 0, kSocketFailed, fault.c_str());
    return false;
  }
  hostShare.Take(connection, job->host.c_str());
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
    // The server closed the kept connection before it read the request,
    // or sent bytes unasked ahead of the answer: the same GET once more,
    // on a new connection.
    CHttpJob* job = http->job;
    http->DetachJob();
    job->staleRetry = true;
    RequeueJob(job);
    http->SetIdle();
    return true;
  }
  // The peer's close (plain, or a TLS close) may be the end of the body.
  std::string closeText;
  if (code == kSocketPeerClosed || code == kSocketTlsClosed) {
    if (http->OnPeerClosed()) {
      http->SetIdle();
      return true;
    }
    code = -1;
    closeText = http->CloseFailureText();
    text = closeText.c_str();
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
  if (queue.Retry(job, now) != 0) {
    OnJobFailed(job, final, code, text);
    return;
  }
  job->OnRetry(code, text, job->nextRetryTime);
}

void CHttpClientMultiplexer::RequeueJob(CHttpJob* job) { queue.Requeue(job, true); }

void CHttpClientMultiplexer::OnJobFailed(CHttpJob* job, int final, int code, const char* text) {
  job->SetResult(code, text, kJobResultSet);
  job->Fail(final, code, text);
  OnJobDone(job);
}

void CHttpClientMultiplexer::OnJobDone(CHttpJob* job) { queue.Finish(job, true); }

void CHttpClientMultiplexer::DescribeJobs() { queue.DescribeAll(nullptr, false); }

}  // namespace vireloft
