/*
 * Fills an FTP job with its server, log-in and ordered list of operations; nothing is sent from
 * here. Callers set the server, log-in and firewall, then append operations. AddFolderUpload walks
 * a local folder and uses AddMakeDirs to queue the folder steps ahead of the files inside. Both
 * end in AddOperation, which checks the paths and gives each new operation to the job's list.
 */
#include "shared/net/ftp/ftp_job.h"

#include <cstdint>
#include <memory>
#include <string>

#include "shared/base/io/dir_iterator.h"
#include "shared/platform/random/random_bytes.h"
#include "shared/platform/time/clock.h"

namespace vireloft {

CFtpOperation::CFtpOperation() {
  kind = 1;
  status = kJobWaiting;
  resultCode = -2;
  resultText.Set("Couldn't connect");
}

CFtpJob::CFtpJob() { port = 21; }

void CFtpJob::SetServer(const char* serverHost, int serverPort, int passiveFlag) {
  host.Set(serverHost != nullptr ? serverHost : "");
  port = serverPort;
  tls = 0;
  passive = passiveFlag;
  // The default port is left out of the label: port 21 gives just the host, port 2121 gives
  // host:2121.
  if (port == 21)
    serverLabel.Set(host.c_str());
  else
    serverLabel.Format("%s:%ld", host.c_str(), long(port));
}

void CFtpJob::SetLogin(const char* loginUser, const char* loginPassword, const char* loginAccount) {
  loginType = 0;
  user.Set(loginUser != nullptr ? loginUser : "");
  password.Set(loginPassword != nullptr ? loginPassword : "");
  account.Set(loginAccount != nullptr ? loginAccount : "");
}

void CFtpJob::SetFirewall(const char* fwHost, int fwPort, const char* fwUser, const char* fwPassword,
                          int type) {
  firewallHost.Set(fwHost != nullptr ? fwHost : "");
  firewallPort = fwPort;
  firewallUser.Set(fwUser != nullptr ? fwUser : "");
  firewallPassword.Set(fwPassword != nullptr ? fwPassword : "");
  firewallLoginType = type;
}

void CFtpJob::AddOperation(int type, const char* local, const char* remote, int deleteLocalFlag,
                           int temporaryFlag) {
  if (local == nullptr || *local == '\0' || remote == nullptr || *remote == '\0') return;
  auto operation = std::make_unique<CFtpOperation>();
  operation->type = type;
  operation->remotePath.Set(remote);
  if (temporaryFlag == kFtpOwnTemporaryName) {
    // Random, so a restarted run does not reuse a name either.
    static uint32_t fallback = 0;
    // Without random bytes the tag comes from the clock, and the counter keeps two names apart
    // even at the same clock value. Tag 0x1a2b turns page.html into page.html.00001a2b_.
    uint32_t tag = 0;
    if (!platform::RandomBytes(&tag, sizeof tag))
      tag = uint32_t(platform::WallClockNow()) * 2654435761u + ++fallback;
    operation->temporaryName.Format("%s.%08x_", remote, unsigned(tag));
  } else if (temporaryFlag != 0) {
    operation->temporaryName.Format("%s_", remote);
  }
  operation->localPath.Set(local);
  operation->deleteLocal = deleteLocalFlag;
  CQueuedJob::AddOperation(operation.release());
}

void CFtpJob::AddMakeDirs(const char* base, const char* path) {
  if (base == nullptr || *base == '\0' || path == nullptr || *path == '\0') return;
  std::string current(base);
  for (char& c : current)
    if (c == '\\') c = '/';
  if (current.back() != '/') current += '/';
  std::string folder;
  // Expects current to end in "/" and leaves it so. Base /www with path a/b queues CWD /www/, MKD
  // /www/a, CWD /www/a/, MKD /www/a/b.
  auto addFolder = [&]() {
    if (folder.empty()) return;
    // The remote path doubles as the local one, since AddOperation drops an operation with an
    // empty local path.
    AddOperation(kFtpChangeDir, current.c_str(), current.c_str(), 0, 0);
    current += folder;
    AddOperation(kFtpMakeDir, current.c_str(), current.c_str(), 0, 0);
    current += '/';
    folder.clear();
  };
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\')
      addFolder();
    else
      folder += *p;
  }
  addFolder();
}

void CFtpJob::AddFolderUpload(const char* localFolder, const char* base, const char* subPath) {
  if (localFolder == nullptr || base == nullptr || subPath == nullptr) return;
  // Each recursion queues its whole sub-path again, so MKD of a parent folder is repeated for each
  // sub-folder below it.
  AddMakeDirs(base, subPath);
  CDirIterator folder(localFolder);
  for (CDiskItem* entry = folder.First(); entry != nullptr; entry = folder.Next()) {
    std::string full = entry->GetPath() != nullptr ? entry->GetPath() : "";
    bool isFolder = entry->kind == CDiskItem::kFolder;
    folder.RecycleEntry(entry);
    while (!full.empty() && full.back() == '/') full.pop_back();
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is the
    // leaf.
    std::string leaf = full.substr(full.find_last_of('/') + 1);
    if (leaf.empty()) continue;
    if (isFolder) {
      AddFolderUpload(full.c_str(), base, (std::string(subPath) + "/" + leaf).c_str());
    } else {
      // base and sub-path are joined with one "/", as AddMakeDirs does.
      std::string remote = base;
      if (remote.empty() || (remote.back() != '/' && remote.back() != '\\')) remote += '/';
      remote += std::string(subPath) + "/" + leaf;
      AddOperation(kFtpStore, full.c_str(), remote.c_str(), 0, 1);
    }
  }
}

void CFtpJob::FailAll(int code, const char* text, int flag) {
  CJob::SetResult(code, text, kJobResultSet);
  // Finished operations keep their own result. flag reaches only the others, as the job itself
  // takes kJobResultSet.
  for (int i = 0; i < OperationCount(); ++i) {
    CJob* operation = operations->GetAt(i);
    if (operation != nullptr && operation->status != kJobFinished) operation->SetResult(code, text, flag);
  }
}

CFtpOperation* CFtpJob::Operation(int index) const {
  if (operations == nullptr || index < 0 || index >= operations->count) return nullptr;
  // The cast relies on the list holding CFtpOperation objects, which is what AddOperation puts in.
  return static_cast<CFtpOperation*>(operations->GetAt(index));
}

}  // namespace vireloft
