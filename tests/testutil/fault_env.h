#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shared/platform/env/env.h"

namespace vireloft::testing {

// A platform seam for durability tests: it fails the Nth call of one kind
// (write, fsync or syncfs, rename or close) with a chosen errno, records the mode each
// file was created with, and can drop every byte that was not synced, as a
// power cut would. Install it with platform::ScopedEnv. Thread-safe.
class FaultEnv : public platform::EnvWrapper {
 public:
  enum Op { kWrite, kSync, kRename, kClose, kOpCount };

  FaultEnv() : EnvWrapper(platform::Env::Default()) {}

  static constexpr Op kOps[] = {kWrite, kSync, kRename, kClose};
  static const char* OpName(Op op) {
    static const char* const kNames[] = {"write", "fsync", "rename", "close"};
    return kNames[op];
  }

  // The nth call of op from now on (1 = the next one) fails with error;
  // n = 0 stops failing.
  void FailNth(Op op, int n, int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    failAt_[op] = n == 0 ? 0 : counts_[op] + n;
    error_[op] = error;
  }
  // Calls of op seen so far.
  int Count(Op op) {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[op];
  }
  // The permission bits a file was created with (-1: not created here).
  int CreatedMode(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = createdModes_.find(path);
    return it == createdModes_.end() ? -1 : int(it->second);
  }

  // Every file created through this seam with its creation mode.
  std::map<std::string, uint32_t> CreatedModes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return createdModes_;
  }

  // Cuts every file written through this seam back to its length at its
  // last fsync and removes files created here and never synced. Folders are
  // not modelled: a finished rename counts as durable.
  void DropUnsyncedData() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [path, file] : files_) {
      if (!file.everSynced && file.created) {
        ::unlink(path.c_str());
      } else if (file.dirty) {
        ::truncate(path.c_str(), off_t(file.syncedSize));
      }
    }
    files_.clear();
  }

  int Open(const char* path, int flags, uint32_t mode) override {
    struct stat st {};
    bool existed = ::stat(path, &st) == 0;
    int fd = target()->Open(path, flags, mode);
    if (fd < 0) return fd;
    std::lock_guard<std::mutex> lock(mutex_);
    if ((flags & O_TMPFILE) == O_TMPFILE) {
      // An unnamed file: new, known by its descriptor until it is linked.
      std::string name = std::string(path) + "/(unnamed " + std::to_string(fd) + ")";
      open_[fd] = name;
      files_[name].created = true;
      createdModes_[name] = mode & 07777;
    } else if ((flags & O_ACCMODE) == O_RDONLY) {
      // A reader can sync what a writer wrote.
      readers_[fd] = path;
    } else {
      std::string name = path;
      open_[fd] = name;
      File& file = files_[name];
      if (!existed) {
        file.created = true;
        createdModes_[name] = mode & 07777;
      } else if (!file.dirty) {
        file.syncedSize = (flags & O_TRUNC) != 0 ? 0 : int64_t(st.st_size);
        file.dirty = (flags & O_TRUNC) != 0;
      }
    }
    return fd;
  }
  ssize_t Write(int fd, const void* bytes, size_t count) override {
    if (int error = Fault(kWrite)) return Fail(error);
    ssize_t n = target()->Write(fd, bytes, count);
    if (n > 0) MarkDirty(fd);
    return n;
  }
  ssize_t WriteAt(int fd, const void* bytes, size_t count, int64_t offset) override {
    if (int error = Fault(kWrite)) return Fail(error);
    ssize_t n = target()->WriteAt(fd, bytes, count, offset);
    if (n > 0) MarkDirty(fd);
    return n;
  }
  int Truncate(int fd, int64_t size) override {
    MarkDirty(fd);
    return target()->Truncate(fd, size);
  }
  int Sync(int fd) override {
    if (int error = Fault(kSync)) return Fail(error);
    int rc = target()->Sync(fd);
    if (rc == 0) {
      struct stat st {};
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = open_.find(fd);
      auto reader = readers_.find(fd);
      auto written = reader != readers_.end() ? files_.find(reader->second) : files_.end();
      if (it != open_.end() && ::fstat(fd, &st) == 0) {
        File& file = files_[it->second];
        file.syncedSize = st.st_size;
        file.dirty = false;
        file.everSynced = true;
      } else if (written != files_.end() && ::fstat(fd, &st) == 0) {
        written->second.syncedSize = st.st_size;
        written->second.dirty = false;
        written->second.everSynced = true;
      }
    }
    return rc;
  }
  // A file system's sync counts (and fails) as an fsync and makes every
  // file written through this seam durable.
  int SyncFileSystem(int fd) override {
    if (int error = Fault(kSync)) return Fail(error);
    int rc = target()->SyncFileSystem(fd);
    if (rc == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& [path, file] : files_) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;
        file.syncedSize = st.st_size;
        file.dirty = false;
        file.everSynced = true;
      }
    }
    return rc;
  }
  // Only closes of descriptors open for writing count and fail: closing a
  // reader loses nothing.
  int Close(int fd) override {
    bool writer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      writer = open_.erase(fd) > 0;
      readers_.erase(fd);
    }
    // The descriptor is gone even when close reports an error, as on Linux.
    int error = writer ? Fault(kClose) : 0;
    int rc = target()->Close(fd);
    return error != 0 ? Fail(error) : rc;
  }
  // An exchange counts as a rename: the two names swap their objects.
  int Exchange(const char* first, const char* second) override {
    if (int error = Fault(kRename)) return Fail(error);
    int rc = target()->Exchange(first, second);
    if (rc == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      auto a = files_.extract(first);
      auto b = files_.extract(second);
      if (!a.empty()) {
        a.key() = second;
        files_.insert(std::move(a));
      }
      if (!b.empty()) {
        b.key() = first;
        files_.insert(std::move(b));
      }
    }
    return rc;
  }
  int Rename(const char* from, const char* to, bool replace) override {
    if (int error = Fault(kRename)) return Fail(error);
    int rc = target()->Rename(from, to, replace);
    if (rc == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = files_.find(from);
      files_.erase(to);
      if (it != files_.end()) {
        files_[to] = it->second;
        files_.erase(it);
      }
      for (auto& [fd, name] : open_)
        if (name == from) name = to;
      for (auto& [fd, name] : readers_)
        if (name == from) name = to;
    }
    return rc;
  }

  // Naming an unnamed file counts (and fails) as a rename: the file takes
  // the name.
  int LinkDescriptor(int fd, const char* to) override {
    if (int error = Fault(kRename)) return Fail(error);
    int rc = target()->LinkDescriptor(fd, to);
    if (rc == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = open_.find(fd);
      if (it != open_.end()) {
        auto file = files_.extract(it->second);
        files_.erase(to);
        if (!file.empty()) {
          file.key() = to;
          files_.insert(std::move(file));
        }
        auto mode = createdModes_.extract(it->second);
        if (!mode.empty()) {
          mode.key() = to;
          createdModes_.insert_or_assign(to, mode.mapped());
        }
        it->second = to;
      }
    }
    return rc;
  }

 private:
  struct File {
    int64_t syncedSize = 0;
    bool dirty = false;
    bool created = false;
    bool everSynced = false;
  };

  // The errno the call fails with, 0 when it goes through.
  int Fault(Op op) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[op];
    return failAt_[op] != 0 && counts_[op] == failAt_[op] ? error_[op] : 0;
  }
  static int Fail(int error) {
    errno = error;
    return -1;
  }
  void MarkDirty(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = open_.find(fd);
    if (it != open_.end()) files_[it->second].dirty = true;
  }

  std::mutex mutex_;
  int counts_[kOpCount] = {};
  int failAt_[kOpCount] = {};
  int error_[kOpCount] = {};
  std::map<int, std::string> open_;     // descriptors open for writing
  std::map<int, std::string> readers_;  // and for reading only
  std::map<std::string, File> files_;
  std::map<std::string, uint32_t> createdModes_;
};

}  // namespace vireloft::testing
