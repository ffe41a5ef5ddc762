// The blocking HTTP client against hand-made replies, nginx and Python's
// http.server on 127.0.0.1; URL handling and the redirect rule without
// traffic.
#include "shared/net/http/sync_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <fstream>

#include "shared/net/startup/network.h"
#include "tests/net/http/nginx_peer.h"
#include "tests/net/http/sync_http_testutil.h"
#include "tests/net/net_testutil.h"

namespace vireloft {
namespace {

using testing::RawHttpServer;
using testing::SyncFetch;
using testing::SyncGet;
using testing::SyncGetUrl;

// Each test runs between NetworkStartup and NetworkCleanup. A fatal failure in SetUp makes gtest
// skip the test body, yet TearDown still runs, so NetworkCleanup is also called after a failed
// startup.
class SyncClient : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(NetworkStartup(0), 0); }
  void TearDown() override { NetworkCleanup(); }
};

// Walks a table of routes with a one-shot client for each. The expected result is either an HTTP
// status or one of the kHttpClient codes, which stand for replies that never became a complete
// answer. A null body means the body is not compared.
TEST_F(SyncClient, RepliesOfTheRawServer) {
  RawHttpServer server;
  // The port stays the anchor of every URL below, so the test stops here if the server did not
  // report one, instead of failing once per row.
  ASSERT_GT(server.port(), 0);
  struct Row {
    const char* path;
    int result;
    const char* body;
  };
  // The rows fix three conventions. A success status is folded into 200, as /status/201 shows,
  // while 404 and 500 come through unchanged together with their body. A redirect that is not
  // followed is reported as its own status: /chain/2 still reaches "end", but /chain/3 comes back
  // as 301, as does /self. A body that breaks off or is badly chunked gives kHttpClientIncomplete
  // and not the status already received.
  const Row rows[] = {
      {"/split", 200, "hello"},
      {"/nostatus", kHttpClientNoResponse, nullptr},
      {"/continue", 200, "ok"},
      {"/chunked", 200, "wikipedia"},
      {"/badchunk", kHttpClientIncomplete, nullptr},
      {"/nozerochunk", kHttpClientIncomplete, nullptr},
      {"/short", kHttpClientIncomplete, nullptr},
      {"/contentlocation", 200, "target"},
      {"/relative/x", 200, "target"},
      {"/self", 301, nullptr},
      {"/chain/1", 200, "end"},
      {"/chain/2", 200, "end"},
      {"/chain/3", 301, nullptr},
      {"/chain/4", 301, nullptr},
      {"/status/500", 500, "status body"},
      {"/status/404", 404, "status body"},
      {"/status/201", 200, "status body"},
  };
  for (const Row& row : rows) {
    const SyncFetch fetch = SyncGetUrl(server.Url(row.path));
    // A non-fatal check, so one broken route does not hide the results of the rows after it.
    EXPECT_EQ(fetch.result, row.result) << row.path << ": " << fetch.error;
    if (row.body != nullptr) {
      EXPECT_EQ(fetch.body, row.body) << row.path;
    }
  }
}

// A 204 has no body by definition, so the client must not wait for one while the connection stays
// open. Waiting would run towards the 10 seconds that SyncGetUrl passes by default, well past the
// 3 second bound. The result is 200, like that of other success statuses.
TEST_F(SyncClient, NoBodyStatusReturnsAtOnceOnAKeptConnection) {
  RawHttpServer server;
  const auto start = std::chrono::steady_clock::now();
  const SyncFetch fetch = SyncGetUrl(server.Url("/204"));
  EXPECT_EQ(fetch.result, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// Three separate clients, each stopped by a different limit: body size, time for the attempt, and
// the caller's abort test. The elapsed time is measured as well, because the result code alone
// would not show which limit ended the slow replies.
TEST_F(SyncClient, LimitsEndEndlessAndSlowReplies) {
  RawHttpServer server;
  CHttpClient capped(false, "test");
  ASSERT_EQ(capped.SetUrl(server.Url("/endless").c_str()), 0);
  // One MiB. Passing it has a code of its own, so a caller can tell an oversized reply from a
  // broken one.
  capped.limits.maxBodyBytes = 1024 * 1024;
  EXPECT_EQ(SyncGet(capped).result, kHttpClientTooLarge);

  CHttpClient slow(false, "test");
  ASSERT_EQ(slow.SetUrl(server.Url("/trickle").c_str()), 0);
  // Shorter than the 10 seconds SyncGet passes to Execute, so this limit has to be the one that
  // ends the attempt. The 5 second bound below leaves 3 seconds of slack and still lies under
  // those 10.
  slow.limits.attemptSeconds = 2;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SyncGet(slow).result, kHttpClientIncomplete);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  CHttpClient aborted(false, "test");
  ASSERT_EQ(aborted.SetUrl(server.Url("/trickle").c_str()), 0);
  // The deadline is a fixed point in time, captured by value. The abort test turns true half a
  // second from here and stays true however often the client asks. The outcome is the same
  // kHttpClientIncomplete as for a time limit.
  const auto abortAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  aborted.SetAbortTest([abortAt] { return std::chrono::steady_clock::now() > abortAt; });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(SyncGet(aborted).result, kHttpClientIncomplete);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

// FetchWithHttpClient keeps two answers apart: its return value is 0 or a kHttpClient code, and
// the HTTP status goes to the out parameter. A scheme the client does not take is reported as
// kHttpClientNoConnection.
TEST_F(SyncClient, FetchHookOfTheHostResolver) {
  RawHttpServer server;
  int status = 0;
  CStrBuf body;
  EXPECT_EQ(FetchWithHttpClient(server.Url("/target").c_str(), 5, 15, &status, &body), 0);
  EXPECT_EQ(status, 200);
  EXPECT_STREQ(body.c_str(), "target");
  EXPECT_EQ(FetchWithHttpClient(server.Url("/short").c_str(), 5, 15, &status, &body), kHttpClientIncomplete);
  EXPECT_EQ(FetchWithHttpClient("gopher://x/", 5, 15, &status, &body), kHttpClientNoConnection);
}

// The server listens on a port other than 80, so the Host header must name it. The opposite case,
// a default port left out of the header, is checked on the built request in
// RefusesControlBytesAndBadPorts.
TEST_F(SyncClient, HostHeaderCarriesANonDefaultPort) {
  RawHttpServer server;
  const SyncFetch fetch = SyncGetUrl(server.Url("/host"));
  EXPECT_EQ(fetch.result, 200);
  EXPECT_EQ(fetch.body, "127.0.0.1:" + std::to_string(server.port()));
}

// Following a redirect must not change where the client itself points. The same client is
// therefore executed twice, and the request logs show the route of both runs.
TEST_F(SyncClient, NextExecuteAfterARedirectGoesToTheFirstTarget) {
  RawHttpServer first, second;
  CHttpClient client(false, "test");
  ASSERT_EQ(client.SetUrl(first.Url("/toport/" + std::to_string(second.port())).c_str()), 0);
  for (int i = 0; i < 2; ++i) {
    const SyncFetch fetch = SyncGet(client);
    EXPECT_EQ(fetch.result, 200);
    EXPECT_EQ(fetch.body, "target");
  }
  // Two runs of two hops give 2 and 2. Had the second run started at the redirect target, the
  // counts would be 1 and 3.
  EXPECT_EQ(first.RequestLines().size(), 2u);
  EXPECT_EQ(second.RequestLines().size(), 2u);
  EXPECT_EQ(client.port, first.port());
}

// The setters return -1 on bad input. Line breaks matter most, since one let through would end the
// header line and start another. Ports are tried on both sides of the valid range: 0 just below it
// and 65536 just above 65535.
TEST_F(SyncClient, RefusesControlBytesAndBadPorts) {
  CHttpClient client(false, "test");
  EXPECT_EQ(client.SetUrl("http://example.test/a\r\nX-Injected: 1"), -1);
  EXPECT_EQ(client.SetUrl("http://example.test:0/"), -1);
  EXPECT_EQ(client.SetUrl("http://example.test:65536/"), -1);
  EXPECT_EQ(client.SetUrl("ftp://example.test/"), -1);
  EXPECT_EQ(client.SetUrl("http://exa mple.test/"), -1);
  EXPECT_EQ(client.SetHeader("X-Test", "a\r\nInjected: 1"), -1);
  EXPECT_EQ(client.SetHeader("X-Te\nst", "a"), -1);
  EXPECT_EQ(client.SetHost("example.test", 70000), -1);
  // The same client takes a good URL after all those refusals. With neither port nor path given,
  // https brings 443 and the path becomes "/".
  ASSERT_EQ(client.SetUrl("https://example.test"), 0);
  EXPECT_TRUE(client.tls);
  EXPECT_EQ(client.port, 443);
  EXPECT_EQ(client.path, "/");
  CStrBuf request;
  client.BuildRequest(request);
  // The expected request line is 16 characters long with its line break, hence the substr length.
  EXPECT_EQ(std::string(request.c_str()).substr(0, 16), "GET / HTTP/1.0\r\n");
  // The line break right after the name proves that the default port 443 is left out.
  EXPECT_NE(request.Find("Host: example.test\r\n"), nullptr);
  EXPECT_NE(request.Find("User-Agent: test\r\n"), nullptr);
}

// Fields written straight into the client, past its setters, are checked
// where the request is written: nothing is sent and the failure names the
// field.
TEST_F(SyncClient, TheWriterRefusesControlBytesWhoeverSetThem) {
  RawHttpServer server;
  ASSERT_GT(server.port(), 0);
  const struct {
    const char* name;
    // Lambdas without captures convert to plain function pointers, so the table needs no
    // std::function. The fill for the version gives the length 9 explicitly, because the string
    // would otherwise end before its NUL byte.
    void (*fill)(CHttpClient& client);
    // The text is compared in full. For a bad value it includes the header's name, but for a bad
    // name it says just "a header name", so the control character is not carried into the message.
    const char* fault;
  } cases[] = {
      {"path", [](CHttpClient& client) { client.path = "/host\r\nX-Injected: yes"; },
       "Request refused: control character in the path"},
      {"query", [](CHttpClient& client) { client.path = "/host?a=1\nb"; },
       "Request refused: control character in the path"},
      {"method",
       [](CHttpClient& client) { client.verb = "GET /host HTTP/1.0\r\nX-Injected: yes\r\n\r\nGET"; },
       "Request refused: control character in the method"},
      {"version", [](CHttpClient& client) { client.version = std::string("HTTP/1.0\0", 9); },
       "Request refused: control character in the version"},
      {"host", [](CHttpClient& client) { client.host = "127.0.0.1\x7f"; },
       "Request refused: control character in the host"},
      {"header value", [](CHttpClient& client) { client.headers.push_back("X-Note: a\x01b"); },
       "Request refused: control character in header X-Note"},
      {"header name", [](CHttpClient& client) { client.headers.push_back("X-No\tte: ab"); },
       "Request refused: control character in a header name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CHttpClient client(false, "test");
    // Starts from a valid URL, so the field changed by fill is the sole fault in the request.
    ASSERT_EQ(client.SetUrl(server.Url("/host").c_str()), 0);
    c.fill(client);
    EXPECT_EQ(client.FindRequestFault(), c.fault);
    std::unique_ptr<CStrBuf> body;
    // The head is not wanted here, so null is passed for it. Execute must report the same text
    // FindRequestFault gave, under a code that tells "not sent" from a failed connection.
    EXPECT_EQ(client.Execute(nullptr, &body, 5, 5), kHttpClientNotSent);
    EXPECT_STREQ(client.GetErrorText(), c.fault);
  }
  // One server is shared by all the cases, so an empty log here covers them together.
  EXPECT_TRUE(server.RequestLines().empty());
  // a tab inside a header value is written
  CHttpClient client(false, "test");
  ASSERT_EQ(client.SetUrl(server.Url("/host").c_str()), 0);
  client.headers.push_back("X-Note: a\tb");
  EXPECT_EQ(client.FindRequestFault(), "");
  EXPECT_EQ(SyncGet(client).result, 200);
  // The counterpart of the empty log above: an accepted request does show up there, so the
  // emptiness meant that nothing arrived.
  EXPECT_EQ(server.RequestLines().size(), 1u);
}

// IsRedirectAllowed decides from the two ends alone. Going from https to http is refused even on
// the same host, and a remote host may not send the client to an address of this machine. A local
// origin may lead to another local address.
TEST_F(SyncClient, RedirectRule) {
  testing::FixedInterfacesEnv interfaces({"198.51.100.7"});
  struct Row {
    bool fromTls;
    const char* from;
    bool toTls;
    const char* to;
    bool allowed;
  };
  const Row rows[] = {
      {false, "192.0.2.1", false, "127.0.0.1", false},
      {false, "127.0.0.1", false, "127.0.0.2", true},
      {false, "192.0.2.1", false, "0.0.0.0", false},
      {true, "127.0.0.1", false, "127.0.0.1", false},
      {false, "192.0.2.1", true, "192.0.2.2", true},
      {true, "192.0.2.1", true, "192.0.2.2", true},
      {false, "192.0.2.1", false, "0", false},
      {false, "192.0.2.1", false, "0.1.2.3", false},
      {false, "192.0.2.1", false, "[::1]", false},
      {false, "192.0.2.1", false, "::ffff:127.0.0.1", false},
      {false, "192.0.2.1", false, "[::]", false},
      {false, "0.0.0.0", false, "127.0.0.1", true},
      {false, "192.0.2.1", false, "198.51.100.7", false},  // an interface of this machine
      {false, "198.51.100.7", false, "127.0.0.1", true},
  };
  for (const Row& row : rows) {
    std::string why;
    EXPECT_EQ(CHttpClient::IsRedirectAllowed(row.fromTls, row.from, row.toTls, row.to, &why), row.allowed)
        << row.from << " -> " << row.to;
  }
}

// Plain string work, so it uses TEST without the network fixture.
TEST(HttpUrl, ParseAndSplit) {
  struct Row {
    const char* url;
    bool tls;
    const char* host;
    int port;
    const char* path;
  };
  // The rows cover a scheme in capitals, an underscore in the host and a missing path. In the last
  // one the host ends at the question mark, and the path is "/" without the query; a query after a
  // real path, as in "/x?y", is kept.
  const Row rows[] = {
      {"http://example.test/a/b", false, "example.test", 80, "/a/b"},
      {"https://example.test:8443/x?y", true, "example.test", 8443, "/x?y"},
      {"HTTP://h_1.test", false, "h_1.test", 80, "/"},
      {"https://example.test?q", true, "example.test", 443, "/"},
  };
  for (const Row& row : rows) {
    const char* start = nullptr;
    int length = 0, port = 0;
    EXPECT_EQ(ParseHttpUrl(row.url, &start, &length, &port), row.tls) << row.url;
    // The host comes back as a start and a length, so the string is built from both and does not
    // rely on a terminator.
    EXPECT_EQ(std::string(start, size_t(length)), row.host) << row.url;
    EXPECT_EQ(port, row.port) << row.url;
    CStrBuf host, path;
    EXPECT_EQ(SplitHttpUrl(row.url, host, path), row.tls);
    EXPECT_STREQ(host.c_str(), row.host);
    EXPECT_STREQ(path.c_str(), row.path) << row.url;
  }
  const char* start = nullptr;
  int length = 0, port = 0;
  EXPECT_FALSE(ParseHttpUrl("ftp://x/", &start, &length, &port));
  // False also means a valid http URL, so the null start is what marks the refused one.
  EXPECT_EQ(start, nullptr);
}

TEST_F(SyncClient, NginxServesFilesAndRedirectsFolders) {
  ASSERT_TRUE(testing::NginxPeer::Installed());
  testing::TempDir dir;
  const int port = testing::FreeLoopbackPort();
  testing::NginxPeer nginx(dir.path(), port);
  ASSERT_TRUE(testing::WaitForListener(port, 10));
  // The files may be written after nginx is listening, since it opens them per request.
  std::filesystem::create_directories(dir.path() + "/root/folder");
  std::ofstream(dir.path() + "/root/folder/index.html") << "index of folder";
  std::ofstream(dir.path() + "/root/file.txt") << "plain file";
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  SyncFetch fetch = SyncGetUrl(base + "/file.txt");
  EXPECT_EQ(fetch.result, 200);
  EXPECT_EQ(fetch.body, "plain file");
  // Without the closing slash nginx answers with a redirect to the folder's address. The client
  // has to follow it to end with 200 and the index page.
  fetch = SyncGetUrl(base + "/folder");
  EXPECT_EQ(fetch.result, 200) << fetch.error;
  EXPECT_EQ(fetch.body, "index of folder");
  EXPECT_EQ(SyncGetUrl(base + "/missing").result, 404);
}

TEST_F(SyncClient, IfModifiedSinceAgainstPythonHttpServer) {
  testing::TempDir dir;
  const std::string file = dir.path() + "/data.bin";
  std::ofstream(file) << "payload";
  // back-dated, so the client's date (an hour early) can still be later
  const time_t old = time(nullptr) - 3 * 86400;
  utimbuf times{old, old};
  // http.server compares the request's date with the file's modification time, so that time is set
  // explicitly and not left at the moment of writing.
  ASSERT_EQ(utime(file.c_str(), &times), 0);
  const int port = testing::FreeLoopbackPort();
  testing::PythonPeer server(
      {"-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.path(), std::to_string(port)});
  ASSERT_TRUE(testing::WaitForListener(port, 20));
  CHttpClient client(false, "test");
  ASSERT_EQ(client.SetUrl(("http://127.0.0.1:" + std::to_string(port) + "/data.bin").c_str()), 0);
  // Two hours before the file's time, so the file counts as changed and is sent in full.
  client.SetIfModifiedSince(old - 7200);
  SyncFetch fetch = SyncGet(client);
  EXPECT_EQ(fetch.result, 200);
  EXPECT_EQ(fetch.body, "payload");
  client.SetIfModifiedSince(old + 3605 - 3605 + 10);
  EXPECT_EQ(SyncGet(client).result, 304);
}

}  // namespace
}  // namespace vireloft
