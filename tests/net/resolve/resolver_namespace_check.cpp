// Runs only inside the namespace that resolver_namespace.sh makes, where
// dnsmasq on 127.0.0.1:53 answers for .test (ok.test 127.0.0.5, two.test
// 127.0.0.6 and 127.0.0.7, six.test only ::5).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "shared/base/containers/string_list.h"
#include "shared/net/resolve/host_names.h"
#include "shared/net/resolve/host_resolver.h"
#include "shared/platform/net/sockets.h"
#include "shared/platform/time/clock.h"

namespace vireloft {
namespace {

// Nothing moves this clock, so an entry's expiry minus now is exactly its lifetime, however long
// the real lookups take.
std::atomic<int64_t> g_now{1'500'000'000};
int64_t FakeNow() { return g_now.load(); }

// Uses the real lookup function with a fake clock only. Outside the namespace SetUp skips before
// the resolver is made; TearDown still runs and copes with the null pointer.
class ResolverNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("VIRELOFT_NET_NAMESPACE") == nullptr)
      GTEST_SKIP() << "runs inside the namespace of resolver_namespace.sh";
    platform::SetWallClockSource(&FakeNow);
    resolver_ = std::make_unique<CHostResolver>(1);
    CHostResolver::Options options;
    // Answered by the local server, so a missing name can be told from a network that is down.
    options.probeHost = "ok.test";
    resolver_->SetOptions(options);
    resolver_->Start();
  }
  void TearDown() override {
    resolver_.reset();
    platform::SetWallClockSource(nullptr);
  }
  int Resolve(const char* name, sockaddr_in* address) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int rc = kHostPending;
    while ((rc = resolver_->GetHostByName(name, 80, address, 0)) == kHostPending &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return rc;
  }
  // Returns nothing because ASSERT_NE needs a void function; a missing entry ends the helper
  // before it is dereferenced.
  void ExpectEntry(const char* name, int result, int64_t lifetime) {
    CHostLookupThread* thread = resolver_->Thread(0);
    CSingleLock lock(thread->GetLock(), true);
    CHostEntry* entry = thread->FindLocked(name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->result, result) << name;
    EXPECT_EQ(entry->expiry - g_now.load(), lifetime) << name;
  }
  static std::string Dotted(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
    return text;
  }
  // Asks the platform layer directly, past the cache, to see the code that a lookup gives before
  // the resolver interprets it.
  static int LookupCode(const char* name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* list = nullptr;
    int code = platform::LookupHost(name, "80", &hints, &list);
    platform::FreeAddressList(list);
    return code;
  }

  std::unique_ptr<CHostResolver> resolver_;
};

// The order matters: everything that needs the name server comes first, as the test then stops it
// for good.
TEST_F(ResolverNamespace, RealAnswersAndFailuresOfANameServer) {
  CStrList* servers = GetDnsServers();
  ASSERT_NE(servers, nullptr);
  EXPECT_STREQ(servers->GetAt(0), "127.0.0.1");
  delete servers;

  sockaddr_in address{};
  ASSERT_EQ(Resolve("ok.test", &address), 0);
  EXPECT_EQ(Dotted(address), "127.0.0.5");
  ExpectEntry("ok.test", 0, 7200);

  ASSERT_EQ(Resolve("two.test", &address), 0);
  std::string picked = Dotted(address);
  EXPECT_TRUE(picked == "127.0.0.6" || picked == "127.0.0.7") << picked;

  EXPECT_EQ(LookupCode("missing.test"), 11001);
  EXPECT_EQ(LookupCode("six.test"), 11004);  // a name without an IPv4 record
  // Stored as 11001 for an hour because the probe host still resolves at this point.
  EXPECT_EQ(Resolve("missing.test", &address), kHostNotResolved);
  ExpectEntry("missing.test", 11001, 3600);

  // The name server goes away.
  const char* pid = std::getenv("VIRELOFT_DNSMASQ_PID");
  ASSERT_NE(pid, nullptr);
  ASSERT_EQ(kill(std::atoi(pid), SIGTERM), 0);
  int code = 0;
  // The server may take a moment to exit, so the lookup is repeated up to 100 times, with 50 ms
  // between tries, until it reports 11002.
  for (int i = 0; i < 100 && (code = LookupCode("gone.test")) != 11002; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(code, 11002);
  // A name not asked before, so it cannot come from the cache. With the server gone it is kept for
  // only 60 seconds.
  EXPECT_EQ(Resolve("after.test", &address), kHostNotResolved);
  ExpectEntry("after.test", -4, 60);
  // Answers already cached are kept.
  EXPECT_EQ(resolver_->GetHostByName("ok.test", 80, &address, 0), 0);
  EXPECT_EQ(Dotted(address), "127.0.0.5");
}

}  // namespace
}  // namespace vireloft
