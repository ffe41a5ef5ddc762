/*
 * Checks that a directory query against a server that accepts connections but never replies ends
 * in an error within a time limit. A child process plays that server and reports its port through
 * a pipe; the client is then pointed at this port.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/text/str_buf.h"
#include "shared/platform/directory/ldap_connection.h"
#include "shared/service/directory/adsi_client.h"
#include "shared/service/directory/directory_user.h"

namespace vireloft {
namespace {

// A peer on 127.0.0.1 that takes connections and never answers.
class SilentServer {
 public:
  SilentServer() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      // Port 0 lets the system pick a free port, which is printed for the parent. Accepted sockets
      // are kept in a list, because Python would close them once unreferenced. The script ends by
      // itself after about 120 seconds.
      execl("/usr/bin/python3", "python3", "-c",
            "import socket,sys,time\n"
            "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(8)\n"
            "print(s.getsockname()[1]); sys.stdout.flush()\n"
            "held=[]\n"
            "end=time.time()+120\n"
            "s.settimeout(1)\n"
            "while time.time()<end:\n"
            "  try: held.append(s.accept()[0])\n"
            "  except socket.timeout: pass\n",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // With the parent's write end closed, fgets sees the end of input if the child dies early, and
    // port_ stays 0.
    close(fds[1]);
    char line[32] = {};
    FILE* in = fdopen(fds[0], "r");
    if (in != nullptr && fgets(line, sizeof line, in) != nullptr) port_ = atoi(line);
    if (in != nullptr) fclose(in);
  }
  ~SilentServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(DirectoryHostileTest, SilentServerGivesServerDownWithinTheLimits) {
  SilentServer server;
  ASSERT_GT(server.port(), 0);
  std::string host = "127.0.0.1:" + std::to_string(server.port());
  CAdsiClient client;
  std::vector<std::unique_ptr<CDirectoryUser>> users;
  CStrBuf message;
  HRESULT hr = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.ListDirectoryUsers(nullptr, host.c_str(), "", "", "", &users, message, &hr), -9);
  EXPECT_EQ(hr, kHrServerDown);
  // The 10 seconds on top leave room for work around the timed call.
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::seconds(platform::LdapLimits::kCallTimeoutSeconds + 10));
  EXPECT_TRUE(users.empty());
}

}  // namespace
}  // namespace vireloft
