/*
 * Checks a library that is opened at its first use and fills a caller's table of function
 * pointers. A CLazyLibrary takes a name and a list pairing symbol names with slot addresses; Load
 * fills all slots or none and remembers the outcome. The tests cover the state before loading,
 * success, failure, racing threads and a change of name.
 */
#include "shared/platform/loader/lazy_library.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vireloft::platform {
namespace {

// zlib's runtime library is on every machine that builds the project.
constexpr const char* kZlib = "libz.so.1";

using VersionFunction = const char* (*)();
using BoundFunction = unsigned long (*)(unsigned long);

struct ZlibTable {
  VersionFunction zlibVersion = nullptr;
  BoundFunction compressBound = nullptr;
};

// The list holds the addresses of the caller's slots, so the table is taken by reference and must
// outlive the library; each test declares it first.
std::vector<LazySymbol> ZlibSymbols(ZlibTable& table) {
  return {{"zlibVersion", &table.zlibVersion}, {"compressBound", &table.compressBound}};
}

TEST(LazyLibrary, NothingIsLoadedBeforeTheFirstUse) {
  ZlibTable table;
  CLazyLibrary library(kZlib, ZlibSymbols(table));
  EXPECT_EQ(table.zlibVersion, nullptr);
  EXPECT_EQ(library.Error(), "");
  EXPECT_STREQ(library.Name(), kZlib);
}

TEST(LazyLibrary, LoadFillsEverySlotWithTheNamedFunction) {
  ZlibTable table;
  CLazyLibrary library(kZlib, ZlibSymbols(table));
  ASSERT_TRUE(library.Load());
  ASSERT_NE(table.zlibVersion, nullptr);
  ASSERT_NE(table.compressBound, nullptr);
  EXPECT_EQ(std::string(table.zlibVersion()).substr(0, 2), "1.");
  // zlib's bound: n + n/4096 + n/16384 + n/33554432 + 13.
  EXPECT_EQ(table.compressBound(1000), 1013u);
  // 65536/4096 is 16, 65536/16384 is 4 and the last quotient is 0, which gives 65569. For 1000 all
  // three quotients are 0, so only the 13 is added.
  EXPECT_EQ(table.compressBound(65536), 65536u + 16 + 4 + 13);
  EXPECT_EQ(library.Error(), "");
  EXPECT_TRUE(library.Load());
}

TEST(LazyLibrary, AFailedLoadLeavesEverySlotEmptyAndSaysWhy) {
  struct Case {
    const char* soname;
    const char* missingSymbol;  // added after the two good ones; nullptr: none
    const char* errorNames;     // the error text names this
  } cases[] = {
      {"libvireloft-absent.so.9", nullptr, "libvireloft-absent.so.9"},
      {kZlib, "vireloftNoSuchFunction", "vireloftNoSuchFunction"},
      {"/dev/null", nullptr, "cannot load /dev/null"},
  };
  // In the second case both zlib functions exist and only the added name is missing, which shows
  // that a partial success leaves no slot filled. In the third the path exists but is no shared
  // library.
  for (const Case& c : cases) {
    ZlibTable table;
    void (*extra)() = nullptr;
    std::vector<LazySymbol> symbols = ZlibSymbols(table);
    if (c.missingSymbol != nullptr) symbols.push_back({c.missingSymbol, &extra});
    CLazyLibrary library(c.soname, symbols);
    EXPECT_FALSE(library.Load()) << c.soname;
    EXPECT_EQ(table.zlibVersion, nullptr) << c.soname;
    EXPECT_EQ(table.compressBound, nullptr) << c.soname;
    EXPECT_EQ(extra, nullptr) << c.soname;
    EXPECT_NE(library.Error().find(c.errorNames), std::string::npos) << library.Error();
    // The answer holds: the library is not looked for at every call.
    EXPECT_FALSE(library.Load()) << c.soname;
  }
}

TEST(LazyLibrary, ThreadsRacingToTheFirstUseAllSeeTheFilledTable) {
  // Only the first Load of an object can race, so each round builds a new library and table.
  for (int round = 0; round < 20; ++round) {
    ZlibTable table;
    CLazyLibrary library(kZlib, ZlibSymbols(table));
    constexpr int kThreads = 8;
    std::vector<unsigned long> bounds(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Each thread writes its own element of a vector sized beforehand, so no lock is needed. A
        // failed Load leaves 0, which the check after the joins reports.
        if (library.Load()) bounds[i] = table.compressBound(1000);
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(bounds[i], 1013u) << "round " << round << " thread " << i;
  }
}

TEST(LazyLibrary, ANewNameIsTriedAtTheNextUse) {
  ZlibTable table;
  CLazyLibrary library("libvireloft-absent.so.9", ZlibSymbols(table));
  EXPECT_FALSE(library.Load());
  // A new name discards the remembered failure and its error text; otherwise the next Load would
  // repeat the old answer.
  library.SetNameForTest(kZlib);
  EXPECT_EQ(library.Error(), "");
  ASSERT_TRUE(library.Load());
  EXPECT_EQ(table.compressBound(1000), 1013u);
  library.SetNameForTest("libvireloft-absent.so.9");
  EXPECT_FALSE(library.Load());
  // The slot was filled under the previous name, so this shows that pointers from an earlier
  // library do not survive a failed load.
  EXPECT_EQ(table.compressBound, nullptr);
}

}  // namespace
}  // namespace vireloft::platform
