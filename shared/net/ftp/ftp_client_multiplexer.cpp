/*
 * Runs queued FTP jobs on a pool of control connections and decides which job may start where.
 * QueueJob puts a job in the waiting list; StartNextJob takes back the connection's old job, picks
 * the first startable one and assigns it. A job that ends or whose connection breaks goes through
 * EndJob, which finishes it or puts it back with a pause. PrepareSelect adjusts the spare
 * connections, limits how long the loop may sleep and adds the data sockets to the wait. The
 * queue's lists are the shared state, and connections only point at jobs in them.
 */
#include "shared/net/ftp/ftp_client_multiplexer.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/base/io/files.h"
#include "shared/net/ftp/ftp_control_connection.h"
#include "shared/net/ftp/ftp_reply.h"
#include "shared/net/socket/select_set.h"
#include "shared/net/socket/socket.h"
#include "shared/net/socket/socket_errors.h"
#include "shared/platform/net/sockets.h"
#include "shared/platform/threads/sync.h"
#include "shared/platform/time/clock.h"

namespace vireloft {
namespace {

constexpr int kFolderTableSize = 64;
constexpr int kCommandLinePollMs = 10;

// Why the job's settings cannot go into commands; null when they can.
const char* JobSettingsProblem(const CFtpJob& job) {
  // These are the values SendCommand puts into log-in commands, where a line break would end the
  // command early. Remote paths are checked later, one operation at a time, in AdvanceOperation.
  for (const CStrBuf* value :
       {&job.user, &job.password, &job.account, &job.firewallUser, &job.firewallPassword, &job.serverLabel})
    if (!IsSafeFtpArgument(*value)) return "Log-in settings hold CR, LF or NUL; nothing sent";
  // An unknown type has no row of log-in states, so HandleReply would have no state to go to after
  // the greeting.
  if (FtpLoginRow(job.firewallLoginType, nullptr) == nullptr) return "Unknown firewall log-in type";
  CStrBuf argument;
  // Port 1 is used just to test the address: the real port is known once OpenPort has bound its
  // listener.
  if (!job.portAddress.IsEmpty() && BuildPortArgument(job.portAddress.c_str(), 1, argument) != 0)
    return "Invalid PORT address: four numbers 0 to 255 expected";
  return nullptr;
}

// The log-in is not compared, so two users of one host and port count as the same server. Host
// names ignore case, but a name and its numeric address count as two servers.
bool SameServer(const CFtpJob& a, const CFtpJob& b) {
  return a.port == b.port && strcasecmp(a.host.c_str(), b.host.c_str()) == 0;
}

bool IsUpload(const CFtpOperation* operation) { return operation != nullptr && operation->type == kFtpStore; }

// Both tests are needed: EndJob gives an operation that goes again the status kJobWaiting, while a
// failed one is finished with a nonzero code.
bool Succeeded(const CFtpOperation* operation) {
  return operation->status == kJobFinished && operation->resultCode == 0;
}

// An upload that goes again: it failed on the server's side or on the way
// (not one taken over by a newer upload, nor one whose local file is gone).
bool Retriable(const CFtpOperation* operation) {
  // StartTransfer sets -5 when OpenLocalFile fails. EndJob repeats this test, so a change to the
  // code must be made in all three places.
  return IsUpload(operation) && !Succeeded(operation) && operation->resultCode != kFtpReplaced &&
         operation->resultCode != -5;
}

// Whether job uploads to the remote path (with an operation not finished,
// when pending).
bool UploadsTo(const CFtpJob& job, const CStrBuf& remotePath, bool pending) {
  for (int i = 0; i < job.OperationCount(); ++i) {
    const CFtpOperation* operation = job.Operation(i);
    // Without pending, finished uploads count too. TargetHeld asks that way, so a file stays taken
    // until the job that wrote it leaves its connection.
    if (!IsUpload(operation) || (pending && operation->status == kJobFinished)) continue;
    if (strcmp(operation->remotePath.c_str(), remotePath.c_str()) == 0) return true;
  }
  return false;
}

// The known text is heap memory and is freed here; free accepts null. A missing text on either
// side counts as no match.
bool TextIs(const char* text, int error) {
  char* known = WinsockErrorText(error);
  const bool same = known != nullptr && text != nullptr && strcmp(text, known) == 0;
  std::free(known);
  return same;
}

bool IsNameError(int error) {
  return error == platform::kWsaHostNotFound || error == platform::kWsaTryAgain ||
         error == platform::kWsaNoRecovery || error == platform::kWsaNoData;
}

// Why a session could not be had or broke off, as the log says it.
std::string FailureCause(int code, const char* text) {
  // The result code is tried first, then the message text, and the last socket error just for a
  // plain kSocketFailed. An unrecognised text is used itself without its ending, so "Reset by
  // peer. " becomes "Reset by peer"; with no text the code's name is given.
  if (code == kSocketBadHost) return "no address for the name";
  if (code == kSocketRefused || TextIs(text, platform::kWsaEconnrefused)) return "connection refused";
  if (code == kSocketTimedOut || TextIs(text, platform::kWsaEtimedout)) return "time-out";
  for (int error :
       {platform::kWsaHostNotFound, platform::kWsaTryAgain, platform::kWsaNoRecovery, platform::kWsaNoData})
    if (TextIs(text, error)) return "no address for the name";
  // A connect that failed says why in the socket error it left.
  if (code == kSocketFailed) {
    const int error = platform::LastSocketError();
    if (IsNameError(error)) return "no address for the name";
    if (error == platform::kWsaEconnrefused) return "connection refused";
    if (error == platform::kWsaEtimedout) return "time-out";
  }
  if (text != nullptr && *text != '\0') {
    std::string cause(text);
    while (!cause.empty() && (cause.back() == '.' || cause.back() == ' ')) cause.pop_back();
    return cause;
  }
  return SocketResultName(code);
}

}  // namespace

CFtpClientMultiplexer::CFtpClientMultiplexer(int connectionCount)
    : CClientMultiplexer("FTPClient", connectionCount), replyDeadline(kFtpReplyDeadline) {
  // Finished jobs stay in the queue because ClearFinishedJobs and RunCommandLineFtp still read
  // their operations.
  queue.keepFinished = 1;
}

CFtpClientMultiplexer::~CFtpClientMultiplexer() {
  // Connections point at jobs of the queue; they go first.
  pool.DeleteAll();
  pool.Clear();
  createdFolders_.reset();
}

// The pool's connections are cast to CFtpControlConnection without a check throughout this class,
// so nothing else may be created here.
CConnection* CFtpClientMultiplexer::CreateConnection() { return new CFtpControlConnection(); }

bool CFtpClientMultiplexer::ActivateConnection(CConnection* connection, CSelectSet*) {
  return StartNextJob(static_cast<CFtpControlConnection*>(connection)) != 0;
}

int CFtpClientMultiplexer::BusyConnections(const CFtpControlConnection* skip) const {
  int busy = 0;
  for (int i = 0; i < pool.count; ++i) {
    auto* ftp = static_cast<CFtpControlConnection*>(pool.GetAt(i));
    // PrepareSelect looks for an idle connection with the reverse of this test; the two must stay
    // in step.
    if (ftp != skip && (ftp->job != nullptr || ftp->IsActive() != 0)) ++busy;
  }
  return busy;
}

bool CFtpClientMultiplexer::ServerHeld(const CFtpJob& job) const {
  for (int i = 0; i < pool.count; ++i) {
    auto* ftp = static_cast<CFtpControlConnection*>(pool.GetAt(i));
    if (ftp->job != nullptr && ftp->job->port == job.port &&
        strcasecmp(ftp->job->host.c_str(), job.host.c_str()) == 0)
      return true;
  }
  return false;
}

bool CFtpClientMultiplexer::TargetHeld(const CFtpJob& job) const {
  for (int i = 0; i < pool.count; ++i) {
    const CFtpJob* held = static_cast<CFtpControlConnection*>(pool.GetAt(i))->job;
    if (held == nullptr || held == &job || !SameServer(*held, job)) continue;
    for (int k = 0; k < job.OperationCount(); ++k) {
      const CFtpOperation* operation = job.Operation(k);
      // Only uploads still to be done can clash. A retried job whose first file is already stored
      // is not held back by another job writing that file.
      if (IsUpload(operation) && operation->status != kJobFinished &&
          UploadsTo(*held, operation->remotePath, false))
        return true;
    }
  }
  return false;
}

CFtpJob* CFtpClientMultiplexer::FirstStartable(int64_t now, bool spare) const {
  for (CQueuedJob* queued = queue.waiting.head; queued != nullptr; queued = queued->next) {
    // A job still in its pause is passed over, so later jobs in the list can overtake it. It is
    // due as soon as now equals nextRetryTime.
    if (queued->status == kJobRetrying && now < queued->nextRetryTime) continue;
    auto* job = static_cast<CFtpJob*>(queued);
    if (TargetHeld(*job) || (spare && ServerHeld(*job))) continue;
    return job;
  }
  return nullptr;
}

CFtpJob* CFtpClientMultiplexer::TakeNextJob(int64_t now, bool spare) {
  CFtpJob* job = FirstStartable(now, spare);
  // The job becomes active before a connection gets it, so a second connection looking through the
  // waiting list does not pick it again.
  if (job != nullptr) queue.Activate(job);
  return job;
}

void CFtpClientMultiplexer::QueueJob(CFtpJob* job) {
  if (job == nullptr) return;
  for (CQueuedJob* queued = queue.waiting.head; queued != nullptr;) {
    auto* waiting = static_cast<CFtpJob*>(queued);
    // The next link is read first, because Remove below can take this job out of the list.
    queued = queued->next;
    if (!SameServer(*waiting, *job)) continue;
    bool left = false;
    for (int i = 0; i < waiting->OperationCount(); ++i) {
      CFtpOperation* operation = waiting->Operation(i);
      if (operation == nullptr || operation->status == kJobFinished) continue;
      // Only uploads the new job has yet to do take over older ones. If a waiting job holds files
      // a and b and the new one uploads b, b gets kFtpReplaced and the old job stays queued for a.
      // Jobs already on a connection are not touched.
      if (IsUpload(operation) && UploadsTo(*job, operation->remotePath, true))
        operation->SetResult(kFtpReplaced, "Replaced by a newer upload of the file", kJobFinished);
      else
        left = true;
    }
    if (!left) queue.Remove(waiting, true);
  }
  // AddTake wants the address of a base-class pointer, hence the local copy. The queue owns the
  // job from here on.
  CQueuedJob* holder = job;
  queue.AddTake(&holder, false);
}

void CFtpClientMultiplexer::DropRetryingJobs(const char* why) {
  for (CQueuedJob* queued = queue.waiting.head; queued != nullptr;) {
    auto* job = static_cast<CFtpJob*>(queued);
    queued = queued->next;
    // Jobs still waiting for their first attempt stay in the queue, and operations already
    // finished keep their results.
    if (job->status != kJobRetrying) continue;
    for (int i = 0; i < job->OperationCount(); ++i) {
      CFtpOperation* operation = job->Operation(i);
      if (operation != nullptr && operation->status != kJobFinished)
        operation->SetResult(kFtpReplaced, why, kJobFinished);
    }
    queue.Remove(job, true);
  }
}

void CFtpClientMultiplexer::EndJob(CFtpJob* job) {
  if (job == nullptr) return;
  bool again = false;
  // With retryUploads at 0 the loop does not run and the job simply finishes. Otherwise one
  // retriable upload is enough to put the whole job back.
  for (int i = 0; job->retryUploads != 0 && i < job->OperationCount(); ++i)
    again = again || Retriable(job->Operation(i));
  if (!again) {
    queue.Finish(job, true);
    return;
  }
  // Failures in a row give pauses of 5, 10, 20, 40, 80 and 160 seconds; the next doubling, 320, is
  // cut to 300 and stays there.
  job->retryPause = job->retryPause == 0 ? kFtpRetryFirstSeconds
                                         : std::min<int64_t>(job->retryPause * 2, kFtpRetryLastSeconds);
  if (onRetry) onRetry(*job, job->retryPause);
  // The uploads that failed run again; those done stay done.
  for (int i = 0; i < job->OperationCount(); ++i) {
    // Failed operations of other types go again as well, since an upload may depend on an MKD
    // before it. The waiting status is what makes them run: AdvanceOperation skips finished ones.
    CFtpOperation* operation = job->Operation(i);
    if (operation != nullptr && !Succeeded(operation) && operation->resultCode != kFtpReplaced &&
        operation->resultCode != -5)
      operation->SetResult(-2, "Couldn't connect", kJobWaiting);
  }
  const int64_t now = platform::WallClockNow();
  // The job leaves the active list before it joins the end of the waiting one, as its single next
  // link can serve just one list.
  queue.active.Unlink(job);
  ++job->retryCount;
  job->nextRetryTime = now + job->retryPause;
  job->status = kJobRetrying;
  queue.waiting.Append(job);
  queue.JobChanged();
}

void CFtpClientMultiplexer::AdjustSpares() {
  if (pool.count < wantedCount) return;
  // One idle connection can take the next job, so no spare is added; a pool above its wanted count
  // is trimmed instead.
  if (BusyConnections(nullptr) < pool.count) {
    if (pool.count > wantedCount) AdjustConnections();
    return;
  }
  // With 2 wanted connections the pool stops growing at 4.
  if (pool.count >= 2 * wantedCount) return;
  // The wanted count stays: the spare goes once idle.
  if (FirstStartable(platform::WallClockNow(), true) != nullptr) AdjustConnections(pool.count + 1);
}

int CFtpClientMultiplexer::StartNextJob(CFtpControlConnection* connection) {
  // The old job is ended before the next is picked, so it no longer holds its server or its files
  // against the jobs in the queue.
  if (CFtpJob* held = connection->ReleaseJob(); held != nullptr) EndJob(held);
  for (;;) {
    // This connection is left out of the count. With 2 wanted and 2 others busy it acts as a spare
    // and may take only a job for a server that holds no connection.
    auto* job = TakeNextJob(platform::WallClockNow(), BusyConnections(connection) >= wantedCount);
    if (job == nullptr) return 0;
    // A job with bad settings is finished and the search goes on, so it neither uses up this
    // connection nor holds back the jobs behind it.
    if (const char* problem = JobSettingsProblem(*job); problem != nullptr) {
      job->FailAll(-1, problem, kJobFinished);
      queue.Finish(job, true);
      continue;
    }
    connection->AssignJob(job);
    return 1;
  }
}

bool CFtpClientMultiplexer::OnConnectionError(CConnection* connection, int code, const char* text) {
  auto* ftp = static_cast<CFtpControlConnection*>(connection);
  if (ftp->job == nullptr) return true;
  // While quitting, the operations have their results already, and a break at that point must not
  // overwrite them with -3.
  if (!ftp->IsQuitting()) {
    // Bytes from the server mean it had answered before the break.
    CStrBuf failed;
    failed.Format("%s (%s)",
                  ftp->GetBytesReceived() > 0
                      ? "Communications Error - FTP server terminated connection unexpectedly"
                      : "Communications Error",
                  FailureCause(code, text).c_str());
    ftp->job->FailAll(-3, failed.c_str(), kJobFinished);
  }
  // The connection is stopped and lets go of the job before EndJob, which may finish the job or
  // queue it for another connection.
  ftp->Stop(0);
  EndJob(ftp->ReleaseJob());
  return true;
}

void CFtpClientMultiplexer::PrepareSelect(CSelectSet& set) {
  AdjustSpares();
  CClientMultiplexer::PrepareSelect(set);
  // The loop wakes for the first upload that goes again (one due already
  // starts in this pass, or once the upload of its file before it ends).
  const int64_t now = platform::WallClockNow();
  int64_t firstRetry = 0;
  for (CQueuedJob* queued = queue.waiting.head; queued != nullptr; queued = queued->next)
    if (queued->status == kJobRetrying && queued->nextRetryTime > now &&
        (firstRetry == 0 || queued->nextRetryTime < firstRetry))
      firstRetry = queued->nextRetryTime;
  // A retry 20 seconds away limits the wait to 20000 ms. The cap of 300 seconds also keeps the
  // value within an int if the clock is set back.
  if (firstRetry != 0)
    set.LimitWait(int(std::min<int64_t>((firstRetry - now) * 1000, kFtpRetryLastSeconds * 1000)));
  // A job that an idle connection can take now starts in this pass's Poll,
  // with no wait before it.
  bool idle = pool.count < wantedCount;
  for (int i = 0; i < pool.count && !idle; ++i) {
    auto* ftp = static_cast<CFtpControlConnection*>(pool.GetAt(i));
    idle = ftp->job == nullptr && ftp->IsActive() == 0;
  }
  if (idle && FirstStartable(now, BusyConnections(nullptr) >= wantedCount) != nullptr) set.LimitWait(0);
  for (int i = 0; i < pool.count; ++i) {
    auto* ftp = static_cast<CFtpControlConnection*>(pool.GetAt(i));
    if (ftp->IsActive() == 0) continue;
    // An upload's data socket wakes the loop when it takes more bytes.
    if (ftp->dataSocket != nullptr && ftp->dataSocket->handle >= 0)
      set.Add(ftp->dataSocket->handle, !ftp->DataToSend());
    if (ftp->listenSocket != nullptr && ftp->listenSocket->handle >= 0)
      set.Add(ftp->listenSocket->handle, true);
  }
}

bool CFtpClientMultiplexer::TakeOwnSocketMoves() {
  bool moved = false;
  // TakeDataMoved comes first in the test so that it runs for every connection; the other order
  // would skip the rest after the first true and leave their flags set.
  for (int i = 0; i < pool.count; ++i)
    moved = static_cast<CFtpControlConnection*>(pool.GetAt(i))->TakeDataMoved() || moved;
  return moved;
}

int CFtpClientMultiplexer::ClearFinishedJobs() {
  // The files go first, because their paths are held by the jobs that ClearFinished removes.
  // Complete has already deleted the sources of successful uploads.
  for (CQueuedJob* job = queue.finished.head; job != nullptr; job = job->next) {
    auto* ftp = static_cast<CFtpJob*>(job);
    for (int i = 0; i < ftp->OperationCount(); ++i) {
      CFtpOperation* operation = ftp->Operation(i);
      if (operation != nullptr && operation->deleteLocal != 0 && operation->type == kFtpStore &&
          !operation->localPath.IsEmpty())
        DeleteFileIfExists(operation->localPath.c_str());
    }
  }
  return queue.ClearFinished();
}

int CFtpClientMultiplexer::RememberFolder(const char* remotePath) {
  // A null or empty path is not stored and gives 0, whereas IsNewFolder answers 1 for null.
  if (remotePath == nullptr || *remotePath == '\0') return 0;
  if (createdFolders_ == nullptr) createdFolders_ = std::make_unique<CNamedItemTable>(kFolderTableSize);
  if (createdFolders_->Find(remotePath) != nullptr) return 0;
  createdFolders_->AddItem(new CNamedItem(remotePath, 0), true, true);
  return 1;
}

int CFtpClientMultiplexer::IsNewFolder(const char* remotePath) {
  if (createdFolders_ == nullptr || remotePath == nullptr) return 1;
  return createdFolders_->Find(remotePath) != nullptr ? 0 : 1;
}

bool RunCommandLineFtp(const char* host, int port, const char* portAddress, int localDataPort,
                       const char* user, const char* password, const char* localFile, const char* remotePath,
                       int deleteLocal) {
  CFtpClientMultiplexer pool(1);
  pool.SetConnectionCount(1);
  auto job = std::make_unique<CFtpJob>();
  job->name.Set("CommandLineFTP");
  job->AddOperation(kFtpStore, localFile, remotePath, deleteLocal, 1);
  job->SetLogin(user, password, nullptr);
  // A local data port of 0 selects passive mode; with another value the server connects to us
  // after PORT.
  job->SetServer(host, port, localDataPort == 0 ? 1 : 0);
  if (portAddress != nullptr && *portAddress != '\0' && localDataPort > 0) {
    job->portAddress.Set(portAddress);
    job->localDataPort = localDataPort;
  }
  CQueuedJob* holder = job.release();
  // QueueJob's search for older uploads is not needed here, as this new pool holds no other job.
  pool.queue.AddTake(&holder, false);
  while (pool.queue.waiting.head != nullptr || pool.queue.active.head != nullptr) {
    pool.Poll(nullptr);
    SleepMs(kCommandLinePollMs);
  }
  if (pool.queue.FinishedCount() == 0) return false;
  // A finished job is not yet a delivered file.
  auto* finished = static_cast<CFtpJob*>(pool.queue.finished.head);
  CFtpOperation* operation = finished->Operation(0);
  return operation != nullptr && operation->resultCode == 0;
}

}  // namespace vireloft
