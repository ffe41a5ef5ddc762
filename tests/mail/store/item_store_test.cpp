/*
 * Exercises the on-disk mail store with real files in temporary folders: naming, saving, loading,
 * moving, walking, counting and trashing of items. The common path is that CreateInStore starts a
 * message, setters fill it, Save gives its file the final name, and Load reads it back by uid for
 * comparison. Where counts matter, they are often dropped with ClearCounts and taken again from
 * the folder with Rescan. A recurring rule is that adding, moving or renaming an item must not
 * replace a file already there. The last tests cover walk position, bulk copy and move, the
 * element readers and the room limit.
 */
#include "shared/mail/store/item_store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "shared/mail/mime/xml_element.h"
#include "shared/mail/queue/queued_email.h"
#include "shared/mail/spool/spool_file.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Takes the error code form of the iterator so that a folder that does not exist gives an empty
// set instead of an exception; tests can then ask for "nothing here" without caring whether the
// folder was made. Subfolders are listed too.
std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
  return out;
}

// Reads the Linux list of this process's open descriptors. The iterator itself holds one while it
// counts, so the number is one too high, but equally so at each call; use it for comparing two
// calls, not as an exact figure.
int OpenDescriptors() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) n += e.path().empty() ? 0 : 1;
  return n;
}

// A message built in code, saved into the store; its uid.
std::string SaveNew(CItemStore& store, const char* subject, const char* body = "Hello\r\n") {
  CQueuedEmail message;
  // EXPECT is used here because the ASSERT macros return without a value and do not compile in a
  // function that returns a string.
  EXPECT_EQ(message.CreateInStore(&store, "example.com", 1700000000), 0);
  message.SetSubject(subject);
  message.SetFrom("\"Ann\" <ann@example.com>");
  message.AddRecipient("bob@example.org");
  CStrBuf text;
  text.Assign(int(std::strlen(body)), body);
  message.SetBody(kMimePlainText, kMime8bit, text);
  EXPECT_EQ(message.Save(), 0);
  return message.GetUidText();
}

// Gives a null pointer both when the store loads nothing and when the item is not a queued email,
// so callers check it before use. The pointer owns the item.
std::unique_ptr<CQueuedEmail> Load(CItemStore& store, const std::string& uid) {
  CStoreItem* item = store.LoadItem(uid.c_str());
  return std::unique_ptr<CQueuedEmail>(dynamic_cast<CQueuedEmail*>(item));
}

// With false the name is made safe first, so the dot in 4f2a.b becomes an underscore; with true it
// is used as it stands. The space in the store's own name is kept in both cases.
TEST(ItemStore, NamesItemFilesByStoreAndSafeUid) {
  TempDir dir;
  CItemStore store("Queue store", (dir / "emailqueue").c_str(), 1);
  EXPECT_EQ(store.BuildItemPathFromName("4f2a.b", false), dir / "emailqueue/Queue store_4f2a_b.qvtl");
  EXPECT_EQ(store.BuildItemPathFromName("4f2a.b", true), dir / "emailqueue/Queue store_4f2a.b.qvtl");
  // the folder was created on first use, owner only
  struct stat st {};
  ASSERT_EQ(::stat((dir / "emailqueue").c_str(), &st), 0);
  // The mask drops the file type bits that stat puts into the same field, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(store.GetItemCount(), 0);
  // A store without a name has no prefix for its files, so Rescan reports an error and the path
  // comes back empty.
  CItemStore unnamed;
  EXPECT_EQ(unnamed.Rescan(), kStoreUnnamed);
  EXPECT_EQ(unnamed.BuildItemPathFromName("x", false), "");
}

// Until Save, the message lives in the store's folder under a temporary spool name. Save must
// leave exactly one file, the one with the final name, so that other readers of the folder do not
// meet a half-written item.
TEST(ItemStore, CreatedItemHasNoNameUntilSaved) {
  TempDir dir;
  CItemStore store("Queue", dir.path().c_str(), 1);
  CQueuedEmail message;
  ASSERT_EQ(message.CreateInStore(&store, "example.com", 1700000000), 0);
  std::string path = store.BuildItemPathFromName(message.GetUidText(), false);
  EXPECT_FALSE(fs::exists(path));
  ASSERT_EQ(Names(dir.path()).size(), 1u);
  EXPECT_TRUE(IsSpoolTempName(Names(dir.path()).begin()->c_str()));
  message.SetSubject("Hi");
  message.AddRecipient("bob@example.org");
  ASSERT_EQ(message.Save(), 0);
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{fs::path(path).filename().string()});
  // The 26 characters are the fixed header: 8 for the mark and version, 8 for the type padded with
  // spaces, and 10 for the content length, right-aligned. The length is 0 here.
  EXPECT_EQ(ReadText(path).substr(0, 26), "QVTML100EMAIL            0");
}

TEST(ItemStore, CreateItemRefusesAnExistingName) {
  TempDir dir;
  CItemStore store("Queue", dir.path().c_str(), 1);
  std::string uid = SaveNew(store, "first");
  std::string path = store.BuildItemPathFromName(uid.c_str(), false);
  std::string before = ReadText(path);
  // The type is passed at its full width of eight characters, padded with spaces as in the file
  // header. A uid already on disk yields null, and the file must keep its bytes.
  EXPECT_EQ(store.CreateItem("EMAIL   ", uid.c_str()), nullptr);
  EXPECT_EQ(ReadText(path), before);
}

// Fills the text fields with markup characters, quotes, line breaks and a byte above 127, since
// they are stored inside an XML-like block and have to come back unchanged.
TEST(ItemStore, SavedMessageReadsBackWhole) {
  TempDir dir;
  CItemStore store("Queue", dir.path().c_str(), 1);
  CQueuedEmail message;
  ASSERT_EQ(message.CreateInStore(&store, "example.com", 1700000000), 0);
  message.SetSubject("Caf\xe9 <&\"'> \t end");
  message.SetFrom("\"Ann & Co\" <ann@example.com>");
  message.AddRecipient("a&b@x");
  message.AddRecipient("carl@example.net");
  message.SetHelo("helo<&\">", 1700000100);
  message.SetClientAddress("127.0.0.1");
  message.SetMeta("name<&\"", "value\r\n<&>");
  // The third argument decides what survives a save: -1 comes back as a permanent failure, 0 as
  // delivered, and -3 is dropped so that the address is tried again.
  message.AddResult("a&b@x", "550 <no> & \"never\"", -1);
  message.AddResult("carl@example.net", nullptr, 0);
  message.AddResult("dan@example.net", "421 later", -3);
  message.retryCount = 2;
  message.lastRetry = 1700000200;
  CStrBuf body;
  // The length is 7: four letters, carriage return, line feed and a dot. Ending on a bare dot
  // without a line break shows that the body is neither trimmed nor completed.
  body.Assign(7, "Body\r\n.");
  message.SetBody(kMimePlainText, kMime8bit, body);
  std::string uid = message.GetUidText();
  ASSERT_EQ(message.Save(), 0);

  auto loaded = Load(store, uid);
  ASSERT_NE(loaded, nullptr);
  EXPECT_STREQ(loaded->GetUidText(), uid.c_str());
  EXPECT_STREQ(loaded->GetSubject(), "Caf\xe9 <&\"'> \t end");
  EXPECT_STREQ(loaded->GetFromAddress(), "ann@example.com");
  ASSERT_EQ(loaded->GetRecipientCount(), 2);
  EXPECT_GE(loaded->IndexOfRecipient("a&b@x"), 0);
  EXPECT_STREQ(loaded->GetMeta("name<&\""), "value\r\n<&>");
  EXPECT_EQ(loaded->retryCount, 2);
  EXPECT_EQ(loaded->lastRetry, 1700000200);
  EXPECT_TRUE(loaded->IsPermanentlyFailed("a&b@x"));
  EXPECT_EQ(loaded->CountDelivered(), 1);
  // the communication failure is not kept: tried again
  EXPECT_FALSE(loaded->HasResult("dan@example.net"));
  CStrBuf text;
  ASSERT_TRUE(loaded->GenerateAll(text));
  EXPECT_NE(std::string(text.c_str()).find("Body\r\n."), std::string::npos);
}

TEST(ItemStore, UidHoldingMarkupRoundTrips) {
  TempDir dir;
  CItemStore store("Queue", dir.path().c_str(), 1);
  CQueuedEmail message;
  ASSERT_EQ(message.CreateInStore(&store, nullptr, 1700000000), 0);
  // the file name comes from the uid the store was given; the block holds any
  message.AddRecipient("x@y");
  std::string uid = message.GetUidText();
  ASSERT_EQ(message.Save(), 0);
  auto loaded = Load(store, uid);
  ASSERT_NE(loaded, nullptr);
  // The uid is changed on a loaded item and the item is marked as modified, so the block written
  // by AddItem has to carry the new uid with its markup characters escaped.
  loaded->SetUid("a<b&c\"d");
  loaded->SetModified(1);
  CItemStore out("Out", (dir / "out").c_str(), 1);
  ASSERT_EQ(out.AddItem(loaded.get()), 0);
  auto again = Load(out, "a<b&c\"d");
  ASSERT_NE(again, nullptr);
  EXPECT_STREQ(again->GetUidText(), "a<b&c\"d");
}

// Content of 300 bytes is written with a limit of 100. The marker line is 28 bytes long, so the
// header must say 100 + 28 = 128; a header saying 100 would make a reader take the marker for the
// start of the block.
TEST(ItemStore, TruncatedContentCountsTheMarker) {
  TempDir dir;
  std::string content = "Subject: s\r\n\r\n" + std::string(300 - 14, 'x');
  WriteText(dir / "m.eml", content);
  auto file = std::make_unique<CFileStream>();
  ASSERT_EQ(file->OpenPath((dir / "m.eml").c_str(), OpenRead), 0);
  // The stream is handed over by address: ItemFromFile takes ownership and clears the caller's
  // pointer, so it has to leave the unique_ptr first or it would be freed twice.
  CStream* raw = file.release();
  CStoreItem* item = nullptr;
  ASSERT_EQ(ItemFromFile(&raw, &item, "eml", 1), 0);
  std::unique_ptr<CStoreItem> owned(item);
  auto* message = dynamic_cast<CQueuedEmail*>(item);
  ASSERT_NE(message, nullptr);
  CMemoryStream out;
  ASSERT_EQ(message->WriteTo(&out, 100), 1);
  std::string image(out.Text().data, size_t(out.Text().length));
  EXPECT_EQ(image.substr(16, 10), "       128");
  EXPECT_EQ(image.substr(26, 100), content.substr(0, 100));
  // The header takes 26 bytes and the kept content 100, which puts the marker at offset 126.
  EXPECT_EQ(image.substr(126, 28), "\r\n<!--Content Truncated-->\r\n");
}

TEST(ItemStore, AddItemRefusesFullStoreAndExistingFile) {
  TempDir dir;
  CItemStore queue("Queue", (dir / "q").c_str(), 1);
  std::string uid = SaveNew(queue, "one");
  auto message = Load(queue, uid);
  ASSERT_NE(message, nullptr);

  CItemStore full("Out", (dir / "full").c_str(), 1);
  // A limit of 0 means no items at all, while -1, used further down, means no limit.
  full.maxItems = 0;
  EXPECT_EQ(full.AddItem(message.get()), kStoreFull);
  EXPECT_TRUE(Names(dir / "full").empty());

  CItemStore out("Out", (dir / "out").c_str(), 1);
  std::string taken = out.BuildItemPathFromName(uid.c_str(), false);
  WriteText(taken, "another message");
  // Counts are taken afresh from the folder, so the file written by hand is included before the
  // refused AddItem is checked against them.
  out.ClearCounts();
  out.Rescan();
  int count = out.GetItemCount();
  EXPECT_EQ(out.AddItem(message.get()), kStoreWriteFailed);
  EXPECT_EQ(ReadText(taken), "another message");
  EXPECT_EQ(out.GetItemCount(), count);
  EXPECT_EQ(Names(dir / "out").size(), 1u);  // no temporary file left

  out.maxItems = -1;
  fs::remove(taken);
  // The same message goes in once the name is free, which shows that a refusal leaves the item
  // usable.
  EXPECT_EQ(out.AddItem(message.get()), 0);
  EXPECT_EQ(out.GetItemCount(), count + 1);
}

// One way of preparing a loaded message before it is moved; the name labels a failing case in the
// test output.
struct MoveCase {
  const char* name;
  int modify;  // 0 plain, 1 modified, 2 write-whole
};

// Whatever state the message is in, a move must end with one file in the destination, none in the
// source, and the counts changed from 1 and 0 to 0 and 1.
TEST(ItemStore, MoveItemKeepsOneCompleteFile) {
  for (MoveCase c : {MoveCase{"plain", 0}, MoveCase{"modified", 1}, MoveCase{"write-whole", 2}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CItemStore queue("Queue", (dir / "q").c_str(), 1);
    CItemStore out("Out", (dir / "o").c_str(), 1);
    std::string uid = SaveNew(queue, "moving");
    queue.ClearCounts();
    queue.Rescan();
    ASSERT_EQ(queue.GetItemCount(), 1);
    auto message = Load(queue, uid);
    ASSERT_NE(message, nullptr);
    if (c.modify == 1) {
      message->SetSubject("changed");
      message->SetModified(1);
    }
    if (c.modify == 2) message->SetFlag(1);
    ASSERT_EQ(queue.MoveItem(message.get(), &out), 0);
    EXPECT_EQ(queue.GetItemCount(), 0);
    EXPECT_EQ(out.GetItemCount(), 1);
    EXPECT_TRUE(Names(dir / "q").empty());
    ASSERT_EQ(Names(dir / "o").size(), 1u);
    auto moved = Load(out, uid);
    ASSERT_NE(moved, nullptr);
    // The changed subject was not saved before the move, so the move itself has to write it out.
    EXPECT_STREQ(moved->GetSubject(), c.modify == 1 ? "changed" : "moving");
    EXPECT_EQ(moved->GetRecipientCount(), 1);
    // the item in hand reads its text from the new file
    CStrBuf text;
    EXPECT_TRUE(message->GenerateAll(text));
  }
}

// A message that was created but not saved has only its temporary file in the queue. Moving it
// must write the item to the destination and clear that temporary file away as well.
TEST(ItemStore, MoveOfNewMessageWritesDestinationOnly) {
  TempDir dir;
  CItemStore queue("Queue", (dir / "q").c_str(), 1);
  CItemStore out("Out", (dir / "o").c_str(), 1);
  CQueuedEmail message;
  ASSERT_EQ(message.CreateInStore(&queue, "example.com", 1700000000), 0);
  message.SetSubject("new");
  message.AddRecipient("bob@example.org");
  ASSERT_EQ(queue.MoveItem(&message, &out), 0);
  EXPECT_TRUE(Names(dir / "q").empty());
  auto moved = Load(out, message.GetUidText());
  ASSERT_NE(moved, nullptr);
  EXPECT_STREQ(moved->GetSubject(), "new");

  // The destination already holds the first message, so a limit of 1 leaves no room for the
  // second.
  out.maxItems = 1;
  CQueuedEmail second;
  ASSERT_EQ(second.CreateInStore(&queue, "example.com", 1700000000), 0);
  EXPECT_EQ(queue.MoveItem(&second, &out), kStoreFull);
}

TEST(ItemStore, MoveNeverReplacesAnotherFile) {
  TempDir dir;
  CItemStore queue("Queue", (dir / "q").c_str(), 1);
  CItemStore out("Out", (dir / "o").c_str(), 1);
  std::string uid = SaveNew(queue, "mine");
  std::string source = queue.BuildItemPathFromName(uid.c_str(), false);
  std::string before = ReadText(source);
  WriteText(out.BuildItemPathFromName(uid.c_str(), false), "theirs");
  // Runs once with an untouched message and once with a modified one, because a modified item has
  // to be written anew and both ways must respect the file already in the destination.
  for (int modify : {0, 1}) {
    auto message = Load(queue, uid);
    ASSERT_NE(message, nullptr);
    if (modify != 0) message->SetModified(1);
    EXPECT_EQ(queue.MoveItem(message.get(), &out), kStoreWriteFailed);
    EXPECT_EQ(ReadText(out.BuildItemPathFromName(uid.c_str(), false)), "theirs");
    ASSERT_TRUE(fs::exists(source));
    // The source is loaded again in each pass to show that a failed move leaves the queued message
    // complete, not merely present.
    auto still = Load(queue, uid);
    ASSERT_NE(still, nullptr);
    EXPECT_STREQ(still->GetSubject(), "mine");
  }
  EXPECT_EQ(ReadText(source).substr(0, 26), before.substr(0, 26));
}

// The three bad files have a wrong type, a block without its end, and a length beyond the end of
// the file. The walk must pass over them and still return the good message. They move to the trash
// folder if one is set and otherwise stay where they are.
TEST(ItemStore, WalkSetsAsideBadFiles) {
  for (bool trash : {false, true}) {
    SCOPED_TRACE(trash ? "with trash" : "without trash");
    TempDir dir;
    CItemStore store("Queue", (dir / "q").c_str(), 1);
    if (trash) store.SetTrashFolder((dir / "trash").c_str());
    std::string good = SaveNew(store, "good");
    WriteText(dir / "q/Queue_wrongtype.qvtl", "QVTML100EMAIL  X         0<qvtml></qvtml>");
    WriteText(dir / "q/Queue_cut.qvtl", "QVTML100EMAIL            0<qvtml><uid>x</uid><rcptto>a@b");
    WriteText(dir / "q/Queue_liar.qvtl", "QVTML100EMAIL       99999<qvtml></qvtml>");
    WriteText(dir / "q/notes.doc", "other");
    if (trash) {
      fs::create_directories(dir / "trash");
      // This occupies the name that the cut file would get in the trash, so the move there has to
      // choose another one.
      WriteText(dir / "trash/Queue_cut.qvtl", "older trash");
    }
    store.ClearCounts();
    std::vector<std::string> subjects;
    for (CStoreItem* item = store.FirstItem(1); item != nullptr; item = store.NextItem(1)) {
      // Items from a walk belong to the caller; this pointer frees each one before the next is
      // fetched.
      std::unique_ptr<CStoreItem> owned(item);
      subjects.push_back(dynamic_cast<CQueuedEmail*>(item)->GetSubject());
    }
    EXPECT_EQ(subjects, std::vector<std::string>{"good"});
    std::set<std::string> left = Names(dir / "q");
    EXPECT_TRUE(left.count("notes.doc"));
    EXPECT_EQ(left.count("Queue_cut.qvtl"), trash ? 0u : 1u);
    EXPECT_EQ(left.count("Queue_wrongtype.qvtl"), trash ? 0u : 1u);
    EXPECT_EQ(left.count("Queue_liar.qvtl"), trash ? 0u : 1u);
    if (trash) {
      EXPECT_EQ(ReadText(dir / "trash/Queue_cut.qvtl"), "older trash");
      // Four files: the older one and the three set aside.
      EXPECT_EQ(Names(dir / "trash").size(), 4u);
    }
  }
}

// A file that cannot be opened may be perfectly good, so it is left in place instead of being
// trashed like one whose content is bad.
TEST(ItemStore, WalkPassesOverFilesItCannotOpen) {
  TempDir dir;
  CItemStore store("Queue", (dir / "q").c_str(), 1);
  store.SetTrashFolder((dir / "trash").c_str());
  SaveNew(store, "good");
  // opening fails (as it may for a while: too many open files, a permission)
  fs::create_symlink(dir / "q/gone.qvtl", dir / "q/Queue_link.qvtl");
  std::vector<std::string> subjects;
  for (CStoreItem* item = store.FirstItem(1); item != nullptr; item = store.NextItem(1)) {
    std::unique_ptr<CStoreItem> owned(item);
    subjects.push_back(dynamic_cast<CQueuedEmail*>(item)->GetSubject());
  }
  EXPECT_EQ(subjects, std::vector<std::string>{"good"});
  // The link points nowhere, and fs::exists would follow it and say false, so the link itself is
  // tested.
  EXPECT_TRUE(fs::is_symlink(dir / "q/Queue_link.qvtl"));
  EXPECT_FALSE(fs::exists(dir / "trash"));
}

// A space in a file name is unsafe outside the store's own name. "x y.eml" gets the store name in
// front and an underscore for the space. "Queue store_a b.eml" would become "Queue store_a_b.eml",
// which exists, so it is read under its old name.
TEST(ItemStore, WalkRenamesUnsafeNamesWithoutReplacing) {
  TempDir dir;
  CItemStore store("Queue store", (dir / "q").c_str(), 1);
  store.Rescan();
  WriteText(dir / "q/x y.eml", "Subject: s\r\nTo: a@b\r\n\r\nbody\r\n");
  WriteText(dir / "q/Queue store_a b.eml", "Subject: t\r\nTo: a@b\r\n\r\nbody\r\n");
  WriteText(dir / "q/Queue store_a_b.eml", "Subject: u\r\nTo: a@b\r\n\r\nbody\r\n");
  // Collected in a set because a folder listing has no guaranteed order.
  std::set<std::string> subjects;
  for (CStoreItem* item = store.FirstItem(1); item != nullptr; item = store.NextItem(1)) {
    std::unique_ptr<CStoreItem> owned(item);
    subjects.insert(dynamic_cast<CQueuedEmail*>(item)->GetSubject());
  }
  EXPECT_EQ(subjects, (std::set<std::string>{"s", "t", "u"}));
  std::set<std::string> names = Names(dir / "q");
  EXPECT_TRUE(names.count("Queue storex_y.eml"));
  // the safe name was taken: the file keeps its own
  EXPECT_TRUE(names.count("Queue store_a b.eml"));
  EXPECT_EQ(ReadText(dir / "q/Queue store_a_b.eml").substr(0, 10), "Subject: u");
}

// Only Queue_a.qvtl counts: the subfolder is passed over and the leftover temporary file is
// deleted. Its content, a single x, is no valid item, so the count does not depend on the file
// being readable as one.
TEST(ItemStore, RescanCountsFilesAndRemovesLeftovers) {
  TempDir dir;
  fs::create_directories(dir / "q/sub");
  WriteText(dir / "q/.spool-00000000deadbeef.tmp", "half");
  WriteText(dir / "q/Queue_a.qvtl", "x");
  CItemStore store("Queue", (dir / "q").c_str(), 1);
  EXPECT_EQ(store.Rescan(), 0);
  EXPECT_EQ(store.GetItemCount(), 1);
  EXPECT_FALSE(fs::exists(dir / "q/.spool-00000000deadbeef.tmp"));
  CItemStore empty("Queue", (dir / "e").c_str(), 1);
  EXPECT_EQ(empty.GetItemCount(), 0);
  empty.Rescan();
  EXPECT_EQ(empty.GetItemCount(), 0);
}

TEST(ItemStore, DeleteOldestTakesOnlyItemFiles) {
  TempDir dir;
  CItemStore store("Queue", (dir / "q").c_str(), 1);
  for (const char* s : {"a", "b", "c"}) SaveNew(store, s);
  WriteText(dir / "q/keep.cfg", "settings");
  store.ClearCounts();
  store.Rescan();
  int counted = store.GetItemCount();
  // -1 removes all item files, and the number returned must agree with what Rescan counted. The
  // settings file is no item and stays.
  EXPECT_EQ(store.DeleteOldest(-1), counted);
  EXPECT_EQ(Names(dir / "q"), std::set<std::string>{"keep.cfg"});
}

// Checks a text item of 200000 bytes and then one just over the limit. The upper-case extension
// shows that case does not matter.
TEST(ItemStore, TextItemsAreReadInChunksAndLimited) {
  TempDir dir;
  std::string text(200000, 't');
  WriteText(dir / "a.txt", text);
  auto file = std::make_unique<CFileStream>();
  ASSERT_EQ(file->OpenPath((dir / "a.txt").c_str(), OpenRead), 0);
  CStream* raw = file.release();
  CStoreItem* item = nullptr;
  ASSERT_EQ(ItemFromFile(&raw, &item, "TXT", 1), 0);
  EXPECT_EQ(raw, nullptr);
  std::unique_ptr<CStoreItem> owned(item);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->GetSize(), 200000);
  EXPECT_EQ(item->textItem, 1);

  // Growing the file to one byte over the limit tests the boundary without writing that much text.
  fs::resize_file(dir / "a.txt", SpoolLimits::kMaxTextItemBytes + 1);
  file = std::make_unique<CFileStream>();
  ASSERT_EQ(file->OpenPath((dir / "a.txt").c_str(), OpenRead), 0);
  raw = file.release();
  CStoreItem* big = nullptr;
  EXPECT_EQ(ItemFromFile(&raw, &big, "txt", 1), kStoreUnreadable);
  EXPECT_EQ(big, nullptr);
  // The stream is taken over on failure too, so the caller must not close it itself.
  EXPECT_EQ(raw, nullptr);
}

// Runs good, damaged and foreign files through ItemFromFile. In each case the stream must be taken
// over and, once the item is freed, closed again.
TEST(ItemStore, ItemFromFileByExtension) {
  TempDir dir;
  WriteText(dir / "s.QVTL", "QVTML100EMAIL            0<qvtml><uid>u1</uid></qvtml>");
  WriteText(dir / "bad.qvtl", "QVTML100EMAIL  X         0<qvtml></qvtml>");
  WriteText(dir / "x.doc", "doc");
  // never completed: the length is still the placeholder
  WriteText(dir / "placeholder.qvtl", "QVTML100EMAIL   LLLLLLLLLL<qvtml></qvtml>");
  WriteText(dir / "past_end.qvtl", "QVTML100EMAIL         999<qvtml></qvtml>");
  // a block beyond the limit (a sparse file)
  WriteText(dir / "huge.qvtl", "QVTML100EMAIL            0<qvtml>");
  fs::resize_file(dir / "huge.qvtl", SpoolLimits::kMaxBlockBytes + 1024);
  // The result and the item are listed separately because 0 does not promise an item: an unknown
  // extension such as doc returns 0 with a null item. A null extension leaves ItemFromFile to find
  // the kind by itself.
  struct Case {
    const char* file;
    const char* extension;
    int result;
    bool item;
  } cases[] = {
      {"s.QVTL", "QVTL", 0, true},
      {"s.QVTL", nullptr, 0, true},
      {"bad.qvtl", "qvtl", kStoreNotSpool, false},
      {"x.doc", "doc", 0, false},
      {"placeholder.qvtl", "qvtl", kStoreUnreadable, false},
      {"past_end.qvtl", "qvtl", kStoreUnreadable, false},
      {"huge.qvtl", "qvtl", kStoreUnreadable, false},
  };
  // Counted after the files are written and compared after the loop, when the items of all cases
  // have been freed; a higher number would mean that a stream was left open.
  int before = OpenDescriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto file = std::make_unique<CFileStream>();
    ASSERT_EQ(file->OpenPath((dir / c.file).c_str(), OpenRead), 0);
    CStream* raw = file.release();
    CStoreItem* item = nullptr;
    EXPECT_EQ(ItemFromFile(&raw, &item, c.extension, 1), c.result);
    std::unique_ptr<CStoreItem> owned(item);
    EXPECT_EQ(item != nullptr, c.item);
    EXPECT_EQ(raw, nullptr);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(ItemStore, MovesAndTrashRenamesReplaceNothing) {
  TempDir dir;
  CItemStore store("Queue store", (dir / "q").c_str(), 1);
  std::string uid = SaveNew(store, "deleted");
  // Takes the file name after the store prefix and puts Deleted_ in front, so "Queue
  // store_4f2a_b.qvtl" would become "Deleted_4f2a_b.qvtl" in the same folder.
  std::string deleted =
      dir / ("q/Deleted_" +
             store.BuildItemPathFromName(uid.c_str(), false).substr((dir / "q/Queue store_").size()));
  WriteText(deleted, "older");
  // The call returns 0 even though the target name is taken, so 0 does not tell that the file now
  // has this name. The second call, after the name is freed, does the rename.
  EXPECT_EQ(store.MoveToDeleted(uid.c_str()), 0);
  EXPECT_EQ(ReadText(deleted), "older");
  fs::remove(deleted);
  EXPECT_EQ(store.MoveToDeleted(uid.c_str()), 0);
  EXPECT_EQ(ReadText(deleted).substr(0, 5), "QVTML");
}

// Imitates a full disk with a limit on file size: the body of 200000 bytes cannot fit into 65536.
// Neither adding nor moving may leave a partial file, harm the source or change a count.
TEST(ItemStore, FullDiskLeavesSourceAndCounts) {
  TempDir dir;
  CItemStore queue("Queue", (dir / "q").c_str(), 1);
  CItemStore out("Out", (dir / "o").c_str(), 1);
  std::string big(200000, 'b');
  std::string uid = SaveNew(queue, "big", big.c_str());
  std::string source = queue.BuildItemPathFromName(uid.c_str(), false);
  std::string before = ReadText(source);
  queue.ClearCounts();
  queue.Rescan();
  out.Rescan();
  int queued = queue.GetItemCount();
  auto message = Load(queue, uid);
  ASSERT_NE(message, nullptr);

  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Crossing the limit raises this signal, which by default ends the process. It must be ignored
  // before the limit is lowered, so that the write returns an error instead.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered; the hard limit stays, so the process can raise it back
  // afterwards.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  int added = out.AddItem(message.get());
  // A rename alone would not meet the size limit, so the item is marked as modified to make the
  // move write a file.
  message->SetModified(1);
  int moved = queue.MoveItem(message.get(), &out);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);

  // Results are checked only after the limit and the signal are restored, since both apply to the
  // whole process and an early return would leave them in force for later tests.
  EXPECT_EQ(added, kStoreWriteFailed);
  EXPECT_EQ(moved, kStoreWriteFailed);
  EXPECT_EQ(ReadText(source), before);
  EXPECT_EQ(queue.GetItemCount(), queued);
  EXPECT_EQ(out.GetItemCount(), 0);
  EXPECT_TRUE(Names(dir / "o").empty());
  EXPECT_EQ(Names(dir / "q").size(), 1u);
}

}  // namespace
}  // namespace vireloft

namespace vireloft {
namespace {

TEST(ItemStoreWalk, SkipsRemovesAndMovesAll) {
  TempDir dir;
  CItemStore store("Queue", (dir / "q").c_str(), 1);
  // Removing from an empty store gives null and must not push the count below zero.
  EXPECT_EQ(store.RemoveFirst(1), nullptr);
  EXPECT_EQ(store.GetItemCount(), 0);
  for (const char* s : {"a", "b", "c"}) SaveNew(store, s);
  store.ClearCounts();
  store.Rescan();
  EXPECT_EQ(store.SkipItems(2), 2);
  std::unique_ptr<CStoreItem> third(store.NextItem(1));
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(store.NextItem(1), nullptr);
  // after the end the walk starts again
  std::unique_ptr<CStoreItem> again(store.NextItem(1));
  EXPECT_NE(again, nullptr);
  // One item was already taken from the new round, yet the answer is 3: a skip of -1 counts from
  // the beginning, not from the current position.
  EXPECT_EQ(store.SkipItems(-1), 3);

  // The item is handed to the caller while its file leaves the folder, so the count drops from 3
  // to 2.
  std::unique_ptr<CStoreItem> removed(store.RemoveFirst(1));
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(store.GetItemCount(), 2);
  EXPECT_EQ(Names(dir / "q").size(), 2u);

  // It has the same store name, hence the same file prefix, so the names in both folders can be
  // compared directly.
  CItemStore other("Queue", (dir / "other").c_str(), 1);
  EXPECT_EQ(store.CopyAllTo(&other), 0);
  EXPECT_EQ(Names(dir / "other"), Names(dir / "q"));
  // The copies would occupy the names that the move needs, and a move does not replace files. The
  // store has to make its folder again.
  fs::remove_all(dir / "other");
  EXPECT_EQ(store.MoveAllTo(&other), 0);
  EXPECT_TRUE(Names(dir / "q").empty());
  EXPECT_EQ(Names(dir / "other").size(), 2u);
}

TEST(StoreItems, ElementReaders) {
  const char text[] = "<a>1</a><uid>x&amp;y</uid><uid>z</uid>";
  const char* cursor = text;
  CStrBuf out;
  // The first element is <a>, not uid, so the reader returns 0, and the next call with the same
  // cursor goes on to the first uid.
  EXPECT_EQ(ReadXmlElementInto(int(sizeof text - 1), &cursor, 3, "uid", out, 0), 0);
  char* value = nullptr;
  // With the escape flag &amp;amp; is turned back into a plain ampersand. The value is allocated
  // for the caller, who releases it with free.
  ASSERT_EQ(ReadXmlElement(int(sizeof text - 1), &cursor, 3, "uid", &value, kXmlElementEscape), 1);
  EXPECT_STREQ(value, "x&y");
  // The length is what remains after the cursor, 12 characters for the last element; the 1 taken
  // off is the terminating zero that sizeof includes.
  ASSERT_EQ(ReadXmlElementInto(int(text + sizeof text - 1 - cursor), &cursor, 3, "uid", out, 0), 1);
  EXPECT_STREQ(out.c_str(), "z");
  EXPECT_EQ(*cursor, '\0');
  std::free(value);
}

TEST(StoreItems, CountedStoreRoom) {
  CItemStore store;
  store.maxItems = 2;
  CTextItem item;
  item.text = std::make_unique<CStrBuf>(3, "abc");
  // Calls the base class version by name, which does the counting without needing a folder or a
  // store name. Adding the same item twice counts it twice: 2 items and 2 * 3 = 6 bytes.
  store.CCountedStore::AddItem(&item);
  EXPECT_EQ(store.HasRoom(), 1);
  store.CCountedStore::AddItem(&item);
  EXPECT_EQ(store.HasRoom(), 0);
  EXPECT_EQ(store.byteTotal, 6);
  store.maxItems = -1;
  EXPECT_EQ(store.HasRoom(), 1);
}

}  // namespace
}  // namespace vireloft
