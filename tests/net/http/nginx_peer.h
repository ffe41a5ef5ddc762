/*
 * Runs a real nginx out of a private folder for as long as the object lives. The constructor
 * writes a config whose files lie below that folder and spawns nginx with its daemon mode off, so
 * the pid it keeps is the very process the destructor signals and waits for. A positive pid shows
 * only that the spawn worked, not that the port accepts connections yet.
 */
#pragma once

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shared/platform/process/spawn.h"

namespace vireloft::testing {

// An nginx of the test's own on 127.0.0.1:port (one worker, no access log),
// serving root/ and answering /host with the request's Host header; killed
// and reaped when the object goes. Its files live in folder.
class NginxPeer {
 public:
  static constexpr const char* kProgram = "/usr/sbin/nginx";

  NginxPeer(const std::string& folder, int port) {
    std::filesystem::create_directories(folder + "/root");
    std::filesystem::create_directories(folder + "/tmp");
    std::ofstream conf(folder + "/nginx.conf");
    // Started as root, nginx would otherwise switch its worker to a default user, who may have no
    // access to the folder.
    if (::geteuid() == 0) conf << "user root;\n";
    conf << "worker_processes 1;\n"
         << "pid " << folder << "/nginx.pid;\n"
         << "error_log " << folder << "/error.log;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n  access_log off;\n"
         << "  client_body_temp_path " << folder << "/tmp/body;\n"
         << "  proxy_temp_path " << folder << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << folder << "/tmp/fastcgi;\n"
         << "  uwsgi_temp_path " << folder << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << folder << "/tmp/scgi;\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n"
         << "    location = /host { return 200 \"$http_host\"; }\n"
         << "    location / { root " << folder << "/root; }\n  }\n}\n";
    // Flushes the config to disk before nginx reads it.
    conf.close();
    std::vector<std::string> argv = {kProgram, "-p",         folder, "-c", folder + "/nginx.conf",
                                     "-g",     "daemon off;"};
    pid_ = platform::SpawnProcess(kProgram, argv, nullptr);
  }
  ~NginxPeer() {
    // Without this check a pid of -1 would make kill signal every process it may.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    platform::WaitProcess(pid_);
  }
  NginxPeer(const NginxPeer&) = delete;
  NginxPeer& operator=(const NginxPeer&) = delete;

  static bool Installed() { return ::access(kProgram, X_OK) == 0; }
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace vireloft::testing
