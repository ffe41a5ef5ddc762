/*
 * Turns each virtual call of Env into a Linux system or library call, through one PosixEnv object
 * that keeps no state of its own between calls. A caller obtains the active Env from
 * Env::Current(), which reads a shared atomic pointer and falls back to the PosixEnv of
 * Env::Default() while that pointer is null. Results mostly pass through unchanged, so errno from
 * the system call is what the caller sees; the methods with several steps set or keep errno
 * themselves. Both spawn methods share the helpers that reset signals and filter the environment,
 * and both stat methods share one conversion from statx.
 */
#include "shared/platform/env/env.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <malloc.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

// The process's own environment; SpawnCaptured passes it on, and SpawnProcess does so when its
// caller gives none.
extern char** environ;

namespace vireloft::platform {
namespace {

// Shared by Stat and StatDescriptor, so both fill FsStat alike. Times keep whole seconds; the
// nanosecond parts are dropped.
void FromStatx(const struct statx& sx, FsStat* out) {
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
  // stx_mask tells which fields the file system really filled in. Without the STATX_BTIME bit the
  // birth time means nothing, so the change time stands in for it.
  out->creationTime = (sx.stx_mask & STATX_BTIME) != 0 ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec;
}

// A child starts with an empty signal mask and the default actions: the
// service blocks its control signals and ignores SIGPIPE, and both would
// survive exec.
void SetChildSignals(posix_spawnattr_t* attributes) {
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, while a caught one falls back to its default by
  // itself, so this list matters for the signals the parent ignores.
  for (int signal : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM, SIGPWR})
    sigaddset(&defaults, signal);
  ::posix_spawnattr_setsigmask(attributes, &none);
  ::posix_spawnattr_setsigdefault(attributes, &defaults);
  ::posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// The environment a child gets: the given one without NOTIFY_SOCKET, which
// belongs to the service alone (a child could report for it).
class ChildEnvironment {
 public:
  // Keeps the pointers of source and copies no strings, so source must stay alive and unchanged
  // until the spawn call returns. A null source gives an empty environment.
  explicit ChildEnvironment(char* const* source) {
    static const char kNotify[] = "NOTIFY_SOCKET=";
    for (char* const* p = source; p != nullptr && *p != nullptr; ++p) {
      // Compares 14 characters, the name with its '=' but without the terminator (sizeof is 15).
      // "NOTIFY_SOCKET=/run/x" is dropped, while "NOTIFY_SOCKET_2=x" stays.
      if (strncmp(*p, kNotify, sizeof(kNotify) - 1) != 0) entries_.push_back(*p);
    }
    // The spawn calls find the end of the list by this null pointer.
    entries_.push_back(nullptr);
  }
  char* const* data() { return entries_.data(); }

 private:
  std::vector<char*> entries_;
};

// The system itself.
class PosixEnv final : public Env {
 public:
  // Repeats the call when a signal interrupts it, so callers don't see EINTR from here. Read and
  // Write make one call each: short counts and EINTR are left to their callers.
  int Open(const char* path, int flags, uint32_t mode) override {
    int fd;
    do {
      fd = ::open(path, flags, mode_t(mode));
    } while (fd < 0 && errno == EINTR);
    return fd;
  }
  ssize_t Read(int fd, void* buffer, size_t count) override { return ::read(fd, buffer, count); }
  ssize_t Write(int fd, const void* bytes, size_t count) override { return ::write(fd, bytes, count); }
  ssize_t ReadAt(int fd, void* buffer, size_t count, int64_t offset) override {
    return ::pread(fd, buffer, count, off_t(offset));
  }
  ssize_t WriteAt(int fd, const void* bytes, size_t count, int64_t offset) override {
    return ::pwrite(fd, bytes, count, off_t(offset));
  }
  int64_t Seek(int fd, int64_t offset, int whence) override { return ::lseek(fd, off_t(offset), whence); }
  int Sync(int fd) override { return ::fsync(fd); }
  int SyncFileSystem(int fd) override { return ::syncfs(fd); }
  // A length of 0 means up to the end of the file, so offset 0 with length 0 covers all of it.
  int StartWriteback(int fd) override { return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }
  // Not repeated on EINTR, unlike Open: Linux has released the descriptor by then, and a second
  // close could hit one that another thread has just been given.
  int Close(int fd) override { return ::close(fd); }
  int Truncate(int fd, int64_t size) override { return ::ftruncate(fd, off_t(size)); }
  int StatDescriptor(int fd, FsStat* out) override {
    struct statx sx {};
    // The empty path together with AT_EMPTY_PATH makes statx describe fd itself, whatever its name
    // is now.
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return -1;
    FromStatx(sx, out);
    return 0;
  }
  int ChangeDescriptorMode(int fd, uint32_t mode) override { return ::fchmod(fd, mode_t(mode)); }
  int Control(int fd, int command, long argument) override { return ::fcntl(fd, command, argument); }
  // Waiting for a lock can be interrupted by a signal, and the wait is then taken up again. With
  // LOCK_NB a held lock gives EWOULDBLOCK, which ends the loop and reaches the caller.
  int LockFile(int fd, int operation) override {
    int rc;
    do {
      rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
  }

  int Stat(const char* path, FsStat* out, bool followLinks) override {
    // A null or empty path is answered here as a missing file, without a system call; *out stays
    // as it was.
    if (path == nullptr || *path == '\0') {
      errno = ENOENT;
      return -1;
    }
    struct statx sx {};
    // With AT_SYMLINK_NOFOLLOW a link as the last part of the path is described itself; links in
    // the folders before it are still followed.
    int flags = followLinks ? 0 : AT_SYMLINK_NOFOLLOW;
    if (::statx(AT_FDCWD, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return -1;
    FromStatx(sx, out);
    return 0;
  }
  int Rename(const char* from, const char* to, bool replace) override {
    if (replace) return ::rename(from, to);
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    // Only EINVAL leads to the fallback. Other errors, such as EEXIST for a taken target or ENOENT
    // for a missing source, go back to the caller as they are.
    if (errno != EINVAL) return -1;
    // File systems without RENAME_NOREPLACE: link refuses an existing target.
    if (::link(from, to) != 0) return -1;
    // The old name goes last, so the file has a name at each moment; for a short time it has both.
    return ::unlink(from);
  }
  int Exchange(const char* first, const char* second) override {
    return ::renameat2(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE);
  }
  int Link(const char* from, const char* to) override { return ::link(from, to); }
  int LinkDescriptor(int fd, const char* to) override {
    // The descriptor itself (AT_EMPTY_PATH), which Linux from 6.10 links
    // for the credentials that opened it; an older kernel asks a privilege
    // this service does not have and answers ENOENT, and then the
    // descriptor's path in /proc is followed (a lookup in /proc more).
    static std::atomic<bool> emptyPathRefused{false};
    // Relaxed order is enough because the flag guards no other data: a thread that still reads
    // false merely makes one more attempt that fails.
    if (!emptyPathRefused.load(std::memory_order_relaxed)) {
      if (::linkat(fd, "", AT_FDCWD, to, AT_EMPTY_PATH) == 0) return 0;
      // ENOENT is ambiguous: it may also mean that the folder of the new name is missing. Then the
      // way through /proc fails too, and the flag stays false, so a bad target does not switch off
      // the direct way.
      if (errno != ENOENT) return -1;
    }
    // Room enough: 14 characters of prefix, at most 11 for an int and the terminator make 26.
    char path[40];
    std::snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    // The entry in /proc is a symbolic link; without AT_SYMLINK_FOLLOW linkat would try to link
    // that entry and not the file behind it.
    const int result = ::linkat(AT_FDCWD, path, AT_FDCWD, to, AT_SYMLINK_FOLLOW);
    // The way through /proc links where the descriptor itself did not.
    if (result == 0) emptyPathRefused.store(true, std::memory_order_relaxed);
    return result;
  }
  int Unlink(const char* path) override { return ::unlink(path); }
  int MakeFolder(const char* path, uint32_t mode) override { return ::mkdir(path, mode_t(mode)); }
  int RemoveFolder(const char* path) override { return ::rmdir(path); }
  int ChangeMode(const char* path, uint32_t mode) override { return ::chmod(path, mode_t(mode)); }
  int SetTimes(const char* path, int64_t accessTime, int64_t writeTime) override {
    // Both times are set to whole seconds, with the nanoseconds at 0. The flags of 0 below make
    // the call follow a symbolic link to its target.
    struct timespec times[2] = {{time_t(accessTime), 0}, {time_t(writeTime), 0}};
    return ::utimensat(AT_FDCWD, path, times, 0);
  }
  int ReadLink(const char* path, std::string* out) override {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(path, buffer, sizeof(buffer));
    if (n < 0) return -1;
    // readlink cuts a long target without an error, so a full buffer can't be told from a cut one
    // and counts as too long. It also writes no terminator, which is why the length is passed to
    // assign.
    if (size_t(n) >= sizeof(buffer)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    out->assign(buffer, size_t(n));
    return 0;
  }
  int RealPath(const char* path, std::string* out) override {
    char buffer[PATH_MAX];
    // realpath needs a buffer of at least PATH_MAX bytes when the caller supplies one.
    if (::realpath(path, buffer) == nullptr) return -1;
    *out = buffer;
    return 0;
  }
  int Access(const char* path, int how) override { return ::access(path, how); }
  int ListFolder(const char* path, std::vector<FolderEntry>* out) override {
    // A null or empty path lists the current folder. The string is therefore not empty, which
    // folder.back() below relies on.
    std::string folder = path == nullptr || *path == '\0' ? "." : path;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return -1;
    // Cleared only after the folder has opened, so a failed opendir leaves the caller's list
    // untouched.
    out->clear();
    while (struct dirent* d = ::readdir(dir)) {
      FolderEntry e;
      e.name = d->d_name;
      // Some file systems don't report the type of an entry. lstat then decides without following
      // links, so a link to a folder counts as no folder, just as its DT_LNK type would. An entry
      // that can't be examined is listed as no folder.
      if (d->d_type == DT_UNKNOWN) {
        struct stat st {};
        // Adds a slash only where one is needed: "/" and "tmp" give "/tmp", "data" and "tmp" give
        // "data/tmp".
        std::string full = folder + (folder.back() == '/' ? "" : "/") + e.name;
        e.folder = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      } else {
        e.folder = d->d_type == DT_DIR;
      }
      out->push_back(std::move(e));
    }
    ::closedir(dir);
    return 0;
  }
  int DiskSpace(const char* path, uint64_t* total, uint64_t* availableToCaller, uint64_t* free) override {
    struct statvfs sv {};
    // Block counts are in units of f_frsize, widened to 64 bits before multiplying: 1000 blocks of
    // 4096 give 4096000 bytes. f_bavail leaves out the blocks reserved for privileged users, which
    // f_bfree includes. On failure the outputs are not written.
    if (::statvfs(path, &sv) != 0) return -1;
    *total = uint64_t(sv.f_blocks) * sv.f_frsize;
    *availableToCaller = uint64_t(sv.f_bavail) * sv.f_frsize;
    *free = uint64_t(sv.f_bfree) * sv.f_frsize;
    return 0;
  }
  std::string CurrentFolder() override {
    char buffer[PATH_MAX];
    // Failure shows as an empty string.
    if (::getcwd(buffer, sizeof(buffer)) == nullptr) return {};
    return buffer;
  }

  int64_t WallClockNow() override {
    // Not time(): it reads the clock of the last tick, a few milliseconds
    // behind the one the parts of a second come from.
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec);
  }
  int64_t MonotonicNanoseconds() override {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // 5 s and 250 ns give 5000000250. The starting point is arbitrary, so only differences between
    // two readings mean something.
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }
  void SleepMs(uint32_t milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
  void ReleaseFreeMemory() override { ::malloc_trim(0); }

  // program is used as a path, with no search on PATH, and the child inherits the standard
  // descriptors. The caller has to collect a started child with WaitProcess, or it remains a
  // zombie.
  pid_t SpawnProcess(const std::string& program, const std::vector<std::string>& argv,
                     char* const* environment) override {
    if (program.empty()) {
      errno = ENOENT;
      return -1;
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers borrow from argv, which outlives the spawn call. The cast only satisfies the C
    // signature.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ChildEnvironment childEnvironment(environment != nullptr ? environment : environ);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    SetChildSignals(&attributes);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attributes, args.data(), childEnvironment.data());
    ::posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number and does not report it through errno, so it is moved
    // there to fit the other methods.
    if (rc != 0) {
      errno = rc;
      return -1;
    }
    return pid;
  }
  pid_t SpawnCaptured(const std::string& program, const std::vector<std::string>& argv, int* output,
                      const char* folder) override {
    if (program.empty()) {
      errno = ENOENT;
      return -1;
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    // Close-on-exec is set as the pipe is made, so a program started by another thread at the same
    // moment does not inherit its ends and hold them open.
    if (output != nullptr && ::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copy on descriptor 1 does not carry close-on-exec, so it survives exec while both
    // original ends close. Without output the child keeps the parent's standard output.
    if (output != nullptr) ::posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Runs in the child before exec, so the parent's folder does not change, and a relative
    // program path is looked up from the new folder.
    if (folder != nullptr && *folder != '\0') ::posix_spawn_file_actions_addchdir_np(&actions, folder);
    SetChildSignals(&attributes);
    ChildEnvironment childEnvironment(environ);
    pid_t pid = -1;
    int rc =
        ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, args.data(), childEnvironment.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    // The parent must give up its writing end, or a reader would never see end of file after the
    // child exits.
    if (output != nullptr) ::close(pipeFds[1]);
    if (rc != 0) {
      if (output != nullptr) ::close(pipeFds[0]);
      // Set after the closes, because a failing close could overwrite errno.
      errno = rc;
      return -1;
    }
    // Written only on success; from here the caller owns the reading end and must close it.
    if (output != nullptr) *output = pipeFds[0];
    return pid;
  }
  // Blocks until the child ends, taking up the wait again after a signal.
  int WaitProcess(pid_t pid, int* status) override {
    pid_t done;
    do {
      done = ::waitpid(pid, status, 0);
    } while (done < 0 && errno == EINTR);
    return done;
  }

  // RTLD_NOW resolves the symbols while loading, so a missing function fails here and not at its
  // first call. RTLD_LOCAL keeps the library's symbols out of the lookups of libraries loaded
  // later.
  void* LoadLibrary(const char* name) override { return ::dlopen(name, RTLD_NOW | RTLD_LOCAL); }
  void* FindSymbol(void* library, const char* name) override { return ::dlsym(library, name); }
  int FreeLibrary(void* library) override { return ::dlclose(library); }

  int Socket(int domain, int type, int protocol) override { return ::socket(domain, type, protocol); }
  int SocketPair(int domain, int type, int protocol, int fds[2]) override {
    return ::socketpair(domain, type, protocol, fds);
  }
  int Bind(int fd, const sockaddr* address, socklen_t length) override { return ::bind(fd, address, length); }
  int Listen(int fd, int backlog) override { return ::listen(fd, backlog); }
  int Accept(int fd, sockaddr* address, socklen_t* length, int flags) override {
    return ::accept4(fd, address, length, flags);
  }
  // An EINTR reaches the caller; the connection attempt then goes on in the background and its end
  // can be awaited with Poll.
  int Connect(int fd, const sockaddr* address, socklen_t length) override {
    return ::connect(fd, address, length);
  }
  int Shutdown(int fd, int how) override { return ::shutdown(fd, how); }
  ssize_t Send(int fd, const void* data, size_t length, int flags) override {
    return ::send(fd, data, length, flags);
  }
  ssize_t Receive(int fd, void* data, size_t length, int flags) override {
    return ::recv(fd, data, length, flags);
  }
  ssize_t SendTo(int fd, const void* data, size_t length, int flags, const sockaddr* to,
                 socklen_t toLength) override {
    return ::sendto(fd, data, length, flags, to, toLength);
  }
  ssize_t ReceiveFrom(int fd, void* data, size_t length, int flags, sockaddr* from,
                      socklen_t* fromLength) override {
    return ::recvfrom(fd, data, length, flags, from, fromLength);
  }
  int SetSocketOption(int fd, int level, int name, const void* value, socklen_t length) override {
    return ::setsockopt(fd, level, name, value, length);
  }
  int GetSocketOption(int fd, int level, int name, void* value, socklen_t* length) override {
    return ::getsockopt(fd, level, name, value, length);
  }
  int GetSocketName(int fd, sockaddr* address, socklen_t* length) override {
    return ::getsockname(fd, address, length);
  }
  int GetPeerName(int fd, sockaddr* address, socklen_t* length) override {
    return ::getpeername(fd, address, length);
  }
  // A negative timeout waits without limit, and 0 only checks and returns at once.
  int Poll(pollfd* fds, size_t count, int timeoutMs) override {
    return ::poll(fds, nfds_t(count), timeoutMs);
  }
  // Returns getaddrinfo's own code, 0 or an EAI_ value, and not -1. A list obtained here is
  // released with FreeHostList.
  int LookupHost(const char* name, const char* service, const addrinfo* hints, addrinfo** result) override {
    return ::getaddrinfo(name, service, hints, result);
  }
  void FreeHostList(addrinfo* list) override { ::freeaddrinfo(list); }
  int HostName(char* buffer, size_t size) override { return ::gethostname(buffer, size); }
  int InterfaceAddresses(std::vector<sockaddr_storage>* out) override {
    out->clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return -1;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      const sockaddr* address = entry->ifa_addr;
      // getifaddrs also lists interfaces that have no address.
      if (address == nullptr) continue;
      size_t size = 0;
      if (address->sa_family == AF_INET) size = sizeof(sockaddr_in);
      if (address->sa_family == AF_INET6) size = sizeof(sockaddr_in6);
      // Other families, such as the link-layer entries, are skipped: size stays 0 for them.
      if (size == 0) continue;
      sockaddr_storage copy{};
      // The copy is needed because the list is freed below. It takes only the family's own size,
      // and the rest of the record stays zero.
      std::memcpy(&copy, address, size);
      out->push_back(copy);
    }
    ::freeifaddrs(list);
    return 0;
  }
};

// Null stands for the default. The pointer does not own its object, so whoever installs an Env
// keeps it alive while it is in use.
std::atomic<Env*> g_current{nullptr};

}  // namespace

// For an Env that does not override it; PosixEnv and EnvWrapper both do.
int Env::LinkDescriptor(int, const char*) {
  errno = ENOSYS;
  return -1;
}

Env* Env::Default() {
  // never destroyed: detached threads (a reaper of a started program) may
  // still call it while the process exits
  static PosixEnv* env = new PosixEnv;
  return env;
}

Env* Env::Current() {
  // Pairs with the exchange in SetCurrent: a thread that sees the new pointer also sees the object
  // as it was built before being installed.
  Env* env = g_current.load(std::memory_order_acquire);
  return env != nullptr ? env : Default();
}

Env* Env::SetCurrent(Env* env) {
  Env* previous = g_current.exchange(env, std::memory_order_acq_rel);
  // Never null, so the result can be used directly or given back to SetCurrent, as ScopedEnv does.
  // Restoring the default then stores its address in place of null, and Current() returns the same
  // object either way.
  return previous != nullptr ? previous : Default();
}

}  // namespace vireloft::platform
