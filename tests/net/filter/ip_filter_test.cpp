/*
 * Tests the address filter and its patterns: octet wildcards and ranges, prefix lengths, mapped
 * IPv4 addresses and the splitting of configured text. CIpFilter takes up to three lists through
 * Configure, and IsAllowed looks at the trusted list first, then deny, then allow. Tables drive
 * most of the tests, each row pairing a pattern with the outcome expected for given addresses.
 * Lists are made on the heap because Configure takes them over.
 */
#include "shared/net/filter/ip_filter.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "shared/base/containers/string_list.h"

namespace vireloft {
namespace {

CStringList* ListOf(std::initializer_list<const char*> patterns) {
  auto* list = new CStringList();
  for (const char* pattern : patterns) list->AddCopy(pattern);
  return list;
}

// One row of the table. An empty vector means that the list is not configured at all. trusted_out
// is 1 when the address matched the trusted or the allow list, and 0 when it was refused or let in
// only because nothing spoke against it.
struct FilterCase {
  const char* what;
  std::vector<const char*> allow;
  std::vector<const char*> deny;
  std::vector<const char*> trusted;
  const char* address;
  bool allowed;
  int trusted_out;
};

class IpFilterCases : public ::testing::TestWithParam<FilterCase> {};

// Unlike ListOf, gives null for no patterns, so the test can leave that list out instead of
// passing an empty one.
CStringList* ListOrNull(const std::vector<const char*>& patterns) {
  if (patterns.empty()) return nullptr;
  auto* list = new CStringList();
  for (const char* pattern : patterns) list->AddCopy(pattern);
  return list;
}

TEST_P(IpFilterCases, Decides) {
  const FilterCase& c = GetParam();
  CIpFilter filter;
  CStringList* allow = ListOrNull(c.allow);
  CStringList* deny = ListOrNull(c.deny);
  CStringList* trusted = ListOrNull(c.trusted);
  // Configure receives the address of each pointer, takes the list and clears the pointer, which
  // the next three checks confirm. A missing list is passed as a null address.
  filter.Configure(allow != nullptr ? &allow : nullptr, deny != nullptr ? &deny : nullptr,
                   trusted != nullptr ? &trusted : nullptr);
  EXPECT_EQ(allow, nullptr);
  EXPECT_EQ(deny, nullptr);
  EXPECT_EQ(trusted, nullptr);
  // Starts at -1, a value no row expects, so a call that leaves it unwritten fails the comparison.
  int trustedOut = -1;
  EXPECT_EQ(filter.IsAllowed(c.address, &trustedOut), c.allowed) << c.what;
  EXPECT_EQ(trustedOut, c.trusted_out) << c.what;
}

// A star before a suffix needs at least one character: "*5" takes 25 and 105 but not 5. A star
// after a prefix may stand for nothing, so "2*" takes 2 as well as 254. A list with no wildcard
// compares text, which is why 001 does not equal 1. A pattern with only two dots matches nothing,
// not even the same text. Surplus dots in the address fall to its last part, so "1.2.3.*" sees
// "4.5" there.
INSTANTIATE_TEST_SUITE_P(
    Table, IpFilterCases,
    ::testing::Values(
        FilterCase{"range and stars inside", {"10.1-5.*.*"}, {}, {}, "10.3.200.7", true, 1},
        FilterCase{"range and stars outside", {"10.1-5.*.*"}, {}, {}, "10.6.0.1", false, 0},
        FilterCase{"suffix two digits", {"192.168.1.*5"}, {}, {}, "192.168.1.25", true, 1},
        FilterCase{"suffix three digits", {"192.168.1.*5"}, {}, {}, "192.168.1.105", true, 1},
        FilterCase{"suffix needs a char before it", {"192.168.1.*5"}, {}, {}, "192.168.1.5", false, 0},
        FilterCase{"prefix alone", {"192.168.1.2*"}, {}, {}, "192.168.1.2", true, 1},
        FilterCase{"prefix longer", {"192.168.1.2*"}, {}, {}, "192.168.1.254", true, 1},
        FilterCase{"prefix other", {"192.168.1.2*"}, {}, {}, "192.168.1.32", false, 0},
        FilterCase{"wildcard inside", {"192.168.1.1*9"}, {}, {}, "192.168.1.109", true, 1},
        FilterCase{"question mark", {"192.168.1.1?"}, {}, {}, "192.168.1.17", true, 1},
        FilterCase{"question mark too long", {"192.168.1.1?"}, {}, {}, "192.168.1.170", false, 0},
        FilterCase{"plain list compares text", {"192.168.001.1"}, {}, {}, "192.168.1.1", false, 0},
        FilterCase{"plain list exact", {"192.168.1.1", "10.0.0.1"}, {}, {}, "10.0.0.1", true, 1},
        FilterCase{"two dots never match", {"192.168.1"}, {}, {}, "192.168.1", false, 0},
        FilterCase{"two dots among others", {"192.168.1", "10.*.*.*"}, {}, {}, "192.168.1.4", false, 0},
        // A deny match wins over an allow match, so one host can be shut out
        // of an allowed range.
        FilterCase{"in both lists", {"192.168.*.*"}, {"192.168.1.66"}, {}, "192.168.1.66", false, 0},
        FilterCase{"allowed, not denied", {"192.168.*.*"}, {"192.168.1.66"}, {}, "192.168.1.67", true, 1},
        FilterCase{"no lists", {}, {}, {}, "8.8.8.8", true, 0},
        FilterCase{"deny only, match", {}, {"8.8.*.*"}, {}, "8.8.4.4", false, 0},
        FilterCase{"deny only, no match", {}, {"8.8.*.*"}, {}, "9.9.9.9", true, 0},
        FilterCase{"trusted before deny", {}, {"10.*.*.*"}, {"10.0.0.*"}, "10.0.0.8", true, 1},
        FilterCase{"trusted no match, denied", {}, {"10.*.*.*"}, {"10.0.0.*"}, "10.1.0.8", false, 0},
        FilterCase{"extra dots go to the last part", {"1.2.3.*"}, {}, {}, "1.2.3.4.5", true, 1}));

// Ranges beside the wildcards, each entry alone in an allow list and in a
// deny list, against the same addresses.
TEST(IpFilter, RangesAndUnreadableEntriesInBothLists) {
  const char* const addresses[] = {"10.99.0.0", "10.99.0.2",        "10.99.0.255", "10.99.1.2",
                                   "127.0.0.1", "::ffff:10.99.0.2", "2001:db8::5", "::1"};
  struct Case {
    const char* entry;
    bool readable;
    const char* matches;  // one digit an address: 1 matched
  } cases[] = {
      {"10.99.0.0/24", true, "11100100"},
      {"10.99.0.0/23", true, "11110100"},
      {"10.99.0.2/32", true, "01000100"},
      {"10.99.0.77/24", true, "11100100"},
      {"10.99.0.0/0", true, "11111100"},
      {"::ffff:10.99.0.2", true, "01000100"},
      {"::ffff:10.99.0.0/120", true, "11100100"},
      {"::ffff:a63:2", true, "01000100"},
      {"2001:db8::/32", true, "00000010"},
      {"::1", true, "00000001"},
      {"::/0", true, "11111111"},
      {"10.99.0.*", true, "11100100"},
      {"10.99.0-1.1-2", true, "01010100"},
      {"10.99.0.0/33", false, "00000000"},
      {"::1/129", false, "00000000"},
      {"10.99.0.0/", false, "00000000"},
      {"10.99.0.0/2a", false, "00000000"},
      {"10.99.0/24", false, "00000000"},
      {"010.99.0.0/24", false, "00000000"},
      {"10.99.0.256", false, "00000000"},
      {"10.99.0.5-3", false, "00000000"},
      {"10.99.0.a", false, "00000000"},
      {"10.99.0.0.1", false, "00000000"},
      {"10.99.0", false, "00000000"},
      {"10.99.*.*/16", false, "00000000"},
      {"fe80::zz", false, "00000000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CIpPattern(c.entry).readable, c.readable) << c.entry;
    for (const bool deny : {false, true}) {
      // A new filter and list for each pass, so that nothing carries over from the allow pass to
      // the deny pass.
      CIpFilter filter;
      CStringList* list = ListOf({c.entry});
      filter.Configure(deny ? nullptr : &list, deny ? &list : nullptr, nullptr);
      for (size_t i = 0; i < std::size(addresses); ++i) {
        const bool matched = c.matches[i] == '1';
        // An unreadable deny entry refuses all but loopback peers.
        const bool loopback = std::string(addresses[i]) == "127.0.0.1" || std::string(addresses[i]) == "::1";
        // In an allow list only a match gets in, so an unreadable entry there lets nobody in,
        // loopback included. In a deny list a readable entry refuses its matches, and an
        // unreadable one refuses everyone but loopback.
        const bool expected = !deny ? matched : c.readable ? !matched : loopback;
        EXPECT_EQ(filter.IsAllowed(addresses[i], nullptr), expected)
            << (deny ? "deny " : "allow ") << c.entry << " " << addresses[i];
      }
    }
  }
}

// The configured text: a '/' before a prefix length stays in its item;
// before an address, or not followed by digits, it separates.
TEST(IpPatternList, SplitKeepsPrefixLengths) {
  struct Case {
    const char* text;
    std::vector<std::string> items;
  } cases[] = {
      {"10.99.0.0/24", {"10.99.0.0/24"}},
      {"10.99.0.0/24, 192.0.2.7", {"10.99.0.0/24", "192.0.2.7"}},
      {"10.0.0.1/10.0.0.2", {"10.0.0.1", "10.0.0.2"}},
      {"10.0.0.0/8/10.1.1.1", {"10.0.0.0/8", "10.1.1.1"}},
      {"fe80::/10|::ffff:10.0.0.0/104", {"fe80::/10", "::ffff:10.0.0.0/104"}},
      {"::1/128\\10.*.*.*", {"::1/128", "10.*.*.*"}},
      {"10.0.0.0/x", {"10.0.0.0", "x"}},
      {"10.0.0.0/24x", {"10.0.0.0/24x"}},
      {"/24 1.2.3.4", {"24", "1.2.3.4"}},
      {" ,+| ", {}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<CStringList> list = SplitIpPatternList(c.text);
    std::vector<std::string> items;
    // Text made only of separators gives a null list, not an empty one, so the loop has to allow
    // for null.
    for (int i = 0; list != nullptr && i < list->count; ++i) items.push_back(list->GetAt(i));
    EXPECT_EQ(items, c.items) << c.text;
    EXPECT_EQ(list == nullptr, c.items.empty()) << c.text;
  }
}

TEST(IpPattern, OnlyRangesHoldingMappedAddressesCanMatchAnIpv4Peer) {
  struct Case {
    const char* entry;
    bool canMatch;
  } cases[] = {{"10.0.0.0/8", true}, {"::ffff:10.0.0.1", true}, {"::/0", true}, {"::ffff:0:0/96", true},
               {"::/64", true},      {"2001:db8::/32", false},  {"::1", false}, {"fe80::1/64", false},
               {"10.*.*.*", true},   {"10.0.0.0/33", false},    {"64", false}};
  for (const Case& c : cases) EXPECT_EQ(CIpPattern(c.entry).CanMatchIpv4(), c.canMatch) << c.entry;
}

TEST(IpFilter, ConfigureReplacesEveryListAndNullEmptiesIt) {
  CIpFilter filter;
  CStringList* allow = ListOf({"10.*.*.*"});
  filter.Configure(&allow, nullptr, nullptr);
  EXPECT_FALSE(filter.IsAllowed("11.0.0.1", nullptr));
  long withList = filter.GetMemorySize();
  EXPECT_GT(withList, long(sizeof(CIpFilter)));
  filter.Configure(nullptr, nullptr, nullptr);
  EXPECT_TRUE(filter.IsAllowed("11.0.0.1", nullptr));
  EXPECT_EQ(filter.GetMemorySize(), long(sizeof(CIpFilter)));
}

TEST(IpPatternList, FindGivesTheFirstMatchingIndex) {
  CStringList* list = ListOf({"1.1.1.1", "10.*.*.*", "10.0.0.*"});
  CIpPatternList patterns(*list);
  // The source list is deleted before any search, so the patterns must hold what they need
  // themselves.
  delete list;
  // One wildcard entry is enough to switch the whole list from plain text comparison to octet
  // matching.
  EXPECT_EQ(patterns.octetMatching, 1);
  // Both 10.*.*.* and 10.0.0.* match this address; the lower index is returned.
  EXPECT_EQ(patterns.Find("10.0.0.3"), 1);
  EXPECT_EQ(patterns.Find("1.1.1.1"), 0);
  EXPECT_EQ(patterns.Find("2.2.2.2"), -1);
  EXPECT_EQ(patterns.Find("garbage"), -1);
  EXPECT_EQ(patterns.Find(nullptr), -1);
}

TEST(IpFilter, Private172Addresses) {
  struct Case {
    const char* address;
    bool isPrivate;
  } cases[] = {{"172.16.0.1", true}, {"172.31.255.255", true}, {"172.32.0.1", false}, {"172.15.0.1", false},
               {"10.16.0.1", false}, {"172.", false},          {"", false},           {"172.20", true}};
  for (const Case& c : cases) EXPECT_EQ(IsPrivate172Address(c.address), c.isPrivate) << c.address;
  EXPECT_FALSE(IsPrivate172Address(nullptr));
}

}  // namespace
}  // namespace vireloft
