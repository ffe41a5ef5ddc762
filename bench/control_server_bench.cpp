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

#include "shared/platform/process/spawn.h"
#include "tests/net/http/http_testutil.h"
#include "tests/net/net_testutil.h"
#include "tests/service_app/control/control_testutil.h"
#include "tests/testutil/connection_pump.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

// Requests/sec of one wrk run, or -1 (also when any reply was not a success).
double Wrk(const std::string& url) {
  std::string out;
  if (testing::RunCapture({"wrk", "-t2", "-c16", "-d10s", url}, &out, nullptr) != 0) return -1;
  if (out.find("Non-2xx") != std::string::npos) return -1;
  std::smatch match;
  if (!std::regex_search(out, match, std::regex("Requests/sec:\\s+([0-9.]+)"))) return -1;
  return std::stod(match[1]);
}

void BM_GetStatusAgainstNginx(benchmark::State& state) {
  testing::TempDir dir(true);
  std::filesystem::create_directories("logs");
  const int nginxPort = testing::FreeLoopbackPort();
  {
    std::ofstream conf(dir.path() + "/nginx.conf");
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir.path() << "/nginx.pid;\n"
         << "error_log " << dir.path() << "/error.log;\nevents { worker_connections 1024; }\n"
         << "http {\n access_log off;\n keepalive_requests 1000000;\n server {\n  listen 127.0.0.1:"
         << nginxPort << ";\n  location / { return 200 \"" << testing::kStubStatus << "\"; }\n }\n}\n";
  }
  const pid_t nginx = platform::SpawnProcess(
      "/usr/sbin/nginx", {"/usr/sbin/nginx", "-p", dir.path(), "-c", dir.path() + "/nginx.conf"}, nullptr);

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
      ours = Wrk("http://127.0.0.1:" + std::to_string(port) + query);
      theirs = Wrk("http://127.0.0.1:" + std::to_string(nginxPort) + query);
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
