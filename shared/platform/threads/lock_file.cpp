/*
 * Takes an exclusive lock on an open file descriptor and works out the path of a named lock. Open
 * has to succeed before TryLock can, and Close, which the destructor also runs, unlocks before it
 * closes. The lock folder is process-wide state behind its own mutex.
 */
#include "shared/platform/threads/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "shared/platform/env/env.h"
#include "shared/platform/process/program.h"
#include "shared/platform/thread_annotations.h"

namespace vireloft::platform {
namespace {

CMutex g_folderMutex;
std::string g_folder GUARDED_BY(g_folderMutex);

}  // namespace

CLockFile::~CLockFile() { Close(); }

bool CLockFile::Open(const std::string& path) {
  // Reopening first drops the lock and descriptor held so far, so neither leaks.
  Close();
  fd_ = Env::Current()->Open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  return fd_ >= 0;
}

bool CLockFile::TryLock() {
  if (fd_ < 0) return false;
  if (locked_) return true;
  locked_ = Env::Current()->LockFile(fd_, LOCK_EX | LOCK_NB) == 0;
  return locked_;
}

void CLockFile::Unlock() {
  if (fd_ < 0 || !locked_) return;
  Env::Current()->LockFile(fd_, LOCK_UN);
  locked_ = false;
}

void CLockFile::Close() {
  if (fd_ < 0) return;
  Unlock();
  Env::Current()->Close(fd_);
  fd_ = -1;
}

std::string LockFolder() {
  CMutexLock guard(g_folderMutex);
  // An empty setting selects the executable's folder.
  return g_folder.empty() ? ExecutableFolder() : g_folder;
}

void SetLockFolder(const std::string& folder) {
  CMutexLock guard(g_folderMutex);
  g_folder = folder;
}

std::string LockFilePath(const std::string& name) {
  std::string file = name;
  for (char& c : file) {
    if (c == '/' || c == '\\' || c == ':') c = '_';
  }
  // The name ".." gives the file "_...lock", and an empty name gives "_.lock".
  if (file.empty() || file == "." || file == "..") file = "_" + file;
  return LockFolder() + "/" + file + ".lock";
}

}  // namespace vireloft::platform
