#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "shared/base/containers/bucket_table.h"
#include "shared/net/connection/client_multiplexer.h"
#include "shared/net/ftp/ftp_job.h"

namespace vireloft {

class CFtpControlConnection;

// Pauses before a failed upload of a job with retryUploads goes again: the
// first, doubled at each failure in a row up to the last.
inline constexpr int64_t kFtpRetryFirstSeconds = 5;
inline constexpr int64_t kFtpRetryLastSeconds = 300;

// The FTP pool "FTPClient": runs queued CFtpJobs on its control
// connections, one job per connection at a time, and keeps finished jobs
// until their owner has read the results and cleared them. One server's
// sessions never hold every connection: while all the wanted ones are busy,
// a job for a server that holds none gets a spare connection (at most as
// many spares as wanted connections), which goes once idle. One remote file
// has one upload at a time: a job whose upload's target another connection
// is writing waits, and a newer job takes over the waiting uploads of the
// same files (kFtpReplaced). A job with retryUploads whose uploads failed
// goes back to the queue until they are confirmed. Owns its queue (with
// the jobs), its connections and the set of folders it created. Main-loop
// thread only, no locks.
class CFtpClientMultiplexer : public CClientMultiplexer {
 public:
  explicit CFtpClientMultiplexer(int connectionCount);
  ~CFtpClientMultiplexer() override;

  bool OnConnectionError(CConnection* connection, int code, const char* text) override;
  void PrepareSelect(CSelectSet& set) override;
  CConnection* CreateConnection() override;
  bool ActivateConnection(CConnection* connection, CSelectSet* set) override;
  // Finishes the job the connection still holds, then gives it the next
  // due one (beyond the wanted count, only one for a server that holds no
  // connection); 1 when it did. A job whose log-in or PORT address cannot
  // go into a command fails here, before anything is sent.
  virtual int StartNextJob(CFtpControlConnection* connection);

  // Takes the job into the queue (nothing for null); uploads of waiting
  // jobs to the same files go to the newer one (those jobs finish when
  // nothing is left to them).
  void QueueJob(CFtpJob* job);
  // Finishes every job waiting for a retry, its unfinished operations
  // given kFtpReplaced with why.
  void DropRetryingJobs(const char* why);
  // Called when a job is put back for another attempt, its failed
  // operations still holding their results, with the pause before it.
  std::function<void(const CFtpJob& job, int64_t pause)> onRetry;

  // Removes the local files the finished jobs' operations were to remove
  // (those of failed operations are kept until now), then the jobs.
  int ClearFinishedJobs();
  // 1 when the path was new and is now in the created-folders set.
  int RememberFolder(const char* remotePath);
  int IsNewFolder(const char* remotePath);

  CFtpJobQueue queue;
  // Seconds a connection waits for one whole reply (kFtpReplyDeadline).
  int replyDeadline;

 private:
  // Connections other than skip that hold a job, all or those of the
  // job's server.
  int BusyConnections(const CFtpControlConnection* skip) const;
  // Whether a connection holds a job of job's server.
  bool ServerHeld(const CFtpJob& job) const;
  // Whether a connection holds a job that uploads to a file job uploads to.
  bool TargetHeld(const CFtpJob& job) const;
  // The first due waiting job none of whose files is being written (for a
  // spare, whose server holds no connection either), or null.
  CFtpJob* FirstStartable(int64_t now, bool spare) const;
  CFtpJob* TakeNextJob(int64_t now, bool spare);
  // A job its connection gave back: finished, or with failed uploads and
  // retryUploads set, back to the queue after its pause.
  void EndJob(CFtpJob* job);
  // Adds a spare connection when a waiting job needs one; drops idle ones.
  void AdjustSpares();

  bool TakeOwnSocketMoves() override;

  std::unique_ptr<CNamedItemTable> createdFolders_;
};

// Uploads one file with a temporary name through a pool of one connection,
// pumping it on the calling thread: passive mode unless a local data port
// is given. True when the job finished and the file is in place.
bool RunCommandLineFtp(const char* host, int port, const char* portAddress, int localDataPort,
                       const char* user, const char* password, const char* localFile, const char* remotePath,
                       int deleteLocal);

}  // namespace vireloft
