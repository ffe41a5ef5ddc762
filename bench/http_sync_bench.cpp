// The blocking HTTP client against curl: a 64 MiB file from the bench's own
// nginx (Content-Length) and a 64 MiB reply in 16 KiB chunks from a server
// thread of the bench, each fetched by CHttpClient and by
// `curl -s -o /dev/null`. Reports both rates in MB/s and their ratio.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shared/net/http/sync_client.h"
#include "shared/net/startup/network.h"
#include "shared/platform/process/spawn.h"
#include "tests/net/http/nginx_peer.h"
#include "tests/net/net_testutil.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

constexpr int64_t kBodyBytes = 64LL * 1024 * 1024;
// Must divide kBodyBytes: 67,108,864 / 16,384 = 4,096 chunks. Otherwise the last chunk would
// overshoot and ClientSeconds, which wants the exact length, would report a failure.
constexpr int kChunk = 16 * 1024;

// Answers every connection with a chunked 64 MiB body.
class ChunkedServer {
 public:
  ChunkedServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves port 0, which lets the kernel pick a free one; getsockname reads
    // the choice back for port().
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Started last, since Serve uses the listening socket at once.
    thread_ = std::thread([this] { Serve(); });
  }
  ~ChunkedServer() {
    // Set before the shutdown, which makes a blocked accept fail. Serve then returns and the join
    // can finish.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  // Handles one connection at a time, which suits the benchmark: the client and curl fetch in
  // turn.
  void Serve() {
    const std::string chunk = [] {
      char size[16];
      // Chunk sizes are hexadecimal: 16,384 becomes "4000". With the line ends a chunk is 6 +
      // 16,384 + 2 = 16,392 bytes on the wire, built once and sent again and again.
      std::snprintf(size, sizeof(size), "%x\r\n", kChunk);
      return std::string(size) + std::string(kChunk, 'c') + "\r\n";
    }();
    while (!stop_) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char request[4096];
      std::string head;
      // Reads on to the blank line that ends the request head, which may come in several pieces;
      // the request itself is not examined.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, request, sizeof(request), 0);
        if (n <= 0) break;
        head.append(request, size_t(n));
      }
      const std::string start = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
      // MSG_NOSIGNAL turns a peer that has gone into an error result; without it SIGPIPE would end
      // the benchmark.
      bool ok = ::send(client, start.data(), start.size(), MSG_NOSIGNAL) > 0;
      for (int64_t sent = 0; ok && sent < kBodyBytes; sent += kChunk)
        ok = ::send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL) == ssize_t(chunk.size());
      // The zero-length chunk marks the end of the body. It is left out after a failed send, so a
      // cut reply cannot pass for a complete one.
      if (ok) ::send(client, "0\r\n\r\n", 5, MSG_NOSIGNAL);
      ::close(client);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it while Serve reads it on the other thread.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Seconds for CHttpClient to fetch url whole; negative on failure.
double ClientSeconds(const std::string& url) {
  CHttpClient client(false, "bench");
  if (client.SetUrl(url.c_str()) != 0) return -1;
  client.limits.maxBodyBytes = kBodyBytes;
  std::unique_ptr<CStrBuf> head, body;
  const auto start = std::chrono::steady_clock::now();
  const int rc = client.Execute(&head, &body, 10, 60);
  const double seconds = Seconds(start);
  // Requires the exact length as well as status 200, so a short body does not count as a fast
  // fetch.
  if (rc != 200 || body == nullptr || body->length != kBodyBytes) return -1;
  return seconds;
}

// Seconds for curl to fetch url, process start included; -1 if curl exits with an error.
double CurlSeconds(const std::string& url) {
  const std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-o", "/dev/null", url};
  const auto start = std::chrono::steady_clock::now();
  const int code = platform::WaitProcess(platform::SpawnProcess(argv[0], argv, nullptr));
  return code == 0 ? Seconds(start) : -1;
}

void Report(benchmark::State& state, double client, double curl) {
  // Megabytes of 10^6 bytes: the body is 67.1 MB, so half a second gives about 134 MB/s.
  const double mb = double(kBodyBytes) / 1e6;
  state.counters["client_MBps"] = client > 0 ? mb / client : 0;
  state.counters["curl_MBps"] = curl > 0 ? mb / curl : 0;
  // Both fetch the same bytes, so the ratio of rates is the inverse ratio of times: client 0.2 s
  // and curl 0.1 s give 0.5. A failed side yields 0.
  state.counters["client_to_curl"] = client > 0 && curl > 0 ? curl / client : 0;
}

void BM_NginxContentLength(benchmark::State& state) {
  testing::TempDir dir;
  const int port = testing::FreeLoopbackPort();
  testing::NginxPeer nginx(dir.path() + "/nginx", port);
  if (!nginx.Started() || !testing::WaitForListener(port, 20)) {
    state.SkipWithError("nginx did not start");
    return;
  }
  {
    std::ofstream out(dir.path() + "/nginx/root/big.bin", std::ios::binary);
    const std::string block(1 << 20, 'n');
    // 64 blocks of 1 MiB. The stream closes with the enclosing block, so the file is complete
    // before the first request.
    for (int64_t i = 0; i < kBodyBytes / int64_t(block.size()); ++i) out << block;
  }
  NetworkStartup(0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big.bin";
  double client = 0, curl = 0;
  for (auto _ : state) {
    // Each iteration overwrites both times, so the counters show the last one.
    client = ClientSeconds(url);
    curl = CurlSeconds(url);
  }
  if (client < 0 || curl < 0) state.SkipWithError("a fetch failed");
  Report(state, client, curl);
  NetworkCleanup();
}
BENCHMARK(BM_NginxContentLength)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ChunkedReply(benchmark::State& state) {
  // The constructor has already bound the socket and read its port, so the URL can be built
  // without waiting for a listener.
  ChunkedServer server;
  NetworkStartup(0);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/chunked";
  double client = 0, curl = 0;
  for (auto _ : state) {
    client = ClientSeconds(url);
    curl = CurlSeconds(url);
  }
  if (client < 0 || curl < 0) state.SkipWithError("a fetch failed");
  Report(state, client, curl);
  NetworkCleanup();
}
BENCHMARK(BM_ChunkedReply)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vireloft
