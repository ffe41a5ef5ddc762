/*
 * Carries DNS queries to a server over UDP and TCP and hands back replies that match them.
 * Exchange builds a query, tries UDP through ExchangeUdp and UdpRounds, and turns to ExchangeTcp
 * when the UDP reply was truncated. QueryTxt takes a separate path through SendTxtQuery, which
 * walks the configured servers first by UDP and then by TCP. Both paths open non-blocking sockets
 * with OpenDnsSocket and wait in WaitFor, whose short slices let a worker's stop request end a
 * wait early.
 */
#include <arpa/inet.h>

#include <chrono>
#include <cstring>

#include "shared/net/dns/dns_resolver.h"
#include "shared/net/resolve/host_names.h"
#include "shared/net/resolve/host_resolver.h"
#include "shared/net/socket/socket.h"
#include "shared/platform/net/sockets.h"
#include "shared/platform/random/random_bytes.h"

namespace vireloft {
namespace {

using Clock = std::chrono::steady_clock;

// A null worker means that nobody can ask for a stop, so the wait then ends by readiness, failure
// or deadline.
bool StopAsked(CLookupWorker* worker) { return worker != nullptr && worker->IsStopRequested(); }

// Waits for events on fd until the deadline, in slices that test the
// worker's stop flag: 1 ready, 0 time-out, -1 stopped or failed.
int WaitFor(CLookupWorker* worker, int fd, short events, Clock::time_point deadline) {
  for (;;) {
    if (StopAsked(worker)) return -1;
    // The time left is worked out anew for each slice and cut to whole milliseconds, so less than
    // one millisecond left already counts as a time-out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd entry{fd, events, 0};
    int slice = left < kDnsWaitSliceMs ? int(left) : kDnsWaitSliceMs;
    int rc = platform::SocketPoll(&entry, 1, slice);
    if (rc < 0) return -1;
    if (rc > 0) return 1;
  }
}

bool SendWhole(CLookupWorker* worker, int fd, const uint8_t* data, int length, Clock::time_point deadline) {
  int sent = 0;
  while (sent < length) {
    if (WaitFor(worker, fd, POLLOUT, deadline) != 1) return false;
    long n = platform::SocketSend(fd, data + sent, size_t(length - sent));
    // A socket reported ready can still refuse the data; would-block therefore goes back to
    // waiting under the same deadline instead of failing.
    if (n < 0 && platform::LastSocketError() != platform::kWsaEwouldblock) return false;
    if (n > 0) sent += int(n);
  }
  return true;
}

bool ReceiveWhole(CLookupWorker* worker, int fd, uint8_t* data, int length, Clock::time_point deadline) {
  int got = 0;
  while (got < length) {
    if (WaitFor(worker, fd, POLLIN, deadline) != 1) return false;
    long n = platform::SocketReceive(fd, data + got, size_t(length - got));
    // Zero bytes mean that the peer closed the stream before the expected length arrived, so the
    // partial data is given up.
    if (n == 0) return false;
    if (n < 0 && platform::LastSocketError() != platform::kWsaEwouldblock) return false;
    if (n > 0) got += int(n);
  }
  return true;
}

Clock::time_point DeadlineAfter(int seconds) { return Clock::now() + std::chrono::seconds(seconds); }

// Bit 0x80 of the fourth header byte is the DNS "recursion available" flag. Callers must have a
// reply of at least four bytes.
bool RecursionAvailable(const uint8_t* reply) { return (reply[3] & 0x80) != 0; }

}  // namespace

// Turns a server name into an IPv4 address with port_: first from the root server table, then as a
// dotted address, then by a host lookup. The table comes first so that reaching a root server
// needs no name resolution. An empty or null name gives -1.
int CDnsResolver::ServerAddress(const char* server, sockaddr_in* address) {
  *address = sockaddr_in{};
  address->sin_family = AF_INET;
  address->sin_port = htons(uint16_t(port_));
  if (server == nullptr || *server == '\0') return -1;
  std::string name(server);
  while (!name.empty() && name.back() == '.') name.pop_back();
  for (const DnsRootServer& root : roots_) {
    if (SameDnsName(root.name, name)) return ParseDottedIp(root.address.c_str(), &address->sin_addr) ? 0 : -1;
  }
  if (ParseDottedIp(name.c_str(), &address->sin_addr)) return 0;
  CHostResolver* hosts = TheHostResolver();
  if (hosts != nullptr) {
    if (hosts->GetHostByName(name.c_str(), port_, address, 1) != kHostResolved) return -1;
    // The port is written again after the host lookup had the address in hand, so the result
    // carries port_ whatever that call stored.
    address->sin_port = htons(uint16_t(port_));
    return 0;
  }
  return GetHostByNameBlocking(name.c_str(), address) == 0 ? 0 : -1;
}

int CDnsResolver::OpenDnsSocket(const char* server, int type, CSocket& socket) {
  sockaddr_in address{};
  if (ServerAddress(server, &address) != 0) return -1;
  // No address reuse: Linux lets reusable datagram sockets share the port
  // the connect picks, and the kernel then hands one socket's replies to
  // another, which drops them as foreign and waits out its time-out.
  if (socket.Create(0, type) != 0) return -1;
  const std::string bindAddress = BindAddress();
  if (!bindAddress.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (!ParseDottedIp(bindAddress.c_str(), &local.sin_addr) ||
        platform::SocketBind(socket.handle, local) != 0) {
      socket.Close();
      return -1;
    }
  }
  // Non-blocking from here, so that every wait is cut into slices.
  if (platform::SocketSetNonBlocking(socket.handle, true) != 0) {
    socket.Close();
    return -1;
  }
  // A stream connect still in progress is accepted here; ExchangeTcp waits for it to finish and
  // then reads the socket error. For a datagram socket the connect just fixes the peer.
  if (platform::SocketConnect(socket.handle, address) != 0 &&
      platform::LastSocketError() != platform::kWsaEwouldblock) {
    socket.Close();
    return -1;
  }
  sockaddr_in local{};
  if (socket.GetLocalSockaddr(&local) != 0) {
    socket.Close();
    return -1;
  }
  return 0;
}

namespace {

// One UDP exchange on a connected socket: up to sends sends, each waiting
// up to timeout seconds for a matching reply. Datagrams that do not match
// are dropped and the wait goes on. 0 with the reply, -4 none (or
// truncated), -6 a matching reply too large for the buffer.
int UdpRounds(CLookupWorker* worker, int fd, int timeout, int sends, const uint8_t* query, int length,
              bool recursion, bool* truncated, DnsReply& reply, std::atomic<int>& sendCount) {
  // The spare byte reveals oversized datagrams: one that is longer than kUdpBufferSize gives n
  // above the limit, where an exact buffer would cut it unnoticed.
  std::vector<uint8_t> buffer(size_t(DnsLimits::kUdpBufferSize) + 1);
  for (int round = 0; round < sends; ++round) {
    if (StopAsked(worker)) return kDnsFailure;
    ++sendCount;
    if (platform::SocketSend(fd, query, size_t(length)) != length) {
      // A connected UDP socket can report the refusal of an earlier datagram on the next send.
      // That uses up this round, and the next round sends again.
      if (platform::LastSocketError() == platform::kWsaEconnrefused) continue;
      return kDnsFailure;
    }
    // The deadline is set once per send, so dropped datagrams do not lengthen the wait. With a
    // timeout of 5 and two sends, the waits add up to about 10 seconds at most.
    auto deadline = DeadlineAfter(timeout);
    for (;;) {
      int ready = WaitFor(worker, fd, POLLIN, deadline);
      if (ready < 0) return kDnsFailure;
      if (ready == 0) break;
      long n = platform::SocketReceive(fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (platform::LastSocketError() == platform::kWsaEwouldblock) continue;
        break;  // a refusal ends this send at once
      }
      if (!ReplyMatchesQuery(buffer.data(), int(n), query, length)) continue;
      if (recursion && !RecursionAvailable(buffer.data())) continue;
      if (n > DnsLimits::kUdpBufferSize) return kDnsBadResponse;
      // Bit 0x02 of the third byte marks a truncated reply. It is tested after the match, so a
      // foreign datagram cannot cause a switch to TCP.
      if ((buffer[2] & 0x02) != 0) {
        *truncated = true;
        return kDnsFailure;
      }
      reply.assign(buffer.begin(), buffer.begin() + n);
      return kDnsSuccess;
    }
  }
  return kDnsFailure;
}

}  // namespace

int CDnsResolver::ExchangeUdp(CLookupWorker* worker, const char* server, int timeout, const uint8_t* query,
                              int length, bool* truncated, DnsReply& reply) {
  *truncated = false;
  reply.clear();
  ++udpExchanges_;
  CSocket socket;
  if (OpenDnsSocket(server, kSocketDatagram, socket) != 0) return kDnsFailure;
  // Bit 0x01 of the third query byte is "recursion desired"; when it is set, UdpRounds also drops
  // replies from servers that offer no recursion.
  bool recursion = length > 2 && (query[2] & 0x01) != 0;
  return UdpRounds(worker, socket.handle, timeout, kDnsUdpSends, query, length, recursion, truncated, reply,
                   udpSends_);
}

int CDnsResolver::ExchangeTcp(CLookupWorker* worker, const char* server, int timeout, const uint8_t* query,
                              int length, DnsReply& reply) {
  reply.clear();
  // The frame's two-byte prefix holds the query's length.
  if (query == nullptr || length <= 0 || length > 0xFFFF) return kDnsFailure;
  ++tcpExchanges_;
  CSocket socket;
  if (StopAsked(worker) || OpenDnsSocket(server, kSocketStream, socket) != 0) return kDnsFailure;
  // One deadline covers the connect, the send and both reads, so a slow step leaves less time for
  // the later ones.
  auto deadline = DeadlineAfter(timeout);
  // POLLOUT also fires when a connect has failed, so the socket error decides whether the
  // connection stands.
  if (WaitFor(worker, socket.handle, POLLOUT, deadline) != 1 || socket.GetError() != 0) return kDnsFailure;
  std::vector<uint8_t> framed(size_t(length) + 2);
  // The high byte goes first: a query of 300 bytes gets the prefix 0x01 0x2C.
  framed[0] = uint8_t(length >> 8);
  framed[1] = uint8_t(length);
  std::memcpy(framed.data() + 2, query, size_t(length));
  if (!SendWhole(worker, socket.handle, framed.data(), int(framed.size()), deadline)) return kDnsFailure;
  uint8_t prefix[2];
  if (!ReceiveWhole(worker, socket.handle, prefix, 2, deadline)) return kDnsFailure;
  int answerLength = (prefix[0] << 8) | prefix[1];
  // The announced length is tested before a buffer is sized from it; two bytes limit it to 65535.
  if (answerLength < DnsLimits::kMinTcpAnswer) return kDnsBadResponse;
  std::vector<uint8_t> answer(static_cast<size_t>(answerLength));
  if (!ReceiveWhole(worker, socket.handle, answer.data(), answerLength, deadline)) return kDnsFailure;
  if (!ReplyMatchesQuery(answer.data(), answerLength, query, length)) return kDnsBadResponse;
  if ((query[2] & 0x01) != 0 && !RecursionAvailable(answer.data())) return kDnsBadResponse;
  reply = std::move(answer);
  return kDnsSuccess;
}

int CDnsResolver::Exchange(CLookupWorker* worker, const char* server, int timeout, int opcode, int type,
                           const char* name, bool recursion, DnsReply& reply) {
  uint8_t query[DnsLimits::kQueryPacketSize];
  int length = 0;
  if (BuildQuery(query, opcode, type, name, &length, recursion) != 0) return kDnsInvalid;
  bool truncated = false;
  int rc = ExchangeUdp(worker, server, timeout, query, length, &truncated, reply);
  // A plain UDP failure is returned as it is; the TCP attempt after a truncated reply gets the
  // full timeout again.
  if (rc == kDnsSuccess || !truncated) return rc;
  return ExchangeTcp(worker, server, timeout, query, length, reply);
}

int CDnsResolver::SendTxtQuery(CLookupWorker* worker, const char* name, int queryClass, int type,
                               uint8_t* answer, int size) {
  if (queryClass != 1 || type != kDnsTypeTxt || servers_ == nullptr) return -1;
  uint8_t packet[DnsLimits::kTxtPacketSize];
  int length = BuildTxtQuery(packet, name, queryClass, type);
  if (length < 0) return -1;
  // The DNS message starts four bytes into the packet. Its first two bytes are the query id, which
  // is overwritten with random bytes; the same id then serves every server in both passes.
  uint8_t* query = packet + 4;
  if (!platform::RandomBytes(query, 2)) return -1;
  bool truncated = false;
  bool anyServer = false;
  for (int i = 0; i < servers_->count; ++i) {
    const char* server = servers_->GetAt(i);
    in_addr ignored{};
    // Servers not written as dotted addresses are skipped, so this path does not need a name
    // lookup to reach a server. Once a stop is asked, the remaining servers are passed over as
    // well.
    if (!ParseDottedIp(server, &ignored) || StopAsked(worker)) continue;
    anyServer = true;
    CSocket socket;
    if (OpenDnsSocket(server, kSocketDatagram, socket) != 0) return -1;
    ++udpExchanges_;
    DnsReply reply;
    // Each server gets a single send, and recursion is given as false, so a UDP reply without the
    // "recursion available" flag is accepted here.
    int rc = UdpRounds(worker, socket.handle, txtUdpTimeout_, 1, query, length, false, &truncated, reply,
                       udpSends_);
    if (rc == kDnsSuccess) {
      if (int(reply.size()) > size) return -1;
      std::memcpy(answer, reply.data(), reply.size());
      return int(reply.size());
    }
    // A truncated reply shows that the answer needs TCP, so the other servers are not asked by
    // UDP.
    if (truncated) break;
  }
  if (!anyServer) return -1;
  // The TCP pass starts again from the first server and also runs when the UDP pass ended without
  // a reply, not just after truncation.
  for (int i = 0; i < servers_->count; ++i) {
    const char* server = servers_->GetAt(i);
    in_addr ignored{};
    if (!ParseDottedIp(server, &ignored) || StopAsked(worker)) continue;
    int saved = txtTcpTimeout_;
    DnsReply reply;
    if (ExchangeTcp(worker, server, saved, query, length, reply) != kDnsSuccess) continue;
    if (int(reply.size()) > size) continue;
    std::memcpy(answer, reply.data(), reply.size());
    return int(reply.size());
  }
  return -1;
}

int CDnsResolver::QueryTxt(CLookupWorker* worker, const char* name, std::string& text) {
  text.clear();
  std::vector<uint8_t> answer(DnsLimits::kTxtAnswerSize);
  int length = SendTxtQuery(worker, name, 1, kDnsTypeTxt, answer.data(), int(answer.size()));
  if (length < 0) return platform::LastSocketError() == platform::kWsaTryAgain ? kDnsWaiting : kDnsFailure;
  return ReadTxtReply(answer.data(), length, text);
}

}  // namespace vireloft
