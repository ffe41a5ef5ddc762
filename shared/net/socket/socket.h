#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>

#include "shared/base/text/str_buf.h"
#include "shared/net/filter/ip_filter.h"
#include "shared/net/socket/socket_errors.h"

namespace vireloft {

class CSelectSet;
class CTlsSession;

// Option bits of Create and Attach.
enum SocketOption : int {
  kSocketNonBlocking = 1,  // O_NONBLOCK; without it the socket blocks
  kSocketKeepAlive = 2,    // SO_KEEPALIVE
  kSocketDontLinger = 4,   // SO_LINGER off: close returns at once
  kSocketReuseAddress = 8  // SO_REUSEADDR, applied before the others
};
inline constexpr int kSocketAllOptions = 15;

// Socket types.
inline constexpr int kSocketStream = 1;
inline constexpr int kSocketDatagram = 2;

// Largest piece one Receive takes and one Send gives.
inline constexpr int kReceiveChunk = 0x8000;
inline constexpr int kSendChunk = 0x4000;

// A TCP or UDP socket over IPv4 with the non-blocking operations of the main
// loop and the blocking ones of request clients. The object owns its handle
// (closed by the destructor); receives go through a block of the calling
// thread's, kept between sockets. One thread at a
// time. The receive buffer size is left to the kernel: a fixed SO_RCVBUF
// would turn off receive autotuning for the socket and the sockets a
// listener accepts.
class CSocket {
 public:
  CSocket();
  virtual ~CSocket();
  CSocket(const CSocket&) = delete;
  CSocket& operator=(const CSocket&) = delete;

  // Closes any open handle, makes a new socket of the type (1 TCP, 2 UDP)
  // and applies the option bits (address reuse at the bind); 0 or -1.
  int Create(int options, int type);
  // Takes an accepted handle over and applies the option bits; 0.
  int Attach(int newHandle, int options);
  // Connects to host:port; a dotted host is used directly, a name goes to the
  // host resolver (wait 1 blocks until it is resolved, wait 0 answers -2
  // while it is pending). 0 also while a non-blocking connect is in
  // progress; -1 (the handle is closed), -2 or -10001. With refuseOwnHost
  // (a target a remote document named) an address of this machine
  // (IsOwnHostAddress) is not connected: -10005, the handle closed.
  int Connect(const char* host, int port, int wait, bool refuseOwnHost = false);
  // One receive of at most 0x8000 bytes appended to buffer: 0, -1, -7 (the
  // peer closed) or -10004 (would block); with TLS also -5 (the session
  // failed, its text in tlsError) and -6 (the session is closed).
  int Receive(CStrBuf& buffer);
  // One send of at most 0x4000 bytes; *sent receives the bytes taken. With
  // TLS, pending ciphertext goes out first and nothing is taken meanwhile.
  int Send(const void* data, int length, int* sent);
  // recv / send; -1 with the Windows error in *error.
  int RawReceive(void* data, int length, int* error);
  int RawSend(const void* data, int length, int* error);
  // 0, or -2 when both shutdown and close failed; the handle is gone either
  // way. With TLS a server session's close is pending (-2, handle kept) until
  // its close_notify has been sent.
  int Close();

  // Blocking send of the whole buffer: 0 only when every byte went out; -1
  // when nothing was to be sent, the socket failed, or the peer took nothing
  // for more than idleSeconds (what was sent is lost to the caller).
  int SendAll(int selectSeconds, int idleSeconds, const void* data, int length);
  // Blocking receive into a growing malloc'ed buffer (*buffer, freed by the
  // caller also on failure) until the peer closes, a piece holding a line
  // feed arrived (with stopAtLineFeed), maxBytes (> 0) were collected, no
  // data came for idleSeconds or totalSeconds passed. 0 when anything came
  // (or the peer closed), -4 when the idle time ran out, -1 on failure,
  // -10003 when the buffer cannot grow.
  int ReceiveUntil(int idleSeconds, int totalSeconds, char** buffer, int* length, bool stopAtLineFeed,
                   int maxBytes);
  // The same loop into a CStrBuf (emptied first): 0 or -1.
  int ReceiveAll(int idleSeconds, int totalSeconds, CStrBuf& buffer, bool stopAtLineFeed, int maxBytes);
  // One datagram after waiting up to timeoutSeconds for it; 0 or -1.
  int ReceiveFrom(sockaddr_in* from, int* fromLength, void* buffer, int size, int timeoutSeconds,
                  int* received);

  // The pending error (SO_ERROR) as a Windows number, 10035 read as 0.
  int GetError() const;
  int GetLocalSockaddr(sockaddr_in* address) const;
  // The connected peer's address; 0 or -1.
  int GetPeerSockaddr(sockaddr_in* address) const;
  // The local address as dotted text and the port in host order: 0, -1 or
  // -10003 when the text does not fit size bytes.
  int GetLocalAddress(int size, char* buffer, int* port) const;
  // Readable or writable (without exception) within 10 ms; writable.
  bool WaitReady() const;
  bool WaitWritable() const;

  // Puts a TLS session on the socket: a client session verifying hostName
  // (credentials null), or a server session with the CServerCredentials
  // given; 0 or -5. acceptUnverified (client) accepts a peer that fails
  // verification and logs it, naming port.
  int StartTls(void* credentials, int clientRole, const char* hostName, bool acceptUnverified = false,
               int port = 0);
  bool HasBufferedTlsInput() const;
  bool TlsWantsRead() const;
  bool TlsWantsWrite() const;
  CTlsSession* GetTlsSession() const { return tls.get(); }

  int handle = -1;
  CStrBuf tlsError;
  std::unique_ptr<CTlsSession> tls;

 protected:
  void ApplyAttachOptions(int options);
  bool reuseOnBind_ = false;  // SO_REUSEADDR goes on before a bind
};

// A listening socket, and the type of the sockets it accepts. The filter is
// consulted for every accepted peer; an accepted socket keeps its peer's
// dotted address and whether the peer is trusted.
class CServerSocket : public CSocket {
 public:
  CServerSocket() = default;
  ~CServerSocket() override;

  // Binds to the host's address (resolved blocking), or to every address
  // when host is null or empty; 0 or -1.
  int Bind(const char* host, int port);
  int BindAddress(const sockaddr_in& address, int port);
  int Listen(int backlog);
  // Accepts one waiting peer. Without a set the listening handle is polled
  // once; with one, the caller's last Select is used. 0 (with *accepted set
  // when a peer was taken) or -3 when the filter refused the peer, whose
  // connection is then closed.
  int Accept(CServerSocket** accepted, CStrBuf* peerText, CSelectSet* set);
  // Waits up to seconds per round for a peer until *stop is 1; 0 when one
  // was accepted, else -1.
  int AcceptWait(int seconds, CServerSocket** accepted, const volatile int* stop);
  void SetPeerAddress(const char* text);

  int trusted = 0;
  CIpFilter filter;
  char* peerAddress = nullptr;  // malloc'ed dotted text
  int tlsOnAccept = 0;
  void* credentials = nullptr;  // not owned
};

// True when text is not empty and is a dotted IPv4 address.
bool IsDottedIpAddress(const CStrBuf& text);

}  // namespace vireloft
