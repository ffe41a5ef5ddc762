#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vireloft::platform {

// The BSD socket calls the network layer makes, in one place. Every call
// stores its outcome in the calling thread's last socket error as a Windows
// socket error number (0 on success), which callers read with
// LastSocketError the way the Windows code reads WSAGetLastError.
//
// Sockets are IPv4 only and always close-on-exec (accepted ones too), so a
// program the service starts inherits none; sends never raise SIGPIPE.
// Every function is thread-safe.

// Windows socket error numbers the mapping produces.
enum SocketError : int {
  kWsaEintr = 10004,
  kWsaEbadf = 10009,
  kWsaEacces = 10013,
  kWsaEfault = 10014,
  kWsaEinval = 10022,
  kWsaEmfile = 10024,
  kWsaEwouldblock = 10035,
  kWsaEinprogress = 10036,
  kWsaEalready = 10037,
  kWsaEnotsock = 10038,
  kWsaEdestaddrreq = 10039,
  kWsaEmsgsize = 10040,
  kWsaEprototype = 10041,
  kWsaEnoprotoopt = 10042,
  kWsaEprotonosupport = 10043,
  kWsaEsocktnosupport = 10044,
  kWsaEopnotsupp = 10045,
  kWsaEafnosupport = 10047,
  kWsaEaddrinuse = 10048,
  kWsaEaddrnotavail = 10049,
  kWsaEnetdown = 10050,
  kWsaEnetunreach = 10051,
  kWsaEnetreset = 10052,
  kWsaEconnaborted = 10053,
  kWsaEconnreset = 10054,
  kWsaEnobufs = 10055,
  kWsaEisconn = 10056,
  kWsaEnotconn = 10057,
  kWsaEshutdown = 10058,
  kWsaEtimedout = 10060,
  kWsaEconnrefused = 10061,
  kWsaEhostdown = 10064,
  kWsaEhostunreach = 10065,
  kWsaNotinitialised = 10093,
  kWsaTypeNotFound = 10109,
  kWsaHostNotFound = 11001,
  kWsaTryAgain = 11002,
  kWsaNoRecovery = 11003,
  kWsaNoData = 11004,
};

// The Windows socket error of an errno value (0 for 0). An errno without a
// Windows counterpart is passed through unchanged.
int SocketErrorFromErrno(int error);
// The Windows socket error of a getaddrinfo result; EAI_SYSTEM maps the
// errno that came with it.
int SocketErrorFromLookup(int eaiResult, int errnoValue);

// The calling thread's last socket error.
int LastSocketError();
void SetLastSocketError(int error);

// Socket type and option bits as the callers pass them.
inline constexpr int kStreamSocket = 1;
inline constexpr int kDatagramSocket = 2;

// A new AF_INET socket of the type (1 stream/TCP, 2 datagram/UDP), or -1;
// non-blocking from the start when asked.
int SocketOpen(int type, bool nonBlocking = false);
// close(2); 0 or -1.
int SocketClose(int fd);
// shutdown(2) with SHUT_WR; 0 or -1.
int SocketShutdownSend(int fd);
int SocketBind(int fd, const sockaddr_in& address);
int SocketListen(int fd, int backlog);
// A new close-on-exec socket or -1; peer may be null.
int SocketAccept(int fd, sockaddr_in* peer);
// connect(2); -1 with 10035 for a non-blocking connect in progress.
int SocketConnect(int fd, const sockaddr_in& address);
// send(2) with MSG_NOSIGNAL: the count, or -1.
long SocketSend(int fd, const void* data, size_t length);
// recv(2): the count (0 when the peer closed), or -1.
long SocketReceive(int fd, void* data, size_t length);
// recv(2) with MSG_PEEK and MSG_DONTWAIT: the count of bytes waiting, left
// unread (0 when the peer closed), or -1 (10035 when none wait).
long SocketPeek(int fd, void* data, size_t length);
// recvfrom(2) of a datagram; from may be null.
long SocketReceiveFrom(int fd, void* data, size_t length, sockaddr_in* from);
long SocketSendTo(int fd, const void* data, size_t length, const sockaddr_in& to);
// O_NONBLOCK on or off.
int SocketSetNonBlocking(int fd, bool on);
int SocketSetOption(int fd, int level, int name, int value);
int SocketSetLinger(int fd, bool on, int seconds);
// getsockopt of an int option; -1 on failure.
int SocketGetOption(int fd, int level, int name, int* value);
// The pending error (SO_ERROR) mapped to a Windows number; -1 when it
// cannot be read.
int SocketPendingError(int fd);
int SocketLocalAddress(int fd, sockaddr_in* address);
// The address of a connected socket's peer; 0 or -1.
int SocketPeerAddress(int fd, sockaddr_in* address);
// A connected pair of stream sockets (tests and wake-ups); 0 or -1.
int SocketPair(int fds[2]);

// poll(2): the count of ready entries, 0 on time-out or EINTR, -1 on error.
int SocketPoll(pollfd* fds, size_t count, int timeoutMs);

// Name lookup. getaddrinfo runs behind a replaceable function so tests can
// inject answers and failures: it answers 0 or an EAI_* code, and *errnoOut
// receives errno for EAI_SYSTEM. The result list is freed with
// FreeAddressList.
using HostLookupFunction = int (*)(const char* name, const char* service, const addrinfo* hints,
                                   addrinfo** result, int* errnoOut);
// null restores the system's getaddrinfo. Tests only.
void SetHostLookupFunction(HostLookupFunction lookup);
// Runs the lookup; 0 or the Windows error (11001, 11002, ...), which also
// becomes the thread's last socket error.
int LookupHost(const char* name, const char* service, const addrinfo* hints, addrinfo** result);
// Frees a list LookupHost returned (null allowed). Injected lookups must
// allocate their lists so that freeaddrinfo releases them, or set a matching
// free function here.
using FreeAddressFunction = void (*)(addrinfo* list);
void SetFreeAddressFunction(FreeAddressFunction release);
void FreeAddressList(addrinfo* list);

// The addresses of this machine's interfaces, through the seam; 0 or -1.
int LocalInterfaceAddresses(std::vector<sockaddr_storage>* out);

// gethostname into buffer; 0, or -1 with 10014 when the name does not fit.
int LocalHostName(char* buffer, size_t size);

}  // namespace vireloft::platform
