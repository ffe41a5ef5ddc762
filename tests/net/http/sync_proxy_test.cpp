// The blocking client through proxies (Python's forward proxy and SOCKS5
// server, tinyproxy, dante), with https through the tunnels, and NTLM
// against a server and a proxy that check the LMv2 answer themselves.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "shared/net/http/sync_client.h"
#include "shared/net/startup/network.h"
#include "tests/net/http/sync_http_testutil.h"
#include "tests/net/tls/tls_testutil.h"

namespace vireloft {
namespace {

using testing::RawHttpServer;
using testing::ScriptServer;
using testing::SyncFetch;
using testing::SyncGet;

constexpr char kProxyPassword[] = "pr0xy-Secret";
constexpr char kNtlmPassword[] = "Ntlm-Pa55word";

// Looks for the text anywhere within a line, not for a whole line.
bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Runs body in a child process (its own environment); the child's answer.
int InChild(const std::function<int()>& body) {
  // The answer travels through a pipe because an exit status carries just 8 bits: 401 or a
  // negative client code would not survive it. Failing to get an answer is reported as -1000.
  int fds[2];
  if (::pipe(fds) != 0) return -1000;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Runs on a copy of the parent's memory. Environment changes stay in the child, and so do
    // variables the body assigns; the returned int is all that comes back.
    const int result = body();
    if (::write(fds[1], &result, sizeof(result)) != sizeof(result)) _exit(1);
    // _exit skips the exit handlers and the flushing of buffered output that the child inherited,
    // which would otherwise happen a second time.
    _exit(0);
  }
  ::close(fds[1]);
  int result = -1000;
  // A child that dies before writing closes its end of the pipe, and the read comes back short.
  // That works because the parent has closed its own write end first; otherwise it would wait
  // forever.
  if (::read(fds[0], &result, sizeof(result)) != sizeof(result)) result = -1000;
  ::close(fds[0]);
  // Collected so that no zombie remains; the value itself is not used.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return result;
}

class SyncProxy : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(NetworkStartup(0), 0); }
  void TearDown() override { NetworkCleanup(); }
};

// The client first asks without credentials and repeats the request once the proxy demands them.
// The proxy's log is checked for the requests, and the origin's log to see that the proxy
// credentials were not passed on.
TEST_F(SyncProxy, HttpProxyWithBasicAuthentication) {
  RawHttpServer origin;
  ScriptServer proxy("proxy.py", {"puser", kProxyPassword});
  ASSERT_GT(proxy.port(), 0);
  CHttpClient client(false, "test");
  ASSERT_EQ(client.SetUrl(origin.Url("/target").c_str()), 0);
  client.SetProxy(kProxyCern, "127.0.0.1", proxy.port(), "puser", kProxyPassword);
  SyncFetch fetch = SyncGet(client);
  EXPECT_EQ(fetch.result, 200) << fetch.error;
  EXPECT_EQ(fetch.body, "target");
  const auto lines = proxy.LogLines();
  // A request to an HTTP proxy names the whole URL in its first line, not just the path.
  const std::string absolute = "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/target HTTP/1.0";
  EXPECT_TRUE(Contains(lines, "noauth " + absolute));
  EXPECT_TRUE(Contains(lines, "auth " + absolute));
  EXPECT_FALSE(Contains(lines, "early"));
  EXPECT_FALSE(Contains(origin.RequestLines(), "proxy credentials"));

  CHttpClient wrong(false, "test");
  ASSERT_EQ(wrong.SetUrl(origin.Url("/target").c_str()), 0);
  wrong.SetProxy(kProxyCern, "127.0.0.1", proxy.port(), "puser", "not-it");
  fetch = SyncGet(wrong);
  // With a wrong password the proxy's own 407 is the final result, and the password must not
  // appear in the error text.
  EXPECT_EQ(fetch.result, 407);
  EXPECT_EQ(fetch.error.find("not-it"), std::string::npos);
}

TEST_F(SyncProxy, Socks5WithUserAndHostileReplies) {
  RawHttpServer origin;
  struct Row {
    const char* mode;
    const char* user;
    int result;
    const char* error;
  };
  // The mode tells the script how to reply, and a user of "-" means no authentication. The replies
  // that refuse, break off or carry the wrong version share one code, so the error text is what
  // tells them apart. An empty expected text is found in any string, so it places no demand on the
  // successful rows.
  const Row rows[] = {
      {"ok", "suser", 200, ""},
      {"ok", "-", 200, ""},
      {"ipv6", "-", 200, ""},
      {"code5", "-", kHttpClientNoConnection, "connection refused"},
      {"short", "-", kHttpClientNoConnection, "closed"},
      {"v4", "-", kHttpClientNoConnection, "version 4"},
  };
  for (const Row& row : rows) {
    // The mode is a command line argument, so each row needs its own server.
    ScriptServer socks("socks5.py", {row.mode, row.user, kProxyPassword});
    ASSERT_GT(socks.port(), 0);
    CHttpClient client(false, "test");
    ASSERT_EQ(client.SetUrl(origin.Url("/target").c_str()), 0);
    const std::string user = std::string(row.user) == "-" ? "" : row.user;
    client.SetProxy(kProxySocks, "127.0.0.1", socks.port(), user.c_str(), kProxyPassword);
    const SyncFetch fetch = SyncGet(client);
    EXPECT_EQ(fetch.result, row.result) << row.mode << ": " << fetch.error;
    EXPECT_NE(fetch.error.find(row.error), std::string::npos) << row.mode << ": " << fetch.error;
    // Also required of the failing rows: the client had got as far as asking for the origin before
    // the reply went wrong.
    EXPECT_TRUE(Contains(socks.LogLines(), "connect 127.0.0.1:" + std::to_string(origin.port()))) << row.mode;
  }
  CHttpClient longUser(false, "test");
  ASSERT_EQ(longUser.SetUrl(origin.Url("/target").c_str()), 0);
  // SOCKS5 sends the length of the user name in a single byte, so 255 is the longest possible. A
  // name of 256 characters must fail and not be cut or wrapped to a length of 0.
  longUser.SetProxy(kProxySocks, "127.0.0.1", 9, std::string(256, 'u').c_str(), "p");
  EXPECT_EQ(SyncGet(longUser).result, kHttpClientNoConnection);
}

// Checks that the certificate decision does not depend on the route. The same two certificates are
// tried through CONNECT, SOCKS and a direct connection.
TEST_F(SyncProxy, HttpsThroughConnectAndSocks) {
  testing::TempDir served(true);
  // A relative name, since the test server started with -WWW serves files from the current
  // directory.
  std::ofstream("page.txt") << "over tls";
  testing::TestPki pki;
  ASSERT_TRUE(pki.Make());
  // Names the certificate authority the client is to accept, and must stay alive while the fetches
  // run.
  testing::ScopedSspi sspi(pki.File("ca.pem").c_str());
  ScriptServer proxy("proxy.py", {"puser", kProxyPassword});
  ScriptServer socks("socks5.py", {"ok", "-", "-"});
  struct Row {
    const char* cert;
    int proxyType;
    bool acceptUntrusted;
    int result;
  };
  // "good" passes on the three routes and "other" fails on the same three with
  // kHttpClientNoConnection, so no HTTP status is ever seen. The last row repeats the failing
  // direct case with acceptUntrusted, which shows that the certificate was the reason.
  const Row rows[] = {{"good", kProxyCern, false, 200},
                      {"good", kProxySocks, false, 200},
                      {"good", kProxyDirect, false, 200},
                      {"other", kProxyCern, false, kHttpClientNoConnection},
                      {"other", kProxySocks, false, kHttpClientNoConnection},
                      {"other", kProxyDirect, false, kHttpClientNoConnection},
                      {"other", kProxyDirect, true, 200}};
  for (const Row& row : rows) {
    int port = 0;
    // The certificate is fixed when the server starts, so each row starts its own; the port is
    // filled in by the call.
    auto server = testing::StartSServer(pki.File(std::string(row.cert) + ".pem"),
                                        pki.File(std::string(row.cert) + ".key"), {"-WWW"}, &port);
    ASSERT_NE(server, nullptr);
    CHttpClient client(false, "test");
    ASSERT_EQ(client.SetUrl(("https://localhost:" + std::to_string(port) + "/page.txt").c_str()), 0);
    client.acceptUntrusted = row.acceptUntrusted;
    const int proxyPort = row.proxyType == kProxyCern ? proxy.port() : socks.port();
    client.SetProxy(row.proxyType, "127.0.0.1", proxyPort, row.proxyType == kProxyCern ? "puser" : "",
                    row.proxyType == kProxyCern ? kProxyPassword : "");
    const SyncFetch fetch = SyncGet(client);
    EXPECT_EQ(fetch.result, row.result) << row.cert << " " << row.proxyType << ": " << fetch.error;
    if (row.result == 200) {
      EXPECT_NE(fetch.body.find("over tls"), std::string::npos);
    }
  }
  // The tunnel is requested by host name, so the proxy and not the client looks up localhost.
  EXPECT_TRUE(Contains(proxy.LogLines(), "auth CONNECT localhost:"));
}

// Fetches /target over https first. That shows the certificate is accepted, so the 301 that
// follows comes from the redirect rule and not from a TLS failure.
TEST_F(SyncProxy, HttpsRedirectToHttpIsRefused) {
  testing::TestPki pki;
  ASSERT_TRUE(pki.Make());
  testing::ScopedSspi sspi(pki.File("ca.pem").c_str());
  RawHttpServer secure(pki.File("good.pem"), pki.File("good.key"));
  RawHttpServer plain;
  ASSERT_GT(secure.port(), 0);
  SyncFetch fetch = testing::SyncGetUrl(secure.HttpsUrl("/target"));
  EXPECT_EQ(fetch.result, 200) << fetch.error;
  EXPECT_EQ(fetch.body, "target");
  fetch = testing::SyncGetUrl(secure.HttpsUrl("/tohttp/" + std::to_string(plain.port())));
  // The refused redirect is reported as its own status, with the reason in the error text. The
  // plain server's empty log confirms that the client stopped before connecting to the target.
  EXPECT_EQ(fetch.result, 301);
  EXPECT_NE(fetch.error.find("https to http"), std::string::npos) << fetch.error;
  EXPECT_TRUE(plain.RequestLines().empty());
}

// Repeats the two proxy types against independent programs, without authentication, so the client
// is not tested solely against the Python scripts.
TEST_F(SyncProxy, TinyproxyAndDante) {
  RawHttpServer origin;
  testing::TempDir dir;
  const int tinyPort = testing::FreeLoopbackPort();
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // program is started with it.
  std::ofstream(dir.path() + "/tinyproxy.conf") << "Port " << tinyPort << "\nListen 127.0.0.1\nTimeout 30\n"
                                                << "Allow 127.0.0.1\nMaxClients 8\nLogLevel Critical\n";
  // With -d tinyproxy stays in the foreground, so the process started here is the proxy itself.
  testing::ProgramPeer tiny({"/usr/bin/tinyproxy", "-d", "-c", dir.path() + "/tinyproxy.conf"});
  const int dantePort = testing::FreeLoopbackPort();
  std::ofstream(dir.path() + "/danted.conf") << "logoutput: " << dir.path() << "/danted.log\n"
                                             << "internal: 127.0.0.1 port = " << dantePort << "\n"
                                             << "external: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                                             << "user.privileged: root\nuser.unprivileged: nobody\n"
                                             << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                             << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
  testing::ProgramPeer dante(
      {"/usr/sbin/danted", "-f", dir.path() + "/danted.conf", "-p", dir.path() + "/danted.pid", "-N", "1"});
  ASSERT_TRUE(testing::WaitForListener(tinyPort, 20));
  ASSERT_TRUE(testing::WaitForListener(dantePort, 20));
  for (const auto& [type, port] : {std::pair{kProxyCern, tinyPort}, std::pair{kProxySocks, dantePort}}) {
    CHttpClient client(false, "test");
    ASSERT_EQ(client.SetUrl(origin.Url("/target").c_str()), 0);
    client.SetProxy(type, "127.0.0.1", port, "", "");
    const SyncFetch fetch = SyncGet(client);
    EXPECT_EQ(fetch.result, 200) << type << ": " << fetch.error;
    EXPECT_EQ(fetch.body, "target");
  }
  // One request per proxy, so neither fetch was repeated at the origin.
  EXPECT_EQ(origin.RequestLines().size(), 2u);
}

// With kProxyPreconfig the proxy comes from http_proxy and no_proxy. The fetches run in child
// processes so the settings of one do not reach the next, while the logs of the two shared servers
// add up over the whole test.
TEST_F(SyncProxy, EnvironmentProxyInAChild) {
  RawHttpServer origin;
  ScriptServer proxy("proxy.py", {"puser", kProxyPassword});
  const std::string proxyUrl =
      "http://puser:" + std::string(kProxyPassword) + "@127.0.0.1:" + std::to_string(proxy.port());
  const std::string url = origin.Url("/target");
  // A null argument leaves that variable as the child inherited it.
  auto fetchWith = [&](const char* httpProxy, const char* noProxy) {
    return InChild([&] {
      if (httpProxy != nullptr) ::setenv("http_proxy", httpProxy, 1);
      if (noProxy != nullptr) ::setenv("no_proxy", noProxy, 1);
      CHttpClient client(false, "test");
      client.SetUrl(url.c_str());
      client.SetProxy(kProxyPreconfig, "", 0, "", "");
      return SyncGet(client).result;
    });
  };
  EXPECT_EQ(fetchWith(proxyUrl.c_str(), nullptr), 200);
  EXPECT_EQ(proxy.LogLines().size(), 2u);  // a 407, then the request with credentials
  // The list has a blank after the comma, and its second entry must still match the origin. The
  // proxy's count staying at 2 shows that it was bypassed.
  EXPECT_EQ(fetchWith(proxyUrl.c_str(), "example.test, 127.0.0.1"), 200);
  EXPECT_EQ(proxy.LogLines().size(), 2u);  // straight to the origin
  // A proxy the client cannot use ends the fetch and does not lead to a direct connection, which
  // the final count at the origin confirms.
  EXPECT_EQ(fetchWith("socks://127.0.0.1:1080", nullptr), kHttpClientNoConnection);
  EXPECT_EQ(fetchWith(nullptr, nullptr), 200);
  // One request through the proxy, one past it through no_proxy, none for the socks URL and one
  // without settings make 3. The 407 does not count here, because the proxy answered it itself.
  EXPECT_EQ(origin.RequestLines().size(), 3u);
}

// The script plays either the server or the proxy and checks the answer itself, so a 200 means the
// computed response was right. The fetch runs in a child because the proxy is again taken from the
// environment.
TEST_F(SyncProxy, NtlmAgainstServerAndProxy) {
  struct Row {
    const char* mode;
    const char* target;
    const char* unicode;
    const char* close;
    const char* password;
    int result;
  };
  // Target names outside ASCII are tried with the unicode argument both on and off, since the name
  // goes into the answer being checked. The row with close set to 1 expects 401 despite the right
  // password: NTLM authenticates a connection, so its messages have to stay on the same one.
  const Row rows[] = {
      {"server", "DOMAIN", "1", "0", kNtlmPassword, 200},  {"server", "DOMAIN", "0", "0", kNtlmPassword, 200},
      {"server", "ÅLESUND", "1", "0", kNtlmPassword, 200}, {"server", "ДОМЕН", "1", "0", kNtlmPassword, 200},
      {"server", "ДОМЕН", "0", "0", kNtlmPassword, 200},   {"server", "DOMAIN", "1", "0", "wrong", 401},
      {"server", "DOMAIN", "1", "1", kNtlmPassword, 401},  {"proxy", "DOMAIN", "1", "0", kNtlmPassword, 200},
      {"proxy", "ÅLESUND", "0", "0", kNtlmPassword, 200},
  };
  for (const Row& row : rows) {
    ScriptServer server("ntlm_server.py",
                        {row.mode, "nuser", kNtlmPassword, row.target, row.unicode, row.close});
    ASSERT_GT(server.port(), 0);
    const bool viaProxy = std::string(row.mode) == "proxy";
    const std::string serverUrl = "http://127.0.0.1:" + std::to_string(server.port());
    std::string error;
    const int result = InChild([&] {
      ::unsetenv("no_proxy");
      // In server mode an inherited http_proxy would put another program between client and
      // server, so it is removed.
      if (viaProxy)
        ::setenv("http_proxy", serverUrl.c_str(), 1);
      else
        ::unsetenv("http_proxy");
      CHttpClient client(false, "test");
      // In proxy mode the origin is a name under the reserved .test domain; the script answers for
      // it. The temporary string lives until the end of the full statement, so its c_str() is
      // valid during the call.
      client.SetUrl(viaProxy ? "http://origin.test/page" : (serverUrl + "/page").c_str());
      client.SetProxy(kProxyNtlm, "", 0, "nuser", row.password);
      const SyncFetch fetch = SyncGet(client);
      // Just one int crosses back to the parent, so further checks are folded into it as values
      // that match no row: -999 for a password found in the error text, -998 for a 200 whose page
      // lacks "welcome".
      if (fetch.error.find(row.password) != std::string::npos) return -999;
      return fetch.result == 200 && fetch.body.find("welcome") == std::string::npos ? -998 : fetch.result;
    });
    EXPECT_EQ(result, row.result) << row.mode << " " << row.target << " unicode " << row.unicode;
    const auto log = server.LogLines();
    if (row.result == 200) {
      // The script's log names the user and target it accepted, so a target name damaged by the
      // character conversion would be noticed here.
      EXPECT_TRUE(Contains(log, std::string("ok nuser ") + row.target)) << row.target;
    }
  }
}

}  // namespace
}  // namespace vireloft
