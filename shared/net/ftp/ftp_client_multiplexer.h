#pragma once

#include <memory>

#include "shared/base/containers/bucket_table.h"
#include "shared/net/connection/client_multiplexer.h"
#include "shared/net/ftp/ftp_job.h"

namespace vireloft {

class CFtpControlConnection;

// The FTP pool "FTPClient": runs queued CFtpJobs on its control
// connections, one job per connection at a time, and keeps finished jobs
// until their owner has read the results and cleared them. One server's
// sessions never hold every connection: while all the wanted ones are busy,
// a job for a server that holds none gets a spare connection (at most as
// many spares as wanted connections), which goes once idle. Owns its queue
// (with the jobs), its connections and the set of folders it created.
// Main-loop thread only, no locks.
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
  // The first due waiting job whose server holds no connection, or null.
  CFtpJob* FirstSpareJob(int64_t now) const;
  CFtpJob* TakeNextJob(int64_t now, bool spare);
  // Adds a spare connection when a waiting job needs one; drops idle ones.
  void AdjustSpares();

  std::unique_ptr<CNamedItemTable> createdFolders_;
};

// Uploads one file with a temporary name through a pool of one connection,
// pumping it on the calling thread: passive mode unless a local data port
// is given. True when the job finished and the file is in place.
bool RunCommandLineFtp(const char* host, int port, const char* portAddress, int localDataPort,
                       const char* user, const char* password, const char* localFile, const char* remotePath,
                       int deleteLocal);

}  // namespace vireloft
