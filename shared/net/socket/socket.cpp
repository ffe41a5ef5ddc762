/*
 * Runs IPv4 TCP and UDP sockets for two kinds of caller: a main loop that takes one non-blocking
 * step at a time, and request clients that block in loops around poll. Receive and Send pass
 * through the TLS session when one is attached and through RawReceive and RawSend otherwise;
 * SendAll and ReceiveUntil use the raw pair directly. A listener is driven in the order Create,
 * Bind, Listen, Accept. A peer that the filter admits gets an object of its own, which then owns
 * the accepted handle.
 */
#include "shared/net/socket/socket.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "shared/net/resolve/host_names.h"
#include "shared/net/resolve/host_resolver.h"
#include "shared/net/socket/listening_ports.h"
#include "shared/net/socket/select_set.h"
#include "shared/net/tls/server_credentials.h"
#include "shared/net/tls/tls_session.h"
#include "shared/platform/net/sockets.h"
#include "shared/platform/threads/sync.h"
#include "shared/platform/time/clock.h"

namespace vireloft {
namespace {

// Both receive paths ask for at most kReceiveChunk, 32768 bytes, so the last 32 of the 32800 are
// never requested.
constexpr int kScratchSize = kReceiveChunk + 32;

// One receive block per thread, kept for the thread's life: a socket per
// download would otherwise take a fresh block, and fresh pages, each time.
char* ThreadScratch() {
  // Every socket of the thread shares this block, so received bytes must be copied out before the
  // next receive. A failed allocation gives null, which callers must check, and is tried again on
  // the next call.
  thread_local std::unique_ptr<char[]> block;
  if (block == nullptr) block.reset(new (std::nothrow) char[kScratchSize]);
  return block.get();
}

// Seconds on the monotonic clock since start.
double SecondsSince(int64_t start) {
  return double(platform::MonotonicTicks() - start) / double(platform::MonotonicTicksPerSecond());
}

// Waits for events on one handle; the poll result (0 on time-out) and the
// returned events in *revents.
int WaitOne(int handle, short events, int milliseconds, short* revents) {
  // Clearing *revents when nothing is ready lets callers test the bits without looking at the
  // count first.
  pollfd entry{handle, events, 0};
  int n = platform::SocketPoll(&entry, 1, milliseconds);
  *revents = n > 0 ? entry.revents : 0;
  return n;
}

// Seconds above 2000000 are capped at 2000000000 ms, which still fits an int. Zero and negative
// values become 0, because poll takes a negative time-out as an endless wait.
int ToMilliseconds(int seconds) {
  return seconds <= 0 ? 0 : (seconds > 2000000 ? 2000000000 : seconds * 1000);
}

// Strips blanks and line ends from both ends: for " host\r\n" first is 1 and last is 4, so
// substr(1, 4) leaves "host". Text of blanks alone becomes empty.
void TrimHost(std::string& host) {
  const char* blanks = " \t\r\n";
  size_t first = host.find_first_not_of(blanks);
  if (first == std::string::npos) {
    host.clear();
    return;
  }
  size_t last = host.find_last_not_of(blanks);
  host = host.substr(first, last - first + 1);
}

}  // namespace

CSocket::CSocket() = default;

CSocket::~CSocket() {
  // The session has to go first: with one attached, Close may return pending and keep the handle
  // open, and nobody could call it again after destruction.
  tls.reset();
  Close();
}

// For handles that already exist. The blocking mode is set either way, so leaving out
// kSocketNonBlocking makes the handle blocking.
void CSocket::ApplyAttachOptions(int options) {
  if (options & kSocketReuseAddress) platform::SocketSetOption(handle, SOL_SOCKET, SO_REUSEADDR, 1);
  platform::SocketSetNonBlocking(handle, (options & kSocketNonBlocking) != 0);
  if (options & kSocketDontLinger) platform::SocketSetLinger(handle, false, 0);
  if (options & kSocketKeepAlive) platform::SocketSetOption(handle, SOL_SOCKET, SO_KEEPALIVE, 1);
}

int CSocket::Create(int options, int type) {
  Close();
  // A socket is made per job: the options go in with as few calls as the
  // system allows. A new socket has linger off already, and address reuse
  // matters only to a bind, which applies it first.
  int fd = platform::SocketOpen(type == kSocketDatagram ? platform::kDatagramSocket : platform::kStreamSocket,
                                (options & kSocketNonBlocking) != 0);
  if (fd < 0) return kSocketFailed;
  handle = fd;
  reuseOnBind_ = (options & kSocketReuseAddress) != 0;
  if (options & kSocketKeepAlive) platform::SocketSetOption(handle, SOL_SOCKET, SO_KEEPALIVE, 1);
  // Protocols here write a request and wait for its answer: small segments
  // must not wait for the peer's delayed acknowledgement.
  if (type != kSocketDatagram) platform::SocketSetOption(handle, IPPROTO_TCP, TCP_NODELAY, 1);
  return kSocketOk;
}

// A handle of -1 changes nothing and still counts as success. The previous handle is replaced
// without being closed, so the object should hold none. Address reuse is applied at once here,
// which is why the deferred flag is cleared.
int CSocket::Attach(int newHandle, int options) {
  if (newHandle == -1) return kSocketOk;
  handle = newHandle;
  reuseOnBind_ = false;
  ApplyAttachOptions(options);
  return kSocketOk;
}

int CSocket::Connect(const char* host, int port, int wait, bool refuseOwnHost) {
  if (handle < 0) return kSocketFailed;
  if (host == nullptr || *host == '\0') return kSocketBadHost;
  std::string name(host);
  TrimHost(name);
  // The text check comes before the lookup, so a host written as one of this machine's own is
  // refused without asking the resolver.
  if (refuseOwnHost && IsOwnHostText(name.c_str())) {
    platform::SocketClose(handle);
    handle = -1;
    // Set after the close, since closing may itself change the last error that the caller reads.
    platform::SetLastSocketError(platform::kWsaEacces);
    return kSocketOwnAddress;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  in_addr parsed{};
  if (ParseDottedIp(name.c_str(), &parsed)) {
    address.sin_addr = parsed;
  } else {
    CHostResolver* resolver = TheHostResolver();
    if (resolver == nullptr) return kSocketFailed;
    int rc = resolver->GetHostByName(name.c_str(), port, &address, wait);
    // The handle stays open while the name is pending, so the caller can repeat the same call on
    // this socket later.
    if (rc == kHostPending) return kSocketPending;
    if (rc == kHostBadName) return kSocketBadHost;
    if (rc != 0) return kSocketFailed;
  }
  // Judged on the address connected, not on the name: a name that answers
  // with an own address now is refused however it answered before.
  if (refuseOwnHost && IsOwnHostAddress(address.sin_addr)) {
    platform::SocketClose(handle);
    handle = -1;
    platform::SetLastSocketError(platform::kWsaEacces);
    return kSocketOwnAddress;
  }
  address.sin_port = htons(uint16_t(port));
  // Would-block means that the connect is under way. The caller learns the outcome later, from the
  // handle becoming writable and from GetError.
  if (platform::SocketConnect(handle, address) == 0 ||
      platform::LastSocketError() == platform::kWsaEwouldblock)
    return kSocketOk;
  // The reason is saved before the close and put back afterwards, so the caller sees why the
  // connect failed and not how the close went.
  int error = platform::LastSocketError();
  platform::SocketClose(handle);
  handle = -1;
  platform::SetLastSocketError(error);
  return kSocketFailed;
}

int CSocket::RawReceive(void* data, int length, int* error) {
  // A negative length would turn into a huge size_t, so it is read as 0. *error is written only on
  // failure; callers set it to 0 beforehand.
  long n = platform::SocketReceive(handle, data, size_t(length < 0 ? 0 : length));
  if (n < 0 && error != nullptr) *error = platform::LastSocketError();
  return int(n);
}

int CSocket::RawSend(const void* data, int length, int* error) {
  if (length <= 0) return 0;
  long n = platform::SocketSend(handle, data, size_t(length));
  if (n < 0 && error != nullptr) *error = platform::LastSocketError();
  return int(n);
}

int CSocket::Receive(CStrBuf& buffer) {
  char* scratch = ThreadScratch();
  if (scratch == nullptr) {
    platform::SetLastSocketError(platform::kWsaEnobufs);
    return kSocketFailed;
  }
  int error = 0;
  int n = 0;
  if (tls != nullptr) {
    n = tls->Receive(handle, scratch, kReceiveChunk, &error);
    // Zero from the session means that no plain data is ready yet, whereas zero from RawReceive
    // below means that the peer closed. The session reports the peer's close with a code of its
    // own.
    if (n == 0) return kSocketOk;
    if (n == kTlsFailed) return kSocketTlsFailed;
    if (n == kTlsClosed) return kSocketTlsClosed;
    if (n == kTlsPeerClosed) return kSocketPeerClosed;
    if (n < 0) platform::SetLastSocketError(error);
  } else {
    n = RawReceive(scratch, kReceiveChunk, &error);
  }
  if (n > 0) {
    int before = buffer.length;
    // AppendBytes is expected to return the new total length; anything else means that the buffer
    // could not grow. The bytes have left the socket by then and cannot be received again.
    if (buffer.AppendBytes(n, scratch) != before + n) return kSocketNoRoom;
    return kSocketOk;
  }
  if (n == 0) return kSocketPeerClosed;
  return error == platform::kWsaEwouldblock ? kSocketWouldBlock : kSocketFailed;
}

// Takes at most kSendChunk, so of 40000 bytes the first call can take no more than 16384. The
// caller must advance by *sent, which is 0 on every failure, and call again for the rest.
int CSocket::Send(const void* data, int length, int* sent) {
  if (sent != nullptr) *sent = 0;
  if (length > kSendChunk) length = kSendChunk;
  int error = 0;
  int n = 0;
  if (tls != nullptr) {
    n = tls->Send(handle, static_cast<const char*>(data), length, &error);
    if (n == kTlsFailed) return kSocketTlsFailed;
    if (n == kTlsClosed) return kSocketTlsClosed;
    if (n < 0) platform::SetLastSocketError(error);
  } else {
    n = RawSend(data, length, &error);
  }
  if (n < 0) return error == platform::kWsaEwouldblock ? kSocketWouldBlock : kSocketFailed;
  if (sent != nullptr) *sent = n;
  return kSocketOk;
}

int CSocket::Close() {
  // The note is dropped while the number still belongs to this socket; after the close the system
  // may give the same number to another one.
  if (handle >= 0) ForgetListeningSocket(handle);
  if (tls != nullptr) {
    // Handle and session are both kept here, so the owner must call Close again until the
    // session's shutdown is done. A pending result with handle still set means this case; with
    // handle at -1 the socket is already gone.
    if (handle >= 0 && tls->Shutdown(handle) == 0) return kSocketPending;
    tls.reset();
  }
  if (handle < 0) return kSocketOk;
  int shut = platform::SocketShutdownSend(handle);
  int closed = platform::SocketClose(handle);
  handle = -1;
  // A failed shutdown alone is no error, since a socket that was never connected cannot be shut
  // down.
  return shut != 0 && closed != 0 ? kSocketPending : kSocketOk;
}

// Waits for room, sends a piece of up to kSendChunk and repeats. The bytes go out as given,
// without passing through tls. With selectSeconds 5 and idleSeconds 30, a peer that makes no room
// ends the call after 5 seconds; the idle limit counts for rounds that woke or were interrupted
// without progress.
int CSocket::SendAll(int selectSeconds, int idleSeconds, const void* data, int length) {
  if (data == nullptr || length <= 0 || handle < 0) return kSocketFailed;
  const auto* bytes = static_cast<const char*>(data);
  int offset = 0;
  int64_t lastProgress = platform::MonotonicTicks();
  while (offset < length) {
    short revents = 0;
    int n = WaitOne(handle, POLLOUT, ToMilliseconds(selectSeconds), &revents);
    if (n > 0 && (revents & POLLOUT) != 0) {
      int error = 0;
      int chunk = length - offset < kSendChunk ? length - offset : kSendChunk;
      int sent = RawSend(bytes + offset, chunk, &error);
      if (sent >= 0) {
        offset += sent;
        // Only a send that went through restarts the idle clock; a would-block leaves it running.
        lastProgress = platform::MonotonicTicks();
      } else if (error != platform::kWsaEwouldblock) {
        break;
      }
    } else if (n > 0 && (revents & (POLLERR | POLLNVAL)) != 0 && GetError() == 0) {
      // a would-block reported as an exception: try again
    } else if (n != 0 || platform::LastSocketError() != platform::kWsaEintr) {
      break;  // the select time-out ran out, or the wait failed
    }
    if (SecondsSince(lastProgress) > double(idleSeconds)) break;
  }
  return offset == length ? kSocketOk : kSocketFailed;
}

// Each round waits for the idle time left, receives one piece into the thread's block and appends
// it. The buffer is allocated before the handle is checked, so a caller has to free it after an
// early failure too. It always keeps a zero byte after the data, not counted in *length.
int CSocket::ReceiveUntil(int idleSeconds, int totalSeconds, char** buffer, int* length, bool stopAtLineFeed,
                          int maxBytes) {
  *length = 0;
  int capacity = 64;
  *buffer = static_cast<char*>(std::malloc(size_t(capacity)));
  if (*buffer == nullptr) return kSocketFailed;
  (*buffer)[0] = '\0';
  char* scratch = ThreadScratch();
  if (scratch == nullptr || handle < 0) return kSocketFailed;
  int result = kSocketFailed;
  bool idleRanOut = false;
  const int64_t start = platform::MonotonicTicks();
  int64_t lastData = start;
  for (;;) {
    double idleLeft = double(idleSeconds) - SecondsSince(lastData);
    if (idleLeft <= 0) {
      idleRanOut = true;
      break;
    }
    short revents = 0;
    // Adding 1 rounds the wait up: with 0.4 ms left the cast gives 0, and the loop would spin on
    // zero waits until the time ran out.
    int n = WaitOne(handle, POLLIN, int(idleLeft * 1000) + 1, &revents);
    if (n < 0) break;
    if (n == 0) {
      if (platform::LastSocketError() == platform::kWsaEintr) continue;
      idleRanOut = SecondsSince(lastData) >= double(idleSeconds);
      break;
    }
    if ((revents & (POLLIN | POLLHUP)) == 0) {
      if ((revents & (POLLERR | POLLNVAL)) != 0 && GetError() == 0) continue;
      break;
    }
    int want = kReceiveChunk;
    // Keeps the total from passing maxBytes: with a limit of 40000 and 32768 collected, want is
    // 7232. It stays above 0, because the loop ends once the limit is reached.
    if (maxBytes > 0 && maxBytes - *length < want) want = maxBytes - *length;
    int error = 0;
    int got = RawReceive(scratch, want, &error);
    if (got < 0) {
      if (error == platform::kWsaEintr) continue;
      break;
    }
    // Set before the test for a close, so a peer that closes without sending anything counts as
    // success. It also stays set if a later round fails, and the data collected so far is then
    // returned as a success.
    result = kSocketOk;
    if (got == 0) break;
    if (*length + got + 1 > capacity) {
      // Doubling keeps the number of copies low. A first piece of 100 bytes needs 101 with the
      // terminator, more than the 64 at the start, so the buffer grows to 202.
      int wanted = 2 * (*length + got + 1);
      char* grown = static_cast<char*>(std::realloc(*buffer, size_t(wanted)));
      if (grown == nullptr) {
        // A failed realloc leaves the old block allocated, so it is freed here and the caller gets
        // null. The socket is closed because the piece just received is lost and the stream could
        // not be continued.
        std::free(*buffer);
        *buffer = nullptr;
        *length = 0;
        Close();
        return kSocketNoRoom;
      }
      *buffer = grown;
      capacity = wanted;
    }
    std::memcpy(*buffer + *length, scratch, size_t(got));
    *length += got;
    (*buffer)[*length] = '\0';
    lastData = platform::MonotonicTicks();
    // Only the new piece is searched, as earlier ones held no line feed. Bytes after the line feed
    // in the same piece remain in the buffer.
    if (stopAtLineFeed && std::memchr(scratch, '\n', size_t(got)) != nullptr) break;
    if (maxBytes > 0 && *length >= maxBytes) break;
    // Checked after a piece has arrived, so a wait begun just before the total runs out can still
    // last up to idleSeconds.
    if (SecondsSince(start) > double(totalSeconds)) break;
  }
  // An idle time-out outranks data already collected; that data is still in *buffer.
  return idleRanOut ? kSocketTimedOut : result;
}

int CSocket::ReceiveAll(int idleSeconds, int totalSeconds, CStrBuf& buffer, bool stopAtLineFeed,
                        int maxBytes) {
  buffer.Empty();
  char* bytes = nullptr;
  int length = 0;
  int rc = ReceiveUntil(idleSeconds, totalSeconds, &bytes, &length, stopAtLineFeed, maxBytes);
  // Appended whatever the result, so after a time-out the call returns -1 while buffer holds what
  // had arrived.
  if (bytes != nullptr && length > 0) buffer.AppendBytes(length, bytes);
  std::free(bytes);
  return rc == kSocketOk ? kSocketOk : kSocketFailed;
}

int CSocket::ReceiveFrom(sockaddr_in* from, int* fromLength, void* buffer, int size, int timeoutSeconds,
                         int* received) {
  if (handle < 0 || buffer == nullptr || size <= 0) return kSocketFailed;
  short revents = 0;
  const int64_t start = platform::MonotonicTicks();
  for (;;) {
    // The time left is worked out anew after each interruption: with a limit of 3 seconds and 1.2
    // gone, the next wait is 1800 ms. Otherwise repeated signals could stretch the wait without
    // end.
    int left = ToMilliseconds(timeoutSeconds) - int(SecondsSince(start) * 1000);
    int n = WaitOne(handle, POLLIN, left < 0 ? 0 : left, &revents);
    if (n == 0 && platform::LastSocketError() == platform::kWsaEintr && left > 0) continue;
    if (n <= 0 || (revents & POLLIN) == 0) return kSocketFailed;
    break;
  }
  long got = platform::SocketReceiveFrom(handle, buffer, size_t(size), from);
  if (got < 0) return kSocketFailed;
  if (fromLength != nullptr) *fromLength = int(sizeof(sockaddr_in));
  if (received != nullptr) *received = int(got);
  return kSocketOk;
}

int CSocket::GetError() const {
  if (handle < 0) return platform::kWsaEnotsock;
  int error = platform::SocketPendingError(handle);
  // A negative value means that the query itself failed, so the reason is the last socket error
  // and not the pending one.
  if (error < 0) return platform::LastSocketError();
  return error == platform::kWsaEwouldblock ? 0 : error;
}

int CSocket::GetLocalSockaddr(sockaddr_in* address) const {
  std::memset(address, 0, sizeof(*address));
  return platform::SocketLocalAddress(handle, address) == 0 ? kSocketOk : kSocketFailed;
}

int CSocket::GetPeerSockaddr(sockaddr_in* address) const {
  std::memset(address, 0, sizeof(*address));
  return platform::SocketPeerAddress(handle, address) == 0 ? kSocketOk : kSocketFailed;
}

int CSocket::GetLocalAddress(int size, char* buffer, int* port) const {
  sockaddr_in address{};
  if (GetLocalSockaddr(&address) != 0) return kSocketFailed;
  char text[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text)) == nullptr) return kSocketFailed;
  if (buffer == nullptr || int(std::strlen(text)) >= size) return kSocketNoRoom;
  std::memcpy(buffer, text, std::strlen(text) + 1);
  if (port != nullptr) *port = ntohs(address.sin_port);
  return kSocketOk;
}

bool CSocket::WaitReady() const {
  short revents = 0;
  if (WaitOne(handle, POLLIN | POLLOUT, 10, &revents) <= 0) return false;
  // A hang-up counts as ready, so that the owner receives and finds the end of the stream.
  return (revents & (POLLERR | POLLNVAL)) == 0 && (revents & (POLLIN | POLLHUP | POLLOUT)) != 0;
}

bool CSocket::WaitWritable() const {
  short revents = 0;
  return WaitOne(handle, POLLOUT, 10, &revents) > 0 && (revents & POLLOUT) != 0;
}

int CSocket::StartTls(void* credentials, int clientRole, const char* hostName, bool acceptUnverified,
                      int port) {
  auto session = std::make_unique<CSspiSession>(clientRole != 0 ? 1 : 0);
  // The old session goes before the new one starts, and tls is set only after Start succeeds;
  // after a failure the socket has no session.
  tls.reset();
  tlsError.Empty();
  // The session writes into this object's tlsError, so it must not outlive the socket. The pointer
  // is set before Start so that a failed start can leave its text there.
  session->errorText = &tlsError;
  if (session->Start(this, static_cast<CServerCredentials*>(credentials), nullptr, hostName) != 0)
    return kSocketTlsFailed;
  if (clientRole != 0) session->SetVerification(acceptUnverified, port);
  tls = std::move(session);
  return kSocketOk;
}

// Input that the session has already taken from the handle no longer shows up in a poll, so a loop
// has to ask here as well.
bool CSocket::HasBufferedTlsInput() const { return tls != nullptr && tls->HasBufferedInput() != 0; }

bool CSocket::TlsWantsRead() const { return tls != nullptr && tls->wantsRead != 0; }

bool CSocket::TlsWantsWrite() const { return tls != nullptr && tls->wantsWrite != 0; }

// --- CServerSocket ---

CServerSocket::~CServerSocket() { std::free(peerAddress); }

int CServerSocket::Bind(const char* host, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (host != nullptr && *host != '\0') {
    if (GetHostByNameBlocking(host, &address) != 0) return kSocketFailed;
  }
  return BindAddress(address, port);
}

int CServerSocket::BindAddress(const sockaddr_in& address, int port) {
  // Works on a copy, so the caller's address keeps its own port; the port in it is ignored in
  // favour of the argument.
  sockaddr_in bound = address;
  bound.sin_family = AF_INET;
  bound.sin_port = htons(uint16_t(port));
  if (reuseOnBind_) platform::SocketSetOption(handle, SOL_SOCKET, SO_REUSEADDR, 1);
  return platform::SocketBind(handle, bound) == 0 ? kSocketOk : kSocketFailed;
}

int CServerSocket::Listen(int backlog) {
  if (platform::SocketListen(handle, backlog) != 0) return kSocketFailed;
  sockaddr_in local{};
  // The port is read back from the system, because a bind to port 0 lets the system choose one. If
  // that fails, listening still succeeds but the port is not noted.
  if (GetLocalSockaddr(&local) == 0) NoteListeningSocket(handle, ntohs(local.sin_port));
  return kSocketOk;
}

// Returns 0 also when no peer was taken: no handle, nobody waiting, a failed accept or no memory.
// Callers must therefore look at *accepted and not at the result alone.
int CServerSocket::Accept(CServerSocket** accepted, CStrBuf* peerText, CSelectSet* set) {
  if (accepted != nullptr) *accepted = nullptr;
  if (handle < 0) return kSocketOk;
  CSelectSet own;
  if (set == nullptr) {
    own.Add(handle, true);
    if (own.Select(0) <= 0) return kSocketOk;
    set = &own;
  }
  // A set given by the caller must contain this handle and have been waited on already; no new
  // wait is made for it.
  if (set->HasException(handle) || !set->IsReadable(handle)) return kSocketOk;
  sockaddr_in peer{};
  int fd = platform::SocketAccept(handle, &peer);
  if (fd < 0) return kSocketOk;
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
  // Filled in before the filter is asked, so the caller can name a refused peer too.
  if (peerText != nullptr) peerText->Set(text);
  int isTrusted = 0;
  if (!filter.IsAllowed(text, &isTrusted)) {
    platform::SocketShutdownSend(fd);
    platform::SocketClose(fd);
    return kSocketRefused;
  }
  auto* socket = new (std::nothrow) CServerSocket();
  if (socket == nullptr) {
    platform::SocketClose(fd);
    return kSocketOk;
  }
  // From here the new object owns fd, and deleting it closes the connection.
  socket->Attach(fd, kSocketNonBlocking);
  platform::SocketSetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  socket->SetPeerAddress(text);
  socket->trusted = isTrusted;
  if (tlsOnAccept != 0 && credentials != nullptr) socket->StartTls(credentials, 0, nullptr);
  // A caller that passes no accepted pointer has nowhere to keep the socket, so the peer is
  // disconnected at once.
  if (accepted != nullptr)
    *accepted = socket;
  else
    delete socket;
  return kSocketOk;
}

int CServerSocket::AcceptWait(int seconds, CServerSocket** accepted, const volatile int* stop) {
  if (accepted != nullptr) *accepted = nullptr;
  // The flag is read once per round, so a stop request can take up to the given seconds to be
  // noticed.
  while (stop == nullptr || *stop != 1) {
    CSelectSet set;
    if (set.Add(handle, true) < 0) return kSocketFailed;
    int n = set.Select(ToMilliseconds(seconds));
    if (n < 0) return kSocketFailed;
    if (n == 0) {
      // With seconds at 0 the wait returns at once; this pause keeps the loop from using a whole
      // processor.
      SleepMs(1);
      continue;
    }
    if (set.HasException(handle) || !set.IsReadable(handle)) return kSocketFailed;
    CServerSocket* socket = nullptr;
    Accept(&socket, nullptr, &set);
    if (accepted != nullptr) *accepted = socket;
    // A refused peer leaves socket null and ends the wait with -1; the loop does not go on to the
    // next peer.
    return socket != nullptr ? kSocketOk : kSocketFailed;
  }
  return kSocketFailed;
}

void CServerSocket::SetPeerAddress(const char* text) {
  // The old text is freed before the new one is copied, so text must not point into the current
  // peerAddress.
  std::free(peerAddress);
  peerAddress = text != nullptr ? strdup(text) : nullptr;
}

bool IsDottedIpAddress(const CStrBuf& text) {
  in_addr address{};
  return text.length > 0 && ParseDottedIp(text.c_str(), &address);
}

}  // namespace vireloft
