/*
 * Checks a file-backed map from 32-bit keys to 64-bit values, by its answers and by the bytes it
 * leaves on disk. Random operations run on the index and on a std::map side by side, then a forked
 * child reopens the files and compares keys and ranges. Smaller tests pin down single rules:
 * return values, node layout, the order kept in the header, damaged or cut files and failed
 * writes. Tests that reopen or edit the files first end an inner scope, so that the earlier index
 * object is gone. Find answers 0 for a missing key.
 */
#include "shared/mail/users/disk_index.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::TempDir;

// FindRange hands over a new[] array that is freed here. Nothing found means a null pointer with
// count 0, which makes an empty vector.
std::vector<uint64_t> Range(CDiskIndex& index, uint32_t low, uint32_t high) {
  size_t count = 0;
  uint64_t* values = index.FindRange(low, high, count);
  std::vector<uint64_t> out(values, values + count);
  delete[] values;
  return out;
}

// The relation of high to low picks the kind of range: equal means that one key, greater means low
// up to but not including high, smaller means no upper end. With keys 10 to 50 in tens, (20, 0)
// yields the values of 20, 30, 40 and 50.
std::vector<uint64_t> OracleRange(const std::map<uint32_t, uint64_t>& oracle, uint32_t low, uint32_t high) {
  std::vector<uint64_t> out;
  for (auto it = oracle.lower_bound(low); it != oracle.end(); ++it) {
    if (high == low && it->first != low) break;
    if (high > low && it->first >= high) break;
    out.push_back(it->second);
  }
  return out;
}

// Random inserts, updates and finds with flushes at random points; then a
// new process reopens the files and checks every key and range.
void RunOracle(uint32_t order, int operations, uint32_t keySpace) {
  TempDir dir;
  std::map<uint32_t, uint64_t> oracle;
  std::mt19937 random(order);
  {
    CDiskIndex index;
    ASSERT_EQ(index.Open(dir.path().c_str(), "t", 28, order), 0);
    for (int i = 0; i < operations; ++i) {
      uint32_t key = random() % keySpace;
      // Values are never 0, because 0 is the answer for a missing key.
      uint64_t value = 1 + random() % 1000000;
      switch (random() % 4) {
        case 0:
        case 1: {
          auto it = oracle.find(key);
          uint64_t expected = it != oracle.end() ? it->second : 0;
          // Insert returns the value already held and leaves it alone, so the map changes only
          // when the key was missing.
          ASSERT_EQ(index.Insert(key, value), expected) << i;
          if (expected == 0) oracle[key] = value;
          break;
        }
        case 2: {
          auto it = oracle.find(key);
          uint64_t expected = it != oracle.end() ? it->second : 0;
          ASSERT_EQ(index.Update(key, value), expected) << i;
          if (it != oracle.end()) it->second = value;
          break;
        }
        default: {
          auto it = oracle.find(key);
          ASSERT_EQ(index.Find(key), it != oracle.end() ? it->second : 0) << i;
        }
      }
      if (random() % 5000 == 0) {
        index.SortCache();
        ASSERT_EQ(index.FlushAndTrim(), 0);
      }
    }
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child has its own copy of the map from the fork. Its exit code is 1 for a failed Open, 2
  // for a wrong key and 3 for a wrong range. It leaves by _exit so that no destructor, such as
  // that of dir, runs in it.
  if (child == 0) {
    CDiskIndex index;
    int bad = index.Open(dir.path().c_str(), "t", 28, order) == 0 ? 0 : 1;
    for (uint32_t key = 0; key < keySpace && bad == 0; ++key) {
      auto it = oracle.find(key);
      if (index.Find(key) != (it != oracle.end() ? it->second : 0)) bad = 2;
    }
    std::mt19937 ranges(7);
    for (int i = 0; i < 1000 && bad == 0; ++i) {
      uint32_t low = ranges() % keySpace;
      // One query in ten asks for a single key and one in ten for an open-ended range, as low 3000
      // gives high 1500. A low of 0 halves to 0 and becomes a single-key query.
      uint32_t high = i % 10 == 0 ? low : (i % 10 == 1 ? low / 2 : low + ranges() % 2000);
      if (Range(index, low, high) != OracleRange(oracle, low, high)) bad = 3;
    }
    ::_exit(bad);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DiskIndexOracle, Order683) { RunOracle(683, 300000, 200000); }

// Order 3 splits leave nodes without entries, so the tree grows deep fast:
// fewer keys keep it within the depth limit.
TEST(DiskIndexOracle, Order3) { RunOracle(3, 20000, 3000); }

TEST(DiskIndexTest, FreshIndexFindsNothing) {
  TempDir dir;
  CDiskIndex index;
  ASSERT_EQ(index.Open(dir.path().c_str(), "x", 28, 683), 0);
  EXPECT_EQ(index.Find(5), 0u);
  // The nonzero start shows that FindRange sets the count itself when it finds nothing.
  size_t count = 7;
  EXPECT_EQ(index.FindRange(0, 10, count), nullptr);
  EXPECT_EQ(count, 0u);
}

TEST(DiskIndexTest, InsertKeepsExistingValueAndUpdateReplacesIt) {
  TempDir dir;
  CDiskIndex index;
  ASSERT_EQ(index.Open(dir.path().c_str(), "x", 28, 683), 0);
  EXPECT_EQ(index.Insert(9, 100), 0u);
  EXPECT_EQ(index.Insert(9, 200), 100u);
  EXPECT_EQ(index.Find(9), 100u);
  EXPECT_EQ(index.Update(8, 5), 0u);
  EXPECT_EQ(index.Find(8), 0u);
  // A stored 0 looks like a missing key: Find gives 0, and the next Insert stores 300 and returns
  // 0.
  EXPECT_EQ(index.Update(9, 0), 100u);
  EXPECT_EQ(index.Find(9), 0u);
  EXPECT_EQ(index.Insert(9, 300), 0u);
  EXPECT_EQ(index.Find(9), 300u);
}

// Splitting a full root: read back by Python's struct.
TEST(DiskIndexTest, RootSplitLayout) {
  TempDir dir;
  {
    CDiskIndex index;
    ASSERT_EQ(index.Open(dir.path().c_str(), "k", 28, 683), 0);
    // 682 entries fill the root and the next key splits it. Of the 683 sorted keys the 341st,
    // 3410, moves up, leaving 340 on the left and 342 on the right.
    for (uint32_t i = 0; i < 682; ++i) ASSERT_EQ(index.Insert(10 * (i + 1), i + 1), 0u);
    ASSERT_EQ(index.Insert(100000, 9999), 0u);
    EXPECT_EQ(index.NextNode(), 4u);
    EXPECT_EQ(index.Find(100000), 9999u);
    EXPECT_EQ(index.Find(3410), 341u);
  }
  // A node is a 4-byte count, 683 child numbers of 4 bytes and 682 entries of 8 bytes: 4 + 2732 +
  // 5456 = 8192, hence the offsets. Shifting an entry right by 36 leaves its key.
  std::string script =
      "import struct,sys\n"
      "d=open(sys.argv[1]+'/knodeidx0000.bix','rb').read()\n"
      "h=open(sys.argv[1]+'/kidx.bih','rb').read()\n"
      "c=[struct.unpack_from('<I',d,o)[0] for o in (0,8192,16384)]\n"
      "root=struct.unpack_from('<Q',d,4+4*683)[0]>>36\n"
      "kids=struct.unpack_from('<II',d,4)\n"
      "print(c,root,kids,struct.unpack('<III',h))\n";
  std::string command = "/usr/bin/python3 -c \"$(cat <<'EOF'\n" + script + "EOF\n)\" " + dir.path();
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
  ::pclose(pipe);
  EXPECT_STREQ(line, "[1, 340, 342] 3410 (2, 3) (4, 0, 683)\n");
}

TEST(DiskIndexTest, HeaderOrderWins) {
  TempDir dir;
  {
    CDiskIndex index;
    ASSERT_EQ(index.Open(dir.path().c_str(), "o", 28, 1000), 0);
    // 1500 keys do not fit one node of order 1000, so the reopened index must also follow child
    // links laid out for the stored order.
    for (uint32_t i = 1; i <= 1500; ++i) index.Insert(i, i);
  }
  CDiskIndex index;
  ASSERT_EQ(index.Open(dir.path().c_str(), "o", 28, 683), 0);
  EXPECT_EQ(index.Order(), 1000u);
  for (uint32_t i = 1; i <= 1500; ++i) ASSERT_EQ(index.Find(i), i);
}

TEST(DiskIndexTest, DamagedHeaderIsRefusedAndKept) {
  struct Case {
    std::string bytes;
  };
  // Lengths are given because the bytes contain zeros. The cases are a header shorter than 12
  // bytes, an order of 2 and an order of 65535.
  const Case cases[] = {{std::string("\x02\x00\x00", 3)},
                        {std::string("\x02\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00", 12)},
                        {std::string("\x02\x00\x00\x00\x00\x00\x00\x00\xff\xff\x00\x00", 12)}};
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.path() + "/hidx.bih";
    std::ofstream(path, std::ios::binary) << c.bytes;
    CDiskIndex index;
    EXPECT_EQ(index.Open(dir.path().c_str(), "h", 28, 683), -7);
    std::ifstream in(path, std::ios::binary);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, c.bytes);
  }
}

TEST(DiskIndexTest, UnreadableNodeFailsInsertAndStoresNothing) {
  TempDir dir;
  {
    CDiskIndex index;
    ASSERT_EQ(index.Open(dir.path().c_str(), "u", 28, 3), 0);
    for (uint32_t i = 1; i <= 20; ++i) index.Insert(i * 10, i);
  }
  // Cut the node file after the root's slot: every child is unreadable.
  ASSERT_EQ(::truncate((dir.path() + "/unodeidx0000.bix").c_str(), 32), 0);
  {
    CDiskIndex index;
    ASSERT_EQ(index.Open(dir.path().c_str(), "u", 28, 3), 0);
    // The 32 bytes left are one order 3 node, 4 + 3 * 4 + 2 * 8. Insert needs a child it cannot
    // read and reports that, while Find answers 0 as for a missing key.
    EXPECT_EQ(index.Insert(15, 77), kDiskIndexFailed);
    EXPECT_EQ(index.Find(15), 0u);
  }
  // A root that does not read is not replaced by a new one.
  ASSERT_EQ(::truncate((dir.path() + "/unodeidx0000.bix").c_str(), 10), 0);
  CDiskIndex index;
  ASSERT_EQ(index.Open(dir.path().c_str(), "u", 28, 3), 0);
  EXPECT_EQ(index.Insert(15, 77), kDiskIndexFailed);
  EXPECT_EQ(index.Find(15), 0u);
}

TEST(DiskIndexTest, FailedNodeWriteStaysDirty) {
  TempDir dir;
  CDiskIndex index;
  ASSERT_EQ(index.Open(dir.path().c_str(), "w", 28, 683), 0);
  bool fail = true;
  index.SetWriteSink([&fail](const std::string&, uint64_t, std::string) { return !fail; });
  index.Insert(1, 1);
  EXPECT_EQ(index.FlushAndTrim(), -1);
  fail = false;
  int calls = 0;
  index.SetWriteSink([&calls](const std::string&, uint64_t, std::string) {
    ++calls;
    return true;
  });
  EXPECT_EQ(index.FlushAndTrim(), 0);
  EXPECT_EQ(calls, 2);  // the root, still dirty, and the header
}

TEST(DiskIndexTest, RangesAndDump) {
  TempDir dir;
  CDiskIndex index;
  ASSERT_EQ(index.Open(dir.path().c_str(), "r", 28, 683), 0);
  for (uint32_t k = 1; k <= 5; ++k) index.Insert(k * 10, k);
  EXPECT_EQ(Range(index, 30, 30), (std::vector<uint64_t>{3}));
  EXPECT_EQ(Range(index, 20, 0), (std::vector<uint64_t>{2, 3, 4, 5}));
  EXPECT_EQ(Range(index, 15, 40), (std::vector<uint64_t>{2, 3}));
  index.FlushAndTrim();
  CStrBuf xml;
  EXPECT_EQ(index.DumpNodeXml(1, xml), 6);
  EXPECT_EQ(std::string(xml.data).substr(0, 37), "<node ref=\"1\"><cnt noderef=\"0\"></cnt>");
}

TEST(DiskIndexTest, ParseUnsigned64) {
  EXPECT_EQ(ParseUnsigned64(nullptr), 0u);
  EXPECT_EQ(ParseUnsigned64("x1"), 0u);
  EXPECT_EQ(ParseUnsigned64("123abc"), 123u);
  // The number is 2^64 + 1, which wraps to 1.
  EXPECT_EQ(ParseUnsigned64("18446744073709551617"), 1u);
}

TEST(DiskIndexTest, SpeedTestDeletesOnlyItsOwnFolder) {
  TempDir dir;
  std::string root = dir.path() + "/temp";
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root + "/testindex").c_str(), 0700), 0);
  std::ofstream(root + "/testindex/keep") << "x";
  std::string log = dir.path() + "/testindexer.log";
  ASSERT_TRUE(RunIndexSpeedTest(root.c_str(), log.c_str(), 1000, 3000));
  EXPECT_TRUE(std::ifstream(root + "/testindex/keep").good());
  std::ifstream in(log);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    EXPECT_EQ(line.rfind("At ", 0), 0u);
    ++lines;
  }
  EXPECT_EQ(lines, 3);
  std::filesystem::directory_iterator it(root), end;
  // Only the testindex folder from before the call is left; whatever else the run made under root
  // is gone.
  EXPECT_EQ(std::distance(it, end), 1);
}

}  // namespace
}  // namespace vireloft
