#pragma once

#include <poll.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/net/socket/socket.h"
#include "shared/net/tls/server_credentials.h"
#include "shared/net/tls/tls_session.h"
#include "tests/net/net_testutil.h"

namespace vireloft::testing {

// A TLS server on 127.0.0.1 built from a CServerSocket with TLS on accept,
// run on its own thread with poll: it echoes what it receives, answers an
// HTTP request with a small page, or sends a bulk payload after a first
// line. It records what the sessions did so tests can look.
class TlsTestServer {
 public:
  enum class Mode { kEcho, kHttp, kBulk };

  TlsTestServer(CServerCredentials* credentials, Mode mode, std::string payload = "")
      : mode_(mode), payload_(std::move(payload)) {
    listener_.tlsOnAccept = 1;
    listener_.credentials = credentials;
    ok_ = ListenOnLoopback(listener_, &port_);
    if (ok_) thread_ = std::thread([this] { Run(); });
  }
  ~TlsTestServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  bool ok() const { return ok_; }
  int port() const { return port_; }
  int maxPending() const { return maxPending_.load(); }
  int accepted() const { return accepted_.load(); }
  std::vector<std::string> failures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
  }
  static constexpr const char* kPage = "<html><body>served over TLS</body></html>\n";

 private:
  struct Peer {
    std::unique_ptr<CServerSocket> socket;
    CStrBuf in;
    std::string out;
    size_t sent = 0;
    bool closing = false;
    bool bulkStarted = false;
  };

  void Run() {
    std::vector<std::unique_ptr<Peer>> peers;
    while (!stop_) {
      std::vector<pollfd> fds;
      fds.push_back({listener_.handle, POLLIN, 0});
      bool buffered = false;
      for (auto& peer : peers) {
        short events = POLLIN;
        // A reply or payload that is done still needs its close.
        if (peer->sent < peer->out.size() || peer->socket->TlsWantsWrite() || peer->closing ||
            (mode_ != Mode::kEcho && !peer->out.empty()))
          events |= POLLOUT;
        fds.push_back({peer->socket->handle, events, 0});
        if (peer->socket->HasBufferedTlsInput()) buffered = true;
      }
      ::poll(fds.data(), fds.size(), buffered ? 0 : 20);
      if (fds[0].revents & POLLIN) {
        CServerSocket* accepted = nullptr;
        listener_.Accept(&accepted, nullptr, nullptr);
        if (accepted != nullptr) {
          auto peer = std::make_unique<Peer>();
          peer->socket.reset(accepted);
          peers.push_back(std::move(peer));
          ++accepted_;
        }
      }
      for (size_t i = 0; i < peers.size(); ++i) {
        Peer& peer = *peers[i];
        short revents = i + 1 < fds.size() ? fds[i + 1].revents : 0;
        bool drop = false;
        if ((revents & (POLLIN | POLLHUP | POLLERR)) || peer.socket->HasBufferedTlsInput()) {
          if (!peer.closing) drop = !ReceiveFrom(peer);
        }
        if (!drop && (revents & POLLOUT)) drop = !SendTo(peer);
        if (auto* session = dynamic_cast<CSspiSession*>(peer.socket->GetTlsSession())) {
          int pending = session->PendingCiphertext();
          if (pending > maxPending_.load()) maxPending_.store(pending);
        }
        if (drop) peer.socket.reset(new CServerSocket());
      }
      std::erase_if(peers, [](const std::unique_ptr<Peer>& p) { return p->socket->handle < 0; });
    }
  }

  // False when the peer is done with.
  bool ReceiveFrom(Peer& peer) {
    int rc = peer.socket->Receive(peer.in);
    if (rc == kSocketWouldBlock || rc == kSocketOk) {
      if (rc == kSocketOk) Process(peer);
      return true;
    }
    if (rc == kSocketTlsFailed) {
      std::lock_guard<std::mutex> lock(mutex_);
      failures_.emplace_back(peer.socket->tlsError.c_str());
    }
    return false;
  }

  void Process(Peer& peer) {
    if (mode_ == Mode::kEcho) {
      peer.out.append(peer.in.c_str(), size_t(peer.in.length));
      peer.in.Empty();
    } else if (mode_ == Mode::kHttp) {
      if (peer.in.Find("\r\n\r\n") == nullptr || !peer.out.empty()) return;
      std::string body = kPage;
      peer.out =
          "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body;
    } else if (!peer.bulkStarted && peer.in.Find("\n") != nullptr) {
      peer.bulkStarted = true;
      peer.out = payload_;
    }
  }

  bool SendTo(Peer& peer) {
    if (peer.closing || (peer.sent >= peer.out.size() && mode_ != Mode::kEcho && !peer.out.empty() &&
                         !peer.socket->TlsWantsWrite())) {
      peer.closing = true;
      return peer.socket->Close() == kSocketPending;
    }
    int sent = 0;
    int rc = peer.socket->Send(peer.out.data() + peer.sent, int(peer.out.size() - peer.sent), &sent);
    if (rc == kSocketWouldBlock) return true;
    if (rc != kSocketOk) return false;
    peer.sent += size_t(sent);
    return true;
  }

  CServerSocket listener_;
  Mode mode_;
  std::string payload_;
  bool ok_ = false;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> maxPending_{0};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<std::string> failures_;
  std::thread thread_;
};

}  // namespace vireloft::testing
