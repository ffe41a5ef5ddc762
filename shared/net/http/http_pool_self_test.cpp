/*
 * Runs one real GET through the client pool against a tiny HTTP/1.0 server, both driven by a
 * single thread. Each round of the loop gathers the sockets of both sides into one select set,
 * waits briefly, then steps the server and polls the pool, so neither side may block. The job
 * reports through an Outcome that the loop watches until it is done or the deadline passes.
 */
#include "shared/net/http/http_pool_self_test.h"

#include <netinet/in.h>

#include <chrono>
#include <string>

#include "shared/base/text/str_buf.h"
#include "shared/net/http/http_client_multiplexer.h"
#include "shared/net/http/http_job.h"
#include "shared/net/socket/select_set.h"
#include "shared/platform/net/sockets.h"

namespace vireloft {

namespace {

constexpr int kDeadlineSeconds = 20;
constexpr int kWaitMs = 20;
constexpr size_t kMaxRequestBytes = 16384;
constexpr char kBody[] = "pool self-test page\n";

struct Outcome {
  int status = 0;
  std::string body;
  bool done = false;
};

class CSelfTestJob : public CHttpJob {
 public:
  CSelfTestJob(Outcome* outcome, const std::string& url)
      : CHttpJob(nullptr, url.c_str(), "", ""), out_(outcome) {}
  void OnComplete() override {
    out_->status = responseStatus;
    CStrBuf text;
    GetResponseBody(text);
    out_->body.assign(text.c_str(), size_t(text.length));
    out_->done = true;
  }
  // Status stays 0 here, so a failed request ends the loop at once and the test returns false
  // without waiting out the deadline.
  void OnFailure(int /*final*/, int /*code*/, const char* /*text*/) override { out_->done = true; }

 private:
  Outcome* out_;  // outlives the job
};

// The peer's side: accepts one connection, reads the request head and
// answers it; all without blocking.
class CPagePeer {
 public:
  ~CPagePeer() {
    if (connection_ >= 0) platform::SocketClose(connection_);
    if (listener_ >= 0) platform::SocketClose(listener_);
  }
  // The loopback port, or 0.
  int Listen() {
    listener_ = platform::SocketOpen(platform::kStreamSocket);
    if (listener_ < 0) return 0;
    // The port is left 0, so the system picks a free one at bind; SocketLocalAddress then reads it
    // back for the URL.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (platform::SocketBind(listener_, address) != 0 || platform::SocketListen(listener_, 1) != 0 ||
        platform::SocketSetNonBlocking(listener_, true) != 0 ||
        platform::SocketLocalAddress(listener_, &address) != 0)
      return 0;
    return ntohs(address.sin_port);
  }
  // Until a client is accepted the listener is what becomes readable, afterwards the connection.
  void AddTo(CSelectSet& set) const { set.Add(connection_ >= 0 ? connection_ : listener_, true); }
  void Step() {
    if (answered_) return;
    if (connection_ < 0) {
      connection_ = platform::SocketAccept(listener_, nullptr);
      if (connection_ >= 0) platform::SocketSetNonBlocking(connection_, true);
      return;
    }
    char buffer[2048];
    const long got = platform::SocketReceive(connection_, buffer, sizeof buffer);
    if (got > 0) request_.append(buffer, size_t(got));
    if (got == 0 || request_.size() > kMaxRequestBytes) answered_ = true;
    // The head may arrive in pieces, so the search covers all bytes gathered so far and finds a
    // blank line split between two reads.
    if (request_.find("\r\n\r\n") == std::string::npos) return;
    // sizeof counts the closing NUL, hence the minus 1: 21 - 1 gives a Content-Length of 20.
    const std::string reply =
        "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(sizeof kBody - 1) +
        "\r\n\r\n" + kBody;
    // A reply this small fits the socket's send buffer at once.
    platform::SocketSend(connection_, reply.data(), reply.size());
    platform::SocketShutdownSend(connection_);
    answered_ = true;
  }

 private:
  int listener_ = -1;
  int connection_ = -1;
  std::string request_;
  bool answered_ = false;
};

}  // namespace

bool TestHttpClientMultiplexer() {
  CPagePeer peer;
  const int port = peer.Listen();
  if (port == 0) return false;
  // Declared before the pool and so destroyed after it: the job's pointer stays valid for the
  // pool's whole life.
  Outcome outcome;
  CHttpClientMultiplexer pool("TestHttpClientMultiplexer", 1);
  pool.AddJob(new CSelfTestJob(&outcome, "http://127.0.0.1:" + std::to_string(port) + "/page.txt"));
  CSelectSet set;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDeadlineSeconds);
  while (!outcome.done && std::chrono::steady_clock::now() < deadline) {
    set.Clear();
    peer.AddTo(set);
    pool.PrepareSelect(set);
    // The short wait lets the deadline be checked even when no socket becomes ready.
    set.WaitAny(kWaitMs);
    peer.Step();
    pool.Poll(&set);
  }
  return outcome.done && outcome.status == 200 && outcome.body == kBody;
}

}  // namespace vireloft
