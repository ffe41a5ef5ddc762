/*
 * Runs the self-check functions of the string and pattern code from one table. Each takes no
 * arguments and returns a bool, and the entry's text appears in the failure message to tell which
 * failed.
 */
#include "shared/base/patterns/self_tests.h"

#include <gtest/gtest.h>

namespace vireloft {
namespace {

TEST(SelfTests, EveryBuiltInCheckPasses) {
  struct Case {
    const char* name;
    bool (*run)();
  };
  const Case cases[] = {
      {"string", TestString},
      {"binary string", TestBinaryString},
      {"second string class", TestXString},
      {"common substrings", TestCommonSubstrings},
      {"field parser", TestFieldParser},
      {"hash table", TestHashTable},
      {"regular expressions", TestRegex},
      {"string matcher", TestStringMatcher},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.run()) << c.name;
}

}  // namespace
}  // namespace vireloft
