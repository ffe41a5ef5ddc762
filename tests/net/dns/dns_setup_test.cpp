/*
 * Tests the process-wide DNS resolver: how it picks its servers, when it is kept or replaced, and
 * which calls create or delete it. The fixture points the system configuration at a resolv.conf in
 * a temporary folder, so the expected servers are known and the server file written by the
 * resolver can be read back beside it. Tests start the resolver through InitDnsResolver,
 * NetworkStartup or a first lookup, and the fixture tears this global state down after each one.
 * The last test builds a private resolver instead and needs no fixture.
 */
#include "shared/net/dns/dns_setup.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "shared/base/containers/string_list.h"
#include "shared/net/dns/dns_resolver.h"
#include "shared/net/resolve/host_names.h"
#include "shared/net/socket/socket.h"
#include "shared/net/startup/network.h"
#include "tests/net/dns/dns_testutil.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

std::string ProgramName() { return "vireloft"; }

class DnsSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteText(dir_ / "resolv.conf", "# test\nnameserver 127.0.0.1\nnameserver 127.0.0.2\n");
    SetResolvConfPath((dir_ / "resolv.conf").c_str());
  }
  // Runs after tests that made the resolver directly as well as those that went through
  // NetworkStartup, so both routes are undone. Some tests have already deleted the resolver by
  // then, so both calls have to cope with nothing being left. The path and the hook are globals
  // too and would otherwise leak into the next test.
  void TearDown() override {
    NetworkCleanup();
    DeleteDnsResolver();
    SetResolvConfPath(nullptr);
    SetDnsProgramNameHook(nullptr);
  }
  // Copies the running resolver's servers into a vector for comparison; with no resolver or no
  // list it is empty.
  static std::vector<std::string> Servers() {
    std::vector<std::string> items;
    const CStrList* list = TheDnsResolver() != nullptr ? TheDnsResolver()->Servers() : nullptr;
    for (int i = 0; list != nullptr && i < list->count; ++i) items.push_back(list->GetAt(i));
    return items;
  }

  testing::TempDir dir_{true};
};

TEST_F(DnsSetupTest, TheSystemServersAndTheDefaultStemWithoutAHook) {
  InitDnsResolver(nullptr, nullptr);
  ASSERT_NE(TheDnsResolver(), nullptr);
  EXPECT_EQ(Servers(), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
  EXPECT_EQ(testing::ReadText(dir_ / "DLLmxroots"), "127.0.0.1.\r\n127.0.0.2.\r\n");
}

TEST_F(DnsSetupTest, AGivenListIsTakenKeptWhenEqualAndReplacedWhenNot) {
  // The hook supplies the stem of the file name: "vireloft" gives vireloftmxroots below, while the
  // test above gets DLLmxroots.
  SetDnsProgramNameHook(&ProgramName);
  CStrList* given = testing::OneServer("10.9.9.9");
  InitDnsResolver("127.0.0.1", &given);
  EXPECT_EQ(given, nullptr);
  CDnsResolver* first = TheDnsResolver();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Servers(), (std::vector<std::string>{"10.9.9.9"}));
  EXPECT_EQ(testing::ReadText(dir_ / "vireloftmxroots"), "10.9.9.9.\r\n");

  CStrList* same = testing::OneServer("10.9.9.9");
  // An equal list keeps the running resolver, so the pointer must not change, yet the caller's
  // list is still taken and its pointer cleared.
  InitDnsResolver(nullptr, &same);
  EXPECT_EQ(same, nullptr);
  EXPECT_EQ(TheDnsResolver(), first);

  CStrList* empty = new CStrList();
  InitDnsResolver(nullptr, &empty);  // deleted; the system's list holds
  EXPECT_EQ(empty, nullptr);
  EXPECT_EQ(Servers(), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));

  DeleteDnsResolver();
  EXPECT_EQ(TheDnsResolver(), nullptr);
}

TEST_F(DnsSetupTest, TheNetworkStartMakesTheResolverOnlyWhenAsked) {
  // With 0 the network starts without a resolver; with 1 it makes the DNS and host resolvers, and
  // the cleanup removes both.
  ASSERT_EQ(NetworkStartup(0), 0);
  EXPECT_EQ(TheDnsResolver(), nullptr);
  ASSERT_EQ(NetworkCleanup(), 0);
  ASSERT_EQ(NetworkStartup(1), 0);
  EXPECT_NE(TheDnsResolver(), nullptr);
  EXPECT_NE(TheHostResolver(), nullptr);
  ASSERT_EQ(NetworkCleanup(), 0);
  EXPECT_EQ(TheDnsResolver(), nullptr);
  EXPECT_EQ(TheHostResolver(), nullptr);
}

// A relay reconfiguration hands a running resolver a new bind address while
// its workers open query sockets: each socket is bound to one of the
// addresses given, never to a torn one, and the last one holds afterwards.
TEST_F(DnsSetupTest, ANewBindAddressReachesARunningResolverWhileItsWorkersOpenSockets) {
  CStrList* given = testing::OneServer("127.0.0.1");
  InitDnsResolver("127.0.0.2", &given);
  CDnsResolver* resolver = TheDnsResolver();
  ASSERT_NE(resolver, nullptr);
  EXPECT_EQ(resolver->BindAddress(), "127.0.0.2");
  // Spellings longer than the small-string buffer, so the text lives on the heap.
  const char* addresses[] = {"0x7f.0x00.0x00.0x02", "0x7f.0x00.0x00.0x00000003", "127.0.0.4"};
  std::atomic<bool> stop{false};
  // Holding the stop back until 100 sockets have been opened keeps the check on foreign from
  // passing merely because no worker got that far.
  std::atomic<int> opened{0};
  std::atomic<int> foreign{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      while (!stop.load()) {
        CSocket socket;
        if (resolver->OpenDnsSocket("127.0.0.1", kSocketDatagram, socket) != 0) continue;
        sockaddr_in local{};
        if (socket.GetLocalSockaddr(&local) == 0) {
          const uint32_t host = ntohl(local.sin_addr.s_addr);
          if (host < 0x7f000002 || host > 0x7f000004) ++foreign;
        }
        ++opened;
      }
    });
  }
  for (int round = 0; round < 2000; ++round) {
    // Each round needs a fresh list because InitDnsResolver takes the one it is given.
    CStrList* same = testing::OneServer("127.0.0.1");
    InitDnsResolver(addresses[round % 3], &same);
    ASSERT_EQ(TheDnsResolver(), resolver);  // the same servers keep the running resolver
  }
  while (opened.load() < 100) std::this_thread::yield();
  stop = true;
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(foreign.load(), 0);
  // The last round is 1999, and 1999 % 3 is 1, so the second spelling is the one that must remain.
  EXPECT_EQ(resolver->BindAddress(), "0x7f.0x00.0x00.0x00000003");
}

TEST_F(DnsSetupTest, TheLookupsMakeAResolverWhenThereIsNone) {
  CStrBuf text;
  // An empty name fails, but the resolver is created all the same.
  EXPECT_EQ(DnsLookupA("", text), kDnsFailure);
  EXPECT_NE(TheDnsResolver(), nullptr);
  DeleteDnsResolver();
  CStringList* list = nullptr;
  EXPECT_EQ(DnsLookupMx("", &list), kDnsFailure);
  EXPECT_NE(TheDnsResolver(), nullptr);
}

TEST_F(DnsSetupTest, MxLookupCountersCountFailuresUnlessQuiet) {
  // The fixture does not reset this counter, so the test compares against the value found at the
  // start.
  int failures = MxLookupFailures();
  CStringList listed;
  CountMxLookup("", true, &listed);
  EXPECT_EQ(MxLookupFailures(), failures);
  CountMxLookup("", false, &listed);
  EXPECT_EQ(MxLookupFailures(), failures + 1);
  EXPECT_EQ(listed.count, 0);
  EXPECT_EQ(GetFirstMxHost(nullptr, "", false), nullptr);
}

TEST(DnsTransport, ARefusedQueryEndsAtOnceInsteadOfWaitingOutTheTimeout) {
  testing::TempDir dir;
  CDnsResolver resolver(1);
  resolver.SetPort(testing::FreeLoopbackPort());  // nobody answers there
  // The gap between these timeouts of 30 and the 5 second limit below is what tells an early
  // return from a full wait.
  resolver.SetTimeouts(30, 30, 30, 30);
  resolver.SetFolder(dir.path());
  std::string text;
  int lifetime = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(resolver.QueryRecords(kDnsTypeA, kDnsKindA, nullptr, "127.0.0.1", "x.test", text, &lifetime),
            kDnsFailure);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace vireloft
