#include "shared/net/filter/ip_filter.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "shared/base/containers/string_list.h"

namespace vireloft {
namespace {

CStringList* ListOf(std::initializer_list<const char*> patterns) {
  auto* list = new CStringList();
  for (const char* pattern : patterns) list->AddCopy(pattern);
  return list;
}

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
  filter.Configure(allow != nullptr ? &allow : nullptr, deny != nullptr ? &deny : nullptr,
                   trusted != nullptr ? &trusted : nullptr);
  EXPECT_EQ(allow, nullptr);
  EXPECT_EQ(deny, nullptr);
  EXPECT_EQ(trusted, nullptr);
  int trustedOut = -1;
  EXPECT_EQ(filter.IsAllowed(c.address, &trustedOut), c.allowed) << c.what;
  EXPECT_EQ(trustedOut, c.trusted_out) << c.what;
}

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
  delete list;
  EXPECT_EQ(patterns.octetMatching, 1);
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
