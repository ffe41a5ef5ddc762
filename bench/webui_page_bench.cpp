// The web interface's main page for a logged-in user on its test host
// (tests/webui/webui_host.cpp, the real run sequence and main loop) under
// wrk -t2 -c64 -d10s with the session cookie, beside the benchmark's own
// nginx (one worker, no access log) serving the same page saved with curl.
// Reports pages/s of both, their ratio, and whether the user database was
// written during the run (it must not be).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/wrk_nginx.h"
#include "shared/platform/process/spawn.h"
#include "tests/net/http/http_testutil.h"
#include "tests/net/net_testutil.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

namespace fs = std::filesystem;

// Pages/s of one wrk run on the port's root, or -1.
double Wrk(int port, const std::string& cookie) {
  std::vector<std::string> extra;
  if (!cookie.empty()) extra = {"-H", "Cookie: secureid=" + cookie};
  return bench::WrkRate("http://127.0.0.1:" + std::to_string(port) + "/", 64, extra);
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// CPU seconds (user and system) a process has used so far.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / double(sysconf(_SC_CLK_TCK));
}

// The user database's files as they stand.
std::string DatabaseState(const std::string& folder) {
  std::string state;
  for (const char* name : {"users.db", "users.db-wal", "users.db-journal"}) {
    const std::string path = folder + "/" + name;
    state += std::string(name) + ":" + (fs::exists(path) ? FileText(path) : std::string("-")) + ";";
  }
  return state;
}

// The host in its own working folder: binary, descriptor, keys, the shipped
// pages and the area templates.
bool Install(const std::string& dir, int controlPort, int port, int connections) {
  std::error_code ec;
  fs::create_directories(dir + "/cfgml", ec);
  fs::copy_file(VIRELOFT_WEBUI_HOST, dir + "/webui_host", ec);
  if (ec) return false;
  fs::copy_file(VIRELOFT_DESCRIPTOR_FILE, dir + "/cfgml/webui_host.cfgml", ec);
  if (ec) return false;
  const std::string source = VIRELOFT_SOURCE_DIR;
  fs::copy(source + "/data/keys", dir + "/data/keys", fs::copy_options::recursive, ec);
  fs::copy(source + "/webui", dir + "/webui", fs::copy_options::recursive, ec);
  fs::copy(source + "/tests/fixtures/webui/host", dir + "/host", fs::copy_options::recursive, ec);
  if (ec) return false;
  testing::WriteText(
      dir + "/webui_host.cfgdefault",
      "[Service]\r\nPort=" + std::to_string(controlPort) + "\r\n[WebUI]\r\nPort=" + std::to_string(port) +
          "\r\nHost=127.0.0.1\r\nURL=http://127.0.0.1:" + std::to_string(port) + "/\r\nConnections=" +
          std::to_string(connections) + "\r\nLogLevel=Critical\r\n[Application]\r\nLogLevel=Critical\r\n");
  return true;
}

void BM_MainPageAgainstNginx(benchmark::State& state) {
  testing::TempDir dir(false);
  const std::string host = dir.path() + "/host";
  const int controlPort = testing::FreeLoopbackPort();
  const int port = testing::FreeLoopbackPort();
  // The interface's ready connections: the shipped default 8, or one per
  // wrk connection.
  if (!Install(host, controlPort, port, int(state.range(0)))) {
    state.SkipWithError("the test host could not be installed");
    return;
  }
  const std::string users = dir.path() + "/users";
  setenv("WEBUI_HOST_USERDB", users.c_str(), 1);
  unsetenv("NOTIFY_SOCKET");
  const pid_t hostPid = platform::SpawnProcess(host + "/webui_host", {host + "/webui_host"}, nullptr);
  unsetenv("WEBUI_HOST_USERDB");
  if (hostPid <= 0 || !testing::WaitForListener(port, 30)) {
    state.SkipWithError("the test host did not start");
    if (hostPid > 0) ::kill(hostPid, SIGTERM);
    return;
  }
  // Log in, keep the session id, and save the page it shows.
  const std::string jar = dir.path() + "/jar";
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  testing::RunCapture({"curl", "-s", "-c", jar, "-d", "QVT_USER=tester&QVT_PASS=pw", base}, nullptr, nullptr);
  std::smatch match;
  const std::string jarText = FileText(jar);
  std::string cookie;
  if (std::regex_search(jarText, match, std::regex("secureid\\t([^\\r\\n]+)"))) cookie = match[1];
  const std::string site = dir.path() + "/site";
  fs::create_directories(site);
  std::string page;
  testing::RunCapture({"curl", "-s", "-b", "secureid=" + cookie, base}, &page, nullptr);
  testing::WriteText(site + "/index.html", page);

  const int nginxPort = testing::FreeLoopbackPort();
  const pid_t nginx = bench::StartNginx(dir.path(), nginxPort, "  root " + site + ";\n  index index.html;\n");
  const bool ready = nginx > 0 && testing::WaitForListener(nginxPort, 10);
  const bool loggedIn = !cookie.empty() && page.find("frmusersettings") != std::string::npos;

  double ours = -1, theirs = -1;
  bool unchanged = false;
  double cpuShare = 0;
  if (ready && loggedIn) {
    for (auto _ : state) {
      const std::string before = DatabaseState(users);
      const double cpuBefore = CpuSeconds(hostPid);
      ours = Wrk(port, cookie);
      // Share of one core the single-threaded main loop used: well below 1
      // means it waited (sleeps, connections) rather than worked.
      cpuShare = (CpuSeconds(hostPid) - cpuBefore) / 10.0;
      unchanged = DatabaseState(users) == before;
      theirs = Wrk(nginxPort, "");
    }
  }
  ::kill(hostPid, SIGTERM);
  platform::WaitProcess(hostPid);
  if (nginx > 0) {
    ::kill(nginx, SIGTERM);
    platform::WaitProcess(nginx);
  }
  if (!ready || !loggedIn) {
    state.SkipWithError(!loggedIn ? "the log-in failed" : "nginx did not start");
    return;
  }
  if (ours < 0 || theirs <= 0) {
    state.SkipWithError("wrk is not available or failed");
    return;
  }
  state.counters["webui_pages_per_s"] = ours;
  state.counters["nginx_pages_per_s"] = theirs;
  state.counters["ratio"] = ours / theirs;
  state.counters["userdb_unchanged"] = unchanged ? 1 : 0;
  state.counters["host_cpu_share"] = cpuShare;
  state.counters["page_bytes"] = double(page.size());
}
BENCHMARK(BM_MainPageAgainstNginx)->Arg(8)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vireloft
