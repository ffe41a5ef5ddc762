/*
 * Writes an nginx configuration into the given folder, starts nginx on it in the constructor, and
 * ends the process in the destructor. The pid, temporary files and logs are all directed into that
 * folder, so a run needs no system directories.
 */
#pragma once

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "shared/platform/process/spawn.h"

namespace vireloft {

// An nginx of the test's own on 127.0.0.1:port serving folder/root with
// ETag and Last-Modified, logging "<status> <uri>" per request to
// folder/access.log; stopped with the object.
class FeedNginx {
 public:
  static constexpr const char* kProgram = "/usr/sbin/nginx";
  FeedNginx(const std::string& folder, int port) {
    std::filesystem::create_directories(folder + "/root");
    std::filesystem::create_directories(folder + "/tmp");
    std::ofstream conf(folder + "/nginx.conf");
    // Started as root, nginx would otherwise run its workers as an unprivileged user, who may be
    // unable to read the folder.
    if (::geteuid() == 0) conf << "user root;\n";
    conf << "worker_processes 1;\npid " << folder << "/nginx.pid;\nerror_log " << folder << "/error.log;\n"
         << "events { worker_connections 1024; }\nhttp {\n"
         << "  log_format feeds '$status $request_uri';\n"
         << "  access_log " << folder << "/access.log feeds;\n"
         << "  client_body_temp_path " << folder << "/tmp/body;\n  proxy_temp_path " << folder
         << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << folder << "/tmp/fastcgi;\n  uwsgi_temp_path " << folder
         << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << folder << "/tmp/scgi;\n  types { application/rss+xml xml; }\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n    location / { root " << folder
         << "/root; }\n  }\n}\n";
    // Flushes the text, so that nginx reads a complete configuration.
    conf.close();
    // With "daemon off;" nginx stays in the foreground, so pid_ remains the process to signal and
    // wait for.
    pid_ = platform::SpawnProcess(
        kProgram, {kProgram, "-p", folder, "-c", folder + "/nginx.conf", "-g", "daemon off;"}, nullptr);
  }
  ~FeedNginx() {
    // kill with -1 would signal every process it may reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    platform::WaitProcess(pid_);
  }
  FeedNginx(const FeedNginx&) = delete;
  FeedNginx& operator=(const FeedNginx&) = delete;
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace vireloft
