/*
 * Exercises the HTTP server over real loopback sockets, with curl, a Python client and
 * hand-written requests, and checks a few pure helper functions by table. Most socket tests
 * configure a stopped server, start it through the fixture, act as one or many clients, and then
 * compare replies, closed sockets and the server's own counters. Limits, credentials, logs and
 * user databases are set before the start. Fields the handler fills are read under the server's
 * mutex while it runs, whereas the counters of closed clients are read after it has been stopped.
 * Timing tests shorten the limits to a few seconds and rely on sleeps to let the server reach a
 * known state first.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

#include "shared/base/text/encodings.h"
#include "shared/core/log/log_file.h"
#include "shared/net/http/http_server_connection.h"
#include "shared/net/http/web_session.h"
#include "tests/net/http/http_testutil.h"
#include "tests/net/net_testutil.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::ConnectLoopback;
using testing::ReadResponse;
using testing::RunCapture;
using testing::SendText;
using testing::StatusOf;
using testing::TestHttpServer;

// Gives each test a configured but stopped server on a free port. Tests that need another pool
// size replace server_ before calling Start(), which loses the credentials set in SetUp(), so they
// set again what they need.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories("logs");
    port_ = testing::FreeLoopbackPort();
    server_ = std::make_unique<TestHttpServer>("test", 16, port_);
    server_->SetBindHost("127.0.0.1");
    server_->userName.Set("Administrator");
    server_->password.Set("pw");
  }
  // The ASSERT here leaves only this helper: when starting fails, the test is marked failed but
  // its body carries on after the call.
  void Start() {
    running_ = std::make_unique<testing::RunningServer>(server_.get());
    ASSERT_TRUE(running_->Start());
  }
  // The runner was made from a raw pointer to the server, so it has to go first. Tests that stop
  // or replace the server midway keep the same order.
  void TearDown() override {
    running_.reset();
    server_.reset();
  }
  std::string Url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // One request on a fresh connection; the response or empty.
  std::string Exchange(const std::string& request, int seconds = 5) {
    const int fd = ConnectLoopback(port_);
    if (fd < 0) return std::string();
    SendText(fd, request);
    // Takes what was read past the first response. It is dropped with the connection here; the
    // pipelining test passes it on to the next read instead.
    std::string rest;
    std::string response = ReadResponse(fd, seconds, &rest);
    ::close(fd);
    return response;
  }
  std::string Curl(std::vector<std::string> args, std::string* err = nullptr) {
    // Common options go in front, so the caller's own options and URLs follow them. The time limit
    // keeps a hanging server from hanging the test run.
    args.insert(args.begin(), {"curl", "-s", "--max-time", "20"});
    std::string out;
    RunCapture(args, &out, err);
    return out;
  }

  // Declared first and so destroyed last, after the server and its runner.
  testing::TempDir dir_{true};
  int port_ = 0;
  std::unique_ptr<TestHttpServer> server_;
  std::unique_ptr<testing::RunningServer> running_;
};

TEST_F(HttpServerTest, CurlDigestAuthenticatesAndReusesTheNonce) {
  Start();
  EXPECT_EQ(
      Curl({"-o", "/dev/null", "-w", "%{http_code}", "--digest", "-u", "Administrator:pw", Url("/auth")}),
      "200");
  EXPECT_EQ(
      Curl({"-o", "/dev/null", "-w", "%{http_code}", "--digest", "-u", "Administrator:wrong", Url("/auth")}),
      "401");
  std::string err;
  // One -o for each URL, so both bodies are discarded and the output holds just the two status
  // codes, each with its newline from -w.
  const std::string out = Curl({"-v", "--digest", "-u", "Administrator:pw", "-o", "/dev/null", "-o",
                                "/dev/null", "-w", "%{http_code}\n", Url("/auth/a"), Url("/auth/b")},
                               &err);
  EXPECT_EQ(out, "200\n200\n");
  // curl asks for a fresh challenge per URL; a reused nonce is shown with nc=2 below.
  EXPECT_NE(err.find("Re-using existing connection"), std::string::npos);
}

TEST_F(HttpServerTest, CapturedDigestHeaderCannotBeReplayedOrMoved) {
  Start();
  std::string err;
  // The verbose output goes to stderr and marks each header line sent with "> ". With --digest
  // curl first asks without credentials and then repeats the request with the Authorization line,
  // which is the one captured.
  Curl({"-v", "-o", "/dev/null", "--digest", "-u", "Administrator:pw", Url("/auth")}, &err);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(err, match, std::regex("> (Authorization: Digest [^\r\n]*)")));
  const std::string header = match[1];
  // curl has already spent this header's nonce count, so the identical header on a new connection
  // gets a new challenge although its response value is correct.
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", header, Url("/auth")}), "401");

  // A fresh, correct header: sent for another target it fails, for its own it passes once.
  const std::string challenge = Exchange("GET /auth HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(std::regex_search(challenge, match, std::regex("nonce=\"([^\"]+)\"")));
  const std::string nonce = match[1];
  // The server hands out the same value as nonce and opaque, which is why headerFor below can fill
  // both from one string.
  EXPECT_NE(challenge.find("opaque=\"" + nonce + "\""), std::string::npos);
  // Builds a correct header for one target and one nonce count. The target is hashed into the
  // response value, so the header does not fit another request line. ComputeDigestResponse returns
  // a malloc'ed string, hence the free().
  auto headerFor = [&](const char* uri, const char* nc) {
    char* response = ComputeDigestResponse("Administrator", server_->realm.c_str(), "pw", "GET", uri,
                                           nonce.c_str(), nc, "c0ffee", 1, "auth");
    // Written the way our own client writes it: no blanks, qop and nc quoted, opaque last.
    std::string text = std::string("Authorization: Digest username=\"Administrator\",realm=\"") +
                       server_->realm.c_str() + "\",nonce=\"" + nonce + "\",uri=\"" + uri +
                       "\",qop=\"auth\",nc=\"" + nc + "\",cnonce=\"c0ffee\",response=\"" + response +
                       "\",opaque=\"" + nonce + "\"\r\n";
    std::free(response);
    return text;
  };
  // The order of these four requests matters. The first carries count 1 for the wrong target and
  // must not use that count up, since the second succeeds with it. The third repeats count 1 and
  // is refused, and the fourth shows that the refusal did not end the nonce: count 2 still passes.
  EXPECT_EQ(StatusOf(Exchange("GET /auth/other HTTP/1.0\r\n" + headerFor("/auth", "00000001") + "\r\n")),
            401);
  EXPECT_EQ(StatusOf(Exchange("GET /auth HTTP/1.0\r\n" + headerFor("/auth", "00000001") + "\r\n")), 200);
  EXPECT_EQ(StatusOf(Exchange("GET /auth HTTP/1.0\r\n" + headerFor("/auth", "00000001") + "\r\n")), 401);
  EXPECT_EQ(StatusOf(Exchange("GET /auth HTTP/1.0\r\n" + headerFor("/auth", "00000002") + "\r\n")), 200);
}

// A second digest implementation, independent of curl and of the project's own client. Its handler
// answers the 401 by itself and repeats the request, so the script sees just the final 200.
TEST_F(HttpServerTest, PythonDigestClientAuthenticates) {
  Start();
  const std::string script =
      "import sys, urllib.request\n"
      "m = urllib.request.HTTPPasswordMgrWithDefaultRealm()\n"
      "m.add_password(None, sys.argv[1], 'Administrator', 'pw')\n"
      "o = urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(m))\n"
      "r = o.open(sys.argv[1], timeout=10)\n"
      "print(r.status, r.read().decode().strip())\n";
  std::string out;
  RunCapture({"/usr/bin/python3", "-c", script, Url("/auth/py")}, &out, nullptr);
  // The handler's reply ends in a newline that strip() removes; the one expected here comes from
  // print.
  EXPECT_EQ(out, "200 hello /auth/py\n");
}

TEST_F(HttpServerTest, BasicNeedsAUserDatabaseAndKeepsThePasswordOutOfSessionIds) {
  Start();
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", "--basic", "-u", "john:secret", Url("/auth")}),
            "401");
  // The server is stopped around the change of userDatabase, so no server thread reads the pointer
  // while it is being set. The second Start() runs the same server object again.
  running_.reset();
  // Lives on the stack of the test body, which ends before TearDown() destroys the server. The
  // pointer is therefore cleared on the last line.
  testing::FixedUsers users;
  users.users.push_back({"john", "secret"});
  server_->userDatabase = &users;
  Start();
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", "--basic", "-u", "john:secret", Url("/auth")}),
            "200");
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", "--basic", "-u", "john:wrong", Url("/auth")}),
            "401");
  running_.reset();
  ASSERT_FALSE(server_->sessionIds.empty());
  // A session id is Base64 text that decodes to something starting with the user name. rfind with
  // position 0 is a prefix test: it looks at the start alone. The password must not appear
  // anywhere in the decoded text, as the id is handed to clients.
  for (const std::string& id : server_->sessionIds) {
    char* decoded = nullptr;
    Base64Decode(id.c_str(), &decoded);
    EXPECT_EQ(std::string(decoded).find("secret"), std::string::npos);
    EXPECT_EQ(std::string(decoded).rfind("john", 0), 0u);
    std::free(decoded);
  }
  server_->userDatabase = nullptr;
}

TEST_F(HttpServerTest, KeepAliveAndHttp10Close) {
  Start();
  std::string err;
  // Two URLs in one curl call share a connection if the server keeps it open. With --http1.0
  // below, the server has to close after the reply.
  EXPECT_EQ(Curl({"-v", Url("/a"), Url("/b")}, &err), "hello /a\nhello /b\n");
  EXPECT_NE(err.find("Re-using existing connection"), std::string::npos);
  EXPECT_EQ(Curl({"-v", "--http1.0", Url("/c")}, &err), "hello /c\n");
  EXPECT_NE(err.find("Closing connection"), std::string::npos) << err;
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Start();
  const int fd = ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  // All three requests leave in one send. Nothing separates the body "first" from the GET behind
  // it, so the Content-Length of 5 alone marks the border: one byte more or less taken as body
  // would spoil the second request.
  SendText(fd,
           "POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nfirstGET /second HTTP/1.1\r\n\r\n"
           "GET /third HTTP/1.1\r\n\r\n");
  // Passed to all three reads, as a single receive may bring more than one response; what lies
  // past the first one is the start of the next.
  std::string rest;
  const std::string first = ReadResponse(fd, 5, &rest);
  const std::string second = ReadResponse(fd, 5, &rest);
  const std::string third = ReadResponse(fd, 5, &rest);
  ::close(fd);
  EXPECT_EQ(first.substr(first.size() - 5), "first");
  EXPECT_NE(second.find("hello /second"), std::string::npos) << second;
  EXPECT_NE(third.find("hello /third"), std::string::npos) << third;
}

TEST_F(HttpServerTest, ChunkedUploadIsDispatchedWholeAfterTheZeroChunk) {
  Start();
  std::string data;
  // The values repeat every 251 bytes. 251 is prime and shares no factor with power-of-two block
  // sizes, so a lost, doubled or swapped block shifts the pattern and shows in the comparison.
  for (int i = 0; i < 300000; ++i) data += char(i * 31 % 251);
  { std::ofstream("chunked.bin", std::ios::binary) << data; }
  // The stream above lives in its own block, so the file is flushed and closed before curl reads
  // it.
  Curl({"-T", "chunked.bin", "-H", "Transfer-Encoding: chunked", "-o", "echoed.bin", Url("/echo")});
  // Compared with == inside EXPECT_TRUE, so a mismatch does not print 300,000 bytes twice.
  EXPECT_TRUE(testing::ReadFileText("echoed.bin") == data);
  std::lock_guard<std::mutex> lock(server_->mutex);
  // The handler ran once for the whole upload, however many chunks curl made of it.
  EXPECT_EQ(server_->handled, 1);
}

TEST_F(HttpServerTest, MultipartUploadArrivesIntactAndIsRemovedAfterTheNextRequest) {
  Start();
  std::string data;
  // 13 and 256 have no common factor, so the data runs through every byte value, among them NUL,
  // CR and LF, which a parser looking for the boundary could trip over.
  for (int i = 0; i < 200 * 1024; ++i) data += char(i * 13 % 256);
  { std::ofstream("200KB.bin", std::ios::binary) << data; }
  // The ftempfile field is sent by the client and names a file of the host. The upload checked
  // below still has the content of 200KB.bin.
  EXPECT_EQ(Curl({"-F", "f=@200KB.bin", "-F", "x=1", "-F", "ftempfile=/etc/passwd", Url("/upload")}),
            "uploaded");
  std::string path;
  {
    std::lock_guard<std::mutex> lock(server_->mutex);
    ASSERT_EQ(server_->uploads.size(), 1u);
    EXPECT_TRUE(server_->uploads[0] == data);
    EXPECT_EQ(server_->fieldX, "1");
    path = server_->uploadPaths[0];
  }
  {
    std::lock_guard<std::mutex> lock(server_->mutex);
    // The spooled file is readable and writable by its owner alone.
    EXPECT_EQ(server_->uploadModes[0], 0600);
  }
  EXPECT_NE(path.find("temp/http/test/"), std::string::npos);
  // Keep-alive: the next request on the same connection clears it.
  Curl({"-F", "f=@200KB.bin", Url("/upload"), Url("/next")});
  std::lock_guard<std::mutex> lock(server_->mutex);
  EXPECT_FALSE(std::filesystem::exists(server_->uploadPaths[0]));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(HttpServerTest, HostileRequestsAreRefused) {
  // Shorter than the 5 seconds Exchange waits, so a request the server takes for an unfinished
  // head is cut before the client gives up.
  server_->limits.headTimeout = 3;
  Start();
  // One character more than the 70 that the multipart standard allows for a boundary.
  const std::string b71(71, 'b');
  std::string padding;
  // Well-formed header lines of 20 bytes plus the digits of i, 94,890 bytes in all, so it is the
  // amount and not the syntax that gets the request refused.
  for (int i = 0; i < 4000; ++i) padding += "X-Pad-" + std::to_string(i) + ": 0123456789\r\n";
  // Two lengths, or a length together with chunked, leave open where the body ends, so these get
  // 400 instead of a choice between them. The chunk sizes FFFFFFFF and FFFFFFFFFFFFFFFF are
  // 4,294,967,295 and 2^64-1; the latter is -1 when stored in a signed 64-bit number, and it still
  // has to count as too large.
  const struct {
    std::string request;
    int status;  // 0: the connection closes without a reply
  } cases[] = {
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"GET / HTTP/1.1\r\n" + padding + "\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1000000000000\r\n\r\n", 413},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFF\r\n", 413},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFF\r\n", 413},
      {"GET / HTTP/1.1\r\nX: a\rContent-Length: 5\r\n\r\nhello", 400},
      {"POST /upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=" + b71 +
           "\r\nContent-Length: 10\r\n\r\n0123456789",
       400},
  };
  for (const auto& c : cases) {
    const std::string response = Exchange(c.request);
    EXPECT_EQ(StatusOf(response), c.status) << c.request.substr(0, 80);
  }
  std::lock_guard<std::mutex> lock(server_->mutex);
  // Each refusal came before dispatch, also for the /echo and /upload targets that the handler
  // would otherwise serve.
  EXPECT_EQ(server_->handled, 0);
}

// The first part's name holds "a&x=1": joined unescaped into a list of name=value pairs, it would
// add a field x with the value 1. The second is a plain field with the name ftempfile, as if an
// uploaded file lay at that path. Both are dropped, while the request itself is answered with 200.
TEST_F(HttpServerTest, InjectedMultipartNamesAndTempfileFieldsReachNoHandler) {
  Start();
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"a&x=1\"\r\n\r\nv\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"ftempfile\"\r\n\r\n/etc/passwd\r\n--B--\r\n";
  const std::string response =
      Exchange("POST /upload HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(StatusOf(response), 200);
  std::lock_guard<std::mutex> lock(server_->mutex);
  EXPECT_EQ(server_->fieldX, "(none)");
  EXPECT_EQ(server_->fieldCount, 0);
  EXPECT_TRUE(server_->uploads.empty());
}

// One client sends its request line at about a byte a second and another stops after 2 of 10 body
// bytes. The limits run from the start of the head or body, so the steady trickle does not extend
// them.
TEST_F(HttpServerTest, SlowClientsAreCutWhileOthersAreServed) {
  server_->limits.headTimeout = 3;
  server_->limits.bodyTimeout = 3;
  Start();
  const int slow = ConnectLoopback(port_);
  const int slowBody = ConnectLoopback(port_);
  ASSERT_GE(slow, 0);
  SendText(slowBody, "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nab");
  const std::string line = "GET / HTTP/1.1\r\n";
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  // The line has 16 characters, so this allows at most 64 rounds of about a second. The server
  // should close after three or four of them, long before the line is complete.
  for (size_t i = 0; i < line.size() * 4 && !closed; ++i) {
    // A failed send also means the server has closed. closed is still false then, and the check
    // after the loop settles it.
    if (!SendText(slow, std::string(1, line[i % line.size()]))) break;
    // About two seconds in, with both slow clients still connected, a normal request has to be
    // served.
    if (i == 2) {
      EXPECT_EQ(Curl({Url("/quick")}), "hello /quick\n");
    }
    closed = testing::WaitClosed(slow, 0) || testing::WaitClosed(slow, 1);
  }
  EXPECT_TRUE(closed || testing::WaitClosed(slow, 2));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(testing::WaitClosed(slowBody, 6));
  ::close(slow);
  ::close(slowBody);
}

TEST_F(HttpServerTest, FullPoolLeavesPeersInTheBacklogUntilOneFrees) {
  // Replaces the server from SetUp(), which was never started, by one with a pool of two.
  server_ = std::make_unique<TestHttpServer>("small", 2, port_);
  server_->SetBindHost("127.0.0.1");
  // Bodies due within fewer seconds than a yield needs.
  server_->limits.bodyTimeout = server_->limits.bodyYieldSeconds;
  Start();
  // Both busy with a body: neither may be reclaimed for the third peer.
  const int first = ConnectLoopback(port_);
  const int second = ConnectLoopback(port_);
  SendText(first, "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nab");
  SendText(second, "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nab");
  // Gives the server time to accept both and read their heads, so that both count as busy with a
  // body when the third peer arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int third = ConnectLoopback(port_);
  ASSERT_GE(third, 0);
  SendText(third, "GET /late HTTP/1.0\r\n\r\n");
  std::string rest;
  // The connect succeeds even though the pool is full, because the kernel completes it in the
  // listen backlog. The request waits in the socket buffer and gets no reply within this second.
  EXPECT_EQ(ReadResponse(third, 1, &rest), "");
  ::close(first);
  // Closing the first client frees its place. The third is then accepted and its earlier request
  // answered, without sending anything again.
  const std::string response = ReadResponse(third, 5, &rest);
  EXPECT_NE(response.find("hello /late"), std::string::npos);
  ::close(second);
  ::close(third);
}

// Opens a connection, sends the prefix, then one piece of the trickle every
// 300 ms; true when the server closes it within seconds.
bool TrickleUntilClosed(int port, const std::string& prefix, const std::string& trickle, int seconds) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  if (!prefix.empty()) SendText(fd, prefix);
  bool closed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    // A send that fails counts as closed: the server may have reset the connection between two
    // pieces. An empty trickle skips this and tests a client that stays silent.
    if (!trickle.empty() && !SendText(fd, trickle)) {
      closed = true;
      break;
    }
    pollfd entry{fd, POLLIN, 0};
    // The poll both sets the pace and watches for the close. Bytes from the server, such as an
    // error reply, are read and dropped and the trickle goes on; zero or an error from recv is an
    // orderly close or a reset.
    if (::poll(&entry, 1, 300) > 0) {
      char buffer[4096];
      closed = ::recv(fd, buffer, sizeof(buffer), 0) <= 0;
    }
  }
  ::close(fd);
  return closed;
}

// Six clients run at the same time, well within the pool of 16, so none is closed for lack of
// room. Blank lines ahead of a request and complete header lines must not restart the head limit.
TEST_F(HttpServerTest, TricklingClientsAreClosedAtTheirLimitAndCounted) {
  server_->limits.headTimeout = 2;
  server_->limits.bodyTimeout = 2;
  Start();
  const struct {
    const char* name;
    std::string prefix;
    std::string trickle;
    int kind;
  } cases[] = {
      {"nothing sent", "", "", kHttpSlowHead},
      {"blank lines before a request", "", "\r\n", kHttpSlowHead},
      {"a request line byte by byte", "G", "E", kHttpSlowHead},
      {"a head line by line", "GET / HTTP/1.1\r\n", "X-A: b\r\n", kHttpSlowHead},
      {"a plain body", "POST /echo HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", "x", kHttpSlowBody},
      {"a chunked body", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\nx\r\n",
       kHttpSlowBody},
  };
  std::vector<std::thread> clients;
  // Not a vector of bool: that one packs its values into shared words, and the threads write
  // neighbouring elements at the same time.
  std::vector<int> closed(std::size(cases), 0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    // i is captured by value because the loop goes on while the thread starts. The rest is taken
    // by reference and outlives the threads, which are joined before the function ends.
    clients.emplace_back(
        [&, i] { closed[i] = TrickleUntilClosed(port_, cases[i].prefix, cases[i].trickle, 15); });
  }
  for (std::thread& client : clients) client.join();
  // Filled from the table, which gives four slow heads and two slow bodies. A row added there
  // adjusts the expected counts by itself.
  int expected[kHttpClosedKinds] = {};
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(closed[i]) << cases[i].name;
    ++expected[cases[i].kind];
  }
  running_.reset();
  EXPECT_EQ(server_->closedClients[kHttpSlowHead], expected[kHttpSlowHead]);
  EXPECT_EQ(server_->closedClients[kHttpSlowBody], expected[kHttpSlowBody]);
  std::lock_guard<std::mutex> lock(server_->mutex);
  EXPECT_EQ(server_->handled, 0);
}

TEST_F(HttpServerTest, FullPoolClosesTheWaitingClientWithTheLeastProgressForANewPeer) {
  server_ = std::make_unique<TestHttpServer>("small", 2, port_);
  server_->SetBindHost("127.0.0.1");
  Start();
  // Two clients hold the pool: one silent, one trickling a request line.
  const int silent = ConnectLoopback(port_);
  const int slow = ConnectLoopback(port_);
  ASSERT_GE(silent, 0);
  // Seven bytes of a request line. Over the sleep below that is some six bytes a second, more than
  // the zero of a silent or idle connection, and so this client is kept.
  SendText(slow, "GET /sl");
  // Past a new connection's grace, so both may yield to any peer after them.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Keep-alive peers: each one served stays idle in the pool with no byte
  // of its next head, less progress than the trickling client has made, so
  // each round closes the silent client or the peer before.
  std::vector<int> quick;
  for (int round = 0; round < 3; ++round) {
    const int fd = ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    quick.push_back(fd);
    SendText(fd, "GET /quick HTTP/1.1\r\n\r\n");
    std::string rest;
    // Far within the 30 s head limit: only a reclaimed connection serves it.
    EXPECT_NE(ReadResponse(fd, 5, &rest).find("hello /quick"), std::string::npos) << round;
  }
  // With two places and one held by the slow client, each round needs the other: the first quick
  // peer displaces the silent client, the second displaces the first, and the third displaces the
  // second. The third stays, which makes three reclaimed connections.
  EXPECT_TRUE(testing::WaitClosed(silent, 1));
  EXPECT_TRUE(testing::WaitClosed(quick[0], 1));
  EXPECT_TRUE(testing::WaitClosed(quick[1], 1));
  EXPECT_FALSE(testing::WaitClosed(slow, 0));
  for (int fd : quick) ::close(fd);
  ::close(silent);
  ::close(slow);
  running_.reset();
  EXPECT_EQ(server_->closedClients[kHttpReclaimed], 3);
}

// A client that authenticated keeps its connection between requests while
// new peers take the others: without that it was the first to go, idle
// longest with no byte of its next head.
TEST_F(HttpServerTest, AnAuthenticatedClientKeepsItsConnectionInAFullPool) {
  // The new server has none of the credentials set in SetUp(), so they are set again for the
  // digest login.
  server_ = std::make_unique<TestHttpServer>("small", 2, port_);
  server_->SetBindHost("127.0.0.1");
  server_->userName.Set("Administrator");
  server_->password.Set("pw");
  Start();
  const int admin = ConnectLoopback(port_);
  ASSERT_GE(admin, 0);
  // HTTP/1.1 keeps the connection open after the 401, so the login that follows runs on the same
  // socket. That socket is the one that has to survive.
  SendText(admin, "GET /auth HTTP/1.1\r\n\r\n");
  std::string rest;
  const std::string challenge = ReadResponse(admin, 5, &rest);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(challenge, match, std::regex("nonce=\"([^\"]+)\"")));
  const std::string nonce = match[1];
  int nc = 0;
  // Each call moves the nonce count on, 00000001 and then 00000002, because the server refuses a
  // count it has already seen. Both requests can therefore use the nonce of the one challenge.
  auto authorized = [&](const char* uri) {
    char count[16];
    std::snprintf(count, sizeof(count), "%08x", ++nc);
    char* response = ComputeDigestResponse("Administrator", server_->realm.c_str(), "pw", "GET", uri,
                                           nonce.c_str(), count, "c0ffee", 1, "auth");
    std::string text =
        std::string("GET ") + uri + " HTTP/1.1\r\nAuthorization: Digest username=\"Administrator\",realm=\"" +
        server_->realm.c_str() + "\",nonce=\"" + nonce + "\",uri=\"" + uri + "\",qop=\"auth\",nc=\"" + count +
        "\",cnonce=\"c0ffee\",response=\"" + response + "\",opaque=\"" + nonce + "\"\r\n\r\n";
    std::free(response);
    return text;
  };
  SendText(admin, authorized("/auth/a"));
  EXPECT_NE(ReadResponse(admin, 5, &rest).find("hello /auth/a"), std::string::npos);
  // The other connection: a silent client past a new connection's grace.
  const int silent = ConnectLoopback(port_);
  ASSERT_GE(silent, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  std::vector<int> quick;
  // The three peers take turns in the one remaining place: the silent client goes first, then each
  // quick peer for the next. The idle admin connection is passed over every time.
  for (int round = 0; round < 3; ++round) {
    const int fd = ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    quick.push_back(fd);
    SendText(fd, "GET /quick HTTP/1.1\r\n\r\n");
    EXPECT_NE(ReadResponse(fd, 5, &rest).find("hello /quick"), std::string::npos) << round;
  }
  EXPECT_TRUE(testing::WaitClosed(silent, 1));
  EXPECT_FALSE(testing::WaitClosed(admin, 0));
  // Being open is not enough: the kept connection must still serve a request, with the first nonce
  // and the next count.
  SendText(admin, authorized("/auth/b"));
  EXPECT_NE(ReadResponse(admin, 5, &rest).find("hello /auth/b"), std::string::npos);
  for (int fd : quick) ::close(fd);
  ::close(silent);
  ::close(admin);
}

// Which waiting head yields first to a new peer.
TEST(HttpHeadYield, PastTheGraceThenFewestBytesASecondThenLongestWaiting) {
  // A progress value holds whether the connection is still within its grace, the bytes of its head
  // so far and the milliseconds it has waited. The order goes by rate and not by bytes: 6 bytes in
  // 30 s are 0.2 a second and yield before 1 byte in 1 s. With no time passed, 1 byte counts as
  // 1,000 a second, below the 2,000 of 2 bytes in 1 ms.
  struct Case {
    const char* what;
    CHeadProgress a;
    CHeadProgress b;
    bool aFirst;
  } cases[] = {
      {"past the grace before a newcomer", {false, 900, 5000}, {true, 0, 10}, true},
      {"a newcomer after one past the grace", {true, 0, 10}, {false, 900, 5000}, false},
      {"fewer bytes a second", {false, 2, 10000}, {false, 3, 10000}, true},
      {"a trickle over a long wait", {false, 6, 30000}, {false, 1, 1000}, true},
      {"an idle connection before a trickle", {false, 0, 50}, {false, 1, 5000}, true},
      {"equal rates: the longer wait", {false, 2, 2000}, {false, 1, 1000}, true},
      {"equal rates: not the shorter wait", {false, 1, 1000}, {false, 2, 2000}, false},
      {"newcomers: the one with no byte", {true, 0, 20}, {true, 1, 5}, true},
      {"a zero wait counts as a millisecond", {false, 1, 0}, {false, 2, 1}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(HeadYieldsBefore(c.a, c.b), c.aFirst) << c.what;
}

int CountSpooled(const char* folder) {
  int count = 0;
  // With an error code the iterator does not throw when the folder is missing; the loop is then
  // empty and the count 0.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    if (entry.is_regular_file()) ++count;
  return count;
}

// True when the peer has closed the connection by now.
bool ClosedNow(int fd) {
  pollfd entry{fd, POLLIN, 0};
  // Waits for nothing. No event means that the connection is open and has nothing to read.
  if (::poll(&entry, 1, 0) <= 0) return false;
  char buffer[4096];
  // Reads pending bytes away, so this suits connections whose reply does not matter. Data ahead of
  // a close gives false now, and the close shows on a later call.
  const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// A connection from the given loopback source address to 127.0.0.1, or -1.
int ConnectFrom(const char* source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(uint16_t(port));
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding before connecting is what sets the source address the server sees. If the socket could
  // not be made, bind fails on the -1 and the result is -1 as well.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(HttpServerTest, BodiesBelowTheRateFloorAreClosedAndTheirSpoolRemoved) {
  // Only the floor can cut these within the test: the overall body limit is long.
  server_->limits.bodyTimeout = 60;
  // At least 100 bytes in each second. A piece every 300 ms makes about 3 bytes a second for the
  // plain bodies and 20 for the chunk of 6 bytes, so all four clients fall short whether or not
  // framing counts.
  server_->limits.bodyRateWindow = 1;
  server_->limits.minBodyRate = 100;
  Start();
  // Opens a file part that no closing boundary ends, so the server goes on taking what follows as
  // file content.
  const std::string part = "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n\r\n";
  const struct {
    const char* name;
    std::string prefix;
    std::string trickle;
  } cases[] = {
      {"a plain body", "POST /echo HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", "x"},
      {"a chunked body", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\nx\r\n"},
      {"an upload with a length",
       "POST /upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: "
       "100000\r\n\r\n" +
           part + std::string(64, 'y'),
       "y"},
      {"an upload without a length",
       "POST /upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=B\r\n\r\n" + part +
           std::string(64, 'y'),
       "y"},
  };
  std::vector<std::thread> clients;
  std::vector<int> closed(std::size(cases), 0);
  for (size_t i = 0; i < std::size(cases); ++i)
    clients.emplace_back(
        [&, i] { closed[i] = TrickleUntilClosed(port_, cases[i].prefix, cases[i].trickle, 8); });
  // Half a second is inside the first rate window: the heads have arrived but no client has been
  // cut yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Both uploads are spooled while they last...
  const int spooledMidway = CountSpooled("temp/http/test");
  // Joined after the folder was counted, since the spool files are gone once the clients have been
  // closed. The two /echo bodies leave no file there, hence 2 and not 4.
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(spooledMidway, 2);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_TRUE(closed[i]) << cases[i].name;
  running_.reset();
  // ...and removed with the connection that was cut.
  EXPECT_EQ(CountSpooled("temp/http/test"), 0);
  EXPECT_EQ(server_->closedClients[kHttpSlowBody], int64_t(std::size(cases)));
  std::lock_guard<std::mutex> lock(server_->mutex);
  EXPECT_EQ(server_->handled, 0);
}

TEST_F(HttpServerTest, BodyKeepingTheRateFloorSurvivesSeveralWindows) {
  server_->limits.bodyRateWindow = 1;
  server_->limits.minBodyRate = 100;
  Start();
  const int fd = ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  std::string body;
  for (int i = 0; i < 1200; ++i) body += char('a' + i % 26);
  SendText(fd, "POST /echo HTTP/1.0\r\nContent-Length: 1200\r\n\r\n");
  // 400 bytes/s for 3 s: above the floor in every window.
  for (size_t at = 0; at < body.size(); at += 120) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(SendText(fd, body.substr(at, 120)));
  }
  std::string rest;
  const std::string response = ReadResponse(fd, 5, &rest);
  EXPECT_EQ(StatusOf(response), 200);
  EXPECT_NE(response.find(body), std::string::npos);
  ::close(fd);
}

// One address holds the pool with stalled bodies; a request from it or
// from another address is still answered at once.
TEST_F(HttpServerTest, OneAddressHoldsAtMostItsShareOfThePool) {
  for (const char* source : {"127.0.0.1", "127.0.0.2"}) {
    SCOPED_TRACE(source);
    // Each source gets a new server, so the counters start from zero. The runner goes before the
    // server it points to.
    running_.reset();
    port_ = testing::FreeLoopbackPort();
    server_ = std::make_unique<TestHttpServer>("test", 16, port_);
    server_->SetBindHost("127.0.0.1");
    Start();
    std::vector<int> holders;
    // The cap for a pool of 16 is 16 - 16/8 = 14. The fifteenth and sixteenth connections from
    // this address are over it and displace holders 0 and 1.
    for (int i = 0; i < 16; ++i) {
      const int fd = ConnectLoopback(port_);
      ASSERT_GE(fd, 0);
      SendText(fd, "POST /echo HTTP/1.1\r\nContent-Length: 100000\r\n\r\nab");
      holders.push_back(fd);
      // Spaces the connections out, so that which of them is the oldest is not in doubt.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // All but an eighth of the pool: the two oldest made room.
    EXPECT_TRUE(testing::WaitClosed(holders[0], 2));
    EXPECT_TRUE(testing::WaitClosed(holders[1], 2));
    EXPECT_FALSE(ClosedNow(holders[2]));
    // The request follows the connection later, as it may over a network.
    const int fd = ConnectFrom(source, port_);
    ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    SendText(fd, "GET /quick HTTP/1.0\r\n\r\n");
    std::string rest;
    EXPECT_NE(ReadResponse(fd, 1, &rest).find("hello /quick"), std::string::npos);
    ::close(fd);
    for (int holder : holders) ::close(holder);
    running_.reset();
    EXPECT_EQ(server_->closedClients[kHttpAddressCap], std::string(source) == "127.0.0.1" ? 3 : 2);
  }
}

// Clients that send a head, then a body byte every half second and connect
// again when cut, as many as twice the pool, all from this host.
TEST_F(HttpServerTest, ReconnectingBodyTrickleLeavesEveryRequestAnswered) {
  Start();
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::vector<std::thread> holders;
  // 32 clients for a pool of 16, so there are more of them than places at any time.
  for (int i = 0; i < 32; ++i) {
    holders.emplace_back([&] {
      int fd = -1;
      while (!stop) {
        if (fd < 0) {
          fd = ConnectLoopback(port_);
          if (fd < 0) continue;
          ++opened;
          SendText(fd, "POST /echo HTTP/1.1\r\nContent-Length: 100000\r\n\r\n");
        }
        // A client that was cut closes its side and connects again in the next pass without a
        // pause, which keeps the pressure on the pool constant.
        if (!SendText(fd, "x") || ClosedNow(fd)) {
          ::close(fd);
          fd = -1;
          continue;
        }
        // The half second is split into slices of 100 ms so that the thread soon notices stop.
        for (int wait = 0; wait < 5 && !stop; ++wait)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (fd >= 0) ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int answered = 0;
  int asked = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (std::chrono::steady_clock::now() < end) {
    // Counted before the connect, so a refused connection counts as an unanswered request too.
    ++asked;
    const int fd = ConnectLoopback(port_);
    if (fd >= 0) {
      SendText(fd, "GET /quick HTTP/1.0\r\n\r\n");
      std::string rest;
      if (ReadResponse(fd, 1, &rest).find("hello /quick") != std::string::npos) ++answered;
      ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  stop = true;
  for (std::thread& holder : holders) holder.join();
  EXPECT_EQ(answered, asked);
  // More connections than clients shows that the server did cut holders and that they came back;
  // otherwise the test would pass without the load it is about.
  EXPECT_GT(opened.load(), 32);
  running_.reset();
  EXPECT_GT(server_->closedClients[kHttpAddressCap], 0);
}

// Keeps the lines a server logs.
class LineLog : public CLogFile {
 public:
  LineLog() : CLogFile("lines", 1, 0, 0) {}
  // Takes the place of the file output and drops the two leading numbers. Text beyond 1,023
  // characters is cut off. The line is formatted on the stack first, and the lock covers just the
  // shared vector, as server threads may log at the same time.
  void LogF(int, int, const char* format, ...) override {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(mutex);
    lines.emplace_back(text);
  }
  std::mutex mutex;
  // The tests read this without the lock, after the server has been stopped.
  std::vector<std::string> lines;
};

// The deadline is the base plus the length divided by the rate, rounded up, and at most the cap.
// 1,025 bytes at 1,024 a second need 2 s and give 62; 1,000,000 need 977 s and give 1,037. An
// unknown length (-1) or a rate of 0 gives the cap, and so does a length of 2^60.
TEST(HttpBodyDeadline, BaseAndLengthAtTheFloorRateUpToTheCap) {
  const struct {
    int64_t declared;
    int64_t base, rate, cap;
    int64_t seconds;
  } cases[] = {
      {0, 60, 1024, 3600, 60},    {1, 60, 1024, 3600, 61},         {1024, 60, 1024, 3600, 61},
      {1025, 60, 1024, 3600, 62}, {1000000, 60, 1024, 3600, 1037}, {64 << 20, 60, 1024, 3600, 3600},
      {-1, 60, 1024, 3600, 3600}, {1000, 60, 0, 3600, 3600},       {int64_t(1) << 60, 60, 1024, 3600, 3600},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BodyDeadlineSeconds(c.declared, c.base, c.rate, c.cap), c.seconds)
        << c.declared << " " << c.rate;
}

TEST(HttpBodyYield, TheBodyExpectedToTakeLongestStillYields) {
  // declared, received, elapsed, deadline
  const CBodyProgress fast{4000000, 2000000, 2, 60};        // 2 s more at 1 MB/s
  // 989,000 bytes are left at 11,000 / 10 = 1,100 a second, which is 899.1 s, rounded up to 900.
  const CBodyProgress trickle{1000000, 11000, 10, 1037};    // 900 s more at 1,100 B/s
  const CBodyProgress nearEnd{1000000, 990000, 900, 1037};  // 10 s more at 1,100 B/s
  const CBodyProgress unknown{-1, 5000, 5, 3600};           // a chunked body: its deadline
  const CBodyProgress silent{100000, 0, 3, 60};             // nothing yet: its deadline
  // Already past its deadline. Going by its rate it would need many hours more, but it counts as 0
  // s left and so is not chosen to yield.
  const CBodyProgress overdue{100000, 50, 70, 60};
  // The chosen index is that of the body with the most seconds left, provided it has at least the
  // minimum; -1 means none qualifies. With a minimum of 5, 2 s and 0 s give -1, while 2, 900 and
  // 10 s give index 1. Among equals the first one wins.
  const struct {
    const char* name;
    std::vector<CBodyProgress> bodies;
    int64_t minimum;
    int chosen;
  } cases[] = {
      {"none", {}, 5, -1},
      {"only quick bodies", {fast, overdue}, 5, -1},
      {"a trickle among quick ones", {fast, trickle, nearEnd}, 5, 1},
      {"no length: the time to its deadline", {trickle, unknown}, 5, 1},
      {"nothing received yet", {fast, silent}, 5, 1},
      {"equals: the first", {silent, silent}, 5, 0},
      {"all below the minimum", {nearEnd, silent}, 100, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseYieldingBody(c.bodies, c.minimum), c.chosen) << c.name;
  const struct {
    CBodyProgress body;
    int64_t left;
  } lefts[] = {{fast, 2}, {trickle, 900}, {nearEnd, 10}, {unknown, 3595}, {silent, 57}, {overdue, 0}};
  for (const auto& c : lefts) EXPECT_EQ(ExpectedBodySecondsLeft(c.body), c.left) << c.body.received;
}

// An upload that keeps every rate floor still ends at its deadline: here
// the cap, as its declared length would give more.
TEST_F(HttpServerTest, SpooledUploadEndsAtItsDeadlineWhateverItsRate) {
  // Local to this test and therefore gone before TearDown(), so the server's pointer to it is
  // cleared once the server has stopped.
  LineLog log;
  server_->log = &log;
  // The declared 1,000,000 bytes would add to this one second, so the cap of 2 s set next decides,
  // and the log line has to name that as the deadline.
  server_->limits.bodyTimeout = 1;
  server_->limits.maxBodySeconds = 2;
  Start();
  const std::string head =
      "POST /upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: "
      "1000000\r\n\r\n--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n\r\n";
  const auto start = std::chrono::steady_clock::now();
  // 2,000 bytes every 300 ms, far above the floors.
  EXPECT_TRUE(TrickleUntilClosed(port_, head, std::string(2000, 'y'), 8));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, 1.0);  // whole clock seconds
  EXPECT_LT(seconds, 4.5);
  running_.reset();
  server_->log = nullptr;
  EXPECT_EQ(server_->closedClients[kHttpSlowBody], 1);
  // An ASSERT, since the next check reads the first line.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(
      std::regex_search(log.lines[0], std::regex("^Closed the request body from 127\\.0\\.0\\.1 after "
                                                 "[0-9]+ of 1000000 bytes in [0-9]+ s: .* its 2 s "
                                                 "deadline")))
      << log.lines[0];
}

// Twice the pool of clients, each from an address of its own, upload large
// bodies just above the minimum rates and connect again when cut; requests
// from another client are still answered within a second throughout.
TEST_F(HttpServerTest, SlowBodiesFromManyAddressesYieldToNewRequests) {
  LineLog log;
  server_->log = &log;
  Start();
  const std::string part = "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n\r\n";
  // Even clients send a plain body and odd ones a spooled upload, so both kinds of reading are
  // under load.
  const std::string heads[] = {
      "POST /echo HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n",
      "POST /upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: "
      "1000000\r\n\r\n" +
          part,
  };
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::vector<std::thread> uploaders;
  for (int i = 0; i < 32; ++i) {
    uploaders.emplace_back([&, i] {
      const std::string source = "127.0.0." + std::to_string(i + 1);
      int fd = -1;
      while (!stop) {
        if (fd < 0) {
          fd = ConnectFrom(source.c_str(), port_);
          if (fd < 0) continue;
          ++opened;
          SendText(fd, heads[i % 2]);
        }
        // 110 bytes every 100 ms: 1,100 bytes/s.
        if (!SendText(fd, std::string(110, 'u')) || ClosedNow(fd)) {
          ::close(fd);
          fd = -1;
          continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (fd >= 0) ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  int answered = 0;
  int asked = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    ++asked;
    // An address outside the uploaders' range, so the log lines can tell whether the asking client
    // was ever cut itself.
    const int fd = ConnectFrom("127.0.0.100", port_);
    if (fd >= 0) {
      // Every other request follows its connection later, as it may over a network.
      if (asked % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      SendText(fd, "GET /quick HTTP/1.0\r\n\r\n");
      std::string rest;
      if (ReadResponse(fd, 1, &rest).find("hello /quick") != std::string::npos) ++answered;
      ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  stop = true;
  for (std::thread& uploader : uploaders) uploader.join();
  EXPECT_EQ(answered, asked);
  EXPECT_GT(opened.load(), 32);
  running_.reset();
  server_->log = nullptr;
  EXPECT_GT(server_->closedClients[kHttpBodyYielded], 0);
  // Had the cap of one address closed anything, the test would be measuring that rule and not the
  // yielding of bodies.
  EXPECT_EQ(server_->closedClients[kHttpAddressCap], 0);
  // Each cut names the client's address and its bytes; the clients that
  // connect again make many.
  const std::regex cut(
      "Closed the request body from 127\\.0\\.0\\.([0-9]+) after [0-9]+ of 1000000 bytes in "
      "[0-9]+ s, expected to take [0-9]+ s more, for a waiting client");
  int cuts = 0;
  for (const std::string& line : log.lines) {
    std::smatch match;
    // Other lines the server logs are passed over; the count is for body cuts alone.
    if (line.rfind("Closed the request body", 0) != 0) continue;
    ++cuts;
    if (!std::regex_search(line, match, cut)) {
      // A line of another form is reported and skipped, because the address group below holds
      // nothing usable without a match.
      ADD_FAILURE() << line;
      continue;
    }
    EXPECT_LE(std::stoi(match[1]), 32) << line;
  }
  // A line each, up to the lines of a minute.
  EXPECT_EQ(cuts, std::min<int64_t>(server_->closedClients[kHttpBodyYielded], kBodyCutLinesPerMinute));
}

TEST(HttpServerAddressCap, IsAllButAnEighthOfThePoolUnlessSet) {
  // Constructing a server already touches its spool folder, so a temporary directory is used even
  // though none of these servers is started.
  testing::TempDir dir(true);
  // The eighth is an integer division: 7 - 7/8 stays 7, 8 - 1 is 7 and 40 - 5 is 35. Small pools
  // therefore give one address every place. A nonzero setting replaces the formula, as 3 does for
  // the pool of 16.
  const struct {
    int pool;
    int set;
    int cap;
  } cases[] = {
      {1, 0, 1}, {2, 0, 2}, {7, 0, 7}, {8, 0, 7}, {16, 0, 14}, {40, 0, 35}, {16, 3, 3},
  };
  for (const auto& c : cases) {
    TestHttpServer server("cap", c.pool, 0);
    server.perAddressCap = c.set;
    EXPECT_EQ(server.AddressCap(), c.cap) << c.pool << " " << c.set;
  }
}

// Past the cap only a connection still reading its request is closed: one
// whose reply is being made stays, and so does the newcomer.
TEST_F(HttpServerTest, AddressCapLeavesRepliesInFlightAndTheNewcomer) {
  server_ = std::make_unique<TestHttpServer>("test", 4, port_);
  server_->SetBindHost("127.0.0.1");
  // With a cap of one, every second connection from this host is over it, although the pool of
  // four still has room.
  server_->perAddressCap = 1;
  server_->slowMilliseconds = 1500;
  Start();
  const int answering = ConnectLoopback(port_);
  ASSERT_GE(answering, 0);
  SendText(answering, "GET /slow HTTP/1.0\r\n\r\n");
  // By now the /slow request has been read and its reply is being made, which takes 1.5 s, so this
  // connection may no longer be closed for the cap.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int second = ConnectLoopback(port_);
  ASSERT_GE(second, 0);
  // The newcomer sends nothing at first. It is over the cap itself and still reading, and must not
  // be the one closed in the absence of another candidate.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  SendText(second, "GET /quick HTTP/1.0\r\n\r\n");
  std::string rest;
  EXPECT_NE(ReadResponse(second, 2, &rest).find("hello /quick"), std::string::npos);
  // Cleared when moving to another connection, so that bytes left over from one peer are not taken
  // for the start of another's reply.
  rest.clear();
  EXPECT_NE(ReadResponse(answering, 5, &rest).find("slow body"), std::string::npos);
  // A third while the second waits for its request: the second goes.
  const int waiting = ConnectLoopback(port_);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int third = ConnectLoopback(port_);
  EXPECT_TRUE(testing::WaitClosed(waiting, 2));
  SendText(third, "GET /third HTTP/1.0\r\n\r\n");
  rest.clear();
  EXPECT_NE(ReadResponse(third, 2, &rest).find("hello /third"), std::string::npos);
  for (int fd : {answering, second, waiting, third}) ::close(fd);
  running_.reset();
  // Just the client without a request was cut. The first two were answered in full and then closed
  // as HTTP/1.0 connections.
  EXPECT_EQ(server_->closedClients[kHttpAddressCap], 1);
}

TEST_F(HttpServerTest, NulOrBareCrInTheHeadIsRefused) {
  Start();
  using namespace std::string_literals;
  // The s suffix keeps the whole literal, with its length; converted from a plain literal, the
  // strings would end at the first NUL. A digit right after \0 would be read as part of the octal
  // escape, so new cases should have another character there.
  const std::string cases[] = {
      "GE\0T / HTTP/1.1\r\nACTION=GETSTATUS\r\n\r\n"s,
      "GET /a\0b HTTP/1.1\r\n\r\n"s,
      "GET / HTTP/1.1\0\r\n\r\n"s,
      "GET / HTTP/1.1\r\nX-A: b\0c\r\n\r\n"s,
      "GET /a\rb HTTP/1.1\r\n\r\n"s,
      "GET / HTTP/1.1\r\nX-A: b\rc\r\n\r\n"s,
  };
  for (const std::string& request : cases) EXPECT_EQ(StatusOf(Exchange(request)), 400) << request;
  std::lock_guard<std::mutex> lock(server_->mutex);
  EXPECT_EQ(server_->handled, 0);
}

TEST_F(HttpServerTest, OptionsNeverReachesTheSubclass) {
  Start();
  // The server answers this itself with the methods it allows, and the handler's count stays at
  // zero.
  const std::string response = Exchange("OPTIONS / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(StatusOf(response), 200);
  EXPECT_NE(response.find("Allow: GET,POST\r\n"), std::string::npos);
  std::lock_guard<std::mutex> lock(server_->mutex);
  EXPECT_EQ(server_->handled, 0);
}

TEST_F(HttpServerTest, ThreadedReplyOutlivesTheStateTimeout) {
  // The reply takes 4 s, twice this timeout. The time limit on a connection's state must not cut a
  // request whose answer is still being made on a thread.
  server_->stateTimeout = 2;
  server_->slowMilliseconds = 4000;
  Start();
  EXPECT_EQ(Curl({"--max-time", "20", Url("/slow")}), "slow body\n");
}

TEST_F(HttpServerTest, ProtocolLogForListedPeersAndMaskedDebugDump) {
  // The peers whose traffic is logged to a file. The debug setting below is separate and writes
  // the request dump.
  server_->logAddresses = std::make_unique<CStringList>();
  server_->logAddresses->AddCopy("127.0.0.1");
  server_->debug = 1;
  Start();
  Exchange("GET /logged HTTP/1.0\r\nAuthorization: Basic am9objpzZWNyZXQ=\r\n\r\n");
  // Stopping the server first makes sure that it is done with the log and dump files before they
  // are read.
  running_.reset();
  bool found = false;
  // The log file's name starts with the peer's address and a dot and ends in .dat; the part
  // between is left open.
  for (const auto& entry : std::filesystem::directory_iterator("logs"))
    if (entry.path().filename().string().rfind("127.0.0.1.", 0) == 0 && entry.path().extension() == ".dat")
      found = true;
  EXPECT_TRUE(found);
  const std::string dump = testing::ReadFileText("httprequest.txt");
  EXPECT_NE(dump.find("GET /logged"), std::string::npos);
  // The dump keeps the request line for diagnosis but not the credentials from the Authorization
  // header. Its mode is checked as well: masking with 0777 removes the file type bits and leaves
  // the permissions.
  EXPECT_EQ(dump.find("am9objpzZWNyZXQ"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat("httprequest.txt", &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(HttpServerTest, EachServerEmptiesOnlyItsOwnSpoolFolder) {
  std::filesystem::create_directories("temp/http/other");
  { std::ofstream("temp/http/other/upload.tmp") << "in flight"; }
  { std::ofstream("temp/http/test/stale.tmp") << "old"; }
  // The constructor alone clears the folder, without a start. The folder goes by the server's
  // name, so the upload that belongs to "other" stays where it is.
  TestHttpServer restarted("test", 1, 0);
  EXPECT_TRUE(std::filesystem::exists("temp/http/other/upload.tmp"));
  EXPECT_FALSE(std::filesystem::exists("temp/http/test/stale.tmp"));
}

TEST_F(HttpServerTest, SessionTableIsCapped) {
  server_->maxSessions = 5;
  // The challenge is called directly on the stopped server. Each of the 12 calls must still give a
  // 401, also when the table is full, so old sessions make room instead of new clients being
  // turned away.
  for (int i = 0; i < 12; ++i) {
    CSendBuffer reply(64);
    EXPECT_EQ(server_->SendAuthChallenge(nullptr, false, reply), 401);
  }
  EXPECT_LE(server_->SessionCount(), 5);
  EXPECT_GT(server_->SessionCount(), 0);
}

// A peer that connects and sends its request at once is accepted, read and
// answered in one pass of the main loop: the accepted socket is tried in
// the pass that accepted it, and the reply waits in the same set.
TEST_F(HttpServerTest, RequestThatCameWithTheConnectionIsHandledInTheAcceptingPass) {
  // No runner thread here: the test drives the server by hand, which is what allows it to count
  // passes. For the same reason handled is read without the lock.
  int plain = 1, ssl = 1;
  server_->Listen(&plain, &ssl, nullptr, nullptr);
  ASSERT_NE(server_->listening, 0);
  const int fd = ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  // Sent before the select set is prepared, so the request is already on its way when the server
  // first sees the connection.
  SendText(fd, "GET /one HTTP/1.0\r\n\r\n");
  CSelectSet set;
  server_->PrepareSelect(set);
  ASSERT_TRUE(set.WaitAny(5000));
  // A single call. If the accepted socket were not read until the next pass, handled would still
  // be 0.
  server_->Poll(&set);
  EXPECT_EQ(server_->handled, 1);
  ::close(fd);
}

TEST(Listener, PortInUseAnswersAtOnceAndListensLater) {
  int port = 0;
  // Occupies the port so that the listener's first bind has to fail.
  auto holder = std::make_unique<CServerSocket>();
  ASSERT_TRUE(testing::ListenOnLoopback(*holder, &port));
  CListener listener(port);
  listener.SetBindHost("127.0.0.1");
  int plain = 1, ssl = 1;
  const auto start = std::chrono::steady_clock::now();
  listener.Listen(&plain, &ssl, nullptr, nullptr);
  // The failure has to be reported at once, without waiting or retrying inside the call, because
  // that would hold up the loop that calls it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(plain, kListenBindFailed);
  // Only the plain result is overwritten; the one for ssl keeps the value it was given.
  EXPECT_EQ(ssl, 1);
  EXPECT_STREQ(listener.lastBindError.c_str(), "Port and bind host combination already in use");
  holder.reset();
  // The same listener succeeds once the port is free, so a failed attempt leaves nothing behind
  // that blocks a later one.
  listener.Listen(&plain, &ssl, nullptr, nullptr);
  EXPECT_EQ(plain, kListenOk);
  EXPECT_EQ(listener.listening, 1);
}

TEST(Listener, ChangingHostOrPortClosesTheSocket) {
  CListener listener(testing::FreeLoopbackPort());
  listener.SetBindHost("localhost");
  int plain = 1, ssl = 1;
  listener.Listen(&plain, &ssl, nullptr, nullptr);
  ASSERT_EQ(plain, 0);
  // Setting the same host again keeps the socket open. The next call differs in case alone and
  // closes it, so the comparison is by exact text and not by the address the name stands for.
  listener.SetBindHost("localhost");
  EXPECT_EQ(listener.listening, 1);
  listener.SetBindHost("LOCALHOST");
  EXPECT_EQ(listener.listening, 0);
}

}  // namespace
}  // namespace vireloft
