// wrk and nginx for the benchmarks that measure a server against nginx on
// 127.0.0.1.
#pragma once

#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "shared/platform/process/spawn.h"
#include "tests/net/http/http_testutil.h"

namespace vireloft::bench {

// Requests/sec of one `wrk -t2 -cN -d10s` run at url with the given extra
// arguments, or -1 (also when any reply was not a success).
inline double WrkRate(const std::string& url, int connections, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"wrk", "-t2", "-c" + std::to_string(connections), "-d10s"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  std::string out;
  if (testing::RunCapture(argv, &out, nullptr) != 0) return -1;
  if (out.find("Non-2xx") != std::string::npos) return -1;
  std::smatch match;
  if (!std::regex_search(out, match, std::regex("Requests/sec:\\s+([0-9.]+)"))) return -1;
  return std::stod(match[1]);
}

// nginx in folder, one worker, no access log, listening on 127.0.0.1:port
// with the given server-block lines and http-block lines; its pid, or -1.
inline pid_t StartNginx(const std::string& folder, int port, const std::string& serverLines,
                        const std::string& httpLines = "") {
  {
    std::ofstream conf(folder + "/nginx.conf");
    if (::geteuid() == 0) conf << "user root;\n";
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << folder << "/nginx.pid;\n"
         << "error_log " << folder << "/error.log;\nevents { worker_connections 1024; }\n"
         << "http {\n access_log off;\n"
         << httpLines << " server {\n  listen 127.0.0.1:" << port << ";\n"
         << serverLines << " }\n}\n";
  }
  return platform::SpawnProcess("/usr/sbin/nginx",
                                {"/usr/sbin/nginx", "-p", folder, "-c", folder + "/nginx.conf"}, nullptr);
}

}  // namespace vireloft::bench
