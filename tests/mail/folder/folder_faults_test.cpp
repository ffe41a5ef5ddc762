/*
 * Breaks one write, sync or rename at a time while a mail folder is being changed, and checks that
 * the change is all or nothing. For each operation a first run without faults counts the calls it
 * makes; then every one of them is failed in turn on a freshly built folder. The folder's messages
 * are read before and after through separate folder objects, so the comparison rests on what is on
 * disk.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "shared/mail/folder/mail_folder.h"
#include "tests/mail/folder/folder_test_util.h"
#include "tests/testutil/fault_env.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::FaultEnv;
using testing::LoadMessage;
using testing::MessageText;
using testing::ReadBack;
using testing::TempDir;

// What a reader sees of a folder: per message uid, flags, size and text.
struct Message {
  uint32_t uid;
  int flags;
  std::string text;
  // Comparing two snapshots with == uses this for each pair, so a missing or reordered message
  // shows up too.
  bool operator==(const Message& other) const {
    return uid == other.uid && flags == other.flags && text == other.text;
  }
};

// Opens the folder anew, so nothing that a failed operation left in memory can hide a loss.
std::vector<Message> Snapshot(const std::string& path) {
  CMailFolder folder;
  EXPECT_EQ(folder.Init(path.c_str(), "Inbox", false, 1), 0);
  std::vector<Message> messages;
  for (int seq = 1; seq <= folder.Count(); ++seq) {
    uint32_t uid = folder.UidAt(uint32_t(seq));
    messages.push_back({uid, folder.FlagsByUid(uid), ReadBack(folder, uid)});
  }
  EXPECT_FALSE(folder.Damaged()) << "an entry points past the next free block";
  return messages;
}

// A folder of three messages, one removed, so that a compaction is due.
void MakeFolder(const std::string& path) {
  CMailFolder folder;
  ASSERT_EQ(folder.Init(path.c_str(), "Inbox", true, 1), 0);
  for (int i = 0; i < 3; ++i) {
    // The middle message is far larger than its neighbours, so the folder mixes small and large
    // records.
    auto message = LoadMessage(MessageText(i == 1 ? 140000 : 3000, i));
    ASSERT_EQ(folder.AddMessage(1000, message.get(), 0, true, true), 0);
  }
  ASSERT_EQ(folder.RemoveByUid(3), 0);
  // Gives the folder an acl.dat, which none of the operations may disturb.
  ASSERT_EQ(folder.GetAcl()->SetRights("anna", "lr"), 0);
  ASSERT_TRUE(folder.Flush());
}

struct Operation {
  const char* name;
  // True when the call reported success.
  std::function<bool(CMailFolder&)> call;
};

// Fails the n-th write, sync or rename of each operation, for every n the
// operation reaches. Each failed call answers an error, and the folder
// reopened afterwards is the folder from before the call.
TEST(FolderFaultsTest, EveryFailedWriteSyncOrRenameLeavesTheFolderAsItWas) {
  std::vector<Operation> operations = {
      {"AddMessage",
       [](CMailFolder& f) {
         auto message = LoadMessage(MessageText(150000, 9));
         return f.AddMessage(0, message.get(), 0, true, true) == 0;
       }},
      {"MarkSeen", [](CMailFolder& f) { return f.MarkSeen(1) == 0; }},
      {"Expunge",
       [](CMailFolder& f) {
         // Two steps can fail here. If the flag was stored and the expunge then fails, the flag
         // has to be gone again as well.
         if (f.AddFlagsByUid(2, kMailDeleted) != 0) return false;
         return f.Expunge(nullptr, nullptr) == 0;
       }},
      {"Compact", [](CMailFolder& f) { return f.Compact(nullptr, true) > 0; }},
  };
  for (const Operation& operation : operations) {
    for (FaultEnv::Op op : {FaultEnv::kWrite, FaultEnv::kSync, FaultEnv::kRename}) {
      int total = 0;
      {
        TempDir dir;
        std::string path = dir / "box/";
        MakeFolder(path);
        FaultEnv env;
        platform::ScopedEnv scoped(&env);
        CMailFolder folder;
        ASSERT_EQ(folder.Init(path.c_str(), "Inbox", false, 1), 0);
        folder.SetPauses(MailFolderPauses{0, 0, 0, 0});
        // Called before the count is taken, so that calls made by opening the folder are not put
        // down to the operation.
        folder.Count();
        int before = env.Count(op);
        ASSERT_TRUE(operation.call(folder)) << operation.name;
        total = env.Count(op) - before;
      }
      // With a total of 0 the loop below would test nothing and still pass.
      ASSERT_GT(total, 0) << operation.name << " " << FaultEnv::OpName(op);
      for (int n = 1; n <= total; ++n) {
        TempDir dir;
        std::string path = dir / "box/";
        MakeFolder(path);
        std::vector<Message> earlier = Snapshot(path);
        {
          FaultEnv env;
          platform::ScopedEnv scoped(&env);
          CMailFolder folder;
          ASSERT_EQ(folder.Init(path.c_str(), "Inbox", false, 1), 0);
          folder.SetPauses(MailFolderPauses{0, 0, 0, 0});
          folder.Count();
          // Odd calls fail with a full disk and even ones with an I/O error, so both are met when
          // there are at least two calls.
          env.FailNth(op, n, n % 2 == 0 ? EIO : ENOSPC);
          EXPECT_FALSE(operation.call(folder)) << operation.name << " " << FaultEnv::OpName(op) << " " << n;
          // The fault is lifted before Release, so that closing the folder runs normally and could
          // store a half-made change if one were left.
          env.FailNth(op, 0, 0);
          folder.Release();
        }
        EXPECT_EQ(Snapshot(path), earlier) << operation.name << " " << FaultEnv::OpName(op) << " " << n;
        EXPECT_EQ(testing::ReadText(path + "acl.dat"), "anna lr");
      }
    }
  }
}

}  // namespace
}  // namespace vireloft
