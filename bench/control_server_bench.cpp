// The control server answering GETSTATUS from 127.0.0.1 (empty
// administrator password, the shipped log level), pumped in a tight loop on
// its own thread, under wrk -t2 -c16 -d10s over keep-alive; beside it nginx
// (one worker, keep-alive, no access log) returning the same status text.
// Reports requests/s of both and their ratio.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/wrk_nginx.h"
#include "shared/platform/process/spawn.h"
#include "tests/net/http/http_testutil.h"
#include "tests/net/net_testutil.h"
#include "tests/service/control/control_testutil.h"
#include "tests/testutil/connection_pump.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

void BM_GetStatusAgainstNginx(benchmark::State& state) {
  testing::TempDir dir(true);
  std::filesystem::create_directories("logs");
  const int nginxPort = testing::FreeLoopbackPort();
  const pid_t nginx = bench::StartNginx(
      dir.path(), nginxPort, std::string("  location / { return 200 \"") + testing::kStubStatus + "\"; }\n",
      " keepalive_requests 1000000;\n");

  CXmlDocument descriptor;
  const int port = testing::FreeLoopbackPort();
  testing::StubServiceApp app(port);
  bool ready =
      testing::LoadShippedDescriptor(VIRELOFT_SOURCE_DIR, descriptor) && app.controlServer != nullptr;
  std::atomic<bool> stop{false};
  std::thread pumpThread;
  if (ready) {
    testing::ControlSettings settings;
    settings.port = port;
    settings.logLevel = "Full";
    testing::ConfigureControlServer(*app.controlServer, descriptor, settings);
    int plain = 1, ssl = 1;
    app.controlServer->Listen(&plain, &ssl, nullptr, nullptr);
    ready = app.controlServer->listening != 0;
  }
  if (ready) {
    pumpThread = std::thread([&] {
      testing::ConnectionPump pump({app.controlServer.get()}, 10, 0);
      while (!stop) pump.Pass();
    });
  }
  if (nginx <= 0 || !testing::WaitForListener(nginxPort, 10) || !ready) {
    state.SkipWithError("nginx or the control server did not start");
  } else {
    const std::string query = "/service?action=GETSTATUS";
    double ours = -1, theirs = -1;
    for (auto _ : state) {
      ours = bench::WrkRate("http://127.0.0.1:" + std::to_string(port) + query, 16);
      theirs = bench::WrkRate("http://127.0.0.1:" + std::to_string(nginxPort) + query, 16);
    }
    if (ours < 0 || theirs <= 0) {
      state.SkipWithError("wrk is not available or failed");
    } else {
      state.counters["control_rps"] = ours;
      state.counters["nginx_rps"] = theirs;
      state.counters["ratio"] = ours / theirs;
    }
  }
  stop = true;
  if (pumpThread.joinable()) pumpThread.join();
  if (nginx > 0) {
    ::kill(nginx, SIGTERM);
    platform::WaitProcess(nginx);
  }
}
BENCHMARK(BM_GetStatusAgainstNginx)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vireloft
