/*
 * Runs the resolver against live servers on the loopback address: dnsmasq for proper answers and a
 * Python peer for forged and damaged ones. A few tests at the end need no server and check
 * sockets, status texts, the root list and a resolver without servers. The Lookup calls go through
 * a cache filled by worker threads and return kDnsWaiting until the answer is there, so the tests
 * repeat them with AwaitDns. The Query calls ask a server directly and give the exact status.
 * Counters of sends and TCP exchanges show how an answer was reached.
 */
#include "shared/net/dns/dns_resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "shared/net/dns/dns_setup.h"
#include "shared/net/socket/socket.h"
#include "shared/platform/time/clock.h"
#include "tests/net/dns/dns_testutil.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::AwaitDns;
using testing::Items;

// Atomic, since a test moves the time while threads of the resolver may read it through FakeNow.
// It is not set back between tests, so expiries are compared with its current value and not with a
// constant.
std::atomic<int64_t> g_now{1'700'000'000};
int64_t FakeNow() { return g_now.load(); }

const std::string kLongText(600, 't');

// dnsmasq on 127.0.0.1 at a free port, answering for .test only.
class DnsmasqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetWallClockSource(&FakeNow);
    port_ = testing::FreeLoopbackPort();
    ASSERT_GT(port_, 0);
    // A single TXT string holds at most 255 bytes, so the 600 characters go in as three strings of
    // 200. Together they are too long for a plain UDP reply of 512 bytes, which forces the
    // truncation one test relies on.
    std::string txt = "--txt-record=long.test," + kLongText.substr(0, 200) + "," +
                      kLongText.substr(200, 200) + "," + kLongText.substr(400);
    dnsmasq_ = std::make_unique<testing::ChildProcess>(
        "/usr/sbin/dnsmasq",
        std::vector<std::string>{"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                 "--no-hosts", "--listen-address=127.0.0.1", "--bind-interfaces",
                                 "--port=" + std::to_string(port_), "--pid-file=", "--local=/test/",
                                 "--mx-host=mail.test,a.mail.test,10", "--mx-host=mail.test,b.mail.test,20",
                                 "--mx-host=mail.test,c.mail.test,30", "--mx-host=mail.test,127.0.0.9,5",
                                 "--host-record=two.test,127.0.0.6", "--host-record=two.test,127.0.0.7",
                                 "--txt-record=short.test,v=spf1 -all", txt});
    ASSERT_TRUE(dnsmasq_->Started());
    ASSERT_TRUE(testing::WaitForListener(port_, 20)) << "dnsmasq did not start";
    resolver_ = std::make_unique<CDnsResolver>(4);
    CStrList* servers = testing::OneServer("127.0.0.1");
    resolver_->SetServers(&servers);
    resolver_->SetPort(port_);
    resolver_->SetTimeouts(5, 5, 5, 3);
    resolver_->SetFolder(dir_.path());
    resolver_->Init("vireloft");
  }
  void TearDown() override {
    // The resolver goes before the server it asks and before the clock function it was running on
    // is taken away.
    resolver_.reset();
    dnsmasq_.reset();
    platform::SetWallClockSource(nullptr);
  }

  testing::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testing::ChildProcess> dnsmasq_;
  std::unique_ptr<CDnsResolver> resolver_;
};

TEST_F(DnsmasqTest, MailExchangersComeInPreferenceOrderWithoutLoopback) {
  EXPECT_EQ(testing::ReadText(dir_ / "vireloftmxroots"), "127.0.0.1.\r\n");
  CStringList* list = nullptr;
  // The first call only hands the question to a worker, so it cannot have an answer yet.
  EXPECT_EQ(resolver_->LookupMx("mail.test", &list, false), kDnsWaiting);
  ASSERT_EQ(AwaitDns([&] { return resolver_->LookupMx("mail.test", &list, false); }), 0);
  std::unique_ptr<CStringList> owned(list);
  EXPECT_EQ(Items(list), (std::vector<std::string>{"a.mail.test", "b.mail.test", "c.mail.test"}));

  // Demoting reorders the cached entry. The next lookup therefore answers 0 at once, with the host
  // moved to the end, and the other two keep their order.
  resolver_->DemoteMxHost("mail.test", "a.mail.test");
  CStringList* demoted = nullptr;
  ASSERT_EQ(resolver_->LookupMx("mail.test", &demoted, false), 0);
  std::unique_ptr<CStringList> ownedDemoted(demoted);
  EXPECT_EQ(Items(demoted), (std::vector<std::string>{"b.mail.test", "c.mail.test", "a.mail.test"}));
  resolver_->DemoteMxHost("mail.test", "a.mail.test");  // already last
  CStringList* again = nullptr;
  ASSERT_EQ(resolver_->LookupMx("mail.test", &again, false), 0);
  std::unique_ptr<CStringList> ownedAgain(again);
  EXPECT_EQ(Items(again), Items(demoted));

  CStringList* blocking = nullptr;
  // The blocking call returns its answer in one step and in the order of the preferences, so the
  // demotion in the cache does not show in it.
  ASSERT_EQ(resolver_->LookupMx("mail.test", &blocking, true), 0);
  std::unique_ptr<CStringList> ownedBlocking(blocking);
  EXPECT_EQ(Items(blocking), (std::vector<std::string>{"a.mail.test", "b.mail.test", "c.mail.test"}));
}

TEST_F(DnsmasqTest, TheWorkersStartWithTheFirstLookupAndAnswerIt) {
  // Init wrote the root list but started no thread.
  EXPECT_EQ(testing::ReadText(dir_ / "vireloftmxroots"), "127.0.0.1.\r\n");
  // Threads are started by the first lookup, not by Init, so a resolver that is never asked has
  // none.
  EXPECT_FALSE(resolver_->Started());
  CStrBuf text;
  EXPECT_EQ(resolver_->LookupA("two.test", text), kDnsWaiting);
  EXPECT_TRUE(resolver_->Started());
  ASSERT_EQ(AwaitDns([&] { return resolver_->LookupA("two.test", text); }), 0);
  std::string joined = text.c_str();
  // Both orders are accepted because dnsmasq may rotate the addresses of a name.
  EXPECT_TRUE(joined == "127.0.0.6,127.0.0.7" || joined == "127.0.0.7,127.0.0.6") << joined;
}

TEST_F(DnsmasqTest, AddressesAreJoinedAndANameErrorIsAnEmptyAnswerForTenMinutes) {
  CStrBuf text;
  ASSERT_EQ(AwaitDns([&] { return resolver_->LookupA("two.test", text); }), 0);
  std::string joined = text.c_str();
  EXPECT_TRUE(joined == "127.0.0.6,127.0.0.7" || joined == "127.0.0.7,127.0.0.6") << joined;
  ASSERT_EQ(AwaitDns([&] { return resolver_->LookupPtrForIp("127.0.0.6", text); }), 0);
  EXPECT_STREQ(text.c_str(), "two.test");  // without the final dot

  EXPECT_EQ(AwaitDns([&] { return resolver_->LookupA("missing.test", text); }), kDnsEmptyResponse);
  // Address answers are cached under a prefix, which keeps them apart from the MX entry of the
  // same domain, stored under the bare name.
  CLookupEntry* entry = resolver_->FindEntry("__a__.missing.test");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->expiry - g_now.load(), 600);
  // The entry still counts at the very second of its expiry and is asked anew one second later.
  // Moving the fake clock tests this edge without any waiting.
  g_now += 600;
  EXPECT_EQ(resolver_->LookupA("missing.test", text), kDnsEmptyResponse);
  g_now += 1;
  EXPECT_EQ(resolver_->LookupA("missing.test", text), kDnsWaiting);

  // An MX question without MX records: nothing to deliver to.
  CStringList* list = nullptr;
  // The name exists but has no MX record. The caller sees a plain failure and its list pointer
  // stays null.
  EXPECT_EQ(AwaitDns([&] { return resolver_->LookupMx("two.test", &list, false); }), kDnsFailure);
  EXPECT_EQ(list, nullptr);
}

TEST_F(DnsmasqTest, AnMxNameErrorIsAskedSixteenMoreTimesBeforeItIsKept) {
  CStringList* list = nullptr;
  EXPECT_EQ(AwaitDns([&] { return resolver_->LookupMx("missing.test", &list, false); }), kDnsFailure);
  EXPECT_EQ(list, nullptr);
  // One first query and sixteen repeats. The failure is then kept for 300 seconds, half as long as
  // a name error for an address.
  EXPECT_EQ(resolver_->UdpSends(), 17);
  CLookupEntry* entry = resolver_->FindEntry("missing.test");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->expiry - g_now.load(), 300);
}

TEST_F(DnsmasqTest, ALongTextRecordFollowsTruncationWithExactlyOneTcpExchange) {
  CStrBuf text;
  ASSERT_EQ(AwaitDns([&] { return resolver_->LookupSpf("short.test", text); }), 0);
  EXPECT_STREQ(text.c_str(), "v=spf1 -all");
  // The short record fits into the UDP reply. With the counter at 0 here, the 1 below can only
  // come from the long record.
  EXPECT_EQ(resolver_->TcpExchanges(), 0);
  ASSERT_EQ(AwaitDns([&] { return resolver_->LookupTxt("long.test", text); }), 0);
  EXPECT_EQ(text.c_str(), kLongText);
  EXPECT_EQ(resolver_->TcpExchanges(), 1);
}

TEST_F(DnsmasqTest, TheProtocolLogGetsOneLinePerQueryWhenItExists) {
  std::filesystem::create_directories(dir_ / "logs");
  // The empty log must be there before the resolver starts, as this test covers the case where the
  // file exists.
  testing::WriteText(dir_ / "logs/dnslookup.log", "");
  auto logged = std::make_unique<CDnsResolver>(2);
  CStrList* servers = testing::OneServer("127.0.0.1");
  logged->SetServers(&servers);
  logged->SetPort(port_);
  logged->SetFolder(dir_.path());
  logged->Init("x");
  CStrBuf text;
  CStringList* list = nullptr;
  ASSERT_EQ(AwaitDns([&] { return logged->LookupA("two.test", text); }), 0);
  ASSERT_EQ(AwaitDns([&] { return logged->LookupMx("mail.test", &list, false); }), 0);
  delete list;
  // The resolver is deleted before the log is read, so its threads can no longer be writing.
  // AwaitDns may have called each lookup many times, yet each question has one line.
  logged.reset();
  EXPECT_EQ(testing::ReadText(dir_ / "logs/dnslookup.log"), "A:two.test\nMX:mail.test\n");
}

// A name server that lies and breaks its replies (python3-dnslib).
class HostileDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string portFile = dir_ / "port";
    peer_ = std::make_unique<testing::PythonPeer>(
        std::vector<std::string>{std::string(VIRELOFT_FIXTURES) + "/dns/hostile_dns.py", portFile});
    ASSERT_TRUE(peer_->Started());
    // The peer chooses its own port and writes it to the file, so the resolver can be set up only
    // after this wait.
    port_ = testing::WaitForPortFile(portFile, 20);
    ASSERT_GT(port_, 0);
    resolver_ = std::make_unique<CDnsResolver>(2);
    CStrList* servers = testing::OneServer("127.0.0.1");
    resolver_->SetServers(&servers);
    resolver_->SetPort(port_);
    // One second each keeps the tests short in which no reply is acceptable and every send has to
    // time out.
    resolver_->SetTimeouts(1, 1, 1, 1);
    resolver_->SetFolder(dir_.path());
  }

  // Asks the server straight, past the cache, so that a status such as kDnsBadResponse arrives as
  // it is and not as a general failure.
  int QueryA(const char* name, std::string& text) {
    int lifetime = 0;
    return resolver_->QueryRecords(kDnsTypeA, kDnsKindA, nullptr, "127.0.0.1", name, text, &lifetime);
  }

  testing::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testing::PythonPeer> peer_;
  std::unique_ptr<CDnsResolver> resolver_;
};

TEST_F(HostileDnsTest, ForgedIdsAreDroppedAndTheTrueReplyTakenWithoutAnotherSend) {
  std::string text;
  EXPECT_EQ(QueryA("forged.test", text), 0);
  EXPECT_EQ(text, "10.0.0.1");
  // A single send shows that the resolver went on listening on the same query after dropping the
  // forged replies, instead of giving up or asking again.
  EXPECT_EQ(resolver_->UdpSends(), 1);
}

TEST_F(HostileDnsTest, RepliesToOtherQuestionsOrWithoutRecursionAreNotTaken) {
  for (const char* name : {"other.test", "norecurse.test"}) {
    std::string text;
    int before = resolver_->UdpSends();
    // An unsuitable reply counts as no reply: the resolver waits out the time limit, sends again
    // up to kDnsUdpSends times and then fails.
    EXPECT_EQ(QueryA(name, text), kDnsFailure) << name;
    EXPECT_EQ(text, "") << name;
    EXPECT_EQ(resolver_->UdpSends() - before, kDnsUdpSends) << name;
  }
}

TEST_F(HostileDnsTest, ATruncatedReplyIsAskedAgainOverTcpAndReadInPieces) {
  std::string text;
  EXPECT_EQ(QueryA("tc.test", text), 0);
  EXPECT_EQ(text, "10.0.1.1,10.0.1.2,10.0.1.3");
  // The UDP reply with the truncation mark gives no addresses itself. All three come from the one
  // TCP exchange, which must put the pieces together first.
  EXPECT_EQ(resolver_->TcpExchanges(), 1);
}

TEST_F(HostileDnsTest, TheTextPathTakesOnlyTheReplyToItsQuestion) {
  std::string text;
  EXPECT_EQ(resolver_->QueryTxt(nullptr, "forged.test", text),
            kDnsEmptyResponse);  // the true reply has no TXT
  EXPECT_EQ(resolver_->UdpSends(), 1);
  EXPECT_EQ(resolver_->QueryTxt(nullptr, "other.test", text), kDnsFailure);
  EXPECT_EQ(text, "");
  EXPECT_EQ(resolver_->TcpExchanges(), 1);  // the silent UDP answer is followed by TCP, refused too
}

TEST_F(HostileDnsTest, BrokenRecordsAreBadResponses) {
  for (const char* name : {"loop.test", "forward.test", "pastend.test", "rdlen.test", "longname.test"}) {
    std::string text;
    // Damage inside a reply that matches the question is reported at once as a bad response,
    // unlike the unsuitable replies above, which end in kDnsFailure.
    EXPECT_EQ(QueryA(name, text), kDnsBadResponse) << name;
  }
  std::vector<std::string> list;
  int lifetime = 0;
  for (const char* name : {"loop.test", "shortmx.test", "rdlen.test"})
    EXPECT_EQ(resolver_->QueryMx(nullptr, "127.0.0.1", name, 2, list, &lifetime), kDnsBadResponse) << name;
  EXPECT_TRUE(list.empty());
  // Through the cache the worker lives on and the caller sees a failure.
  CStrBuf answer;
  EXPECT_EQ(AwaitDns([&] { return resolver_->LookupA("loop.test", answer); }), kDnsFailure);
  EXPECT_EQ(AwaitDns([&] { return resolver_->LookupA("forged.test", answer); }), 0);
  EXPECT_STREQ(answer.c_str(), "10.0.0.1");
}

TEST_F(HostileDnsTest, DeletingTheResolverLeavesASilentServerWithinASlice) {
  auto resolver = std::make_unique<CDnsResolver>(20);
  CStrList* servers = testing::OneServer("127.0.0.1");
  resolver->SetServers(&servers);
  resolver->SetPort(port_);
  resolver->SetFolder(dir_.path());  // the time-outs stay at 60 s and 5 s
  resolver->Init("x");
  CStrBuf text;
  CStringList* list = nullptr;
  EXPECT_EQ(resolver->LookupA("other.test", text), kDnsWaiting);
  EXPECT_EQ(resolver->LookupMx("other.test", &list, false), kDnsWaiting);
  // Gives both workers time to send. The wait is far below the time-outs, so neither has sent a
  // second time and the counter stands at 2.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(resolver->UdpSends(), 2);  // both waiting for their first reply
  auto start = std::chrono::steady_clock::now();
  resolver.reset();
  // The destructor has to wait for its threads, so a worker that sat through its whole time-out of
  // 5 or 60 seconds would break this limit. Workers must look for the stop signal in short steps.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// Each query socket has a port of its own, however many are open at once:
// a reply that reached a socket sharing the port would be dropped there.
TEST(DnsSockets, OpenQuerySocketsNeverShareALocalPort) {
  constexpr int kSockets = 600;
  CDnsResolver resolver(1);
  resolver.SetPort(53);
  std::vector<std::unique_ptr<CSocket>> sockets;
  std::set<int> ports;
  for (int i = 0; i < kSockets; ++i) {
    auto socket = std::make_unique<CSocket>();
    ASSERT_EQ(resolver.OpenDnsSocket("127.0.0.1", kSocketDatagram, *socket), 0) << i;
    sockaddr_in local{};
    ASSERT_EQ(socket->GetLocalSockaddr(&local), 0);
    ports.insert(ntohs(local.sin_port));
    // The sockets are kept open until the end. A closed one would free its port for a later one,
    // and the set would then hold fewer ports for a harmless reason.
    sockets.push_back(std::move(socket));
  }
  // The set drops duplicates, so the sizes are equal only if all 600 ports differ.
  EXPECT_EQ(ports.size(), size_t(kSockets));
}

TEST(DnsStatus, Texts) {
  // The codes are written as plain numbers, so renumbering a status constant without its text
  // fails here. -2 has no text of its own and reads as "Unknown", like the codes past the end.
  struct Case {
    int code;
    const char* text;
  } cases[] = {{0, "Success"},
               {-1, "Unknown DNS Lookup Error"},
               {-2, "Unknown"},
               {-3, "Waiting for response"},
               {-4, "Failure"},
               {-5, "Invalid"},
               {-6, "Bad DNS Response"},
               {-7, "Empty DNS Response"},
               {-8, "MX not defined for domain"},
               {-9, "NS not found"},
               {-10, "Failed to create file"},
               {-11, "Failed to open file"},
               {-12, "Unknown"},
               {-13, "Unknown"}};
  for (const Case& c : cases) EXPECT_STREQ(DnsStatusText(c.code), c.text) << c.code;
}

TEST(DnsRoots, TheBuiltInListFollowsTheRootHintsInItsOrder) {
  const auto& roots = BuiltInRootServers();
  ASSERT_EQ(roots.size(), 13u);
  std::string letters;
  for (const DnsRootServer& root : roots) {
    // The first character is the server's letter and the rest must be the common suffix. The
    // letters are collected because the order of the list is checked too, and it is not
    // alphabetical.
    letters += root.name[0];
    EXPECT_EQ(root.name.substr(1), ".root-servers.net.");
    in_addr address{};
    EXPECT_EQ(inet_pton(AF_INET, root.address.c_str(), &address), 1) << root.name;
  }
  EXPECT_EQ(letters, "ahcgfbjklmied");
  EXPECT_EQ(roots[0].address, "198.41.0.4");

  testing::TempDir dir;
  CDnsResolver resolver(1);
  resolver.SetFolder(dir.path());
  resolver.Init("DLL");
  std::string text = testing::ReadText(dir / "DLLmxroots");
  // Each name has 19 characters, so two names and the line end of 2 between them make 40.
  EXPECT_EQ(text.substr(0, 40), "a.root-servers.net.\r\nh.root-servers.net.");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13);
}

TEST(DnsSetup, WithoutServersOnlyMxIsAnsweredAndTheOthersFail) {
  testing::TempDir dir;
  CDnsResolver resolver(1);
  resolver.SetFolder(dir.path());
  // Replaces the built-in root list before Init, so that nothing in this test asks a real root
  // server.
  resolver.SetRootServers({});  // nothing reachable
  resolver.Init("DLL");
  CStrBuf text;
  EXPECT_EQ(AwaitDns([&] { return resolver.LookupA("x.test", text); }), kDnsFailure);
  CLookupEntry* entry = resolver.FindEntry("__a__.x.test");
  ASSERT_NE(entry, nullptr);
  // The cache keeps the inner code -2, while the lookup above reports kDnsFailure to its caller.
  EXPECT_EQ(entry->result, -2);
  // An empty name fails on the first call, without ever returning kDnsWaiting.
  EXPECT_EQ(resolver.LookupA("", text), kDnsFailure);
}

}  // namespace
}  // namespace vireloft
