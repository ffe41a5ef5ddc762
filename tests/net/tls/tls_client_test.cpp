// Client TLS sessions through the connection framework against openssl
// s_server on 127.0.0.1: chain and host-name verification, the selector
// that accepts an unverified peer, and the failure texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shared/net/startup/network.h"
#include "tests/net/connection/line_protocol.h"
#include "tests/net/tls/tls_testutil.h"
#include "tests/testutil/connection_pump.h"

namespace vireloft {
namespace {

using testing::CLineMultiplexer;
using testing::ConnectionPump;
using testing::LineJob;

std::vector<std::string> g_logLines;
void CaptureLog(const char* line) { g_logLines.emplace_back(line); }

void* Selector(uintptr_t value) { return reinterpret_cast<void*>(value); }

class TlsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(NetworkStartup(0), 0);
    ASSERT_TRUE(pki_.Make());
    g_logLines.clear();
    SetTlsLogHook(CaptureLog);
  }
  void TearDown() override {
    SetTlsLogHook(nullptr);
    NetworkCleanup();
  }

  // One job of two lines to host:port with the selector; the job after the pump.
  LineJob Run(const std::string& host, int port, uintptr_t selector) {
    CLineMultiplexer pool(1);
    pool.SetBandwidth(1048576, 1048576);
    ConnectionPump pump({&pool});
    LineJob job;
    job.host = host;
    job.port = port;
    job.tls = Selector(selector);
    job.commands = {"hello tls\n", "second line\n"};
    pool.queue.push_back(&job);
    EXPECT_TRUE(pump.Until([&] { return job.Done(); }, 30));
    pump.Until([&] { return pool.AllIdle(); }, 10);
    return job;
  }

  testing::TestPki pki_;
};

TEST_F(TlsClientTest, ASelfSignedServerIsRefusedUnlessTheSelectorAcceptsIt) {
  testing::ScopedSspi sspi(nullptr);  // the system's trusted certificates
  ASSERT_EQ(sspi.loaded(), 0);
  int port = 0;
  auto server = testing::StartSServer(pki_.File("self.pem"), pki_.File("self.key"), {"-rev"}, &port);
  ASSERT_NE(server, nullptr);

  LineJob refused = Run("127.0.0.1", port, kTlsSelectorVerify);
  EXPECT_FALSE(refused.finished);
  EXPECT_EQ(refused.errorCode, kSocketTlsFailed);
  EXPECT_EQ(refused.errorText.rfind("SSPI Untrusted root certificate on server (", 0), 0u)
      << refused.errorText;
  EXPECT_TRUE(refused.replies.empty());
  EXPECT_TRUE(g_logLines.empty());

  LineJob accepted = Run("127.0.0.1", port, kTlsSelectorUnverified);
  EXPECT_TRUE(accepted.finished) << accepted.errorText;
  ASSERT_EQ(accepted.replies.size(), 2u);
  EXPECT_EQ(accepted.replies[0], "slt olleh\n");
  EXPECT_EQ(accepted.replies[1], "enil dnoces\n");
  ASSERT_EQ(g_logLines.size(), 1u);
  EXPECT_EQ(
      g_logLines[0].rfind("accepting unverified certificate of 127.0.0.1:" + std::to_string(port) + " (", 0),
      0u)
      << g_logLines[0];
}

TEST_F(TlsClientTest, ACertificateFromTheTrustedAuthorityVerifiesByNameAndAddress) {
  testing::ScopedSspi sspi(pki_.File("ca.pem").c_str());
  ASSERT_EQ(sspi.loaded(), 0);
  int goodPort = 0, otherPort = 0;
  auto good = testing::StartSServer(pki_.File("good.pem"), pki_.File("good.key"), {"-rev"}, &goodPort);
  auto other = testing::StartSServer(pki_.File("other.pem"), pki_.File("other.key"), {"-rev"}, &otherPort);
  ASSERT_NE(good, nullptr);
  ASSERT_NE(other, nullptr);
  struct Case {
    const char* host;
    int port;
    bool verifies;
    const char* failurePrefix;
  };
  const Case cases[] = {
      {"localhost", goodPort, true, ""},
      {"127.0.0.1", goodPort, true, ""},  // through the IP address entry
      {"localhost", otherPort, false, "SSPI Wrong Principal - incorrect host specified ("},
      {"127.0.0.1", otherPort, false, "SSPI Wrong Principal - incorrect host specified ("},
  };
  for (const Case& c : cases) {
    LineJob job = Run(c.host, c.port, kTlsSelectorVerify);
    SCOPED_TRACE(std::string(c.host) + (c.port == goodPort ? " good" : " other"));
    if (c.verifies) {
      EXPECT_TRUE(job.finished) << job.errorText;
      EXPECT_EQ(job.replies, (std::vector<std::string>{"slt olleh\n", "enil dnoces\n"}));
    } else {
      EXPECT_FALSE(job.finished);
      EXPECT_EQ(job.errorCode, kSocketTlsFailed);
      EXPECT_EQ(job.errorText.rfind(c.failurePrefix, 0), 0u) << job.errorText;
    }
  }
  EXPECT_TRUE(g_logLines.empty());
}

TEST_F(TlsClientTest, TheNetworkStartsInterfaceStartsOpenSslForItsFirstClient) {
  // No Load: the interface NetworkStartup made serves the first TLS client.
  ASSERT_NE(TheSspiInterface(), nullptr);
  ::setenv("SSL_CERT_FILE", pki_.File("ca.pem").c_str(), 1);
  int port = 0;
  auto server = testing::StartSServer(pki_.File("good.pem"), pki_.File("good.key"), {"-rev"}, &port);
  ASSERT_NE(server, nullptr);
  LineJob job = Run("localhost", port, kTlsSelectorVerify);
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_TRUE(job.finished) << job.errorText;
  EXPECT_EQ(job.replies, (std::vector<std::string>{"slt olleh\n", "enil dnoces\n"}));
  EXPECT_NE(TheSspiInterface()->ClientContext(), nullptr);
}

TEST_F(TlsClientTest, AConnectWithoutHostStillFailsWithTheTlsText) {
  testing::ScopedSspi sspi(nullptr);
  testing::CLineConnection connection;
  connection.Initialise();
  connection.SetTarget("", 443, Selector(kTlsSelectorVerify));
  char* text = nullptr;
  EXPECT_EQ(connection.Connect(&text), kSocketBadHost);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "Couldn't connect SSL socket");
  std::free(text);
}

}  // namespace
}  // namespace vireloft
