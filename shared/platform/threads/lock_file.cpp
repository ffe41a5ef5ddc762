#include "shared/platform/threads/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "shared/platform/process/program.h"

namespace vireloft::platform {
namespace {

std::mutex g_folderMutex;  // guards g_folder
std::string g_folder;

}  // namespace

CLockFile::~CLockFile() { Close(); }

bool CLockFile::Open(const std::string& path) {
  Close();
  do {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd_ < 0 && errno == EINTR);
  return fd_ >= 0;
}

bool CLockFile::TryLock() {
  if (fd_ < 0) return false;
  if (locked_) return true;
  int rc;
  do {
    rc = flock(fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  locked_ = rc == 0;
  return locked_;
}

void CLockFile::Unlock() {
  if (fd_ < 0 || !locked_) return;
  flock(fd_, LOCK_UN);
  locked_ = false;
}

void CLockFile::Close() {
  if (fd_ < 0) return;
  Unlock();
  close(fd_);
  fd_ = -1;
}

std::string LockFolder() {
  std::lock_guard<std::mutex> guard(g_folderMutex);
  return g_folder.empty() ? ExecutableFolder() : g_folder;
}

void SetLockFolder(const std::string& folder) {
  std::lock_guard<std::mutex> guard(g_folderMutex);
  g_folder = folder;
}

std::string LockFilePath(const std::string& name) {
  std::string file = name;
  for (char& c : file) {
    if (c == '/' || c == '\\' || c == ':') c = '_';
  }
  if (file.empty() || file == "." || file == "..") file = "_" + file;
  return LockFolder() + "/" + file + ".lock";
}

}  // namespace vireloft::platform
