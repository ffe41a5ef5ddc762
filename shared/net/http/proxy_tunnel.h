#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "shared/base/text/str_buf.h"
#include "shared/net/socket/socket.h"

namespace vireloft {

// Proxy types of the blocking HTTP client, as the configuration's
// proxy:proxytype lists them.
inline constexpr int kProxyNone = -1;
inline constexpr int kProxyDirect = 0;
inline constexpr int kProxyPreconfig = 1;  // http_proxy / https_proxy and no_proxy
inline constexpr int kProxyCern = 2;       // an HTTP proxy: absolute form and CONNECT
inline constexpr int kProxySocks = 3;      // SOCKS5
inline constexpr int kProxyNtlm = 4;       // the Preconfig proxy, answered with NTLM

// Longest wait of one slice; between slices the abort test runs.
inline constexpr int kBlockingSliceMs = 200;

// A blocking TCP (and TLS) stream for one request: every wait runs in
// slices of at most kBlockingSliceMs that test the abort callback and the
// deadline. Owns its socket; one thread at a time.
class CBlockingConnection {
 public:
  using AbortTest = std::function<bool()>;
  using Clock = std::chrono::steady_clock;

  CBlockingConnection() = default;
  CBlockingConnection(const CBlockingConnection&) = delete;
  CBlockingConnection& operator=(const CBlockingConnection&) = delete;

  void SetAbortTest(AbortTest test) { abort_ = std::move(test); }
  // The point after which every wait fails.
  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }

  // 0, or -1 with the reason in Error().
  int Connect(const char* host, int port, int connectSeconds);
  // Starts TLS verifying and naming hostName, and completes the handshake.
  int StartTls(const char* hostName, bool acceptUntrusted, int port, int seconds);
  // Sends every byte; 0 or -1.
  int SendAll(const char* data, int length, int idleSeconds);
  // Appends what arrives within idleSeconds: 1 bytes came, 0 the peer
  // closed, -1 failure or time-out.
  int ReceiveSome(CStrBuf& buffer, int idleSeconds);
  void Close();
  bool IsOpen() const { return socket_ != nullptr && socket_->handle >= 0; }
  // True when the peer has closed (or sent unexpected bytes) on an idle
  // connection, so it cannot carry another request.
  bool PeerClosed();
  bool TimedOut() const { return timedOut_; }
  const std::string& Error() const { return error_; }
  // The dotted address connected to.
  const std::string& PeerAddress() const { return peerAddress_; }

 private:
  // Waits for the events in slices; 1 ready, 0 time-out or abort, -1 failure.
  int Wait(short events, int seconds);

  std::unique_ptr<CSocket> socket_;
  AbortTest abort_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool timedOut_ = false;
  std::string error_;
  std::string peerAddress_;
};

// A dotted address directly, a name through the host resolver (blocking).
bool ResolveHostIpv4(const char* host, in_addr* out);

// SOCKS5 (RFC 1928) reply reader over a buffer: kSocksReplyMore while bytes
// are missing (*needed: the total length known so far), 0 for a success
// reply of exactly that length, -1 with the reason in error.
inline constexpr int kSocksReplyMore = 1;
int ParseSocks5Reply(const unsigned char* data, int length, int* needed, std::string& error);
// RFC 1929 reply: 0 accepted, kSocksReplyMore, -1 refused or malformed.
int ParseSocks5AuthReply(const unsigned char* data, int length, std::string& error);

// Opens a SOCKS5 tunnel to host:port (the proxy resolves the name) on a
// connection to the proxy; user/password by RFC 1929 when a user is given
// (each at most 255 bytes). 0 or -1 with the reason in error.
int Socks5Connect(CBlockingConnection& connection, const char* host, int port, const std::string& user,
                  const std::string& password, int seconds, std::string& error);

// The proxy of the environment for a request: http_proxy (https_proxy for
// https) unless no_proxy names the host. 0 with *found false when none
// applies; -1 with the reason when the value is not
// "http://[user:password@]host[:port]".
struct ProxyAddress {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
};
int ReadEnvironmentProxy(bool https, const char* targetHost, bool* found, ProxyAddress* proxy,
                         std::string& error);
// Parses "http://[user:password@]host[:port]" (port 80 when absent).
bool ParseProxyUrl(const char* text, ProxyAddress* proxy);
// True when the no_proxy list (commas or blanks) covers the host: "*", the
// host itself, or a suffix starting at a dot.
bool NoProxyCovers(const char* list, const char* host);

}  // namespace vireloft
