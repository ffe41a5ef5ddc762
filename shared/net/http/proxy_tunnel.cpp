/*
 * Gives one request a byte stream that behaves as blocking over a non-blocking socket, and sets up
 * the way through a SOCKS5 proxy. The connection does its waiting in one private method, so the
 * abort test, the idle limit and the deadline hold alike for connecting, the TLS handshake,
 * sending and receiving. Connect comes first, then an optional SOCKS5 exchange, then TLS, as each
 * runs over the one before. The reply parsers work on plain buffers and ask for more until a reply
 * is whole. The remaining functions choose a proxy from environment settings.
 */
#include "shared/net/http/proxy_tunnel.h"

#include <arpa/inet.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "shared/net/resolve/host_resolver.h"
#include "shared/net/tls/tls_session.h"

namespace vireloft {
// Yields IPv4 only. A dotted address needs no lookup; a missing resolver and a failed lookup both
// give false. The host must not be null.
bool ResolveHostIpv4(const char* host, in_addr* out) {
  if (inet_pton(AF_INET, host, out) == 1) return true;
  CHostResolver* resolver = TheHostResolver();
  if (resolver == nullptr) return false;
  sockaddr_in address{};
  if (resolver->GetHostByName(host, 0, &address, 1) != 0) return false;
  *out = address.sin_addr;
  return true;
}

namespace {

const char* SocksReplyText(int code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown reply code";
  }
}

}  // namespace

// Each turn tests the abort callback, then the clock, then polls for one slice. The earlier of
// idle limit and deadline ends the wait, and both set timedOut_, while an abort does not. Zero or
// negative seconds time out before any poll.
int CBlockingConnection::Wait(short events, int seconds) {
  const auto idleEnd = Clock::now() + std::chrono::seconds(std::max(seconds, 0));
  for (;;) {
    if (abort_ && abort_()) {
      error_ = "aborted";
      return 0;
    }
    const auto now = Clock::now();
    const auto end = std::min(idleEnd, deadline_);
    if (now >= end) {
      timedOut_ = true;
      error_ = now >= deadline_ ? "request took longer than its limit" : "timed out waiting for the peer";
      return 0;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    pollfd entry{socket_->handle, events, 0};
    // The remaining time was cut to whole milliseconds, so 1 is added: with 0.4 ms left, a poll of
    // 0 would return at once and the loop would spin. With 5 s left the slice is 200 ms.
    const int rc = ::poll(&entry, 1, int(std::min<int64_t>(left + 1, kBlockingSliceMs)));
    if (rc > 0) return 1;
    if (rc < 0 && errno != EINTR) {
      error_ = "poll failed";
      return -1;
    }
  }
}

int CBlockingConnection::Connect(const char* host, int port, int connectSeconds) {
  Close();
  timedOut_ = false;
  in_addr address{};
  if (host == nullptr || !ResolveHostIpv4(host, &address)) {
    error_ = std::string("cannot resolve ") + (host != nullptr ? host : "");
    return -1;
  }
  char dotted[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, dotted, sizeof(dotted));
  peerAddress_ = dotted;
  socket_ = std::make_unique<CSocket>();
  if (socket_->Create(kSocketNonBlocking | kSocketDontLinger, kSocketStream) != 0 ||
      socket_->Connect(dotted, port, 1) != 0) {
    error_ = "connect to " + std::string(host) + " failed";
    Close();
    return -1;
  }
  if (Wait(POLLOUT, connectSeconds) != 1) {
    if (timedOut_) error_ = "connect to " + std::string(host) + " timed out";
    Close();
    return -1;
  }
  int soError = 0;
  socklen_t size = sizeof(soError);
  // A socket turns writable when a non-blocking connect ends either way, so SO_ERROR has to tell
  // success from failure. Without this a refused connection would pass for an open one.
  if (::getsockopt(socket_->handle, SOL_SOCKET, SO_ERROR, &soError, &size) != 0 || soError != 0) {
    error_ =
        "connect to " + std::string(host) + ":" + std::to_string(port) + " failed: " + std::strerror(soError);
    Close();
    return -1;
  }
  return 0;
}

// Alternates empty sends and receives until the session leaves kHandshake. A failed wait returns
// with the text Wait left; a failed socket call breaks out to the state test below. The seconds
// limit each wait, and only the deadline bounds the whole handshake.
int CBlockingConnection::StartTls(const char* hostName, bool acceptUntrusted, int port, int seconds) {
  if (!IsOpen()) return -1;
  if (socket_->StartTls(nullptr, 1, hostName, acceptUntrusted, port) != 0) {
    error_ = "TLS could not start: " + std::string(socket_->tlsError.c_str());
    return -1;
  }
  CTlsSession* tls = socket_->GetTlsSession();
  CStrBuf early;
  while (tls->state == CTlsSession::kHandshake) {
    int sent = 0;
    if (socket_->TlsWantsWrite() || !socket_->TlsWantsRead()) {
      const int rc = socket_->Send(nullptr, 0, &sent);
      if (rc != kSocketOk && rc != kSocketWouldBlock) break;
      if (tls->state != CTlsSession::kHandshake) break;
      if (socket_->TlsWantsWrite()) {
        if (Wait(POLLOUT, seconds) != 1) return -1;
        continue;
      }
    }
    if (Wait(POLLIN, seconds) != 1) return -1;
    const int rc = socket_->Receive(early);
    if (rc != kSocketOk && rc != kSocketWouldBlock) break;
  }
  if (tls->state != CTlsSession::kEstablished) {
    error_ = "TLS handshake failed: " + std::string(socket_->tlsError.c_str());
    return -1;
  }
  return 0;
}

int CBlockingConnection::SendAll(const char* data, int length, int idleSeconds) {
  if (!IsOpen()) return -1;
  int offset = 0;
  // Bytes the socket accepted can still sit in the TLS session, so the loop also runs until that
  // has nothing left to write. A partial send, say 3000 of 8000 bytes, moves offset and tries the
  // rest at once; only a send that took nothing waits.
  while (offset < length || socket_->TlsWantsWrite()) {
    int sent = 0;
    const int rc = socket_->Send(data + offset, length - offset, &sent);
    if (rc != kSocketOk && rc != kSocketWouldBlock) {
      error_ = "send failed";
      return -1;
    }
    offset += sent;
    if (offset >= length && !socket_->TlsWantsWrite()) break;
    if (sent == 0 && Wait(POLLOUT, idleSeconds) != 1) return -1;
  }
  return 0;
}

// Reads before waiting, since data may be there already. A receive can succeed without adding
// bytes for the caller, so the growth of the buffer decides whether 1 is returned.
int CBlockingConnection::ReceiveSome(CStrBuf& buffer, int idleSeconds) {
  if (!IsOpen()) return -1;
  for (;;) {
    const int before = buffer.length;
    const int rc = socket_->Receive(buffer);
    if (rc == kSocketOk && buffer.length > before) return 1;
    if (rc == kSocketPeerClosed || rc == kSocketTlsClosed) return 0;
    if (rc != kSocketOk && rc != kSocketWouldBlock) {
      error_ =
          rc == kSocketTlsFailed ? "TLS failed: " + std::string(socket_->tlsError.c_str()) : "receive failed";
      return -1;
    }
    // Poll cannot see bytes already taken off the socket, so waiting now could stall with input at
    // hand.
    if (socket_->HasBufferedTlsInput()) continue;
    if (Wait(POLLIN, idleSeconds) != 1) return -1;
  }
}

bool CBlockingConnection::PeerClosed() {
  if (!IsOpen()) return true;
  if (socket_->HasBufferedTlsInput()) return true;
  pollfd entry{socket_->handle, POLLIN, 0};
  // The zero time-out only looks. End of stream, stray bytes and a failed poll (-1) all count as
  // closed.
  return ::poll(&entry, 1, 0) != 0;
}

void CBlockingConnection::Close() {
  if (socket_ != nullptr) socket_->Close();
  socket_.reset();
}

// Finds the full length from the start of the reply. It asks for 5 bytes first, enough to see the
// length byte of a name. With kSocksReplyMore, *needed is larger than length, so a caller reading
// up to it makes progress. A refusal shows in the first two bytes already.
int ParseSocks5Reply(const unsigned char* data, int length, int* needed, std::string& error) {
  *needed = 5;
  if (length < 2) return kSocksReplyMore;
  if (data[0] != 5) {
    error = "SOCKS proxy answered with version " + std::to_string(data[0]);
    return -1;
  }
  if (data[1] != 0) {
    error = std::string("SOCKS proxy refused: ") + SocksReplyText(data[1]);
    return -1;
  }
  if (length < 5) return kSocksReplyMore;
  switch (data[3]) {
    case 1:
      *needed = 10;
      break;
    // Header 4, length byte 1, name n and port 2: an 11-byte name gives 18. IPv4 is 4 + 4 + 2 and
    // IPv6 is 4 + 16 + 2.
    case 3:
      *needed = 7 + data[4];
      break;
    case 4:
      *needed = 22;
      break;
    default:
      error = "SOCKS proxy sent an unknown address type";
      return -1;
  }
  if (length < *needed) return kSocksReplyMore;
  // Further bytes would belong to the tunnelled stream, and Socks5Connect does not hand its reply
  // buffer on, so they would be lost.
  if (length > *needed) {
    error = "SOCKS proxy sent more than its reply";
    return -1;
  }
  return 0;
}

int ParseSocks5AuthReply(const unsigned char* data, int length, std::string& error) {
  if (length < 2) return kSocksReplyMore;
  if (data[0] != 1 || data[1] != 0 || length > 2) {
    error = "SOCKS proxy refused the user name and password";
    return -1;
  }
  return 0;
}

namespace {

// Receives into reply until it holds at least count bytes.
bool ReceiveAtLeast(CBlockingConnection& connection, std::string& reply, size_t count, int seconds,
                    std::string& error) {
  CStrBuf piece;
  while (reply.size() < count) {
    piece.Empty();
    const int rc = connection.ReceiveSome(piece, seconds);
    if (rc <= 0) {
      error = rc == 0 ? "SOCKS proxy closed the connection" : "SOCKS proxy: " + connection.Error();
      return false;
    }
    reply.append(piece.data, size_t(piece.length));
  }
  return true;
}

}  // namespace

// Greeting, optional login and connect request follow in that order, each sent after the reply
// before it was read. Lengths travel as single bytes, hence the limits of 255. A failure leaves
// the connection open for the caller to close.
int Socks5Connect(CBlockingConnection& connection, const char* host, int port, const std::string& user,
                  const std::string& password, int seconds, std::string& error) {
  const size_t hostLength = std::strlen(host);
  if (hostLength == 0 || hostLength > 255) {
    error = "host name too long for SOCKS";
    return -1;
  }
  if (user.size() > 255 || password.size() > 255) {
    error = "SOCKS user name or password longer than 255 bytes";
    return -1;
  }
  const bool withUser = !user.empty();
  // Offers one method, 2 (user name and password) or 0 (no login), so the answer has to match it
  // exactly. The explicit length keeps the zero byte in the string.
  std::string greeting = withUser ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3);
  if (connection.SendAll(greeting.data(), int(greeting.size()), seconds) != 0) {
    error = "SOCKS proxy: " + connection.Error();
    return -1;
  }
  std::string reply;
  if (!ReceiveAtLeast(connection, reply, 2, seconds, error)) return -1;
  if (reply.size() != 2 || uint8_t(reply[0]) != 5 || uint8_t(reply[1]) != (withUser ? 2 : 0)) {
    error = uint8_t(reply[0]) != 5 ? "SOCKS proxy answered with version " + std::to_string(uint8_t(reply[0]))
                                   : "SOCKS proxy accepts none of our methods";
    return -1;
  }
  if (withUser) {
    std::string auth(1, '\x01');
    auth += char(user.size());
    auth += user;
    auth += char(password.size());
    auth += password;
    if (connection.SendAll(auth.data(), int(auth.size()), seconds) != 0) {
      error = "SOCKS proxy: " + connection.Error();
      return -1;
    }
    reply.clear();
    if (!ReceiveAtLeast(connection, reply, 2, seconds, error)) return -1;
    if (ParseSocks5AuthReply(reinterpret_cast<const unsigned char*>(reply.data()), int(reply.size()),
                             error) != 0)
      return -1;
  }
  std::string request("\x05\x01\x00\x03", 4);
  request += char(hostLength);
  request += host;
  // High byte first: 8080 is 0x1F90 and goes out as 1F 90.
  request += char((port >> 8) & 0xFF);
  request += char(port & 0xFF);
  if (connection.SendAll(request.data(), int(request.size()), seconds) != 0) {
    error = "SOCKS proxy: " + connection.Error();
    return -1;
  }
  reply.clear();
  int needed = 5;
  // The first parse sees an empty buffer and asks for 5 bytes. If an IPv4 reply trickles in, the
  // next asks for 10 and the last returns 0.
  for (;;) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(reply.data());
    const int rc = ParseSocks5Reply(bytes, int(reply.size()), &needed, error);
    if (rc == 0) return 0;
    if (rc < 0) return -1;
    if (!ReceiveAtLeast(connection, reply, size_t(needed), seconds, error)) return -1;
  }
}

// Splits at the last '@' and then at the first ':' of the credentials, so a password may hold
// both: ann:a:b@c@proxy:3128 gives user ann, password a:b@c, host proxy, port 3128. Percent
// escapes are not decoded. On false the struct may be partly filled.
bool ParseProxyUrl(const char* text, ProxyAddress* proxy) {
  if (text == nullptr || strncasecmp(text, "http://", 7) != 0) return false;
  std::string rest(text + 7);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty() || rest.find_first_of("/?#") != std::string::npos) return false;
  for (char c : rest)
    if (uint8_t(c) <= 0x20 || c == 0x7F) return false;
  const size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    const std::string credentials = rest.substr(0, at);
    const size_t colon = credentials.find(':');
    proxy->user = credentials.substr(0, colon);
    proxy->password = colon != std::string::npos ? credentials.substr(colon + 1) : "";
    rest = rest.substr(at + 1);
  }
  const size_t colon = rest.find(':');
  proxy->port = 80;
  if (colon != std::string::npos) {
    const std::string digits = rest.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    proxy->port = std::atoi(digits.c_str());
    rest = rest.substr(0, colon);
  }
  if (rest.empty() || proxy->port < 1 || proxy->port > 65535) return false;
  proxy->host = rest;
  return true;
}

// Hosts are compared as text without regard to case and never resolved. An entry loses its port
// and one leading dot, so ".example.com" also covers example.com itself.
bool NoProxyCovers(const char* list, const char* host) {
  if (list == nullptr || host == nullptr) return false;
  const std::string name(host);
  const char* p = list;
  while (*p != '\0') {
    while (*p == ',' || *p == ' ' || *p == '\t') ++p;
    const char* start = p;
    while (*p != '\0' && *p != ',' && *p != ' ' && *p != '\t') ++p;
    std::string entry(start, size_t(p - start));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    const size_t colon = entry.find(':');
    if (colon != std::string::npos) entry.resize(colon);
    if (!entry.empty() && entry[0] == '.') entry.erase(0, 1);
    if (strcasecmp(entry.c_str(), name.c_str()) == 0) return true;
    if (name.size() > entry.size() && name[name.size() - entry.size() - 1] == '.' &&
        strcasecmp(name.c_str() + name.size() - entry.size(), entry.c_str()) == 0)
      return true;
  }
  return false;
}

int ReadEnvironmentProxy(bool https, const char* targetHost, bool* found, ProxyAddress* proxy,
                         std::string& error) {
  *found = false;
  const char* value = std::getenv(https ? "https_proxy" : "http_proxy");
  if (value == nullptr || *value == '\0') return 0;
  if (NoProxyCovers(std::getenv("no_proxy"), targetHost)) return 0;
  if (!ParseProxyUrl(value, proxy)) {
    // Names the variable but not its value, which can hold a password.
    error = std::string("the ") + (https ? "https_proxy" : "http_proxy") +
            " setting is not http://[user:password@]host:port";
    return -1;
  }
  *found = true;
  return 0;
}

}  // namespace vireloft
