// https through the pool against openssl s_server -WWW: the server's
// certificate is checked against the job's host unless the job's switch
// accepts an untrusted one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/log/log_codes.h"
#include "shared/core/model/log_target.h"
#include "shared/net/http/http_client_multiplexer.h"
#include "shared/net/http/http_job.h"
#include "shared/net/socket/socket_errors.h"
#include "shared/net/startup/network.h"
#include "shared/net/tls/tls_session.h"
#include "tests/net/net_testutil.h"
#include "tests/net/tls/tls_testutil.h"
#include "tests/testutil/connection_pump.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

std::vector<std::string> g_tlsLog;
void CaptureTlsLog(const char* line) { g_tlsLog.emplace_back(line); }

struct Fetch {
  int completes = 0;
  int failures = 0;
  int status = 0;
  int code = 0;
  std::string text;
  std::string body;
};

class CFetchJob : public CHttpJob {
 public:
  CFetchJob(Fetch* fetch, const std::string& url) : CHttpJob(nullptr, url.c_str(), "", ""), fetch_(fetch) {}
  void OnComplete() override {
    ++fetch_->completes;
    fetch_->status = responseStatus;
    CStrBuf text;
    GetResponseBody(text);
    fetch_->body.assign(text.c_str(), size_t(text.length));
  }
  void OnFailure(int, int code, const char* text) override {
    ++fetch_->failures;
    fetch_->code = code;
    fetch_->text = text;
    std::printf("[job] failure %s: %d %s\n", host.c_str(), code, text);
  }

 private:
  Fetch* fetch_;
};

class HttpsClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(NetworkStartup(0), 0);
    ASSERT_TRUE(pki_.Make());
    SetTlsLogHook(CaptureTlsLog);
    std::ofstream(dir_ / "feed.xml", std::ios::binary) << feed_;
  }
  void TearDown() override {
    SetTlsLogHook(nullptr);
    NetworkCleanup();
  }

  Fetch Get(const std::string& url, bool acceptUntrusted) {
    CHttpClientMultiplexer pool("NewsFeedDownloader", 1);
    pool.stateTimeout = 10;
    Fetch fetch;
    auto* job = new CFetchJob(&fetch, url);
    job->acceptUntrusted = acceptUntrusted ? 1 : 0;
    pool.AddJob(job);
    testing::ConnectionPump pump({&pool});
    EXPECT_TRUE(pump.Until([&] { return fetch.completes + fetch.failures > 0; }, 30));
    return fetch;
  }

  testing::TempDir dir_{true};  // s_server -WWW serves the current folder
  testing::TestPki pki_;
  std::string feed_ = "<?xml version=\"1.0\"?><rss><channel><title>tls</title></channel></rss>\n";
};

TEST_F(HttpsClient, ServerCertificatesAreCheckedAgainstTheJobsHost) {
  struct Case {
    const char* name;
    const char* cert;
    bool trustCa;
    bool acceptUntrusted;
    bool fetched;
    const char* refusal;  // how the TLS error text begins
  };
  const Case cases[] = {
      {"self-signed refused by default", "self", false, false, false,
       "SSPI Untrusted root certificate on server ("},
      {"self-signed with the per-job switch", "self", false, true, true, ""},
      {"test CA's localhost certificate", "good", true, false, true, ""},
      {"certificate for another name", "other", true, false, false,
       "SSPI Wrong Principal - incorrect host specified ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedSspi sspi(c.trustCa ? pki_.File("ca.pem").c_str() : nullptr);
    int port = 0;
    auto server = testing::StartSServer(pki_.File(std::string(c.cert) + ".pem"),
                                        pki_.File(std::string(c.cert) + ".key"), {"-WWW"}, &port);
    ASSERT_NE(server, nullptr);
    g_tlsLog.clear();
    Fetch fetch = Get("https://localhost:" + std::to_string(port) + "/feed.xml", c.acceptUntrusted);
    if (c.fetched) {
      EXPECT_EQ(fetch.failures, 0) << fetch.text;
      EXPECT_EQ(fetch.status, 200);
      EXPECT_EQ(fetch.body, feed_);
      // the switch says so in the log when it lets a certificate through
      EXPECT_EQ(g_tlsLog.size(), c.acceptUntrusted ? 1u : 0u);
    } else {
      EXPECT_EQ(fetch.completes, 0);
      EXPECT_EQ(fetch.failures, 1);
      EXPECT_EQ(fetch.code, kSocketTlsFailed);
      EXPECT_EQ(fetch.text.rfind(c.refusal, 0), 0u) << fetch.text;
    }
  }
}

// A kept TLS connection (its session) carries the next jobs to the same host
// with the same certificate check; a job that accepts an untrusted
// certificate has a connection of its own, and so has another host name for
// the same address.
TEST_F(HttpsClient, AKeptTlsConnectionCarriesOnlyJobsOfItsHostAndCheck) {
  testing::ScopedSspi sspi(pki_.File("ca.pem").c_str());
  const std::string portFile = dir_ / "keepalive-port";
  testing::PythonPeer server({std::string(VIRELOFT_FIXTURES) + "/http/keepalive_server.py", portFile,
                              dir_.path(), "tls=" + pki_.File("good.pem") + "," + pki_.File("good.key")});
  const int port = testing::WaitForPortFile(portFile, 20);
  ASSERT_GT(port, 0);
  auto accepts = [&] {
    std::ifstream in(dir_ / "accepts");
    return std::atoi(std::string(std::istreambuf_iterator<char>(in), {}).c_str());
  };
  CHttpClientMultiplexer pool("NewsFeedDownloader", 2);
  pool.stateTimeout = 10;
  pool.limits.keepAliveProofMs = 0;  // the server counts as proven quiet at once
  auto fetch = [&](const std::string& host, bool acceptUntrusted, const std::string& path) {
    Fetch result;
    auto* job = new CFetchJob(&result, "https://" + host + ":" + std::to_string(port) + path);
    job->acceptUntrusted = acceptUntrusted ? 1 : 0;
    pool.AddJob(job);
    testing::ConnectionPump pump({&pool});
    EXPECT_TRUE(pump.Until([&] { return result.completes + result.failures > 0; }, 30));
    EXPECT_EQ(result.failures, 0) << result.text;
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, "served by " + std::to_string(port) + " for " + path + "\n");
    return result;
  };
  for (int i = 0; i < 4; ++i) fetch("localhost", false, "/feed/" + std::to_string(i));
  EXPECT_EQ(accepts(), 1);
  fetch("localhost", true, "/feed/untrusted");
  EXPECT_EQ(accepts(), 2);
  fetch("localhost", false, "/feed/again");
  EXPECT_EQ(accepts(), 2);
  // The address is the same, the name the certificate is checked for is
  // not (the certificate names both): a connection of its own.
  fetch("127.0.0.1", false, "/feed/address");
  EXPECT_EQ(accepts(), 3);
}

// A certificate let through by the job's switch is named in the pool's own
// log, not on standard error or the process-wide hook.
TEST_F(HttpsClient, AnUnverifiedCertificateIsNamedInThePoolsLog) {
  struct Capture : CLogTarget {
    void Log(int type, int level, const char* text) override {
      lines.push_back(std::to_string(type) + "/" + std::to_string(level) + " " + text);
    }
    std::vector<std::string> lines;
  } log;
  int port = 0;
  auto server = testing::StartSServer(pki_.File("self.pem"), pki_.File("self.key"), {"-WWW"}, &port);
  ASSERT_NE(server, nullptr);
  g_tlsLog.clear();
  CHttpClientMultiplexer pool("NewsFeedDownloader", 1);
  pool.stateTimeout = 10;
  pool.log = &log;
  Fetch fetch;
  auto* job = new CFetchJob(&fetch, "https://localhost:" + std::to_string(port) + "/feed.xml");
  job->acceptUntrusted = 1;
  pool.AddJob(job);
  testing::ConnectionPump pump({&pool});
  ASSERT_TRUE(pump.Until([&] { return fetch.completes + fetch.failures > 0; }, 30));
  EXPECT_EQ(fetch.status, 200);
  EXPECT_TRUE(g_tlsLog.empty());
  ASSERT_EQ(log.lines.size(), 1u);
  const std::string expected = std::to_string(kLogWarning) + "/" + std::to_string(kLogGeneral) +
                               " accepting unverified certificate of localhost:" + std::to_string(port);
  EXPECT_EQ(log.lines[0].rfind(expected, 0), 0u) << log.lines[0];
}

}  // namespace
}  // namespace vireloft
