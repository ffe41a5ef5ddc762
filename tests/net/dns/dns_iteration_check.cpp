// Runs only inside the namespace that dns_iteration.sh makes: three
// python3-dnslib servers of the test (root on 127.0.0.2, "test." on .3, the
// zones on .4) and server names answered by an injected host lookup.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "shared/net/dns/dns_resolver.h"
#include "shared/platform/net/sockets.h"
#include "tests/net/dns/dns_testutil.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

// One calloc block holds both the addrinfo and the address it points to. info comes first, so the
// pointer handed out as the result is also the start of the block, and FreeFake can release both
// with a single free.
struct OneAddress {
  addrinfo info;
  sockaddr_in address;
};

// ns.tld.test is the "test." server; every other name of .test a zone server.
int FakeLookup(const char* name, const char* /*service*/, const addrinfo* /*hints*/, addrinfo** result,
               int* errnoOut) {
  *errnoOut = 0;
  std::string host(name);
  // The length test must come first: size() - 5 is unsigned and would wrap for a shorter name,
  // making compare throw. For "ns.tld.test", 11 characters long, the suffix is compared from
  // position 6.
  if (host.size() < 5 || host.compare(host.size() - 5, 5, ".test") != 0) return EAI_NONAME;
  // The zeroed block leaves ai_next null, which ends the list after this one entry.
  auto* one = static_cast<OneAddress*>(std::calloc(1, sizeof(OneAddress)));
  one->address.sin_family = AF_INET;
  inet_pton(AF_INET, host == "ns.tld.test" ? "127.0.0.3" : "127.0.0.4", &one->address.sin_addr);
  one->info.ai_family = AF_INET;
  one->info.ai_socktype = SOCK_STREAM;
  one->info.ai_addrlen = sizeof(sockaddr_in);
  one->info.ai_addr = reinterpret_cast<sockaddr*>(&one->address);
  *result = &one->info;
  return 0;
}

void FreeFake(addrinfo* list) { std::free(list); }

class DnsIteration : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp here, but gtest still calls TearDown, which therefore has to cope with a
    // null resolver and no servers.
    if (std::getenv("VIRELOFT_NET_NAMESPACE") == nullptr)
      GTEST_SKIP() << "runs inside the namespace of dns_iteration.sh";
    platform::SetHostLookupFunction(&FakeLookup);
    platform::SetFreeAddressFunction(&FreeFake);
    port_ = testing::FreeLoopbackPort();
    const char* roles[] = {"root", "tld", "zone"};
    for (int i = 0; i < 3; ++i) {
      std::string ready = dir_ / (std::string(roles[i]) + ".ready");
      servers_.push_back(std::make_unique<testing::PythonPeer>(
          std::vector<std::string>{std::string(VIRELOFT_FIXTURES) + "/dns/chain_dns.py", roles[i],
                                   "127.0.0." + std::to_string(i + 2), std::to_string(port_), ready}));
      ASSERT_EQ(testing::WaitForPortFile(ready, 20), port_) << roles[i];
    }
    resolver_ = std::make_unique<CDnsResolver>(2);
    resolver_->SetPort(port_);
    resolver_->SetTimeouts(2, 2, 2, 2);
    // The roots and the folder have to be set before Init, because Init writes the root list into
    // that folder.
    resolver_->SetRootServers({{"a.root.test.", "127.0.0.2"}});
    resolver_->SetFolder(dir_.path());
    resolver_->Init("vireloft");
  }
  void TearDown() override {
    // The resolver goes first, while its servers and the injected lookup functions are still in
    // place.
    resolver_.reset();
    servers_.clear();
    platform::SetHostLookupFunction(nullptr);
    platform::SetFreeAddressFunction(nullptr);
  }
  // Files left in temp/dns.
  int LeftFiles() {
    // With an error code a missing folder counts as 0 files instead of throwing, so a result of 0
    // alone does not show that temp/dns was ever made.
    std::error_code ec;
    int count = 0;
    for (auto it = std::filesystem::directory_iterator(dir_ / "temp/dns", ec);
         !ec && it != std::filesystem::directory_iterator(); ++it)
      ++count;
    return count;
  }

  // Declared first and so destroyed last, after the servers and the resolver that were given paths
  // inside it.
  testing::TempDir dir_;
  int port_ = 0;
  std::vector<std::unique_ptr<testing::PythonPeer>> servers_;
  std::unique_ptr<CDnsResolver> resolver_;
};

TEST_F(DnsIteration, TheMxListComesDownTheChain) {
  EXPECT_EQ(testing::ReadText(dir_ / "vireloftmxroots"), "a.root.test.\r\n");
  CStringList* list = nullptr;
  ASSERT_EQ(testing::AwaitDns([&] { return resolver_->LookupMx("example.test", &list, false); }), 0);
  // The list handed out by LookupMx belongs to the caller.
  std::unique_ptr<CStringList> owned(list);
  EXPECT_EQ(testing::Items(list), (std::vector<std::string>{"mx1.example.test", "mx2.example.test"}));
  CLookupEntry* entry = resolver_->FindEntry("example.test");
  ASSERT_NE(entry, nullptr);
  EXPECT_LE(entry->expiry - std::time(nullptr), 700);  // the smallest TTL of its own records
  // The expiry is an absolute time in seconds. The ten seconds between the two bounds allow for
  // the time that passes between storing the entry and checking it.
  EXPECT_GE(entry->expiry - std::time(nullptr), 690);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "temp/dns"));
  EXPECT_EQ(LeftFiles(), 0);
  auto mode = std::filesystem::status(dir_ / "temp/dns").permissions();
  EXPECT_EQ(mode & std::filesystem::perms::others_all, std::filesystem::perms::none);
}

TEST_F(DnsIteration, ACnameAloneIsNoMailExchanger) {
  std::vector<std::string> list;
  int lifetime = 0;
  // The direct call tells the exact reason, while the cached lookup of the same name below reports
  // only kDnsFailure and leaves its list pointer null.
  EXPECT_EQ(resolver_->ResolveMxIteratively(nullptr, "cname.test", list, &lifetime), kDnsNoMx);
  EXPECT_TRUE(list.empty());
  CStringList* cached = nullptr;
  EXPECT_EQ(testing::AwaitDns([&] { return resolver_->LookupMx("cname.test", &cached, false); }),
            kDnsFailure);
  EXPECT_EQ(cached, nullptr);
  EXPECT_EQ(LeftFiles(), 0);
}

TEST_F(DnsIteration, EndlessReferralsStopAtTheBound) {
  std::vector<std::string> list;
  int lifetime = 0;
  // The counter runs over the whole life of the resolver, so the bound is checked on the
  // difference.
  int before = resolver_->UdpExchanges();
  EXPECT_EQ(resolver_->ResolveMxIteratively(nullptr, "mail.loop.test", list, &lifetime), kDnsNsNotFound);
  EXPECT_LE(resolver_->UdpExchanges() - before, kDnsMaxIterationQueries);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(LeftFiles(), 0);
  // The same walk on a worker's 512 KB stack.
  CStringList* cached = nullptr;
  EXPECT_EQ(testing::AwaitDns([&] { return resolver_->LookupMx("mail.loop.test", &cached, false); }),
            kDnsFailure);
  EXPECT_EQ(LeftFiles(), 0);
}

}  // namespace
}  // namespace vireloft
