/*
 * Checks the host-name helpers: name servers, registrable domains, top-level domains, the tests
 * for this machine's own addresses, administrator URLs and replies that carry a host name. Most
 * tests run a table of inputs through one function and print the failing input. Some of the
 * functions depend on settings that outlast a call, such as the resolv.conf path, the
 * administrator list, an environment variable and the current platform environment. A test that
 * changes one of these puts it back or clears it at its end, so that the next test doesn't inherit
 * it.
 */
#include "shared/net/resolve/host_names.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shared/base/containers/string_list.h"
#include "shared/base/text/str_buf.h"
#include "shared/net/resolve/host_resolver.h"
#include "tests/net/net_testutil.h"

namespace vireloft {
namespace {

// Copies the entries into a vector, so that a failed comparison prints them and the standard
// algorithms can be used.
std::vector<std::string> Items(const CStringListCore& list) {
  std::vector<std::string> items;
  for (int i = 0; i < list.count; ++i) items.push_back(list.GetAt(i));
  return items;
}

// The caller owns the returned list. A file with IPv6 servers only and a file that doesn't exist
// both give null rather than an empty list.
TEST(GetDnsServers, ReadsTheIpv4NameServersInFileOrder) {
  SetResolvConfPath(VIRELOFT_FIXTURES "/net/resolv_many.conf");
  CStrList* servers = GetDnsServers();
  ASSERT_NE(servers, nullptr);
  EXPECT_EQ(Items(*servers), (std::vector<std::string>{"192.0.2.53", "198.51.100.53", "203.0.113.53",
                                                       "10.0.0.53", "10.0.0.54"}));
  delete servers;
  SetResolvConfPath(VIRELOFT_FIXTURES "/net/resolv_ipv6_only.conf");
  EXPECT_EQ(GetDnsServers(), nullptr);
  SetResolvConfPath(VIRELOFT_FIXTURES "/net/no-such-file.conf");
  EXPECT_EQ(GetDnsServers(), nullptr);
  // A null path ends the override, which would otherwise hold for later tests in this process.
  SetResolvConfPath(nullptr);
}

TEST(GetDomainFromHost, ThreadsAskingAFreshResolverTogetherGetTheSameAnswers) {
  // The suffix table is built by the first question, whichever thread asks.
  CHostResolver resolver(1);
  // The vector has its full size before a thread starts and each thread writes only its own
  // element, so the answers need no lock. They are read after the joins.
  std::vector<std::string> answers(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < answers.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run. A
    // failed lookup leaves the answer empty, which the comparison below catches.
    threads.emplace_back([&resolver, &answers, i] {
      char text[64] = {};
      const char* host = "a.b.co.uk";
      if (resolver.GetDomainFromHost(int(std::strlen(host)), host, sizeof text, text) == 0) answers[i] = text;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& answer : answers) EXPECT_EQ(answer, "b.co.uk");
  // Asking again must give the same count; a table filled a second time could show up here as a
  // larger one.
  const int count = resolver.PublicSuffixCount();
  EXPECT_GT(count, 1000);
  EXPECT_EQ(resolver.PublicSuffixCount(), count);
}

// The answer is the public suffix with one label in front: for "a.b.co.uk" the suffix is "co.uk"
// and the result "b.co.uk". A bare "co.uk" comes back as it is, letters keep their case, and a
// leading dot or a single label gives -1.
TEST(GetDomainFromHost, TakesTheRegistrableDomain) {
  CHostResolver resolver(1);
  EXPECT_GT(resolver.PublicSuffixCount(), 1000);
  struct Case {
    const char* host;
    int result;
    const char* domain;
  } cases[] = {
      {"a.b.co.uk", 0, "b.co.uk"},
      {"b.co.uk", 0, "b.co.uk"},
      {"www.example.com", 0, "example.com"},
      {"deep.www.example.com", 0, "example.com"},
      {"example.com", 0, "example.com"},
      {"co.uk", 0, "co.uk"},
      {"x.e164.arpa", 0, "x.e164.arpa"},
      {"WWW.Example.CO.UK", 0, "Example.CO.UK"},
      {".co.uk", -1, ""},
      {".com", -1, ""},
      {"localhost", -1, ""},
      {"", -1, ""},
  };
  for (const Case& c : cases) {
    char text[64] = "";
    EXPECT_EQ(resolver.GetDomainFromHost(int(std::strlen(c.host)), c.host, sizeof(text), text), c.result)
        << c.host;
    if (c.result == 0) {
      EXPECT_STREQ(text, c.domain) << c.host;
    }
  }
  // "example.com" needs 12 bytes with its terminator. A buffer of 7 and a null buffer both give
  // -15, which sets them apart from the -1 of a host without a domain.
  char small[7];
  EXPECT_EQ(resolver.GetDomainFromHost(11, "example.com", sizeof(small), small), -15);
  EXPECT_EQ(resolver.GetDomainFromHost(11, "example.com", 12, nullptr), -15);
}

// The leading dot is part of the name, so "com" fails where ".com" passes, and case doesn't
// matter. Country codes count only when asked for.
TEST(HostNames, TopLevelDomainsAndCountryCodes) {
  struct Case {
    const char* text;
    bool withCountries;
    bool expected;
  } cases[] = {{".com", false, true}, {".COM", false, true}, {".travel", false, true}, {"com", false, false},
               {".uk", false, false}, {".uk", true, true},   {".Yu", true, false},     {".zz", true, false},
               {".zw", true, true},   {".ac", true, true},   {"", true, false},        {".", true, false}};
  for (const Case& c : cases) EXPECT_EQ(IsTopLevelDomain(c.text, c.withCountries), c.expected) << c.text;

  CStringList codes;
  MakeCountryCodeList(codes);
  std::vector<std::string> items = Items(codes);
  ASSERT_EQ(items.size(), 247u);
  EXPECT_EQ(items.front(), "ac");
  EXPECT_EQ(items.back(), "zw");
  auto yt = std::find(items.begin(), items.end(), "yt");
  // Asserted before the iterator is used, since the next line reads the entry after "yt".
  ASSERT_NE(yt, items.end());
  EXPECT_EQ(*(yt + 1), "yu");
  // These codes must stay out of the list, so adding one fails here as well as at the count above.
  for (const char* left : {"bl", "bq", "cw", "eg", "lc", "mf", "sa", "ss", "sx"})
    EXPECT_EQ(std::find(items.begin(), items.end(), left), items.end()) << left;
  EXPECT_TRUE(std::is_sorted(items.begin(), items.end()));
}

TEST(HostNames, CompareHostNames) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {{nullptr, nullptr, true},         {"Host.Example", "host.example", true},
               {"127.0.0.1", "localhost", true}, {"", "127.1.2.3", true},
               {nullptr, "localhost", true},     {"a.example", "b.example", false},
               {nullptr, "a.example", false},    {"LOCALHOST", "127.0.0.1", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(CompareHostNames(c.a, c.b) == 0, c.same) << (c.a ? c.a : "null") << " " << (c.b ? c.b : "null");
  }
}

// Hosts that reach this machine's own services, as a URL may write them.
TEST(HostNames, OwnHostTexts) {
  testing::FixedInterfacesEnv interfaces({"198.51.100.7", "2001:db8::7"});
  // Numeric forms are resolved before the comparison: 3325256711 is 198*2^24 + 51*2^16 + 100*2^8 +
  // 7, and "0x7f.1" is 127.0.0.1. IPv4 addresses inside IPv6 ones are judged by their IPv4 part,
  // and a bracket left open is refused.
  const std::pair<const char*, bool> rows[] = {
      {"localhost.", true},
      {"198.51.100.7", true},  // an address of one of this machine's interfaces
      {"3325256711", true},    // the same as one number
      {"198.51.100.8", false},
      {"[2001:db8::7]", true},
      {"::ffff:198.51.100.7", true},
      {"[2001:db8::8]", false},
      {"localhost", true},
      {"LOCALHOST", true},
      {"127.0.0.1", true},
      {"127.1", true},
      {"0x7f.1", true},
      {"0.0.0.0", true},
      {"0", true},
      {"0.1.2.3", true},
      {"::", true},
      {"[::1]", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"[::ffff:0.0.0.0]", true},
      {"::127.0.0.1", true},
      {"::ffff:192.0.2.1", false},
      {"192.0.2.1", false},
      {"128.0.0.1", false},
      {"[2001:db8::1]", false},
      {"example.org", false},
      {"", false},
      {"[::1", false},
  };
  for (const auto& [host, own] : rows) EXPECT_EQ(IsOwnHostText(host), own) << host;
  EXPECT_FALSE(IsOwnHostText(nullptr));
}

// The interface list comes through the platform seam at each call: an
// address counts as this machine's while an interface holds it.
TEST(HostNames, OwnAddressesFollowTheInterfaces) {
  in_addr address{};
  ASSERT_EQ(inet_pton(AF_INET, "198.51.100.7", &address), 1);
  in6_addr address6{};
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::7", &address6), 1);
  {
    // The inner block ends this environment before the next one is installed, so each restores the
    // one it found.
    testing::FixedInterfacesEnv none({});
    EXPECT_FALSE(IsOwnHostAddress(address));
    EXPECT_FALSE(IsOwnHostAddress6(address6));
  }
  testing::FixedInterfacesEnv some({"10.1.1.1", "198.51.100.7", "fe80::1", "2001:db8::7"});
  EXPECT_TRUE(IsOwnHostAddress(address));
  EXPECT_TRUE(IsOwnHostAddress6(address6));
  // No interface in the list holds this address: 127/8 counts as this machine's own whatever the
  // interfaces say.
  in_addr loopback{};
  ASSERT_EQ(inet_pton(AF_INET, "127.255.0.9", &loopback), 1);
  EXPECT_TRUE(IsOwnHostAddress(loopback));
}

// Administrator URLs match exactly, up to the case of scheme and host and
// the scheme's default port.
TEST(HostNames, AdministratorUrlsMatchExactly) {
  const char* configured[] = {"http://127.0.0.1:8090/hub", "HTTPS://Hub.Example:443", "http://[::1]/x?a=1"};
  CStringList urls;
  for (const char* url : configured) urls.AddCopy(url);
  // The list stays alive until the reset to null below, so the test doesn't depend on whether the
  // setter copies it.
  SetAdministratorUrls(&urls);
  const std::pair<const char*, bool> rows[] = {
      {"http://127.0.0.1:8090/hub", true},
      {"HTTP://127.0.0.1:8090/hub", true},
      {"http://127.0.0.1:8090/Hub", false},  // the path keeps its case
      {"http://127.0.0.1:8090/hub?action=PAUSE", false},
      {"http://127.0.0.1:8090/hub/", false},
      {"http://127.0.0.1/hub", false},
      {"https://hub.example/", true},
      {"https://hub.example", true},
      {"http://hub.example/", false},
      {"http://[::1]:80/x?a=1", true},
      {"http://[::1]/x?a=2", false},
      {"", false},
      {nullptr, false},
  };
  for (const auto& [url, allowed] : rows) EXPECT_EQ(IsAdministratorUrl(url), allowed) << (url ? url : "null");
  // Null clears the list, after which a URL that matched before is refused.
  SetAdministratorUrls(nullptr);
  EXPECT_FALSE(IsAdministratorUrl("http://127.0.0.1:8090/hub"));
}

TEST(HostNames, ParseDottedIpFollowsInetAddr) {
  struct Case {
    const char* text;
    bool ok;
    const char* dotted;
  } cases[] = {{"192.0.2.1", true, "192.0.2.1"}, {"10.1", true, "10.0.0.1"},
               {"0x7f.1", true, "127.0.0.1"},    {"255.255.255.255", false, ""},
               {"1.2.3.256", false, ""},         {"", false, ""},
               {"host.example", false, ""},      {"1.2.3.4 trailing", true, "1.2.3.4"}};
  for (const Case& c : cases) {
    in_addr address{};
    EXPECT_EQ(ParseDottedIp(c.text, &address), c.ok) << c.text;
    if (c.ok) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &address, text, sizeof(text));
      EXPECT_STREQ(text, c.dotted);
    }
  }
}

TEST(HostNames, LocalHostNameAndUserDomain) {
  char* name = nullptr;
  ASSERT_EQ(GetLocalHostName(&name), 0);
  ASSERT_NE(name, nullptr);
  EXPECT_GT(std::strlen(name), 0u);
  std::free(name);
  // The domain is taken from USERDOMAIN at each call, so setting and unsetting it changes the
  // answer. Both returned texts are freed by the caller.
  setenv("USERDOMAIN", "WORKGROUP", 1);
  char* domain = nullptr;
  EXPECT_EQ(GetUserDomain(&domain), 0);
  EXPECT_STREQ(domain, "WORKGROUP");
  std::free(domain);
  unsetenv("USERDOMAIN");
  // An unset variable is no error. The pointer still holds the freed text's address at this point,
  // so the null checked next must have been written by the call.
  EXPECT_EQ(GetUserDomain(&domain), 0);
  EXPECT_EQ(domain, nullptr);
}

// A reply is a host name, then optionally one space and a domain, and may end in a newline. A tab,
// an underscore, a third word or a missing host refuses it. A label may have 63 characters but not
// 64.
TEST(HostNames, OwnNameRepliesAreChecked) {
  struct Case {
    std::string body;
    bool ok;
    const char* host;
    const char* domain;
  } cases[] = {
      {"host.example.org example.org", true, "host.example.org", "example.org"},
      {"host-1 example.org\n", true, "host-1", "example.org"},
      {"single", true, "single", ""},
      {"host.example ", true, "host.example", ""},
      {" example.org", false, "", ""},
      {"host example.org more", false, "", ""},
      {"host_1 example.org", false, "", ""},
      {"host\texample", false, "", ""},
      {std::string(63, 'a') + ".b", true, "", ""},
      {std::string(64, 'a') + ".b", false, "", ""},
      {std::string(250, 'a').replace(60, 1, ".").replace(120, 1, ".").replace(180, 1, ".") + ".com", false,
       "", ""},
      {"", false, "", ""},
      {std::string("a\0b", 3), false, "", ""},
  };
  for (const Case& c : cases) {
    // Both buffers start with old text, so the checks for a refused reply prove that the parser
    // empties them and leaves no stale name behind.
    CStrBuf host("old"), domain("old");
    EXPECT_EQ(ParseOwnNameReply(c.body.data(), int(c.body.size()), host, domain), c.ok) << c.body;
    // Accepted rows with an empty host check the verdict only; their long names aren't repeated in
    // the table.
    if (c.ok && *c.host != '\0') {
      EXPECT_STREQ(host.c_str(), c.host);
      EXPECT_STREQ(domain.c_str(), c.domain);
    }
    if (!c.ok) {
      EXPECT_EQ(host.length, 0);
      EXPECT_EQ(domain.length, 0);
    }
  }
}

}  // namespace
}  // namespace vireloft
