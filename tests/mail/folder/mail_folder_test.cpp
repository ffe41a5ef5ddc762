/*
 * Runs CMailFolder against real files in temporary folders, from adding and fetching messages to
 * copying between folders and repairing a broken index. Most tests fill a folder through the
 * Folder helper, then either query it directly or open the same path with a second CMailFolder to
 * see what reached the disk. Uids are permanent and start at 1, while sequence numbers are
 * positions that shift when a message goes, and many expectations turn on that difference. An
 * entry obtained by a fetch is held until Unpin. Two tests run copies or adds from two threads at
 * once.
 */
#include "shared/mail/folder/mail_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "shared/mail/blockstore/store_entry.h"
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

// Creates a folder at root/name/ and sets its pauses to zero so the tests do not wait. Init is
// checked with EXPECT because gtest's ASSERT macros return from the function and cannot be used in
// a constructor.
struct Folder {
  explicit Folder(const std::string& root, const char* name = "box", int compression = 1) {
    path = root + "/" + name + "/";
    EXPECT_EQ(folder.Init(path.c_str(), "Inbox", true, compression), 0);
    folder.SetPauses(MailFolderPauses{0, 0, 0, 0});
  }
  // Returns the uid just given out, taken as the next uid minus one. That holds only while no
  // other thread adds to the same folder, so the threaded tests call AddMessage directly.
  uint32_t Add(const std::string& raw, bool flush = true, uint32_t flags = 0) {
    auto message = LoadMessage(raw);
    EXPECT_EQ(folder.AddMessage(1000, message.get(), flags, flush, false), 0);
    return folder.NextUid() - 1;
  }
  std::string path;
  CMailFolder folder;
};

TEST(MailFolderTest, MessagesRoundTripAcrossRecordsCompressedOrNot) {
  size_t sizes[] = {1024, 131064, 131065, 400 * 1024};
  for (int compression : {0, 1}) {
    TempDir dir;
    std::vector<std::string> texts;
    uint64_t expectedNext = 1;
    {
      Folder box(dir.path(), "box", compression);
      for (size_t size : sizes) {
        auto message = LoadMessage(MessageText(size, int(size % 97)));
        std::string text = Generated(*message);
        texts.push_back(text);
        ASSERT_EQ(box.folder.AddMessage(1000, message.get(), 0, true, false), 0);
        // Predicts the blocks used: each piece is stored with 21 bytes of fixed data and the
        // 13-byte sender, rounded up to 512-byte blocks. A 1024-byte piece needs 1058 bytes, so
        // (1058 + 511) / 512 gives 3 blocks. Counting starts at block 1.
        for (size_t at = 0; at < text.size(); at += CMessageEntry::kMaxPiece) {
          size_t piece = std::min<size_t>(CMessageEntry::kMaxPiece, text.size() - at);
          expectedNext += (21 + 13 + piece + 511) / 512;  // sender "s@example.com"
        }
      }
      // With compression on, the stored size depends on the content, so the block count can be
      // predicted only for the plain folder.
      if (compression == 0) {
        EXPECT_EQ(box.folder.Store()->NextFreeBlock(), expectedNext);
      }
    }
    // The first folder object is gone by now, so what is read here comes from the files.
    CMailFolder again;
    ASSERT_EQ(again.Init((dir.path() + "/box/").c_str(), "Inbox", false, compression), 0);
    ASSERT_EQ(again.Count(), 4);
    for (uint32_t uid = 1; uid <= 4; ++uid) {
      EXPECT_EQ(ReadBack(again, uid), texts[uid - 1]) << uid << " compression " << compression;
      EXPECT_EQ(again.SizeByUid(uid), int64_t(texts[uid - 1].size()));
      // Every record but the last links on; none holds more than a piece.
      CMessageEntry* first = nullptr;
      ASSERT_EQ(again.FetchByUid(uid, &first), 0);
      CMessageEntry* current = nullptr;
      size_t records = 1;
      CCompressedBuffer body;
      first->GetBody(body);
      EXPECT_LE(uint32_t(body.length), CMessageEntry::kMaxPiece);
      EXPECT_EQ(first->Sender.c_str(), std::string("s@example.com"));
      // The walk starts with current null, and NextPiece moves it on from there. A non-zero result
      // ends the chain, and the first entry stays pinned until the walk is over.
      while (again.NextPiece(first, &current, false) == 0) {
        ++records;
        current->GetBody(body);
        EXPECT_LE(uint32_t(body.length), CMessageEntry::kMaxPiece);
      }
      // Division rounded up: a text of exactly one piece gives 1 record, and one byte more gives
      // 2.
      EXPECT_EQ(records, (texts[uid - 1].size() + CMessageEntry::kMaxPiece - 1) / CMessageEntry::kMaxPiece);
      again.Unpin(first);
    }
  }
}

// Uid 2 is removed, yet the next message gets 3, so a freed uid is not handed out again. After the
// reopen two messages remain, uid 3 has moved up to sequence number 2, and the next uid is 4.
TEST(MailFolderTest, UidsContinueAfterRemovalsAndSurviveReopen) {
  TempDir dir;
  {
    Folder box(dir.path());
    EXPECT_EQ(box.Add(MessageText(500, 1)), 1u);
    EXPECT_EQ(box.folder.SeqOfUid(1), 1u);
    EXPECT_EQ(box.Add(MessageText(500, 2)), 2u);
    EXPECT_EQ(box.folder.RemoveByUid(2), 0);
    EXPECT_EQ(box.Add(MessageText(500, 3)), 3u);
    EXPECT_EQ(box.folder.RemoveByUid(2), kStoreNotFound);
  }
  CMailFolder again;
  ASSERT_EQ(again.Init((dir.path() + "/box/").c_str(), "Inbox", false, 1), 0);
  EXPECT_EQ(again.NextUid(), 4u);
  EXPECT_EQ(again.Count(), 2);
  EXPECT_EQ(again.UidAt(2), 3u);
  EXPECT_EQ(again.RemovedCount(), 1u);
  EXPECT_FALSE(again.Damaged());
}

// Builds an index file by hand as a run of 32-bit words. Version 1 has no validity word. Each of
// the two tables is a count followed by 16 bytes per record, so in version 2 the first record
// starts at byte 16, after version, validity, next uid and count.
std::string RefmapBytes(uint32_t version, uint32_t validity, uint32_t next,
                        const std::vector<CMessageRecord>& records,
                        const std::vector<CMessageRecord>& removed) {
  std::string out;
  auto put = [&out](uint32_t v) {
    unsigned char raw[4];
    PutU32(raw, v);
    out.append(reinterpret_cast<char*>(raw), 4);
  };
  put(version);
  if (version > 1) put(validity);
  put(next);
  for (const auto* table : {&records, &removed}) {
    put(uint32_t(table->size()));
    for (const CMessageRecord& r : *table) {
      put(r.word);
      put(r.block);
      put(r.size);
      put(r.info);
    }
  }
  return out;
}

TEST(MailFolderTest, IndexRepairOnLoad) {
  // A store with ten one-block messages, then a rewritten refmap.dat.
  struct Case {
    const char* name;
    uint32_t next;
    std::vector<CMessageRecord> records;
    bool marker;
    bool damaged;
    uint32_t wantNext;
    int wantCount;
    size_t wantRemoved;
    uint32_t validityStep;
  };
  // Each record reads uid, block, size, info. In the first case the largest uid is 10, so the
  // stored next uid of 5 is raised to 11. In the third, one of the two records for uid 3 goes to
  // the removed table, leaving 2 live and 1 removed. In the last, block 0 and block 9999 cannot
  // belong to this ten-message store, so only uid 3 stays and the folder counts as damaged.
  std::vector<Case> cases = {
      {"next uid below largest", 5, {{1, 1, 10, 0}, {10, 2, 10, 0}}, false, false, 11, 2, 0, 0},
      {"same with marker file", 5, {{1, 1, 10, 0}, {10, 2, 10, 0}}, true, false, 11, 2, 0, 1},
      {"duplicate uid", 20, {{3, 1, 10, 0}, {3, 2, 10, 0}, {4, 3, 10, 0}}, false, false, 20, 2, 1, 0},
      {"block zero and past the end",
       20,
       {{1, 0, 1, 0}, {2, 9999, 1, 0}, {3, 3, 1, 0}},
       false,
       true,
       20,
       1,
       2,
       0},
  };
  for (const Case& c : cases) {
    TempDir dir(true);
    ::mkdir("temp", 0700);
    // With this file present, loading is expected to raise the validity by one, from the 77
    // written below to 78. Its path is relative to the current folder, not to the mail folder.
    if (c.marker) WriteText("temp/uidvalidity.dat", "");
    Folder box(dir.path());
    for (int i = 0; i < 10; ++i) box.Add(MessageText(300, i));
    // The folder is closed before its index is replaced, so the reopened one starts from the
    // crafted bytes.
    box.folder.Close();
    WriteText(box.path + "refmap.dat", RefmapBytes(2, 77, c.next, c.records, {}));
    CMailFolder again;
    ASSERT_EQ(again.Init(box.path.c_str(), "Inbox", false, 1), 0);
    EXPECT_EQ(again.NextUid(), c.wantNext) << c.name;
    EXPECT_EQ(again.Count(), c.wantCount) << c.name;
    EXPECT_EQ(again.RemovedCount(), c.wantRemoved) << c.name;
    EXPECT_EQ(again.UidValidity(), 77 + c.validityStep) << c.name;
    EXPECT_EQ(again.Damaged(), c.damaged) << c.name;
  }
}

TEST(MailFolderTest, ShortOrMissingIndexSetsTheDamagedFlag) {
  TempDir dir;
  Folder box(dir.path());
  for (int i = 0; i < 3; ++i) box.Add(MessageText(300, i));
  uint32_t validity = box.folder.UidValidity();
  box.folder.Close();
  // The cut below keeps 16 header bytes, two 16-byte records and 5 bytes of the third, 53 bytes in
  // all, while the count word still says 3.
  std::string full = ReadText(box.path + "refmap.dat");
  // Cut inside the third record: two whole records load.
  WriteText(box.path + "refmap.dat", full.substr(0, 16 + 2 * 16 + 5));
  {
    CMailFolder again;
    ASSERT_EQ(again.Init(box.path.c_str(), "Inbox", false, 1), 0);
    EXPECT_EQ(again.Count(), 2);
    EXPECT_TRUE(again.Damaged());
    EXPECT_EQ(again.UidValidity(), validity);
  }
  // With no index at all the folder opens empty rather than failing. The validity may not go
  // backwards, since IMAP clients use it to tell whether the uids they remember still apply.
  std::remove((box.path + "refmap.dat").c_str());
  CMailFolder again;
  ASSERT_EQ(again.Init(box.path.c_str(), "Inbox", false, 1), 0);
  EXPECT_EQ(again.Count(), 0);
  EXPECT_TRUE(again.Damaged());
  EXPECT_GE(again.UidValidity(), validity);
  EXPECT_TRUE(again.NeedsCompaction());
}

// Messages leave one at a time and the later ones move up. Uid 2 goes from position 2, which makes
// uid 3 the new number 2, so the list reads 2, 2 and not 2, 3. This is the numbering IMAP expects
// in its EXPUNGE responses.
TEST(MailFolderTest, ExpungeReportsSequenceNumbersAtRemoval) {
  TempDir dir;
  Folder box(dir.path());
  for (int i = 0; i < 4; ++i) box.Add(MessageText(300, i));
  ASSERT_EQ(box.folder.MarkDeleted(2), 0);
  ASSERT_EQ(box.folder.MarkDeleted(3), 0);
  int count = -1;
  uint32_t* list = nullptr;
  ASSERT_EQ(box.folder.Expunge(&count, &list), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(list[0], 2u);
  EXPECT_EQ(list[1], 2u);
  // The list belongs to the caller and is released with free, not delete.
  std::free(list);
  EXPECT_EQ(box.folder.Count(), 2);
  EXPECT_EQ(box.folder.UidAt(2), 4u);
}

// The checks build on each other: later counts depend on the flags set and cleared above them, so
// an inserted or moved call changes the numbers that follow. After the removal, sequence numbers 1
// to 4 stand for uids 1, 2, 4 and 5.
TEST(MailFolderTest, QueriesAndFlagChanges) {
  TempDir dir;
  Folder box(dir.path());
  for (int i = 0; i < 5; ++i) box.Add(MessageText(300 + size_t(i) * 10, i));
  box.folder.RemoveByUid(3);  // uids 1 2 4 5
  ASSERT_EQ(box.folder.MarkSeen(1), 0);
  ASSERT_EQ(box.folder.AddFlagsByUid(4, kMailSeen | 0x80), 0);
  ASSERT_EQ(box.folder.SetInfoByUid(5, 99), 0);
  // Uid 3 is gone, so the answer is the position of uid 4, which is 3. Uid 9 lies past the end and
  // yields the last position, 4, rather than an error.
  EXPECT_EQ(box.folder.SeqAtOrAfterUid(3), 3u);
  EXPECT_EQ(box.folder.SeqAtOrAfterUid(9), 4u);
  EXPECT_EQ(box.folder.MaxUid(), 5u);
  uint32_t out[8];
  // The limit of 3 cuts the four messages to uids 1, 2 and 4. Passing true asks for uids; with
  // false, as in the ListUnseen call below, sequence numbers come back. A limit of 0 is refused.
  EXPECT_EQ(box.folder.ListUids(true, 3, out), 3);
  EXPECT_EQ(out[2], 4u);
  EXPECT_EQ(box.folder.ListUids(true, 0, out), kStoreMissingArgument);
  // Uids 1 and 4 are seen, which leaves uids 2 and 5; they stand at positions 2 and 4.
  EXPECT_EQ(box.folder.ListUnseen(false, 8, out), 2);
  EXPECT_EQ(out[0], 2u);
  EXPECT_EQ(out[1], 4u);
  uint32_t first = 0;
  EXPECT_EQ(box.folder.FirstUnseen(&first), 2);
  EXPECT_EQ(first, 2u);
  // Only messages with both bits count here: uids 1 and 4. The recent bit is set on newly added
  // messages, so all four still have it.
  EXPECT_EQ(box.folder.CountWith(kMailSeen | kMailRecent), 2);
  EXPECT_EQ(box.folder.CountWithout(kMailSeen), 2);
  EXPECT_EQ(box.folder.CountRecent(), 4);
  // Adding flags keeps those already there, so the recent bit survives beside the two new ones.
  EXPECT_EQ(box.folder.FlagsByUid(4), int(kMailSeen | kMailRecent | 0x80));
  EXPECT_EQ(box.folder.InfoBySeq(4), 99);
  EXPECT_EQ(box.folder.FlagsBySeq(9), kStoreNotFound);
  EXPECT_EQ(box.folder.UidAt(0), 0u);
  // FetchByUid clears the recent flag, FetchBySeq does not.
  CMessageEntry* entry = nullptr;
  ASSERT_EQ(box.folder.FetchBySeq(2, &entry), 0);
  box.folder.Unpin(entry);
  EXPECT_EQ(box.folder.FlagsByUid(2) & int(kMailRecent), int(kMailRecent));
  ASSERT_EQ(box.folder.FetchByUid(2, &entry), 0);
  box.folder.Unpin(entry);
  EXPECT_EQ(box.folder.FlagsByUid(2) & int(kMailRecent), 0);
  ASSERT_EQ(box.folder.MarkDeleted(1), 0);
  EXPECT_EQ(box.folder.CountUndeleted(), 3);
  EXPECT_EQ(box.folder.UnmarkDeletedAll(), 0);
  EXPECT_EQ(box.folder.CountUndeleted(), 4);
  EXPECT_EQ(box.folder.ClearRecentAll(), 0);
  EXPECT_EQ(box.folder.CountRecent(), 0);
  // The two sizes agree only because the deleted marks were cleared above; a message still marked
  // would count in the total alone.
  EXPECT_EQ(box.folder.TotalSize(), box.folder.SizeUndeleted());
}

// The attachment bit: a named attachment counts, unless it is a TNEF
// wrapper or a part the text refers to by its Content-ID.
TEST(MailFolderTest, InfoBitsMarkNamedAttachments) {
  // Wraps the given part headers in a two-part message after a plain text part. The headers must
  // end with a line break, because the one added after them forms the blank line that starts the
  // part's body.
  auto mixed = [](const std::string& partHeaders) {
    return "From: a@example.com\r\nSubject: files\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
           "--b\r\nContent-Type: text/plain\r\n\r\nSee attached.\r\n"
           "--b\r\n" +
           partHeaders + "\r\nAAAA\r\n--b--\r\n";
  };
  struct Case {
    const char* name;
    std::string raw;
    int attachment;
  } cases[] = {
      {"plain text", MessageText(300, 1), 0},
      {"named by disposition",
       mixed("Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"a.pdf\"\r\n"), 1},
      {"named by type", mixed("Content-Type: application/octet-stream; name=data.bin\r\n"), 1},
      {"TNEF wrapper",
       mixed("Content-Type: application/ms-tnef; name=\"WINMAIL.DAT\"\r\n"
             "Content-Disposition: attachment; filename=\"WINMAIL.DAT\"\r\n"),
       0},
      {"inline image with a Content-ID",
       mixed("Content-Type: image/png; name=\"logo.png\"\r\nContent-ID: <logo@x>\r\n"), 0},
      {"reply with a file",
       "Subject: Re: x\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
       "Content-Type: text/plain; name=notes.txt\r\n\r\nx\r\n--b--\r\n",
       1},
  };
  TempDir dir;
  Folder box(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t uid = box.Add(c.raw);
    // The masked value is compared with 0 or 1, which works as long as the attachment bit is the
    // lowest one.
    EXPECT_EQ(box.folder.InfoByUid(uid) & kInfoAttachment, c.attachment);
  }
  // the other bits stay beside it
  uint32_t reply = box.folder.NextUid() - 1;
  // The last case was the reply with a file, so its uid is the latest. Comparing the whole value,
  // not one bit, also shows that no further bit is set.
  EXPECT_EQ(box.folder.InfoByUid(reply), kInfoAttachment | kInfoReply);
}

TEST(MailFolderTest, UidsEndAt24BitsAndKeptUidsNeverCollide) {
  TempDir dir;
  Folder a(dir.path(), "a");
  Folder b(dir.path(), "b");
  a.Add(MessageText(300, 1));
  a.Add(MessageText(300, 2));
  b.Add(MessageText(300, 3));  // b holds uid 1
  // The last argument asks to keep the source uid. Folder b already holds uid 1, so the copy takes
  // 2; that in turn blocks uid 2 in the next copy, which also gets a fresh uid instead of
  // replacing a message.
  ASSERT_EQ(a.folder.CopyMessageTo(1, &b.folder, true, true), 0);
  EXPECT_EQ(b.folder.Count(), 2);
  EXPECT_EQ(b.folder.UidAt(2), 2u);  // uid 1 was taken: a fresh uid
  ASSERT_EQ(a.folder.CopyMessageTo(2, &b.folder, true, true), 0);
  EXPECT_EQ(b.folder.Count(), 3);
  EXPECT_EQ(b.folder.CopyMessageTo(42, &a.folder, true, true), kStoreNotFound);

  // Moves the counter to the last usable uid. One more message still fits and takes exactly that
  // uid; the one after it is refused as full instead of wrapping round.
  b.folder.SetNextUid(CMailFolder::kMaxUid);
  auto message = LoadMessage(MessageText(300, 9));
  EXPECT_EQ(b.folder.AddMessage(0, message.get(), 0, true, false), 0);
  EXPECT_EQ(b.folder.MaxUid(), CMailFolder::kMaxUid);
  EXPECT_EQ(b.folder.AddMessage(0, message.get(), 0, true, false), kStoreFull);
  // The folder is full at this point, yet the result names the missing message, so the argument is
  // checked before the room.
  EXPECT_EQ(b.folder.AddMessage(0, nullptr, 0, true, false), kStoreMissingArgument);
}

TEST(MailFolderTest, UidKeepingCopyIntoAnUncompressedFolderMarksTheFlagByte) {
  struct Case {
    int compression;
    bool keepUid;
    bool marked;
  } cases[] = {{0, true, true}, {0, false, false}, {1, true, false}, {1, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.compression) + (c.keepUid ? " keep" : " fresh"));
    TempDir dir;
    Folder a(dir.path(), "a");
    Folder b(dir.path(), "b", c.compression);
    a.Add(MessageText(300, 1), true, kMailSeen);
    ASSERT_EQ(a.folder.CopyMessageTo(1, &b.folder, true, c.keepUid), 0);
    int flags = b.folder.FlagsByUid(1);
    EXPECT_EQ((flags & kMailCopiedPlain) != 0, c.marked);
    // The flags of the source message travel with the copy, beside the mark.
    EXPECT_NE(flags & kMailSeen, 0);
    // an added message never carries it
    b.Add(MessageText(300, 2));
    EXPECT_EQ(b.folder.FlagsByUid(2) & kMailCopiedPlain, 0);
  }
}

TEST(MailFolderTest, CopiesInBothDirectionsAtOnceFinish) {
  TempDir dir;
  Folder a(dir.path(), "a");
  Folder b(dir.path(), "b");
  std::string big = MessageText(200000, 5);
  a.Add(big);
  b.Add(big);
  std::string expected = ReadBack(a.folder, 1);
  constexpr int kCopies = 500;
  // Copies uid 1 over and over. Both folders received their own uid 1 before the threads start, so
  // the source stays the same while new messages arrive around it.
  auto run = [](CMailFolder* from, CMailFolder* to) {
    for (int i = 0; i < kCopies; ++i)
      if (from->CopyMessageTo(1, to, false, false) != 0) return false;
    return true;
  };
  // Each copy involves both folders, and the two threads name them in opposite order. Were the
  // folders locked in source-then-target order, each thread could hold one and wait for the other.
  auto one = std::async(std::launch::async, run, &a.folder, &b.folder);
  auto two = std::async(std::launch::async, run, &b.folder, &a.folder);
  ASSERT_EQ(one.wait_for(std::chrono::seconds(240)), std::future_status::ready) << "copies deadlocked";
  ASSERT_EQ(two.wait_for(std::chrono::seconds(240)), std::future_status::ready) << "copies deadlocked";
  EXPECT_TRUE(one.get());
  EXPECT_TRUE(two.get());
  // The copies were made without flushing, so this writes them out before the result is checked.
  // Folder a then holds its own message and 500 copies.
  ASSERT_TRUE(a.folder.Flush());
  EXPECT_EQ(a.folder.Count(), kCopies + 1);
  EXPECT_EQ(ReadBack(a.folder, a.folder.MaxUid()), expected);
  EXPECT_EQ(ReadBack(b.folder, b.folder.MaxUid()), expected);
}

TEST(MailFolderTest, AddsBesideAnImportKeepEveryChainWhole) {
  TempDir dir;
  Folder a(dir.path(), "a");
  Folder b(dir.path(), "b");
  std::string big = MessageText(300000, 7);
  a.Add(big);
  std::string expected = ReadBack(a.folder, 1);
  std::atomic<bool> done{false};
  std::thread adder([&] {
    for (int i = 0; i < 20; ++i) {
      auto message = LoadMessage(MessageText(150000, 100 + i));
      b.folder.AddMessage(0, message.get(), 0, false, false);
    }
    done = true;
  });
  // The copies and the adds write multi-record messages into folder b at the same time. If records
  // of two messages got mixed, a text read back below would match neither kind.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(a.folder.CopyMessageTo(1, &b.folder, false, false), 0);
  adder.join();
  ASSERT_TRUE(b.folder.Flush());
  CMailFolder again;
  ASSERT_EQ(again.Init(b.path.c_str(), "b", false, 1), 0);
  ASSERT_EQ(again.Count(), 40);
  int copies = 0;
  // The order in which the threads' messages land is not fixed, so each one is sorted by its
  // content: equal to the source it is a copy, otherwise it must be one of the added messages.
  for (int seq = 1; seq <= 40; ++seq) {
    std::string text = ReadBack(again, again.UidAt(uint32_t(seq)));
    if (text == expected) {
      ++copies;
    } else {
      // The adder used seeds 100 to 119, so its subjects run from "test 100" to "test 119" and
      // share this beginning.
      EXPECT_NE(text.find("Subject: test 1"), std::string::npos) << seq;
      EXPECT_EQ(text.size(), again.SizeBySeq(uint32_t(seq))) << seq;
    }
  }
  EXPECT_EQ(copies, 20);
}

TEST(MailFolderTest, ParseHeadersCutsAtTheHeaderEnd) {
  TempDir dir;
  Folder box(dir.path());
  box.Add(MessageText(2000, 4, "hello"));
  CMessageEntry* first = nullptr;
  ASSERT_EQ(box.folder.FetchByUid(1, &first), 0);
  CCompressedBuffer buffer;
  auto headers = box.folder.ParseHeaders(first, buffer);
  ASSERT_NE(headers, nullptr);
  // The 8 is the length of "Subject:", colon included. The value is read while the entry is still
  // pinned.
  const char* subject = headers->GetValue(8, "Subject:");
  ASSERT_NE(subject, nullptr);
  EXPECT_EQ(std::string(subject).substr(0, 7), "hello 4");
  box.folder.Unpin(first);
}

}  // namespace
}  // namespace vireloft
