/*
 * Runs a mail folder through compaction, repair, export and recovery at open, each in a temporary
 * directory, then compares messages, counters and the names left on disk. Box opens the folder and
 * stores generated messages; ReadBack fetches them again for comparison with the text that Add
 * returned. Several tests close the folder, change its files by hand and open it with a second
 * object, because recovery happens in Init. Others run Compact on a thread while the folder is
 * being changed. Listing the parent directory shows whether a compaction left its shadow or backup
 * behind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shared/base/threads/thread_base.h"
#include "shared/mail/folder/folder_store_bridge.h"
#include "shared/mail/folder/mail_folder.h"
#include "shared/mail/message/email_message.h"
#include "tests/mail/folder/folder_test_util.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::Generated;
using testing::LoadMessage;
using testing::MessageText;
using testing::ReadBack;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

namespace fs = std::filesystem;

// A folder created under root, with its pauses set to zero until a test sets others. The path ends
// in a slash, so tests append file names to it directly. Shadow and backup are siblings of the
// folder: for the name box they are root/boxcompact and root/boxbackup.
struct Box {
  Box(const std::string& root, const char* name, const char* display = "Inbox") {
    path = root + "/" + name + "/";
    EXPECT_EQ(folder.Init(path.c_str(), display, true, 1), 0);
    folder.SetPauses(MailFolderPauses{0, 0, 0, 0});
  }
  // Returns the text the message generates, because that, not the raw input, is what ReadBack has
  // to give. Uids count up from 1 in a new folder, so the n-th Add gets uid n, and a test that
  // collects the texts finds it at index n - 1.
  std::string Add(size_t size, int seed, uint32_t flags = 0) {
    auto message = LoadMessage(MessageText(size, seed));
    std::string text = Generated(*message);
    EXPECT_EQ(folder.AddMessage(1000, message.get(), flags, true, false), 0);
    return text;
  }
  std::string path;
  CMailFolder folder;
};

// Lists one level only. The set makes comparisons independent of directory order, and a missing
// root throws, which fails the test.
std::set<std::string> Entries(const std::string& root) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(root)) names.insert(entry.path().filename().string());
  return names;
}

TEST(FolderMaintenanceTest, NeedsCompactionCountsRemovedMessagesAndBytes) {
  // Count and bytes must both be high enough. Nine messages of 230000 are about 2070000 bytes but
  // too few; ten of 90000 are about 900000 bytes, too little; ten of 106000 pass both at about
  // 1060000.
  struct Case {
    int removed;
    size_t size;
    bool due;
  } cases[] = {{9, 230000, false}, {10, 106000, true}, {10, 90000, false}};
  for (const Case& c : cases) {
    TempDir dir;
    Box box(dir.path(), "box");
    for (int i = 0; i < c.removed; ++i) box.Add(c.size, i);
    for (int i = 1; i <= c.removed; ++i) ASSERT_EQ(box.folder.RemoveByUid(uint32_t(i)), 0);
    EXPECT_EQ(box.folder.NeedsCompaction(), c.due) << c.removed << " x " << c.size;
  }
}

TEST(FolderMaintenanceTest, CompactionKeepsUidsFlagsInfoAndTheAccessList) {
  TempDir dir;
  Box box(dir.path(), "box");
  std::vector<std::string> texts;
  // Uid 3 is big enough to need more than one record. Uid 5 is stored as seen and gets its info
  // value below, so one message shows that both survive the copy.
  for (int i = 0; i < 6; ++i)
    texts.push_back(box.Add(i == 2 ? 300000 : 5000, i, i == 4 ? uint32_t(kMailSeen) : 0u));
  ASSERT_EQ(box.folder.RemoveByUid(2), 0);
  ASSERT_EQ(box.folder.SetInfoByUid(5, 77), 0);
  ASSERT_EQ(box.folder.GetAcl()->SetRights("anna", "lr"), 0);
  ASSERT_TRUE(box.folder.Flush());
  // In IMAP a changed validity makes clients discard what they know by uid, so a compaction must
  // keep this value along with the uids.
  uint32_t validity = box.folder.UidValidity();
  uint64_t before = fs::file_size(box.path + "emailentrydata0000.bid");
  EXPECT_GT(box.folder.Compact(nullptr, true), 0u);
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"box"});
  EXPECT_EQ(box.folder.Count(), 5);
  EXPECT_EQ(box.folder.RemovedCount(), 0u);
  EXPECT_EQ(box.folder.UidValidity(), validity);
  // Six adds used uids 1 to 6. The gap at 2 is not closed by renumbering, and the next uid does
  // not fall back to the count.
  EXPECT_EQ(box.folder.NextUid(), 7u);
  for (uint32_t uid : {1u, 3u, 4u, 5u, 6u}) EXPECT_EQ(ReadBack(box.folder, uid), texts[uid - 1]) << uid;
  EXPECT_EQ(box.folder.FlagsByUid(5), int(kMailSeen));  // the copy cleared recent
  EXPECT_EQ(box.folder.InfoByUid(5), 77);
  EXPECT_EQ(ReadText(box.path + "acl.dat"), "anna lr");
  EXPECT_LE(fs::file_size(box.path + "emailentrydata0000.bid"), before);
  EXPECT_FALSE(box.folder.NeedsCompaction());
}

// Folders whose names end in the maintenance words belong to nobody but
// themselves: opening, creating and compacting a folder leaves them alone.
TEST(FolderMaintenanceTest, FoldersNamedLikeSiblingsAreNeverTouched) {
  for (const char* word : {"backup", "compact", "repair"}) {
    SCOPED_TRACE(word);
    TempDir dir;
    std::string other;
    {
      // Archivebackup and Archivecompact are exactly the names that the folder Archive uses for
      // its own backup and shadow. This sibling carries no maintenance marker, which is what sets
      // it apart from a leftover.
      Box sibling(dir.path(), (std::string("Archive") + word).c_str(), "Other");
      other = sibling.Add(3000, 7);
      ASSERT_TRUE(sibling.folder.Flush());
    }
    const std::string siblingPath = dir.path() + "/Archive" + word + "/";
    {
      // created new beside it, filled, compacted and opened again
      Box box(dir.path(), "Archive");
      // Zero shows that creating Archive did not take the sibling for a backup to restore, which
      // would have brought its message along.
      EXPECT_EQ(box.folder.Count(), 0);
      box.Add(2000, 1);
      box.Add(2000, 2);
      ASSERT_EQ(box.folder.RemoveByUid(1), 0);
      ASSERT_TRUE(box.folder.Flush());
      // The result is not checked, since the shadow's name may be taken by the sibling. The count
      // of 1 below holds either way, as uid 1 was removed beforehand.
      box.folder.Compact(nullptr, true);
    }
    CMailFolder again;
    ASSERT_EQ(again.Init((dir.path() + "/Archive/").c_str(), "Inbox", false, 1), 0);
    EXPECT_EQ(again.Count(), 1);
    CMailFolder sibling;
    ASSERT_EQ(sibling.Init(siblingPath.c_str(), "Other", false, 1), 0);
    ASSERT_EQ(sibling.Count(), 1);
    EXPECT_EQ(ReadBack(sibling, 1), other);
  }
}

// A compaction cut off after its shadow was made: the next open removes the
// shadow, because the folder's marker names it.
TEST(FolderMaintenanceTest, ACutOffCompactionIsCleanedUpOnOpen) {
  TempDir dir;
  {
    Box box(dir.path(), "box");
    box.Add(2000, 1);
    ASSERT_TRUE(box.folder.Flush());
  }
  // The folder was closed at the end of the block above, so the files made here are first seen by
  // the Init below.
  fs::create_directory(dir.path() + "/boxcompact");
  WriteText(dir.path() + "/boxcompact/maintenance.dat", "compact");
  WriteText(dir.path() + "/box/maintenance.dat", "compact");
  CMailFolder again;
  ASSERT_EQ(again.Init((dir.path() + "/box/").c_str(), "Inbox", false, 1), 0);
  EXPECT_EQ(again.Count(), 1);
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"box"});
  EXPECT_FALSE(fs::exists(dir.path() + "/box/maintenance.dat"));
}

// One message whose record no longer reads: the compaction goes on past
// it, leaves it out, drops the removed messages and keeps the folder marked
// damaged until a repair.
TEST(FolderMaintenanceTest, CompactionGoesOnPastAnUnreadableMessage) {
  TempDir dir;
  std::vector<std::string> texts;
  std::string path;
  {
    Box box(dir.path(), "box");
    path = box.path;
    for (int i = 0; i < 20; ++i) texts.push_back(box.Add(200, i));
    // Only about 2200 bytes are removed here, far below what makes a compaction due by size. The
    // records stay in the data file, so the 15th marker still belongs to uid 15.
    for (uint32_t uid = 1; uid <= 11; ++uid) ASSERT_EQ(box.folder.RemoveByUid(uid), 0);
    ASSERT_TRUE(box.folder.Flush());
  }
  // each message is one record; the 15th record's marker is spoilt
  std::string data = ReadText(path + "emailentrydata0000.bid");
  const std::string marker("\xab\xbf\xfa\xab", 4);
  size_t at = std::string::npos;
  // Starting one byte after the last hit moves the search to the next marker; the first pass
  // starts at 0.
  for (int n = 0; n < 15; ++n) at = data.find(marker, at == std::string::npos ? 0 : at + 1);
  ASSERT_NE(at, std::string::npos);
  // One byte is replaced in place, so the length of the file and the positions of the later
  // records stay the same.
  data[at] = 'X';
  WriteText(path + "emailentrydata0000.bid", data);

  CMailFolder folder;
  ASSERT_EQ(folder.Init(path.c_str(), "Inbox", false, 1), 0);
  folder.SetPauses(MailFolderPauses{0, 0, 0, 0});
  EXPECT_GT(folder.Compact(nullptr, true), 0u);
  EXPECT_EQ(folder.RemovedCount(), 0u);
  // Of 20 messages, 11 were removed and uid 15 cannot be read, which leaves 8.
  EXPECT_EQ(folder.Count(), 8);
  for (uint32_t uid = 12; uid <= 20; ++uid) {
    if (uid == 15) continue;
    EXPECT_EQ(ReadBack(folder, uid), texts[uid - 1]) << uid;
  }
  EXPECT_TRUE(folder.Damaged());
  // With no removed messages left to count, it is the damage that keeps the folder due.
  EXPECT_TRUE(folder.NeedsCompaction());
}

TEST(FolderMaintenanceTest, EmptyCompactionKeepsNextUidAndValidity) {
  TempDir dir;
  Box box(dir.path(), "box");
  box.Add(3000, 1);
  box.Add(3000, 2);
  ASSERT_EQ(box.folder.RemoveByUid(1), 0);
  ASSERT_EQ(box.folder.RemoveByUid(2), 0);
  ASSERT_EQ(box.folder.GetAcl()->SetRights("anna", "l"), 0);
  ASSERT_TRUE(box.folder.Flush());
  uint32_t validity = box.folder.UidValidity();
  // Zero means that no message was copied, not that nothing happened: a stopped compaction returns
  // 0 too. The file list below tells the two apart, since here the data file is gone.
  EXPECT_EQ(box.folder.Compact(nullptr, true), 0u);
  std::set<std::string> left = Entries(box.path);
  EXPECT_EQ(left, (std::set<std::string>{"acl.dat", "refmap.dat"}));
  CMailFolder again;
  ASSERT_EQ(again.Init(box.path.c_str(), "Inbox", false, 1), 0);
  // With no message left to derive it from, the next uid has to come from the index. Starting
  // again at 1 would give used uids to new mail under the same validity.
  EXPECT_EQ(again.NextUid(), 3u);
  EXPECT_EQ(again.UidValidity(), validity);
  auto message = LoadMessage(MessageText(100, 3));
  ASSERT_EQ(again.AddMessage(0, message.get(), 0, true, false), 0);
  EXPECT_EQ(again.MaxUid(), 3u);
}

class StoppedWorker : public CThreadBase {
 public:
  // The stop is requested before Compact gets the worker, so the compaction finds it already set
  // and the test needs no timing.
  StoppedWorker() : CThreadBase("stopped") { RequestStop(); }
};

TEST(FolderMaintenanceTest, StoppedCompactionLeavesTheFolderUnchanged) {
  TempDir dir;
  Box box(dir.path(), "box");
  std::string kept = box.Add(4000, 1);
  box.Add(4000, 2);
  ASSERT_EQ(box.folder.RemoveByUid(2), 0);
  // Taken after the removal, so the comparison below finds any change the stopped compaction made
  // to the index.
  std::string refmap = ReadText(box.path + "refmap.dat");
  StoppedWorker worker;
  EXPECT_EQ(box.folder.Compact(&worker, true), 0u);
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"box"});
  EXPECT_EQ(ReadText(box.path + "refmap.dat"), refmap);
  EXPECT_EQ(box.folder.RemovedCount(), 1u);
  EXPECT_EQ(ReadBack(box.folder, 1), kept);
}

TEST(FolderMaintenanceTest, ChangesDuringACompactionReachTheNewFolder) {
  TempDir dir;
  Box box(dir.path(), "box");
  for (int i = 0; i < 8; ++i) box.Add(3000, i);
  // Set only after the adds, to stretch the compaction so that the changes below can fall into it.
  box.folder.SetPauses(MailFolderPauses{0, 15, 0, 0});
  std::thread compaction([&] { box.folder.Compact(nullptr, true); });
  // The wait makes an overlap likely, but no check depends on how far the compaction has come.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  // Whether or not the message was copied yet, the compacted folder ends
  // with the final state.
  EXPECT_EQ(box.folder.AddFlagsByUid(1, 0x20), 0);
  EXPECT_EQ(box.folder.SetInfoByUid(8, 5), 0);
  EXPECT_EQ(box.folder.RemoveByUid(2), 0);
  EXPECT_EQ(box.folder.RemoveByUid(7), 0);
  auto message = LoadMessage(MessageText(2000, 50));
  EXPECT_EQ(box.folder.AddMessage(0, message.get(), 0, false, false), 0);
  compaction.join();
  // Eight messages, less the two removed, plus the one added meanwhile.
  EXPECT_EQ(box.folder.Count(), 7);
  // Sequence numbers start at 1, so 0 means that the uid is not in the folder.
  EXPECT_EQ(box.folder.SeqOfUid(2), 0u);
  EXPECT_EQ(box.folder.SeqOfUid(7), 0u);
  EXPECT_EQ(box.folder.FlagsByUid(1) & 0x20, 0x20);
  EXPECT_EQ(box.folder.InfoByUid(8), 5);
  EXPECT_NE(ReadBack(box.folder, 9), "<unreadable>");
}

TEST(FolderMaintenanceTest, ExpungeCancelsARunningCompaction) {
  TempDir dir;
  Box box(dir.path(), "box");
  for (int i = 0; i < 6; ++i) box.Add(3000, i);
  ASSERT_EQ(box.folder.MarkDeleted(3), 0);
  box.folder.SetPauses(MailFolderPauses{0, 100, 0, 0});
  // Starts at 1 so that the 0 expected below can only come from Compact.
  uint64_t result = 1;
  std::thread compaction([&] { result = box.folder.Compact(nullptr, true); });
  // The expunge comes once the compaction runs, whenever its thread starts:
  // the compaction's folder is there from its start.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(dir.path() + "/boxcompact") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(box.folder.Expunge(nullptr, nullptr), 0);
  // The join must come before result is read, because the other thread writes it.
  compaction.join();
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"box"});
  EXPECT_EQ(box.folder.Count(), 5);
  // The expunged message still counts as removed, so the cancelled compaction did not replace the
  // folder.
  EXPECT_EQ(box.folder.RemovedCount(), 1u);
}

TEST(FolderMaintenanceTest, InitRecoversAnInterruptedSwap) {
  struct Case {
    const char* name;
    bool folder;
    bool backup;
    std::set<std::string> after;
  } cases[] = {
      {"folder missing: backup restored", false, true, {"box"}},
      {"both: backup removed", true, true, {"box"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string text;
    {
      Box box(dir.path(), "box");
      text = box.Add(2000, 1);
    }
    // a compaction marks the folder and its shadow when it starts
    WriteText(dir / "box/maintenance.dat", "compact");
    fs::create_directory(dir / "boxcompact");
    WriteText(dir / "boxcompact/maintenance.dat", "compact");
    // Copied before the folder is deleted, and after its marker was written, so the backup carries
    // the marker too.
    if (c.backup) fs::copy(dir / "box", dir / "boxbackup");
    if (!c.folder) fs::remove_all(dir / "box");
    CMailFolder folder;
    // Creating is allowed here, so a missing folder could also be answered with a new, empty one.
    // Reading the old text back shows that the backup was used instead.
    ASSERT_EQ(folder.Init((dir / "box/").c_str(), "Inbox", true, 1), 0) << c.name;
    EXPECT_EQ(Entries(dir.path()), c.after) << c.name;
    EXPECT_EQ(ReadBack(folder, 1), text) << c.name;
    EXPECT_FALSE(fs::exists(dir / "box/maintenance.dat")) << c.name;
  }
}

TEST(FolderMaintenanceTest, RepairRebuildsFromTheStoreAndKeepsExpungedMailGone) {
  TempDir dir(true);
  Box box(dir.path(), "box");
  std::vector<std::string> texts;
  texts.push_back(box.Add(4000, 1));
  texts.push_back(box.Add(6000, 2));
  texts.push_back(box.Add(200000, 3));  // two records
  texts.push_back(box.Add(4000, 4));
  texts.push_back(box.Add(150000, 5));  // two records, last in the store
  // An expunge leaves the message's record in the store until a compaction, so a rebuild from the
  // store must recognise it and not bring the message back.
  ASSERT_EQ(box.folder.MarkDeleted(2), 0);
  ASSERT_EQ(box.folder.Expunge(nullptr, nullptr), 0);
  ASSERT_EQ(box.folder.GetAcl()->SetRights("anna", "lr"), 0);
  ASSERT_TRUE(box.folder.Flush());
  ASSERT_EQ(box.folder.Repair(), 0);
  // the temporary e-mail store the messages went through is gone
  EXPECT_EQ(Entries(dir.path()), (std::set<std::string>{"box", "temp"}));
  EXPECT_EQ(Entries(dir / "temp"), std::set<std::string>{});
  EXPECT_EQ(box.folder.Count(), 4);
  // Compared as a set through UidAt, so the test does not fix the order or the uids that the
  // repair gives.
  std::set<std::string> found;
  for (uint32_t seq = 1; seq <= 4; ++seq) found.insert(ReadBack(box.folder, box.folder.UidAt(seq)));
  EXPECT_EQ(found, (std::set<std::string>{texts[0], texts[2], texts[3], texts[4]}));
  EXPECT_EQ(ReadText(box.path + "acl.dat"), "anna lr");
}

TEST(FolderMaintenanceTest, RepairWithoutItsTemporaryStoreLeavesTheFolder) {
  TempDir dir(true);
  Box box(dir.path(), "box");
  std::string one = box.Add(3000, 1);
  std::string two = box.Add(140000, 2);
  ASSERT_TRUE(box.folder.Flush());
  // A plain file takes the name of the directory the repair needs for its temporary store, so the
  // repair must fail before it touches the folder.
  WriteText(dir / "temp", "not a folder");
  EXPECT_NE(box.folder.Repair(), 0);
  EXPECT_EQ(Entries(dir.path()), (std::set<std::string>{"box", "temp"}));
  ASSERT_EQ(box.folder.Count(), 2);
  EXPECT_EQ(ReadBack(box.folder, 1), one);
  EXPECT_EQ(ReadBack(box.folder, 2), two);
}

TEST(FolderMaintenanceTest, RepairOfALostIndex) {
  TempDir dir(true);
  Box box(dir.path(), "box");
  std::string one = box.Add(3000, 1);
  std::string two = box.Add(140000, 2);
  box.folder.Close();
  fs::remove(box.path + "refmap.dat");
  CMailFolder again;
  ASSERT_EQ(again.Init(box.path.c_str(), "Inbox", false, 1), 0);
  again.SetPauses(MailFolderPauses{0, 0, 0, 0});
  // Init succeeds without the index, but shows an empty folder marked as damaged; the messages
  // come back only through Repair.
  EXPECT_EQ(again.Count(), 0);
  EXPECT_TRUE(again.Damaged());
  ASSERT_EQ(again.Repair(), 0);
  ASSERT_EQ(again.Count(), 2);
  EXPECT_EQ(ReadBack(again, again.UidAt(1)), one);
  EXPECT_EQ(ReadBack(again, again.UidAt(2)), two);
}

TEST(FolderMaintenanceTest, ExportWritesEmlFilesInsideTheTarget) {
  struct Case {
    const char* display;
    bool withName;
    std::set<std::string> files;
  } cases[] = {
      {"Inbox", true, {"Inbox_1.eml", "Inbox_2.eml", "Inbox_3.eml"}},
      {"Inbox", false, {"1.eml", "2.eml", "3.eml"}},
      {"../../x", true, {"______x_1.eml", "______x_2.eml", "______x_3.eml"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Box box(dir.path(), "box", c.display);
    std::vector<std::string> texts;
    for (int i = 0; i < 3; ++i) texts.push_back(box.Add(2000, i));
    std::string target = dir / "out/deep";
    // Two levels deep on purpose: an unchanged ../../x would lead out of the target into the
    // temporary directory itself, where the listing below would show it. Each dot and slash
    // becomes an underscore, six in all before the x.
    fs::create_directories(target);
    ASSERT_EQ(box.folder.Export(target.c_str(), c.withName, true), 0) << c.display;
    EXPECT_EQ(Entries(target), c.files) << c.display;
    EXPECT_EQ(Entries(dir.path()), (std::set<std::string>{"box", "out"})) << c.display;
    int seq = 0;
    // The set sorts by name, which matches the order of adding only while the numbers have one
    // digit.
    for (const std::string& name : c.files) EXPECT_EQ(ReadText(target + "/" + name), texts[size_t(seq++)]);
  }
}

TEST(FolderMaintenanceTest, ExportIntoAnEmailStoreStaysInsideTheTarget) {
  struct Case {
    const char* display;
    const char* leaf;
  } cases[] = {
      {"Inbox", "Inbox"},
      {"../../x", "______x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    TempDir dir;
    Box box(dir.path(), "box", c.display);
    std::vector<std::string> texts;
    // The sizes are 2000, 152000 and 302000, so the export handles messages of one record and of
    // several.
    for (int i = 0; i < 3; ++i) texts.push_back(box.Add(2000 + size_t(i) * 150000, i));
    std::string target = dir / "out";
    fs::create_directories(target);
    ASSERT_EQ(box.folder.Export(target.c_str(), true, false), 0);
    EXPECT_EQ(Entries(dir.path()), (std::set<std::string>{"box", "out"}));
    EXPECT_EQ(Entries(target), (std::set<std::string>{c.leaf}));
    std::string storePath = target + "/" + c.leaf;
    EXPECT_EQ(Entries(storePath).size(), 3u);

    // The stored items are found again by name, without a record.
    std::unique_ptr<CEmailStore, void (*)(CEmailStore*)> store(
        folder_store::OpenStore("folder", storePath.c_str()), folder_store::CloseStore);
    ASSERT_NE(store, nullptr);
    for (uint32_t seq = 1; seq <= 3; ++seq) {
      // Owns the returned message and releases it on each pass, before the store is closed at the
      // end of the outer loop's body.
      std::unique_ptr<CEmailMessage> message(
          box.folder.LoadMessageIntoStore(store.get(), "ex", box.folder.UidAt(seq), nullptr));
      ASSERT_NE(message, nullptr) << seq;
      EXPECT_EQ(Generated(*message), texts[seq - 1]);
    }
    EXPECT_EQ(box.folder.LoadMessageIntoStore(store.get(), "ex", 99, nullptr), nullptr);

    // An existing store folder is left alone.
    box.Add(500, 9);
    // Returning 0 does not mean that the message just added was exported, as the existing store is
    // skipped.
    ASSERT_EQ(box.folder.Export(target.c_str(), true, false), 0);
    EXPECT_EQ(Entries(storePath).size(), 3u);
  }
}

TEST(FolderMaintenanceTest, OpenFolderForCheckRepairsTheIndex) {
  TempDir dir;
  {
    Box box(dir.path(), "box");
    box.Add(1000, 1);
  }
  std::string refmap = ReadText(dir / "box/refmap.dat");
  // The next uid is 2 after one add, so clearing this one byte makes the whole number 0.
  refmap[8] = 0;  // next uid 0
  WriteText(dir / "box/refmap.dat", refmap);
  EXPECT_EQ(CMailFolder::OpenFolderForCheck((dir / "box/").c_str()), 0);
  CMailFolder folder;
  ASSERT_EQ(folder.Init((dir / "box/").c_str(), "x", false, 1), 0);
  // One more than the highest uid in use, which is 1.
  EXPECT_EQ(folder.NextUid(), 2u);
}

}  // namespace
}  // namespace vireloft
