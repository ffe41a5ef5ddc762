#include "shared/net/http/http_client_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/net/connection/client_state_machine.h"
#include "shared/net/http/http_client_multiplexer.h"
#include "shared/net/http/http_job.h"
#include "shared/net/resolve/host_names.h"
#include "shared/net/resolve/host_resolver.h"
#include "shared/net/socket/select_set.h"
#include "shared/net/socket/socket.h"
#include "shared/net/socket/socket_errors.h"
#include "shared/net/tls/tls_session.h"
#include "shared/platform/net/sockets.h"
#include "shared/platform/time/clock.h"

namespace vireloft {
namespace {

// The TLS selector and own-host rule a job's connection is made with.
struct JobTarget {
  void* selector = nullptr;
  bool refuseOwnHost = false;
};

JobTarget TargetOf(const CHttpJob& job) {
  JobTarget target;
  // The job's host is the name the certificate is checked against (and
  // sent as SNI); an untrusted certificate passes only on the job's switch,
  // which the TLS session logs when it is used.
  if (job.tls != 0)
    target.selector =
        reinterpret_cast<void*>(job.acceptUntrusted != 0 ? kTlsSelectorUnverified : kTlsSelectorVerify);
  if (job.namedByRemote != 0) {
    CStrBuf url;
    job.GetUrl(url);
    target.refuseOwnHost = !IsAdministratorUrl(url.c_str());
  }
  return target;
}

// A connection's block for bodies of no stated length is kept for its next
// one only when no more than this was written into it, so that a large
// body's pages do not stay resident.
constexpr int kKeptHeldBlockBytes = 256 << 10;
// The largest block a held body is read into; a job that may hold more
// reads the rest by growing it.
constexpr int64_t kMaxHeldBlockBytes = 16 << 20;

bool SchemeAllowed(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://", "webcal://"})
    if (url.size() >= scheme.size() && strncasecmp(url.data(), scheme.data(), scheme.size()) == 0)
      return true;
  return false;
}

}  // namespace

CHttpClientConnection::CHttpClientConnection(const HttpClientLimits& limits)
    : limits_(limits), reader_(limits) {
  reader_.SetKeepAlive(true);
  if (!FileExists(kHttpSpoolFolder)) CreateFolderPath(kHttpSpoolFolder, 0700);
}

// A partial spool file has no job to take it.
CHttpClientConnection::~CHttpClientConnection() {
  ResetResponse();
  if (owner != nullptr) Pool()->ReleaseHostOf(this);
}

CHttpClientMultiplexer* CHttpClientConnection::Pool() const {
  return static_cast<CHttpClientMultiplexer*>(owner);
}

int CHttpClientConnection::BuildStates() {
  auto machine = std::make_unique<CClientStateMachine>();
  machine->initialState = kHttpStateConnect;
  machine->finishedState = kHttpStateFinished;
  machine->errorState = kHttpStateFinished;
  machine->stateTimeout = 60;
  SetStateMachine(std::move(machine));
  struct Row {
    int id, next, failure;
    const char* name;
  };
  for (const Row& row :
       {Row{kHttpStateConnect, kHttpStateRequest, kHttpStateConnectTimeout, "HTTP_CONNECT"},
        Row{kHttpStateRequest, kHttpStateFinished, kHttpStateFinished, "HTTP_REQUEST"},
        Row{kHttpStateRedirectCheck, kHttpStateFinished, kHttpStateFinished, "HTTP_REDIRECT"},
        Row{kHttpStateConnectTimeout, kHttpStateFinished, kHttpStateFinished, "HTTP_CONNECT_TIMEOUT"},
        Row{kHttpStateFinished, kHttpStateFinished, kHttpStateFinished, "HTTP_FINISHED"}}) {
    auto record = std::make_unique<CStateRecord>(row.id, row.next, row.failure, row.name);
    AddStateRecord(record);
  }
  return 0;
}

const char* CHttpClientConnection::GetStatusXml() {
  if (job == nullptr) return "";
  statusText.Set("<uri>");
  statusText.AppendEncoded(int(std::strlen(job->GetPath())), job->GetPath(), 1);
  statusText.Append("</uri>");
  return statusText.c_str();
}

bool CHttpClientConnection::AssignJob(CHttpJob* newJob) {
  const bool reuse = IsKept() && CanCarry(*newJob) && !DropKeptIfStale(nullptr, platform::MonotonicTicks());
  // A kept connection that cannot carry the job goes: the new one is made
  // for the job's own target, under its own checks.
  if (!reuse && socket != nullptr && socket->handle >= 0) Close();
  kept_ = holdsForProof_ = false;
  reused_ = reuse;
  job = newJob;
  job->ClearRequestWritten();
  const JobTarget target = TargetOf(*job);
  SetTarget(job->host.c_str(), job->port, target.selector);
  refuseOwnHost = target.refuseOwnHost;
  job->closeConnection = KeepAlive() == KeepAliveTrust::kRefused;
  ResetSend();
  ResetResponse();
  attemptStart_ = platform::WallClockNow();
  attemptStartTicks_ = platform::MonotonicTicks();
  return reuse;
}

bool CHttpClientConnection::IsKept() const {
  return kept_ && job == nullptr && socket != nullptr && socket->handle >= 0;
}

bool CHttpClientConnection::CanCarry(const CHttpJob& candidate) const {
  return CouldCarry(candidate) && KeepAlive() == KeepAliveTrust::kProven;
}

bool CHttpClientConnection::CouldCarry(const CHttpJob& candidate) const {
  if (!IsKept() || candidate.staleRetry || !candidate.IsGet()) return false;
  if (candidate.port != targetPort || strcasecmp(candidate.host.c_str(), targetHost.c_str()) != 0)
    return false;
  const JobTarget target = TargetOf(candidate);
  return target.selector == tlsSelector && target.refuseOwnHost == refuseOwnHost;
}

bool CHttpClientConnection::HoldsForProof(int64_t nowTicks) const {
  return holdsForProof_ && IsKept() && KeepAlive() == KeepAliveTrust::kUnproven &&
         ProofMillisecondsLeft(nowTicks) > 0;
}

int64_t CHttpClientConnection::ProofMillisecondsLeft(int64_t nowTicks) const {
  return int64_t(limits_.keepAliveProofMs) - KeptMilliseconds(nowTicks);
}

KeepAliveTrust CHttpClientConnection::KeepAlive() const {
  return owner != nullptr ? Pool()->KeepAliveOf(targetHost.c_str(), targetPort) : KeepAliveTrust::kUnproven;
}

int64_t CHttpClientConnection::KeptMilliseconds(int64_t nowTicks) const {
  return (nowTicks - keptSinceTicks_) * 1000 / platform::MonotonicTicksPerSecond();
}

int64_t CHttpClientConnection::KeptMillisecondsLeft(int64_t nowTicks) const {
  return int64_t(limits_.keepAliveSeconds) * 1000 - KeptMilliseconds(nowTicks);
}

bool CHttpClientConnection::DropKeptIfStale(const CSelectSet* set, int64_t nowTicks) {
  if (!IsKept()) return false;
  if (KeepAlive() == KeepAliveTrust::kRefused) {
    // kept before its server sent bytes unasked elsewhere
    Close();
    SetIdle();
    return true;
  }
  const int handle = socket->handle;
  bool stale = socket->HasBufferedTlsInput();
  bool looked = stale;
  if (!stale && set != nullptr && set->Contains(handle)) {
    stale = set->IsReadable(handle) || set->HasException(handle);
    looked = true;
  }
  if (!stale && set == nullptr) {
    // Nothing is owed on an idle connection: anything to read is the
    // server's close, or bytes it sent unasked that the next request would
    // take for its answer.
    pollfd entry{handle, POLLIN, 0};
    stale = platform::SocketPoll(&entry, 1, 0) != 0;
    looked = true;
  }
  // Quiet for the whole proof since the answer: the server's connections
  // may carry further requests.
  if (looked && !stale && Pool() != nullptr && KeptMilliseconds(nowTicks) >= limits_.keepAliveProofMs)
    Pool()->NoteQuietKept(targetHost.c_str(), targetPort);
  if (!stale && KeptMillisecondsLeft(nowTicks) <= 0) {
    Close();
    SetIdle();
    return true;
  }
  if (!stale) return false;
  // Bytes waiting on a plain connection are the server's noise (a close
  // reads as none); on TLS they may be its close notice.
  char byte = 0;
  if (tlsSelector == nullptr && platform::SocketPeek(handle, &byte, 1) > 0 && Pool() != nullptr)
    Pool()->NoteStrayBytes(targetHost.c_str(), targetPort);
  Close();
  SetIdle();
  return true;
}

bool CHttpClientConnection::FailedOnStaleConnection() const {
  if (!reused_ || job == nullptr || !job->IsGet() || timedOut_) return false;
  return (reader_.Head().length == 0 && receiveBuffer->length == 0) || (readFailed_ && reader_.Status() < 0);
}

bool CHttpClientConnection::ResponseLeavesOpen() const {
  if (limits_.keepAliveSeconds <= 0 || socket == nullptr || socket->handle < 0) return false;
  if (job == nullptr || job->closeConnection || KeepAlive() == KeepAliveTrust::kRefused) return false;
  if (!reader_.Complete() || reader_.BodySkipped() || reader_.TrailingBytes() > 0) return false;
  // a request not sent whole (an early answer to an upload) leaves the
  // server reading what never comes
  if (sending != 0 || sendBuffer->HasUnsent() || socket->HasBufferedTlsInput()) return false;
  if (reader_.HeaderHasToken("Connection", "close")) return false;
  if (std::strncmp(reader_.Head().c_str(), "HTTP/1.0", 8) == 0 &&
      !reader_.HeaderHasToken("Connection", "keep-alive"))
    return false;
  return true;
}

void CHttpClientConnection::KeepIdle() {
  SetSending(0);
  SetReceiving(0);
  ResetReceive();
  SetIdle();
  kept_ = true;
  reused_ = false;
  holdsForProof_ = false;
  keptSinceTicks_ = platform::MonotonicTicks();
}

void CHttpClientConnection::ResetResponse() {
  status = -4;
  reader_.Reset(limits_);
  timedOut_ = readFailed_ = false;
  redirectUrl_.Empty();
  if (spoolFile_ != nullptr) {
    spoolFile_->Close();
    DeleteFileIfExists(spoolFilePath_.c_str());
    spoolFile_.reset();
  }
  spoolFilePath_.Empty();
  ReleaseHeldBody();
  bodyHeld_ = false;
}

void CHttpClientConnection::ReserveHeldBody(int length) {
  const int64_t limit = std::min<int64_t>(job->heldBodyLimit, kMaxHeldBlockBytes);
  // A body of a known length is held in one block of that length (the
  // reader never passes it on past that length).
  const int64_t expected = reader_.ContentLength();
  if (expected >= length && expected <= limit) {
    heldBody_.Reserve(int(expected), false);
    return;
  }
  if (heldBlock_.capacity - 4 < limit) {
    heldBlock_.Release();
    heldBlock_.Reserve(int(limit), false);
  }
  heldBody_.TakeFrom(heldBlock_);
  inHeldBlock_ = true;
}

void CHttpClientConnection::ReleaseHeldBody() {
  if (!inHeldBlock_) {
    heldBody_.Release();
    return;
  }
  inHeldBlock_ = false;
  if (heldBody_.length <= kKeptHeldBlockBytes) {
    heldBody_.Empty();
    heldBlock_.TakeFrom(heldBody_);
  }
  heldBody_.Release();
}

void CHttpClientConnection::DetachJob() {
  // What the attempt received, for the owner's log of its end.
  if (job != nullptr) job->attemptBytes = ReceivedBytes();
  ResetResponse();
  status = -4;
  job = nullptr;
  // Every end of an attempt comes here: the host's connection is free.
  if (owner != nullptr) Pool()->ReleaseHostOf(this);
}

bool CHttpClientConnection::OpenSpoolFile() {
  if (spoolFile_ != nullptr) return true;
  if (!job->spoolPath.IsEmpty()) {
    spoolFilePath_.Set(job->spoolPath.c_str());
  } else {
    CStrBuf safe(job->name);
    MakeSafeFileName(safe, false, true);
    spoolFilePath_.Format("%s/%s.tmp", kHttpSpoolFolder, safe.c_str());
    MakeUniqueFileName(spoolFilePath_, false);
  }
  auto file = std::make_unique<CFileStream>();
  if (file->OpenPath(spoolFilePath_.c_str(), OpenCreate) != 0) {
    spoolFilePath_.Empty();
    return false;
  }
  spoolFile_ = std::move(file);
  return true;
}

bool CHttpClientConnection::MayHoldBody() const {
  return job != nullptr && job->heldBodyLimit > 0 && job->spoolPath.IsEmpty();
}

bool CHttpClientConnection::OpenBody() {
  if (spoolFile_ != nullptr || bodyHeld_) return true;
  if (MayHoldBody()) {
    bodyHeld_ = true;
    return true;
  }
  return OpenSpoolFile();
}

bool CHttpClientConnection::WriteSpool(const char* data, int length) {
  // the body of another status is only read past, for the next request
  if (reader_.Status() < 200 || reader_.Status() > 299) return true;
  if (spoolFile_ == nullptr && MayHoldBody()) {
    bodyHeld_ = true;
    if (int64_t(heldBody_.length) + length <= job->heldBodyLimit) {
      if (heldBody_.data == nullptr) ReserveHeldBody(length);
      heldBody_.AppendBytes(length, data);
      return true;
    }
    // Past the job's limit the body goes to its spool file, what was held
    // first.
    if (!OpenSpoolFile()) return false;
    bodyHeld_ = false;
    const bool written = heldBody_.length == 0 || spoolFile_->Write(heldBody_.length, heldBody_.data) >= 0;
    ReleaseHeldBody();
    if (!written) return false;
  }
  if (!OpenSpoolFile()) return false;
  return spoolFile_->Write(length, data) >= 0;
}

int64_t CHttpClientConnection::ReceivedBytes() const { return reader_.Head().length + reader_.BodyBytes(); }

void CHttpClientConnection::FeedReceived() {
  if (receiveBuffer->length == 0) return;
  const int rc = reader_.Feed(receiveBuffer->data, receiveBuffer->length,
                              [this](const char* data, int length) { return WriteSpool(data, length); });
  receiveBuffer->Empty();
  SetScanPosition(nullptr);
  status = reader_.Status();
  if (rc == kHttpReadFailed) readFailed_ = true;
  // a 2xx response has its body (a spool file or held), however short
  if (rc == kHttpReadComplete && status >= 200 && status <= 299 && !OpenBody()) readFailed_ = true;
}

bool CHttpClientConnection::ReadResponse(CStateRecord*, int* number, CStrBuf&) {
  *number = status;
  if (job == nullptr) return true;
  if (platform::WallClockNow() - attemptStart_ >= limits_.attemptSeconds) {
    timedOut_ = true;
    return true;
  }
  FeedReceived();
  *number = status;
  if (readFailed_ || reader_.Complete()) return true;
  if (socket == nullptr) {
    readFailed_ = true;
    return true;
  }
  return false;
}

int CHttpClientConnection::HandleResponse(CStateRecord* record, int, const CStrBuf&) {
  if (job == nullptr) return record->nextState;
  CHttpClientMultiplexer* pool = Pool();
  if (timedOut_) {
    CHttpJob* current = job;
    DetachJob();
    Close();
    pool->RetryJob(current, platform::WallClockNow(), 1, -1, "Timeout while awaiting data");
    return record->nextState;
  }
  if (readFailed_) {
    if (spoolFile_ != nullptr) spoolFile_->Close();
    const std::string text = reader_.ErrorText()[0] != '\0' ? reader_.ErrorText() : "Comms Error";
    if (reused_ && reader_.Status() < 0 && reader_.Head().length > 0 && tlsSelector == nullptr)
      pool->NoteStrayBytes(targetHost.c_str(), targetPort);
    Close();
    if (reader_.TooLarge()) {
      // The same answer would be too large again: final at once.
      CHttpJob* current = job;
      current->contentLength = reader_.ContentLength();
      current->responseTooLarge = true;
      DetachJob();
      pool->OnJobFailed(current, 1, -1, text.c_str());
      return record->nextState;
    }
    pool->OnConnectionError(this, -1, text.c_str());
    return record->nextState;
  }
  // Bytes past the answer's end came unasked.
  if (reader_.TrailingBytes() > 0) pool->NoteStrayBytes(targetHost.c_str(), targetPort);
  const bool keep = ResponseLeavesOpen();
  switch (DecideRedirect()) {
    case Redirect::kPending:
      // the response is whole; only the target's address is awaited
      Close();
      return kHttpStateRedirectCheck;
    case Redirect::kYes:
      ApplyRedirect();
      FinishJob(true);
      break;
    case Redirect::kNo:
      FinishJob(false);
      break;
  }
  if (keep && socket != nullptr && socket->handle >= 0) KeepIdle();
  return record->nextState;
}

CHttpClientConnection::Redirect CHttpClientConnection::DecideRedirect() {
  const int st = reader_.Status();
  if (redirectUrl_.IsEmpty()) {
    CStrBuf target;
    // 307 and 308 keep the method: a GET goes on as the others do.
    if (st == 301 || st == 302 || st == 303 || ((st == 307 || st == 308) && job->IsGet())) {
      if (!reader_.HeaderValue("Location", target)) return Redirect::kNo;
    } else if (st >= 200 && st <= 299 && !reader_.RefreshUrl().IsEmpty()) {
      target.Set(reader_.RefreshUrl().c_str());
    } else {
      return Redirect::kNo;
    }
    if (job->redirectCount >= limits_.maxRedirects) return Redirect::kNo;
    target.TrimCharsOf(" \t\r\n");
    if (target.IsEmpty()) return Redirect::kNo;
    std::string_view text(target.c_str(), size_t(target.length));
    CStrBuf origin;
    origin.Format("%s://%s", job->tls != 0 ? "https" : "http", job->host.c_str());
    if (job->port != job->DefaultPort()) origin.AppendFormat(":%d", job->port);
    if (text.find("://") != std::string_view::npos) {
      if (!SchemeAllowed(text)) return Redirect::kNo;
      redirectUrl_.Set(target.c_str());
    } else if (text.front() == '/') {
      redirectUrl_.Format("%s%s", origin.c_str(), target.c_str());
    } else {
      std::string_view path = job->GetPath();
      const size_t last = path.rfind('/');
      std::string folder(path.substr(0, last == std::string_view::npos ? 0 : last));
      redirectUrl_.Format("%s%s/%s", origin.c_str(), folder.c_str(), target.c_str());
    }
    CHttpJob probe;
    if (probe.SetUrl(redirectUrl_.c_str()) != 0) {
      redirectUrl_.Empty();
      return Redirect::kNo;
    }
  }
  // A remote server may not send the client to this machine's own
  // services: the target is judged by the outgoing-address rule on the
  // address its name resolves to (and again at the connect).
  if (FromAdministratorsOwnHost() || IsAdministratorUrl(redirectUrl_.c_str())) return Redirect::kYes;
  CHttpJob probe;
  probe.SetUrl(redirectUrl_.c_str());
  if (IsOwnHostText(probe.host.c_str())) {
    redirectUrl_.Empty();
    return Redirect::kNo;
  }
  in_addr address{};
  if (!ParseDottedIp(probe.host.c_str(), &address)) {
    CHostResolver* resolver = TheHostResolver();
    sockaddr_in resolved{};
    const int rc =
        resolver != nullptr ? resolver->GetHostByName(probe.host.c_str(), probe.port, &resolved, 0) : -5;
    if (rc == kHostPending) return Redirect::kPending;
    // a name that does not resolve fails at the connect, as any other
    if (rc != 0) return Redirect::kYes;
    address = resolved.sin_addr;
  }
  if (IsOwnHostAddress(address)) {
    redirectUrl_.Empty();
    return Redirect::kNo;
  }
  return Redirect::kYes;
}

bool CHttpClientConnection::FromAdministratorsOwnHost() const {
  return job->namedByRemote == 0 && IsOwnHostText(job->host.c_str());
}

void CHttpClientConnection::ApplyRedirect() {
  // A server the administrator named on this machine may send the client
  // on within it; any other server's target is the remote's say from here.
  const bool fromOwnHost = FromAdministratorsOwnHost();
  CHttpJob probe;
  probe.SetUrl(redirectUrl_.c_str());
  if (strcasecmp(probe.host.c_str(), job->host.c_str()) == 0) {
    // Cookies go back only to the host that set them, as name=value pairs.
    CStrBuf cookies;
    const char* p = reader_.Head().c_str();
    while ((p = std::strchr(p, '\n')) != nullptr) {
      ++p;
      if (strncasecmp(p, "Set-Cookie:", 11) != 0) continue;
      const char* v = p + 11;
      while (*v == ' ' || *v == '\t') ++v;
      size_t n = std::strcspn(v, ";\r\n");
      while (n > 0 && (v[n - 1] == ' ' || v[n - 1] == '\t')) --n;
      if (n == 0) continue;
      if (!cookies.IsEmpty()) cookies.Append("; ");
      cookies.AppendBytes(int(n), v);
    }
    if (!cookies.IsEmpty()) job->SetHeader("Cookie", cookies.c_str());
  } else {
    job->RemoveHeader("Cookie");
  }
  job->SetUrl(redirectUrl_.c_str());
  if (!fromOwnHost) job->namedByRemote = 1;
  ++job->redirectCount;
  job->redirectStatus = reader_.Status();
  ResetResponse();
  job->ResetRequest();
}

void CHttpClientConnection::FinishJob(bool redirected) {
  CHttpJob* current = job;
  CHttpClientMultiplexer* pool = Pool();
  if (redirected) {
    job = nullptr;
    DetachJob();
    pool->RequeueJob(current);
    return;
  }
  if (spoolFile_ != nullptr) spoolFile_->Close();
  std::unique_ptr<CFileStream> spool = std::move(spoolFile_);
  const std::string path = spool != nullptr ? spoolFilePath_.c_str() : "";
  spoolFilePath_.Empty();
  const CStrBuf head(reader_.Head());
  CStrBuf body;
  const bool held = bodyHeld_;
  if (inHeldBlock_) {
    // The job gets a block of the body's length; the connection keeps its own.
    body.Assign(heldBody_.length, heldBody_.data);
    ReleaseHeldBody();
  } else {
    body.TakeFrom(heldBody_);
  }
  bodyHeld_ = false;
  job = nullptr;
  pool->NoteAttemptTime(platform::MonotonicTicks() - attemptStartTicks_);
  current->TakeResponse(reader_.Status(), head, reader_.ContentLength(), spool, path.c_str(),
                        held ? &body : nullptr);
  DetachJob();
  pool->OnJobDone(current);
}

bool CHttpClientConnection::OnPeerClosed() {
  if (job == nullptr) return false;
  FeedReceived();
  if (readFailed_) return false;
  if (!reader_.Complete() && reader_.OnClose() != kHttpReadComplete) return false;
  if (reader_.Status() >= 200 && reader_.Status() <= 299 && !OpenBody()) return false;
  // a refresh found in a body that ended at the close is not followed here
  FinishJob(false);
  return true;
}

CLogTarget* CHttpClientConnection::TlsLog() { return owner != nullptr ? Pool()->log : nullptr; }

const char* CHttpClientConnection::CloseFailureText() const {
  return reader_.BodyCut() ? reader_.ErrorText() : "Comms Error";
}

int CHttpClientConnection::SendRequest(CStateRecord* record) {
  const int id = record->id;
  if (job == nullptr) return kHttpStateFinished;
  if (id == kHttpStateRequest) {
    const bool more = job->WriteRequest(*sendBuffer);
    if (!job->requestFault.IsEmpty()) {
      // The writer refused outside text: nothing was written, and another
      // attempt would be refused again.
      CHttpJob* current = job;
      const std::string text(current->requestFault.c_str());
      DetachJob();
      Close();
      Pool()->OnJobFailed(current, 0, kSocketFailed, text.c_str());
      return record->nextState;
    }
    SetSending(1);
    if (!more) {
      GetStateMachine()->waitingForReply = 1;
      SetReceiving(1);
    }
    return id;
  }
  if (id == kHttpStateRedirectCheck) {
    switch (DecideRedirect()) {
      case Redirect::kPending:
        return id;
      case Redirect::kYes:
        ApplyRedirect();
        FinishJob(true);
        break;
      case Redirect::kNo:
        FinishJob(false);
        break;
    }
    return record->nextState;
  }
  if (id == kHttpStateConnectTimeout) {
    // The connect did not succeed in time: the same retry path as every
    // other failure, ending in one OnFailure when no retry is left.
    CHttpJob* current = job;
    DetachJob();
    Close();
    Pool()->RetryJob(current, platform::WallClockNow(), 1, -4, "Timeout");
    return record->nextState;
  }
  return id;
}

int CHttpClientConnection::OnTick(int) {
  if (job == nullptr) return 0;
  CHttpJob* current = job;
  DetachJob();
  status = -4;
  Pool()->RetryJob(current, platform::WallClockNow(), 1, -1, "Timeout while awaiting data");
  return 0;
}

}  // namespace vireloft
