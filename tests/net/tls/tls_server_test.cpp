// Server TLS sessions on a CServerSocket with TLS on accept, with a
// certificate from the store folder, against openssl s_client, curl and
// hostile python3 clients on 127.0.0.1.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fstream>
#include <string>
#include <vector>

#include "shared/net/startup/network.h"
#include "shared/net/tls/cert_store.h"
#include "shared/net/tls/server_credentials.h"
#include "tests/net/tls/tls_server_harness.h"
#include "tests/net/tls/tls_testutil.h"

namespace vireloft {
namespace {

using testing::TlsTestServer;

class TlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    SetCertificateFolder((dir_.path() + "/certs").c_str());
    ASSERT_EQ(CreateCertificate("CN=localhost", kAtKeyExchange, kSha1WithRsa, 1, kCreateServerAuth, 0, 0, 0,
                                "MY", 1, 1, nullptr, "MY", 0, 0, nullptr, nullptr, nullptr),
              0);
    unsigned long status = 0;
    ASSERT_EQ(credentials_.Acquire("LOCALHOST", &status, nullptr), 0) << status;
    caFile_ = dir_.path() + "/certs/localhost.pem";
  }
  void TearDown() override { SetCertificateFolder(nullptr); }

  // Runs the python3 client in the mode; its exit code.
  int Client(const char* mode, int port, const std::string& arg = "", const std::string& out = "") {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(VIRELOFT_FIXTURES) + "/tls/tls_client_peer.py", mode,
                                     std::to_string(port), caFile_};
    if (!arg.empty() || !out.empty()) argv.push_back(arg);
    if (!out.empty()) argv.push_back(out);
    return testing::RunProgram(argv);
  }

  testing::TempDir dir_{true};
  CServerCredentials credentials_;
  std::string caFile_;
};

TEST_F(TlsServerTest, OpensslClientsCompleteOnTls12And13AndFailOnTls11) {
  TlsTestServer server(&credentials_, TlsTestServer::Mode::kEcho);
  ASSERT_TRUE(server.ok());
  struct Case {
    const char* version;
    int exitCode;
  };
  for (const Case& c : {Case{"-tls1_2", 0}, Case{"-tls1_3", 0}, Case{"-tls1_1", 1}}) {
    EXPECT_EQ(Client("sclient", server.port(), c.version), c.exitCode) << c.version;
  }
}

TEST_F(TlsServerTest, ARenegotiationRequestGetsNoSecondHandshake) {
  TlsTestServer server(&credentials_, TlsTestServer::Mode::kEcho);
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(Client("reneg", server.port()), 0);
}

TEST_F(TlsServerTest, CurlFetchesAPageTrustingTheStoreCertificate) {
  TlsTestServer server(&credentials_, TlsTestServer::Mode::kHttp);
  ASSERT_TRUE(server.ok());
  std::string out = dir_.path() + "/page.html";
  EXPECT_EQ(testing::RunProgram({"/usr/bin/curl", "-sS", "--max-time", "20", "--cacert", caFile_, "-o", out,
                                 "https://localhost:" + std::to_string(server.port()) + "/index.html"}),
            0);
  std::ifstream in(out);
  std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(page, TlsTestServer::kPage);
}

TEST_F(TlsServerTest, HostileAndOddClientsAreServedOrRefusedCleanly) {
  TlsTestServer server(&credentials_, TlsTestServer::Mode::kEcho);
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(Client("onebyte", server.port()), 0);
  EXPECT_EQ(Client("withfinished", server.port()), 0);
  EXPECT_EQ(Client("garbage", server.port()), 0);
  EXPECT_EQ(Client("garbage", server.port(), std::string(300, '\x16')), 0);
  std::vector<std::string> failures = server.failures();
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].rfind("SSPI Invalid token error (", 0), 0u) << failures[0];
}

TEST_F(TlsServerTest, AClientThatStopsReadingHoldsPendingCiphertextToOneBatch) {
  std::string payload(8 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = char((i * 7919) >> 5);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), digest);
  char hex[2 * SHA256_DIGEST_LENGTH + 1];
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);

  TlsTestServer server(&credentials_, TlsTestServer::Mode::kBulk, payload);
  ASSERT_TRUE(server.ok());
  std::string out = dir_.path() + "/digest.txt";
  ASSERT_EQ(Client("slowreader", server.port(), "2", out), 0);
  std::ifstream in(out);
  long total = 0;
  std::string seen;
  in >> total >> seen;
  EXPECT_EQ(total, long(payload.size()));
  EXPECT_EQ(seen, hex);
  // One send takes at most kSendChunk plaintext bytes: one record.
  EXPECT_GT(server.maxPending(), 0);
  EXPECT_LE(server.maxPending(), kSendChunk + 256);
}

}  // namespace
}  // namespace vireloft
