#include "shared/platform/fs/file_system.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vireloft::platform {
namespace {

// Owns a descriptor; closes it on destruction.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes and reports the close result (a failed close can mean lost data).
  bool Close() {
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool WriteAll(int fd, const char* bytes, size_t count) {
  while (count > 0) {
    ssize_t n = ::write(fd, bytes, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes += n;
    count -= size_t(n);
  }
  return true;
}

std::string FolderOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return ".";
  if (slash == path) return "/";
  return std::string(path, size_t(slash - path));
}

// Creates a uniquely named file beside target; returns its descriptor.
int CreateSibling(const char* target, std::string* name) {
  *name = FolderOf(target) + "/.tmpXXXXXX";
  return ::mkostemp(name->data(), O_CLOEXEC);
}

bool CopyContent(int in, int out) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (!WriteAll(out, buffer, size_t(n))) return false;
  }
}

}  // namespace

bool StatFile(const char* path, FsStat* out) {
  if (path == nullptr || *path == '\0') {
    errno = ENOENT;
    return false;
  }
  struct statx sx {};
  if (::statx(AT_FDCWD, path, 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
  out->device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out->inode = sx.stx_ino;
  out->mode = sx.stx_mode;
  out->links = sx.stx_nlink;
  out->user = sx.stx_uid;
  out->group = sx.stx_gid;
  out->rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  out->size = int64_t(sx.stx_size);
  out->accessTime = sx.stx_atime.tv_sec;
  out->writeTime = sx.stx_mtime.tv_sec;
  out->creationTime = (sx.stx_mask & STATX_BTIME) != 0 ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec;
  return true;
}

bool LstatExists(const char* path) {
  struct stat st {};
  return path != nullptr && ::lstat(path, &st) == 0;
}

bool CopyFile(const char* source, const char* target, bool replace) {
  Fd in(::open(source, O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return false;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  if (!replace && LstatExists(target)) {
    errno = EEXIST;
    return false;
  }
  std::string temp;
  Fd out(CreateSibling(target, &temp));
  if (out.get() < 0) return false;
  bool ok = CopyContent(in.get(), out.get()) && ::fchmod(out.get(), st.st_mode & 07777) == 0 &&
            ::fsync(out.get()) == 0;
  ok = out.Close() && ok;
  if (ok) {
    if (replace) {
      ok = ::rename(temp.c_str(), target) == 0;
    } else {
      // link() refuses an existing target, so a file that appeared
      // meanwhile is not replaced.
      ok = ::link(temp.c_str(), target) == 0;
      int saved = errno;
      ::unlink(temp.c_str());
      errno = saved;
      return ok;
    }
  }
  if (!ok) {
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
  }
  return ok;
}

bool MoveFile(const char* source, const char* target, bool replace) {
  int rc =
      replace ? ::rename(source, target) : ::renameat2(AT_FDCWD, source, AT_FDCWD, target, RENAME_NOREPLACE);
  if (rc == 0) return true;
  if (errno == EINVAL && !replace) {
    // File systems without RENAME_NOREPLACE: link refuses an existing target.
    if (::link(source, target) == 0) return ::unlink(source) == 0;
    if (errno != EXDEV) return false;
  }
  if (errno != EXDEV) return false;
  if (!CopyFile(source, target, replace)) return false;
  return ::unlink(source) == 0;
}

bool SetFileTimes(const char* path, int64_t accessTime, int64_t writeTime) {
  struct timespec times[2] = {{time_t(accessTime), 0}, {time_t(writeTime), 0}};
  return ::utimensat(AT_FDCWD, path, times, 0) == 0;
}

bool SetWritable(const char* path, bool writable) {
  struct stat st {};
  if (::stat(path, &st) != 0) return false;
  mode_t mode = st.st_mode & 07777;
  mode = writable ? (mode | S_IWUSR) : (mode & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH));
  return ::chmod(path, mode) == 0;
}

int ProbeReadAccess(const char* path) {
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  // A read lease is refused while any descriptor has the file open for
  // writing; only the owner may take one, so other refusals say nothing.
  if (::fcntl(fd.get(), F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
  } else if (errno == EAGAIN || errno == EBUSY) {
    return EBUSY;
  }
  return 0;
}

bool DiskSpace(const char* path, uint64_t* total, uint64_t* availableToCaller, uint64_t* free) {
  struct statvfs sv {};
  if (::statvfs(path, &sv) != 0) return false;
  *total = uint64_t(sv.f_blocks) * sv.f_frsize;
  *availableToCaller = uint64_t(sv.f_bavail) * sv.f_frsize;
  *free = uint64_t(sv.f_bfree) * sv.f_frsize;
  return true;
}

bool ReplaceFileAtomically(const char* target, const void* bytes, size_t count) {
  std::string temp;
  Fd out(CreateSibling(target, &temp));
  if (out.get() < 0) return false;
  struct stat st {};
  mode_t mode;
  if (::stat(target, &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  bool ok = ::fchmod(out.get(), mode) == 0 && WriteAll(out.get(), static_cast<const char*>(bytes), count) &&
            ::fsync(out.get()) == 0;
  ok = out.Close() && ok;
  ok = ok && ::rename(temp.c_str(), target) == 0;
  if (!ok) {
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
  }
  return ok;
}

std::string CurrentFolder() {
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof(buffer)) == nullptr) return {};
  return buffer;
}

std::string TempFolder() {
  const char* dir = std::getenv("TMPDIR");
  std::string folder = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

}  // namespace vireloft::platform
