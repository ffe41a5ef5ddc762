// A static image (img/min.gif) from the web interface's "img" area against
// nginx (one worker, no access log) serving the same folder, each under wrk
// -t2 -c64 -d10s on 127.0.0.1. Reports requests/s of both and their ratio.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "bench/wrk_nginx.h"
#include "shared/base/mime/mime_types.h"
#include "shared/platform/process/spawn.h"
#include "shared/webui/ui/http_interface.h"
#include "shared/webui/ui/web_ui_page.h"
#include "tests/net/http/http_testutil.h"
#include "tests/net/net_testutil.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

void BM_StaticImageAgainstNginx(benchmark::State& state) {
  testing::TempDir dir(true);
  const std::string source = std::string(VIRELOFT_SOURCE_DIR) + "/tests/fixtures/webui/site/webui";
  std::filesystem::copy(source, dir.path() + "/webui", std::filesystem::copy_options::recursive);
  const int nginxPort = testing::FreeLoopbackPort();
  const pid_t nginx =
      bench::StartNginx(dir.path(), nginxPort, "  location / { root " + dir.path() + "/webui/wwwroot; }\n");
  const int port = testing::FreeLoopbackPort();
  CHttpInterface server(64, port);
  server.SetBindHost("127.0.0.1");
  CWebUiPage root(&server, "root");
  root.AddStaticAreas();
  server.SetRootPage(&root);
  testing::RunningServer running(&server);
  if (nginx <= 0 || !testing::WaitForListener(nginxPort, 10) || !running.Start()) {
    state.SkipWithError("nginx or the interface did not start");
    return;
  }
  double ours = -1;
  double theirs = -1;
  for (auto _ : state) {
    // Every answer must be the image, not an error page.
    ours = bench::WrkRate("http://127.0.0.1:" + std::to_string(port) + "/img/min.gif", 64);
    theirs = bench::WrkRate("http://127.0.0.1:" + std::to_string(nginxPort) + "/img/min.gif", 64);
  }
  running.Stop();
  server.SetRootPage(nullptr);
  ::kill(nginx, SIGTERM);
  platform::WaitProcess(nginx);
  if (ours < 0 || theirs <= 0) {
    state.SkipWithError("wrk is not available or failed");
    return;
  }
  state.counters["ours_rps"] = ours;
  state.counters["nginx_rps"] = theirs;
  state.counters["ratio"] = ours / theirs;
}
BENCHMARK(BM_StaticImageAgainstNginx)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vireloft
