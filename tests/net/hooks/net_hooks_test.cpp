/*
 * Installs a pair of network hooks and reads each back through its getter, then does the same with
 * an empty set.
 */
#include "shared/net/hooks/net_hooks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vireloft {
namespace {

using Names = std::vector<std::string>;

int Fetch(const char*, int, int, int* status, CStrBuf*) {
  *status = 200;
  return 0;
}

std::string ProgramName() { return "vireloft"; }

TEST(NetHooks, InstallFillsEachHookAndEmptyOnesAreNamed) {
  NetHooks hooks{Fetch, ProgramName};
  EXPECT_EQ(EmptyNetHooks(hooks), Names{});
  InstallNetHooks(hooks);
  EXPECT_EQ(CHostResolver::GetFetchHook(), &Fetch);
  EXPECT_EQ(GetDnsProgramNameHook(), &ProgramName);

  // Empty members overwrite the installed hooks with null, so neither stub outlives the test.
  InstallNetHooks(NetHooks{});
  EXPECT_EQ(CHostResolver::GetFetchHook(), nullptr);
  EXPECT_EQ(GetDnsProgramNameHook(), nullptr);
  // Vector equality also fixes the order of the names.
  EXPECT_EQ(EmptyNetHooks(NetHooks{}), (Names{"hostResolverFetch", "dnsProgramName"}));
}

}  // namespace
}  // namespace vireloft
