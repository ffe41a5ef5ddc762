/*
 * Checks the text hash and the string key index, the index on files in a new temporary folder. Add
 * stores a lower-cased text with a number and answers the block of its entry, or 0 when the key is
 * refused. FindKey and the walk lead back to such entries, where Link carries the number and Block
 * the place. The fixture must open the index before a test adds keys.
 */
#include "shared/mail/users/key_index.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::TempDir;

TEST(HashKeyTest, Values) {
  struct Case {
    std::string text;
    uint32_t hash;
  };
  // The last two cases pin the edges: the empty text hashes to 0, and a lone byte above 0x7F has a
  // fixed value of its own.
  const Case cases[] = {{"abc", 234909444}, {"a", 6363200}, {"", 0}, {"\xE9", 266926671}};
  for (const Case& c : cases) EXPECT_EQ(HashKey(c.text.c_str()), c.hash) << c.text;
}

class StringKeyIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    index_.freeSpace = false;
    ASSERT_EQ(index_.Open(dir_.path().c_str(), "ki", 32, 50000000, 25000, 1048576, 28), 0);
  }
  uint64_t Add(const std::string& text, uint64_t value) {
    // AddKey folds the case inside the buffer it is given, so it gets a copy and the caller's
    // constant text stays as it was.
    std::string copy = text;
    return index_.AddKey(uint16_t(copy.size()), copy.data(), value);
  }
  TempDir dir_;
  CStringKeyIndex index_;
};

// Three texts of one hash, found by brute force with a model of the rule.
TEST_F(StringKeyIndexTest, CollidingKeysChain) {
  ASSERT_EQ(HashKey("user270154"), HashKey("user570788"));
  ASSERT_EQ(HashKey("user270154"), HashKey("user679163"));
  uint64_t first = Add("user270154", 11);
  uint64_t second = Add("user570788", 22);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  EXPECT_EQ(index_.FindKey("user270154")->Link, 11u);
  EXPECT_EQ(index_.FindKey("user570788")->Link, 22u);
  // This text shares the hash but was not added, so a lookup has to compare the text and not stop
  // at the hash.
  EXPECT_EQ(index_.FindKey("user679163"), nullptr);
  // Key of the older entry holds the block of the newer one: the chain grows at its end.
  EXPECT_EQ(index_.FindKey("user270154")->Key, second);
}

TEST_F(StringKeyIndexTest, CaseFoldingAndExistingKeys) {
  std::string text = "Bob@Example.COM";
  uint64_t block = index_.AddKey(uint16_t(text.size()), text.data(), 5);
  EXPECT_EQ(text, "bob@example.com");
  ASSERT_NE(block, 0u);
  EXPECT_EQ(index_.FindKey("BOB@example.com")->Block, block);
  // Adding a known text answers the block it already has and drops the new number, so Link stays 5
  // and does not become 9.
  EXPECT_EQ(Add("bob@EXAMPLE.com", 9), block);
  EXPECT_EQ(index_.FindKey("bob@example.com")->Link, 5u);
}

TEST_F(StringKeyIndexTest, RefusedKeysWriteNothing) {
  // Lengths 1 to 255 are the accepted range: 256 and 0 are refused before a record is written, 255
  // is stored and found.
  EXPECT_EQ(Add(std::string(256, 'k'), 1), 0u);
  EXPECT_EQ(Add("", 1), 0u);
  EXPECT_EQ(index_.Store()->RecordCount(), 0u);
  EXPECT_NE(Add(std::string(255, 'k'), 1), 0u);
  EXPECT_NE(index_.FindKey(std::string(255, 'k').c_str()), nullptr);
}

TEST_F(StringKeyIndexTest, WalkVisitsEveryKeyInOrder) {
  for (int i = 0; i < 50; ++i) ASSERT_NE(Add("name" + std::to_string(i), uint64_t(i + 1)), 0u);
  int seen = 0;
  for (CStoreEntry* entry = index_.FirstKeyEntry(); entry != nullptr;
       entry = index_.NextKeyEntry(entry->Block)) {
    // Entries come back in the order they were added, name0 to name49, not sorted by text or hash.
    EXPECT_EQ(std::string(entry->GetText()), "name" + std::to_string(seen));
    ++seen;
  }
  EXPECT_EQ(seen, 50);
}

TEST(KeyStoreGeometryTest, Parameters) {
  TempDir dir;
  CStringKeyIndex index;
  index.freeSpace = false;
  ASSERT_EQ(index.Open(dir.path().c_str(), "g", 32, 50000000, 25000, 1048576, 28), 0);
  EXPECT_EQ(index.Store()->BlockSize(), 16u);
  EXPECT_EQ(index.Store()->BlocksPerFile(), 2173913u);
}

}  // namespace
}  // namespace vireloft
