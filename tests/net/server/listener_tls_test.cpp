// The listener's TLS port and port-owner check: credentials from the
// certificate store (auto-created when the named one is missing or broken),
// served to curl and openssl s_client on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdarg>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/base/xml/xml_document.h"
#include "shared/core/config/config_file.h"
#include "shared/core/log/log_file.h"
#include "shared/net/tls/cert_store.h"
#include "shared/net/tls/server_credentials.h"
#include "tests/net/http/http_testutil.h"
#include "tests/net/net_testutil.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

// The settings the listener reads. Configure finds the section by its uid "srv", while the
// configuration text uses its name, "Server". The TLS port is off by default, so each test has to
// enable it.
constexpr char kDescriptor[] =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><configdescriptor><config>"
    "<section uid=\"srv\" name=\"Server\">"
    "<parameter uid=\"portenable\" name=\"PortEnable\"><type>bool</type><default>1</default></parameter>"
    "<parameter uid=\"port\" name=\"Port\"><type>int</type><default>0</default></parameter>"
    "<parameter uid=\"host\" name=\"Host\"><type>text</type></parameter>"
    "<parameter uid=\"logips\" name=\"LogIps\"><type>list</type></parameter>"
    "<parameter uid=\"sslportenable\" "
    "name=\"SslPortEnable\"><type>bool</type><default>0</default></parameter>"
    "<parameter uid=\"sslcert\" name=\"SslCert\"><type>text</type></parameter>"
    "<parameter uid=\"sslpkey\" name=\"SslPKey\"><type>text</type></parameter>"
    "<parameter uid=\"sslport\" name=\"SslPort\"><type>int</type><default>0</default></parameter>"
    "<parameter uid=\"sslhost\" name=\"SslHost\"><type>text</type></parameter>"
    "</section></config></configdescriptor>";

// A log that keeps its lines in memory.
class CaptureLog : public CLogFile {
 public:
  CaptureLog() : CLogFile("capture", 1, 0, 0) {}
  void Log(int, int, const char* text) override { lines.push_back(text); }
  // Formats the message at once, because the arguments are valid only during the call.
  void LogF(int, int, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    CStrBuf text;
    text.FormatV(format, args);
    va_end(args);
    lines.push_back(text.c_str());
  }
  // Counts lines, not occurrences: a line holding the text twice adds one.
  int Count(const std::string& part) const {
    int n = 0;
    for (const auto& line : lines) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  std::vector<std::string> lines;
};

// Fixture that gives each test its own certificate folder and TLS port, so a certificate made in
// one test is not found by another.
class ListenerTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCertificateFolder((dir_.path() + "/certs").c_str());
    // The size is reduced by one to leave out the terminating zero of the array.
    ASSERT_EQ(descriptor_.Parse(int(sizeof(kDescriptor) - 1), kDescriptor), 0);
    sslPort_ = testing::FreeLoopbackPort();
  }
  void TearDown() override { SetCertificateFolder(nullptr); }
  // One configuration pass with only the TLS port enabled. Tests call it again on the same
  // listener to see what a later pass picks up.
  void Configure(CListener& listener, const std::string& cert) {
    CConfigFile config;
    const std::string text = "[Server]\r\nPortEnable=0\r\nSslPortEnable=1\r\nSslHost=127.0.0.1\r\nSslPort=" +
                             std::to_string(sslPort_) + "\r\nSslCert=" + cert + "\r\n";
    ASSERT_EQ(config.Parse(text.c_str()), 0);
    listener.Configure(0, 0, &config, descriptor_.root.get(), "srv", &log_);
  }
  static void MakeCertificate(const char* subject) {
    ASSERT_EQ(CreateCertificate(subject, kAtKeyExchange, kSha1WithRsa, 1, kCreateServerAuth, 0, 0, 0, "MY", 1,
                                1, nullptr, "MY", 0, 0, nullptr, nullptr, nullptr),
              0);
  }
  // curl over TLS trusting only the named store certificate; the body.
  std::string CurlTrusting(const char* name) {
    std::string out;
    testing::RunCapture(
        {"curl", "-s", "--max-time", "20", "--cacert", dir_.path() + "/certs/" + name + ".pem", "--resolve",
         "localhost:" + std::to_string(sslPort_) + ":127.0.0.1",
         "https://localhost:" + std::to_string(sslPort_) + "/tls"},
        &out, nullptr);
    return out;
  }

  testing::TempDir dir_{true};
  CXmlDocument descriptor_;
  CaptureLog log_;
  int sslPort_ = 0;
};

TEST_F(ListenerTlsTest, MissingCertificateServesTheAutoCreatedOneUntilTheNamedOneAppears) {
  testing::TestHttpServer server("tls", 4, 0);
  Configure(server, "localhost");
  EXPECT_EQ(log_.Count("Failed to find the specified certificate 'localhost'"), 1);
  EXPECT_EQ(log_.Count("using autocreated self-signed certificate"), 1);
  testing::RunningServer running(&server);
  ASSERT_TRUE(running.Start());
  ASSERT_EQ(server.sslListening, 1);
  std::string out;
  // With -k curl accepts the self-signed certificate, so this shows that the port serves requests
  // at all; the strict check follows below.
  testing::RunCapture(
      {"curl", "-s", "-k", "--max-time", "20", "https://127.0.0.1:" + std::to_string(sslPort_) + "/tls"},
      &out, nullptr);
  EXPECT_EQ(out, "hello /tls\n");
  std::string sclient;
  // The Q makes s_client quit after the handshake, and grep counts the certificates it printed:
  // just one is sent.
  testing::RunCapture({"sh", "-c",
                       "echo Q | openssl s_client -connect 127.0.0.1:" + std::to_string(sslPort_) +
                           " 2>/dev/null | grep -c 'BEGIN CERTIFICATE'"},
                      &sclient, nullptr);
  EXPECT_EQ(sclient, "1\n");
  EXPECT_EQ(CurlTrusting("localhost"), "");
  running.Stop();

  // The named certificate appears: the next pass takes it, no restart.
  MakeCertificate("CN=localhost");
  // The same server object is configured again, so the autocreated certificate must give way to
  // the named one.
  Configure(server, "localhost");
  ASSERT_TRUE(running.Start());
  EXPECT_EQ(CurlTrusting("localhost"), "hello /tls\n");
}

// The lists must hold for both ports and in either order of calls, whether they are set before or
// after Configure.
TEST_F(ListenerTlsTest, AddressListsGuardThePlainAndTheTlsPort) {
  // A deny entry for the client's address refuses it, and so does an allow list that lacks it;
  // with both lists empty everyone is served.
  const struct {
    const char* allow;
    const char* deny;
    bool served;
  } cases[] = {
      {nullptr, "127.0.0.1", false},
      {"127.0.0.2", nullptr, false},
      {"127.0.0.1", nullptr, true},
      {nullptr, nullptr, true},
  };
  const int plainPort = testing::FreeLoopbackPort();
  for (bool listsFirst : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.allow != nullptr ? c.allow : "-") + " " +
                   (c.deny != nullptr ? c.deny : "-") + (listsFirst ? " before" : " after") +
                   " the TLS socket");
      testing::TestHttpServer server("lists", 4, plainPort);
      CStringList allow;
      CStringList deny;
      if (c.allow != nullptr) allow.AddCopy(c.allow);
      if (c.deny != nullptr) deny.AddCopy(c.deny);
      if (listsFirst) server.SetAddressLists(&allow, &deny);
      CConfigFile config;
      const std::string text =
          "[Server]\r\nPortEnable=1\r\nHost=127.0.0.1\r\nPort=" + std::to_string(plainPort) +
          "\r\nSslPortEnable=1\r\nSslHost=127.0.0.1\r\nSslPort=" + std::to_string(sslPort_) +
          "\r\nSslCert=localhost\r\n";
      ASSERT_EQ(config.Parse(text.c_str()), 0);
      server.Configure(0, 0, &config, descriptor_.root.get(), "srv", &log_);
      if (!listsFirst) server.SetAddressLists(&allow, &deny);
      // Declared last and so destroyed first, before the lists and the server it points to.
      testing::RunningServer running(&server);
      ASSERT_TRUE(running.Start());
      ASSERT_EQ(server.sslListening, 1);
      for (const std::string& url : {"http://127.0.0.1:" + std::to_string(plainPort) + "/p",
                                     "https://127.0.0.1:" + std::to_string(sslPort_) + "/p"}) {
        std::string out;
        testing::RunCapture({"curl", "-s", "-k", "--max-time", "20", url}, &out, nullptr);
        // A refused client gets no response at all, so curl prints nothing.
        EXPECT_EQ(out, c.served ? "hello /p\n" : "") << url;
      }
    }
  }
}

TEST_F(ListenerTlsTest, MismatchedKeyIsReportedAtEveryPass) {
  MakeCertificate("CN=localhost");
  MakeCertificate("CN=other");
  // Leaves the certificate of localhost beside the key of other; each file is well formed, only
  // the pair does not fit.
  std::filesystem::copy_file(dir_.path() + "/certs/other.key", dir_.path() + "/certs/localhost.key",
                             std::filesystem::copy_options::overwrite_existing);
  CListener listener(0);
  Configure(listener, "localhost");
  Configure(listener, "localhost");
  // Two passes give two reports: the failure is not remembered, so a corrected key would be tried
  // at the next pass.
  EXPECT_EQ(log_.Count("The private key does not match certificate public key"), 2);
  EXPECT_EQ(log_.Count("using autocreated self-signed certificate"), 2);
  ASSERT_NE(listener.credentials, nullptr);
  // Both start at 1, so the 0 expected for the TLS port must have been written by Listen. A
  // mismatched key does not keep the port closed, since the autocreated certificate takes over.
  int plain = 1, ssl = 1;
  listener.Listen(&plain, &ssl, nullptr, nullptr);
  EXPECT_EQ(ssl, 0);
}

TEST_F(ListenerTlsTest, LoadedCredentialsServeTheNamedCertificate) {
  MakeCertificate("CN=localhost");
  testing::TestHttpServer server("tls", 4, 0);
  server.SetSslBindHost("127.0.0.1");
  server.SetSslPort(sslPort_);
  // Unlike Configure, LoadCredentials does not fall back to an autocreated certificate: the
  // unknown name is an error, and the TLS port stays closed.
  EXPECT_EQ(server.LoadCredentials("nosuchname", nullptr), kCredentialNoCertificate);
  int plain = 1, ssl = 1;
  server.Listen(&plain, &ssl, nullptr, nullptr);
  EXPECT_EQ(server.sslListening, 0);

  ASSERT_EQ(server.LoadCredentials("localhost", nullptr), 0);
  ASSERT_NE(server.credentials, nullptr);
  testing::RunningServer running(&server);
  ASSERT_TRUE(running.Start());
  EXPECT_EQ(CurlTrusting("localhost"), "hello /tls\n");
  running.Stop();

  // Credentials that fail take the TLS port down with the old ones.
  EXPECT_EQ(server.LoadCredentials("nosuchname", nullptr), kCredentialNoCertificate);
  EXPECT_EQ(server.sslListening, 0);
  EXPECT_EQ(CurlTrusting("localhost"), "");
}

TEST(ListenerOwners, PortHeldByAnotherProgramIsNotBound) {
  const int port = testing::FreeLoopbackPort();
  testing::PythonPeer peer({"-m", "http.server", "--bind", "127.0.0.1", std::to_string(port)});
  // The peer needs time to start; without the wait Listen could run before the port is taken and
  // simply bind it.
  ASSERT_TRUE(testing::WaitForListener(port, 10));
  CListener listener(port);
  listener.SetBindHost("127.0.0.1");
  CStringList owners;
  int plain = 1, ssl = 1;
  listener.Listen(&plain, &ssl, &owners, "vireloft");
  EXPECT_EQ(plain, kListenOwned);
  bool python = false;
  // Compares only the beginning, since the reported name may carry more text after "python3", and
  // accepts it at any place in the list.
  for (int i = 0; i < owners.count; ++i) python = python || std::string(owners.GetAt(i)).find("python3") == 0;
  EXPECT_TRUE(python);
}

}  // namespace
}  // namespace vireloft
