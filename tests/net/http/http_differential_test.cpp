// The hostile request table against our server and against the test's own
// nginx on 127.0.0.1: every request nginx refuses, we refuse too (statuses
// may differ). Where we refuse more, the row says why.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include "shared/platform/process/spawn.h"
#include "tests/net/http/http_testutil.h"
#include "tests/net/net_testutil.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

struct Row {
  std::string name;
  std::string request;
  // Read only when we refuse a request that nginx accepts. A row where both servers agree passes
  // whatever stands here.
  const char* knownDifference;  // why we refuse what nginx may accept, or null
};

std::vector<Row> HostileRows() {
  std::string padding;
  // A line is 20 bytes plus the digits of its number. The 4000 numbers have 10 + 180 + 2700 +
  // 12000 = 14890 digits, so the padding is 94890 bytes, well over 64 KiB.
  for (int i = 0; i < 4000; ++i) padding += "X-Pad-" + std::to_string(i) + ": 0123456789\r\n";
  const std::string b71(71, 'b');
  return {
      {"plain GET", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", nullptr},
      {"long request line", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n",
       "nginx takes request lines up to its large header buffers (8 KiB x 4)"},
      {"head over 64 KiB", "GET / HTTP/1.1\r\nHost: a\r\n" + padding + "\r\n", nullptr},
      {"Content-Length 10^12", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000000000\r\n\r\n",
       nullptr},
      {"Content-Length -1", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", nullptr},
      {"two Content-Length values",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", nullptr},
      {"Content-Length with Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "nginx before 1.23 lets chunked win"},
      {"Transfer-Encoding gzip", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", nullptr},
      {"chunk size zz", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n",
       nullptr},
      {"chunk size FFFFFFFF", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFF\r\n",
       "nginx answers its return before reading the body"},
      {"bare CR in a header", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rContent-Length: 5\r\n\r\nhello",
       "nginx reads a bare CR as a line end"},
      {"71-byte boundary",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Type: multipart/form-data; boundary=" + b71 +
           "\r\nContent-Length: 4\r\n\r\nabcd",
       "nginx does not read multipart bodies"},
  };
}

// Status of one request on a fresh connection; 0 when closed without one.
int StatusFrom(int port, const std::string& request) {
  const int fd = testing::ConnectLoopback(port);
  // A failed connect gives -1, which keeps it apart from 0, the value for a connection closed
  // without a status.
  if (fd < 0) return -1;
  testing::SendText(fd, request);
  std::string rest;
  const std::string response = testing::ReadResponse(fd, 5, &rest);
  ::close(fd);
  return testing::StatusOf(response);
}

// A server may drop the connection instead of answering, so 0 counts as a refusal just as a 4xx or
// 5xx status does.
bool Refused(int status) { return status == 0 || status >= 400; }

TEST(HttpDifferential, EveryRequestNginxRefusesWeRefuse) {
  testing::TempDir dir(true);
  const int nginxPort = testing::FreeLoopbackPort();
  {
    // The inner block closes the stream, so the whole configuration is on disk before nginx is
    // started and reads it.
    std::ofstream conf(dir.path() + "/nginx.conf");
    // With both the daemon and the master process off, nginx stays in the one process spawned
    // below, so that pid is the right one to signal and wait for.
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir.path() << "/nginx.pid;\n"
         << "error_log " << dir.path() << "/error.log;\nevents { worker_connections 64; }\n"
         << "http {\n access_log off;\n client_body_temp_path " << dir.path() << "/body;\n"
         << " server {\n  listen 127.0.0.1:" << nginxPort
         << ";\n  location / { return 200 \"hello\\n\"; }\n }\n}\n";
  }
  const pid_t nginx = platform::SpawnProcess(
      "/usr/sbin/nginx", {"/usr/sbin/nginx", "-p", dir.path(), "-c", dir.path() + "/nginx.conf"}, nullptr);
  ASSERT_GT(nginx, 0);
  // nginx opens its port in its own process some time after the spawn, so the first request has to
  // wait for the listener.
  ASSERT_TRUE(testing::WaitForListener(nginxPort, 10));

  // Chosen once nginx is listening, when its port is already taken and can't be handed out again.
  const int ourPort = testing::FreeLoopbackPort();
  testing::TestHttpServer server("differential", 4, ourPort);
  server.SetBindHost("127.0.0.1");
  testing::RunningServer running(&server);
  ASSERT_TRUE(running.Start());

  for (const Row& row : HostileRows()) {
    const int theirs = StatusFrom(nginxPort, row.request);
    const int ours = StatusFrom(ourPort, row.request);
    // The control row: without it, two servers that refused everything would agree on each row and
    // the test would pass.
    if (row.name == "plain GET") {
      EXPECT_EQ(theirs, 200);
      EXPECT_EQ(ours, 200);
    }
    // The comparison is one-sided. If nginx answers 400 and we answer 413 the row passes, if we
    // answer 200 it fails. These checks don't end the test, so the remaining rows still run and
    // the shutdown below is reached.
    if (Refused(theirs)) {
      EXPECT_TRUE(Refused(ours)) << row.name << ": nginx " << theirs << ", ours " << ours;
    } else if (Refused(ours)) {
      // Being stricter than nginx is allowed only where the row gives a reason, so a new refusal
      // on our side shows up here.
      EXPECT_NE(row.knownDifference, nullptr) << row.name << ": nginx " << theirs << ", ours " << ours;
    }
  }
  running.Stop();
  ::kill(nginx, SIGTERM);
  // Reaps the child before dir goes out of scope, since nginx keeps its pid file and error log in
  // that directory.
  platform::WaitProcess(nginx);
}

}  // namespace
}  // namespace vireloft
