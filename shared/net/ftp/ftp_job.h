#pragma once

#include "shared/base/text/str_buf.h"
#include "shared/net/jobs/job.h"
#include "shared/net/jobs/job_queue.h"

namespace vireloft {

// The FTP pool shares the job classes of the HTTP pool: one queue with one
// set of rules, and the same masked password in the text forms.
using CFtpNetJob = CNetJob;
using CFtpQueuedJob = CQueuedJob;
using CFtpJobQueue = CJobQueue;

// An operation a newer upload to the same file took over before it ran.
inline constexpr int kFtpReplaced = -13;

// Temporary-name flag of AddOperation: the remote path, a random tag and
// "_", so no two uploads of one file share a name.
inline constexpr int kFtpOwnTemporaryName = 2;

// Operation types.
inline constexpr int kFtpStore = 0;
inline constexpr int kFtpRetrieve = 1;
inline constexpr int kFtpChangeDir = 2;
inline constexpr int kFtpMakeDir = 3;

// One step of an FTP job with its own result. An operation that never ran
// reports -2 "Couldn't connect". Owned by its job's operation list.
class CFtpOperation : public CJob {
 public:
  CFtpOperation();

  int type = kFtpStore;
  CStrBuf localPath;
  CStrBuf remotePath;
  CStrBuf temporaryName;  // empty, or the remote path and "_"
  // Remove the local file once the operation has succeeded; a failed
  // operation's file stays until its finished job is cleared.
  int deleteLocal = 0;
  // Set when the server would not rename over the published file, which
  // was deleted to make room.
  int replacedByDelete = 0;
};

// One visit to an FTP server: where, how to log in, passive or active, and
// the operations in order. Built by its owner, then owned by the queue.
// Main-loop thread only.
class CFtpJob : public CFtpNetJob {
 public:
  CFtpJob();

  void SetServer(const char* serverHost, int serverPort, int passiveFlag);
  void SetLogin(const char* loginUser, const char* loginPassword, const char* loginAccount);
  void SetFirewall(const char* host, int port, const char* user, const char* password, int type);
  // Nothing when either path is empty. A temporary flag of 1 names the
  // temporary file remote + "_", kFtpOwnTemporaryName remote + ".<tag>_".
  void AddOperation(int type, const char* local, const char* remote, int deleteLocalFlag, int temporaryFlag);
  // CWD and MKD for every folder of path under base, in order.
  void AddMakeDirs(const char* base, const char* path);
  // The folders, then a STOR with a temporary name for every file, recursing
  // into sub-folders.
  void AddFolderUpload(const char* localFolder, const char* base, const char* subPath);
  // The job's own result, and every unfinished operation's.
  void FailAll(int code, const char* text, int flag);
  CFtpOperation* Operation(int index) const;

  CStrBuf name;
  CStrBuf serverLabel;
  int passive = 1;
  int localDataPort = 0;
  CStrBuf portAddress;
  CStrBuf account;
  CStrBuf firewallUser;
  CStrBuf firewallPassword;
  CStrBuf firewallHost;
  int firewallPort = 0;
  int firewallLoginType = 0;
  // Rename uploads into place even when no size check (SIZE, the final
  // reply's count, MLST, a listing) could confirm them.
  int acceptUnverifiedSize = 0;
  // A failed upload goes again on its own, after a pause that doubles
  // (kFtpRetryFirstSeconds to kFtpRetryLastSeconds), until the server
  // confirms it; the pause of the last retry.
  int retryUploads = 0;
  int64_t retryPause = 0;
};

}  // namespace vireloft
