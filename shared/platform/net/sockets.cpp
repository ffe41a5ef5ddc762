/*
 * Carries out socket calls through the current Env and reports their errors as Windows socket
 * error numbers. The thin wrappers hand their result to Done, which sets a thread-local last
 * error, so threads do not overwrite each other's. Errno values and getaddrinfo codes have
 * separate mappings, and the second falls back on the first for EAI_SYSTEM. Host lookup and the
 * freeing of its lists go through two replaceable function pointers, which have to match each
 * other.
 */
#include "shared/platform/net/sockets.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "shared/platform/env/env.h"

namespace vireloft::platform {
namespace {

thread_local int t_lastError = 0;

Env* Sys() { return Env::Current(); }

std::atomic<HostLookupFunction> g_lookup{nullptr};
std::atomic<FreeAddressFunction> g_free{nullptr};

// Stores the mapped errno of a failed call and passes its result on.
template <typename T>
T Done(T result) {
  // errno means something only after a failure, so success stores 0 instead. Nothing that could
  // change errno may run between the system call and this line.
  t_lastError = result < 0 ? SocketErrorFromErrno(errno) : 0;
  return result;
}

int SystemLookup(const char* name, const char* service, const addrinfo* hints, addrinfo** result,
                 int* errnoOut) {
  // Cleared first, so that a lookup which fails without setting errno does not report one left by
  // an earlier call.
  errno = 0;
  int rc = Sys()->LookupHost(name, service, hints, result);
  *errnoOut = errno;
  return rc;
}

}  // namespace

int SocketErrorFromErrno(int error) {
  switch (error) {
    case 0:
      return 0;
    case EINTR:
      return kWsaEintr;
    case EBADF:
      return kWsaEbadf;
    case EACCES:
    case EPERM:
      return kWsaEacces;
    case EFAULT:
      return kWsaEfault;
    case EINVAL:
      return kWsaEinval;
    case EMFILE:
    case ENFILE:
      return kWsaEmfile;
    case EAGAIN:  // also EWOULDBLOCK
    // Windows reports a non-blocking connect under way as "would block", so EINPROGRESS shares
    // that number and kWsaEinprogress is not produced here.
    case EINPROGRESS:
      return kWsaEwouldblock;
    case EALREADY:
      return kWsaEalready;
    case ENOTSOCK:
      return kWsaEnotsock;
    case EDESTADDRREQ:
      return kWsaEdestaddrreq;
    case EMSGSIZE:
      return kWsaEmsgsize;
    case EPROTOTYPE:
      return kWsaEprototype;
    case ENOPROTOOPT:
      return kWsaEnoprotoopt;
    case EPROTONOSUPPORT:
      return kWsaEprotonosupport;
    case ESOCKTNOSUPPORT:
      return kWsaEsocktnosupport;
    case EOPNOTSUPP:
      return kWsaEopnotsupp;
    case EAFNOSUPPORT:
      return kWsaEafnosupport;
    case EADDRINUSE:
      return kWsaEaddrinuse;
    case EADDRNOTAVAIL:
      return kWsaEaddrnotavail;
    case ENETDOWN:
      return kWsaEnetdown;
    case ENETUNREACH:
      return kWsaEnetunreach;
    case ENETRESET:
      return kWsaEnetreset;
    case ECONNABORTED:
      return kWsaEconnaborted;
    case ECONNRESET:
    // Sends use MSG_NOSIGNAL, so a broken connection shows up as EPIPE; callers see it as a reset.
    case EPIPE:
      return kWsaEconnreset;
    case ENOBUFS:
    case ENOMEM:
      return kWsaEnobufs;
    case EISCONN:
      return kWsaEisconn;
    case ENOTCONN:
      return kWsaEnotconn;
    case ESHUTDOWN:
      return kWsaEshutdown;
    case ETIMEDOUT:
      return kWsaEtimedout;
    case ECONNREFUSED:
      return kWsaEconnrefused;
    case EHOSTDOWN:
      return kWsaEhostdown;
    case EHOSTUNREACH:
      return kWsaEhostunreach;
    default:
      // Linux errno values lie well below 10000, so one passed through cannot be mistaken for a
      // Windows number.
      return error;
  }
}

int SocketErrorFromLookup(int eaiResult, int errnoValue) {
  switch (eaiResult) {
    case 0:
      return 0;
    case EAI_NONAME:
      return kWsaHostNotFound;
    case EAI_AGAIN:
      return kWsaTryAgain;
    case EAI_FAIL:
      return kWsaNoRecovery;
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
      return kWsaNoData;
    case EAI_MEMORY:
      return kWsaEnobufs;
    case EAI_FAMILY:
      return kWsaEafnosupport;
    case EAI_SOCKTYPE:
      return kWsaEsocktnosupport;
    case EAI_SERVICE:
      return kWsaTypeNotFound;
    case EAI_BADFLAGS:
      return kWsaEinval;
    case EAI_SYSTEM: {
      int mapped = SocketErrorFromErrno(errnoValue);
      // A result of 0 would read as success, so EAI_SYSTEM with errno 0 becomes 11003, while with
      // ECONNREFUSED it becomes 10061.
      return mapped != 0 ? mapped : kWsaNoRecovery;
    }
    default:
      return kWsaNoRecovery;
  }
}

int LastSocketError() { return t_lastError; }
void SetLastSocketError(int error) { t_lastError = error; }

int SocketOpen(int type, bool nonBlocking) {
  // Any type other than kDatagramSocket opens a TCP socket.
  int kind = type == kDatagramSocket ? SOCK_DGRAM : SOCK_STREAM;
  int protocol = type == kDatagramSocket ? IPPROTO_UDP : IPPROTO_TCP;
  // The flags go into the creating call itself, so no other thread can fork and exec while the
  // descriptor is still inheritable.
  return Done(Sys()->Socket(AF_INET, kind | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), protocol));
}

// Not repeated on EINTR: Linux has released the descriptor by then, and a second close could hit
// one that another thread has just opened.
int SocketClose(int fd) { return Done(Sys()->Close(fd)); }

int SocketShutdownSend(int fd) { return Done(Sys()->Shutdown(fd, SHUT_WR)); }

int SocketBind(int fd, const sockaddr_in& address) {
  return Done(Sys()->Bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
}

int SocketListen(int fd, int backlog) { return Done(Sys()->Listen(fd, backlog)); }

int SocketAccept(int fd, sockaddr_in* peer) {
  sockaddr_in scratch{};
  socklen_t length = sizeof(scratch);
  int result;
  // Interrupted accepts are repeated here, so callers do not see 10004 from this call; Done runs
  // only on the final result.
  do {
    result = Sys()->Accept(fd, reinterpret_cast<sockaddr*>(&scratch), &length, SOCK_CLOEXEC);
  } while (result < 0 && errno == EINTR);
  Done(result);
  if (result >= 0 && peer != nullptr) *peer = scratch;
  return result;
}

int SocketConnect(int fd, const sockaddr_in& address) {
  // Not repeated on EINTR: an interrupted connect carries on in the background, and a second call
  // would answer EALREADY.
  return Done(Sys()->Connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
}

long SocketSend(int fd, const void* data, size_t length) {
  // The count may be less than length, and sending the rest is left to the caller.
  return Done(long(Sys()->Send(fd, data, length, MSG_NOSIGNAL)));
}

long SocketReceive(int fd, void* data, size_t length) {
  return Done(long(Sys()->Receive(fd, data, length, 0)));
}

long SocketPeek(int fd, void* data, size_t length) {
  return Done(long(Sys()->Receive(fd, data, length, MSG_PEEK | MSG_DONTWAIT)));
}

long SocketReceiveFrom(int fd, void* data, size_t length, sockaddr_in* from) {
  sockaddr_in scratch{};
  socklen_t size = sizeof(scratch);
  long n = Done(long(Sys()->ReceiveFrom(fd, data, length, 0, reinterpret_cast<sockaddr*>(&scratch), &size)));
  // The scratch address lets from be null and leaves the caller's copy untouched on failure.
  if (n >= 0 && from != nullptr) *from = scratch;
  return n;
}

long SocketSendTo(int fd, const void* data, size_t length, const sockaddr_in& to) {
  return Done(long(
      Sys()->SendTo(fd, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof(to))));
}

int SocketSetNonBlocking(int fd, bool on) {
  int flags = Sys()->Control(fd, F_GETFL, 0);
  // Done(-1) picks up the errno that the failed F_GETFL has just left.
  if (flags < 0) return Done(-1);
  // Only O_NONBLOCK changes; the other status flags are written back as they were read.
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return Done(Sys()->Control(fd, F_SETFL, flags));
}

int SocketSetOption(int fd, int level, int name, int value) {
  return Done(Sys()->SetSocketOption(fd, level, name, &value, sizeof(value)));
}

int SocketSetLinger(int fd, bool on, int seconds) {
  linger value{};
  // On with 0 seconds makes a later close reset a TCP connection and drop unsent data.
  value.l_onoff = on ? 1 : 0;
  value.l_linger = seconds;
  return Done(Sys()->SetSocketOption(fd, SOL_SOCKET, SO_LINGER, &value, sizeof(value)));
}

int SocketGetOption(int fd, int level, int name, int* value) {
  socklen_t size = sizeof(*value);
  return Done(Sys()->GetSocketOption(fd, level, name, value, &size));
}

int SocketPendingError(int fd) {
  int error = 0;
  if (SocketGetOption(fd, SOL_SOCKET, SO_ERROR, &error) < 0) return -1;
  // The pending error is returned, not stored: after a successful read LastSocketError is 0.
  // Reading SO_ERROR also clears it in the kernel, so a second call does not repeat it.
  return SocketErrorFromErrno(error);
}

int SocketLocalAddress(int fd, sockaddr_in* address) {
  socklen_t size = sizeof(*address);
  return Done(Sys()->GetSocketName(fd, reinterpret_cast<sockaddr*>(address), &size));
}

int SocketPeerAddress(int fd, sockaddr_in* address) {
  socklen_t size = sizeof(*address);
  return Done(Sys()->GetPeerName(fd, reinterpret_cast<sockaddr*>(address), &size));
}

int SocketPair(int fds[2]) { return Done(Sys()->SocketPair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds)); }

int SocketPoll(pollfd* fds, size_t count, int timeoutMs) {
  int n = Sys()->Poll(fds, count, timeoutMs);
  if (n < 0 && errno == EINTR) {
    // The return value is the same as for a time-out, but the last error tells them apart: 10004
    // after a signal, 0 after a time-out.
    t_lastError = kWsaEintr;
    return 0;
  }
  return Done(n);
}

// The release store pairs with the acquire load in LookupHost, so whatever the caller prepared
// beforehand is visible to a thread that picks up the function.
void SetHostLookupFunction(HostLookupFunction lookup) { g_lookup.store(lookup, std::memory_order_release); }

int LookupHost(const char* name, const char* service, const addrinfo* hints, addrinfo** result) {
  *result = nullptr;
  HostLookupFunction lookup = g_lookup.load(std::memory_order_acquire);
  if (lookup == nullptr) lookup = &SystemLookup;
  int savedErrno = 0;
  int rc = lookup(name, service, hints, result, &savedErrno);
  // A failed lookup leaves null whatever the function wrote, so the caller can pass the result to
  // FreeAddressList either way.
  if (rc != 0) *result = nullptr;
  t_lastError = SocketErrorFromLookup(rc, savedErrno);
  return t_lastError;
}

int LocalInterfaceAddresses(std::vector<sockaddr_storage>* out) { return Sys()->InterfaceAddresses(out); }

void SetFreeAddressFunction(FreeAddressFunction release) { g_free.store(release, std::memory_order_release); }

void FreeAddressList(addrinfo* list) {
  if (list == nullptr) return;
  // The function is read at the time of the free, not of the lookup, so it must still match the
  // allocator of lists handed out earlier.
  FreeAddressFunction release = g_free.load(std::memory_order_acquire);
  if (release != nullptr)
    release(list);
  else
    Sys()->FreeHostList(list);
}

int LocalHostName(char* buffer, size_t size) {
  if (Sys()->HostName(buffer, size) != 0) {
    // ENAMETOOLONG has no entry in the errno mapping and would pass through as a raw errno, so it
    // is turned into the "does not fit" number here.
    t_lastError = errno == ENAMETOOLONG ? kWsaEfault : SocketErrorFromErrno(errno);
    return -1;
  }
  // A name that fills the buffer comes back without its terminator.
  if (size == 0 || ::strnlen(buffer, size) == size) {
    // With size 4, the name "host" fills the buffer and is cut to "hos", but the call still fails.
    // The size check keeps size - 1 from wrapping at 0.
    if (size > 0) buffer[size - 1] = '\0';
    t_lastError = kWsaEfault;
    return -1;
  }
  t_lastError = 0;
  return 0;
}

}  // namespace vireloft::platform
