/*
 * Checks the file-backed user store: adding, replacing, deleting, walking, compacting, and opening
 * after damage or a failed write. Most tests that look at stored data close the store by ending
 * its scope and open the folder again, so that nothing is answered from memory. Users are handed
 * to the store by AddUser, while loaded users belong to the caller. The last part counts the
 * writes of one flush, then repeats that flush with one of those writes failing and looks for lost
 * users.
 */
#include "shared/mail/users/user_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/testutil/fault_env.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::FaultEnv;
using testing::TempDir;

// pad sets the length of the note and so the size of the record. The caller owns the user until
// AddUser takes it.
CStoredUser* NewUser(const std::string& name, size_t pad = 10) {
  auto* user = new CStoredUser();
  user->SetField("u", name.c_str());
  user->SetField("e", (name + "@example.com").c_str());
  user->SetField("note", std::string(pad, 'n').c_str());
  return user;
}

std::string Note(CStoredUser* user) {
  const char* note = user != nullptr ? user->GetField("note") : nullptr;
  return note != nullptr ? note : "<none>";
}

// Runs check in a new process and answers its exit status.
template <typename F>
int InChild(F check) {
  // The child ends with _exit, which runs none of the exit handlers or static destructors
  // inherited from the parent. A failed gtest check in the child would not reach the parent, so
  // check reports by number.
  pid_t child = ::fork();
  if (child == 0) ::_exit(check());
  int status = 0;
  ::waitpid(child, &status, 0);
  // 99 stands for a child that did not exit by itself, for example one killed by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(UserStoreTest, ManyUsersReopenWhole) {
  TempDir dir;
  {
    // Flush is not called, so closing the store at the end of the scope has to bring everything to
    // disk.
    CUserStore store;
    ASSERT_EQ(store.Open(dir.path().c_str(), "users"), 0);
    for (int i = 0; i < 5000; ++i) {
      CStoredUser* user = NewUser("user" + std::to_string(i), size_t(i % 300));
      ASSERT_TRUE(store.AddUser(user));
      // AddUser takes the pointer by reference and clears it once the store has the user.
      EXPECT_EQ(user, nullptr);
    }
    // Every 50th user outgrows its old record: the note of user4950 goes from 150 to 6,450
    // characters.
    for (int i = 0; i < 5000; i += 50) {
      std::unique_ptr<CStoredUser> user(store.LoadUser(("user" + std::to_string(i)).c_str(), true));
      ASSERT_TRUE(user);
      user->SetField("note", std::string(1500 + size_t(i), 'g').c_str());
      ASSERT_TRUE(store.SaveUser(user.get()));
    }
  }
  int status = InChild([&dir] {
    CUserStore store;
    if (store.Open(dir.path().c_str(), "users") != 0) return 1;
    if (store.Count() != 5000) return 2;
    for (int i = 0; i < 5000; ++i) {
      // Looked up in capitals, although the names were added in small letters, so keys must match
      // without regard to case.
      std::unique_ptr<CStoredUser> user(store.LoadUser(("USER" + std::to_string(i)).c_str(), true));
      std::string expected =
          i % 50 == 0 ? std::string(1500 + size_t(i), 'g') : std::string(size_t(i % 300), 'n');
      if (Note(user.get()) != expected) return 3;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// Adding a user under a key already in use replaces the data in place. The same first block and an
// unchanged number of index records show it, even though the note grew from 10 to 2,000
// characters. first is loaded before the second add, so it keeps the old block number for the
// comparison.
TEST(UserStoreTest, AddOverExistingKeyReusesChain) {
  TempDir dir;
  CUserStore store;
  ASSERT_EQ(store.Open(dir.path().c_str(), "users"), 0);
  CStoredUser* user = NewUser("bob");
  ASSERT_TRUE(store.AddUser(user));
  std::unique_ptr<CStoredUser> first(store.LoadUser("bob", true));
  uint64_t records = store.KeyIndex()->Store()->RecordCount();
  CStoredUser* again = NewUser("bob", 2000);
  ASSERT_TRUE(store.AddUser(again));
  std::unique_ptr<CStoredUser> second(store.LoadUser("bob", true));
  EXPECT_EQ(second->dataBlock, first->dataBlock);
  EXPECT_EQ(store.KeyIndex()->Store()->RecordCount(), records);
  EXPECT_EQ(Note(second.get()), std::string(2000, 'n'));
  EXPECT_EQ(store.Count(), 1);
}

// A user without a name has no key, and a name of 256 characters is too long for one. Both must be
// refused before anything is written, which is why both stores still hold no records.
TEST(UserStoreTest, RefusedUsersWriteNothing) {
  TempDir dir;
  CUserStore store;
  ASSERT_EQ(store.Open(dir.path().c_str(), "users"), 0);
  CStoredUser* nameless = new CStoredUser();
  nameless->SetField("e", "x@example.com");
  EXPECT_FALSE(store.AddUser(nameless));
  CStoredUser* longKey = NewUser(std::string(256, 'k'));
  EXPECT_FALSE(store.AddUser(longKey));
  EXPECT_EQ(store.DataStore()->RecordCount(), 0u);
  EXPECT_EQ(store.KeyIndex()->Store()->RecordCount(), 0u);
}

TEST(UserStoreTest, DeletedUserSkippedButLoadable) {
  TempDir dir;
  CUserStore store;
  ASSERT_EQ(store.Open(dir.path().c_str(), "users"), 0);
  for (const char* name : {"ann", "bob", "cid"}) {
    CStoredUser* user = NewUser(name);
    ASSERT_TRUE(store.AddUser(user));
  }
  EXPECT_EQ(store.Count(), 3);
  // DeleteUser works on a loaded user, and the record stays in the store. The second argument of
  // LoadUser decides whether such a user is still found: true asks for active users only.
  std::unique_ptr<CStoredUser> bob(store.LoadUser("bob", true));
  ASSERT_TRUE(store.DeleteUser(bob.get()));
  EXPECT_EQ(store.Count(), 2);
  std::unique_ptr<CStoredUser> first(store.First());
  // Next continues from the user it is given and returns null after the last one; the deleted user
  // between the two is passed over.
  std::unique_ptr<CStoredUser> second(store.Next(first.get()));
  EXPECT_STREQ(first->GetField("u"), "ann");
  EXPECT_STREQ(second->GetField("u"), "cid");
  EXPECT_EQ(store.Next(second.get()), nullptr);
  EXPECT_EQ(store.LoadUser("bob", true), nullptr);
  std::unique_ptr<CStoredUser> deleted(store.LoadUser("bob", false));
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(deleted->IsActive());
  CStoredUser into;
  // -3 means not found, both for an unknown name and for a deleted user when only active ones are
  // wanted.
  EXPECT_EQ(store.LoadUserInto("bob", &into, true), -3);
  EXPECT_EQ(store.LoadUserInto("bob", &into, false), 0);
  EXPECT_EQ(store.LoadUserInto("nobody", &into, false), -3);
  // The load before this one succeeded. The failed one must not leave its block number behind, or
  // a later save could hit the wrong record.
  EXPECT_EQ(into.dataBlock, 0u);
}

// A user whose first chunk does not read is left out, and the walk goes on.
TEST(UserStoreTest, UnreadableUserIsSkipped) {
  TempDir dir;
  {
    CUserStore store;
    ASSERT_EQ(store.Open(dir.path().c_str(), "users"), 0);
    for (const char* name : {"ann", "bob", "cid"}) {
      CStoredUser* user = NewUser(name);
      ASSERT_TRUE(store.AddUser(user));
    }
  }
  // Spoil bob's chunk marker (the second 1,024-byte chunk: blocks 18..).
  {
    // Opened for reading and writing so that the file is not truncated. With 64-byte blocks
    // numbered from 1, block 18 starts at byte 17 * 64 = 1,088, which is one block plus the 1,024
    // bytes of the first chunk.
    std::fstream data(dir.path() + "/usersdentrydata0000.bid",
                      std::ios::in | std::ios::out | std::ios::binary);
    data.seekp(17 * 64);
    data.write("XXXX", 4);
  }
  CUserStore store;
  ASSERT_EQ(store.Open(dir.path().c_str(), "users"), 0);
  EXPECT_EQ(store.LoadUser("bob", false), nullptr);
  CStoredUser into;
  // -2 tells a record that is found but cannot be read from the -3 of a missing one.
  EXPECT_EQ(store.LoadUserInto("bob", &into, false), -2);
  EXPECT_EQ(store.Count(), 2);
  std::unique_ptr<CStoredUser> first(store.First());
  std::unique_ptr<CStoredUser> second(store.Next(first.get()));
  ASSERT_TRUE(second);
  EXPECT_STREQ(second->GetField("u"), "cid");
}

TEST(UserStoreTest, CompactByEmail) {
  TempDir dir;
  // The compacted copy is made beside the store, under its path with "compact" added. A subfolder
  // keeps that copy inside the temporary folder, where it is removed with the rest.
  std::string folder = dir.path() + "/store";
  std::filesystem::create_directory(folder);
  {
    CUserStore store;
    ASSERT_EQ(store.Open(folder.c_str(), "users"), 0);
    for (const char* name : {"ann", "bob", "cid"}) {
      CStoredUser* user = NewUser(name);
      ASSERT_TRUE(store.AddUser(user));
    }
    std::unique_ptr<CStoredUser> bob(store.LoadUser("bob", true));
    ASSERT_TRUE(store.DeleteUser(bob.get()));
    // true makes the e-mail address the key of the copy. Afterwards this store object finds no
    // users any more; the copy has to be opened on its own.
    ASSERT_EQ(store.Compact(true), 0);
    EXPECT_EQ(store.LoadUser("ann", false), nullptr);
  }
  CUserStore copy;
  ASSERT_EQ(copy.Open((folder + "compact").c_str(), "users"), 0);
  std::unique_ptr<CStoredUser> ann(copy.LoadUser("Ann@Example.com", true));
  ASSERT_TRUE(ann);
  EXPECT_STREQ(ann->GetField("u"), "ann");
  // The deleted user was not copied, so it is missing even when deleted users are asked for, and
  // the user name no longer works as a key.
  EXPECT_EQ(copy.LoadUser("bob@example.com", false), nullptr);
  EXPECT_EQ(copy.LoadUser("ann", false), nullptr);
  EXPECT_EQ(copy.Count(), 2);
  // A second compaction finds the folder in use.
  CUserStore again;
  ASSERT_EQ(again.Open(folder.c_str(), "users"), 0);
  // -7 because the target folder exists from the first run. A refused compaction leaves the store
  // open and usable, as the load below shows.
  EXPECT_EQ(again.Compact(false), -7);
  std::unique_ptr<CStoredUser> still(again.LoadUser("ann", true));
  EXPECT_TRUE(still);
}

TEST(UserStoreTest, DamagedJournalIsDiscardedAndSoundOneReplayed) {
  TempDir dir;
  {
    CUserStore store;
    ASSERT_EQ(store.Open(dir.path().c_str(), "users"), 0);
    CStoredUser* user = NewUser("ann");
    ASSERT_TRUE(store.AddUser(user));
  }
  // The file starts like a journal, but the rest does not make one. Open must drop and remove it
  // without touching the user already stored.
  std::ofstream(dir.path() + "/users.jnl") << "VRJ1 not a journal";
  CUserStore store;
  ASSERT_EQ(store.Open(dir.path().c_str(), "users"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/users.jnl"));
  std::unique_ptr<CStoredUser> ann(store.LoadUser("ann", true));
  EXPECT_TRUE(ann);
}

// An index of order 4 splits often: a thousand users make more nodes than
// the index keeps cached.
void WriteSmallOrderHeader(const std::string& folder) {
  const unsigned char header[12] = {0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0};
  std::ofstream(folder + "/usersiidx.bih", std::ios::binary).write(reinterpret_cast<const char*>(header), 12);
}

// Adds count users from first on; answers the names the store took.
std::vector<std::string> AddUsers(CUserStore& store, int first, int count) {
  std::vector<std::string> taken;
  for (int i = first; i < first + count; ++i) {
    std::string name = "user" + std::to_string(i);
    CStoredUser* user = NewUser(name, size_t(i % 40));
    if (store.AddUser(user)) taken.push_back(name);
  }
  return taken;
}

// The store every failed flush starts from: 1,200 users, flushed, built
// once and copied for each run.
struct FlushBase {
  TempDir dir;
  std::string folder;
  std::vector<std::string> names;
  // Writes the flush of 300 more users makes.
  int flushWrites = 0;
  unsigned seed = 0;
  // The writes failed in turn: the first and last three and a seeded sample.
  std::vector<int> failures;
};

// Must equal the number of suites at the end of the file, which pass 0 to 7. With fewer suites
// some sampled writes would never be failed.
constexpr int kFlushShards = 8;
// With the first and last three writes added, at most 206 writes are failed, which is 26 at most
// for one shard.
constexpr size_t kSampledWrites = 200;

// Copies the base store into a new folder under dir; answers its path.
std::string CopyBase(const FlushBase& base, const TempDir& dir) {
  std::string folder = dir.path() + "/store";
  std::filesystem::copy(base.folder, folder, std::filesystem::copy_options::recursive);
  return folder;
}

// Built on the first call and then shared within the process. When a step fails the base is
// returned half filled, and the checks at the start of the test catch that by its counts.
const FlushBase& SharedFlushBase() {
  static const std::unique_ptr<FlushBase> shared = [] {
    auto base = std::make_unique<FlushBase>();
    base->folder = base->dir.path() + "/store";
    std::filesystem::create_directory(base->folder);
    WriteSmallOrderHeader(base->folder);
    {
      CUserStore store;
      if (store.Open(base->folder.c_str(), "users") != 0) return base;
      base->names = AddUsers(store, 0, 1200);
      if (!store.Flush()) return base;
    }
    {
      TempDir dir;
      std::string folder = CopyBase(*base, dir);
      // A trial run on a copy counts the writes. The environment is put in place before the store
      // opens, so that the store's file calls go through it.
      FaultEnv env;
      platform::ScopedEnv scoped(&env);
      CUserStore store;
      if (store.Open(folder.c_str(), "users") != 0) return base;
      AddUsers(store, 1200, 300);
      // Taken after the adds, so that only the writes of Flush are counted. The test adds the same
      // 300 users to the same base, so write n here is write n there. A change to one side must be
      // made on the other.
      int before = env.Count(FaultEnv::kWrite);
      if (!store.Flush()) return base;
      base->flushWrites = env.Count(FaultEnv::kWrite) - before;
    }
    const char* seedText = std::getenv("VIRELOFT_FLUSH_FAULT_SEED");
    // By default the day's number: the shards of one run, each its own
    // process, fail the same sample, and the next day samples anew.
    base->seed = seedText != nullptr && *seedText != '\0' ? unsigned(std::strtoul(seedText, nullptr, 10))
                                                          : unsigned(std::time(nullptr) / 86400);
    std::vector<int> all;
    for (int n = 1; n <= base->flushWrites; ++n) all.push_back(n);
    std::mt19937 random(base->seed);
    std::shuffle(all.begin(), all.end(), random);
    // A flush with 200 writes or fewer keeps all of them.
    all.resize(std::min(all.size(), kSampledWrites));
    std::set<int> failures(all.begin(), all.end());
    // The set drops numbers already sampled and sorts the rest. For 1,000 writes this adds 1, 2,
    // 3, 998, 999 and 1000; the check below skips numbers under 1 when there are fewer than three
    // writes.
    for (int n : {1, 2, 3, base->flushWrites - 2, base->flushWrites - 1, base->flushWrites})
      if (n >= 1) failures.insert(n);
    base->failures.assign(failures.begin(), failures.end());
    std::printf("Failed-flush writes sampled with seed %u (VIRELOFT_FLUSH_FAULT_SEED=%u repeats them)\n",
                base->seed, base->seed);
    return base;
  }();
  return *shared;
}

// Each shard fails every kFlushShards-th of the sampled writes, so CTest can
// run the shards side by side.
class FailedFlushTest : public ::testing::TestWithParam<int> {};

// For each of its writes the shard starts from a fresh copy, lets that write fail during a flush,
// goes on using the store, flushes again and reopens it. Every user that AddUser accepted must
// still be there.
TEST_P(FailedFlushTest, LosesNoAcknowledgedUser) {
  const FlushBase& base = SharedFlushBase();
  // Without these checks a base that could not be built would leave nothing to fail, and the test
  // would pass without testing.
  ASSERT_EQ(base.names.size(), 1200u);
  ASSERT_GT(base.flushWrites, 2);
  ASSERT_GE(base.failures.size(), std::min<size_t>(kSampledWrites, size_t(base.flushWrites)));
  // Shard 3 takes the entries 3, 11, 19 and so on.
  for (size_t i = size_t(GetParam()); i < base.failures.size(); i += kFlushShards) {
    const int n = base.failures[i];
    SCOPED_TRACE("failed write " + std::to_string(n) + " of " + std::to_string(base.flushWrites) + ", seed " +
                 std::to_string(base.seed));
    TempDir dir;
    const std::string folder = CopyBase(base, dir);
    // Starts with the 1,200 users of the base and grows with each accepted user, to 2,100 when all
    // are taken.
    std::vector<std::string> acknowledged = base.names;
    {
      FaultEnv env;
      platform::ScopedEnv scoped(&env);
      CUserStore store;
      ASSERT_EQ(store.Open(folder.c_str(), "users"), 0);
      for (const auto& name : AddUsers(store, 1200, 300)) acknowledged.push_back(name);
      // Set after the adds, so that counting starts with the flush.
      env.FailNth(FaultEnv::kWrite, n, EFBIG);
      // The result is not checked: what matters is that no user is lost, whatever Flush answers.
      store.Flush();
      // Ends the failing, so that the later writes and the next flush can succeed.
      env.FailNth(FaultEnv::kWrite, 0, 0);
      // Use goes on: everything taken so far is found, new users are taken.
      for (const auto& name : acknowledged) {
        std::unique_ptr<CStoredUser> user(store.LoadUser(name.c_str(), true));
        ASSERT_TRUE(user) << name << " before the next flush";
      }
      // The names start after those used so far, so each one is a new user and not a replacement.
      std::vector<std::string> later = AddUsers(store, 1500, 600);
      EXPECT_EQ(later.size(), 600u);
      for (const auto& name : later) acknowledged.push_back(name);
      ASSERT_TRUE(store.Flush());
    }
    // A new store, opened after the first one has closed and without the failing environment, sees
    // only what reached the disk.
    CUserStore store;
    ASSERT_EQ(store.Open(folder.c_str(), "users"), 0);
    // Misses are counted instead of ending the test at the first, so a failure shows how many
    // users were lost.
    int missing = 0;
    for (const auto& name : acknowledged) {
      std::unique_ptr<CStoredUser> user(store.LoadUser(name.c_str(), true));
      if (!user) ++missing;
    }
    EXPECT_EQ(missing, 0);
    // The names alone would not reveal extra or doubled entries, but the count does.
    EXPECT_EQ(store.Count(), int(acknowledged.size()));
  }
}

// Each suite passes one start index to the test; the values together must cover 0 to kFlushShards
// - 1.
INSTANTIATE_TEST_SUITE_P(Shard0, FailedFlushTest, ::testing::Values(0));
INSTANTIATE_TEST_SUITE_P(Shard1, FailedFlushTest, ::testing::Values(1));
INSTANTIATE_TEST_SUITE_P(Shard2, FailedFlushTest, ::testing::Values(2));
INSTANTIATE_TEST_SUITE_P(Shard3, FailedFlushTest, ::testing::Values(3));
INSTANTIATE_TEST_SUITE_P(Shard4, FailedFlushTest, ::testing::Values(4));
INSTANTIATE_TEST_SUITE_P(Shard5, FailedFlushTest, ::testing::Values(5));
INSTANTIATE_TEST_SUITE_P(Shard6, FailedFlushTest, ::testing::Values(6));
INSTANTIATE_TEST_SUITE_P(Shard7, FailedFlushTest, ::testing::Values(7));

}  // namespace
}  // namespace vireloft
