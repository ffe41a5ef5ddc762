// The HTTP pool against curl: 1,000 feeds of 4 KiB from the benchmark's own
// nginx on 127.0.0.1, through 8 connections each way, one connection per
// fetch on both sides. Reports both wall times and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "shared/net/http/http_client_multiplexer.h"
#include "shared/net/http/http_job.h"
#include "shared/net/startup/network.h"
#include "shared/platform/process/spawn.h"
#include "tests/net/http/nginx_peer.h"
#include "tests/net/net_testutil.h"
#include "tests/testutil/connection_pump.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

constexpr int kFeeds = 1000;
// Used for the pool's size and for curl's --parallel-max, so both sides have the same number of
// fetches under way.
constexpr int kConnections = 8;

// Counts its own end in the benchmark's counters. A failure raises done as well, because the pump
// waits for done to reach kFeeds; good needs status 200 and a spool file.
class CCountingJob : public CHttpJob {
 public:
  CCountingJob(const std::string& url, int* done, int* good)
      : CHttpJob(nullptr, url.c_str(), "", ""), done_(done), good_(good) {}
  void OnComplete() override {
    ++*done_;
    if (responseStatus == 200 && spoolFile != nullptr) ++*good_;
  }
  void OnFailure(int, int, const char*) override { ++*done_; }

 private:
  // Not owned: they point to local counters of BM_PoolAgainstCurl.
  int* done_;
  int* good_;
};

// The steady clock does not jump when the system time is set.
double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_PoolAgainstCurl(benchmark::State& state) {
  testing::TempDir dir(true);
  const int port = testing::FreeLoopbackPort();
  testing::NginxPeer nginx(dir / "nginx", port);
  if (!nginx.Started() || !testing::WaitForListener(port, 20)) {
    state.SkipWithError("nginx did not start");
    return;
  }
  std::string feed(4096, 'x');
  std::vector<std::string> urls;
  for (int i = 0; i < kFeeds; ++i) {
    // Written into the running nginx's root, which works because nginx opens a static file when it
    // is asked for it.
    std::ofstream(dir / ("nginx/root/f" + std::to_string(i) + ".xml"), std::ios::binary) << feed;
    urls.push_back("http://127.0.0.1:" + std::to_string(port) + "/f" + std::to_string(i) + ".xml");
  }
  {
    std::ofstream config(dir / "curl.conf");
    // curl applies an output option to one URL, so every url line needs its own output line. The
    // enclosing block closes the file before curl reads it.
    for (const std::string& url : urls) config << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  }
  NetworkStartup(0);
  double poolSeconds = 0;
  double curlSeconds = 0;
  int good = 0;
  for (auto _ : state) {
    CHttpClientMultiplexer pool("bench", kConnections);
    pool.SetBandwidth(1 << 24, 1 << 24);
    int done = 0;
    good = 0;
    for (const std::string& url : urls) pool.AddJob(new CCountingJob(url, &done, &good));
    testing::ConnectionPump pump({&pool}, 20, 0);
    auto start = std::chrono::steady_clock::now();
    // The stop condition is done, not good, so failed fetches also end the wait; they show up as a
    // lower fetched count.
    pump.Until([&] { return done == kFeeds; }, 600);
    poolSeconds = Seconds(start);

    start = std::chrono::steady_clock::now();
    // The header makes curl give up the connection after each reply, to match the pool's one
    // connection per fetch. The time taken for curl includes starting the process.
    std::vector<std::string> argv = {"curl",
                                     "-s",
                                     "--parallel",
                                     "--parallel-max",
                                     std::to_string(kConnections),
                                     "-H",
                                     "Connection: close",
                                     "-K",
                                     dir / "curl.conf"};
    pid_t pid = platform::SpawnProcess("/usr/bin/curl", argv, nullptr);
    // A failed spawn becomes -1 and so ends in the same error as a non-zero exit code.
    const int rc = pid > 0 ? platform::WaitProcess(pid) : -1;
    curlSeconds = Seconds(start);
    if (rc != 0) state.SkipWithError("curl failed");
  }
  NetworkCleanup();
  state.counters["fetched"] = good;
  state.counters["pool_s"] = poolSeconds;
  state.counters["curl_s"] = curlSeconds;
  // A ratio of times, so above 1 the pool is the slower one: 3 s against 2 s gives 1.5. The check
  // avoids dividing by zero.
  state.counters["pool_over_curl"] = curlSeconds > 0 ? poolSeconds / curlSeconds : 0;
  std::printf("pool %.3f s, curl %.3f s, ratio %.2f (%d of %d fetched)\n", poolSeconds, curlSeconds,
              curlSeconds > 0 ? poolSeconds / curlSeconds : 0.0, good, kFeeds);
}
BENCHMARK(BM_PoolAgainstCurl)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vireloft
