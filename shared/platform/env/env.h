#pragma once

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vireloft::platform {

// The stat record of the seam, with the file system's own times.
struct FsStat {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t mode = 0;
  uint64_t links = 0;
  uint32_t user = 0;
  uint32_t group = 0;
  uint64_t rdev = 0;
  int64_t size = 0;
  int64_t accessTime = 0;    // seconds since 1970
  int64_t writeTime = 0;     // seconds since 1970
  int64_t creationTime = 0;  // birth time where the file system keeps one, else the change time
};

// One entry of a folder listing; symbolic links are not folders.
struct FolderEntry {
  std::string name;
  bool folder = false;
};

// Every call the layers above make into the operating system: files and
// folders, the clocks and sleeping, processes and sockets. The layers call
// Env::Current(), so a test can put a wrapper in front of the system (see
// EnvWrapper) to watch calls or make them fail. Results follow the system
// calls they stand for: -1 (or null) with errno set on failure. Every
// implementation must be thread-safe.
class Env {
 public:
  Env() = default;
  virtual ~Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  // The POSIX implementation; never deleted.
  static Env* Default();
  // The instance every layer uses; the default unless a test replaced it.
  static Env* Current();
  // Installs env (null: the default) and returns the one it replaces. Tests
  // only, while no other thread uses the seam.
  static Env* SetCurrent(Env* env);

  // Descriptors. Open takes open(2) flags; Sync is fsync(2).
  virtual int Open(const char* path, int flags, uint32_t mode) = 0;
  virtual ssize_t Read(int fd, void* buffer, size_t count) = 0;
  virtual ssize_t Write(int fd, const void* bytes, size_t count) = 0;
  // pread(2) and pwrite(2): at an offset, leaving the file position alone.
  virtual ssize_t ReadAt(int fd, void* buffer, size_t count, int64_t offset) = 0;
  virtual ssize_t WriteAt(int fd, const void* bytes, size_t count, int64_t offset) = 0;
  virtual int64_t Seek(int fd, int64_t offset, int whence) = 0;
  virtual int Sync(int fd) = 0;
  // syncfs(2): every file of the file system that holds fd.
  virtual int SyncFileSystem(int fd) = 0;
  // sync_file_range(2) with SYNC_FILE_RANGE_WRITE over the whole file: its
  // dirty pages are sent to the disk, not waited for.
  virtual int StartWriteback(int fd) = 0;
  virtual int Close(int fd) = 0;
  virtual int Truncate(int fd, int64_t size) = 0;
  virtual int StatDescriptor(int fd, FsStat* out) = 0;
  virtual int ChangeDescriptorMode(int fd, uint32_t mode) = 0;
  // fcntl(2) with an integer argument.
  virtual int Control(int fd, int command, long argument) = 0;
  // flock(2): LOCK_EX, LOCK_SH or LOCK_UN, with LOCK_NB.
  virtual int LockFile(int fd, int operation) = 0;

  // Names. Stat follows symbolic links unless followLinks is false.
  virtual int Stat(const char* path, FsStat* out, bool followLinks) = 0;
  // Without replace an existing target fails with EEXIST.
  virtual int Rename(const char* from, const char* to, bool replace) = 0;
  // renameat2(2) with RENAME_EXCHANGE: both names stay, their objects swap
  // in one step. EINVAL where the file system cannot do it.
  virtual int Exchange(const char* first, const char* second) = 0;
  virtual int Link(const char* from, const char* to) = 0;
  // Gives the unnamed file open at fd (O_TMPFILE) the name to; fails with
  // EEXIST when to is taken. Without an implementation: ENOSYS.
  virtual int LinkDescriptor(int fd, const char* to);
  virtual int Unlink(const char* path) = 0;
  virtual int MakeFolder(const char* path, uint32_t mode) = 0;
  virtual int RemoveFolder(const char* path) = 0;
  virtual int ChangeMode(const char* path, uint32_t mode) = 0;
  virtual int SetTimes(const char* path, int64_t accessTime, int64_t writeTime) = 0;
  virtual int ReadLink(const char* path, std::string* out) = 0;
  // realpath(3): the path with every link and "." or ".." resolved.
  virtual int RealPath(const char* path, std::string* out) = 0;
  // access(2) with R_OK, W_OK, X_OK or F_OK.
  virtual int Access(const char* path, int how) = 0;
  // Every entry ("." and ".." included).
  virtual int ListFolder(const char* path, std::vector<FolderEntry>* out) = 0;
  virtual int DiskSpace(const char* path, uint64_t* total, uint64_t* availableToCaller, uint64_t* free) = 0;
  virtual std::string CurrentFolder() = 0;

  // Clocks: seconds since 1970, a monotonic count of nanoseconds.
  virtual int64_t WallClockNow() = 0;
  virtual int64_t MonotonicNanoseconds() = 0;
  virtual void SleepMs(uint32_t milliseconds) = 0;

  // malloc_trim(3): the allocator's free pages handed back to the system.
  virtual void ReleaseFreeMemory() = 0;

  // Processes: started from an argument vector without a shell; the pid or -1.
  virtual pid_t SpawnProcess(const std::string& program, const std::vector<std::string>& argv,
                             char* const* environment) = 0;
  // As SpawnProcess, with a bare program name looked up on PATH, the default
  // signal mask and dispositions, standard input and error on /dev/null and,
  // when output is given, standard output a pipe whose reading end it gets
  // (close-on-exec). A folder, when given, is the child's working folder.
  // The pid, or -1 with errno set.
  virtual pid_t SpawnCaptured(const std::string& program, const std::vector<std::string>& argv, int* output,
                              const char* folder) = 0;
  // The wait status of waitpid(2), or -1.
  virtual int WaitProcess(pid_t pid, int* status) = 0;
  // Shared objects: dlopen(3) with RTLD_NOW | RTLD_LOCAL, dlsym(3), dlclose(3).
  virtual void* LoadLibrary(const char* name) = 0;
  virtual void* FindSymbol(void* library, const char* name) = 0;
  virtual int FreeLibrary(void* library) = 0;

  // Sockets, as the BSD calls of the same names.
  virtual int Socket(int domain, int type, int protocol) = 0;
  virtual int SocketPair(int domain, int type, int protocol, int fds[2]) = 0;
  virtual int Bind(int fd, const sockaddr* address, socklen_t length) = 0;
  virtual int Listen(int fd, int backlog) = 0;
  virtual int Accept(int fd, sockaddr* address, socklen_t* length, int flags) = 0;
  virtual int Connect(int fd, const sockaddr* address, socklen_t length) = 0;
  virtual int Shutdown(int fd, int how) = 0;
  virtual ssize_t Send(int fd, const void* data, size_t length, int flags) = 0;
  virtual ssize_t Receive(int fd, void* data, size_t length, int flags) = 0;
  virtual ssize_t SendTo(int fd, const void* data, size_t length, int flags, const sockaddr* to,
                         socklen_t toLength) = 0;
  virtual ssize_t ReceiveFrom(int fd, void* data, size_t length, int flags, sockaddr* from,
                              socklen_t* fromLength) = 0;
  virtual int SetSocketOption(int fd, int level, int name, const void* value, socklen_t length) = 0;
  virtual int GetSocketOption(int fd, int level, int name, void* value, socklen_t* length) = 0;
  virtual int GetSocketName(int fd, sockaddr* address, socklen_t* length) = 0;
  virtual int GetPeerName(int fd, sockaddr* address, socklen_t* length) = 0;
  virtual int Poll(pollfd* fds, size_t count, int timeoutMs) = 0;
  // getaddrinfo(3) and its release; the host name.
  virtual int LookupHost(const char* name, const char* service, const addrinfo* hints, addrinfo** result) = 0;
  virtual void FreeHostList(addrinfo* list) = 0;
  virtual int HostName(char* buffer, size_t size) = 0;
  // The addresses of this machine's network interfaces (getifaddrs(3)),
  // IPv4 and IPv6 ones, replacing *out; 0, or -1 with errno.
  virtual int InterfaceAddresses(std::vector<sockaddr_storage>* out) = 0;
};

// Forwards every call to another Env, so that a test overrides only the
// calls it cares about. Does not own the target.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }

  int Open(const char* path, int flags, uint32_t mode) override { return target_->Open(path, flags, mode); }
  ssize_t Read(int fd, void* buffer, size_t count) override { return target_->Read(fd, buffer, count); }
  ssize_t Write(int fd, const void* bytes, size_t count) override { return target_->Write(fd, bytes, count); }
  ssize_t ReadAt(int fd, void* buffer, size_t count, int64_t offset) override {
    return target_->ReadAt(fd, buffer, count, offset);
  }
  ssize_t WriteAt(int fd, const void* bytes, size_t count, int64_t offset) override {
    return target_->WriteAt(fd, bytes, count, offset);
  }
  int64_t Seek(int fd, int64_t offset, int whence) override { return target_->Seek(fd, offset, whence); }
  int Sync(int fd) override { return target_->Sync(fd); }
  int SyncFileSystem(int fd) override { return target_->SyncFileSystem(fd); }
  int StartWriteback(int fd) override { return target_->StartWriteback(fd); }
  int Close(int fd) override { return target_->Close(fd); }
  int Truncate(int fd, int64_t size) override { return target_->Truncate(fd, size); }
  int StatDescriptor(int fd, FsStat* out) override { return target_->StatDescriptor(fd, out); }
  int ChangeDescriptorMode(int fd, uint32_t mode) override { return target_->ChangeDescriptorMode(fd, mode); }
  int Control(int fd, int command, long argument) override { return target_->Control(fd, command, argument); }
  int LockFile(int fd, int operation) override { return target_->LockFile(fd, operation); }

  int Stat(const char* path, FsStat* out, bool followLinks) override {
    return target_->Stat(path, out, followLinks);
  }
  int Rename(const char* from, const char* to, bool replace) override {
    return target_->Rename(from, to, replace);
  }
  int Exchange(const char* first, const char* second) override { return target_->Exchange(first, second); }
  int Link(const char* from, const char* to) override { return target_->Link(from, to); }
  int LinkDescriptor(int fd, const char* to) override { return target_->LinkDescriptor(fd, to); }
  int Unlink(const char* path) override { return target_->Unlink(path); }
  int MakeFolder(const char* path, uint32_t mode) override { return target_->MakeFolder(path, mode); }
  int RemoveFolder(const char* path) override { return target_->RemoveFolder(path); }
  int ChangeMode(const char* path, uint32_t mode) override { return target_->ChangeMode(path, mode); }
  int SetTimes(const char* path, int64_t accessTime, int64_t writeTime) override {
    return target_->SetTimes(path, accessTime, writeTime);
  }
  int ReadLink(const char* path, std::string* out) override { return target_->ReadLink(path, out); }
  int RealPath(const char* path, std::string* out) override { return target_->RealPath(path, out); }
  int Access(const char* path, int how) override { return target_->Access(path, how); }
  int ListFolder(const char* path, std::vector<FolderEntry>* out) override {
    return target_->ListFolder(path, out);
  }
  int DiskSpace(const char* path, uint64_t* total, uint64_t* availableToCaller, uint64_t* free) override {
    return target_->DiskSpace(path, total, availableToCaller, free);
  }
  std::string CurrentFolder() override { return target_->CurrentFolder(); }

  int64_t WallClockNow() override { return target_->WallClockNow(); }
  int64_t MonotonicNanoseconds() override { return target_->MonotonicNanoseconds(); }
  void SleepMs(uint32_t milliseconds) override { target_->SleepMs(milliseconds); }
  void ReleaseFreeMemory() override { target_->ReleaseFreeMemory(); }

  pid_t SpawnProcess(const std::string& program, const std::vector<std::string>& argv,
                     char* const* environment) override {
    return target_->SpawnProcess(program, argv, environment);
  }
  pid_t SpawnCaptured(const std::string& program, const std::vector<std::string>& argv, int* output,
                      const char* folder) override {
    return target_->SpawnCaptured(program, argv, output, folder);
  }
  int WaitProcess(pid_t pid, int* status) override { return target_->WaitProcess(pid, status); }
  void* LoadLibrary(const char* name) override { return target_->LoadLibrary(name); }
  void* FindSymbol(void* library, const char* name) override { return target_->FindSymbol(library, name); }
  int FreeLibrary(void* library) override { return target_->FreeLibrary(library); }

  int Socket(int domain, int type, int protocol) override { return target_->Socket(domain, type, protocol); }
  int SocketPair(int domain, int type, int protocol, int fds[2]) override {
    return target_->SocketPair(domain, type, protocol, fds);
  }
  int Bind(int fd, const sockaddr* address, socklen_t length) override {
    return target_->Bind(fd, address, length);
  }
  int Listen(int fd, int backlog) override { return target_->Listen(fd, backlog); }
  int Accept(int fd, sockaddr* address, socklen_t* length, int flags) override {
    return target_->Accept(fd, address, length, flags);
  }
  int Connect(int fd, const sockaddr* address, socklen_t length) override {
    return target_->Connect(fd, address, length);
  }
  int Shutdown(int fd, int how) override { return target_->Shutdown(fd, how); }
  ssize_t Send(int fd, const void* data, size_t length, int flags) override {
    return target_->Send(fd, data, length, flags);
  }
  ssize_t Receive(int fd, void* data, size_t length, int flags) override {
    return target_->Receive(fd, data, length, flags);
  }
  ssize_t SendTo(int fd, const void* data, size_t length, int flags, const sockaddr* to,
                 socklen_t toLength) override {
    return target_->SendTo(fd, data, length, flags, to, toLength);
  }
  ssize_t ReceiveFrom(int fd, void* data, size_t length, int flags, sockaddr* from,
                      socklen_t* fromLength) override {
    return target_->ReceiveFrom(fd, data, length, flags, from, fromLength);
  }
  int SetSocketOption(int fd, int level, int name, const void* value, socklen_t length) override {
    return target_->SetSocketOption(fd, level, name, value, length);
  }
  int GetSocketOption(int fd, int level, int name, void* value, socklen_t* length) override {
    return target_->GetSocketOption(fd, level, name, value, length);
  }
  int GetSocketName(int fd, sockaddr* address, socklen_t* length) override {
    return target_->GetSocketName(fd, address, length);
  }
  int GetPeerName(int fd, sockaddr* address, socklen_t* length) override {
    return target_->GetPeerName(fd, address, length);
  }
  int Poll(pollfd* fds, size_t count, int timeoutMs) override { return target_->Poll(fds, count, timeoutMs); }
  int LookupHost(const char* name, const char* service, const addrinfo* hints, addrinfo** result) override {
    return target_->LookupHost(name, service, hints, result);
  }
  void FreeHostList(addrinfo* list) override { target_->FreeHostList(list); }
  int HostName(char* buffer, size_t size) override { return target_->HostName(buffer, size); }
  int InterfaceAddresses(std::vector<sockaddr_storage>* out) override {
    return target_->InterfaceAddresses(out);
  }

 private:
  Env* target_;
};

// Installs an Env for the life of a scope and puts the previous one back.
class ScopedEnv {
 public:
  explicit ScopedEnv(Env* env) : previous_(Env::SetCurrent(env)) {}
  ~ScopedEnv() { Env::SetCurrent(previous_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  Env* previous_;
};

}  // namespace vireloft::platform
