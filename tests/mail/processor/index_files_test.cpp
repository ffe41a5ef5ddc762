/*
 * Tests two file-backed indexes, one giving names numeric ids and one holding a count per key,
 * plus an in-memory table of name counts. Most file tests follow one path: fill an index or write
 * a file by hand, save it, check the bytes on disk, then load the same path into a second index
 * and compare. The helpers build the expected bytes themselves, so the layout is checked
 * independently of the code that writes it. Each test makes its own temporary folder, so no state
 * passes between them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "shared/core/cipher/cipher.h"
#include "shared/core/cipher/encrypted_file.h"
#include "shared/mail/processor/count_index_file.h"
#include "shared/mail/processor/name_count_table.h"
#include "shared/mail/processor/name_id_index.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

namespace fs = std::filesystem;

// The id goes out lowest byte first, whatever the host's byte order, and a zero byte ends the
// name. Record(1, "beta") is 01 00 00 00, then "beta", then 00: 9 bytes.
std::string Record(uint32_t id, const std::string& name) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(char((id >> (8 * i)) & 0xFF));
  return out + name + std::string(1, '\0');
}

// XOR with a fixed byte undoes itself, so the same routine could encode or decode.
std::string Xor(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = char(uint8_t(c) ^ 0x6B);
  return out;
}

// Only the text is XORed; the header stays in front as it is.
std::string Encrypted(const std::string& plain) { return std::string(EncryptedFileHeader(3)) + Xor(plain); }

// A failed read gives a marker text, so the comparison in the test fails with a readable message
// instead of dereferencing null.
std::string Plain(const std::string& path) {
  std::unique_ptr<CStrBuf> text = CEncryptedFile(path.c_str(), std::make_unique<CXorCipher>()).Read();
  return text ? std::string(text->data, size_t(text->length)) : std::string("<unreadable>");
}

TEST(NameIdIndexTest, IdsIgnoreCaseAndSavesAppendRecords) {
  TempDir dir;
  std::string path = dir / "names.dat";
  {
    CNameIdIndex index(path.c_str(), 17);
    EXPECT_EQ(index.GetId("Alpha"), 0);
    EXPECT_EQ(index.GetId("beta"), 1);
    EXPECT_EQ(index.GetId("ALPHA"), 0);
    // Refused names use up no id: "gamma" still gets 2 further down.
    EXPECT_EQ(index.GetId(""), -1);
    EXPECT_EQ(index.GetId(nullptr), -1);
    ASSERT_TRUE(index.Save());
    EXPECT_EQ(ReadText(path), Record(0, "alpha") + Record(1, "beta"));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(index.GetId("gamma"), 2);
    ASSERT_TRUE(index.Save());
    // The second save adds just the new record, 4 id bytes plus "gamma" and its zero byte, so the
    // file grows from 19 to 29 bytes.
    EXPECT_EQ(ReadText(path).size(), Record(0, "alpha").size() + Record(1, "beta").size() + 4 + 6);
  }
  CNameIdIndex again(path.c_str(), 3);
  again.Load();
  EXPECT_EQ(again.FindId("BETA"), 1);
  EXPECT_EQ(again.GetName(2), std::string("gamma"));
  EXPECT_EQ(again.GetName(3), nullptr);
  EXPECT_EQ(again.FindId("delta"), -1);
}

TEST(NameIdIndexTest, PatternsAreNamesNotWildcards) {
  TempDir dir;
  CNameIdIndex index((dir / "names.dat").c_str(), 7);
  EXPECT_EQ(index.GetId("*@x.com"), 0);
  EXPECT_EQ(index.FindId("bob@x.com"), -1);
  EXPECT_EQ(index.GetId("bob@x.com"), 1);
  EXPECT_EQ(index.GetId("b?b@x.com"), 2);
  EXPECT_EQ(index.FindId("*@x.com"), 0);
}

TEST(NameIdIndexTest, DamagedFilesKeepTheGoodPrefixAndAreRewrittenWhole) {
  std::string good = Record(0, "alpha") + Record(1, "beta") + Record(2, "gamma");
  // A new id is one above the highest one loaded. The cut file loses "gamma", so 2 is free again.
  // A repeated id ends the load, so "x" with id 3 is lost too and delta gets 2. An empty name is
  // only skipped: "gamma" keeps id 2 and delta gets 3.
  struct Case {
    const char* name;
    std::string file;
    int entries;
    int deltaId;  // the id a new name gets
  } cases[] = {
      {"tail cut by 3 bytes", good.substr(0, good.size() - 3), 2, 2},
      {"repeated id", Record(0, "alpha") + Record(1, "beta") + Record(1, "evil") + Record(3, "x"), 2, 2},
      {"empty name inside", Record(0, "alpha") + Record(1, "") + Record(2, "gamma"), 2, 3},
      {"whole", good, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir / "names.dat";
    WriteText(path, c.file);
    {
      CNameIdIndex index(path.c_str(), 5);
      index.Load();
      ASSERT_EQ(index.Count(), c.entries);
      EXPECT_EQ(index.FindId("alpha"), 0);
      EXPECT_EQ(index.FindId("evil"), -1);
      EXPECT_EQ(index.GetId("delta"), c.deltaId);
      ASSERT_TRUE(index.Save());
    }
    // The file now holds whole records only, and every id stays.
    CNameIdIndex again(path.c_str(), 5);
    again.Load();
    EXPECT_EQ(again.Count(), c.entries + 1);
    EXPECT_EQ(again.FindId("alpha"), 0);
    EXPECT_EQ(again.FindId("delta"), c.deltaId);
    std::string rewritten = ReadText(path);
    EXPECT_EQ(rewritten.compare(0, Record(0, "alpha").size(), Record(0, "alpha")), 0);
    EXPECT_EQ(rewritten.find("evil"), std::string::npos);
    EXPECT_EQ(rewritten.find(std::string("gam") + std::string(1, '\0') + "del"), std::string::npos);
  }
}

TEST(NameIdIndexTest, TheOlderEncryptedFormLoadsAndNewIdsDoNotRepeat) {
  TempDir dir;
  std::string path = dir / "names.dat";
  WriteText(path, Encrypted("alpha=0; beta=7;gamma=3;"));
  CNameIdIndex index(path.c_str(), 5);
  index.Load();
  EXPECT_EQ(index.FindId("alpha"), 0);
  EXPECT_EQ(index.FindId("beta"), 7);
  EXPECT_EQ(index.GetName(3), std::string("gamma"));
  // The next id follows the highest, 7, and not the count: 3 would collide with "gamma".
  EXPECT_EQ(index.GetId("delta"), 8);
  ASSERT_TRUE(index.Save());
  // Saving replaces the encrypted text with plain records, in the order the entries were loaded
  // rather than by id.
  EXPECT_EQ(ReadText(path), Record(0, "alpha") + Record(7, "beta") + Record(3, "gamma") + Record(8, "delta"));
}

TEST(NameCountTableTest, CountsTagsAndReleases) {
  CNameCountTable table(7);
  table.Add("Bob@X.org", 7);
  table.Add("bob@x.org", 7);
  table.Add("BOB@x.org", 8);
  table.Add("", 1);
  table.Add("*@x.org", 1);
  // Three adds count as two because the second repeats tag 7; the empty name adds nothing.
  EXPECT_EQ(table.CountOf("bob@x.org"), 2);
  EXPECT_EQ(table.CountOf("carol@x.org"), 0);  // no pattern answers
  EXPECT_EQ(table.Names(), 2);
  CStrBuf names;
  table.AppendNames(names, ";");
  // Either order passes, since the table promises none.
  EXPECT_TRUE(std::string(names.c_str()) == "bob@x.org;*@x.org;" ||
              std::string(names.c_str()) == "*@x.org;bob@x.org;")
      << names.c_str();
  table.Release("bob@x.org");
  EXPECT_EQ(table.CountOf("bob@x.org"), 1);
  // The release that brings the count to zero also drops the name, and a further release changes
  // nothing.
  table.Release("bob@x.org");
  EXPECT_EQ(table.CountOf("bob@x.org"), 0);
  EXPECT_EQ(table.Names(), 1);
  table.Release("bob@x.org");
  EXPECT_EQ(table.Names(), 1);
}

TEST(CountIndexFileTest, AppendsAndRewritesReadBackUnderTheXorCipher) {
  TempDir dir;
  std::string path = dir / "counts.dat";
  {
    CCountIndexFile index(path.c_str(), 31);
    ASSERT_TRUE(index.AddKey("a@x.org", 100));
    EXPECT_EQ(index.LastChange(), 100);
    ASSERT_TRUE(index.AppendSave());
    EXPECT_EQ(Plain(path), "a@x.org:1;");
    // Checks the raw bytes without the cipher class, which a round trip through it could not do.
    EXPECT_EQ(ReadText(path), Encrypted("a@x.org:1;"));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    index.AddCount("a@x.org", 1);
    ASSERT_TRUE(index.AddKey("b@x.org", 101));
    ASSERT_TRUE(index.AppendSave());
    std::string appended = Plain(path);
    // An append writes the key's new total, not the difference, and leaves the older entry in
    // place, so a later entry has to win on load.
    EXPECT_TRUE(appended == "a@x.org:1;a@x.org:2;b@x.org:1;" || appended == "a@x.org:1;b@x.org:1;a@x.org:2;")
        << appended;
    ASSERT_TRUE(index.Rewrite());
    std::string whole = Plain(path);
    EXPECT_EQ(whole.size(), std::string("a@x.org:2;b@x.org:1;").size()) << whole;
  }
  CCountIndexFile again(path.c_str(), 31);
  ASSERT_TRUE(again.Rewrite());  // an empty index loads the file
  EXPECT_EQ(again.GetCount("a@x.org"), 2);
  EXPECT_EQ(again.GetCount("b@x.org"), 1);
}

TEST(CountIndexFileTest, ATornEntryIsDroppedAndTheNextSaveRewrites) {
  TempDir dir;
  std::string path = dir / "counts.dat";
  WriteText(path, Encrypted("alice@x.org:4;bob@exa"));
  CCountIndexFile index(path.c_str(), 31);
  ASSERT_TRUE(index.Rewrite());
  EXPECT_EQ(index.GetCount("alice@x.org"), 4);
  EXPECT_EQ(index.EntryCount(), 1);
  // The second argument is not the count: the key starts at 1, as the reload below confirms.
  ASSERT_TRUE(index.AddKey("carol@x.org", 5));
  ASSERT_TRUE(index.AppendSave());
  std::string plain = Plain(path);
  EXPECT_EQ(plain.find("exa"), std::string::npos) << plain;
  CCountIndexFile again(path.c_str(), 31);
  ASSERT_TRUE(again.Rewrite());
  EXPECT_EQ(again.GetCount("alice@x.org"), 4);
  EXPECT_EQ(again.GetCount("carol@x.org"), 1);
}

TEST(CountIndexFileTest, KeysThatWouldBreakTheFileAreRefused) {
  TempDir dir;
  std::string path = dir / "counts.dat";
  CCountIndexFile index(path.c_str(), 31);
  // The colon and semicolon delimit entries in the file, so a key holding either would be split on
  // load. The longest accepted key is 255 characters.
  const char* refused[] = {"a;b:9@x.org", "a:b@x.org", "a\r\nb@x.org", "", nullptr};
  for (const char* key : refused) EXPECT_FALSE(index.AddKey(key, 1)) << (key != nullptr ? key : "null");
  EXPECT_FALSE(index.AddKey(std::string(256, 'a').c_str(), 1));
  EXPECT_TRUE(index.AddKey(std::string(255, 'a').c_str(), 1));
  EXPECT_TRUE(index.AddKey("ok@x.org", 1));
  ASSERT_TRUE(index.Rewrite());
  EXPECT_EQ(index.EntryCount(), 2);

  // A suffix is part of the key.
  CCountIndexFile suffixed((dir / "other.dat").c_str(), 7);
  suffixed.SetKeyForm(" ", "@x.org");
  ASSERT_TRUE(suffixed.AddKey("anna", 1));
  EXPECT_EQ(suffixed.GetCount("anna@x.org"), 1);
}

TEST(CountIndexFileTest, RemovingTheLastKeyDeletesTheFileAndRemovalsStay) {
  TempDir dir;
  std::string path = dir / "counts.dat";
  CCountIndexFile index(path.c_str(), 31);
  ASSERT_TRUE(index.AddKey("a@x.org", 1));
  ASSERT_TRUE(index.AddKey("b@x.org", 1));
  ASSERT_TRUE(index.AppendSave());
  ASSERT_TRUE(index.RemoveKey("a@x.org"));
  ASSERT_TRUE(index.AppendSave());
  // An append cannot take an entry out, so the save after a removal has to write the file anew.
  EXPECT_EQ(Plain(path), "b@x.org:1;");
  // Unlike RemoveKey above, this reaches the disk with no save call after it.
  ASSERT_TRUE(index.Remove("b@x.org"));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(index.RemoveKey("b@x.org"));
}

}  // namespace
}  // namespace vireloft
