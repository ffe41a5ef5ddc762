#include "shared/net/ftp/ftp_client_multiplexer.h"

#include <strings.h>

#include "shared/base/io/files.h"
#include "shared/net/ftp/ftp_control_connection.h"
#include "shared/net/ftp/ftp_reply.h"
#include "shared/net/socket/select_set.h"
#include "shared/net/socket/socket.h"
#include "shared/platform/threads/sync.h"
#include "shared/platform/time/clock.h"

namespace vireloft {
namespace {

constexpr int kFolderTableSize = 64;
constexpr int kCommandLinePollMs = 10;

// Why the job's settings cannot go into commands; null when they can.
const char* JobSettingsProblem(const CFtpJob& job) {
  for (const CStrBuf* value :
       {&job.user, &job.password, &job.account, &job.firewallUser, &job.firewallPassword, &job.serverLabel})
    if (!IsSafeFtpArgument(*value)) return "Log-in settings hold CR, LF or NUL; nothing sent";
  if (FtpLoginRow(job.firewallLoginType, nullptr) == nullptr) return "Unknown firewall log-in type";
  CStrBuf argument;
  if (!job.portAddress.IsEmpty() && BuildPortArgument(job.portAddress.c_str(), 1, argument) != 0)
    return "Invalid PORT address: four numbers 0 to 255 expected";
  return nullptr;
}

}  // namespace

CFtpClientMultiplexer::CFtpClientMultiplexer(int connectionCount)
    : CClientMultiplexer("FTPClient", connectionCount), replyDeadline(kFtpReplyDeadline) {
  queue.keepFinished = 1;
}

CFtpClientMultiplexer::~CFtpClientMultiplexer() {
  // Connections point at jobs of the queue; they go first.
  pool.DeleteAll();
  pool.Clear();
  createdFolders_.reset();
}

CConnection* CFtpClientMultiplexer::CreateConnection() { return new CFtpControlConnection(); }

bool CFtpClientMultiplexer::ActivateConnection(CConnection* connection, CSelectSet*) {
  return StartNextJob(static_cast<CFtpControlConnection*>(connection)) != 0;
}

int CFtpClientMultiplexer::BusyConnections(const CFtpControlConnection* skip) const {
  int busy = 0;
  for (int i = 0; i < pool.count; ++i) {
    auto* ftp = static_cast<CFtpControlConnection*>(pool.GetAt(i));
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

CFtpJob* CFtpClientMultiplexer::FirstSpareJob(int64_t now) const {
  for (CQueuedJob* queued = queue.waiting.head; queued != nullptr; queued = queued->next) {
    if (queued->status == kJobRetrying && now < queued->nextRetryTime) continue;
    auto* job = static_cast<CFtpJob*>(queued);
    if (!ServerHeld(*job)) return job;
  }
  return nullptr;
}

CFtpJob* CFtpClientMultiplexer::TakeNextJob(int64_t now, bool spare) {
  if (!spare) return static_cast<CFtpJob*>(queue.GetNextDue(now));
  CFtpJob* job = FirstSpareJob(now);
  if (job != nullptr) queue.Activate(job);
  return job;
}

void CFtpClientMultiplexer::AdjustSpares() {
  if (pool.count < wantedCount) return;
  if (BusyConnections(nullptr) < pool.count) {
    if (pool.count > wantedCount) AdjustConnections();
    return;
  }
  if (pool.count >= 2 * wantedCount) return;
  // The wanted count stays: the spare goes once idle.
  if (FirstSpareJob(platform::WallClockNow()) != nullptr) AdjustConnections(pool.count + 1);
}

int CFtpClientMultiplexer::StartNextJob(CFtpControlConnection* connection) {
  if (CFtpJob* held = connection->ReleaseJob(); held != nullptr) queue.Finish(held, true);
  for (;;) {
    auto* job = TakeNextJob(platform::WallClockNow(), BusyConnections(connection) >= wantedCount);
    if (job == nullptr) return 0;
    if (const char* problem = JobSettingsProblem(*job); problem != nullptr) {
      job->FailAll(-1, problem, kJobFinished);
      queue.Finish(job, true);
      continue;
    }
    connection->AssignJob(job);
    return 1;
  }
}

bool CFtpClientMultiplexer::OnConnectionError(CConnection* connection, int, const char*) {
  auto* ftp = static_cast<CFtpControlConnection*>(connection);
  if (ftp->job == nullptr) return true;
  if (!ftp->IsQuitting()) {
    // Bytes from the server mean it had answered before the break.
    ftp->job->FailAll(-3,
                      ftp->GetBytesReceived() > 0
                          ? "Communications Error - FTP server terminated connection unexpectedly"
                          : "Communications Error",
                      kJobFinished);
  }
  ftp->Stop(0);
  queue.Finish(ftp->ReleaseJob(), true);
  return true;
}

void CFtpClientMultiplexer::PrepareSelect(CSelectSet& set) {
  AdjustSpares();
  CClientMultiplexer::PrepareSelect(set);
  for (int i = 0; i < pool.count; ++i) {
    auto* ftp = static_cast<CFtpControlConnection*>(pool.GetAt(i));
    if (ftp->IsActive() == 0) continue;
    if (ftp->dataSocket != nullptr && ftp->dataSocket->handle >= 0) set.Add(ftp->dataSocket->handle, true);
    if (ftp->listenSocket != nullptr && ftp->listenSocket->handle >= 0)
      set.Add(ftp->listenSocket->handle, true);
  }
}

int CFtpClientMultiplexer::ClearFinishedJobs() {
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
  job->SetServer(host, port, localDataPort == 0 ? 1 : 0);
  if (portAddress != nullptr && *portAddress != '\0' && localDataPort > 0) {
    job->portAddress.Set(portAddress);
    job->localDataPort = localDataPort;
  }
  CQueuedJob* holder = job.release();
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
