/*
 * Drives CHostResolver with a scripted lookup function and a hand-moved clock, so that cached
 * answers, lifetimes and eviction can be checked to the second. A test stores an Answer under a
 * name and asks the resolver; a lookup thread then reaches FakeLookup, which waits at the gate,
 * counts the call and builds the address list, while the test polls until the answer is no longer
 * pending. The hooks are shared by the whole process, so each fixture installs them in SetUp and
 * takes them out in TearDown. The second fixture scripts the web request behind the resolver's own
 * host name in the same way.
 */
#include "shared/net/resolve/host_resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shared/platform/net/sockets.h"
#include "shared/platform/time/clock.h"
#include "tests/net/net_testutil.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

// --- an injected getaddrinfo and wall clock ---

struct Answer {
  std::vector<std::string> addresses;  // dotted; empty with eai 0: an answer without addresses
  // When this is not 0 FakeLookup returns it as it stands and ignores the addresses.
  int eai = 0;
  // Handed out beside the code; the "network down" case pairs ENETDOWN with EAI_SYSTEM, which says
  // nothing by itself about the cause.
  int errnoValue = 0;
};

std::mutex g_lock;  // guards the three maps and the gate
std::map<std::string, Answer> g_answers;
std::map<std::string, int> g_lookups;
bool g_gateClosed = false;
std::condition_variable g_gate;
// Seconds. Atomic instead of guarded by g_lock, so FakeNow can be called from another thread while
// a test moves the time on.
std::atomic<int64_t> g_now{1'000'000'000};

int64_t FakeNow() { return g_now.load(); }

// Stands in for getaddrinfo. A name without a scripted answer counts as not found, so tests need
// to script only the names that should behave differently.
int FakeLookup(const char* name, const char*, const addrinfo*, addrinfo** result, int* errnoOut) {
  std::unique_lock<std::mutex> lock(g_lock);
  // The wait gives up g_lock while the gate is closed, so a test can still change answers and open
  // the gate. The count comes after the wait: a lookup held here does not show in LookupsOf yet.
  g_gate.wait(lock, [] { return !g_gateClosed; });
  ++g_lookups[name];
  auto it = g_answers.find(name);
  if (it == g_answers.end()) return EAI_NONAME;
  const Answer& answer = it->second;
  *errnoOut = answer.errnoValue;
  // Leaves *result untouched on failure; only a return of 0 delivers a list.
  if (answer.eai != 0) return answer.eai;
  addrinfo* head = nullptr;
  // Goes backwards because each new node is given the list built so far. For {A, B}, B is made
  // first and A is then put before it, so the result reads A, B. With no addresses the loop does
  // not run and the call succeeds with a null list.
  for (auto a = answer.addresses.rbegin(); a != answer.addresses.rend(); ++a) {
    head = testing::NewIpv4Addrinfo(a->c_str(), head);
  }
  *result = head;
  return 0;
}

// Uses find instead of the index operator, so asking about a name that was not looked up adds no
// entry for it.
int LookupsOf(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_lock);
  auto it = g_lookups.find(name);
  return it == g_lookups.end() ? 0 : it->second;
}

// Fixture for the cache tests. The helpers that look inside the cache read lookup thread 0 only,
// so they fit tests that start a single thread.
class HostResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(g_lock);
      g_answers.clear();
      g_lookups.clear();
      g_gateClosed = false;
      // The probe host answers by default, so EAI_NONAME for another name is kept as a real "not
      // found". A test that wants it taken for a network failure must make this answer fail too.
      g_answers["probe.test"] = Answer{{"192.0.2.1"}};
    }
    g_now = 1'000'000'000;
    platform::SetHostLookupFunction(&FakeLookup);
    platform::SetFreeAddressFunction(&testing::FreeAddrinfoChain);
    platform::SetWallClockSource(&FakeNow);
  }
  void TearDown() override {
    // Must come first: a lookup thread still waiting in FakeLookup could not finish while the gate
    // is closed.
    OpenGate();
    // The resolver goes before the hooks are reset, so its threads have the fakes in place for as
    // long as it exists.
    resolver_.reset();
    platform::SetHostLookupFunction(nullptr);
    platform::SetFreeAddressFunction(nullptr);
    platform::SetWallClockSource(nullptr);
  }

  // Options are set before the threads may run. A second call within a test replaces the resolver,
  // and with it the cache, so earlier entries do not carry over.
  void Start(int threads = 1, const std::string& shortLived = "") {
    resolver_ = std::make_unique<CHostResolver>(threads);
    CHostResolver::Options options;
    options.probeHost = "probe.test";
    options.shortLivedDomain = shortLived;
    resolver_->SetOptions(options);
    resolver_->Start();
  }
  static void SetAnswer(const std::string& name, Answer answer) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_answers[name] = std::move(answer);
  }
  static void CloseGate() {
    std::lock_guard<std::mutex> lock(g_lock);
    g_gateClosed = true;
  }
  // Clears the flag under the lock, so a waiter cannot miss the change between its check and its
  // sleep, and wakes all waiters because several lookup threads can be held at once.
  static void OpenGate() {
    {
      std::lock_guard<std::mutex> lock(g_lock);
      g_gateClosed = false;
    }
    g_gate.notify_all();
  }

  // Asks until the answer is no longer pending (up to 10 s).
  int Resolve(const char* name, int port, sockaddr_in* address) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int rc = kHostPending;
    // The first call queues the name and the later ones only pick up the state. At the deadline
    // the function returns kHostPending, so a lookup that hangs fails the caller's check instead
    // of blocking the test run.
    while ((rc = resolver_->GetHostByName(name, port, address, 0)) == kHostPending &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return rc;
  }
  // The cached entry of a name (copied under the lock).
  bool EntryOf(const char* name, CHostEntry* copy) {
    CHostLookupThread* thread = resolver_->Thread(0);
    // Held for the find and the copying, since the entry belongs to the cache and a lookup thread
    // may change it once the lock is free.
    CSingleLock lock(thread->GetLock(), true);
    CHostEntry* entry = thread->FindLocked(name);
    if (entry == nullptr) return false;
    copy->result = entry->result;
    copy->done = entry->done;
    copy->expiry = entry->expiry;
    copy->address = entry->address;
    return true;
  }
  // Gives the names in list order. The tests rely on that order: new names are expected at the end
  // and refreshed ones in their old place.
  std::vector<std::string> CachedNames() {
    CHostLookupThread* thread = resolver_->Thread(0);
    CSingleLock lock(thread->GetLock(), true);
    std::vector<std::string> names;
    for (CHostEntry* e = thread->First(); e != nullptr; e = static_cast<CHostEntry*>(e->Next()))
      names.push_back(e->name);
    return names;
  }
  // Returns silently after 10 s even if something is still pending; the expectations that follow
  // it have to catch that.
  void WaitIdle() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (resolver_->Thread(0)->PendingCount() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  std::unique_ptr<CHostResolver> resolver_;
};

std::string Dotted(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
  return text;
}

// The spelling of a name does not matter, but the port does. Three spellings share one entry, and
// the lookup receives the name in lower case, since both g_answers and g_lookups compare exactly.
TEST_F(HostResolverTest, FirstPendingThenTheAddressWithTheCallersPort) {
  SetAnswer("www.example.test", Answer{{"198.51.100.7"}});
  Start();
  sockaddr_in address{};
  EXPECT_EQ(resolver_->GetHostByName("WWW.Example.test", 8080, &address, 0), kHostPending);
  ASSERT_EQ(Resolve("www.example.test", 8080, &address), 0);
  EXPECT_EQ(address.sin_family, AF_INET);
  EXPECT_EQ(ntohs(address.sin_port), 8080);
  EXPECT_EQ(Dotted(address), "198.51.100.7");
  for (int i = 0; i < 100; ++i) {
    // Port 25 after 8080 shows that the port is filled in for each call and does not come from the
    // entry. With the clock standing still, all hundred calls are answered from the cache.
    ASSERT_EQ(resolver_->GetHostByName("www.EXAMPLE.test", 25, &address, 0), 0);
    EXPECT_EQ(ntohs(address.sin_port), 25);
  }
  EXPECT_EQ(LookupsOf("www.example.test"), 1);
}

// Input that can be answered on the spot must leave no trace in the cache: a dotted address is
// converted directly, and an empty or null name is refused.
TEST_F(HostResolverTest, DottedAddressesAndEmptyNamesNeedNoLookup) {
  Start();
  sockaddr_in address{};
  EXPECT_EQ(resolver_->GetHostByName("10.1.2.3", 80, &address, 0), 0);
  EXPECT_EQ(Dotted(address), "10.1.2.3");
  EXPECT_EQ(resolver_->GetHostByName("", 80, &address, 0), kHostBadName);
  EXPECT_EQ(resolver_->GetHostByName(nullptr, 80, &address, 0), kHostBadName);
  EXPECT_EQ(resolver_->Thread(0)->EntryCount(), 0);
}

TEST_F(HostResolverTest, BlockingLookupsBypassTheCache) {
  SetAnswer("block.test", Answer{{"198.51.100.9"}});
  Start();
  sockaddr_in address{};
  // The last argument 1 asks for a blocking lookup, so the answer is there on return and no
  // polling is needed.
  EXPECT_EQ(resolver_->GetHostByName("block.test", 53, &address, 1), 0);
  EXPECT_EQ(Dotted(address), "198.51.100.9");
  EXPECT_EQ(ntohs(address.sin_port), 53);
  // An unknown name gives kHostBadName here, whereas the same failure through the lookup thread is
  // reported as kHostNotResolved.
  EXPECT_EQ(resolver_->GetHostByName("missing.test", 53, &address, 1), kHostBadName);
  EXPECT_EQ(resolver_->Thread(0)->EntryCount(), 0);
}

// Start only permits background lookups. Neither a dotted address nor a blocking lookup creates
// the threads; the first name that has to be queued does.
TEST_F(HostResolverTest, TheLookupThreadsComeWithTheFirstNameThatNeedsOne) {
  SetAnswer("block.test", Answer{{"198.51.100.9"}});
  SetAnswer("www.example.test", Answer{{"198.51.100.7"}});
  Start(2);
  sockaddr_in address{};
  EXPECT_EQ(resolver_->GetHostByName("10.1.2.3", 80, &address, 0), 0);
  EXPECT_EQ(resolver_->GetHostByName("block.test", 53, &address, 1), 0);
  EXPECT_EQ(Dotted(address), "198.51.100.9");
  EXPECT_FALSE(resolver_->ThreadsMade());
  EXPECT_EQ(resolver_->GetHostByName("www.example.test", 80, &address, 0), kHostPending);
  EXPECT_TRUE(resolver_->ThreadsMade());
  ASSERT_EQ(Resolve("www.example.test", 80, &address), 0);
  EXPECT_EQ(Dotted(address), "198.51.100.7");

  // Without Start nothing is looked up in the background and no thread comes.
  CHostResolver idle(1);
  // The name has a scripted answer, so the refusal comes from the missing Start and not from the
  // lookup.
  EXPECT_EQ(idle.GetHostByName("www.example.test", 80, &address, 0), kHostNotResolved);
  EXPECT_EQ(idle.GetHostByName("10.1.2.3", 80, &address, 0), 0);
  EXPECT_FALSE(idle.ThreadsMade());
}

// One lookup outcome: answered is what the caller gets, stored is the more detailed code kept in
// the entry, and lifetime is in seconds.
struct LifetimeCase {
  const char* what;
  Answer answer;
  bool probeFails;
  int answered;
  int stored;
  int64_t lifetime;
};

// Real answers are kept for two hours, definite failures for one hour, and failures that look like
// a network problem for a minute, so that those are retried soon.
TEST_F(HostResolverTest, EveryOutcomeKeepsItsLifetime) {
  const LifetimeCase cases[] = {
      {"addresses", Answer{{"198.51.100.1"}}, false, 0, 0, 7200},
      {"network down", Answer{{}, EAI_SYSTEM, ENETDOWN}, false, kHostNotResolved, -4, 60},
      {"temporary failure", Answer{{}, EAI_AGAIN}, false, kHostNotResolved, -4, 60},
      {"not found, probe fails too", Answer{{}, EAI_NONAME}, true, kHostNotResolved, -4, 60},
      {"not found", Answer{{}, EAI_NONAME}, false, kHostNotResolved, 11001, 3600},
      {"other code", Answer{{}, EAI_FAIL}, false, kHostNotResolved, 11003, 3600},
      {"no address, no code", Answer{{}}, false, kHostBadName, -10001, 3600},
  };
  // The second round repeats the table with names inside the short-lived domain, where each
  // lifetime is a quarter: 7200 becomes 1800, 3600 becomes 900 and 60 becomes 15.
  for (const std::string& shortLived : {std::string(), std::string("mail.test")}) {
    Start(1, shortLived);
    int index = 0;
    for (const LifetimeCase& c : cases) {
      std::string name = "case" + std::to_string(index++) + (shortLived.empty() ? ".test" : ".mail.test");
      SetAnswer(name, c.answer);
      // Set again for every case, before the name is asked for, so a failing probe from one case
      // does not leak into the next.
      if (c.probeFails)
        SetAnswer("probe.test", Answer{{}, EAI_NONAME});
      else
        SetAnswer("probe.test", Answer{{"192.0.2.1"}});
      sockaddr_in address{};
      EXPECT_EQ(Resolve(name.c_str(), 80, &address), c.answered) << c.what;
      // Only a container for the copy; EntryOf does not copy the name, so "x" plays no part.
      CHostEntry entry("x");
      ASSERT_TRUE(EntryOf(name.c_str(), &entry)) << c.what;
      EXPECT_EQ(entry.result, c.stored) << c.what;
      EXPECT_EQ(entry.done, 1) << c.what;
      int64_t lifetime = shortLived.empty() ? c.lifetime : c.lifetime / 4;
      EXPECT_EQ(entry.expiry - g_now.load(), lifetime) << c.what << " " << shortLived;
      // The entry holds no port although the question was asked with 80.
      EXPECT_EQ(entry.address.sin_port, 0) << c.what;
    }
  }
}

// The expiry second itself still counts as valid. An entry stored at 1,000,000,000 expires at
// 1,000,007,200 and is still served then; one second later the question starts a new lookup.
TEST_F(HostResolverTest, AnExpiredEntryAnswersPendingOnceAndKeepsItsPlace) {
  SetAnswer("first.test", Answer{{"198.51.100.1"}});
  SetAnswer("second.test", Answer{{"198.51.100.2"}});
  Start();
  sockaddr_in address{};
  ASSERT_EQ(Resolve("first.test", 80, &address), 0);
  ASSERT_EQ(Resolve("second.test", 80, &address), 0);
  g_now += 7200;  // not yet past the expiry
  EXPECT_EQ(resolver_->GetHostByName("first.test", 80, &address, 0), 0);
  g_now += 1;
  // Must be changed before the next question, because that question already queues the lookup.
  SetAnswer("first.test", Answer{{"198.51.100.11"}});
  EXPECT_EQ(resolver_->GetHostByName("first.test", 80, &address, 0), kHostPending);
  ASSERT_EQ(Resolve("first.test", 80, &address), 0);
  EXPECT_EQ(Dotted(address), "198.51.100.11");
  EXPECT_EQ(LookupsOf("first.test"), 2);
  EXPECT_EQ(CachedNames(), (std::vector<std::string>{"first.test", "second.test"}));
}

// Purging is tied to pending work. old.test expires at 1,000,007,200 and may stay up to and
// including 1,000,180,000, which is 172800 seconds later.
TEST_F(HostResolverTest, AnEntryIsPurgedTwoDaysAfterItsExpiryWhileSomethingIsPending) {
  SetAnswer("old.test", Answer{{"198.51.100.1"}});
  Start();
  sockaddr_in address{};
  ASSERT_EQ(Resolve("old.test", 80, &address), 0);
  g_now += 7200 + 172800;  // expiry + two days: not yet
  ASSERT_EQ(Resolve("a.test", 80, &address), kHostNotResolved);
  EXPECT_EQ(CachedNames(), (std::vector<std::string>{"old.test", "a.test"}));
  g_now += 1;
  // Gives the lookup thread time to purge if it did so while idle; the list must be unchanged
  // afterwards.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Nothing pending: nothing walks the list.
  EXPECT_EQ(CachedNames(), (std::vector<std::string>{"old.test", "a.test"}));
  // A new pending name sets the walk going. old.test is now one second past its limit and goes,
  // while a.test was stored only a second ago and stays.
  ASSERT_EQ(Resolve("b.test", 80, &address), kHostNotResolved);
  WaitIdle();
  EXPECT_EQ(CachedNames(), (std::vector<std::string>{"a.test", "b.test"}));
}

TEST_F(HostResolverTest, AFullCacheEvictsTheOldestDoneEntryNeverAPendingOne) {
  Start();
  // Three places are enough to make the fourth name force an eviction.
  resolver_->Thread(0)->SetCapacity(3);
  for (const char* name : {"one.test", "two.test", "three.test"}) SetAnswer(name, Answer{{"198.51.100.3"}});
  sockaddr_in address{};
  ASSERT_EQ(Resolve("one.test", 80, &address), 0);
  ASSERT_EQ(Resolve("two.test", 80, &address), 0);
  ASSERT_EQ(Resolve("three.test", 80, &address), 0);
  SetAnswer("four.test", Answer{{"198.51.100.4"}});
  // All three entries are done, so the one at the head of the list, one.test, makes room.
  ASSERT_EQ(Resolve("four.test", 80, &address), 0);
  EXPECT_EQ(CachedNames(), (std::vector<std::string>{"two.test", "three.test", "four.test"}));

  // Only pending entries left: a new name is refused without being queued.
  CloseGate();
  // Far enough to expire the 7200-second answers, yet below the 180000 seconds at which they would
  // be purged, so the cache stays full. The gate is already closed, so the refreshes asked for
  // next remain pending.
  g_now += 100000;  // everything expired
  for (const char* name : {"two.test", "three.test", "four.test"})
    EXPECT_EQ(resolver_->GetHostByName(name, 80, &address, 0), kHostPending);
  EXPECT_EQ(resolver_->GetHostByName("five.test", 80, &address, 0), kHostNotResolved);
  EXPECT_EQ(CachedNames(), (std::vector<std::string>{"two.test", "three.test", "four.test"}));
  OpenGate();
  WaitIdle();
  // Checked after the gate has opened and the queue has drained, when a lookup that had been
  // queued after all would have been counted.
  EXPECT_EQ(LookupsOf("five.test"), 0);
}

// One address is picked when the answer is stored, not at each question, so callers see a stable
// address for the life of the entry.
TEST_F(HostResolverTest, SeveralAddressesGiveOneOfThemUntilTheEntryExpires) {
  const std::set<std::string> all = {"198.51.100.21", "198.51.100.22", "198.51.100.23", "198.51.100.24"};
  SetAnswer("multi.test", Answer{{all.begin(), all.end()}});
  Start();
  sockaddr_in address{};
  ASSERT_EQ(Resolve("multi.test", 80, &address), 0);
  std::string picked = Dotted(address);
  EXPECT_EQ(all.count(picked), 1u);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(resolver_->GetHostByName("multi.test", 80, &address, 0), 0);
    EXPECT_EQ(Dotted(address), picked);
  }
  std::set<std::string> seen;
  // Stops as soon as two different addresses have turned up. The pick may repeat, hence up to 40
  // rounds before the test gives up.
  for (int round = 0; round < 40 && seen.size() < 2; ++round) {
    // One second past the 7200-second lifetime, so every round forces a new lookup.
    g_now += 7201;
    ASSERT_EQ(resolver_->GetHostByName("multi.test", 80, &address, 0), kHostPending);
    ASSERT_EQ(Resolve("multi.test", 80, &address), 0);
    seen.insert(Dotted(address));
  }
  EXPECT_GE(seen.size(), 2u);  // re-resolving picks again
}

TEST_F(HostResolverTest, ManyThreadsAskForManyNames) {
  constexpr int kNames = 1000;
  for (int i = 0; i < kNames; ++i)
    SetAnswer("n" + std::to_string(i) + ".test",
              Answer{{"10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)}});
  Start(4);
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([this, t, &wrong] {
      for (int i = 0; i < 20000; ++i) {
        // 7 and 1000 have no common factor, so each caller passes through all names, 20 times in
        // 20000 steps. The offset makes callers start at different names: caller 1 begins at 131.
        int n = (i * 7 + t * 131) % kNames;
        std::string name = "n" + std::to_string(n) + ".test";
        sockaddr_in address{};
        // Pending is a valid answer here, since callers do not wait; only a wrong address or
        // another code counts as an error.
        int rc = resolver_->GetHostByName(name.c_str(), 80, &address, 0);
        if (rc == 0 && Dotted(address) != "10.0." + std::to_string(n / 250) + "." + std::to_string(n % 250))
          ++wrong;
        else if (rc != 0 && rc != kHostPending)
          ++wrong;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);
  for (int i = 0; i < kNames; ++i) {
    std::string name = "n" + std::to_string(i) + ".test";
    sockaddr_in address{};
    ASSERT_EQ(Resolve(name.c_str(), 80, &address), 0) << name;
    // Despite eight callers asking at once, a name is looked up a single time: a pending name is
    // not queued again, and the clock stands still, so nothing expires.
    EXPECT_EQ(LookupsOf(name), 1) << name;
  }
}

TEST_F(HostResolverTest, TheTraceLogRecordsLookupsAndKeepsTheOldFile) {
  testing::TempDir dir;
  const std::string path = dir / "resolver.log";
  // Creates the log beforehand, to see that opening it moves the old content to resolver(0).log
  // instead of adding to it or overwriting it.
  testing::WriteText(path, "old trace\n");
  Start();
  resolver_->OpenTraceLog(path.c_str());
  sockaddr_in address{};
  resolver_->GetHostByName("10.0.0.1", 80, &address, 0);
  char domain[32];
  resolver_->GetDomainFromHost(15, "www.example.com", sizeof(domain), domain);
  long size = resolver_->GetMemorySize();
  EXPECT_GT(size, 100 + 4 + 32);
  // The log is read only after the resolver is gone, so nothing is still being written to it. The
  // GetMemorySize call above leaves no line.
  resolver_.reset();
  EXPECT_EQ(testing::ReadText(path), "GetHostByName:10.0.0.1\nGetDomainFromHost:www.example.com\n");
  EXPECT_EQ(testing::ReadText(dir / "resolver(0).log"), "old trace\n");
}

// --- own names ---

struct FetchState {
  // Calls and url record what the resolver asked; the other fields script the reply.
  int calls = 0;
  std::string url;
  int status = 200;
  std::string body;
  int result = 0;
};
// Needs no lock: the tests that use it do not start the resolver and call it from a single thread.
FetchState g_fetch;

// Fills in status and body even when the result reports a failure, so a test can check that a
// usable body is ignored in that case.
int FakeFetch(const char* url, int, int, int* status, CStrBuf* body) {
  ++g_fetch.calls;
  g_fetch.url = url;
  *status = g_fetch.status;
  body->Assign(int(g_fetch.body.size()), g_fetch.body.data());
  return g_fetch.result;
}

// Fixture for the resolver's own name. The fetch hook is static and therefore outlives each
// resolver, which is why TearDown removes it.
class OwnNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fetch = FetchState();
    g_now = 1'000'000'000;
    platform::SetWallClockSource(&FakeNow);
    CHostResolver::SetFetchHook(&FakeFetch);
  }
  void TearDown() override {
    CHostResolver::SetFetchHook(nullptr);
    platform::SetWallClockSource(nullptr);
  }
  static CHostResolver::Options WithService() {
    CHostResolver::Options options;
    options.hostNameService = "http://names.test/";
    return options;
  }
};

TEST_F(OwnNamesTest, NothingIsAskedWithoutAServiceOrAHook) {
  CHostResolver resolver(1);
  // Starts with text in it, so the length of 0 shows that a failed call empties the buffer.
  CStrBuf text("x");
  EXPECT_EQ(resolver.GetOwnHostName(text), kHostNotResolved);
  EXPECT_EQ(text.length, 0);
  EXPECT_EQ(g_fetch.calls, 0);
  // Now the service is configured but the hook is missing; both are needed before anything is
  // fetched.
  CHostResolver::SetFetchHook(nullptr);
  CHostResolver other(1);
  other.SetOptions(WithService());
  EXPECT_EQ(other.GetOwnHostName(text), kHostNotResolved);
  EXPECT_EQ(g_fetch.calls, 0);
}

// The reply is split at its space into host and domain, and the line end is dropped. One fetch
// serves all three questions.
TEST_F(OwnNamesTest, AValidReplyGivesHostAndDomain) {
  CHostResolver resolver(1);
  resolver.SetOptions(WithService());
  g_fetch.body = "mail.example.org example.org\r\n";
  CStrBuf text;
  EXPECT_EQ(resolver.GetOwnHostName(text), 0);
  EXPECT_STREQ(text.c_str(), "mail.example.org");
  EXPECT_EQ(g_fetch.url, "http://names.test/gethostname.php");
  EXPECT_EQ(resolver.GetOwnDomainName(text), 0);
  EXPECT_STREQ(text.c_str(), "example.org");
  EXPECT_EQ(resolver.GetOwnHostLabel(text), 0);
  EXPECT_STREQ(text.c_str(), "mail.example.org");
  EXPECT_EQ(g_fetch.calls, 1);
}

// Each reply breaks one rule, such as a label of 64 characters where DNS allows 63, and is then
// dropped whole: neither the host nor the domain part is used.
TEST_F(OwnNamesTest, UnusableRepliesAreDroppedAndNotAskedAgainForFiveMinutes) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    int result;
  } cases[] = {
      {"not found", 404, "host.example domain", 0},
      {"empty", 200, "", 0},
      {"client failure", 200, "host.example", -2},
      {"markup", 200, "<b>host</b> example.org", 0},
      {"path", 200, "host.example ../../etc", 0},
      {"second space", 200, "host.example example.org extra", 0},
      {"long label", 200, std::string(64, 'a') + ".example", 0},
      {"empty label", 200, "host..example", 0},
  };
  for (const Case& c : cases) {
    // A new resolver for each case, because a failure is remembered and would keep the next case
    // from fetching.
    CHostResolver resolver(1);
    resolver.SetOptions(WithService());
    g_fetch.status = c.status;
    g_fetch.body = c.body;
    g_fetch.result = c.result;
    g_fetch.calls = 0;
    CStrBuf text;
    EXPECT_EQ(resolver.GetOwnHostName(text), kHostNotResolved) << c.what;
    EXPECT_EQ(text.length, 0) << c.what;
    EXPECT_EQ(resolver.GetOwnDomainName(text), kHostNotResolved) << c.what;
    EXPECT_EQ(g_fetch.calls, 1) << c.what;
    // 299 seconds after the failure the resolver still does not ask; 2 more make 301, past the
    // five minutes, and the next question fetches again.
    g_now += 299;
    resolver.GetOwnHostName(text);
    EXPECT_EQ(g_fetch.calls, 1) << c.what;
    g_now += 2;
    g_fetch.status = 200;
    // A single word is a valid reply: it becomes the host, and the domain is then empty but still
    // reported as success.
    g_fetch.body = "one-word";
    g_fetch.result = 0;
    EXPECT_EQ(resolver.GetOwnHostName(text), 0) << c.what;
    EXPECT_STREQ(text.c_str(), "one-word");
    EXPECT_EQ(resolver.GetOwnDomainName(text), 0);
    EXPECT_STREQ(text.c_str(), "");
  }
}

TEST_F(OwnNamesTest, TheAdministratorsNameAnswersFirst) {
  CHostResolver resolver(1);
  CHostResolver::Options options = WithService();
  // Takes the same "host domain" form as a reply of the service and is used before it, so no fetch
  // happens even though a service is set.
  options.publicHostName = "relay.example.net example.net";
  resolver.SetOptions(options);
  CStrBuf text;
  EXPECT_EQ(resolver.GetOwnHostName(text), 0);
  EXPECT_STREQ(text.c_str(), "relay.example.net");
  EXPECT_EQ(g_fetch.calls, 0);
}

}  // namespace
}  // namespace vireloft
