/*
 * Sends mail through the SMTP sender to domains whose MX records come from a local dnsmasq, with
 * an aiosmtpd peer as the receiving host. The fixture starts the name server, the peer, the
 * resolver and the sender in that order and takes them down in reverse. Each test queues one
 * message, runs the sender until it has filed the result, and then checks the code per recipient,
 * the logs and the number of messages the peer stored.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "shared/net/dns/dns_setup.h"
#include "tests/mail/smtp/smtp_test_support.h"

namespace vireloft {
namespace {

using testing::MakeMessage;
using testing::TestSmtpSender;

const std::string kPeerScript = std::string(VIRELOFT_SOURCE_DIR) + "/tests/mail/smtp/smtp_peer.py";

constexpr char kText[] =
    "From: pages@example.com\r\nMessage-ID: <mx@example.com>\r\nSubject: MX\r\n\r\nBody.\r\n";

// Runs inside the namespace that smtp_mx_namespace.sh makes (loopback with
// 192.0.2.25-27): dnsmasq answers on 127.0.0.1:53 and aiosmtpd listens on
// 192.0.2.27:25; nothing listens on .25 and .26.
class SmtpMxNamespaceTest : public ::testing::Test {
 protected:
  // Each step waits for the one before it: the peer and the sender start only after dnsmasq
  // listens, and the sender is made only after the peer has written its port file and the resolver
  // is set up.
  void SetUp() override {
    if (std::getenv("VIRELOFT_SMTP_NAMESPACE") == nullptr)
      GTEST_SKIP() << "runs inside its own network namespace: ctest -R smtp_session_mx";
    dnsmasq_ = std::make_unique<testing::ProgramPeer>(std::vector<std::string>{
        "/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
        "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53", "--pid-file=", "--local=/test/",
        // answers live long enough for the cached MX order to hold
        "--local-ttl=600", "--mx-host=three.test,mx1.three.test,10", "--mx-host=three.test,mx2.three.test,20",
        "--mx-host=three.test,mx3.three.test,30", "--host-record=mx1.three.test,192.0.2.25",
        "--host-record=mx2.three.test,192.0.2.26", "--host-record=mx3.three.test,192.0.2.27",
        "--mx-host=lo.test,mx.lo.test,10", "--host-record=mx.lo.test,127.0.0.1",
        "--mx-host=ll.test,mx.ll.test,10", "--host-record=mx.ll.test,169.254.0.1",
        "--mx-host=ten.test,mx.ten.test,10", "--host-record=mx.ten.test,10.0.0.1",
        "--host-record=nomx.test,192.0.2.27", "--mx-host=multi.test,mxa.multi.test,10",
        "--mx-host=multi.test,mxb.multi.test,20", "--host-record=mxa.multi.test,192.0.2.27",
        "--host-record=mxb.multi.test,192.0.2.27"});
    ASSERT_TRUE(dnsmasq_->Started());
    // Its TCP port opens with its UDP one: no query goes before it listens.
    ASSERT_TRUE(testing::WaitForListener(53, 20)) << "dnsmasq did not start";
    {
      // The inner block closes the stream, so the script is fully written before the peer is
      // started with it.
      std::ofstream script(dir_.path() + "/script.json");
      script << R"({"rcpt": {"r450@multi.test": "450 try later"}})";
    }
    peer_ = std::make_unique<testing::PythonPeer>(
        std::vector<std::string>{kPeerScript, "aiosmtpd", dir_.path() + "/port", dir_.path(), "--host",
                                 "192.0.2.27", "--port", "25", "--script", dir_.path() + "/script.json"});
    ASSERT_GT(testing::WaitForPortFile(dir_.path() + "/port", 30), 0);
    CStrList* servers = new CStrList();
    // The only server in the list is the dnsmasq started above, so the tests' names resolve from
    // its records.
    servers->AddCopy("127.0.0.1");
    InitDnsResolver(nullptr, &servers);
    sender_ = std::make_unique<TestSmtpSender>(dir_.path());
  }
  // The sender goes first, while the resolver and both peers still exist.
  void TearDown() override {
    sender_.reset();
    DeleteDnsResolver();
    peer_.reset();
    dnsmasq_.reset();
  }

  // Counts 1.json, 2.json and so on in the peer's folder up to the first number missing: with
  // 1.json and 2.json present it returns 2.
  int Delivered() const {
    int n = 0;
    while (std::ifstream(dir_.path() + "/" + std::to_string(n + 1) + ".json").good()) ++n;
    return n;
  }

  // Declared first, so it is destroyed last, after the objects that were given its path.
  testing::TempDir dir_{true};  // the resolver writes its root list here
  std::unique_ptr<testing::ProgramPeer> dnsmasq_;
  std::unique_ptr<testing::PythonPeer> peer_;
  std::unique_ptr<TestSmtpSender> sender_;
};

TEST_F(SmtpMxNamespaceTest, DeliversAtTheThirdMxHostWhenTheFirstTwoRefuse) {
  sender_->queue.push_back(MakeMessage(kText, "pages@example.com", {"reader@three.test"}));
  // The assertion also guards filings[0] below: without a filing the test ends here with the log
  // instead of reading past the end.
  ASSERT_TRUE(sender_->RunUntilFiled(1, 60)) << sender_->LogText();
  EXPECT_EQ(sender_->filings[0].kind, "sent") << sender_->LogText();
  EXPECT_EQ(Delivered(), 1);
  const std::string log = sender_->LogText();
  // Both refusals must be in the log; delivery alone would not show that the hosts with preference
  // 10 and 20 were tried.
  EXPECT_NE(log.find("Couldn't connect to server 192.0.2.25:25"), std::string::npos) << log;
  EXPECT_NE(log.find("Couldn't connect to server 192.0.2.26:25"), std::string::npos) << log;
}

TEST_F(SmtpMxNamespaceTest, RefusesLoopbackAndReservedTargetsButTriesPrivateOnes) {
  sender_->queue.push_back(
      MakeMessage(kText, "pages@example.com", {"a@lo.test", "b@ll.test", "c@ten.test", "d@nomx.test"}));
  ASSERT_TRUE(sender_->RunUntilFiled(1, 60)) << sender_->LogText();
  const testing::Filing& filing = sender_->filings[0];
  const std::string log = sender_->LogText();
  EXPECT_EQ(filing.Text("a@lo.test"), "MX Lookup failed: A record for host mx.lo.test points to localhost")
      << log;
  EXPECT_EQ(filing.Code("a@lo.test"), -3);
  EXPECT_EQ(filing.Text("b@ll.test"),
            "MX Lookup failed: A record for host mx.ll.test points to a reserved address");
  EXPECT_EQ(filing.Code("b@ll.test"), -3);
  // a private address is a real intranet target: the connection is tried
  EXPECT_NE(log.find("Couldn't connect to server 10.0.0.1:25"), std::string::npos) << log;
  EXPECT_EQ(filing.Code("c@ten.test"), -3);
  // a domain without MX records is its own host (RFC 974)
  EXPECT_NE(log.find("attempting to send to domain as host, as per RFC974"), std::string::npos) << log;
  EXPECT_EQ(filing.Code("d@nomx.test"), 0);
  EXPECT_EQ(Delivered(), 1);
}

TEST_F(SmtpMxNamespaceTest, ResetsTheTransactionBeforeTryingTheNextMxOnTheSameConnection) {
  sender_->queue.push_back(MakeMessage(kText, "pages@example.com", {"a@multi.test", "r450@multi.test"}));
  ASSERT_TRUE(sender_->RunUntilFiled(1, 60)) << sender_->LogText();
  const std::string protocol = sender_->ProtocolLogText();
  EXPECT_NE(protocol.find("<-RSET"), std::string::npos) << protocol;
  EXPECT_EQ(protocol.find("503"), std::string::npos) << protocol;
  const testing::Filing& filing = sender_->filings[0];
  EXPECT_EQ(filing.kind, "retry");
  // the second MX host answers the same; the accepted recipient had no DATA
  EXPECT_EQ(filing.Code("r450@multi.test"), -3) << sender_->LogText();
  // Differs from the code 0 of a delivered recipient, so this address is not counted as done and
  // still has to get the message.
  EXPECT_EQ(filing.Code("a@multi.test"), 1);
}

// With two recipients accepted and one refused, the accepted ones end with code 0 while the
// refused one keeps -3. One undelivered recipient is enough to file the whole message as "retry".
TEST_F(SmtpMxNamespaceTest, OnlyAcceptedRecipientsAreDeliveredByTheData) {
  // the one refused with 450 goes on to the next MX host; the DATA for the
  // others does not deliver it
  sender_->queue.push_back(
      MakeMessage(kText, "pages@example.com", {"a@multi.test", "r450@multi.test", "b@multi.test"}));
  ASSERT_TRUE(sender_->RunUntilFiled(1, 60)) << sender_->LogText();
  const testing::Filing& filing = sender_->filings[0];
  EXPECT_EQ(filing.Code("a@multi.test"), 0);
  EXPECT_EQ(filing.Code("b@multi.test"), 0);
  EXPECT_EQ(filing.Code("r450@multi.test"), -3) << sender_->LogText();
  EXPECT_EQ(filing.kind, "retry");
  // Both accepted recipients share one DATA, so the peer stores one message and not two; a second
  // file would mean the text was sent again at the next MX host.
  EXPECT_EQ(Delivered(), 1);
}

}  // namespace
}  // namespace vireloft
