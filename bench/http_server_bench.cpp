// The HTTP server answering a fixed 13-byte reply over keep-alive: pumped
// directly with 64 loopback clients, and under wrk (-t2 -c64 -d10s) beside
// the benchmark's own nginx (one worker, no access log), with and without
// "Connection: close". Reports requests/s of both and their ratio.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/wrk_nginx.h"
#include "shared/net/http/http_response.h"
#include "shared/net/http/http_server.h"
#include "shared/platform/process/spawn.h"
#include "tests/net/http/http_testutil.h"
#include "tests/net/net_testutil.h"
#include "tests/testutil/connection_pump.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

// Sizes the server's connection pool as well as the number of client sockets, so every client can
// hold its connection open at the same time.
constexpr int kClients = 64;
// sizeof counts the terminating zero too, hence the - 1 wherever the length is used: 14 - 1 = 13
// bytes.
constexpr char kReply[] = "hello, world\n";

class HelloServer : public CHttpServer {
 public:
  HelloServer(int port) : CHttpServer("bench", kClients, port) { SetBindHost("127.0.0.1"); }
  // The head announces the body's length, so the bytes appended after it must be exactly that
  // many; a keep-alive client finds the end of the reply by it.
  int HandleRequest(CWebSession*, CHttpRequest& request, CSendBuffer& reply, int*) override {
    WriteHttpResponseHead(reply, 200, nullptr, int(sizeof(kReply) - 1), -1, "text/plain", 1, 0, nullptr,
                          request.httpMinorVersion, 0);
    reply.AppendBytes(int(sizeof(kReply) - 1), kReply);
    return 200;
  }
};

// Server and clients share this thread. An iteration sends one request per client, then alternates
// a pump pass with a look at the sockets until all 64 replies are in.
void BM_PumpedKeepAlive(benchmark::State& state) {
  testing::TempDir dir(true);
  const int port = testing::FreeLoopbackPort();
  HelloServer server(port);
  int plain = 1, ssl = 1;
  server.Listen(&plain, &ssl, nullptr, nullptr);
  testing::ConnectionPump pump({&server}, 0, 0);
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(testing::ConnectLoopback(port));
  const std::string request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  // Holds what a client has received but not yet matched. It outlives the iteration, so bytes
  // after a reply are kept.
  std::vector<std::string> pending(kClients);
  int64_t answered = 0;
  for (auto _ : state) {
    for (int fd : clients) testing::SendText(fd, request);
    int done = 0;
    std::vector<bool> got(kClients, false);
    while (done < kClients) {
      pump.Pass();
      for (int i = 0; i < kClients; ++i) {
        if (got[size_t(i)]) continue;
        char buffer[4096];
        // MSG_DONTWAIT is essential: a blocking recv would stop the thread that also has to run
        // the server, and the reply would never come.
        const ssize_t n = ::recv(clients[size_t(i)], buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) pending[size_t(i)].append(buffer, size_t(n));
        // Searches the collected bytes, not the last read, so a reply that arrives in pieces is
        // still found.
        const size_t end = pending[size_t(i)].find(kReply);
        if (end != std::string::npos) {
          pending[size_t(i)].erase(0, end + sizeof(kReply) - 1);
          got[size_t(i)] = true;
          ++done;
        }
      }
    }
    answered += kClients;
  }
  for (int fd : clients) ::close(fd);
  state.counters["requests/s"] = benchmark::Counter(double(answered), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PumpedKeepAlive)->UseRealTime()->Unit(benchmark::kMillisecond);

// Requests/sec of one wrk run on the port's root, or -1.
double Wrk(int port, bool close) {
  std::vector<std::string> extra;
  if (close) extra = {"-H", "Connection: close"};
  return bench::WrkRate("http://127.0.0.1:" + std::to_string(port) + "/", 64, extra);
}

void BM_WrkAgainstNginx(benchmark::State& state) {
  // Argument 0 measures keep-alive, 1 a new connection per request.
  const bool close = state.range(0) != 0;
  testing::TempDir dir(true);
  const int nginxPort = testing::FreeLoopbackPort();
  const pid_t nginx =
      bench::StartNginx(dir.path(), nginxPort, "  location / { return 200 \"hello, world\\n\"; }\n");
  const int port = testing::FreeLoopbackPort();
  HelloServer server(port);
  testing::RunningServer running(&server);
  if (nginx <= 0 || !testing::WaitForListener(nginxPort, 10) || !running.Start()) {
    state.SkipWithError("nginx or the server did not start");
    return;
  }
  double ours = -1, theirs = -1;
  for (auto _ : state) {
    // The two runs follow one another, so the load of one does not take CPU time from the other.
    ours = Wrk(port, close);
    theirs = Wrk(nginxPort, close);
  }
  running.Stop();
  ::kill(nginx, SIGTERM);
  // Both servers are stopped before the rates are checked, so a missing wrk does not leave nginx
  // running.
  platform::WaitProcess(nginx);
  // Zero is refused for nginx because its rate is the divisor below.
  if (ours < 0 || theirs <= 0) {
    state.SkipWithError("wrk is not available or failed");
    return;
  }
  state.counters["ours_rps"] = ours;
  state.counters["nginx_rps"] = theirs;
  state.counters["ratio"] = ours / theirs;
}
// One iteration is enough, as wrk itself averages over its whole run.
BENCHMARK(BM_WrkAgainstNginx)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vireloft
