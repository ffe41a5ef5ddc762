#pragma once

#include <string>

namespace vireloft::platform {

// An exclusive advisory lock (flock) on a file, shared by every process that
// opens the same path. The file is created with mode 0600 in a folder only the
// service account can write, so no other account can open it and block the
// service. Not thread-safe: the owner serialises calls.
class CLockFile {
 public:
  CLockFile() = default;
  ~CLockFile();
  CLockFile(const CLockFile&) = delete;
  CLockFile& operator=(const CLockFile&) = delete;

  // Opens (creating) the file; false when it cannot be opened.
  bool Open(const std::string& path);
  bool IsOpen() const { return fd_ >= 0; }
  // One attempt without waiting; true when this object now holds the lock.
  bool TryLock();
  void Unlock();
  void Close();

 private:
  int fd_ = -1;
  bool locked_ = false;
};

// The folder that named locks live in: the working folder unless set.
std::string LockFolder();
void SetLockFolder(const std::string& folder);
// The lock file of a lock name: the name's path separators and colons become
// '_', so a path used as a name stays one file inside the lock folder.
std::string LockFilePath(const std::string& name);

}  // namespace vireloft::platform
