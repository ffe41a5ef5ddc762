#include "shared/platform/fs/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/platform/handles/handles.h"
#include "shared/platform/random/random_bytes.h"

namespace vireloft::platform {
namespace {

constexpr int kMaxLinkHops = 40;  // as the kernel's own limit

// A large buffer goes to the kernel a piece at a time: the page cache takes
// a write of 2 MiB or more into huge pages, which made an 11 MB page's
// write about 30 ms instead of 5 (bench/FAST_PATHS.md).
constexpr size_t kWritePieceBytes = size_t{1} << 20;

bool WriteAll(Env* env, int fd, const char* bytes, size_t count) {
  while (count > 0) {
    ssize_t n = env->Write(fd, bytes, std::min(count, kWritePieceBytes));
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

// The file a path finally names: symbolic links followed (also to a target
// that does not exist yet), relative link texts taken from the link's
// folder. False with ELOOP for a cycle. *exists tells whether that file is
// there, *st then holds its status (the last lstat, which follows nothing
// more).
bool FollowLinks(Env* env, std::string path, std::string* out, FsStat* st, bool* exists) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    *exists = env->Stat(path.c_str(), st, false) == 0;
    if (!*exists || !S_ISLNK(st->mode)) {
      *out = path;
      return true;
    }
    std::string link;
    if (env->ReadLink(path.c_str(), &link) != 0) return false;
    path = !link.empty() && link[0] == '/' ? link : ParentFolder(path) + "/" + link;
  }
  errno = ELOOP;
  return false;
}

// Random bytes for temporary names, drawn from the system's generator a
// block at a time: a name needs no call of its own.
bool NameBytes(unsigned char* out, size_t count) {
  thread_local unsigned char pool[96];
  thread_local size_t left = 0;
  if (count > sizeof(pool)) return RandomBytes(out, count);
  if (left < count) {
    if (!RandomBytes(pool, sizeof(pool))) return false;
    left = sizeof(pool);
  }
  std::memcpy(out, pool + sizeof(pool) - left, count);
  left -= count;
  return true;
}

// A new file beside its target is named this prefix and as many random
// bytes in hex.
constexpr char kSiblingPrefix[] = ".tmp";
constexpr size_t kSiblingRandomBytes = 6;
constexpr char kLowerHex[] = "0123456789abcdef";

// Creates a new, uniquely named file beside target with the given mode (the
// kernel applies the umask to it); its descriptor, or -1.
int CreateSibling(Env* env, const std::string& target, uint32_t mode, std::string* name) {
  std::string folder = ParentFolder(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[kSiblingRandomBytes];
    if (!NameBytes(random, sizeof(random))) return -1;
    char suffix[2 * kSiblingRandomBytes];
    for (size_t i = 0; i < kSiblingRandomBytes; ++i) {
      suffix[2 * i] = kLowerHex[random[i] >> 4];
      suffix[2 * i + 1] = kLowerHex[random[i] & 15];
    }
    *name = folder + "/" + kSiblingPrefix;
    name->append(suffix, sizeof(suffix));
    int fd = env->Open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

bool CopyContent(Env* env, int in, int out) {
  char buffer[65536];
  for (;;) {
    ssize_t n = env->Read(in, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (!WriteAll(env, out, buffer, size_t(n))) return false;
  }
}

void RemoveKeepingErrno(Env* env, const std::string& path) {
  int saved = errno;
  env->Unlink(path.c_str());
  errno = saved;
}

}  // namespace

bool StatFile(const char* path, FsStat* out) { return Env::Current()->Stat(path, out, true) == 0; }

bool LstatExists(const char* path) {
  FsStat st;
  return path != nullptr && Env::Current()->Stat(path, &st, false) == 0;
}

bool CopyFile(const char* source, const char* target, bool replace) {
  Env* env = Env::Current();
  UniqueFd in(env->Open(source, O_RDONLY | O_CLOEXEC, 0));
  if (!in.valid()) return false;
  FsStat st;
  if (env->StatDescriptor(in.get(), &st) != 0) return false;
  if (S_ISDIR(st.mode)) {
    errno = EISDIR;
    return false;
  }
  if (!replace && LstatExists(target)) {
    errno = EEXIST;
    return false;
  }
  std::string temp;
  UniqueFd out(CreateSibling(env, target, 0600, &temp));
  if (!out.valid()) return false;
  bool ok = CopyContent(env, in.get(), out.get()) &&
            env->ChangeDescriptorMode(out.get(), st.mode & 07777) == 0 && env->Sync(out.get()) == 0;
  ok = out.Close() && ok;
  if (ok) {
    if (replace) {
      ok = env->Rename(temp.c_str(), target, true) == 0;
    } else {
      // link() refuses an existing target, so a file that appeared
      // meanwhile is not replaced.
      ok = env->Link(temp.c_str(), target) == 0;
      RemoveKeepingErrno(env, temp);
      return ok;
    }
  }
  if (!ok) RemoveKeepingErrno(env, temp);
  return ok;
}

bool MoveFile(const char* source, const char* target, bool replace) {
  Env* env = Env::Current();
  if (env->Rename(source, target, replace) == 0) return true;
  if (errno != EXDEV) return false;
  if (!CopyFile(source, target, replace)) return false;
  return env->Unlink(source) == 0;
}

bool SyncPath(const char* path) {
  Env* env = Env::Current();
  // A file is synced through a writer where it may be opened for writing,
  // else through a reader (Linux syncs the file either way).
  FsStat st;
  if (env->Stat(path, &st, true) != 0) return false;
  UniqueFd fd(S_ISREG(st.mode) ? env->Open(path, O_WRONLY | O_CLOEXEC, 0) : -1);
  if (!fd.valid()) fd.Reset(env->Open(path, O_RDONLY | O_CLOEXEC, 0));
  if (!fd.valid()) return false;
  bool ok = env->Sync(fd.get()) == 0;
  return fd.Close() && ok;
}

bool CopyFileRange(int in, int64_t inOffset, int out, int64_t* outOffset, int64_t count) {
  if (in < 0 || out < 0 || outOffset == nullptr || inOffset < 0 || count < 0) {
    errno = EINVAL;
    return false;
  }
  loff_t from = inOffset;
  loff_t to = *outOffset;
  int64_t left = count;
  while (left > 0) {
    ssize_t n = ::copy_file_range(in, &from, out, &to, size_t(left), 0);
    if (n > 0) {
      left -= n;
      continue;
    }
    if (n == 0) {
      errno = ENODATA;
      *outOffset = to;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
      *outOffset = to;
      return false;
    }
    break;
  }
  *outOffset = to;
  if (left == 0) return true;
  // the plain way: read and write through the seam
  Env* env = Env::Current();
  char buffer[65536];
  while (left > 0) {
    if (env->Seek(in, from, SEEK_SET) < 0) return false;
    ssize_t n = env->Read(in, buffer, size_t(std::min<int64_t>(left, int64_t(sizeof buffer))));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENODATA;
      return false;
    }
    if (env->Seek(out, to, SEEK_SET) < 0) return false;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = env->Write(out, buffer + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
    from += n;
    to += n;
    *outOffset = to;
    left -= n;
  }
  return true;
}

bool ReadFullyAt(int fd, void* buffer, size_t count, int64_t offset) {
  Env* env = Env::Current();
  auto* out = static_cast<char*>(buffer);
  while (count > 0) {
    ssize_t n = env->ReadAt(fd, out, count, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = 0;
      return false;
    }
    out += n;
    count -= size_t(n);
    offset += n;
  }
  return true;
}

bool WriteFullyAt(int fd, const void* bytes, size_t count, int64_t offset) {
  Env* env = Env::Current();
  const auto* in = static_cast<const char*>(bytes);
  while (count > 0) {
    ssize_t n = env->WriteAt(fd, in, count, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    in += n;
    count -= size_t(n);
    offset += n;
  }
  return true;
}

bool SyncDescriptor(int fd) { return Env::Current()->Sync(fd) == 0; }

bool ExchangePaths(const char* first, const char* second) {
  if (first == nullptr || second == nullptr) {
    errno = ENOENT;
    return false;
  }
  return Env::Current()->Exchange(first, second) == 0;
}

std::string ParentFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool SyncParentFolder(const char* path) {
  std::string text = path != nullptr ? path : "";
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return SyncPath(ParentFolder(text).c_str());
}

bool SetFileTimes(const char* path, int64_t accessTime, int64_t writeTime) {
  return Env::Current()->SetTimes(path, accessTime, writeTime) == 0;
}

bool SetWritable(const char* path, bool writable) {
  FsStat st;
  if (!StatFile(path, &st)) return false;
  uint32_t mode = st.mode & 07777;
  mode = writable ? (mode | S_IWUSR) : (mode & ~uint32_t(S_IWUSR | S_IWGRP | S_IWOTH));
  return Env::Current()->ChangeMode(path, mode) == 0;
}

int ProbeReadAccess(const char* path) {
  Env* env = Env::Current();
  UniqueFd fd(env->Open(path, O_RDONLY | O_CLOEXEC, 0));
  if (!fd.valid()) return errno;
  // A read lease is refused while any descriptor has the file open for
  // writing; only the owner may take one, so other refusals say nothing.
  if (env->Control(fd.get(), F_SETLEASE, F_RDLCK) == 0) {
    env->Control(fd.get(), F_SETLEASE, F_UNLCK);
  } else if (errno == EAGAIN || errno == EBUSY) {
    return EBUSY;
  }
  return 0;
}

bool DiskSpace(const char* path, uint64_t* total, uint64_t* availableToCaller, uint64_t* free) {
  return Env::Current()->DiskSpace(path, total, availableToCaller, free) == 0;
}

namespace {

// The new file of a replacement written (and synced when asked) and closed;
// with device the file system's device too.
bool WriteSibling(Env* env, const char* target, std::span<const BytePiece> pieces, int mode,
                  Durability durability, bool device, PendingReplacement* out) {
  if (target == nullptr || *target == '\0') {
    errno = ENOENT;
    return false;
  }
  FsStat st;
  bool exists = false;
  if (!FollowLinks(env, target, &out->target, &st, &exists)) return false;
  // The temporary file is created with its final bits (or with the bits
  // new files get, less the umask, which the kernel applies): reading the
  // umask would change it for every thread for a moment.
  uint32_t createMode = mode != kKeepMode ? uint32_t(mode) : exists ? (st.mode & 07777) : 0666;
  UniqueFd file(CreateSibling(env, out->target, createMode, &out->temp));
  if (!file.valid()) return false;
  // The umask may have taken bits an existing file has, or a mode asks for.
  bool exact = mode != kKeepMode || exists;
  bool ok = !exact || env->ChangeDescriptorMode(file.get(), createMode) == 0;
  for (const BytePiece& piece : pieces)
    ok = ok && WriteAll(env, file.get(), static_cast<const char*>(piece.bytes), piece.count);
  ok = ok && (durability != Durability::kSynced || env->Sync(file.get()) == 0) &&
       (!device || env->StatDescriptor(file.get(), &st) == 0);
  // Its sync comes later; a file system that cannot start it early writes
  // it then.
  if (ok && durability == Durability::kStarted) env->StartWriteback(file.get());
  if (device) out->device = st.device;
  ok = file.Close() && ok;
  if (!ok) RemoveKeepingErrno(env, out->temp);
  return ok;
}

}  // namespace

bool ReplaceFileAtomically(const char* target, const void* bytes, size_t count, int mode,
                           Durability durability) {
  PendingReplacement file;
  const Durability sync = durability == Durability::kUnsynced ? durability : Durability::kSynced;
  const BytePiece whole{bytes, count};
  return WriteSibling(Env::Current(), target, std::span(&whole, 1), mode, sync, false, &file) &&
         CommitReplacement(file);
}

bool WriteReplacement(const char* target, const void* bytes, size_t count, int mode, Durability durability,
                      PendingReplacement* out) {
  const BytePiece whole{bytes, count};
  return WriteSibling(Env::Current(), target, std::span(&whole, 1), mode, durability, true, out);
}

bool WriteReplacement(const char* target, std::span<const BytePiece> pieces, int mode, Durability durability,
                      PendingReplacement* out) {
  return WriteSibling(Env::Current(), target, pieces, mode, durability, true, out);
}

bool SyncReplacement(const PendingReplacement& file) {
  Env* env = Env::Current();
  UniqueFd fd(env->Open(file.temp.c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (!fd.valid()) return false;
  bool ok = env->Sync(fd.get()) == 0;
  return fd.Close() && ok;
}

bool CommitReplacement(const PendingReplacement& file) {
  Env* env = Env::Current();
  if (env->Rename(file.temp.c_str(), file.target.c_str(), true) == 0) return true;
  RemoveKeepingErrno(env, file.temp);
  return false;
}

void DiscardReplacement(const PendingReplacement& file) { RemoveKeepingErrno(Env::Current(), file.temp); }

std::string PendingReplacementName(const PendingReplacement& file) {
  const size_t slash = file.temp.find_last_of('/');
  return slash == std::string::npos ? file.temp : file.temp.substr(slash + 1);
}

bool PendingReplacementNamed(const char* target, const std::string& name, PendingReplacement* out) {
  // As CreateSibling names them.
  constexpr size_t kPrefix = sizeof kSiblingPrefix - 1;
  if (name.size() != kPrefix + 2 * kSiblingRandomBytes || name.compare(0, kPrefix, kSiblingPrefix) != 0 ||
      name.find_first_not_of(kLowerHex, kPrefix) != std::string::npos)
    return false;
  FsStat st;
  bool exists = false;
  if (target == nullptr || *target == '\0' ||
      !FollowLinks(Env::Current(), target, &out->target, &st, &exists))
    return false;
  out->temp = ParentFolder(out->target) + "/" + name;
  out->device = exists ? st.device : 0;
  return true;
}

namespace {

// The named way of a new file: count bytes under a temporary name beside
// target (in temp), to be renamed; false with nothing left behind.
bool WriteNamedSibling(Env* env, const std::string& target, const char* bytes, size_t count,
                       std::string* temp) {
  UniqueFd named(CreateSibling(env, target, 0666, temp));
  if (!named.valid()) return false;
  bool ok = WriteAll(env, named.get(), bytes, count);
  ok = named.Close() && ok;
  if (!ok) RemoveKeepingErrno(env, *temp);
  return ok;
}

}  // namespace

UnlinkedFile::~UnlinkedFile() { Discard(); }

void UnlinkedFile::Discard() {
  unnamed_.Reset();
  if (!temp_.empty()) RemoveKeepingErrno(Env::Current(), temp_);
  temp_.clear();
  target_.clear();
  bytes_ = nullptr;
  count_ = 0;
}

bool WriteUnlinkedFile(const char* target, const void* bytes, size_t count, UnlinkedFile* out) {
  out->Discard();
  out->error_ = 0;
  if (target == nullptr || *target == '\0') {
    out->error_ = errno = ENOENT;
    return false;
  }
  Env* env = Env::Current();
  UniqueFd unnamed(env->Open(ParentFolder(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (unnamed.valid()) {
    if (!WriteAll(env, unnamed.get(), static_cast<const char*>(bytes), count)) {
      out->error_ = errno;
      return false;
    }
    out->unnamed_ = std::move(unnamed);
    out->target_ = target;
    out->bytes_ = static_cast<const char*>(bytes);
    out->count_ = count;
    return true;
  }
  if (errno == ENOENT || errno == ENOTDIR) {
    out->error_ = errno;
    return false;
  }
  // The folder takes no unnamed file: a temporary name, renamed later.
  std::string temp;
  if (!WriteNamedSibling(env, target, static_cast<const char*>(bytes), count, &temp)) {
    out->error_ = errno;
    return false;
  }
  out->temp_ = std::move(temp);
  out->target_ = target;
  return true;
}

bool LinkUnlinkedFile(UnlinkedFile& file) {
  Env* env = Env::Current();
  if (!file.unnamed_.valid() && file.temp_.empty()) {
    // Not written: the write's failure again.
    errno = file.error_ != 0 ? file.error_ : EBADF;
    return false;
  }
  const std::string target = file.target_;
  if (!file.temp_.empty()) {
    const bool ok = env->Rename(file.temp_.c_str(), target.c_str(), false) == 0;
    if (ok) file.temp_.clear();
    file.Discard();
    return ok;
  }
  if (env->LinkDescriptor(file.unnamed_.get(), target.c_str()) == 0) {
    const bool closed = file.unnamed_.Close();
    file.Discard();
    if (closed) return true;
    // A close that reports a lost write: the name goes again.
    RemoveKeepingErrno(env, target);
    return false;
  }
  // A taken name says so; any other failure of the link (no /proc, a file
  // system that links no unnamed file) goes the named way.
  const int error = errno;
  const char* bytes = file.bytes_;
  const size_t count = file.count_;
  file.Discard();
  if (error == EEXIST) {
    errno = error;
    return false;
  }
  std::string temp;
  if (!WriteNamedSibling(env, target, bytes, count, &temp)) return false;
  if (env->Rename(temp.c_str(), target.c_str(), false) == 0) return true;
  RemoveKeepingErrno(env, temp);
  return false;
}

bool CreateFileWhole(const char* target, const void* bytes, size_t count) {
  UnlinkedFile file;
  WriteUnlinkedFile(target, bytes, count, &file);
  return LinkUnlinkedFile(file);
}

bool SyncFileSystem(const char* path) {
  Env* env = Env::Current();
  UniqueFd fd(env->Open(path, O_RDONLY | O_CLOEXEC, 0));
  if (!fd.valid()) return false;
  bool ok = env->SyncFileSystem(fd.get()) == 0;
  return fd.Close() && ok;
}

bool CreateFileWithMode(const char* path, const void* bytes, size_t count, uint32_t mode) {
  if (path == nullptr || *path == '\0') {
    errno = ENOENT;
    return false;
  }
  Env* env = Env::Current();
  UniqueFd out(env->Open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!out.valid()) return false;
  bool ok = env->ChangeDescriptorMode(out.get(), mode) == 0 &&
            WriteAll(env, out.get(), static_cast<const char*>(bytes), count) && env->Sync(out.get()) == 0;
  ok = out.Close() && ok;
  if (!ok) RemoveKeepingErrno(env, path);
  return ok;
}

std::string CurrentFolder() { return Env::Current()->CurrentFolder(); }

std::string TempFolder() {
  const char* dir = std::getenv("TMPDIR");
  std::string folder = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

}  // namespace vireloft::platform
